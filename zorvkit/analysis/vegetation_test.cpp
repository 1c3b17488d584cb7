/*
 * Checks the spectral indices and the temporal and spatial gradients on small arrays whose results
 * can be worked out by hand. The helpers at the top build host arrays from literal values and read
 * results back as plain vectors or single doubles, while same_bits compares whole arrays byte by
 * byte. Expected index values repeat the documented grouping of each formula, because they are
 * compared exactly and another order of additions may round differently. Each test builds its own
 * input, so no array is shared between tests.
 */
#include "zorvkit/analysis/vegetation.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::analysis {
namespace {

using core::ArrayView;
using core::DType;
using core::Half;
using core::HostArray;
using testing::expect_error;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
HostArray array(HostArray::Shape shape, std::vector<T> values) {
  return HostArray::from_vector(std::move(shape), std::move(values));
}
// The empty shape makes a zero-dimensional array of one double, which broadcasts against a band of
// any shape.
HostArray scalar(double v) { return array<double>({}, {v}); }

// T has to match the stored elements; boolean results are read as uint8_t, one byte each.
template <class T>
std::vector<T> values(const HostArray& a) {
  const auto s = a.span<const T>();
  return {s.begin(), s.end()};
}

// Reads element 0 as a double and does not check that the array holds just one.
double only(const HostArray& a) { return a.span<const double>()[0]; }

// Comparing bytes lets NaN equal an identical NaN and tells 0.0 from -0.0, which == on the values
// would not. Type and shape are compared first, so both byte ranges have the same length before
// std::equal walks them.
bool same_bits(const HostArray& a, const HostArray& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// --- spectral indices ------------------------------------------------------

TEST(VegetationIndices, WorkedNumbersBitForBit) {
  const HostArray r = scalar(0.1), n = scalar(0.4), b = scalar(0.05);
  const HostArray ndvi = compute_ndvi(r, n);
  EXPECT_TRUE(ndvi.shape().empty());  // single values give a zero-dimensional result
  EXPECT_EQ(only(ndvi), (0.4 - 0.1) / ((0.4 + 0.1) + 1e-08));
  // With the default coefficients this is 2.5 * 0.3 = 0.75 over 0.4 + 0.6 - 0.375 + 1 = 1.625,
  // about 0.4615.
  EXPECT_EQ(only(compute_evi(b, r, n)),
            (2.5 * (0.4 - 0.1)) / ((((0.4 + 6.0 * 0.1) - 7.5 * 0.05) + 1.0) + 1e-08));
  EXPECT_EQ(only(compute_ndwi(scalar(0.3), scalar(0.2))), (0.3 - 0.2) / ((0.3 + 0.2) + 1e-08));
  EXPECT_EQ(only(compute_ndmi(scalar(0.3), scalar(0.2))), (0.3 - 0.2) / ((0.3 + 0.2) + 1e-08));
  // All four coefficients differ from their defaults, so one that was ignored or swapped would
  // change the result: 0.6 / 1.05, about 0.571.
  EXPECT_EQ(only(compute_evi(scalar(0.05), scalar(0.1), scalar(0.4), 2.0, 5.0, 7.0, 0.5)),
            (2.0 * (0.4 - 0.1)) / ((((0.4 + 5.0 * 0.1) - 7.0 * 0.05) + 0.5) + 1e-08));

  // All-zero pixels give 0, not NaN, in all four.
  const HostArray z = scalar(0.0);
  EXPECT_EQ(only(compute_ndvi(z, z)), 0.0);
  EXPECT_EQ(only(compute_evi(z, z, z)), 0.0);
  EXPECT_EQ(only(compute_ndwi(z, z)), 0.0);
  EXPECT_EQ(only(compute_ndmi(z, z)), 0.0);
  // The epsilon is as large as the only signal here: 1e-08 / (1e-08 + 1e-08) is 0.5, where a
  // quotient without it would be 1.
  EXPECT_EQ(only(compute_ndvi(z, scalar(1e-08))), 0.5);
  // Outside the documented range, not clipped: about 5.
  EXPECT_EQ(only(compute_ndvi(scalar(-0.2), scalar(0.3))), (0.3 - -0.2) / ((0.3 + -0.2) + 1e-08));
  EXPECT_NEAR(only(compute_ndvi(scalar(-0.2), scalar(0.3))), 5.0, 1e-5);
}

TEST(VegetationIndices, NonFiniteQuotientsBecomeNaN) {
  // The indices are computed while this table is initialised. In the first row the sum -1e-08
  // cancels the epsilon, so the quotient is -1e-08 / 0, an infinity that has to come back as NaN.
  const struct {
    const char* what;
    double value;
    bool nan;
  } cases[] = {
      {"ndvi red 0, nir -1e-08 (zero denominator)", only(compute_ndvi(scalar(0), scalar(-1e-08))), true},
      {"evi all zero with l -1e-08 (0 / 0)", only(compute_evi(scalar(0), scalar(0), scalar(0), 2.5, 6, 7.5, -1e-08)), true},
      {"ndvi nan red", only(compute_ndvi(scalar(kNaN), scalar(0.3))), true},
      {"ndvi infinite nir", only(compute_ndvi(scalar(0.1), scalar(kInf))), true},
      {"ndwi infinite green", only(compute_ndwi(scalar(-kInf), scalar(0.1))), true},
      {"evi infinite red", only(compute_evi(scalar(0.1), scalar(kInf), scalar(0.3))), true},
      {"evi infinite blue", only(compute_evi(scalar(kInf), scalar(0.1), scalar(0.3))), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::isnan(c.value), c.nan) << c.what;
    if (!c.nan) {
      // Infinite blue makes only the denominator infinite: 0.5 / -inf is -0.0, a finite quotient
      // that is kept. The comparison with 0.0 accepts the negative zero.
      EXPECT_EQ(c.value, 0.0) << c.what;
    }
  }
}

TEST(VegetationIndices, TrapsStaySilentAndComeBack) {
  const int traps = FE_DIVBYZERO | FE_INVALID;
  // Flags left by earlier code would otherwise be counted against the call when they are read
  // below.
  std::feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(traps);
  // With the traps armed, a division by zero that the function did not silence would raise SIGFPE
  // and end the test process here.
  const double q = only(compute_ndvi(scalar(0), scalar(-1e-08)));
  const int after_call = fegetexcept();
  // Inexact is left out because ordinary rounding raises it; the other flags must not leak from
  // the call.
  const int flags_after_call = std::fetestexcept(FE_ALL_EXCEPT & ~FE_INEXACT);
  // A failing call restores the environment too.
  bool refused = false;
  // The outcome is only recorded here; the assertions wait until the traps are disabled, so that
  // the test framework does not run with them armed.
  try {
    compute_ndvi(array<double>({3}, {1, 2, 3}), array<double>({4}, {1, 2, 3, 4}));
  } catch (const core::ValueError& e) {
    refused = std::string(e.what()) == "bands of shapes (3) and (4) cannot be broadcast together";
  }
  const int after_error = fegetexcept();
  fedisableexcept(traps);
  EXPECT_TRUE(std::isnan(q));
  EXPECT_EQ(after_call & traps, traps);
  EXPECT_EQ(flags_after_call, 0);
  EXPECT_TRUE(refused);
  EXPECT_EQ(after_error & traps, traps);
}

TEST(VegetationIndices, ViewsBroadcastingAndElementTypes) {
  // Bands 2 and 3 of an (H, W, 4) float32 frame, passed as views.
  std::vector<float> pixels(2 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0.05f * static_cast<float>(i % 7) + 0.01f * static_cast<float>(i);
  const HostArray frame = array<float>({2, 3, 4}, pixels);
  const HostArray before = frame.copy();
  // Fixing axis 2 leaves a (2, 3) view whose neighbouring pixels lie four floats apart, so the
  // index has to follow strides instead of reading packed memory.
  const ArrayView red = ArrayView(frame).index(2, 2);
  const ArrayView nir = ArrayView(frame).index(2, 3);
  const HostArray from_views = compute_ndvi(red, nir);
  EXPECT_EQ(from_views.dtype(), DType::f32);
  EXPECT_EQ(from_views.shape(), (HostArray::Shape{2, 3}));
  EXPECT_TRUE(same_bits(from_views, compute_ndvi(red.copy(), nir.copy())));
  EXPECT_TRUE(same_bits(frame, before));  // bands untouched
  EXPECT_FALSE(from_views.shares_memory_with(frame));

  // (H, W) with (T, H, W): every frame against the same band.
  const HostArray series = array<double>({2, 1, 2}, {0.1, 0.2, 0.3, 0.4});
  const HostArray band = array<double>({1, 2}, {0.5, 0.6});
  const HostArray both = compute_ndwi(series, band);
  EXPECT_EQ(both.shape(), (HostArray::Shape{2, 1, 2}));
  // The band is taken as (1, 1, 2), so element 3 is frame 1, column 1: 0.4 against 0.6.
  EXPECT_EQ(values<double>(both)[3], (0.4 - 0.6) / ((0.4 + 0.6) + 1e-08));
  // The smaller operand may also come first; the result still takes the larger shape.
  EXPECT_EQ(compute_ndwi(scalar(0.2), series).shape(), series.shape());

  // Integer bands are computed and returned in double: no wrap.
  const HostArray int_result =
      compute_ndvi(array<std::uint8_t>({1}, {200}), array<std::uint8_t>({1}, {100}));
  EXPECT_EQ(int_result.dtype(), DType::f64);
  // In uint8 the difference 100 - 200 would wrap to 156 and the sum 300 to 44.
  EXPECT_EQ(values<double>(int_result)[0], -100.0 / (300.0 + 1e-08));
  EXPECT_EQ(compute_ndvi(array<float>({1}, {0.1f}), array<double>({1}, {0.4})).dtype(), DType::f64);

  // Half bands: computed in float32 (1e-08 survives), stored as half.
  const HostArray h = array<Half>({2}, {Half(0.0f), Half(0.25f)});
  const HostArray hn = array<Half>({2}, {Half(0.0f), Half(0.75f)});
  const HostArray hq = compute_ndvi(h, hn);
  EXPECT_EQ(hq.dtype(), DType::f16);
  // 1e-08 is below half of the smallest half-precision step and would round to zero there, turning
  // this pixel into 0 / 0 and so NaN.
  EXPECT_EQ(hq.span<const Half>()[0].to_float(), 0.0f);
  EXPECT_EQ(hq.span<const Half>()[1], Half((0.5f) / (1.0f + 1e-08f)));

  expect_error<core::TypeError>(
      [] { compute_ndvi(HostArray::from_bools({1}, {1}), scalar(0.3)); },
      "red must be a numeric array, not bool");
  // The single-value blue band fits every shape, so the message names just the two bands that
  // clash.
  expect_error<core::ValueError>(
      [] { compute_evi(scalar(0), array<double>({3}, {1, 2, 3}), array<double>({4}, {1, 2, 3, 4})); },
      "bands of shapes (3) and (4) cannot be broadcast together");
}

// --- temporal gradient -----------------------------------------------------

TEST(TemporalGradient, WorkedSeries) {
  // A ramp 3 + 2t over frames of two pixels gives 2 everywhere.
  const HostArray ramp = array<std::int32_t>({4, 2}, {3, 3, 5, 5, 7, 7, 9, 9});
  EXPECT_EQ(values<std::int32_t>(compute_temporal_gradient(ramp)), std::vector<std::int32_t>(8, 2));
  // The ends are one-sided, 2 - 1 and 4 - 2; the middle is (4 - 1) / 2 = 1.5.
  EXPECT_EQ(values<double>(compute_temporal_gradient(array<double>({3}, {1, 2, 4}))),
            (std::vector<double>{1, 1.5, 2}));
  EXPECT_EQ(values<float>(compute_temporal_gradient(array<float>({3}, {1, 2, 4}))),
            (std::vector<float>{1, 1.5f, 2}));
  EXPECT_EQ(values<std::int32_t>(compute_temporal_gradient(array<std::int32_t>({3}, {1, 2, 4}))),
            (std::vector<std::int32_t>{1, 1, 2}));
  // The middle is (1 - 4) / 2 = -1.5, which becomes -1; rounding down would give -2.
  EXPECT_EQ(values<std::int32_t>(compute_temporal_gradient(array<std::int32_t>({3}, {4, 2, 1}))),
            (std::vector<std::int32_t>{-2, -1, -1}));
  // The wrap comes before the halving: 1 - 3 is 254 in uint8, and half of that is 127.
  EXPECT_EQ(values<std::uint8_t>(compute_temporal_gradient(array<std::uint8_t>({3}, {3, 2, 1}))),
            (std::vector<std::uint8_t>{255, 127, 255}));
  // Two frames have no interior, so both take the same difference 9 - 5.
  EXPECT_EQ(values<std::int16_t>(compute_temporal_gradient(array<std::int16_t>({2}, {5, 9}))),
            (std::vector<std::int16_t>{4, 4}));
  // Signed 64-bit differences wrap without overflow.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The difference max - (-1) is 2^63, one past the largest value, and wraps to the smallest.
  EXPECT_EQ(values<std::int64_t>(compute_temporal_gradient(array<std::int64_t>({2}, {-1, big}))),
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::min()}));
}

TEST(TemporalGradient, NaNReachesOnlyTheNeighbourFramesAndViewsWork) {
  // Six frames of (1, 2, 2) values with two bands last; NaN in frame 2.
  std::vector<double> v(6 * 2 * 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i * i % 11);
  HostArray x = array<double>({6, 2, 2}, v);
  // Flat index 9 is frame 2, row 0, band 1, with four values to a frame.
  x.span<double>()[2 * 4 + 1] = kNaN;
  const HostArray g = compute_temporal_gradient(x);
  EXPECT_EQ(g.shape(), x.shape());
  for (std::size_t t = 0; t < 6; ++t) {
    for (std::size_t j = 0; j < 4; ++j) {
      // Frames 1 and 3 read frame 2 as a neighbour. Frame 2 itself stays finite, because its
      // central difference reads only frames 1 and 3.
      const bool expect_nan = j == 1 && (t == 1 || t == 3);
      EXPECT_EQ(std::isnan(g.span<const double>()[t * 4 + j]), expect_nan) << t << "," << j;
    }
  }
  // Band 1 of the (T, H, B) series as a view equals the gradient of its copy.
  const ArrayView band = ArrayView(x).index(2, 1);
  const HostArray from_view = compute_temporal_gradient(band);
  const HostArray from_copy = compute_temporal_gradient(band.copy());
  EXPECT_EQ(from_view.shape(), (HostArray::Shape{6, 2}));
  // Band 1 is the one holding the NaN, so this equality needs the bytewise comparison.
  EXPECT_TRUE(same_bits(from_view, from_copy));
  EXPECT_FALSE(g.shares_memory_with(x));
}

TEST(TemporalGradient, Refusals) {
  expect_error<core::IndexError>([] { compute_temporal_gradient(scalar(1)); },
                                 "time_series_data has no axes");
  // The frame count is the length of the first axis, so three pixels in one frame are still too
  // few.
  expect_error<core::IndexError>([] { compute_temporal_gradient(array<double>({1, 3}, {1, 2, 3})); },
                                 "time_series_data needs at least 2 frames, got 1");
  expect_error<core::IndexError>([] { compute_temporal_gradient(array<double>({0}, {})); },
                                 "time_series_data needs at least 2 frames, got 0");
  expect_error<core::TypeError>(
      [] { compute_temporal_gradient(HostArray::from_bools({2}, {0, 1})); });
}

// --- spatial gradient ------------------------------------------------------

TEST(SpatialGradient, RampsAndPatterns) {
  // Horizontal ramp p = j over 3 x 4: 8 inside, 4 at the first and last column.
  std::vector<double> h(12), v(12);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      h[i * 4 + j] = static_cast<double>(j);
      v[i * 4 + j] = static_cast<double>(i);
    }
  }
  auto [hx, hy] = compute_spatial_gradient(array<double>({3, 4}, h));
  // Inside, right and left columns differ by 2 and the row weights 1 + 2 + 1 give 8. At the edges
  // the repeated column halves that difference, giving 4.
  EXPECT_EQ(values<double>(hx), (std::vector<double>{4, 8, 8, 4, 4, 8, 8, 4, 4, 8, 8, 4}));
  EXPECT_EQ(values<double>(hy), std::vector<double>(12, 0.0));
  auto [vx, vy] = compute_spatial_gradient(array<double>({3, 4}, v));
  EXPECT_EQ(values<double>(vx), std::vector<double>(12, 0.0));
  EXPECT_EQ(values<double>(vy), (std::vector<double>{4, 4, 4, 4, 8, 8, 8, 8, 4, 4, 4, 4}));

  // A single pixel v = 3 at (2, 2) of a 5 x 5 float32 image of zeros.
  std::vector<float> one(25, 0.0f);
  one[2 * 5 + 2] = 3.0f;
  auto [px, py] = compute_spatial_gradient(array<float>({5, 5}, one));
  EXPECT_EQ(px.dtype(), DType::f32);
  const std::vector<float> ex = {0, 0, 0, 0, 0,  0, 3, 0, -3, 0,  0, 6, 0, -6, 0,
                                 0, 3, 0, -3, 0, 0, 0, 0, 0,  0};
  const std::vector<float> ey = {0, 0, 0,  0, 0, 0, 3, 6, 3, 0, 0, 0, 0, 0, 0,
                                 0, -3, -6, -3, 0, 0, 0, 0, 0, 0};
  // The kernel is not flipped: at (2, 1) the pixel lies to the right under weight 2, so the result
  // is +6, where a true convolution would give -6.
  EXPECT_EQ(values<float>(px), ex);
  EXPECT_EQ(values<float>(py), ey);

  // The same pixel in the first row: its padded copy counts in row 0.
  std::vector<std::int32_t> top(3 * 5, 0);
  top[2] = 1;
  auto [tx, ty] = compute_spatial_gradient(array<std::int32_t>({3, 5}, top));
  // At (0, 1) the pixel counts with weight 2 in its own row and weight 1 in the repeated row
  // above, which makes 3.
  EXPECT_EQ(values<std::int32_t>(tx),
            (std::vector<std::int32_t>{0, 3, 0, -3, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0}));
  // In row 0 the -2 comes from the repeated row alone, since the kernel's middle row has zero
  // weights.
  EXPECT_EQ(values<std::int32_t>(ty),
            (std::vector<std::int32_t>{0, -1, -2, -1, 0, 0, -1, -2, -1, 0, 0, 0, 0, 0, 0}));

  auto [rx, ry] = compute_spatial_gradient(array<double>({1, 3}, {1, 2, 4}));
  // With a single row, all three kernel rows see the same values, so each result is 4 * (right -
  // left): 4 * 1, 4 * 3 and 4 * 2.
  EXPECT_EQ(values<double>(rx), (std::vector<double>{4, 12, 8}));
  EXPECT_EQ(values<double>(ry), (std::vector<double>{0, 0, 0}));
  auto [ux, uy] = compute_spatial_gradient(array<std::uint8_t>({1, 2}, {10, 0}));
  // Both pixels sum to 4 * (0 - 10) = -40, which wraps to 216.
  EXPECT_EQ(values<std::uint8_t>(ux), (std::vector<std::uint8_t>{216, 216}));
  EXPECT_EQ(values<std::uint8_t>(uy), (std::vector<std::uint8_t>{0, 0}));
  auto [sx, sy] = compute_spatial_gradient(array<double>({1, 1}, {7}));
  EXPECT_EQ(values<double>(sx), std::vector<double>{0});

  // Boolean images: true where the sum is non-zero.
  auto [bx, by] = compute_spatial_gradient(HostArray::from_bools({1, 3}, {0, 1, 1}));
  EXPECT_EQ(bx.dtype(), DType::boolean);
  // The sums are 4, 4 and 0; the last pixel meets its own repeated copy on the right and an equal
  // value on the left.
  EXPECT_EQ(values<std::uint8_t>(bx), (std::vector<std::uint8_t>{1, 1, 0}));
  // Signed 64-bit sums wrap like two's complement, without overflow.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  auto [ix, iy] = compute_spatial_gradient(array<std::int64_t>({1, 2}, {0, big}));
  // Multiplying as unsigned keeps the expected value free of signed overflow; 4 * (2^63 - 1) wraps
  // to -4.
  const auto wrapped = static_cast<std::int64_t>(std::uint64_t{4} * static_cast<std::uint64_t>(big));
  EXPECT_EQ(values<std::int64_t>(ix), (std::vector<std::int64_t>{wrapped, wrapped}));
}

