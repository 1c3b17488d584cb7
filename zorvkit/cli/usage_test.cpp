#include "zorvkit/cli/usage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "testing/cli_run.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/config.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/yaml.hpp"

namespace zorvkit::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;

// Every entry of `dir`, recursively: what a refused run must leave as it
// was.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  return names;
}

// A bad usage is status 2 with exactly one "error: " line, never a
// parser's own code; help for a missing command goes to standard error.
TEST(ExitStatus, BadUsageIsTwoWithOneLineNamingTheOption) {
  testing::TempDir dir;
  const std::string in = (dir / "nothing").string();
  const struct {
    std::vector<std::string> args;
    const char* err;  // the whole error output; "" for "starts with error: "
  } cases[] = {
      {{"--bogus"}, ""},
      {{"quickpack", in, "--bogus"}, ""},
      {{"quickpack", in, "-o"}, ""},
      {{"quickpack", in, "-o", "--dry-run"}, "error: -o needs a value\n"},
      {{"quickpack", in, "--output", "--save-config", "c.yaml"}, "error: --output needs a value\n"},
      {{"quickpack", in, "--save-config", "-h"}, "error: --save-config needs a value\n"},
      {{"quickpack", in, "--gpu-mem-gb", "0", "--dry-run"},
       "error: --gpu-mem-gb: must be a positive number, got 0\n"},
      {{"quickpack", in, "--gpu-mem-gb", "abc", "--dry-run"},
       "error: --gpu-mem-gb: must be a positive number, got abc\n"},
      {{"quickpack", in, "--block-size", "0", "--dry-run"},
       "error: --block-size: must be a positive integer, got 0\n"},
      {{"quickpack", in, "--block-size", "4", "0", "--dry-run"},
       "error: --block-size: must be a positive integer, got 0\n"},
      {{"quickpack", in, "--xy-tile-size", "x", "--dry-run"}, ""},
      // A second use is refused alike, also of an option of one or two
      // values, which the parser would join into one value.
      {{"quickpack", in, "--xy-tile-size", "8", "--xy-tile-size", "16", "--dry-run"},
       "error: --xy-tile-size: At Most 1 required but received 2\n"},
      {{"quickpack", in, "--block-size", "4", "--block-size", "8", "--save-config", "c.yaml"},
       "error: --block-size: At Most 1 required but received 2\n"},
      {{"quickpack", in, "--block-size=4", "--dry-run", "--block-size=8"},
       "error: --block-size: At Most 1 required but received 2\n"},
      {{"compress", "-c"}, ""},
      {{"tif2npy", in}, ""},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    const std::string shown = c.args.back();
    EXPECT_EQ(r.exit_code, kExitUsage) << shown << "\n" << r.err;
    if (*c.err != '\0') {
      EXPECT_EQ(r.err, c.err) << shown;
    } else {
      EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << shown << "\n" << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_FALSE(fs::exists("--dry-run"));
  EXPECT_FALSE(fs::exists("c.yaml"));

  const auto none = run_cli({});
  EXPECT_EQ(none.exit_code, kExitUsage);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("quickpack"), std::string::npos) << none.err;

  // A value that merely starts with a dash is still a value.
  const auto negative = run_cli({"quickpack", in, "--xy-tile-size", "-1", "--dry-run"});
  EXPECT_EQ(negative.exit_code, kExitFailure) << negative.err;
  const auto help = run_cli({"quickpack", "--help"});
  EXPECT_EQ(help.exit_code, kExitSuccess);
  EXPECT_EQ(help.err, "");
}

// Each setting that no run can use is refused before a pixel is read or a
// step trained, naming its key, and nothing is written: by `compress -c`
// from a configuration, by `quickpack` from its options (before the input
// is opened at all, so a missing input is not what it reports).
TEST(RefusedSettings, BeforeTheRunNamingTheKey) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "8x6"});
  const fs::path out = dir / "out" / "c.zorv";
  const struct {
    void (*set)(ZORVConfig&);
    const char* message;
  } configs[] = {
      {[](ZORVConfig& c) {
         c.save_residuals = true;
         c.residual_threshold = core::Json::array({0.1, 0.2});
       },
       "output.residual_threshold has 2 values for 1 band; give one value, or one per band"},
      {[](ZORVConfig& c) { c.xy_n_levels = 0; },
       "train.xy_n_levels must be at least 1 (the spatial grid would store no weights), got 0"},
      {[](ZORVConfig& c) { c.t_features_per_level = 0; },
       "train.t_features_per_level must be at least 1 (the temporal grid would store no "
       "weights), got 0"},
      {[](ZORVConfig& c) {
         c.tiled_enabled = true;
         c.block_size = {4, 4};
         c.xy_tile_size = 2;
       },
       "tiled.xy_tile_size must be at least 4 (one block of 4 x 4 pixels), got 2"},
  };
  const fs::path yaml = dir / "c.yaml";
  for (const auto& c : configs) {
    ZORVConfig cfg;
    cfg.input_folder = cube.string();
    cfg.output_model = out.string();
    c.set(cfg);
    core::write_file_atomically(yaml, core::yaml_dumps(cfg.to_dict()));
    const auto before = listing(dir.path());
    const auto r = run_cli({"compress", "-c", yaml.string()});
    EXPECT_EQ(r.exit_code, kExitFailure) << c.message;
    EXPECT_EQ(r.err, std::string("error: ") + c.message + "\n");
    EXPECT_EQ(r.out, "") << "nothing sampled: " << c.message;
    EXPECT_EQ(listing(dir.path()), before) << c.message;
  }

  const fs::path saved = dir / "saved.yaml";
  for (const std::string& input : {cube.string(), (dir / "missing").string()}) {
    const auto r = run_cli({"quickpack", input, "--block-size", "4", "--xy-tile-size", "2",
                            "--save-config", saved.string(), "--dry-run"});
    EXPECT_EQ(r.exit_code, kExitUsage) << input;
    EXPECT_EQ(r.err,
              "error: tiled.xy_tile_size must be at least 4 (one block of 4 x 4 pixels), got 2\n");
    EXPECT_EQ(r.out, "") << "no plan printed";
    EXPECT_FALSE(fs::exists(saved));
  }
}

