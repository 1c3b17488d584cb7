// Pieces of the automatic compression entry points that tests reach
// directly: the forwarded setting names, the layout and block-size
// resolution, the valid-range check, and `compress` over a given tiled
// pipeline callable, so tests see its keyword arguments without training.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/config.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/sources.hpp"

namespace zorvkit::encoder::detail {

// The configuration attributes forwarded to every chunk as overrides when
// set, in the order they are written into the override mapping.
inline constexpr std::array<std::string_view, 43> kTiledParamKeys{
    "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
    "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "enable_deformation", "disable_temporal", "quantization_bit",
    "epochs", "lr", "train_loss_type", "use_log", "force_zero_training", "train_dtype",
    "train_mode", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
    "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_alpha",
    "imp_warmup_frac", "imp_refresh_epochs", "temporal_mode", "code_hash_size",
    "code_base_resolution", "code_n_levels", "code_per_level_scale",
    "code_features_per_level", "t1d_hash_size", "t1d_base_resolution", "t1d_n_levels",
    "t1d_per_level_scale", "t1d_features_per_level"};

// The configured layout unchanged when there is one; for the modes "higlass"
// and "higlass_lai_fpar" (any case) a new one: LAI and FPAR variables under
// "LAI/<tile>" and "FPAR/<tile>" with the scales of data_scale (none: 1.0
// each; a number: both; a list: its first two), 73 bands per file, 5 days
// a step; otherwise nothing. ValueError "dataset_mode='higlass' requires
// data.tile_name or data.layout" without a tile name, "HiGLASS data_scale
// requires [LAI scale, FPAR scale]" for a list of fewer than two.
std::optional<core::Json> _resolve_compound_layout(const ZORVConfig& cfg);

// Null gives nothing, an integer b gives (b, b), a list of one element v
// gives (v, v) and of two their pair (elements by core::to_int). ValueError
// "block_size must be an int or a 1-2 element sequence" for anything else.
std::optional<std::array<std::int64_t, 2>> _normalize_block_size(const core::Json& block_size);

// The per-chunk override mapping of `cfg`: the set attributes of
// kTiledParamKeys in order, then "lr_hash" and "batch_size".
core::Json tiled_params_override(const ZORVConfig& cfg);

// The 22 keyword arguments `compress` hands the tiled pipeline, in order,
// as the pipeline's keyword reader takes them (dates as ISO text).
core::Json encode_tiled_kwargs(const ZORVConfig& cfg);

// Samples a training step when the configuration sets no batch size: 2^19.
inline constexpr std::int64_t kPlanBatchSize = 524288;

// Whether the train mode `mode` runs on the CPU trainer here: "native_cpu",
// and "native_wgpu" without a WGPU adapter (any case).
bool cpu_trainer_runs(const std::string& mode);

// Replaces the plan's GPU wall-time model by the CPU trainer's time for it:
// "wall_min" from a step cost calibrated on this machine, "wall_basis" (what
// it assumes), and "wall_min_capped" (the time with the workload cap) when
// the cap is off and the run takes over 10 minutes. The report is not
// rebuilt.
void time_on_cpu(Plan& plan, const ProbeResult& probe, double valid_fraction);

// What a few windows of an input hold, as the tiled pipeline reads them.
struct InputSample {
  // Pixels valid without a valid range, and of those the ones the range
  // masks.
  std::int64_t pixels = 0;  // sampled
  std::int64_t valid_pixels = 0;
  std::int64_t range_masked = 0;
  // Band values of the valid pixels (NaN left out) after the read scale,
  // and of those the ones outside [0, 1].
  std::int64_t values = 0;
  std::int64_t outside_unit = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  bool integers = true;  // every counted value a whole number
  // Per band: values valid on their own whose pixel is nodata because
  // another band is (the mask is per pixel).
  std::vector<std::int64_t> dropped_by_pixel_mask;
};

// Reads the centred window of at most 512 x 512 pixels of the first, middle
// and last frames of `src` with the read multiplier `scale` (and once more
// with `range` when one is given) and counts what they hold. Errors of the
// reads propagate; the source stays open.
InputSample sample_input(DataSource& src, const std::vector<double>& scale,
                         const std::optional<std::vector<double>>& range);

// The valid range a sample asks for: null when at most 1 % of its values lie
// outside [0, 1] (reflectance keeps the planner's [0, 1]); otherwise
// [low, high] widened outward by 5 % of the span, whole numbers when every
// sampled value is one, else rounded outward to three significant digits of
// the span.
core::Json range_from_data(const InputSample& sample);

// "band <name>: <n> sampled valid values dropped (another band is nodata at
// their pixel)", one per band with a non-zero count.
std::vector<std::string> dropped_band_lines(const DataSource& src, const InputSample& sample);

// The input check of `compress` (see compress). Opens the input as the
// tiled pipeline will, reads at most three windows of at most 512 x 512
// pixels and prints a "Note: " line per band that the pixel mask drops
// values of; with a valid range set, refuses or warns as compress says.
void check_valid_range(const ZORVConfig& cfg);

// Refuses settings no run can use, naming the setting ("train.lr must be a
// positive finite number, got 0.0"): lr and lr_hash not positive and finite,
// a data_scale value not positive and finite, quantization_bit other than
// 8, 16 or 32, an unknown mask_mode, temporal_mode, out_dtype, mode,
// train_dtype or train_loss_type, early_stop_patience below 0, a residual
// threshold not positive while residuals are saved, an xy_tile_size of a
// tiled run below the block's larger edge. Reads nothing. ValueError.
void check_settings(const ZORVConfig& cfg);

// Runs the tiled pipeline with keyword arguments; returns the container path.
using EncodeTiledCall = std::function<std::filesystem::path(const core::Json& kwargs)>;

// compress over `encode_tiled`: the path checks, the valid-range check,
// then one call with encode_tiled_kwargs(cfg); its result as text.
std::string compress_with(const ZORVConfig& cfg, const EncodeTiledCall& encode_tiled);

}  // namespace zorvkit::encoder::detail
