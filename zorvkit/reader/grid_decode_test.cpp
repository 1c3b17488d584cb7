/*
 * Tests that the grid decode gives the right pixel values and agrees with the point decode.
 * Geometry cases run first, on metadata alone. The fixture tests then bind a fake runtime whose
 * outputs follow simple formulas of weights and query, so the expected numbers can be worked out
 * by hand. The last test binds no fake: it initialises real weights, decodes each grid both as a
 * whole and as a list of points, and compares the floats bit for bit. Throughout, a model's output
 * count must equal bands times block height times block width.
 */
#include "zorvkit/reader/grid_decode.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

// `outputs` counts all values of one query, block slots included: a 2 x 2 block of 3 bands needs
// 12 here while its dataset_meta still says 3 bands.
Json fake_config(int outputs) {
  Json c = testing::tiny_config();
  c["n_bands"] = outputs;
  return c;
}

// The grid has 4 rows and 7 columns, so pixel centres lie at (row + 0.5) / 4 and (col + 0.5) / 7;
// the unequal sides make a swap of the axes show.
Json meta(const Json& data_range, bool use_log = false, std::int64_t bands = 2) {
  return Json{{"norm_mode", 3},
              {"n_bands", bands},
              {"shape", {3, 4, 7, bands}},
              {"data_range", data_range},
              {"use_log", use_log}};
}

