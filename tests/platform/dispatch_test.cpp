/*
 * Checks the dispatch calls: queue lookup, immediate and delayed work, time arithmetic, and
 * behaviour across fork and process end. Most tests queue a Job whose Recorder notes the run under
 * its lock, then block in WaitFor until enough runs have arrived or kGenerous has passed. Jobs and
 * recorders live on the test's stack, so the work has to finish before the test returns.
 */
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/host_clock.h"

extern char** environ;

namespace {

// Bounds a failing test only: the waits end as soon as their condition holds, so a long limit
// costs a passing run nothing.
constexpr auto kGenerous = std::chrono::seconds(10);

// Compared directly with dispatch_time values, so it must keep the same clock and the same
// nanosecond unit.
uint64_t MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(now.tv_nsec);
}

// Records each run of a piece of work: which thread, when, in what order.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> order;
  std::vector<uint64_t> times;
  std::thread::id thread;

  // The condition is tested before the first wait, so runs recorded earlier count too. Returns
  // false when the time runs out.
  bool WaitFor(size_t runs) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, kGenerous, [&] { return order.size() >= runs; });
  }
};

struct Job {
  Recorder* recorder;
  int id;
};

void Record(void* context) {
  auto* job = static_cast<Job*>(context);
  const std::lock_guard guard(job->recorder->lock);
  job->recorder->order.push_back(job->id);
  job->recorder->times.push_back(MonotonicNow());
  job->recorder->thread = std::this_thread::get_id();
  // Notifying under the lock keeps a waiter from seeing the new run, and destroying the recorder,
  // before this call is done with the condition variable.
  job->recorder->changed.notify_all();
}

dispatch_queue_t DefaultQueue() {
  return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
}

TEST(Dispatch, GlobalQueuesExistForEveryPriority) {
  for (const intptr_t priority :
       {DISPATCH_QUEUE_PRIORITY_HIGH, DISPATCH_QUEUE_PRIORITY_DEFAULT, DISPATCH_QUEUE_PRIORITY_LOW,
        DISPATCH_QUEUE_PRIORITY_BACKGROUND}) {
    EXPECT_NE(dispatch_get_global_queue(priority, 0), nullptr) << priority;
    EXPECT_EQ(dispatch_get_global_queue(priority, 0), dispatch_get_global_queue(priority, 0));
  }
  EXPECT_EQ(dispatch_get_global_queue(12345, 0), nullptr);
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 1), nullptr);
}

TEST(Dispatch, AsyncRunsOnAnotherThread) {
  Recorder recorder;
  Job job{&recorder, 1};
  dispatch_async_f(DefaultQueue(), &job, Record);
  ASSERT_TRUE(recorder.WaitFor(1));
  const std::lock_guard guard(recorder.lock);
  EXPECT_NE(recorder.thread, std::this_thread::get_id());
}

TEST(Dispatch, GlobalQueueRunsWorkConcurrently) {
  // Three pieces of work that can only finish once all three are running at the same time.
  struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    int met = 0;
  } meeting;
  const auto meet = [](void* context) {
    auto* m = static_cast<Meeting*>(context);
    std::unique_lock hold(m->lock);
    ++m->arrived;
    m->changed.notify_all();
    // Waiting releases the lock, which lets the others arrive. On a queue that ran one piece at a
    // time, the first two would time out with arrived at 1 and 2, and met would end at 1.
    if (m->changed.wait_for(hold, kGenerous, [&] { return m->arrived >= 3; })) ++m->met;
    m->changed.notify_all();
  };
  for (int i = 0; i < 3; ++i) dispatch_async_f(DefaultQueue(), &meeting, meet);
  std::unique_lock hold(meeting.lock);
  ASSERT_TRUE(meeting.changed.wait_for(hold, 2 * kGenerous, [&] { return meeting.met == 3; }));
}