TEST(SpatialGradient, NaNReachesItsNeighboursOnly) {
  std::vector<double> img(4 * 5, 1.0);
  img[1 * 5 + 4] = kNaN;  // on the right border
  auto [gx, gy] = compute_spatial_gradient(array<double>({4, 5}, img));
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 5; ++j) {
      // A 3x3 window reaches the NaN at (1, 4) from rows 0 to 2 and columns 3 and 4.
      const bool near = i <= 2 && j >= 3;
      EXPECT_EQ(std::isnan(gx.span<const double>()[i * 5 + j]), near) << i << "," << j;
      // In row 1 the NaN lies under the zero weights of the vertical kernel. It is still expected,
      // so zero weights have to be multiplied in, not skipped.
      EXPECT_EQ(std::isnan(gy.span<const double>()[i * 5 + j]), near) << i << "," << j;
    }
  }
}

TEST(SpatialGradient, BandsAndRefusals) {
  std::vector<float> two(3 * 4 * 2);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = static_cast<float>((i * 7) % 5);
  const HostArray img = array<float>({3, 4, 2}, two);
  auto [gx, gy] = compute_spatial_gradient(img);
  EXPECT_EQ(gx.shape(), img.shape());
  for (std::size_t c = 0; c < 2; ++c) {
    const ArrayView band = ArrayView(img).index(2, c);
    auto [bx, by] = compute_spatial_gradient(band);
    // Each band of the three-axis result must match the gradient of that band alone, so bands
    // never mix.
    EXPECT_TRUE(same_bits(ArrayView(gx).index(2, c).copy(), bx)) << c;
    EXPECT_TRUE(same_bits(ArrayView(gy).index(2, c).copy(), by)) << c;
  }
  // A trailing axis of length 1 is kept in the result, not dropped.
  auto [one_x, one_y] = compute_spatial_gradient(ArrayView(img).index(2, 1).copy().reshape({3, 4, 1}));
  EXPECT_EQ(one_x.shape(), (HostArray::Shape{3, 4, 1}));
  auto [ex, ey] = compute_spatial_gradient(HostArray(DType::f64, {3, 4, 0}));
  EXPECT_EQ(ex.shape(), (HostArray::Shape{3, 4, 0}));
  EXPECT_EQ(ey.shape(), (HostArray::Shape{3, 4, 0}));

  expect_error<core::IndexError>([] { compute_spatial_gradient(scalar(1)); },
                                 "image_data needs at least 2 axes");
  expect_error<core::IndexError>([] { compute_spatial_gradient(array<double>({2}, {1, 2})); },
                                 "image_data needs at least 2 axes");
  // The one-axis shape {0} belongs here: an empty axis is reported ahead of the missing second
  // one, unlike the non-empty {2} above.
  for (const HostArray::Shape& empty : {HostArray::Shape{0}, HostArray::Shape{0, 3},
                                        HostArray::Shape{3, 0}, HostArray::Shape{0, 3, 2}}) {
    expect_error<core::ValueError>([&] { compute_spatial_gradient(HostArray(DType::f64, empty)); },
                                   "image_data has an empty row or column axis");
  }
  expect_error<core::ValueError>(
      [] { compute_spatial_gradient(HostArray(DType::f64, {2, 2, 2, 2})); },
      "image_data must have 2 or 3 axes, got 4");
}

}  // namespace
}  // namespace zorvkit::analysis
