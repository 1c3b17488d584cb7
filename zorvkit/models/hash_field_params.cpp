/*
 * Translates one set of network settings between its forms: the settings struct, the derived
 * shape, per-grid parameters, a native layout and a JSON configuration. HashFieldShape::of() is
 * the single place that turns the mode settings into a temporal branch, and both layout_config()
 * and config_params() go through it. The grid helpers fix each grid's dimension count and take the
 * rest from the settings, apart from the deformation grid, whose values are constants. Reading a
 * configuration checks little beyond the required keys and value conversions; block size length
 * and latent completeness are checked when the shape or the grids are derived.
 */
#include "zorvkit/models/hash_field_params.hpp"

#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::models {
namespace {

// Unwraps an optional latent setting, or throws an error that names the missing key, so a caller
// learns which one to supply.
template <typename T>
T required_latent(const std::optional<T>& value, std::string_view name) {
  if (!value) {
    throw core::ValueError("temporal_mode 'latent' needs " + std::string(name));
  }
  return *value;
}

// Four of the six arguments are neighbouring ints, so a swapped pair compiles without complaint.
// The order is dimensions, hash size, base resolution, level count, then scale and features per
// level.
native::GridParams grid(int dims, int hash_size, int base_resolution, int n_levels,
                        double per_level_scale, int features_per_level) {
  native::GridParams grid;
  grid.dims = dims;
  grid.n_levels = n_levels;
  grid.features_per_level = features_per_level;
  grid.log2_hashmap_size = hash_size;
  grid.base_resolution = base_resolution;
  grid.per_level_scale = per_level_scale;
  return grid;
}

}  // namespace

// Computes the sizes and the temporal branch that the other functions rely on. Entries of
// block_size after the second are ignored.
HashFieldShape HashFieldShape::of(const HashFieldParams& params) {
  // The check must precede the indexing below, which would otherwise read past the end of a short
  // vector.
  if (params.block_size.size() < 2) {
    throw core::ValueError("block_size must have two entries (bh, bw)");
  }
  HashFieldShape shape;
  shape.block_height = params.block_size[0];
  shape.block_width = params.block_size[1];
  shape.block_pixels = shape.block_height * shape.block_width;
  shape.n_bands = params.n_output_dims;
  // The decoder emits every band for each pixel of a block in one row: a 2 by 3 block with 4 bands
  // has 6 pixels and 24 outputs.
  shape.decoder_output_dim = shape.n_bands * shape.block_pixels;
  // disable_temporal is tested first and so overrides temporal_mode: a disabled network has no
  // temporal grid even when the mode is "latent". Any mode text other than "latent" selects the 3D
  // hash branch.
  if (params.disable_temporal) {
    shape.temporal = TemporalBranch::kNone;
  } else if (params.temporal_mode == "latent") {
    shape.temporal = TemporalBranch::kLatent;
  } else {
    shape.temporal = TemporalBranch::kHash3d;
  }
  return shape;
}

// These are fixed values, not settings: 3 dimensions, hash size 14, base resolution 16, 4 levels,
// scale 1.5 and 2 features per level. Changing them alters the parameters of every deformation
// branch built from here.
native::GridParams deformation_grid_params() { return grid(3, 14, 16, 4, 1.5, 2); }

native::GridParams spatial_grid_params(const HashFieldParams& p) {
  return grid(2, p.xy_hash_size, p.xy_base_resolution, p.xy_n_levels, p.xy_per_level_scale,
              p.xy_features_per_level);
}

// Three dimensions, because this grid is sampled at (x, y, t) rather than at time alone.
native::GridParams phenology_grid_params(const HashFieldParams& p) {
  return grid(3, p.t_hash_size, p.t_base_resolution, p.t_n_levels, p.t_per_level_scale,
              p.t_features_per_level);
}

// Throws ValueError when any of the five code settings is unset, so call it only for the latent
// branch.
native::GridParams code_grid_params(const HashFieldParams& p) {
  return grid(2, required_latent(p.code_hash_size, "code_hash_size"),
              required_latent(p.code_base_resolution, "code_base_resolution"),
              required_latent(p.code_n_levels, "code_n_levels"),
              required_latent(p.code_per_level_scale, "code_per_level_scale"),
              required_latent(p.code_features_per_level, "code_features_per_level"));
}

