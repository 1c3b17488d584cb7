#include "zorvkit/dataset/cache.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_chunk_reader.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::dataset {
namespace {

std::shared_ptr<testing::FakeChunkReader> fake(std::int64_t bytes) {
  auto r = std::make_shared<testing::FakeChunkReader>("native", 1, 1, 1, 1);
  r->resident = bytes;
  return r;
}

TEST(SourceKey, AbsoluteAndLexicallyNormalWithoutFollowingLinks) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(source_key("a/./b//c.zorv"), (cwd / "a/b/c.zorv").string());
  EXPECT_EQ(source_key("/data/x/../y.zorv"), "/data/y.zorv");
  EXPECT_EQ(source_key("/data/Scene.zorv"), "/data/Scene.zorv");  // case kept
  EXPECT_EQ(source_key("/data/dir/"), "/data/dir");
}

TEST(ChunkReaderPool, LoadsOnceServesHitsAndEvictsTheOldestWithinTheBudget) {
  ChunkReaderPool pool(100);
  int loads = 0;
  const auto loader = [&](std::int64_t bytes) {
    return [&loads, bytes] {
      ++loads;
      return std::shared_ptr<reader::ChunkReader>(fake(bytes));
    };
  };
  const auto a = pool.get_or_load("f", {0, 0, 0}, loader(40));
  EXPECT_EQ(pool.get_or_load("f", {0, 0, 0}, loader(40)).reader, a.reader);
  EXPECT_EQ(loads, 1);
  pool.get_or_load("f", {0, 0, 1}, loader(40));
  pool.get_or_load("f", {0, 0, 0}, loader(40));  // a is now the most recent
  // 40 + 40 + 40 > 100: the oldest, (0, 0, 1), leaves.
  pool.get_or_load("g", {0, 0, 0}, loader(40));
  EXPECT_TRUE(pool.contains("f", {0, 0, 0}));
  EXPECT_FALSE(pool.contains("f", {0, 0, 1}));
  EXPECT_EQ(pool.info(), (core::Json{{"cache_limit", 100}, {"resident_bytes", 80}, {"entries", 2},
                                     {"hits", 2}, {"misses", 3}, {"evictions", 1}}));

  // Larger than the whole budget: returned, not kept, nothing evicted.
  const auto big = pool.get_or_load("h", {0, 0, 0}, loader(101));
  EXPECT_TRUE(big.reader->loaded());
  EXPECT_FALSE(pool.contains("h", {0, 0, 0}));
  EXPECT_EQ(pool.info()["entries"], 2);

  pool.invalidate_source("f");
  EXPECT_FALSE(pool.contains("f", {0, 0, 0}));
  EXPECT_TRUE(pool.contains("g", {0, 0, 0}));
  EXPECT_EQ(pool.info()["resident_bytes"], 40);

  // A reader held across close() stays valid; the pool serves on, empty.
  pool.close();
  pool.close();
  EXPECT_TRUE(a.reader->loaded());
  EXPECT_EQ(*static_cast<testing::FakeChunkReader&>(*a.reader).resets, 0);
  EXPECT_EQ(pool.info()["entries"], 0);
  EXPECT_EQ(pool.info()["resident_bytes"], 0);
  pool.get_or_load("f", {0, 0, 0}, loader(40));
  EXPECT_EQ(loads, 5);

  EXPECT_THROW(ChunkReaderPool(-1), core::ValueError);
}

TEST(ChunkReaderPool, ConcurrentCallersShareOneLoadOrItsError) {
  ChunkReaderPool pool(1000);
  std::atomic<int> loads{0};
  std::atomic<bool> fail{true};
  std::atomic<int> started{0};
  const auto loader = [&] {
    ++loads;
    // The load lasts until every caller has asked, so all of them meet it.
    // A caller counts itself just before it asks: the pause leaves it the
    // time to reach the pool even on a loaded two-core machine.
    while (started < 8) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fail) throw core::ValueError("broken chunk");
    return std::shared_ptr<reader::ChunkReader>(fake(10));
  };
  for (const bool failing : {true, false}) {
    fail = failing;
    loads = 0;
    started = 0;
    std::vector<std::shared_ptr<reader::ChunkReader>> got(8);
    std::atomic<int> errors{0};
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
          try {
            ++started;
            got[i] = pool.get_or_load("f", {0, 0, 0}, loader).reader;
          } catch (const core::ValueError&) {
            ++errors;
          }
        });
      }
    }
    EXPECT_EQ(loads, 1) << failing;
    if (failing) {
      EXPECT_EQ(errors, 8);
      EXPECT_FALSE(pool.contains("f", {0, 0, 0}));  // errors are not cached
    } else {
      EXPECT_EQ(errors, 0);
      for (const auto& r : got) EXPECT_EQ(r, got[0]);
    }
  }
}

}  // namespace
}  // namespace zorvkit::dataset
