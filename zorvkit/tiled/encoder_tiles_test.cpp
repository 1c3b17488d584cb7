/*
 * Checks the axis splitter on a table of lengths and tile sizes with the default threshold, then
 * with explicit thresholds.
 */
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

using Tiles = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(SplitAxis, RemainderFoldedOnlyBelowTheThreshold) {
  // The 2200 and 2199 rows bracket the default threshold: a remainder of 200 out of 2000 stays
  // apart and 199 is folded, so it lies above 0.0995 and at most at 0.1.
  const struct {
    std::int64_t length, tile;
    Tiles expected;
  } cases[] = {
      {5401, 1800, {{0, 1800}, {1800, 3600}, {3600, 5401}}},
      {5401, 1000, {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5000}, {5000, 5401}}},
      {438, 200, {{0, 200}, {200, 400}, {400, 438}}},
      // Remainder equal to the product: strict comparison keeps it apart.
      {2200, 2000, {{0, 2000}, {2000, 2200}}},
      {2199, 2000, {{0, 2199}}},
      {21, 10, {{0, 10}, {10, 20}, {20, 21}}},
      {400, 200, {{0, 200}, {200, 400}}},
      {10, 0, {{0, 10}}},
      {10, -1, {{0, 10}}},
      {10, 10, {{0, 10}}},
      {10, 11, {{0, 10}}},
      {0, 5, {}},
      {-3, 5, {}},
      {1, 1, {{0, 1}}},
      {2, 1, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_split_axis(c.length, c.tile), c.expected) << c.length << " / " << c.tile;
  }
}

TEST(SplitAxis, ThresholdIsAnArgument) {
  EXPECT_EQ(_split_axis(438, 200, 0.5), (Tiles{{0, 200}, {200, 438}}));
  // No remainder is below zero, so threshold 0.0 keeps even the single cell 5400..5401 as its own
  // tile.
  EXPECT_EQ(_split_axis(5401, 1800, 0.0), (Tiles{{0, 1800}, {1800, 3600}, {3600, 5400}, {5400, 5401}}));
}

}  // namespace
}  // namespace zorvkit::tiled