// Two dimensions although time is a single value: the network pads t with a zero column before
// sampling. Unset settings throw, as for the code grid.
native::GridParams time_grid_params(const HashFieldParams& p) {
  return grid(2, required_latent(p.t1d_hash_size, "t1d_hash_size"),
              required_latent(p.t1d_base_resolution, "t1d_base_resolution"),
              required_latent(p.t1d_n_levels, "t1d_n_levels"),
              required_latent(p.t1d_per_level_scale, "t1d_per_level_scale"),
              required_latent(p.t1d_features_per_level, "t1d_features_per_level"));
}

// Describes the network for the native side. The deformation branch has no entry here, in line
// with its absence from the flat weight buffer.
native::ModelConfig layout_config(const HashFieldParams& params) {
  const HashFieldShape shape = HashFieldShape::of(params);
  native::ModelConfig config;
  config.n_bands = static_cast<int>(shape.n_bands);
  config.block_height = static_cast<int>(shape.block_height);
  config.block_width = static_cast<int>(shape.block_width);
  config.spatial = spatial_grid_params(params);
  config.spatial_scale = params.spatial_scale;
  config.decoder_hidden = params.decoder_hidden;
  config.n_hidden_layers = params.n_hidden_layers;
  // The raw settings are copied next to the resolved branch below, so with disable_temporal set
  // the mode text can still read "latent" while the layout is kNone.
  config.disable_temporal = params.disable_temporal;
  config.temporal_mode = params.temporal_mode;
  // Only the grids of the chosen branch are filled in. The latent helpers throw on unset settings,
  // so calling them for other branches would reject valid networks.
  switch (shape.temporal) {
    case TemporalBranch::kNone:
      config.temporal = native::TemporalLayout::kNone;
      break;
    case TemporalBranch::kHash3d:
      config.temporal = native::TemporalLayout::kHash3d;
      config.phenology = phenology_grid_params(params);
      break;
    case TemporalBranch::kLatent:
      config.temporal = native::TemporalLayout::kLatent;
      config.code = code_grid_params(params);
      config.time = time_grid_params(params);
      break;
  }
  return config;
}

// Writes the settings under the key names that params_from_config() reads, plus derived sizes
// which that function ignores. It throws for a block_size with fewer than two entries, since it
// derives the shape first.
core::Json config_params(const HashFieldParams& p, bool latent_keys) {
  const HashFieldShape shape = HashFieldShape::of(p);
  core::Json out = core::Json::object();
  out["n_output_dims"] = p.n_output_dims;
  // The band count goes out under both names; the reader prefers n_output_dims and falls back to
  // n_bands.
  out["n_bands"] = p.n_output_dims;
  out["block_size"] = core::Json::array({shape.block_height, shape.block_width});
  out["block_pixels"] = shape.block_pixels;
  out["decoder_output_dim"] = shape.decoder_output_dim;
  out["xy_hash_size"] = p.xy_hash_size;
  out["xy_base_resolution"] = p.xy_base_resolution;
  out["xy_n_levels"] = p.xy_n_levels;
  out["xy_per_level_scale"] = p.xy_per_level_scale;
  out["xy_features_per_level"] = p.xy_features_per_level;
  out["t_hash_size"] = p.t_hash_size;
  out["t_base_resolution"] = p.t_base_resolution;
  out["t_n_levels"] = p.t_n_levels;
  out["t_per_level_scale"] = p.t_per_level_scale;
  out["t_features_per_level"] = p.t_features_per_level;
  out["spatial_scale"] = p.spatial_scale;
  out["decoder_hidden"] = p.decoder_hidden;
  out["n_hidden_layers"] = p.n_hidden_layers;
  out["spatial_dims"] = p.spatial_dims;
  out["disable_temporal"] = p.disable_temporal;
  out["temporal_mode"] = p.temporal_mode;
  // Latent keys appear only when the caller asks for them and the resolved branch is latent, so a
  // disabled network omits them whatever its mode text says.
  if (latent_keys && shape.temporal == TemporalBranch::kLatent) {
    // Unset latent settings are written as null, as the caller gave them.
    auto put = [&out](const char* key, const auto& value) {
      out[key] = value ? core::Json(*value) : core::Json(nullptr);
    };
    put("code_hash_size", p.code_hash_size);
    put("code_base_resolution", p.code_base_resolution);
    put("code_n_levels", p.code_n_levels);
    put("code_per_level_scale", p.code_per_level_scale);
    put("code_features_per_level", p.code_features_per_level);
    put("t1d_hash_size", p.t1d_hash_size);
    put("t1d_base_resolution", p.t1d_base_resolution);
    put("t1d_n_levels", p.t1d_n_levels);
    put("t1d_per_level_scale", p.t1d_per_level_scale);
    put("t1d_features_per_level", p.t1d_features_per_level);
  }
  return out;
}

