/*
 * Drives the prefetch pipeline and the step loop with a fake gather that writes sample indices
 * into the targets, so each batch can be compared with an order computed independently. Data flows
 * from the gather on the producer thread through a leased pair into plain vectors, or into a fake
 * train step that returns a constant loss. The pipeline tests replay the fixed seed, force errors,
 * and stop the producer while it waits. The step loop tests check the learning rate, loss reads,
 * sampler refreshes and shutdown by counting steps. The fake gather and captured counters are
 * declared before the prefetcher that uses them, because the producer touches them until it is
 * joined.
 */
#include "zorvkit/encoder/host_batches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/sampling.hpp"
#include "zorvkit/encoder/training_schedule.hpp"

namespace zorvkit::encoder::host_batches {
namespace {

// A stand-in gather: row i of a batch gets coords (position, sample, batch
// number) and one target equal to the sample index, so a test reads back
// exactly which samples each batch held.
struct StandIn {
  // Atomic because the producer increments it while a test may be polling it from its own thread.
  std::atomic<int> fills{0};
  // Numbers start at 0, so the default of -1 matches no fill.
  int fail_at = -1;  // the fill with this number throws
  std::vector<std::int64_t> valid_positions;
  // Carries the samples from select to the fill that follows it; it needs no lock because both run
  // on the producer thread.
  std::vector<std::int64_t> selected;

  // The callbacks capture this, so the object must stay in place and outlive the prefetcher given
  // the source.
  BatchSource source() {
    BatchSource s;
    s.select = [this](std::span<const std::uint64_t> positions) {
      selected.clear();
      for (std::uint64_t p : positions) selected.push_back(valid_positions.at(p));
    };
    s.fill = [this](BatchBuffers& pair) {
      // The number is taken before the failure test, so a fill that throws is counted too.
      const int n = fills++;
      if (n == fail_at) throw core::RuntimeError("gather failed");
      auto coords = pair.coords.span<float>();
      auto targets = pair.targets.span<float>();
      for (std::size_t i = 0; i < selected.size(); ++i) {
        coords[3 * i] = static_cast<float>(selected[i]);
        coords[3 * i + 2] = static_cast<float>(n);
        targets[i] = static_cast<float>(selected[i]);
      }
    };
    // Returns four positions to match the batch size of 4, and ignores both generator and sampler.
    s.draw = [](core::Random&, const Sampler&) { return std::vector<std::int64_t>(4, 0); };
    return s;
  }
};

std::vector<std::int64_t> ascending(std::int64_t n, std::int64_t step = 1) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i * step;
  return v;
}

// Copies the targets out, so the result stays valid after the lease returns its pair for
// refilling. The small integer samples used here survive the trip through float exactly.
std::vector<std::int64_t> samples_of(const BatchBuffers& pair) {
  std::vector<std::int64_t> out;
  auto targets = pair.targets.span<const float>();
  for (float t : targets) out.push_back(static_cast<std::int64_t>(t));
  return out;
}

TEST(BatchPrefetcher, DeliversEveryBatchOfEveryPassThenTheEnd) {
  StandIn gather;
  gather.valid_positions = ascending(10, 7);  // samples 0, 7, 14, ...
  const std::int64_t total = 7;               // two full passes and one batch
  // The plan is 7 steps, 3 steps a pass and 10 valid samples. Three batches of 4 give 12 places
  // for 10 samples, so a full pass must repeat two.
  BatchPrefetcher prefetcher({total, 3, 10}, allocate_buffers(3, 4, 1, core::DType::f32),
                             gather.source());
  // Each lease ends with its loop turn, which is how 3 pairs can carry 7 batches.
  std::vector<std::vector<std::int64_t>> batches;
  while (auto lease = prefetcher.take()) batches.push_back(samples_of(lease->buffers()));
  ASSERT_EQ(batches.size(), static_cast<std::size_t>(total));

  // The same seed and rules give the expected order: per pass a stride and
  // offset, positions 0..11 of which 10 and 11 repeat the pass's first two.
  core::Random rng(kBatchOrderSeed);
  for (std::int64_t pass = 0; pass < 3; ++pass) {
    // Must be drawn once per pass and in pass order, since each draw advances the generator that
    // has to stay in step with the producer's.
    const training::PassOrder order = training::draw_pass_order(rng, 10);
    std::vector<std::int64_t> seen;
    // The bound on the total cuts the third pass to one batch: 2 * 3 + 0 = 6 is below 7, but 6 + 1
    // is not.
    for (std::int64_t local = 0; local < 3 && pass * 3 + local < total; ++local) {
      std::vector<std::uint64_t> pos(4);
      training::pass_positions(order, static_cast<std::uint64_t>(local), 10, pos);
      const auto& batch = batches[static_cast<std::size_t>(pass * 3 + local)];
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batch[i], 7 * static_cast<std::int64_t>(pos[i])) << pass << " " << local;
      }
      seen.insert(seen.end(), batch.begin(), batch.end());
    }
    // The last pass holds only 4 samples, so reading from index 10 is valid just for the two full
    // passes.
    if (pass < 2) {
      EXPECT_EQ(std::vector<std::int64_t>(seen.begin() + 10, seen.end()),
                std::vector<std::int64_t>(seen.begin(), seen.begin() + 2));
      // With the two repeats dropped, the sorted rest must equal the full sample list, which
      // proves that no sample was missed or doubled.
      seen.resize(10);
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, ascending(10, 7)) << "pass " << pass;
    }
  }
  // After the end marker the producer is done and every pair is free.
  prefetcher.shutdown();
  EXPECT_EQ(prefetcher.free_count(), 3u);
}

