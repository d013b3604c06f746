// The commands of plugin-host, each a function of (session, typed request, output). Command is
// their one list: the command line registers an entry for each, the in-process front and the
// service's dispatch both start them through Start, and the service's protocol carries each as
// its arguments.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_common.h"
#include "loopback_job.h"
#include "output.h"
#include "result.h"

namespace plugin_host {

// Where a command may run: in this process, in the running service, or both.
enum class Runs { kAnywhere, kInServiceOnly, kFromCommandLineOnly };

// Every object and property of the plug-in, as a tree.
struct ListCommand {
  static constexpr const char* kName = "list";
  static constexpr Runs kRuns = Runs::kAnywhere;
};

// One property.
struct GetCommand {
  static constexpr const char* kName = "get";
  static constexpr Runs kRuns = Runs::kAnywhere;
  std::string object, selector, scope = "glob";
};

// One property set, and the notifications it caused: they are awaited until none has come for a
// moment, at most wait seconds.
struct SetCommand {
  static constexpr const char* kName = "set";
  static constexpr Runs kRuns = Runs::kAnywhere;
  std::string object, selector, value, scope = "glob";
  double wait = 1.0;
};

// Notifications until seconds have passed (forever without). Lines of its input,
// "set OBJECT SELECTOR VALUE" or "get OBJECT SELECTOR", are carried out meanwhile.
struct WatchCommand {
  static constexpr const char* kName = "watch";
  static constexpr Runs kRuns = Runs::kAnywhere;
  std::optional<double> seconds;
};

// The main job. Through the service, the service sets its device up (what the arguments carry)
// and this process plays and records through PipeWire.
struct LoopbackCommand {
  static constexpr const char* kName = "loopback";
  static constexpr Runs kRuns = Runs::kAnywhere;
  LoopbackOptions options;
  std::optional<Float64> fileRate;  // the input file's, sent to the service with the options
};

// The service itself: run by the command line, never by a session's dispatch. By default the
// device runs in the PipeWire daemon, which makes its nodes; isolated, in this process, which
// publishes them and answers the socket.
struct ServeCommand {
  static constexpr const char* kName = "serve";
  static constexpr Runs kRuns = Runs::kFromCommandLineOnly;
  UInt32 bufferFrames = 512;  // the quantum the nodes hold the graph at, in either way
  bool isolated = false;
};

// The running service's IO counters.
struct StatusCommand {
  static constexpr const char* kName = "status";
  static constexpr Runs kRuns = Runs::kInServiceOnly;
};

using Command = std::variant<ListCommand, GetCommand, SetCommand, WatchCommand, LoopbackCommand,
                             ServeCommand, StatusCommand>;

const char* CommandName(const Command& command);
Runs CommandRuns(const Command& command);
// Whether it reads its standard input: watch, whose lines are commands.
bool CommandReadsInput(const Command& command);

// The command of that name, with its defaults; nullopt when there is none.
std::optional<Command> CommandNamed(std::string_view name);
// A command's arguments as the service's protocol carries them, and back: each argument, when
// given, is of its type (absent or null, it keeps its default), else why not.
nlohmann::json CommandArguments(const Command& command);
Status ReadArguments(Command& command, const nlohmann::json& arguments);

// A command under way. The in-process front waits on it; the service polls it among others, with
// no thread waiting.
class CommandRun {
 public:
  virtual ~CommandRun() = default;
  // The exit status once it is over.
  virtual std::optional<int> Poll() = 0;
  // How soon it wants to be looked at again.
  virtual std::chrono::milliseconds Tick() const { return std::chrono::milliseconds(2); }
  // Its standard input, for a command that reads it (CommandReadsInput): bytes as they come,
  // then the end.
  virtual void Input(std::string_view) {}
  virtual void EndInput() {}
  // Whether Ctrl-C ends it as it ends on its own (Interrupt), not the process.
  virtual bool Interruptible() const { return false; }
  virtual void Interrupt() {}
};

// Where a command runs: a watch says so in its first line.
enum class Where { kInProcess, kInService };

// Starts a command on the session; its output goes to output, which outlives the run. serve,
// which only the command line runs, fails at once.
std::unique_ptr<CommandRun> Start(Session& session, const Command& command, Output& output,
                                  Where where);

// Starts the command and waits for its end, feeding it inputFd (-1: none) and ending it early
// on SIGINT or SIGTERM when it is one that ends so (watch). The exit status, made an error when
// a settings write failed.
int RunInProcess(Session& session, const Command& command, Output& output, int inputFd);

// The object tree with every property, as text or JSON.
void WriteObjectTree(const Driver& driver, bool json, std::ostream& out);

// The commands, one file each. Those that end at once give their exit status.
int RunList(Session& session, const ListCommand& command, Output& output);
int RunGet(Session& session, const GetCommand& command, Output& output);
std::unique_ptr<CommandRun> StartSet(Session& session, const SetCommand& command, Output& output);
std::unique_ptr<CommandRun> StartWatch(Session& session, const WatchCommand& command,
                                       Output& output, Where where);
int RunLoopback(Session& session, const LoopbackCommand& command, Output& output);
int RunStatus(Session& session, const StatusCommand& command, Output& output);

// What the loopback prints once its job is over: the report (and the picture), or the error.
// The exit status.
int ConcludeLoopback(const LoopbackResult& result, const LoopbackOptions& options, Output& output);

// The job's options for a run of the command: it stops on what StopSignals catches, and keeps
// what a picture needs.
LoopbackOptions LoopbackJobOptions(const LoopbackOptions& options);

// While it lives, Ctrl-C or a termination request ends a loopback's job cleanly; a second one
// ends the process as usual.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction previousInt_ {
  }, previousTerm_{};
};

// A line split into words as a shell splits it: blanks between words, '...' and "..." quotes,
// backslash escapes, a # comment. Throws std::invalid_argument for an unclosed quote.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace plugin_host
