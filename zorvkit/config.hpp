// ZORVConfig: the configuration record that compression runs from, and its
// sectioned dictionary and YAML forms.
//
// The dictionary has the sections "project", "paths", "data", "train",
// "output" and "tiled", as the size planner's configuration dictionary lays
// them out and `zorvkit quickpack --save-config` writes them. One field
// table (section, key, attribute, kind) drives reading, writing and the
// checks, so the three can never disagree.
//
// Reading is strict because configuration files are edited by hand: an
// unknown section or key is a ValueError ("unknown configuration key
// 'train.epoch'"), and a value of the wrong kind a TypeError naming the key
// ("train.epochs must be an integer, got float 30.5"). Real fields take
// integers (2 reads as 2.0); integer fields refuse reals; flags take only
// true and false. A missing section or key keeps the default; a null
// section is empty. The starter template's section "training" and key
// "paths.input_folder" read as "train" and "paths.input_path"; a file with
// both spellings is a ValueError.
//
// Plain value: fields are public and may be changed freely; equality is
// field-wise. Re-entrant.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit {

class ZORVConfig {
 public:
  // project
  std::optional<std::string> project_name;  // key "name"
  std::optional<std::string> description;

  // paths; relative paths resolve against the working directory when the
  // run starts.
  std::optional<std::string> input_folder;  // key "input_path"
  std::optional<std::string> output_model;

  // data
  std::optional<std::string> dataset_mode;
  std::optional<std::int64_t> n_bands;
  // Text in files ("2024-01-01", read by DateTime::fromisoformat; offsets
  // are refused), date-times here.
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
  // Null, a number, or one number per band.
  core::Json data_scale;
  // Null, or two numbers low <= high.
  core::Json input_valid_range;
  std::optional<bool> input_p99_removal;
  // Null or a mapping (the layout of the compound dataset modes).
  core::Json layout;
  std::optional<std::string> tile_name;

  // train: the model, training, early stopping and importance settings
  // forwarded to every chunk when set.
  std::optional<std::int64_t> epochs;
  std::optional<double> lr;
  std::optional<double> lr_hash;
  std::optional<std::int64_t> batch_size;
  std::optional<bool> use_log;
  std::int64_t cords_norm_mode = 3;
  std::optional<bool> force_zero_training;
  std::optional<std::string> train_mode = "native_wgpu";  // key "mode"
  std::optional<std::string> train_dtype;
  std::optional<std::string> train_loss_type;
  std::optional<std::int64_t> xy_hash_size;
  std::optional<std::int64_t> xy_base_resolution;
  std::optional<std::int64_t> xy_n_levels;
  std::optional<double> xy_per_level_scale;
  std::optional<std::int64_t> xy_features_per_level;
  std::optional<std::int64_t> t_hash_size;
  std::optional<std::int64_t> t_base_resolution;
  std::optional<std::int64_t> t_n_levels;
  std::optional<double> t_per_level_scale;
  std::optional<std::int64_t> t_features_per_level;
  std::optional<double> spatial_scale;
  std::optional<std::int64_t> decoder_hidden;
  std::optional<std::int64_t> n_hidden_layers;
  std::optional<bool> disable_temporal;
  // Decoder pixel block (rows, columns); a list of two integers in files.
  std::array<std::int64_t, 2> block_size{1, 1};
  std::optional<bool> enable_deformation;
  std::optional<bool> early_stop;
  std::optional<std::int64_t> early_stop_patience;
  std::optional<double> early_stop_min_delta_rel;
  std::optional<std::int64_t> early_stop_warmup_epochs;
  std::optional<double> early_stop_ema_alpha;
  std::optional<bool> importance_sampling;
  std::optional<double> imp_alpha;
  std::optional<double> imp_warmup_frac;
  std::optional<std::int64_t> imp_refresh_epochs;
  std::optional<std::string> temporal_mode;
  std::optional<std::int64_t> code_hash_size;
  std::optional<std::int64_t> code_base_resolution;
  std::optional<std::int64_t> code_n_levels;
  std::optional<double> code_per_level_scale;
  std::optional<std::int64_t> code_features_per_level;
  std::optional<std::int64_t> t1d_hash_size;
  std::optional<std::int64_t> t1d_base_resolution;
  std::optional<std::int64_t> t1d_n_levels;
  std::optional<double> t1d_per_level_scale;
  std::optional<std::int64_t> t1d_features_per_level;
  std::optional<double> ref_t_for_deformation;

  // output
  std::optional<std::int64_t> quantization_bit = 8;
  std::string mask_mode = "dynamic";
  std::optional<std::string> out_dtype;
  bool bake_preview = true;
  bool save_residuals = false;
  // A number, or one number per band.
  core::Json residual_threshold = 0.005;

  // tiled
  std::optional<bool> tiled_enabled;                    // key "enabled"
  std::optional<std::int64_t> xy_tile_size = 12288;
  std::optional<std::int64_t> t_tile_size = -1;
  std::int64_t tile_overlap = 0;                        // key "overlap"
  std::optional<std::int64_t> t_tile_overlap = 0;       // key "t_overlap"
  // Null, or a list of [tile row, tile column] pairs.
  core::Json only_tiles;
  bool prefetch_chunks = true;

  // Reads the sectioned dictionary. Throws TypeError for a value or section
  // of the wrong kind, ValueError for an unknown key, both spellings of an
  // alias, an input_valid_range other than null or low <= high, and a date
  // text DateTime::fromisoformat refuses (the message starts with the key).
  static ZORVConfig from_dict(const core::Json& mapping);
  // from_dict of the YAML file at `path` (core::yaml_load_file: its limits
  // and errors apply; an empty file gives the defaults).
  static ZORVConfig from_yaml(const std::filesystem::path& path);

  // Every attribute in its section, none as null, the planner's keys of
  // each section first; dates as "YYYY-MM-DD" at midnight, else in
  // DateTime::str() form. from_dict(to_dict()) equals the record.
  core::Json to_dict() const;

  friend bool operator==(const ZORVConfig&, const ZORVConfig&) = default;
};

}  // namespace zorvkit
