#include "service_protocol.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>
#include <vector>

#include "bundle_loader.h"
#include "command_common.h"
#include "commands.h"
#include "fd.h"
#include "loopback_job.h"
#include "node_names.h"

namespace plugin_host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Text of a reply goes out in pieces well below the message limit.
constexpr std::size_t kTextPiece = 64 * 1024;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string SafeName(const std::string& identifier) {
  const std::string name = PlainName(identifier);
  return name.empty() || name[0] == '.' ? "_" + name : name;
}

std::string SocketName(const std::string& identifier) { return SafeName(identifier) + ".sock"; }

// An address that reaches name in the folder open as folderFd: through the folder itself, so
// that the folder's path may be of any length.
sockaddr_un FolderAddress(int folderFd, const std::string& name) {
  const std::string text = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the socket name " + name + " is too long for a Unix socket");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether the folder open as fd is this user's alone, and why not.
Status Trusted(int fd, const fs::path& folder) {
  struct stat folderStat {};
  if (::fstat(fd, &folderStat) != 0) return Fail(Errno("cannot read " + folder.string()));
  if (S_ISDIR(folderStat.st_mode) && folderStat.st_uid == ::getuid() &&
      (folderStat.st_mode & 077) == 0)
    return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folderStat.st_mode & 07777));
  return Fail(folder.string() + " is not a folder of this user's alone (owner uid " +
              std::to_string(folderStat.st_uid) + ", mode " + mode + ")");
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd poll{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&poll, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads exactly size bytes, or says why not; the deadline is for all of it.
ReadStatus ReadExactly(int fd, char* data, std::size_t size, Clock::time_point deadline,
                       bool forever) {
  std::size_t done = 0;
  while (done < size) {
    int wait = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ReadStatus::kTimedOut;
      wait = static_cast<int>(left.count());
    }
    if (!WaitReadable(fd, wait)) return ReadStatus::kTimedOut;
    const ssize_t got = ::recv(fd, data + done, size - done, 0);
    if (got == 0) return ReadStatus::kClosed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? ReadStatus::kClosed : ReadStatus::kFailed;
    }
    done += static_cast<std::size_t>(got);
  }
  return ReadStatus::kMessage;
}

nlohmann::json Final(int status) { return {{"version", kProtocolVersion}, {"status", status}}; }

nlohmann::json Refusal(const std::string& why) {
  return {
      {"version", kProtocolVersion}, {"err", "plugin-host: serve: " + why + "\n"}, {"status", 1}};
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  const fs::path left = fs::weakly_canonical(fs::absolute(a, error), error);
  return !error && left == fs::weakly_canonical(fs::absolute(b, error), error) && !error;
}

}  // namespace

std::optional<fs::path> ServiceFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return fs::path(runtime) / "zentavo-plugin-host";
}

fs::path ServiceSocketPath(const fs::path& folder, const std::string& bundleIdentifier) {
  return folder / SocketName(bundleIdentifier);
}

