// Whole commands timed as a user runs them: fork to reaped, standard output to /dev/null, and
// the figures as a median with their range.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace process_timing {

struct Run {
  bool ok = false;  // exit status 0
  double seconds = 0;
  long peakKilobytes = 0;
};

// argv[0] is looked up on PATH; standard error is kept unless quiet.
inline Run Time(const std::vector<std::string>& arguments, bool quiet = false) {
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    if (quiet) std::freopen("/dev/null", "w", stderr);
    ::execvp(argv[0], argv.data());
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

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// What to measure: the variable's value (an earlier build, say, in $PLUGIN_HOST and
// $PLUGIN_HOST_BUNDLE) or what was built beside.
inline std::string FromEnvironment(const char* name, const char* built) {
  const char* chosen = std::getenv(name);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

}  // namespace process_timing
