/*
 * Tests how a compressor's metadata and trained weights become containers on disk, and what the
 * reader gets back from them. The text and naming rules and the two metadata builders are checked
 * against tables of expected values, with JSON assigned straight to meta_info. The writing step is
 * driven by hand-made packaging results, so it needs no training. The last tests take the long
 * path through a folder load, preparation, model building, a fit or loaded weights, a save and a
 * read back. That order matters, since weights can be taken or replaced once the model is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/magnitude_cubes.hpp"
#include "testing/testing.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_save_internal.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/reader/value_scale.hpp"

namespace zorvkit::encoder {
namespace {
// Left without a definition because it serves purely as a template argument. Its internal linkage
// gives this source file its own specialisation of the peer template, apart from one that another
// test might declare.
struct SaveTag;
}

// Sits between the two unnamed namespaces because an explicit specialisation has to be declared in
// a namespace that encloses its template. Both functions pass their arguments on unchanged, so the
// tests below see exactly what the builders return.
template <>
struct CompressorTestPeer<SaveTag> {
  static format::ChunkMeta chunk_meta(const ZORVCompressor& c, const core::Json& quant,
                                      bool has_residuals,
                                      const std::optional<core::Json>& residual_info) {
    return c.build_chunk_meta(quant, has_residuals, residual_info);
  }
  // The four sizes are in the order time, y, x, band, as the default axes checked below confirm.
  static format::Meta outer_meta(const ZORVCompressor& c, std::array<std::int64_t, 4> shape) {
    return c.build_outer_meta(shape);
  }
};

namespace {

using core::Json;
using Peer = CompressorTestPeer<SaveTag>;

const Json kQuant = Json::parse(R"({"mode": "float16"})");

// The compressor writes its messages to `out`, so the stream has to outlive it. The tests declare
// the stream first, which makes it the later of the two to be destroyed.
std::unique_ptr<ZORVCompressor> compressor(std::ostream& out,
                                           std::optional<core::DateTime> start = std::nullopt,
                                           std::optional<core::DateTime> end = std::nullopt) {
  return std::make_unique<ZORVCompressor>("float32", start, end, "native_cpu", out);
}

// The first space becomes a T, and a Z is appended unless the text already ends in Z or carries an
// offset. The hyphens of a bare date do not count as an offset, so "2024-05-01" gains a Z. A
// second space and a zone name are left as they are, which gives "10:30:00 UTCZ".
TEST(Isoize, TimeTextRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01 10:30:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01T10:30:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01T10:30:00Z", "2024-05-01T10:30:00Z"},
      {"2024-05-01 10:30:00+02:00", "2024-05-01T10:30:00+02:00"},
      {"2024-05-01T10:30:00-05:00", "2024-05-01T10:30:00-05:00"},
      {"2024-05-01", "2024-05-01Z"},
      {"2024-05-01 10:30:00 UTC", "2024-05-01T10:30:00 UTCZ"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::isoize(Json(in)), want) << in;
  // The overload for a date value writes the seconds even though none were given.
  EXPECT_EQ(detail::isoize(core::DateTime(2020, 1, 5, 10, 30)), "2020-01-05T10:30:00Z");
}

// A final ".zorv" is cut off whatever its case, then "-rectified.zorv" is appended in lower case.
// Any other ending is kept whole: ".zorvc" and ".zorv.bak" are not the suffix, so "veva.zorvc"
// becomes "veva.zorvc-rectified.zorv".
TEST(RectifiedName, SuffixRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.zorv", "a/b-rectified.zorv"},         {"a/B.ZORV", "a/B-rectified.zorv"},
      {"OUT.Zorv", "OUT-rectified.zorv"},         {"a/b", "a/b-rectified.zorv"},
      {"a/b.zorv.bak", "a/b.zorv.bak-rectified.zorv"}, {"veva.zorvc", "veva.zorvc-rectified.zorv"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::rectified_name(in), want) << in;
}

TEST(ChunkMeta, DataRangeRowsAndExtras) {
  std::ostringstream out;
  auto c = compressor(out);
  struct Case {
    const char* meta_info;
    const char* rows;
  };
  // Without a range, each band gets [0.0, 1.0], and a single flat pair is repeated n_bands times.
  // A list of pairs is stored as given even when its length differs from n_bands, as with three
  // rows for two bands, and an empty list stays empty. A null range counts as absent, and without
  // n_bands one band is assumed, hence the single row of the last case.
  const std::vector<Case> cases = {
      {R"({"n_bands": 3})", "[[0.0,1.0],[0.0,1.0],[0.0,1.0]]"},
      {R"({"n_bands": 4, "data_range": [0, 10000]})", "[[0,10000],[0,10000],[0,10000],[0,10000]]"},
      {R"({"n_bands": 2, "data_range": [[0, 1], [2, 3]]})", "[[0,1],[2,3]]"},
      {R"({"n_bands": 2, "data_range": [[0, 1], [2, 3], [4, 5]]})", "[[0,1],[2,3],[4,5]]"},
      {R"({"n_bands": 2, "data_range": []})", "[]"},
      {R"({"data_range": null})", "[[0.0,1.0]]"},
  };
  for (const Case& k : cases) {
    // Replaces the whole record, so no key of one case carries over into the next.
    c->meta_info = Json::parse(k.meta_info);
    EXPECT_EQ(Peer::chunk_meta(*c, kQuant, false, std::nullopt).train_data_range,
              Json::parse(k.rows))
        << k.meta_info;
  }

  // A null local_xyz_params and a false use_log are left out of the extras, so the record holds
  // just norm_mode.
  c->meta_info = Json::parse(R"({"norm_mode": 3, "local_xyz_params": null, "use_log": false})");
  // An empty residual object is still a given one: it has to produce a ResidualInfo with default
  // fields, not an absent record.
  auto plain = Peer::chunk_meta(*c, kQuant, true, Json::object());
  EXPECT_EQ(plain.extras, Json::parse(R"({"norm_mode": 3})"));
  EXPECT_TRUE(plain.has_residuals);
  ASSERT_TRUE(plain.residual_info.has_value());
  EXPECT_EQ(*plain.residual_info, format::ResidualInfo{});
  EXPECT_FALSE(plain.train_time_range.has_value());

  // A chunk trained in log space carries the flag itself.
  c->meta_info = Json::parse(R"({"norm_mode": 3, "use_log": true})");
  EXPECT_EQ(Peer::chunk_meta(*c, kQuant, false, std::nullopt).extras,
            Json::parse(R"({"norm_mode": 3, "use_log": true})"));

  // A band count that is not a number raises an error even though no data_range is there to be
  // expanded.
  c->meta_info = Json::parse(R"({"n_bands": "x"})");
  EXPECT_THROW(Peer::chunk_meta(*c, kQuant, false, std::nullopt), core::ValueError);
}

TEST(ChunkMeta, TimeWindowNeedsBothDates) {
  std::ostringstream out;
  auto only_start = compressor(out, core::DateTime(2024, 1, 1));
  // The timestamps do not stand in for the end date that was not given, so the window stays unset.
  only_start->meta_info = Json::parse(R"({"timestamps": ["2024-01-01 10:30:00"]})");
  EXPECT_FALSE(Peer::chunk_meta(*only_start, kQuant, false, std::nullopt).train_time_range);

  auto both = compressor(out, core::DateTime(2024, 1, 1), core::DateTime(2024, 12, 31, 10, 30));
  auto range = Peer::chunk_meta(*both, kQuant, false, std::nullopt).train_time_range;
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, "2024-01-01T00:00:00Z");
  EXPECT_EQ(range->end, "2024-12-31T10:30:00Z");
  // This compressor's meta_info was not touched, so there are no timestamps to count.
  EXPECT_EQ(range->n_frames, 0);
}

// Pins the value of each field when the dataset says nothing about it. Band names are numbered
// from one, so index 2 is "B3".
TEST(OuterMeta, DefaultsFromAnEmptyMetaInfo) {
  std::ostringstream out;
  auto c = compressor(out);
  const format::Meta meta = Peer::outer_meta(*c, {12, 256, 256, 3});
  EXPECT_EQ(meta.shape, (std::vector<std::int64_t>{12, 256, 256, 3}));
  EXPECT_EQ(meta.axes, (std::vector<std::string>{"time", "y", "x", "band"}));
  EXPECT_EQ(meta.dtype, "uint8");
  ASSERT_EQ(meta.bands.size(), 3u);
  EXPECT_EQ(meta.bands[2].name, "B3");
  EXPECT_EQ(meta.bands[0].scale_factor, 1.0);
  EXPECT_TRUE(meta.bands[0].valid_range.is_null());
  EXPECT_TRUE(meta.crs.is_null());
  EXPECT_FALSE(meta.transform.has_value());
  EXPECT_FALSE(meta.time.has_value());
  EXPECT_FALSE(meta.sensors.has_value());
  EXPECT_EQ(meta.pixel_anchor, "upper_left");
  EXPECT_FALSE(meta.use_log);
}

// The last size of the shape decides the band count, not the lists: with two bands the third name
// is dropped. The scale list holds one entry, so the second band falls back to 1.0, while the flat
// data_range applies to both. An empty crs is stored as null, and the number 1 turns use_log on.
TEST(OuterMeta, BandsTransformTimeAndSensors) {
  std::ostringstream out;
  auto c = compressor(out, core::DateTime(2020, 1, 1));
  c->meta_info = Json::parse(R"({
    "band_names": ["red", "nir", "extra"], "scale_factor": [0.5], "data_range": [0, 10000],
    "transform": [10, 0, 500000, 0, -10, 4000000], "crs": "", "use_log": 1,
    "timestamps": ["2020-01-05 10:30:00"], "sensor_id": [1],
    "sensors": [{"id": 1, "name": "s", "bands": ["red"]}]})");
  format::Meta meta = Peer::outer_meta(*c, {1, 4, 4, 2});
  ASSERT_EQ(meta.bands.size(), 2u);
  EXPECT_EQ(meta.bands[1].name, "nir");
  EXPECT_EQ(meta.bands[0].scale_factor, 0.5);
  EXPECT_EQ(meta.bands[1].scale_factor, 1.0);
  EXPECT_EQ(meta.bands[1].valid_range, Json::parse("[0, 10000]"));
  EXPECT_TRUE(meta.crs.is_null());
  ASSERT_TRUE(meta.transform.has_value());
  EXPECT_TRUE(meta.use_log);
  ASSERT_TRUE(meta.time.has_value());
  // The timestamps go through the same text rule as isoize. The global start comes from the
  // constructor's date, and since no end date was given, the end is null.
  EXPECT_EQ(meta.time->values, Json::parse(R"(["2020-01-05T10:30:00Z"])"));
  EXPECT_EQ(meta.time->global_start, Json("2020-01-01T00:00:00Z"));
  EXPECT_TRUE(meta.time->global_end.is_null());
  ASSERT_TRUE(meta.sensors.has_value());
  EXPECT_EQ((*meta.sensors)[0].name, "s");

  // A transform the record cannot read is stored as none; an empty band
  // list is kept empty whatever the band count.
  c->meta_info = Json::parse(R"({"transform": {"a": 1}, "bands": []})");
  meta = Peer::outer_meta(*c, {0, 0, 0, 1});
  EXPECT_FALSE(meta.transform.has_value());
  EXPECT_TRUE(meta.bands.empty());
}

// Lists that are too short are treated differently from the scale list above: one name for two
// bands, or two ranges for three bands, raises IndexError rather than falling back to a default.
TEST(OuterMeta, Errors) {
  std::ostringstream out;
  auto c = compressor(out);
  c->meta_info = Json::parse(R"({"band_names": ["a"]})");
  EXPECT_THROW(Peer::outer_meta(*c, {1, 2, 2, 2}), core::IndexError);
  c->meta_info = Json::parse(R"({"data_range": [[0, 1], [5, 9]]})");
  EXPECT_THROW(Peer::outer_meta(*c, {1, 2, 2, 3}), core::IndexError);
  c->meta_info = Json::parse(R"({"scale_factor": null})");
  EXPECT_THROW(Peer::outer_meta(*c, {1, 2, 2, 1}), core::TypeError);
  // There are two timestamps but one sensor_id. The lengths must agree, because the ids are stored
  // beside the time values.
  c->meta_info = Json::parse(R"({"timestamps": ["2020-01-05", "2020-01-06"], "sensor_id": [1]})");
  testing::expect_error<core::ValueError>([&] { Peer::outer_meta(*c, {2, 2, 2, 1}); },
                                          "time.sensor_id length 1 != time.values length 2");
  c->meta_info = Json::parse(R"({"sensors": [{"id": 1}]})");
  testing::expect_error<core::ValueError>([&] { Peer::outer_meta(*c, {1, 2, 2, 1}); },
                                          "sensors[].bands is required");
}

// Packaging results as a stand-in packager would return them.
PackagingResult packaged(bool with_rect, std::int64_t outliers) {
  PackagingResult r;
  // The first three sizes differ from one another, so a mix-up of axes would show in the chunk
  // bounds: time must read 0 to 2 and x 0 to 4.
  r.meta.shape = {2, 3, 4, 1};
  r.meta.axes = {"time", "y", "x", "band"};
  r.meta.dtype = "float32";
  r.meta.bands = {format::BandInfo{.name = "B1"}};
  r.chunk_meta_std.quantization_info.mode = "float16";
  r.chunk_meta_std.train_data_range = Json::parse("[[0.0, 1.0]]");
  // The rectified record is a copy of the standard one with the residual fields filled in, so the
  // two differ in nothing else.
  if (with_rect) {
    r.chunk_meta_rect = r.chunk_meta_std;
    r.chunk_meta_rect->has_residuals = true;
    r.chunk_meta_rect->residual_info = format::ResidualInfo{};
  }
  // Plain words in place of encoded sections. The tests that use this result read the sections
  // back as bytes and do not decode a model from them.
  r.weights_bytes = "WEIGHTS";
  r.mask_bytes = "MASK";
  r.residual_bytes = with_rect ? "RESIDUALS" : "";
  r.residual_outliers = outliers;
  return r;
}

TEST(SaveZorv, FourCasesWithAStandInPackager) {
  struct Case {
    const char* name;
    bool save_residuals;
    bool with_rect;
    std::int64_t outliers;
    bool rectified_written;
    bool zero_line;
  };
  // A rectified sibling needs three things at once: residuals asked for, a rectified record, and
  // at least one outlier. The second case lacks outliers and prints the skip line instead. The
  // last case has seven outliers but no record, so it neither writes the sibling nor prints that
  // line.
  const std::vector<Case> cases = {
      {"no residuals", false, false, 0, false, false},
      {"residuals, none escaped", true, true, 0, false, true},
      {"residuals, some escaped", true, true, 7, true, false},
      {"residuals asked, no rectified record", true, false, 7, false, false},
  };
  for (const Case& k : cases) {
    // A fresh folder for each case, so a sibling written by an earlier case cannot satisfy the
    // existence check.
    testing::TempDir dir;
    std::ostringstream out;
    const auto path = dir / "out.zorv";
    detail::write_saved_containers(path, packaged(k.with_rect, k.outliers), k.save_residuals, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("=== Saving Standard Version: " + path.string() + " ===\n"),
              std::string::npos)
        << k.name;
    EXPECT_EQ(std::filesystem::exists(dir / "out-rectified.zorv"), k.rectified_written) << k.name;
    // Compares whether the line was found with whether it was expected, so a line printed in the
    // wrong case fails as well as an absent one.
    EXPECT_EQ(text.find("=== 0 outliers: skipping rectified version (residuals correct "
                        "nothing) ===") != std::string::npos,
              k.zero_line)
        << k.name;
    EXPECT_TRUE(text.ends_with("All Versions Saved.\n")) << k.name;

    auto standard = reader::Container::open(path);
    const auto& entry = standard.manifest().chunks.at(0);
    EXPECT_EQ(entry.file, "chunks/t0000_y0000_x0000.zorvc");
    // The end of a range is exclusive: two frames give 0 to 2.
    EXPECT_EQ(entry.bounds.time, (reader::AxisRange{0, 2}));
    EXPECT_EQ(entry.bounds.x, (reader::AxisRange{0, 4}));
    const auto blob = standard.read_chunk(entry.file);
    EXPECT_EQ(static_cast<std::int64_t>(blob.size()), entry.size_bytes);
    // Holds in the cases with a rectified record too: the standard container must not claim
    // residuals, whatever its sibling holds.
    EXPECT_FALSE(format::read_chunk_bytes(blob).chunk_meta.has_residuals);
    if (k.rectified_written) {
      auto rect = reader::Container::open(dir / "out-rectified.zorv");
      const auto sections = format::read_chunk_bytes(rect.read_chunk(entry.file));
      EXPECT_TRUE(sections.chunk_meta.has_residuals);
      EXPECT_EQ(sections.residual_bytes, "RESIDUALS");
      EXPECT_EQ(sections.weights_bytes, "WEIGHTS");
    }
  }
}

TEST(SaveChunkBlob, ChoosesTheRecordAndCreatesFolders) {
  testing::TempDir dir;
  const auto path = dir / "a" / "b" / "t0000_y0000_x0000.zorvc";

  std::ostringstream out;
  // The packager supplied residual bytes, but with zero outliers the standard record is chosen and
  // those bytes are dropped, so the blob read back has an empty residual section.
  ChunkBlobResult zero = detail::write_chunk_blob(path, packaged(true, 0), true, out);
  EXPECT_FALSE(zero.chunk_meta.has_residuals);
  EXPECT_NE(out.str().find(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n"),
            std::string::npos);
  EXPECT_EQ(zero.n_bytes, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  EXPECT_TRUE(format::read_chunk_bytes(testing::read_file(path)).residual_bytes.empty());

  std::ostringstream out2;
  // Writes to the same path again, so this also checks that an existing blob is replaced. The size
  // and the residual bytes read afterwards must be those of the second write.
  ChunkBlobResult rect = detail::write_chunk_blob(path, packaged(true, 3), true, out2);
  EXPECT_TRUE(rect.chunk_meta.has_residuals);
  EXPECT_EQ(rect.n_bytes, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(format::read_chunk_bytes(testing::read_file(path)).residual_bytes, "RESIDUALS");
  EXPECT_NE(out2.str().find(" -> chunk blob written: " + path.string() + "  (0.00 MB)\n"),
            std::string::npos);
  // Nothing but the blob is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The shared trained model, saved with a residual track and read back: the
// standard container decodes the model alone, the rectified sibling keeps
// every value within the threshold (physical units), and nodata stays nodata.
TEST(SaveZorv, TrainedModelReadsBackWithinTheResidualBound) {
  testing::TrainedCompressor& trained = testing::trained_compressor();
  // The trained model is shared between tests, so its fit is checked here first. Its log is
  // printed because a failed fit would otherwise surface as a puzzling decode error.
  ASSERT_TRUE(trained.fit_result) << trained.log.str();
  testing::TempDir dir;
  const auto path = dir / "tiny.zorv";
  SaveOptions options;
  options.save_residuals = true;
  options.residual_threshold = 0.5;
  options.mask_mode = "dynamic";
  trained.compressor->save_zorv(path, options);
  // The sibling is written if at least one value escapes the threshold, so its presence shows that
  // the residual track has something to correct.
  ASSERT_TRUE(std::filesystem::exists(dir / "tiny-rectified.zorv")) << trained.log.str();

  // Filled by the first pass of the loop and printed by the second, which is why the standard
  // container comes first in the list.
  double worst_standard = 0.0;
  for (const char* name : {"tiny.zorv", "tiny-rectified.zorv"}) {
    reader::ZORVReader r("native_cpu");
    r.load(dir / name);
    ASSERT_EQ(r.frames(), static_cast<std::int64_t>(testing::kTinyFrames));
    ASSERT_EQ(r.height(), static_cast<std::int64_t>(testing::kTinyRows));
    ASSERT_EQ(r.width(), static_cast<std::int64_t>(testing::kTinyCols));
    ASSERT_EQ(r.bands(), static_cast<std::int64_t>(testing::kTinyBands));
    const bool rectified = std::string(name) == "tiny-rectified.zorv";
    EXPECT_EQ(r.has_residuals(), rectified);
    // Each frame decodes at exactly the time it was trained at.
    const auto times = trained.compressor->time_lut->astype(core::DType::f32);
    for (std::size_t t = 0; t < testing::kTinyFrames; ++t) {
      // Narrowed to float before the comparison, since the table it is compared with was converted
      // to 32 bits.
      EXPECT_EQ(static_cast<float>(r.frame_time(static_cast<std::int64_t>(t))),
                times.span<const float>()[t])
          << "frame " << t;
    }
    double worst = 0.0;
    for (std::size_t row = 0; row < testing::kTinyRows; ++row) {
      for (std::size_t col = 0; col < testing::kTinyCols; ++col) {
        const core::HostArray series = r.reconstruct_pixel_series(
            static_cast<std::int64_t>(row), static_cast<std::int64_t>(col), true);
        const auto v = series.span<const float>();
        for (std::size_t t = 0; t < testing::kTinyFrames; ++t) {
          for (std::size_t b = 0; b < testing::kTinyBands; ++b) {
            // The series is laid out frame by frame with the bands together: with 3 bands, frame 2
            // and band 1 is at index 7.
            const float got = v[t * testing::kTinyBands + b];
            // The cube's nodata samples are column 2 of frame 0. They must decode as NaN and are
            // skipped, so they do not enter the worst error.
            if (t == 0 && col == 2) {
              EXPECT_TRUE(std::isnan(got)) << "nodata pixel " << row << " decoded as " << got;
              continue;
            }
            // Without this check a NaN would go unnoticed: std::max(worst, NaN) returns worst,
            // because the comparison with NaN is false.
            ASSERT_FALSE(std::isnan(got)) << "valid pixel " << row << ", " << col << " frame " << t;
            worst = std::max(worst, static_cast<double>(std::fabs(
                                        got - testing::tiny_cube_value(t, row, col, b))));
          }
        }
      }
    }
    if (rectified) {
      EXPECT_LT(worst, 0.5) << "worst standard error " << worst_standard;
    } else {
      worst_standard = worst;
      // The model alone misses some value by the threshold (else no rectified sibling).
      EXPECT_GE(worst, 0.5) << trained.log.str();
      // A loose ceiling that tells a roughly trained model from one whose output bears no relation
      // to the cube.
      EXPECT_LT(worst, 20.0);
    }
  }
}

// A folder loaded as the library example loads it (values as stored, the
// container in float32 at scale 1.0), prepared with the tiny model built.
std::unique_ptr<ZORVCompressor> loaded_tiny(const std::filesystem::path& folder,
                                            std::ostream& out) {
  // The calls build on one another: the samples must be loaded before they are prepared, and the
  // model must exist before a caller can fit it or load weights into it.
  auto c = compressor(out);
  FolderLoadOptions load;
  load.scale_factor = 1.0;
  c->load_dataset_folder(folder, load);
  c->meta_info["dtype"] = "float32";
  c->prepare_training_data_optimized();
  c->build_zorv_model(testing::tiny_model_options());
  return c;
}

// Samples of every magnitude from 1e-30 to 1e6, float32 and float64, saved
// through the library with residuals at a thousandth of the magnitude and
// read back as every reader decodes them: the rectified container holds
// every valid value within the threshold, and each container's recorded
// maximum error is the one the reader finds, within the decoder margin.
// Every magnitude normalises to the same targets, so one model, trained
// once, serves every case, and alone it misses by the same share of the
// magnitude at each: none is pulled toward its band's minimum.
TEST(SaveZorv, EveryMagnitudeDecodesWithinItsBoundAndItsRecord) {
  testing::TempDir dir;
  std::ostringstream log;
  const testing::CaptureStream quiet_out(std::cout), quiet_err(std::cerr);
  std::vector<float> weights;
  {
    const auto folder = dir / "train";
    testing::write_magnitude_folder(folder, 1.0, "Float32");
    auto c = loaded_tiny(folder, log);
    FitSettings fit;
    // One epoch is enough here. The model has to stay imperfect, because the loop below requires a
    // rectified sibling at each magnitude.
    fit.epochs = 1;
    fit.batch_size = 64;
    ASSERT_TRUE(c->fit(fit)) << log.str();
    // Copied out because the compressor that trained them is destroyed at the end of this block.
    weights = c->model->weights();
  }
  for (const char* type : {"Float32", "Float64"}) {
    std::map<double, double> model_share;  // magnitude -> decoded error / magnitude
    for (const double m : testing::kMagnitudes) {
      SCOPED_TRACE(std::string(type) + " at " + core::float_repr(m));
      const auto folder = dir / (std::string(type) + core::float_repr(m));
      testing::write_magnitude_folder(folder, m, type);
      auto c = loaded_tiny(folder, log);
      // The targets decode, through the range the container records, to
      // the samples as loaded, to float32 rounding.
      const reader::ValueScale mapping = reader::ValueScale::from_dataset_meta(c->meta_info, 1);
      // The three arrays are read with the same index: a target, the sample it came from, and
      // whether that sample is valid.
      const auto targets = c->cpu_values->span<const float>();
      const auto samples = c->cpu_samples->span<const float>();
      const auto trained = c->cpu_mask->span<const std::uint8_t>();
      double worst_target = 0.0;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!trained[i]) continue;
        worst_target = std::max(worst_target, std::fabs(double(mapping.physical(0, targets[i])) -
                                                        double(samples[i])));
      }
      // The bound scales with the top of the range, 1.2 m, divided by 2^21. For a magnitude of 1
      // that is about 5.7e-7, a few float32 steps at that size.
      EXPECT_LE(worst_target, std::ldexp(1.2 * m, -21));
      c->model->load_weights(weights);
      const double threshold = m / 1000;
      SaveOptions save;
      save.save_residuals = true;
      save.residual_threshold = threshold;
      save.mask_mode = "dynamic";
      const auto path = folder / "out.zorv";
      c->save_zorv(path, save);
      const auto rectified = folder / "out-rectified.zorv";
      // The model alone misses values by more than a thousandth.
      ASSERT_TRUE(std::filesystem::exists(rectified)) << log.str();

      const double range[2] = {0.8 * m, 1.2 * m};
      const Json data_range = Json::array({Json::array({range[0], range[1]})});
      // The recorded maximum and the one measured from the file may differ by the decoder margin
      // for this range plus the float32 gap at its top, which matters for the Float64 samples.
      const double slack = decoder_margins(Json{{"data_range", data_range}}, 1)[0] +
                           float32_gap(type, range[1], 1.0);
      for (const auto& container : {path, rectified}) {
        reader::ZORVReader r("native_cpu");
        r.load(container);
        const double recorded = r.chunk_meta().extras.at("quality_metrics")["bands"][0]["max"];
        const double decoded = testing::decoded_max_error(container, folder);
        EXPECT_NEAR(recorded, decoded, slack) << container.filename();
        if (container == rectified) {
          EXPECT_LE(decoded, threshold);
        } else {
          // Dividing by the magnitude makes the errors comparable between 1e-30 and 1e6.
          model_share[m] = decoded / m;
        }
      }
    }
    for (const auto& [m, share] : model_share) {
      // Each share may differ by a tenth from the one at magnitude 1. If that share were 0.05, the
      // others would have to lie between 0.045 and 0.055.
      EXPECT_NEAR(share, model_share.at(1.0), 0.1 * model_share.at(1.0)) << type << " at " << m;
    }
  }
}

// A folder whose every sample sits at one end of 1 .. 3.4e38 (the folder
// load takes 0 as nodata), loaded and trained through the library, its
// network's outputs then pushed past the
// range's top (the last layer's weights times 1.5): a save with residuals
// or without stops naming the band, how many values decode as NaN or an
// infinity and the first one in its file, and writes nothing.
TEST(SaveZorv, ValuesDecodingAsInfinitiesStopTheSave) {
  testing::TempDir dir;
  std::ostringstream log;
  const testing::CaptureStream quiet_out(std::cout), quiet_err(std::cerr);
  const auto folder = dir / "ends";
  testing::write_two_ends_folder(folder, "1", "3.4e38");
  auto c = loaded_tiny(folder, log);
  FitSettings fit;
  fit.epochs = 1;
  fit.batch_size = 64;
  ASSERT_TRUE(c->fit(fit)) << log.str();
  std::vector<float> weights = c->model->weights();
  const native::ModelLayout layout = native::model_layout(*c->config);
  const native::MatrixLayout& last = layout.decoder.matrices.back();
  // The matrix offset counts from the start of the decoder's own weights, so the decoder's offset
  // in the full vector has to be added.
  float* top = weights.data() + layout.decoder_component().offset + last.offset;
  for (std::uint64_t i = 0; i < last.size(); ++i) top[i] *= 1.5f;
  c->model->load_weights(weights);
  // Stops before the row number, because which pixel comes first depends on the trained weights.
  const std::string first = ", the first in " + (folder / "frame_D20240101_.tif").string() + " (frame 0, row ";
  for (const bool residuals : {false, true}) {
    SCOPED_TRACE(residuals ? "with residuals" : "without");
    SaveOptions save;
    save.save_residuals = residuals;
    save.residual_threshold = 0.5;
    const auto path = folder / "out.zorv";
    // A try block instead of EXPECT_THROW, because both the error's class and its text are
    // checked. The base class is caught, and the casts then tell a broken residual bound from a
    // value outside the band's range.
    try {
      c->save_zorv(path, save);
      ADD_FAILURE() << "the save succeeded";
    } catch (const core::Error& e) {
      EXPECT_TRUE(residuals ? dynamic_cast<const core::ResidualBoundError*>(&e) != nullptr
                            : dynamic_cast<const core::BandRangeError*>(&e) != nullptr);
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(residuals ? "band B1 breaks the residual threshold 0.5: " : "band B1 holds "))
          << what;
      EXPECT_NE(what.find((residuals ? " valid values decode as NaN or an infinity, which no residual can correct"
                                     : " valid values that decode as NaN or an infinity") +
                          first),
                std::string::npos)
          << what;
    }
    // Both passes use the same path, so a file left by the first would also be seen in the second.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace zorvkit::encoder