TEST(NativeGridGeometry, NormModeAndDataRangeCases) {
  // The mode must equal the number 3: the string "3" and null are refused just as 2 is.
  for (const Json& mode : {Json(2), Json(nullptr), Json("3")}) {
    Json m = meta(nullptr);
    m["norm_mode"] = mode;
    testing::expect_error<core::NotImplementedError>(
        [&] { NativeGridGeometry::from_dataset_meta(m, 1, 1); },
        "native viewer render supports norm_mode=3 only");
  }
  Json no_mode = meta(nullptr);
  no_mode.erase("norm_mode");
  EXPECT_THROW(NativeGridGeometry::from_dataset_meta(no_mode, 1, 1), core::NotImplementedError);
  Json float_mode = meta(nullptr);
  // The mode is compared by value, so 3.0 passes and the width is then read from "shape".
  float_mode["norm_mode"] = 3.0;
  EXPECT_EQ(NativeGridGeometry::from_dataset_meta(float_mode, 1, 1).width, 7);

  // Scale is high minus low and offset is low, per band. One pair serves both bands; two pairs
  // give one each, [5, 6] becoming scale 1 and offset 5. Three pairs on two bands, an empty list
  // or null leave both vectors empty.
  const struct {
    Json range;
    std::vector<float> scale;
    std::vector<float> offset;
  } cases[] = {
      {Json::array({0, 10}), {10, 10}, {0, 0}},
      {Json::array({Json::array({0, 10}), Json::array({5, 6})}), {10, 1}, {0, 5}},
      {Json::array({Json::array({0, 1}), Json::array({0, 1}), Json::array({0, 1})}), {}, {}},
      {Json::array(), {}, {}},
      {nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    const NativeGridGeometry geometry = NativeGridGeometry::from_dataset_meta(meta(c.range), 1, 1);
    EXPECT_EQ(geometry.scale, c.scale) << c.range;
    EXPECT_EQ(geometry.offset, c.offset) << c.range;
  }
  // Two pairs on a three-band chunk read as one range of numbers: refused.
  EXPECT_THROW(NativeGridGeometry::from_dataset_meta(
                   meta(Json::array({Json::array({0, 1}), Json::array({0, 1})}), false, 3), 1, 1),
               core::TypeError);
  // The mode passes here, so the error comes from the keys read after it.
  EXPECT_THROW(NativeGridGeometry::from_dataset_meta(Json{{"norm_mode", 3}}, 1, 1), core::KeyError);
}

class GridDecodeTest : public ::testing::Test {
 protected:
  testing::FakeNativeRuntime runtime_;
  // Declared after runtime_, so it is destroyed first and the binding ends while the runtime still
  // exists.
  native::ScopedRuntimeBinding bind_{&runtime_};
};

TEST_F(GridDecodeTest, PixelCentresAreClippedAndValuesDenormalised) {
  // Fake network with w = (0, 1, 0, 0, 0, 1): band 0 = 2 + y, band 1 = 3 + t.
  RuntimeEval model(fake_config(2), "cpu");
  model.load_weights(std::vector<float>{0, 1, 0, 0, 0, 1});
  const NativeGridGeometry geometry = NativeGridGeometry::from_dataset_meta(meta(nullptr), 1, 1);
  // Rows 0 and 3 have centres 0.125 and 0.875; rows 4 and -1 lie outside the grid and reach the
  // clip at either end. With one column and two bands, the values of rows[i] start at v[2 * i].
  const std::vector<std::int64_t> rows = {0, 3, 4, -1}, cols = {2};
  const core::HostArray grid = decode_native_grid(model, geometry, rows, cols, 1.25);
  ASSERT_EQ(grid.shape(), (core::HostArray::Shape{4, 1, 2}));
  const auto v = grid.span<const float>();
  EXPECT_EQ(v[0], 2.125f);
  EXPECT_EQ(v[2], 2.875f);
  EXPECT_EQ(v[4], 3.0f);  // row 4 of 4: 1.125 clipped to 1
  EXPECT_EQ(v[6], 2.0f);  // row -1: clipped to 0
  EXPECT_EQ(v[1], 4.25f);  // the time value passes unclipped

  // One range for both bands, then expm1: 0.5 * 2 -> e - 1.
  RuntimeEval half(fake_config(2), "cpu");
  half.load_weights(std::vector<float>{-1.0f, 0, 0, -1.5f, 0, 0});  // sum -2.5: bands -2.5, -1.5
  // The range [0, 2] gives scale 2 and offset 0, applied before expm1.
  const auto log_spec = NativeGridGeometry::from_dataset_meta(meta(Json::array({0, 2}), true), 1, 1);
  const std::vector<std::int64_t> one = {0};
  const core::HostArray logged = decode_native_grid(half, log_spec, one, one, 0.0);
  // out0 = -2.5 + 0 + x*(-1) = -2.5 - 1/14; values checked against the same float chain.
  const float x = static_cast<float>(0.5 / 7.0);
  // Summed in float, term by term, because the check below asks for exact equality and a sum in
  // double could round differently.
  const float raw0 = -2.5f + 0.0f + x * -1.0f + 0.125f * 0.0f + 0.0f * 0.0f;
  EXPECT_EQ(logged.span<const float>()[0], std::expm1(raw0 * 2.0f + 0.0f));
}

TEST_F(GridDecodeTest, BlockModelsKeepThePixelsSlot) {
  // 2 x 2 blocks of 3 bands: 12 outputs per query; with w = (0) output k is
  // exactly k, so a pixel's values name its slot.
  RuntimeEval model(fake_config(12), "cpu");
  model.load_weights(std::vector<float>{0});
  const NativeGridGeometry geometry = NativeGridGeometry::from_dataset_meta(meta(nullptr, false, 3), 2, 2);
  // These four pixels are exactly block (1, 2). A slot is (sub-row * 2 + sub-column) * 3 + band,
  // so pixel (3, 4) holds 6, 7 and 8, and the block reads 0 to 11 in order.
  const std::vector<std::int64_t> rows = {2, 3}, cols = {4, 5};
  const core::HostArray grid = decode_native_grid(model, geometry, rows, cols, 0.0);
  ASSERT_EQ(grid.shape(), (core::HostArray::Shape{2, 2, 3}));
  const auto v = grid.span<const float>();
  const std::vector<float> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(std::vector<float>(v.begin(), v.end()), expected);

  // A network whose output count does not match the block is refused.
  const auto per_pixel = NativeGridGeometry::from_dataset_meta(meta(nullptr, false, 3), 1, 1);
  // Blocks of one pixel with 3 bands need 3 outputs, but the model still gives 12.
  EXPECT_THROW(decode_native_grid(model, per_pixel, rows, cols, 0.0), core::ValueError);
}

// The real CPU decoder: grids decoded through window runs (and, for block
// models, one query per distinct block) give the bits of the pixel-by-pixel
// point decode, whatever mix of runs, gaps and order the indices hold.
TEST(GridDecodeNative, WindowRunsAndDistinctBlocksKeepThePointBits) {
  // Both sides are odd, so 2 x 2 blocks make a 5 x 19 block grid in which row 8 and column 36 fall
  // into partial edge blocks.
  constexpr std::int64_t H = 9, W = 37, C = 2;
  std::vector<std::int64_t> all_rows(H), all_cols(W);
  for (std::int64_t i = 0; i < H; ++i) all_rows[static_cast<std::size_t>(i)] = i;
  for (std::int64_t i = 0; i < W; ++i) all_cols[static_cast<std::size_t>(i)] = i;
  std::vector<std::int64_t> gap_cols;  // two runs of 16 and 17
  for (std::int64_t c = 0; c < W; ++c) {
    if (c < 16 || c >= 20) gap_cols.push_back(c);
  }
  const std::vector<std::int64_t> gap_rows = {0, 1, 2, 5, 6, 8};
  // A lone column 36, a run of nine from 3 to 11, then 0 and 2, which are neither adjacent nor in
  // ascending order with the rest.
  const std::vector<std::int64_t> shuffled = {36, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 2};
  const struct {
    const char* name;
    std::vector<std::int64_t> rows, cols;
  } grids[] = {{"whole", all_rows, all_cols},
               {"gaps", gap_rows, gap_cols},
               {"decimated", {1, 4, 7}, {0, 3, 6, 9, 12, 36}},
               {"out of order", {8, 0, 4}, shuffled}};
  for (const std::int64_t block : {1, 2}) {
    Json config = testing::tiny_config();
    config["n_bands"] = C;
    config["block_size"] = {block, block};
    // Serves only to produce weights; the model under test is built from the same config, so the
    // weights fit its layout.
    encoder::FitRuntime init(config, "cpu");
    init.initialize_weights(11);
    RuntimeEval model(config, "cpu");
    model.load_weights(init.weights());
    // The bands map differently, with scale 10 and offset 0 against scale 2 and offset -1, so a
    // value scaled as the wrong band shows. This local hides the helper of the same name.
    const Json meta = Json{{"norm_mode", 3},
                           {"n_bands", C},
                           {"shape", {2, H, W, C}},
                           {"data_range", Json::array({Json::array({0, 10}), Json::array({-1, 1})})},
                           {"use_log", false}};
    const auto geometry = NativeGridGeometry::from_dataset_meta(meta, block, block);
    for (const auto& g : grids) {
      SCOPED_TRACE(std::string(g.name) + " block " + std::to_string(block));
      const core::HostArray grid = decode_native_grid(model, geometry, g.rows, g.cols, 0.375);
      // Points are listed row by row with columns fastest, the order of the grid array, so both
      // results can be compared index by index.
      std::vector<std::int64_t> rows, cols;
      for (const std::int64_t r : g.rows) {
        for (const std::int64_t c : g.cols) {
          rows.push_back(r);
          cols.push_back(c);
        }
      }
      // 0.375 is exact in float, so the double passed to the grid decode and these floats are the
      // same time.
      const std::vector<float> times(rows.size(), 0.375f);
      std::vector<float> points(rows.size() * C);
      decode_native_points(model, geometry, rows, cols, times, points);
      const auto v = grid.span<const float>();
      ASSERT_EQ(v.size(), points.size());
      for (std::size_t i = 0; i < points.size(); ++i) {
        // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
        ASSERT_EQ(std::memcmp(&v[i], &points[i], sizeof(float)), 0)
            << "pixel " << rows[i / C] << "," << cols[i / C] << " band " << i % C;
      }
    }
  }
}

}  // namespace
}  // namespace zorvkit::reader