TEST(BatchPrefetcher, FusedGatherFillsTheSameBatchesAsTheArrayPath) {
  StandIn array_gather;
  array_gather.valid_positions = ascending(13, 3);
  std::vector<std::vector<std::int64_t>> expected;
  {
    BatchPrefetcher p({9, 3, 13}, allocate_buffers(2, 5, 1, core::DType::f32),
                      array_gather.source());
    while (auto lease = p.take()) expected.push_back(samples_of(lease->buffers()));
  }
  // Select, fill and draw stay empty: a source with the fused callback is accepted without them.
  BatchSource fused;
  fused.fused_fill = [](std::uint64_t start, std::uint64_t stride, std::uint64_t offset,
                        BatchBuffers& pair) {
    auto targets = pair.targets.span<float>();
    for (std::uint64_t i = 0; i < targets.size(); ++i) {
      // Wrapping needs no special case, because 13 * stride is 0 modulo 13. In the last batch
      // start is 10, so i = 3 reaches pass position 13 and gives the same k as position 0.
      const std::uint64_t k = (offset + (start + i) * stride) % 13;
      targets[i] = static_cast<float>(3 * k);
    }
  };
  std::vector<std::vector<std::int64_t>> got;
  BatchPrefetcher p({9, 3, 13}, allocate_buffers(2, 5, 1, core::DType::f32), std::move(fused));
  while (auto lease = p.take()) got.push_back(samples_of(lease->buffers()));
  EXPECT_EQ(got, expected);
}

TEST(BatchPrefetcher, ErrorArrivesAfterTheBatchesBeforeIt) {
  StandIn gather;
  gather.valid_positions = ascending(100);
  // Fills 0 and 1 succeed and the third one throws, so exactly two good batches precede the error.
  gather.fail_at = 2;
  BatchPrefetcher prefetcher({50, 25, 100}, allocate_buffers(3, 4, 1, core::DType::f32),
                             gather.source());
  // The temporary lease dies at the end of the statement, so its pair goes straight back to the
  // free queue.
  EXPECT_TRUE(prefetcher.take().has_value());
  EXPECT_TRUE(prefetcher.take().has_value());
  try {
    (void)prefetcher.take();
    ADD_FAILURE() << "the producer's error was not raised";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "gather failed");
  }
  EXPECT_FALSE(prefetcher.take().has_value());  // the end marker follows the error
}

