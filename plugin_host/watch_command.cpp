// watch: notifications as they arrive, with commands read from standard input meanwhile.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {

namespace {
// Set by the signal handler and read on each pass of the watch loop, which then leaves in the
// normal way.
std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted = true; }
}  // namespace

int RunWatch(const CommonOptions& common, std::optional<double> seconds, int inputFd,
             std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  // Declared after the session it refers to, so it is destroyed first.
  EventLog log(*session, &out);
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  out << "watching " << session->bundle().folder.string()
      << (seconds ? " for " + std::to_string(*seconds) + " s" : "") << "\n"
      << std::flush;
  // Without a duration this is simply the present moment, and the loop condition does not look at
  // it.
  const auto end = std::chrono::steady_clock::now() + Milliseconds(seconds.value_or(0));
  std::string pending;
  bool inputOpen = inputFd >= 0;
  while (!gInterrupted && (!seconds || std::chrono::steady_clock::now() < end)) {
    // The end of the input does not end the watch: it goes on until the time is up or a signal
    // comes, sleeping instead of polling.
    if (!inputOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fd{inputFd, POLLIN, 0};
    // The 20 ms limit bounds how long a signal or the end time can go unnoticed while no input
    // comes.
    if (::poll(&fd, 1, 20) <= 0) continue;
    char chunk[512];
    const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
    if (got <= 0) {
      inputOpen = false;
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
    // One read may bring several lines or part of one. After "get 2 a\nge" the first line runs and
    // "ge" waits in pending for the rest.
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      std::string verb, object, selector, value;
      line >> verb >> object >> selector;
      // The value is the rest of the line, so it may hold spaces: "set 2 abcd one two" gives "one
      // two".
      std::getline(line >> std::ws, value);
      try {
        if (verb == "set" && !value.empty()) {
          DoSet(*session, object, selector, value, "glob", out, err);
        } else if (verb == "get" && !selector.empty()) {
          const Target target = Resolve(session->driver(), object, selector, "glob");
          out << DescribeAddress(session->driver(), target.object, target.address) << " = "
              << ReadProperty(session->driver(), target.object, target.address,
                              FindProperty(target.address.mSelector, target.kind))
                     .text
              << "\n";
        } else if (!verb.empty()) {
          err << "plugin-host: watch: lines are \"set OBJECT SELECTOR VALUE\" or \"get OBJECT "
                 "SELECTOR\"\n";
        }
      } catch (const std::invalid_argument& error) {
        // A bad object, selector or value costs only its own line, and the watch goes on.
        err << "plugin-host: watch: " << error.what() << "\n";
      }
      out << std::flush;
    }
  }
  // Gives the host up to a second to finish outstanding work while the log is still there to
  // receive it.
  session->host().WaitIdle(std::chrono::seconds(1));
  return 0;
}

}  // namespace plugin_host
