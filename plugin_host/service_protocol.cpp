/*
 * Carries plugin-host commands over a Unix socket to a service that keeps one Session open, and
 * holds both ends of the exchange. For the client, ForwardToService finds the socket, sends one
 * request and copies replies to its streams until a status arrives. For the service, Accept starts
 * a thread for each client it admits; there Serve reads the request and Dispatch runs it, with
 * streams that turn flushed text into messages. Both ends frame messages through WriteMessage and
 * ReadMessage. The client threads share the Session and State's lists, from which the destructor
 * ends and joins them.
 */
#include "service_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include "bundle_loader.h"
#include "command_common.h"
#include "commands.h"
#include "loopback_job.h"
#include "pipewire_bridge.h"

namespace plugin_host {
namespace {

// How long a client may take to send its whole request.
constexpr int kRequestTimeoutMs = 5000;
// Text of a reply goes out in pieces well below the message limit.
constexpr std::size_t kTextPiece = 64 * 1024;

// Set by Serve on its own client thread while Dispatch runs, and null on other threads.
// ServedSession hands it out, and ForwardToService reads it to tell that it is already inside the
// service.
thread_local std::shared_ptr<Session> tServed;

// Reads errno when called, so it must come right after the call that failed.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sole owner of a descriptor, which it closes when destroyed. A negative value means it holds
// none, so the result of a failed open or socket call can be stored and then tested with get().
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a move onto itself would close the descriptor and leave -1.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Turns a bundle identifier into a single file name: a byte outside the plain ASCII set becomes
// "_", a slash too, so the name cannot lead into another folder. "com.a/b" gives "com.a_b", ".x"
// gives "_.x" and an empty identifier gives "_".
std::string SafeName(const std::string& identifier) {
  std::string name;
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  return name.empty() || name[0] == '.' ? "_" + name : name;
}

sockaddr_un SocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The >= keeps one byte for the terminating null that the copy below includes. With the 108
  // bytes Linux has here, the longest path is 107 bytes.
  if (text.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the socket path " + text + " is too long for a Unix socket");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A negative timeout waits forever. True also covers a hang-up or socket error, which poll reports
// unasked; the recv that follows tells them apart. False is a timeout or a failed poll.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd poll{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&poll, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads exactly size bytes, or says why not; the deadline is for all of it.
ReadStatus ReadExactly(int fd, char* data, std::size_t size,
                       std::chrono::steady_clock::time_point deadline, bool forever) {
  std::size_t done = 0;
  while (done < size) {
    int wait = -1;
    if (!forever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Time left is cut to whole milliseconds, so 0.4 ms counts as none. The test also keeps a
      // negative number from poll, which would take it as waiting forever.
      if (left.count() <= 0) return ReadStatus::kTimedOut;
      wait = static_cast<int>(left.count());
    }
    if (!WaitReadable(fd, wait)) return ReadStatus::kTimedOut;
    const ssize_t got = ::recv(fd, data + done, size - done, 0);
    // The peer has closed its end, be it before the first byte or partway through a message.
    if (got == 0) return ReadStatus::kClosed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? ReadStatus::kClosed : ReadStatus::kFailed;
    }
    done += static_cast<std::size_t>(got);
  }
  return ReadStatus::kMessage;
}

// Text written to it goes to the client as "out" messages, at each flush.
class SocketTextBuffer : public std::stringbuf {
 public:
  SocketTextBuffer(int fd, const char* key) : fd_(fd), key_(key) {}
  // Sends what was written since the last flush. Serve flushes before its final status, so on that
  // path nothing is left to send here.
  ~SocketTextBuffer() override { sync(); }
  bool broken() const { return broken_; }

