// Inputs read as they are, end to end: each one compressed with the tiny
// model and read back against its source. A sample the slab cannot hold
// (an infinity) fails a run with residuals before its chunk is trained, and
// one float32 holds but cannot keep the threshold beside (3e38) fails it
// after training; each error names the sample, and a run without residuals
// names it in a warning. An 8-byte integer float32 holds too far from its
// value fails it before training, and so does an Int32 sample past 2^24,
// while one of 2^24 - 1 holds the threshold. The year-file modes apply
// their data_scale once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/fixtures.hpp"
#include "testing/nodata_edges.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_tiled.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The tiny model, float32 slabs, residuals at `threshold` (none: off), one
// chunk over the whole cube or tiles of `tile` pixels.
EncodeTiledOptions run_of(const fs::path& in, const fs::path& out, std::optional<Json> threshold,
                          std::int64_t tile) {
  const Json o = testing::tiny_model_override(
      {{"batch_size", 128}, {"train_mode", "native_cpu"}, {"train_dtype", "float32"}});
  EncodeTiledOptions options;
  options.input_path = in;
  options.output_path = out;
  options.xy_tile_size = tile;
  options.overlap = tile > 0 ? 2 : 0;
  options.params_override = o;
  options.bake_preview = false;
  options.save_residuals = threshold.has_value();
  if (threshold) options.residual_threshold = *threshold;
  return options;
}

// Largest |decoded - source| over the valid values of band `band`, and the
// number of valid values compared (NaN in the source is nodata).
struct Compared {
  double worst = 0.0;
  std::int64_t count = 0;
};

Compared compare_band(const fs::path& container, encoder::DataSource& src, std::size_t band,
                      double scale = 1.0) {
  dataset::ZORVDataset ds(container);
  Compared out;
  for (std::int64_t t = 0; t < src.T; ++t) {
    const core::HostArray want = src.read_full(t);
    const core::HostArray got = ds.read(t);
    const auto w = want.span<float>();
    const auto g = got.span<float>();
    const auto C = static_cast<std::size_t>(src.C);
    for (std::size_t i = band; i < w.size(); i += C) {
      if (std::isnan(w[i])) continue;
      out.worst = std::max(out.worst, std::fabs(static_cast<double>(g[i]) -
                                                static_cast<double>(w[i]) * scale));
      ++out.count;
    }
  }
  return out;
}

