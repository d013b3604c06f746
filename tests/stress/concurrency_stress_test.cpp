// The driver called from many threads at once, as the audio server calls it: setters that each own
// some objects (so that every set they make can be read back in force), readers of every property
// of every object, a rate requester, reference counting, and one lifecycle thread that starts and
// stops IO, with the host's IO engine running cycles only between StartIO and StopIO, and performs
// the requested rate changes while IO is stopped. Under ThreadSanitizer (the tsan preset) any race
// report ends the process with a failure; a watchdog fails the test with every thread's state if
// one stops making progress.
#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "driver_entry.h"
#include "driver_state.h"
#include "fake_host.h"
#include "io_engine.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Long enough under ThreadSanitizer for many thousands of overlapping calls; short elsewhere.
constexpr auto kRunTime = kUnderThreadSanitizer ? 3s : 1s;
// A thread that makes no progress for this long is stuck (a deadlock, or a wait that never ends).
constexpr auto kStallLimit = 20s;

const AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

constexpr AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kMainElement};
}

// --- Progress and the watchdog ----------------------------------------------------------------

struct Worker {
  const char* name;
  std::atomic<UInt64> progress{0};
  std::atomic<const char*> doing{"starting"};

  void Step(const char* what) {
    doing.store(what, std::memory_order_relaxed);
    progress.fetch_add(1, std::memory_order_relaxed);
  }
};

// Watches the workers from its own thread; when one stalls it prints every worker's state and
// aborts, since a deadlocked thread can be neither joined nor reported on otherwise.
class Watchdog {
 public:
  static constexpr const char* kDone = "done";

  explicit Watchdog(std::vector<Worker*> workers)
      : workers_(std::move(workers)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    finished_ = true;
    thread_.join();
  }

 private:
  void Watch() {
    std::vector<UInt64> seen(workers_.size(), 0);
    std::vector<std::chrono::steady_clock::time_point> since(workers_.size(),
                                                             std::chrono::steady_clock::now());
    while (!finished_) {
      std::this_thread::sleep_for(50ms);
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < workers_.size(); ++i) {
        const UInt64 progress = workers_[i]->progress.load(std::memory_order_relaxed);
        if (progress != seen[i] || workers_[i]->doing.load() == kDone) {
          seen[i] = progress;
          since[i] = now;
        } else if (now - since[i] > kStallLimit) {
          Report(workers_[i]->name);
        }
      }
    }
  }

  [[noreturn]] void Report(const char* stalled) const {
    std::fprintf(stderr, "watchdog: %s made no progress for %lld s; thread states:\n", stalled,
                 static_cast<long long>(kStallLimit / 1s));
    for (const Worker* worker : workers_) {
      std::fprintf(stderr, "  %-14s %10llu steps, now: %s\n", worker->name,
                   static_cast<unsigned long long>(worker->progress.load()), worker->doing.load());
    }
    std::abort();
  }

 private:
  std::vector<Worker*> workers_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// --- Calls and checks shared by the workers ---------------------------------------------------

// GoogleTest's failures may be added from any thread on POSIX.
// A failure ends that worker and, through run.stop, the others.
#define STRESS_EXPECT(condition, ...)                      \
  do {                                                     \
    if (!(condition)) {                                    \
      ADD_FAILURE() << worker.name << ": " << __VA_ARGS__; \
      run.stop = true;                                     \
      return;                                              \
    }                                                      \
  } while (0)

OSStatus SetValue(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                  UInt32 size) {
  const AudioObjectPropertyAddress address = Global(selector);
  return Driver().SetPropertyData(driverRef, object, 0, &address, 0, nullptr, size, data);
}

template <typename T>
OSStatus GetValue(AudioObjectID object, AudioObjectPropertySelector selector, T* value) {
  const AudioObjectPropertyAddress address = Global(selector);
  UInt32 size = 0;
  const OSStatus status = Driver().GetPropertyData(driverRef, object, 0, &address, 0, nullptr,
                                                   sizeof *value, &size, value);
  return status == 0 && size != sizeof *value ? kAudioHardwareBadPropertySizeError : status;
}

// The references a box name set may hand the driver; each is held once by the test.
struct Names {
  std::array<CFStringRef, 3> strings;
  bool Contains(CFStringRef name) const {
    for (CFStringRef own : strings) {
      if (name == own) return true;
    }
    return false;
  }
};