bool WriteMessage(int fd, const nlohmann::json& message) {
  const std::string frame = EncodeMessage(message);
  if (frame.empty()) return false;
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

ReadStatus ReadMessage(int fd, nlohmann::json& message, std::string& why, int timeoutMs) {
  const bool forever = timeoutMs < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes(4, '\0');
  ReadStatus status = ReadExactly(fd, bytes.data(), 4, deadline, forever);
  if (status != ReadStatus::kMessage) return status;
  std::size_t size = 0;
  if (ExamineFrame(bytes, size, why) == ReadStatus::kOversized) return ReadStatus::kOversized;
  // Grown as the body arrives, not by what the header announces.
  std::string body;
  char chunk[16 * 1024];
  while (body.size() < size) {
    const std::size_t want = std::min(sizeof chunk, size - body.size());
    status = ReadExactly(fd, chunk, want, deadline, forever);
    if (status != ReadStatus::kMessage) return status;
    body.append(chunk, want);
  }
  return DecodeMessage(body, message, why);
}

Result<std::optional<ServiceConnection>> ServiceConnection::Connect(const CommonOptions& common) {
  const auto folder = ServiceFolder();
  if (!folder) return std::optional<ServiceConnection>();
  std::string identifier;
  try {
    identifier = BundleIdentifier(ReadBundleInfo(common.bundle));
  } catch (const std::exception&) {
    // The command's own load reports what is wrong with the bundle.
    return std::optional<ServiceConnection>();
  }
  const auto refuse = [](const std::string& why) {
    return Fail(why + ": no request was sent to the service there");
  };
  const Fd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return std::optional<ServiceConnection>();  // no service has run here
    return refuse(Errno("cannot open " + folder->string()));
  }
  if (const Status trusted = Trusted(dir.get(), *folder); !trusted) return refuse(trusted.error());
  sockaddr_un address{};
  try {
    address = FolderAddress(dir.get(), SocketName(identifier));
  } catch (const std::exception&) {
    return std::optional<ServiceConnection>();
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::optional<ServiceConnection>();
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // No service: nothing listens there, or nothing is there at all.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<ServiceConnection>();
    return Fail(
        Errno("cannot reach the service at " + ServiceSocketPath(*folder, identifier).string()));
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return refuse(Errno("cannot tell who runs the service"));
  }
  if (peer.uid != ::getuid()) {
    return refuse("the service at " + ServiceSocketPath(*folder, identifier).string() +
                  " is run by uid " + std::to_string(peer.uid) + ", not by this user (uid " +
                  std::to_string(::getuid()) + ")");
  }
  ServiceConnection connection;
  connection.fd_ = fd.release();
  connection.settings_ = common.settings;
  return std::optional<ServiceConnection>(std::move(connection));
}

ServiceConnection::ServiceConnection(ServiceConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), settings_(std::move(other.settings_)) {}

ServiceConnection::~ServiceConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceConnection::Send(const Command& command, bool json) {
  nlohmann::json arguments = CommandArguments(command);
  arguments["json"] = json;
  if (settings_) arguments["settings"] = fs::absolute(*settings_).string();
  // A service that turns the client away says why, even before it reads the request.
  const bool sent = WriteMessage(fd_, {{"version", kProtocolVersion},
                                       {"command", CommandName(command)},
                                       {"arguments", std::move(arguments)}});
  unsent_ = sent ? "" : std::strerror(errno);
  return sent;
}

void ServiceConnection::SendInput(int inputFd, bool& open) {
  char chunk[4096];
  const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    open = false;
    WriteMessage(fd_, {{"version", kProtocolVersion}, {"inputEnd", true}});
    return;
  }
  // Text as JSON carries only valid UTF-8: invalid bytes arrive replaced, as they would print.
  WriteMessage(fd_, {{"version", kProtocolVersion},
                     {"input", std::string(chunk, static_cast<std::size_t>(got))}});
}

std::optional<int> ServiceConnection::Take(const nlohmann::json& reply, Output& output,
                                           nlohmann::json* result) {
  if (auto text = reply.find("out"); text != reply.end() && text->is_string())
    output.Out(PrintableText(text->get_ref<const std::string&>()));
  if (auto text = reply.find("err"); text != reply.end() && text->is_string())
    output.Err(PrintableText(text->get_ref<const std::string&>()));
  if (auto given = reply.find("result"); given != reply.end() && result != nullptr)
    *result = *given;
  if (auto done = reply.find("status"); done != reply.end() && done->is_number_integer()) {
    const auto value = done->get<std::int64_t>();
    return value >= 0 && value <= 255 ? static_cast<int>(value) : 1;
  }
  return std::nullopt;
}

int ServiceConnection::Answer(Output& output, int inputFd, nlohmann::json* result) {
  bool inputOpen = inputFd >= 0 && unsent_.empty();
  for (;;) {
    if (inputOpen) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {inputFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) inputOpen = false;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) SendInput(inputFd, inputOpen);
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    nlohmann::json reply;
    std::string why;
    if (ReadMessage(fd_, reply, why, -1) != ReadStatus::kMessage) {
      if (!unsent_.empty()) {
        output.Err("plugin-host: the service did not take the request: " + unsent_ + "\n");
      } else {
        output.Err(std::string("plugin-host: the service stopped before it answered") +
                   (why.empty() ? "" : " (" + why + ")") + "\n");
      }
      return 1;
    }
    if (const std::optional<int> status = Take(reply, output, result)) return *status;
  }
}

