#include "zorvkit/utils/sensor_templates.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/yaml.hpp"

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

// Texts are written double-quoted, so the dates read back as text and not
// as dates; reals keep their decimal point, so -1.0 reads back as a float.
std::string template_yaml(std::string_view sensor) {
  const std::string name = upper_ascii(sensor);
  core::Json doc = core::Json::object();
  doc["project"] = {{"name", name + " Compression"},
                    {"description", "Compression configuration for " + name + " data"}};
  doc["paths"] = {{"input_folder", "./data/tiffs"}, {"output_model", "./output/model.zorv"}};
  doc["data"] = {{"dataset_mode", "standard"},
                 {"n_bands", sensor_config(sensor).n_bands},
                 {"global_start_date", "2024-01-01"},
                 {"global_end_date", "2024-12-31"},
                 {"data_scale", 0.1},
                 {"input_valid_range", {0, 10}},
                 {"input_p99_removal", false}};
  doc["training"] = {{"epochs", 20},
                     {"lr", 0.01},
                     {"use_log", false},
                     {"cords_norm_mode", 3},
                     {"force_zero_training", false},
                     {"train_dtype", "float16"},
                     {"train_loss_type", "MSE"},
                     {"xy_hash_size", 23},
                     {"xy_base_resolution", 128},
                     {"xy_n_levels", 12},
                     {"xy_per_level_scale", 1.41},
                     {"xy_features_per_level", 4},
                     {"t_hash_size", 22},
                     {"t_base_resolution", 64},
                     {"t_n_levels", 10},
                     {"t_per_level_scale", 1.5},
                     {"t_features_per_level", 4},
                     {"spatial_scale", 0.05},
                     {"decoder_hidden", 128},
                     {"n_hidden_layers", 5},
                     {"enable_deformation", false},
                     {"ref_t_for_deformation", -1.0}};
  doc["output"] = {{"quantization_bit", 16},
                   {"mask_mode", "dynamic"},
                   {"out_dtype", "int8"},
                   {"save_residuals", false},
                   {"residual_threshold", 0.5}};
  return core::yaml_dumps(doc);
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
