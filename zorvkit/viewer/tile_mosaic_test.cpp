#include "zorvkit/viewer/tile_mosaic.hpp"

#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::viewer {

struct MultiChunkReaderShimTestPeer {
  static double chunk_t_val(const MultiChunkReaderShim& shim, const reader::ZORVReader& cr,
                            std::optional<std::int64_t> t_idx, std::optional<double> t_norm,
                            const reader::AxisRange& tb) {
    return shim.chunk_t_val(cr, t_idx, t_norm, tb);
  }
};

namespace {

using core::Json;
using testing::FakeNativeRuntime;
using testing::TestChunk;
using Peer = MultiChunkReaderShimTestPeer;

Json network_config(int bands, int block = 1) {
  Json c = testing::tiny_config();
  c["n_bands"] = bands;
  c["block_size"] = {block, block};
  return c;
}

std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

std::shared_ptr<dataset::ZORVDataset> open(const std::filesystem::path& path,
                                           const std::string& mode = "native_cpu") {
  return std::make_shared<dataset::ZORVDataset>(path, mode);
}

TEST(MultiChunkReaderShim, CompositeMetadataAndFrameTimes) {
  testing::TempDir dir;
  TestChunk chunk;
  chunk.core = {{0, 3}, {0, 2}, {0, 2}};
  chunk.model_config = network_config(1);
  chunk.weights = {1.0f};
  const struct {
    std::vector<std::string> stamps;
    Json start, end;
    Json t_norms;
    Json shown_start;
  } cases[] = {
      {{"2020-01-01", "2020-01-11", "2020-01-21"}, nullptr, nullptr, Json::array({0.0, 0.5, 1.0}),
       "2020-01-01"},
      {{"2020-01-01T00:00:00Z", "2020-01-11T00:00:00Z", "2020-01-21T00:00:00Z"},
       "2019-12-22T00:00:00Z", "2020-01-31T00:00:00Z", Json::array({0.25, 0.5, 0.75}),
       "2019-12-22T00:00:00Z"},
      {{"2020-01-01", "2020-01-11", "2020-01-21"}, "2019-12-22Z", "2020-01-31Z", Json::array(),
       "2019-12-22Z"},
      {{"2020-01-01", "not a date", "2020-01-21"}, nullptr, nullptr, Json::array(), "2020-01-01"},
  };
  for (const auto& c : cases) {
    testing::write_test_container(dir / "c.zorv",
                                  testing::test_meta(3, 2, 2, 1, c.stamps, c.start, c.end),
                                  reader::Manifest{}, {chunk});
    const MultiChunkReaderShim shim(open(dir / "c.zorv"));
    EXPECT_EQ(shim.dataset_meta()["t_norms"], c.t_norms) << c.stamps[1];
    EXPECT_EQ(shim.dataset_meta()["global_start_date"], c.shown_start);
  }
  testing::write_test_container(dir / "c.zorv", testing::test_meta(3, 2, 2, 1), reader::Manifest{},
                                {chunk});
  const MultiChunkReaderShim shim(open(dir / "c.zorv"));
  const Json& dm = shim.dataset_meta();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dm.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "shape", "height", "width", "n_bands", "dtype", "timestamps",
                      "global_start_date", "global_end_date", "crs", "transform", "trans_matrix",
                      "scale_factor", "data_range", "use_log", "block_size", "norm_mode",
                      "local_xyz_params", "local_planar_params", "bounds", "t_norms"}));
  EXPECT_EQ(dm["shape"], Json::array({3, 2, 2, 1}));
  EXPECT_TRUE(dm["global_start_date"].is_null());
  EXPECT_EQ(dm["t_norms"], Json::array());
  EXPECT_EQ(dm["transform"], dm["trans_matrix"]);
  EXPECT_EQ(shim.device(), "cpu");
  EXPECT_EQ(MultiChunkReaderShim(open(dir / "c.zorv", "native_wgpu")).device(), "gpu");
  EXPECT_EQ(MultiChunkReaderShim(open(dir / "c.zorv", "tcnn_cuda")).device(), "cuda");
  EXPECT_TRUE(MultiChunkReaderShim::is_composite);
}

