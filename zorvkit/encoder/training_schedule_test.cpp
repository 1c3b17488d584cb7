/*
 * Pins the training schedule to numbers worked out by hand: step budget, cosine rate, loss
 * read-back cadence, early stopping, pass order and the admission of resident pools. Several tests
 * walk a table of rows and print the row's name or inputs on failure. The tracker cases depend on
 * the order of their calls, since the average, the best value and the stale count carry over from
 * one update to the next. The pass-order draws likewise advance the state of a seeded generator,
 * so equal seeds are compared draw by draw.
 */
#include "zorvkit/encoder/training_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/random.hpp"

namespace zorvkit::encoder::training {
namespace {

TEST(StepBudget, Rows) {
  struct Row {
    std::int64_t valid, batch, epochs, per_pass, total, per_epoch;
  };
  // In the second row 10,000,000 / 262,144 is 38.1, so 39 steps a pass, 3,900 in all and 39 an
  // epoch. The third gives 20 * 100 = 2,000, which the minimum lifts to 2,005, and 2,005 div 100
  // is 20 again. With one epoch, as in the fourth, the whole raised total is that epoch.
  const std::vector<Row> rows = {
      {1000, 524288, 100, 1, 2005, 20},
      {10000000, 262144, 100, 39, 3900, 39},
      {1000, 50, 100, 20, 2005, 20},
      {100, 524288, 1, 1, 2005, 2005},
      {10, 4, 1000, 3, 3000, 3},
  };
  for (const Row& r : rows) {
    const StepBudget b = step_budget(r.valid, r.batch, r.epochs);
    EXPECT_EQ(b.sampling_steps_per_pass, r.per_pass) << r.valid << " " << r.batch;
    EXPECT_EQ(b.total_steps, r.total) << r.valid << " " << r.batch;
    EXPECT_EQ(b.reporting_steps_per_epoch, r.per_epoch) << r.valid << " " << r.batch;
  }
  // The product 2^40 * 2^40 is 2^80, past 64 bits, so the budget has to throw instead of wrapping.
  testing::expect_error<core::OverflowError>(
      [] { step_budget(std::int64_t{1} << 40, 1, std::int64_t{1} << 40); });
}

TEST(CosineLearningRate, EndpointsMidpointAndConstantFloor) {
  EXPECT_EQ(cosine_learning_rate(0.01, 0, 2005), 0.01);
  // Half way the cosine is 0, which leaves 0.0001 + 0.0099 * 0.5 = 0.00505. The tolerance absorbs
  // the rounding of cos(pi / 2).
  EXPECT_NEAR(cosine_learning_rate(0.01, 1000, 2000), 0.00505, 1e-15);
  // The last index is total - 1, so progress ends at 2004/2005 and the rate stays about 6e-9 above
  // the floor.
  const double last = cosine_learning_rate(0.01, 2004, 2005);
  EXPECT_NEAR(last, 0.000100006, 1e-9);
  EXPECT_GT(last, 0.0001);
  // A rate below 0.0001 is its own floor, so lr - eta_min is 0 and the schedule is flat.
  for (std::int64_t s : {0, 700, 2004}) EXPECT_EQ(cosine_learning_rate(5e-5, s, 2005), 5e-5);
  EXPECT_EQ(eta_min(0.01), 0.0001);
}

TEST(ReadLossCadence, EpochEndsHundredsAndTheLastStep) {
  // 2005 steps of 100 epochs: 20 steps an epoch.
  std::vector<std::int64_t> read;
  std::vector<std::int64_t> postfix;
  for (std::int64_t n = 1; n <= 2005; ++n) {
    // With 20-step epochs the hundreds are epoch ends too and add no reads of their own: 2000 / 20
    // = 100 reads, plus the final step.
    if (read_loss_due(n, 20, 2005)) read.push_back(n);
    if (postfix_due(n)) postfix.push_back(n);
  }
  ASSERT_EQ(read.size(), 101u);  // 20, 40, ..., 2000, then 2005
  EXPECT_EQ(read[0], 20);
  EXPECT_EQ(read[4], 100);
  EXPECT_EQ(read[99], 2000);
  EXPECT_EQ(read.back(), 2005);
  // The postfix goes by hundreds alone, so step 2005 gets a loss read but no refresh.
  ASSERT_EQ(postfix.size(), 20u);
  EXPECT_EQ(postfix.front(), 100);
  EXPECT_EQ(postfix.back(), 2000);
  // An epoch of 39 steps: every 100th step is read although it ends none.
  EXPECT_TRUE(read_loss_due(100, 39, 3900));
  // 78 is 2 * 39, an epoch end; 77 is neither that, nor a hundred, nor the last step.
  EXPECT_TRUE(read_loss_due(78, 39, 3900));
  EXPECT_FALSE(read_loss_due(77, 39, 3900));
}

TEST(EarlyStopTracker, StopsAtEpoch14WithTheDefaults) {
  // Patience 10, warm-up 5: a loss that never improves after epoch 1 counts
  // epochs 5 to 14 and stops at the end of epoch 14.
  EarlyStopTracker tracker(10, 0.0001, 5, 0.3);
  std::int64_t stopped_at = 0;
  for (std::int64_t epoch = 1; epoch <= 100 && stopped_at == 0; ++epoch) {
    if (tracker.update(epoch, 1.0)) stopped_at = epoch;
  }
  EXPECT_EQ(stopped_at, 14);
}

TEST(EarlyStopTracker, ImprovementResetsAndWarmupDoesNotCount) {
  EarlyStopTracker tracker(2, 0.0, 3, 1.0);  // alpha 1: the average is the mean
  EXPECT_FALSE(tracker.update(1, 1.0));      // first epoch improves on +inf
  EXPECT_FALSE(tracker.update(2, 2.0));      // before warm-up: not counted
  EXPECT_EQ(tracker.stale_epochs(), 0);
  // Epoch 3 is the first one judged, because warm-up means epoch < 3, so this miss against the
  // best of 1.0 counts at once.
  EXPECT_FALSE(tracker.update(3, 2.0));
  EXPECT_EQ(tracker.stale_epochs(), 1);
  EXPECT_FALSE(tracker.update(4, 0.5));  // improvement resets
  EXPECT_EQ(tracker.stale_epochs(), 0);
  EXPECT_EQ(tracker.best_loss(), 0.5);
  EXPECT_FALSE(tracker.update(5, 0.5));  // equal is no improvement
  EXPECT_TRUE(tracker.update(6, 0.5));

  // The moving average: 0.3 * new + 0.7 * old.
  EarlyStopTracker ema(10, 0.0, 1, 0.3);
  ema.update(1, 1.0);
  ema.update(2, 2.0);
  EXPECT_DOUBLE_EQ(*ema.ema_loss(), 0.3 * 2.0 + 0.7 * 1.0);

  // A relative margin of 1 or more never improves, not even the first epoch.
  EarlyStopTracker never(1, 1.0, 1, 0.3);
  // The bar is best * (1 - 1): infinity times 0 is NaN, and no value compares below NaN. Epoch 1
  // is already judged here, so it uses up the patience of 1.
  EXPECT_TRUE(never.update(1, 1.0));
}

TEST(EarlyStopTracker, FollowingWarmupRule) {
  // Each case: settings, epoch means from epoch 1 (the last repeats), and
  // the epoch of the stop (0: none within 60 epochs).
  struct Case {
    const char* name;
    std::int64_t patience;
    double delta;
    std::int64_t warmup;
    double alpha;
    std::vector<double> means;
    std::int64_t stop;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the flat loss, epochs 20 to 27 are the eight misses of patience 8. With alpha 0 the
  // average stays at 4.0, so epochs 2 and 3 miss although the means fall. One NaN mean turns the
  // later averages into NaN too, so epochs 2 and 3 miss there as well.
  const Case cases[] = {
      {"defaults, flat loss", 8, 0.005, 20, 0.3, {1.0}, 27},
      {"warm-up 0: epoch 1 improves on +inf", 2, 0.005, 0, 0.3, {1.0}, 3},
      {"alpha 1 follows the means", 2, 0.005, 1, 1.0, {4.0, 2.0, 1.0, 0.5, 0.5}, 6},
      {"alpha 0 keeps the first mean", 2, 0.005, 1, 0.0, {4.0, 2.0, 1.0, 0.5}, 3},
      {"margin 0: any decrease improves", 1, 0.0, 1, 1.0, {4.0, 3.9999, 3.9998, 3.9998}, 4},
      {"patience 0 stops at the first miss", 0, 0.005, 3, 1.0, {1.0}, 3},
      {"NaN never improves", 2, 0.005, 1, 0.3, {1.0, nan}, 3},
  };
  for (const Case& c : cases) {
    EarlyStopTracker tracker(c.patience, c.delta, c.warmup, c.alpha, WarmupRule::kFollow);
    std::int64_t stopped = 0;
    for (std::int64_t epoch = 1; epoch <= 60 && stopped == 0; ++epoch) {
      // Past the end of the list the last mean repeats, so a list of one element is a flat loss.
      const auto i = std::min<std::size_t>(static_cast<std::size_t>(epoch - 1), c.means.size() - 1);
      if (tracker.update(epoch, c.means[i])) stopped = epoch;
    }
    EXPECT_EQ(stopped, c.stop) << c.name;
  }

  // During warm-up the best value follows a drop smaller than the margin;
  // the native rule keeps the old best. A NaN average leaves it alone.
  EarlyStopTracker follow(8, 0.5, 5, 1.0, WarmupRule::kFollow);
  EarlyStopTracker margin(8, 0.5, 5, 1.0);
  // Epoch number 1 is passed each time to keep both trackers inside the warm-up. The drop to 0.9
  // does not reach the margin's bar of 1.0 * (1 - 0.5) = 0.5, so only the following rule takes it.
  for (double mean : {1.0, 0.9, nan}) {
    follow.update(1, mean);
    margin.update(1, mean);
  }
  EXPECT_EQ(follow.best_loss(), 0.9);
  EXPECT_EQ(margin.best_loss(), 1.0);
  EXPECT_EQ(follow.stale_epochs(), 0);
}

TEST(PassOrder, StrideRule) {
  const std::vector<std::uint64_t> draws = {2, 3, 4, 5, 6, 7, 8, 9};
  // 4 and 6 share the factor 2 with 10, and 5 shares the factor 5, so all three climb to 7; 8
  // climbs to 9.
  const std::vector<std::uint64_t> strides = {3, 3, 7, 7, 7, 7, 9, 9};
  for (std::size_t i = 0; i < draws.size(); ++i) {
    EXPECT_EQ(coprime_stride(draws[i], 10), strides[i]) << draws[i];
  }
  EXPECT_EQ(coprime_stride(2, 4), 3u);
  EXPECT_EQ(coprime_stride(1, 4), 1u);
}

TEST(PassOrder, BatchesOfAPassCoverEverySampleThenRepeatTheFirst) {
  const PassOrder order{3, 5};
  std::vector<std::vector<std::uint64_t>> batches(3, std::vector<std::uint64_t>(4));
  // Step 1 starts at position 4: (5 + 4 * 3) mod 10 = 7. Three batches have 12 slots for 10
  // samples, so positions 10 and 11 come round to the first two samples, 5 and 8.
  for (std::uint64_t step = 0; step < 3; ++step) pass_positions(order, step, 10, batches[step]);
  EXPECT_EQ(batches[0], (std::vector<std::uint64_t>{5, 8, 1, 4}));
  EXPECT_EQ(batches[1], (std::vector<std::uint64_t>{7, 0, 3, 6}));
  EXPECT_EQ(batches[2], (std::vector<std::uint64_t>{9, 2, 5, 8}));

  // Wrapping products still stay below the count.
  std::vector<std::uint64_t> wrapped(8);
  // The batch is 8, so step * batch is 2^65 and wraps to 0, while the stride of 2^64 - 3 makes the
  // later products wrap.
  pass_positions({std::numeric_limits<std::uint64_t>::max() - 2, 7}, 1ull << 62, 11, wrapped);
  for (std::uint64_t p : wrapped) EXPECT_LT(p, 11u);
}

TEST(PassOrder, DrawsFollowTheRulesForSmallAndLargeCounts) {
  core::Random rng(42);
  for (int i = 0; i < 200; ++i) {
    const PassOrder one = draw_pass_order(rng, 1);
    EXPECT_EQ(one.stride, 1u);
    EXPECT_EQ(one.offset, 0u);
    const PassOrder two = draw_pass_order(rng, 2);
    EXPECT_EQ(two.stride, 1u);
    EXPECT_LT(two.offset, 2u);
    const PassOrder ten = draw_pass_order(rng, 10);
    // Draws run from 10 div 4 = 2 up to 9, and raising them to a coprime value leaves 3, 7 or 9; a
    // stride of 1 cannot come up.
    EXPECT_TRUE(ten.stride == 3 || ten.stride == 7 || ten.stride == 9) << ten.stride;
    EXPECT_LT(ten.offset, 10u);
  }
  // The same seed gives the same orders.
  core::Random a(42), b(42);
  for (int i = 0; i < 10; ++i) {
    const PassOrder x = draw_pass_order(a, 1000003), y = draw_pass_order(b, 1000003);
    EXPECT_EQ(x.stride, y.stride);
    EXPECT_EQ(x.offset, y.offset);
  }
}

TEST(ResidentPools, WorkedExample) {
  ResidentPoolInputs in;
  in.storage_limit_bytes = 4294967296;
  in.outputs = 4;
  in.valid_count = 100000000;
  in.mask_count = 100000000;
  in.time_bytes = 365 * 4;
  in.batch_size = 262144;
  ResidentPoolPlan plan = plan_resident_pools(in);
  // The MB cap decides: 1536 * 1,048,576 is below 0.75 * 4,294,967,296 = 3,221,225,472. A sample
  // takes 4 + 4 * 4 + 8 = 28 bytes.
  EXPECT_EQ(plan.pool_limit, 1610612736);
  EXPECT_EQ(plan.bytes_per_sample, 28);
  EXPECT_EQ(plan.resident_capacity, 57409536);  // 57521883 cut to 219 batches
  EXPECT_EQ(plan.persistent_bytes, 2800001460);
  EXPECT_FALSE(plan.rotate_pools);
  EXPECT_TRUE(plan.admitted);

  in.valid_count = 400000000;
  in.mask_count = 400000000;
  plan = plan_resident_pools(in);
  EXPECT_EQ(plan.persistent_bytes, 11200001460);
  // The total now exceeds the default 8192 MB, which is 8,589,934,592 bytes; the first plan's
  // 2,800,001,460 did not.
  EXPECT_TRUE(plan.rotate_pools);
  EXPECT_TRUE(plan.admitted);  // rotation never refuses

  in.storage_limit_bytes = 0;  // no limit reported: refused, over budget
  plan = plan_resident_pools(in);
  EXPECT_FALSE(plan.admitted);
  EXPECT_EQ(plan.resident_capacity, 0);
  EXPECT_EQ(plan.refusal, ResidentRefusal::kOverBudget);
}

TEST(ResidentPools, AdmissionEdges) {
  ResidentPoolInputs base;
  base.storage_limit_bytes = 4294967296;
  base.outputs = 1;  // 16 bytes a sample
  base.batch_size = 256;

  struct Case {
    const char* what;
    std::int64_t valid;
    std::uint64_t mask;
    double fraction;
    double persistent_mb;
    bool admitted;
    std::int64_t capacity;
    ResidentRefusal refusal;
  };
  const double big = 8192;
  // The fractions are built from sample counts: 640 * 16 bytes make a pool of 640 samples, 2.5
  // batches of 256. A pool of 100 holds no whole batch and is refused with its capacity uncut. A
  // fraction of -0.5 gives -2,147,483,648 div 16 = -134,217,728. In the last row 16,000 bytes of
  // data exceed 0.001 MB, so the budget is the reason expected although the mask is too large as
  // well.
  const std::vector<Case> cases = {
      {"all fit: capacity kept", 1000, 1000, 0.75, big, true, 1000, ResidentRefusal::kNone},
      {"two and a half batches become two", 10000, 10000, 640.0 * 16 / 4294967296, big, true, 512,
       ResidentRefusal::kNone},
      {"pool below one batch, data within budget", 10000, 10000, 100.0 * 16 / 4294967296, big,
       false, 100, ResidentRefusal::kNone},
      {"negative fraction", 1000, 1000, -0.5, big, false, -134217728, ResidentRefusal::kNone},
      {"mask of 2^32 - 1 admitted", 1000, 4294967295ull, 0.75, big, true, 1000,
       ResidentRefusal::kNone},
      {"one more refused for the index width", 1000, 4294967296ull, 0.75, big, false, 1000,
       ResidentRefusal::kIndexWidth},
      {"budget line wins over the index width", 1000, 4294967296ull, 0.0, 0.001, false, 0,
       ResidentRefusal::kOverBudget},
  };
  for (const Case& c : cases) {
    ResidentPoolInputs in = base;
    in.valid_count = c.valid;
    in.mask_count = c.mask;
    in.limit_fraction = c.fraction;
    in.persistent_max_mb = c.persistent_mb;
    const ResidentPoolPlan plan = plan_resident_pools(in);
    EXPECT_EQ(plan.admitted, c.admitted) << c.what;
    EXPECT_EQ(plan.resident_capacity, c.capacity) << c.what;
    EXPECT_EQ(plan.refusal, c.refusal) << c.what;
  }

  // Persistent bytes exactly at the cap do not rotate.
  ResidentPoolInputs at = base;
  at.valid_count = 65536;  // 65536 * 16 bytes = 1 MB
  at.persistent_max_mb = 1;
  EXPECT_FALSE(plan_resident_pools(at).rotate_pools);
  // Four bytes of time table lift the total to 1,048,580, just past the cap, so the table has to
  // be part of the comparison.
  at.time_bytes = 4;
  EXPECT_TRUE(plan_resident_pools(at).rotate_pools);

  ResidentPoolInputs bad = base;
  bad.limit_fraction = std::nan("");
  testing::expect_error<core::ValueError>([&] { plan_resident_pools(bad); });
  bad.limit_fraction = std::numeric_limits<double>::infinity();
  testing::expect_error<core::OverflowError>([&] { plan_resident_pools(bad); });
}

}  // namespace
}  // namespace zorvkit::encoder::training
