// The IO path as the audio server drives it, through the driver's interface table, each operation
// beside a baseline that does the least the same work could cost on this CPU: ReadInput against
// libc's block copies and fills of the same sizes, WriteMix against the fastest mix loop this CPU
// runs (the driver's own choice) over contiguous samples, GetZeroTimeStamp against one read of
// the host clock. Driver and baseline work on the same ring and the same main buffer, so that
// where the memory lies cannot favour either.
//
// Single runs swing by up to 2x on a busy machine, so by default the benchmarks run in random
// order with repetitions (flags given on the command line override these), and the program ends
// with each median time and its range beside its baseline's, their ratio and the goal.
#include <CoreAudio/AudioServerPlugIn.h>
#include <benchmark/benchmark.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver_entry.h"
#include "driver_state.h"
#include "loopback_io.h"
#include "quiet_host.h"

namespace {

constexpr UInt32 kRingMask = kRingBufferBytes - 1;
constexpr std::size_t kRingSamples = kRingBufferBytes / sizeof(Float32);
constexpr UInt32 kMaxFrames = 4096;
constexpr Float32 kOutputGain = 0.8f;
constexpr Float32 kInputGain = 0.6f;

AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

// The one main buffer of every benchmark, page-aligned, filled with a signal once.
Byte* MainBuffer() {
  static Byte* const buffer = [] {
    constexpr std::size_t kBytes = std::size_t{kMaxFrames} * kBytesPerFrame;
    auto* bytes = static_cast<Byte*>(std::aligned_alloc(4096, kBytes));
    auto* samples = reinterpret_cast<Float32*>(bytes);
    for (std::size_t i = 0; i < kBytes / sizeof(Float32); ++i) {
      samples[i] = static_cast<Float32>(i % 97) / 97.0f - 0.5f;
    }
    return bytes;
  }();
  return buffer;
}

// The driver's own ring, which the baselines use too (IO runs for the whole program).
Byte* Ring() { return driverState.ringBuffer; }

void RunOperation(benchmark::State& state, UInt32 operation) {
  const auto frames = static_cast<UInt32>(state.range(0));
  Byte* buffer = MainBuffer();
  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  for (auto _ : state) {
    Driver().DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0, operation, frames,
                           &cycle, buffer, nullptr);
    benchmark::ClobberMemory();
    cycle.mOutputTime.mSampleTime += frames;
    cycle.mCurrentTime.mSampleTime += frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * kBytesPerFrame);
}

void BM_ReadInput(benchmark::State& state) {
  RunOperation(state, kAudioServerPlugInIOOperationReadInput);
}

void BM_WriteMix(benchmark::State& state) {
  RunOperation(state, kAudioServerPlugInIOOperationWriteMix);
}

