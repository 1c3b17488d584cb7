// Pieces of the automatic compression entry points that tests reach
// directly: the forwarded setting names, the layout and block-size
// resolution, the valid-range check, and `compress` over a given tiled
// pipeline callable, so tests see its keyword arguments without training.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvkit/config.hpp"
#include "zorvkit/core/json.hpp"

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

// The valid-range check of `compress` (see compress); does nothing without
// a range. Opens the input as the tiled pipeline will and reads at most
// three windows of at most 512 x 512 pixels.
void check_valid_range(const ZORVConfig& cfg);

// Runs the tiled pipeline with keyword arguments; returns the container path.
using EncodeTiledCall = std::function<std::filesystem::path(const core::Json& kwargs)>;

// compress over `encode_tiled`: the path checks, the valid-range check,
// then one call with encode_tiled_kwargs(cfg); its result as text.
std::string compress_with(const ZORVConfig& cfg, const EncodeTiledCall& encode_tiled);

}  // namespace zorvkit::encoder::detail