TEST(BatchPrefetcher, StopEndsAProducerWaitingForAPair) {
  StandIn gather;
  gather.valid_positions = ascending(100);
  // A million steps keep the producer from finishing by itself, so only the stop can end it.
  BatchPrefetcher prefetcher({1000000, 25, 100}, allocate_buffers(2, 4, 1, core::DType::f32),
                             gather.source());
  // Hold both pairs: the producer waits for a free pair.
  std::optional<BatchLease> a = prefetcher.take(), b = prefetcher.take();
  ASSERT_TRUE(a && b);
  prefetcher.shutdown();  // joins: returns only because the producer saw the stop
  // With both pairs leased there was nothing to fill a third time.
  EXPECT_EQ(gather.fills.load(), 2);
  // Releasing a lease after shutdown still works, because the lease shares ownership of the state
  // that holds the queues.
  a.reset();
  b.reset();
  EXPECT_EQ(prefetcher.free_count(), 2u);
}

TEST(BatchPrefetcher, StopEndsAProducerWithAFullQueue) {
  StandIn gather;
  gather.valid_positions = ascending(100);
  {
    BatchPrefetcher prefetcher({1000000, 25, 100}, allocate_buffers(2, 4, 1, core::DType::f32),
                               gather.source());
    while (gather.fills.load() < 2) std::this_thread::yield();
  }  // the destructor stops and joins the producer, which waits for a pair
  // Nothing was taken, so both pairs stayed queued and no third fill could begin. The producer is
  // joined by now, so the count is final.
  EXPECT_EQ(gather.fills.load(), 2);
}

TEST(BatchPrefetcher, RefusesBadSetups) {
  StandIn gather;
  gather.valid_positions = ascending(10);
  EXPECT_THROW(BatchPrefetcher({5, 3, 10}, allocate_buffers(1, 4, 1, core::DType::f32),
                               gather.source()),
               core::ValueError);
  EXPECT_THROW(BatchPrefetcher({5, 3, 10}, allocate_buffers(2, 4, 1, core::DType::f32),
                               BatchSource{}),
               core::ValueError);
  // Here the allocation itself refuses the type, before a prefetcher is involved.
  EXPECT_THROW(allocate_buffers(2, 4, 1, core::DType::f64), core::ValueError);
}

// Other settings keep their defaults: early stop is on, importance is off and the base rate is
// 0.01.
StepLoopSettings loop_settings(std::int64_t total, std::int64_t per_epoch) {
  StepLoopSettings s;
  s.total_steps = total;
  s.reporting_steps_per_epoch = per_epoch;
  return s;
}

TEST(StepLoop, ScheduleCadenceAndEarlyStop) {
  StandIn gather;
  gather.valid_positions = ascending(100);
  BatchPrefetcher prefetcher({2005, 25, 100}, allocate_buffers(3, 4, 1, core::DType::f32),
                             gather.source());
  std::vector<double> lrs;
  std::vector<std::int64_t> reads;
  std::int64_t calls = 0;
  const TrainStep step = [&](const BatchBuffers&, double lr, bool read_loss) {
    // Counted before the read is recorded, so the entries of reads are step numbers starting at 1.
    ++calls;
    lrs.push_back(lr);
    if (read_loss) reads.push_back(calls);
    return std::optional<double>(1.0);  // never improves
  };
  std::ostringstream bar_text;
  core::ProgressBar bar("Training native_cpu", 2005, bar_text);
  // 20 steps an epoch, defaults warm-up 5 and patience 10: stops after
  // epoch 14, step 280.
  const std::int64_t done =
      run_step_loop(loop_settings(2005, 20), prefetcher, step, nullptr, bar);
  EXPECT_EQ(done, 280);
  EXPECT_EQ(bar.count(), 280);
  EXPECT_EQ(lrs.front(), 0.01);
  // The schedule takes the number of steps already completed, so the second step uses index 1.
  EXPECT_EQ(lrs[1], training::cosine_learning_rate(0.01, 1, 2005));
  // One read per epoch of 20 steps: 280 / 20 = 14, the fifth of them at step 100.
  EXPECT_EQ(reads.size(), 14u);
  EXPECT_EQ(reads[0], 20);
  EXPECT_EQ(reads[4], 100);
  EXPECT_NE(bar_text.str().find("loss=1.00e+00"), std::string::npos) << bar_text.str();
  EXPECT_NE(bar_text.str().find("lr="), std::string::npos);
}

