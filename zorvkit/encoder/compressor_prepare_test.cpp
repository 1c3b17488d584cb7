#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"

namespace zorvkit::encoder::detail {
namespace {

using core::Half;
using testing::expect_error;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- worker count and row ranges -------------------------------------------

TEST(PrepThreads, EnvironmentValueAndTheMillionRowCap) {
  struct Case {
    std::optional<std::string> env;
    std::size_t rows;
    int threads;
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::vector<Case> cases{
      {" 6 ", 10000000, 6},
      {"4", 5500000, 4},
      {"8", 3999999, 3},
      {"16", 1999999, 1},
      {std::nullopt, 5000000, static_cast<int>(std::min({hw, 8u, 5u}))},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("ZORVKIT_NATIVE_PREP_THREADS", c.env);
    EXPECT_EQ(prep_thread_count(c.rows), c.threads) << c.env.value_or("<unset>");
  }
  for (const char* bad : {"0", "-3"}) {
    testing::ScopedEnv env("ZORVKIT_NATIVE_PREP_THREADS", bad);
    // Validated even when the cube is too small for a second worker.
    expect_error<core::ValueError>([] { prep_thread_count(10); },
                                   "ZORVKIT_NATIVE_PREP_THREADS must be positive");
  }
  for (const char* bad : {"2.5", "abc"}) {
    testing::ScopedEnv env("ZORVKIT_NATIVE_PREP_THREADS", bad);
    expect_error<core::ValueError>([] { prep_thread_count(10); });
  }
}

TEST(PrepThreads, RangesSplitAtTheDoubleQuotient) {
  EXPECT_EQ(prep_row_ranges(5500000, 4),
            (std::vector<RowRange>{{0, 1375000}, {1375000, 2750000}, {2750000, 4125000},
                                   {4125000, 5500000}}));
  EXPECT_EQ(prep_row_ranges(3999999, 3),
            (std::vector<RowRange>{{0, 1333333}, {1333333, 2666666}, {2666666, 3999999}}));
  EXPECT_EQ(prep_row_ranges(7, 1), (std::vector<RowRange>{{0, 7}}));
}

// ---- statistics and normalisation ------------------------------------------

TEST(BandExtremes, OnlyFiniteValuesOfValidRowsCount) {
  // 4 rows x 3 bands; row 2 is invalid; band 2 is finite only there.
  const std::vector<float> values{1, -5, kNaN,   //
                                  3, kInf, kNaN,  //
                                  -9, 50, 7,      //
                                  2, -kInf, kNaN};
  const std::vector<std::uint8_t> valid{1, 1, 0, 1};
  const auto e = band_extremes<float>(values, 3, valid, {0, 4});
  EXPECT_EQ(e.min, (std::vector<float>{1, -5, kInf}));
  EXPECT_EQ(e.max, (std::vector<float>{3, -5, -kInf}));
  // Without a mask every row counts.
  const auto all = band_extremes<float>(values, 3, {}, {0, 4});
  EXPECT_EQ(all.min[0], -9.0f);
  EXPECT_EQ(all.max[2], 7.0f);
  // Range results merge to the whole; -0.0 orders below +0.0 either way.
  const std::vector<float> zeros{0.0f, -0.0f};
  auto a = band_extremes<float>(zeros, 1, {}, {0, 1});
  merge_band_extremes(a, band_extremes<float>(zeros, 1, {}, {1, 2}));
  EXPECT_TRUE(std::signbit(a.min[0]));
  EXPECT_FALSE(std::signbit(a.max[0]));
}

TEST(NormalizeRows, FloatAndHalfRoundOncePerOperation) {
  // A band spanning [0, 1]: float32 keeps eps in the divisor, half loses it.
  {
    std::vector<float> v{0.0f, 1.0f};
    const std::vector<float> lo{0.0f}, hi{1.0f};
    const auto den = band_denominators<float>(lo, hi);
    EXPECT_EQ(den[0], 1.0f + 9.999999974752427e-07f);
    normalize_rows<float>(v, 1, {}, lo, den, {0, 2});
    EXPECT_EQ(static_cast<double>(v[1]), 0.9999990463256836);
  }
  {
    std::vector<Half> v{Half(0.0f), Half(1.0f)};
    const std::vector<Half> lo{Half(0.0f)}, hi{Half(1.0f)};
    const auto den = band_denominators<Half>(lo, hi);
    EXPECT_EQ(static_cast<double>(Half(static_cast<float>(1e-6)).to_float()), 1.0132789611816406e-06);
    EXPECT_EQ(den[0], Half(1.0f));
    normalize_rows<Half>(v, 1, {}, lo, den, {0, 2});
    EXPECT_EQ(v[1], Half(1.0f));
  }
  // Half subtraction rounds to half before the division: 1000.5 - 0.375 is
  // 1000.0 in half, and 1000 / 3 rounds to 333.25; kept in float32 the
  // difference 1000.125 / 3 would round to 333.5.
  {
    std::vector<Half> v{Half(1000.5f)};
    const std::vector<Half> lo{Half(0.375f)}, den{Half(3.0f)};
    normalize_rows<Half>(v, 1, {}, lo, den, {0, 1});
    EXPECT_EQ(v[0], Half(333.25f));
  }
}

TEST(NormalizeRows, InvalidRowsZeroNonFiniteValidValuesNaN) {
  std::vector<float> v{2.0f, kInf, 4.0f, kNaN, 3.0f, 3.0f};  // 3 rows x 2 bands
  const std::vector<std::uint8_t> valid{1, 0, 1};
  const std::vector<float> lo{2.0f, 3.0f};
  const std::vector<float> den{2.0f, 1.0f};
  normalize_rows<float>(v, 2, valid, lo, den, {0, 3});
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_EQ(v[4], 0.5f);
  EXPECT_EQ(v[5], 0.0f);  // constant band maps to 0
}

TEST(Log1pInPlace, HalfStaysHalf) {
  std::vector<Half> h{Half(0.0f), Half(1.0f), Half(-1.0f), Half(-2.0f)};
  log1p_in_place<Half>(h);
  EXPECT_EQ(h[0], Half(0.0f));
  EXPECT_EQ(h[1], Half(std::log(2.0f)));
  EXPECT_EQ(h[2].to_float(), -kInf);
  EXPECT_TRUE(std::isnan(h[3].to_float()));
}

// ---- block layout and tables ------------------------------------------------

TEST(BlockLayout, FiveBySevenInBlocksOfTwo) {
  // One frame, 5 x 7 pixels, one band: value = y * 10 + x + 1.
  const BlockGeometry g{1, 5, 7, 1, 2, 2};
  EXPECT_EQ(g.padded_height(), 6u);
  EXPECT_EQ(g.padded_width(), 8u);
  EXPECT_EQ(g.cells(), 12u);
  EXPECT_EQ(g.outputs(), 4u);
  std::vector<float> cube;
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) cube.push_back(static_cast<float>(y * 10 + x + 1));
  }
  for (const int workers : {1, 3}) {
    std::vector<Half> cells(12 * 4, Half(9.0f));
    block_layout<float, Half>(cube, g, cells, workers);
    // Cell (0, 1): pixels (0, 2), (0, 3), (1, 2), (1, 3).
    EXPECT_EQ(cells[1 * 4 + 0], Half(3.0f));
    EXPECT_EQ(cells[1 * 4 + 1], Half(4.0f));
    EXPECT_EQ(cells[1 * 4 + 2], Half(13.0f));
    EXPECT_EQ(cells[1 * 4 + 3], Half(14.0f));
    // Cell (2, 3) = 11: pixel (4, 6) at output 0, three added pixels.
    EXPECT_EQ(cells[11 * 4 + 0], Half(47.0f));
    EXPECT_EQ(cells[11 * 4 + 1], Half(0.0f));
    EXPECT_EQ(cells[11 * 4 + 2], Half(0.0f));
    EXPECT_EQ(cells[11 * 4 + 3], Half(0.0f));
  }
  // Cell (2, 3) is trainable exactly when pixel (4, 6) is valid.
  std::vector<std::uint8_t> valid(35, 0);
  EXPECT_EQ(block_mask(valid, g)[11], 0);
  valid[4 * 7 + 6] = 1;
  const auto mask = block_mask(valid, g);
  EXPECT_EQ(mask[11], 1);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 1);
}