// A volume value a setter uses, with the gain and readings it gives when set alone.
struct VolumeValue {
  AudioObjectPropertySelector selector;
  Float32 value;
  Float32 gain;
  Float32 scalarReading;
};

constexpr std::pair<AudioObjectPropertySelector, Float32> kVolumeSets[] = {
    {kAudioLevelControlPropertyScalarValue, 0.0f},
    {kAudioLevelControlPropertyScalarValue, 0.25f},
    {kAudioLevelControlPropertyScalarValue, 0.5f},
    {kAudioLevelControlPropertyScalarValue, 1.0f},
    {kAudioLevelControlPropertyScalarValue, 1.5f},
    {kAudioLevelControlPropertyScalarValue, -1.0f},
    {kAudioLevelControlPropertyDecibelValue, -6.0f},
    {kAudioLevelControlPropertyDecibelValue, -70.0f},
    {kAudioLevelControlPropertyDecibelValue, -32.0f},
    {kAudioLevelControlPropertyDecibelValue, 3.0f},
};

bool IsVolumeGain(const std::vector<VolumeValue>& values, Float32 gain) {
  for (const VolumeValue& v : values) {
    if (v.gain == gain) return true;
  }
  return false;
}

bool IsVolumeReading(const std::vector<VolumeValue>& values, Float32 reading) {
  for (const VolumeValue& v : values) {
    if (v.scalarReading == reading) return true;
  }
  return false;
}

// Every selector any object has; the readers try each on every object.
constexpr AudioObjectPropertySelector kSelectors[] = {
    'bcls', 'clas', 'stdv', 'lnam', 'lmod', 'lmak', 'ownd', 'iden', 'snum', 'fwvn', 'ctrl',
    'box#', 'uidb', 'dev#', 'uidd', 'rsrc', 'buid', 'tran', 'bhau', 'bhvi', 'bhmi', 'bpro',
    'bxon', 'bxof', 'bdv#', 'uid ', 'muid', 'akin', 'clkd', 'livn', 'goin', 'dflt', 'sflt',
    'ltnc', 'saft', 'stm#', 'nsrt', 'nsr#', 'ring', 'hidn', 'icon', 'dch2', 'srnd', 'sact',
    'sdir', 'term', 'schn', 'sfmt', 'pft ', 'sfma', 'pfta', 'cscp', 'celm', 'lcsv', 'lcdv',
    'lcdr', 'lcsd', 'lcds', 'bcvl', 'scai', 'scci', 'scin'};

// Whether a successful get of this property hands out a reference the caller releases.
bool HandsOutReference(AudioObjectID object, AudioObjectPropertySelector selector) {
  switch (selector) {
    case 'lnam':
      return object == kBoxObjectID || object == kDeviceObjectID;
    case 'lmak':
      return object <= kDeviceObjectID;
    case 'rsrc':
      return object == kAudioObjectPlugInObject;
    case 'lmod':
    case 'snum':
    case 'fwvn':
    case 'buid':
      return object == kBoxObjectID;
    case 'uid ':
    case 'muid':
    case 'icon':
      return object == kDeviceObjectID;
    case 'scin':
      return object == kInputDataSourceControlID || object == kOutputDataSourceControlID;
    default:
      return false;
  }
}

// --- The IO side ------------------------------------------------------------------------------

class SteadyTone : public plugin_host::IoClient {
 public:
  explicit SteadyTone(std::atomic<UInt64>& cycles) : cycles_(cycles) {}
  void Play(float* mix, UInt32 frames) override {
    for (UInt32 i = 0; i < frames * kChannelsPerFrame; ++i) mix[i] = 0.25f;
    cycles_.fetch_add(1, std::memory_order_relaxed);
  }
  void Record(const float*, UInt32) override {}

 private:
  std::atomic<UInt64>& cycles_;
};

// Never destroyed: a notification queued by the last box set may still reach it from a dispatch
// worker after the test's end.
FakeHost& StressHost() {
  static FakeHost* host = std::make_unique<FakeHost>().release();
  return *host;
}

