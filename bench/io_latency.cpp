// How long one IO cycle (ReadInput then WriteMix, 512 frames, as the audio server calls them) takes
// on the IO thread, measured alone and again while eight threads hammer property reads and sets.
// The IO path never takes stateLock, so the property traffic should barely show in the IO
// thread's times. The load also slows the machine itself (caches, memory, the gains' cache line,
// and on a small machine the CPU), so a control cycle that does the same work without the driver
// runs beside every driver cycle; the figure to keep is the quotient of the two p99 ratios
// (under load / alone), driver over control: at most 1.1. On a machine with fewer cores than
// threads the IO thread asks for real-time priority, as the audio server's IO thread has.
//
// It also times the first cycles after StartIO on a ring of memory that no one has used: their
// worst should stay within 2x the steady p99, with no page fault on the IO thread.
//
// usage: io_latency [cycles]   (default 200000 per run, in alternating rounds)
#include <CoreAudio/AudioServerPlugIn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "driver_entry.h"
#include "driver_state.h"
#include "quiet_host.h"

// The driver's ring from pages that no one has touched, as a fresh heap or a system allocator's
// large blocks hand them out: glibc would often give back memory it has just cleared itself. The
// program is linked with --wrap for the driver's calloc and free; only the ring's size is mapped.
extern "C" {
void* __real_calloc(std::size_t count, std::size_t size);
void __real_free(void* pointer);

namespace {
void* mappedRing = nullptr;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (mappedRing != nullptr || count * size != kRingBufferBytes) return __real_calloc(count, size);
  void* pages =
      mmap(nullptr, kRingBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  mappedRing = pages;
  return pages;
}

void __wrap_free(void* pointer) {
  if (pointer != nullptr && pointer == mappedRing) {
    munmap(pointer, kRingBufferBytes);
    mappedRing = nullptr;
    return;
  }
  __real_free(pointer);
}
}

namespace {

constexpr UInt32 kFrames = 512;
constexpr int kLoadThreads = 8;
constexpr std::size_t kRounds = 20;
constexpr std::size_t kFirstCycles = 100;
// The driver's p99 ratio (under load / alone) over the control's: what the driver adds.
constexpr double kQuotientGoal = 1.1;
// The worst of the first cycles after StartIO against the steady p99.
constexpr double kFirstCyclesGoal = 2.0;

const AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

constexpr AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kMainElement};
}

void Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
         UInt32 size) {
  const AudioObjectPropertyAddress address = Global(selector);
  Driver().SetPropertyData(driverRef, object, 0, &address, 0, nullptr, size, data);
}

// One thread of property traffic: reads of every kind and sets that take stateLock and tell the
// host, none of which changes how much work a cycle does (the gains stay non-zero, no mute).
void Hammer(const std::atomic<bool>& running, unsigned seed, CFStringRef name) {
  constexpr std::pair<AudioObjectID, AudioObjectPropertySelector> kReads[] = {
      {3, 'nsrt'}, {3, 'goin'},  {3, 'ownd'}, {3, 'stm#'}, {3, 'nsr#'}, {2, 'bxon'},
      {2, 'lnam'}, {1, 'dev#'},  {4, 'sfmt'}, {8, 'sfma'}, {5, 'lcsv'}, {9, 'lcdv'},
      {6, 'bcvl'}, {10, 'bcvl'}, {3, 'lnam'}, {7, 'scci'}};
  constexpr Float32 kScalars[] = {0.5f, 0.75f, 0.9f};
  alignas(8) Byte buffer[512];
  UInt32 step = seed;
  while (running.load(std::memory_order_relaxed)) {
    ++step;
    const auto [object, selector] = kReads[step % std::size(kReads)];
    const AudioObjectPropertyAddress address = Global(selector);
    UInt32 size = 0;
    if (Driver().GetPropertyData(driverRef, object, 0, &address, 0, nullptr, sizeof buffer, &size,
                                 buffer) == 0 &&
        selector == 'lnam') {
      CFTypeRef reference;
      std::memcpy(&reference, buffer, sizeof reference);
      if (reference != nullptr) CFRelease(reference);
    }
    switch (step % 5) {
      case 0: {
        const Float32 scalar = kScalars[(step / 5) % std::size(kScalars)];
        Set(step % 2 == 0 ? kInputVolumeControlID : kOutputVolumeControlID, 'lcsv', &scalar,
            sizeof scalar);
        break;
      }
      case 1: {
        const UInt32 active = (step / 5) % 2;
        Set(step % 2 == 0 ? kInputStreamObjectID : kOutputStreamObjectID, 'sact', &active,
            sizeof active);
        break;
      }
      case 2:
        Set(kBoxObjectID, 'lnam', &name, sizeof name);
        break;
      case 3: {
        const UInt32 acquired = (step / 5) % 2;
        Set(kBoxObjectID, 'bxon', &acquired, sizeof acquired);
        break;
      }
      default: {
        const UInt32 unmuted = 0;
        Set(step % 2 == 0 ? kInputMuteControlID : kOutputMuteControlID, 'bcvl', &unmuted,
            sizeof unmuted);
        break;
      }
    }
  }
}