// A Float32 folder or frame-array folder of 250-310 K (nodata NaN) with
// one odd sample at frame 1, row 2, column 3.
TEST(EncodeInputsSlow, SamplesASlabCannotHoldAreNamed) {
  struct Case {
    std::string name;
    std::string kind;    // "dated" (GeoTIFF folder) or "npy"
    std::string sample;  // its value
    std::int64_t tile;   // -1: one chunk over the whole cube
    bool residuals;
    std::string cause;   // what the error or warning names
    bool trained;        // whether the sample's chunk reaches the trainer
  };
  const std::vector<Case> cases{
      {"folder_inf_whole", "dated", "inf", -1, true, "likely cause: an infinity (held as 3.40282e+38) in ",
       false},
      {"folder_minus_inf_tiled", "dated", "-inf", 8, true,
       "likely cause: a negative infinity (held as -3.40282e+38) in ", false},
      {"folder_huge_whole", "dated", "3e38", -1, true, "likely cause: a sample of 3e+38 in ", true},
      {"npy_inf_tiled", "npy", "inf", 8, true, "likely cause: an infinity (held as 3.40282e+38) in ",
       false},
      {"npy_huge_whole", "npy", "3e38", -1, true, "likely cause: a sample of 3e+38 in ", true},
      {"folder_inf_no_residuals", "dated", "inf", -1, false,
       "[encode_tiled]   warning B1: an infinity (held as 3.40282e+38) in ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path in = dir / "in";
    testing::make_fixture({c.kind, in.string(), "--frames", "3", "--size", "16x12", "--bands", "1",
                           "--type", "Float32", "--nodata", "nan", "--range", "250", "310",
                           "--sample-at", "1,2,3,0", "--sample", c.sample});
    EncodeTiledOptions o = run_of(in, dir / "out.zorv", c.residuals ? std::optional<Json>(0.3) : std::nullopt,
                                  c.tile);
    if (c.kind == "npy") o.dataset_mode = "npy";
    const auto src = encoder::open_source(in, {.dataset_mode = o.dataset_mode});
    const std::string frame_file = src->files().at(1).string();
    const std::string where = frame_file + " (frame 1, row 2, column 3)";
    std::ostringstream log;
    // The sample sits in the first chunk trained, so a refusal before
    // training leaves the trainer unreached.
    std::int64_t trained = 0;
    EncodeTiledHooks hooks;
    hooks.train_chunk = [&](TrainChunkArgs& args) {
      ++trained;
      return _train_chunk(std::move(args), log);
    };
    if (c.residuals) {
      try {
        encode_tiled(o, log, hooks);
        ADD_FAILURE() << "the run succeeded\n" << log.str();
      } catch (const core::ResidualBoundError& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.starts_with("band B1 breaks the residual threshold 0.3: ")) << what;
        EXPECT_TRUE(contains(what, c.cause + where)) << what;
        EXPECT_TRUE(what.ends_with("; " + (dir / "out.zorv").string() + " was not written")) << what;
      }
      EXPECT_EQ(trained > 0, c.trained) << trained << " chunks reached the trainer\n" << log.str();
      EXPECT_FALSE(fs::exists(dir / "out.zorv"));
      continue;
    }
    const fs::path out = encode_tiled(o, log, hooks);
    EXPECT_TRUE(contains(log.str(), c.cause + where + " was trained as a valid value")) << log.str();
    EXPECT_TRUE(fs::exists(out));
  }
}

// Runs `o` (residuals on) and expects it stopped before any chunk is
// trained: an error that begins `start`, names a sample (`cause`) in
// `where` as the likely cause and says the output was not written, and no
// output.
void expect_stopped_before_training(const EncodeTiledOptions& o, const std::string& start, const std::string& cause,
                                    const std::string& where) {
  std::int64_t trained = 0;
  EncodeTiledHooks hooks;
  hooks.train_chunk = [&](TrainChunkArgs&) { return ++trained; };
  std::ostringstream log;
  try {
    encode_tiled(o, log, hooks);
    ADD_FAILURE() << "the run succeeded\n" << log.str();
  } catch (const core::ResidualBoundError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with(start)) << what;
    EXPECT_TRUE(contains(what, "; likely cause: " + cause)) << what;
    EXPECT_TRUE(contains(what, " in " + where)) << what;
    EXPECT_TRUE(what.ends_with("; " + o.output_path.string() + " was not written")) << what;
  }
  EXPECT_EQ(trained, 0);
  EXPECT_FALSE(fs::exists(o.output_path));
}

// A year-file run names the file behind the sample it stops on, the year
// file of the sample's variable and year, as the folder runs do: an
// infinity in FPAR's 2020 file (frame 4 is 2020's second band) stops a run
// with residuals before any chunk is trained.
TEST(EncodeInputs, YearFileSamplesASlabCannotHoldNameTheirFile) {
  testing::TempDir dir;
  testing::make_fixture({"year-files", (dir / "in").string(), "--years", "2019,2020", "--size", "8x6",
                         "--bands-per-file", "3", "--type", "Float32", "--sample-at", "4,2,3,1", "--sample", "inf"});
  EncodeTiledOptions o = run_of(dir / "in", dir / "out.zorv", Json(0.5), -1);
  o.dataset_mode = "dual_var_multiband";
  o.layout = Json{{"variables", Json::array({Json{{"subdir", "LAI"}}, Json{{"subdir", "FPAR"}}})},
                  {"bands_per_file", 3}};
  expect_stopped_before_training(o, "band B2 breaks the residual threshold 0.5: ",
                                 "an infinity (held as 3.40282e+38)",
                                 (dir / "in" / "FPAR" / "FPAR_2020.tif").string() + " (frame 4, row 2, column 3);");
}

