// The service's socket without PipeWire: a ServiceServer over the built bundle's session, in a
// runtime folder longer than a socket path may be, with clients that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_common.h"
#include "service_frames.h"
#include "service_protocol.h"
#include "test_support.h"

namespace plugin_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host_test::RunProgram;

using service_test::Frame;

std::string Request(const std::string& command, const nlohmann::json& arguments) {
  return Frame(
      nlohmann::json{{"version", 1}, {"command", command}, {"arguments", arguments}}.dump());
}

// What the service answered one connection: its text and status (-1: it hung up first).
struct Answer {
  std::string out, err;
  int status = -1;
};

// The loop of a caller that runs the server's connections (ConnectionLoop::kCallers): one thread
// that waits for the server's descriptor and dispatches, as a daemon's main loop would.
class CallerLoop {
 public:
  explicit CallerLoop(ServiceServer& server)
      : server_(server), stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { Run(); }) {}
  ~CallerLoop() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
    ::close(stop_);
  }
  // How often the server's descriptor woke the loop.
  int wakeups() const { return wakeups_; }

 private:
  void Run() {
    pollfd fds[2] = {{server_.eventFd(), POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        ++wakeups_;
        server_.Dispatch();
      }
    }
  }

  ServiceServer& server_;
  const int stop_;
  std::atomic<int> wakeups_{0};
  std::thread thread_;
};

// The threads this process runs now.
std::size_t Threads() {
  const fs::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Longer than a Unix socket's path may be: the service binds and clients connect through
    // the folder.
    runtime_ = dir_.path() / std::string(120, 'r');
    fs::create_directories(runtime_);
    ASSERT_GT((runtime_ / "zentavo-plugin-host" / "x.sock").string().size(),
              sizeof(sockaddr_un::sun_path));
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    SessionOptions options;
    options.bundle = HOST_TEST_BUNDLE;
    options.settings = Settings();
    session_ = std::make_shared<Session>(options);
    const auto volume = ResolveObject(session_->driver(), "output-volume");
    ASSERT_TRUE(volume);
    ASSERT_EQ(session_
                  ->Set(*volume, Address(kAudioLevelControlPropertyDecibelValue),
                        std::vector<std::byte>(sizeof(Float32)))
                  .status,
              0);
    session_->host().WaitIdle(1s);
    StartServer({});
  }
  void TearDown() override {
    StopServer();
    session_.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  void StartServer(const ServiceLimits& limits, ConnectionLoop loop = ConnectionLoop::kOwnThread) {
    StopServer();
    auto opened = ServiceServer::Open(session_, *ServiceFolder(), limits, loop);
    ASSERT_TRUE(opened) << opened.error();
    server_ = std::move(opened).value();
    if (loop == ConnectionLoop::kCallers) caller_ = std::make_unique<CallerLoop>(*server_);
  }
  // The caller stops watching the server before the server goes.
  void StopServer() {
    caller_.reset();
    server_.reset();
  }
  fs::path Settings() const { return dir_.path() / "settings.plist"; }

  // A client connected through the folder, as the program connects.
  int Connect() {
    const int folder = ::open(ServiceFolder()->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                  server_->socketPath().filename().c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(folder);
    return fd;
  }
  static void SendAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;  // the service may hang up on what it refuses
      done += static_cast<std::size_t>(sent);
    }
  }
  static Answer Read(int fd, int timeoutMs = 30000) {
    Answer answer;
    for (;;) {
      nlohmann::json reply;
      std::string why;
      if (ReadMessage(fd, reply, why, timeoutMs) != ReadStatus::kMessage) return answer;
      answer.out += reply.value("out", "");
      answer.err += reply.value("err", "");
      if (reply.contains("status")) {
        answer.status = reply["status"];
        return answer;
      }
    }
  }
  Answer Exchange(const std::string& bytes) {
    const int fd = Connect();
    SendAll(fd, bytes);
    Answer answer = Read(fd);
    ::close(fd);
    return answer;
  }
  // Until the watch on fd is under way, which it says first.
  static void WaitWatching(int fd) {
    nlohmann::json header;
    std::string why;
    ASSERT_EQ(ReadMessage(fd, header, why, 30000), ReadStatus::kMessage) << why;
    ASSERT_NE(header.value("out", "").find("watching"), std::string::npos) << header.dump();
  }
  // A get through the program, which forwards it to the service.
  host_test::ProgramResult Get(const std::string& object, const std::string& selector) {
    return RunProgram({"get", object, selector, "--json", "--settings", Settings().string()});
  }

  host_test::TempDir dir_;
  fs::path runtime_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<ServiceServer> server_;
  std::unique_ptr<CallerLoop> caller_;
};

