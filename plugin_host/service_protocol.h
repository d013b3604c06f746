// How the commands reach a running `plugin-host serve`: a Unix socket under $XDG_RUNTIME_DIR, in
// a folder only its owner may enter, carrying messages of a 4-byte big-endian length and that
// many bytes of JSON. Each message has "version"; a request names its "command" and
// "arguments"; the service answers with "out" and "err" text as it goes and ends with "status",
// the command's exit status. One request per connection.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace plugin_host {

class Session;

constexpr int kProtocolVersion = 1;
// Far above any request; a reply's text is sent in pieces below it.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

// The folder of the service sockets; nullopt without XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> ServiceFolder();
std::filesystem::path ServiceSocketPath(const std::filesystem::path& folder,
                                        const std::string& bundleIdentifier);

enum class ReadStatus { kMessage, kClosed, kOversized, kMalformed, kTimedOut, kFailed };

bool WriteMessage(int fd, const nlohmann::json& message);
// Waits up to timeoutMs (negative: forever) for the whole message.
ReadStatus ReadMessage(int fd, nlohmann::json& message, std::string& why, int timeoutMs);

// Carries out a command in the running service for the bundle, writing its output to out and
// err; nullopt when no service runs (the command then runs in this process).
std::optional<int> ForwardToService(const std::filesystem::path& bundle, const std::string& command,
                                    const nlohmann::json& arguments, std::ostream& out,
                                    std::ostream& err);

// The session that Open hands out on this thread instead of loading the bundle: the service's,
// while it answers a request.
std::shared_ptr<Session> ServedSession();

// The service's end: owns the socket and answers each client on a thread of its own.
class ServiceServer {
 public:
  // Takes the folder's lock for the bundle and binds its socket. Throws std::runtime_error when
  // another service holds it or the folder is not ours alone.
  ServiceServer(std::shared_ptr<Session> session, const std::filesystem::path& folder);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  int listenFd() const;
  // Accepts a waiting client, if any.
  void Accept();
  const std::filesystem::path& socketPath() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace plugin_host
