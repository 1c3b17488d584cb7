// A tiled pipeline run read back through the dataset and the facade: a
// tiny model trained on 1 x 2 tiles in two time segments, with spatial and
// temporal halos and residuals. One training for the whole program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <variant>
#include <vector>

#include "testing/capture.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/residual_section.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::dataset {
namespace {

namespace fs = std::filesystem;
using core::Json;

struct TiledRun {
  testing::TempDir dir;
  fs::path input;
  fs::path container;
};

// 4 frames of 16 x 32 pixels, 2 UInt16 bands with nodata, cut into 1 x 2
// tiles of 16 columns and two segments of 2 frames, overlap 2, t_overlap 1,
// residuals kept.
const TiledRun& tiled_run() {
  static const std::unique_ptr<TiledRun> run = [] {
    auto r = std::make_unique<TiledRun>();
    r->input = r->dir / "in";
    testing::make_fixture({"dated", r->input.string(), "--frames", "4", "--size", "32x16",
                           "--bands", "2", "--type", "UInt16", "--nodata", "0"});
    const Json tiny = testing::tiny_config();
    Json o = Json::object();
    for (std::string_view key : tiled::_MODEL_KEYS) o[std::string(key)] = tiny[std::string(key)];
    o["batch_size"] = 128;
    o["train_mode"] = "native_cpu";
    o["train_dtype"] = "float32";
    tiled::EncodeTiledOptions options;
    options.input_path = r->input;
    options.output_path = r->dir / "cube.zorv";
    options.xy_tile_size = 16;
    options.overlap = 2;
    options.t_tile_size = 2;
    options.t_overlap = 1;
    options.save_residuals = true;
    options.bake_preview = false;
    options.params_override = o;
    std::ostringstream log;
    const testing::CaptureStream bars(std::cerr);
    r->container = tiled::encode_tiled(options, log);
    return r;
  }();
  return *run;
}

// The largest error the residual track allows in each band: the threshold,
// or half the coarsest step a stored correction was rounded to when that
// is larger ("native" values are whole digital numbers times the band's
// scale, other values multiples of their frame's scale).
std::vector<double> residual_bounds(const ZORVDataset& ds) {
  const auto bands = static_cast<std::size_t>(ds.n_bands());
  std::vector<double> bound(bands, 0.0);
  for (const reader::ChunkEntry& entry : ds.manifest().chunks) {
    const format::ChunkSections s = format::read_chunk_bytes(ds.container().read_chunk(entry.file));
    EXPECT_TRUE(s.chunk_meta.has_residuals) << entry.file;
    const format::ResidualInfo info = s.chunk_meta.residual_info.value_or(format::ResidualInfo{});
    std::vector<double> threshold(bands);
    if (const auto* one = std::get_if<double>(&info.threshold)) {
      std::fill(threshold.begin(), threshold.end(), *one);
    } else {
      threshold = std::get<std::vector<double>>(info.threshold);
    }
    const reader::ResidualTrack track(s.residual_bytes, info);
    for (std::size_t b = 0; b < bands; ++b) {
      double step = 0.0;
      if (info.value_mode == "native") {
        step = info.band_scales.value().at(b);
      } else {
        for (std::int32_t f = 0; f < track.frames(); ++f) {
          step = std::max<double>(step, track.frame(static_cast<std::size_t>(f)).frame_scale);
        }
      }
      bound[b] = std::max({bound[b], threshold.at(b), 0.5 * step});
    }
  }
  return bound;
}

TEST(TiledRunSlow, ReadsBackWithinTheResidualBoundAtEveryValidPixel) {
  const TiledRun& r = tiled_run();
  auto ds = std::make_shared<ZORVDataset>(r.container, "native_cpu");
  const reader::Manifest& m = ds->manifest();
  ASSERT_EQ(m.chunks.size(), 4u);
  EXPECT_EQ(m.overlap, 2);
  EXPECT_EQ(m.t_overlap, 1);
  EXPECT_EQ(m.chunk_grid.time.n, 2);
  // The later segment's chunks start a frame early: its window-local frames
  // are what the read-back must get right.
  EXPECT_EQ(ds->chunk_window(m.chunks.back()).time, (reader::AxisRange{1, 4}));

  const std::vector<double> bound = residual_bounds(*ds);
  viewer::MultiChunkReaderShim shim(ds);
  auto src = encoder::open_source(r.input);
  const double scale = encoder::dtype_scale(src->dtype).value_or(1.0);
  const std::int64_t T = ds->n_timestamps(), H = ds->height(), W = ds->width(), B = ds->n_bands();
  ASSERT_EQ(src->T, T);
  ASSERT_TRUE(src->nodata.has_value());
  std::vector<std::int64_t> rows(static_cast<std::size_t>(H)), cols(static_cast<std::size_t>(W));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);

  std::int64_t checked = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    const core::HostArray source = src->read_full(t);
    const core::HostArray frame = ds->read(t);
    const core::HostArray rendered = shim.render_decimated_window(std::nullopt, t, rows, cols);
    const auto want = source.span<const float>();
    const auto got = frame.span<const float>();
    const auto shown = rendered.span<const float>();
    for (std::int64_t p = 0; p < H * W; ++p) {
      const auto base = static_cast<std::size_t>(p * B);
      bool nodata = true;
      for (std::int64_t b = 0; b < B; ++b) {
        nodata = nodata && want[base + static_cast<std::size_t>(b)] == static_cast<float>(*src->nodata);
      }
      if (nodata) continue;
      for (std::int64_t b = 0; b < B; ++b) {
        const auto i = base + static_cast<std::size_t>(b);
        const double expected = static_cast<double>(want[i]) * scale;
        // float32 rounding of the decoded value, the correction and their sum.
        const double allowed = bound[static_cast<std::size_t>(b)] +
                               4.0 * FLT_EPSILON * std::max(1.0, std::fabs(expected));
        ASSERT_LE(std::fabs(got[i] - expected), allowed)
            << "frame " << t << " pixel " << p / W << "," << p % W << " band " << b;
        // The facade's render masks no valid pixel and shows the same value.
        ASSERT_EQ(shown[i], got[i]) << "frame " << t << " pixel " << p << " band " << b;
        ++checked;
      }
    }
  }
  src->close();
  EXPECT_GT(checked, T * H * W);  // most pixels are valid, in both bands
}

}  // namespace
}  // namespace zorvkit::dataset
