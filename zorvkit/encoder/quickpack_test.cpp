#include "zorvkit/encoder/quickpack.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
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
  cfg.quantization_bit = std::nullopt;
  cfg.train_mode = std::nullopt;
  return cfg;
}

// A dated GeoTIFF folder of 2 frames of 16 x 12, made once per program.
const fs::path& dated_folder() {
  static const testing::TempDir dir;
  static const fs::path folder = [] {
    const fs::path f = dir / "tiles.v2";
    testing::make_fixture({"dated", f.string(), "--frames", "2", "--size", "16x12"});
    return f;
  }();
  return folder;
}

ZORVConfig quiet_estimate(const fs::path& input, const std::optional<fs::path>& output = {},
                          const EstimateConfigOptions& options = {}) {
  testing::CaptureStream quiet(std::cout);
  return estimate_config(input, output, options);
}

TEST(QuickpackOverride, OnlySetSettingsAndTheTwoRates) {
  EXPECT_EQ(tiled_params_override(bare_config()),
            (Json{{"lr_hash", 0.005}, {"batch_size", 524288}}));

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
  EXPECT_EQ(full.begin().key(), kTiledParamKeys.front());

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
  ZORVConfig batch = bare_config();
  batch.batch_size = 4096;
  EXPECT_EQ(tiled_params_override(batch)["batch_size"], 4096);
}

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
  std::vector<std::string> names;
  for (const auto& [key, value] : kw.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "input_path", "output_path", "xy_tile_size", "t_tile_size", "overlap",
                       "t_overlap", "block_size", "params_override", "only_tiles",
                       "quantization_bit", "mask_mode", "save_residuals", "residual_threshold",
                       "cords_norm_mode", "data_scale", "valid_range", "global_start_date",
                       "global_end_date", "dataset_mode", "layout", "bake_preview",
                       "prefetch_chunks"}));
  EXPECT_EQ(kw["xy_tile_size"], -1);
  EXPECT_EQ(kw["t_tile_size"], -1);
  EXPECT_EQ(kw["t_overlap"], 0);
  EXPECT_EQ(kw["overlap"], 4);
  EXPECT_EQ(kw["block_size"], Json::array({2, 3}));
  EXPECT_EQ(kw["global_start_date"], "2024-01-01 00:00:00");
  EXPECT_EQ(kw["global_end_date"], nullptr);
  EXPECT_EQ(kw["output_path"], "out/a.zorv");

  cfg.tiled_enabled = true;
  cfg.xy_tile_size = std::nullopt;
  const Json on = encode_tiled_kwargs(cfg);
  EXPECT_EQ(on["xy_tile_size"], nullptr);  // the pipeline refuses it by type
  EXPECT_EQ(on["t_tile_size"], 50);
  EXPECT_EQ(on["t_overlap"], 3);
}

TEST(QuickpackKeywords, ThePipelineReadsThem) {
  ZORVConfig cfg = ZORVConfig::from_dict(core::json_loads(testing::read_file(
      testing::testdata_dir() / "encoder" / "plan_2000x2000x100_config.json")));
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

  cfg.tiled_enabled = true;
  cfg.xy_tile_size = std::nullopt;
  expect_error<core::TypeError>(
      [&] { tiled::EncodeTiledOptions::from_kwargs(encode_tiled_kwargs(cfg)); },
      "xy_tile_size must be int, not NoneType");
}

TEST(QuickpackLayout, HiglassLayoutsAndMessages) {
  using detail::_resolve_compound_layout;
  const auto layout = [](double lai, double fpar) {
    return Json{{"variables", Json::array({Json{{"name", "LAI"}, {"subdir", "LAI/h18v04"}, {"scale", lai}},
                                           Json{{"name", "FPAR"}, {"subdir", "FPAR/h18v04"}, {"scale", fpar}}})},
                {"bands_per_file", 73},
                {"step_days", 5}};
  };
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
    EXPECT_EQ(got.value_or(Json()), c.expected) << c.mode;
  }
  ZORVConfig cfg;
  cfg.dataset_mode = "higlass";
  cfg.tile_name = "h18v04";
  cfg.data_scale = Json::array({0.1});
  expect_error<core::ValueError>([&] { _resolve_compound_layout(cfg); },
                                 "HiGLASS data_scale requires [LAI scale, FPAR scale]");
  cfg.tile_name = "";
  expect_error<core::ValueError>([&] { _resolve_compound_layout(cfg); },
                                 "dataset_mode='higlass' requires data.tile_name or data.layout");
  cfg.layout = Json{{"variables", Json::array()}};
  EXPECT_EQ(_resolve_compound_layout(cfg), cfg.layout);  // tile name not read
  EXPECT_EQ(encode_tiled_kwargs(cfg)["layout"], cfg.layout);
  EXPECT_EQ(encode_tiled_kwargs(cfg)["dataset_mode"], "higlass");
}