// Configuration keys that need no pixel, refused as `compress -c` reads
// them, before the input is looked at (it does not exist, so a later check
// would report the missing input instead), NaN, infinities and overflowing
// numbers included, and nothing written.
TEST(RefusedSettings, ConfigurationKeysBeforeTheInput) {
  testing::TempDir dir;
  const fs::path yaml = dir / "c.yaml";
  const std::string paths = "paths:\n  input_path: " + (dir / "missing").string() +
                            "\n  output_model: " + (dir / "out" / "c.zorv").string() + "\n";
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"train:\n  epochs: 0\n", "train.epochs must be at least 1, got 0"},
      {"train:\n  epochs: 99999999999999999999\n",
       yaml.string() + ": integer '99999999999999999999' out of the 64-bit range at line 5, "
                       "column 11"},
      {"train:\n  batch_size: 0\n", "train.batch_size must be at least 1, got 0"},
      {"train:\n  n_hidden_layers: 0\n",
       "train.n_hidden_layers must be between 1 and 64, got 0"},
      {"train:\n  imp_refresh_epochs: 0\n", "train.imp_refresh_epochs must be at least 1, got 0"},
      {"train:\n  block_size: [0, 0]\n",
       "train.block_size must hold two integers between 1 and 65536, got [0, 0]"},
      {"train:\n  cords_norm_mode: 0\n",
       "train.cords_norm_mode must be 3 (native training integration currently requires "
       "cords_norm_mode=3), got 0"},
      {"train:\n  t_hash_size: -1\n", "train.t_hash_size must be between 0 and 31, got -1"},
      {"train:\n  xy_base_resolution: 0\n",
       "train.xy_base_resolution must be at least 1, got 0"},
      {"train:\n  xy_per_level_scale: .nan\n",
       "train.xy_per_level_scale must be a positive finite number, got nan"},
      {"train:\n  t_per_level_scale: .inf\n",
       "train.t_per_level_scale must be a positive finite number, got inf"},
      {"train:\n  spatial_scale: .nan\n",
       "train.spatial_scale must be a finite number of magnitude below 2147483520.0, got nan"},
      {"train:\n  spatial_scale: 1e300\n",
       "train.spatial_scale must be a finite number of magnitude below 2147483520.0, got 1e+300"},
      {"train:\n  lr_hash: 1e999\n", "train.lr_hash must be a positive finite number, got inf"},
      {"train:\n  imp_alpha: .nan\n", "train.imp_alpha must be a finite number >= 0, got nan"},
      {"train:\n  imp_warmup_frac: 1.5\n",
       "train.imp_warmup_frac must be between 0.0 and 1.0, got 1.5"},
      {"train:\n  early_stop_min_delta_rel: -1\n",
       "train.early_stop_min_delta_rel must be between 0.0 and 1.0, got -1.0"},
      {"train:\n  early_stop_ema_alpha: .nan\n",
       "train.early_stop_ema_alpha must be between 0.0 and 1.0, got nan"},
      {"train:\n  early_stop_warmup_epochs: -1\n",
       "train.early_stop_warmup_epochs must be at least 0, got -1"},
      {"train:\n  early_stop_patience: -1\n", "train.early_stop_patience must be >= 0, got -1"},
      {"train:\n  lr: .nan\n", "train.lr must be a positive finite number, got nan"},
      {"train:\n  mode: tcnn_cuda\n",
       "train.mode: train_mode 'tcnn_cuda' requires a separately built CUDA encoder environment "
       "(CUDA tensor library and tiny-cuda-nn bindings); this build has none."},
      {"tiled:\n  overlap: -1\n", "tiled.overlap must be >= 0, got -1"},
      {"tiled:\n  enabled: true\n  t_overlap: -2\n", "tiled.t_overlap must be >= 0, got -2"},
      {"output:\n  mask_mode: null\n",
       "output.mask_mode must be a string, got null (an empty value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(yaml, std::ios::trunc) << paths << c.text;
    const auto before = listing(dir.path());
    const auto r = run_cli({"compress", "-c", yaml.string()});
    EXPECT_EQ(r.exit_code, kExitFailure);
    EXPECT_EQ(r.err, std::string("error: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path()), before);
  }

  // Empty paths name the key, not a file system error; so does an output
  // that is a folder.
  const std::string folder = dir.path().string();
  for (const auto& [text, message] :
       {std::pair<std::string, std::string>{
            "paths:\n  input_path: ''\n  output_model: o.zorv\n",
            "paths.input_path is empty; set it to the input folder or file"},
        {"paths:\n  input_path: in\n  output_model: ''\n",
         "paths.output_model is empty; set it to the container to write"},
        {"paths:\n  input_path: in\n  output_model: " + folder + "\n",
         "paths.output_model " + folder +
             " is a folder; set it to the container file to write"}}) {
    std::ofstream(yaml, std::ios::trunc) << text;
    const auto r = run_cli({"compress", "-c", yaml.string()});
    EXPECT_EQ(r.exit_code, kExitFailure);
    EXPECT_EQ(r.err, std::string("error: ") + message + "\n");
  }
}

// An environment switch that is not understood is bad usage naming the
// variable, not a silent "off". (The plan reads the switch where it times
// the CPU trainer, as it does on a machine without a GPU adapter.)
TEST(ExitStatus, UnknownEnvironmentSwitchIsBadUsage) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "8x6"});
  const testing::ScopedEnv cap("ZORVKIT_NATIVE_WORKLOAD_CAP", "bogus");
  const auto r = run_cli({"quickpack", cube.string(), "--dry-run"});
  if (r.exit_code == kExitSuccess) GTEST_SKIP() << "the plan trains on a GPU here";
  EXPECT_EQ(r.exit_code, kExitUsage) << r.err;
  EXPECT_EQ(r.err,
            "error: ZORVKIT_NATIVE_WORKLOAD_CAP must be one of 1, true, yes, on (on) or 0, false, "
            "no, off (off), got 'bogus'\n");
}

