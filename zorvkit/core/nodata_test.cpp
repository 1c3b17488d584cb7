/*
 * Checks how nodata declarations are matched, compared and printed, with cases picked where
 * integers and doubles part ways: near 2^63, just past a byte's range, at a half and at NaN. The
 * first test sets single samples against a declaration, the second compares declarations with each
 * other and then pins their text. Both work on constants and share no state.
 */
#include "zorvkit/core/nodata.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace zorvkit::core {
namespace {

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// A declared integer meets only itself, whatever its double rounds to; a
// declared double meets a whole number the sample type holds.
TEST(Nodata, IntegersMeetExactlyAndDoublesOnlyWholeNumbersTheTypeHolds) {
  EXPECT_TRUE(is_nodata_sample(kInt64Max, Nodata::of_integer(kInt64Max)));
  // INT64_MAX - 1 rounds to the same double as INT64_MAX, so a comparison made in double would
  // match here.
  EXPECT_FALSE(is_nodata_sample(kInt64Max - 1, Nodata::of_integer(kInt64Max)));
  // As a double INT64_MAX is 2^63, past every int64: it meets no sample.
  EXPECT_FALSE(is_nodata_sample(kInt64Max, Nodata(static_cast<double>(kInt64Max))));
  EXPECT_TRUE(is_nodata_sample(kUInt64Max, Nodata::of_integer(kUInt64Max)));
  // As 64-bit patterns -1 and UINT64_MAX are equal; the signs must count.
  EXPECT_FALSE(is_nodata_sample(std::int64_t{-1}, Nodata::of_integer(kUInt64Max)));
  EXPECT_TRUE(is_nodata_sample(std::uint8_t{255}, Nodata::of_integer(std::int64_t{255})));
  // 256 cut to eight bits is 0, so narrowing the declaration to the sample type would give a false
  // match.
  EXPECT_FALSE(is_nodata_sample(std::uint8_t{0}, Nodata::of_integer(std::int64_t{256})));
  EXPECT_FALSE(is_nodata_sample(std::int16_t{5}, Nodata(5.5)));
  EXPECT_TRUE(is_nodata_sample(std::nan(""), Nodata(std::nan(""))));
  EXPECT_TRUE(is_above_nodata(std::int32_t{6}, Nodata(5.5)));
  EXPECT_FALSE(is_above_nodata(std::int32_t{5}, Nodata(5.5)));
  EXPECT_TRUE(is_above_nodata(std::int64_t{0}, Nodata(-1e300)));
  EXPECT_FALSE(is_above_nodata(kInt64Max, Nodata(0x1p63)));
}

TEST(Nodata, DeclarationsAgreeByValueAndShowIntegersAsDigits) {
  const struct {
    std::optional<Nodata> a, b;
    bool same;
  } cases[] = {
      {Nodata::of_integer(kInt64Max), Nodata::of_integer(kInt64Max - 1), false},
      {Nodata::of_integer(std::int64_t{-9999}), Nodata(-9999.0), true},
      {Nodata(0x1p63), Nodata::of_integer(kInt64Max), false},
      {Nodata::of_integer(std::uint64_t{1} << 63), Nodata::of_integer(std::int64_t{-1}), false},
      {Nodata(std::nan("")), Nodata(std::nan("")), true},
      {std::nullopt, Nodata(0.0), false},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_nodata(c.a, c.b), c.same) << nodata_text(c.a) << " " << nodata_text(c.b);
    // The swapped call holds the comparison to being symmetric.
    EXPECT_EQ(same_nodata(c.b, c.a), c.same) << nodata_text(c.a) << " " << nodata_text(c.b);
  }
  EXPECT_EQ(nodata_text(Nodata::of_integer(kUInt64Max)), "18446744073709551615");
  EXPECT_EQ(nodata_text(Nodata::of_integer(std::int64_t{-9999})), "-9999");
  EXPECT_EQ(nodata_text(Nodata(-9999.0)), "-9999.0");
  EXPECT_EQ(nodata_text(std::nullopt), "none");
}

}  // namespace
}  // namespace zorvkit::core