// A 2 x 2 tiling of an 8 x 8 cube with overlap 2, of which chunk (1, 1) is
// missing (an all-nodata tile is never written): every chunk a fake network
// with its own weights, so each pixel's value is known.
class TiledRender : public ::testing::Test {
 protected:
  static constexpr std::int64_t kFrames = 2, kSize = 8;
  FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;
  std::vector<TestChunk> chunks_;

  void SetUp() override {
    const std::vector<std::vector<float>> weights = {
        {0.5f, 1.0f, -2.0f}, {-1.0f, 2.0f, 0.25f}, {2.0f, -0.5f, 1.5f}};
    const reader::ChunkId ids[] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    for (std::size_t k = 0; k < 3; ++k) {
      TestChunk c;
      c.id = ids[k];
      c.core = {{0, kFrames}, {4 * ids[k][1], 4 * ids[k][1] + 4}, {4 * ids[k][2], 4 * ids[k][2] + 4}};
      c.model_config = network_config(1);
      c.weights = weights[k];
      chunks_.push_back(c);
    }
  }

  std::filesystem::path write() {
    reader::Manifest layout;
    layout.chunk_grid.y.n = 2;
    layout.chunk_grid.x.n = 2;
    layout.overlap = 2;
    const auto path = dir_ / "tiled.zorv";
    testing::write_test_container(path, testing::test_meta(kFrames, kSize, kSize, 1), layout,
                                  chunks_);
    return path;
  }

  // The fake network of chunk k at its window-local pixel (row, col), frame t.
  float value(std::size_t k, std::int64_t row, std::int64_t col, std::int64_t t) const {
    const std::vector<float> coords = {static_cast<float>((col + 0.5) / 6.0),
                                       static_cast<float>((row + 0.5) / 6.0),
                                       static_cast<float>(t)};
    return FakeNativeRuntime::reference_forward(chunks_[k].weights, coords, 1)[0];
  }
};

TEST_F(TiledRender, FeatherBlendsOverlapsAndLeavesUncoveredPixelsNaN) {
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  const auto all = iota(kSize);
  const core::HostArray frame = shim.render_decimated_window(std::nullopt, 1, all, all);
  ASSERT_EQ(frame.shape(), (core::HostArray::Shape{8, 8, 1}));
  const auto v = frame.span<const float>();
  const auto at = [&](std::int64_t r, std::int64_t c) { return v[r * kSize + c]; };

  // Global (3, 4). Chunk (0,0), window [0,6) x [0,6): row in the core (1),
  // column 4 in its right halo (6-4)/(6-4+1) = 2/3. Chunk (0,1), window
  // [0,6) x [2,8): in its core (1). Chunk (1,0), window [2,8) x [0,6): row 3
  // in its top halo (3-2+1)/(4-2+1) = 2/3, column 4 in its right halo 2/3.
  const float third2 = 2.0f / 3.0f;
  const float w00 = 1.0f * third2, w01 = 1.0f * 1.0f, w10 = third2 * third2;
  float acc = 0.0f, wsum = 0.0f;
  acc += w00 * value(0, 3, 4, 1);
  wsum += w00;
  acc += w01 * value(1, 3, 2, 1);
  wsum += w01;
  acc += w10 * value(2, 1, 4, 1);
  wsum += w10;
  EXPECT_FLOAT_EQ(at(3, 4), acc / wsum);
  // Inside one core only: that chunk's value.
  EXPECT_FLOAT_EQ(at(0, 0), value(0, 0, 0, 1));
  // Only the missing chunk (1, 1) covers rows and columns 6 and 7.
  for (std::int64_t r = 6; r < 8; ++r) {
    for (std::int64_t c = 6; c < 8; ++c) EXPECT_TRUE(std::isnan(at(r, c))) << r << "," << c;
  }
  EXPECT_FALSE(std::isnan(at(5, 5)));  // halos of all three reach it
}

