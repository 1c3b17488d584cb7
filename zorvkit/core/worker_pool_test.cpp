/*
 * Drives a small pool of named threads, with latches rather than sleeps fixing the order in which
 * jobs start and finish. One case collects results both by completion and by submission index; the
 * other cancels queued jobs and checks what ran.
 */
#include "zorvkit/core/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

TEST(WorkerPool, ResultsInCompletionOrSubmissionOrderOnNamedThreads) {
  WorkerPool<std::string> pool("zorv-test", 2);
  std::latch first_may_finish(1);
  // Job 0 waits until job 1's result has been taken, so job 1 completes
  // first. (Releasing job 0 from inside job 1 would race job 1's own
  // hand-over of its result.)
  pool.submit([&] {
    first_may_finish.wait();
    return current_thread_name();
  });
  pool.submit([] { return current_thread_name(); });
  const auto a = pool.next_completed();
  first_may_finish.count_down();
  const auto b = pool.next_completed();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, 1u);
  EXPECT_EQ(b->first, 0u);
  // Compared as a set because either thread may pick up job 0. Both names must appear, since job 0
  // still blocks its thread while job 1 runs.
  EXPECT_EQ(std::set<std::string>({a->second, b->second}),
            (std::set<std::string>{"zorv-test-0", "zorv-test-1"}));
  EXPECT_FALSE(pool.next_completed());

  // Indexes go on from 2 although the pool was drained.
  const std::size_t x = pool.submit([] { return std::string("x"); });
  const std::size_t broken = pool.submit([]() -> std::string { throw RuntimeError("broken job"); });
  EXPECT_EQ(x, 2u);
  EXPECT_THROW(pool.take(broken), RuntimeError);  // by submission index, error rethrown
  EXPECT_EQ(pool.take(x), "x");
  EXPECT_EQ(pool.outstanding(), 0u);
  // A result can be taken once; index 9 was never handed out.
  EXPECT_THROW(pool.take(x), ValueError);
  EXPECT_THROW(pool.take(9), ValueError);
}

TEST(WorkerPool, PendingJobsAreCancelledAndThreadsJoined) {
  std::atomic<int> ran{0};
  std::latch release(1);
  std::latch started(1);
  {
    WorkerPool<int> pool("zorv-test", 1);
    pool.submit([&] {
      started.count_down();
      release.wait();
      return ++ran;
    });
    for (int i = 0; i < 5; ++i) pool.submit([&] { return ++ran; });
    // Without this wait the first job could still be pending and be cancelled too.
    started.wait();
    pool.cancel_pending();
    release.count_down();
    EXPECT_EQ(pool.next_completed()->second, 1);
    EXPECT_FALSE(pool.next_completed());
  }  // joined here
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(WorkerPool<int>("zorv-test", 0), ValueError);
}

}  // namespace
}  // namespace zorvkit::core