TEST(Dispatch, AfterRunsNoEarlierThanItsTimeAndInDeadlineOrder) {
  Recorder recorder;
  Job late{&recorder, 2}, early{&recorder, 1};
  const dispatch_time_t lateTime = dispatch_time(DISPATCH_TIME_NOW, 150 * NSEC_PER_MSEC);
  const dispatch_time_t earlyTime = dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_MSEC);
  // The later deadline is submitted first, so the order 1, 2 shows that deadlines decide and not
  // submission.
  dispatch_after_f(lateTime, DefaultQueue(), &late, Record);
  dispatch_after_f(earlyTime, DefaultQueue(), &early, Record);
  ASSERT_TRUE(recorder.WaitFor(2));
  const std::lock_guard guard(recorder.lock);
  EXPECT_EQ(recorder.order, (std::vector<int>{1, 2}));
  EXPECT_GE(recorder.times[0], earlyTime);
  EXPECT_GE(recorder.times[1], lateTime);
}

TEST(Dispatch, DelayedWorkRunsWhileTheHostClockStandsStill) {
  HostClockSet(1000);
  Recorder recorder;
  Job job{&recorder, 1};
  const dispatch_time_t when = dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_MSEC);
  dispatch_after_f(when, DefaultQueue(), &job, Record);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_GE(recorder.times[0], when);
}

TEST(Dispatch, TimeIsMonotonicNanosecondsAndSaturates) {
  const uint64_t before = MonotonicNow();
  const dispatch_time_t soon = dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC);
  const uint64_t after = MonotonicNow();
  // soon was computed between the two clock readings, so it must lie between them once 5 seconds
  // are added to both.
  EXPECT_GE(soon, before + 5 * NSEC_PER_SEC);
  EXPECT_LE(soon, after + 5 * NSEC_PER_SEC);
  EXPECT_EQ(dispatch_time(soon, -static_cast<int64_t>(NSEC_PER_SEC)), soon - NSEC_PER_SEC);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
  // Uptime in nanoseconds plus INT64_MAX still fits in 64 unsigned bits, so nothing saturates
  // here. In the next case, 10 below the maximum plus 100 would wrap around and becomes
  // DISPATCH_TIME_FOREVER instead.
  EXPECT_EQ(dispatch_time(soon, INT64_MAX), soon + static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 10, 100), DISPATCH_TIME_FOREVER);
  // Into the past, but never onto DISPATCH_TIME_NOW itself.
  EXPECT_EQ(dispatch_time(100, -1000), 1u);
  // INT64_MIN has no positive counterpart in int64_t, so its size has to be worked out in unsigned
  // arithmetic.
  EXPECT_EQ(dispatch_time(100, INT64_MIN), 1u);
}

TEST(Dispatch, ForkedChildGetsWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their runtimes do not guard their own allocators across fork, so a child may deadlock there.
  GTEST_SKIP() << "sanitizers cannot start threads safely after a multi-threaded fork";
#endif
  Recorder warmUp;
  Job job{&warmUp, 1};
  dispatch_async_f(DefaultQueue(), &job, Record);
  // Ensures that a worker has run before the fork. Only the forking thread exists in the child,
  // which must therefore start workers anew.
  ASSERT_TRUE(warmUp.WaitFor(1));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Recorder recorder;
    Job inChild{&recorder, 1};
    dispatch_async_f(DefaultQueue(), &inChild, Record);
    // _exit leaves the child without running the exit handlers and test teardown it inherited from
    // the parent.
    _exit(recorder.WaitFor(1) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Dispatch, ProcessMayEndWithWorkPending) {
  // The process ends by returning from main, by exit on the main thread, or by exit on a worker.
  // Delayed work that ran early would call abort and show up here as a signal.
  for (const char* mode : {"return", "exit", "exit-from-work"}) {
    char program[] = PLATFORM_EXIT_CHILD;
    char* argv[] = {program, const_cast<char*>(mode), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << mode << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << mode;
  }
}

}  // namespace
