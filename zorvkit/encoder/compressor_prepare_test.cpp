#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <limits>
#include <thread>
#include <vector>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/pyformat.hpp"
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
    expect_error<core::SettingError>(
        [] { prep_thread_count(10); },
        std::string("ZORVKIT_NATIVE_PREP_THREADS must be a positive integer, got '") + bad + "'");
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

TEST(NormalizeRows, TargetsDecodeThroughTheRecordedRangeToTheirValues) {
  // Every width, from 4e-31 to 4e5: the divisor is the width a reader
  // multiplies by, so decoding gives the value back to float32 rounding,
  // never pulled toward the band's minimum.
  for (const double m : {1e-30, 1e-10, 1e-6, 1e-3, 1.0, 1e6}) {
    const auto lo = static_cast<float>(0.8 * m), hi = static_cast<float>(1.2 * m);
    const std::vector<float> x{lo, static_cast<float>(m), static_cast<float>(1.1 * m), hi};
    const reader::ValueScale mapping = reader::ValueScale::from_band_range(lo, hi);
    std::vector<float> v = x;
    normalize_rows<float, float>(v, v, 1, {}, mapping, false, {0, 4});
    EXPECT_EQ(v[0], 0.0f) << m;
    EXPECT_EQ(v[3], 1.0f) << m;
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(mapping.physical(0, v[i]), x[i], 2 * std::ldexp(double(hi), -23)) << m << " " << i;
    }
  }
  // A zero-width band trains its one value as 0.
  std::vector<float> flat{5.0f};
  normalize_rows<float, float>(flat, flat, 1, {}, reader::ValueScale::from_band_range(5.0, 5.0),
                               false, {0, 1});
  EXPECT_EQ(flat[0], 0.0f);
  // Half is rounded once, from the float32 quotient: (1000.5 - 0.375) / 3 is
  // 333.375, the tie between halves 333.25 and 333.5 that goes to the even.
  std::vector<Half> h{Half(1000.5f)};
  normalize_rows<Half, Half>(h, h, 1, {}, reader::ValueScale::from_band_range(0.375, 3.375), false,
                             {0, 1});
  EXPECT_EQ(h[0], Half(333.5f));
  // A float32 cube normalised into half targets: one rounding too.
  const std::vector<float> wide{1.0f};
  std::vector<Half> narrow(1);
  normalize_rows<float, Half>(wide, narrow, 1, {}, reader::ValueScale::from_band_range(0.0, 3.0),
                              false, {0, 1});
  EXPECT_EQ(narrow[0], Half(1.0f / 3.0f));
}

TEST(NormalizeRows, InvalidRowsZeroNonFiniteValidValuesNaN) {
  std::vector<float> v{2.0f, kInf, 4.0f, kNaN, 3.0f, 3.0f};  // 3 rows x 2 bands
  const std::vector<std::uint8_t> valid{1, 0, 1};
  const reader::ValueScale mapping =
      reader::ValueScale::from_data_range(core::Json::parse("[[2.0, 4.0], [3.0, 3.0]]"), 2, false);
  normalize_rows<float, float>(v, v, 2, valid, mapping, false, {0, 3});
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_EQ(v[4], 0.5f);
  EXPECT_EQ(v[5], 0.0f);  // constant band maps to 0
}

TEST(NormalizeRows, HalfLogStaysHalf) {
  std::vector<Half> h{Half(0.0f), Half(1.0f), Half(-1.0f), Half(-2.0f)};
  normalize_rows<Half, Half>(h, h, 1, {}, reader::ValueScale{}, true, {0, 4});
  EXPECT_EQ(h[0], Half(0.0f));
  EXPECT_EQ(h[1], Half(std::log(2.0f)));
  EXPECT_TRUE(std::isnan(h[2].to_float()));  // log(0) is not finite: no value
  EXPECT_TRUE(std::isnan(h[3].to_float()));
  // The extremes are taken in the same log space.
  const std::vector<Half> e{Half(1.0f), Half(3.0f)};
  const auto ex = band_extremes<Half>(e, 1, {}, {0, 2}, true);
  EXPECT_EQ(ex.max[0], Half(std::log(4.0f)));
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
  // The pool's 1 (vmax) decodes to 100 and comes back as 1: both divisions
  // are by the widths a reader multiplies the ranges by.
  std::vector<float> v{0.0f, 1.0f, 0.5f};
  log.apply(v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], std::log(51.0f) / std::log(101.0f));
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
  EXPECT_EQ(flat.span<float>()[1], 1.0f);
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

// ---- the preparation passes -------------------------------------------------

// The compressor members a preparation works on.
struct Members {
  std::optional<core::HostArray> volume, nodata, cpu_values, cpu_mask, pixel_mask, xyz, times;
  core::Json meta = core::Json::object();
  std::optional<std::vector<std::array<double, 2>>> channel_ranges;
  core::DType train = core::DType::f32;
  bool prenormalized = false;

