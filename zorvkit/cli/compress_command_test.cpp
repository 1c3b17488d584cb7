// `zorvkit compress -c` and `zorvkit quickpack` refusing, before anything
// is trained, a residual threshold no stored step can hold, a band float32
// cannot span (the table of magnitudes the runs hold is in
// compress_command_slow_test.cpp) and a frame-array folder whose transform
// gives no finite grid.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/cli_run.hpp"
#include "testing/fixtures.hpp"
#include "testing/magnitude_cubes.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/config.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/yaml.hpp"

namespace zorvkit::cli {
namespace {

namespace fs = std::filesystem;

TEST(CompressCommand, ThresholdBelowTheFinestResidualStepIsRefusedBeforeTraining) {
  testing::ScopedEnv cap("ZORVKIT_NATIVE_WORKLOAD_CAP", "on");
  testing::TempDir dir;
  const fs::path folder = dir / "tiny";
  testing::write_magnitude_folder(folder, 1e-30, "Float32");
  const testing::MagnitudeRun row =
      testing::compress_magnitude_folder(testing::magnitude_config(dir.path()), folder, true, 1e-39);
  EXPECT_EQ(row.run.exit_code, 1);
  const std::string error =
      "error: band B1 breaks the residual threshold 1e-39: the residual track stores a value in "
      "steps no finer than 1.17549e-38 (the smallest normal float32), half of which may remain; " +
      (folder / "cube.zorv").string() + " was not written\n";
  EXPECT_TRUE(row.run.err.ends_with(error)) << row.run.err;
  EXPECT_EQ(row.run.err.find("error:"), row.run.err.rfind("error:"));
  EXPECT_EQ(row.run.out.find("Native Training Start"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "cube.zorv"));
}

// A frame-array folder's metadata.json may hold NaN or an infinity (the text
// form reads them, and a number past a double's range as an infinity), or
// finite terms whose grid ends past a double's range: each is refused as a
// GeoTIFF's geotransform is, naming the file, with status 1 and nothing
// written, instead of a meta.json holding NaN or an infinite corner.
TEST(CompressCommand, FrameArrayTransformsThatGiveNoFiniteGridAreRefused) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  testing::TempDir dir;
  const fs::path folder = dir / "npy", config = dir / "c.yaml", out = dir / "out.zorv";
  testing::make_fixture({"npy", folder.string(), "--frames", "3", "--size", "16x16", "--type", "Float32"});
  ZORVConfig cfg;
  cfg.input_folder = folder.string();
  cfg.output_model = out.string();
  cfg.dataset_mode = "npy";
  cfg.save_residuals = true;
  cfg.residual_threshold = 0.5;
  // A run that is not refused trains the tiny model, briefly.
  cfg.train_mode = "native_cpu";
  cfg.epochs = 1;
  cfg.batch_size = 128;
  cfg.bake_preview = false;
  core::Json settings = cfg.to_dict();
  const core::Json tiny = testing::tiny_config();
  for (const auto& [key, value] : tiny.items()) {
    if (settings["train"].contains(key) && key != "block_size") settings["train"][key] = value;
  }
  core::write_file_atomically(config, core::yaml_dumps(settings));
  const fs::path metadata = folder / "metadata.json";
  const core::Json written = core::json_loads(testing::read_file(metadata));
  const auto listing = [&] {
    std::vector<fs::path> paths(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator{});
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::string label = "error: " + fs::canonical(metadata).string() + ": the transform ";
  const struct {
    std::vector<double> terms;
    std::string error;  // after the label
  } cases[] = {
      {{0.1, 0.0, std::nan(""), 0.0, -0.1, 50.0},
       "[0.1, 0.0, nan, 0.0, -0.1, 50.0] gives no finite grid; every term of a transform must be finite\n"},
      {{kInf, 0.0, 10.0, 0.0, -0.1, 50.0},
       "[inf, 0.0, 10.0, 0.0, -0.1, 50.0] gives no finite grid; every term of a transform must be finite\n"},
      {{1e308, 0.0, 10.0, 0.0, -0.1, 50.0},
       "[1e+308, 0.0, 10.0, 0.0, -0.1, 50.0] gives no finite grid: pixel corner (16, 0) lies at (inf, 50.0); "
       "the terms must leave every corner of the raster finite\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    core::Json edited = written;
    edited["transform"] = c.terms;
    core::write_file_atomically(metadata, core::json_dumps(edited, {.indent = 2}));
    const std::vector<fs::path> before = listing();
    const testing::CliResult r = testing::run_cli({"compress", "-c", config.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, label + c.error);
    EXPECT_EQ(listing(), before);
  }
}

// A band float32 cannot span, from finite samples or from two infinities
// the slabs hold as float32's largest values, stops quickpack and compress
// before training, with residuals or without: one error names the band, its
// range and the sample behind it, and the folder keeps only its inputs.
TEST(CompressCommand, ABandFloat32CannotSpanStopsEveryRunBeforeTraining) {
  testing::ScopedEnv cap("ZORVKIT_NATIVE_WORKLOAD_CAP", "on");
  testing::TempDir dir;
  const core::Json config = testing::magnitude_config(dir.path());
  const std::string wide =
      ", wider than float32 can hold: its width is beyond float32's largest value (3.40282e+38), so every "
      "value would decode as NaN; likely cause: ";
  struct Case {
    const char* name;  // also the folder's
    const char* low;   // at frame 2, row 5, column 6
    const char* high;  // at frame 1, row 2, column 3
    std::string spans;
    std::string sample;  // the one at frame 1, as the error names it
    std::string more;    // what the error says of the other
    std::string residual_error;  // what a run with residuals says before the cause; empty: the width
  };
  const std::vector<Case> cases{
      {"finite", "-3e38", "3e38", "-3e+38 to 3e+38", "a sample of 3e+38", "", ""},
      {"infinities", "-inf", "inf", "-3.40282e+38 to 3.40282e+38", "an infinity (held as 3.40282e+38)",
       " and 1 more in the band",
       "band B1 breaks the residual threshold 0.5: a valid value would decode inf off; likely cause: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    // Samples beyond half precision (up to 1e6) make the slabs single
    // precision, which holds an infinity as 3.4e38 (a half slab, as 65504).
    testing::make_fixture({"dated", folder.string(), "--frames", "3", "--size", "8x6", "--type", "Float32",
                           "--range", "0", "1e6", "--no-patch", "--sample-at", "1,2,3,0", "--sample", c.high,
                           "--sample-at", "2,5,6,0", "--sample", c.low});
    const std::string cause = c.sample + " in " + (folder / "frame_D20240117_.tif").string() +
                              " (frame 1, row 2, column 3)" + c.more;
    const std::string width_error = "band B1 spans " + c.spans + wide + cause;
    struct Run {
      const char* name;
      std::function<testing::CliResult()> run;
      fs::path output;
      std::string error;
    };
    const std::vector<Run> runs{
        {"quickpack", [&] { return testing::run_cli({"quickpack", folder.string()}); },
         folder / (std::string(c.name) + ".zorv"), width_error},
        {"compress", [&] { return testing::compress_magnitude_folder(config, folder, false, 0.5).run; },
         folder / "cube.zorv", width_error},
        {"compress with residuals",
         [&] { return testing::compress_magnitude_folder(config, folder, true, 0.5).run; }, folder / "cube.zorv",
         c.residual_error.empty() ? width_error : c.residual_error + cause},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(r.name);
      const testing::CliResult got = r.run();
      EXPECT_EQ(got.exit_code, 1);
      const std::string error = "error: " + r.error + "; " + r.output.string() + " was not written\n";
      EXPECT_TRUE(got.err.ends_with(error)) << got.err;
      EXPECT_EQ(got.err.find("error:"), got.err.rfind("error:"));
      EXPECT_EQ(got.out.find("Native Training Start"), std::string::npos);
      for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        EXPECT_TRUE(name.extension() == ".tif" || name == "c.yaml") << name;
      }
    }
  }
}

}  // namespace
}  // namespace zorvkit::cli