// Eight threads of property traffic that sleep while paused, so that "alone" means alone.
class Load {
 public:
  explicit Load(CFStringRef name) {
    for (int i = 0; i < kLoadThreads; ++i) {
      threads_.emplace_back([this, i, name] {
        while (true) {
          running_.wait(false);
          if (quit_) return;
          Hammer(running_, static_cast<unsigned>(i * 7919), name);
        }
      });
    }
  }
  ~Load() {
    quit_ = true;
    Resume();
    for (std::thread& thread : threads_) thread.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void Resume() {
    running_ = true;
    running_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the load reach full speed
  }
  void Pause() {
    running_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let every thread fall asleep
  }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::vector<std::thread> threads_;
};

struct Figures {
  double median;
  double p99;
  double max;
};

// The buffers of both kinds of cycle, touched before anything is measured.
struct CycleBuffers {
  std::vector<Float32> input = std::vector<Float32>(std::size_t{kFrames} * kChannelsPerFrame);
  std::vector<Float32> mix = std::vector<Float32>(input.size());
  // The control's own ring: the same size as the driver's, written through once.
  std::vector<Float32> ring = std::vector<Float32>(kRingBufferBytes / sizeof(Float32));
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  UInt64 counter = 0;

  void Refill() {
    for (std::size_t s = 0; s < mix.size(); ++s) mix[s] = static_cast<Float32>(s % 89) / 89.0f;
  }
};

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::time_point begin, Clock::time_point end) {
  return std::chrono::duration<double, std::nano>(end - begin).count();
}

// One IO cycle as the audio server makes it: ReadInput, then WriteMix, each between Begin and End.
double DriverCycle(CycleBuffers& b) {
  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  const Float64 time = static_cast<Float64>(b.counter) * kFrames;
  cycle.mIOCycleCounter = b.counter++;
  cycle.mNominalIOBufferFrameSize = kFrames;
  cycle.mCurrentTime.mSampleTime = time;
  cycle.mOutputTime.mSampleTime = time + kFrames;
  b.Refill();
  const auto& driver = Driver();
  const auto begin = Clock::now();
  for (const auto& [operation, stream, buffer] :
       {std::tuple{UInt32{kAudioServerPlugInIOOperationReadInput}, kInputStreamObjectID,
                   b.input.data()},
        std::tuple{UInt32{kAudioServerPlugInIOOperationWriteMix}, kOutputStreamObjectID,
                   b.mix.data()}}) {
    driver.BeginIOOperation(driverRef, kDeviceObjectID, 1, operation, kFrames, &cycle);
    driver.DoIOOperation(driverRef, kDeviceObjectID, stream, 1, operation, kFrames, &cycle, buffer,
                         nullptr);
    driver.EndIOOperation(driverRef, kDeviceObjectID, 1, operation, kFrames, &cycle);
  }
  return Nanoseconds(begin, Clock::now());
}

