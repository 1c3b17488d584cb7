/*
 * Runs the slab stream against a scripted source that records its reads and closes, with the
 * look-ahead worker and in places also without it. The tests pin down item order, how far reads
 * run ahead, which thread does them, and that a started stream closes its source once however it
 * ends.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/scripted_source.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

using testing::ScriptedSource;

// One job per frame of a 2 x 3 window, chunk ids [k, 0, 1].
std::vector<SlabJob> frame_jobs(std::int64_t n) {
  std::vector<SlabJob> jobs;
  // For k = 2 the extent is 2..3, 0..2, 1..4, whose lengths give the 1 x 2 x 3 part of the shape
  // checked below.
  for (std::int64_t k = 0; k < n; ++k) jobs.push_back({{k, 0, 1}, {k, k + 1, 0, 2, 1, 4}});
  return jobs;
}

SlabStream stream_of(ScriptedSource& src, std::int64_t n, bool enabled) {
  return _prefetch_chunk_volumes(frame_jobs(n), src, std::nullopt, std::nullopt, enabled,
                                 core::DType::f32);
}

// The worker draws each slab's progress bar on std::cerr; the capture lives
// longer than every stream of a test, so no draw outlives it.
class SlabStreamTest : public ::testing::Test {
 protected:
  testing::CaptureStream err_{std::cerr};
};

TEST(SlabStream, LabelListsTheChunkId) { EXPECT_EQ(chunk_label({3, 0, 12}), "chunk [3, 0, 12]"); }

TEST_F(SlabStreamTest, ItemsInJobOrderThenEndAndOneClose) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    // With n = 0 the item loop is skipped, yet the first next() must still close the source.
    for (const std::int64_t n : {0, 1, 3}) {
      ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 4, 1));
      auto stream = stream_of(src, n, enabled);
      for (std::int64_t k = 0; k < n; ++k) {
        auto item = stream.next();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->id, (std::vector<std::int64_t>{k, 0, 1}));
        EXPECT_EQ(item->vol.shape(), (core::HostArray::Shape{1, 2, 3, 1}));
        // Frame 2 has to start with 2010, so a slab delivered out of order shows up here.
        EXPECT_EQ(item->vol.span<const float>()[0], 1000.0f * k + 10.0f);
        // At most one read ahead of the item handed over.
        EXPECT_LE(src.reads().size(), static_cast<std::size_t>(k + (enabled ? 2 : 1)));
      }
      EXPECT_FALSE(stream.next());
      EXPECT_FALSE(stream.next());
      EXPECT_EQ(src.reads().size(), static_cast<std::size_t>(n));
      EXPECT_EQ(src.closes(), 1);
      stream.close();
      EXPECT_EQ(src.closes(), 1);
      for (const auto& r : src.reads()) {
        // Reads happen on the test's own thread exactly when the worker is disabled.
        EXPECT_EQ(r.thread == std::this_thread::get_id(), !enabled);
        EXPECT_EQ(r.thread, src.reads().front().thread);
      }
    }
  }
  EXPECT_NE(err_.str().find("Reading source chunk [2, 0, 1]: 100%"), std::string::npos);
}

TEST_F(SlabStreamTest, CloseBeforeTheFirstRequestStartsNothing) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 4, 1));
  {
    auto stream = stream_of(src, 3, true);
    stream.close();
    EXPECT_FALSE(stream.next());
  }
  EXPECT_TRUE(src.reads().empty());
  EXPECT_EQ(src.closes(), 0);
}

TEST_F(SlabStreamTest, CloseWaitsForTheLookAheadReadAndDiscardsIt) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 4, 1));
  // The first next() returns frame 0 and posts job 1, which the source then holds, so close()
  // meets a read in progress.
  src.hold_at = 1;
  auto stream = stream_of(src, 3, true);
  ASSERT_TRUE(stream.next());
  src.wait_until_held();
  // Needs its own thread, because close() blocks in the join until release() is called.
  std::thread closer([&] { stream.close(); });
  // The held read has not finished, so the source must still be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(src.closes(), 0);
  src.release();
  closer.join();
  EXPECT_EQ(src.closes(), 1);
  // Frames 0 and 1 only: job 2 would have been posted by a second successful next().
  EXPECT_EQ(src.reads().size(), 2u);
  EXPECT_FALSE(stream.next());
}

TEST_F(SlabStreamTest, FailedReadEndsTheStreamAfterClosingTheSource) {
  for (const bool enabled : {true, false}) {
    ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 4, 1));
    // With the worker, this read fails during the look-ahead, but the error surfaces only from the
    // second next().
    src.fail_at = 1;
    auto stream = stream_of(src, 3, enabled);
    ASSERT_TRUE(stream.next());
    try {
      stream.next();
      ADD_FAILURE() << "expected the read error";
    } catch (const core::OSError& e) {
      EXPECT_STREQ(e.what(), "scripted read failure");
      // Checked inside the handler, to show that the source was closed before the exception
      // arrived.
      EXPECT_EQ(src.closes(), 1);
    }
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(src.reads().size(), 2u);
    EXPECT_EQ(src.closes(), 1);
  }
}

TEST_F(SlabStreamTest, DroppingAStartedStreamClosesIt) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 4, 1));
  {
    auto stream = stream_of(src, 3, true);
    ASSERT_TRUE(stream.next());
  }
  EXPECT_EQ(src.closes(), 1);
  // An upper bound, because the destructor may stop the worker before the look-ahead read reaches
  // the source.
  EXPECT_LE(src.reads().size(), 2u);
}

}  // namespace
}  // namespace zorvkit::tiled