 protected:
  // Takes the whole text and empties the buffer before sending, so no text goes out twice. Once a
  // write has failed, broken_ stays set, later text is dropped, and the -1 puts the stream in a
  // failed state.
  int sync() override {
    std::string text = str();
    str({});
    // 150,000 bytes go out as pieces of 65,536, 65,536 and 18,928. Even if JSON escaping made six
    // bytes of each one, a piece would be 393,216 bytes, under the message limit.
    for (std::size_t at = 0; at < text.size() && !broken_; at += kTextPiece) {
      broken_ =
          !WriteMessage(fd_, {{"version", kProtocolVersion}, {key_, text.substr(at, kTextPiece)}});
    }
    return broken_ ? -1 : 0;
  }

 private:
  int fd_;
  const char* key_;
  bool broken_ = false;
};

nlohmann::json Final(int status) { return {{"version", kProtocolVersion}, {"status", status}}; }

// A missing or null argument gives the fallback, whose type also sets T: a fallback of 1.0 lets
// the integer 2 arrive as a double. A value of another type makes get throw, which Serve reports
// as error text with status 1.
template <typename T>
T Argument(const nlohmann::json& arguments, const char* key, T fallback) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || found->is_null()) return fallback;
  return found->get<T>();
}

// watch in the service: its notifications go to the client until the time is up or the client
// hangs up.
int ServeWatch(Session& session, const CommonOptions& common, std::optional<double> seconds, int fd,
               std::ostream& out, std::ostream& err) {
  Printer printer(out, err);
  if (!common.json) {
    printer.Out("watching " + session.bundle().folder.string() + " (in the running service)" +
                (seconds ? " for " + FormatSeconds(*seconds) + " s" : "") + "\n");
  }
  // Declared after printer, so it is destroyed first, while the printer still exists.
  EventLog log(session, PrintEvents(printer, common.json));
  // Without seconds this end is never looked at, and the loop runs until the client hangs up.
  const auto end = std::chrono::steady_clock::now() + Milliseconds(seconds.value_or(0));
  while (!seconds || std::chrono::steady_clock::now() < end) {
    // The 50 ms limit lets the loop look at the clock again when the client is silent.
    if (WaitReadable(fd, 50)) {
      char byte;
      // Peeking tells a hang-up from stray input. The destructor's shutdown also makes recv return
      // 0, which is how a stopping service ends a watch.
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return 0;
      // Nothing more is expected of the client; what it sends is dropped.
      ::recv(fd, &byte, 1, MSG_DONTWAIT);
    }
  }
  session.host().WaitIdle(std::chrono::seconds(1));
  return 0;
}

// Runs one request against the service's session, writing as the command does.
int Dispatch(const std::shared_ptr<Session>& session, const nlohmann::json& request, int fd,
             std::ostream& out, std::ostream& err) {
  const std::string command = request.value("command", "");
  const nlohmann::json arguments = request.value("arguments", nlohmann::json::object());
  CommonOptions common;
  // The bundle is the one the session already has loaded; a request cannot choose another.
  common.bundle = session->bundle().folder;
  common.json = Argument(arguments, "json", false);
  if (command == "list") return RunList(common, common.json, out, err);
  if (command == "get") {
    return RunGet(common, Argument<std::string>(arguments, "object", ""),
                  Argument<std::string>(arguments, "selector", ""),
                  Argument<std::string>(arguments, "scope", "glob"), common.json, out, err);
  }
  if (command == "set") {
    return RunSet(common, Argument<std::string>(arguments, "object", ""),
                  Argument<std::string>(arguments, "selector", ""),
                  Argument<std::string>(arguments, "value", ""),
                  Argument<std::string>(arguments, "scope", "glob"),
                  Argument(arguments, "wait", 1.0), out, err);
  }
  if (command == "watch") {
    // When seconds is absent or not a number, the watch has no end time.
    std::optional<double> seconds;
    if (auto given = arguments.find("seconds"); given != arguments.end() && given->is_number()) {
      seconds = given->get<double>();
    }
    return ServeWatch(*session, common, seconds, fd, out, err);
  }
  if (command == "loopback") {
    // The device set up for a loopback that the client then plays through PipeWire.
    LoopbackDevice device = ConfigureLoopbackDevice(*session, arguments, err);
    // On an error the node names are not filled in. The device is still sent, with status 1, so
    // the client can read its error.
    if (device.error.empty()) {
      const std::string uid = session->driver()
                                  .GetString(kDeviceID, Address(kAudioDevicePropertyDeviceUID))
                                  .value_or("");
      device.sink = SinkNodeName(uid);
      device.source = SourceNodeName(uid);
    }
    out << LoopbackDeviceJson(device).dump() << "\n";
    return device.error.empty() ? 0 : 1;
  }
  err << "plugin-host: serve: no command \"" << command << "\"\n";
  return 1;
}

}  // namespace

