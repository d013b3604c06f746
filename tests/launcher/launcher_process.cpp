/*
 * Runs one launcher process to its end and turns the files it leaves behind into an Outcome.
 * RunLauncher creates a scratch folder, prepares arguments, environment and three stream files,
 * then forks and executes the launcher. The child learns from environment variables where to write
 * its report and, if asked, the getenv log. These files are read only after waitpid has returned,
 * and before the scratch folder is removed on return. Strings and pointer arrays are built before
 * the fork, so the child has nothing to allocate.
 */
#include "launcher_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace launcher_test {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string. RunLauncher relies on this for getenv.log, which is
// absent when the spy was not loaded.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each backslash is consumed together with the character after it, so an escaped backslash
// followed by n gives a backslash and an n, not a line break. A lone backslash at the end is kept.
std::string Unescape(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      plain += text[i] == 'n' ? '\n' : text[i];
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// Lines of "key value"; "arg", "fd" and "fuse-fd" lines carry an index before the value.
std::optional<Report> ParseReport(const fs::path& path) {
  // Keeps "nothing was reported" distinct from a report with empty fields.
  if (!fs::exists(path)) return std::nullopt;
  Report report;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    const size_t keyEnd = line.find(' ');
    const std::string key = line.substr(0, keyEnd);
    const std::string rest = keyEnd == std::string::npos ? "" : line.substr(keyEnd + 1);
    if (key == "entry") {
      report.entry = rest;
    } else if (key == "argc") {
      report.argc = std::stoi(rest);
    } else if (key == "arg" || key == "fd" || key == "fuse-fd") {
      // An empty argument leaves nothing after the index: "arg 2 " gives index 2 and an empty
      // value.
      const size_t indexEnd = rest.find(' ');
      const size_t index = std::stoul(rest.substr(0, indexEnd));
      const std::string value = indexEnd == std::string::npos ? "" : rest.substr(indexEnd + 1);
      if (key == "arg") {
        // Indexes must run 0, 1, 2 and so on; a gap or a repeat throws instead of shifting later
        // arguments.
        if (index != report.argv.size()) throw std::runtime_error("report: arguments out of order");
        report.argv.push_back(Unescape(value));
      } else if (key == "fd") {
        // at() throws for an index above 2.
        report.descriptors.at(index) = value;
      } else {
        // Created by the first "fuse-fd" line, so it stays empty if there is none.
        if (!report.descriptorsWhenFuseAsked) report.descriptorsWhenFuseAsked.emplace();
        report.descriptorsWhenFuseAsked->at(index) = value;
      }
    }
  }
  return report;
}

// The test's own environment, without anything that could change which entry runs, which
// framework is found, or what is recorded.
std::vector<std::string> ChildEnvironment(const Launch& launch, const fs::path& folder) {
  // Matched as prefixes: entries ending in "=" drop one exact name, while "ZENTAVO_" drops the
  // whole family.
  constexpr std::string_view kDropped[] = {"ELECTRON_RUN_AS_NODE=", "ZENTAVO_",
                                           "LD_PRELOAD=", "LD_LIBRARY_PATH=", "ASAN_OPTIONS="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool dropped = false;
    for (std::string_view prefix : kDropped) dropped = dropped || text.starts_with(prefix);
    if (!dropped) environment.emplace_back(text);
  }
  environment.push_back("ZENTAVO_ELECTRON_REPORT=" + (folder / "report.txt").string());
  if (launch.status)
    environment.push_back("ZENTAVO_ELECTRON_STATUS=" + std::to_string(*launch.status));

  // The inherited value was dropped above and is added back once, extended if needed: "a=1"
  // becomes "a=1:verify_asan_link_order=0" when the spy is loaded.
  std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  if (launch.watchGetenv) {
    environment.push_back("LD_PRELOAD=" ZENTAVO_GETENV_SPY);
    environment.push_back("ZENTAVO_GETENV_LOG=" + (folder / "getenv.log").string());
    // The spy is preloaded ahead of the sanitizer runtime in sanitized builds.
    asanOptions += asanOptions.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
  }
  if (!asanOptions.empty()) environment.push_back("ASAN_OPTIONS=" + asanOptions);
  // Appended without replacing anything. A lookup from the front finds the earlier of two equal
  // names, so a test's ELECTRON_RUN_AS_NODE counts because the inherited one was dropped.
  for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + value);
  return environment;
}

// The pointers refer into texts, which must outlive them and stay unmodified. The closing null is
// the terminator execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Owns one open file. Copying is disabled because two owners would close the same number twice.
// O_CLOEXEC keeps the original descriptor out of the launcher, while a dup2 copy on another number
// stays open across exec.
class Descriptor {
 public:
  Descriptor(const fs::path& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~Descriptor() { close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

fs::path AppFolder(Fuse fuse) {
  return fuse == Fuse::kOn ? ZENTAVO_APP_FUSE_ON : ZENTAVO_APP_FUSE_OFF;
}

fs::path LauncherIn(const fs::path& app) { return app / "Contents" / "MacOS" / "launcher"; }

ScratchFolder::ScratchFolder() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "launcher_test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links, since paths built from this one are compared as text with the targets
  // in the report.
  path_ = fs::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Outcome RunLauncher(const Launch& launch) {
  ScratchFolder scratch;
  const fs::path& folder = scratch.path();
  const fs::path input = folder / "stdin.txt";
  // The temporary stream closes at the end of this statement, so the content is written before the
  // file is opened for reading.
  std::ofstream(input) << "input\n";

  std::vector<std::string> arguments{LauncherIn(launch.app).string()};
  arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> environment = ChildEnvironment(launch, folder);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);

  const Descriptor in(input, O_RDONLY);
  const Descriptor out(folder / "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC);
  const Descriptor err(folder / "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC);
  const int sources[3] = {in.get(), out.get(), err.get()};

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    for (int fd = 0; fd < 3; ++fd) {
      if (launch.closed[static_cast<size_t>(fd)]) {
        close(fd);
      } else if (dup2(sources[fd], fd) < 0) {
        // _exit skips exit handlers and stdio buffers inherited from the test process.
        _exit(126);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }

  int waitStatus = 0;
  // A signal can interrupt the wait without the child having ended, so EINTR means waiting again.
  while (waitpid(child, &waitStatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }

  Outcome outcome;
  if (WIFEXITED(waitStatus)) outcome.exitStatus = WEXITSTATUS(waitStatus);
  outcome.report = ParseReport(folder / "report.txt");
  std::istringstream names(ReadFile(folder / "getenv.log"));
  for (std::string name; std::getline(names, name);) outcome.getenvNames.push_back(name);
  outcome.standardOutput = ReadFile(folder / "stdout.txt");
  outcome.standardError = ReadFile(folder / "stderr.txt");
  // Filled for all three descriptors, even those closed for the child; the caller picks the ones
  // that apply.
  outcome.openDescriptors = {input.string() + " r", (folder / "stdout.txt").string() + " w",
                             (folder / "stderr.txt").string() + " w"};
  return outcome;
}

}  // namespace launcher_test