int ServiceConnection::Run(const Command& command, Output& output, int inputFd) {
  Send(command, output.json());
  return Answer(output, CommandReadsInput(command) ? inputFd : -1, nullptr);
}

int ServiceConnection::Ask(const Command& command, Output& output, nlohmann::json& result) {
  Send(command, output.json());
  return Answer(output, -1, &result);
}

namespace {

// A client as the work and the host's thread see it: what goes out to it is queued and never
// waited for. The connections' loop writes the queue out as the client reads.
class ServiceClient {
 public:
  ServiceClient(int wake, std::size_t bound) : wake_(wake), bound_(bound) {}

  // A client over its bound is dropped; the one message left for it says why.
  void Send(const nlohmann::json& message) {
    std::string frame = EncodeMessage(message);
    std::lock_guard lock(mutex_);
    if (done_ || gone_ || frame.empty()) return;
    if (queued_ + frame.size() > bound_) {
      // A frame partly sent stays, or the client could not read the last one.
      while (frames_.size() > (offset_ > 0 ? 1u : 0u)) {
        queued_ -= frames_.back().size();
        frames_.pop_back();
      }
      frame =
          EncodeMessage(Refusal("this client read too slowly: more than " + std::to_string(bound_) +
                                " bytes waited for it; it is dropped"));
      dropped_ = true;
      done_ = true;
    }
    queued_ += frame.size();
    frames_.push_back(std::move(frame));
    Wake();
  }
  void Finish(int status) {
    Send(Final(status));
    std::lock_guard lock(mutex_);
    done_ = true;
    Wake();
  }
  bool gone() const {
    std::lock_guard lock(mutex_);
    return gone_ || dropped_;
  }
  void Hangup() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    frames_.clear();
    queued_ = offset_ = 0;
  }
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return !frames_.empty();
  }

  // The command's input as the client sends it: the connections' loop adds, the work takes.
  void AddInput(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    input_.append(bytes);
  }
  void EndInput() {
    std::lock_guard lock(mutex_);
    inputEnded_ = true;
  }
  // Over its bound, no more is read from the client until the work has taken it.
  bool inputFull() const {
    std::lock_guard lock(mutex_);
    return input_.size() >= bound_;
  }
  // What came since the last time, and whether the input has ended.
  bool TakeInput(std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (input_.size() >= bound_) Wake();  // the connection reads again
    bytes = std::exchange(input_, {});
    return inputEnded_;
  }

  // Writes what is queued, as far as the socket takes it now; false when the connection is to
  // close: its reply is out, it was dropped, or it went away.
  bool Flush(int fd) {
    std::lock_guard lock(mutex_);
    while (!frames_.empty()) {
      const std::string& frame = frames_.front();
      const ssize_t sent =
          ::send(fd, frame.data() + offset_, frame.size() - offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return !dropped_;
        gone_ = true;
        return false;
      }
      offset_ += static_cast<std::size_t>(sent);
      if (offset_ == frame.size()) {
        queued_ -= frame.size();
        frames_.pop_front();
        offset_ = 0;
      }
    }
    return !done_ && !gone_;
  }

 private:
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
  }

  const int wake_;
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;
  std::size_t offset_ = 0;  // of the first frame, already sent
  std::size_t queued_ = 0;
  bool done_ = false;     // nothing more is queued after what is there
  bool dropped_ = false;  // over its bound
  bool gone_ = false;     // hung up, or the service stops
  std::string input_;
  bool inputEnded_ = false;
};

// Text written to it goes to the client as "out" or "err" messages, at each flush.
class ClientText : public std::stringbuf {
 public:
  ClientText(std::shared_ptr<ServiceClient> client, const char* key)
      : client_(std::move(client)), key_(key) {}
  ~ClientText() override { sync(); }

