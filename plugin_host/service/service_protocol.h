// How the commands reach a running `plugin-host serve`: a Unix socket under $XDG_RUNTIME_DIR, in
// a folder only its owner may enter, carrying messages of a 4-byte big-endian length and that
// many bytes of JSON. Each message has "version"; a request names its "command" and
// "arguments"; the service answers with "out" and "err" text as it goes, a command's "result"
// (a loopback's device) as JSON, and ends with "status", the command's exit status. One request
// per connection; after it, a command that reads its input (watch) is sent that input as
// "input" text and then "inputEnd".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace plugin_host {

class Session;
struct CommonOptions;
class Output;

constexpr int kProtocolVersion = 1;
// Far above any request; a reply's text is sent in pieces below it.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// No request nests deeper than three levels; a message that does is refused while it is parsed,
// before anything of it is built.
constexpr int kMaxMessageDepth = 16;

// The folder of the service sockets; nullopt without XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> ServiceFolder();
std::filesystem::path ServiceSocketPath(const std::filesystem::path& folder,
                                        const std::string& bundleIdentifier);

enum class ReadStatus { kMessage, kClosed, kOversized, kMalformed, kTimedOut, kFailed };

// The 4-byte length and the JSON; empty when the message is over the limit.
std::string EncodeMessage(const nlohmann::json& message);
// What the first bytes of a connection hold: not yet a whole message (kClosed, as more must
// come), a whole one of bodySize bytes after the header (kMessage), or a header over the limit
// (kOversized, with why).
ReadStatus ExamineFrame(std::string_view bytes, std::size_t& bodySize, std::string& why);
// A message's body as an object of this protocol's version, or kMalformed with why.
ReadStatus DecodeMessage(std::string_view body, nlohmann::json& message, std::string& why);

bool WriteMessage(int fd, const nlohmann::json& message);
// Waits up to timeoutMs (negative: forever) for the whole message.
ReadStatus ReadMessage(int fd, nlohmann::json& message, std::string& why, int timeoutMs);

// A request as the service carries it out, its arguments checked for their types.
struct ServiceRequest {
  Command command;
  bool json = false;                              // the answer as JSON
  std::optional<std::filesystem::path> settings;  // the client's --settings, to be the service's
};
// Takes the request out of a decoded message (moving, never copying, what it holds), or why not:
// it names no command of the service, or an argument is not of its type.
Result<ServiceRequest> ParseRequest(nlohmann::json& message);

// A loopback's device as the service answers with it, and back (an error when the answer is
// not one).
nlohmann::json LoopbackDeviceJson(const LoopbackDevice& device);
LoopbackDevice LoopbackDeviceFromJson(const nlohmann::json& json);

// Text the service sent, made safe to print: control characters other than newline and tab
// (terminal escapes among them) are dropped.
std::string PrintableText(std::string_view text);

// The client's end: a connection to the running service for a bundle.
class ServiceConnection {
 public:
  // The service for the bundle when one runs; nullopt when none does (the command then runs in
  // this process). Before it connects it checks that the folder is this user's alone, and then
  // that this user runs the service; when not, or when the service cannot be reached, it fails
  // saying why, and nothing was sent.
  static Result<std::optional<ServiceConnection>> Connect(const CommonOptions& common);
  ServiceConnection(ServiceConnection&& other) noexcept;
  ServiceConnection& operator=(ServiceConnection&&) = delete;
  ~ServiceConnection();

  // Carries the command out in the service, printing what it answers as it comes (made safe to
  // print) and sending it inputFd (-1: none) when the command reads its input; the exit status.
  int Run(const Command& command, Output& output, int inputFd);
  // The same for a command that answers with a result: the exit status, and the result (null
  // when none came).
  int Ask(const Command& command, Output& output, nlohmann::json& result);

 private:
  ServiceConnection() = default;
  bool Send(const Command& command, bool json);
  void SendInput(int inputFd, bool& open);
  // What one reply carries: text printed, the result kept; the status once it ends.
  std::optional<int> Take(const nlohmann::json& reply, Output& output, nlohmann::json* result);
  int Answer(Output& output, int inputFd, nlohmann::json* result);

  int fd_ = -1;
  std::optional<std::filesystem::path> settings_;  // the client's --settings, to be the service's
  std::string unsent_;                             // why the request could not be sent
};

// What the service allows each client and all of them.
struct ServiceLimits {
  std::size_t connections = 64;
  // Replies and notifications waiting for a client that does not read: far above the largest
  // reply (a list, some 50 KB).
  std::size_t queuedBytes = 256 * 1024;
  std::chrono::milliseconds requestTime{5000};  // for a whole request to arrive
};

// Who runs the service's connections: a thread of the server's own, or the caller's loop (a
// daemon's main loop, say) through eventFd() and Dispatch().
enum class ConnectionLoop { kOwnThread, kCallers };

// The service's end: owns the socket. Every connection is served by one loop that never waits on
// any client, and one thread carries out the requests, in turn.
class ServiceServer {
 public:
  // Takes the folder's lock for the bundle, binds its socket and starts answering; fails saying
  // why when another service holds the lock or the folder is not ours alone. With kCallers the
  // caller runs the connections: it watches eventFd() for input and calls Dispatch() when it is
  // readable, and stops watching it before it destroys the server.
  static Result<std::unique_ptr<ServiceServer>> Open(
      std::shared_ptr<Session> session, const std::filesystem::path& folder,
      const ServiceLimits& limits = {}, ConnectionLoop loop = ConnectionLoop::kOwnThread);
  // Stops at once, whatever the clients do: their requests are cancelled. It waits for the
  // request under way to return, never for the caller's loop.
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // kCallers: readable whenever Dispatch() has something to do (a new connection, a connection
  // readable or writable as it needs, a reply queued, a request's deadline passed).
  int eventFd() const;
  // kCallers: does what is ready and returns, never waiting; on the caller's loop thread only.
  void Dispatch();

  const std::filesystem::path& socketPath() const;

  struct State;

 private:
  explicit ServiceServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace plugin_host
