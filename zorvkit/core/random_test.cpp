/*
 * Tests the generator from two sides: exact values pinned for fixed seeds, and properties such as
 * range, coverage, moments and distinctness. Each test builds its own generators from constant
 * seeds, so the statistical checks give the same outcome on each run. Where two streams are
 * compared, they start from a copy or from an equal seed.
 */
#include "zorvkit/core/random.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

// Reference draws computed outside this code base (splitmix64 seeding, then
// xoshiro256**): a changed constant or shift shows here first.
TEST(Random, PinnedStreams) {
  Random zero(0);
  EXPECT_EQ(zero.next_u64(), 0x99ec5f36cb75f2b4ULL);
  EXPECT_EQ(zero.next_u64(), 0xbf6e1f784956452aULL);
  EXPECT_EQ(zero.next_u64(), 0x1a5f849d4933e6e0ULL);
  Random answer(42);
  EXPECT_EQ(answer.next_u64(), 0x15780b2e0c2ec716ULL);
  // A fresh generator is needed because answer has already moved on. The first raw word for seed
  // 42, 0x15780b2e0c2ec716, divided by 2^64 is about 0.08386, which matches the first value here.
  Random u(42);
  EXPECT_DOUBLE_EQ(u.uniform(), 0.08386297105988216);
  EXPECT_DOUBLE_EQ(u.uniform(), 0.3789802506626686);
  Random b(7);
  std::vector<std::uint64_t> drawn;
  for (int i = 0; i < 5; ++i) drawn.push_back(b.below(10));
  EXPECT_EQ(drawn, (std::vector<std::uint64_t>{7, 2, 8, 9, 9}));
}

TEST(Random, BoundedDrawsStayInRangeAndCoverIt) {
  Random rng(1);
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    const auto v = rng.integers(-3, 4);
    ASSERT_GE(v, -3);
    ASSERT_LT(v, 4);
    // Adding 3 maps the values -3 to 3 onto the indexes 0 to 6.
    ++seen[static_cast<std::size_t>(v + 3)];
  }
  // About 1000 hits are expected per value, with a standard deviation near 29, so 800 leaves a
  // wide margin.
  for (const int count : seen) EXPECT_GT(count, 800);
  // The full int64 range has a width that only fits unsigned arithmetic.
  const auto lo = std::numeric_limits<std::int64_t>::min();
  const auto hi = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 100; ++i) EXPECT_LT(rng.integers(lo, hi), hi);
  // A width of 1 leaves 0 as the sole offset, whatever the raw draw.
  EXPECT_EQ(rng.integers(5, 6), 5);
  for (int i = 0; i < 1000; ++i) {
    const double x = rng.uniform();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(Random, EmptyRangesAreRefused) {
  Random rng(3);
  testing::expect_error<ValueError>([&] { rng.below(0); },
                                    "random integer range is empty (bound 0)");
  testing::expect_error<ValueError>([&] { rng.integers(4, 4); },
                                    "random integer range is empty (low=4, high=4)");
  testing::expect_error<ValueError>([&] { rng.integers(5, -1); });
}

TEST(Random, ShuffleIsAPermutationAndJumpSeparatesStreams) {
  Random rng(9);
  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  rng.shuffle(std::span<int>(items));
  // Sorting a copy shows that no element was lost or doubled; the shuffled vector itself is kept
  // to show that the order changed.
  std::vector<int> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sorted, expected);
  EXPECT_NE(items, expected);

  Random a(11);
  // The copy has the same state as a, so the jump alone accounts for different next words.
  Random b = a;
  b.jump();
  EXPECT_NE(a.next_u64(), b.next_u64());
}

TEST(Random, NormalDrawsHaveUnitMoments) {
  Random rng(5);
  double sum = 0.0;
  double sq = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double z = rng.normal();
    sum += z;
    sq += z * z;
  }
  // For 20000 draws the standard error is about 0.007 for the mean and 0.01 for the mean square,
  // so 0.05 allows at least five of them.
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(sq / n, 1.0, 0.05);
}


TEST(Random, DistinctDrawsAreDistinctInDrawOrderAndReproducible) {
  Random a(711);
  const std::vector<std::uint64_t> first = a.distinct(5, 3);
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::uint64_t> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal values side by side, so a search for equal neighbours finds any duplicate.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (std::uint64_t v : first) EXPECT_LT(v, 5u);
  // A second call on a would continue from its advanced state, so repeating the draw takes a new
  // generator with the same seed.
  Random b(711);
  EXPECT_EQ(b.distinct(5, 3), first);
  // All of them: a permutation, in a draw order that is not sorted for
  // every seed.
  bool unsorted_seen = false;
  // A single seed could give the sorted order by chance, one order in 720, so eight seeds share
  // the check.
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    Random r(seed);
    std::vector<std::uint64_t> all = r.distinct(6, 6);
    unsorted_seen |= !std::is_sorted(all.begin(), all.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  }
  EXPECT_TRUE(unsorted_seen);
  EXPECT_TRUE(a.distinct(0, 0).empty());
  testing::expect_error<ValueError>([&] { a.distinct(2, 3); },
                                    "cannot draw 3 distinct integers from 2");
}

}  // namespace
}  // namespace zorvkit::core
