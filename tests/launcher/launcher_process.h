// Runs the built launcher as a separate process, with the standard descriptors, arguments and
// environment of a test case, and reads back what the framework stand-in reported.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher_test {

enum class Fuse { kOn, kOff };

// The application folder in the build tree whose framework has the fuse set so.
std::filesystem::path AppFolder(Fuse fuse);
std::filesystem::path LauncherIn(const std::filesystem::path& app);

// What the stand-in wrote from inside the entry that ran.
struct Report {
  std::string entry;
  int argc = -1;
  std::vector<std::string> argv;
  std::array<std::string, 3> descriptors;  // "closed", or target and mode, e.g. "/dev/null w"
  std::optional<std::array<std::string, 3>> descriptorsWhenFuseAsked;  // empty if never asked
};

struct Launch {
  std::filesystem::path app{};
  std::vector<std::string> arguments{};  // after argv[0], which is the launcher's path
  std::array<bool, 3> closed{};          // descriptors 0 to 2 closed before exec
  std::vector<std::pair<std::string, std::string>> environment{};
  std::optional<int> status{};  // what the entry returns; the stand-in's default otherwise
  bool watchGetenv = false;     // preload the getenv spy
};

struct Outcome {
  std::optional<int> exitStatus;  // empty when the process did not exit normally
  std::optional<Report> report;   // empty when no entry ran
  std::vector<std::string> getenvNames;
  std::string standardOutput;  // what reached descriptors 1 and 2 when they were open
  std::string standardError;
  // Targets that the test gave the open descriptors, as the stand-in describes them.
  std::array<std::string, 3> openDescriptors;
};

// A scratch folder removed with everything in it at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Outcome RunLauncher(const Launch& launch);

}  // namespace launcher_test
