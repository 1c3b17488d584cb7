/*
 * Writes a commented YAML configuration template for a sensor. generate_config_template first has
 * template_yaml build the whole text in memory: the settings are laid out as a JSON document with
 * the sensor's band count, dumped as YAML, and given notes on their key lines. Only then is the
 * parent directory created and the file written. System errors go through throw_os_error, which
 * turns them into the library's exception types.
 */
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

// Keys are compared byte for byte, and a text that matches none gets the first entry's settings
// instead of an error. This needs at least one entry in SENSOR_CONFIGS; the reference returned
// points into that table.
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
  // Comparing with std::errc goes through the portable error condition, so codes from both
  // std::filesystem and errno are recognised.
  if (ec == std::errc::no_such_file_or_directory) throw core::FileNotFoundError(message);
  throw core::OSError(message);
}

// What a template's keys mean where the unit is not plain from the name,
// as a comment on the key's line: the file is the one a user edits.
struct KeyNote {
  std::string_view key;
  std::string_view note;
};
// A key without a row here, such as use_log, is written without a note. Rows are matched by key
// alone, whatever the section, so a key used in two sections would get the same note in both.
constexpr KeyNote kKeyNotes[] = {
    {"global_start_date", "first day of the span frame times are normalised over (YYYY-MM-DD)"},
    {"global_end_date", "last day of that span; not before global_start_date"},
    {"data_scale",
     "factor from a stored sample to the data's units: one value, or a list of one per band"},
    {"input_valid_range",
     "[low, high] in the data's units (after data_scale); a pixel with a value outside is "
     "nodata; null masks nothing"},
    {"epochs", "passes over a chunk's valid samples (at least 2005 steps in all)"},
    {"lr", "Adam learning rate (step size, no unit)"},
    {"cords_norm_mode", "3: pixel-centre coordinates (the only mode of the native trainers)"},
    {"train_dtype", "precision of the training targets"},
    {"xy_hash_size", "log2 of the entries of a spatial level's table (23: 8388608)"},
    {"xy_base_resolution", "cells across a chunk at the coarsest spatial level"},
    {"xy_per_level_scale", "resolution factor from one level to the next"},
    {"xy_features_per_level", "values stored per cell of a level"},
    {"t_hash_size", "log2 of the entries of a space-time level's table"},
    {"t_base_resolution", "cells along a chunk's time span at the coarsest space-time level"},
    {"t_per_level_scale", "resolution factor from one level to the next"},
    {"t_features_per_level", "values stored per cell of a level"},
    {"spatial_scale",
     "factor on the space coordinates of the space-time grid: its cells across a chunk are "
     "this times its cells along the time span"},
    {"decoder_hidden", "neurons per hidden layer of the decoder"},
    {"ref_t_for_deformation", "anchor time of the deformation, normalised to [0, 1]; -1: none"},
    {"quantization_bit", "bits per stored grid weight: 8, 16, or 32 (float16)"},
    {"residual_threshold",
     "largest error left without a stored correction, in the data's units (after data_scale): "
     "one value for every band, or a list of one per band"},
};

// `yaml` (block style, two blanks per level) with each noted key's comment
// at the end of its line. Comments change nothing a reader sees.
std::string with_key_notes(const std::string& yaml) {
  std::string out;
  std::size_t start = 0;
  while (start < yaml.size()) {
    const std::size_t end = yaml.find('\n', start);
    const std::size_t stop = end == std::string::npos ? yaml.size() : end;
    const std::string_view line(yaml.data() + start, stop - start);
    out.append(line);
    for (const KeyNote& n : kKeyNotes) {
      const std::size_t key_at = line.find_first_not_of(' ');
      // Two leading blanks mean a key directly inside a section; section names start at column 0.
      // On a blank line key_at is npos, and this first test keeps substr from throwing. The colon
      // test stops a key from matching a longer one that begins with it, as "lr" would match
      // "lr_decay".
      if (key_at == 2 && line.substr(key_at).starts_with(n.key) &&
          line.substr(key_at + n.key.size()).starts_with(":")) {
        // YAML needs white space before the "#", or it would be read as part of the value.
        out.append("  # ").append(n.note);
        break;
      }
    }
    // Without this break, a last line with no newline would make start npos + 1, which wraps to 0,
    // and the loop would begin again at the top.
    if (end == std::string::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Texts are written double-quoted, so the dates read back as text and not
// as dates; reals keep their decimal point, so -1.0 reads back as a float.
std::string template_yaml(std::string_view sensor) {
  const std::string name = upper_ascii(sensor);
  core::Json doc = core::Json::object();
  // Only the name, the description and n_bands depend on the sensor; the other values are the same
  // for each template.
  doc["project"] = {{"name", name + " Compression"},
                    {"description", "Compression configuration for " + name + " data"}};
  doc["paths"] = {{"input_folder", "./data/tiffs"}, {"output_model", "./output/model.zorv"}};
  // With data_scale 0.1, the valid range 0 to 10 corresponds to stored samples from 0 to 100.
  doc["data"] = {{"dataset_mode", "standard"},
                 {"n_bands", sensor_config(sensor).n_bands},
                 {"global_start_date", "2024-01-01"},
                 {"global_end_date", "2024-12-31"},
                 {"data_scale", 0.1},
                 {"input_valid_range", {0, 10}},
                 {"input_p99_removal", false}};
  // By the growth rule base x scale^(levels - 1), the finest spatial level has about 128 x 1.41^11
  // = 5605 cells, and the finest space-time level about 64 x 1.5^9 = 2460.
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
  // The threshold is in the data's units, so 0.5 equals 5 stored steps at the data_scale of 0.1
  // above.
  doc["output"] = {{"quantization_bit", 16},
                   {"mask_mode", "dynamic"},
                   {"out_dtype", "int8"},
                   {"save_residuals", false},
                   {"residual_threshold", 0.5}};
  // The notes are added to the dumped text because the JSON document has no place for comments.
  return with_key_notes(core::yaml_dumps(doc));
}

// Closes the file when an exception leaves generate_config_template. The result of fclose is
// dropped here, so the success path closes the file itself and checks it.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void generate_config_template(std::string_view sensor, const std::string& output_path) {
  // Built before the disk is touched, so a failure here leaves an existing file as it was.
  const std::string text = template_yaml(sensor);

  const std::filesystem::path parent = std::filesystem::path(output_path).parent_path();
  // A bare file name has no parent, so there is nothing to create. A directory that already exists
  // is not an error.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw_os_error(ec, "cannot create directory " + core::quote(parent.string()));
  }

  // Prepared before the calls that set errno, so that building this text cannot overwrite the code
  // being reported.
  const std::string what = "cannot write " + core::quote(output_path);
  // Mode "w" empties an existing file as soon as it opens. The pointer owns the stream until
  // release() hands it to fclose below, which prevents a second close even when that fclose fails.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(output_path.c_str(), "w"));
  if (!file) throw_os_error(std::error_code(errno, std::generic_category()), what);
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    throw_os_error(std::error_code(errno, std::generic_category()), what);
  }
  // fclose flushes: its failure is a write failure too.
  if (std::fclose(file.release()) != 0) {
    throw_os_error(std::error_code(errno, std::generic_category()), what);
  }
  // Reached only after the close has succeeded, so the message is not printed for a failed write.
  std::cout << "Config template saved to " << output_path << '\n';
}

}  // namespace zorvkit::utils
