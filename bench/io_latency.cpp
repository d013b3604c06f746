// How long one IO cycle (ReadInput then WriteMix, 512 frames, as the audio server calls them) takes
// on the IO thread, measured alone and again while eight threads hammer property reads and sets.
// The IO path never takes stateLock, so the property traffic should barely show in the IO
// thread's times; the figure to watch is the ratio of the two 99th percentiles (goal: at most 1.5).
// On a machine with fewer cores than threads the load also competes for the CPU itself, so the
// IO thread asks for real-time priority, as the audio server's IO thread has.
//
// usage: io_latency [cycles]   (default 200000 per run, in alternating rounds)
#include <CoreAudio/AudioServerPlugIn.h>
#include <pthread.h>
#include <sched.h>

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

namespace {

constexpr UInt32 kFrames = 512;
constexpr int kLoadThreads = 8;
constexpr double kGoal = 1.5;
constexpr std::size_t kRounds = 20;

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

// Runs the cycles, adding their durations in nanoseconds to durations (when given).
void MeasureCycles(std::size_t cycles, std::vector<double>* durations) {
  static std::vector<Float32> input(std::size_t{kFrames} * kChannelsPerFrame);
  static std::vector<Float32> mix(input.size());
  static UInt64 counter = 0;
  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  cycle.mNominalIOBufferFrameSize = kFrames;
  const auto& driver = Driver();
  for (std::size_t i = 0; i < cycles; ++i, ++counter) {
    const Float64 time = static_cast<Float64>(counter) * kFrames;
    cycle.mIOCycleCounter = counter;
    cycle.mCurrentTime.mSampleTime = time;
    cycle.mOutputTime.mSampleTime = time + kFrames;
    for (std::size_t s = 0; s < mix.size(); ++s) mix[s] = static_cast<Float32>(s % 89) / 89.0f;

    const auto begin = std::chrono::steady_clock::now();
    for (const auto& [operation, stream, buffer] :
         {std::tuple{UInt32{kAudioServerPlugInIOOperationReadInput}, kInputStreamObjectID,
                     input.data()},
          std::tuple{UInt32{kAudioServerPlugInIOOperationWriteMix}, kOutputStreamObjectID,
                     mix.data()}}) {
      driver.BeginIOOperation(driverRef, kDeviceObjectID, 1, operation, kFrames, &cycle);
      driver.DoIOOperation(driverRef, kDeviceObjectID, stream, 1, operation, kFrames, &cycle,
                           buffer, nullptr);
      driver.EndIOOperation(driverRef, kDeviceObjectID, 1, operation, kFrames, &cycle);
    }
    const auto end = std::chrono::steady_clock::now();
    if (durations != nullptr) {
      durations->push_back(std::chrono::duration<double, std::nano>(end - begin).count());
    }
  }
}

Figures Summarise(std::vector<double>& durations) {
  std::sort(durations.begin(), durations.end());
  const std::vector<double>& sorted = durations;
  auto at = [&](double fraction) {
    return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
  };
  return {at(0.5), at(0.99), sorted.back()};
}

// The audio server's IO thread runs at real-time priority; without the privilege the figures are
// taken at normal priority and say so.
bool AskForRealTimePriority() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

void Print(const char* label, const Figures& f) {
  std::printf("%-12s median %8.0f ns   p99 %8.0f ns   max %10.0f ns\n", label, f.median, f.p99,
              f.max);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t cycles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  if (cycles < kRounds * 100) {
    std::fprintf(stderr, "usage: io_latency [cycles >= %zu]\n", kRounds * 100);
    return 2;
  }
  if (ZentavoAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID) != driverRef ||
      Driver().Initialize(driverRef, &quiet_host::kHost) != 0 ||
      Driver().StartIO(driverRef, kDeviceObjectID, 1) != 0) {
    std::fprintf(stderr, "io_latency: the driver did not start\n");
    return 1;
  }
  const bool realTime = AskForRealTimePriority();
  CFStringRef name = CFStringCreateWithCString(nullptr, "Busy Box", kCFStringEncodingUTF8);
  Load load(name);
  MeasureCycles(cycles / 10, nullptr);  // warm the caches and the ring

  // Alone and under load in alternating rounds, so that a slow drift of the machine (clock
  // frequency, neighbours) falls on both runs alike.
  std::vector<double> alone, loaded;
  const std::size_t perRound = cycles / kRounds;
  alone.reserve(perRound * kRounds);
  loaded.reserve(perRound * kRounds);
  for (std::size_t round = 0; round < kRounds; ++round) {
    MeasureCycles(perRound, &alone);
    load.Resume();
    MeasureCycles(perRound, &loaded);
    load.Pause();
  }
  Driver().StopIO(driverRef, kDeviceObjectID, 1);

  std::printf(
      "IO cycle: ReadInput + WriteMix, %u frames, %zu cycles per run, %d load threads, "
      "%u cores, %s\n",
      kFrames, perRound * kRounds, kLoadThreads, std::thread::hardware_concurrency(),
      realTime ? "real-time priority" : "normal priority (no real-time privilege)");
  const Figures aloneFigures = Summarise(alone);
  const Figures loadedFigures = Summarise(loaded);
  Print("alone", aloneFigures);
  Print("under load", loadedFigures);
  const double ratio = loadedFigures.p99 / aloneFigures.p99;
  std::printf("p99 ratio (under load / alone): %.2f  (goal <= %.1f: %s)\n", ratio, kGoal,
              ratio <= kGoal ? "met" : "missed");
  CFRelease(name);
  return 0;
}