// Every program checks the environment settings it may read at its start,
// whatever it was asked to do: a value not understood and a value out of
// range are the same refusal (status 2, one line naming the variable and
// what it accepts), before any input is looked at.
TEST(ExitStatus, BadEnvironmentSettingRefusedAtStartByEveryProgram) {
  testing::TempDir dir;
  const fs::path folder = dir / "empty";
  fs::create_directories(folder);
  const std::string out = (dir / "c.zorv").string();
  const std::vector<std::string> zorvkit_runs[] = {
      {"suggest", "8", "8", "2"},
      {"quickpack", (dir / "missing").string(), "--dry-run"},
  };
  const struct {
    const char* variable;
    const char* value;
    const char* accepts;
  } training[] = {
      {"ZORVKIT_NATIVE_BATCH_CAP", "abc", "a positive integer"},
      {"ZORVKIT_NATIVE_BATCH_CAP", "0", "a positive integer"},
      {"ZORVKIT_NATIVE_BATCH_CAP", "-5", "a positive integer"},
      {"ZORVKIT_NATIVE_BATCH_CAP", "99999999999999999999", "a positive integer"},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "nan", "a number in (0, 1]"},
      {"ZORVKIT_NATIVE_BATCH_MAX", "1.5", "a positive integer"},
      {"ZORVKIT_NATIVE_WORKLOAD_CAP", "bogus",
       "one of 1, true, yes, on (on) or 0, false, no, off (off)"},
      {"ZORVKIT_NATIVE_STREAM_BUFFERS", "1", "an integer of at least 2"},
      {"ZORVKIT_NATIVE_STREAM_BUFFERS", "abc", "an integer of at least 2"},
      {"ZORVKIT_NATIVE_STREAM_PREP_THREADS", "0", "a positive integer"},
      {"ZORVKIT_NATIVE_PREP_THREADS", "x", "a positive integer"},
      {"ZORVKIT_NATIVE_QUALITY_BATCH_MAX", "0", "a positive integer"},
      {"ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME", "-1", "a positive integer"},
      {"ZORVKIT_STREAM_THRESHOLD_GB", "lots", "a finite number of at least 0"},
      {"ZORVKIT_STREAM_THRESHOLD_GB", "inf", "a finite number of at least 0"},
      {"ZORVKIT_IMPORTANCE_EXTRA_FRAC", "nan", "a finite number of at least 0"},
      {"ZORVKIT_IMPORTANCE_EXTRA_FRAC", "-1", "a finite number of at least 0"},
      {"ZORVKIT_CUDA_STREAM_TARGET_DTYPE", "float64",
       "one of float16, f16, half (half targets) or float32, f32, off, 0 (32-bit targets)"},
      {"ZORVKIT_NATIVE_RESIDENT_POOL_FRACTION", "2", "a number in (0, 1]"},
      {"ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "-1", "a finite number of at least 0"},
      {"ZORVKIT_NATIVE_PERSISTENT_MAX_MB", "nan", "a finite number of at least 0"},
      {"ZORVKIT_NATIVE_RESIDENT_POOL", "maybe",
       "one of 1, true, yes, on (on) or 0, false, no, off (off)"},
      {"ZORVKIT_NATIVE_STREAM_FP16_MIRROR", "atuo",
       "one of auto, 1, true, yes, on (always), 0, false, no, off (never)"},
      {"ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "0", "a finite number above 0"},
      {"ZORVKIT_NATIVE_FUSED_GATHER", "2", "one of 1, true, yes, on (on) or 0, false, no, off (off)"},
      {"ZORVKIT_WGPU_STREAM_ASYNC", "sync",
       "one of 1, true, yes, on (on) or 0, false, no, off (off)"},
      {"ZORVKIT_RESIDUAL_NATIVE", "x", "one of 1, true, yes, on (on) or 0, false, no, off (off)"},
      {"ZORVKIT_RESIDUAL_FAST_PATH", "x",
       "one of 1, true, yes, on (on) or 0, false, no, off (off)"},
  };
  for (const auto& c : training) {
    const testing::ScopedEnv env(c.variable, std::string(c.value));
    const std::string expected =
        std::string("error: ") + c.variable + " must be " + c.accepts + ", got '" + c.value + "'\n";
    for (const auto& args : zorvkit_runs) {
      const auto r = run_cli(args);
      EXPECT_EQ(r.exit_code, kExitUsage) << c.variable << " " << args.front();
      EXPECT_EQ(r.err, expected) << args.front();
      EXPECT_EQ(r.out, "") << c.variable << " " << args.front();
    }
    const auto cube = testing::run_program(ZORV_COMPRESS_CUBE_EXE, {folder.string(), out});
    EXPECT_EQ(cube.exit_code, kExitUsage) << c.variable;
    EXPECT_EQ(cube.err, expected) << "compress_cube";
  }
  EXPECT_FALSE(fs::exists(out));
#ifdef ZORV_VIEWER_EXE
  // Refused before the viewer looks for a display.
  for (const char* name : {"ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", "ZORVKIT_VIEWER_WGPU_SLOTS"}) {
    for (const char* value : {"0", "-1", "abc"}) {
      const testing::ScopedEnv env(name, std::string(value));
      const auto r = testing::run_program(ZORV_VIEWER_EXE, {});
      EXPECT_EQ(r.exit_code, kExitUsage) << name << "=" << value;
      EXPECT_EQ(r.err, std::string("error: ") + name + " must be a positive integer, got '" +
                           value + "'\n");
    }
  }
#endif
}

// Each kind of number check refuses NaN, an overflow and a fraction where
// an integer is needed, naming the option, with status 2 and no output.
TEST(ExitStatus, NumberOptionsRefuseNanOverflowAndFractions) {
  testing::TempDir dir;
  const fs::path folder = dir / "empty";
  fs::create_directories(folder);
  const std::string in = (dir / "nothing").string();
  const std::string out = (dir / "c.zorv").string();
  const struct {
    const char* program;  // nullptr: zorvkit in-process
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {nullptr, {"quickpack", in, "--t-tile-size", "99999999999999999999", "--dry-run"},
       "error: --t-tile-size: must be an integer, got 99999999999999999999\n"},
      {nullptr, {"quickpack", in, "--xy-tile-size", "1.5", "--dry-run"},
       "error: --xy-tile-size: must be an integer, got 1.5\n"},
      {nullptr, {"quickpack", in, "--block-size", "99999999999999999999", "--dry-run"},
       "error: --block-size: must be a positive integer, got 99999999999999999999\n"},
      {nullptr, {"quickpack", in, "--gpu-mem-gb", "nan", "--dry-run"},
       "error: --gpu-mem-gb: must be a positive number, got nan\n"},
      {nullptr, {"quickpack", in, "--gpu-mem-gb", "inf", "--dry-run"},
       "error: --gpu-mem-gb: must be a positive number, got inf\n"},
      {nullptr, {"suggest", "1.5", "800", "50"}, "error: W must be a positive integer, got 1.5\n"},
      {nullptr, {"suggest", "1e30", "800", "50"}, "error: W must be a positive integer, got 1e30\n"},
      {nullptr, {"suggest", "8", "8", "99999999999999999999"},
       "error: T: '99999999999999999999' is out of the 64-bit integer range\n"},
      {nullptr, {"suggest", "8", "8", "2", "--levels", "2.5"},
       "error: --levels must be a positive integer, got 2.5\n"},
      {ZORV_COMPRESS_CUBE_EXE, {folder.string(), out, "--epochs", "0"},
       "error: --epochs: must be an integer from 1 to 2147483647, got 0\n"},
      {ZORV_COMPRESS_CUBE_EXE, {folder.string(), out, "--epochs", "99999999999"},
       "error: --epochs: must be an integer from 1 to 2147483647, got 99999999999\n"},
      {ZORV_COMPRESS_CUBE_EXE, {folder.string(), out, "--batch-size", "1.5"},
       "error: --batch-size: must be an integer from 1 to 2147483647, got 1.5\n"},
      {ZORV_COMPRESS_CUBE_EXE, {folder.string(), out, "--threshold", "nan"},
       "error: --threshold: must be a finite number of at least 0, got nan\n"},
      {ZORV_COMPRESS_CUBE_EXE, {folder.string(), out, "--threshold", "-1"},
       "error: --threshold: must be a finite number of at least 0, got -1\n"},
      {ZORV_SERVER_EXE, {"--threads", "99999999999999999999"},
       "error: --threads: must be an integer, got 99999999999999999999\n"},
      {ZORV_SERVER_EXE, {"--port", "4294967297"},
       "error: --port: must be an integer from -2147483648 to 2147483647, got 4294967297\n"},
      {ZORV_SERVER_EXE, {"--max-body-bytes", "1.5"},
       "error: --max-body-bytes: must be an integer, got 1.5\n"},
      {ZORV_SERVER_EXE, {"--header-timeout", "nan"},
       "error: --header-timeout: must be a finite number, got nan\n"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args[c.args.size() - 1];
    const testing::ProgramResult r = c.program ? testing::run_program(c.program, c.args) : [&] {
      const auto cli = run_cli(c.args);
      return testing::ProgramResult{cli.exit_code, cli.out, cli.err};
    }();
    EXPECT_EQ(r.exit_code, kExitUsage) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_FALSE(fs::exists(out));
}

// What CLI11 stores is the value the reader read, for an integer of any
// width or container (CLI11's own conversion would read "010" as octal and
// refuse "08" in its own words), and a real number rounded once: this text
// lies just above the midpoint between 1 and the next double, and a reading
// through long double lands on the midpoint and rounds down to 1.
TEST(OptionReader, StoresTheValueTheTextSpells) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;  // none: refused
  } cases[] = {
      {"010", 10},           {"08", 8},           {"020000", 20000},     {"+5", 5},
      {"-0", 0},             {"0x10", std::nullopt}, {"1_000", std::nullopt},
      {"1e3", std::nullopt}, {"0o7", std::nullopt},  {"0b1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* name : {"--narrow", "--wide", "--maybe", "--list"}) {
      CLI::App app;
      int narrow = -1;
      std::int64_t wide = -1;
      std::optional<std::int64_t> maybe;
      std::vector<std::int64_t> list;
      app.add_option("--narrow", narrow)
          ->transform(integer_check({std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}));
      app.add_option("--wide", wide)->transform(integer_check());
      app.add_option("--maybe", maybe)->transform(integer_check());
      app.add_option("--list", list)->expected(1, 2)->transform(integer_check());
      std::vector<std::string> args{"prog", name, c.text};
      if (std::string_view(name) == "--list") args = {"prog", name, "3", c.text};
      std::vector<const char*> argv;
      for (const std::string& a : args) argv.push_back(a.c_str());
      std::string refusal;
      try {
        app.parse(static_cast<int>(argv.size()), argv.data());
      } catch (const CLI::ParseError& e) {
        refusal = e.what();
      }
      if (!c.value) {
        const std::string range =
            std::string_view(name) == "--narrow" ? "an integer from -2147483648 to 2147483647"
                                                 : "an integer";
        EXPECT_EQ(refusal, std::string(name) + ": must be " + range + ", got " + c.text);
        continue;
      }
      EXPECT_EQ(refusal, "") << name;
      const std::string_view n = name;
      const std::int64_t stored = n == "--narrow" ? narrow
                                  : n == "--wide" ? wide
                                  : n == "--maybe" ? maybe.value_or(-1)
                                                   : (list.size() == 2 ? list[1] : -1);
      EXPECT_EQ(stored, *c.value) << name;
      if (n == "--list") {
        EXPECT_EQ(list.front(), 3);
      }
    }
  }

  constexpr double kAboveOne = 1.0000000000000002;  // 1 + 2^-52
  for (const auto& [text, value] :
       {std::pair<std::string, double>{
            "1.0000000000000001110231494954629083427022351315827108919620513916015625",
            kAboveOne},
        {"0.1", 0.1},
        {"-0", -0.0},
        {"1e3", 1000.0},
        {"010.5", 10.5}}) {
    CLI::App app;
    double real = 0;
    std::optional<double> maybe;
    app.add_option("--real", real)->transform(number_check());
    app.add_option("--maybe", maybe)->transform(positive_number_check());
    const std::string positive = value > 0 ? text : "1";
    std::vector<const char*> argv{"prog", "--real", text.c_str(), "--maybe", positive.c_str()};
    app.parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(real, value) << text;
    EXPECT_EQ(std::signbit(real), std::signbit(value)) << text;
    EXPECT_EQ(maybe, value > 0 ? value : 1.0) << text;
  }
}

// Each program reads an integer option's text as the reader does: a text
// that spells a decimal number in the option's range does what the plain
// spelling does (quickpack saves it, suggest reports it, the server and
// compress_cube go on to the same next step); any other is refused with the
// reader's one line, status 2, never the command-line library's text.
TEST(OptionTexts, EveryProgramTakesTheDecimalNumberTheTextSpells) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "40x36"});
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const fs::path saved = dir / "saved.yaml";
  using Run = std::function<testing::ProgramResult(const std::string&)>;
  using Refusal = std::function<std::string(const std::string&)>;
  const auto in_process = [](const std::vector<std::string>& args) {
    const auto r = run_cli(args);
    return testing::ProgramResult{r.exit_code, r.out, r.err};
  };
  // The option reader's line: "error: NAME: must be WHAT, got TEXT".
  const auto reader_line = [](std::string name, std::string accepts) -> Refusal {
    return [=](const std::string& text) {
      return "error: " + name + ": must be " + accepts + ", got " + text + "\n";
    };
  };
  const struct {
    const char* program;
    std::int64_t low;  // the option's lowest value
    Refusal refusal;
    Run run;
  } programs[] = {
      {"quickpack --xy-tile-size", std::numeric_limits<std::int64_t>::min(),
       reader_line("--xy-tile-size", "an integer"),
       [&](const std::string& text) {
         fs::remove(saved);
         auto r = in_process({"quickpack", cube.string(), "--xy-tile-size", text,
                              "--save-config", saved.string(), "--dry-run"});
         // The plan as saved is what the text was taken for.
         r.out = fs::exists(saved) ? testing::read_file(saved) : std::string();
         return r;
       }},
      // suggest keeps its arguments as text: a text that is no number at
      // all is refused as such, a number that is no count as no count.
      {"suggest --levels", 1,
       [](const std::string& text) {
         if (text == "1e3" || text == "-0") {
           return "error: --levels must be a positive integer, got " + text + "\n";
         }
         return "error: --levels: '" + text + "' is not a number\n";
       },
       [&](const std::string& text) {
         return in_process({"suggest", "640", "480", "20", "--levels", text});
       }},
      {"compress_cube --epochs", 1, reader_line("--epochs", "an integer from 1 to 2147483647"),
       [&](const std::string& text) {
         return testing::run_program(ZORV_COMPRESS_CUBE_EXE,
                                     {empty.string(), (dir / "c.zorv").string(), "--epochs", text});
       }},
      // --threads 0 stops the server after its options are read.
      {"zorvkit-server --max-body-bytes", std::numeric_limits<std::int64_t>::min(),
       reader_line("--max-body-bytes", "an integer"),
       [&](const std::string& text) {
         return testing::run_program(ZORV_SERVER_EXE,
                                     {"--max-body-bytes", text, "--threads", "0"});
       }},
  };
  const struct {
    const char* text;
    std::optional<std::int64_t> value;  // none: no integer
  } texts[] = {
      {"010", 10},           {"08", 8},           {"+5", 5},
      {"-0", 0},             {"0x10", std::nullopt}, {"1_000", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& p : programs) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(p.program) + " " + t.text);
      const testing::ProgramResult r = p.run(t.text);
      if (t.value && *t.value >= p.low) {
        const testing::ProgramResult plain = p.run(std::to_string(*t.value));
        EXPECT_EQ(r.exit_code, plain.exit_code) << r.err;
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
        continue;
      }
      EXPECT_EQ(r.exit_code, kExitUsage);
      EXPECT_EQ(r.err, p.refusal(t.text));
    }
  }
  // Saved as the text spells it, not as octal.
  ASSERT_EQ(run_cli({"quickpack", cube.string(), "--xy-tile-size", "010", "--save-config",
                     saved.string(), "--dry-run"})
                .exit_code,
            kExitSuccess);
  EXPECT_EQ(ZORVConfig::from_yaml(saved).xy_tile_size, 10);
}