std::optional<std::filesystem::path> ServiceFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset; otherwise the folder would be relative to the working
  // directory.
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return std::filesystem::path(runtime) / "zentavo-plugin-host";
}

// Client and service must both come through here to meet at the same path: "com.example.eq" gives
// "com.example.eq.sock".
std::filesystem::path ServiceSocketPath(const std::filesystem::path& folder,
                                        const std::string& bundleIdentifier) {
  return folder / (SafeName(bundleIdentifier) + ".sock");
}

bool WriteMessage(int fd, const nlohmann::json& message) {
  // The replace handler puts a substitute character where text is not valid UTF-8; the default
  // handler would throw.
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxMessageBytes) return false;
  // The length goes highest byte first: a body of 300 bytes is preceded by 00 00 01 2C.
  const auto size = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  frame += body;
  std::size_t done = 0;
  while (done < frame.size()) {
    // send may take only part of the frame, so the loop goes on from done. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// One deadline covers header and body together, so a slow sender gains no time by starting the
// body. why is set for oversized and malformed messages only; for the other failures the caller
// must find its own words.
ReadStatus ReadMessage(int fd, nlohmann::json& message, std::string& why, int timeoutMs) {
  const bool forever = timeoutMs < 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when the length is put together.
  unsigned char header[4];
  ReadStatus status =
      ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline, forever);
  if (status != ReadStatus::kMessage) return status;
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Checked before the body is allocated, so a header alone cannot claim up to 4 GB of memory.
  if (size > kMaxMessageBytes) {
    why = "a message of " + std::to_string(size) + " bytes is over the limit of " +
          std::to_string(kMaxMessageBytes);
    return ReadStatus::kOversized;
  }
  std::string body(size, '\0');
  status = ReadExactly(fd, body.data(), size, deadline, forever);
  if (status != ReadStatus::kMessage) return status;
  // With exceptions off, bad JSON comes back as a discarded value. A length of 0 ends here too, as
  // an empty body does not parse.
  message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    why = "the message is not a JSON object";
    return ReadStatus::kMalformed;
  }
  // A message without a version counts as version 0 and is refused.
  if (message.value("version", 0) != kProtocolVersion) {
    why = "protocol version " + message.value("version", nlohmann::json()).dump() +
          " is not the service's (" + std::to_string(kProtocolVersion) + ")";
    return ReadStatus::kMalformed;
  }
  return ReadStatus::kMessage;
}