// The same copies and fills at the same ring positions as ReadInput, with nothing around them;
// under ioLock, the least that any locked ReadInput could cost.
template <bool kUnderIoLock>
void ReadInputBaseline(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kBytesPerFrame;
  const UInt32 lag = bytes < kReadClearLagBytes ? static_cast<UInt32>(bytes) : kReadClearLagBytes;
  Byte* ring = Ring();
  Byte* buffer = MainBuffer();
  UInt32 position = 0;
  for (auto _ : state) {
    if constexpr (kUnderIoLock) pthread_mutex_lock(&driverState.ioLock);
    const std::size_t toEnd = kRingBufferBytes - position;
    if (toEnd > bytes) {
      std::memcpy(buffer, ring + position, bytes);
    } else {
      std::memcpy(buffer, ring + position, toEnd);
      std::memcpy(buffer + toEnd, ring, bytes - toEnd);
    }
    const UInt32 clear = (position - lag) & kRingMask;
    const std::size_t clearToEnd = kRingBufferBytes - clear;
    if (clearToEnd > bytes) {
      std::memset(ring + clear, 0, bytes);
    } else {
      std::memset(ring + clear, 0, clearToEnd);
      std::memset(ring, 0, bytes - clearToEnd);
    }
    if constexpr (kUnderIoLock) pthread_mutex_unlock(&driverState.ioLock);
    benchmark::ClobberMemory();
    position = static_cast<UInt32>((position + bytes) & kRingMask);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ReadInputBaseline(benchmark::State& state) { ReadInputBaseline<false>(state); }
void BM_ReadInputBaselineUnderIoLock(benchmark::State& state) { ReadInputBaseline<true>(state); }

// The loop the driver chose, called directly on one contiguous stretch at WriteMix's positions;
// under ioLock, the least that any locked WriteMix could cost.
template <bool kUnderIoLock>
void WriteMixBaseline(benchmark::State& state) {
  const std::size_t samples = static_cast<std::size_t>(state.range(0)) * kChannelsPerFrame;
  const MixLoop mix = driverState.mixLoop;
  auto* ring = reinterpret_cast<Float32*>(Ring());
  auto* buffer = reinterpret_cast<Float32*>(MainBuffer());
  Float32 outputGain = kOutputGain;
  Float32 inputGain = kInputGain;
  std::size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(outputGain);
    benchmark::DoNotOptimize(inputGain);
    if constexpr (kUnderIoLock) pthread_mutex_lock(&driverState.ioLock);
    mix(ring + offset, buffer, samples, outputGain, inputGain);
    if constexpr (kUnderIoLock) pthread_mutex_unlock(&driverState.ioLock);
    benchmark::ClobberMemory();
    // Blocks of a power of two that divide the ring never straddle its end.
    offset = (offset + samples) % kRingSamples;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples * sizeof(Float32)));
}

void BM_WriteMixBaseline(benchmark::State& state) { WriteMixBaseline<false>(state); }
void BM_WriteMixBaselineUnderIoLock(benchmark::State& state) { WriteMixBaseline<true>(state); }

// What every IO operation pays before it does anything: taking and giving back ioLock.
void BM_IOLockAndUnlock(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&driverState.ioLock);
    pthread_mutex_unlock(&driverState.ioLock);
    benchmark::ClobberMemory();
  }
}

void BM_GetZeroTimeStamp(benchmark::State& state) {
  Float64 sampleTime = 0.0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  for (auto _ : state) {
    Driver().GetZeroTimeStamp(driverRef, kDeviceObjectID, 0, &sampleTime, &hostTime, &seed);
    benchmark::DoNotOptimize(sampleTime);
    benchmark::DoNotOptimize(hostTime);
  }
}

void BM_HostClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mach_absolute_time());
}

