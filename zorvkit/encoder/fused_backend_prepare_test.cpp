/*
 * Tests of how the compressor turns a loaded cube into training arrays, run on the CPU with cubes
 * small enough to work out by hand. A fixture hands over a cube with its nodata flags,
 * geotransform and metadata, then calls the preparation, and the tests read the resulting tensors,
 * the metadata and the printed lines. The ordinary path uses up the cube, so a test that prepares
 * twice must hand one over again in between. Streamed and pre-normalised inputs skip the hand-over
 * and set the compressor's fields directly. Helpers for ranges, memory planning and spill
 * directories are also called on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <unistd.h>

#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_internal.hpp"

namespace zorvkit::fused_backend {
namespace {

using core::Json;
using testing::expect_error;

// Text ending in a newline yields no extra empty entry, so the size of the result is the number of
// printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so leading spaces and punctuation in the expected text must match exactly.
bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Converting first lets half and float tensors be compared alike, and contiguous() makes the
// pointer range cover the elements in row-major order. The local tensor keeps the storage alive
// until the copy is made.
std::vector<float> floats_of(const torch::Tensor& t) {
  const auto f = t.to(torch::kFloat).contiguous();
  return {f.data_ptr<float>(), f.data_ptr<float>() + f.numel()};
}

std::vector<bool> flags_of(const torch::Tensor& t) {
  const auto b = t.to(torch::kBool).contiguous();
  std::vector<bool> out;
  for (std::int64_t i = 0; i < b.numel(); ++i) out.push_back(b.data_ptr<bool>()[i]);
  return out;
}

// A compressor on the CPU environment with a T x H x W x C cube handed over
// (meta_info with stamps, times, sizes and a geotransform).
struct Prepared {
  // Declared before the compressor, so the CPU environment is in place when the compressor is
  // built and stays until after it is destroyed. The stream sits between them because the
  // compressor goes on printing to it.
  testing::ScopedBackendEnvironment scope{testing::cpu_backend_environment()};
  std::ostringstream out;
  ZORVCompressor comp;

  explicit Prepared(const char* dtype = "float32") : comp(dtype, std::nullopt, std::nullopt, "tcnn", out) {}

  static Json meta(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c) {
    // Times are spread evenly over 0 to 1: three frames give 0, 0.5 and 1. A single frame gets 0,
    // which avoids dividing by t - 1 = 0. The stamps look like dates for up to nine frames.
    Json stamps = Json::array(), times = Json::array();
    for (std::int64_t i = 0; i < t; ++i) {
      stamps.push_back("2020-01-0" + std::to_string(i + 1));
      times.push_back(t > 1 ? static_cast<double>(i) / static_cast<double>(t - 1) : 0.0);
    }
    return Json{{"timestamps", stamps}, {"t_norms", times}, {"height", h}, {"width", w}, {"n_bands", c}};
  }

  void hand_over(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c, std::vector<float> values,
                 std::vector<std::uint8_t> nodata = {}) {
    // There is one nodata flag for each pixel of each frame, shared by its bands, so the count
    // leaves out c. Passing no flags marks every pixel as present.
    const auto n = static_cast<std::size_t>(t * h * w);
    if (nodata.empty()) nodata.assign(n, 0);
    auto st = [](std::int64_t v) { return static_cast<std::size_t>(v); };
    core::HostArray cube = core::HostArray::from_vector({st(t), st(h), st(w), st(c)}, std::move(values));
    // The cube is handed over in the compressor's own type, so a half-precision compressor
    // computes its ranges from values already rounded to half.
    if (comp.dtype_np() == core::DType::f16) cube = cube.astype(core::DType::f16);
    // The transform has 0.01 degree pixels with the corner at (10, 50), so the first pixel centre
    // lies at 10.005, 49.995. The planar coordinate checks further down are worked out from these
    // numbers.
    comp.take_cube(cube, core::HostArray::from_bools({st(t), st(h), st(w)}, std::move(nodata)),
                   Json::array({0.01, 0.0, 10.0, 0.0, -0.01, 50.0}), meta(t, h, w, c));
    // Drops anything printed so far, so that the first line a test reads comes from the
    // preparation itself.
    out.str("");
  }

  // The defaults are the plainest run: no logarithm, mode 3 coordinates, nodata kept out of the
  // mask, and single pixels instead of blocks.
  void prepare(bool use_log = false, Json norm_mode = 3, bool force_zero = false,
               Json block = Json::array({1, 1})) {
    comp.prepare_training_data_optimized(use_log, norm_mode, force_zero, block);
  }
};

// ---- Entry and paths ----------------------------------------------------

TEST(FusedPrepare, StreamingAndPrenormalisedPaths) {
  {
    Prepared p;
    // Nothing is handed over here: the metadata and the source are set by hand, as the streaming
    // branch needs no cube in memory.
    p.comp.meta_info = Prepared::meta(2, 2, 2, 3);
    p.comp.streaming_source = std::make_shared<testing::CubeSource>(
        2, 2, 2, 3, std::vector<float>(24, 0.5f), std::pair{0.0, 5000.0});
    expect_error<core::NotImplementedError>(
        [&] { p.prepare(false, 1, false, Json::array({2, 2})); },
        "block prediction (block_size != (1,1)) is not yet supported in streaming mode.");
    // The mode is recorded before the block size is refused, so a failed call still leaves its
    // mode in the metadata.
    EXPECT_EQ(p.comp.meta_info["norm_mode"], 1);
    expect_error<core::NotImplementedError>([&] { p.prepare(true); },
                                            "use_log is not yet supported in streaming mode.");
    p.out.str("");
    // A third block entry is accepted and dropped: (1, 1, 4) is recorded as (1, 1) and does not
    // count as block prediction.
    p.prepare(false, 3, false, Json::array({1, 1, 4}));
    EXPECT_FALSE(p.comp.cpu_values.defined() || p.comp.cpu_mask.defined());
    EXPECT_EQ(p.comp.meta_info["use_log"], false);
    // With no full volume to measure, the source's valid range becomes the range of each of the
    // three bands, both in the field and in the metadata.
    EXPECT_EQ(*p.comp.channel_ranges, (std::vector<std::array<double, 2>>(3, {0.0, 5000.0})));
    EXPECT_EQ(p.comp.meta_info["data_range"], Json::parse("[[0.0,5000.0],[0.0,5000.0],[0.0,5000.0]]"));
    EXPECT_TRUE(has_line(p.out.str(), "    Band 2: Range [0.0000, 5000.0000] (from input_valid_range)"));
    EXPECT_EQ(p.comp.meta_info["block_size"], Json::array({1, 1}));

    p.comp.streaming_source =
        std::make_shared<testing::CubeSource>(2, 2, 2, 3, std::vector<float>(24, 0.5f), std::nullopt);
    expect_error<core::ValueError>([&] { p.prepare(); },
                                   "Streaming mode requires input_valid_range to be specified in the config "
                                   "(it serves as the normalisation range when the full volume is not "
                                   "available).");
  }
  {
    Prepared p;
    p.comp.meta_info = Prepared::meta(2, 1, 2, 1);
    // Four rows for 2 frames of 1 x 2 pixels, already scaled. Preparing must leave the 0.25 as it
    // is, since scaling by the 0 to 10 range again would change it.
    p.comp.cpu_values = torch::full({4, 1}, 0.25);
    p.comp.cpu_mask = torch::ones({4}, torch::kBool);
    p.comp.channel_ranges = std::vector<std::array<double, 2>>{{0.0, 10.0}};
    p.comp.meta_info["data_range"] = Json::parse("[[0.0, 10.0]]");
    p.comp.volume_prenormalized = true;
    expect_error<core::NotImplementedError>([&] { p.prepare(true); },
                                            "use_log is not yet supported in zarr in-memory mode.");
    p.out.str("");
    p.prepare();
    const auto lines = lines_of(p.out.str());
    EXPECT_EQ(lines[0], "[Optimized] Step 1+2 skipped (pre-normalised zarr volume).");
    EXPECT_EQ(lines[1], "    Band 0: Range [0.0000, 10.0000] (from input_valid_range)");
    EXPECT_EQ(floats_of(p.comp.cpu_values), std::vector<float>(4, 0.25f));
    // Unlike the streaming path, which records false, this path writes no use_log entry, and the
    // refused call above left none behind either.
    EXPECT_FALSE(p.comp.meta_info.contains("use_log"));
  }
}

TEST(FusedPrepare, OrdinaryPathValueRowsAndMask) {
  // 2 frames of 2 x 2, one band, nodata at frame 1 row 0 column 1 (row 5).
  const std::vector<float> cube = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> nodata(8, 0);
  // Rows run frame by frame, then row by row: 1 * 4 + 0 * 2 + 1 = 5.
  nodata[5] = 1;
  struct Case {
    bool force_zero;
    std::uint8_t flag;  // how nodata is stored
  };
  // The cases cover nodata left out of the mask, the same with the flag stored as byte 2, and
  // nodata trained as zero.
  for (const Case c : {Case{false, 1}, Case{false, 2}, Case{true, 1}}) {
    Prepared p;
    auto flags = nodata;
    flags[5] = c.flag;
    p.hand_over(2, 2, 2, 1, cube, flags);
    if (c.flag == 2) {
      // Stored as bytes: any nonzero byte is nodata.
      p.comp.nodata_mask_vol = p.comp.nodata_mask_vol->astype(core::DType::u8);
      p.comp.nodata_mask_vol->span<std::uint8_t>()[5] = 2;
    }
    p.prepare(false, 3, c.force_zero);
    const auto values = floats_of(p.comp.cpu_values);
    ASSERT_EQ(values.size(), 8u);
    // The cube holds 6 at this row, so a 0 shows that the nodata value was replaced, whether or
    // not the row counts as valid.
    EXPECT_EQ(values[5], 0.0f);
    const auto mask = flags_of(p.comp.cpu_mask);
    // Under force_zero each row is valid, the nodata one included; otherwise row 5 alone is masked
    // out.
    for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(mask[r], c.force_zero || r != 5) << r;
    // The preparation releases the cube and its flags once the rows exist, which is why the
    // repeated call below finds nothing to prepare.
    EXPECT_FALSE(p.comp.volume || p.comp.nodata_mask_vol);
    const auto lines = lines_of(p.out.str());
    EXPECT_EQ(lines[0], std::string("[Optimized] Step 1: Converting to Tensor (Force Zero Training: ") +
                            (c.force_zero ? "True" : "False") + ")...");
    EXPECT_EQ(p.comp.meta_info["use_log"], false);
    // A second call without a new load finds no cube, after the Step 1 line.
    p.out.str("");
    expect_error<core::RuntimeError>([&] { p.prepare(); },
                                     "no cube is loaded: load a dataset before preparing it");
    EXPECT_EQ(lines_of(p.out.str()).size(), 1u);
  }
  {
    // A NaN at a valid pixel stays NaN and valid; with use_log the zeroed
    // nodata row stays 0.
    Prepared p("auto");
    auto values = cube;
    // Row 2 is a present pixel, so its NaN is data and must not be mistaken for nodata.
    values[2] = NAN;
    p.hand_over(2, 2, 2, 1, values, nodata);
    // An older false is in place beforehand, to show that the call overwrites the entry instead of
    // keeping it.
    p.comp.meta_info["use_log"] = false;
    p.prepare(true);
    const auto rows = floats_of(p.comp.cpu_values);
    EXPECT_TRUE(std::isnan(rows[2]));
    EXPECT_TRUE(flags_of(p.comp.cpu_mask)[2]);
    EXPECT_EQ(rows[5], 0.0f);
    EXPECT_EQ(p.comp.meta_info["use_log"], true);
    // Ranges are those of log1p, computed from half values.
    EXPECT_NEAR((*p.comp.channel_ranges)[0][0], std::log1p(1.0), 1e-3);
    // The NaN row does not disturb the minimum or maximum. The tolerance allows for half
    // precision: near log1p(8) = 2.197 neighbouring half values are about 0.00195 apart, so
    // rounding moves a value by less than 0.001.
    EXPECT_NEAR((*p.comp.channel_ranges)[0][1], std::log1p(8.0), 1e-3);
    EXPECT_EQ(p.comp.cpu_values.scalar_type(), torch::kHalf);
  }
  Prepared empty;
  expect_error<core::RuntimeError>([&] { empty.prepare(); },
                                   "no cube is loaded: load a dataset before preparing it");
  // With no cube loaded the mode error still wins, so arguments are checked before the cube is
  // looked for. The bad mode is already recorded by then, as the next line shows.
  expect_error<core::ValueError>([&] { empty.prepare(false, 4); }, "norm_mode must be 0, 1, 2 or 3");
  EXPECT_EQ(empty.comp.meta_info["norm_mode"], 4);
  // Zero is refused by name instead of reaching a division by the block size, again ahead of the
  // missing-cube error.
  expect_error<core::ValueError>([&] { empty.prepare(false, 3, false, Json::array({0, 2})); },
                                 "block_size entries must be >= 1, got (0, 2)");
}

TEST(FusedPrepare, ChannelNormalisationAndTimeTable) {
  struct Case {
    std::vector<float> values;
    std::vector<std::uint8_t> nodata;
    bool force_zero;
    std::array<double, 2> range;
    std::vector<float> expected;
  };
  // Values are scaled as (v - min) / (max - min + 1e-6). For a range of 2 to 6 the divisor is
  // 4.000001, so 4 becomes 2 / 4.000001.
  const float d = 4.000001f;
  // In turn: nodata is left out of the range; under force_zero its zero pulls the minimum down to
  // 0; a constant band divides by 1e-6 alone and gives 0; and with no finite valid value the range
  // falls back to 0 to 1 while NaN and infinity pass through.
  const Case cases[] = {
      {{2, 4, 6, 0}, {0, 0, 0, 1}, false, {2.0, 6.0}, {0.0f, 2 / d, 4 / d, 0.0f}},
      {{2, 4, 6, 0}, {0, 0, 0, 1}, true, {0.0, 6.0}, {2 / 6.000001f, 4 / 6.000001f, 1.0f, 0.0f}},
      {{5, 5, 5, 9}, {0, 0, 0, 1}, false, {5.0, 5.0}, {0, 0, 0, 0}},
      {{NAN, INFINITY, 3, 2}, {0, 0, 1, 1}, false, {0.0, 1.0}, {NAN, INFINITY, 0, 0}},
  };
  for (const auto& c : cases) {
    Prepared p;
    p.hand_over(1, 1, 4, 1, c.values, c.nodata);
    p.prepare(false, 3, c.force_zero);
    EXPECT_EQ((*p.comp.channel_ranges)[0], c.range);
    EXPECT_EQ(p.comp.meta_info["data_range"], Json::array({Json::array({c.range[0], c.range[1]})}));
    const auto got = floats_of(p.comp.cpu_values);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own test. The other values may differ by a
      // few float32 steps.
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
      }
    }
  }
  // A minimum held only by the last row of a chunk is found.
  const auto values = torch::tensor({5.0f, 6.0f, 7.0f, 1.0f, 9.0f}).view({5, 1});
  const auto mask = torch::ones({5}, torch::kBool);
  // With chunks of four rows, the minimum 1 sits in row 3, the last of the first chunk, and the
  // maximum 9 is alone in the second. Losing a row at a chunk edge would change the result.
  EXPECT_EQ(detail::channel_range(values, mask, 0, 4), (std::array<double, 2>{1.0, 9.0}));
  // A band without a valid row gets the stand-by range 0 to 1 instead of the infinities an empty
  // minimum would leave.
  EXPECT_EQ(detail::channel_range(values, torch::zeros({5}, torch::kBool), 0, 2),
            (std::array<double, 2>{0.0, 1.0}));

  Prepared p;
  p.hand_over(3, 1, 1, 1, {1, 2, 3});
  p.prepare();
  EXPECT_EQ(p.comp.time_lut.scalar_type(), torch::kFloat);
  EXPECT_EQ(floats_of(p.comp.time_lut), (std::vector<float>{0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(p.comp.meta_info["original_shape"], Json::array({3, 1, 1, 1}));

  Prepared no_times;
  no_times.hand_over(1, 1, 2, 1, {1, 2});
  no_times.comp.meta_info.erase("t_norms");
  // The failure comes partway: the block size and the original shape are already recorded, while
  // the time table is still undefined. Code that catches the error must not take the metadata as a
  // sign of a finished preparation.
  expect_error<core::KeyError>([&] { no_times.prepare(); });
  EXPECT_EQ(no_times.comp.meta_info["block_size"], Json::array({1, 1}));
  EXPECT_TRUE(no_times.comp.meta_info.contains("original_shape"));
  EXPECT_FALSE(no_times.comp.time_lut.defined());
}

// A band float32 cannot span is refused before a value is divided by its
// width, in every path of the preparation: over the cube's own values, and
// over the valid range a streamed source or a pre-normalised cube is
// normalised over.
TEST(FusedPrepare, ARangeFloat32CannotSpanIsRefused) {
  // Both ends fit in float32, but the width, 3e38 - (-3e38) = 6e38, does not.
  const std::string wide =
      "band B1 spans -3e+38 to 3e+38, wider than float32 can hold: its width is beyond float32's largest "
      "value (3.40282e+38), so every value would decode as NaN";
  {
    Prepared p;
    p.hand_over(1, 1, 4, 1, {-3e38f, 1, 2, 3e38f});
    expect_error<core::BandRangeError>([&] { p.prepare(); }, wide);
    // The refusal comes before the range is recorded, so no metadata describes a band that cannot
    // be decoded.
    EXPECT_FALSE(p.comp.meta_info.contains("data_range"));
  }
  {
    Prepared p;
    p.comp.meta_info = Prepared::meta(2, 2, 2, 1);
    p.comp.streaming_source = std::make_shared<testing::CubeSource>(2, 2, 2, 1, std::vector<float>(8, 0.5f),
                                                                    std::pair{-3e38, 3e38});
    // For a streamed source the message also names the configured range with its numbers. The
    // pre-normalised case below names the setting without them.
    expect_error<core::BandRangeError>([&] { p.prepare(); },
                                       wide + "; likely cause: input_valid_range (-3e+38, 3e+38), over which "
                                              "every band is normalised");
    EXPECT_FALSE(p.comp.channel_ranges.has_value());
  }
  {
    Prepared p;
    p.comp.meta_info = Prepared::meta(1, 1, 2, 1);
    p.comp.cpu_values = torch::full({2, 1}, 0.25);
    p.comp.cpu_mask = torch::ones({2}, torch::kBool);
    // This path measures nothing: the range it checks is the one already stored on the compressor.
    p.comp.channel_ranges = std::vector<std::array<double, 2>>{{-3e38, 3e38}};
    p.comp.volume_prenormalized = true;
    expect_error<core::BandRangeError>(
        [&] { p.prepare(); }, wide + "; likely cause: input_valid_range, over which every band is normalised");
  }
}

// ---- Coordinate cache -------------------------------------------------------

std::vector<float> cache_row(const ZORVCompressor& c, std::int64_t row) {
  // The row is the cell number within one frame, counted row by row. It has two columns in modes 2
  // and 3 and three in the spherical modes.
  return floats_of(c.xyz_cache[row]);
}

TEST(FusedPrepare, CoordinateCacheInFourModes) {
  {
    Prepared p;
    p.hand_over(1, 2, 4, 1, std::vector<float>(8, 1.0f));
    p.comp.meta_info["local_planar_params"] = "kept";
    // Mode 3 gives cell centres as fractions of the grid. Cell 5 of a 2 x 4 grid is row 1, column
    // 1, so x = 1.5 / 4 = 0.375 and y = 1.5 / 2 = 0.75.
    p.prepare(false, 3);
    EXPECT_EQ(p.comp.xyz_cache.sizes(), (std::vector<std::int64_t>{8, 2}));
    EXPECT_EQ(cache_row(p.comp, 0), (std::vector<float>{0.125f, 0.25f}));
    EXPECT_EQ(cache_row(p.comp, 5), (std::vector<float>{0.375f, 0.75f}));
    EXPECT_EQ(p.comp.meta_info["pixel_norm_params"], (Json{{"H", 2}, {"W", 4}}));
    // Mode 3 writes its own parameters and leaves those of another mode alone.
    EXPECT_EQ(p.comp.meta_info["local_planar_params"], "kept");
  }
  {
    Prepared p;
    p.hand_over(1, 3, 3, 1, std::vector<float>(9, 1.0f));
    p.prepare(false, 2);
    const auto lines = lines_of(p.out.str());
    // The last four lines are compared, so output of the earlier steps can change without breaking
    // this check.
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode=2)...",
                        " -> [Mode] 2D Plane Normalization", " -> Spatial Cache Created: Shape [9, 2]",
                        "Ready for Training."}));
    const Json& planar = p.comp.meta_info["local_planar_params"];
    // The bounds are those of pixel centres: 10 + 0.5 * 0.01 = 10.005 for the first column and 50
    // - 2.5 * 0.01 = 49.975 for the bottom row. The span is two pixel steps plus 1e-6, or
    // 0.020001.
    EXPECT_NEAR(planar["lon_min"].get<double>(), 10.005, 1e-12);
    EXPECT_NEAR(planar["lat_min"].get<double>(), 49.975, 1e-12);
    EXPECT_NEAR(planar["lon_span"].get<double>(), 0.020001, 1e-12);
    EXPECT_NEAR(planar["lat_span"].get<double>(), 0.020001, 1e-12);
    EXPECT_EQ(cache_row(p.comp, 0)[0], 0.0f);
    // The middle centre gives 0.01 / 0.020001 = 0.499975. The added 1e-6 also keeps the far edge
    // just below 1.
    EXPECT_NEAR(cache_row(p.comp, 1)[0], 0.499975, 1e-6);
    EXPECT_NEAR(cache_row(p.comp, 2)[0], 0.99995, 1e-6);
    EXPECT_NEAR(cache_row(p.comp, 0)[1], 0.99995, 1e-6);  // top row
    EXPECT_EQ(cache_row(p.comp, 8)[1], 0.0f);             // bottom row
  }
  {
    // Sphere: centres at (0, 0), (90, 0) and (any, 90) from a pixel step
    // of 90 degrees; b and d are ignored.
    Prepared p;
    p.hand_over(1, 2, 2, 1, std::vector<float>(4, 1.0f));
    // Set after the hand-over, which passes its own transform.
    p.comp.trans_matrix = Json::array({90.0, 7.0, -45.0, 3.0, -90.0, 135.0});
    p.prepare(false, 0);
    // Mode 0 maps each axis from -1..1 to 0..1 in a fixed way, so there is nothing to record. The
    // point (1, 0, 0) becomes (1, 0.5, 0.5).
    EXPECT_TRUE(p.comp.meta_info["local_xyz_params"].is_null());
    const auto a = cache_row(p.comp, 2), b = cache_row(p.comp, 3), top = cache_row(p.comp, 0);
    EXPECT_NEAR(a[0], 1.0, 1e-6);
    EXPECT_NEAR(a[1], 0.5, 1e-6);
    EXPECT_NEAR(a[2], 0.5, 1e-6);
    EXPECT_NEAR(b[0], 0.5, 1e-6);
    EXPECT_NEAR(b[1], 1.0, 1e-6);
    EXPECT_NEAR(top[2], 1.0, 1e-6);
    EXPECT_NEAR(top[0], 0.5, 1e-6);

    // The first preparation used up the cube, so it is handed over again, and the transform has to
    // be set again as well.
    p.hand_over(1, 2, 2, 1, std::vector<float>(4, 1.0f));
    p.comp.trans_matrix = Json::array({90.0, 0.0, -45.0, 0.0, -90.0, 135.0});
    // Mode 1 stretches the same kind of points over the area's own extent, so its minimum and span
    // are recorded for decoding.
    p.prepare(false, 1);
    const Json& xyz = p.comp.meta_info["local_xyz_params"];
    ASSERT_TRUE(xyz.is_object());
    float x_max = 0.0f, x_min = 1.0f;
    for (std::int64_t r = 0; r < 4; ++r) {
      x_max = std::max(x_max, cache_row(p.comp, r)[0]);
      x_min = std::min(x_min, cache_row(p.comp, r)[0]);
    }
    const double span = xyz["x_span"].get<double>();
    EXPECT_EQ(x_min, 0.0f);
    // The span holds the true width plus 1e-6, so the largest x comes out as (span - 1e-6) / span,
    // slightly under 1.
    EXPECT_NEAR(x_max, (span - 1e-6) / span, 1e-6);
  }
  {
    // Degenerate grids: one cell in mode 1, one column in mode 2.
    Prepared p;
    p.hand_over(1, 1, 1, 1, {1.0f});
    p.prepare(false, 1);
    // With a single cell the span is the added 1e-6 alone, so the result is 0 / 1e-6 = 0 instead
    // of 0 / 0.
    EXPECT_EQ(cache_row(p.comp, 0), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_NEAR(p.comp.meta_info["local_xyz_params"]["x_span"].get<double>(), 1e-6, 1e-9);
    p.hand_over(1, 3, 1, 1, {1.0f, 2.0f, 3.0f});
    p.prepare(false, 2);
    EXPECT_NEAR(p.comp.meta_info["local_planar_params"]["lon_span"].get<double>(), 1e-6, 1e-12);
    for (std::int64_t r = 0; r < 3; ++r) EXPECT_EQ(cache_row(p.comp, r)[0], 0.0f);
    p.hand_over(1, 1, 1, 1, {1.0f});
    p.prepare(false, 3);
    EXPECT_EQ(cache_row(p.comp, 0), (std::vector<float>{0.5f, 0.5f}));
  }
  {
    // Blocks of 2 x 2 on 5 x 5: a 3 x 3 grid, blocks placed at the pixel
    // step of the transform.
    Prepared p;
    p.hand_over(1, 5, 5, 1, std::vector<float>(25, 1.0f));
    p.prepare(false, 3, false, Json::array({2, 2}));
    // A partly filled block still counts: 5 pixels in steps of 2 need 3 blocks a side, hence 9
    // cells.
    EXPECT_EQ(p.comp.xyz_cache.size(0), 9);
    for (std::int64_t j = 0; j < 3; ++j) {
      EXPECT_FLOAT_EQ(cache_row(p.comp, j)[0], static_cast<float>((j + 0.5) / 3.0));
    }
    p.hand_over(1, 5, 5, 1, std::vector<float>(25, 1.0f));
    p.prepare(false, 2, false, Json::array({2, 2}));
    EXPECT_NEAR(p.comp.meta_info["local_planar_params"]["lon_min"].get<double>(), 10.005, 1e-12);
    EXPECT_NEAR(p.comp.meta_info["local_planar_params"]["lon_span"].get<double>(), 0.020001, 1e-12);
  }
  {
    Prepared p;
    p.hand_over(1, 2, 2, 1, std::vector<float>(4, 1.0f));
    p.comp.trans_matrix.reset();
    // Mode 2 cannot do without a transform, and it fails before the line announcing the mode is
    // printed.
    EXPECT_THROW(p.prepare(false, 2), core::TypeError);
    EXPECT_FALSE(has_line(p.out.str(), " -> [Mode] 2D Plane Normalization"));
  }
}

// ---- Block reshape ----------------------------------------------------------

TEST(FusedPrepare, BlockLayoutAndMask) {
  {
    // H 5, W 3 in 2 x 2 blocks: a 3 x 2 grid; every position against the
    // pixel cube.
    Prepared p;
    std::vector<float> cube(2 * 5 * 3 * 2);
    // Counting from 1 keeps 0 out of the data, so a 0 in the blocks can come from nodata or
    // padding alone.
    for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<float>(i + 1);
    std::vector<std::uint8_t> nodata(2 * 5 * 3, 1);
    nodata[4 * 3 + 0] = 0;  // frame 0, row 4, column 0: the only valid pixel of its block
    nodata[15 + 0] = 0;     // frame 1, row 0, column 0
    p.hand_over(2, 5, 3, 2, cube, nodata);
    p.prepare(false, 3, true, Json::array({2, 2}));  // raw values survive the ranges [0, 60]
    EXPECT_EQ(p.comp.meta_info["padded_shape"], Json::array({2, 6, 4, 2}));
    EXPECT_EQ(p.comp.meta_info["original_shape"], Json::array({2, 5, 3, 2}));
    // After the reshape height and width count blocks, 3 by 2. The pixel extents remain in
    // original_shape and padded_shape.
    EXPECT_EQ(p.comp.meta_info["height"], 3);
    EXPECT_EQ(p.comp.meta_info["width"], 2);
    const auto blocks = floats_of(p.comp.cpu_values);
    // force_zero: nodata rows are 0, so every band's range starts at 0.
    const auto& ranges = *p.comp.channel_ranges;
    // The valid pixels are numbers 12 and 15, whose band 0 values are 25 and 31, so the maximum is
    // 31.
    EXPECT_EQ(ranges[0], (std::array<double, 2>{0.0, 31.0}));
    for (std::int64_t t = 0; t < 2; ++t)
      for (std::int64_t by = 0; by < 3; ++by)
        for (std::int64_t bx = 0; bx < 2; ++bx)
          for (std::int64_t i = 0; i < 2; ++i)
            for (std::int64_t j = 0; j < 2; ++j)
              for (std::int64_t b = 0; b < 2; ++b) {
                const std::int64_t y = by * 2 + i, x = bx * 2 + j;
                // Each block row holds 8 values: 4 pixels in row order with their 2 bands side by
                // side. For frame 1, block (0, 0), first pixel, band 1 the place is (1 * 3 * 2) *
                // 8 + 1 = 49.
                const std::size_t at = static_cast<std::size_t>(((t * 3 + by) * 2 + bx) * 8 + (i * 2 + j) * 2 + b);
                float want = 0.0f;
                // Rows beyond 5 and columns beyond 3 exist through padding alone and must hold 0.
                if (y < 5 && x < 3) {
                  const std::size_t pixel = static_cast<std::size_t>((t * 5 + y) * 3 + x);
                  // The lower bound is 0 here, so scaling is a plain division by the maximum plus
                  // 1e-6.
                  const double d = ranges[static_cast<std::size_t>(b)][1] + 1e-6;
                  want = nodata[pixel] ? 0.0f : static_cast<float>(cube[pixel * 2 + b] / d);
                }
                EXPECT_FLOAT_EQ(blocks[at], want) << t << by << bx << i << j << b;
              }
    // force_zero makes every pixel valid, padding never does.
    EXPECT_EQ(flags_of(p.comp.cpu_mask), std::vector<bool>(12, true));

    Prepared masked;
    masked.hand_over(2, 5, 3, 2, cube, nodata);
    masked.prepare(false, 3, false, Json::array({2, 2}));
    // A block is valid as soon as one of its pixels is. The two lone valid pixels therefore give
    // two valid blocks out of twelve.
    std::vector<bool> want(12, false);
    want[4] = true;  // frame 0, block row 2, block column 0 (row 4 only)
    want[6] = true;  // frame 1, block (0, 0)
    EXPECT_EQ(flags_of(masked.comp.cpu_mask), want);
  }
  {
    Prepared p;
    p.hand_over(1, 4, 4, 3, std::vector<float>(48, 1.0f));
    // Without the stamps the frame count must come from elsewhere; the shapes below still show one
    // frame.
    p.comp.meta_info.erase("timestamps");
    p.prepare(false, 3, false, Json::array({2, 2}));
    EXPECT_TRUE(has_line(p.out.str(), "[block reshape] cpu_values (4, 12), cpu_mask (4,), valid blocks 4/4"));
    EXPECT_TRUE(has_line(p.out.str(),
                         "[block reshape] block=[2, 2]: (1, 4, 4, 3) -> (1, 2, 2, 12)  (pad: +0 rows, +0 cols)"));
    EXPECT_EQ(p.comp.meta_info["original_shape"], Json::array({1, 4, 4, 3}));
  }
  {
    // The summary line of a large cube comes before any buffer; the
    // mismatched value count then stops the reshape.
    Prepared p;
    p.comp.meta_info = Prepared::meta(10, 1000, 999, 4);
    // Four values stand against the millions the metadata announces, so the reshape is reached
    // without allocating a large cube.
    p.comp.cpu_values = torch::zeros({4, 1});
    p.comp.cpu_mask = torch::ones({4}, torch::kBool);
    EXPECT_THROW(p.comp.apply_block_reshape({2, 2}), core::ValueError);
    EXPECT_TRUE(has_line(p.out.str(),
                         "[block reshape] block=[2, 2]: (10, 1000, 999, 4) -> (10, 500, 500, 16)  (pad: +0 rows, "
                         "+1 cols)"));
    p.comp.meta_info = Prepared::meta(2, 7, 5, 1);
    EXPECT_THROW(p.comp.apply_block_reshape({4, 4}), core::ValueError);
    // The extents are written before the value count is checked, so they stay after the failure: 7
    // and 5 both pad to 8, and 8 / 4 gives a height of 2.
    EXPECT_EQ(p.comp.meta_info["padded_shape"], Json::array({2, 8, 8, 1}));
    EXPECT_EQ(p.comp.meta_info["height"], 2);
  }
}

TEST(FusedPrepare, BlockMemoryPlan) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const std::int64_t limit = std::int64_t{1} << 31;  // 8 GiB of float32
  // 2^31 elements of 4 bytes are exactly 8 GiB and keep their type. One element more switches to 2
  // bytes each.
  EXPECT_FALSE(detail::block_plan(limit, torch::kFloat, 1, limit, 1, std::nullopt).downcast);
  const auto over = detail::block_plan(limit + 1, torch::kFloat, 1, limit + 1, 1, std::nullopt);
  EXPECT_TRUE(over.downcast);
  EXPECT_EQ(over.bytes_per_elem, 2);
  // When the available memory is unknown, the plan reports 64 GB.
  EXPECT_EQ(over.avail_gb, 64.0);
  // 1 GiB in, 1 GiB out: peak 6 GiB; equal to the available memory stays
  // in RAM, a byte less spills.
  const std::int64_t n = kGiB / 4;
  EXPECT_FALSE(detail::block_plan(n, torch::kFloat, 1, n, 1, 6 * kGiB).use_mmap);
  const auto spill = detail::block_plan(n, torch::kFloat, 1, n, 1, 6 * kGiB - 1);
  EXPECT_TRUE(spill.use_mmap);
  // The space asked for is the output plus a tenth: 1.1 times 1 GiB, cut to whole bytes.
  EXPECT_EQ(spill.need_bytes, static_cast<std::int64_t>(kGiB * 1.1));
  // Two counts of 2^40 multiply to 2^80, beyond 64 bits, so the plan raises an error instead of
  // wrapping to a small size.
  EXPECT_THROW(detail::block_plan(n, torch::kFloat, std::int64_t{1} << 40, std::int64_t{1} << 40, 8, 0),
               core::OverflowError);
}

// Spill files: directory search, and a spilled reshape equal to the
// in-memory one.
TEST(FusedPrepare, SpillDirectoryAndFile) {
  testing::TempDir dir;
  const std::filesystem::path missing = dir / "missing";
  // Setting a query returns the one it replaces. The guard keeps that and puts it back on scope
  // exit, so a test that stops early does not leave the fake in place for later tests.
  struct QueryGuard {
    detail::FreeSpaceQuery saved;
    ~QueryGuard() { detail::set_free_space_query(std::move(saved)); }
  } guard{detail::set_free_space_query([&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    if (p == missing) return std::nullopt;
    return 1000;
  })};
  {
    testing::ScopedEnv env("ZORVKIT_TMPDIR", missing.string());
    std::ostringstream out;
    // The request equals the 1000 bytes on offer, and equal is enough. The directory named by the
    // variable reports no space and is passed over.
    EXPECT_NE(detail::choose_spill_directory(1000, out), missing);
    EXPECT_EQ(lines_of(out.str()).size(), 1u);  // the missing one prints nothing
    EXPECT_NE(out.str().find("free = 0.0 GB [OK]"), std::string::npos);
  }
  {
    testing::ScopedEnv env("ZORVKIT_TMPDIR", "");
    std::ostringstream out;
    // One byte more than is free rules out the candidate. Such small sizes round to 0.0 GB in the
    // messages.
    expect_error<core::RuntimeError>([&] { detail::choose_spill_directory(1001, out); },
                                     "No tmp dir found with 0.0 GB free. Set ZORVKIT_TMPDIR=<path> to point at a "
                                     "drive with space.");
    EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{"[block reshape]   candidate " +
                                                             std::filesystem::temp_directory_path().string() +
                                                             " free = 0.0 GB [too small]"}));
  }

  // Takes the fake away before files are really written. The guard still restores the first query
  // at the end.
  detail::set_free_space_query({});
  testing::ScopedEnv env("ZORVKIT_TMPDIR", dir.path().string());
  std::vector<float> cube(2 * 3 * 5 * 2);
  // The values repeat from -1.5 to 4.5, so negative numbers go through scaling and spilling too.
  for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<float>(i % 7) - 1.5f;
  std::vector<std::uint8_t> nodata(30, 0);
  nodata[7] = 1;
  for (const char* dtype : {"float32", "float16"}) {
    Prepared memory(dtype);
    memory.hand_over(2, 3, 5, 2, cube, nodata);
    memory.prepare(false, 3, false, Json::array({2, 2}));
    EXPECT_FALSE(memory.comp.block_mmap_path);

    std::optional<std::filesystem::path> spilled_path;
    {
      // Reporting a single available byte forces the spill. The query is put back right after the
      // preparation, before the ASSERT below can leave the test.
      const auto saved = encoder::set_available_memory_query([] { return std::optional<std::int64_t>(1); });
      Prepared spilled(dtype);
      spilled.hand_over(2, 3, 5, 2, cube, nodata);
      spilled.prepare(false, 3, false, Json::array({2, 2}));
      encoder::set_available_memory_query(saved);
      ASSERT_TRUE(spilled.comp.block_mmap_path);
      // Copied out because the path is needed after the compressor has gone.
      spilled_path = spilled.comp.block_mmap_path;
      EXPECT_EQ(spilled_path->parent_path(), dir.path());
      EXPECT_EQ(spilled_path->filename().string().rfind("zorv_blk_" + std::to_string(::getpid()) + "_", 0), 0u);
      EXPECT_TRUE(std::filesystem::exists(*spilled_path));
      // Exact equality is meant: where the blocks are stored must not change a single value, in
      // either type.
      EXPECT_TRUE(torch::equal(spilled.comp.cpu_values, memory.comp.cpu_values)) << dtype;
      EXPECT_TRUE(torch::equal(spilled.comp.cpu_mask, memory.comp.cpu_mask));
      EXPECT_TRUE(has_line(spilled.out.str(), "[block reshape] memmap path: " + spilled_path->string()));
    }
    // The spill file belongs to the compressor and is removed when the compressor is destroyed.
    EXPECT_FALSE(std::filesystem::exists(*spilled_path));
  }

  // No room anywhere: the error, nothing created, meta_info written.
  const auto saved = encoder::set_available_memory_query([] { return std::optional<std::int64_t>(1); });
  detail::set_free_space_query([](const std::filesystem::path&) { return std::optional<std::uint64_t>(0); });
  Prepared full;
  full.hand_over(2, 3, 5, 2, cube, nodata);
  EXPECT_THROW(full.prepare(false, 3, false, Json::array({2, 2})), core::RuntimeError);
  encoder::set_available_memory_query(saved);
  EXPECT_EQ(full.comp.meta_info["padded_shape"], Json::array({2, 4, 6, 2}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The rows are still the 2 * 3 * 5 = 30 single pixels, although the metadata already describes
  // blocks. The values and the metadata therefore disagree after this failure.
  EXPECT_EQ(full.comp.cpu_values.size(0), 30);
}

}  // namespace
}  // namespace zorvkit::fused_backend