// The same work without the driver: a lock of its own around a copy and a clear, and around the
// driver's mix loop over the same number of samples with the two gains read from the driver's
// state, which the property load keeps rewriting.
double ControlCycle(CycleBuffers& b) {
  constexpr std::size_t kBytes = std::size_t{kFrames} * kBytesPerFrame;
  constexpr std::size_t kRingSamples = kRingBufferBytes / sizeof(Float32);
  const std::size_t position = (b.counter * kFrames * kChannelsPerFrame) % kRingSamples;
  // Half a ring away, so that the stretch never straddles the end (positions are whole buffers).
  const std::size_t clear = (position + kRingSamples / 2) % kRingSamples;
  b.Refill();
  const auto begin = Clock::now();
  pthread_mutex_lock(&b.lock);
  std::memcpy(b.input.data(), b.ring.data() + position, kBytes);
  std::memset(b.ring.data() + clear, 0, kBytes);
  pthread_mutex_unlock(&b.lock);
  pthread_mutex_lock(&b.lock);
  const Float32 outputGain = driverState.outputVolumeGain.load(std::memory_order_relaxed);
  const Float32 inputGain = driverState.inputVolumeGain.load(std::memory_order_relaxed);
  driverState.mixLoop(b.ring.data() + position, b.mix.data(), b.mix.size(), outputGain, inputGain);
  pthread_mutex_unlock(&b.lock);
  const double duration = Nanoseconds(begin, Clock::now());
  ++b.counter;
  return duration;
}

// Runs cycles of the driver and of the control side by side, taking turns at going first, so
// that whatever the machine does falls on both alike.
void MeasureCycles(CycleBuffers& buffers, std::size_t cycles, std::vector<double>* driver,
                   std::vector<double>* control) {
  for (std::size_t i = 0; i < cycles; ++i) {
    double driverTime = 0.0;
    double controlTime = 0.0;
    if (i % 2 == 0) {
      driverTime = DriverCycle(buffers);
      controlTime = ControlCycle(buffers);
    } else {
      controlTime = ControlCycle(buffers);
      driverTime = DriverCycle(buffers);
    }
    if (driver != nullptr) driver->push_back(driverTime);
    if (control != nullptr) control->push_back(controlTime);
  }
}

Figures Summarise(std::vector<double> durations) {
  std::sort(durations.begin(), durations.end());
  auto at = [&](double fraction) {
    return durations[static_cast<std::size_t>(fraction *
                                              static_cast<double>(durations.size() - 1))];
  };
  return {at(0.5), at(0.99), durations.back()};
}

// Minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

struct FirstCycles {
  bool started;
  double worst;
  long faults;
};

// Starts IO from another thread, as the audio server does, and times the first cycles that follow
// on this one.
FirstCycles TimeFirstCycles(CycleBuffers& buffers) {
  OSStatus status = -1;
  std::thread([&status] { status = Driver().StartIO(driverRef, kDeviceObjectID, 1); }).join();
  if (status != 0) return {false, 0.0, 0};
  double worst = 0.0;
  const long faultsBefore = ThreadMinorFaults();
  for (std::size_t i = 0; i < kFirstCycles; ++i) worst = std::max(worst, DriverCycle(buffers));
  return {true, worst, ThreadMinorFaults() - faultsBefore};
}

// The audio server's IO thread runs at real-time priority; without the privilege the figures are
// taken at normal priority and say so.
bool AskForRealTimePriority() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

