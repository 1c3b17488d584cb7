#include "zorvkit/core/concurrency.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "testing/allocation_peak.hpp"
#include "testing/expect_error.hpp"

namespace zorvkit::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndCapacityAndTimesOut) {
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.try_put_for(a, 0ms));
  EXPECT_TRUE(q.try_put_for(b, 0ms));
  // Full: the timed put gives up and leaves the item with the caller.
  EXPECT_FALSE(q.try_put_for(c, 20ms));
  EXPECT_EQ(c, 3);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.try_take_for(0ms), std::optional<int>(2));
  EXPECT_EQ(q.try_take_for(20ms), std::nullopt);
  testing::expect_error<ValueError>([] { BoundedQueue<int> none(0); },
                                    "queue capacity must be at least 1");
}

TEST(BoundedQueue, WaitForRoomEndsWhenATakeMakesRoom) {
  BoundedQueue<int> q(1);
  EXPECT_TRUE(q.wait_for_room(0ms));
  q.put(7);
  EXPECT_FALSE(q.wait_for_room(10ms));
  std::jthread consumer([&] {
    std::this_thread::sleep_for(20ms);
    q.take();
  });
  EXPECT_TRUE(q.wait_for_room(10s));
}

TEST(BoundedQueue, BlockedPutAndTakeWakeEachOther) {
  BoundedQueue<int> q(1);
  constexpr int kItems = 2000;
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) q.put(i);
  });
  // A slow-ish consumer mixes untimed and timed takes; every item arrives
  // once and in order although the producer blocks on the full queue.
  for (int i = 0; i < kItems; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(q.take(), i);
    } else {
      std::optional<int> item;
      while (!item) item = q.try_take_for(1ms);
      ASSERT_EQ(*item, i);
    }
  }
}

TEST(StopEvent, WakesAWaiterFromAnotherThread) {
  StopEvent stop;
  EXPECT_FALSE(stop.is_set());
  EXPECT_FALSE(stop.wait_for(1ms));
  std::atomic<bool> woke{false};
  std::jthread waiter([&] {
    // Without set() this waiter would sleep for a minute and hang the test.
    woke = stop.wait_for(60s);
  });
  stop.set();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(stop.is_set());
}

TEST(ThreadName, LogicalNameKeptInFullSystemNameShortened) {
  struct Case {
    std::string name;
    std::string system;
  };
  const std::vector<Case> cases = {
      {"zorv-native-batch-prefetch", "zorv-~-prefetch"},
      {"zorv-native-stream-io", "zorv-~stream-io"},
      {"exactly-15-char", "exactly-15-char"},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_thread_name(c.name), c.system) << c.name;
    EXPECT_LE(system_thread_name(c.name).size(), kSystemThreadNameMax);
  }

  std::string logical, system;
  start_named_thread("zorv-native-batch-prefetch", [&] {
    logical = current_thread_name();
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    system = buffer;
  }).join();
  EXPECT_EQ(logical, "zorv-native-batch-prefetch");
  EXPECT_EQ(system, "zorv-~-prefetch");
  EXPECT_EQ(current_thread_name(), "");  // the test thread was never named
}

// Counts the objects alive.
struct Counted {
  static inline std::atomic<int> live{0};
  int value = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
};

// A thread's scratch object is made on its first call and is the same on
// every later call of that thread; another thread's is its own, and each
// is destroyed when its thread ends. A thread that cannot make its object
// gets std::bad_alloc, an error it can answer (the C library ends the
// process when it cannot register a thread_local object's destructor).
TEST(ThreadScratch, OnePerThreadMadeOnFirstUseAndDestroyedWithIt) {
  const int before = Counted::live.load();
  std::thread([before] {
    Counted& mine = thread_scratch<Counted>();
    mine.value = 7;
    EXPECT_EQ(&thread_scratch<Counted>(), &mine);
    std::thread([&mine] {
      EXPECT_NE(&thread_scratch<Counted>(), &mine);
      EXPECT_EQ(thread_scratch<Counted>().value, 0);
    }).join();
    EXPECT_EQ(Counted::live.load(), before + 1);
    EXPECT_EQ(thread_scratch<Counted>().value, 7);
  }).join();
  EXPECT_EQ(Counted::live.load(), before);
  std::thread([] {
    const testing::AllocationLimit exhausted(testing::kNoRoom);
    EXPECT_THROW(thread_scratch<Counted>(), std::bad_alloc);
  }).join();
  EXPECT_EQ(Counted::live.load(), before);
}

}  // namespace
}  // namespace zorvkit::core