TEST_F(TiledRender, MasksResidualsAndReaderRetention) {
  // Chunk (0, 1) masks window pixel (3, 2) = global (3, 4) in frame 1 and
  // stores a residual at window pixel (1, 3) = global (1, 5), frame 1.
  TestChunk& right = chunks_[1];
  right.validity.assign(kFrames * 6 * 6, 1);
  right.validity[(1 * 6 + 3) * 6 + 2] = 0;
  right.residuals.indices = {(1 * 6 + 1) * 6 + 3};
  right.residuals.values = {4.0f};
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  const std::vector<std::int64_t> rows = {3, 1, -1}, cols = {4, 5, 8};
  const core::HostArray out = shim.render_decimated_window(std::nullopt, 1, rows, cols);
  const auto v = out.span<const float>();
  // (3, 4) without chunk (0, 1): the two other chunks' blend.
  const float third2 = 2.0f / 3.0f;
  float acc = 0.0f, wsum = 0.0f;
  acc += third2 * value(0, 3, 4, 1);
  wsum += third2;
  acc += third2 * third2 * value(2, 1, 4, 1);
  wsum += third2 * third2;
  EXPECT_FLOAT_EQ(v[0], acc / wsum);
  // (1, 5): chunk (0,0)'s halo (1/3) and chunk (0,1)'s core with its residual.
  const auto residual = ds->chunk_reader(ds->manifest().chunks[1])->get_residual(1);
  ASSERT_TRUE(residual.has_value());
  const float res = residual->span<const float>()[1 * 6 + 3];
  EXPECT_NEAR(res, 4.0f, 1e-3);
  const float w_left = 1.0f * (1.0f / 3.0f);
  acc = 0.0f;
  wsum = 0.0f;
  acc += w_left * value(0, 1, 5, 1);
  wsum += w_left;
  acc += 1.0f * (value(1, 1, 3, 1) + res);
  wsum += 1.0f;
  EXPECT_FLOAT_EQ(v[1 * 3 + 1], acc / wsum);
  // Indices outside the image are NaN.
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_TRUE(std::isnan(v[2 * 3 * 1 + 0]));

  // Frame 0 has neither mask nor residual there.
  const core::HostArray f0 = shim.render_decimated_window(std::nullopt, 0, rows, cols);
  EXPECT_FALSE(std::isnan(f0.span<const float>()[0]));

  // retain_readers false: every rendered chunk leaves the cache.
  EXPECT_FALSE(ds->cached_chunk_ids().empty());
  const auto held = ds->chunk_reader(ds->manifest().chunks[0]);
  shim.render_decimated_window(std::nullopt, 1, rows, cols, {.retain_readers = false});
  EXPECT_TRUE(ds->cached_chunk_ids().empty());
  EXPECT_FALSE(held->loaded());

  // A frame outside every chunk: all NaN, no reader fetched.
  const core::HostArray none = shim.render_decimated_window(std::nullopt, 5, rows, cols);
  for (const float x : none.span<const float>()) EXPECT_TRUE(std::isnan(x));
  EXPECT_TRUE(ds->cached_chunk_ids().empty());
  // Empty index lists: (0, 0, B).
  const std::vector<std::int64_t> empty;
  EXPECT_EQ(shim.render_decimated_window(std::nullopt, 0, empty, cols).shape(),
            (core::HostArray::Shape{0, 0, 1}));
}