// The server listens on the port its text spells: "0" + P names P, which
// another socket holds, so the start fails naming P. (P is one with an 8 or
// a 9 in it: an octal reading would refuse the text, never listen.)
TEST(OptionTexts, ServerListensOnThePortTheTextSpells) {
  int fd = -1;
  std::string port;
  for (int attempt = 0; attempt < 64 && port.empty(); ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string p = std::to_string(ntohs(addr.sin_port));
    if (p.find_first_of("89") != std::string::npos && ::listen(fd, 1) == 0) {
      port = p;
    } else {
      ::close(fd);
    }
  }
  ASSERT_FALSE(port.empty()) << "no free port with an 8 or a 9";
  const auto r = testing::run_program(ZORV_SERVER_EXE, {"--port", "0" + port});
  ::close(fd);
  EXPECT_EQ(r.exit_code, kExitFailure) << r.err;
  EXPECT_EQ(r.err, "error: cannot listen on 127.0.0.1:" + port + ": address already in use\n");
}

// A program as its tests run it: in-process `zorvkit` with a subcommand, or
// a built program as a child.
using ProgramRun = std::function<testing::ProgramResult(const std::vector<std::string>&)>;

ProgramRun zorvkit_command(const std::string& command) {
  return [command](const std::vector<std::string>& args) {
    std::vector<std::string> all{command};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_cli(all);
    return testing::ProgramResult{r.exit_code, r.out, r.err};
  };
}