  PrepSlots slots() {
    return PrepSlots{volume, nodata, meta, train, prenormalized, channel_ranges,
                     cpu_values, cpu_mask, pixel_mask, xyz, times};
  }
  // Loads a (T, H, W, C) cube and its (T, H, W) mask with one time per frame.
  template <class T>
  void load(core::HostArray::Shape shape, std::vector<T> values, std::vector<std::uint8_t> mask = {}) {
    const std::size_t pixels = shape[0] * shape[1] * shape[2];
    if (mask.empty()) mask.assign(pixels, 0);
    volume = core::HostArray::from_vector<T>(shape, std::move(values));
    nodata = core::HostArray::from_bools({shape[0], shape[1], shape[2]}, std::move(mask));
    meta["height"] = shape[1];
    meta["width"] = shape[2];
    meta["t_norms"] = core::Json::array();
    for (std::size_t t = 0; t < shape[0]; ++t) meta["t_norms"].push_back(0.5 * static_cast<double>(t));
  }
  std::string prepare(bool use_log, bool force_zero, std::pair<std::int64_t, std::int64_t> block) {
    std::ostringstream out;
    PrepSlots s = slots();
    prepare_native_in_memory(s, use_log, force_zero, block, out);
    return out.str();
  }
  std::vector<float> values_f32() const {
    const core::HostArray v = cpu_values->astype(core::DType::f32);
    return {v.span<float>().begin(), v.span<float>().end()};
  }
  std::vector<std::uint8_t> flags(const core::HostArray& a) const {
    return {a.span<std::uint8_t>().begin(), a.span<std::uint8_t>().end()};
  }
};

TEST(PrepareInMemory, FiveBySevenInBlocksOfTwo) {
  Members m;
  std::vector<float> pixels(35);
  for (int i = 0; i < 35; ++i) pixels[i] = static_cast<float>(i);
  std::vector<std::uint8_t> nodata(35, 0);
  nodata[4 * 7 + 6] = 1;  // pixel (4, 6) is nodata
  m.load<float>({1, 5, 7, 1}, pixels, nodata);
  const std::string report = m.prepare(false, false, {2, 2});
  EXPECT_EQ(report,
            "[Native] Preparing host-side training data (Force Zero Training: False)...\n"
            "    Band 0: Range [0.0000, 33.0000]\n"
            " -> Native block reshape: 5x7 -> 3x4, output=4\n"
            " -> Native spatial cache created: Shape (12, 2)\n"
            "Ready for Native Training.\n");
  EXPECT_FALSE(m.volume.has_value());
  EXPECT_FALSE(m.nodata.has_value());
  EXPECT_EQ(m.cpu_values->shape(), (core::HostArray::Shape{12, 4}));
  EXPECT_EQ(m.flags(*m.cpu_mask)[11], 0);  // only pixel (4, 6) and added pixels
  EXPECT_EQ(m.values_f32()[11 * 4], 0.0f);
  const auto xyz = m.xyz->span<float>();
  EXPECT_EQ(xyz[6], 0.875f);
  EXPECT_EQ(static_cast<double>(xyz[23]), 0.8333333134651184);
  EXPECT_EQ(m.meta.dump(),
            R"({"height":3,"width":4,"t_norms":[0.0],"use_log":false,"original_shape":[1,5,7,1],)"
            R"("padded_shape":[1,6,8,1],"data_range":[[0.0,33.0]],"block_size":[2,2],)"
            R"("pixel_norm_params":{"H":3,"W":4}})");
  EXPECT_EQ(*m.channel_ranges, (std::vector<std::array<double, 2>>{{0.0, 33.0}}));
  EXPECT_EQ(m.pixel_mask->size(), 35u);

  // With (4, 6) valid, its cell trains; its three added pixels hold 0.
  Members v;
  v.load<float>({1, 5, 7, 1}, pixels);
  v.prepare(false, false, {2, 2});
  EXPECT_EQ(v.flags(*v.cpu_mask)[11], 1);
  const std::vector<float> cells = v.values_f32();
  EXPECT_EQ(cells[11 * 4], 1.0f);
  EXPECT_EQ(std::vector<float>(cells.begin() + 45, cells.end()), (std::vector<float>{0, 0, 0}));
}

