/*
 * Checks the route from an input folder or file to the single call into the tiled pipeline:
 * planning a configuration, refusing unusable settings, sampling the input, and turning the
 * configuration into keyword arguments. Small fixture rasters feed estimate_config, whose result
 * the tests alter and hand to compress_with together with a stub in place of the pipeline, so no
 * model is trained here. The stub's call count shows whether a refusal came before the pipeline,
 * and captured standard output shows the notes and warnings in order. Two shared helpers carry
 * much of this: a dated folder made once per program, which tests must leave unchanged, and an
 * estimate whose report is swallowed.
 */
#include "zorvkit/encoder/quickpack.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_memory.hpp"
#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/plan_report.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/quickpack_internal.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/tiled/encoder.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::Json;
using detail::compress_with;
using detail::encode_tiled_kwargs;
using detail::kTiledParamKeys;
using detail::tiled_params_override;
using testing::expect_error;

// A configuration with every forwarded setting unset.
ZORVConfig bare_config() {
  ZORVConfig cfg;
  // These two have values in a default configuration (quantization_bit is 8, as the compress test
  // below reads back), so they would turn up in the override mapping and break the exact
  // comparisons made with this helper.
  cfg.quantization_bit = std::nullopt;
  cfg.train_mode = std::nullopt;
  return cfg;
}

// A dated GeoTIFF folder of 2 frames of 16 x 12, made once per program.
const fs::path& dated_folder() {
  // Both statics live until the program ends, so the directory outlasts the tests that use it. The
  // directory is declared first because the initialiser of the folder path uses it.
  static const testing::TempDir dir;
  static const fs::path folder = [] {
    // The dot in the folder name is deliberate: the output path derived from it must be
    // tiles.v2.zorv, which fails if ".v2" is taken for a file extension and cut off.
    const fs::path f = dir / "tiles.v2";
    // The size is width x height, so the cube is 2 frames of 12 rows and 16 columns. The
    // closing-lines test relies on these numbers when it compares with a cube built by hand.
    testing::make_fixture({"dated", f.string(), "--frames", "2", "--size", "16x12"});
    return f;
  }();
  return folder;
}

// Runs estimate_config with standard output captured and thrown away, for tests that need the
// configuration but not the report. The capture ends when the function returns, so a test that
// checks printed text has to open its own.
ZORVConfig quiet_estimate(const fs::path& input, const std::optional<fs::path>& output = {},
                          const EstimateConfigOptions& options = {}) {
  testing::CaptureStream quiet(std::cout);
  return estimate_config(input, output, options);
}

TEST(QuickpackOverride, OnlySetSettingsAndTheTwoRates) {
  EXPECT_EQ(tiled_params_override(bare_config()),
            (Json{{"lr_hash", 0.005}, {"batch_size", 524288}}));

  // Being set means holding a value, not being truthy: false, 0 and the empty string are all
  // forwarded. A plain truth test in the mapping code would lose them, and the trainer would then
  // not see that the user had asked for them.
  ZORVConfig falsy = bare_config();
  falsy.disable_temporal = false;
  falsy.epochs = 0;
  falsy.train_loss_type = "";
  EXPECT_EQ(tiled_params_override(falsy),
            (Json{{"disable_temporal", false}, {"epochs", 0}, {"train_loss_type", ""},
                  {"lr_hash", 0.005}, {"batch_size", 524288}}));

  // Every forwarded name is a configuration attribute under its own name.
  ZORVConfig all = ZORVConfig::from_dict(core::json_loads(testing::read_file(
      testing::testdata_dir() / "encoder" / "plan_2000x2000x100_config.json")));
  all.temporal_mode = "latent";
  all.code_hash_size = all.t1d_hash_size = 12;
  const Json full = tiled_params_override(all);
  EXPECT_EQ(full["train_mode"], "native_wgpu");
  EXPECT_EQ(full["quantization_bit"], 8);
  EXPECT_EQ(full["t1d_hash_size"], 12);
  // The first key shows that the mapping keeps insertion order. In a mapping sorted by name,
  // batch_size would come before xy_hash_size.
  EXPECT_EQ(full.begin().key(), kTiledParamKeys.front());

  // Each row gives the inputs of the lr_hash choice and its result. A set lr_hash wins (0.002 over
  // an lr of 0.01); without one, the mode native_wgpu takes lr, and the other rows fall back to
  // 0.005. The mode is compared exactly here, so "Native_wgpu" gets 0.005 and not 0.01. With
  // native_wgpu and no lr either, the entry is present but null.
  const struct {
    std::optional<std::string> mode;
    std::optional<double> lr_hash;
    std::optional<double> lr;
    Json expected;
  } rates[] = {
      {"native_wgpu", std::nullopt, 0.01, 0.01},
      {"native_cpu", 0.002, 0.01, 0.002},
      {"tcnn_cuda", std::nullopt, 0.01, 0.005},
      {std::nullopt, std::nullopt, 0.01, 0.005},
      {"Native_wgpu", std::nullopt, 0.01, 0.005},
      {"native_wgpu", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& r : rates) {
    ZORVConfig cfg = bare_config();
    cfg.train_mode = r.mode;
    cfg.lr_hash = r.lr_hash;
    cfg.lr = r.lr;
    EXPECT_EQ(tiled_params_override(cfg)["lr_hash"], r.expected) << r.mode.value_or("None");
  }
  // A configured batch size replaces the 524288 fallback.
  ZORVConfig batch = bare_config();
  batch.batch_size = 4096;
  EXPECT_EQ(tiled_params_override(batch)["batch_size"], 4096);
}

// Pins the keyword set handed to the pipeline and what switching tiling off does to it. The tile
// sizes and the time overlap are given values that tiling off must override, so a value passed
// through by mistake shows up.
TEST(QuickpackKeywords, TwentyTwoInOrderAndTilingOff) {
  ZORVConfig cfg;
  cfg.input_folder = "in";
  cfg.output_model = "out/a.zorv";
  cfg.tiled_enabled = false;
  cfg.xy_tile_size = 2000;
  cfg.t_tile_size = 50;
  cfg.t_tile_overlap = 3;
  cfg.tile_overlap = 4;
  cfg.block_size = {2, 3};
  cfg.global_start_date = core::DateTime(2024, 1, 1);
  const Json kw = encode_tiled_kwargs(cfg);
  // Collecting the names into a vector checks their order as well as their presence. Unset
  // settings count too: a keyword without a value is sent as null rather than left out.
  std::vector<std::string> names;
  for (const auto& [key, value] : kw.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "input_path", "output_path", "xy_tile_size", "t_tile_size", "overlap",
                       "t_overlap", "block_size", "params_override", "only_tiles",
                       "quantization_bit", "mask_mode", "save_residuals", "residual_threshold",
                       "cords_norm_mode", "data_scale", "valid_range", "global_start_date",
                       "global_end_date", "dataset_mode", "layout", "bake_preview",
                       "prefetch_chunks"}));
  // With tiling off the configured 2000 and 50 both become -1 and the time overlap 3 becomes 0,
  // while the spatial overlap 4 and the block size pass through unchanged.
  EXPECT_EQ(kw["xy_tile_size"], -1);
  EXPECT_EQ(kw["t_tile_size"], -1);
  EXPECT_EQ(kw["t_overlap"], 0);
  EXPECT_EQ(kw["overlap"], 4);
  EXPECT_EQ(kw["block_size"], Json::array({2, 3}));
  // Dates travel as text with a space between date and time, and midnight is written out in full.
  // An unset date is null.
  EXPECT_EQ(kw["global_start_date"], "2024-01-01 00:00:00");
  EXPECT_EQ(kw["global_end_date"], nullptr);
  EXPECT_EQ(kw["output_path"], "out/a.zorv");

  // With tiling on the configured values are passed as they stand: 50 and 3 are no longer
  // replaced, and a missing tile edge stays null instead of turning into -1.
  cfg.tiled_enabled = true;
  cfg.xy_tile_size = std::nullopt;
  const Json on = encode_tiled_kwargs(cfg);
  EXPECT_EQ(on["xy_tile_size"], nullptr);  // the pipeline refuses it by type
  EXPECT_EQ(on["t_tile_size"], 50);
  EXPECT_EQ(on["t_overlap"], 3);
}

