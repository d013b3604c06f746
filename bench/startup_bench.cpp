// How fast the commands start beside the platform's own: plugin-host --version against
// pw-cli --version, and list and get (in process, no service running) against pactl info, in a
// private PipeWire session. Each pair runs interleaved, in alternating order, so that a busy
// moment of the machine falls on both.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_timing.h"

namespace {

constexpr int kRepetitions = 21;

struct Figure {
  const char* name;
  std::vector<std::string> ours;
  const char* referenceName;
  std::vector<std::string> reference;
};

}  // namespace

int main(int, char** argv) {
  using namespace process_timing;
  if (std::getenv("STARTUP_BENCH_SESSION") == nullptr) {
    ::setenv("STARTUP_BENCH_SESSION", "1", 1);
    std::vector<char*> arguments{const_cast<char*>(PIPEWIRE_SESSION), argv[0], nullptr};
    ::execv(PIPEWIRE_SESSION, arguments.data());
    std::perror("startup_bench: cannot start " PIPEWIRE_SESSION);
    return 1;
  }
  const std::string host = FromEnvironment("PLUGIN_HOST", PLUGIN_HOST);
  const std::string bundle = FromEnvironment("PLUGIN_HOST_BUNDLE", BUNDLE);
  char pattern[] = "/tmp/startup-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const std::string settings = (folder / "settings.plist").string();
  const std::vector<Figure> figures = {
      {"plugin-host --version", {host, "--version"}, "pw-cli --version", {"pw-cli", "--version"}},
      {"plugin-host list",
       {host, "list", "--bundle", bundle, "--settings", settings},
       "pactl info",
       {"pactl", "info"}},
      {"plugin-host get device nsrt",
       {host, "get", "device", "nsrt", "--bundle", bundle, "--settings", settings},
       "pactl info",
       {"pactl", "info"}},
  };
  std::printf("command start-up, process start to exit, %d runs each, interleaved:\n",
              kRepetitions);
  bool allMet = true;
  for (const Figure& figure : figures) {
    // A first run of each outside the figures, so that both start from a warm page cache.
    if (!Time(figure.ours, true).ok || !Time(figure.reference, true).ok) {
      std::fprintf(stderr, "startup_bench: %s or %s failed\n", figure.name, figure.referenceName);
      std::filesystem::remove_all(folder);
      return 1;
    }
    std::vector<double> ours, reference;
    for (int i = 0; i < kRepetitions; ++i) {
      const bool oursFirst = i % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == oursFirst)
          ours.push_back(Time(figure.ours, true).seconds);
        else
          reference.push_back(Time(figure.reference, true).seconds);
      }
    }
    const Spread a = SpreadOf(ours), b = SpreadOf(reference);
    const bool met = a.median <= b.median;
    allMet = allMet && met;
    std::printf("  %-28s %6.2f ms [%.2f-%.2f]   %-17s %6.2f ms [%.2f-%.2f]   goal <=: %s\n",
                figure.name, a.median * 1e3, a.low * 1e3, a.high * 1e3, figure.referenceName,
                b.median * 1e3, b.low * 1e3, b.high * 1e3, met ? "met" : "NOT met");
  }
  std::filesystem::remove_all(folder);
  std::printf("  %s\n", allMet ? "every goal met" : "a goal NOT met");
  return 0;
}
