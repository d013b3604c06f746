// How the commands reach a running `plugin-host serve`: a Unix socket under $XDG_RUNTIME_DIR, in
// a folder only its owner may enter, carrying messages of a 4-byte big-endian length and that
// many bytes of JSON. Each message has "version"; a request names its "command" and
// "arguments"; the service answers with "out" and "err" text as it goes and ends with "status",
// the command's exit status. One request per connection.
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

namespace plugin_host {

class Session;
struct CommonOptions;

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
  std::string command;  // list, get, set, watch, loopback or status
  bool json = false;
  std::string object, selector, value, scope = "glob";
  double wait = 1.0;
  std::optional<double> seconds;                  // of a watch; forever without
  std::optional<std::filesystem::path> settings;  // the client's --settings, to be the service's
  nlohmann::json loopback;                        // a loopback's arguments, as they came
};
// Takes the request out of a decoded message (moving, never copying, what it holds); false with
// why when it names no command of the service or an argument is not of its type.
bool ParseRequest(nlohmann::json& message, ServiceRequest& request, std::string& why);

// Text the service sent, made safe to print: control characters other than newline and tab
// (terminal escapes among them) are dropped.
std::string PrintableText(std::string_view text);

// Carries out a command in the running service for the bundle, writing its output to out and
// err; nullopt when no service runs (the command then runs in this process). Before it sends
// anything it checks that the folder is this user's alone and that this user runs the service;
// when not, it says so and returns 1.
std::optional<int> ForwardToService(const CommonOptions& common, const std::string& command,
                                    nlohmann::json arguments, std::ostream& out, std::ostream& err);

// The session that Open hands out on this thread instead of loading the bundle: the service's,
// while it answers a request.
std::shared_ptr<Session> ServedSession();

// What the service allows each client and all of them.
struct ServiceLimits {
  std::size_t connections = 64;
  // Replies and notifications waiting for a client that does not read: far above the largest
  // reply (a list, some 50 KB).
  std::size_t queuedBytes = 256 * 1024;
  std::chrono::milliseconds requestTime{5000};  // for a whole request to arrive
};

// The service's end: owns the socket; one thread runs every connection without waiting on any,
// and one carries out the requests, in turn.
class ServiceServer {
 public:
  // Takes the folder's lock for the bundle and binds its socket. Throws std::runtime_error when
  // another service holds it or the folder is not ours alone.
  ServiceServer(std::shared_ptr<Session> session, const std::filesystem::path& folder,
                const ServiceLimits& limits = {});
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  const std::filesystem::path& socketPath() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace plugin_host