// An 8-byte integer beside an extreme nodata is held a float32 step or two
// from its value (2^39 to 2^41), so residuals at 0.5 cannot hold it: the
// run stops before the chunk is trained, naming the band, how far float32
// holds its samples and the sample, and writes nothing.
TEST(EncodeInputs, EightByteNeighboursOfAnExtremeNodataStopAResidualRun) {
  const std::vector<testing::NodataEdge> edges = testing::extreme_eight_byte_edges();
  ASSERT_EQ(edges.size(), 4u);
  for (const testing::NodataEdge& edge : edges) {
    SCOPED_TRACE(edge.name);
    testing::TempDir dir;
    testing::write_nodata_edge(edge, dir / "in");
    const std::string file = encoder::open_source(dir / "in")->files().at(0).string();
    const std::string type = edge.type == "Int64" ? "int64" : "uint64";
    expect_stopped_before_training(
        run_of(dir / "in", dir / "out.zorv", Json(0.5), -1),
        "band B1 breaks the residual threshold 0.5: float32 holds its " + type + " samples as large as ",
        "a sample of ", file + " (frame 0, row 0, column ");
  }
}

// An Int32 folder whose samples reach 2^24 - 1 either way: float32 holds
// every one, so residuals at 0.5 hold them. Past 2^24 float32 holds only
// every other integer: 2^24 + 1 stops the run before training, naming the
// band and the sample, and nothing is written; so does 2^24 beside a
// nodata of 2^24 + 1, whose float it shares, which is held as 2^24 - 1.
TEST(EncodeInputs, Int32SamplesPastTwoTo24StopAResidualRun) {
  const struct {
    const char* sample;
    const char* nodata;
  } cases[] = {{"16777217", "none"}, {"-16777217", "none"}, {"16777216", "16777217"}, {"-16777216", "-16777217"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " beside " + c.nodata);
    testing::TempDir dir;
    testing::make_fixture({"dated", (dir / "in").string(), "--frames", "2", "--size", "8x6", "--type", "Int32",
                           "--range", "-1000", "1000", "--no-patch", "--nodata", c.nodata, "--sample-at", "1,2,3,0",
                           "--sample", c.sample});
    const std::string file = encoder::open_source(dir / "in")->files().at(1).string();
    expect_stopped_before_training(run_of(dir / "in", dir / "out.zorv", Json(0.5), -1),
                                   "band B1 breaks the residual threshold 0.5: float32 holds its int32 samples as "
                                   "large as 1.67772e+07 only to within 4; likely cause: a sample of ",
                                   "a sample of ", file + " (frame 1, row 2, column 3)");
  }
}

TEST(EncodeInputsSlow, Int32SamplesUpToTwoTo24MinusOneHoldTheThreshold) {
  const struct {
    const char* low;
    const char* high;
    const char* extreme;
  } cases[] = {{"16770000", "16777000", "16777215"}, {"-16777000", "-16770000", "-16777215"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extreme);
    testing::TempDir dir;
    testing::make_fixture({"dated", (dir / "in").string(), "--frames", "2", "--size", "8x6", "--type", "Int32",
                           "--range", c.low, c.high, "--no-patch", "--sample-at", "1,2,3,0", "--sample", c.extreme});
    std::ostringstream log;
    const fs::path out = encode_tiled(run_of(dir / "in", dir / "out.zorv", Json(0.5), -1), log);
    const auto src = encoder::open_source(dir / "in");
    const Compared got = compare_band(out, *src, 0);
    EXPECT_EQ(got.count, 2 * 8 * 6);
    EXPECT_LE(got.worst, 0.5) << log.str();
  }
}