// nullopt means nothing was sent and the caller may run the command itself; a number is the exit
// status. Once connected, it no longer returns nullopt, since the service may already have begun
// the command and a second run could repeat its effects.
std::optional<int> ForwardToService(const std::filesystem::path& bundle, const std::string& command,
                                    const nlohmann::json& arguments, std::ostream& out,
                                    std::ostream& err) {
  // Keeps a command that the service itself is running from being sent to the service again.
  if (tServed) return std::nullopt;
  const auto folder = ServiceFolder();
  if (!folder) return std::nullopt;
  std::string identifier;
  try {
    const BundleInfo info = ReadBundleInfo(bundle);
    // The same choice as in ServiceServer's constructor; if the two differed, the client would
    // look for another socket.
    identifier = info.identifier.empty() ? info.executable : info.identifier;
  } catch (const std::exception&) {
    return std::nullopt;  // the command's own load reports what is wrong with the bundle
  }
  sockaddr_un address{};
  try {
    address = SocketAddress(ServiceSocketPath(*folder, identifier));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;  // no service: nothing listens there
  }
  if (!WriteMessage(
          fd.get(),
          {{"version", kProtocolVersion}, {"command", command}, {"arguments", arguments}})) {
    err << "plugin-host: the service did not take the request: " << std::strerror(errno) << "\n";
    return 1;
  }
  for (;;) {
    nlohmann::json reply;
    std::string why;
    // No time limit, because a watch may stay silent for as long as nothing happens.
    const ReadStatus status = ReadMessage(fd.get(), reply, why, -1);
    if (status != ReadStatus::kMessage) {
      err << "plugin-host: the service stopped before it answered"
          << (why.empty() ? "" : " (" + why + ")") << "\n";
      return 1;
    }
    // One reply may carry text and status together, as Serve's refusals do, so the text is printed
    // before the status ends the loop.
    if (auto text = reply.find("out"); text != reply.end() && text->is_string()) {
      out << text->get<std::string>() << std::flush;
    }
    if (auto text = reply.find("err"); text != reply.end() && text->is_string()) {
      err << text->get<std::string>() << std::flush;
    }
    if (auto done = reply.find("status"); done != reply.end() && done->is_number_integer()) {
      return done->get<int>();
    }
  }
}

std::shared_ptr<Session> ServedSession() { return tServed; }

// Client threads use this through a plain pointer, so it must outlive them; the destructor joins
// them first. lockFd holds the service's lock until State is destroyed.
struct ServiceServer::State {
  std::shared_ptr<Session> session;
  std::filesystem::path socket, lock;
  Fd lockFd, listenFd;
  std::mutex mutex;
  // Each thread is paired with a flag that it sets as its last step, which tells Reap that joining
  // it will not hold things up.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> clients;
  std::list<int> openFds;  // shut down when the service stops, to end waiting clients

  void Serve(int fd);
  void Reap();
};

// Runs on the client's own thread and answers one request. It leaves fd open: the thread closes it
// after taking it off openFds.
void ServiceServer::State::Serve(int fd) {
  nlohmann::json request;
  std::string why;
  const ReadStatus status = ReadMessage(fd, request, why, kRequestTimeoutMs);
  // The connection ended or failed before a whole request came, so no answer is tried.
  if (status == ReadStatus::kClosed || status == ReadStatus::kFailed) return;
  if (status != ReadStatus::kMessage) {
    if (status == ReadStatus::kTimedOut) why = "the request did not arrive in full within 5 s";
    WriteMessage(fd, {{"version", kProtocolVersion},
                      {"err", "plugin-host: serve: " + why + "\n"},
                      {"status", 1}});
    return;
  }
  SocketTextBuffer outBuffer(fd, "out"), errBuffer(fd, "err");
  std::ostream out(&outBuffer), err(&errBuffer);
  // Stays 1 when Dispatch throws, so the client gets a failing status along with the error text.
  int result = 1;
  tServed = session;
  try {
    result = Dispatch(session, request, fd, out, err);
  } catch (const std::exception& error) {
    err << "plugin-host: " << error.what() << "\n";
  }
  tServed.reset();
  // Text must go out before the status, because the client stops reading once the status arrives.
  out << std::flush;
  err << std::flush;
  if (!outBuffer.broken() && !errBuffer.broken()) WriteMessage(fd, Final(result));
}

