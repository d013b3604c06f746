// The one dispatch of the commands, in this process and in the service, and the in-process wait
// for a command's end.
#include "commands.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "overloaded.h"

namespace plugin_host {
namespace {

// A command that ended as it started.
class Done : public CommandRun {
 public:
  explicit Done(int status) : status_(status) {}
  std::optional<int> Poll() override { return status_; }

 private:
  int status_;
};

// Wraps the status of a command whose work is already over, so that a caller can poll it like one
// under way.
std::unique_ptr<CommandRun> Ended(int status) { return std::make_unique<Done>(status); }

// The handler only stores this flag. Await reads it on each pass and calls Interrupt from ordinary
// code, where taking a lock or writing output is allowed.
std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted = true; }

// Waits for the run's end, feeding it what arrives on inputFd meanwhile.
int Await(CommandRun& run, int inputFd) {
  if (run.Interruptible()) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
  }
  bool inputOpen = inputFd >= 0;
  for (;;) {
    // This comes before Poll so that the same pass can act on it. The flag stays set, so a run may
    // get Interrupt many times.
    if (gInterrupted) run.Interrupt();
    if (const std::optional<int> status = run.Poll()) return *status;
    const auto tick = run.Tick();
    if (!inputOpen) {
      std::this_thread::sleep_for(tick);
      continue;
    }
    pollfd fd{inputFd, POLLIN, 0};
    // A timeout or a signal leads back to the top, so silent input never holds up the next Poll
    // for longer than about a tick.
    if (::poll(&fd, 1, static_cast<int>(tick.count())) <= 0) continue;
    char chunk[512];
    const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A descriptor at its end stays readable, so polling it again would spin. The run itself
      // goes on, now paced by the sleep above.
      inputOpen = false;
      run.EndInput();
      continue;
    }
    run.Input(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
}

}  // namespace

// List, get, loopback and status do all their work inside this call. Set and watch return runs
// that still need polling and hold references to session and output.
std::unique_ptr<CommandRun> Start(Session& session, const Command& command, Output& output,
                                  Where where) {
  return std::visit(
      Overloaded{
          [&](const ListCommand& c) { return Ended(RunList(session, c, output)); },
          [&](const GetCommand& c) { return Ended(RunGet(session, c, output)); },
          [&](const SetCommand& c) { return StartSet(session, c, output); },
          [&](const WatchCommand& c) { return StartWatch(session, c, output, where); },
          [&](const LoopbackCommand& c) { return Ended(RunLoopback(session, c, output)); },
          [&](const ServeCommand&) {
            output.Error("serve runs from the command line only");
            return Ended(1);
          },
          [&](const StatusCommand& c) { return Ended(RunStatus(session, c, output)); },
      },
      command);
}

int RunInProcess(Session& session, const Command& command, Output& output, int inputFd) {
  const auto run = Start(session, command, output, Where::kInProcess);
  return Finish(session, output, Await(*run, CommandReadsInput(command) ? inputFd : -1));
}

}  // namespace plugin_host
