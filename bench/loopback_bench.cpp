// The loopback command end to end, as a user runs it: process start to report, for 60 s of audio
// at 48 kHz with 512-frame buffers, offline; and its peak memory at 60 s and at an hour, which
// must not grow with the duration. A plain program: the figures are whole processes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kGoalFactor = 2000;  // seconds of audio per second of wall time
constexpr double kMemoryRatio = 2;    // peak memory at an hour against a minute
constexpr int kRuns = 9;

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKilobytes = 0;
};

Run Loopback(const std::string& seconds, const std::filesystem::path& folder) {
  const std::vector<std::string> arguments = {PLUGIN_HOST,
                                              "loopback",
                                              "--offline",
                                              "--seconds",
                                              seconds,
                                              "--rate",
                                              "48000",
                                              "--buffer-size",
                                              "512",
                                              "--bundle",
                                              BUNDLE,
                                              "--settings",
                                              (folder / "settings.plist").string(),
                                              "--output",
                                              (folder / "recording.wav").string()};
  // A new file each time, as the default names are: truncating the last run's is not timed.
  std::filesystem::remove(folder / "recording.wav");
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    ::execv(PLUGIN_HOST, argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakKilobytes = usage.ru_maxrss;
  return run;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/loopback-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;

  std::vector<double> times;
  long minutePeak = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Run run = Loopback("60", folder);
    if (!run.ok) {
      std::fprintf(stderr, "loopback_bench: the 60 s loopback failed\n");
      return 1;
    }
    times.push_back(run.seconds);
    minutePeak = std::max(minutePeak, run.peakKilobytes);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("loopback --offline --seconds 60 at 48 kHz/512, process start to report, %d runs:\n",
              kRuns);
  std::printf("  best %.1f ms (%.0fx), median %.1f ms (%.0fx); goal %.0fx: %s\n",
              times.front() * 1000, 60 / times.front(), median * 1000, 60 / median, kGoalFactor,
              60 / median >= kGoalFactor ? "met" : "NOT met");

  const Run hour = Loopback("3600", folder);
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
  return 60 / median >= kGoalFactor && ratio <= kMemoryRatio ? 0 : 1;
}
