/*
 * Compares whole result vectors with a table, so length, order and values are checked together.
 */
#include "zorvkit/core/spread.hpp"

#include <gtest/gtest.h>

namespace zorvkit::core {
namespace {

TEST(Spread, EvenPositionsHalvesToEvenAndExactEnds) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::int64_t count, first, last;
    V expected;
  };
  // The last three rows cover a single position that ignores last, two equal ends and a count of
  // zero.
  const Case cases[] = {
      {5, 0, 8, {0, 2, 4, 6, 8}},
      {5, 0, 2, {0, 0, 1, 2, 2}},      // 0.5 -> 0 and 1.5 -> 2: halves to even
      {3, 10, 19, {10, 14, 19}},       // 14.5 -> 14
      {4, 100, 103, {100, 101, 102, 103}},
      {1, 7, 9, {7}},
      {2, 70, 70, {70, 70}},
      {0, 0, 5, {}},
  };
  for (const Case& c : cases) {
    // The streamed arguments identify the failing row.
    EXPECT_EQ(spread(c.count, c.first, c.last), c.expected) << c.count << " " << c.first << ".." << c.last;
  }
}

}  // namespace
}  // namespace zorvkit::core
