// The loopback command end to end, as a user runs it: process start to report, for 60 s of audio
// at 48 kHz with 512-frame buffers, offline; and its peak memory at 60 s and at an hour, which
// must not grow with the duration. A plain program: the figures are whole processes.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process_timing.h"

namespace {

constexpr double kGoalFactor = 2000;  // seconds of audio per second of wall time
constexpr double kMemoryRatio = 2;    // peak memory at an hour against a minute
constexpr int kRuns = 11;

process_timing::Run Loopback(const std::string& seconds, const std::filesystem::path& folder) {
  // A new file each time, as the default names are: truncating the last run's is not timed.
  std::filesystem::remove(folder / "recording.wav");
  return process_timing::Time(
      {process_timing::FromEnvironment("PLUGIN_HOST", PLUGIN_HOST), "loopback", "--offline",
       "--seconds", seconds, "--rate", "48000", "--buffer-size", "512", "--bundle",
       process_timing::FromEnvironment("PLUGIN_HOST_BUNDLE", BUNDLE), "--settings",
       (folder / "settings.plist").string(), "--output", (folder / "recording.wav").string()});
}

}  // namespace

int main() {
  char pattern[] = "/tmp/loopback-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;

  std::vector<double> times;
  long minutePeak = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto run = Loopback("60", folder);
    if (!run.ok) {
      std::fprintf(stderr, "loopback_bench: the 60 s loopback failed\n");
      return 1;
    }
    times.push_back(run.seconds);
    minutePeak = std::max(minutePeak, run.peakKilobytes);
  }
  const auto time = process_timing::SpreadOf(times);
  std::printf("loopback --offline --seconds 60 at 48 kHz/512, process start to report, %d runs:\n",
              kRuns);
  std::printf("  median %.1f ms [%.1f-%.1f] = %.0fx [%.0f-%.0f]; goal %.0fx: %s\n",
              time.median * 1000, time.low * 1000, time.high * 1000, 60 / time.median,
              60 / time.high, 60 / time.low, kGoalFactor,
              60 / time.median >= kGoalFactor ? "met" : "NOT met");

  const auto hour = Loopback("3600", folder);
  std::filesystem::remove_all(folder);
  if (!hour.ok) {
    std::fprintf(stderr, "loopback_bench: the 3600 s loopback failed\n");
    return 1;
  }
  const double ratio = static_cast<double>(hour.peakKilobytes) / static_cast<double>(minutePeak);
  std::printf("  peak memory: %.1f MB at 60 s, %.1f MB at 3600 s (%.2fx; goal within %.0fx: %s)\n",
              minutePeak / 1024.0, hour.peakKilobytes / 1024.0, ratio, kMemoryRatio,
              ratio <= kMemoryRatio ? "met" : "NOT met");
  std::printf("  3600 s took %.2f s (%.0fx)\n", hour.seconds, 3600 / hour.seconds);
  return 0;
}
