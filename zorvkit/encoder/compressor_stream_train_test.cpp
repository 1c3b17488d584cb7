/*
 * Exercises streaming training from the smallest part up. The loader and producer bodies first run
 * alone against their queues, with recording or held callbacks in place of real reads and gathers.
 * Then fit() is driven through refused settings, CPU runs and a GPU double whose call log is
 * replayed, and the quality pass is held against hand-made references. Last come whole fits on a
 * Zarr store, cached per block size because they are slow. The evidence is what the doubles
 * recorded and what went to the log stream, so each stream must outlive the compressor that writes
 * to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/prepared_compressor.hpp"
#include "testing/runtime_doubles.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_stream_train_internal.hpp"
#include "zorvkit/encoder/training_schedule.hpp"
#include "zorvkit/native/parallel.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/reader.hpp"

namespace zorvkit::encoder {
namespace {
// Only names a template argument, so it can stay incomplete. Being in the unnamed namespace, it
// gives this test program file a peer specialisation of its own that cannot clash with another
// one.
struct StreamTag;
}

// A specialisation has to be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and opened again after it.
template <>
struct CompressorTestPeer<StreamTag> {
  static core::HostArray transform(const ZORVCompressor& c, const core::HostArray& pool) {
    return c.transform_native_streaming_pool(pool);
  }
  static core::HostArray samples(const ZORVCompressor& c, std::span<const std::int64_t> frames) {
    return c.native_streaming_samples(frames);
  }
};

namespace {

using namespace std::chrono_literals;
using Peer = CompressorTestPeer<StreamTag>;
using stream_train::BatchItem;
using stream_train::EndMarker;
using stream_train::PoolItem;
using stream_train::PoolPayload;

// ---- Sources and compressors -------------------------------------------------

// Normalised values in [0, 1]: a smooth field of position, time and band.
std::vector<float> smooth_cube(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c) {
  // The band runs fastest, then x, y and the frame, so value (f, y, x, b) sits at ((f * h + y) * w
  // + x) * c + b; tests that patch a single value rely on this. The wave spans 0.2 to 0.8 and each
  // frame adds 0.02, so the values stay within [0, 1] for up to 11 frames: frame 9 of a ten-frame
  // cube reaches at most 0.98.
  std::vector<float> v;
  for (std::int64_t f = 0; f < t; ++f) {
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        for (std::int64_t b = 0; b < c; ++b) {
          v.push_back(static_cast<float>(0.5 + 0.3 * std::sin(0.4 * double(x) + 0.3 * double(b)) *
                                                   std::cos(0.3 * double(y)) +
                                         0.02 * double(f)));
        }
      }
    }
  }
  return v;
}

// Returns the concrete type rather than the base, because tests look at its `reads` list after a
// run to see which frames were fetched.
std::shared_ptr<testing::CubeSource> cube_source(std::int64_t t, std::int64_t h, std::int64_t w,
                                                 std::int64_t c = 1) {
  return std::make_shared<testing::CubeSource>(t, h, w, c, smooth_cube(t, h, w, c),
                                               std::pair<double, double>{0.0, 100.0});
}

// Passes reads to another source; a read can be made to fail.
class FailingSource final : public StreamingSource {
 public:
  explicit FailingSource(std::shared_ptr<StreamingSource> inner) : inner_(std::move(inner)) {}
  // Shape and metadata calls pass through uncounted, so only frame reads move the counter towards
  // the failure.
  std::int64_t n_timesteps() const override { return inner_->n_timesteps(); }
  std::int64_t height() const override { return inner_->height(); }
  std::int64_t width() const override { return inner_->width(); }
  std::int64_t n_bands() const override { return inner_->n_bands(); }
  double scale_factor() const override { return inner_->scale_factor(); }
  std::optional<std::pair<double, double>> valid_range() const override {
    return inner_->valid_range();
  }
  core::Json build_meta_info() const override { return inner_->build_meta_info(); }
  core::HostArray read_timesteps(std::span<const std::int64_t> frames) override {
    // The counter rises before the comparison, so the failing read is counted too: with fail_at 1
    // the first read throws and leaves `reads` at 1, and a second would pass. With fail_at 0
    // nothing matches, since the count is at least 1 here. The inner source never sees the failed
    // read.
    if (++reads == fail_at) throw core::OSError("injected read failure");
    return inner_->read_timesteps(frames);
  }
  int fail_at = 1;  // 1-based read number; 0 never
  int reads = 0;

 private:
  std::shared_ptr<StreamingSource> inner_;
};

// The steps build on each other: the metadata comes from the source, preparation works on both,
// and the model is built last with the same block size as the prepared cells. The compressor goes
// on writing to `out` after this returns, so callers declare the stream first.
std::unique_ptr<ZORVCompressor> streamed_compressor(std::shared_ptr<StreamingSource> source,
                                                    std::ostream& out, std::int64_t bh = 1,
                                                    std::int64_t bw = 1,
                                                    const std::string& mode = "native_cpu",
                                                    bool use_log = false) {
  auto c = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, mode, out);
  c->streaming_source = std::move(source);
  c->meta_info = c->streaming_source->build_meta_info();
  c->prepare_training_data_optimized(use_log, 3, false, core::Json::array({bh, bw}));
  c->build_zorv_model(testing::tiny_model_options(bh, bw));
  return c;
}

// The 100 epochs matter to the tests that count steps. Small cubes fall under the floor of 2005
// steps, which over 100 epochs gives 2005 / 100 = 20 steps per reported epoch.
FitSettings small_fit(std::int64_t batch = 64) {
  FitSettings s;
  s.epochs = 100;
  s.batch_size = batch;
  return s;
}

// ---- Frame-pool loader ------------------------------------------------------------

// Pools of a loader over `frames` frames, read through a recording reader.
std::vector<std::vector<std::int64_t>> first_pools(std::int64_t frames, std::int64_t chunk,
                                                   std::int64_t per_pool, int pools) {
  // The thread's lambda takes a copy of this pointer, so the state lives as long as the loader
  // uses it. The reader returns one zero per frame, because only the drawn frame numbers are
  // looked at.
  auto state = std::make_shared<stream_train::LoaderState>(
      frames, chunk, per_pool, [](std::span<const std::int64_t> f) {
        return core::HostArray::from_vector<float>({f.size()}, std::vector<float>(f.size(), 0.f));
      });
  std::jthread loader([state] { stream_train::load_pools(*state); });
  std::vector<std::vector<std::int64_t>> out;
  for (int i = 0; i < pools; ++i) {
    PoolItem item = state->pool_queue.take();
    // If the loader had delivered an error or an end marker instead, std::get would throw
    // std::bad_variant_access and the test would fail here rather than compare wrong data.
    out.push_back(std::get<PoolPayload>(item).time_indices);
  }
  // The loader body knows only this event, not the jthread's own stop token. Without it the loader
  // would wait for room in the queue for ever, and the join with it.
  state->stop_event.set();
  loader.join();
  return out;
}

// Checks the pools by their frame numbers alone. Expected sizes follow from the chunk lengths: 100
// frames in chunks of 24 make five chunks, the last with 4 frames, so three distinct chunks give
// 72 frames without it or 24 + 24 + 4 = 52 with it. Ten frames in chunks of 4 make only three
// chunks, so asking for 5 yields all 10 frames.
TEST(StreamLoader, PoolsAreWholeDistinctChunksInARepeatableOrder) {
  struct Case {
    std::int64_t frames, chunk, per_pool;
    std::set<std::size_t> sizes;
  };
  for (const Case& c : std::vector<Case>{{100, 24, 3, {72, 52}},  // chunk 4 holds 96..99
                                         {10, 4, 5, {10}},         // every chunk, new order
                                         {5, 24, 32, {5}}}) {      // one chunk
    SCOPED_TRACE(c.frames);
    const auto pools = first_pools(c.frames, c.chunk, c.per_pool, 12);
    // A second loader, started afresh with the same settings, must draw the same twelve pools,
    // because its generator starts from a fixed seed.
    EXPECT_EQ(first_pools(c.frames, c.chunk, c.per_pool, 12), pools);
    std::set<std::vector<std::int64_t>> distinct_orders;
    for (const auto& pool : pools) {
      EXPECT_TRUE(c.sizes.count(pool.size())) << pool.size();
      // The set drops duplicates, so it is smaller than the pool as soon as one chunk was drawn
      // twice.
      std::set<std::int64_t> seen(pool.begin(), pool.end());
      EXPECT_EQ(seen.size(), pool.size()) << "a frame twice in one pool";
      // Runs of whole chunks, ascending inside.
      for (std::size_t i = 0; i < pool.size(); ++i) {
        ASSERT_LT(pool[i], c.frames);
        // A number that is not a multiple of the chunk size cannot open a chunk, so it must
        // directly follow its predecessor: 97 is allowed only right after 96. The assertion on i
        // keeps pool[i - 1] in range. Chunks cut short would pass here and are caught by the size
        // check instead.
        if (pool[i] % c.chunk != 0) {
          ASSERT_GT(i, 0u);
          EXPECT_EQ(pool[i], pool[i - 1] + 1);
        }
      }
      distinct_orders.insert(pool);
    }
    // With a single chunk there is only one possible order, so the pool can be compared outright.
    // Otherwise at least two of the twelve pools must differ, even where each holds all frames and
    // just the chunk order changes.
    if (c.frames <= c.chunk) {
      EXPECT_EQ(pools.front(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    } else {
      EXPECT_GT(distinct_orders.size(), 1u) << "every pool drawn alike";
    }
  }
}

// A reader that holds its second read until released.
struct HeldReads {
  // Guards `started` and `released`, which the loader thread and the test both touch. The reader
  // captures `this`, so the object has to outlive the loader thread; the tests declare it before
  // the thread and join before it goes out of scope.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  stream_train::PoolReader reader() {
    return [this](std::span<const std::int64_t> f) {
      std::unique_lock lock(m);
      ++started;
      // Wakes wait_started() before the possible hold below, so the test learns that the second
      // read has begun while that read is still blocked.
      cv.notify_all();
      // The wait gives up the mutex, which lets wait_started() and release() in. Only the second
      // read is held; the first one and later ones return at once.
      if (started == 2) cv.wait(lock, [&] { return released; });
      return core::HostArray::from_vector<float>({f.size()}, std::vector<float>(f.size(), 1.f));
    };
  }
  void wait_started(int n) {
    std::unique_lock lock(m);
    // Compares with >= so that a caller arriving late, after further reads have started, still
    // returns.
    cv.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// Covers the two places where a stop can find the loader: waiting for the queue to empty, and
// inside a read. In both it must end by itself and add nothing to the queue.
TEST(StreamLoader, StopEndsAWaitingLoaderAndDropsAHeldPool) {
  {  // Waiting with a pool queued: the stop ends it without a further read.
    HeldReads held;
    auto state = std::make_shared<stream_train::LoaderState>(10, 2, 1, held.reader());
    std::jthread loader([state] { stream_train::load_pools(*state); });
    while (state->pool_queue.size() == 0) std::this_thread::sleep_for(1ms);
    state->stop_event.set();
    loader.join();
    // The loader waits for its one slot to empty before it reads again, so with the first pool
    // left in the queue the count stays at 1 however long the thread has waited.
    EXPECT_EQ(held.started, 1);
    EXPECT_EQ(state->pool_queue.size(), 1u);  // the first pool; no end marker
  }
  {  // Stopped during a held read: the pool is not placed.
    HeldReads held;
    auto state = std::make_shared<stream_train::LoaderState>(10, 2, 1, held.reader());
    std::jthread loader([state] { stream_train::load_pools(*state); });
    // Taking the first pool frees the slot, which is what sends the loader into its second read,
    // the held one.
    EXPECT_TRUE(std::holds_alternative<PoolPayload>(state->pool_queue.take()));
    // Stopping before this point could end the loader ahead of the second read, and the case of a
    // finished but unwanted pool would not be tested.
    held.wait_started(2);
    // The stop has to come before the release. The other way round the read could return and its
    // pool be placed before the event is set, leaving one item in the queue.
    state->stop_event.set();
    held.release();
    loader.join();
    EXPECT_EQ(state->pool_queue.size(), 0u);
  }
}

TEST(StreamLoader, AReadErrorArrivesThenTheEndMarker) {
  auto state = std::make_shared<stream_train::LoaderState>(
      10, 2, 1, [](std::span<const std::int64_t>) -> core::HostArray {
        throw core::OSError("store gone");
      });
  std::jthread loader([state] { stream_train::load_pools(*state); });
  // Blocks until the loader delivers. The reader throws on its first call, so no pool can come
  // before the error.
  PoolItem first = state->pool_queue.take();
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(first));
  testing::expect_error<core::OSError>(
      [&] { std::rethrow_exception(std::get<std::exception_ptr>(first)); }, "store gone");
  // The queue has one slot, so the marker can be placed only after the error has been taken out.
  EXPECT_TRUE(std::holds_alternative<EndMarker>(state->pool_queue.take()));
  // No stop event is needed here: after an error and its end marker the loader body returns on its
  // own.
  loader.join();
}

// ---- Host batch producer ------------------------------------------------------------

std::shared_ptr<stream_train::PoolBatches> producer_state(std::uint64_t seed,
                                                          std::int64_t pool_size,
                                                          std::int64_t steps,
                                                          std::vector<std::vector<std::int64_t>>* drawn) {
  // Three pairs circulate between the two queues, and each queue has room for all three, so
  // handing a pair back never blocks. The buffers are allocated with 8 rows to match batch_size.
  auto state = std::make_shared<stream_train::PoolBatches>(3);
  state->seed = seed;
  state->batch_size = 8;
  state->pool_size = pool_size;
  state->steps_for_pool = steps;
  for (auto& pair : host_batches::allocate_buffers(3, 8, 1, core::DType::f32)) {
    state->free_batches.put(std::move(pair));
  }
  // Records the drawn positions instead of gathering samples. They are copied out of `selected` on
  // the producer thread, so `drawn` must outlive the thread and may be read only after the join.
  state->gather = [drawn](const core::HostArray& selected, host_batches::BatchBuffers&) {
    const auto s = selected.span<const std::int64_t>();
    drawn->emplace_back(s.begin(), s.end());
  };
  return state;
}

// Runs a producer to its end marker, giving every pair back.
void drain(const std::shared_ptr<stream_train::PoolBatches>& state) {
  std::jthread producer([state] { stream_train::make_pool_batches(*state); });
  for (;;) {
    BatchItem item = state->batch_queue.take();
    if (std::holds_alternative<EndMarker>(item)) break;
    // Pairs must go back, since only three exist: a run of four steps would otherwise stall before
    // its fourth batch. An error item makes std::get throw, so an unexpected failure does not pass
    // for a batch.
    state->free_batches.put(std::get<host_batches::BatchBuffers>(std::move(item)));
  }
  // Joining before the caller looks at the recorded positions makes the producer's writes visible
  // and complete.
  producer.join();
}

// The same seed must give the same positions and another seed others. The seeds are constants, so
// the inequality does not depend on luck from run to run.
TEST(StreamProducer, SeedsDecideTheUniformBatches) {
  std::vector<std::vector<std::int64_t>> a, b, c, single;
  drain(producer_state(17000, 50, 4, &a));
  drain(producer_state(17000, 50, 4, &b));
  drain(producer_state(17040, 50, 4, &c));
  drain(producer_state(17000, 1, 2, &single));
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (const auto& batch : a) {
    for (std::int64_t p : batch) {
      EXPECT_GE(p, 0);
      EXPECT_LT(p, 50);
    }
  }
  ASSERT_EQ(single.size(), 2u);
  // A pool of one sample leaves position 0 as the only draw, and it fills all 8 rows of the batch.
  EXPECT_EQ(single[0], std::vector<std::int64_t>(8, 0));
}

// The gather splits into four pieces of which piece 0 throws at once while the other three sleep
// for 30 ms before they count themselves, so an error passed on early would be seen with a count
// below 3.
TEST(StreamProducer, AFailingGatherPieceArrivesAfterEveryPieceThenTheMarker) {
  std::vector<std::vector<std::int64_t>> unused;
  auto state = producer_state(17000, 50, 5, &unused);
  std::atomic<int> finished{0};
  state->gather = [&finished](const core::HostArray&, host_batches::BatchBuffers&) {
    native::parallel_for(4, 4, [&finished](std::size_t piece) {
      if (piece == 0) throw core::ValueError("piece failed");
      std::this_thread::sleep_for(30ms);
      ++finished;
    });
  };
  std::jthread producer([state] { stream_train::make_pool_batches(*state); });
  BatchItem first = state->batch_queue.take();
  // Three finished pieces at this moment prove that the failure was held back until the others had
  // ended. If it were not, a piece could still be writing into a buffer pair after the gather had
  // given up on it.
  EXPECT_EQ(finished.load(), 3);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(first));
  testing::expect_error<core::ValueError>(
      [&] { std::rethrow_exception(std::get<std::exception_ptr>(first)); }, "piece failed");
  EXPECT_TRUE(std::holds_alternative<EndMarker>(state->batch_queue.take()));
  producer.join();
}

// Ten steps are asked for but only three pairs exist and none is handed back, so the producer
// cannot finish and must be waiting when the stop comes.
TEST(StreamProducer, StopEndsAWaitingProducerWithoutAMarker) {
  std::vector<std::vector<std::int64_t>> drawn;
  auto state = producer_state(17000, 50, 10, &drawn);
  std::jthread producer([state] { stream_train::make_pool_batches(*state); });
  // Three filled pairs wait, the producer waits for a free one.
  while (state->batch_queue.size() < 3) std::this_thread::sleep_for(5ms);
  state->batch_stop.set();
  producer.join();
  EXPECT_EQ(state->batch_queue.size(), 3u);
  int pairs = 0;
  // An empty result after 1 ms ends the loop. Counting only the buffer pairs tells three batches
  // from, say, two batches and a marker, which the queue size alone would not.
  while (auto item = state->batch_queue.try_take_for(1ms)) {
    pairs += std::holds_alternative<host_batches::BatchBuffers>(*item);
  }
  EXPECT_EQ(pairs, 3);
}

// ---- Set-up checks -------------------------------------------------------------------

TEST(FitNativeStreaming, ChecksComeFirstInTheirOrderAndReadNothing) {
  // One compressor serves all cases, which works only because a refused fit leaves it as it was.
  // The recorded reads and the step count at the end confirm that.
  std::ostringstream out;
  auto source = cube_source(4, 3, 5);
  auto c = streamed_compressor(source, out);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(FitSettings&, ZORVCompressor&)> change;
    const char* message;
    bool notice;
  };
  // Some cases break two things at once to pin the order. With lr_hash 0.02 and 0 epochs both the
  // notice and the epochs error appear, so the notice comes first. "Mse" is accepted whatever its
  // case, so that run gets as far as the warm-up check. NaN is tried because it fails every
  // ordered comparison, and a check for "below 0 or above 1" alone would let it through.
  const std::vector<Case> cases = {
      {"relative loss", [](FitSettings& s, auto&) { s.loss_type = "MSE_RRMSE"; },
       "native streaming currently supports loss_type='MSE' only", false},
      {"lr_hash differs", [](FitSettings& s, auto&) { s.lr_hash = 0.02, s.epochs = 0; },
       "epochs and batch_size must be positive", true},
      {"lr_hash NaN", [nan](FitSettings& s, auto&) { s.lr_hash = nan, s.batch_size = 0; },
       "epochs and batch_size must be positive", true},
      {"lr_hash equal", [](FitSettings& s, auto&) { s.lr_hash = 0.01, s.loss_type = "Mse",
                                                        s.imp_warmup_frac = 1.01; },
       "imp_warmup_frac must be between 0 and 1", false},
      {"warm-up NaN", [nan](FitSettings& s, auto&) { s.imp_warmup_frac = nan; },
       "imp_warmup_frac must be between 0 and 1", false},
      {"alpha", [](FitSettings& s, auto&) { s.imp_alpha = -0.5; },
       "importance alpha must be non-negative and refresh positive", false},
      {"refresh", [](FitSettings& s, auto&) { s.imp_refresh_epochs = 0; },
       "importance alpha must be non-negative and refresh positive", false},
      {"chunks in pool", [](FitSettings&, ZORVCompressor& z) { z.streaming_chunks_in_pool = 0; },
       "native streaming pool settings must be positive", false},
      {"pool reuse", [](FitSettings&, ZORVCompressor& z) { z.streaming_pool_refresh_every = -1; },
       "native streaming pool settings must be positive", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FitSettings s = small_fit();
    // These two settings live on the compressor, not in FitSettings, so they carry over between
    // cases. Without the reset, "pool reuse" would pass because of the 0 left by "chunks in pool",
    // as both expect the same message.
    c->streaming_chunks_in_pool.reset();
    c->streaming_pool_refresh_every.reset();
    k.change(s, *c);
    out.str("");
    testing::expect_error<core::ValueError>([&] { c->fit(s); }, k.message);
    // Compared in both directions: the notice must be there when expected and absent when not.
    EXPECT_EQ(out.str().find("lr_hash is ignored") != std::string::npos, k.notice) << out.str();
  }
  EXPECT_TRUE(source->reads.empty());
  EXPECT_EQ(c->model->step(), 0);
}

// Breaks one precondition at a time and repairs it before the next, so each error can be put down
// to one cause: no time table, a table of 3 entries for 4 frames, then metadata with 2 x 1 blocks
// for data prepared as 1 x 1.
TEST(FitNativeStreaming, UnpreparedOrMismatchedTablesAreRefusedBeforeTheLoader) {
  std::ostringstream out;
  auto source = cube_source(4, 3, 5);
  auto c = streamed_compressor(source, out);
  const core::HostArray times = *c->time_lut;
  c->time_lut.reset();
  testing::expect_error<core::RuntimeError>([&] { c->fit(small_fit()); },
                                            "streaming training data are not prepared");
  c->time_lut = times.slice(0, 3);
  testing::expect_error<core::ValueError>(
      [&] { c->fit(small_fit()); }, "time_lut holds 3 frame times but the source has 4 frames");
  c->time_lut = times;
  c->meta_info["block_size"] = core::Json::array({2, 1});
  testing::expect_error<core::ValueError>([&] { c->fit(small_fit()); });
  EXPECT_TRUE(source->reads.empty());
}

TEST(FitNativeStreaming, StepBudgetOfLargeCubes) {
  // 10 frames of 100 x 100 at 524288: one step per epoch, the floor of
  // 2005 steps, 20 per epoch, warm-up 200 (200.5 truncated).
  const training::StepBudget small = training::step_budget(100000, 524288, 100);
  EXPECT_EQ(small.sampling_steps_per_pass, 1);
  EXPECT_EQ(small.total_steps, 2005);
  EXPECT_EQ(small.reporting_steps_per_epoch, 20);
  EXPECT_EQ(static_cast<std::int64_t>(2005 * 0.1), 200);
  const training::StepBudget large = training::step_budget(1000000000, 192512, 100);
  // 1000000000 / 192512 is 5194.5, rounded up to 5195 steps per pass. Times 100 epochs that is
  // 519500, well above the floor, so here a reported epoch is exactly one pass.
  EXPECT_EQ(large.sampling_steps_per_pass, 5195);
  EXPECT_EQ(large.total_steps, 519500);
  EXPECT_EQ(large.reporting_steps_per_epoch, 5195);
}

// ---- Runs on the CPU trainer ------------------------------------------------------------

TEST(FitNativeStreaming, EarlyStopEndsTheRunAtEpoch14) {
  std::ostringstream out;
  auto c = streamed_compressor(cube_source(6, 3, 4), out);
  // Pools hold one chunk of 2 frames, 2 x 12 = 24 samples, which is 2 batches of 16 per pass and
  // 32 steps over 16 passes. The 280 steps of this run therefore cross several pool changes.
  c->streaming_chunk_size = 2;
  c->streaming_chunks_in_pool = 1;
  FitSettings s = small_fit(16);
  // In IEEE arithmetic +inf times 0 is NaN, and no loss compares below NaN. Each epoch thus counts
  // as one without improvement, and the stopping epoch does not depend on the loss values.
  s.early_stop_min_delta_rel = 1.0;  // nothing ever improves on +inf * 0
  // A run cut short by early stopping still reports success.
  EXPECT_TRUE(c->fit(s));
  // 72 samples of 16 over 100 epochs: the floor of 2005 steps, 20 per epoch.
  EXPECT_EQ(c->model->step(), 14 * 20);
  EXPECT_NE(out.str().find("Native Streaming Start: backend=native_cpu, steps=2005, batch=16, "
                           "pool reuse=16 passes\n"),
            std::string::npos)
      << out.str();
}

// The read fails on the loader thread, yet the caller must get the same exception type and text.
// The start line is expected as well, so it is printed before the run depends on the first pool.
TEST(FitNativeStreaming, ALoaderErrorReachesTheCallerUnchanged) {
  std::ostringstream out;
  auto failing = std::make_shared<FailingSource>(cube_source(10, 100, 100));
  auto c = streamed_compressor(failing, out);
  testing::expect_error<core::OSError>([&] { c->fit(FitSettings{}); }, "injected read failure");
  EXPECT_NE(out.str().find("Native Streaming Start: backend=native_cpu, steps=2005, "
                           "batch=524288, pool reuse=16 passes\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(c->model->step(), 0);
  // One read shows that the loader does not try again after a failure.
  EXPECT_EQ(failing->reads, 1);
}

// ---- GPU double ---------------------------------------------------------------------------

struct GpuRun {
  // Members are destroyed in reverse order, and the order here depends on it: the compressor goes
  // before the stream it writes to, and the binding is released before the runtime it points at.
  testing::TestRuntime runtime;
  std::shared_ptr<testing::TrainerDoubleControl> gpu;
  std::unique_ptr<native::ScopedRuntimeBinding> bind;
  std::ostringstream out;
  std::unique_ptr<ZORVCompressor> c;
  GpuRun(const std::string& device, std::shared_ptr<StreamingSource> source,
         std::optional<std::int64_t> storage_limit) {
    gpu = runtime.install_trainer_double(device);
    gpu->storage_limit_bytes = storage_limit;
    // The double is installed and the runtime bound before the compressor is made, so that the
    // model is built on the double.
    bind = std::make_unique<native::ScopedRuntimeBinding>(&runtime);
    c = streamed_compressor(std::move(source), out, 1, 1, "native_" + device);
    // Drops the calls recorded while the model was built, so the counts in the tests belong to
    // fit() alone.
    gpu->calls.clear();
  }
};

TEST(FitNativeStreaming, WgpuSizingLinesComeBeforeTheFirstReadsError) {
  // The limit is 2 GiB, of which 75% is 1536 MB, or 8192 bytes for each of the 196608 samples.
  // This cap is below both the performance maximum of 262144 and the requested 524288, so it wins.
  // Matching the two lines as one string also fixes their order and that nothing is printed
  // between them.
  auto failing = std::make_shared<FailingSource>(cube_source(3, 4, 4));
  GpuRun run("wgpu", failing, std::int64_t{2} << 30);
  testing::expect_error<core::OSError>([&] { run.c->fit(FitSettings{}); },
                                       "injected read failure");
  EXPECT_NE(run.out.str().find(
                "Native batch size auto-adjusted to 196608 (requested 524288; auto WGPU "
                "cap=196608 from storage limit 2048 MB at 75%, performance max=262144).\n"
                "Native Streaming Start: backend=native_wgpu, steps=2005, batch=196608, pool "
                "reuse=16 passes\n"),
            std::string::npos)
      << run.out.str();
}

TEST(FitNativeStreaming, ResidentPoolsTrainOnTheDeviceOneSubsetAtATime) {
  // Follows 280 steps through pools of 32 steps each. Eight full pools cover 256 steps and the
  // ninth is left after 24, which is where the 9 uploads and 9 clears come from.
  GpuRun run("wgpu", cube_source(6, 3, 4), std::int64_t{1} << 30);
  run.c->streaming_chunk_size = 2;
  run.c->streaming_chunks_in_pool = 1;  // pools of 24 samples: 2 x 16 = 32 steps each
  FitSettings s = small_fit(16);
  s.early_stop_min_delta_rel = 1.0;  // 280 steps
  s.importance_sampling = true;
  s.imp_warmup_frac = 0.05;  // 100 steps
  EXPECT_TRUE(run.c->fit(s));
  const auto& g = *run.gpu;
  EXPECT_EQ(g.count("train_step_streaming"), 0);
  // A subset per pool (24 samples, drawn with replacement), each upload
  // after a clear, so the device holds the last one alone.
  EXPECT_EQ(g.count("upload_training_pool"), 9);
  EXPECT_EQ(g.count("clear_training_pools"), 9);
  EXPECT_EQ(g.last("upload_training_pool").scalars.front(), 24.0);
  EXPECT_EQ(run.c->model->resident_training_pool_count(), 1);
  const std::vector<float>& coords = g.latest->pool_coords(0);
  // Each sample has three coordinates, so equal triples are repeated draws. Drawing 24 times with
  // replacement from 24 samples without any repeat has a chance of less than one in a billion, so
  // fewer distinct rows show that replacement is used.
  std::set<std::vector<float>> rows;
  for (std::size_t i = 0; i < coords.size(); i += 3) rows.insert({coords[i], coords[i + 1], coords[i + 2]});
  EXPECT_LT(rows.size(), 24u) << "24 draws from 24 rows without a repeat";
  // Refresh points: max(100, pool start + min(32, 20)); the next one a
  // refresh interval (20 x 5 steps) later lies beyond the pool. Importance
  // runs from a refresh to the pool's end.
  std::vector<std::int64_t> refreshes;
  // Replays the call log, with `steps` counting the training steps made before the current call.
  // That turns each upload and each refresh into a step number.
  std::int64_t steps = 0, pool_start = 0;
  for (const testing::TrainerCall& call : g.calls) {
    if (call.op == "upload_training_pool") pool_start = steps;
    if (call.op == "refresh_training_pool_cdf") refreshes.push_back(steps);
    if (call.op == "train_step_from_pool" || call.op == "train_step_from_pool_async") {
      // A refresh counts only for the pool it was made on. Refreshes from before the latest upload
      // are ignored, so each pool begins with uniform draws until its own refresh.
      const bool active = !refreshes.empty() && refreshes.back() >= pool_start;
      EXPECT_EQ(call.scalars.back() != 0.0, active) << "step " << steps;
      ++steps;
    }
  }
  EXPECT_EQ(steps, 280);
  // Pools start at 0, 32, 64 and so on up to 256. For the first three the refresh would fall at
  // step 100, beyond their ends at 32, 64 and 96, so they have none. The pool starting at 96
  // refreshes at 96 + 20 = 116, and the next five follow 32 steps apart.
  EXPECT_EQ(refreshes, (std::vector<std::int64_t>{116, 148, 180, 212, 244, 276}));
}

// Tries the limit that just holds one batch and the one a byte below it. 256 samples of 24 bytes
// need 6144 bytes; 6143 bytes hold only 255 whole samples, less than a batch, so that run must use
// host batches.
TEST(FitNativeStreaming, ResidentSizingAtTheByteLimit) {
  // The cap equals the requested batch of 256 and the fraction gives the pool the whole limit, so
  // the limit is the one thing that changes between the two runs.
  testing::ScopedEnv cap("ZORVKIT_NATIVE_BATCH_CAP", "256");
  testing::ScopedEnv fraction("ZORVKIT_NATIVE_RESIDENT_POOL_FRACTION", "1");
  for (const std::int64_t limit : {std::int64_t{6144}, std::int64_t{6143}}) {
    SCOPED_TRACE(limit);
    GpuRun run("wgpu", cube_source(4, 16, 16), limit);
    FitSettings s = small_fit(256);
    s.early_stop_min_delta_rel = 1.0;
    EXPECT_TRUE(run.c->fit(s));
    // (3 + 1 band + 2) x 4 = 24 bytes a sample: 6144 holds one batch.
    EXPECT_EQ(run.gpu->count("upload_training_pool") > 0, limit == 6144);
    EXPECT_EQ(run.gpu->count("train_step_streaming") > 0, limit == 6143);
  }
}

// Runs through the outcomes of the pool size variable and of the host path: text that is no number
// is refused before any step, 0 turns resident pools off, and host batches can move to the CPU or
// change their target type.
TEST(FitNativeStreaming, ResidentCapVariablesAndHostFallbacks) {
  {
    testing::ScopedEnv bad("ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "abc");
    GpuRun run("wgpu", cube_source(4, 3, 4), std::int64_t{1} << 30);
    testing::expect_error<core::ValueError>([&] { run.c->fit(small_fit(16)); });
    EXPECT_EQ(run.c->model->step(), 0);
  }
  {  // Host batches; a failing step moves the run to the CPU, which completes it.
    testing::ScopedEnv off("ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "0");
    GpuRun run("wgpu", cube_source(2, 2, 3), std::int64_t{1} << 30);
    run.gpu->fail("train_step_streaming");
    FitSettings s = small_fit(4);
    // Without early stopping the run has to go through all its steps, so success means that the
    // CPU carried it to the end after the device step failed.
    s.early_stop = false;
    EXPECT_TRUE(run.c->fit(s));
    EXPECT_EQ(run.c->model->device(), "cpu");
    EXPECT_EQ(run.gpu->count("upload_training_pool"), 0);
  }
  for (const char* dtype : {"", " F32 "}) {  // CUDA targets: half unless asked for floats
    SCOPED_TRACE(dtype);
    testing::ScopedEnv off("ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "0");
    // The variable must be set for the whole fit but only in the second round. Holding it in an
    // optional declared inside the loop keeps it alive past the `if` and ends it with the round.
    // The blanks and the capital letter in " F32 " check that the value is trimmed and read
    // without regard to case.
    std::optional<testing::ScopedEnv> wanted;
    if (*dtype) wanted.emplace("ZORVKIT_CUDA_STREAM_TARGET_DTYPE", dtype);
    GpuRun run("cuda", cube_source(4, 3, 4), std::int64_t{1} << 30);
    FitSettings s = small_fit(16);
    s.early_stop_min_delta_rel = 1.0;
    EXPECT_TRUE(run.c->fit(s));
    EXPECT_EQ(run.gpu->count("train_step_streaming_f16"), *dtype ? 0 : 280);
    EXPECT_EQ(run.gpu->count("train_step_streaming"), *dtype ? 280 : 0);
  }
}

// ---- Streaming quality pass ----------------------------------------------------------

TEST(StreamingQuality, FrameChoiceAndLabels) {
  // Frames are spread evenly from first to last, and halves go to the even number: the middle of 6
  // frames is 2.5 and gives 2, the middle of 8 is 3.5 and gives 4. Asking for more frames than
  // exist reads each one once, and asking for 0 reads nothing and gives a null record.
  struct Case {
    std::int64_t frames, asked;
    std::vector<std::int64_t> read;
    const char* source;
  };
  for (const Case& k : std::vector<Case>{{6, 3, {0, 2, 5}, "streaming-sampled(3 frames)"},
                                         {8, 3, {0, 4, 7}, "streaming-sampled(3 frames)"},
                                         {4, 1, {0}, "streaming-sampled(1 frame)"},
                                         {4, 9, {0, 1, 2, 3}, "streaming-sampled(4 frames)"},
                                         {4, 0, {}, nullptr}}) {
    SCOPED_TRACE(k.asked);
    std::ostringstream out;
    auto source = cube_source(k.frames, 3, 4);
    auto c = streamed_compressor(source, out);
    const core::Json record = c->compute_quality_metrics(k.asked);
    std::vector<std::int64_t> read;
    for (const auto& r : source->reads) {
      // The pass fetches its frames one at a time, so each recorded read must hold a single frame
      // number.
      ASSERT_EQ(r.size(), 1u);
      read.push_back(r[0]);
    }
    EXPECT_EQ(read, k.read);
    if (!k.source) {
      EXPECT_TRUE(record.is_null());
      continue;
    }
    EXPECT_EQ(record["source"], k.source);
    // Each frame has 3 x 4 = 12 pixels, so three frames give 36.
    EXPECT_EQ(record["n_valid"], static_cast<std::int64_t>(k.read.size()) * 12);
    EXPECT_FALSE(record["bands"][0].contains("n_valid"));
  }
}

// A frame has 320 x 512 = 163840 pixels, more than one decoder batch. By default it is split into
// 65536 + 65536 + 32768, and with a batch size of 50000 into three full batches and a rest of
// 13840.
TEST(StreamingQuality, DecoderCallsAndBatchSizes) {
  testing::TestRuntime runtime;
  auto gpu = runtime.install_trainer_double("wgpu");
  native::ScopedRuntimeBinding bind(&runtime);
  std::ostringstream out;
  auto c = streamed_compressor(cube_source(1, 320, 512), out, 1, 1, "native_wgpu");
  auto sizes = [&] {
    std::vector<double> n;
    for (const auto& call : gpu->calls) {
      if (call.op == "forward") n.push_back(call.scalars.front());
    }
    // Clearing after each look makes the next list hold the decoder calls of its own pass only.
    gpu->calls.clear();
    return n;
  };
  gpu->calls.clear();
  c->compute_quality_metrics();
  EXPECT_EQ(sizes(), (std::vector<double>{65536, 65536, 32768}));
  c->compute_quality_metrics(24, 50000);
  EXPECT_EQ(sizes(), (std::vector<double>{50000, 50000, 50000, 13840}));
}

TEST(StreamingQuality, BadBatchSizesAndRanges) {
  std::ostringstream out;
  auto source = cube_source(4, 3, 4);
  auto c = streamed_compressor(source, out);
  testing::expect_error<core::ValueError>([&] { c->compute_quality_metrics(24, 0); },
                                          "batch_size must be positive");
  // The zero size is refused only once the first frame has been read, whereas a negative size
  // gives a null record and no error.
  EXPECT_EQ(source->reads.size(), 1u);
  EXPECT_TRUE(c->compute_quality_metrics(24, -1).is_null());
  source->reads.clear();
  // A flat pair is not the expected shape, which is one pair per band even when there is a single
  // band. The two-band compressor below fails the other way, with one pair for two bands.
  c->meta_info["data_range"] = core::Json::array({0.0, 100.0});
  testing::expect_error<core::ValueError>([&] { c->compute_quality_metrics(); },
                                          "data_range must hold one [min, max] pair per band");
  c->meta_info["data_range"] = core::Json::array({core::Json::array({0.0, 100.0})});
  auto two_bands = streamed_compressor(cube_source(2, 3, 4, 2), out);
  two_bands->meta_info["data_range"] = core::Json::array({core::Json::array({0.0, 100.0})});
  testing::expect_error<core::ValueError>([&] { two_bands->compute_quality_metrics(); },
                                          "data_range must hold one [min, max] pair per band");
  // The list was cleared before the flat range was tried, so being empty shows that the range is
  // checked before any frame is read.
  EXPECT_TRUE(source->reads.empty());
}

// Every pixel of the chosen frames: the model decoded through the recorded
// range against the frames' samples, float32 values, float64 sums.
TEST(StreamingQuality, EqualsADenseReference) {
  for (const bool use_log : {false, true}) {
    for (const std::int64_t block : {1, 2}) {
      SCOPED_TRACE(std::to_string(block) + (use_log ? " log" : ""));
      constexpr std::int64_t t = 4, h = 5, w = 7, bands = 2;
      std::vector<float> cube = smooth_cube(t, h, w, bands);
      // Puts a NaN in frame 2, row 3, column 4, band 0. Frame 2 is among the frames measured, so
      // band 0 must turn NaN, while band 1 stays finite and can be compared with the reference.
      cube[(2 * h * w + 3 * w + 4) * bands] = std::numeric_limits<float>::quiet_NaN();
      auto source = std::make_shared<testing::CubeSource>(t, h, w, bands, cube,
                                                          std::pair<double, double>{0.0, 100.0});
      std::ostringstream out;
      auto c = streamed_compressor(source, out, block, block, "native_cpu", use_log);
      const core::Json got = c->compute_quality_metrics(3);  // frames 0, 2, 3
      // Rounded up so that cells cover the edge: with 2 x 2 blocks the 5 x 7 frame becomes 3 x 4
      // cells, each holding 2 * 2 * 2 = 8 values.
      const std::int64_t gh = (h + block - 1) / block, gw = (w + block - 1) / block;
      const auto width = static_cast<std::size_t>(block * block * bands);
      std::vector<double> sse(bands), sae(bands), mx(bands);
      const auto xy = c->xyz_cache->span<const float>();
      const core::Json range = c->meta_info["data_range"];
      for (const std::int64_t f : {0, 2, 3}) {
        const std::int64_t one[] = {f};
        const core::HostArray pool = Peer::samples(*c, one);
        const auto values = pool.span<const float>();
        std::vector<float> coords;
        for (std::int64_t cell = 0; cell < gh * gw; ++cell) {
          coords.insert(coords.end(), {xy[2 * cell], xy[2 * cell + 1],
                                       c->time_lut->span<const float>()[f]});
        }
        const std::vector<float> pred = c->model->forward(coords);
        for (std::int64_t y = 0; y < h; ++y) {
          for (std::int64_t x = 0; x < w; ++x) {
            // Finds a pixel inside the cell layout. With block 2, pixel (3, 4) lies in cell 1 * 4
            // + 2 = 6 at slot 1 * 2 + 0 = 2, so band 1 is value 6 * 8 + 2 * 2 + 1 = 53. Only real
            // pixels are visited, so the padding of edge cells never enters the sums.
            const auto cell = static_cast<std::size_t>((y / block) * gw + x / block);
            const auto slot = static_cast<std::size_t>((y % block) * block + x % block);
            for (std::size_t b = 0; b < bands; ++b) {
              // Range, prediction and difference stay in float32 on purpose. Working in double
              // would change the last digits, and the largest error is compared for exact equality
              // below.
              const float lo = range[b][0].get<float>();
              const float scale = range[b][1].get<float>() - lo;
              const std::size_t at = cell * width + slot * bands + b;
              float p = pred[at] * scale + lo;
              const float v = values[at];
              // The recorded range belongs to the log values, so scaling back has to come before
              // expm1.
              if (use_log) p = std::expm1(p);
              const float d = v - p;
              sse[b] += double(d) * double(d);
              sae[b] += double(std::fabs(d));
              // std::max(a, NaN) returns a, because the comparison is false, so a NaN would vanish
              // without the test. Checking mx[b] as well keeps it NaN once it has become so.
              mx[b] = std::isnan(d) || std::isnan(mx[b]) ? std::nan("")
                                                          : std::max(mx[b], double(std::fabs(d)));
            }
          }
        }
      }
      ASSERT_FALSE(got.is_null());
      // The NaN pixel is still counted, so all 3 * 5 * 7 = 105 pixels are in n_valid.
      EXPECT_EQ(got["n_valid"], 3 * h * w);
      EXPECT_TRUE(std::isnan(got["bands"][0]["rmse"].get<double>()));
      EXPECT_TRUE(std::isnan(got["bands"][0]["max"].get<double>()));
      const double n = 3.0 * h * w;
      const core::Json& b1 = got["bands"][1];
      // The sums get a relative tolerance of 1e-12, since the order of adding may shift the last
      // bits. The maximum involves no sum and must match exactly.
      EXPECT_NEAR(b1["rmse"].get<double>(), std::sqrt(sse[1] / n), 1e-12 * std::sqrt(sse[1] / n));
      EXPECT_NEAR(b1["mae"].get<double>(), sae[1] / n, 1e-12 * sae[1] / n);
      EXPECT_EQ(b1["max"].get<double>(), mx[1]);
    }
  }
}

// ---- End to end on a Zarr store ----------------------------------------------------

// 30 frames of 40 x 30 written once per test program, values in [0, 100].
const std::filesystem::path& zarr_store() {
  static const std::filesystem::path path = [] {
    // Static, so the directory outlives this initialiser; as a plain local it would be gone before
    // the first test opened the store.
    static const testing::TempDir dir;  // removed at exit
    const auto p = dir.path() / "cube.zarr";
    // The size is given as width x height: the reader tests below expect 30 rows and 40 columns.
    testing::make_fixture({"zarr", p.string(), "--frames", "30", "--size", "40x30", "--low", "0",
                           "--high", "100"});
    return p;
  }();
  return path;
}

// A compressor streaming the store (or holding it in memory), prepared
// with `block` x `block` cells and the tiny model built; pools of two
// chunks of 4 frames, so pools turn over during a fit.
std::unique_ptr<ZORVCompressor> zarr_compressor(std::int64_t block, std::ostream& out,
                                                bool streamed = true) {
  auto c = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, "native_cpu", out);
  ZarrLoadOptions options;
  options.valid_range = std::pair{0.0, 100.0};
  if (streamed) {
    c->load_dataset_zarr_streaming(zarr_store(), options);
  } else {
    c->load_dataset_zarr(zarr_store(), options);
  }
  c->prepare_training_data_optimized(false, 3, false, core::Json::array({block, block}));
  c->build_zorv_model(testing::tiny_model_options(block, block));
  // Chunks of 4 frames split the 30 frames into eight, the last with 2. With 1 x 1 cells a pool
  // has at most 8 * 1200 = 9600 samples, 38 batches of 256, and serves 38 * 16 = 608 steps, so
  // 2005 steps need at least four pools.
  c->streaming_chunk_size = 4;
  c->streaming_chunks_in_pool = 2;
  return c;
}

// 36000 samples at 256 are 141 steps per pass, and three epochs would be 423, so the floor of 2005
// steps decides the length of the run.
FitSettings e2e_fit() {
  FitSettings s;
  s.epochs = 3;
  s.batch_size = 256;
  return s;
}

// One streamed fit per block size, shared by the tests of this program
// (every fit runs 2005 steps), with 4 gather workers.
struct StreamedFit {
  // The compressor writes to this stream for as long as it lives, so the struct must stay where it
  // was created; that is why the cache holds pointers and not values.
  std::ostringstream log;
  std::unique_ptr<ZORVCompressor> c;
  bool result = false;
  std::string fit_output;
  core::Json untrained, trained;  // quality records before and after
};

StreamedFit& streamed_fit(std::int64_t block) {
  // Never destroyed, like the fits it points to: they stay reachable to exit.
  static auto* fits = new std::map<std::int64_t, StreamedFit*>;
  // A reference into the map, filled only at the very end. If anything in between throws, the slot
  // stays null and the next caller starts over instead of getting a half-made fit.
  StreamedFit*& slot = (*fits)[block];
  if (slot == nullptr) {
    testing::ScopedEnv threads("ZORVKIT_NATIVE_STREAM_PREP_THREADS", "4");
    auto* f = new StreamedFit;
    f->c = zarr_compressor(block, f->log);
    f->untrained = f->c->compute_quality_metrics();
    // Remembers how much had been logged so far, so that fit_output holds just what fit() itself
    // wrote.
    const std::size_t before = f->log.str().size();
    f->result = f->c->fit(e2e_fit());
    f->fit_output = f->log.str().substr(before);
    f->trained = f->c->compute_quality_metrics();
    slot = f;
  }
  return *slot;
}

TEST(StreamingFitSlow, TrainsAZarrStoreFromTurningPools) {
  for (const std::int64_t block : {1, 2}) {
    SCOPED_TRACE(block);
    StreamedFit& f = streamed_fit(block);
    EXPECT_TRUE(f.result) << f.log.str();
    EXPECT_NE(f.fit_output.find("Native Streaming Start: backend=native_cpu, steps=2005, "
                                "batch=256, pool reuse=16 passes\n"),
              std::string::npos)
        << f.fit_output;
    EXPECT_EQ(f.c->model->step(), 2005);
    ASSERT_FALSE(f.trained.is_null());
    EXPECT_EQ(f.trained["source"], "streaming-sampled(24 frames)");
    // Counts pixels and not cells, so both block sizes expect the same 28800.
    EXPECT_EQ(f.trained["n_valid"], 24 * 40 * 30);
    for (std::size_t b = 0; b < f.trained["bands"].size(); ++b) {
      const double before = f.untrained["bands"][b]["rmse"].get<double>();
      const double after = f.trained["bands"][b]["rmse"].get<double>();
      // The mean squared error must fall to a tenth or less, which means the rmse by a factor of
      // about 3.16: from 30 it would have to reach 9.48.
      EXPECT_LE(10.0 * after * after, before * before) << before << " -> " << after;
    }
  }
}

// The shared fit gathered with 4 threads and this one uses 1. The weights are compared without a
// tolerance, so both the drawn batches and the order of their rows must not depend on how the
// gather is split.
TEST(StreamingFitSlow, RepeatedRunsGiveTheSameWeightsWhateverTheGatherThreads) {
  StreamedFit& shared = streamed_fit(1);
  testing::ScopedEnv threads("ZORVKIT_NATIVE_STREAM_PREP_THREADS", "1");
  std::ostringstream out;
  auto again = zarr_compressor(1, out);
  ASSERT_TRUE(again->fit(e2e_fit()));
  EXPECT_EQ(again->model->weights(), shared.c->model->weights());
}

TEST(StreamingFitSlow, SavedContainersCarryTheStreamingRecord) {
  StreamedFit& f = streamed_fit(1);
  testing::TempDir dir;
  f.c->save_zorv(dir / "streamed.zorv");
  reader::ZORVReader r("native_cpu");
  r.load(dir / "streamed.zorv");
  // The label comes from the streamed pass, so finding it in the reloaded metadata shows that the
  // record survived being written and read.
  EXPECT_EQ(r.chunk_meta().extras["quality_metrics"]["source"], "streaming-sampled(24 frames)");
}

// With a residual track the rectified container holds every value of the
// store within the threshold.
TEST(StreamingFitSlow, RectifiedContainerDecodesWithinTheThreshold) {
  StreamedFit& f = streamed_fit(1);
  testing::TempDir dir;
  SaveOptions options;
  options.save_residuals = true;
  options.residual_threshold = 0.5;
  f.c->save_zorv(dir / "streamed.zorv", options);
  // The save writes a second file next to the named one, with "-rectified" added to the stem. The
  // test stops here if it is missing, since the rest reads that file.
  ASSERT_TRUE(std::filesystem::exists(dir / "streamed-rectified.zorv")) << f.log.str();
  reader::ZORVReader r("native_cpu");
  r.load(dir / "streamed-rectified.zorv");
  ASSERT_EQ(r.frames(), 30);
  ASSERT_EQ(r.height(), 30);
  ASSERT_EQ(r.width(), 40);
  // The store's values: normalised frames times the valid range's width.
  std::vector<std::int64_t> all(30);
  for (std::int64_t t = 0; t < 30; ++t) all[static_cast<std::size_t>(t)] = t;
  const core::HostArray frames = f.c->streaming_source->read_timesteps(all);
  const auto stored = frames.astype(core::DType::f32);
  const auto v = stored.span<const float>();
  double worst = 0.0;
  for (std::int64_t row = 0; row < 30; ++row) {
    for (std::int64_t col = 0; col < 40; ++col) {
      // Gives one pixel over time, so got[t] lines up with frame t, while the source's values run
      // frame by frame. For t = 1, row 2, column 3 the index is (30 + 2) * 40 + 3 = 1283.
      const core::HostArray series = r.reconstruct_pixel_series(row, col, true);
      const auto got = series.span<const float>();
      for (std::size_t t = 0; t < 30; ++t) {
        const double expected =
            double(v[(t * 30 + static_cast<std::size_t>(row)) * 40 + static_cast<std::size_t>(col)]) *
            (100.0 + 1e-6);
        worst = std::max(worst, std::fabs(double(got[t]) - expected));
      }
    }
  }
  // One bound on the largest error covers all 30 * 30 * 40 = 36000 values.
  EXPECT_LT(worst, 0.5);
}

// Without nodata the streamed pass measures what the in-memory pass
// measures on the same cube held in memory (untrained models of one seed).
TEST(StreamingQuality, EqualsTheInMemoryPassWithoutNodata) {
  std::ostringstream out;
  auto streamed = zarr_compressor(1, out);
  auto in_memory = zarr_compressor(1, out, false);
  // Neither compressor is fitted. The models start from the same weights, so a difference in the
  // records can come only from the way the two passes read and sum the data.
  const core::Json a = streamed->compute_quality_metrics(5);
  const core::Json b = in_memory->compute_quality_metrics(5);
  ASSERT_FALSE(a.is_null());
  ASSERT_FALSE(b.is_null());
  EXPECT_EQ(a["n_valid"], b["n_valid"]);
  for (const char* key : {"rmse", "mae", "max"}) {
    const double x = a["bands"][0][key].get<double>(), y = b["bands"][0][key].get<double>();
    // The tolerance is relative to the in-memory value, so a metric of exactly 0 there would have
    // to be matched exactly.
    EXPECT_NEAR(x, y, 1e-12 * std::fabs(y)) << key;
  }
}

}  // namespace
}  // namespace zorvkit::encoder