TEST(StepLoop, RunsEveryStepWithoutEarlyStopAndShowsTheRelativeError) {
  StandIn gather;
  gather.valid_positions = ascending(100);
  BatchPrefetcher prefetcher({2005, 25, 100}, allocate_buffers(2, 4, 1, core::DType::f32),
                             gather.source());
  StepLoopSettings s = loop_settings(2005, 20);
  // The loss is constant, so with early stop left on the run would end long before step 2005.
  s.early_stop = false;
  s.rrmse_scale = 0.25;
  const TrainStep step = [](const BatchBuffers&, double, bool) {
    return std::optional<double>(0.04);
  };
  std::ostringstream bar_text;
  core::ProgressBar bar("Training native_cpu", 2005, bar_text);
  // 2005 is not a multiple of 20, so this also covers the five steps after the last whole epoch.
  EXPECT_EQ(run_step_loop(s, prefetcher, step, nullptr, bar), 2005);
  // 100 * sqrt(0.04 * 0.25) = 10.00%
  EXPECT_NE(bar_text.str().find("rrmse=10.00%"), std::string::npos) << bar_text.str();
}

TEST(StepLoop, ImportanceRefreshesAtWarmupThenEveryRefresh) {
  StandIn gather;
  gather.valid_positions = ascending(100);
  BatchSource source = gather.source();
  // Atomic because draw runs on the producer thread.
  std::atomic<int> draws{0};
  source.draw = [&](core::Random& rng, const Sampler&) {
    ++draws;
    std::vector<std::int64_t> out(4);
    // Positions must lie in [0, 100), the valid count of the plan.
    for (auto& v : out) v = rng.integers(0, 100);
    return out;
  };
  BatchPrefetcher prefetcher({2005, 25, 100}, allocate_buffers(2, 4, 1, core::DType::f32),
                             std::move(source));
  StepLoopSettings s = loop_settings(2005, 20);
  s.early_stop = false;
  s.importance_on = true;
  s.importance_warmup_steps = 200;
  s.importance_refresh_steps = 500;
  std::vector<std::int64_t> built_at;
  std::int64_t completed = 0;
  const TrainStep step = [&](const BatchBuffers&, double, bool) {
    ++completed;
    return std::optional<double>(1.0);
  };
  const BuildSampler build = [&] {
    // Records how many steps had finished when the sampler was built.
    built_at.push_back(completed);
    // The stand-in draw never reads the sampler: an empty record will do.
    return std::make_shared<const Sampler>();
  };
  std::ostringstream bar_text;
  core::ProgressBar bar("Training native_cpu", 2005, bar_text);
  EXPECT_EQ(run_step_loop(s, prefetcher, step, build, bar), 2005);
  // The first build comes at 200 and the others 500 apart; the next would fall at 2200, past the
  // end.
  EXPECT_EQ(built_at, (std::vector<std::int64_t>{200, 700, 1200, 1700}));
  // Batches after the first publication are weighted draws.
  EXPECT_GT(draws.load(), 1700);
}

TEST(StepLoop, FailingStepReturnsItsPairAndStopsTheProducer) {
  StandIn gather;
  gather.valid_positions = ascending(8);
  // Two steps for two pairs: once both are filled the producer has no batch left to make, so it
  // cannot grab the pair the failed step gives back.
  BatchPrefetcher prefetcher({2, 2, 8}, allocate_buffers(2, 4, 1, core::DType::f32),
                             gather.source());
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to TrainStep.
  const TrainStep step = [&](const BatchBuffers&, double, bool) -> std::optional<double> {
    // Wait until the producer holds the other pair, so the count is exact.
    while (prefetcher.free_count() != 0) std::this_thread::yield();
    throw core::RuntimeError("step failed");
  };
  std::ostringstream bar_text;
  core::ProgressBar bar("Training native_cpu", 2, bar_text);
  EXPECT_THROW(run_step_loop(loop_settings(2, 1), prefetcher, step, nullptr, bar),
               core::RuntimeError);
  EXPECT_EQ(prefetcher.free_count(), 1u);  // the failed step's pair; the other is queued
  EXPECT_FALSE(bar_text.str().empty());    // the bar was closed
}

}  // namespace
}  // namespace zorvkit::encoder::host_batches
