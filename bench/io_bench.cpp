// The IO path as the audio server drives it, through the driver's interface table, each operation
// beside a baseline that does the least the same work could cost: ReadInput against two block
// copies and two block fills of the same sizes, WriteMix against one contiguous scale-and-add loop,
// GetZeroTimeStamp against one read of the host clock. Ends with each operation's time as a ratio
// to its baseline.
#include <CoreAudio/AudioServerPlugIn.h>
#include <benchmark/benchmark.h>
#include <mach/mach_time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver_entry.h"
#include "driver_state.h"
#include "quiet_host.h"

namespace {

constexpr UInt32 kRingMask = kRingBufferBytes - 1;
constexpr std::size_t kRingSamples = kRingBufferBytes / sizeof(Float32);
constexpr Float32 kOutputGain = 0.8f;
constexpr Float32 kInputGain = 0.6f;

AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

AudioServerPlugInIOCycleInfo Cycle(Float64 sampleTime) {
  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  cycle.mOutputTime.mSampleTime = sampleTime;
  cycle.mCurrentTime.mSampleTime = sampleTime;
  return cycle;
}

std::vector<Float32> Signal(std::size_t samples) {
  std::vector<Float32> signal(samples);
  for (std::size_t i = 0; i < samples; ++i) signal[i] = static_cast<Float32>(i % 97) / 97.0f - 0.5f;
  return signal;
}

void RunOperation(benchmark::State& state, UInt32 operation) {
  const auto frames = static_cast<UInt32>(state.range(0));
  std::vector<Float32> buffer = Signal(std::size_t{frames} * kChannelsPerFrame);
  AudioServerPlugInIOCycleInfo cycle = Cycle(0.0);
  for (auto _ : state) {
    Driver().DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0, operation, frames,
                           &cycle, buffer.data(), nullptr);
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

void BM_ReadInputBaseline(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kBytesPerFrame;
  std::vector<Byte> ring(kRingBufferBytes);
  std::vector<Byte> buffer(bytes);
  UInt32 position = 0;
  for (auto _ : state) {
    const std::size_t toEnd = kRingBufferBytes - position;
    if (toEnd > bytes) {
      std::memcpy(buffer.data(), ring.data() + position, bytes);
    } else {
      std::memcpy(buffer.data(), ring.data() + position, toEnd);
      std::memcpy(buffer.data() + toEnd, ring.data(), bytes - toEnd);
    }
    const UInt32 lag = bytes < kReadClearLagBytes ? static_cast<UInt32>(bytes) : kReadClearLagBytes;
    const UInt32 clear = (position - lag) & kRingMask;
    const std::size_t clearToEnd = kRingBufferBytes - clear;
    if (clearToEnd > bytes) {
      std::memset(ring.data() + clear, 0, bytes);
    } else {
      std::memset(ring.data() + clear, 0, clearToEnd);
      std::memset(ring.data(), 0, bytes - clearToEnd);
    }
    benchmark::ClobberMemory();
    position = static_cast<UInt32>((position + bytes) & kRingMask);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void MixBaseline(Float32* __restrict ring, Float32* __restrict in, std::size_t count, Float32 g1,
                 Float32 g2) {
  for (std::size_t i = 0; i < count; ++i) {
    ring[i] += in[i] * g1 * g2;
    in[i] = 0.0f;
  }
}

void BM_WriteMixBaseline(benchmark::State& state) {
  const std::size_t samples = static_cast<std::size_t>(state.range(0)) * kChannelsPerFrame;
  std::vector<Float32> ring(kRingSamples);
  std::vector<Float32> buffer = Signal(samples);
  Float32 g1 = kOutputGain;
  Float32 g2 = kInputGain;
  std::size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g1);
    benchmark::DoNotOptimize(g2);
    MixBaseline(ring.data() + offset, buffer.data(), samples, g1, g2);
    benchmark::ClobberMemory();
    // Blocks of a power of two that divide the ring never straddle its end.
    offset = (offset + samples) % kRingSamples;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples * sizeof(Float32)));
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

BENCHMARK(BM_ReadInput)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_ReadInputBaseline)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_WriteMix)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_WriteMixBaseline)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_GetZeroTimeStamp);
BENCHMARK(BM_HostClockRead);

// Prints as usual and keeps each benchmark's time per iteration (the median, with repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
      } else {
        times_[name] = run.GetAdjustedRealTime();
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
    const Pair pairs[] = {
        {"BM_ReadInput/64", "BM_ReadInputBaseline/64", 0.0},
        {"BM_ReadInput/512", "BM_ReadInputBaseline/512", 1.25},
        {"BM_ReadInput/4096", "BM_ReadInputBaseline/4096", 1.25},
        {"BM_WriteMix/64", "BM_WriteMixBaseline/64", 0.0},
        {"BM_WriteMix/512", "BM_WriteMixBaseline/512", 1.25},
        {"BM_WriteMix/4096", "BM_WriteMixBaseline/4096", 1.25},
        {"BM_GetZeroTimeStamp", "BM_HostClockRead", 2.0},
    };
    std::printf("\n%-22s %12s %12s %8s  %s\n", "operation", "time", "baseline", "ratio", "goal");
    for (const Pair& pair : pairs) {
      const double operation = TimeOf(pair.operation);
      const double baseline = TimeOf(pair.baseline);
      if (operation <= 0.0 || baseline <= 0.0) continue;  // filtered out
      const double ratio = operation / baseline;
      std::printf("%-22s %12.1f %12.1f %8.2f  ", pair.operation, operation, baseline, ratio);
      if (pair.goal > 0.0) {
        std::printf("<= %.2f %s\n", pair.goal, ratio <= pair.goal ? "met" : "MISSED");
      } else {
        std::printf("-\n");
      }
    }
  }

 private:
  double TimeOf(const std::string& name) const {
    if (auto median = medians_.find(name); median != medians_.end()) return median->second;
    if (auto time = times_.find(name); time != times_.end()) return time->second;
    return 0.0;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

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