TEST(PrepareInMemory, PixelLayoutKeepsLoaderKeysAndSharesStorage) {
  Members m;
  m.meta["height"] = 99;  // left as the loader stored it
  const std::vector<float> pixels{1, 10, 2, 20, 3, kNaN, 4, 40};
  m.load<float>({2, 1, 2, 2}, pixels, {0, 1, 0, 0});
  m.meta["height"] = 99;
  const core::HostArray cube = *m.volume;
  const std::string report = m.prepare(false, false, {1, 1});
  EXPECT_EQ(report.find("block reshape"), std::string::npos);
  EXPECT_EQ(m.meta["height"], 99);
  EXPECT_FALSE(m.meta.contains("padded_shape"));
  // The cube came back normalised in place and is the training array.
  EXPECT_TRUE(m.cpu_values->shares_memory_with(cube));
  EXPECT_EQ(m.cpu_values->shape(), (core::HostArray::Shape{4, 2}));
  const auto v = m.values_f32();
  EXPECT_EQ(v[2], 0.0f);  // nodata row: 0 in every band
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_TRUE(std::isnan(v[5]));  // valid but not finite
  EXPECT_EQ(m.meta["data_range"], core::Json::parse("[[1.0, 4.0], [10.0, 40.0]]"));
  // cpu_mask is the pixel validity itself; the pixel mask a separate copy.
  EXPECT_EQ(m.flags(*m.cpu_mask), (std::vector<std::uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(m.flags(*m.pixel_mask), m.flags(*m.cpu_mask));
  EXPECT_FALSE(m.pixel_mask->shares_memory_with(*m.cpu_mask));
}

TEST(PrepareInMemory, BandRulesTable) {
  struct Case {
    const char* name;
    std::vector<float> pixels;  // 4 pixels, 1 band
    std::vector<std::uint8_t> nodata;
    bool force_zero;
    bool use_log;
    std::vector<float> expected;
    const char* range;
  };
  const std::vector<Case> cases{
      {"constant band", {5, 5, 5, 5}, {0, 0, 0, 0}, false, false, {0, 0, 0, 0}, "[[5.0, 5.0]]"},
      {"only nodata finite", {kNaN, 7, 8, kInf}, {0, 1, 1, 0}, false, false, {kNaN, 0, 0, kNaN},
       "[[0.0, 1.0]]"},
      {"force zero counts zeros", {2, 7, 4, 6}, {0, 1, 0, 0}, true, false,
       {2.0f / 6.0f, 0, 4.0f / 6.0f, 1}, "[[0.0, 6.0]]"},
      {"log leaves -1 out", {-1, 0, 1, 3}, {0, 0, 0, 0}, false, true,
       {kNaN, 0, std::log(2.0f) / std::log(4.0f), 1},
       nullptr},
  };
  for (const Case& c : cases) {
    Members m;
    m.load<float>({1, 2, 2, 1}, c.pixels, c.nodata);
    m.prepare(c.use_log, c.force_zero, {1, 1});
    const auto v = m.values_f32();
    for (std::size_t i = 0; i < 4; ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(v[i])) << c.name << " " << i;
      } else {
        EXPECT_EQ(v[i], c.expected[i]) << c.name << " " << i;
      }
    }
    if (c.range != nullptr) {
      EXPECT_EQ(m.meta["data_range"], core::Json::parse(c.range)) << c.name;
    }
    EXPECT_EQ(m.meta["use_log"], c.use_log);
  }
}

TEST(PrepareInMemory, ElementTypesAndTrainTypes) {
  // 1.0 of a [0, 1] band maps to 1 in either type.
  Members wide;
  wide.load<float>({1, 1, 2, 1}, {0.0f, 1.0f});
  wide.prepare(false, false, {1, 1});
  EXPECT_EQ(wide.values_f32()[1], 1.0f);

  Members half;
  half.train = core::DType::f16;
  half.load<Half>({1, 1, 2, 1}, {Half(0.0f), Half(1.0f)});
  half.prepare(false, false, {1, 1});
  EXPECT_EQ(half.cpu_values->dtype(), core::DType::f16);
  EXPECT_EQ(half.cpu_values->span<Half>()[1], Half(1.0f));

  // A half cube trained in float32 is normalised in half, then widened.
  Members widened;
  widened.load<Half>({1, 1, 3, 1}, {Half(0.0f), Half(1.0f), Half(3.0f)});
  widened.prepare(false, false, {1, 2});
  EXPECT_EQ(widened.cpu_values->dtype(), core::DType::f32);
  EXPECT_EQ(widened.values_f32()[1], Half(1.0f / 3.0f).to_float());

  // A float32 cube trained in half is rounded once at the end.
  Members rounded;
  rounded.train = core::DType::f16;
  rounded.load<float>({1, 1, 3, 1}, {0.0f, 1.0f, 3.0f});
  rounded.prepare(false, false, {1, 1});
  EXPECT_EQ(rounded.cpu_values->span<Half>()[1], Half(1.0f / 3.0f));
}