 protected:
  int sync() override {
    const std::string text = str();
    str({});
    for (std::size_t at = 0; at < text.size(); at += kTextPiece) {
      client_->Send({{"version", kProtocolVersion}, {key_, text.substr(at, kTextPiece)}});
    }
    return 0;
  }

 private:
  std::shared_ptr<ServiceClient> client_;
  const char* key_;
};

// A request's output streams, and its end.
struct Reply {
  explicit Reply(std::shared_ptr<ServiceClient> to)
      : client(std::move(to)), outText(client, "out"), errText(client, "err") {}
  void Finish(int status) {
    out.flush();
    err.flush();
    client->Finish(status);
  }

  std::shared_ptr<ServiceClient> client;
  ClientText outText, errText;
  std::ostream out{&outText}, err{&errText};
};

// A command of the session's, as the dispatch starts it: the work polls it until it ends, and
// hands it its input as the client sends it.
class Pending {
 public:
  Pending(std::unique_ptr<Reply> reply, Session& session, const ServiceRequest& request)
      : reply_(std::move(reply)),
        session_(session),
        readsInput_(CommandReadsInput(request.command)),
        output_(request.json, reply_->out, reply_->err),
        run_(Start(session, request.command, output_, Where::kInService)) {}

  Reply& reply() { return *reply_; }
  // True once it has answered, or its client is gone.
  bool Poll() {
    if (reply_->client->gone()) return true;
    if (readsInput_ && !inputEnded_) {
      std::string bytes;
      const bool ended = reply_->client->TakeInput(bytes);
      if (!bytes.empty()) run_->Input(bytes);
      if (ended) {
        inputEnded_ = true;
        run_->EndInput();
      }
    }
    const std::optional<int> status = run_->Poll();
    if (!status) return false;
    reply_->Finish(Finish(session_, output_, *status));
    return true;
  }
  // How soon it wants to be looked at again.
  std::chrono::milliseconds Tick() const { return run_->Tick(); }

 private:
  std::unique_ptr<Reply> reply_;
  Session& session_;
  bool readsInput_, inputEnded_ = false;
  Output output_;
  std::unique_ptr<CommandRun> run_;  // gone before the output it prints to
};

// One connection, as the connections' loop keeps it.
struct Connection {
  Fd fd;
  std::shared_ptr<ServiceClient> client;
  std::string in;             // the request's bytes as they arrive
  bool taken = false;         // the request is read (or refused): only the reply is left
  bool readsInput = false;    // its command reads what the client sends after the request
  bool ended = false;         // the client sends nothing more
  bool closing = false;       // to go once the events of this turn are handled
  std::uint32_t watched = 0;  // what the loop's epoll waits for on it
  Clock::time_point deadline;
};

// Reads and drops what the client sent, so that closing does not reset the connection before
// the client has read the refusal it was sent.
void Drain(int fd) {
  char chunk[16 * 1024];
  for (int reads = 0; reads < 64 && ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0; ++reads) {
  }
}

struct Job {
  std::shared_ptr<ServiceClient> client;
  ServiceRequest request;
};

}  // namespace

struct ServiceServer::State {
  std::shared_ptr<Session> session;
  ServiceLimits limits;
  std::string name;
  fs::path socket;
  Fd folderFd, lockFd, listenFd, wakeFd, timerFd, epollFd;
  std::atomic<bool> stopping{false};

  std::thread loop, work;
  // The loop's alone, oldest first, so that their deadlines come in order.
  std::list<Connection> connections;
  std::optional<Clock::time_point> armed;  // the deadline timerFd is set for
  bool freed = false, closed = false;      // in this turn: a large buffer, a connection

  std::mutex jobMutex;
  std::condition_variable jobAdded;
  std::deque<Job> jobs;
  std::list<std::unique_ptr<Pending>> pending;  // the work thread's alone

