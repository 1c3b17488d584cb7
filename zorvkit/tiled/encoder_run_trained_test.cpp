// The pipeline end to end with real chunk training: one tiny trained run
// shared by the program's tests, and one interrupted run over a copy of
// its container that resumes from the staged blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>
#include <string>

#include "testing/double_decode.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_tiled.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/zip_archive.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

EncodeTiledOptions tiny_run(const fs::path& in, const fs::path& out) {
  const Json o = testing::tiny_model_override(
      {{"batch_size", 128}, {"train_mode", "native_cpu"}, {"train_dtype", "float32"}});
  EncodeTiledOptions options;
  options.input_path = in;
  options.output_path = out;
  options.xy_tile_size = 24;
  options.overlap = 4;
  options.params_override = o;
  return options;
}

// The shared run: a 4 x 40 x 48 x 2 uint16 folder cut into 2 x 2 tiles.
struct TrainedRun {
  testing::TempDir dir;
  fs::path input;
  fs::path container;
  std::string log;
};

const TrainedRun& trained_run() {
  static const std::unique_ptr<TrainedRun> run = [] {
    auto r = std::make_unique<TrainedRun>();
    r->input = r->dir / "in";
    testing::make_fixture({"dated", r->input.string(), "--frames", "4", "--size", "48x40",
                           "--bands", "2", "--type", "UInt16", "--nodata", "0"});
    std::ostringstream log;
    r->container = encode_tiled(tiny_run(r->input, r->dir / "cube.zorv"), log);
    r->log = log.str();
    return r;
  }();
  return *run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string bytes_of(const fs::path& path) { return testing::read_file(path); }

TEST(EncodeTiledSlow, TrainedRunPrintsItsProgressAndWritesTheContainer) {
  const TrainedRun& r = trained_run();
  EXPECT_TRUE(r.log.starts_with(
      "[encode_tiled] folder input 4x40x48x2 (uint16) -> 1 t-seg x 2 row x 2 col = 4 chunks\n"
      "[encode_tiled]   row sizes: [24, 16]\n"
      "[encode_tiled]   col sizes: [24, 24]\n"))
      << r.log;
  std::size_t halos = 0;
  for (auto at = r.log.find(" +4px halo -> "); at != std::string::npos;
       at = r.log.find(" +4px halo -> ", at + 1)) {
    ++halos;
  }
  EXPECT_EQ(halos, 4u) << r.log;
  EXPECT_TRUE(contains(r.log, "\n\n[encode_tiled] 4 chunks trained, ")) << r.log;
  EXPECT_TRUE(contains(r.log, "[encode_tiled]   quality B2: RMSE=")) << r.log;
  // The full-size preview is baked (40 x 48 is under 2048) before the last
  // line, which gives the file's size with the preview and its share.
  const std::size_t baked_at = r.log.find("[overview] baked 40x48x2 -> overview.tif (");
  ASSERT_NE(baked_at, std::string::npos) << r.log;
  const std::string tail = r.log.substr(baked_at);
  const std::string done = " KB) into cube.zorv\n[encode_tiled] done. " + r.container.string() +
                           "  (" + detail::mb_text(static_cast<std::int64_t>(
                                       fs::file_size(r.container))) +
                           " MB, overview ";
  EXPECT_TRUE(contains(tail, done)) << tail;
  EXPECT_TRUE(tail.ends_with(" MB)\n")) << tail;
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2) << tail;

  const reader::Container c = reader::Container::open(r.container);
  const reader::Manifest& m = c.manifest();
  EXPECT_EQ(m.chunk_grid.y, (reader::AxisChunking{2, true, 24}));
  EXPECT_EQ(m.chunk_grid.x, (reader::AxisChunking{2, true, 24}));
  EXPECT_EQ(m.overlap, 4);
  EXPECT_EQ(m.t_overlap, 0);
  ASSERT_EQ(m.chunks.size(), 4u);
  EXPECT_EQ(m.chunks[2].bounds, (reader::ChunkBounds{{0, 4}, {24, 40}, {0, 24}}));
  for (const reader::ChunkEntry& e : m.chunks) {
    const std::string blob = c.read_chunk(e.file);
    EXPECT_EQ(static_cast<std::int64_t>(blob.size()), e.size_bytes);
    // Each chunk trained on its halo window of the segment's four frames.
    EXPECT_EQ(format::read_chunk_bytes(blob).chunk_meta.train_time_range->n_frames, 4);
  }
  const format::Meta& meta = c.meta();
  ASSERT_EQ(meta.bands.size(), 2u);
  EXPECT_EQ(meta.bands[0].name, "B1");
  EXPECT_EQ(meta.bands[1].name, "B2");
  for (const Json& stamp : meta.time->values) EXPECT_TRUE(stamp.get<std::string>().ends_with("Z"));
  EXPECT_TRUE(meta.time->global_start.get<std::string>().ends_with("Z"));
  // The sidecar is the last member; every member before it still reads
  // with its recorded CRC, the chunks at their recorded sizes (above).
  const reader::ZipReader zip = reader::ZipReader::open(r.container);
  ASSERT_EQ(zip.size(), 8u);
  EXPECT_EQ(zip.info(0).name, "meta.json");
  EXPECT_EQ(zip.info(6).name, "metrics.json");
  EXPECT_EQ(zip.info(7).name, "overview.tif");
  for (std::uint64_t i = 0; i < zip.size(); ++i) EXPECT_NO_THROW(zip.read(i, 1 << 24)) << i;
  const std::optional<OverviewImage> preview = read_overview(c);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->array.shape(), (core::HostArray::Shape{40, 48, 2}));
  EXPECT_EQ(preview->transform, *meta.transform);
  const Json metrics = core::json_loads(c.read_sidecar("metrics.json"));
  EXPECT_EQ(metrics["unit"], "physical");
  EXPECT_EQ(metrics["bands"].size(), 2u);
  EXPECT_FALSE(fs::exists(r.dir / "cube.zorv.parts"));
}