TEST(PrepareInMemory, SameArraysForOneAndFourWorkers) {
  const std::size_t rows = 4000000;
  std::vector<float> pixels(rows);
  std::vector<std::uint8_t> nodata(rows, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    pixels[i] = static_cast<float>((i * 2654435761u) % 100003) * 0.37f - 9.0f;
    if (i % 997 == 0) nodata[i] = 1;
    if (i % 1999 == 0) pixels[i] = kNaN;
  }
  pixels[rows - 1] = -0.0f;
  std::vector<std::vector<float>> results;
  std::vector<core::Json> ranges;
  std::vector<std::vector<std::uint8_t>> masks;
  for (const char* threads : {"1", "4"}) {
    testing::ScopedEnv env("ZORVKIT_NATIVE_PREP_THREADS", threads);
    Members m;
    m.load<float>({4, 1000, 1000, 1}, pixels, nodata);
    m.prepare(false, false, {1, 1});
    const auto v = m.cpu_values->span<float>();
    results.emplace_back(v.begin(), v.end());
    ranges.push_back(m.meta["data_range"]);
    masks.push_back(m.flags(*m.cpu_mask));
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), rows * sizeof(float)), 0);
  EXPECT_EQ(ranges[0], ranges[1]);
  EXPECT_EQ(masks[0], masks[1]);
}

TEST(PrepareInMemory, RefusalsAndTheStateTheyLeave) {
  {
    Members m;  // nothing loaded
    expect_error<core::RuntimeError>([&] { m.prepare(false, false, {1, 1}); },
                                     "native data preparation requires an in-memory volume and mask");
  }
  struct Case {
    const char* name;
    std::function<void(Members&)> spoil;
    std::pair<std::int64_t, std::int64_t> block;
  };
  const std::vector<Case> cases{
      {"three axes", [](Members& m) { m.volume = m.volume->reshape({1, 2, 2}); }, {1, 1}},
      {"short mask", [](Members& m) { m.nodata = m.nodata->reshape({4}).slice(0, 3); }, {1, 1}},
      {"zero block", [](Members&) {}, {0, 2}},
      {"negative block", [](Members&) {}, {2, -1}},
      {"t_norms length", [](Members& m) { m.meta["t_norms"].push_back(1.0); }, {1, 1}},
  };
  for (const Case& c : cases) {
    Members m;
    m.load<float>({1, 2, 2, 1}, {1, 2, 3, 4});
    c.spoil(m);
    expect_error<core::ValueError>([&] { m.prepare(false, false, c.block); });
    EXPECT_TRUE(m.volume.has_value()) << c.name;
    EXPECT_EQ(m.volume->span<float>()[0], 1.0f) << c.name;
    EXPECT_FALSE(m.meta.contains("use_log")) << c.name;
  }
  // Without t_norms: a key error after the coordinate table, no targets.
  Members m;
  m.load<float>({1, 2, 2, 1}, {1, 2, 3, 4});
  m.meta.erase("t_norms");
  expect_error<core::KeyError>([&] { m.prepare(false, false, {1, 1}); });
  EXPECT_TRUE(m.xyz.has_value());
  EXPECT_FALSE(m.cpu_values.has_value());
  // The cube is consumed: a second preparation needs a new load.
  expect_error<core::RuntimeError>([&] { m.prepare(false, false, {1, 1}); });
}

TEST(PrepareInMemory, ClippedCubeNormalisesOverItsGivenRange) {
  // The Zarr load's samples, clipped to the valid range [0, 100]: normalised
  // over that range, not over their own extremes.
  const std::vector<float> pixels{0.0f, 25.0f, 99.0f, 50.0f};
  Members m;
  m.prenormalized = true;
  m.load<float>({1, 2, 2, 1}, pixels, {0, 0, 1, 0});
  m.channel_ranges = {{{0.0, 100.0}}};
  m.prepare(false, false, {1, 1});
  EXPECT_EQ(m.values_f32(), (std::vector<float>{0.0f, 0.25f, 0.0f, 0.5f}));
  EXPECT_EQ(m.meta["data_range"], core::Json::parse("[[0.0, 100.0]]"));

  // With the logarithm: over the range's log bounds, as a streamed pool.
  Members l;
  l.prenormalized = true;
  l.load<float>({1, 2, 2, 1}, pixels);
  l.channel_ranges = {{{0.0, 100.0}}};
  l.prepare(true, false, {1, 1});
  std::vector<float> expected;
  for (const float x : pixels) expected.push_back(std::log(1.0f + x) / std::log(101.0f));
  EXPECT_EQ(l.values_f32(), expected);
  EXPECT_EQ(l.meta["data_range"], core::Json::array({core::Json::array(
                                      {0.0, static_cast<double>(std::log(101.0f))})}));
}