ProgramRun child(const char* program) {
  return [program](const std::vector<std::string>& args) { return testing::run_program(program, args); };
}

// What a program's help lists: each option by its long name and each
// positional by its name, in order, with its type (CLI11's INT and UINT
// for integers, "INT:INTEGER" with the integer reader), and the
// subcommands.
struct HelpListing {
  struct Entry {
    std::string name;
    std::string type;
    bool positional;
  };
  std::vector<Entry> entries;
  std::vector<std::string> subcommands;
};

HelpListing help_listing(const std::string& help) {
  HelpListing listing;
  std::string section;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == ':' && line[0] != ' ') {
      section = line;
      continue;
    }
    // Entries start at two blanks; deeper lines continue a description.
    if (line.size() < 3 || line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
    std::istringstream words(line);
    std::string names, type;
    words >> names >> type;
    if (section == "Subcommands:") {
      listing.subcommands.push_back(names);
    } else if (section == "Positionals:" || section == "Options:") {
      // "-o,--output": the long name.
      const std::size_t comma = names.rfind(',');
      listing.entries.push_back(
          {comma == std::string::npos ? names : names.substr(comma + 1), type, section == "Positionals:"});
    }
  }
  return listing;
}

bool integer_type(const std::string& type) {
  return std::regex_search(type, std::regex("^U?INT([:=]|$)"));
}

