#include "zorvkit/utils/sensor_templates.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::utils {
namespace {

const SensorConfig& sensor_config(std::string_view sensor) {
  for (const SensorEntry& entry : SENSOR_CONFIGS) {
    if (entry.key == sensor) return entry.config;
  }
  return SENSOR_CONFIGS.front().config;
}

// ASCII letters only: sensor keys are ASCII, and other bytes (UTF-8
// sequences included) pass through unchanged.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

[[noreturn]] void throw_os_error(const std::error_code& ec, const std::string& what) {
  const std::string message = what + ": " + ec.message();
  if (ec == std::errc::no_such_file_or_directory) throw core::FileNotFoundError(message);
  throw core::OSError(message);
}

// Emits one key and value. Texts are double-quoted so that no YAML reader
// takes them for a date, number or boolean; floats are written in their
// shortest round-trip form, which always carries a decimal point for these
// values, so -1.0 reads back as a float and not as an integer.
class Section {
 public:
  Section(YAML::Emitter& out, const char* name) : out_(out) {
    out_ << YAML::Key << name << YAML::Value << YAML::BeginMap;
  }
  ~Section() { out_ << YAML::EndMap; }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  Section& text(const char* key, const std::string& value) {
    out_ << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
    return *this;
  }
  Section& integer(const char* key, std::int64_t value) {
    out_ << YAML::Key << key << YAML::Value << value;
    return *this;
  }
  Section& real(const char* key, double value) {
    out_ << YAML::Key << key << YAML::Value << core::float_repr(value);
    return *this;
  }
  Section& boolean(const char* key, bool value) {
    out_ << YAML::Key << key << YAML::Value << value;
    return *this;
  }
  Section& integers(const char* key, std::initializer_list<std::int64_t> values) {
    out_ << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    for (std::int64_t v : values) out_ << v;
    out_ << YAML::EndSeq;
    return *this;
  }

 private:
  YAML::Emitter& out_;
};

std::string template_yaml(std::string_view sensor) {
  const std::string name = upper_ascii(sensor);
  YAML::Emitter out;
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out << YAML::BeginMap;
  Section(out, "project")
      .text("name", name + " Compression")
      .text("description", "Compression configuration for " + name + " data");
  Section(out, "paths")
      .text("input_folder", "./data/tiffs")
      .text("output_model", "./output/model.zorv");
  Section(out, "data")
      .text("dataset_mode", "standard")
      .integer("n_bands", sensor_config(sensor).n_bands)
      .text("global_start_date", "2024-01-01")
      .text("global_end_date", "2024-12-31")
      .real("data_scale", 0.1)
      .integers("input_valid_range", {0, 10})
      .boolean("input_p99_removal", false);
  Section(out, "training")
      .integer("epochs", 20)
      .real("lr", 0.01)
      .boolean("use_log", false)
      .integer("cords_norm_mode", 3)
      .boolean("force_zero_training", false)
      .text("train_dtype", "float16")
      .text("train_loss_type", "MSE")
      .integer("xy_hash_size", 23)
      .integer("xy_base_resolution", 128)
      .integer("xy_n_levels", 12)
      .real("xy_per_level_scale", 1.41)
      .integer("xy_features_per_level", 4)
      .integer("t_hash_size", 22)
      .integer("t_base_resolution", 64)
      .integer("t_n_levels", 10)
      .real("t_per_level_scale", 1.5)
      .integer("t_features_per_level", 4)
      .real("spatial_scale", 0.05)
      .integer("decoder_hidden", 128)
      .integer("n_hidden_layers", 5)
      .boolean("enable_deformation", false)
      .real("ref_t_for_deformation", -1.0);
  Section(out, "output")
      .integer("quantization_bit", 16)
      .text("mask_mode", "dynamic")
      .text("out_dtype", "int8")
      .boolean("save_residuals", false)
      .real("residual_threshold", 0.5);
  out << YAML::EndMap;
  if (!out.good()) throw core::RuntimeError("YAML writer failed: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void generate_config_template(std::string_view sensor, const std::string& output_path) {
  const std::string text = template_yaml(sensor);

  const std::filesystem::path parent = std::filesystem::path(output_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw_os_error(ec, "cannot create directory " + core::quote(parent.string()));
  }

  const std::string what = "cannot write " + core::quote(output_path);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(output_path.c_str(), "w"));
  if (!file) throw_os_error(std::error_code(errno, std::generic_category()), what);
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    throw_os_error(std::error_code(errno, std::generic_category()), what);
  }
  // fclose flushes: its failure is a write failure too.
  if (std::fclose(file.release()) != 0) {
    throw_os_error(std::error_code(errno, std::generic_category()), what);
  }
  std::cout << "Config template saved to " << output_path << '\n';
}

}  // namespace zorvkit::utils