TEST(QuickpackCompress, CallsThePipelineOnceWithItsKeywords) {
  std::vector<Json> calls;
  const detail::EncodeTiledCall record = [&](const Json& kw) {
    calls.push_back(kw);
    return fs::path("/abs/out.zorv");
  };
  ZORVConfig cfg;
  expect_error<core::ValueError>([&] { compress_with(cfg, record); }, "paths.input_path is not set");
  cfg.input_folder = "in";
  expect_error<core::ValueError>([&] { compress_with(cfg, record); },
                                 "paths.output_model is not set");
  EXPECT_TRUE(calls.empty());
  cfg.output_model = "out.zorv";
  EXPECT_EQ(compress_with(cfg, record), "/abs/out.zorv");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0], encode_tiled_kwargs(cfg));
  EXPECT_EQ(calls[0]["params_override"]["quantization_bit"], 8);
}

TEST(QuickpackValidRange, SampledBeforeTrainingWithTheRunsScale) {
  testing::TempDir dir;
  const auto folder = [&](const std::string& name, std::vector<std::string> args) {
    const fs::path f = dir / name;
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
    testing::CaptureStream out(std::cout);
    compress_with(cfg, record);
    return out.str();
  };

  ZORVConfig cfg = quiet_estimate(kelvin);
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
    EXPECT_EQ(message.rfind(prefix, 0), 0U) << message;
    EXPECT_TRUE(message.ends_with(suffix)) << message;
  }
  EXPECT_EQ(calls, 0);

  const std::string warned = run(small);
  EXPECT_EQ(warned.rfind("Warning: input_valid_range [0, 1] masks ", 0), 0U) << warned;
  EXPECT_TRUE(warned.ends_with("); they are stored as nodata.\n")) << warned;
  EXPECT_NE(warned.find(" of the sampled pixels of " + small.string() + " (data_scale 1.0, sampled values 0."),
            std::string::npos) << warned;
  EXPECT_EQ(run(reflect), "");
  EXPECT_EQ(calls, 2);

  // Without a range nothing is read: a missing input is the pipeline's
  // business.
  cfg.input_folder = (dir / "missing").string();
  cfg.input_valid_range = nullptr;
  EXPECT_EQ(compress_with(cfg, record), "/abs/out.zorv");
  cfg.input_valid_range = Json::array({0, 1});
  expect_error<core::FileNotFoundError>([&] { compress_with(cfg, record); });
}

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

TEST(EstimateConfig, OutputPathsModesAndReport) {
  const fs::path folder = dated_folder();
  testing::CaptureStream out(std::cout);
  const ZORVConfig cfg = estimate_config(folder);
  const std::string printed = out.str();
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
  fs::copy_file(*fs::directory_iterator(folder), file);
  EXPECT_EQ(quiet_estimate(file).output_model, (dir / "a.b.zorv").string());

  // A relative input is stored absolute; a relative output stays as given.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const ZORVConfig rel = quiet_estimate("a.b.tif", fs::path("x/out.zorv"));
  fs::current_path(cwd);
  EXPECT_EQ(rel.input_folder, (fs::canonical(dir.path()) / "a.b.tif").string());
  EXPECT_EQ(rel.output_model, "x/out.zorv");

  EXPECT_EQ(quiet_estimate(folder, {}, {.dataset_mode = ""}).dataset_mode, "standard");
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
  EXPECT_TRUE(cfg.data_scale.is_null());

  // A year-file mode without a layout fails in the source before planning.
  testing::CaptureStream out(std::cout);
  expect_error<core::ValueError>(
      [&] { estimate_config(granules, {}, {.dataset_mode = "HiGLASS"}); },
      "dataset_mode='HiGLASS' requires a 'layout' dict");
  EXPECT_EQ(out.str(), "");
}

TEST(Quickpack, DryRunPrintsTheReportOnly) {
  const fs::path folder = dated_folder();
  std::vector<fs::path> before;
  for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path());
  testing::CaptureStream out(std::cout);
  EXPECT_EQ(quickpack(folder, {}, {.dry_run = true}), std::nullopt);
  const Plan plan = estimate_params(probe(folder));
  EXPECT_EQ(out.str(), plan.report + "\n\n(dry-run: not training)\n");
  std::vector<fs::path> after;
  for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace zorvkit::encoder
