// What the PipeWire tests share: a program run in the background, at real-time priority where
// allowed, links waited for, float WAV files, and a loopback analysis in one line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signal_analysis.h"

namespace pipewire_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program run in the background with its output in a file, ended by the PID started here.
class Process {
 public:
  // Returns once the child is forked, so a program that cannot be started shows only later, as
  // exit status 127 from Wait.
  Process(const std::vector<std::string>& arguments, const fs::path& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // One open file for both streams: they share its offset, so neither overwrites the other.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // A program that reads its input meets the end at once instead of taking the test's own
      // input.
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // SIGKILL ends a stopped program too, and the Wait after it reaps the child, so that no zombie
  // stays.
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int signal) const {
    // Once Wait has reaped the child, its PID may go to another process; until then even an ended
    // child keeps it.
    if (!status_) ::kill(pid_, signal);
  }
  pid_t pid() const { return pid_; }
  // The exit status, or 128 + the signal that ended it; nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
      int status = 0;
      // Asked before the clock is looked at, so a deadline of 0 ms still polls once. WNOHANG gives
      // 0 while the child runs.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }
  std::string Output() const {
    // Reads the log anew from its start, so it also serves while the program runs, with what has
    // been written by then.
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  // Set once, by Wait, when it reaps the child; later calls answer from it, as a second waitpid
  // could not.
  std::optional<int> status_;
};

// Interleaved stereo float WAV files.
inline void WriteWav(const fs::path& path, const std::vector<float>& samples, unsigned rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves only this function: the calling test goes on, with the failure
  // recorded.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
  sf_close(file);
}
inline std::vector<float> ReadWav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // A file that does not open or is not stereo gives an empty vector, the same as one without
  // frames.
  if (file == nullptr || info.channels != 2) {
    if (file != nullptr) sf_close(file);
    return {};
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

// The played frames as a source gives them back exactly: silence for the latency first, and for
// the tail after.
inline std::vector<float> Delayed(const std::vector<float>& played, std::size_t latency,
                                  std::size_t tail) {
  std::vector<float> heard(latency * 2, 0.0f);
  heard.insert(heard.end(), played.begin(), played.end());
  heard.resize(heard.size() + tail * 2, 0.0f);
  return heard;
}

// A player or recorder at the real-time priority that a desktop's RTKit gives it, where this
// system allows it: at small quanta a loaded machine otherwise drops their cycles.
inline std::vector<std::string> RealTime(std::vector<std::string> command) {
  static const bool allowed = std::system("chrt -f 60 true >/dev/null 2>&1") == 0;
  if (allowed) command.insert(command.begin(), {"chrt", "-f", "60"});
  return command;
}

// Which of a node's ports pw-link lists: those it plays out of, or those played into it.
enum class Ports { kOutput, kInput };

// Until one of the node's ports has a link, at most 10 s; pw-link's output goes to the folder.
inline bool WaitForLink(const std::string& node, Ports ports, const fs::path& folder) {
  const bool output = ports == Ports::kOutput;
  const std::string arrow = output ? "|->" : "|<-";
  for (int i = 0; i < 100; ++i) {
    Process links({"pw-link", "--links", output ? "--output" : "--input"}, folder / "pw-link.log");
    links.Wait(30s);
    std::istringstream lines(links.Output());
    // A port's line, then one line for each of its links.
    bool ours = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(arrow) == std::string::npos) {
        ours = line.rfind(node + ":", 0) == 0;
      } else if (ours) {
        return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

inline std::string Describe(const plugin_host::LoopbackAnalysis& analysis) {
  std::ostringstream text;
  text << "latency " << (analysis.latency ? std::to_string(*analysis.latency) : "none") << ", lost "
       << analysis.lostFrames << " in " << analysis.dropouts << " dropouts, stray "
       << analysis.strayFrames << ", summed quanta " << analysis.summedRuns << ", differing "
       << analysis.differingFrames << ", largest error " << analysis.largestError;
  if (analysis.firstDifference) text << ", the first at frame " << analysis.firstDifference->frame;
  return text.str();
}

}  // namespace pipewire_test