Float64 ExpectedTicksPerFrame(Float64 rate) {
  mach_timebase_info_data_t timebase = {0, 0};
  mach_timebase_info(&timebase);
  return (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1e9 / rate;
}

struct StressRun {
  FakeHost& host = StressHost();
  Names names{};
  std::vector<VolumeValue> volumeValues;
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point end;

  bool Running() const { return !stop.load() && std::chrono::steady_clock::now() < end; }
};

// Sets the volume, mute and stream of one side, which no other thread sets, and reads each back:
// a set that returned 0 must be in force, whole.
void SideSetter(StressRun& run, Worker& worker, AudioObjectID stream, AudioObjectID volume,
                AudioObjectID mute, unsigned seed) {
  std::minstd_rand random(seed);
  while (run.Running()) {
    const VolumeValue& v = run.volumeValues[random() % run.volumeValues.size()];
    worker.Step("setting a volume");
    STRESS_EXPECT(SetValue(volume, v.selector, &v.value, sizeof v.value) == 0, "volume set failed");
    Float32 scalar = -1.0f;
    worker.Step("reading a volume");
    STRESS_EXPECT(GetValue(volume, 'lcsv', &scalar) == 0 && scalar == v.scalarReading,
                  "volume " << volume << " reads " << scalar << " after a set to " << v.value);

    const UInt32 muted = random() % 3 == 0 ? 7 : 0;
    worker.Step("setting a mute");
    STRESS_EXPECT(SetValue(mute, 'bcvl', &muted, sizeof muted) == 0, "mute set failed");
    UInt32 readMuted = 2;
    STRESS_EXPECT(GetValue(mute, 'bcvl', &readMuted) == 0 && readMuted == (muted != 0 ? 1u : 0u),
                  "mute " << mute << " reads " << readMuted);

    const UInt32 active = random() % 2;
    worker.Step("setting a stream active");
    STRESS_EXPECT(SetValue(stream, 'sact', &active, sizeof active) == 0, "active set failed");
    UInt32 readActive = 2;
    STRESS_EXPECT(GetValue(stream, 'sact', &readActive) == 0 && readActive == active,
                  "stream " << stream << " active reads " << readActive);

    const UInt32 item = random() % 2;
    STRESS_EXPECT(SetValue(stream + 3, 'scci', &item, sizeof item) ==
                      (item == 0 ? 0 : kAudioHardwareIllegalOperationError),
                  "data source set");
  }
}

// Acquires and releases the box and renames it; the only thread that sets either.
void BoxSetter(StressRun& run, Worker& worker) {
  std::minstd_rand random(7);
  UInt64 sets = 0;
  while (run.Running()) {
    const UInt32 acquired = random() % 2;
    worker.Step("setting box acquired");
    STRESS_EXPECT(SetValue(kBoxObjectID, 'bxon', &acquired, sizeof acquired) == 0,
                  "acquired set failed");
    UInt32 readAcquired = 2;
    STRESS_EXPECT(GetValue(kBoxObjectID, 'bxon', &readAcquired) == 0 && readAcquired == acquired,
                  "box acquired reads " << readAcquired);

    const std::size_t pick = random() % (run.names.strings.size() + 1);
    CFStringRef name = pick < run.names.strings.size() ? run.names.strings[pick] : nullptr;
    worker.Step("renaming the box");
    STRESS_EXPECT(SetValue(kBoxObjectID, 'lnam', &name, sizeof name) == 0, "name set failed");
    CFStringRef readName = CFSTR("unread");
    worker.Step("reading the box name");
    STRESS_EXPECT(GetValue(kBoxObjectID, 'lnam', &readName) == 0 && readName == name,
                  "the box name read is not the one set");
    if (readName != nullptr) {
      // Ours, the driver's and the one just handed out, at least.
      const CFIndex count = CFGetRetainCount(readName);
      CFRelease(readName);
      STRESS_EXPECT(count >= 3, "the box name was handed out with " << count << " references");
    }
    // Now and then an identify, whose notification comes two seconds later from a dispatch worker
    // (rarely: each one writes a line to the system log).
    if (++sets % 4096 == 0) {
      const UInt32 identify = 1;
      worker.Step("identifying the box");
      STRESS_EXPECT(SetValue(kBoxObjectID, 'iden', &identify, sizeof identify) == 0,
                    "identify set failed");
    }
  }
}

// Asks for rate changes through the device and through both streams' formats.
void RateRequester(StressRun& run, Worker& worker) {
  std::minstd_rand random(11);
  while (run.Running()) {
    const Float64 rate = kSupportedSampleRates[random() % kSupportedSampleRateCount];
    const int through = static_cast<int>(random() % 3);
    worker.Step("requesting a rate");
    if (through == 0) {
      STRESS_EXPECT(SetValue(kDeviceObjectID, 'nsrt', &rate, sizeof rate) == 0, "rate set failed");
    } else {
      const AudioStreamBasicDescription format = {rate, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32,
                                                  0};
      const AudioObjectID stream = through == 1 ? kInputStreamObjectID : kOutputStreamObjectID;
      STRESS_EXPECT(SetValue(stream, 'sfmt', &format, sizeof format) == 0, "format set failed");
    }
    Float64 current = 0.0;
    STRESS_EXPECT(
        GetValue(kDeviceObjectID, 'nsrt', &current) == 0 && IsSupportedSampleRate(current),
        "the rate reads " << current);
    std::this_thread::sleep_for(1ms);  // the host performs changes far more slowly than asked
  }
}

// Reads every property of every object, releasing every reference handed out, and checks the
// values that other threads change concurrently against what they may hold.
void Reader(StressRun& run, Worker& worker) {
  CFStringRef uid = CFSTR("ZentavoAudioDevice_UID");
  const UInt32 item = 0;
  alignas(8) std::array<Byte, 512> buffer{};
  while (run.Running()) {
    for (AudioObjectID object = kFirstObjectID; object <= kLastObjectID; ++object) {
      for (AudioObjectPropertySelector selector : kSelectors) {
        const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeOutput,
                                                    kMainElement};
        worker.Step("reading a property");
        const bool has = Driver().HasProperty(driverRef, object, 0, &address);
        UInt32 size = 0;
        const OSStatus sizeStatus =
            Driver().GetPropertyDataSize(driverRef, object, 0, &address, 0, nullptr, &size);
        STRESS_EXPECT(has == (sizeStatus == 0), "HasProperty and GetPropertyDataSize disagree");
        if (!has) continue;
        const void* qualifier = nullptr;
        UInt32 qualifierSize = 0;
        if (selector == 'uidb' || selector == 'uidd') {
          qualifier = &uid;
          qualifierSize = sizeof uid;
        } else if (selector == 'scin') {
          qualifier = &item;
          qualifierSize = sizeof item;
        }
        UInt32 written = 0;
        const OSStatus status =
            Driver().GetPropertyData(driverRef, object, 0, &address, qualifierSize, qualifier,
                                     buffer.size(), &written, buffer.data());
        if (selector == 'icon' && status == kAudioHardwareUnspecifiedError) continue;
        STRESS_EXPECT(status == 0 && written <= buffer.size(),
                      "get of object " << object << " " << FourCC(selector) << ": " << status);
        UInt32 value = 0;
        std::memcpy(&value, buffer.data(), sizeof value);
        if (HandsOutReference(object, selector)) {
          CFTypeRef reference;
          std::memcpy(&reference, buffer.data(), sizeof reference);
          if (object == kBoxObjectID && selector == 'lnam') {
            STRESS_EXPECT(
                reference == nullptr || run.names.Contains(static_cast<CFStringRef>(reference)),
                "the box name read was never set");
          }
          if (reference != nullptr) CFRelease(reference);
        } else if (selector == 'lcsv') {
          Float32 scalar;
          std::memcpy(&scalar, buffer.data(), sizeof scalar);
          STRESS_EXPECT(IsVolumeReading(run.volumeValues, scalar), "a volume reads " << scalar);
        } else if (selector == 'bcvl' || selector == 'sact' || selector == 'bxon' ||
                   selector == 'goin') {
          STRESS_EXPECT(value <= 1, FourCC(selector) << " reads " << value);
        } else if (selector == 'dev#' || selector == 'bdv#') {
          STRESS_EXPECT(written == 0 || (written == 4 && value == kDeviceObjectID),
                        FourCC(selector) << " lists " << written << " bytes");
        }
      }
    }
    // Reference counting from a property thread: each AddRef has its Release.
    worker.Step("counting references");
    const ULONG added = Driver().AddRef(driverRef);
    const ULONG released = Driver().Release(driverRef);
    STRESS_EXPECT(added >= 1 && released < added + 1,
                  "reference counts " << added << " " << released);
  }
}

