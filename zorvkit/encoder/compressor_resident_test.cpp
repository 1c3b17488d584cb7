/*
 * Checks resident-pool training on three levels. Plan and schedule tests call the pure functions
 * with small numbers and compare exact results and report text. Driver tests build a run on a
 * trainer double through Rig, then read the double's call log to prove coverage, read-back steps,
 * rebuilds and rotation. The last group goes through the compressor's fit, including its fallback
 * to host batches. Many expected counts follow from 2,000 samples, batch 64 and pools of 768, so
 * changing one of these shifts numbers across the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/runtime_doubles.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_resident_internal.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::encoder {
namespace {

using resident::Plan;
using resident::PlanInputs;
using resident::ResidentPoolRun;
using testing::expect_error;

// ---- Plan -------------------------------------------------------------------

PlanInputs plan_inputs(std::int64_t valid, std::int64_t batch, std::int64_t capacity,
                       std::int64_t epochs, bool importance = false, double warmup = 0.25) {
  // The fixed 24 bytes per sample make a pool of 1,048,576 samples exactly 24 MB in the report.
  return {.valid_count = valid,
          .batch_size = batch,
          .resident_capacity = capacity,
          .epochs = epochs,
          .imp_warmup_frac = warmup,
          .importance_sampling = importance,
          .pool_bytes_per_sample = 24};
}

// 3,000,000 / 524,288 is 5.72, so a pass has 6 steps. Two full pools leave 902,848 samples. Each
// pool has 2 batches, and 2 * 0.125 rounds up to 1 correction, 3 a pass. Of 100 epochs 25 are
// warm-up, so the total is 600 + 75 * 3 = 825.
TEST(ResidentPlan, WorkedPlanAndItsReport) {
  const Plan p = resident::plan_run(plan_inputs(3000000, 524288, 1048576, 100, true), "0.125");
  EXPECT_EQ(p.pool_sizes, (std::vector<std::int64_t>{1048576, 1048576, 902848}));
  EXPECT_EQ(p.pass_steps, 6);
  EXPECT_EQ(p.passes_per_epoch, 1);
  // Unset rather than zero: from one million samples on, no minimum step count is worked out.
  EXPECT_FALSE(p.minimum_steps_per_epoch.has_value());
  EXPECT_EQ(p.warmup_epochs, 25);
  EXPECT_EQ(p.correction_steps_per_pass, 3);
  EXPECT_EQ(p.total_steps, 825);
  EXPECT_EQ(resident::plan_report(p),
            (std::vector<std::string>{
                "Native resident GPU passes: 1,048,576 of 3,000,000 samples per pool, 24 MB, 3 "
                "pool(s)/pass",
                "Native epoch coverage: 1 complete pass(es), 6 uniform steps/epoch",
                "Native importance correction: starts after 25 epoch(s), +12.5% weighted steps "
                "per resident pool",
                "Native optimizer steps: 600 uniform + 225 importance"}));
}

TEST(ResidentPlan, PassesStepsAndWarmUp) {
  // The total covers uniform and correction steps, while the per-epoch count is uniform steps
  // alone.
  struct Case {
    const char* what;
    PlanInputs in;
    const char* extra_frac;
    std::int64_t pass_steps, passes, uniform_per_epoch, warmup, total;
    std::size_t pools;
  };
  // The cases on either side of one million samples show the switch: 999,999 samples need 6 passes
  // of 4 steps to reach 21 steps an epoch, while 1,000,000 make a single pass and 400 steps in
  // all. For one epoch of 10,000 samples, 669 passes of 3 steps give 2007.
  const std::vector<Case> cases = {
      {"small input repeats passes", plan_inputs(500000, 262144, 500000, 100), "0.125", 2, 11, 22,
       25, 2200, 1},
      {"one epoch", plan_inputs(10000, 4096, 10000, 1), "0.125", 3, 669, 2007, 1, 2007, 1},
      {"just below one million", plan_inputs(999999, 262144, 999999, 100), "0.125", 4, 6, 24, 25,
       2400, 1},
      {"one million: one pass", plan_inputs(1000000, 262144, 1000000, 100), "0.125", 4, 1, 4, 25,
       400, 1},
      {"importance off accepts a negative fraction", plan_inputs(10000, 4096, 4096, 1), "-1", 3,
       669, 2007, 1, 2007, 3},
      // Warm-up 0: every epoch corrects; pools of 1 and 2 batches get 1 step each.
      {"warm-up 0", plan_inputs(12288, 4096, 8192, 10, true, 0.0), " 0.125 ", 3, 67, 201, 0,
       2010 + 10 * 67 * 2, 2},
      // Warm-up 1: nothing corrects, though the fraction is positive.
      {"warm-up 1", plan_inputs(12288, 4096, 8192, 10, true, 1.0), "0.125", 3, 67, 201, 10, 2010,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Plan p = resident::plan_run(c.in, c.extra_frac);
    EXPECT_EQ(p.pass_steps, c.pass_steps);
    EXPECT_EQ(p.passes_per_epoch, c.passes);
    EXPECT_EQ(p.uniform_steps_per_epoch, c.uniform_per_epoch);
    EXPECT_EQ(p.warmup_epochs, c.warmup);
    EXPECT_EQ(p.total_steps, c.total);
    EXPECT_EQ(p.pool_sizes.size(), c.pools);
  }
  // The minimum is kept as worked out, before rounding to whole passes: 21 here, although 11
  // passes of 2 steps make 22. Comparing the optional with 21 also requires it to be set.
  EXPECT_EQ(resident::plan_run(plan_inputs(500000, 262144, 500000, 100), "0.125")
                .minimum_steps_per_epoch,
            21);
}

TEST(ResidentPlan, ReportVariants) {
  // A capacity of at least the valid count: one pool of all samples.
  const Plan all = resident::plan_run(plan_inputs(1000, 256, 5000, 3), "0.125");
  EXPECT_EQ(all.resident_capacity, 1000);
  // 1,000 samples at 24 bytes round to 0 MB. A pass has 4 steps, and 168 passes make 672 steps an
  // epoch, or 2016 over 3 epochs.
  EXPECT_EQ(resident::plan_report(all),
            (std::vector<std::string>{
                "Native resident GPU passes: all 1,000 samples, 0 MB, 1 pool(s)/pass",
                "Native epoch coverage: 168 complete pass(es), 672 uniform steps/epoch",
                "Native optimizer steps: 2016 uniform + 0 importance"}));
  // Warm-up over all epochs: line 3 stays, no importance step is planned.
  const Plan late = resident::plan_run(plan_inputs(1000, 256, 5000, 3, true, 1.0), "0.1");
  const auto lines = resident::plan_report(late);
  // An ASSERT, because the checks below index into the lines and would read past the end of a
  // shorter report.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            "Native importance correction: starts after 3 epoch(s), +10.0% weighted steps per "
            "resident pool");
  EXPECT_EQ(lines[3], "Native optimizer steps: 2016 uniform + 0 importance");
}

TEST(ResidentPlan, RefusedSettings) {
  using resident::plan_run;
  expect_error<core::ValueError>([] { plan_run(plan_inputs(1000, 0, 1000, 1), "0.125"); },
                                 "batch_size and resident_capacity must be positive");
  // Without this refusal the loop that cuts the pools would not end.
  expect_error<core::ValueError>([] { plan_run(plan_inputs(1000, 256, 0, 1), "0.125"); },
                                 "batch_size and resident_capacity must be positive");
  // Unparsable text fails with importance sampling on or off.
  expect_error<core::ValueError>([] { plan_run(plan_inputs(1000, 256, 1000, 1), "abc"); });
  expect_error<core::ValueError>([] { plan_run(plan_inputs(1000, 256, 1000, 1, true), "abc"); });
  // The same text is accepted in the table above with importance sampling off, where the fraction
  // is zeroed before its sign is checked.
  expect_error<core::ValueError>([] { plan_run(plan_inputs(1000, 256, 1000, 1, true), "-1"); },
                                 "ZORVKIT_IMPORTANCE_EXTRA_FRAC must be non-negative");
  // A non-finite fraction passes the sign check and fails in the ceiling.
  expect_error<core::ValueError>([] { plan_run(plan_inputs(1000, 256, 1000, 1, true), "nan"); });
  // Infinity is a number but has no integer value, hence an overflow error where NaN is a value
  // error.
  expect_error<core::OverflowError>(
      [] { plan_run(plan_inputs(1000, 256, 1000, 1, true), "inf"); });
}

// ---- Step schedule -------------------------------------------------------------

TEST(ResidentSchedule, RandomStrideWalksScriptedDrawsToCoprimes) {
  struct Case {
    std::int64_t count;
    std::vector<std::int64_t> draws;     // one scripted draw per call
    std::vector<std::int64_t> strides;   // the result for each draw
    std::int64_t low;                    // the draw range is [low, count)
  };
  // For count 6 only 1 and 5 are coprime, so draws 2, 3 and 4 all walk up to 5. Count 8 is the
  // first case here where count div 4 moves the lower bound above 1, so a draw of 1 is not listed.
  const std::vector<Case> cases = {
      {3, {1, 2}, {1, 2}, 1},
      {4, {1, 2, 3}, {1, 3, 3}, 1},
      {6, {1, 2, 3, 4, 5}, {1, 5, 5, 5, 5}, 1},
      {8, {2, 3, 4, 5, 6, 7}, {3, 3, 5, 5, 7, 7}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    for (std::size_t i = 0; i < c.draws.size(); ++i) {
      // Starting at -1 makes the range checks below fail if the draw function is not called.
      std::int64_t low = -1, high = -1;
      const std::int64_t stride = resident::random_stride(
          c.count, [&](std::int64_t l, std::int64_t h) {
            low = l;
            high = h;
            return c.draws[i];
          });
      EXPECT_EQ(stride, c.strides[i]);
      EXPECT_EQ(low, c.low);
      EXPECT_EQ(high, c.count);
    }
  }
  // The flag shows that no number is drawn. The 0 returned by the lambda would be an unusable
  // stride if it were taken.
  for (std::int64_t count : {1, 2}) {
    bool drew = false;
    EXPECT_EQ(resident::random_stride(count, [&](std::int64_t, std::int64_t) {
                drew = true;
                return std::int64_t{0};
              }),
              1);
    EXPECT_FALSE(drew);
  }
}

TEST(ResidentSchedule, CorrectionSteps) {
  struct Case {
    std::int64_t count, batch;
    double fraction;
    std::int64_t steps;
  };
  // The pairs sit on either side of a rounding step: 8 batches * 0.125 is exactly 1, while 9
  // batches give 1.125 and so 2. 801 samples already count as 9 batches, and 5 samples still get
  // one step. 1,000,000 samples at batch 262,144 are 4 batches, so 0.5 rounds up to 1.
  const std::vector<Case> cases = {
      {8 * 100, 100, 0.125, 1},      {9 * 100, 100, 0.125, 2},  {16 * 100, 100, 0.125, 2},
      {17 * 100, 100, 0.125, 3},     {801, 100, 0.125, 2},      {5, 100, 0.125, 1},
      {1000000, 262144, 0.125, 1},   {2621440, 262144, 0.125, 2}, {2621440, 262144, 0.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resident::correction_steps(c.count, c.batch, c.fraction), c.steps)
        << c.count << " at " << c.batch;
  }
}

// ---- Driver on the trainer double ------------------------------------------------

// 20 frames of 10 x 10 cells; row g of the values holds g in every output,
// exact in half precision too (g < 2048).
constexpr std::int64_t kFrames = 20, kSide = 10, kCells = kSide * kSide;
// 2,000 samples, so the largest row number is 1,999. One more frame would pass 2,048, above which
// half precision no longer holds every integer.
constexpr std::int64_t kSamples = kFrames * kCells;

// The list ascends, which the driver test relies on when it compares sorted shard contents with
// it.
std::vector<std::uint32_t> all_samples() {
  std::vector<std::uint32_t> g(kSamples);
  std::iota(g.begin(), g.end(), 0u);
  return g;
}

// 1,333 samples: the last pool of 768 holds an odd count (565), so its
// half-precision targets need the padding half.
std::vector<std::uint32_t> sparse_samples() {
  std::vector<std::uint32_t> g;
  // Drops each index with remainder 1 on division by 3, 667 of the 2,000. The gaps show that
  // shards map through the valid positions and do not use the permuted index itself.
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    if (i % 3 != 1) g.push_back(i);
  }
  return g;
}

// The added 0.01 makes the times differ from plain frame / 19, so a match shows that they come
// from the table passed in.
float frame_time(std::int64_t frame) { return static_cast<float>(frame) / 19.0f + 0.01f; }

// Base settings for the driver tests: one epoch, no importance sampling and no early stop, so that
// the steps taken can be compared with the plan. Tests change single fields afterwards.
ResidentPoolArgs crafted_args(const std::string& dtype, std::vector<std::uint32_t> valid) {
  ResidentPoolArgs a;
  a.epochs = 1;
  a.batch_size = 64;
  a.lr = 0.01;
  const std::size_t outputs = 3;
  if (dtype == "float16") {
    std::vector<core::Half> v(static_cast<std::size_t>(kSamples) * outputs);
    // Integer division: with 3 outputs, elements 3g to 3g + 2 all hold g, so a target row names
    // its own sample.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = core::Half(static_cast<float>(i / outputs));
    a.values = core::HostArray::from_vector({static_cast<std::size_t>(kSamples), outputs}, v);
  } else {
    std::vector<float> v(static_cast<std::size_t>(kSamples) * outputs);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i / outputs);
    a.values = core::HostArray::from_vector({static_cast<std::size_t>(kSamples), outputs}, v);
  }
  // Read before the vector is moved, because the order in which the arguments of one call are
  // evaluated is not fixed.
  const std::size_t n = valid.size();
  a.valid_positions = core::HostArray::from_vector({n}, std::move(valid));
  a.spatial_coords = core::HostArray(core::DType::f32, {static_cast<std::size_t>(kCells), 2});
  std::vector<float> times(kFrames);
  for (std::int64_t f = 0; f < kFrames; ++f) times[static_cast<std::size_t>(f)] = frame_time(f);
  a.time_values = core::HostArray::from_vector({static_cast<std::size_t>(kFrames)}, times);
  a.spatial_size = kCells;
  // Twelve whole batches of 64. The 2,000 samples then split into 768, 768 and 464, and only the
  // last pool ends in a short batch.
  a.resident_capacity = 768;
  a.early_stop = false;
  a.importance_sampling = false;
  a.imp_alpha = 1.0;
  a.imp_refresh_epochs = 5;
  a.pool_bytes_per_sample = 24;
  return a;
}

// A "wgpu" trainer double bound for the rig's lifetime, and runs on it.
struct Rig {
  // Order matters: the trainer double is installed and the runtime bound before FitRuntime is
  // built on them.
  explicit Rig(std::string dtype = "float32", const std::string& device = "wgpu")
      : train_dtype(std::move(dtype)) {
    gpu = runtime.install_trainer_double("wgpu");
    binding.emplace(&runtime);
    fit = std::make_unique<FitRuntime>(testing::tiny_config(), device);
    fit->initialize_weights();
  }

  // The plan is made from args before they are moved into the run. The run keeps references to the
  // rig's trainer, stream, meta and dtype, so it must not outlive the rig.
  ResidentPoolRun make_run(ResidentPoolArgs args, const std::string& extra_frac = "0.125") {
    Plan plan = resident::plan_run(resident::plan_inputs(args), extra_frac);
    return ResidentPoolRun({*fit, out, meta, train_dtype}, std::move(args), std::move(plan));
  }

  // The pool steps of the log (uniform and correction), in order.
  std::vector<const testing::TrainerCall*> pool_steps() const {
    std::vector<const testing::TrainerCall*> steps;
    for (const auto& call : gpu->calls) {
      // The common prefix takes in three operations: the range step that returns its loss, its
      // asynchronous form and the importance step. The pointers refer to the log itself, so use
      // them before the log changes.
      if (call.op.rfind("train_step_from_pool", 0) == 0) steps.push_back(&call);
    }
    return steps;
  }

  // Members are destroyed in reverse order, so the trainer goes first, then the binding, and the
  // runtime they use goes after both.
  testing::TestRuntime runtime;
  std::shared_ptr<testing::TrainerDoubleControl> gpu;
  std::optional<native::ScopedRuntimeBinding> binding;
  std::unique_ptr<FitRuntime> fit;
  // The upload reads the grid width from here; without this key it throws a KeyError.
  core::Json meta = {{"width", kSide}};
  std::string train_dtype;
  std::ostringstream out;
  testing::CaptureStream bars{std::cerr};
};

TEST(ResidentDriver, ShardsHoldEveryValidSampleOnceWithDeviceCoordinates) {
  struct Case {
    const char* dtype;
    std::vector<std::uint32_t> valid;
    const char* printed;  // from the report's last line on
  };
  const std::vector<Case> cases = {
      {"float32", all_samples(),
       "Native resident GPU passes: 768 of 2,000 samples per pool, 0 MB, 3 pool(s)/pass\n"
       "Native epoch coverage: 63 complete pass(es), 2016 uniform steps/epoch\n"
       "Native optimizer steps: 0 uniform + 0 importance\n"
       "  Persistent pool 1/3 uploaded (768 samples)\n"
       "  Persistent pool 2/3 uploaded (768 samples)\n"
       "  Persistent pool 3/3 uploaded (464 samples)\n"},
      {"float16", all_samples(), nullptr},
      {"float16", sparse_samples(),
       "Native resident GPU passes: 768 of 1,333 samples per pool, 0 MB, 2 pool(s)/pass\n"
       "Native epoch coverage: 96 complete pass(es), 2016 uniform steps/epoch\n"
       "Native optimizer steps: 0 uniform + 0 importance\n"
       "  Persistent pool 1/2 uploaded (768 samples)\n"
       "  Persistent pool 2/2 uploaded (565 samples)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " of " + std::to_string(c.valid.size()));
    Rig rig(c.dtype);
    ResidentPoolArgs args = crafted_args(c.dtype, c.valid);
    // With zero epochs the run stops after the uploads, so the log and the printed text hold
    // set-up alone. The plan still reports 2016 uniform steps an epoch but a total of 0.
    args.epochs = 0;
    ResidentPoolRun run = rig.make_run(std::move(args));
    const auto pools = static_cast<std::int64_t>(run.plan.pool_sizes.size());
    // Drops the calls made while the rig was built, so that the first entry is the run's own first
    // call.
    rig.gpu->calls.clear();
    // Epochs 0: report, clear and uploads, but no step and false.
    EXPECT_FALSE(run.run());
    EXPECT_TRUE(rig.pool_steps().empty());
    ASSERT_FALSE(rig.gpu->calls.empty());
    EXPECT_EQ(rig.gpu->calls.front().op, "clear_training_pools");
    EXPECT_EQ(rig.gpu->count("append_indexed_training_pool"), pools);
    if (c.printed) {
      EXPECT_EQ(rig.out.str(), c.printed);
    }

    std::vector<std::uint32_t> seen;
    const testing::TrainerDouble& device = *rig.gpu->latest;
    for (std::int64_t k = 0; k < pools; ++k) {
      const auto& coords = device.pool_coords(k);
      const auto& targets = device.pool_targets(k);
      for (std::size_t i = 0; i < coords.size() / 3; ++i) {
        // The target value gives back the sample number, against which the coordinates of the same
        // row are then checked.
        const auto g = static_cast<std::uint32_t>(targets[3 * i]);
        ASSERT_EQ(targets[3 * i + 2], static_cast<float>(g));
        seen.push_back(g);
        // Sample 1234 is cell 34 of frame 12, that is column 4 and row 3 of the 10-wide grid, so x
        // is 0.45 and y is 0.35. The half-cell shift puts the coordinates at cell centres.
        const std::int64_t cell = g % kCells;
        const float x = (static_cast<float>(cell % kSide) + 0.5f) / static_cast<float>(kSide);
        const float y = (static_cast<float>(cell / kSide) + 0.5f) / static_cast<float>(kSide);
        ASSERT_EQ(coords[3 * i], x);
        ASSERT_EQ(coords[3 * i + 1], y);
        ASSERT_EQ(coords[3 * i + 2], frame_time(g / kCells));
      }
    }
    // The second scalar of the append marks half-precision targets.
    EXPECT_EQ(rig.gpu->last("append_indexed_training_pool").scalars[1],
              std::string(c.dtype) == "float16" ? 1.0 : 0.0);
    // Equality after sorting proves that the shards together hold each valid sample exactly once,
    // with none missing or repeated.
    std::vector<std::uint32_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.valid);
    EXPECT_NE(seen, c.valid);  // shards draw from across the whole chunk
  }
}

TEST(ResidentDriver, SweepsCoverEveryPoolAndLossesAreReadBackOnSchedule) {
  Rig rig;
  ResidentPoolArgs args = crafted_args("float32", all_samples());
  args.epochs = 2;
  ResidentPoolRun run = rig.make_run(std::move(args));
  // Pools of 768, 768, 464 at batch 64: 12 + 12 + 8 steps a pass, 32 passes
  // an epoch.
  ASSERT_EQ(run.plan.uniform_steps_per_epoch, 1024);
  EXPECT_TRUE(run.run());
  EXPECT_EQ(run.completed_steps, run.plan.total_steps);

  const std::vector<std::int64_t> sizes = {768, 768, 464};
  std::int64_t pool = -1;
  std::vector<std::int64_t> sweep;
  int sweeps = 0;
  // Closes the sweep of the pool selected last: the rows gathered since then, once sorted, must be
  // 0 to size - 1. A repeated or skipped row fails here. Pool -1 means that nothing has been
  // selected yet.
  const auto close_sweep = [&] {
    if (pool < 0) return;
    std::sort(sweep.begin(), sweep.end());
    std::vector<std::int64_t> every(static_cast<std::size_t>(sizes[static_cast<std::size_t>(pool)]));
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(sweep, every) << "sweep " << sweeps;
    ++sweeps;
    sweep.clear();
  };
  std::int64_t step = 0;
  std::vector<std::int64_t> read_back;
  // Set-up selects each pool as it uploads it, and no steps follow those selects. The flag keeps
  // them from being checked as empty sweeps until the first training step is seen.
  bool set_up = true;
  for (const auto& call : rig.gpu->calls) {
    if (call.op == "select_training_pool") {
      if (!set_up) close_sweep();
      pool = static_cast<std::int64_t>(call.scalars[0]);
    } else if (call.op.rfind("train_step_from_pool_range", 0) == 0) {
      set_up = false;
      ++step;
      sweep.insert(sweep.end(), call.rows.begin(), call.rows.end());
      // The prefix test above also matches the asynchronous form; the exact name picks out the
      // steps that return a loss.
      if (call.op == "train_step_from_pool_range") read_back.push_back(step);
    }
  }
  // The last sweep has no select after it, so it is closed by hand.
  close_sweep();
  EXPECT_EQ(sweeps, 2 * 32 * 3);
  std::vector<std::int64_t> expected;
  // Twenty multiples of 100, plus the last step of each epoch, 1024 and 2048, which are no
  // multiples of 100.
  for (std::int64_t s = 100; s <= 2000; s += 100) expected.push_back(s);
  expected.push_back(1024);
  expected.push_back(2048);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(read_back, expected);
  EXPECT_EQ(rig.pool_steps().front()->scalars[3], 0.01);  // step 0 runs at lr
}

TEST(ResidentDriver, ImportanceRebuildPattern) {
  struct Case {
    std::int64_t refresh_epochs;
    std::vector<int> refreshes_per_epoch;
  };
  // 4 epochs of 16 passes over 3 pools: 48 visits an epoch.
  for (const Case& c : std::vector<Case>{{1, {48, 48, 48, 48}}, {3, {48, 0, 0, 48}}}) {
    SCOPED_TRACE(c.refresh_epochs);
    Rig rig;
    ResidentPoolArgs args = crafted_args("float32", all_samples());
    args.epochs = 4;
    args.importance_sampling = true;
    // Without a warm-up, corrections start in epoch 0, so each of the four epochs can show its
    // rebuilds.
    args.imp_warmup_frac = 0.0;
    args.imp_refresh_epochs = c.refresh_epochs;
    ResidentPoolRun run = rig.make_run(std::move(args));
    ASSERT_EQ(run.plan.passes_per_epoch, 16);
    // The double refuses an importance draw before its pool's first
    // rebuild: the run completing shows every first correction followed one.
    EXPECT_TRUE(run.run());
    // The pools have 12, 12 and 8 batches; times 0.125 that is 1.5, 1.5 and 1, rounded up to 2, 2
    // and 1. The 320 corrections come on top of 2048 uniform steps.
    EXPECT_EQ(run.completed_steps, 4 * 512 + 4 * 16 * (2 + 2 + 1));
    EXPECT_EQ(rig.pool_steps().size(), static_cast<std::size_t>(run.plan.total_steps));
    std::vector<int> per_epoch(4, 0);
    // The set-up selects bring the counter to -1 and the first real visit to 0, so visit / 48 is
    // the epoch.
    int visit = -4;  // the three set-up selects, then every visit
    for (const auto& call : rig.gpu->calls) {
      if (call.op == "select_training_pool") ++visit;
      if (call.op == "refresh_training_pool_cdf") {
        ++per_epoch[static_cast<std::size_t>(visit / 48)];
      }
      if (call.op == "train_step_from_pool_async") {
        // The first scalar is the number of samples drawn, a full batch since each pool holds more
        // than 64. The third is the importance flag.
        ASSERT_EQ(call.scalars[0], 64.0);
        ASSERT_EQ(call.scalars[2], 1.0);
      }
    }
    EXPECT_EQ(per_epoch, c.refreshes_per_epoch);
  }
}

TEST(ResidentDriver, RotatingShardsReuploadIdentically) {
  Rig rig("float16");
  ResidentPoolArgs args = crafted_args("float16", all_samples());
  args.rotate_pools = true;
  ResidentPoolRun run = rig.make_run(std::move(args));
  EXPECT_TRUE(run.run());
  const std::string text = rig.out.str();
  // The rotation line comes straight after the report and the first upload after that, so set-up
  // itself uploads nothing when rotating.
  EXPECT_NE(text.find("Native optimizer steps: 2016 uniform + 0 importance\n"
                      "Native rotating GPU pools: one shard resident at a time, 3 shard(s), 0 MB "
                      "each\n  Persistent pool 1/3 uploaded (768 samples, rotating)\n"),
            std::string::npos)
      << text.substr(0, 600);
  const std::string line = "  Persistent pool 2/3 uploaded (768 samples, rotating)\n";
  int lines = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  // With three shards each visit finds another shard on the device, so each of the 63 passes
  // uploads shard 2 again.
  EXPECT_EQ(lines, 63);  // one visit per pass
  std::vector<const testing::TrainerCall*> shard_two;
  for (const auto& call : rig.gpu->calls) {
    // The first scalar is the sample count, so the shard of 464 is left out.
    if (call.op == "append_indexed_training_pool" && call.scalars[0] == 768.0) {
      shard_two.push_back(&call);
    }
  }
  // Shards 1 and 2 both hold 768: every second of those appends is shard 2.
  ASSERT_EQ(shard_two.size(), 126u);
  // Index 1 is the first upload of shard 2. Each later one must carry the same words, which holds
  // because the upload stride and offset are drawn once for the run.
  for (std::size_t i = 3; i < shard_two.size(); i += 2) {
    ASSERT_EQ(shard_two[i]->words, shard_two[1]->words) << i;
  }
  EXPECT_NE(shard_two[0]->words, shard_two[1]->words);
  // One clear from set-up, then one before each of the 63 * 3 uploads.
  EXPECT_EQ(rig.gpu->count("clear_training_pools"), 1 + 63 * 3);
  for (const auto& call : rig.gpu->calls) {
    if (call.op == "select_training_pool") {
      // A rotating shard always sits at device index 0, whichever shard it is.
      ASSERT_EQ(call.scalars[0], 0.0);
    }
  }
}

TEST(ResidentDriver, ShardAlreadyOnTheDeviceIsOnlySelected) {
  struct Case {
    const char* what;
    bool rotate;
    std::int64_t capacity;
    std::vector<std::string> ops_after_set_up;  // for calls 0, 0 (rotating) or 1 (resident)
  };
  // With capacity 4096 all 2,000 samples fit in one rotating shard. Set-up does not upload it, so
  // the first call does the whole upload and the second merely selects.
  const std::vector<Case> cases = {
      {"one rotating shard", true, 4096,
       {"clear_training_pools", "append_indexed_training_pool", "select_training_pool",
        "set_training_pool_importance_alpha", "select_training_pool"}},
      {"all-resident", false, 768, {"select_training_pool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ResidentPoolArgs args = crafted_args("float32", all_samples());
    args.rotate_pools = c.rotate;
    args.resident_capacity = c.capacity;
    ResidentPoolRun run = rig.make_run(std::move(args));
    run.set_up();
    // Marks the end of the set-up calls, so the comparison below sees just the calls made after
    // it.
    const std::size_t before = rig.gpu->calls.size();
    const std::string printed = rig.out.str();
    if (c.rotate) {
      run.upload_pool_shard(0);
      run.upload_pool_shard(0);
    } else {
      run.upload_pool_shard(1);
      EXPECT_EQ(rig.out.str(), printed);
      // With all pools resident, the shard number is also the device pool number.
      EXPECT_EQ(rig.gpu->last("select_training_pool").scalars[0], 1.0);
    }
    std::vector<std::string> ops;
    for (std::size_t i = before; i < rig.gpu->calls.size(); ++i) ops.push_back(rig.gpu->calls[i].op);
    EXPECT_EQ(ops, c.ops_after_set_up);
  }
}

TEST(ResidentDriver, OneValidSampleTakesStrideOneAndOffsetZero) {
  Rig rig;
  ResidentPoolRun run = rig.make_run(crafted_args("float32", {1234}));
  run.set_up();
  // Count 1 takes stride 1 without a draw, and an offset drawn from [0, 1) can only be 0.
  EXPECT_EQ(run.upload_stride, 1u);
  EXPECT_EQ(run.upload_offset, 0u);
  EXPECT_EQ(rig.gpu->latest->pool_targets(0), (std::vector<float>{1234, 1234, 1234}));
}

TEST(ResidentDriver, EarlyStopEndsAfterTheWarmUpAndPatience) {
  Rig rig;
  ResidentPoolArgs args = crafted_args("float32", all_samples());
  args.epochs = 10;
  args.early_stop = true;
  args.early_stop_min_delta_rel = 1.0;  // nothing ever counts as an improvement
  args.early_stop_warmup_epochs = 5;
  args.early_stop_patience = 2;
  ResidentPoolRun run = rig.make_run(std::move(args));
  // A tenth of the minimum step count needs 7 passes of 32 steps. Ten epochs would make 2240
  // steps, so stopping at 1344 shows that the loop was left early.
  ASSERT_EQ(run.plan.uniform_steps_per_epoch, 224);
  EXPECT_TRUE(run.run());
  // Epochs 4 and 5 (0-based) raise the patience to 2: six epochs ran.
  EXPECT_EQ(run.completed_steps, 6 * 224);
}

TEST(ResidentDriver, TwoRunsIssueTheSameCallsAndWeights) {
  // Builds everything anew on each call, so nothing carries over between the runs but the fixed
  // seed. Rotation, importance steps and the sparse set are combined to exercise uploads, sweeps
  // and corrections together.
  const auto trained = [] {
    Rig rig;
    ResidentPoolArgs args = crafted_args("float32", sparse_samples());
    args.epochs = 2;
    args.importance_sampling = true;
    // Half of 2 epochs is a warm-up of 1, so the second epoch makes corrections.
    args.imp_warmup_frac = 0.5;
    args.rotate_pools = true;
    ResidentPoolRun run = rig.make_run(std::move(args));
    EXPECT_TRUE(run.run());
    return std::make_pair(rig.gpu->calls, rig.fit->weights());
  };
  const auto first = trained();
  const auto second = trained();
  // Checked first because the loop indexes both logs by the length of the first.
  ASSERT_EQ(first.first.size(), second.first.size());
  for (std::size_t i = 0; i < first.first.size(); ++i) {
    const auto& a = first.first[i];
    const auto& b = second.first[i];
    ASSERT_EQ(a.op, b.op) << i;
    ASSERT_EQ(a.scalars, b.scalars) << i;
    ASSERT_EQ(a.words, b.words) << i;
    ASSERT_EQ(a.rows, b.rows) << i;
  }
  // Exact equality, with no tolerance: the same calls must give the same weights.
  EXPECT_EQ(first.second, second.second);
}

TEST(ResidentDriver, LearningRateFollowsTheCosine) {
  Rig rig;
  ResidentPoolArgs args = crafted_args("float32", all_samples());
  ResidentPoolRun run = rig.make_run(std::move(args));
  ASSERT_EQ(run.plan.total_steps, 2016);
  EXPECT_EQ(run.learning_rate(), 0.01);
  // The rate depends on the step counter alone, so the test sets it by hand and trains nothing.
  // Halfway through 2016 steps the rate is the mean of 0.01 and the lower end 0.0001, which is
  // 0.00505.
  run.completed_steps = 1008;
  EXPECT_NEAR(run.learning_rate(), 0.00505, 1e-15);
  ResidentPoolArgs slow = crafted_args("float32", all_samples());
  // A start rate this small is not lowered further: the schedule stays flat from the first step to
  // the last.
  slow.lr = 5e-5;
  ResidentPoolRun flat = rig.make_run(std::move(slow));
  for (std::int64_t step : {0, 1000, 2015}) {
    flat.completed_steps = step;
    EXPECT_EQ(flat.learning_rate(), 5e-5);
  }
}

TEST(ResidentDriver, EmptyValidSetAndCpuTrainerAreRefused) {
  Rig rig;
  ResidentPoolArgs empty = crafted_args("float32", {});
  // Planning accepts an empty set and makes no pools; the error comes later, from set-up.
  ResidentPoolRun run = rig.make_run(std::move(empty));
  // The generator refuses the empty range of the upload offset.
  expect_error<core::ValueError>([&] { run.run(); });
  // On the built-in CPU trainer the first upload is a runtime error.
  Rig cpu("float32", "cpu");
  ResidentPoolRun on_cpu = cpu.make_run(crafted_args("float32", all_samples()));
  expect_error<core::RuntimeError>([&] { on_cpu.run(); });
  // The upload line is printed after the append, so a refused append leaves no such line.
  EXPECT_EQ(cpu.out.str().find("  Persistent pool"), std::string::npos);
}

// ---- Through fit ------------------------------------------------------------------

// A prepared tiny compressor training on a "wgpu" trainer double with a
// storage limit of 256 MiB; the compressor's lines go to `out`.
struct FitRig {
  // The double and the binding are in place before the compressor is built. The text printed while
  // preparing it is then dropped, so the tests search the lines of fit alone.
  explicit FitRig(const std::string& train_dtype = "float32") {
    gpu = runtime.install_trainer_double("wgpu");
    gpu->storage_limit_bytes = 256 * 1048576;
    binding.emplace(&runtime);
    compressor = testing::prepared_tiny_compressor(out, "native_wgpu", train_dtype);
    out.str("");
  }
  testing::TestRuntime runtime;
  std::shared_ptr<testing::TrainerDoubleControl> gpu;
  std::optional<native::ScopedRuntimeBinding> binding;
  testing::CaptureStream bars{std::cerr};
  std::ostringstream out;
  std::unique_ptr<ZORVCompressor> compressor;
};

TEST(ResidentFitEndToEnd, TrainsFromOnePoolOfHalfTargets) {
  FitRig rig("float16");
  auto& c = rig.compressor;
  auto& gpu = rig.gpu;
  ASSERT_EQ(c->model->device(), "wgpu");
  // Taken before training, so that the loss before and after is measured on the same samples.
  const testing::TrainingSamples samples = testing::training_samples(*c);
  const double initial = c->model->mse_loss(samples.coords, samples.targets);
  // Three coordinates per sample: x, y and time.
  const std::size_t valid = samples.coords.size() / 3;
  FitSettings s;
  s.epochs = 3;
  s.batch_size = 256;
  EXPECT_TRUE(c->fit(s));
  const std::string text = rig.out.str();
  EXPECT_NE(text.find("Native resident GPU passes: all " + std::to_string(valid) + " samples, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Persistent pool 1/1 uploaded (" + std::to_string(valid) + " samples)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(gpu->last("append_indexed_training_pool").scalars[1], 1.0);
  // No streaming step of either precision means that no batch came from the host, so the training
  // came from the pool and not from the fallback.
  EXPECT_EQ(gpu->count("train_step_streaming"), 0);
  EXPECT_EQ(gpu->count("train_step_streaming_f16"), 0);
  const double trained = c->model->mse_loss(samples.coords, samples.targets);
  // Asks for at least a tenfold drop in the loss, which shows that the pool steps really fit the
  // data.
  EXPECT_LT(trained * 10.0, initial) << initial << " -> " << trained;
}

// Each pool operation failing once: the fit falls back to host batches.
TEST(ResidentFitEndToEnd, SlowPoolFailuresFallBackToHostBatches) {
  // Importance is switched on just for the two operations that correction visits alone call;
  // otherwise the injected failure would not be reached.
  struct Case {
    const char* op;
    bool importance;
    testing::FailMode mode = testing::FailMode::kOnce;
  };
  const std::vector<Case> cases = {
      {"clear_training_pools", false},
      {"append_indexed_training_pool", false},
      {"select_training_pool", false},
      {"set_training_pool_importance_alpha", false},
      {"train_step_from_pool_range_async", false},
      {"train_step_from_pool_range", false},
      {"train_step_from_pool_async", true},
      {"refresh_training_pool_cdf", true},
      // The start clear fails, and so does the fallback's: discarded.
      {"clear_training_pools", false, testing::FailMode::kAlways},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FitRig rig;
    auto& fitted = rig.compressor;
    rig.gpu->fail(c.op, c.mode);
    FitSettings s;
    s.epochs = 1;
    s.batch_size = 256;
    s.importance_sampling = c.importance;
    // One epoch at a warm-up of 0.25 would round up to all warm-up, so 0 is needed for the
    // correction steps to run.
    s.imp_warmup_frac = 0.0;
    EXPECT_TRUE(fitted->fit(s));
    EXPECT_NE(rig.out.str().find(
                  "Native resident GPU pool unavailable; using CPU batches: injected " +
                  std::string(c.op) + " failure\n"),
              std::string::npos)
        << rig.out.str();
    // The fallback must leave no pools behind, also when its own clear fails.
    EXPECT_EQ(fitted->model->resident_training_pool_count(), 0);
    EXPECT_GT(rig.gpu->count("train_step_streaming"), 0);
  }
}

TEST(ResidentFitEndToEnd, NegativeExtraFractionEndsTheFit) {
  FitRig rig;
  testing::ScopedEnv frac("ZORVKIT_IMPORTANCE_EXTRA_FRAC", "-1");
  FitSettings s;
  s.importance_sampling = true;
  s.batch_size = 256;
  // The message is the setting check's own and not the one plan_run gives for a negative fraction,
  // so that check came first.
  expect_error<core::SettingError>(
      [&] { rig.compressor->fit(s); },
      "ZORVKIT_IMPORTANCE_EXTRA_FRAC must be a finite number of at least 0, got '-1'");
  // A bad setting must end the fit and must not be taken for a pool failure that falls back to
  // host batches. No clear in the log shows that the device pools were not touched.
  EXPECT_EQ(rig.out.str().find("Native resident GPU pool unavailable"), std::string::npos);
  EXPECT_EQ(rig.gpu->count("clear_training_pools"), 0);
}

TEST(ResidentFitEndToEnd, SlowWithoutAGpuTheCpuTrainsFromHostBatches) {
  std::ostringstream out;
  testing::CaptureStream bars(std::cerr);
  // Asks for the same device as FitRig but with no trainer double installed, so the model ends up
  // on the CPU.
  auto c = testing::prepared_tiny_compressor(out, "native_wgpu");
  ASSERT_EQ(c->model->device(), "cpu");
  FitSettings s;
  s.epochs = 1;
  s.batch_size = 256;
  EXPECT_TRUE(c->fit(s));
  // Neither the resident report nor the fallback message may appear, since pools are not tried on
  // the CPU.
  EXPECT_EQ(out.str().find("resident"), std::string::npos) << out.str();
  EXPECT_EQ(c->model->step(), 2005);
}

}  // namespace
}  // namespace zorvkit::encoder