// Feeds the keywords to the pipeline's own reader, so a key renamed or a type changed on one side
// alone fails here, before a real run meets it.
TEST(QuickpackKeywords, ThePipelineReadsThem) {
  ZORVConfig cfg = ZORVConfig::from_dict(core::json_loads(testing::read_file(
      testing::testdata_dir() / "encoder" / "plan_2000x2000x100_config.json")));
  // The end date carries a part below the second, so the comparison further down fails if the
  // conversion to text and back drops it.
  cfg.global_end_date = core::DateTime(2024, 3, 1, 12, 30, 5, 250000);
  const auto options = tiled::EncodeTiledOptions::from_kwargs(encode_tiled_kwargs(cfg));
  EXPECT_EQ(options.input_path, "/data/tile_a");
  EXPECT_EQ(options.global_start_date, core::DateTime(2024, 1, 1));
  EXPECT_EQ(options.global_end_date, cfg.global_end_date);
  EXPECT_EQ(options.valid_range, Json::array({0, 1}));
  EXPECT_EQ(options.data_scale, 0.0001);
  EXPECT_EQ(options.xy_tile_size, -1);
  EXPECT_EQ(options.params_override->at("batch_size"), 524288);
  EXPECT_EQ(options.residual_threshold, Json::array({0.05, 0.05, 0.05}));

  // Tiling must be on for this refusal, because with it off the pipeline is handed -1 in place of
  // the configured edge. The reader then rejects the null by its type, before it looks at the
  // size.
  cfg.tiled_enabled = true;
  cfg.xy_tile_size = std::nullopt;
  expect_error<core::TypeError>(
      [&] { tiled::EncodeTiledOptions::from_kwargs(encode_tiled_kwargs(cfg)); },
      "xy_tile_size must be int, not NoneType");
}

TEST(QuickpackLayout, HiglassLayoutsAndMessages) {
  using detail::_resolve_compound_layout;
  // Builds the expected layout for one pair of scales, so the rows below differ in the scales
  // alone. The tile name h18v04 in the subdirectories must match the one set on the configuration
  // in the loop.
  const auto layout = [](double lai, double fpar) {
    return Json{{"variables", Json::array({Json{{"name", "LAI"}, {"subdir", "LAI/h18v04"}, {"scale", lai}},
                                           Json{{"name", "FPAR"}, {"subdir", "FPAR/h18v04"}, {"scale", fpar}}})},
                {"bands_per_file", 73},
                {"step_days", 5}};
  };
  // The rows cover the forms a scale can take: a pair, one number used for both variables, null
  // standing for 1.0, and a list of three whose last entry 0.3 is ignored. The two modes at the
  // end get no layout, even when a scale is set.
  const struct {
    const char* mode;
    Json scale;
    Json expected;
  } cases[] = {
      {"HIGLASS_LAI_FPAR", Json::array({0.1, 0.004}), layout(0.1, 0.004)},
      {"higlass", 0.5, layout(0.5, 0.5)},
      {"higlass", nullptr, layout(1.0, 1.0)},
      {"higlass", Json::array({0.1, 0.2, 0.3}), layout(0.1, 0.2)},
      {"dual_var_multiband", 0.5, nullptr},
      {"standard", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ZORVConfig cfg;
    cfg.dataset_mode = c.mode;
    cfg.tile_name = "h18v04";
    cfg.data_scale = c.scale;
    const auto got = _resolve_compound_layout(cfg);
    // A result without a layout is turned into a null value, so the same comparison serves the
    // rows that expect nothing.
    EXPECT_EQ(got.value_or(Json()), c.expected) << c.mode;
  }
  ZORVConfig cfg;
  cfg.dataset_mode = "higlass";
  cfg.tile_name = "h18v04";
  cfg.data_scale = Json::array({0.1});
  expect_error<core::ValueError>([&] { _resolve_compound_layout(cfg); },
                                 "HiGLASS data_scale requires [LAI scale, FPAR scale]");
  // The scale list is still one element short at this point, yet the error speaks of the tile
  // name. This fixes the order of the checks: tile name first, then the scales.
  cfg.tile_name = "";
  expect_error<core::ValueError>([&] { _resolve_compound_layout(cfg); },
                                 "dataset_mode='higlass' requires data.tile_name or data.layout");
  // A configured layout is returned as it is, even an empty one, so neither the empty tile name
  // nor the short scale list raises an error any more. The keywords carry that same layout, along
  // with the mode as the user wrote it.
  cfg.layout = Json{{"variables", Json::array()}};
  EXPECT_EQ(_resolve_compound_layout(cfg), cfg.layout);  // tile name not read
  EXPECT_EQ(encode_tiled_kwargs(cfg)["layout"], cfg.layout);
  EXPECT_EQ(encode_tiled_kwargs(cfg)["dataset_mode"], "higlass");
}

// Checks the order in compress_with: the input path is asked for first, then the output path, and
// the pipeline is called once both are there.
TEST(QuickpackCompress, CallsThePipelineOnceWithItsKeywords) {
  std::vector<Json> calls;
  // The stub keeps a copy of the keywords and returns a fixed absolute path without writing
  // anything, so the test sees the call itself and not its effects.
  const detail::EncodeTiledCall record = [&](const Json& kw) {
    calls.push_back(kw);
    return fs::path("/abs/out.zorv");
  };
  ZORVConfig cfg;
  expect_error<core::ValueError>([&] { compress_with(cfg, record); }, "paths.input_path is not set");
  cfg.input_folder = dated_folder().string();
  expect_error<core::ValueError>([&] { compress_with(cfg, record); },
                                 "paths.output_model is not set");
  EXPECT_TRUE(calls.empty());
  cfg.output_model = "out.zorv";
  // The text returned is the path the pipeline reports, not the output_model of the configuration,
  // which here is the relative out.zorv.
  EXPECT_EQ(compress_with(cfg, record), "/abs/out.zorv");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0], encode_tiled_kwargs(cfg));
  EXPECT_EQ(calls[0]["params_override"]["quantization_bit"], 8);
}

