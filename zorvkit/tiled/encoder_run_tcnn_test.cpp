// The pipeline with train mode "tcnn_cuda": chunks trained by the CUDA
// backend on the tensor library's CPU test environment, read back through
// the tensor path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_tiled.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/models/tensor_threads.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/viewer/tile_mosaic_tcnn.hpp"

namespace zorvkit::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr double kThreshold = 0.05;

// A 2 x 8 x 16 float32 folder with a nodata patch, cut into 1 x 2 tiles
// of 8 x 8 pixels, trained in blocks of 2 x 2 pixels over coordinates of
// norm mode 2, with residuals.
EncodeTiledOptions tcnn_run(const fs::path& in, const fs::path& out) {
  const Json o = testing::tiny_model_override(
      {{"batch_size", 64}, {"train_mode", "tcnn_cuda"}, {"train_dtype", "float32"}});
  EncodeTiledOptions options;
  options.input_path = in;
  options.output_path = out;
  options.xy_tile_size = 8;
  options.block_size = {2, 2};
  options.cords_norm_mode = 2;
  options.save_residuals = true;
  options.residual_threshold = kThreshold;
  options.params_override = o;
  options.bake_preview = false;
  return options;
}

fs::path make_input(const testing::TempDir& dir) {
  const fs::path in = dir / "in";
  testing::make_fixture({"dated", in.string(), "--frames", "2", "--size", "16x8", "--type", "Float32",
                         "--range", "250", "310", "--nodata", "0"});
  return in;
}

TEST(EncodeTiledTcnnSlow, ChunksReadBackWithinTheirBoundsThroughTheTensorPath) {
  models::set_tensor_threads(1);
  testing::ScopedBackendEnvironment cpu(testing::cpu_backend_environment());
  fused_backend::register_backend();
  viewer::register_tensor_path();
  testing::TempDir dir;
  const fs::path in = make_input(dir);
  std::ostringstream log;
  const fs::path out = encode_tiled(tcnn_run(in, dir / "cube.zorv"), log);

  const reader::Container container = reader::Container::open(out);
  const reader::Manifest& manifest = container.manifest();
  ASSERT_EQ(manifest.chunks.size(), 2u) << log.str();
  // The CUDA backend's loop trained them.
  EXPECT_NE(log.str().find(" (Device: cuda)\n"), std::string::npos) << log.str();
  // Each column's bound, from its chunk: the threshold, or half the
  // chunk's coarsest frame scale.
  std::vector<double> column_bound(16, -1.0);
  for (const reader::ChunkEntry& e : manifest.chunks) {
    const format::ChunkMeta meta = format::read_chunk_bytes(container.read_chunk(e.file)).chunk_meta;
    EXPECT_EQ(meta.model_config["block_size"], Json::array({2, 2})) << e.file;
    ASSERT_TRUE(meta.residual_info.has_value()) << e.file;
    for (std::int64_t x = e.bounds.x.start; x < e.bounds.x.end; ++x) {
      column_bound[static_cast<std::size_t>(x)] =
          std::max(kThreshold, meta.residual_info->outlier_value_scale / 2);
    }
  }

  dataset::ZORVDataset ds(out, "tcnn_cuda");

  const auto src = encoder::open_source(in);
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::HostArray want = src->read_full(t);
    const core::HostArray got = ds.read(t);
    const auto w = want.span<float>();
    const auto g = got.span<float>();
    ASSERT_EQ(want.shape(), got.shape());
    const std::size_t width = want.dim(1), bands = want.dim(2);
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!std::isfinite(w[i]) || w[i] == 0.0f) continue;  // the nodata patch
      const std::size_t column = i / bands % width;
      // Float32 rounding at 310 (a step of 3e-5) on top of the bound.
      ASSERT_NEAR(g[i], w[i], column_bound[column] + 1e-4) << "frame " << t << " value " << i;
    }
  }
}

TEST(EncodeTiledTcnn, UnregisteredBackendIsTheClassSelectionErrorAndWritesNothing) {
  testing::ScopedBackendEnvironment cpu(testing::cpu_backend_environment());
  testing::UnregisteredBackend unregistered;
  testing::TempDir dir;
  const fs::path in = make_input(dir);
  std::ostringstream log;
  testing::expect_error<core::MissingLibraryError>(
      [&] { encode_tiled(tcnn_run(in, dir / "cube.zorv"), log); },
      "train_mode 'tcnn_cuda' requires a separately built CUDA encoder environment (CUDA "
      "tensor library and tiny-cuda-nn bindings); this build has none.");
  EXPECT_FALSE(fs::exists(dir / "cube.zorv"));
  EXPECT_FALSE(fs::exists(dir / "cube.zorv.parts"));
}

}  // namespace
}  // namespace zorvkit::tiled