// Starts and stops IO as the audio server does: the engine's IO thread runs cycles only between
// its StartIO and its StopIO, a second client's StartIO nests around it at times, and requested
// rate changes are performed only while no IO runs on the device.
void Lifecycle(StressRun& run, Worker& worker, std::atomic<UInt64>& ioRuns,
               std::atomic<UInt64>& cycles, std::atomic<UInt64>& performed) {
  plugin_host::Driver driver(driverRef);
  SteadyTone tone(cycles);
  plugin_host::IoEngine engine(driver, tone);
  plugin_host::IoSettings settings;
  settings.bufferFrames = 512;
  settings.offline = true;
  std::minstd_rand random(3);
  bool engineOn = false;
  int secondClient = 0;
  std::size_t requestsSeen = 0;
  while (run.Running()) {
    switch (random() % 4) {
      case 0:
        if (!engineOn) {
          worker.Step("starting the engine");
          STRESS_EXPECT(engine.Start(settings) == 0, "the engine did not start");
          engineOn = true;
          ++ioRuns;
        }
        worker.Step("waiting for cycles");
        STRESS_EXPECT(engine.WaitForCycles(engine.stats().cycles + 8, 10s),
                      "the IO thread runs no cycles");
        break;
      case 1:
        worker.Step("stopping the engine");
        engine.Stop();
        engineOn = false;
        break;
      case 2:
        worker.Step("second client StartIO/StopIO");
        if (secondClient == 0) {
          STRESS_EXPECT(Driver().StartIO(driverRef, kDeviceObjectID, 2) == 0, "StartIO failed");
          ++secondClient;
        } else {
          STRESS_EXPECT(Driver().StopIO(driverRef, kDeviceObjectID, 2) == 0, "StopIO failed");
          --secondClient;
        }
        break;
      default: {
        const auto requests = run.host.configurationRequests();
        if (requests.size() == requestsSeen || secondClient != 0) break;
        requestsSeen = requests.size();
        worker.Step("performing a rate change");
        const bool resume = engine.Suspend();
        STRESS_EXPECT(Driver().PerformDeviceConfigurationChange(
                          driverRef, kDeviceObjectID, requests.back().changeAction, nullptr) == 0,
                      "the requested change was refused");
        ++performed;
        if (resume) {
          STRESS_EXPECT(engine.Resume() == 0, "IO did not restart after the change");
        }
        break;
      }
    }
  }
  worker.Step("stopping for good");
  engine.Stop();
  while (secondClient-- > 0) Driver().StopIO(driverRef, kDeviceObjectID, 2);
}

