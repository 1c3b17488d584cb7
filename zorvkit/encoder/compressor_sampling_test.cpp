/*
 * Pins down the numerical sampling helpers of the encoder with hand-worked inputs, then reaches
 * two compressor members through a test peer. The helper tests follow the path of a training
 * batch: sample errors become weights, weights become a two-level running sum, uniform numbers are
 * turned into sample indices, and those indices gather coordinates and targets. The remaining
 * helper tests cover the half-precision mirror decision and the relative loss weights. Random
 * numbers are mostly scripted and settings are scoped, so most expectations are exact equalities
 * that also fix rounding and the order of operations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "testing/scoped_memory.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/sampling_internal.hpp"

namespace zorvkit::encoder::detail {
namespace {

using core::Half;
using core::Json;
using testing::expect_error;

// A generator that hands out scripted numbers and counts what it gave.
struct ScriptedUniform {
  // Must hold at least as many numbers as the code under test asks for, because front() on an
  // empty deque is undefined. What is left afterwards shows how much was consumed.
  std::deque<double> script;
  // One entry per call, holding the size of the span that was asked for. Empty requests are
  // recorded too, so a test can see how the draws are split into stages.
  std::vector<std::size_t> requests;

  // The returned function captures this object's address, so the ScriptedUniform must stay alive
  // and in place while the source is in use. A test may refill the script between calls.
  UniformSource source() {
    return [this](std::span<double> out) {
      requests.push_back(out.size());
      for (double& v : out) {
        v = script.front();
        script.pop_front();
      }
    };
  }
};

// A record over `weights` with a small block size, built like the sampler's.
ImportanceSampler small_record(std::vector<float> weights, std::int64_t block) {
  // Needs a positive block, or the outer loop would not advance. Weights {1, 2, 3, 4} in blocks of
  // 2 give local_cdf [1, 3, 3, 7], block_totals [3, 7] and block_cdf [3, 10].
  ImportanceSampler r;
  r.cdf_block_size = block;
  double total = 0.0;
  for (std::size_t start = 0; start < weights.size(); start += block) {
    // Restarts at zero for each block and stays in float32, while the chain over blocks is summed
    // in double. Exact comparisons in the tests depend on this split.
    float running = 0.0f;
    for (std::size_t i = start; i < std::min(weights.size(), start + block); ++i) {
      running += weights[i];
      r.local_cdf.push_back(running);
    }
    r.block_totals.push_back(running);
    total += running;
    r.block_cdf.push_back(total);
  }
  return r;
}

// ---- hierarchical distribution --------------------------------------------

TEST(HierarchicalCdf, RunningSumsRestartPerBlockAndTotalsChainInDouble) {
  // One entry more than a full block, the smallest input that shows the running sum restarting.
  const std::size_t n = static_cast<std::size_t>(kCdfBlockSize) + 1;
  const ImportanceSampler r = hierarchical_cdf_from_weights(std::vector<float>(n, 1.0f), 4);
  ASSERT_EQ(r.local_cdf.size(), n);
  EXPECT_EQ(r.cdf_block_size, 1048576);
  EXPECT_EQ(r.local_cdf[0], 1.0f);
  EXPECT_EQ(r.local_cdf[2], 3.0f);
  // Last entry of the first block. A float32 sum of ones is exact up to 2^24, so 2^20 ones can be
  // compared without a tolerance.
  EXPECT_EQ(r.local_cdf[n - 2], 1048576.0f);
  EXPECT_EQ(r.local_cdf[n - 1], 1.0f);  // the second block holds one entry
  EXPECT_EQ(r.block_totals, (std::vector<double>{1048576.0, 1.0}));
  EXPECT_EQ(r.block_cdf, (std::vector<double>{1048576.0, 1048577.0}));
}

TEST(HierarchicalCdf, NonFiniteOrNonPositiveWeightsFallBackToUniform) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One bad entry discards the whole set of weights, not just itself: 0.5 and 2.0 are also
  // replaced by ones, which gives the running sums 1, 2, 3.
  for (const std::vector<float>& w : {std::vector<float>{0.5f, nan, 2.0f},
                                      std::vector<float>{0.5f, inf, 2.0f},
                                      std::vector<float>{0.0f, 0.0f, 0.0f}}) {
    EXPECT_EQ(hierarchical_cdf_from_weights(w).local_cdf, (std::vector<float>{1, 2, 3}));
  }
  // Tiny but positive weights stay as they are.
  const float tiny = 1e-8f;
  EXPECT_EQ(hierarchical_cdf_from_weights({tiny, tiny}).local_cdf[0], tiny);
  // An empty weight list is an error and does not fall back to uniform.
  expect_error<core::ValueError>([] { hierarchical_cdf_from_weights({}); });
}

// ---- importance weights ---------------------------------------------------

TEST(ImportanceWeights, SliceLengthFollowsTheBatchSize) {
  // The pairs fit four times the batch size, held between 8192 and 65536: 3000 gives 12000, 1000
  // would give 4000 and is raised to 8192, and 16384 lands exactly on the upper bound.
  for (const auto& [batch, slice] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1000, 8192}, {3000, 12000}, {16384, 65536}, {524288, 65536}, {0, 8192}}) {
    EXPECT_EQ(importance_evaluation_batch(batch), slice) << batch;
  }
}

TEST(ImportanceWeights, EvaluatesInSlicesWithPowerFirstThenEpsilon) {
  // 70,000 samples over S = 7 cells of one-output values: slices of 65,536
  // and 4,464 rows.
  const std::size_t n = 70000;
  const std::int64_t s = 7;
  std::vector<float> values(n, 0.0f);
  values[1] = 2.0f;  // error 4 -> 4^0.5
  // Two floats per cell. The second coordinate is offset by 100, so swapped columns or a wrong
  // cell would show in the recorded coordinates.
  std::vector<float> spatial(s * 2);
  for (std::int64_t c = 0; c < s; ++c) {
    spatial[c * 2] = static_cast<float>(c);
    spatial[c * 2 + 1] = 100.0f + static_cast<float>(c);
  }
  // 70,000 samples over 7 cells fill 10,000 frames, so the last sample uses frame 9,999 and one
  // time is spare.
  std::vector<float> times(n / s + 1);
  for (std::size_t f = 0; f < times.size(); ++f) times[f] = static_cast<float>(f) / 1000.0f;
  std::vector<std::int64_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::int64_t>(i);

  std::vector<std::size_t> calls;
  std::vector<float> first_coords;
  // Predicts zero for each row, so a sample's squared error is simply its value squared. The
  // division by 3 turns a flat coordinate count into rows of two spatial numbers and a time.
  const ForwardFunction forward = [&](std::span<const float> coords) {
    calls.push_back(coords.size() / 3);
    // Keeps the first ten rows of the first slice, just enough to include sample 9, whose row
    // starts at float 27.
    if (first_coords.empty()) first_coords.assign(coords.begin(), coords.begin() + 30);
    return std::vector<float>(coords.size() / 3, 0.0f);
  };
  const std::vector<float> w = importance_weights<float, std::int64_t>(
      forward, values, 1, positions, spatial, times, s, 16384, 0.5f);
  EXPECT_EQ(calls, (std::vector<std::size_t>{65536, 4464}));
  // Sample 9 = frame 1, cell 2.
  EXPECT_EQ(first_coords[27], 2.0f);
  EXPECT_EQ(first_coords[28], 102.0f);
  EXPECT_EQ(first_coords[29], 0.001f);
  // This entry fixes the order of the steps: adding the epsilon before the power would give
  // sqrt(1e-8) = 1e-4 instead.
  EXPECT_EQ(w[0], 1e-8f);  // exact reproduction: 0^alpha + 1e-8
  EXPECT_EQ(w[1], 2.0f);   // sqrt(4) + 1e-8 rounds to 2 in float32
}

TEST(ImportanceWeights, RejectsForwardOfTheWrongWidthAndOutOfRangePositions) {
  const std::vector<float> values(8, 0.0f);  // 4 rows of 2 outputs
  const std::vector<float> spatial(4, 0.5f);  // 2 cells
  const std::vector<float> times(2, 0.0f);
  const std::vector<std::int64_t> positions{0, 3};
  // Returns one value per row although the call declares two outputs, so the size check on the
  // forward result has to raise the ValueError. The positions 0 and 3 are themselves valid.
  const ForwardFunction narrow = [](std::span<const float> c) {
    return std::vector<float>(c.size() / 3, 0.0f);
  };
  expect_error<core::ValueError>([&] {
    importance_weights<float, std::int64_t>(narrow, values, 2, positions, spatial, times, 2, 1, 1.0f);
  });
  // One past the last of the 4 rows. The same narrow forward is used, so the IndexError also shows
  // that positions are checked before the width of the result.
  const std::vector<std::int64_t> outside{4};
  expect_error<core::IndexError>([&] {
    importance_weights<float, std::int64_t>(narrow, values, 2, outside, spatial, times, 2, 1, 1.0f);
  });
}

// ---- weighted drawing -----------------------------------------------------

TEST(SampleHierarchicalCdf, ScriptedDrawsGiveTheHandComputedEntries) {
  // Weights [1, 3 | 2, 2 | 4] in blocks of 2: local [1, 4, 2, 4, 4], block
  // totals [4, 4, 4], block cdf [4, 8, 12].
  const ImportanceSampler r = small_record({1, 3, 2, 2, 4}, 2);
  ScriptedUniform rng;
  // Block stage: 10.8 -> block 2, 1.2 -> block 0, 6.0 -> block 1; then the
  // places 2.0 -> entry 4, 1.2 -> entry 1, 3.2 -> entry 3.
  rng.script = {0.9, 0.1, 0.5, 0.5, 0.3, 0.8, 0.77};
  // Second-stage numbers pair with the draws in drawing order: 0.5 * 4 belongs to block 2, 0.3 * 4
  // to block 0 and 0.8 * 4 to block 1. The entries are found as 4, 1, 3 but come back sorted.
  EXPECT_EQ(sample_hierarchical_cdf(rng.source(), r, 3, 5), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(rng.requests, (std::vector<std::size_t>{3, 3}));
  // The seventh number stays unread: three draws take exactly two numbers each.
  EXPECT_EQ(rng.script.size(), 1u);

  // Zero draws go to the first entry; a valid_count below the record clamps.
  rng.script = {0.0, 0.9, 0.0, 0.9};
  EXPECT_EQ(sample_hierarchical_cdf(rng.source(), r, 2, 4), (std::vector<std::int64_t>{0, 3}));

  // No draws: an empty result, two empty requests.
  rng.requests.clear();
  EXPECT_TRUE(sample_hierarchical_cdf(rng.source(), r, 0, 5).empty());
  EXPECT_EQ(rng.requests, (std::vector<std::size_t>{0, 0}));
}

TEST(SampleHierarchicalCdf, NeverSearchesPastTheRecord) {
  // Block totals larger than the last running sum of the last block, and a
  // valid_count past the record: the search stops at the record's end.
  ImportanceSampler r = small_record({1, 3, 2, 2, 4}, 2);
  r.block_totals.back() = 10.0;
  ScriptedUniform rng;
  // 0.99 * 12 = 11.88 selects block 2, since block_cdf is unchanged. The place 0.95 * 10 = 9.5 is
  // beyond that block's last sum of 4, so the search ends at 5, the length of the record.
  rng.script = {0.99, 0.95};
  EXPECT_EQ(sample_hierarchical_cdf(rng.source(), r, 1, 100), (std::vector<std::int64_t>{5}));
}

TEST(SampleHierarchicalCdf, RejectsRecordsItCannotDrawFrom) {
  ScriptedUniform rng;
  expect_error<core::IndexError>(
      [&] { sample_hierarchical_cdf(rng.source(), ImportanceSampler{}, 1, 1); });
  // A record whose parts disagree is a ValueError, while the wholly empty record above is an
  // IndexError. Callers can tell the two apart by type.
  ImportanceSampler r = small_record({1, 1}, 2);
  r.block_totals.clear();
  expect_error<core::ValueError>([&] { sample_hierarchical_cdf(rng.source(), r, 1, 2); });
  expect_error<core::ValueError>(
      [&] { sample_hierarchical_cdf(rng.source(), small_record({1, 1}, 2), 1, 0); });
  // All three refusals happen before any random number is requested, so a failed call leaves the
  // generator's state untouched.
  EXPECT_TRUE(rng.requests.empty());
}

TEST(SampleHierarchicalCdf, FrequenciesFollowTheWeights) {
  // Weights 1 : 2 : 3 : 4 over two blocks; 10^6 draws from a fixed-seed
  // generator: each frequency within 1 % of its share.
  const ImportanceSampler r = small_record({1, 2, 3, 4}, 2);
  core::Random rng(7);
  const std::int64_t draws = 1000000;
  // Passes the generator itself rather than a scripted source, so this covers the real random path
  // as well.
  const auto order = sample_hierarchical_cdf(rng, r, draws, 4);
  std::vector<double> counts(4, 0.0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    counts[static_cast<std::size_t>(order[i])] += 1.0;
    if (i > 0) {
      // The result is non-decreasing, which also means repeated entries are allowed and sit next
      // to each other.
      ASSERT_LE(order[i - 1], order[i]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    const double share = (k + 1) / 10.0;
    // The rarest entry expects 100,000 hits with a standard deviation of 300, so the 1 % band of
    // 1,000 is more than three deviations wide.
    EXPECT_NEAR(counts[k] / draws, share, 0.01 * share) << k;
  }
}

TEST(FlattenHierarchicalCdf, AddsEachBlocksOffsetRoundedToFloat) {
  // A block size larger than the record leaves a single block, which needs no offset.
  EXPECT_EQ(flatten_hierarchical_cdf(small_record({1, 1, 1}, 4), 3), (std::vector<float>{1, 2, 3}));
  // Blocks of 2 over [1, 3 | 2, 2 | 4]: offsets 4 and 8.
  const ImportanceSampler r = small_record({1, 3, 2, 2, 4}, 2);
  // Each block adds the block_cdf of the block before it: 2 + 4 = 6 and 4 + 4 = 8 for the second
  // block, then 4 + 8 = 12 for the third.
  EXPECT_EQ(flatten_hierarchical_cdf(r, 5), (std::vector<float>{1, 4, 6, 8, 12}));
  // A shorter valid_count truncates; later blocks change nothing.
  EXPECT_EQ(flatten_hierarchical_cdf(r, 3), (std::vector<float>{1, 4, 6}));
  // The offset is rounded to float32 once before the float32 addition.
  ImportanceSampler big = small_record({1, 1}, 1);
  // 2^24 + 1 has no float32 form and rounds to 16777216. Adding 1.0f gives the same tie and rounds
  // back again, whereas a sum in double would reach 16777218.
  big.block_cdf = {16777217.0, 16777218.0};
  EXPECT_EQ(flatten_hierarchical_cdf(big, 2)[1], 16777216.0f);  // not 16777218
}

// ---- host batch gathering -------------------------------------------------

TEST(GatherBoundaries, SplitsAsTheDoubleQuotientFloors) {
  // The cuts 3.33 and 6.67 are floored, so the pieces differ in size and the last one takes the
  // remainder.
  EXPECT_EQ(gather_boundaries(10, 3), (std::vector<std::size_t>{0, 3, 6, 10}));
  EXPECT_EQ(gather_boundaries(10, 4), (std::vector<std::size_t>{0, 2, 5, 7, 10}));
  // Exact arithmetic would put this cut at 11 * 30 / 22 = 15. The expected 14 comes from the
  // rounded double landing just below 15, so an integer formula would not match.
  EXPECT_EQ(gather_boundaries(30, 22)[11], 14u);
  EXPECT_EQ(gather_boundaries(3, 8).size(), 4u);  // one row per piece
  // Zero workers still gives one piece that covers all rows.
  EXPECT_EQ(gather_boundaries(5, 0), (std::vector<std::size_t>{0, 5}));
  // No rows gives no boundaries at all, not a pair of zeros, so code that walks the pieces must
  // accept an empty list.
  EXPECT_TRUE(gather_boundaries(0, 4).empty());
}

// Sample g belongs to cell g % 6 of frame g / 6, which makes 18 samples from 6 cells and 3 frames.
// Its two outputs are g and -g, so a gathered target names its own source row and column.
struct GatherFixture {
  static constexpr std::int64_t kCells = 6;
  std::vector<float> spatial;
  std::vector<float> times{0.0f, 0.25f, 0.5f};
  std::vector<float> values;  // 18 samples x 2 outputs

  GatherFixture() {
    for (int c = 0; c < kCells; ++c) {
      // The first coordinate stays below 1 and the second starts at 1, so exchanging them cannot
      // go unnoticed.
      spatial.push_back(static_cast<float>(c) / 10.0f);
      spatial.push_back(1.0f + static_cast<float>(c) / 10.0f);
    }
    for (int g = 0; g < 18; ++g) {
      values.push_back(static_cast<float>(g));
      values.push_back(-static_cast<float>(g));
    }
  }
};

TEST(FillStreamBatch, RowsTakeCellFrameAndValuesOfTheirIndex) {
  const GatherFixture f;
  // Index 14 = 2 * 6 + 2 is cell 2 of frame 2, hence spatial[4], spatial[5] and time 0.5 below. It
  // appears twice to show that duplicates are gathered again and the order of the selection is
  // kept.
  const std::vector<std::int64_t> selected{14, 0, 14};
  // Room for four rows with three selected: a larger buffer is accepted, and the fill value 7
  // reveals any write past the batch.
  std::vector<float> coords(4 * 3, 7.0f);
  std::vector<float> targets(4 * 2, 7.0f);
  fill_stream_batch<std::int64_t, float, float>(selected, f.values, 2, f.spatial, f.times,
                                                GatherFixture::kCells, coords, targets, 1);
  const std::vector<float> row14{f.spatial[4], f.spatial[5], 0.5f};
  EXPECT_EQ(std::vector<float>(coords.begin(), coords.begin() + 3), row14);
  EXPECT_EQ(std::vector<float>(coords.begin() + 3, coords.begin() + 6),
            (std::vector<float>{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(std::vector<float>(coords.begin() + 6, coords.begin() + 9), row14);
  EXPECT_EQ(std::vector<float>(targets.begin(), targets.begin() + 6),
            (std::vector<float>{14, -14, 0, 0, 14, -14}));
  // The row past the batch keeps what it held.
  EXPECT_EQ(coords[9], 7.0f);
  EXPECT_EQ(targets[6], 7.0f);
}

TEST(FillStreamBatch, ParallelPiecesFillTheSameBuffersAsOne) {
  const GatherFixture f;
  std::vector<std::uint32_t> selected;
  // Gives 0, 7, 14, 3, 10, 17, 6, 13, 2, 9: distinct and out of order, so a piece written at the
  // wrong offset changes the result.
  for (std::uint32_t i = 0; i < 10; ++i) selected.push_back((i * 7) % 18);
  std::vector<float> serial_c(30), serial_t(20);
  fill_stream_batch<std::uint32_t, float, float>(selected, f.values, 2, f.spatial, f.times, 6,
                                                 serial_c, serial_t, 1);
  // Covers an even split, uneven ones, and more workers than the ten rows, where each piece
  // shrinks to one row.
  for (const std::int64_t workers : {2, 3, 4, 22}) {
    std::vector<float> c(30), t(20);
    fill_stream_batch<std::uint32_t, float, float>(selected, f.values, 2, f.spatial, f.times, 6, c,
                                                   t, workers);
    EXPECT_EQ(c, serial_c) << workers;
    EXPECT_EQ(t, serial_t) << workers;
  }
}

TEST(FillStreamBatch, ConvertsBetweenHalfAndFloatTargets) {
  const std::vector<float> spatial{0.5f, 0.5f};
  const std::vector<float> times{0.0f};
  const std::vector<std::int64_t> selected{0};
  std::vector<float> coords(3);

  // 70000 is above 65504, the largest finite half, and becomes infinity without an error. 0.1f is
  // rounded to the nearest half.
  const std::vector<float> wide{70000.0f, 0.1f};
  std::vector<Half> half_targets(2);
  fill_stream_batch<std::int64_t, float, Half>(selected, wide, 2, spatial, times, 1, coords,
                                               half_targets, 1);
  EXPECT_TRUE(std::isinf(half_targets[0].to_float()));
  EXPECT_EQ(half_targets[1], Half(0.1f));

  // Widening is exact, so the float target keeps the half's rounding of 0.1 instead of recovering
  // 0.1f.
  const std::vector<Half> narrow{Half(0.1f), Half(-3.5f)};
  std::vector<float> float_targets(2);
  fill_stream_batch<std::int64_t, Half, float>(selected, narrow, 2, spatial, times, 1, coords,
                                               float_targets, 1);
  EXPECT_EQ(float_targets[0], Half(0.1f).to_float());
  EXPECT_EQ(float_targets[1], -3.5f);
}

TEST(FillStreamBatch, BadIndicesAndShapesFailBeforeAnyWrite) {
  const GatherFixture f;
  struct Case {
    std::vector<std::int64_t> selected;
    std::int64_t spatial_size;
    std::size_t coord_rows;
    bool index_error;
  };
  const std::vector<Case> cases{
      {{0, -1}, 6, 2, true},    // negative: never wrapped
      {{0, 18}, 6, 2, true},    // past the values
      {{0, 17}, 5, 2, true},    // frame 3 past the 3 times (values fit)
      {{0, 1}, 0, 2, false},    // no cells
      {{0, 1, 2}, 6, 2, false}, // coords buffer too short
  };
  for (const Case& c : cases) {
    std::vector<float> coords(c.coord_rows * 3, 7.0f);
    std::vector<float> targets(6, 7.0f);
    const auto call = [&] {
      fill_stream_batch<std::int64_t, float, float>(c.selected, f.values, 2, f.spatial, f.times,
                                                    c.spatial_size, coords, targets, 2);
    };
    if (c.index_error) {
      expect_error<core::IndexError>(call);
    } else {
      expect_error<core::ValueError>(call);
    }
    // Each case starts with index 0, which is valid on its own. Checking row by row while writing
    // would already have changed the first row, so this comparison proves that all checks come
    // first, even with two workers.
    EXPECT_EQ(coords, std::vector<float>(c.coord_rows * 3, 7.0f));
    EXPECT_EQ(targets, std::vector<float>(6, 7.0f));
  }
  // No indices: nothing written, with or without pieces.
  std::vector<float> coords(3, 7.0f), targets(2, 7.0f);
  for (const std::int64_t workers : {1, 4}) {
    fill_stream_batch<std::int64_t, float, float>({}, f.values, 2, f.spatial, f.times, 6, coords,
                                                  targets, workers);
  }
  EXPECT_EQ(coords, std::vector<float>(3, 7.0f));
}

// ---- half-precision mirror ------------------------------------------------

TEST(Fp16MirrorWanted, SwitchWordsAndBudget) {
  // The default cap of 2048 MB expressed in two-byte values, 2^30 elements. The cases below test
  // this count and one more.
  const std::size_t cap_elements = std::size_t{2048} * 1048576 / 2;
  // Stands for a system whose free memory is unknown. The size cap then decides alone.
  const auto none = [] { return std::optional<std::int64_t>{}; };
  const auto memory = [](std::int64_t bytes) {
    return [bytes] { return std::optional<std::int64_t>{bytes}; };
  };
  // The auto setting needs both limits to hold: the size cap and a quarter of the available
  // memory. Forcing words skip both, which is why they are paired with zero available memory and
  // one element above the cap.
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> max_mb;
    std::size_t elements;
    std::function<std::optional<std::int64_t>()> available;
    bool wanted;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, cap_elements, none, true},
      {std::nullopt, std::nullopt, cap_elements + 1, none, false},
      {" AUTO ", std::nullopt, 100, memory(800), true},   // 200 bytes = 800 / 4
      {"auto", std::nullopt, 101, memory(800), false},
      {" OFF ", "-1", 1, none, false},                     // size setting not read
      {"no", std::nullopt, 1, none, false},
      {"", std::nullopt, cap_elements + 1, memory(0), true},  // forced
      {"yes", std::nullopt, cap_elements + 1, memory(0), true},
      {"auto", "0.5", 262144, none, true},                 // cap 524288 bytes
      {"auto", "0.5", 262145, none, false},
      {"auto", "1e-9", 0, none, true},                     // cap 0 admits only nothing
      {"auto", "1e-9", 1, none, false},
      {"auto", "1e300", 1, none, true},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv a("ZORVKIT_NATIVE_STREAM_FP16_MIRROR", c.setting);
    testing::ScopedEnv b("ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", c.max_mb);
    EXPECT_EQ(fp16_mirror_wanted(c.elements, c.available), c.wanted)
        << c.setting.value_or("<unset>") << " " << c.max_mb.value_or("<unset>") << " "
        << c.elements;
  }
}

TEST(Fp16MirrorWanted, SizeSettingErrorsAlsoWhenForced) {
  for (const char* setting : {"auto", "on"}) {
    testing::ScopedEnv a("ZORVKIT_NATIVE_STREAM_FP16_MIRROR", setting);
    for (const char* bad : {"0", "-3", "abc", "nan", "inf"}) {
      testing::ScopedEnv b("ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", bad);
      // The size setting is validated for one element, which would fit any usable cap, and also
      // when the mirror is forced. The full message is compared, including the quoted input, so
      // changing its wording breaks this test.
      expect_error<core::SettingError>(
          [] { fp16_mirror_wanted(1, nullptr); },
          std::string("ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be a finite number above 0, "
                      "got '") + bad + "'");
    }
  }
  // A misspelt word is refused, not taken for "always".
  testing::ScopedEnv a("ZORVKIT_NATIVE_STREAM_FP16_MIRROR", "atuo");
  expect_error<core::SettingError>([] { fp16_mirror_wanted(1, nullptr); });
}

TEST(FillNativeStreamBatch, ChecksArrayShapesAndKinds) {
  const GatherFixture f;
  const auto values = core::HostArray::from_vector<float>({18, 2}, f.values);
  const auto times = core::HostArray::from_vector<float>({3}, f.times);
  const auto spatial = core::HostArray::from_vector<float>({6, 2}, f.spatial);
  // Index 1 is cell 1 of frame 0, so the time of the second row, coords[5], is 0. The 32-bit
  // indices and half targets also exercise the choice by array kind.
  const auto selected = core::HostArray::from_vector<std::int32_t>({2}, {14, 1});
  core::HostArray coords(core::DType::f32, {2, 3});
  core::HostArray targets(core::DType::f16, {2, 2});
  fill_native_stream_batch(selected, values, spatial, times, 6, coords, targets, 2);
  EXPECT_EQ(targets.span<Half>()[0], Half(14.0f));
  EXPECT_EQ(coords.span<float>()[5], 0.0f);

  // Three target columns against the two outputs of the values.
  core::HostArray wide_targets(core::DType::f32, {2, 3});
  expect_error<core::ValueError>(
      [&] { fill_native_stream_batch(selected, values, spatial, times, 6, coords, wide_targets); });
  expect_error<core::ValueError>([&] {
    // The reshape keeps all 12 numbers, so it is the column count, which must be two, that is
    // refused and not the size.
    fill_native_stream_batch(selected, values, spatial.reshape({4, 3}), times, 6, coords, targets);
  });
  expect_error<core::TypeError>([&] {
    // Indices held as floats are a TypeError and are not converted, even though 14 and 1 are whole
    // numbers.
    fill_native_stream_batch(selected.astype(core::DType::f32), values, spatial, times, 6, coords,
                             targets);
  });
}

// ---- relative loss weights ------------------------------------------------

TEST(RrmseLossWeights, WorkedExampleForPixelsAndBlocks) {
  // Ranges [0, 2] and [0, 4]; every sample normalised to 0.5 and 0.25, so
  // both physical values are 1.
  const Json ranges = Json::parse("[[0, 2], [0, 4]]");
  // With eight outputs the two ranges repeat, so output o uses range o % 2 and the expected
  // weights alternate.
  for (const std::size_t width : {2u, 8u}) {
    std::vector<float> values;
    for (int row = 0; row < 3; ++row) {
      for (std::size_t o = 0; o < width; ++o) values.push_back(o % 2 == 0 ? 0.5f : 0.25f);
    }
    const std::vector<std::int64_t> positions{0, 1, 2};
    const RrmseLossWeights w =
        rrmse_loss_weights<float, std::int64_t>(values, width, positions, ranges, false);
    // Squared span over power is 4 / 1 and 16 / 1. Their mean, 10, is the scale, and dividing by
    // it gives the weights 0.4 and 1.6, which average to one.
    EXPECT_EQ(w.relative_scale, 10.0);
    for (std::size_t o = 0; o < width; ++o) {
      EXPECT_EQ(w.band_power[o], 1.0);
      EXPECT_EQ(w.weights[o], o % 2 == 0 ? 0.4f : 1.6f);
    }
  }
}

TEST(RrmseLossWeights, RangeFormsAndRefusals) {
  const std::vector<float> values(6, 0.5f);  // 2 rows x 3 outputs
  const std::vector<std::int64_t> positions{0, 1};
  // A flat pair serves every output: equal weights, scale = span^2 / power.
  const RrmseLossWeights flat = rrmse_loss_weights<float, std::int64_t>(
      values, 3, positions, Json::parse("[0, 10]"), false);
  EXPECT_EQ(flat.weights, (std::vector<float>{1, 1, 1}));
  // 0.5 in the range [0, 10] is the physical value 5, so the power is 25 and the squared span is
  // 100.
  EXPECT_EQ(flat.relative_scale, 100.0 / 25.0);
  // No samples: powers at the floor, weights proportional to the squared spans.
  const RrmseLossWeights empty = rrmse_loss_weights<float, std::int64_t>(
      values, 3, {}, Json::parse("[0, 10]"), false);
  // The floor of 1e-4 keeps the later division by the power defined when there are no samples.
  EXPECT_EQ(empty.band_power, (std::vector<double>(3, 1e-4)));

  expect_error<core::ValueError>(
      [&] {
        rrmse_loss_weights<float, std::int64_t>(values, 3, positions, Json::parse("[[0, 1], [0, 2]]"),
                                                false);
      },
      "MSE_RRMSE output dimension does not match band data ranges");
  // The ranges are null here, yet the message is about use_log, so that refusal comes before the
  // ranges are looked at.
  expect_error<core::ValueError>(
      [&] { rrmse_loss_weights<float, std::int64_t>(values, 3, positions, Json(), true); },
      "MSE_RRMSE is not supported together with use_log");
  expect_error<core::ValueError>(
      [&] {
        // Equal ends give a span of zero, so the mean used to normalise the weights would be zero
        // too.
        rrmse_loss_weights<float, std::int64_t>(values, 3, positions, Json::parse("[5, 5]"), false);
      },
      "MSE_RRMSE band weights are undefined (zero or non-finite band ranges)");
  expect_error<core::IndexError>([&] {
    rrmse_loss_weights<float, std::int64_t>(values, 3, std::vector<std::int64_t>{2},
                                            Json::parse("[0, 1]"), false);
  });
}

TEST(RrmseLossWeights, NonFiniteValuesAreLeftOutOfTheirOutputsPower) {
  // Output 0 has one NaN among physical values 2 and 2; output 1 is plain.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{0.5f, 0.5f, nan, 0.5f, 0.5f, 0.5f};
  const std::vector<std::int64_t> positions{0, 1, 2};
  const RrmseLossWeights w = rrmse_loss_weights<float, std::int64_t>(
      values, 2, positions, Json::parse("[0, 4]"), false);
  // The two finite samples of output 0 give (4 + 4) / 2 = 4. The divisor counts finite samples per
  // output; dividing by all three would give 8 / 3.
  EXPECT_EQ(w.band_power, (std::vector<double>{4.0, 4.0}));
  EXPECT_EQ(w.weights, (std::vector<float>{1.0f, 1.0f}));
}

TEST(RrmseLossWeights, ChunksAndThreadsDoNotChangeTheResult) {
  // 1,000,001 samples: two chunks; any worker count gives the same sums.
  const std::size_t n = 1000001;
  std::vector<Half> values(n);
  std::vector<std::uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = Half(static_cast<float>(i % 97) / 97.0f);
    positions[i] = static_cast<std::uint32_t>(i);
  }
  const Json range = Json::parse("[[1, 3]]");
  const auto one = rrmse_loss_weights<Half, std::uint32_t>(values, 1, positions, range, false, 1);
  const auto four = rrmse_loss_weights<Half, std::uint32_t>(values, 1, positions, range, false, 4);
  // Compared exactly, not within a tolerance, so the order of the floating-point additions must
  // not depend on the number of workers.
  EXPECT_EQ(one.band_power, four.band_power);
  // A single output is its own mean, so its weight is 1 whatever its power.
  EXPECT_EQ(one.weights, (std::vector<float>{1.0f}));
}

}  // namespace
}  // namespace zorvkit::encoder::detail

// ---- the compressor's sampling members ---------------------------------------

#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::encoder {
namespace {
// Serves just as a template argument and needs no definition. Being in an unnamed namespace, it
// makes the peer specialisation below distinct from one in any other source file.
struct SamplingTag;
}  // namespace

template <>
struct CompressorTestPeer<SamplingTag> {
  static core::HostArray stream_values(const ZORVCompressor& c, const core::HostArray& v,
                                       core::DType target) {
    return c.native_stream_values(v, target);
  }
  // Supplies the smallest consistent geometry, one cell and one time, so a caller chooses only the
  // values and positions.
  static ImportanceSampler sampler(const ZORVCompressor& c, const core::HostArray& values,
                                   const core::HostArray& positions) {
    const auto xyz = core::HostArray::from_vector<float>({1, 2}, {0.5f, 0.5f});
    const auto times = core::HostArray::from_vector<float>({1}, {0.0f});
    return c.native_importance_sampler(values, positions, xyz, times, 1, 256, 1.0f);
  }
};

namespace {

using Peer = CompressorTestPeer<SamplingTag>;
using core::Half;
using testing::expect_error;

using testing::ScopedMemory;

TEST(NativeStreamValues, MirrorOnlyForHalfTargetsWithinTheBudget) {
  std::ostringstream out;
  ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu", out);
  // Drops anything the constructor printed, so the later comparisons see the output of the mirror
  // step alone.
  out.str("");
  testing::ScopedEnv a("ZORVKIT_NATIVE_STREAM_FP16_MIRROR", std::nullopt);
  // An invalid size on purpose: reading it would raise a SettingError, so the two calls that
  // follow also prove that it is not consulted.
  testing::ScopedEnv b("ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "-1");
  const auto wide = core::HostArray::from_vector<float>({2, 2}, {1, 70000, 0.1f, -2});
  // No setting is read for a float32 target or for values already in half.
  EXPECT_TRUE(Peer::stream_values(comp, wide, core::DType::f32).shares_memory_with(wide));
  const core::HostArray narrow = wide.astype(core::DType::f16);
  EXPECT_TRUE(Peer::stream_values(comp, narrow, core::DType::f16).shares_memory_with(narrow));
  EXPECT_EQ(out.str(), "");

  // Removes the invalid size for the rest of the test, because the calls below do read the
  // setting.
  testing::ScopedEnv c("ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", std::nullopt);
  {
    ScopedMemory memory(31);  // a quarter is 7 bytes: the 8-byte mirror does not fit
    EXPECT_TRUE(Peer::stream_values(comp, wide, core::DType::f16).shares_memory_with(wide));
  }
  // One byte more than above matters: a quarter of 32 is 8 bytes, exactly the size of four half
  // values.
  ScopedMemory memory(32);
  const core::HostArray mirror = Peer::stream_values(comp, wide, core::DType::f16);
  ASSERT_EQ(mirror.dtype(), core::DType::f16);
  EXPECT_EQ(mirror.shape(), wide.shape());
  EXPECT_TRUE(std::isinf(mirror.span<Half>()[1].to_float()));
  EXPECT_EQ(mirror.span<Half>()[2], Half(0.1f));
  // The 8 bytes are reported as 0 MB. One line is expected in total, so the refused attempt with
  // 31 bytes must have printed nothing.
  EXPECT_EQ(out.str(), "Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 conversion)\n");
}

TEST(NativeImportanceSampler, NeedsABuiltModel) {
  std::ostringstream out;
  ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu", out);
  const auto values = core::HostArray::from_vector<float>({1, 1}, {0.5f});
  const auto positions = core::HostArray::from_vector<std::int64_t>({1}, {0});
  // The compressor was constructed but no model was built, and the weights need a forward pass.
  // The inputs are otherwise consistent: one value, with position 0 pointing at it.
  expect_error<core::RuntimeError>([&] { Peer::sampler(comp, values, positions); });
}

}  // namespace
}  // namespace zorvkit::encoder