// Every malformed frame gets an error reply and the service goes on answering.
TEST_F(ServiceTest, BadFramesGetAnErrorReply) {
  for (const auto& bad : service_test::BadFrames()) {
    const Answer answer = Exchange(bad.bytes);
    EXPECT_EQ(answer.status, 1) << bad.name;
    // A loopback answers with its device as JSON, the error in it.
    EXPECT_NE((answer.err + answer.out).find(bad.says), std::string::npos)
        << bad.name << ": " << answer.err << answer.out;
  }
  const auto got = Get("device", "nsrt");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\"value\""), std::string::npos) << got.out;
}

// A set that changes nothing answers at once, even with a day to wait, in the service and in a
// process of its own; one that changes something still reports its notifications.
TEST_F(ServiceTest, SetThatChangesNothingAnswersAtOnce) {
  const nlohmann::json unchanged = {
      {"object", "output-volume"}, {"selector", "lcdv"}, {"value", "0dB"}, {"wait", 86400}};
  auto began = std::chrono::steady_clock::now();
  const Answer served = Exchange(Request("set", unchanged));
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(served.out.find("notification"), std::string::npos) << served.out;

  began = std::chrono::steady_clock::now();
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto alone = RunProgram({"set", "output-volume", "lcdv", "0dB", "--wait", "86400",
                                 "--settings", (dir_.path() / "alone.plist").string()});
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);

  nlohmann::json changed = unchanged;
  changed["value"] = "-6dB";
  const Answer set = Exchange(Request("set", changed));
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("notification: "), std::string::npos) << set.out;
}

// The clients are capped: the oldest one yet to send its request makes room for a newcomer,
// a client whose request is under way keeps its place until it hangs up, and a get answers
// throughout.
TEST_F(ServiceTest, ConnectionsAreCappedAndClosedClientsFreeTheirPlace) {
  ServiceLimits limits;
  limits.connections = 3;
  StartServer(limits);
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(Connect());
    SendAll(idle.back(), std::string("\0\x10\0\0", 4));  // announces 1 MiB, sends none of it
  }
  const Answer evicted = Read(idle.front());
  EXPECT_EQ(evicted.status, 1);
  EXPECT_NE(evicted.err.find("had not sent its request"), std::string::npos) << evicted.err;
  const auto got = Get("device", "nsrt");
  EXPECT_EQ(got.status, 0) << got.err;

  int watches[3];
  for (int& watch : watches) {
    watch = Connect();
    SendAll(watch, Request("watch", nlohmann::json::object()));
  }
  for (int watch : watches) WaitWatching(watch);
  const auto full = Get("device", "nsrt");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("serves 3 clients at once already"), std::string::npos) << full.err;
  ::close(watches[0]);
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i, std::this_thread::sleep_for(50ms)) {
    answered = Get("device", "nsrt").status == 0;
  }
  EXPECT_TRUE(answered) << "a closed watch kept its place";
  for (int fd : idle) ::close(fd);
  for (int fd : {watches[1], watches[2]}) ::close(fd);
}