// IO operations on a thread of their own, outside the engine's cycles and so also while the
// lifecycle thread starts and stops IO: each finds the ring or none, never one being freed (a
// race or a use after free under the sanitizers). With no ring a WriteMix leaves its buffer as it
// was; with one it clears it.
void StrayIO(StressRun& run, Worker& worker) {
  constexpr UInt32 kFrames = 64;
  std::vector<Float32> buffer(kFrames * kChannelsPerFrame);
  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  while (run.Running()) {
    std::fill(buffer.begin(), buffer.end(), 0.5f);
    worker.Step("mixing outside the cycles");
    STRESS_EXPECT(Driver().DoIOOperation(driverRef, kDeviceObjectID, kOutputStreamObjectID, 0,
                                         kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle,
                                         buffer.data(), nullptr) == 0,
                  "WriteMix failed");
    const Float32 first = buffer[0];
    STRESS_EXPECT(first == 0.0f || first == 0.5f, "WriteMix left " << first);
    for (Float32 sample : buffer) STRESS_EXPECT(sample == first, "WriteMix left a mixed buffer");
    worker.Step("reading outside the cycles");
    STRESS_EXPECT(Driver().DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0,
                                         kAudioServerPlugInIOOperationReadInput, kFrames, &cycle,
                                         buffer.data(), nullptr) == 0,
                  "ReadInput failed");
    cycle.mOutputTime.mSampleTime += kFrames;
    cycle.mCurrentTime.mSampleTime += kFrames;
  }
}

class ConcurrencyStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZentavoAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID), driverRef);
    LPVOID unused = nullptr;
    ASSERT_EQ(Driver().QueryInterface(
                  driverRef, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &unused),
              S_OK);
    ASSERT_EQ(Driver().Initialize(driverRef, run_.host.ref()), 0);
    run_.names.strings = {Make("Studio"), Make("Desk"), Make("ZentavoAudioDevice Box")};
    // Every name a reader can meet must be one the test holds, the first one included: replace
    // the built-in default before the threads start.
    ASSERT_EQ(SetValue(kBoxObjectID, 'lnam', &run_.names.strings[2], sizeof(CFStringRef)), 0);
    // The gain and reading each volume value gives, measured alone before the threads start.
    for (const auto& [selector, value] : kVolumeSets) {
      ASSERT_EQ(SetValue(kInputVolumeControlID, selector, &value, sizeof value), 0);
      Float32 scalar = -1.0f;
      ASSERT_EQ(GetValue(kInputVolumeControlID, 'lcsv', &scalar), 0);
      run_.volumeValues.push_back({selector, value, driverState.inputVolumeGain.load(), scalar});
    }
    const Float32 full = 1.0f;
    ASSERT_EQ(SetValue(kInputVolumeControlID, 'lcsv', &full, sizeof full), 0);
  }

  void TearDown() override {
    for (CFStringRef name : run_.names.strings) CFRelease(name);
  }

  static CFStringRef Make(const char* text) {
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  }

  StressRun run_;
};