TEST_F(TiledRender, ChunkTimeValues) {
  // Container range 2020-01-01 to 2020-01-11, the chunk trained over
  // 2020-01-03 to 2020-01-07.
  TestChunk chunk = chunks_[0];
  chunk.core = {{0, 3}, {0, 8}, {0, 8}};
  chunk.train_time_range = format::TrainTimeRange{"2020-01-03T00:00:00Z", "2020-01-07T00:00:00Z", 3};
  const auto path = dir_ / "dates.zorv";
  testing::write_test_container(
      path,
      testing::test_meta(3, 8, 8, 1, {"2020-01-03Z", "2020-01-05Z", "2020-01-07Z"},
                         "2020-01-01T00:00Z", "2020-01-11T00:00Z"),
      reader::Manifest{}, {chunk});
  auto ds = open(path);
  const MultiChunkReaderShim shim(ds);
  const auto cr = ds->chunk_reader(ds->manifest().chunks[0]);
  const reader::AxisRange tb{0, 3};
  const struct {
    double t_norm;
    double expected;
  } by_time[] = {{0.2, 0.0}, {0.5, 0.75}, {0.6, 1.0}, {0.0, -0.5}, {1.0, 2.0}};
  for (const auto& c : by_time) {
    EXPECT_DOUBLE_EQ(Peer::chunk_t_val(shim, *cr, std::nullopt, c.t_norm, tb), c.expected)
        << c.t_norm;
  }
  // By frame index: the chunk's own t_norms, then linear beyond them.
  EXPECT_EQ(Peer::chunk_t_val(shim, *cr, 1, 0.9, tb), 0.5);
  EXPECT_EQ(Peer::chunk_t_val(shim, *cr, 4, std::nullopt, tb), 2.0);
  EXPECT_EQ(Peer::chunk_t_val(shim, *cr, std::nullopt, std::nullopt, tb), 0.0);
}

// The real CPU decoder, 2 x 2 blocks on a 5 x 7 grid, int8 weights, a
// dynamic mask and residuals: the facade's frame decode and the reader's
// pixel series give the same bits at every pixel of every frame.
TEST(MultiChunkReaderShimNative, PixelSeriesEqualTheFrameDecode) {
  constexpr std::int64_t T = 3, H = 5, W = 7, C = 2;
  TestChunk chunk;
  chunk.core = {{0, T}, {0, H}, {0, W}};
  chunk.model_config = network_config(C, 2);
  encoder::FitRuntime trainer(chunk.model_config, "cpu");
  trainer.initialize_weights(7);
  chunk.weights = trainer.weights();
  chunk.quantization_bit = 8;
  chunk.train_data_range = Json::array({Json::array({0.0, 100.0}), Json::array({-1.0, 1.0})});
  chunk.extras["use_log"] = true;
  chunk.validity.assign(T * H * W, 1);
  chunk.validity[(1 * H + 4) * W + 6] = 0;
  chunk.validity[(2 * H + 0) * W + 3] = 0;
  chunk.residuals.indices = {((0 * H + 2) * W + 5) * C + 0, ((2 * H + 4) * W + 6) * C + 1};
  chunk.residuals.values = {1.5f, -0.25f};
  testing::TempDir dir;
  const auto path = dir / "blocks.zorv";
  testing::write_test_container(
      path, testing::test_meta(T, H, W, C, {"2021-06-01Z", "2021-06-05Z", "2021-06-30Z"}),
      reader::Manifest{}, {chunk});

  reader::ZORVReader single("native_cpu");
  single.load(path);
  MultiChunkReaderShim shim(open(path));
  const auto rows = iota(H), cols = iota(W);
  for (std::int64_t t = 0; t < T; ++t) {
    const core::HostArray frame = shim.render_decimated_window(std::nullopt, t, rows, cols);
    const auto f = frame.span<const float>();
    for (std::int64_t r = 0; r < H; ++r) {
      for (std::int64_t c = 0; c < W; ++c) {
        const core::HostArray series = single.reconstruct_pixel_series(r, c, true);
        const auto s = series.span<const float>();
        EXPECT_EQ(std::memcmp(&s[t * C], &f[(r * W + c) * C], C * sizeof(float)), 0)
            << "frame " << t << " pixel " << r << "," << c;
      }
    }
  }
  const core::HostArray masked = single.reconstruct_pixel_series(4, 6, true);
  EXPECT_TRUE(std::isnan(masked.span<const float>()[1 * C]));
  EXPECT_FALSE(std::isnan(masked.span<const float>()[2 * C]));
}

}  // namespace
}  // namespace zorvkit::viewer