  // One turn of the connections' loop: what is ready, without waiting.
  void Dispatch();
  void Loop();
  void Accept();
  // Reads what events say is there and writes what waits; false when the connection is to close.
  bool Serve(Connection& connection, std::uint32_t events);
  // Keeps the epoll mask of the connection to what it waits for now.
  void Watch(Connection& connection);
  void Drop(std::list<Connection>::iterator connection);
  // A reply was queued, or the work took a held input: every connection written and watched
  // anew.
  void Woken();
  // Requests that did not arrive in time are refused.
  void Expired();
  // The timer set for the first deadline still to come.
  void Arm();
  // False when the connection is to close.
  bool Read(Connection& connection);
  void Take(Connection& connection);
  void TakeInput(Connection& connection);
  void EndInput(Connection& connection);
  void Refuse(Connection& connection, const std::string& why);

  // The folder's lock for the bundle, and its socket bound.
  Status Bind(const fs::path& folder);
  // The loop's epoll over the socket, the wake event and the deadline timer.
  Status Poll();
  void Work();
  void Start(Job& job);
  void Stop();
};

void ServiceServer::State::Refuse(Connection& connection, const std::string& why) {
  connection.taken = true;
  connection.in = std::string();
  connection.client->Send(Refusal(why));
  connection.client->Finish(1);
}

void ServiceServer::State::Take(Connection& connection) {
  std::string why;
  nlohmann::json message;
  const std::string_view body = std::string_view(connection.in).substr(4);
  if (DecodeMessage(body, message, why) != ReadStatus::kMessage) {
    Refuse(connection, why);
    return;
  }
  Result<ServiceRequest> parsed = ParseRequest(message);
  if (!parsed) {
    Refuse(connection, parsed.error());
    return;
  }
  ServiceRequest request = std::move(parsed).value();
  connection.taken = true;
  connection.readsInput = CommandReadsInput(request.command);
  connection.in = std::string();
  {
    std::lock_guard lock(jobMutex);
    jobs.push_back({connection.client, std::move(request)});
  }
  jobAdded.notify_one();
}

void ServiceServer::State::TakeInput(Connection& connection) {
  nlohmann::json message;
  std::string why;
  if (DecodeMessage(std::string_view(connection.in).substr(4), message, why) ==
      ReadStatus::kMessage) {
    if (const auto text = message.find("input"); text != message.end() && text->is_string())
      connection.client->AddInput(text->get_ref<const std::string&>());
    if (message.value("inputEnd", false) == true) EndInput(connection);
  }
  connection.in = std::string();
}

void ServiceServer::State::EndInput(Connection& connection) {
  connection.readsInput = false;
  connection.client->EndInput();
}

bool ServiceServer::State::Read(Connection& connection) {
  char chunk[64 * 1024];
  if (connection.taken && !connection.readsInput) {
    // Nothing more is expected of the client; what it sends is dropped.
    const ssize_t got = ::recv(connection.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) connection.ended = true;
    return got >= 0 || errno == EAGAIN || errno == EINTR;
  }
  // The request, then (for a command that reads it) its input, a frame at a time.
  for (int reads = 0; reads < 16; ++reads) {
    if (connection.taken && (!connection.readsInput || connection.client->inputFull())) break;
    std::size_t body = 0;
    std::string why;
    const ReadStatus frame = ExamineFrame(connection.in, body, why);
    if (frame == ReadStatus::kOversized) {
      if (connection.taken) {
        EndInput(connection);
      } else {
        Refuse(connection, why);
      }
      connection.in = std::string();
      break;
    }
    if (frame == ReadStatus::kMessage) {
      if (connection.taken) {
        TakeInput(connection);
      } else {
        Take(connection);
      }
      continue;
    }
    // Never more than the frame: what follows it is not read as part of it.
    const std::size_t want =
        connection.in.size() < 4 ? 4 - connection.in.size() : 4 + body - connection.in.size();
    const ssize_t got =
        ::recv(connection.fd.get(), chunk, std::min(want, sizeof chunk), MSG_DONTWAIT);
    if (got == 0) {
      if (!connection.taken) return false;  // gone before its request was whole
      connection.ended = true;
      EndInput(connection);
      return true;
    }
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    connection.in.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

void ServiceServer::State::Accept() {
  for (int accepted = 0; accepted < 8; ++accepted) {
    Fd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) return;
    // Only this user's own processes may talk to the service.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid())
      continue;
    if (connections.size() >= limits.connections) {
      // The oldest client still to send its request makes room; when every one has a request
      // under way, the newcomer is turned away.
      const auto idle = std::find_if(connections.begin(), connections.end(),
                                     [](const Connection& c) { return !c.taken; });
      const std::string why =
          "the service serves " + std::to_string(limits.connections) + " clients at once already";
      if (idle == connections.end()) {
        ServiceClient refused(wakeFd.get(), limits.queuedBytes);
        refused.Send(Refusal(why + "; try again"));
        refused.Flush(fd.get());
        Drain(fd.get());
        continue;
      }
      Refuse(*idle, why + ", and this one had not sent its request");
      idle->client->Flush(idle->fd.get());
      Drain(idle->fd.get());
      Drop(idle);
    }
    Connection& connection = connections.emplace_back();
    connection.fd = std::move(fd);
    connection.client = std::make_shared<ServiceClient>(wakeFd.get(), limits.queuedBytes);
    connection.deadline = Clock::now() + limits.requestTime;
    connection.watched = EPOLLIN;
    epoll_event event{connection.watched, {.ptr = &connection}};
    if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, connection.fd.get(), &event) != 0 ||
        !Serve(connection, EPOLLIN))
      Drop(std::prev(connections.end()));
  }
}

