#include "zorvkit/reader/grid_decode.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

Json fake_config(int outputs) {
  Json c = testing::tiny_config();
  c["n_bands"] = outputs;
  return c;
}

Json meta(const Json& data_range, bool use_log = false, std::int64_t bands = 2) {
  return Json{{"norm_mode", 3},
              {"n_bands", bands},
              {"shape", {3, 4, 7, bands}},
              {"data_range", data_range},
              {"use_log", use_log}};
}

TEST(NativeGridGeometry, NormModeAndDataRangeCases) {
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
  float_mode["norm_mode"] = 3.0;
  EXPECT_EQ(NativeGridGeometry::from_dataset_meta(float_mode, 1, 1).width, 7);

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
  EXPECT_THROW(NativeGridGeometry::from_dataset_meta(Json{{"norm_mode", 3}}, 1, 1), core::KeyError);
}

class GridDecodeTest : public ::testing::Test {
 protected:
  testing::FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
};

TEST_F(GridDecodeTest, PixelCentresAreClippedAndValuesDenormalised) {
  // Fake network with w = (0, 1, 0, 0, 0, 1): band 0 = 2 + y, band 1 = 3 + t.
  RuntimeEval model(fake_config(2), "cpu");
  model.load_weights(std::vector<float>{0, 1, 0, 0, 0, 1});
  const NativeGridGeometry geometry = NativeGridGeometry::from_dataset_meta(meta(nullptr), 1, 1);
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
  const auto log_spec = NativeGridGeometry::from_dataset_meta(meta(Json::array({0, 2}), true), 1, 1);
  const std::vector<std::int64_t> one = {0};
  const core::HostArray logged = decode_native_grid(half, log_spec, one, one, 0.0);
  // out0 = -2.5 + 0 + x*(-1) = -2.5 - 1/14; values checked against the same float chain.
  const float x = static_cast<float>(0.5 / 7.0);
  const float raw0 = -2.5f + 0.0f + x * -1.0f + 0.125f * 0.0f + 0.0f * 0.0f;
  EXPECT_EQ(logged.span<const float>()[0], std::expm1(raw0 * 2.0f + 0.0f));
}

TEST_F(GridDecodeTest, BlockModelsKeepThePixelsSlot) {
  // 2 x 2 blocks of 3 bands: 12 outputs per query; with w = (0) output k is
  // exactly k, so a pixel's values name its slot.
  RuntimeEval model(fake_config(12), "cpu");
  model.load_weights(std::vector<float>{0});
  const NativeGridGeometry geometry = NativeGridGeometry::from_dataset_meta(meta(nullptr, false, 3), 2, 2);
  const std::vector<std::int64_t> rows = {2, 3}, cols = {4, 5};
  const core::HostArray grid = decode_native_grid(model, geometry, rows, cols, 0.0);
  ASSERT_EQ(grid.shape(), (core::HostArray::Shape{2, 2, 3}));
  const auto v = grid.span<const float>();
  const std::vector<float> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(std::vector<float>(v.begin(), v.end()), expected);

  // A network whose output count does not match the block is refused.
  const auto per_pixel = NativeGridGeometry::from_dataset_meta(meta(nullptr, false, 3), 1, 1);
  EXPECT_THROW(decode_native_grid(model, per_pixel, rows, cols, 0.0), core::ValueError);
}

}  // namespace
}  // namespace zorvkit::reader