// Every integer option and positional of every program, as the programs'
// own help lists them, reads "010" as 10 and "08" as 8: a run with either
// text does exactly what the plain spelling does (the saved plan, the
// report, the refusal that stops the run after its options are read). An
// integer option left to the command-line library's own conversion would
// read "010" as octal 8 and refuse "08"; a program or subcommand this test
// has no run for fails it.
TEST(OptionTexts, EveryIntegerOptionOfEveryProgramReadsLeadingZerosAsDecimal) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  // More frames and pixels than 10, so that 8 and 10 tile it differently.
  testing::make_fixture({"dated", cube.string(), "--frames", "12", "--size", "40x36"});
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const fs::path saved = dir / "saved.yaml";
  // Stops the server once its options are read, whatever they are.
  const testing::ScopedEnv no_keys("ZORVKIT_API_KEYS", std::string(","));
  struct Program {
    std::string label;
    ProgramRun run;
    std::vector<std::string> positionals;  // a value for each, in order
    std::vector<std::string> tail;         // after the option
    int status;                            // of a run with plain values
  };
  std::vector<Program> programs{
      {"zorvkit quickpack",
       [&](const std::vector<std::string>& args) {
         fs::remove(saved);
         auto r = zorvkit_command("quickpack")(args);
         // The plan as saved is what the text was taken for (the printed
         // plan holds figures measured at each run).
         r.out = fs::exists(saved) ? testing::read_file(saved) : std::string();
         return r;
       },
       {cube.string()}, {"--save-config", saved.string(), "--dry-run"}, kExitSuccess},
      {"zorvkit suggest", zorvkit_command("suggest"), {"640", "480", "20"}, {}, kExitSuccess},
      {"zorvkit-server", child(ZORV_SERVER_EXE), {}, {}, kExitUsage},
      {"compress_cube", child(ZORV_COMPRESS_CUBE_EXE), {empty.string(), (dir / "c.zorv").string()}, {},
       kExitFailure},
      {"read_back", child(ZORV_READ_BACK_EXE), {(dir / "c.zorv").string(), cube.string()}, {}, kExitFailure},
#ifdef ZORV_VIEWER_EXE
      {"zorvkit-viewer", child(ZORV_VIEWER_EXE), {}, {}, kExitFailure},
#endif
  };
  // Every subcommand of `zorvkit` is a program of its own here.
  std::vector<std::pair<std::string, std::string>> helps;
  for (const std::string& command : help_listing(run_cli({"--help"}).out).subcommands) {
    helps.emplace_back("zorvkit " + command, run_cli({command, "--help"}).out);
  }
  for (const Program& p : programs) {
    if (p.label.rfind("zorvkit ", 0) != 0) helps.emplace_back(p.label, p.run({"--help"}).out);
  }
  std::set<std::string> seen;
  for (const auto& listed : helps) {
    const std::string& label = listed.first;
    const HelpListing listing = help_listing(listed.second);
    ASSERT_FALSE(listing.entries.empty()) << label << " lists no option:\n" << listed.second;
    std::size_t position = 0;
    for (const HelpListing::Entry& entry : listing.entries) {
      const std::size_t at = entry.positional ? position++ : std::string::npos;
      if (!integer_type(entry.type)) continue;
      const std::string option = label + " " + entry.name;
      SCOPED_TRACE(option);
      seen.insert(option);
      const auto p = std::find_if(programs.begin(), programs.end(), [&](const Program& q) { return q.label == label; });
      if (p == programs.end()) {
        ADD_FAILURE() << "no run of " << label << " in this test";
        continue;
      }
      const auto run = [&](const std::string& text) {
        std::vector<std::string> args = p->positionals;
        if (entry.positional) {
          args.at(at) = text;
        } else {
          args.insert(args.end(), {entry.name, text});
        }
        args.insert(args.end(), p->tail.begin(), p->tail.end());
        return p->run(args);
      };
      for (const auto& [text, plain] : {std::pair<std::string, std::string>{"010", "10"}, {"08", "8"}}) {
        const testing::ProgramResult expected = run(plain);
        EXPECT_EQ(expected.exit_code, p->status) << plain << "\n" << expected.err;
        const testing::ProgramResult r = run(text);
        EXPECT_EQ(r.exit_code, expected.exit_code) << text << "\n" << r.err;
        EXPECT_EQ(r.out, expected.out) << text;
        EXPECT_EQ(r.err, expected.err) << text;
      }
    }
  }
  // The listing is read right: these are among what it found.
  for (const char* option : {"zorvkit quickpack --t-tile-size", "zorvkit quickpack --block-size",
                             "zorvkit suggest T", "zorvkit suggest --levels", "zorvkit-server --port",
                             "zorvkit-server --answer-budget-bytes", "compress_cube --batch-size"}) {
    EXPECT_TRUE(seen.contains(option)) << option;
  }
}