bool ServiceServer::State::Serve(Connection& connection, std::uint32_t events) {
  bool open = (events & (EPOLLHUP | EPOLLERR)) == 0;
  if (open && (events & EPOLLIN)) open = Read(connection);
  if (open) open = connection.client->Flush(connection.fd.get());
  if (open) Watch(connection);
  return open;
}

void ServiceServer::State::Watch(Connection& connection) {
  // A client whose input waits for the work to take it is not read meanwhile.
  const bool held = connection.readsInput && connection.client->inputFull();
  std::uint32_t events = connection.ended || held ? 0u : std::uint32_t{EPOLLIN};
  if (connection.client->waiting()) events |= EPOLLOUT;
  if (events == connection.watched) return;
  epoll_event event{events, {.ptr = &connection}};
  if (::epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, connection.fd.get(), &event) == 0)
    connection.watched = events;
}

void ServiceServer::State::Drop(std::list<Connection>::iterator connection) {
  // Removed by name: a forked child may hold the socket open, and epoll would go on reporting it.
  ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, connection->fd.get(), nullptr);
  freed |= connection->in.capacity() > 64 * 1024;
  closed = true;
  connection->client->Hangup();
  connections.erase(connection);
}

void ServiceServer::State::Woken() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t ignored = ::read(wakeFd.get(), &count, sizeof count);
  for (auto it = connections.begin(); it != connections.end();) {
    const auto connection = it++;
    if (!Serve(*connection, 0)) Drop(connection);
  }
}

void ServiceServer::State::Expired() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t ignored = ::read(timerFd.get(), &count, sizeof count);
  armed.reset();
  const auto now = Clock::now();
  for (auto it = connections.begin(); it != connections.end() && it->deadline <= now;) {
    const auto connection = it++;
    if (connection->taken) continue;
    Refuse(*connection, "the request did not arrive in full within " +
                            std::to_string(limits.requestTime.count() / 1000) + " s");
    if (!Serve(*connection, 0)) Drop(connection);
  }
}