TEST(PrepareInMemory, SingleCubeKeepsItsSamplesBesideTheTargets) {
  // A float32 cube keeps its samples, physical and before the logarithm, in
  // the targets' layout; the targets are a separate array of the training
  // type. Blocks of 1 x 2 over 3 columns pad the last cell.
  for (const core::DType train : {core::DType::f32, core::DType::f16}) {
    Members m;
    m.train = train;
    std::optional<core::HostArray> samples;
    m.load<float>({1, 1, 3, 1}, {1.0f, 3.0f, 9.0f}, {0, 1, 0});
    PrepSlots s = m.slots();
    s.cpu_samples = &samples;
    std::ostringstream out;
    prepare_native_in_memory(s, true, false, {1, 2}, out);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->dtype(), core::DType::f32);
    EXPECT_EQ(samples->shape(), m.cpu_values->shape());
    const auto v = samples->span<float>();
    // Nodata is 0, the added pixel 0, the rest as loaded.
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), (std::vector<float>{1.0f, 0.0f, 9.0f, 0.0f}));
    EXPECT_EQ(m.cpu_values->dtype(), train);
    EXPECT_EQ(m.values_f32()[2], 1.0f);
  }
  // A half cube has none: its targets are normalised in place.
  Members h;
  std::optional<core::HostArray> samples = core::HostArray();
  h.load<Half>({1, 1, 2, 1}, {Half(0.0f), Half(1.0f)});
  PrepSlots s = h.slots();
  s.cpu_samples = &samples;
  std::ostringstream out;
  prepare_native_in_memory(s, false, false, {1, 1}, out);
  EXPECT_FALSE(samples.has_value());
}

// A band float32 cannot span (its width in float32, as every reader decodes
// the recorded range, not finite) is refused before a value is normalised,
// over its own values, over a given range, streamed and in the log
// re-normaliser: training would divide by an infinity and every value would
// decode as NaN. Only valid values count, and float32's widest spans train.
TEST(PrepareInMemory, ARangeFloat32CannotSpanIsRefused) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::string wide =
      ", wider than float32 can hold: its width is beyond float32's largest value (3.40282e+38), so every "
      "value would decode as NaN";
  struct Case {
    const char* name;
    std::vector<float> pixels;  // 1 x 2 x 2 x C, C = pixels / 4
    std::vector<std::uint8_t> nodata;
    std::optional<std::vector<std::array<double, 2>>> given;  // a pre-normalised cube's ranges
    core::Json band_names;
    std::string error;  // empty: the cube trains
    bool use_log = false;
  };
  const std::string top =
      ", too near float32's largest value (3.40282e+38): float32 decodes the top of the range as an infinity";
  const std::vector<Case> cases{
      {"its own values", {-3e38f, 1, 2, 3e38f}, {}, {}, nullptr, "band B1 spans -3e+38 to 3e+38" + wide},
      {"named, the second band", {1, -2e38f, 2, 0, 3, 0, 4, 2e38f}, {}, {}, core::Json::array({"a", "b"}),
       "band b spans -2e+38 to 2e+38" + wide},
      {"a given range", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{-3e38, 3e38}}, nullptr,
       "band B1 spans -3e+38 to 3e+38" + wide},
      {"a bound past float32", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{0.0, 1e39}}, nullptr,
       "band B1 spans 0 to 1e+39" + wide},
      {"a nodata pixel does not count", {-3e38f, 1, 2, 3e38f}, {0, 0, 0, 1}, {}, nullptr, ""},
      {"the widest span", {-kMax, 1, 2, 0}, {}, {}, nullptr, ""},
      {"twice 1.7e38", {-1.7e38f, 1, 2, 1.7e38f}, {}, {}, nullptr, ""},
      // A finite width whose sum with the low rounds past float32: a
      // network output of 1 decodes as an infinity.
      {"a top 1 decodes past float32", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{1.1165514e38, kMax}},
       nullptr, "band B1 spans 1.11655e+38 to 3.40282e+38" + top},
      {"the top at float32's largest value", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{0.0, kMax}},
       nullptr, ""},
      // float32's log of its largest value rounds above the logarithm's
      // true value, whose expm1 is past float32.
      {"a log top past float32", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{0.0, kMax}}, nullptr,
       "band B1 spans 0 to 88.7228 in log space, too near float32's largest value (3.40282e+38) once the "
       "logarithm is undone: float32 decodes the top of the range as an infinity",
       true},
      {"log of values at or below -1", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{-1.7e38, 1.7e38}},
       nullptr,
       "band B1 spans -1.7e+38 to 1.7e+38, and use_log takes log(1 + x): values at or below -1 have no "
       "logarithm",
       true},
      {"a log range within float32", {0, 1, 2, 3}, {}, std::vector<std::array<double, 2>>{{0.0, 1e38}}, nullptr, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members m;
    m.load<float>({1, 2, 2, c.pixels.size() / 4}, c.pixels, c.nodata);
    if (!c.band_names.is_null()) m.meta["band_names"] = c.band_names;
    if (c.given) {
      m.prenormalized = true;
      m.channel_ranges = c.given;
    }
    if (c.error.empty()) {
      m.prepare(c.use_log, false, {1, 1});
      EXPECT_TRUE(std::isfinite(m.values_f32()[0]));
      continue;
    }
    expect_error<core::BandRangeError>([&] { m.prepare(c.use_log, false, {1, 1}); }, c.error);
    EXPECT_FALSE(m.cpu_values.has_value());
    EXPECT_FALSE(m.meta.contains("data_range"));
  }

  // Streamed, every band is normalised over the valid range, also when the
  // container records its log bounds.
  for (const bool use_log : {false, true}) {
    const std::pair<double, double> range = use_log ? std::pair{0.0, 1e39} : std::pair{-3e38, 3e38};
    Members m;
    m.meta["t_norms"] = core::Json::parse("[0.0, 1.0]");
    PrepSlots s = m.slots();
    std::ostringstream out;
    const std::string spans = use_log ? "0 to 1e+39" : "-3e+38 to 3e+38";
    const std::string given = use_log ? "(0.0, 1e+39)" : "(-3e+38, 3e+38)";
    expect_error<core::BandRangeError>(
        [&] { prepare_native_streaming(s, {range, 5, 3, 2, 2}, use_log, {1, 1}, out); },
        "band B1 spans " + spans + wide + "; likely cause: input_valid_range " + given +
            ", over which every band is normalised");
    EXPECT_FALSE(m.xyz.has_value());
    EXPECT_FALSE(m.meta.contains("data_range"));
  }
  expect_error<core::BandRangeError>([] { LogRenormalizer(0.0, 1e39); }, "the valid range spans 0 to 1e+39" + wide);
  expect_error<core::BandRangeError>(
      [] { LogRenormalizer(-2.0, 10.0); },
      "the valid range spans -2 to 10, and use_log takes log(1 + x): values at or below -1 have no logarithm");
  // Streamed, the log top float32 cannot undo names the valid range.
  Members m;
  m.meta["t_norms"] = core::Json::parse("[0.0, 1.0]");
  PrepSlots s = m.slots();
  std::ostringstream out;
  expect_error<core::BandRangeError>(
      [&] { prepare_native_streaming(s, {std::pair{0.0, double(kMax)}, 5, 3, 2, 2}, true, {1, 1}, out); },
      "band B1 spans 0 to 88.7228 in log space, too near float32's largest value (3.40282e+38) once the "
      "logarithm is undone: float32 decodes the top of the range as an infinity; likely cause: input_valid_range "
      "(0.0, 3.4028234663852886e+38), over which every band is normalised");
  EXPECT_FALSE(m.meta.contains("data_range"));
}