// Besides the median, the fastest and the slowest repetition of each benchmark.
void WithRange(benchmark::internal::Benchmark* benchmark) {
  benchmark->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  benchmark->ComputeStatistics(
      "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void FrameCounts(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(64)->Arg(512)->Arg(4096);
  WithRange(benchmark);
}

BENCHMARK(BM_ReadInput)->Apply(FrameCounts);
BENCHMARK(BM_ReadInputBaseline)->Apply(FrameCounts);
BENCHMARK(BM_ReadInputBaselineUnderIoLock)->Apply(FrameCounts);
BENCHMARK(BM_WriteMix)->Apply(FrameCounts);
BENCHMARK(BM_WriteMixBaseline)->Apply(FrameCounts);
BENCHMARK(BM_WriteMixBaselineUnderIoLock)->Apply(FrameCounts);
BENCHMARK(BM_IOLockAndUnlock)->Apply(WithRange);
BENCHMARK(BM_GetZeroTimeStamp)->Apply(WithRange);
BENCHMARK(BM_HostClockRead)->Apply(WithRange);

// Prints as usual and keeps each benchmark's median, fastest and slowest CPU time per iteration
// (its only time when it ran without repetitions): on a busy machine, time spent preempted is not
// the code's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      Times& times = times_[run.run_name.str()];
      const double time = run.GetAdjustedCPUTime();
      if (run.run_type != Run::RT_Aggregate) {
        times = {time, time, time};
      } else if (run.aggregate_name == "median") {
        times.median = time;
      } else if (run.aggregate_name == "min") {
        times.fastest = time;
      } else if (run.aggregate_name == "max") {
        times.slowest = time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    struct Pair {
      const char* operation;
      const char* baseline;
      double goal;  // 0: no goal
    };
    // The goal is for the larger buffers, where a cycle's fixed cost should be lost in its work;
    // the locked baselines show how much of that cost ioLock alone takes.
    const Pair pairs[] = {
        {"BM_ReadInput/64", "BM_ReadInputBaseline/64", 0.0},
        {"BM_ReadInput/512", "BM_ReadInputBaseline/512", 1.1},
        {"BM_ReadInput/4096", "BM_ReadInputBaseline/4096", 1.1},
        {"BM_WriteMix/64", "BM_WriteMixBaseline/64", 0.0},
        {"BM_WriteMix/512", "BM_WriteMixBaseline/512", 1.1},
        {"BM_WriteMix/4096", "BM_WriteMixBaseline/4096", 1.1},
        {"BM_ReadInputBaselineUnderIoLock/64", "BM_ReadInputBaseline/64", 0.0},
        {"BM_ReadInputBaselineUnderIoLock/512", "BM_ReadInputBaseline/512", 0.0},
        {"BM_WriteMixBaselineUnderIoLock/64", "BM_WriteMixBaseline/64", 0.0},
        {"BM_WriteMixBaselineUnderIoLock/512", "BM_WriteMixBaseline/512", 0.0},
        {"BM_GetZeroTimeStamp", "BM_HostClockRead", 2.0},
    };
    std::printf("\nmedian CPU times in ns [fastest-slowest repetition]; mix loop: %s\n",
                MixLoopName());
    std::printf("%-36s %-24s %-24s %6s %7s  %s\n", "operation", "time", "baseline", "ratio",
                "fixed", "goal");
    for (const Pair& pair : pairs) {
      const Times* operation = Find(pair.operation);
      const Times* baseline = Find(pair.baseline);
      if (operation == nullptr || baseline == nullptr) continue;  // filtered out
      const double ratio = operation->median / baseline->median;
      std::printf("%-36s %-24s %-24s %6.2f %7.1f  ", pair.operation, operation->Text().c_str(),
                  baseline->Text().c_str(), ratio, operation->median - baseline->median);
      if (pair.goal > 0.0) {
        std::printf("<= %.2f %s\n", pair.goal, ratio <= pair.goal ? "met" : "MISSED");
      } else {
        std::printf("-\n");
      }
    }
    if (const Times* lock = Find("BM_IOLockAndUnlock")) {
      std::printf("ioLock taken and given back alone: %s ns\n", lock->Text().c_str());
    }
  }

 private:
  struct Times {
    double median = 0.0;
    double fastest = 0.0;
    double slowest = 0.0;
    std::string Text() const {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f [%.1f-%.1f]", median, fastest, slowest);
      return text;
    }
  };

  static const char* MixLoopName() {
    for (std::size_t i = 0; i < kMixLoopCount; ++i) {
      if (kMixLoops[i].loop == driverState.mixLoop) return kMixLoops[i].name;
    }
    return "?";
  }

  const Times* Find(const std::string& name) const {
    const auto found = times_.find(name);
    return found != times_.end() && found->second.median > 0.0 ? &found->second : nullptr;
  }

  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The defaults first, so that the same flags on the command line win.
  std::vector<char*> arguments = {argv[0]};
  std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                            "--benchmark_repetitions=12", "--benchmark_min_time=0.05",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string& flag : defaults) arguments.push_back(flag.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  Driver().Initialize(driverRef, &quiet_host::kHost);
  if (Driver().StartIO(driverRef, kDeviceObjectID, 0) != kAudioHardwareNoError) {
    std::fprintf(stderr, "io_bench: StartIO failed\n");
    return 1;
  }
  driverState.outputVolumeGain.store(kOutputGain, std::memory_order_relaxed);
  driverState.inputVolumeGain.store(kInputGain, std::memory_order_relaxed);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();

  Driver().StopIO(driverRef, kDeviceObjectID, 0);
  benchmark::Shutdown();
  return 0;
}