void ServiceServer::State::Arm() {
  const auto first = std::find_if(connections.begin(), connections.end(),
                                  [](const Connection& c) { return !c.taken; });
  const std::optional<Clock::time_point> due =
      first == connections.end() ? std::nullopt : std::optional(first->deadline);
  if (due == armed) return;
  itimerspec when{};  // all zero: disarmed
  if (due) {
    // steady_clock is CLOCK_MONOTONIC.
    const auto since = due->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  }
  if (::timerfd_settime(timerFd.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) armed = due;
}

void ServiceServer::State::Dispatch() {
  epoll_event ready[32];
  const int count = ::epoll_wait(epollFd.get(), ready, static_cast<int>(std::size(ready)), 0);
  bool woken = false, expired = false, accepting = false;
  for (int i = 0; i < count; ++i) {
    void* const source = ready[i].data.ptr;
    if (source == &wakeFd) {
      woken = true;
    } else if (source == &timerFd) {
      expired = true;
    } else if (source == &listenFd) {
      accepting = true;
    } else {
      // Marked here and dropped below, where its place in the list is at hand.
      auto& connection = *static_cast<Connection*>(source);
      connection.closing = !Serve(connection, ready[i].events);
    }
  }
  for (auto it = connections.begin(); it != connections.end();) {
    const auto connection = it++;
    if (connection->closing) Drop(connection);
  }
  if (woken) Woken();
  if (expired) Expired();
  if (accepting) Accept();
  Arm();
  // A large request's bytes, once freed, go back to the system.
  if (freed || (closed && connections.empty())) ::malloc_trim(0);
  freed = closed = false;
}

void ServiceServer::State::Loop() {
  pollfd ready{epollFd.get(), POLLIN, 0};
  while (!stopping) {
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    if (!stopping) Dispatch();
  }
}

namespace {

// The device set up for a loopback that the client then plays through PipeWire: its result.
int ServeLoopbackDevice(Session& session, const LoopbackCommand& command, Reply& reply,
                        Output& output) {
  LoopbackDevice device;
  if (command.options.offline) {
    device.error =
        "--offline cannot run through the running service: its IO runs in real time in "
        "PipeWire's graph; stop the service to run offline";
  } else {
    device = ConfigureLoopbackDevice(session, command.options, command.fileRate, output.err());
  }
  if (device.error.empty()) {
    const std::string uid =
        session.driver().GetString(kDeviceID, Address(kAudioDevicePropertyDeviceUID)).value_or("");
    device.sink = SinkNodeName(uid);
    device.source = SourceNodeName(uid);
  }
  reply.err.flush();
  reply.client->Send({{"version", kProtocolVersion}, {"result", LoopbackDeviceJson(device)}});
  return device.error.empty() ? 0 : 1;
}

}  // namespace

void ServiceServer::State::Start(Job& job) {
  auto reply = std::make_unique<Reply>(job.client);
  const ServiceRequest& request = job.request;
  try {
    if (request.settings && !SameFile(*request.settings, session->settingsFile())) {
      reply->err << MessageLine(
          request.json, "error",
          "--settings " + request.settings->string() + " is not the running service's file (" +
              session->settingsFile().string() +
              "): the service keeps its own; leave --settings out, or stop the service to use "
              "another file");
      reply->Finish(1);
    } else if (const auto* loopback = std::get_if<LoopbackCommand>(&request.command)) {
      Output output(request.json, reply->out, reply->err);
      reply->Finish(ServeLoopbackDevice(*session, *loopback, *reply, output));
    } else {
      auto command = std::make_unique<Pending>(std::move(reply), *session, request);
      if (!command->Poll()) pending.push_back(std::move(command));
    }
  } catch (const std::exception& error) {
    // The reply went to a pending request only once that request was made.
    if (!reply) reply = std::make_unique<Reply>(job.client);
    reply->err << MessageLine(request.json, "error", error.what());
    reply->Finish(1);
  }
}

void ServiceServer::State::Work() {
  std::unique_lock lock(jobMutex);
  while (!stopping) {
    // While requests wait for something, they are looked at every few milliseconds; with none
    // waiting, only a new request or the stop wakes the work (inside the daemon, an idle service
    // costs nothing).
    const auto woken = [this] { return stopping || !jobs.empty(); };
    if (pending.empty()) {
      jobAdded.wait(lock, woken);
    } else {
      auto tick = std::chrono::milliseconds(1000);
      for (const auto& request : pending) tick = std::min(tick, request->Tick());
      jobAdded.wait_for(lock, tick, woken);
    }
    if (stopping) break;
    std::optional<Job> job;
    if (!jobs.empty()) {
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    lock.unlock();
    if (job && !job->client->gone()) Start(*job);
    for (auto it = pending.begin(); it != pending.end();) {
      bool over = true;
      try {
        over = (*it)->Poll();
      } catch (const std::exception& error) {
        (*it)->reply().err << MessageLine(false, "error", error.what());
        (*it)->reply().Finish(1);
      }
      it = over ? pending.erase(it) : std::next(it);
    }
    lock.lock();
  }
  lock.unlock();
  pending.clear();
}

void ServiceServer::State::Stop() {
  {
    std::lock_guard lock(jobMutex);
    stopping = true;
  }
  jobAdded.notify_one();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFd.get(), &one, sizeof one);
  if (loop.joinable()) loop.join();
  if (work.joinable()) work.join();
  for (Connection& connection : connections) connection.client->Hangup();
  connections.clear();
}

Status ServiceServer::State::Bind(const fs::path& folder) {
  const std::string identifier = BundleIdentifier(session->bundle());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Errno("cannot make " + folder.string()));
  folderFd = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folderFd.get() < 0) return Fail(Errno("cannot open " + folder.string()));
  if (const Status trusted = Trusted(folderFd.get(), folder); !trusted)
    return Fail(trusted.error() + ", and must be, with mode 0700");
  name = SocketName(identifier);
  socket = folder / name;
  const std::string lock = name + ".lock";
  lockFd =
      Fd(::openat(folderFd.get(), lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lockFd.get() < 0) return Fail(Errno("cannot open " + lock));
  // The lock, not the socket, says whether a service runs: a killed one leaves its socket but
  // not its lock.
  if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0)
    return Fail("a service for " + identifier + " already runs (" + socket.string() + ")");
  sockaddr_un address{};
  try {
    address = FolderAddress(folderFd.get(), name);
  } catch (const std::runtime_error& error) {
    return Fail(error.what());
  }
  ::unlinkat(folderFd.get(), name.c_str(), 0);
  listenFd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listenFd.get() < 0) return Fail(Errno("cannot make a socket"));
  // A long backlog: clients that connect without waiting are not turned away in a burst.
  if (::bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::fchmodat(folderFd.get(), name.c_str(), 0600, 0) != 0 ||
      ::listen(listenFd.get(), SOMAXCONN) != 0)
    return Fail(Errno("cannot listen on " + socket.string()));
  return {};
}