TEST(PrepareStreaming, TablesAndKeysFromTheSourceShape) {
  Members m;
  m.meta["t_norms"] = core::Json::array();
  for (int t = 0; t < 10; ++t) m.meta["t_norms"].push_back(t / 9.0);
  m.cpu_values = core::HostArray();
  StreamingSourceShape source{std::pair{0.0, 100.0}, 5, 3, 10, 1};
  std::ostringstream out;
  PrepSlots s = m.slots();
  prepare_native_streaming(s, source, false, {2, 2}, out);
  EXPECT_EQ(out.str(),
            " -> Native streaming spatial cache: Shape (6, 2)\nReady for Native Streaming Training.\n");
  EXPECT_EQ(m.xyz->shape(), (core::HostArray::Shape{6, 2}));
  EXPECT_EQ(m.xyz->span<float>()[0], 0.25f);
  EXPECT_EQ(m.xyz->span<float>()[1], 1.0f / 6.0f);
  EXPECT_EQ(m.times->size(), 10u);
  EXPECT_FALSE(m.cpu_values.has_value());
  EXPECT_EQ(m.meta["original_shape"], core::Json::parse("[10, 5, 3, 1]"));
  EXPECT_EQ(m.meta["padded_shape"], core::Json::parse("[10, 6, 4, 1]"));
  EXPECT_EQ(m.meta["pixel_norm_params"], core::Json::parse(R"({"H": 3, "W": 2})"));
  EXPECT_EQ(m.meta["data_range"], core::Json::parse("[[0.0, 100.0]]"));

  PrepSlots again = m.slots();
  prepare_native_streaming(again, source, true, {1, 1}, out);
  EXPECT_EQ(m.meta["data_range"],
            core::Json::array({core::Json::array({0.0, static_cast<double>(std::log(101.0f))})}));
  EXPECT_EQ(m.meta["use_log"], true);
  EXPECT_EQ(m.meta["height"], 5);
}