TEST(EncodeTiledSlow, InterruptedRunResumesFromItsStagedBlobs) {
  const TrainedRun& r = trained_run();
  testing::TempDir dir;
  const fs::path out = dir / "cube.zorv";
  fs::copy_file(r.container, out);
  const std::string old = bytes_of(out);
  const EncodeTiledOptions o = tiny_run(r.input, out);

  // Stopped after two of the four chunks: the error reaches the caller,
  // two blobs are staged and the previous container is untouched.
  EncodeTiledHooks stop;
  int done = 0;
  stop.after_chunk = [&](const reader::ChunkId&) {
    if (++done == 2) throw core::RuntimeError("stopped");
  };
  std::ostringstream quiet;
  EXPECT_THROW(encode_tiled(o, quiet, stop), core::RuntimeError);
  EXPECT_EQ(bytes_of(out), old);
  const fs::path parts = dir / "cube.zorv.parts";
  for (const char* name : {"t0000_y0000_x0000.zorvc", "t0000_y0000_x0001.zorvc"}) {
    EXPECT_NO_THROW(format::read_chunk_bytes(bytes_of(parts / name))) << name;
  }
  EXPECT_FALSE(fs::exists(parts / "t0000_y0001_x0000.zorvc"));

  // The rerun trains only the missing chunks; its container write fails:
  // the old container stays, and so do the four staged blobs.
  EncodeTiledHooks failing;
  failing.archive.before_member = [](std::string_view member) {
    if (member == "manifest.json") throw core::OSError("disk full");
  };
  std::ostringstream resumed;
  EXPECT_THROW(encode_tiled(o, resumed, failing), core::OSError);
  const std::string log = resumed.str();
  EXPECT_TRUE(contains(log, "[encode_tiled] chunk [0, 0, 0] skip existing (")) << log;
  EXPECT_TRUE(contains(log, "[encode_tiled] chunk [0, 0, 1] skip existing (")) << log;
  EXPECT_TRUE(contains(log, "[encode_tiled] chunk [0, 1, 0] 4x20x28 +4px halo -> ")) << log;
  EXPECT_TRUE(contains(log, "[encode_tiled] chunk [0, 1, 1] 4x20x28 +4px halo -> ")) << log;
  EXPECT_EQ(bytes_of(out), old);
  EXPECT_TRUE(fs::exists(parts / "t0000_y0001_x0001.zorvc"));

  // The last rerun trains nothing and assembles the same container.
  std::ostringstream final_log;
  encode_tiled(o, final_log);
  EXPECT_TRUE(contains(final_log.str(), "\n\n[encode_tiled] 4 chunks trained, "));
  EXPECT_FALSE(contains(final_log.str(), "halo -> ")) << final_log.str();
  const reader::Container a = reader::Container::open(r.container);
  const reader::Container b = reader::Container::open(out);
  EXPECT_EQ(a.manifest(), b.manifest());
  EXPECT_EQ(a.meta(), b.meta());
  EXPECT_EQ(a.read_sidecar("metrics.json"), b.read_sidecar("metrics.json"));
  for (const reader::ChunkEntry& e : a.manifest().chunks) {
    EXPECT_EQ(a.read_chunk(e.file), b.read_chunk(e.file)) << e.file;
  }
  EXPECT_FALSE(fs::exists(parts));
}