Status ServiceServer::State::Poll() {
  wakeFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakeFd.get() < 0) return Fail(Errno("cannot make an event"));
  timerFd = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (timerFd.get() < 0) return Fail(Errno("cannot make a timer"));
  epollFd = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (epollFd.get() < 0) return Fail(Errno("cannot make an epoll"));
  for (Fd* source : {&listenFd, &wakeFd, &timerFd}) {
    epoll_event event{EPOLLIN, {.ptr = source}};
    if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, source->get(), &event) != 0)
      return Fail(Errno("cannot watch the service's socket"));
  }
  return {};
}

Result<std::unique_ptr<ServiceServer>> ServiceServer::Open(std::shared_ptr<Session> session,
                                                           const fs::path& folder,
                                                           const ServiceLimits& limits,
                                                           ConnectionLoop loop) {
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  state->limits = limits;
  // What failed to bind is closed, and nothing of another service's is removed.
  if (const Status bound = state->Bind(folder); !bound) return Fail(bound.error());
  State& running = *state;
  // From here the server's end removes its socket and lock, whatever fails.
  std::unique_ptr<ServiceServer> server(new ServiceServer(std::move(state)));
  if (const Status polled = running.Poll(); !polled) return Fail(polled.error());
  if (loop == ConnectionLoop::kOwnThread)
    running.loop = std::thread([&running] { running.Loop(); });
  running.work = std::thread([&running] { running.Work(); });
  return server;
}

ServiceServer::ServiceServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceServer::~ServiceServer() {
  ::unlinkat(state_->folderFd.get(), state_->name.c_str(), 0);
  state_->Stop();
  ::unlinkat(state_->folderFd.get(), (state_->name + ".lock").c_str(), 0);
}

const fs::path& ServiceServer::socketPath() const { return state_->socket; }

int ServiceServer::eventFd() const { return state_->epollFd.get(); }

void ServiceServer::Dispatch() { state_->Dispatch(); }

}  // namespace plugin_host