TEST(PrepareStreaming, RefusesBeforeChangingAnything) {
  const std::vector<std::pair<StreamingSourceShape, bool>> cases{
      {{std::nullopt, 5, 3, 2, 1}, false},
      {{std::pair{-1.0, 10.0}, 5, 3, 2, 1}, true},
      {{std::pair{0.0, 10.0}, 5, 3, 3, 1}, false},  // 3 frames, 2 times
  };
  for (const auto& [source_case, use_log_case] : cases) {
    // Named again for the lambda: Clang before 16 refuses to capture bindings.
    const StreamingSourceShape& source = source_case;
    const bool use_log = use_log_case;
    Members m;
    m.meta["t_norms"] = core::Json::parse("[0.0, 1.0]");
    std::ostringstream out;
    PrepSlots s = m.slots();
    expect_error<core::ValueError>([&] { prepare_native_streaming(s, source, use_log, {1, 1}, out); });
    EXPECT_FALSE(m.xyz.has_value());
    EXPECT_FALSE(m.meta.contains("data_range"));
  }
  Members m;
  m.meta["t_norms"] = core::Json::parse("[0.0, 1.0]");
  PrepSlots s = m.slots();
  std::ostringstream out;
  expect_error<core::ValueError>(
      [&] { prepare_native_streaming(s, {std::pair{0.0, 1.0}, 5, 3, 2, 1}, false, {2, 0}, out); });
}

}  // namespace
}  // namespace zorvkit::encoder::detail

// ---- the compressor's preparation members -----------------------------------

#include "testing/fixtures.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/zarr_veva.hpp"

namespace zorvkit::encoder {
namespace {
struct PrepareTag;
}  // namespace

template <>
struct CompressorTestPeer<PrepareTag> {
  static core::HostArray transform(const ZORVCompressor& c, const core::HostArray& pool) {
    return c.transform_native_streaming_pool(pool);
  }
};

namespace {

using Peer = CompressorTestPeer<PrepareTag>;
using testing::expect_error;

// A float32 compressor holding a one-frame 4 x 4 one-band cube.
std::unique_ptr<ZORVCompressor> loaded(std::ostringstream& out) {
  auto c = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, "native_cpu", out);
  std::vector<float> pixels(16);
  for (int i = 0; i < 16; ++i) pixels[i] = static_cast<float>(i);
  c->volume = core::HostArray::from_vector<float>({1, 4, 4, 1}, pixels);
  c->nodata_mask_vol = core::HostArray(core::DType::boolean, {1, 4, 4});
  c->meta_info = core::Json{{"height", 4}, {"width", 4}, {"t_norms", {0.0}}};
  return c;
}

TEST(PrepareTrainingData, EntryConvertsNormModeAndBlockSize) {
  using core::Json;
  struct Case {
    Json norm_mode;
    Json block_size;
    const char* recorded_block;  // nullptr: the call fails
  };
  const std::vector<Case> cases{
      {3.0, Json::array({1, 1}), "[1,1]"},
      {3.9, Json::array({4, 4, 1}), "[4,4]"},
      {"3", Json::array({2.7, 2}), "[2,2]"},
      {2, Json::array({1, 1}), nullptr},
      {3, Json::array({2}), nullptr},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto comp = loaded(out);
    const auto call = [&] {
      comp->prepare_training_data_optimized(false, c.norm_mode, false, c.block_size);
    };
    if (c.recorded_block != nullptr) {
      call();
      EXPECT_EQ(comp->meta_info["block_size"].dump(), c.recorded_block);
    } else if (c.block_size.size() < 2) {
      expect_error<core::IndexError>(call);
    } else {
      expect_error<core::ValueError>(call, "native training integration currently requires cords_norm_mode=3");
      EXPECT_TRUE(comp->volume.has_value());
    }
    // The norm mode is recorded as passed, also when the call fails.
    EXPECT_EQ(comp->meta_info["norm_mode"], c.norm_mode);
  }
}

TEST(PrepareTrainingData, ZarrCubeKeepsValuesAndValidRange) {
  testing::TempDir dir;
  const std::string path = (dir / "s.zarr").string();
  testing::make_fixture({"zarr", path, "--frames", "3", "--size", "5x4", "--low", "-5", "--high", "15"});
  std::ostringstream out;
  ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu", out);
  comp.load_dataset_zarr(path, {.valid_range = std::pair{0.0, 10.0}});
  const auto loaded_values = comp.volume->span<float>();
  const std::vector<float> before(loaded_values.begin(), loaded_values.end());
  comp.prepare_training_data_optimized();
  // The samples stay as loaded; the targets are what the source's own
  // normalisation gives, which decodes through the recorded range.
  const auto v = comp.cpu_values->span<float>();
  const auto kept = comp.cpu_samples->span<float>();
  ASSERT_EQ(v.size(), before.size());
  EXPECT_EQ(std::memcmp(kept.data(), before.data(), kept.size() * sizeof(float)), 0);
  const std::vector<std::int64_t> all{0, 1, 2};
  const core::HostArray pool = ZarrVevaSource(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              std::pair{0.0, 10.0}, core::DType::f32)
                                   .read_timesteps(all);
  const auto mask = comp.cpu_mask->span<std::uint8_t>();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (mask[i]) {
      EXPECT_EQ(v[i], pool.span<float>()[i]) << i;
    }
  }
  EXPECT_EQ(comp.meta_info["data_range"], core::Json::parse("[[0.0, 10.0]]"));
  EXPECT_EQ(comp.meta_info["use_log"], false);
}

