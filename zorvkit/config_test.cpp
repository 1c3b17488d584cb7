/*
 * Checks the configuration reader through real files: YAML text goes into a temporary folder, is
 * read by ZORVConfig::from_yaml, and the result is compared field by field or against an expected
 * error. Two tests also send a configuration through to_dict and back, so reading and writing must
 * stay inverse. The error tables hold the wording as well as the exception class, so rewording a
 * message means changing them too.
 */
#include "zorvkit/config.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/yaml.hpp"
#include "zorvkit/utils/sensor_templates.hpp"

namespace zorvkit {
namespace {

using core::Json;
using testing::expect_error;
using testing::TempDir;

// Every call overwrites the same c.yaml, so one folder can serve a whole table of cases, each
// seeing only its own text.
ZORVConfig from_text(const TempDir& dir, const std::string& text) {
  const auto path = dir / "c.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before from_yaml opens it.
  std::ofstream(path) << text;
  return ZORVConfig::from_yaml(path);
}

TEST(ZORVConfig, GoldenPlanConfigurationSavesAndReadsBack) {
  const Json plan_dict =
      core::json_loads(testing::read_file(testing::testdata_dir() / "encoder" /
                                          "plan_2000x2000x100_config.json"));
  const ZORVConfig cfg = ZORVConfig::from_dict(plan_dict);
  EXPECT_EQ(cfg.input_folder, "/data/tile_a");
  EXPECT_EQ(cfg.train_mode, "native_wgpu");
  EXPECT_EQ(cfg.global_start_date, core::DateTime(2024, 1, 1));
  EXPECT_EQ(cfg.tiled_enabled, false);
  EXPECT_EQ(cfg.tile_overlap, 0);
  EXPECT_EQ(cfg.block_size, (std::array<std::int64_t, 2>{1, 1}));

  // The text must equal the stored file exactly, so a change of key order, quoting or number
  // format in the output fails here even when the values still agree.
  const std::string text = core::yaml_dumps(cfg.to_dict());
  EXPECT_EQ(text, testing::read_file(testing::testdata_dir() / "config" /
                                     "plan_2000x2000x100_config.yaml"));
  TempDir dir;
  // Equality of the whole object also covers the fields not checked one by one above.
  EXPECT_EQ(from_text(dir, text), cfg);
}

TEST(ZORVConfig, KindsAndKeysAreChecked) {
  // The texts rely on how plain YAML values are typed: yes stays the string 'yes', 0418 becomes
  // the integer 418, and an empty value counts as null. A section given under both of its
  // spellings is refused even when both are empty.
  const struct {
    const char* text;
    // True expects core::TypeError, for a value of the wrong kind; false expects core::ValueError,
    // for an unknown key, a clash of two keys or a value that breaks a rule.
    bool type_error;
    const char* message;
  } cases[] = {
      {"train:\n  epochs: 30.5\n", true, "train.epochs must be an integer, got float 30.5"},
      {"tiled:\n  enabled: yes\n", true, "tiled.enabled must be true or false, got str 'yes'"},
      {"data:\n  tile_name: 0418\n", true, "data.tile_name must be a string, got int 418"},
      {"train: [1]\n", true, "train must be a mapping, got list"},
      {"train:\n  lr: true\n", true, "train.lr must be a number, got bool True"},
      {"train:\n  block_size: [1, 2, 3]\n", true,
       "train.block_size must be a list of two integers, got list"},
      {"output:\n  mask_mode: null\n", true,
       "output.mask_mode must be a string, got null (an empty value)"},
      {"output:\n  mask_mode:\n", true,
       "output.mask_mode must be a string, got null (an empty value)"},
      {"trian:\n  epochs: 3\n", false, "unknown configuration key 'trian'"},
      {"train:\n  epoch: 3\n", false, "unknown configuration key 'train.epoch'"},
      {"data:\n  input_valid_range: [1, 0]\n", false,
       "data.input_valid_range must be null or [low, high] with low <= high, got [1, 0]"},
      {"training: {}\ntrain: {}\n", false,
       "configuration has both 'train' and 'training'; keep one"},
      {"paths:\n  input_folder: a\n  input_path: b\n", false,
       "paths has both 'input_path' and 'input_folder'; keep one"},
      {"data:\n  global_start_date: 2024-01-01T00:00:00Z\n", false,
       "data.global_start_date: Invalid isoformat string: '2024-01-01T00:00:00Z'"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.type_error) {
      expect_error<core::TypeError>([&] { from_text(dir, c.text); }, c.message);
    } else {
      expect_error<core::ValueError>([&] { from_text(dir, c.text); }, c.message);
    }
  }
  // These messages begin with the file's path, so it is built here from the same name that
  // from_text writes.
  const auto path = (dir / "c.yaml").string();
  expect_error<core::ValueError>([&] { from_text(dir, "train:\n  epochs: 3\n  epochs: 4\n"); },
                                 path + ": duplicate key 'epochs' at line 3, column 3");
  // A file that is not a mapping of sections is named.
  for (const char* text : {"- train\n- data\n", "3\n"}) {
    // The first character tells the two texts apart: "- train" parses as a list, "3" as an int.
    expect_error<core::TypeError>(
        [&] { from_text(dir, text); },
        path + ": a configuration is a mapping of sections (project, paths, data, train, output, "
               "tiled), got " + (text[0] == '-' ? "list" : "int"));
  }
}

// An integer key reads its text as the options and the environment
// settings do: in decimal, a leading zero included; another notation is no
// integer, so the key refuses it rather than take another number.
TEST(ZORVConfig, IntegerKeysMeanTheirDecimalText) {
  // "010" must give 10, not the octal 8, and "08" must not fail for having no octal reading. 1e3
  // is refused although its value is whole, because it arrives as the float 1000.0.
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
    const char* message;  // with no value
  } cases[] = {
      {"010", 10, ""},
      {"08", 8, ""},
      {"+5", 5, ""},
      {"-0", 0, ""},
      {"0x10", std::nullopt, "tiled.xy_tile_size must be an integer, got str '0x10'"},
      {"0o7", std::nullopt, "tiled.xy_tile_size must be an integer, got str '0o7'"},
      {"1_000", std::nullopt, "tiled.xy_tile_size must be an integer, got str '1_000'"},
      {"1e3", std::nullopt, "tiled.xy_tile_size must be an integer, got float 1000.0"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string("tiled:\n  xy_tile_size: ") + c.text + "\n";
    if (c.value) {
      EXPECT_EQ(from_text(dir, text).xy_tile_size, c.value);
    } else {
      expect_error<core::TypeError>([&] { from_text(dir, text); }, c.message);
    }
  }
}

TEST(ZORVConfig, DefaultsDatesAndRealFields) {
  TempDir dir;
  // A section with no content and a wholly empty file both mean the defaults, not an error.
  EXPECT_EQ(from_text(dir, "train:\n"), ZORVConfig{});
  EXPECT_EQ(from_text(dir, ""), ZORVConfig{});
  // Leaving mode out keeps its default, whereas the explicit null further down clears it to
  // nullopt.
  EXPECT_EQ(from_text(dir, "project:\n  name: x\n").train_mode, "native_wgpu");

  // One date is bare and the other quoted with a time; both forms must be accepted.
  const ZORVConfig cfg = from_text(dir,
                                   "data:\n"
                                   "  global_start_date: 2024-01-01\n"
                                   "  global_end_date: '2024-03-01 12:30:00'\n"
                                   "  data_scale: [1, 0.5]\n"
                                   "train:\n"
                                   "  lr: 2\n"
                                   "  mode: null\n");
  EXPECT_EQ(cfg.global_start_date, core::DateTime(2024, 1, 1));
  EXPECT_EQ(cfg.global_end_date, core::DateTime(2024, 3, 1, 12, 30));
  EXPECT_EQ(cfg.lr, 2.0);
  EXPECT_EQ(cfg.train_mode, std::nullopt);
  // A midnight date is written back without its time, while 12:30 keeps it. lr was given as 2 but
  // comes out as a float, whereas data_scale keeps the integer 1 as it was written.
  const Json dict = cfg.to_dict();
  EXPECT_EQ(dict["data"]["global_start_date"], "2024-01-01");
  EXPECT_EQ(dict["data"]["global_end_date"], "2024-03-01 12:30:00");
  EXPECT_TRUE(dict["train"]["lr"].is_number_float());
  EXPECT_TRUE(dict["data"]["data_scale"][0].is_number_integer());
  EXPECT_EQ(ZORVConfig::from_dict(dict), cfg);
}

TEST(ZORVConfig, StarterTemplateReads) {
  TempDir dir;
  // The inner block limits the capture of std::cout to the generating call.
  const auto path = (dir / "landsat.yaml").string();
  {
    testing::CaptureStream quiet(std::cout);
    utils::generate_config_template("landsat", path);
  }
  const ZORVConfig cfg = ZORVConfig::from_yaml(path);
  EXPECT_EQ(cfg.input_folder, "./data/tiffs");
  EXPECT_EQ(cfg.epochs, 20);
  EXPECT_EQ(cfg.ref_t_for_deformation, -1.0);
  EXPECT_EQ(cfg.n_bands, 7);
  EXPECT_EQ(cfg.input_valid_range, Json::array({0, 10}));
  EXPECT_EQ(cfg.global_end_date, core::DateTime(2024, 12, 31));
}

}  // namespace
}  // namespace zorvkit