// Half-precision training targets, values near 300: the residual track must
// still bound every valid value against the source, not against a
// half-rounded copy (whose steps there are 0.25).
TEST(EncodeTiledSlow, ResidualBoundHoldsAgainstTheSourceWithHalfTargets) {
  testing::TempDir dir;
  const fs::path in = dir / "kelvin";
  testing::make_fixture({"dated", in.string(), "--frames", "2", "--size", "16x12", "--type",
                         "Float32", "--range", "250", "310", "--no-patch"});
  EncodeTiledOptions o = tiny_run(in, dir / "kelvin.zorv");
  o.xy_tile_size = -1;
  o.overlap = 0;
  (*o.params_override)["train_dtype"] = "float16";
  o.save_residuals = true;
  constexpr double kThreshold = 0.005;
  o.residual_threshold = kThreshold;
  o.bake_preview = false;
  std::ostringstream log;
  const fs::path out = encode_tiled(o, log);

  dataset::ZORVDataset ds(out);
  const auto src = encoder::open_source(in);
  double worst = 0.0;
  std::int64_t compared = 0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::HostArray want = src->read_full(t);
    const core::HostArray got = ds.read(t);
    const auto w = want.span<float>();
    const auto g = got.span<float>();
    ASSERT_EQ(w.size(), g.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      ASSERT_FALSE(std::isnan(g[i])) << "valid value " << i << " of frame " << t << " missing";
      worst = std::max(worst, std::fabs(static_cast<double>(g[i]) - static_cast<double>(w[i])));
      ++compared;
    }
  }
  EXPECT_EQ(compared, 2 * 16 * 12);
  // The threshold plus float32 rounding at 310 (a step of 3e-5).
  EXPECT_LE(worst, kThreshold + 1e-4) << log.str();

  // Any conforming reader, not only ours: the stored model and corrections
  // evaluated in double precision stay within the threshold itself at every
  // valid value, since the selection kept a margin for float32 differences,
  // and that margin covers how far our float32 decode lies from the exact
  // one at every value, not only at those that happen to be near the bound.
  const std::string margin_key = " -> Residual decoder margin: [";
  const auto margin_at = log.str().find(margin_key);
  ASSERT_NE(margin_at, std::string::npos) << log.str();
  const double margin = std::stod(log.str().substr(margin_at + margin_key.size()));
  const testing::DoubleChunkDecoder exact(out);
  ASSERT_EQ(exact.frames(), src->T);
  std::vector<std::int64_t> rows(static_cast<std::size_t>(src->H)), cols(static_cast<std::size_t>(src->W));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  dataset::RenderOptions model_only;
  model_only.apply_mask = false;
  model_only.add_residuals = false;
  double worst_exact = 0.0;
  double worst_gap = 0.0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::HostArray want = src->read_full(t);
    const core::HostArray ours = ds.render_window(std::nullopt, t, rows, cols, model_only);
    const auto w = want.span<float>();
    const auto o = ours.span<const float>();
    for (std::int64_t r = 0; r < src->H; ++r) {
      for (std::int64_t c = 0; c < src->W; ++c) {
        const auto i = static_cast<std::size_t>(r * src->W + c);
        const double corrected = exact.pixel(t, r, c)[0];
        worst_exact = std::max(worst_exact, std::fabs(corrected - static_cast<double>(w[i])));
        const double model = exact.pixel(t, r, c, false)[0];
        worst_gap = std::max(worst_gap, std::fabs(model - static_cast<double>(o[i])));
      }
    }
  }
  EXPECT_LE(worst_exact, kThreshold) << log.str();
  EXPECT_GT(worst_gap, 0.0) << "the double decode should differ from float32 somewhere";
  EXPECT_LE(worst_gap, margin);
}

}  // namespace
}  // namespace zorvkit::tiled
