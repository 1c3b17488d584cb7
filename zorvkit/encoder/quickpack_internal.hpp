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

// Why the train mode `mode` runs on the CPU trainer here, or nothing when
// it does not: "native_cpu", and "native_wgpu" without a WGPU adapter (any
// case). The plan's memory line shows it in place of a GPU figure.
std::optional<std::string> cpu_trainer_reason(const std::string& mode);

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
  // Per band: the counted values, and of those the ones outside the range
  // (compared as the slab reader compares them); zeros without a range.
  std::vector<std::int64_t> band_values;
  std::vector<std::int64_t> outside_range;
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

// Whether a sample's values lie elsewhere than reflectance in [0, 1]: more
// than 1 % of them outside it. Such an input keeps every value (no valid
// range), since a range taken from a few windows would drop the values of
// the frames it did not see; fewer are the outliers [0, 1] is there to drop.
bool outside_unit_range(const InputSample& sample);

// "band <name>: input_valid_range <range> masks <n> of <m> sampled valid
// values ...", one per band of which the sample shows values outside the
// range (`sample` read with that range).
std::vector<std::string> range_masked_lines(const DataSource& src, const InputSample& sample,
                                            const core::Json& range);

// "band <name>: <n> sampled valid values dropped (another band is nodata at
// their pixel)", one per band with a non-zero count.
std::vector<std::string> dropped_band_lines(const DataSource& src, const InputSample& sample);

// The input of a run as the tiled pipeline opens it: its cube's size and
// stored sample type.
struct InputCube {
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::string dtype;
  // Bytes of the cube as stored, T x H x W x C samples; nothing when the
  // sample type has no raster size.
  std::optional<std::uintmax_t> raw_bytes() const;
};

// "Note: 1 of 2 frames lie outside the date window 2024-01-01 ..
// 2024-01-10 (2024-01-17); every frame is stored ...": the frames of `dates`
// outside [start, end] (both ends included, an unset end open), their count
// and first and last date; nothing without a window or when every frame
// lies within it.
std::optional<std::string> outside_window_line(const std::optional<core::DateTime>& start,
                                               const std::optional<core::DateTime>& end,
                                               const std::vector<core::DateTime>& dates);

// The input check of `compress` (see compress). Opens the input as the
// tiled pipeline will, reads at most three windows of at most 512 x 512
// pixels and prints the outside_window_line of the input's dates, a
// "Note: " line per band that the pixel mask drops
// values of, and one per band of which an input_valid_range masks sampled
// values; with a valid range set, refuses or warns as compress says.
// Returns what it learned of the cube.
InputCube check_input(const ZORVConfig& cfg);

// The lines that close a run that wrote `written` bytes from `input`: with
// the plan's size estimate `planned_mb`, the written size against it; when
// the container is larger than the raw cube, a warning that says so and
// which settings of `cfg` make it smaller.
std::vector<std::string> closing_lines(const ZORVConfig& cfg, std::uintmax_t written,
                                       const InputCube& input, std::optional<double> planned_mb);

// Refuses settings no run can use, naming the setting ("train.lr must be a
// positive finite number, got 0.0"), before any input is opened: lr and
// lr_hash not positive and finite, a data_scale value not positive and
// finite, quantization_bit other than 8, 16 or 32, an unknown mask_mode,
// temporal_mode, out_dtype, mode, train_dtype or train_loss_type, the mode
// "tcnn_cuda" in a program without the CUDA backend, epochs, batch_size or
// imp_refresh_epochs below 1, early_stop_patience or
// early_stop_warmup_epochs below 0, early_stop_min_delta_rel,
// early_stop_ema_alpha or imp_warmup_frac outside [0, 1], imp_alpha not
// finite and >= 0, spatial_scale or ref_t_for_deformation not finite, a
// cords_norm_mode other than 3 (0 to 3 on the CUDA backend), a block edge
// below 1, a negative tiled.overlap, a residual threshold not positive while
// residuals are saved, a global_start_date later than global_end_date, an
// xy_tile_size of a tiled run below the block's larger edge
// (check_tile_against_block), grid and decoder sizes the trainers refuse
// (check_model_components); a ZORVKIT_NATIVE_WORKLOAD_CAP the training
// would refuse (SettingError). NaN fails every range. Reads no file.
// ValueError.
void check_settings(const ZORVConfig& cfg);

// "tiled.xy_tile_size must be at least 4 (one block of 4 x 2 pixels), got
// 3" for a tile edge above 0 that cannot hold one decoder block.
void check_tile_against_block(const std::optional<std::int64_t>& xy_tile_size,
                              const std::array<std::int64_t, 2>& block);

// Refuses model sizes the trainers cannot build, for the grids the model
// trains (the spatial grid always; the temporal grid unless temporal is
// disabled, the code and time line grids instead of it in the latent mode):
// an n_levels or features_per_level below 1 (the grid would store no
// weights) or above the native layout's bound, a hash_size outside 0..31, a
// base_resolution below 1, a per_level_scale not positive and finite, and,
// with all five keys of a grid set, a finest level too fine for 32-bit
// vertex coordinates or a grid past the largest weight buffer; a
// decoder_hidden outside 1..4096; an n_hidden_layers outside 1..64 (0..
// on the CUDA backend). ValueError naming the key.
void check_model_components(const ZORVConfig& cfg);

// Refuses settings that do not fit an input of `bands` bands: with
// residuals saved, a residual_threshold list of other than one value or
// one per band. ValueError naming output.residual_threshold.
void check_band_settings(const ZORVConfig& cfg, std::int64_t bands);

// Runs the tiled pipeline with keyword arguments; returns the container path.
using EncodeTiledCall = std::function<std::filesystem::path(const core::Json& kwargs)>;

// compress over `encode_tiled`: the path checks, the settings and input
// checks, then one call with encode_tiled_kwargs(cfg), then the closing
// lines (with `planned_mb`, the plan's size estimate); its result as text.
std::string compress_with(const ZORVConfig& cfg, const EncodeTiledCall& encode_tiled,
                          std::optional<double> planned_mb = std::nullopt);

}  // namespace zorvkit::encoder::detail