// The year-file modes: a configured data_scale is the one factor from a
// stored sample to the data's units, and the residual record and meta.json
// say so, each band's own. A
// threshold below half a step is said, and the half step is what holds.
TEST(EncodeInputsSlow, YearFileScalesApplyOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> fixture;
    std::string mode;
    Json layout;
    std::vector<double> data_scale;
    std::vector<double> threshold;
    std::vector<double> bound;  // what must hold per band
    std::string warning;        // a line the run prints, or empty
  };
  const Json lai_fpar{{"variables", Json::array({Json{{"name", "LAI"}, {"subdir", "LAI/n042e117"}, {"scale", 0.1}},
                                                 Json{{"name", "FPAR"}, {"subdir", "FPAR/n042e117"}, {"scale", 0.01}}})},
                      {"bands_per_file", 73},
                      {"step_days", 5}};
  // Layout scales that differ from data_scale: data_scale wins.
  const Json pair{{"variables", Json::array({Json{{"subdir", "LAI"}, {"scale", 0.1}},
                                             Json{{"subdir", "FPAR"}, {"scale", 0.1}}})},
                  {"bands_per_file", 3}};
  const std::vector<Case> cases{
      {"higlass_lai_fpar",
       {"lai-fpar", "--tile", "n042e117", "--years", "2019", "--size", "8x6", "--type", "UInt8", "--nodata", "255"},
       "higlass_lai_fpar", lai_fpar, {0.1, 0.01}, {0.01, 0.006}, {0.05, 0.006},
       " -> Warning: band B1 stores whole samples of step 0.1, so its residual threshold 0.01 cannot "
       "be met; the bound that holds is 0.05 (half a step)\n"},
      {"dual_var_multiband",
       {"year-files", "--years", "2019,2020", "--size", "8x6", "--bands-per-file", "3"},
       "dual_var_multiband", pair, {0.5, 0.25}, {0.3, 0.2}, {0.3, 0.2}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::vector<std::string> args = c.fixture;
    args.insert(args.begin() + 1, (dir / "in").string());
    testing::make_fixture(args);
    EncodeTiledOptions o = run_of(dir / "in", dir / "out.zorv", Json(c.threshold), -1);
    o.dataset_mode = c.mode;
    o.layout = c.layout;
    o.data_scale = c.data_scale;
    std::ostringstream log;
    const fs::path out = encode_tiled(o, log);
    // The unreachable-threshold line is printed exactly when one is.
    EXPECT_EQ(contains(log.str(), "cannot be met"), !c.warning.empty()) << log.str();
    if (!c.warning.empty()) {
      EXPECT_TRUE(contains(log.str(), c.warning)) << log.str();
    }

    const reader::Container container = reader::Container::open(out);
    const format::ChunkMeta meta =
        format::read_chunk_bytes(container.read_chunk(container.manifest().chunks.at(0).file)).chunk_meta;
    ASSERT_TRUE(meta.residual_info.has_value());
    EXPECT_EQ(meta.residual_info->value_mode, "native");
    EXPECT_EQ(meta.residual_info->band_scales, c.data_scale);
    // meta.json records each band's own factor, the units read_back
    // compares that band in.
    EXPECT_EQ(container.meta().extras.at(std::string(format::kDataScaleKey)), Json(c.data_scale));

    // Stored samples, read without any scale, times data_scale.
    Json stored = c.layout;
    for (Json& v : stored["variables"]) v["scale"] = 1.0;
    encoder::DualVarMultibandSource src(dir / "in", stored);
    for (std::size_t b = 0; b < 2; ++b) {
      const Compared got = compare_band(out, src, b, c.data_scale[b]);
      EXPECT_GT(got.count, 0);
      EXPECT_LE(got.worst, c.bound[b] + 1e-5) << "band " << b << "\n" << log.str();
    }
  }
}

}  // namespace
}  // namespace zorvkit::tiled