TEST(CellCentres, FloatQuotientsOverTheCellGrid) {
  const auto t = cell_centres(3, 4);
  ASSERT_EQ(t.size(), 24u);
  EXPECT_EQ(std::vector<float>({t[0], t[2], t[4], t[6]}),
            (std::vector<float>{0.125f, 0.375f, 0.625f, 0.875f}));
  EXPECT_EQ(static_cast<double>(t[1]), 0.1666666716337204);
  EXPECT_EQ(static_cast<double>(t[9]), 0.5);
  EXPECT_EQ(static_cast<double>(t[23]), 0.8333333134651184);
  // Streaming example: 3 x 2 cells, first row (0.25, 1/6 as float).
  const auto s = cell_centres(3, 2);
  EXPECT_EQ(s[0], 0.25f);
  EXPECT_EQ(s[1], 1.0f / 6.0f);
}

TEST(LogRenormalizer, ValidRangeZeroToHundred) {
  const LogRenormalizer log(0.0, 100.0);
  EXPECT_EQ(log.log_min(), 0.0f);
  EXPECT_EQ(log.log_max(), std::log(101.0f));
  std::vector<float> v{0.0f, 1.0f};
  log.apply(v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_LT(v[1], 1.0f);
  EXPECT_NEAR(v[1], 0.9999998, 1e-7);
}

TEST(TransformStreamingPool, BlocksPadWithZerosAndLogWorksInPlace) {
  // Pool (4, 5, 3, 1) with blocks (2, 2): (4, 3, 2, 4).
  std::vector<float> pixels(4 * 5 * 3, 0.5f);
  const auto pool = core::HostArray::from_vector<float>({4, 5, 3, 1}, pixels);
  const core::HostArray cells = transform_streaming_pool(pool, std::nullopt, false, {2, 2}, 2);
  ASSERT_EQ(cells.shape(), (core::HostArray::Shape{4, 3, 2, 4}));
  const auto c = cells.span<float>();
  // Last cell row: second sub-row (outputs 2, 3) added; last cell column:
  // second sub-column (outputs 1, 3) added.
  const std::size_t last_row_first_col = (2 * 2 + 0) * 4;
  EXPECT_EQ(std::vector<float>(c.begin() + last_row_first_col, c.begin() + last_row_first_col + 4),
            (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
  const std::size_t first_row_last_col = (0 * 2 + 1) * 4;
  EXPECT_EQ(std::vector<float>(c.begin() + first_row_last_col, c.begin() + first_row_last_col + 4),
            (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f}));
  // Divisible sizes: no padding, still a new array.
  const auto even = core::HostArray::from_vector<float>({1, 2, 2, 1}, {1, 2, 3, 4});
  const core::HostArray packed = transform_streaming_pool(even, std::nullopt, false, {2, 2}, 1);
  EXPECT_FALSE(packed.shares_memory_with(even));
  EXPECT_EQ(std::vector<float>(packed.span<float>().begin(), packed.span<float>().end()),
            (std::vector<float>{1, 2, 3, 4}));

  // 1 x 1 with the log: the caller's float32 array, changed in place.
  const auto flat = core::HostArray::from_vector<float>({1, 1, 2, 1}, {0.0f, 1.0f});
  const core::HostArray same = transform_streaming_pool(flat, std::pair{0.0, 100.0}, true, {1, 1}, 1);
  EXPECT_TRUE(same.shares_memory_with(flat));
  EXPECT_EQ(flat.span<float>()[0], 0.0f);
  EXPECT_NEAR(flat.span<float>()[1], 0.9999998, 1e-7);
  // A half pool comes back as float32 with the same values.
  const auto half = core::HostArray::from_vector<Half>({3, 5, 7, 1}, std::vector<Half>(105, Half(0.1f)));
  const core::HostArray widened = transform_streaming_pool(half, std::nullopt, false, {1, 1}, 1);
  EXPECT_EQ(widened.dtype(), core::DType::f32);
  EXPECT_EQ(widened.shape(), half.shape());
  EXPECT_EQ(widened.span<float>()[104], Half(0.1f).to_float());

  expect_error<core::ValueError>(
      [&] { transform_streaming_pool(pool.reshape({4, 15}), std::nullopt, false, {2, 2}, 1); });
  expect_error<core::ValueError>([&] { transform_streaming_pool(pool, std::nullopt, false, {0, 2}, 1); });
  expect_error<core::ValueError>([&] { transform_streaming_pool(pool, std::nullopt, true, {1, 1}, 1); });
}

}  // namespace
}  // namespace zorvkit::encoder::detail
