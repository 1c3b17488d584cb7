/*
 * Tests the sensor table and the configuration writer through their visible results: table values,
 * the parsed file, its raw text and the line sent to standard output. Tests that expect a file go
 * through write_template, which runs the generator under capture and loads the file back, so one
 * call yields both the document and the message. Value kinds and key order are judged by
 * scalar_kind and keys, while unit comments need the raw text because parsing drops them.
 */
#include "zorvkit/utils/sensor_templates.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "testing/capture.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/yaml.hpp"

namespace zorvkit::utils {
namespace {

using testing::CaptureStream;
using testing::TempDir;

// How a YAML 1.1 reader types a scalar: quoted scalars are text; plain ones
// are resolved as booleans, integers, floats, dates or text.
std::string scalar_kind(const YAML::Node& node) {
  // yaml-cpp gives a quoted scalar the tag "!", and this check has to come first: the quoted
  // 2024-01-01 would otherwise match kDate and be reported as a date.
  if (node.Tag() == "!") return "text";
  const std::string& v = node.Scalar();
  static const std::regex kBool("true|false|yes|no|on|off|True|False|TRUE|FALSE");
  static const std::regex kInt("[-+]?[0-9]+");
  // A decimal point is required, so 0.01 is a float while 1e-2 matches no pattern and counts as
  // text, and -1 is an int where -1.0 is a float.
  static const std::regex kFloat(R"([-+]?([0-9]*\.[0-9]+|[0-9]+\.[0-9]*)([eE][-+]?[0-9]+)?)");
  static const std::regex kDate(R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*)");
  if (std::regex_match(v, kBool)) return "bool";
  if (std::regex_match(v, kInt)) return "int";
  if (std::regex_match(v, kFloat)) return "float";
  if (std::regex_match(v, kDate)) return "date";
  return "text";
}

// yaml-cpp iterates a map in document order, so comparing the result with a vector checks the
// order of the keys as well as their presence.
std::vector<std::string> keys(const YAML::Node& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) out.push_back(entry.first.as<std::string>());
  return out;
}

struct Written {
  YAML::Node doc;
  std::string printed;
};

// The capture covers the generator call and is still alive when its text is read into the result.
// LoadFile throws when the file is missing or is not valid YAML, so a caller's checks run only on
// a file that parsed.
Written write_template(const std::string& sensor, const std::string& path) {
  CaptureStream out(std::cout);
  generate_config_template(sensor, path);
  return {YAML::LoadFile(path), out.str()};
}

TEST(SensorConfigs, Table) {
  const struct {
    const char* key;
    int n_bands;
    const char* first_band;
    const char* last_band;
    int resolution;
  } expected[] = {
      {"sentinel2", 10, "B02", "B12", 10},
      {"landsat", 7, "B1", "B7", 30},
      {"modis", 7, "B1", "B7", 500},
      {"higlass", 1, "LAI", "LAI", 500},
  };
  // Fatal, because the loop indexes expected with the table's positions and a longer table would
  // read past its end.
  ASSERT_EQ(SENSOR_CONFIGS.size(), std::size(expected));
  for (std::size_t i = 0; i < SENSOR_CONFIGS.size(); ++i) {
    const SensorEntry& entry = SENSOR_CONFIGS[i];
    EXPECT_EQ(entry.key, expected[i].key);
    EXPECT_EQ(entry.config.n_bands, expected[i].n_bands);
    // Also fatal: n_bands is stored apart from the span, and a mismatch ends the test before
    // front() and back() are called on it.
    ASSERT_EQ(entry.config.bands.size(), static_cast<std::size_t>(entry.config.n_bands));
    EXPECT_EQ(entry.config.bands.front(), expected[i].first_band);
    EXPECT_EQ(entry.config.bands.back(), expected[i].last_band);
    EXPECT_EQ(entry.config.resolution, expected[i].resolution);
  }
}

TEST(GenerateConfigTemplate, EverySensorParsesBackWithItsTypes) {
  TempDir dir;
  for (const SensorEntry& entry : SENSOR_CONFIGS) {
    const std::string path = (dir / (std::string(entry.key) + ".yaml")).string();
    const Written w = write_template(std::string(entry.key), path);
    EXPECT_EQ(w.printed, "Config template saved to " + path + "\n");
    const YAML::Node& doc = w.doc;
    EXPECT_EQ(keys(doc),
              (std::vector<std::string>{"project", "paths", "data", "training", "output"}));

    // The order of the entries is part of the check. A kind is what a reader would infer, so the
    // two dates listed as text have to be quoted in the file, and ref_t_for_deformation has to
    // keep its decimal point.
    const struct {
      const char* section;
      std::vector<std::pair<std::string, std::string>> entries;  // key, kind
    } layout[] = {
        {"project", {{"name", "text"}, {"description", "text"}}},
        {"paths", {{"input_folder", "text"}, {"output_model", "text"}}},
        {"data",
         {{"dataset_mode", "text"}, {"n_bands", "int"}, {"global_start_date", "text"},
          {"global_end_date", "text"}, {"data_scale", "float"}, {"input_valid_range", "list"},
          {"input_p99_removal", "bool"}}},
        {"training",
         {{"epochs", "int"}, {"lr", "float"}, {"use_log", "bool"}, {"cords_norm_mode", "int"},
          {"force_zero_training", "bool"}, {"train_dtype", "text"},
          {"train_loss_type", "text"}, {"xy_hash_size", "int"},
          {"xy_base_resolution", "int"}, {"xy_n_levels", "int"},
          {"xy_per_level_scale", "float"}, {"xy_features_per_level", "int"},
          {"t_hash_size", "int"}, {"t_base_resolution", "int"}, {"t_n_levels", "int"},
          {"t_per_level_scale", "float"}, {"t_features_per_level", "int"},
          {"spatial_scale", "float"}, {"decoder_hidden", "int"}, {"n_hidden_layers", "int"},
          {"enable_deformation", "bool"}, {"ref_t_for_deformation", "float"}}},
        {"output",
         {{"quantization_bit", "int"}, {"mask_mode", "text"}, {"out_dtype", "text"},
          {"save_residuals", "bool"}, {"residual_threshold", "float"}}},
    };
    for (const auto& section : layout) {
      const YAML::Node node = doc[section.section];
      std::vector<std::string> expected_keys;
      for (const auto& [key, kind] : section.entries) {
        expected_keys.push_back(key);
        const std::string got = node[key].IsSequence() ? "list" : scalar_kind(node[key]);
        EXPECT_EQ(got, kind) << section.section << "." << key;
      }
      EXPECT_EQ(keys(node), expected_keys) << section.section;
    }

    EXPECT_EQ(doc["data"]["n_bands"].as<int>(), entry.config.n_bands);
    EXPECT_EQ(doc["data"]["global_start_date"].as<std::string>(), "2024-01-01");
    EXPECT_EQ(doc["data"]["global_end_date"].as<std::string>(), "2024-12-31");
    // Exact comparison works because the decimal text 0.1 reads back as the same double as the
    // literal; text that rounds to another double, such as 0.10000001, would fail.
    EXPECT_EQ(doc["data"]["data_scale"].as<double>(), 0.1);
    EXPECT_EQ(doc["data"]["input_valid_range"].as<std::vector<int>>(), (std::vector<int>{0, 10}));
    EXPECT_FALSE(doc["data"]["input_p99_removal"].as<bool>());
    EXPECT_EQ(doc["training"]["ref_t_for_deformation"].as<double>(), -1.0);
    EXPECT_EQ(doc["training"]["xy_per_level_scale"].as<double>(), 1.41);
    EXPECT_EQ(doc["training"]["lr"].as<double>(), 0.01);
    EXPECT_EQ(doc["output"]["residual_threshold"].as<double>(), 0.5);
    EXPECT_EQ(doc["paths"]["output_model"].as<std::string>(), "./output/model.zorv");
  }
}

// The file a user edits says what the keys' numbers are in, as comments
// that the toolkit's own reader skips.
TEST(GenerateConfigTemplate, KeysSayTheirUnits) {
  TempDir dir;
  const std::string path = (dir / "t.yaml").string();
  write_template("landsat", path);
  const std::string text = testing::read_file(path);
  // Each fragment has to occur byte for byte, newline included. The last one ends straight after
  // the 7, so it also shows that n_bands carries no comment.
  for (const std::string line :
       {"  residual_threshold: 0.5  # largest error left without a stored correction, in the "
        "data's units (after data_scale): one value for every band, or a list of one per band\n",
        "  input_valid_range:  # [low, high] in the data's units (after data_scale); a pixel with "
        "a value outside is nodata; null masks nothing\n    - 0\n",
        "  xy_hash_size: 23  # log2 of the entries of a spatial level's table (23: 8388608)\n",
        "\n  n_bands: 7\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  std::string bare;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // find returns npos on a line without a comment, and substr then keeps the whole line; getline
    // removed the newline, so it is put back.
    bare += line.substr(0, line.find("  # ")) + "\n";
  }
  // Shows that something was stripped; without it the comparison below could pass on two identical
  // texts.
  EXPECT_NE(bare, text);
  EXPECT_EQ(core::yaml_loads(text), core::yaml_loads(bare));
}

TEST(GenerateConfigTemplate, SensorNames) {
  const struct {
    const char* sensor;
    int n_bands;
    const char* name;
    const char* description;
  } cases[] = {
      {"landsat", 7, "LANDSAT Compression", "Compression configuration for LANDSAT data"},
      {"higlass", 1, "HIGLASS Compression", "Compression configuration for HIGLASS data"},
      // Lookup is case-sensitive; unknown names take the sentinel2 band count.
      {"Sentinel2", 10, "SENTINEL2 Compression", "Compression configuration for SENTINEL2 data"},
      {"", 10, " Compression", "Compression configuration for  data"},
      // Texts that YAML would otherwise read as other kinds stay text.
      {"yes", 10, "YES Compression", "Compression configuration for YES data"},
      {"a: b #c", 10, "A: B #C Compression", "Compression configuration for A: B #C data"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const Written w = write_template(c.sensor, (dir / "t.yaml").string());
    EXPECT_EQ(w.doc["data"]["n_bands"].as<int>(), c.n_bands) << c.sensor;
    EXPECT_EQ(w.doc["project"]["name"].as<std::string>(), c.name);
    EXPECT_EQ(w.doc["project"]["description"].as<std::string>(), c.description);
  }
}

TEST(GenerateConfigTemplate, Paths) {
  TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is moved so that relative paths land in
  // the temporary directory, and put back below before later tests run.
  std::filesystem::current_path(dir.path());
  {
    // Missing directories are created; a bare name writes here.
    const Written nested = write_template("landsat", "cfg/landsat.yaml");
    EXPECT_EQ(nested.printed, "Config template saved to cfg/landsat.yaml\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "cfg/landsat.yaml"));
    const Written bare = write_template("modis", "modis.yaml");
    EXPECT_EQ(bare.doc["data"]["n_bands"].as<int>(), 7);
  }
  std::filesystem::current_path(cwd);

  // An existing, longer file is replaced completely.
  const std::string path = (dir / "old.yaml").string();
  {
    std::ofstream(path) << std::string(10000, '#') << "\nstale: true\n";
  }
  const Written w = write_template("higlass", path);
  EXPECT_FALSE(w.doc["stale"]);
  // The old file held over 10,000 bytes, so a size below 5000 rules out a leftover tail, even one
  // made only of # characters that the parser would skip.
  EXPECT_LT(std::filesystem::file_size(path), 5000U);
}

TEST(GenerateConfigTemplate, FailuresPrintNothing) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // The first path fails because no directory can be made beneath a regular file; the second has
  // an existing parent but names a directory, which cannot be opened for writing.
  const std::string cases[] = {
      (dir / "file" / "sub" / "t.yaml").string(),  // a path component is a file
      dir.path().string() + "/",                   // the target is a directory
  };
  for (const std::string& path : cases) {
    CaptureStream out(std::cout);
    EXPECT_THROW(generate_config_template("landsat", path), core::OSError) << path;
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace zorvkit::utils