void Print(const char* label, const Figures& f) {
  std::printf("%-22s median %7.0f ns   p99 %7.0f ns   max %9.0f ns\n", label, f.median, f.p99,
              f.max);
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t cycles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  if (cycles < kRounds * 100) {
    std::fprintf(stderr, "usage: io_latency [cycles >= %zu]\n", kRounds * 100);
    return 2;
  }
  const bool realTime = AskForRealTimePriority();
  CycleBuffers buffers;
  CFStringRef name = CFStringCreateWithCString(nullptr, "Busy Box", kCFStringEncodingUTF8);
  Load load(name);

  if (ZentavoAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID) != driverRef ||
      Driver().Initialize(driverRef, &quiet_host::kHost) != 0) {
    std::fprintf(stderr, "io_latency: the driver did not load\n");
    return 1;
  }
  // The IO thread has been doing audio work: the control's copies, fills and mix loop are the
  // library code that the driver shares.
  for (std::size_t i = 0; i < kFirstCycles * 10; ++i) ControlCycle(buffers);
  // Every ring is memory that no one has used (see __wrap_calloc). The process's first run meets
  // the driver's own code cold as well; a restarted run shows what a new ring alone costs the
  // first cycles.
  const FirstCycles cold = TimeFirstCycles(buffers);
  if (Driver().StopIO(driverRef, kDeviceObjectID, 1) != 0) return 1;
  const FirstCycles restarted = TimeFirstCycles(buffers);
  if (!cold.started || !restarted.started) {
    std::fprintf(stderr, "io_latency: the driver did not start\n");
    return 1;
  }

  MeasureCycles(buffers, cycles / 10, nullptr, nullptr);  // warm the caches

  // Alone and under load in alternating rounds, so that a slow drift of the machine (clock
  // frequency, neighbours) falls on both runs alike.
  std::vector<double> alone, loaded, controlAlone, controlLoaded;
  const std::size_t perRound = cycles / kRounds;
  for (std::vector<double>* durations : {&alone, &loaded, &controlAlone, &controlLoaded}) {
    durations->reserve(perRound * kRounds);
  }
  for (std::size_t round = 0; round < kRounds; ++round) {
    MeasureCycles(buffers, perRound, &alone, &controlAlone);
    load.Resume();
    MeasureCycles(buffers, perRound, &loaded, &controlLoaded);
    load.Pause();
  }
  Driver().StopIO(driverRef, kDeviceObjectID, 1);

  std::printf(
      "IO cycle: ReadInput + WriteMix, %u frames, %zu cycles per run, %d load threads, "
      "%u cores, %s\n",
      kFrames, perRound * kRounds, kLoadThreads, std::thread::hardware_concurrency(),
      realTime ? "real-time priority" : "normal priority (no real-time privilege)");
  const Figures driverAlone = Summarise(alone);
  const Figures driverLoaded = Summarise(loaded);
  const Figures control = Summarise(controlAlone);
  const Figures controlUnderLoad = Summarise(controlLoaded);
  Print("driver alone", driverAlone);
  Print("driver under load", driverLoaded);
  Print("control alone", control);
  Print("control under load", controlUnderLoad);

  const double driverRatio = driverLoaded.p99 / driverAlone.p99;
  const double controlRatio = controlUnderLoad.p99 / control.p99;
  const double quotient = driverRatio / controlRatio;
  std::printf(
      "p99 under load / alone: driver %.2f, control %.2f; quotient %.2f (goal <= %.1f: %s)\n",
      driverRatio, controlRatio, quotient, kQuotientGoal, Verdict(quotient <= kQuotientGoal));

  std::printf(
      "first %zu cycles, process's first run: worst %.0f ns, %.2f x the steady p99; %ld "
      "minor page faults on the IO thread\n",
      kFirstCycles, cold.worst, cold.worst / driverAlone.p99, cold.faults);
  const double restartedRatio = restarted.worst / driverAlone.p99;
  std::printf(
      "first %zu cycles, restarted on fresh memory: worst %.0f ns, %.2f x the steady p99 "
      "(goal <= %.1f: %s); %ld minor page faults on the IO thread\n",
      kFirstCycles, restarted.worst, restartedRatio, kFirstCyclesGoal,
      Verdict(restartedRatio <= kFirstCyclesGoal), restarted.faults);
  CFRelease(name);
  return 0;
}
