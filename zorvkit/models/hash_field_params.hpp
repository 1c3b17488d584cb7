// The thirty constructor settings shared by HashField and HashFieldTorch,
// their derived sizes and the architecture dictionary `config_params` that
// the CUDA backend merges into a chunk's stored model configuration.
//
// This header does not include libtorch: callers that only build or read
// model configurations can use it without the tensor library's headers.
// Thread contract: plain values; const member functions are re-entrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::models {

// Settings of a HashField network, in constructor order, named as the keys
// of the model configuration. The first fourteen have no meaningful default
// and must be set by the caller.
struct HashFieldParams {
  std::int64_t n_output_dims = 0;  // bands per pixel
  // Spatial grid (2 inputs).
  int xy_hash_size = 0;
  int xy_base_resolution = 0;
  int xy_n_levels = 0;
  double xy_per_level_scale = 0.0;
  int xy_features_per_level = 0;
  // Spatio-temporal grid (3 inputs); used in the "hash3d" layout only.
  int t_hash_size = 0;
  int t_base_resolution = 0;
  int t_n_levels = 0;
  double t_per_level_scale = 0.0;
  int t_features_per_level = 0;
  double spatial_scale = 0.0;  // applied to x and y before the spatio-temporal grid
  int decoder_hidden = 0;
  int n_hidden_layers = 0;

  int spatial_dims = 2;  // stored only
  bool enable_deformation = false;
  double ref_t_for_deformation = -1.0;  // negative: no anchor time
  bool disable_temporal = false;
  std::vector<std::int64_t> block_size = {1, 1};  // (bh, bw); further entries ignored
  std::string temporal_mode = "hash3d";           // "latent" exactly selects the latent layout
  // Latent layout only: the spatial code grid and the time grid.
  std::optional<int> code_hash_size;
  std::optional<int> code_base_resolution;
  std::optional<int> code_n_levels;
  std::optional<double> code_per_level_scale;
  std::optional<int> code_features_per_level;
  std::optional<int> t1d_hash_size;
  std::optional<int> t1d_base_resolution;
  std::optional<int> t1d_n_levels;
  std::optional<double> t1d_per_level_scale;
  std::optional<int> t1d_features_per_level;
};

// Which temporal branch a network has.
enum class TemporalBranch { kNone, kHash3d, kLatent };

// The values both networks derive from their settings before building
// anything. Throws ValueError when `block_size` has fewer than two entries,
// and when the latent layout lacks one of its ten grid settings.
struct HashFieldShape {
  std::int64_t block_height = 1;
  std::int64_t block_width = 1;
  std::int64_t block_pixels = 1;
  std::int64_t n_bands = 0;
  std::int64_t decoder_output_dim = 0;  // n_bands * block_pixels
  TemporalBranch temporal = TemporalBranch::kHash3d;

  static HashFieldShape of(const HashFieldParams& params);
};

// The fixed deformation grid (3 inputs, 4 levels of 2 features, 2^14
// entries, base resolution 16, per-level scale 1.5) and its network's size.
native::GridParams deformation_grid_params();
inline constexpr int kDeformationHidden = 64;
inline constexpr int kDeformationHiddenLayers = 1;
inline constexpr int kDeformationOutputs = 2;
// x and y are scaled by this before the deformation grid.
inline constexpr double kDeformationSpatialScale = 0.1;

// The grids of the network, as the layout functions take them.
native::GridParams spatial_grid_params(const HashFieldParams& params);
native::GridParams phenology_grid_params(const HashFieldParams& params);
// Latent layout; ValueError naming the first unset setting.
native::GridParams code_grid_params(const HashFieldParams& params);
native::GridParams time_grid_params(const HashFieldParams& params);

// The network as the flat-weight-buffer layout sees it; its
// native::model_layout gives every component's offset and size.
native::ModelConfig layout_config(const HashFieldParams& params);

// The 21-key architecture dictionary (n_output_dims, n_bands, block_size,
// block_pixels, decoder_output_dim, the xy_ and t_ grid settings,
// spatial_scale, decoder_hidden, n_hidden_layers, spatial_dims,
// disable_temporal, temporal_mode); with `latent_keys` and the latent layout
// the ten code_ and t1d_ settings follow. Never holds deformation settings.
core::Json config_params(const HashFieldParams& params, bool latent_keys);

// The settings of a chunk's stored model configuration (the keys
// config_params writes; "n_bands" when "n_output_dims" is absent). The
// deformation branch is never stored, so it stays off. KeyError for a
// missing grid or network size; the conversions' errors otherwise.
HashFieldParams params_from_config(const core::Json& config);

}  // namespace zorvkit::models