// Rebuilds the settings from a configuration object. Keys read through `required` must be present;
// the rest keep the struct's defaults or stay unset.
HashFieldParams params_from_config(const core::Json& config) {
  const auto required = [&config](const char* key) -> const core::Json& {
    return core::record::require_key(config, key);
  };
  const auto int_of = [&](const char* key) { return static_cast<int>(core::to_int(required(key))); };
  // Absence is kept as nullopt rather than replaced by a number, so required_latent() can later
  // tell an unset value from a real one.
  const auto optional_int = [&config](const char* key) -> std::optional<int> {
    const core::Json* v = core::record::find_set(config, key);
    return v ? std::optional<int>(static_cast<int>(core::to_int(*v))) : std::nullopt;
  };
  const auto optional_float = [&config](const char* key) -> std::optional<double> {
    const core::Json* v = core::record::find_set(config, key);
    return v ? std::optional<double>(core::to_float(*v)) : std::nullopt;
  };
  HashFieldParams p;
  const core::Json* outputs = core::record::find_set(config, "n_output_dims");
  // The conditional evaluates required("n_bands") only when n_output_dims was not found, so a
  // configuration carrying just one of the two names loads.
  p.n_output_dims = core::to_int(outputs ? *outputs : required("n_bands"));
  p.xy_hash_size = int_of("xy_hash_size");
  p.xy_base_resolution = int_of("xy_base_resolution");
  p.xy_n_levels = int_of("xy_n_levels");
  p.xy_per_level_scale = core::to_float(required("xy_per_level_scale"));
  p.xy_features_per_level = int_of("xy_features_per_level");
  p.t_hash_size = int_of("t_hash_size");
  p.t_base_resolution = int_of("t_base_resolution");
  p.t_n_levels = int_of("t_n_levels");
  p.t_per_level_scale = core::to_float(required("t_per_level_scale"));
  p.t_features_per_level = int_of("t_features_per_level");
  p.spatial_scale = core::to_float(required("spatial_scale"));
  p.decoder_hidden = int_of("decoder_hidden");
  p.n_hidden_layers = int_of("n_hidden_layers");
  if (const core::Json* v = core::record::find_set(config, "spatial_dims")) {
    p.spatial_dims = static_cast<int>(core::to_int(*v));
  }
  if (const core::Json* v = core::record::find_set(config, "disable_temporal")) {
    p.disable_temporal = core::truth(*v);
  }
  if (const core::Json* v = core::record::find_set(config, "block_size")) {
    core::record::require_array(*v, "block_size");
    // The type is checked before the loop, so a scalar block_size is refused rather than iterated.
    p.block_size.clear();
    for (const core::Json& e : *v) p.block_size.push_back(core::to_int(e));
  }
  if (const core::Json* v = core::record::find_set(config, "temporal_mode")) {
    // A string is taken as it is; another type is turned into text first, and the result is
    // compared with "latent" only when the shape is derived.
    p.temporal_mode = v->is_string() ? v->get<std::string>() : core::to_text(*v);
  }
  // Latent settings are read whatever the mode, and gaps are accepted: a "latent" configuration
  // without code_hash_size loads here and throws once code_grid_params() runs.
  p.code_hash_size = optional_int("code_hash_size");
  p.code_base_resolution = optional_int("code_base_resolution");
  p.code_n_levels = optional_int("code_n_levels");
  p.code_per_level_scale = optional_float("code_per_level_scale");
  p.code_features_per_level = optional_int("code_features_per_level");
  p.t1d_hash_size = optional_int("t1d_hash_size");
  p.t1d_base_resolution = optional_int("t1d_base_resolution");
  p.t1d_n_levels = optional_int("t1d_n_levels");
  p.t1d_per_level_scale = optional_float("t1d_per_level_scale");
  p.t1d_features_per_level = optional_int("t1d_features_per_level");
  return p;
}

}  // namespace zorvkit::models