void ServiceServer::State::Reap() {
  std::lock_guard lock(mutex);
  for (auto it = clients.begin(); it != clients.end();) {
    // The flag is set after the thread has let go of the mutex for the last time, so joining it
    // with the mutex held cannot deadlock.
    if (it->second->load()) {
      it->first.join();
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

// The order matters: check the folder, take the lock, and only then replace the socket. If a step
// throws, the destructor's body does not run, but state_ is still destroyed and its Fds close,
// which releases the lock.
ServiceServer::ServiceServer(std::shared_ptr<Session> session, const std::filesystem::path& folder)
    : state_(std::make_unique<State>()) {
  state_->session = std::move(session);
  const BundleInfo& info = state_->session->bundle();
  const std::string identifier = info.identifier.empty() ? info.executable : info.identifier;
  // An existing folder is accepted here and must then pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(Errno("cannot make " + folder.string()));
  }
  struct stat folderStat {};
  // lstat looks at the path itself, so a symbolic link is refused as not being a folder, even when
  // it points to one.
  if (::lstat(folder.c_str(), &folderStat) != 0) {
    throw std::runtime_error(Errno("cannot read " + folder.string()));
  }
  // The mask picks out the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(folderStat.st_mode) || folderStat.st_uid != ::getuid() ||
      (folderStat.st_mode & 077) != 0) {
    throw std::runtime_error(folder.string() +
                             " must be a folder of this user's with mode 0700, and is not");
  }
  state_->socket = ServiceSocketPath(folder, identifier);
  state_->lock = state_->socket.string() + ".lock";
  state_->lockFd = Fd(::open(state_->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (state_->lockFd.get() < 0)
    throw std::runtime_error(Errno("cannot open " + state_->lock.string()));
  // The lock, not the socket, says whether a service runs: a killed one leaves its socket but
  // not its lock.
  if (::flock(state_->lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("a service for " + identifier + " already runs (" +
                             state_->socket.string() + ")");
  }
  // Made before the unlink, so a path that is too long throws with the old socket still in place.
  // The unlink is needed because bind fails on an existing path, and it must follow the lock,
  // which shows that no running service owns that file.
  const sockaddr_un address = SocketAddress(state_->socket);
  ::unlink(state_->socket.c_str());
  // Non-blocking, so accept4 returns at once if a waiting client has gone by the time Accept runs.
  state_->listenFd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (state_->listenFd.get() < 0) throw std::runtime_error(Errno("cannot make a socket"));
  // No client can connect before listen, so the socket already has mode 0600 when the first one
  // arrives.
  if (::bind(state_->listenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::chmod(state_->socket.c_str(), 0600) != 0 || ::listen(state_->listenFd.get(), 16) != 0) {
    throw std::runtime_error(Errno("cannot listen on " + state_->socket.string()));
  }
}

// Closes the way in first, then wakes the clients and waits for their threads. Accept must not run
// at the same time, as the thread list is walked without the mutex.
ServiceServer::~ServiceServer() {
  ::unlink(state_->socket.c_str());
  state_->listenFd.reset();
  {
    // Released before the joins, since each thread needs the mutex to take its descriptor off the
    // list.
    std::lock_guard lock(state_->mutex);
    // shutdown wakes a thread waiting in recv or poll but leaves the descriptor open, as the
    // thread closes it itself.
    for (int fd : state_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& [thread, done] : state_->clients) thread.join();
  ::unlink(state_->lock.c_str());
}

// Accept takes one connection and does not wait, so a caller can poll this descriptor and call
// Accept when it is readable.
int ServiceServer::listenFd() const { return state_->listenFd.get(); }
const std::filesystem::path& ServiceServer::socketPath() const { return state_->socket; }

void ServiceServer::Accept() {
  // Finished threads are joined here, so they do not pile up while clients keep coming.
  state_->Reap();
  // On Linux the new socket does not inherit the listener's non-blocking mode. WriteMessage relies
  // on that: it takes a full send buffer on a non-blocking socket as a failure.
  const int fd = ::accept4(state_->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only this user's own processes may talk to the service.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(state_->mutex);
  // Listed before the thread starts, so the thread's own remove finds it.
  state_->openFds.push_back(fd);
  State* state = state_.get();
  state_->clients.emplace_back(std::thread([state, fd, done] {
                                 state->Serve(fd);
                                 {
                                   std::lock_guard lock(state->mutex);
                                   // Removed before the close: the system may give the number to a
                                   // new descriptor at once, and the destructor would then shut
                                   // down the wrong one.
                                   state->openFds.remove(fd);
                                 }
                                 ::close(fd);
                                 *done = true;
                               }),
                               done);
}

}  // namespace plugin_host