// A watch that does not read is dropped once its queue is over the bound, the host's thread
// never waits for it: sets keep their notifications and a rate change is made.
TEST_F(ServiceTest, StoppedReaderIsDroppedAndNothingWaitsForIt) {
  ServiceLimits limits;
  limits.queuedBytes = 16 * 1024;
  StartServer(limits);
  const int watch = Connect();
  SendAll(watch, Request("watch", nlohmann::json::object()));
  WaitWatching(watch);
  // Sets in flights of 16, each changing the volume: notifications the watch is sent.
  for (int flight = 0; flight < 100; ++flight) {
    std::vector<int> sets;
    for (int i = 0; i < 16; ++i) {
      sets.push_back(Connect());
      SendAll(sets.back(), Request("set", {{"object", "output-volume"},
                                           {"selector", "lcdv"},
                                           {"value", i % 2 == 0 ? "-1dB" : "-2dB"},
                                           {"wait", 0.001}}));
    }
    for (int fd : sets) {
      const Answer set = Read(fd);
      ::close(fd);
      ASSERT_EQ(set.status, 0) << flight << ": " << set.err;
    }
  }
  // Everything the watch is sent ends, and within the socket's buffer and the bound.
  std::size_t received = 0;
  char chunk[64 * 1024];
  pollfd poll{watch, POLLIN, 0};
  for (ssize_t got = 1; got > 0 && ::poll(&poll, 1, 30000) > 0;) {
    got = ::recv(watch, chunk, sizeof chunk, 0);
    if (got > 0) received += static_cast<std::size_t>(got);
    if (got == 0) poll.fd = -1;
  }
  EXPECT_EQ(poll.fd, -1) << "the stopped watch was not dropped";
  EXPECT_LT(received, 4u << 20);
  ::close(watch);
  const Answer set = Exchange(
      Request("set", {{"object", "output-volume"}, {"selector", "lcdv"}, {"value", "-3dB"}}));
  EXPECT_NE(set.out.find("notification: "), std::string::npos) << set.out;
  const Answer rate =
      Exchange(Request("set", {{"object", "device"}, {"selector", "nsrt"}, {"value", "48000"}}));
  EXPECT_EQ(rate.status, 0) << rate.err;
  EXPECT_EQ(session_->driver().NominalRate(), 48000.0);
  EXPECT_EQ(
      Exchange(Request("set", {{"object", "device"}, {"selector", "nsrt"}, {"value", "44100"}}))
          .status,
      0);
}