// Takes three inputs through the range check: one wholly outside [0, 1] is refused, one partly
// outside is warned about and still run, and one inside after scaling is silent.
TEST(QuickpackValidRange, SampledBeforeTrainingWithTheRunsScale) {
  testing::TempDir dir;
  const auto folder = [&](const std::string& name, std::vector<std::string> args) {
    const fs::path f = dir / name;
    // The fixture's subcommand and output folder have to come before the type and range options,
    // so the shared part is inserted at the front of the caller's list.
    args.insert(args.begin(), {"dated", f.string(), "--frames", "3", "--size", "16x12"});
    testing::make_fixture(args);
    return f;
  };
  const fs::path kelvin =
      folder("kelvin", {"--type", "Float32", "--range", "250", "310", "--no-patch"});
  const fs::path small = folder("small", {"--type", "Float32", "--range", "0", "4", "--no-patch"});
  const fs::path reflect =
      folder("reflect", {"--type", "UInt16", "--range", "0", "10000", "--nodata", "0"});

  int calls = 0;
  const detail::EncodeTiledCall record = [&](const Json&) {
    ++calls;
    return fs::path("/abs/out.zorv");
  };
  const auto run = [&](const fs::path& input) {
    ZORVConfig cfg = quiet_estimate(input);
    // The range is set by hand because the estimate leaves it null for data outside [0, 1], and
    // the check under test would then have no range to apply.
    cfg.input_valid_range = Json::array({0, 1});
    testing::CaptureStream out(std::cout);
    compress_with(cfg, record);
    return out.str();
  };

  ZORVConfig cfg = quiet_estimate(kelvin);
  cfg.input_valid_range = Json::array({0, 1});
  // The message is caught and compared in two pieces because the sampled span in its middle
  // depends on the generated values. What is fixed is the beginning, down to the first digit of a
  // span that starts in the 200s, and the advice at the end.
  try {
    compress_with(cfg, record);
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    const std::string prefix = "input_valid_range [0, 1] masks every sampled pixel of " +
                               kelvin.string() + " (data_scale 1.0, sampled values 2";
    const std::string suffix =
        "); set data.input_valid_range to the data's range or null (quickpack --save-config, "
        "then compress -c)";
    const std::string message = e.what();
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(message.rfind(prefix, 0), 0U) << message;
    EXPECT_TRUE(message.ends_with(suffix)) << message;
  }
  EXPECT_EQ(calls, 0);

  // A note of what the range masks in the band, then the warning.
  const std::string warned = run(small);
  // The captured text must begin with the note for the band, and the next check looks for the end
  // of the note and the start of the warning as one string. Printing them in the other order, or
  // something between them, fails.
  EXPECT_EQ(warned.rfind("Note: band B1: input_valid_range [0, 1] masks ", 0), 0U) << warned;
  EXPECT_NE(warned.find(" sampled valid values (outside the range; their pixels are stored as "
                        "nodata)\nWarning: input_valid_range [0, 1] masks "),
            std::string::npos)
      << warned;
  EXPECT_TRUE(warned.ends_with("); they are stored as nodata.\n")) << warned;
  EXPECT_NE(warned.find(" of the sampled pixels of " + small.string() + " (data_scale 1.0, sampled values 0."),
            std::string::npos) << warned;
  // Raw counts up to 10000 fit [0, 1] only after the read scale is applied, so silence here shows
  // that the check uses the scale of the run and not the stored numbers.
  EXPECT_EQ(run(reflect), "");
  // The partly masked input and the clean one both reached the pipeline; the refused one did not.
  // A warning therefore does not stop a run.
  EXPECT_EQ(calls, 2);

  // A missing input is refused before the pipeline is called, range or not.
  cfg.input_folder = (dir / "missing").string();
  for (const Json& range : {Json(nullptr), Json::array({0, 1})}) {
    cfg.input_valid_range = range;
    expect_error<core::FileNotFoundError>([&] { compress_with(cfg, record); });
  }
  EXPECT_EQ(calls, 2);
}

// The limit is strict: 10 of 1000 values is exactly 1 % and counts as reflectance, 11 of 1000 does
// not. There is no minimum sample size, so 1 of 1 is enough, while an empty sample gives false.
TEST(EstimateConfig, DataOutsideTheUnitRange) {
  struct Case {
    std::int64_t values, outside;
    bool expected;
  };
  const std::vector<Case> cases{
      {1000, 10, false},  // 1 % outside: reflectance with outliers
      {1000, 11, true},
      {1000, 1000, true},
      {1, 1, true},
      {0, 0, false},  // nothing sampled
  };
  for (const Case& c : cases) {
    detail::InputSample sample;
    sample.values = c.values;
    sample.outside_unit = c.outside;
    EXPECT_EQ(detail::outside_unit_range(sample), c.expected) << c.values << " " << c.outside;
  }
}