// The library's loads refuse a band float32 cannot span before training:
// a dated folder of samples from -3e38 to 3e38, and a Zarr store's valid
// range of that width, loaded whole (the store names itself) or streamed.
TEST(PrepareTrainingData, LoadsOfARangeFloat32CannotSpanAreRefused) {
  const std::string wide =
      " spans -3e+38 to 3e+38, wider than float32 can hold: its width is beyond float32's largest value "
      "(3.40282e+38), so every value would decode as NaN";
  testing::TempDir dir;
  testing::make_fixture({"dated", (dir / "wide").string(), "--frames", "2", "--size", "4x3", "--type", "Float32",
                         "--range", "0", "1", "--no-patch", "--sample-at", "0,1,2,0", "--sample", "-3e38",
                         "--sample-at", "1,2,0,0", "--sample", "3e38"});
  std::ostringstream out;
  ZORVCompressor folder("float32", std::nullopt, std::nullopt, "native_cpu", out);
  folder.load_dataset_folder(dir / "wide", {.scale_factor = 1.0});
  expect_error<core::BandRangeError>([&] { folder.prepare_training_data_optimized(); }, "band B1" + wide);
  EXPECT_FALSE(folder.cpu_values.has_value());

  const std::string path = (dir / "s.zarr").string();
  testing::make_fixture({"zarr", path, "--frames", "2", "--size", "3x2"});
  const ZarrLoadOptions load{.valid_range = std::pair{-3e38, 3e38}};
  ZORVCompressor whole("float32", std::nullopt, std::nullopt, "native_cpu", out);
  expect_error<core::BandRangeError>([&] { whole.load_dataset_zarr(path, load); },
                                     "variable 't2m' of Zarr store " + core::quote(path) + wide +
                                         "; likely cause: its valid_range, over which it is normalised");
  EXPECT_FALSE(whole.volume.has_value());
  ZORVCompressor streamed("float32", std::nullopt, std::nullopt, "native_cpu", out);
  streamed.load_dataset_zarr_streaming(path, load);
  expect_error<core::BandRangeError>([&] { streamed.prepare_training_data_optimized(); },
                                     "band B1" + wide +
                                         "; likely cause: input_valid_range (-3e+38, 3e+38), over which every "
                                         "band is normalised");
  EXPECT_FALSE(streamed.xyz_cache.has_value());
}

TEST(PrepareTrainingData, StreamingSourceAndItsPools) {
  testing::TempDir dir;
  const std::string path = (dir / "s.zarr").string();
  testing::make_fixture({"zarr", path, "--frames", "4", "--size", "3x5"});
  std::ostringstream out;
  ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu", out);
  comp.load_dataset_zarr_streaming(path, {.valid_range = std::pair{0.0, 100.0}});
  out.str("");
  comp.prepare_training_data_optimized(true, 3, false, core::Json::array({2, 2}));
  EXPECT_EQ(out.str(),
            " -> Native streaming spatial cache: Shape (6, 2)\nReady for Native Streaming Training.\n");
  EXPECT_EQ(comp.meta_info["padded_shape"], core::Json::parse("[4, 6, 4, 1]"));
  EXPECT_EQ(comp.meta_info["data_range"],
            core::Json::array({core::Json::array({0.0, static_cast<double>(std::log(101.0f))})}));

  comp.config = core::Json{{"block_size", {2, 2}}};
  const std::vector<std::int64_t> frames{0, 1, 2, 3};
  const core::HostArray pool = comp.streaming_source->read_timesteps(frames);
  // The log re-normalisation of the pool is the one the preparation's
  // range describes.
  std::vector<float> first{pool.span<float>()[0]};
  detail::LogRenormalizer(0.0, 100.0).apply(first);
  const core::HostArray cells = Peer::transform(comp, pool);
  EXPECT_EQ(cells.shape(), (core::HostArray::Shape{4, 3, 2, 4}));
  EXPECT_EQ(cells.span<float>()[0], first[0]);

  // Without a valid range the streaming branch changes nothing.
  ZORVCompressor bare("float32", std::nullopt, std::nullopt, "native_cpu", out);
  bare.load_dataset_zarr_streaming(path);
  expect_error<core::ValueError>([&] { bare.prepare_training_data_optimized(); },
                                 "native streaming requires input_valid_range");
  EXPECT_FALSE(bare.xyz_cache.has_value());
}

}  // namespace
}  // namespace zorvkit::encoder
