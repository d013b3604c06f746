// The global concurrent queues on one small pool of detached workers, with a timer thread for
// delayed work. The pool is never destroyed, so a process may exit while work is pending.
#include <dispatch/dispatch.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <vector>

#include "mach/host_clock_state.h"

struct dispatch_queue_s {
  intptr_t priority;
};

namespace {

constexpr int kWorkerCount = 4;

struct Work {
  void* context;
  dispatch_function_t function;
};

struct Timed {
  dispatch_time_t when;
  uint64_t sequence;  // keeps work with equal deadlines in submission order
  Work work;
  bool operator>(const Timed& other) const {
    return when != other.when ? when > other.when : sequence > other.sequence;
  }
};

struct Pool {
  std::mutex lock;
  std::condition_variable workReady;
  std::deque<Work> work;
  std::condition_variable timerChanged;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timers;
  uint64_t nextSequence = 0;
};

dispatch_queue_s globalQueues[] = {{DISPATCH_QUEUE_PRIORITY_HIGH},
                                   {DISPATCH_QUEUE_PRIORITY_DEFAULT},
                                   {DISPATCH_QUEUE_PRIORITY_LOW},
                                   {DISPATCH_QUEUE_PRIORITY_BACKGROUND}};

// Quality-of-service classes name the same queues.
constexpr intptr_t kQosUserInteractive = 0x21, kQosUserInitiated = 0x19, kQosDefault = 0x15,
                   kQosUtility = 0x11, kQosBackground = 0x09;

[[noreturn]] void Fatal(const char* function, const char* what) {
  std::fprintf(stderr, "%s: %s\n", function, what);
  std::abort();
}

void RunWorker(Pool* pool) {
  for (;;) {
    std::unique_lock hold(pool->lock);
    pool->workReady.wait(hold, [&] { return !pool->work.empty(); });
    const Work next = pool->work.front();
    pool->work.pop_front();
    hold.unlock();
    next.function(next.context);
  }
}

void RunTimer(Pool* pool) {
  std::unique_lock hold(pool->lock);
  for (;;) {
    if (pool->timers.empty()) {
      pool->timerChanged.wait(hold);
      continue;
    }
    const dispatch_time_t when = pool->timers.top().when;
    const uint64_t now = hostclock::MonotonicNanoseconds();
    if (when > now) {
      pool->timerChanged.wait_for(hold, std::chrono::nanoseconds(when - now));
      continue;
    }
    pool->work.push_back(pool->timers.top().work);
    pool->timers.pop();
    pool->workReady.notify_one();
  }
}

std::atomic<Pool*> currentPool{nullptr};
std::mutex startLock;

// A forked child has none of the parent's threads: it starts a pool of its own when it needs one.
void ForgetPoolInChild() {
  currentPool.store(nullptr, std::memory_order_relaxed);
  new (&startLock) std::mutex;  // the parent may have held it at the fork
}

// Started on first use and never torn down: no static destructor can pull it from under a worker.
Pool& ThePool() {
  Pool* pool = currentPool.load(std::memory_order_acquire);
  if (pool != nullptr) return *pool;
  const std::lock_guard guard(startLock);
  pool = currentPool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPoolInChild) == 0;
    (void)registered;
    pool = std::make_unique<Pool>().release();
    for (int i = 0; i < kWorkerCount; ++i) std::thread(RunWorker, pool).detach();
    std::thread(RunTimer, pool).detach();
    currentPool.store(pool, std::memory_order_release);
  }
  return *pool;
}

void CheckArguments(const char* function, dispatch_queue_t queue, dispatch_function_t work) {
  if (queue == nullptr) Fatal(function, "called with a NULL queue");
  if (work == nullptr) Fatal(function, "called with a NULL function");
}

}  // namespace

extern "C" {

dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) noexcept {
  if (flags != 0) return nullptr;
  switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_HIGH:
    case kQosUserInteractive:
    case kQosUserInitiated:
      return &globalQueues[0];
    case DISPATCH_QUEUE_PRIORITY_DEFAULT:
    case kQosDefault:
      return &globalQueues[1];
    case DISPATCH_QUEUE_PRIORITY_LOW:
    case kQosUtility:
      return &globalQueues[2];
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
    case kQosBackground:
      return &globalQueues[3];
    default:
      return nullptr;
  }
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) noexcept {
  CheckArguments("dispatch_async_f", queue, work);
  Pool& pool = ThePool();
  {
    const std::lock_guard guard(pool.lock);
    pool.work.push_back({context, work});
  }
  pool.workReady.notify_one();
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) noexcept {
  CheckArguments("dispatch_after_f", queue, work);
  if (when == DISPATCH_TIME_FOREVER) return;  // a deadline that never comes
  if (when == DISPATCH_TIME_NOW) {
    dispatch_async_f(queue, context, work);
    return;
  }
  Pool& pool = ThePool();
  {
    const std::lock_guard guard(pool.lock);
    pool.timers.push({when, pool.nextSequence++, {context, work}});
  }
  pool.timerChanged.notify_one();
}

dispatch_time_t dispatch_time(dispatch_time_t when, long long delta) noexcept {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const uint64_t base = when == DISPATCH_TIME_NOW ? hostclock::MonotonicNanoseconds() : when;
  // Saturate: past the end is forever, before the start is "as soon as possible" (never 0, NOW).
  if (delta >= 0) {
    const auto step = static_cast<uint64_t>(delta);
    return step >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + step;
  }
  const uint64_t step = static_cast<uint64_t>(-(delta + 1)) + 1;
  return step >= base ? 1 : base - step;
}

}  // extern "C"