// One 2 x 2 frame of two bands served from memory.
class TwoBandFrame final : public DataSource {
 public:
  // Takes 8 values, row by row with the two bands of a pixel side by side; read_window indexes
  // them without checking the length. The dimensions, the nodata value and the band names are
  // members of the base class that the sampler and the note lines work from.
  explicit TwoBandFrame(std::vector<float> values) : values_(std::move(values)) {
    T = 1;
    H = 2;
    W = 2;
    C = 2;
    nodata = -9999.0;
    band_names = std::vector<std::string>{"sst", "salt"};
  }
  // Serves the half-open window [r0, r1) x [c0, c1) as rows x columns x 2 bands. The first
  // argument is unused because there is one frame, whichever index is asked for.
  core::HostArray read_window(std::int64_t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override {
    std::vector<float> out;
    for (std::int64_t r = r0; r < r1; ++r) {
      for (std::int64_t c = c0; c < c1; ++c) {
        // Offset of the pixel's first band. For row 1 and column 1 it is (1 * 2 + 1) * 2 = 6, so
        // the pixel is made of values 6 and 7.
        const auto p = static_cast<std::size_t>(r * W + c) * 2;
        out.insert(out.end(), {values_[p], values_[p + 1]});
      }
    }
    return core::HostArray::from_vector<float>(
        {static_cast<std::size_t>(r1 - r0), static_cast<std::size_t>(c1 - c0), 2}, std::move(out));
  }

 private:
  std::vector<float> values_;
};

// The mask is per pixel: a band's valid value at a pixel where another band
// is missing goes with it, and is counted per band.
TEST(EstimateConfig, ValuesThePixelMaskDrops) {
  // NaN and the declared nodata value -9999 both mark a missing value, and the frame below uses
  // each of them.
  const float nan = std::nanf("");
  TwoBandFrame src({nan, 5.0F,              // salt dropped with its pixel
                    -9999.0F, -9999.0F,     // nodata in every band: nothing dropped
                    1.0F, 2.0F,             // valid
                    3.0F, nan});            // sst dropped with its pixel
  const detail::InputSample s = detail::sample_input(src, {1.0}, std::nullopt);
  EXPECT_EQ(s.pixels, 4);
  // Only the third pixel has both bands. The first loses salt's 5.0 and the fourth loses sst's
  // 3.0, which gives one dropped value per band; the second has nothing valid to lose and is
  // counted for neither.
  EXPECT_EQ(s.valid_pixels, 1);
  EXPECT_EQ(s.dropped_by_pixel_mask, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(detail::dropped_band_lines(src, s),
            (std::vector<std::string>{
                "band sst: 1 sampled valid values dropped (another band is nodata at their pixel)",
                "band salt: 1 sampled valid values dropped (another band is nodata at their "
                "pixel)"}));
  // With both bands present in all four pixels the counts are zero, and a zero count writes no
  // line.
  TwoBandFrame clean({1.0F, 2.0F, 1.0F, 2.0F, 1.0F, 2.0F, 1.0F, 2.0F});
  EXPECT_TRUE(detail::dropped_band_lines(clean, detail::sample_input(clean, {1.0}, std::nullopt))
                  .empty());
}

// A range's note counts, per band, the valid pixels' values outside it as
// the slab reader compares them: in float32, ends included.
TEST(EstimateConfig, ValuesARangeMasksPerBand) {
  TwoBandFrame src({0.1F, 7.0F,    // salt above
                    -0.5F, 3.0F,   // sst below
                    1.0F, 2.0F,    // both on the ends: kept
                    0.3F, -1.0F}); // salt below
  // The Json form is what the note prints, so the integer end shows as 3, while the sampler gets
  // the same range as numbers. The ends themselves are met by sst's 0.1 in the first pixel and
  // salt's 3.0 in the second, and both count as inside.
  const Json range = Json::array({0.1, 3});
  const detail::InputSample s = detail::sample_input(src, {1.0}, std::vector<double>{0.1, 3.0});
  EXPECT_EQ(s.band_values, (std::vector<std::int64_t>{4, 4}));
  // Outside the range are -0.5 for sst, and 7.0 and -1.0 for salt. They lie in three different
  // pixels, so the per-pixel count below is also 3; two bands outside at one pixel would raise
  // both band counts but that count once.
  EXPECT_EQ(s.outside_range, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(s.range_masked, 3);
  EXPECT_EQ(detail::range_masked_lines(src, s, range),
            (std::vector<std::string>{
                "band sst: input_valid_range [0.1, 3] masks 1 of 4 sampled valid values (outside "
                "the range; their pixels are stored as nodata)",
                "band salt: input_valid_range [0.1, 3] masks 2 of 4 sampled valid values "
                "(outside the range; their pixels are stored as nodata)"}));
  // Without a range nothing is counted, and no line is written.
  const detail::InputSample plain = detail::sample_input(src, {1.0}, std::nullopt);
  // Without a range the vector still has one zero per band, so code that walks the bands can index
  // it in both cases.
  EXPECT_EQ(plain.outside_range, (std::vector<std::int64_t>{0, 0}));
  EXPECT_TRUE(detail::range_masked_lines(src, plain, nullptr).empty());
}

// The planner's [0, 1] suits reflectance only: any other input keeps every
// value (no range), and the plan says which of the two it is.
TEST(EstimateConfig, ValidRangeKeptOrNone) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool unit;  // [0, 1] kept
    std::string sampled;  // the sampled span the note shows
  };
  // The last field is the start of the span as printed: a minus sign for data reaching below zero,
  // a 2 for values from 250 up. The exact ends depend on the generated values and are left open.
  // The reflect row is in range only once its counts are scaled.
  const std::vector<Case> cases{
      {"celsius", {"--type", "Float32", "--range", "-60", "60", "--no-patch"}, false, "(-"},
      {"kelvin", {"--type", "Float32", "--range", "250", "310", "--no-patch"}, false, "(2"},
      {"counts", {"--type", "Int32", "--range", "-500", "500", "--no-patch"}, false, "(-"},
      {"unit", {"--type", "Float32", "--range", "0", "1", "--no-patch"}, true, ""},
      {"reflect", {"--type", "UInt16", "--range", "0", "10000", "--nodata", "0"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir / c.name;
    // Three frames of 40 x 30 pixels fit whole into the sampling windows, which take the first,
    // middle and last frame. The sample is thus the full input, and the checks below hold for all
    // of its values.
    std::vector<std::string> args{"dated", f.string(), "--frames", "3", "--size", "40x30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::make_fixture(args);
    testing::CaptureStream out(std::cout);
    const ZORVConfig cfg = estimate_config(f);
    // The text is copied here because a second capture of the same stream is opened further down
    // for check_input.
    const std::string printed = out.str();
    if (c.unit) {
      EXPECT_EQ(cfg.input_valid_range, Json::array({0, 1}));
      EXPECT_NE(printed.find("  Note:    input_valid_range [0, 1] masks: a pixel with a value "
                             "outside it is stored as nodata\n"),
                std::string::npos)
          << printed;
    } else {
      EXPECT_TRUE(cfg.input_valid_range.is_null());
      EXPECT_NE(printed.find("  Note:    input_valid_range null: the sampled values " + c.sampled),
                std::string::npos)
          << printed;
      EXPECT_NE(printed.find(") lie outside [0, 1], so no range masks a value; every chunk "
                             "normalises over its own values\n"),
                std::string::npos)
          << printed;
    }
    // No sampled value of these inputs lies outside what they keep.
    EXPECT_EQ(printed.find(" sampled valid values (outside the range"), std::string::npos)
        << printed;
    // The saved configuration trains the same thing, and compress's own
    // check finds nothing to mask.
    EXPECT_EQ(ZORVConfig::from_dict(cfg.to_dict()).input_valid_range, cfg.input_valid_range);
    testing::CaptureStream checked(std::cout);
    detail::check_input(cfg);
    // Empty output means check_input found no dates outside a window, no values lost to the pixel
    // mask and none masked by the range, so a planned configuration starts without notes.
    EXPECT_EQ(checked.str(), "");
  }
}

// Settings no run can use are refused by name before the input is opened
// or the pipeline called.
TEST(QuickpackRefusals, BadSettings) {
  int calls = 0;
  const detail::EncodeTiledCall record = [&](const Json&) {
    ++calls;
    return fs::path("/abs/out.zorv");
  };
  struct Case {
    std::function<void(ZORVConfig&)> set;
    std::string message;
  };
  const double nan = std::nan("");
  // Each row changes a valid default configuration just enough to hit one check and gives the full
  // message, including the key's section and how the bad value is printed. A new check that fires
  // earlier on such a configuration would change the message and fail the row.
  const std::vector<Case> cases{
      {[](ZORVConfig& c) { c.lr = 0.0; }, "train.lr must be a positive finite number, got 0.0"},
      {[&](ZORVConfig& c) { c.lr_hash = nan; },
       "train.lr_hash must be a positive finite number, got nan"},
      {[](ZORVConfig& c) { c.data_scale = -1.0; },
       "data.data_scale must be positive and finite, got -1.0"},
      {[](ZORVConfig& c) { c.data_scale = Json::array({1.0, 0}); },
       "data.data_scale must be positive and finite, got [1.0, 0]"},
      {[](ZORVConfig& c) { c.quantization_bit = 12; },
       "output.quantization_bit must be 8, 16 or 32 (float16 weights), got 12"},
      {[](ZORVConfig& c) { c.mask_mode = "Dynamic"; },
       "output.mask_mode must be one of 'no', 'static', 'dynamic', 'dynamic-xor', got 'Dynamic'"},
      {[](ZORVConfig& c) { c.temporal_mode = "hash4d"; },
       "train.temporal_mode must be one of 'hash3d', 'latent', got 'hash4d'"},
      {[](ZORVConfig& c) { c.out_dtype = "float8"; },
       "output.out_dtype must be one of 'float32', 'float16', 'int8', 'uint8', 'int16', "
       "'uint16', 'int32', 'uint32', got 'float8'"},
      {[](ZORVConfig& c) { c.train_mode = "gpu"; },
       "train.mode must be one of 'native_cpu', 'native_wgpu', 'native_cuda', 'tcnn_cuda', "
       "'tcnn', got 'gpu'"},
      {[](ZORVConfig& c) { c.train_dtype = "bfloat16"; },
       "train.train_dtype must be one of 'auto', 'float16', 'float32', got 'bfloat16'"},
      {[](ZORVConfig& c) { c.train_loss_type = "L1"; },
       "train.train_loss_type must be one of 'MSE', 'MSE_RRMSE', got 'L1'"},
      {[](ZORVConfig& c) { c.early_stop_patience = -1; },
       "train.early_stop_patience must be >= 0, got -1"},
      {[](ZORVConfig& c) {
         // The threshold is examined only while residuals are saved, so the switch has to be on;
         // the accepted settings further down hold the same 0.0 with it off.
         c.save_residuals = true;
         c.residual_threshold = 0.0;
       },
       "output.residual_threshold (with save_residuals) must be positive and finite, got 0.0"},
      {[](ZORVConfig& c) {
         c.global_start_date = core::DateTime(2024, 3, 1);
         c.global_end_date = core::DateTime(2024, 1, 1);
       },
       "data.global_start_date 2024-03-01 00:00:00 is later than data.global_end_date "
       "2024-01-01 00:00:00; swap them, or set both to null to take the input's dates"},
      {[](ZORVConfig& c) {
         // The tile edge is measured against the larger edge of the block: 3 would hold the 2 of a
         // 4 x 2 block but not the 4.
         c.tiled_enabled = true;
         c.block_size = {4, 2};
         c.xy_tile_size = 3;
       },
       "tiled.xy_tile_size must be at least 4 (one block of 4 x 2 pixels), got 3"},
      // Sizes that leave a part of the model without weights.
      {[](ZORVConfig& c) { c.xy_n_levels = 0; },
       "train.xy_n_levels must be at least 1 (the spatial grid would store no weights), got 0"},
      {[](ZORVConfig& c) { c.xy_features_per_level = -2; },
       "train.xy_features_per_level must be at least 1 (the spatial grid would store no "
       "weights), got -2"},
      {[](ZORVConfig& c) { c.t_n_levels = 0; },
       "train.t_n_levels must be at least 1 (the temporal grid would store no weights), got 0"},
      {[](ZORVConfig& c) {
         // The latent mode trains the code and time line grids in place of the temporal grid, so
         // their keys are checked only after this switch. Without it the zero would pass.
         c.temporal_mode = "latent";
         c.t1d_n_levels = 0;
       },
       "train.t1d_n_levels must be at least 1 (the time line grid would store no weights), "
       "got 0"},
      {[](ZORVConfig& c) {
         c.temporal_mode = "latent";
         c.code_features_per_level = 0;
       },
       "train.code_features_per_level must be at least 1 (the code grid would store no "
       "weights), got 0"},
      {[](ZORVConfig& c) { c.decoder_hidden = 0; },
       "train.decoder_hidden must be at least 1 (the decoder would store no weights), got 0"},
      {[](ZORVConfig& c) { c.n_hidden_layers = -1; },
       "train.n_hidden_layers must be between 1 and 64, got -1"},
      {[](ZORVConfig& c) { c.n_hidden_layers = 0; },
       "train.n_hidden_layers must be between 1 and 64, got 0"},
      {[](ZORVConfig& c) { c.decoder_hidden = 5000; },
       "train.decoder_hidden must be between 1 and 4096, got 5000"},
      // Counts of the schedule.
      {[](ZORVConfig& c) { c.epochs = 0; }, "train.epochs must be at least 1, got 0"},
      {[](ZORVConfig& c) { c.batch_size = -4; }, "train.batch_size must be at least 1, got -4"},
      {[](ZORVConfig& c) { c.imp_refresh_epochs = 0; },
       "train.imp_refresh_epochs must be at least 1, got 0"},
      {[](ZORVConfig& c) { c.early_stop_warmup_epochs = -1; },
       "train.early_stop_warmup_epochs must be at least 0, got -1"},
      // Shares and weights: NaN and infinities fail the range as -1 does.
      {[&](ZORVConfig& c) { c.imp_alpha = nan; },
       "train.imp_alpha must be a finite number >= 0, got nan"},
      {[](ZORVConfig& c) { c.imp_alpha = -1.0; },
       "train.imp_alpha must be a finite number >= 0, got -1.0"},
      {[](ZORVConfig& c) { c.imp_warmup_frac = 1.5; },
       "train.imp_warmup_frac must be between 0.0 and 1.0, got 1.5"},
      {[&](ZORVConfig& c) { c.imp_warmup_frac = nan; },
       "train.imp_warmup_frac must be between 0.0 and 1.0, got nan"},
      {[&](ZORVConfig& c) { c.early_stop_min_delta_rel = nan; },
       "train.early_stop_min_delta_rel must be between 0.0 and 1.0, got nan"},
      {[](ZORVConfig& c) { c.early_stop_min_delta_rel = -1.0; },
       "train.early_stop_min_delta_rel must be between 0.0 and 1.0, got -1.0"},
      {[](ZORVConfig& c) { c.early_stop_ema_alpha = HUGE_VAL; },
       "train.early_stop_ema_alpha must be between 0.0 and 1.0, got inf"},
      {[](ZORVConfig& c) { c.spatial_scale = HUGE_VAL; },
       "train.spatial_scale must be a finite number of magnitude below 2147483520.0, got inf"},
      {[&](ZORVConfig& c) { c.spatial_scale = nan; },
       "train.spatial_scale must be a finite number of magnitude below 2147483520.0, got nan"},
      {[](ZORVConfig& c) { c.cords_norm_mode = 1; },
       "train.cords_norm_mode must be 3 (native training integration currently requires "
       "cords_norm_mode=3), got 1"},
      {[](ZORVConfig& c) { c.block_size = {0, 0}; },
       "train.block_size must hold two integers between 1 and 65536, got [0, 0]"},
      {[](ZORVConfig& c) { c.tile_overlap = -1; }, "tiled.overlap must be >= 0, got -1"},
      {[](ZORVConfig& c) { c.train_mode = "tcnn_cuda"; },
       "train.mode: train_mode 'tcnn_cuda' requires a separately built CUDA encoder environment "
       "(CUDA tensor library and tiny-cuda-nn bindings); this build has none."},
      // Grid keys, each within what the trainers build.
      {[](ZORVConfig& c) { c.xy_hash_size = -1; },
       "train.xy_hash_size must be between 0 and 31, got -1"},
      {[](ZORVConfig& c) { c.t_hash_size = 40; },
       "train.t_hash_size must be between 0 and 31, got 40"},
      {[](ZORVConfig& c) { c.xy_base_resolution = 0; },
       "train.xy_base_resolution must be at least 1, got 0"},
      {[](ZORVConfig& c) { c.t_per_level_scale = 0.0; },
       "train.t_per_level_scale must be a positive finite number, got 0.0"},
      {[&](ZORVConfig& c) { c.xy_per_level_scale = nan; },
       "train.xy_per_level_scale must be a positive finite number, got nan"},
      {[](ZORVConfig& c) { c.xy_n_levels = 200; },
       "train.xy_n_levels must be between 1 and 128, got 200"},
      {[](ZORVConfig& c) {
         c.temporal_mode = "latent";
         c.code_hash_size = -1;
       },
       "train.code_hash_size must be between 0 and 31, got -1"},
      // All five keys of a grid: its finest level must fit 32-bit vertices.
      {[](ZORVConfig& c) {
         // Level 0 has resolution 65536 and fits, but level 1 has 65536 * 65536 = 2^32 =
         // 4294967296, beyond 32-bit vertices. The five keys are set together because the finest
         // level is worked out only when the whole grid is described.
         c.xy_n_levels = 4;
         c.xy_features_per_level = 2;
         c.xy_hash_size = 19;
         c.xy_base_resolution = 65536;
         c.xy_per_level_scale = 65536.0;
       },
       "train.xy grid level 1 has an unsupported resolution (4294967296.0); check "
       "xy_base_resolution and xy_per_level_scale"},
  };
  for (const Case& c : cases) {
    ZORVConfig cfg;
    // Neither path exists, so opening the input before checking the settings would give a
    // missing-file error instead of the expected ValueError. The row's setter runs last and
    // changes a configuration that is otherwise complete.
    cfg.input_folder = "/nonexistent/input";
    cfg.output_model = "/nonexistent/out.zorv";
    c.set(cfg);
    expect_error<core::ValueError>([&] { compress_with(cfg, record); }, c.message);
  }
  EXPECT_EQ(calls, 0);

  // What the settings allow in other spellings passes.
  ZORVConfig fine;
  // The train mode and the loss type are accepted in any case, unlike mask_mode, where "Dynamic"
  // is refused above. No paths are set, since check_settings reads no file.
  fine.train_mode = "NATIVE_CPU";
  fine.train_loss_type = "mse";
  fine.residual_threshold = 0.0;  // not saved, not used
  // Equal start and end dates pass; only a start later than the end is refused.
  fine.global_start_date = fine.global_end_date = core::DateTime(2024, 1, 1);  // one day
  fine.disable_temporal = true;
  fine.t_n_levels = 0;  // no temporal grid trained
  fine.code_n_levels = 0;  // used by the latent mode only
  fine.t_hash_size = -1;  // nor are its other keys read
  fine.imp_warmup_frac = 1.0;  // the ends of a share are in it
  fine.early_stop_ema_alpha = 1.0;
  EXPECT_NO_THROW(detail::check_settings(fine));


  // A residual threshold list is one value, or one per band.
  ZORVConfig residuals;
  // This check is separate from check_settings because it needs the band count, which is known
  // only once the input has been opened. A list of one value fits whatever the band count is; a
  // longer one must match it.
  residuals.save_residuals = true;
  residuals.residual_threshold = core::Json::array({0.1, 0.2});
  EXPECT_NO_THROW(detail::check_band_settings(residuals, 2));
  expect_error<core::ValueError>(
      [&] { detail::check_band_settings(residuals, 3); },
      "output.residual_threshold has 2 values for 3 bands; give one value, or one per band");
  residuals.residual_threshold = core::Json::array({0.1});
  EXPECT_NO_THROW(detail::check_band_settings(residuals, 3));
  residuals.save_residuals = false;
  residuals.residual_threshold = core::Json::array({0.1, 0.2});
  EXPECT_NO_THROW(detail::check_band_settings(residuals, 3));  // not saved, not used

  // The options of a plan, refused before the input is opened.
  const struct {
    EstimateConfigOptions options;
    const char* message;
  } options[] = {
      {{.gpu_mem_gb = 0.0}, "gpu_mem_gb must be a positive number, got 0.0"},
      {{.block_size = core::Json::array({4, 0})}, "block_size must be at least 1, got [4, 0]"},
      {{.xy_tile_size = 2, .block_size = 4},
       "tiled.xy_tile_size must be at least 4 (one block of 4 x 4 pixels), got 2"},
  };
  for (const auto& o : options) {
    expect_error<core::ValueError>(
        [&] { estimate_config("/nonexistent/input", {}, o.options); }, o.message);
  }
  // A tile edge of 0 is not measured against the block; only an edge above 0 is.
  EXPECT_NO_THROW(check_estimate_options({.xy_tile_size = 0, .block_size = 4}));

}

// The frames a date window leaves out, by count and first and last date.
TEST(QuickpackRefusals, FramesOutsideTheDateWindow) {
  using core::DateTime;
  const std::vector<DateTime> dates{DateTime(2023, 12, 20), DateTime(2024, 1, 1),
                                    DateTime(2024, 1, 10, 12), DateTime(2024, 2, 1)};
  // A window end without a time means midnight, so the frame of 2024-01-10 12:00 lies after the
  // end 2024-01-10. With the start 2024-01-01 that leaves 3 of 4 outside, and with an open start 2
  // of 4. The time of day is printed only for a date that has one, and an open start is shown as
  // "the first frame".
  const struct {
    std::optional<DateTime> start, end;
    std::optional<std::string> line;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {DateTime(2023, 1, 1), DateTime(2025, 1, 1), std::nullopt},
      // Both ends are in the window.
      {DateTime(2023, 12, 20), DateTime(2024, 2, 1), std::nullopt},
      {DateTime(2024, 1, 1), DateTime(2024, 1, 10),
       "Note: 3 of 4 frames lie outside the date window 2024-01-01 .. 2024-01-10 (2023-12-20 to "
       "2024-02-01); every frame is stored with its own date: on this path the window sets the "
       "container's time span, not the frames read"},
      {std::nullopt, DateTime(2024, 1, 10),
       "Note: 2 of 4 frames lie outside the date window the first frame .. 2024-01-10 "
       "(2024-01-10 12:00:00 to 2024-02-01); every frame is stored with its own date: on this "
       "path the window sets the container's time span, not the frames read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::outside_window_line(c.start, c.end, dates), c.line);
  }
}

// Folders whose files cannot form one cube are refused, naming the file.
TEST(QuickpackRefusals, BadFolders) {
  testing::TempDir dir;
  // Makes one raster with the given options and moves it into the folder under a chosen name, so
  // that files of different shapes and dates can be put side by side.
  const auto frame = [&](const fs::path& folder, const std::string& name,
                         std::vector<std::string> args) {
    const fs::path tmp = dir / "tmp";
    args.insert(args.begin(), {"dated", tmp.string(), "--frames", "1", "--prefix", "x"});
    testing::make_fixture(args);
    fs::create_directories(folder);
    // The iterator's first entry is the wanted file only because the temporary folder holds a
    // single frame. It is removed afterwards, so the next call starts with an empty one.
    fs::rename(*fs::directory_iterator(tmp), folder / name);
    fs::remove_all(tmp);
  };
  const std::vector<std::string> base{"--size", "8x6", "--type", "UInt8"};
  // Returns the base options with the given name and value pairs applied: a name already present
  // gets the new value, another is appended. So --size 9x6 replaces 8x6, while --bands 2 is added
  // behind the base options.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
      const auto at = std::find(args.begin(), args.end(), extra[i]);
      if (at != args.end()) {
        *(at + 1) = extra[i + 1];
      } else {
        args.push_back(extra[i]);
        args.push_back(extra[i + 1]);
      }
    }
    return args;
  };
  struct Case {
    std::string folder;
    std::vector<std::string> second;  // options of the second file
    std::string second_name;
    std::string how;
    std::vector<std::string> first = {};  // options of the first file; empty: base
  };
  // The sizes in the messages are rows x columns, the reverse of the fixture option: 9x6 is
  // reported as 6 x 9. In each message the second file's property comes first and the reference
  // file's second.
  const std::vector<Case> cases{
      {"size", with({"--size", "9x6"}), "b_2020-01-02.tif", "6 x 9 pixels against 6 x 8"},
      {"bands", with({"--bands", "2"}), "b_2020-01-02.tif", "2 bands against 1"},
      {"type", with({"--type", "Float32"}), "b_2020-01-02.tif", "sample type float32 against uint8"},
      // The first file's nodata would mask every frame, the other value
      // trained as data.
      {"nodata", with({"--nodata", "7"}), "b_2020-01-02.tif", "nodata 7.0 against 0.0",
       with({"--nodata", "0"})},
      {"nodata_declared", with({"--nodata", "255"}), "b_2020-01-02.tif", "nodata 255.0 against none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir / c.folder;
    // The names and dates put this file first, which makes it the one the other is compared with
    // and sets the order of the two paths in the message.
    frame(folder, "a_2020-01-01.tif", c.first.empty() ? base : c.first);
    frame(folder, c.second_name, c.second);
    // The message holds resolved paths, so the expected text has to be built from the canonical
    // folder; a temporary directory reached through a symbolic link would otherwise not match.
    const fs::path real = fs::canonical(folder);
    const std::string message =
        (real / c.second_name).string() + " differs from " + (real / "a_2020-01-01.tif").string() +
        ": " + c.how + "; every file of a folder must have the same size, band count, sample "
        "type and nodata";
    expect_error<core::ValueError>([&] { quiet_estimate(folder); }, message);
    ZORVConfig cfg;
    cfg.input_folder = folder.string();
    cfg.output_model = (dir / "out.zorv").string();
    // Compressing a hand-made configuration must give the same message as planning. The stub
    // returns normally, so reaching it would raise no error and fail the expectation.
    expect_error<core::ValueError>(
        [&] { compress_with(cfg, [](const Json&) { return fs::path(); }); }, message);
    EXPECT_FALSE(fs::exists(dir / "out.zorv.parts"));
  }

  // An impossible date names its file; two files of one date are noted.
  const fs::path dates = dir / "dates";
  frame(dates, "a_2020-01-01.tif", base);
  frame(dates, "b_2020-01-01.tif", base);
  testing::CaptureStream out(std::cout);
  // Planning has to succeed here: two files of one date bring a warning among the probe's notes,
  // not a refusal.
  quiet_estimate(dates);
  const ProbeResult pr = probe(dates);
  EXPECT_EQ(pr.notes, (std::vector<std::string>{
                          "Warning: a_2020-01-01.tif and b_2020-01-01.tif have the same date "
                          "2020-01-01."}));
  frame(dates, "c_2020-02-30.tif", base);
  try {
    probe(dates);
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    // Only the beginning is compared, down to the opening bracket, so the wording of the reason
    // inside it is left free.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        (fs::canonical(dates) / "c_2020-02-30.tif").string() +
        ": the date in the file name is impossible ("))
        << e.what();
  }

  // A declared band count that is not the input's.
  ZORVConfig cfg = quiet_estimate(dated_folder());
  // The estimate describes an input of one band; changing the declared count afterwards makes the
  // configuration disagree with its own input, which compress must notice before it calls the
  // pipeline.
  cfg.n_bands = 3;
  expect_error<core::ValueError>(
      [&] { compress_with(cfg, [](const Json&) { return fs::path(); }); },
      "data.n_bands is 3 but " + *cfg.input_folder + " has 1 band");
}

// A run ends with its written size against the plan's, and a container
// larger than its raw cube with a warning naming what this run can change.
TEST(QuickpackCompress, ClosingLines) {
  const detail::InputCube cube{2, 12, 16, 1, "uint16"};  // 768 bytes
  // 2 x 12 x 16 x 1 = 384 samples of 2 bytes give 768. This is the threshold that the written
  // sizes 768 and 769 below lie on either side of.
  ASSERT_EQ(cube.raw_bytes(), 768U);
  const std::string warning =
      "Warning: the container (1 KB) is larger than the raw cube (1 KB: 2 x 12 x 16 x 1 uint16 "
      "samples): its models weigh more than the data. To write less, lower train.xy_n_levels, "
      "train.xy_base_resolution or train.xy_hash_size (every level stores features_per_level "
      "values for each of at most 2^hash_size cells; the t_ keys likewise) or "
      "train.decoder_hidden";
  // Kept apart from the warning because the advice on tiling, quantization and residuals is
  // inserted between the two when it applies.
  const std::string route =
      " (quickpack --save-config writes the configuration to edit, compress -c runs it), or "
      "keep an input this small as it is.";
  ZORVConfig plain;
  plain.quantization_bit = 8;
  // Turns on the three settings that add advice: tiling, more than 8 bits, and saved residuals.
  // The plain configuration uses none of them, so its warning names only the model sizes.
  ZORVConfig all;
  all.tiled_enabled = true;
  all.quantization_bit = 16;
  all.save_residuals = true;
  struct Case {
    const ZORVConfig* cfg;
    std::uintmax_t written;
    std::optional<double> planned_mb;
    std::vector<std::string> expected;
  };
  // A container as large as the raw cube brings no warning; one byte more does. The size line
  // appears only with a planned size: 0.0117 MB * 1024 is about 12 KB, 1572864 bytes are 1.50 MB,
  // and 2.5 prints as 2 MB because the tie is rounded to even.
  const std::vector<Case> cases{
      {&plain, 768, std::nullopt, {}},
      {&plain, 768, 0.0117, {"Container size: 1 KB written; the plan's ~12 KB counts only the quantized grids of one chunk"}},
      {&plain, 3 * 1048576 / 2, 2.5,
       {"Container size: 1.50 MB written; the plan's ~2 MB counts only the quantized grids of one chunk",
        "Warning: the container (1.50 MB) is larger than the raw cube (1 KB: 2 x 12 x 16 x 1 "
        "uint16 samples): its models weigh more than the data. To write less, lower "
        "train.xy_n_levels, train.xy_base_resolution or train.xy_hash_size (every level stores "
        "features_per_level values for each of at most 2^hash_size cells; the t_ keys likewise) "
        "or train.decoder_hidden" + route}},
      {&plain, 769, std::nullopt, {warning + route}},
      {&all, 769, std::nullopt,
       {warning +
        ", switch tiling off (tiled.enabled: false; every chunk stores a model of its own), set "
        "output.quantization_bit to 8, raise output.residual_threshold" + route}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::closing_lines(*c.cfg, c.written, cube, c.planned_mb), c.expected)
        << c.written;
  }
  // A sample type without a raster size gives no raw size to compare with.
  const detail::InputCube halves{2, 12, 16, 1, "float16"};
  EXPECT_EQ(halves.raw_bytes(), std::nullopt);
  // One MiB is far more than these few samples need, yet there is no warning, because without a
  // raw size there is nothing to compare.
  EXPECT_TRUE(detail::closing_lines(plain, 1 << 20, halves, std::nullopt).empty());

  // compress prints them after the pipeline wrote its container.
  testing::TempDir dir;
  ZORVConfig cfg = quiet_estimate(dated_folder());
  cfg.output_model = (dir / "out.zorv").string();
  const detail::EncodeTiledCall write = [&](const Json&) {
    // The stream is a temporary and is closed at the end of this statement, so all 2000 bytes are
    // on disk before the path is returned and the size is taken.
    std::ofstream(dir / "out.zorv", std::ios::binary) << std::string(2000, 'x');
    return dir / "out.zorv";
  };
  testing::CaptureStream out(std::cout);
  compress_with(cfg, write, 0.5);
  // The 2000 bytes round to 2 KB and the planned 0.5 MB is 512 KB. The folder holds the same
  // 768-byte cube as the one built above, so the warning can be taken from closing_lines; it is
  // the first line there because no planned size is passed.
  EXPECT_EQ(out.str(), "Container size: 2 KB written; the plan's ~512 KB counts only the quantized "
                           "grids of one chunk\n" +
                           detail::closing_lines(cfg, 2000, cube, std::nullopt).at(0) + "\n");
}

// Null stays "nothing" instead of becoming a default block, so the caller can tell an unset size
// from a chosen one. An empty list, by contrast, is an error like a list of three.
TEST(QuickpackBlockSize, Normalised) {
  using detail::_normalize_block_size;
  using Pair = std::array<std::int64_t, 2>;
  EXPECT_EQ(_normalize_block_size(nullptr), std::nullopt);
  EXPECT_EQ(_normalize_block_size(3), (Pair{3, 3}));
  EXPECT_EQ(_normalize_block_size(Json::array({3})), (Pair{3, 3}));
  EXPECT_EQ(_normalize_block_size(Json::array({2, 4})), (Pair{2, 4}));
  for (const Json& bad : {Json::array({1, 2, 3}), Json::array(), Json("x")}) {
    expect_error<core::ValueError>([&] { _normalize_block_size(bad); },
                                   "block_size must be an int or a 1-2 element sequence");
  }
}

// Covers how the estimate names its output and stores the paths, and what its options force.
TEST(EstimateConfig, OutputPathsModesAndReport) {
  const fs::path folder = dated_folder();
  testing::CaptureStream out(std::cout);
  const ZORVConfig cfg = estimate_config(folder);
  const std::string printed = out.str();
  // Without an output path the container goes inside the input folder and takes the folder's full
  // name, dot included. Estimating only chooses this path; the check below confirms that no file
  // appears there.
  EXPECT_EQ(cfg.output_model, (folder / "tiles.v2.zorv").string());
  EXPECT_EQ(cfg.input_folder, folder.string());
  EXPECT_EQ(cfg.dataset_mode, "standard");
  EXPECT_EQ(cfg.data_scale, 0.0001);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_FALSE(fs::exists(folder / "tiles.v2.zorv"));

  // The file of two dots keeps all before the last one.
  testing::TempDir dir;
  const fs::path file = dir / "a.b.tif";
  // Which of the two frames the iterator yields first does not matter, because the test uses only
  // the new file's name.
  fs::copy_file(*fs::directory_iterator(folder), file);
  EXPECT_EQ(quiet_estimate(file).output_model, (dir / "a.b.zorv").string());

  // A relative input is stored absolute; a relative output stays as given.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed for this one call and put
  // back straight after. The expected input path uses the canonical directory, since the relative
  // name is resolved against the real working directory.
  fs::current_path(dir.path());
  const ZORVConfig rel = quiet_estimate("a.b.tif", fs::path("x/out.zorv"));
  fs::current_path(cwd);
  EXPECT_EQ(rel.input_folder, (fs::canonical(dir.path()) / "a.b.tif").string());
  EXPECT_EQ(rel.output_model, "x/out.zorv");

  // An empty mode counts as not given and becomes "standard".
  EXPECT_EQ(quiet_estimate(folder, {}, {.dataset_mode = ""}).dataset_mode, "standard");
  // Giving a tile edge is enough to switch tiling on. The edge 8 holds the larger block edge 4, so
  // the option check lets it through.
  const ZORVConfig forced =
      quiet_estimate(folder, {}, {.xy_tile_size = 8, .block_size = Json::array({2, 4})});
  EXPECT_EQ(forced.block_size, (std::array<std::int64_t, 2>{2, 4}));
  EXPECT_EQ(forced.xy_tile_size, 8);
  EXPECT_EQ(forced.tiled_enabled, true);

  // "npy" is not a compound mode: a folder without GeoTIFFs fails in the probe.
  const fs::path npy = dir / "frames";
  fs::create_directories(npy);
  expect_error<core::FileNotFoundError>(
      [&] { quiet_estimate(npy, {}, {.dataset_mode = "npy"}); },
      "No .tif/.tiff files found in " + fs::canonical(npy).string());
}

TEST(EstimateConfig, CompoundSourcesKeepTheirModeAndOwnScales) {
  testing::TempDir dir;
  const fs::path granules = dir / "g";
  testing::make_fixture({"granules", granules.string(), "--l30", "1", "--s30", "0"});
  const ZORVConfig cfg = quiet_estimate(granules, {}, {.dataset_mode = "twinsat"});
  EXPECT_EQ(cfg.dataset_mode, "twinsat");
  // The scale is left null for this mode instead of getting the 0.0001 the plain folder receives,
  // because a single number would stand in for the scales the source brings itself.
  EXPECT_TRUE(cfg.data_scale.is_null());

  // A year-file mode without a layout fails in the source before planning.
  testing::CaptureStream out(std::cout);
  // The message repeats the mode in the caller's spelling. The empty capture checked after it
  // shows that the failure comes before any part of a report is printed.
  expect_error<core::ValueError>(
      [&] { estimate_config(granules, {}, {.dataset_mode = "HiGLASS"}); },
      "dataset_mode='HiGLASS' requires a 'layout' dict");
  EXPECT_EQ(out.str(), "");
}

TEST(Quickpack, DryRunPrintsTheReportOnly) {
  const fs::path folder = dated_folder();
  // The listing is taken before and after the call, so a container or a leftover file written into
  // the input folder by a dry run shows as a difference.
  std::vector<fs::path> before;
  for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path());
  testing::CaptureStream out(std::cout);
  EXPECT_EQ(quickpack(folder, {}, {.dry_run = true}), std::nullopt);
  // Builds the plan directly from the probe, without the additions quickpack makes for this
  // machine. The two reports are compared by outline because their lines on memory and time may
  // differ.
  const Plan plan = estimate_params(probe(folder));
  // The plan's report, with the sample's note on the valid range and the
  // CPU trainer's memory and time lines, which are this machine's.
  const std::string printed = out.str();
  EXPECT_EQ(testing::report_outline(printed), testing::report_outline(plan.report));
  EXPECT_NE(printed.find("\n  Note:    input_valid_range [0, 1] masks: "), std::string::npos)
      << printed;
  // This and the next check expect a machine without a WGPU adapter, where native_wgpu falls back
  // to the CPU trainer; with an adapter the report would have no such line.
  EXPECT_NE(printed.find("\n  GPU memory:      none used: the CPU trainer runs (native_wgpu "
                         "falls back to it: no WGPU adapter here)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("step time measured on this machine)"), std::string::npos) << printed;
  // The run's plan weighs a chunk's host memory against this machine's.
  EXPECT_NE(printed.find("\n  host memory:     0.1 GB per chunk  (slab 0.0, training arrays 0.0, "
                         "trainer 0.1; available "),
            std::string::npos)
      << printed;
  EXPECT_TRUE(printed.ends_with("\n\n(dry-run: not training)\n"));
  std::vector<fs::path> after;
  for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path());
  EXPECT_EQ(after, before);
}

// A run without the dry-run option, so it would really train if the memory check let it pass.
TEST(Quickpack, RefusesACubeNoTilingFitsInMemoryBeforeReadingIt) {
  // 16 x 12 pixels in 2 frames cannot be cut finer, and 16 MB holds no
  // chunk's training: refused before a chunk is read or a file written,
  // naming the flags that choose the chunks.
  const testing::TempDir out;
  // The reported free memory is 16 * 2^20 bytes, which prints as 0.02 GB; 85 % of it is about
  // 0.013 and prints as 0.01. The object has to stay alive during the call, since it stands in for
  // the machine's real figure.
  testing::ScopedMemory memory(std::int64_t{16} << 20);
  testing::CaptureStream quiet(std::cout);
  expect_error<core::ValueError>(
      [&] { quickpack(dated_folder(), out / "b.zorv", {}); },
      "not enough host memory: one chunk at xy_tile_size=-1, t_tile_size=-1 needs ~0.11 GB, "
      "more than the 0.01 GB available (85 % of 0.02 GB free); free memory, or choose smaller "
      "chunks with --xy-tile-size / --t-tile-size");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// Inside a memory cgroup the machine's free memory is not the process's: a
// 16 MiB limit refuses the run before anything is read, and says that the
// limit is what bounds it.
TEST(Quickpack, RefusesWhatTheMemoryCgroupCannotHold) {
  const testing::TempDir out;
  // The made-up system files get a directory of their own, so the check at the end that the output
  // directory is empty still means that the run wrote nothing.
  const testing::TempDir root;
  // The machine reports 64 GiB available, but the process's group /job may use 25165824 bytes and
  // already holds 4194304, which leaves 20971520, or 20 MiB. That is the smaller figure and prints
  // as 0.02 GB; 85 % of it, 17 MiB, also rounds to 0.02, so both numbers in the message look
  // alike.
  const testing::ScopedMemoryFiles cgroup(
      root.path(), {{"proc/meminfo", "MemAvailable:   67108864 kB\n"},
                    {"proc/self/cgroup", "0::/job\n"},
                    {"sys/fs/cgroup/job/memory.max", "25165824\n"},
                    {"sys/fs/cgroup/job/memory.current", "4194304\n"}});
  testing::CaptureStream quiet(std::cout);
  expect_error<core::ValueError>(
      [&] { quickpack(dated_folder(), out / "b.zorv", {}); },
      "not enough host memory: one chunk at xy_tile_size=-1, t_tile_size=-1 needs ~0.11 GB, "
      "more than the 0.02 GB available (85 % of 0.02 GB under the cgroup limit); free memory, or "
      "choose smaller chunks with --xy-tile-size / --t-tile-size");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

}  // namespace
}  // namespace zorvkit::encoder