TEST_F(ConcurrencyStress, EveryObjectFromManyThreadsBesideRunningIO) {
  Worker inputSide{"input setter"}, outputSide{"output setter"}, box{"box setter"},
      rates{"rate requester"}, readerA{"reader A"}, readerB{"reader B"}, lifecycle{"lifecycle"},
      strayIO{"stray IO"};
  std::atomic<UInt64> ioRuns{0}, cycles{0}, performed{0};
  const UInt32 refCountBefore = driverState.refCount;
  run_.end = std::chrono::steady_clock::now() + kRunTime;
  {
    Watchdog watchdog(
        {&inputSide, &outputSide, &box, &rates, &readerA, &readerB, &lifecycle, &strayIO});
    std::vector<std::thread> threads;
    // Each worker runs until the deadline and then says it is done, so the watchdog lets it be.
    auto launch = [&](Worker& worker, std::function<void()> body) {
      threads.emplace_back([&worker, body = std::move(body)] {
        body();
        worker.doing = Watchdog::kDone;
      });
    };
    launch(inputSide, [&] {
      SideSetter(run_, inputSide, kInputStreamObjectID, kInputVolumeControlID, kInputMuteControlID,
                 1);
    });
    launch(outputSide, [&] {
      SideSetter(run_, outputSide, kOutputStreamObjectID, kOutputVolumeControlID,
                 kOutputMuteControlID, 2);
    });
    launch(box, [&] { BoxSetter(run_, box); });
    launch(rates, [&] { RateRequester(run_, rates); });
    launch(readerA, [&] { Reader(run_, readerA); });
    launch(readerB, [&] { Reader(run_, readerB); });
    launch(lifecycle, [&] { Lifecycle(run_, lifecycle, ioRuns, cycles, performed); });
    launch(strayIO, [&] { StrayIO(run_, strayIO); });
    for (std::thread& thread : threads) thread.join();
  }

  for (const Worker* worker :
       {&inputSide, &outputSide, &box, &rates, &readerA, &readerB, &lifecycle, &strayIO}) {
    EXPECT_GT(worker->progress.load(), 10u) << worker->name << " hardly ran";
    std::printf("%-14s %8llu steps\n", worker->name,
                static_cast<unsigned long long>(worker->progress.load()));
  }
  std::printf("IO runs %llu, cycles %llu, rate changes performed %llu\n",
              static_cast<unsigned long long>(ioRuns.load()),
              static_cast<unsigned long long>(cycles.load()),
              static_cast<unsigned long long>(performed.load()));
  EXPECT_GT(ioRuns.load(), 0u);
  EXPECT_GT(cycles.load(), 0u);
  EXPECT_GT(performed.load(), 0u) << "no rate change was performed";

  ScopedLock lock(driverState.stateLock);
  EXPECT_EQ(driverState.ioRunningCount, 0u);
  EXPECT_EQ(driverState.ringBuffer, nullptr);
  EXPECT_EQ(driverState.refCount, refCountBefore);
  EXPECT_TRUE(IsVolumeGain(run_.volumeValues, driverState.inputVolumeGain.load()));
  EXPECT_TRUE(IsVolumeGain(run_.volumeValues, driverState.outputVolumeGain.load()));
  EXPECT_TRUE(IsSupportedSampleRate(driverState.sampleRate));
  EXPECT_EQ(driverState.hostTicksPerFrame, ExpectedTicksPerFrame(driverState.sampleRate));
  // The stored setting follows the last change of the flag.
  EXPECT_EQ(run_.host.Stored("box acquired"),
            driverState.boxAcquired ? kCFBooleanTrue : kCFBooleanFalse);
  // Every name the driver was given is back to the test's one reference, but the current one.
  for (CFStringRef name : run_.names.strings) {
    EXPECT_EQ(CFGetRetainCount(name), name == driverState.boxName ? 2 : 1) << StringOf(name);
  }
  EXPECT_TRUE(driverState.boxName == nullptr || run_.names.Contains(driverState.boxName));
}

}  // namespace