// An option written with an empty value ("--name=", as "--name=$N" gives
// with N unset) is refused by every program with one line naming it and
// status 2; it never takes the next word as its value.
TEST(OptionTexts, EmptyValueIsRefusedByEveryProgramNamingTheOption) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "8x6"});
  const fs::path saved = dir / "c.yaml";
  const std::string out = (dir / "c.zorv").string();
  const struct {
    ProgramRun run;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {zorvkit_command("quickpack"),
       {"--xy-tile-size=", "12", cube.string(), "--save-config", saved.string(), "--dry-run"},
       "error: --xy-tile-size needs a value, got an empty one\n"},
      {zorvkit_command("quickpack"), {cube.string(), "--xy-tile-size=", "--save-config", saved.string()},
       "error: --xy-tile-size needs a value, got an empty one\n"},
      {zorvkit_command("quickpack"), {cube.string(), "--output=", out, "--dry-run"},
       "error: --output needs a value, got an empty one\n"},
      {zorvkit_command("quickpack"), {cube.string(), "--save-config", saved.string(), "--dry-run="},
       "error: --dry-run got an empty value\n"},
      {zorvkit_command("suggest"), {"--levels=", "6", "800", "600", "50"},
       "error: --levels needs a value, got an empty one\n"},
      {zorvkit_command("compress"), {"--config=", saved.string()}, "error: --config needs a value, got an empty one\n"},
      {zorvkit_command("tif2npy"), {cube.string(), (dir / "npy").string(), "--overwrite="},
       "error: --overwrite got an empty value\n"},
      {child(ZORV_CLI_EXE), {"--version="}, "error: --version got an empty value\n"},
      {child(ZORV_SERVER_EXE), {"--port=", "8080"}, "error: --port needs a value, got an empty one\n"},
      {child(ZORV_SERVER_EXE), {"--host=", "--port", "0"}, "error: --host needs a value, got an empty one\n"},
      {child(ZORV_SERVER_EXE), {"--allowed-root=", dir.path().string()},
       "error: --allowed-root needs a value, got an empty one\n"},
      {child(ZORV_COMPRESS_CUBE_EXE), {"--epochs=", "5", cube.string(), out},
       "error: --epochs needs a value, got an empty one\n"},
      {child(ZORV_READ_BACK_EXE), {out, cube.string(), "--help="}, "error: --help got an empty value\n"},
#ifdef ZORV_VIEWER_EXE
      {child(ZORV_VIEWER_EXE), {"--version="}, "error: --version got an empty value\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::ProgramResult r = c.run(c.args);
    EXPECT_EQ(r.exit_code, kExitUsage) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir / "npy"));
}

}  // namespace
}  // namespace zorvkit::cli
