// What both ways of serving share in their link to the session's PipeWire daemon: connecting to
// it, the thread loop's lock, and the wait for a daemon that went away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

struct pw_context;
struct pw_core;
struct pw_properties;
struct pw_thread_loop;

namespace plugin_host {

class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PipeWire's library, initialised once for the process.
void InitPipeWire();

// A core connected to the session's daemon. Throws BridgeError saying where none answers.
pw_core* ConnectToDaemon(pw_context* context);

// PipeWire's thread loop and a context on it. Start throws BridgeError saying what could not be
// made; End stops the loop's thread and destroys what was made, and may come more than once.
struct ThreadLoop {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  bool running = false;  // the loop's thread runs

  // The context takes contextProperties (may be null).
  void Start(const char* name, pw_properties* contextProperties);
  void End();
};

// The thread loop's lock, for the scope it guards.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop);
  ~LoopLock();
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// Once told that the daemon went away, a thread of its own undoes the connection and makes it
// again: first after 0.2 s, then twice as long after each try that found no daemon, up to every
// 2 s, until one answers. Then it waits for the next word.
class Reconnector {
 public:
  struct Steps {
    // The connection undone, its objects being of no use without the daemon; why it went.
    std::function<void(const std::string& why)> lost;
    // One try to connect again and make what was made: whether a daemon answered.
    std::function<bool()> retry;
  };
  explicit Reconnector(Steps steps);
  ~Reconnector();
  // Its thread, once what it undoes and makes again is whole. Word that came before is acted on
  // then.
  void Start();
  // Its thread ended, at once, in the middle of a wait too; before what its steps use goes.
  void Stop();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // The daemon went away. From any thread, PipeWire's loop among them, which must not wait for
  // the reconnector: it only hears of it.
  void Lost(const std::string& why);

 private:
  void Run();

  Steps steps_;
  std::mutex mutex_;  // what follows
  std::condition_variable changed_;
  bool lost_ = false, stopping_ = false;
  std::string why_;
  std::thread thread_;
};

}  // namespace plugin_host