// Stopping the service waits for no client: not for a watch without end that does not read,
// nor for one that has sent half a request.
TEST_F(ServiceTest, ShutdownNeverWaitsOnAClient) {
  const int watch = Connect();
  SendAll(watch, Request("watch", nlohmann::json::object()));
  const int half = Connect();
  SendAll(half, Request("get", nlohmann::json::object()).substr(0, 10));
  WaitWatching(watch);
  auto stopped = std::async(std::launch::async, [this] { server_.reset(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.wait();
  EXPECT_EQ(Read(watch, 5000).status, -1);
  ::close(watch);
  ::close(half);
}

// A request that does not arrive in full in time is refused when its time is up, with no other
// traffic to wake the loop, whoever runs it; the caller's loop is woken only for what there is.
TEST_F(ServiceTest, LateRequestIsRefusedWhenItsTimeIsUp) {
  ServiceLimits limits;
  limits.requestTime = 1s;
  for (const ConnectionLoop loop : {ConnectionLoop::kOwnThread, ConnectionLoop::kCallers}) {
    const char* const name = loop == ConnectionLoop::kOwnThread ? "own thread" : "caller's loop";
    StartServer(limits, loop);
    const auto began = std::chrono::steady_clock::now();
    const int half = Connect();
    SendAll(half, Request("get", {{"object", "device"}, {"selector", "nsrt"}}).substr(0, 10));
    const Answer late = Read(half);
    EXPECT_GE(std::chrono::steady_clock::now() - began, limits.requestTime) << name;
    EXPECT_EQ(late.status, 1) << name;
    EXPECT_NE(late.err.find("did not arrive in full within 1 s"), std::string::npos)
        << name << ": " << late.err;
    ::close(half);
    // A handful: the connection, its bytes, the timer, the refusal queued. A loop spinning on
    // something never handled would count thousands in that second.
    if (caller_) {
      EXPECT_LT(caller_->wakeups(), 50) << "the caller's loop was woken with nothing to do";
    }
  }
}

// Run from the caller's loop, the server starts only its worker, answers requests, and runs
// many clients with no thread for any; it stops without waiting for them.
TEST_F(ServiceTest, CallersLoopServesClientsWithoutThreadsOfTheirOwn) {
  StopServer();
  const std::size_t before = Threads();
  StartServer({}, ConnectionLoop::kCallers);
  // Its worker, and the caller's loop.
  EXPECT_EQ(Threads(), before + 2);
  const auto got = Get("device", "nsrt");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\"value\""), std::string::npos) << got.out;
  const Answer set = Exchange(
      Request("set", {{"object", "output-volume"}, {"selector", "lcdv"}, {"value", "-4dB"}}));
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("notification: "), std::string::npos) << set.out;

  const std::size_t served = Threads();
  std::vector<int> watches, halves;
  for (int i = 0; i < 16; ++i) {
    watches.push_back(Connect());
    SendAll(watches.back(), Request("watch", nlohmann::json::object()));
    halves.push_back(Connect());
    SendAll(halves.back(), Request("get", nlohmann::json::object()).substr(0, 10));
  }
  for (int watch : watches) WaitWatching(watch);
  EXPECT_EQ(Get("device", "nsrt").status, 0);
  EXPECT_EQ(Threads(), served);

  auto stopped = std::async(std::launch::async, [this] { StopServer(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.wait();
  for (int fd : watches) EXPECT_EQ(Read(fd, 5000).status, -1);
  for (int fd : watches) ::close(fd);
  for (int fd : halves) ::close(fd);
}

// A watch's input and answers beyond what a socket holds get through, whoever runs the loop:
// input over the client's bound waits until the watch has taken what came before, and answers
// wait in the queue until the client reads them.
TEST_F(ServiceTest, InputAndAnswersBeyondASocketGetThrough) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::string line;  // sent this many times, before a get and a set
    int times;
    int answers;  // of the gets
  };
  const std::string get = "get device nsrt\n";
  // Each answer is some 100 bytes: 4000 of them are twice what a Unix socket holds by default
  // (net.core.wmem_default, 208 KiB), and few enough to stay quick under a sanitizer on a busy
  // machine.
  const Case cases[] = {
      {"input held", 16 * 1024, std::string(4000, ' ') + "\n", 64, 1},
      {"answers queued", 4 << 20, get, 4000, 4001},
  };
  int volume = 0;
  for (const ConnectionLoop loop : {ConnectionLoop::kOwnThread, ConnectionLoop::kCallers}) {
    for (const Case& c : cases) {
      const std::string name =
          std::string(c.name) +
          (loop == ConnectionLoop::kOwnThread ? ", own thread" : ", caller's loop");
      ServiceLimits limits;
      limits.queuedBytes = c.bound;
      StartServer(limits, loop);
      const int watch = Connect();
      // A service that stops reading fails the case rather than hang it.
      const timeval patience{30, 0};
      ::setsockopt(watch, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      SendAll(watch, Request("watch", nlohmann::json::object()));
      WaitWatching(watch);
      std::string input;
      for (int i = 0; i < c.times; ++i) input += c.line;
      input += get + "set output-volume lcdv " + std::to_string(--volume) + "dB\n";
      std::string frames;
      for (std::size_t at = 0; at < input.size(); at += 4000) {
        frames += Frame(nlohmann::json{{"version", 1}, {"input", input.substr(at, 4000)}}.dump());
      }
      SendAll(watch, frames);
      // Once the last line is carried out, every answer is queued and the socket is full.
      bool done = false;
      for (int i = 0; i < 900 && !done; ++i, std::this_thread::sleep_for(100ms)) {
        const auto got = nlohmann::json::parse(Get("output-volume", "lcdv").out, nullptr, false);
        done = got.is_object() && std::abs(got.value("value", 0.0) - volume) < 0.01;
      }
      EXPECT_TRUE(done) << name << ": the watch did not come to its last line";
      int answers = 0;
      std::string out;
      nlohmann::json reply;
      std::string why;
      while (answers < c.answers && ReadMessage(watch, reply, why, 30000) == ReadStatus::kMessage) {
        out += reply.value("out", "");
        for (std::size_t end; (end = out.find('\n')) != std::string::npos; out.erase(0, end + 1)) {
          if (out.compare(0, 8, "device (") == 0 && out.find("'nsrt'") < end) ++answers;
        }
      }
      EXPECT_EQ(answers, c.answers) << name << ": " << why;
      ::close(watch);
    }
  }
}

// --settings naming another file than the service's is refused, saying so; its own is fine.
TEST_F(ServiceTest, SettingsOfAnotherFileAreRefused) {
  const auto other =
      RunProgram({"get", "device", "nsrt", "--settings", (dir_.path() / "other.plist").string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("is not the running service's file"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "other.plist"));
  EXPECT_EQ(Get("device", "nsrt").status, 0);
}

// A fake service's answer, of one frame sent to the first client, from a socket in a runtime
// folder of its own; the listening end may be another user's.
class FakeService {
 public:
  FakeService(const fs::path& runtime, const std::string& reply, std::optional<uid_t> uid) {
    const fs::path folder = runtime / "zentavo-plugin-host";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path socket = folder / "com.zentavo.audio.ZentavoAudioDevice.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(socket.c_str(), 0666);
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    if (child_ == 0) {
      // The peer's credentials are those of whoever listens.
      if (uid && ::setuid(*uid) != 0) ::_exit(2);
      ::listen(fd, 4);
      [[maybe_unused]] const ssize_t told = ::write(ready[1], "", 1);
      const int client = ::accept(fd, nullptr, nullptr);
      char request[4096];
      [[maybe_unused]] const ssize_t got = ::recv(client, request, sizeof request, 0);
      const std::string frame = Frame(reply);
      [[maybe_unused]] const ssize_t sent = ::send(client, frame.data(), frame.size(), 0);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the fake service did not listen";
    ::close(ready[0]);
    ::close(fd);
  }
  ~FakeService() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

 private:
  pid_t child_ = -1;
};

// The client sends nothing to a folder that is not its user's alone nor to a service another
// user runs, and strips control characters from what it prints.
TEST(ServiceClientTest, TrustsOnlyItsOwnServiceAndPrintsNoControls) {
  host_test::TempDir dir;
  const std::string settings = (dir.path() / "settings.plist").string();
  const std::string escapes =
      R"({"version":1,"out":"42\u001b]0;owned\u0007\u001b[2J\r\u009b1m\n","status":0})";
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uid_t> uid;
    int status;
    const char* says;  // on standard error
  };
  // clang-format off
  const Case cases[] = {
      {"a folder all may enter", 0777, std::nullopt, 1, "is not a folder of this user's alone"},
      {"another user's service", 0700, 65534, 1, "is run by uid 65534"},
      {"its own service", 0700, std::nullopt, 0, ""},
  };
  // clang-format on
  int index = 0;
  for (const Case& c : cases) {
    if (c.uid && ::getuid() != 0) continue;  // only root can listen as another user
    const fs::path runtime = dir.path() / std::to_string(index++);
    FakeService fake(runtime, escapes, c.uid);
    ::chmod((runtime / "zentavo-plugin-host").c_str(), c.mode);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto result = RunProgram({"get", "device", "nsrt", "--settings", settings});
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << c.name << ": " << result.err;
    if (c.status == 0) {
      EXPECT_EQ(result.out, "42]0;owned[2J1m\n") << c.name;
    }
  }
  // A symlink in place of the folder is not followed.
  const fs::path runtime = dir.path() / "linked";
  FakeService fake(dir.path() / "real", escapes, std::nullopt);
  fs::create_directories(runtime);
  fs::create_directory_symlink(dir.path() / "real" / "zentavo-plugin-host",
                               runtime / "zentavo-plugin-host");
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto linked = RunProgram({"get", "device", "nsrt", "--settings", settings});
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(linked.status, 1) << linked.err;
  EXPECT_NE(linked.err.find("no request was sent"), std::string::npos) << linked.err;
}

}  // namespace
}  // namespace plugin_host
