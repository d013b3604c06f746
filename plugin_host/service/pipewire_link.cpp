#include "pipewire_link.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace plugin_host {
namespace {

// The wait before the first try to connect again after the daemon went away, doubled after each
// try that found none, up to the last.
constexpr std::chrono::milliseconds kFirstRetry{200}, kLastRetry{2000};

std::once_flag pipewireInit;

}  // namespace

void InitPipeWire() {
  std::call_once(pipewireInit, [] { pw_init(nullptr, nullptr); });
}

pw_core* ConnectToDaemon(pw_context* context) {
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    throw BridgeError(std::string("no PipeWire daemon answers at ") +
                      (runtime != nullptr ? runtime : "") +
                      "/pipewire-0 (is a session running?): " + std::strerror(errno));
  }
  return core;
}

void ThreadLoop::Start(const char* name, pw_properties* contextProperties) {
  InitPipeWire();
  loop = pw_thread_loop_new(name, nullptr);
  if (loop == nullptr) {
    if (contextProperties != nullptr) pw_properties_free(contextProperties);
    throw BridgeError("cannot make PipeWire's loop");
  }
  context = pw_context_new(pw_thread_loop_get_loop(loop), contextProperties, 0);
  if (context == nullptr) {
    throw BridgeError(std::string("cannot make a PipeWire context: ") + std::strerror(errno));
  }
  if (pw_thread_loop_start(loop) < 0) throw BridgeError("cannot start PipeWire's loop");
  running = true;
}

void ThreadLoop::End() {
  if (running) {
    pw_thread_loop_stop(loop);
    running = false;
  }
  if (context != nullptr) {
    pw_context_destroy(context);
    context = nullptr;
  }
  if (loop != nullptr) {
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  }
}

LoopLock::LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
LoopLock::~LoopLock() { pw_thread_loop_unlock(loop_); }

Reconnector::Reconnector(Steps steps) : steps_(std::move(steps)) {}

Reconnector::~Reconnector() { Stop(); }

void Reconnector::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Reconnector::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reconnector::Lost(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    why_ = why;
  }
  changed_.notify_all();
}

void Reconnector::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || lost_; });
    if (stopping_) return;
    const std::string why = why_;
    lock.unlock();
    steps_.lost(why);
    lock.lock();
    lost_ = false;  // the gone connection's listeners are removed: no more word from it
    for (auto wait = kFirstRetry;; wait = std::min(wait * 2, kLastRetry)) {
      if (changed_.wait_for(lock, wait, [this] { return stopping_; })) return;
      lock.unlock();
      const bool back = steps_.retry();
      lock.lock();
      if (back) break;
    }
  }
}

}  // namespace plugin_host
