#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/expect_error.hpp"
#include "testing/prepared_compressor.hpp"
#include "testing/prepared_cube.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/native/runtime_eval.hpp"

namespace zorvkit::encoder::detail {
namespace {

using core::Json;
using testing::expect_error;
using testing::ScopedEnv;
using V = std::vector<std::int64_t>;
using testing::PreparedCube;
using testing::SmoothModel;

TEST(QualityFrameChoice, EvenlySpacedTiesToEven) {
  struct Case {
    std::int64_t frame_count, n_frames;
    V expected;
  };
  const std::vector<Case> cases = {
      {100, 24, {0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77, 82, 86,
                 90, 95, 99}},
      {6, 3, {0, 2, 5}},
      {4, 3, {0, 2, 3}},
      {5, 9, {0, 1, 2, 3, 4}},
      {7, 1, {0}},
      {7, 0, {}},
      {0, 24, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_frames(c.n_frames, c.frame_count), c.expected)
        << c.frame_count << " frames, " << c.n_frames << " asked";
  }
  expect_error<core::ValueError>([] { choose_frames(-2, 10); },
                                 "Number of samples, -2, must be non-negative.");
}

TEST(QualityCellSample, StrideSampleOfValidCells) {
  auto mask = [](std::size_t size, const V& valid) {
    std::vector<std::uint8_t> m(size, 0);
    for (auto i : valid) m[static_cast<std::size_t>(i)] = 1;
    return m;
  };
  const auto full = mask(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(sample_cells(full, 10, 4), (V{0, 2, 5, 7}));
  EXPECT_EQ(sample_cells(full, 10, 10), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const auto gaps = mask(10, {1, 2, 4, 5, 7, 8, 9});
  EXPECT_EQ(sample_cells(gaps, 10, 3), (V{1, 4, 7}));
  EXPECT_EQ(sample_cells(gaps, 10, 7), (V{1, 2, 4, 5, 7, 8, 9}));
  EXPECT_EQ(sample_cells(mask(10, {}), 10, 3), V{});
  // A mask that ends inside the frame: only its flags count.
  EXPECT_EQ(sample_cells(mask(4, {0, 1, 2, 3}), 10, 2), (V{0, 2}));
}

TEST(QualityEnvCaps, PositiveIntegersWithTheirMessages) {
  for (const char* name :
       {"ZORVKIT_NATIVE_QUALITY_BATCH_MAX", "ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME"}) {
    {
      ScopedEnv env(name, std::nullopt);
      EXPECT_EQ(positive_env_int(name, "1048576"), 1048576);
    }
    {
      ScopedEnv env(name, " 64 ");
      EXPECT_EQ(positive_env_int(name, "1048576"), 64);
    }
    for (const char* bad : {"0", "-5", "2.5", "many"}) {
      ScopedEnv env(name, bad);
      expect_error<core::SettingError>(
          [&] { positive_env_int(name, "1048576"); },
          std::string(name) + " must be a positive integer, got '" + bad + "'");
    }
  }
}

TEST(QualityBandRanges, BothFormsAndTheirSlotVectors) {
  const BandRanges pairs = band_ranges(Json::parse("[[0, 10], [5, 7]]"), 7);
  EXPECT_TRUE(pairs.per_band);
  // Slot s of a block row decodes as band s mod C does for every reader.
  std::vector<float> row{1.0f, 1.0f, 0.5f, 0.5f};
  to_physical(row, output_denorm(Json{{"data_range", Json::parse("[[0, 10], [5, 7]]")}}, 2, 2));
  EXPECT_EQ(row, (std::vector<float>{10, 7, 5, 6}));

  const BandRanges one = band_ranges(Json::parse("[0, 100]"), 3);
  EXPECT_FALSE(one.per_band);
  EXPECT_EQ(one.dmin, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(one.dmax, (std::vector<float>{100, 100, 100}));
  std::vector<float> three{0.5f, 0.5f, 0.5f};
  to_physical(three, output_denorm(Json{{"data_range", Json::parse("[0, 100]")}, {"use_log", true}}, 3, 1));
  EXPECT_EQ(three[2], std::expm1(50.0f));

  // The bounds are rounded to float32 once and the span taken in float32.
  std::vector<float> fine{1.0f};
  to_physical(fine, output_denorm(Json{{"data_range", Json::parse("[[0.1, 0.3]]")}}, 1, 1));
  EXPECT_EQ(fine[0], (0.3f - 0.1f) + 0.1f);
  expect_error<core::ValueError>(
      [] { output_denorm(Json{{"data_range", Json::parse("[[0, 1], [0, 1]]")}}, 3, 1); },
      "data_range holds 2 pairs for 3 bands");
  expect_error<core::KeyError>([] { output_denorm(Json::object(), 1, 1); });

  expect_error<core::IndexError>([] { band_ranges(Json::array(), 2); });
  expect_error<core::IndexError>([] { band_ranges(Json::parse("[[1]]"), 1); });
  expect_error<core::TypeError>([] { band_ranges(Json(5), 1); });
  expect_error<core::ValueError>([] { band_ranges(Json::parse("[\"low\", 1]"), 1); });
}

TEST(QualityRecords, TotalCountForm) {
  const std::vector<double> four{4.0}, two{2.0};
  EXPECT_TRUE(finalize_host_metrics(four, two, two, 0, "model").is_null());
  EXPECT_TRUE(finalize_host_metrics(four, two, two, -3, "model").is_null());
  const Json one = finalize_host_metrics(four, two, two, 1, "model");
  EXPECT_EQ(one.dump(),
            R"({"unit":"physical","source":"model","n_valid":1,"bands":[{"rmse":2.0,"mae":2.0,"max":2.0}]})");

  const std::vector<double> sse{16.0, 0.0}, zero{0.0, 0.0};
  const Json shared = finalize_host_metrics(sse, zero, zero, 4, "residual");
  EXPECT_EQ(shared["bands"][0]["rmse"], 2.0);
  EXPECT_EQ(shared["bands"][1]["rmse"], 0.0);

  const std::vector<double> nan_sse{std::numeric_limits<double>::quiet_NaN(), 9.0};
  const Json partial = finalize_host_metrics(nan_sse, zero, zero, 1, "model");
  EXPECT_TRUE(std::isnan(partial["bands"][0]["rmse"].get<double>()));
  EXPECT_EQ(partial["bands"][1]["rmse"], 3.0);
  EXPECT_EQ(partial["n_valid"], 1);
}

TEST(QualitySlotMapping, WorkedExamplesAndMasks) {
  // Blocks 2 x 2 over a 3 x 3 frame padded to 4 x 4 (two block columns).
  const SlotGeometry blocks{2, 2, 3, 3, 2};
  const V frames{0, 1}, cells{3, 1};
  const SlotInfo info = block_slot_info(frames, cells, blocks, std::nullopt);
  EXPECT_EQ(info.valid, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(info.pixel, (V{8, 9, 11, 12, 11, 12, 14, 15}));

  // 1 x 1: pixel t * H * W + cell; the mask decides validity.
  const SlotGeometry pixels{1, 1, 2, 3, 3};
  const V f{0, 1, 1}, c{4, 0, 5};
  EXPECT_EQ(block_slot_info(f, c, pixels, std::nullopt).valid,
            (std::vector<std::uint8_t>{1, 1, 1}));
  const std::vector<std::uint8_t> mask{1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0};
  const SlotInfo masked = block_slot_info(f, c, pixels, std::span<const std::uint8_t>(mask));
  EXPECT_EQ(masked.valid, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(masked.pixel, (V{4, 6, 11}));

  // N = 0 gives empty results of the right width.
  const SlotInfo none = block_slot_info({}, {}, blocks, std::nullopt);
  EXPECT_TRUE(none.valid.empty());
  EXPECT_TRUE(none.pixel.empty());

  // An inside pixel beyond the mask (an empty one, or a frame past its end)
  // is an error, never a read of another pixel's flag.
  const std::vector<std::uint8_t> empty;
  expect_error<core::IndexError>(
      [&] { block_slot_info(V{0}, V{0}, pixels, std::span<const std::uint8_t>(empty)); });
  expect_error<core::IndexError>(
      [&] { block_slot_info(V{2}, V{0}, pixels, std::span<const std::uint8_t>(mask)); });
  // Padding slots never touch the mask.
  const std::vector<std::uint8_t> nine(9, 1);
  EXPECT_EQ(block_slot_info(V{0}, V{3}, blocks, std::span<const std::uint8_t>(nine)).valid,
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

void expect_close(double got, double want) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want)));
}

TEST(QualityPass, EqualsADenseReferenceOverEveryValidPixel) {
  for (const auto& [bh, bw] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {2, 2}}) {
    for (bool use_log : {false, true}) {
      const PreparedCube cube(5, 5, 7, 2, bh, bw);
      SmoothModel model(static_cast<std::size_t>(cube.width()));
      const Json record =
          sampled_quality_pass(cube.inputs(use_log), 3, 1048576, model, cube.mapper());

      // Reference: frames 0, 2, 4; every valid pixel of them, float32
      // physical values, float64 sums.
      std::vector<double> sse(2), sae(2), mx(2);
      std::vector<std::int64_t> count(2);
      std::int64_t total = 0;
      SmoothModel reference_model(static_cast<std::size_t>(cube.width()));
      for (std::int64_t f : {0, 2, 4}) {
        for (std::int64_t y = 0; y < cube.h; ++y) {
          for (std::int64_t x = 0; x < cube.w; ++x) {
            if (!cube.pixel_mask[static_cast<std::size_t>((f * cube.h + y) * cube.w + x)]) continue;
            const std::int64_t cell = (y / bh) * cube.gw() + x / bw;
            const std::int64_t slot = (y % bh) * bw + x % bw;
            const std::vector<float> coords{cube.xy[2 * cell], cube.xy[2 * cell + 1],
                                            cube.times[static_cast<std::size_t>(f)]};
            const std::vector<float> out = reference_model.forward(coords);
            bool any = false;
            for (std::int64_t b = 0; b < 2; ++b) {
              const std::size_t col = static_cast<std::size_t>(slot * 2 + b);
              float p = out[col] * cube.scale(col);
              p = p + cube.offset(col);
              float v = cube.values[static_cast<std::size_t>((f * cube.cells() + cell) * cube.width()) + col] *
                        cube.scale(col);
              v = v + cube.offset(col);
              if (use_log) {
                p = std::expm1(p);
                v = std::expm1(v);
              }
              const float d = v - p;
              if (!std::isfinite(d)) continue;
              any = true;
              sse[b] += double(d) * double(d);
              sae[b] += double(std::fabs(d));
              mx[b] = std::max(mx[b], double(std::fabs(d)));
              ++count[b];
            }
            total += any;
          }
        }
      }
      ASSERT_FALSE(record.is_null());
      EXPECT_EQ(record["source"], "sampled(3 frames, up to 1048576 spatial queries/frame)");
      EXPECT_EQ(record["n_valid"], total);
      for (std::size_t b = 0; b < 2; ++b) {
        const Json& band = record["bands"][b];
        expect_close(band["rmse"].get<double>(), std::sqrt(sse[b] / double(count[b])));
        expect_close(band["mae"].get<double>(), sae[b] / double(count[b]));
        expect_close(band["max"].get<double>(), mx[b]);
        EXPECT_EQ(band["n_valid"], count[b]);
      }
      // The NaN sits in band 1 of frame 0: one finite value fewer there.
      EXPECT_EQ(count[0], count[1] + 1);
    }
  }
}

// A decoder whose first output of every call's first row is `value`: past
// float32 once decoded (1e38 times a width of 4.5), or NaN itself.
class OverflowingModel final : public ModelEvaluator {
 public:
  OverflowingModel(std::size_t width, float value) : smooth_(width), value_(value) {}
  std::vector<float> forward(std::span<const float> coords) override {
    std::vector<float> out = smooth_.forward(coords);
    if (!out.empty()) out[0] = value_;
    return out;
  }

 private:
  SmoothModel smooth_;
  float value_;
};

// A valid value the model decodes as NaN or an infinity is an infinite
// error of its band, counted in its band's n and in the record's: never
// left out as a missing reference is. The faults name each one's pixel.
TEST(QualityPass, AValueDecodedAsAnInfinityIsAnInfiniteError) {
  const PreparedCube cube(5, 5, 7, 2, 1, 1);
  SmoothModel smooth(2);
  const Json expected = sampled_quality_pass(cube.inputs(false), 3, 4096, smooth, cube.mapper());
  for (const float value : {1e38f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(value);
    OverflowingModel model(2, value);
    DecodeFaults faults(2);
    const Json record = sampled_quality_pass(cube.inputs(false), 3, 4096, model, cube.mapper(), &faults);
    EXPECT_EQ(record["n_valid"], expected["n_valid"]);
    EXPECT_EQ(record["bands"][0]["n_valid"], expected["bands"][0]["n_valid"]);
    EXPECT_TRUE(std::isinf(record["bands"][0]["max"].get<double>()));
    EXPECT_TRUE(std::isinf(record["bands"][0]["rmse"].get<double>()));
    EXPECT_EQ(record["bands"][1], expected["bands"][1]);
    // One call a frame (0, 2 and 4), each starting at cell 0, valid there.
    EXPECT_EQ(faults.count, (V{3, 0}));
    EXPECT_EQ(faults.first_pixel, (V{0, -1}));
  }
  // A value held at float32's largest magnitude decoding as the infinity of
  // its sign is the source's infinity given back: left out, as a
  // reference that is not finite is.
  EXPECT_TRUE(held_infinity(std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(held_infinity(-std::numeric_limits<float>::max(), -std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(held_infinity(std::numeric_limits<float>::max(), -std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(held_infinity(3e38f, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(decode_error(3e38f, -3e38f), 2.0 * double(3e38f));
}

// The bound of a stored network's outputs holds every output the decoder
// gives, anywhere it is evaluated, and decides whether a recorded range
// decodes them all finite; a weight that is not finite proves nothing.
TEST(NetworkOutputBounds, HoldEveryOutputAndDecideTheDecode) {
  const Json config = testing::tiny_config();
  native::RuntimeEval eval(core::json_dumps(config));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> weights(static_cast<std::size_t>(eval.weight_count()));
  for (float& w : weights) w = uniform(random);
  eval.load_weights(weights);
  const auto bounds = network_output_bounds(weights, config);
  ASSERT_TRUE(bounds.has_value());
  ASSERT_EQ(bounds->size(), 3u);
  std::vector<float> coords(3 * 4096);
  std::uniform_real_distribution<float> inside(-0.2f, 1.2f);
  for (float& c : coords) c = inside(random);
  const std::vector<float> out = eval.forward(coords);
  double widest = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& [low, high] = (*bounds)[i % 3];
    EXPECT_LE(low, out[i]);
    EXPECT_GE(high, out[i]);
    widest = std::max({widest, std::fabs(low), std::fabs(high)});
  }
  const auto denorm = [](Json range, bool use_log) {
    return output_denorm(Json{{"data_range", std::move(range)}, {"use_log", use_log}}, 3, 1);
  };
  constexpr double kMax = std::numeric_limits<float>::max();
  const Json ordinary = Json::parse("[[0.0, 10000.0], [-5.0, 5.0], [250.0, 310.0]]");
  EXPECT_TRUE(bounds_decode_finite(*bounds, denorm(ordinary, false)));
  // Outputs past 1 overflow a top at float32's largest value, and a log
  // top of 88 once undone.
  ASSERT_GT(widest, 1.01);
  EXPECT_FALSE(bounds_decode_finite(*bounds, denorm(Json::array({{0.0, kMax}, {0.0, kMax}, {0.0, kMax}}), false)));
  EXPECT_FALSE(bounds_decode_finite(*bounds, denorm(Json::array({{0.0, 88.0}, {0.0, 88.0}, {0.0, 88.0}}), true)));
  EXPECT_TRUE(bounds_decode_finite(*bounds, denorm(Json::array({{0.0, 0.1}, {0.0, 0.1}, {0.0, 0.1}}), true)));
  // A count of slots other than the bounds' decides nothing.
  EXPECT_FALSE(bounds_decode_finite(*bounds, output_denorm(Json{{"data_range", ordinary}}, 3, 4)));

  // A grid entry or a decoder weight that is not finite (the first of
  // each; the last rows of the last matrix are padding nobody reads).
  const std::size_t decoder = weights.size() - native::model_layout(config).decoder.size;
  for (const std::size_t at : {std::size_t{0}, decoder}) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      std::vector<float> broken = weights;
      broken[at] = bad;
      EXPECT_FALSE(network_output_bounds(broken, config).has_value()) << at;
    }
  }
  EXPECT_FALSE(network_output_bounds(std::span<const float>(weights).first(10), config).has_value());
  EXPECT_FALSE(network_output_bounds(weights, Json{{"n_bands", 3}}).has_value());
}

TEST(QualityPass, BatchingCapsAndNothingMeasured) {
  const PreparedCube cube(4, 3, 3, 1, 1, 1);
  {
    // Frame 0 has 8 valid cells (pixel 3 is nodata): batches of 4 rows.
    SmoothModel model(1);
    ScopedEnv cap("ZORVKIT_NATIVE_QUALITY_BATCH_MAX", "4");
    const Json record = sampled_quality_pass(cube.inputs(false), 1, 4096, model, cube.mapper());
    EXPECT_EQ(model.rows, (std::vector<std::size_t>{4, 4}));
    EXPECT_EQ(record["source"], "sampled(1 frame, up to 1048576 spatial queries/frame)");
  }
  {
    SmoothModel model(1);
    ScopedEnv cap("ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME", "3");
    const Json record = sampled_quality_pass(cube.inputs(false), 2, 2, model, cube.mapper());
    EXPECT_EQ(model.rows, (std::vector<std::size_t>{2, 1, 2, 1}));
    EXPECT_EQ(record["source"], "sampled(2 frames, up to 3 spatial queries/frame)");
    // Frame 0 samples cells 0, 2 and 5 of its 8 valid ones; cell 2 holds the
    // NaN and so counts nowhere.
    EXPECT_EQ(record["n_valid"], 5);
  }
  SmoothModel model(1);
  EXPECT_TRUE(sampled_quality_pass(cube.inputs(false), 0, 16, model, cube.mapper()).is_null());
  EXPECT_TRUE(sampled_quality_pass(cube.inputs(false), 3, -1, model, cube.mapper()).is_null());
  EXPECT_EQ(model.calls, 0);
  expect_error<core::ValueError>(
      [&] { sampled_quality_pass(cube.inputs(false), 3, 0, model, cube.mapper()); },
      "batch_size must be positive");
  {
    ScopedEnv cap("ZORVKIT_NATIVE_QUALITY_BATCH_MAX", "0");
    expect_error<core::ValueError>(
        [&] { sampled_quality_pass(cube.inputs(false), 3, 8, model, cube.mapper()); },
        "ZORVKIT_NATIVE_QUALITY_BATCH_MAX must be a positive integer, got '0'");
  }
  // A model that returns rows of the wrong width is refused before use.
  SmoothModel wide(2);
  expect_error<core::ValueError>(
      [&] { sampled_quality_pass(cube.inputs(false), 1, 8, wide, cube.mapper()); });
}

}  // namespace
}  // namespace zorvkit::encoder::detail

// ---- Through the compressor ---------------------------------------------------

namespace zorvkit::encoder {
namespace {

using core::Json;
using testing::expect_error;
using testing::PreparedCube;
using testing::PreparedPeer;

// One trained compressor per block size for this test program, over a
// five-frame 5 x 7 cube of two bands with nodata and one NaN.
struct Trained {
  std::unique_ptr<PreparedCube> cube;
  std::unique_ptr<ZORVCompressor> compressor;
};
Trained& trained_entry(std::int64_t block) {
  static std::ostringstream log;
  static std::map<std::int64_t, Trained> cache;
  Trained& entry = cache[block];
  if (!entry.compressor) {
    entry.cube = std::make_unique<PreparedCube>(5, 5, 7, 2, block, block);
    entry.compressor = testing::prepared_compressor(*entry.cube, true, log);
  }
  return entry;
}
ZORVCompressor& trained(std::int64_t block) { return *trained_entry(block).compressor; }
const PreparedCube& cube_of(std::int64_t block) { return *trained_entry(block).cube; }

TEST(CompressorQuality, StoredModelScopeMeasuresTheQuantizedWeights) {
  ZORVCompressor& c = trained(1);
  FitRuntime* const trainer = c.model.get();
  const WeightsSection weights = PreparedPeer::weights(c, 8);
  const Json outside = c.compute_quality_metrics();
  Json inside;
  {
    auto scope = PreparedPeer::scope(c, weights.section, weights.quantization_info);
    EXPECT_NE(c.evaluator(), trainer);
    inside = c.compute_quality_metrics();
  }
  EXPECT_EQ(c.evaluator(), trainer);
  EXPECT_EQ(c.model.get(), trainer);
  ASSERT_FALSE(inside.is_null());
  EXPECT_EQ(inside["source"], "sampled(5 frames, up to 1048576 spatial queries/frame)");
  EXPECT_EQ(inside["n_valid"], outside["n_valid"]);
  EXPECT_NE(inside["bands"], outside["bands"]);

  // An error of the block passes unchanged and the trainer is back.
  try {
    auto scope = PreparedPeer::scope(c, weights.section, weights.quantization_info);
    throw core::KeyError("inside the block");
  } catch (const core::KeyError& e) {
    EXPECT_STREQ(e.what(), "inside the block");
  }
  EXPECT_EQ(c.evaluator(), trainer);

  // Bytes that are no zstd frame fail on entry; the trainer stays.
  bool ran = false;
  expect_error<core::ValueError>([&] {
    auto scope = PreparedPeer::scope(c, "not a frame", weights.quantization_info);
    ran = true;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(c.evaluator(), trainer);
}

TEST(CompressorQuality, InMemoryPassEqualsADenseReference) {
  for (std::int64_t block : {1, 2}) {
    ZORVCompressor& c = trained(block);
    const PreparedCube& cube = cube_of(block);
    const Json record = c.compute_quality_metrics(2);
    // Frames 0 and 4, every valid pixel, float32 physical values.
    std::vector<double> sse(2), sae(2), mx(2);
    std::vector<std::int64_t> count(2);
    std::int64_t total = 0;
    for (std::int64_t f : {0, 4}) {
      for (std::int64_t y = 0; y < cube.h; ++y) {
        for (std::int64_t x = 0; x < cube.w; ++x) {
          if (!cube.pixel_mask[static_cast<std::size_t>((f * cube.h + y) * cube.w + x)]) continue;
          const std::int64_t cell = (y / block) * cube.gw() + x / block;
          const std::int64_t slot = (y % block) * block + x % block;
          const std::vector<float> coords{cube.xy[2 * cell], cube.xy[2 * cell + 1],
                                          cube.times[static_cast<std::size_t>(f)]};
          const std::vector<float> out = c.model->forward(coords);
          bool any = false;
          for (std::size_t b = 0; b < 2; ++b) {
            const auto col = static_cast<std::size_t>(slot) * 2 + b;
            float p = out[col] * cube.scale(col);
            p = p + cube.offset(col);
            float v = cube.values[static_cast<std::size_t>((f * cube.cells() + cell) * cube.width()) + col] *
                      cube.scale(col);
            v = v + cube.offset(col);
            const float d = v - p;
            if (!std::isfinite(d)) continue;
            any = true;
            sse[b] += double(d) * double(d);
            sae[b] += double(std::fabs(d));
            mx[b] = std::max(mx[b], double(std::fabs(d)));
            ++count[b];
          }
          total += any;
        }
      }
    }
    ASSERT_FALSE(record.is_null()) << block;
    EXPECT_EQ(record["n_valid"], total);
    for (std::size_t b = 0; b < 2; ++b) {
      const Json& band = record["bands"][b];
      EXPECT_NEAR(band["rmse"].get<double>(), std::sqrt(sse[b] / double(count[b])),
                  1e-12 * std::sqrt(sse[b] / double(count[b])));
      EXPECT_NEAR(band["mae"].get<double>(), sae[b] / double(count[b]), 1e-12 * sae[b] / double(count[b]));
      EXPECT_EQ(band["max"].get<double>(), mx[b]);
      EXPECT_EQ(band["n_valid"], count[b]);
    }
  }
}

TEST(CompressorQuality, EntryAndSlotMapping) {
  std::ostringstream log;
  auto none = make_compressor("float32", std::nullopt, std::nullopt, "native_cpu", log);
  EXPECT_TRUE(none->compute_quality_metrics().is_null());
  ZORVCompressor& c = trained(2);
  // The worked example needs a 3 x 3 frame with blocks of 2 x 2.
  const Json saved_shape = c.meta_info["original_shape"];
  const Json saved_width = c.meta_info["width"];
  c.meta_info["original_shape"] = Json::array({2, 3, 3, 2});
  c.meta_info["width"] = 2;
  PreparedPeer::set_pixel_mask(c, std::nullopt);
  const std::vector<std::int64_t> frames{0, 1}, cells{3, 1};
  const auto [valid, pixel] = PreparedPeer::slots(c, frames, cells);
  EXPECT_EQ(valid, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(pixel, (std::vector<std::int64_t>{8, 9, 11, 12, 11, 12, 14, 15}));
  c.meta_info["original_shape"] = saved_shape;
  c.meta_info["width"] = saved_width;
  testing::install_cube(c, cube_of(2), false);
}

}  // namespace
}  // namespace zorvkit::encoder
