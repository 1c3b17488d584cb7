#include "zorvkit/encoder/quickpack.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/plan_time.hpp"
#include "zorvkit/encoder/quickpack_internal.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/size_planner_internal.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/encoder/workload_cap_internal.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::encoder {
namespace {

// Absolute, with links and dot components resolved; the path need not
// exist.
std::filesystem::path resolved(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace

namespace detail {
namespace {

using core::Json;

// Name of an attribute in the configuration's dictionary: its section and
// key. The override names are the attribute names; three differ from their
// keys or live outside "train".
std::pair<const char*, std::string> dict_place(std::string_view attribute) {
  if (attribute == "train_mode") return {"train", "mode"};
  if (attribute == "quantization_bit") return {"output", "quantization_bit"};
  return {"train", std::string(attribute)};
}

bool is_compound(const std::optional<std::string>& mode) {
  if (!mode) return false;
  const std::string m = core::trimmed_lower(*mode);
  return m == "dual_var_multiband" || m == "higlass" || m == "higlass_lai_fpar" ||
         m == "twinsat";
}

Json date_or_null(const std::optional<core::DateTime>& d) {
  return d ? Json(d->str()) : Json(nullptr);
}

}  // namespace

std::optional<core::Json> _resolve_compound_layout(const ZORVConfig& cfg) {
  if (!cfg.layout.is_null()) return cfg.layout;
  const std::string mode = cfg.dataset_mode ? core::trimmed_lower(*cfg.dataset_mode) : "";
  if (mode != "higlass_lai_fpar" && mode != "higlass") return std::nullopt;
  if (!cfg.tile_name || cfg.tile_name->empty()) {
    throw core::ValueError("dataset_mode=" + core::quote(*cfg.dataset_mode) +
                           " requires data.tile_name or data.layout");
  }
  double lai_scale = 1.0;
  double fpar_scale = 1.0;
  if (cfg.data_scale.is_array()) {
    if (cfg.data_scale.size() < 2) {
      throw core::ValueError("HiGLASS data_scale requires [LAI scale, FPAR scale]");
    }
    lai_scale = core::to_float(cfg.data_scale[0]);
    fpar_scale = core::to_float(cfg.data_scale[1]);
  } else if (!cfg.data_scale.is_null()) {
    lai_scale = fpar_scale = core::to_float(cfg.data_scale);
  }
  Json layout = Json::object();
  layout["variables"] = Json::array(
      {Json{{"name", "LAI"}, {"subdir", "LAI/" + *cfg.tile_name}, {"scale", lai_scale}},
       Json{{"name", "FPAR"}, {"subdir", "FPAR/" + *cfg.tile_name}, {"scale", fpar_scale}}});
  layout["bands_per_file"] = 73;
  layout["step_days"] = 5;
  return layout;
}

std::optional<std::array<std::int64_t, 2>> _normalize_block_size(const core::Json& block_size) {
  if (block_size.is_null()) return std::nullopt;
  if (block_size.is_number_integer() || block_size.is_boolean()) {
    const std::int64_t b = core::to_int(block_size);
    return std::array<std::int64_t, 2>{b, b};
  }
  if (block_size.is_array() && (block_size.size() == 1 || block_size.size() == 2)) {
    const std::int64_t first = core::to_int(block_size[0]);
    const std::int64_t second = block_size.size() == 2 ? core::to_int(block_size[1]) : first;
    return std::array<std::int64_t, 2>{first, second};
  }
  throw core::ValueError("block_size must be an int or a 1-2 element sequence");
}

core::Json tiled_params_override(const ZORVConfig& cfg) {
  const Json dict = cfg.to_dict();
  Json override_map = Json::object();
  for (const std::string_view name : kTiledParamKeys) {
    const auto [section, key] = dict_place(name);
    const Json& value = dict.at(section).at(key);
    if (!value.is_null()) override_map[std::string(name)] = value;
  }
  // A configured lr_hash always wins; without one the native train modes
  // train the grids at the network's rate (the prefix test is
  // case-sensitive), every other mode at 0.005.
  const bool native = cfg.train_mode && cfg.train_mode->rfind("native_", 0) == 0;
  if (native && !cfg.lr_hash) {
    override_map["lr_hash"] = cfg.lr ? Json(*cfg.lr) : Json(nullptr);
  } else {
    override_map["lr_hash"] = cfg.lr_hash.value_or(0.005);
  }
  override_map["batch_size"] = cfg.batch_size.value_or(kPlanBatchSize);
  return override_map;
}

core::Json encode_tiled_kwargs(const ZORVConfig& cfg) {
  const auto opt_int = [](const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
  };
  const bool tiled = cfg.tiled_enabled.value_or(false);
  const std::optional<Json> layout = _resolve_compound_layout(cfg);
  Json kw = Json::object();
  kw["input_path"] = cfg.input_folder ? Json(*cfg.input_folder) : Json(nullptr);
  kw["output_path"] = cfg.output_model ? Json(*cfg.output_model) : Json(nullptr);
  kw["xy_tile_size"] = tiled ? opt_int(cfg.xy_tile_size) : Json(-1);
  kw["t_tile_size"] = tiled ? opt_int(cfg.t_tile_size) : Json(-1);
  kw["overlap"] = cfg.tile_overlap;
  kw["t_overlap"] = tiled ? opt_int(cfg.t_tile_overlap) : Json(0);
  kw["block_size"] = Json::array({cfg.block_size[0], cfg.block_size[1]});
  kw["params_override"] = tiled_params_override(cfg);
  kw["only_tiles"] = cfg.only_tiles;
  kw["quantization_bit"] = opt_int(cfg.quantization_bit);
  kw["mask_mode"] = cfg.mask_mode;
  kw["save_residuals"] = cfg.save_residuals;
  kw["residual_threshold"] = cfg.residual_threshold;
  kw["cords_norm_mode"] = cfg.cords_norm_mode;
  kw["data_scale"] = cfg.data_scale;
  kw["valid_range"] = cfg.input_valid_range;
  kw["global_start_date"] = date_or_null(cfg.global_start_date);
  kw["global_end_date"] = date_or_null(cfg.global_end_date);
  kw["dataset_mode"] = cfg.dataset_mode ? Json(*cfg.dataset_mode) : Json(nullptr);
  kw["layout"] = layout ? *layout : Json(nullptr);
  kw["bake_preview"] = cfg.bake_preview;
  kw["prefetch_chunks"] = cfg.prefetch_chunks;
  return kw;
}

namespace {

// The pipeline's read multiplier: the configured scale; else 1.0 for a
// source whose windows are already physical; else the sample type's.
std::vector<double> read_scale(const core::Json& data_scale, const DataSource& src) {
  std::vector<double> scale;
  if (data_scale.is_array()) {
    for (const Json& v : data_scale) scale.push_back(core::to_float(v));
  } else if (!data_scale.is_null()) {
    scale.push_back(core::to_float(data_scale));
  } else if (src.scales) {
    scale.push_back(1.0);
  } else {
    scale.push_back(dtype_scale(src.dtype).value_or(1.0));
  }
  return scale;
}

std::unique_ptr<DataSource> open_like_pipeline(const ZORVConfig& cfg) {
  OpenSourceOptions open;
  open.dataset_mode = cfg.dataset_mode;
  open.layout = _resolve_compound_layout(cfg);
  open.global_start_date = cfg.global_start_date;
  open.global_end_date = cfg.global_end_date;
  return open_source(resolved(*cfg.input_folder), open);
}

std::string band_name(const DataSource& src, std::size_t b) {
  if (src.band_names && b < src.band_names->size()) return (*src.band_names)[b];
  return "B" + std::to_string(b + 1);
}

}  // namespace

namespace {

std::string one_of(std::initializer_list<std::string_view> allowed) {
  std::string text;
  for (const std::string_view a : allowed) {
    if (!text.empty()) text += ", ";
    text += core::quote(a);
  }
  return text;
}

void check_choice(const char* name, const std::optional<std::string>& value,
                  std::initializer_list<std::string_view> allowed, bool any_case = false) {
  if (!value) return;
  const std::string given = any_case ? core::trimmed_lower(*value) : *value;
  for (const std::string_view a : allowed) {
    if (given == (any_case ? core::trimmed_lower(std::string(a)) : std::string(a))) return;
  }
  throw core::ValueError(std::string(name) + " must be one of " + one_of(allowed) + ", got " +
                         core::quote(*value));
}

void check_positive(const char* name, const std::optional<double>& value) {
  if (value && !(std::isfinite(*value) && *value > 0.0)) {
    throw core::ValueError(std::string(name) + " must be a positive finite number, got " +
                           core::float_repr(*value));
  }
}

// Every number of a scalar-or-list setting positive and finite.
void check_positive_numbers(const char* name, const core::Json& value) {
  if (value.is_null()) return;
  const auto bad = [](const Json& v) {
    const double d = core::to_float(v);
    return !(std::isfinite(d) && d > 0.0);
  };
  bool wrong = false;
  if (value.is_array()) {
    for (const Json& v : value) wrong = wrong || bad(v);
  } else {
    wrong = bad(value);
  }
  if (wrong) {
    throw core::ValueError(std::string(name) + " must be positive and finite, got " +
                           core::to_text(value));
  }
}

}  // namespace

namespace {

// Whole-number settings: "train.epochs must be at least 1, got 0", or with
// an upper bound "... must be between 0 and 31, got 40".
void check_count(const std::string& name, const std::optional<std::int64_t>& value,
                 std::int64_t lo, std::optional<std::int64_t> hi = std::nullopt) {
  if (!value || (*value >= lo && (!hi || *value <= *hi))) return;
  throw core::ValueError(name + (hi ? " must be between " + std::to_string(lo) + " and " +
                                          std::to_string(*hi)
                                    : " must be at least " + std::to_string(lo)) +
                         ", got " + std::to_string(*value));
}

// Real settings within [lo, hi]; NaN fails every comparison and so the
// test, as does an infinity past either end.
void check_between(const char* name, const std::optional<double>& value, double lo, double hi) {
  if (value && !(*value >= lo && *value <= hi)) {
    throw core::ValueError(std::string(name) + " must be between " + core::float_repr(lo) +
                           " and " + core::float_repr(hi) + ", got " +
                           core::float_repr(*value));
  }
}

void check_finite(const char* name, const std::optional<double>& value, bool non_negative) {
  if (value && !(std::isfinite(*value) && (!non_negative || *value >= 0.0))) {
    throw core::ValueError(std::string(name) + " must be a finite number" +
                           (non_negative ? " >= 0" : "") + ", got " + core::float_repr(*value));
  }
}

// The largest grid position the trainers' 32-bit vertex coordinates hold
// (with room for a level's upper corner), as the native layout bounds it.
constexpr double kMaxVertexCoordinate = 2147483520.0;

bool native_mode(const ZORVConfig& cfg) {
  return !cfg.train_mode || core::trimmed_lower(*cfg.train_mode).rfind("native", 0) == 0 ||
         cfg.train_mode->empty();
}

// One hash grid of the model: its five keys each in the native layout's
// bounds, and, with all five set, its levels' resolutions and size.
struct GridKeys {
  const char* prefix;  // "xy", "t", "code", "t1d"
  int dims;
  const char* component;
  const std::optional<std::int64_t>& n_levels;
  const std::optional<std::int64_t>& features_per_level;
  const std::optional<std::int64_t>& hash_size;
  const std::optional<std::int64_t>& base_resolution;
  const std::optional<double>& per_level_scale;
};

void check_grid(const GridKeys& g) {
  const std::string key = std::string("train.") + g.prefix + "_";
  // A zero in either count leaves the weight component empty, which the
  // container cannot store (found, unchecked, only after the training).
  for (const auto& [field, value, most] :
       {std::tuple{"n_levels", &g.n_levels, native::kMaxLevels},
        std::tuple{"features_per_level", &g.features_per_level, native::kMaxFeaturesPerLevel}}) {
    if (*value && **value < 1) {
      throw core::ValueError(key + field + " must be at least 1 (" + g.component +
                             " would store no weights), got " + std::to_string(**value));
    }
    check_count(key + field, *value, 1, most);
  }
  check_count(key + "hash_size", g.hash_size, 0, native::kMaxLog2HashmapSize);
  check_count(key + "base_resolution", g.base_resolution, 1);
  check_positive((key + "per_level_scale").c_str(), g.per_level_scale);
  if (g.n_levels && g.features_per_level && g.hash_size && g.base_resolution &&
      g.per_level_scale) {
    native::GridParams p;
    p.dims = g.dims;
    p.n_levels = static_cast<int>(*g.n_levels);
    p.features_per_level = static_cast<int>(*g.features_per_level);
    p.log2_hashmap_size = static_cast<int>(*g.hash_size);
    p.base_resolution = static_cast<double>(*g.base_resolution);
    p.per_level_scale = *g.per_level_scale;
    // The finest level's resolution must fit the trainers' 32-bit vertex
    // coordinates, and the grid the largest weight buffer.
    try {
      static_cast<void>(native::grid_layout(p, g.prefix));
    } catch (const core::ValueError& e) {
      throw core::ValueError(std::string("train.") + e.what());
    }
  }
}

}  // namespace

void check_settings(const ZORVConfig& cfg) {
  check_positive("train.lr", cfg.lr);
  check_positive("train.lr_hash", cfg.lr_hash);
  check_positive_numbers("data.data_scale", cfg.data_scale);
  if (cfg.quantization_bit && *cfg.quantization_bit != 8 && *cfg.quantization_bit != 16 &&
      *cfg.quantization_bit != 32) {
    throw core::ValueError("output.quantization_bit must be 8, 16 or 32 (float16 weights), got " +
                           std::to_string(*cfg.quantization_bit));
  }
  check_choice("output.mask_mode", cfg.mask_mode, {"no", "static", "dynamic", "dynamic-xor"});
  check_choice("train.temporal_mode", cfg.temporal_mode, {"hash3d", "latent"});
  check_choice("output.out_dtype", cfg.out_dtype,
               {"float32", "float16", "int8", "uint8", "int16", "uint16", "int32", "uint32"});
  check_choice("train.mode", cfg.train_mode,
               {"native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda", "tcnn"}, true);
  const bool native = native_mode(cfg);
  if (!native) {
    // Every chunk would build the CUDA backend; a build without it fails
    // the first one, after its slab is read.
    try {
      require_cuda_backend();
    } catch (const core::MissingLibraryError& e) {
      throw core::ValueError(std::string("train.mode: ") + e.what());
    }
  }
  check_choice("train.train_dtype", cfg.train_dtype, {"auto", "float16", "float32"});
  check_choice("train.train_loss_type", cfg.train_loss_type, {"MSE", "MSE_RRMSE"}, true);

  // Training schedule.
  check_count("train.epochs", cfg.epochs, 1);
  check_count("train.batch_size", cfg.batch_size, 1);
  if (cfg.early_stop_patience && *cfg.early_stop_patience < 0) {
    throw core::ValueError("train.early_stop_patience must be >= 0, got " +
                           std::to_string(*cfg.early_stop_patience));
  }
  check_count("train.early_stop_warmup_epochs", cfg.early_stop_warmup_epochs, 0);
  check_between("train.early_stop_min_delta_rel", cfg.early_stop_min_delta_rel, 0.0, 1.0);
  check_between("train.early_stop_ema_alpha", cfg.early_stop_ema_alpha, 0.0, 1.0);
  check_finite("train.imp_alpha", cfg.imp_alpha, true);
  check_between("train.imp_warmup_frac", cfg.imp_warmup_frac, 0.0, 1.0);
  check_count("train.imp_refresh_epochs", cfg.imp_refresh_epochs, 1);
  // The native trainers take the coordinates normalised one way only; the
  // CUDA backend knows four.
  if (native && cfg.cords_norm_mode != 3) {
    throw core::ValueError(
        "train.cords_norm_mode must be 3 (native training integration currently requires "
        "cords_norm_mode=3), got " +
        std::to_string(cfg.cords_norm_mode));
  }
  if (!native && (cfg.cords_norm_mode < 0 || cfg.cords_norm_mode > 3)) {
    throw core::ValueError("train.cords_norm_mode must be 0, 1, 2 or 3, got " +
                           std::to_string(cfg.cords_norm_mode));
  }
  if (cfg.block_size[0] < 1 || cfg.block_size[1] < 1 ||
      cfg.block_size[0] > native::kMaxOutputDim || cfg.block_size[1] > native::kMaxOutputDim) {
    throw core::ValueError("train.block_size must hold two integers between 1 and " +
                           std::to_string(native::kMaxOutputDim) + ", got [" +
                           std::to_string(cfg.block_size[0]) + ", " +
                           std::to_string(cfg.block_size[1]) + "]");
  }
  // The space-time grid multiplies the plane's coordinates by this factor
  // in single precision: past the trainers' 32-bit vertex range every
  // position overflows, and the weights turn NaN while the loss looks fine.
  if (cfg.spatial_scale && !(std::fabs(*cfg.spatial_scale) < kMaxVertexCoordinate)) {
    throw core::ValueError("train.spatial_scale must be a finite number of magnitude below " +
                           core::float_repr(kMaxVertexCoordinate) + ", got " +
                           core::float_repr(*cfg.spatial_scale));
  }
  check_finite("train.ref_t_for_deformation", cfg.ref_t_for_deformation, false);

  if (cfg.save_residuals) {
    check_positive_numbers("output.residual_threshold (with save_residuals)",
                           cfg.residual_threshold);
  }
  // A reversed span would clamp every frame's time to one end of it: the
  // run would train and read back a cube without a time axis.
  if (cfg.global_start_date && cfg.global_end_date &&
      *cfg.global_end_date < *cfg.global_start_date) {
    throw core::ValueError("data.global_start_date " + cfg.global_start_date->str() +
                           " is later than data.global_end_date " +
                           cfg.global_end_date->str() +
                           "; swap them, or set both to null to take the input's dates");
  }
  if (cfg.tile_overlap < 0) {
    throw core::ValueError("tiled.overlap must be >= 0, got " + std::to_string(cfg.tile_overlap));
  }
  // The temporal halo is read only when tiling is on (the run passes 0
  // otherwise); a negative one would leave frames of each segment untrained.
  if (cfg.tiled_enabled.value_or(false) && cfg.t_tile_overlap && *cfg.t_tile_overlap < 0) {
    throw core::ValueError("tiled.t_overlap must be >= 0, got " +
                           std::to_string(*cfg.t_tile_overlap));
  }
  if (cfg.tiled_enabled.value_or(false)) check_tile_against_block(cfg.xy_tile_size, cfg.block_size);
  check_model_components(cfg);
  // The training reads this switch for every chunk: a text it refuses is
  // refused here, before the first chunk rather than after the input.
  static_cast<void>(workload_cap_enabled());
}

void check_tile_against_block(const std::optional<std::int64_t>& xy_tile_size,
                              const std::array<std::int64_t, 2>& block) {
  // A tile must hold one block of the decoder's output at least.
  const std::int64_t min_xy = std::max<std::int64_t>(1, std::max(block[0], block[1]));
  if (xy_tile_size && *xy_tile_size > 0 && *xy_tile_size < min_xy) {
    throw core::ValueError("tiled.xy_tile_size must be at least " + std::to_string(min_xy) +
                           " (one block of " + std::to_string(block[0]) + " x " +
                           std::to_string(block[1]) + " pixels), got " +
                           std::to_string(*xy_tile_size));
  }
}

void check_model_components(const ZORVConfig& cfg) {
  const bool temporal = !cfg.disable_temporal.value_or(false);
  const bool latent =
      temporal && cfg.temporal_mode && core::trimmed_lower(*cfg.temporal_mode) == "latent";
  // The grids of the model this configuration trains; the keys of the
  // others are not read.
  check_grid({"xy", 2, "the spatial grid", cfg.xy_n_levels, cfg.xy_features_per_level,
              cfg.xy_hash_size, cfg.xy_base_resolution, cfg.xy_per_level_scale});
  if (temporal && !latent) {
    check_grid({"t", 3, "the temporal grid", cfg.t_n_levels, cfg.t_features_per_level,
                cfg.t_hash_size, cfg.t_base_resolution, cfg.t_per_level_scale});
  }
  if (latent) {
    check_grid({"code", 2, "the code grid", cfg.code_n_levels, cfg.code_features_per_level,
                cfg.code_hash_size, cfg.code_base_resolution, cfg.code_per_level_scale});
    check_grid({"t1d", 2, "the time line grid", cfg.t1d_n_levels, cfg.t1d_features_per_level,
                cfg.t1d_hash_size, cfg.t1d_base_resolution, cfg.t1d_per_level_scale});
  }
  if (cfg.decoder_hidden && *cfg.decoder_hidden < 1) {
    throw core::ValueError(
        "train.decoder_hidden must be at least 1 (the decoder would store no weights), got " +
        std::to_string(*cfg.decoder_hidden));
  }
  check_count("train.decoder_hidden", cfg.decoder_hidden, 1, native::kMaxDecoderWidth);
  // The native decoders have one hidden layer at least; the CUDA network
  // also builds a purely linear one.
  if (native_mode(cfg)) {
    check_count("train.n_hidden_layers", cfg.n_hidden_layers, 1, native::kMaxHiddenLayers);
  } else if (cfg.n_hidden_layers && *cfg.n_hidden_layers < 0) {
    throw core::ValueError("train.n_hidden_layers must be >= 0, got " +
                           std::to_string(*cfg.n_hidden_layers));
  }
}

void check_band_settings(const ZORVConfig& cfg, std::int64_t bands) {
  // One threshold serves every band; a list gives one per band.
  const core::Json& threshold = cfg.residual_threshold;
  if (!cfg.save_residuals || !threshold.is_array() || threshold.size() == 1) return;
  if (static_cast<std::int64_t>(threshold.size()) != bands) {
    throw core::ValueError("output.residual_threshold has " + std::to_string(threshold.size()) +
                           " values for " + std::to_string(bands) + " band" +
                           (bands == 1 ? "" : "s") + "; give one value, or one per band");
  }
}

InputSample sample_input(DataSource& src, const std::vector<double>& scale,
                         const std::optional<std::vector<double>>& range) {
  InputSample s;
  const auto n_bands = static_cast<std::size_t>(std::max<std::int64_t>(src.C, 0));
  s.band_values.assign(n_bands, 0);
  s.outside_range.assign(n_bands, 0);
  s.dropped_by_pixel_mask.assign(n_bands, 0);
  const std::int64_t T = src.T;
  const std::int64_t H = src.H;
  const std::int64_t W = src.W;
  if (T <= 0 || H <= 0 || W <= 0) return s;
  // The centred window of at most 512 x 512 of the first, middle and last
  // frames: a few reads, whatever the input's size.
  const std::int64_t h = std::min<std::int64_t>(H, 512);
  const std::int64_t w = std::min<std::int64_t>(W, 512);
  const std::int64_t r0 = (H - h) / 2;
  const std::int64_t c0 = (W - w) / 2;
  std::vector<std::int64_t> frames{0, T / 2, T - 1};
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  // The raw values are compared with the declared nodata in float32, as the
  // slab reader compares them.
  const bool has_nodata = src.nodata.has_value();
  const float nodata = has_nodata ? static_cast<float>(*src.nodata) : 0.0F;
  // The range's ends in float32, as the slab reader compares them.
  // (A range of other than two ends fails in the first read.)
  const bool ranged_pair = range && range->size() == 2;
  const float range_low = ranged_pair ? static_cast<float>((*range)[0]) : 0.0F;
  const float range_high = ranged_pair ? static_cast<float>((*range)[1]) : 0.0F;

  for (const std::int64_t t : frames) {
    const tiled::ChunkSlab plain = tiled::_read_chunk_volume(
        src, t, t + 1, r0, r0 + h, c0, c0 + w, scale, std::nullopt, std::nullopt, core::DType::f32);
    std::optional<tiled::ChunkSlab> ranged;
    if (range) {
      ranged = tiled::_read_chunk_volume(src, t, t + 1, r0, r0 + h, c0, c0 + w, scale, range,
                                         std::nullopt, core::DType::f32);
    }
    const core::HostArray raw = src.read_window(t, r0, r0 + h, c0, c0 + w);
    const auto raw_values = raw.span<float>();
    const auto plain_mask = plain.mask.span<std::uint8_t>();
    const auto values = plain.vol.span<float>();
    const std::size_t bands = plain_mask.empty() ? 0 : values.size() / plain_mask.size();
    s.pixels += static_cast<std::int64_t>(plain_mask.size());
    for (std::size_t p = 0; p < plain_mask.size(); ++p) {
      if (plain_mask[p] != 0) {
        // A pixel is nodata for every band at once: count the band values
        // that were valid on their own and go with it.
        for (std::size_t b = 0; b < bands && b < s.dropped_by_pixel_mask.size(); ++b) {
          const float v = raw_values[p * bands + b];
          if (!std::isnan(v) && (!has_nodata || v != nodata)) ++s.dropped_by_pixel_mask[b];
        }
        continue;
      }
      ++s.valid_pixels;
      if (ranged && ranged->mask.span<std::uint8_t>()[p] != 0) ++s.range_masked;
      for (std::size_t b = 0; b < bands; ++b) {
        const float f = values[p * bands + b];
        const double v = f;
        if (std::isnan(v)) continue;
        ++s.values;
        if (b < n_bands) {
          ++s.band_values[b];
          if (ranged_pair && (f < range_low || f > range_high)) ++s.outside_range[b];
        }
        if (v < 0.0 || v > 1.0) ++s.outside_unit;
        s.low = std::min(s.low, v);
        s.high = std::max(s.high, v);
      }
    }
  }
  return s;
}

bool outside_unit_range(const InputSample& sample) {
  return sample.values > 0 && sample.outside_unit * 100 > sample.values;
}

std::vector<std::string> range_masked_lines(const DataSource& src, const InputSample& sample,
                                            const core::Json& range) {
  std::vector<std::string> lines;
  for (std::size_t b = 0; b < sample.outside_range.size(); ++b) {
    const std::int64_t n = sample.outside_range[b];
    if (n == 0) continue;
    lines.push_back("band " + band_name(src, b) + ": input_valid_range " + core::to_text(range) +
                    " masks " + core::format_int(n) + " of " +
                    core::format_int(sample.band_values[b]) +
                    " sampled valid values (outside the range; their pixels are stored as "
                    "nodata)");
  }
  return lines;
}

std::vector<std::string> dropped_band_lines(const DataSource& src, const InputSample& sample) {
  std::vector<std::string> lines;
  for (std::size_t b = 0; b < sample.dropped_by_pixel_mask.size(); ++b) {
    const std::int64_t n = sample.dropped_by_pixel_mask[b];
    if (n == 0) continue;
    lines.push_back("band " + band_name(src, b) + ": " + core::format_int(n) +
                    " sampled valid values dropped (another band is nodata at their pixel)");
  }
  return lines;
}

std::optional<std::string> cpu_trainer_reason(const std::string& mode) {
  const std::string m = core::trimmed_lower(mode);
  if (m == "native_cpu") return "train.mode native_cpu";
  if (m != "native_wgpu") return std::nullopt;
  // Without a WGPU adapter the WGPU mode falls back to the CPU trainer.
  static constexpr const char* kNoAdapter = "native_wgpu falls back to it: no WGPU adapter here";
  const native::Runtime* runtime = native::native_runtime();
  if (runtime == nullptr || !runtime->has_trainer_class("wgpu")) return kNoAdapter;
  const std::optional<std::string> adapters = runtime->wgpu_adapters_json();
  if (!adapters) return kNoAdapter;
  const core::Json list = core::json_loads(*adapters);
  if (!list.is_array() || list.empty()) return kNoAdapter;
  return std::nullopt;
}

void time_on_cpu(Plan& plan, const ProbeResult& probe, double valid_fraction) {
  // The switch is read first: a text it refuses fails before the timing.
  const bool capped = workload_cap_enabled();
  const StepCost cost = calibrate_cpu_steps(plan.params, probe.n_bands);
  const CpuTime time =
      cpu_training_time(plan.params, probe, valid_fraction, kPlanBatchSize, cost, capped);
  plan.estimated["wall_min"] = time.minutes;
  plan.estimated["wall_basis"] =
      "CPU trainer: " + core::format_int(time.steps) + " steps of up to " +
      core::format_int(time.batch) + " samples" + (capped ? " (workload cap on)" : "") +
      ", step time measured on this machine";
  if (!capped && time.minutes > 10.0) {
    const CpuTime with_cap =
        cpu_training_time(plan.params, probe, valid_fraction, kPlanBatchSize, cost, true);
    plan.estimated["wall_min_capped"] = with_cap.minutes;
  }
}

std::optional<std::uintmax_t> InputCube::raw_bytes() const {
  std::size_t sample = 0;
  try {
    sample = core::sample_type_size(core::parse_sample_type(dtype));
  } catch (const core::ValueError&) {
    return std::nullopt;
  }
  std::uintmax_t bytes = sample;
  for (const std::int64_t n : {T, H, W, C}) {
    bytes *= static_cast<std::uintmax_t>(std::max<std::int64_t>(n, 0));
  }
  return bytes;
}

std::optional<std::string> outside_window_line(const std::optional<core::DateTime>& start,
                                               const std::optional<core::DateTime>& end,
                                               const std::vector<core::DateTime>& dates) {
  if (!start && !end) return std::nullopt;
  std::vector<core::DateTime> outside;
  for (const core::DateTime& d : dates) {
    if ((start && d < *start) || (end && *end < d)) outside.push_back(d);
  }
  if (outside.empty()) return std::nullopt;
  const auto [first, last] = std::minmax_element(outside.begin(), outside.end());
  const auto shown = [](const core::DateTime& d) {
    const bool midnight =
        d.hour() == 0 && d.minute() == 0 && d.second() == 0 && d.microsecond() == 0;
    return midnight ? d.date_str() : d.str();
  };
  const std::string window = (start ? shown(*start) : std::string("the first frame")) + " .. " +
                             (end ? shown(*end) : std::string("the last frame"));
  const std::string span = outside.size() == 1 ? shown(*first)
                                               : shown(*first) + " to " + shown(*last);
  return "Note: " + core::format_int(static_cast<std::int64_t>(outside.size())) + " of " +
         core::format_int(static_cast<std::int64_t>(dates.size())) +
         (dates.size() == 1 ? " frame lies" : " frames lie") +
         " outside the date window " + window + " (" + span +
         "); every frame is stored with its own date: on this path the window sets the "
         "container's time span, not the frames read";
}

InputCube check_input(const ZORVConfig& cfg) {
  // Open the input exactly as the tiled pipeline will.
  std::unique_ptr<DataSource> src = open_like_pipeline(cfg);
  const InputCube cube{src->T, src->H, src->W, src->C, src->dtype};
  if (cfg.n_bands && *cfg.n_bands != src->C) {
    throw core::ValueError("data.n_bands is " + std::to_string(*cfg.n_bands) + " but " +
                           *cfg.input_folder + " has " + std::to_string(src->C) + " band" +
                           (src->C == 1 ? "" : "s"));
  }
  check_band_settings(cfg, src->C);
  if (src->dates) {
    if (const auto line =
            outside_window_line(cfg.global_start_date, cfg.global_end_date, *src->dates)) {
      std::cout << *line << "\n";
    }
  }
  const std::vector<double> scale = read_scale(cfg.data_scale, *src);
  std::optional<std::vector<double>> range;
  if (!cfg.input_valid_range.is_null()) {
    range = std::vector<double>{core::to_float(cfg.input_valid_range[0]),
                                core::to_float(cfg.input_valid_range[1])};
  }
  const InputSample sample = sample_input(*src, scale, range);
  for (const std::string& line : dropped_band_lines(*src, sample)) {
    std::cout << "Note: " << line << "\n";
  }
  for (const std::string& line : range_masked_lines(*src, sample, cfg.input_valid_range)) {
    std::cout << "Note: " << line << "\n";
  }
  std::cout << std::flush;
  src->close();
  if (!range || sample.valid_pixels == 0) return cube;
  const std::int64_t valid = sample.valid_pixels;
  const std::int64_t masked = sample.range_masked;

  std::string scale_text;
  if (scale.size() == 1) {
    scale_text = core::float_repr(scale[0]);
  } else {
    scale_text = core::to_text(Json(scale));
  }
  const std::string what = "input_valid_range " + core::to_text(cfg.input_valid_range);
  const std::string sampled = *cfg.input_folder + " (data_scale " + scale_text +
                              ", sampled values " + core::format_general(sample.low, 4) + " to " +
                              core::format_general(sample.high, 4) + ")";
  if (masked == valid) {
    throw core::ValueError(what + " masks every sampled pixel of " + sampled +
                           "; set data.input_valid_range to the data's range or null "
                           "(quickpack --save-config, then compress -c)");
  }
  // More than 1 % of the valid samples lost is worth a word; fewer are
  // the outliers the range is there to drop.
  if (masked * 100 > valid) {
    std::cout << "Warning: " << what << " masks "
              << core::format_percent(static_cast<double>(masked) / static_cast<double>(valid), 1)
              << " of the sampled pixels of " << sampled << "; they are stored as nodata.\n"
              << std::flush;
  }
  return cube;
}

std::vector<std::string> closing_lines(const ZORVConfig& cfg, std::uintmax_t written,
                                       const InputCube& input, std::optional<double> planned_mb) {
  const auto text = [](std::uintmax_t bytes) {
    return size_text(static_cast<double>(bytes) / 1048576.0, 2);
  };
  std::vector<std::string> lines;
  if (planned_mb) {
    // The plan sizes the quantized grids of one chunk: what it leaves out
    // (decoder, masks, residuals, the other chunks) is said, not guessed.
    lines.push_back("Container size: " + text(written) + " written; the plan's ~" +
                    size_text(*planned_mb, 0) +
                    " counts only the quantized grids of one chunk");
  }
  const std::optional<std::uintmax_t> raw = input.raw_bytes();
  if (!raw || written <= *raw) return lines;
  // What makes the stored models smaller, among the settings this run has.
  std::string change =
      "lower train.xy_n_levels, train.xy_base_resolution or train.xy_hash_size (every level "
      "stores features_per_level values for each of at most 2^hash_size cells; the t_ keys "
      "likewise) or train.decoder_hidden";
  if (cfg.tiled_enabled.value_or(false)) {
    change += ", switch tiling off (tiled.enabled: false; every chunk stores a model of its own)";
  }
  if (cfg.quantization_bit.value_or(8) > 8) change += ", set output.quantization_bit to 8";
  if (cfg.save_residuals) change += ", raise output.residual_threshold";
  lines.push_back("Warning: the container (" + text(written) + ") is larger than the raw cube (" +
                  text(*raw) + ": " + core::format_int(input.T) + " x " +
                  core::format_int(input.H) + " x " + core::format_int(input.W) + " x " +
                  core::format_int(input.C) + " " + input.dtype +
                  " samples): its models weigh more than the data. To write less, " + change +
                  " (quickpack --save-config writes the configuration to edit, compress -c "
                  "runs it), or keep an input this small as it is.");
  return lines;
}

std::string compress_with(const ZORVConfig& cfg, const EncodeTiledCall& encode_tiled,
                          std::optional<double> planned_mb) {
  // An empty path would resolve to nothing the error could name.
  if (!cfg.input_folder) throw core::ValueError("paths.input_path is not set");
  if (cfg.input_folder->empty()) {
    throw core::ValueError("paths.input_path is empty; set it to the input folder or file");
  }
  if (!cfg.output_model) throw core::ValueError("paths.output_model is not set");
  if (cfg.output_model->empty()) {
    throw core::ValueError("paths.output_model is empty; set it to the container to write");
  }
  if (std::error_code ec; std::filesystem::is_directory(resolved(*cfg.output_model), ec)) {
    throw core::ValueError("paths.output_model " + *cfg.output_model +
                           " is a folder; set it to the container file to write");
  }
  check_settings(cfg);
  Json kwargs = encode_tiled_kwargs(cfg);
  const InputCube input = check_input(cfg);
  const std::filesystem::path written = encode_tiled(kwargs);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(written, ec);
  if (!ec) {
    for (const std::string& line : closing_lines(cfg, size, input, planned_mb)) {
      std::cout << line << "\n";
    }
    std::cout << std::flush;
  }
  return written.string();
}

}  // namespace detail

namespace {

std::filesystem::path default_output(const std::filesystem::path& in_p) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(in_p, ec)) {
    std::filesystem::path out = in_p;
    return out.replace_extension(".zorv");
  }
  // A dot in a folder name is part of the name, not an extension.
  return in_p / (in_p.filename().string() + ".zorv");
}

// The tiled pipeline with its own type rules applied to the keywords, as a
// caller passing them by name would meet them.
std::filesystem::path real_encode_tiled(const core::Json& kwargs) {
  return tiled::encode_tiled(tiled::EncodeTiledOptions::from_kwargs(kwargs));
}

}  // namespace

std::string compress(const ZORVConfig& config) {
  return detail::compress_with(config, real_encode_tiled);
}

std::string compress(const std::filesystem::path& yaml_path) {
  return compress(ZORVConfig::from_yaml(yaml_path));
}

PlannedRun plan_run(const std::filesystem::path& input_path,
                    const std::optional<std::filesystem::path>& output_path,
                    const EstimateConfigOptions& options) {
  check_estimate_options(options);
  const std::filesystem::path in_p = resolved(input_path);
  ProbeResult pr;
  std::unique_ptr<DataSource> source;
  if (detail::is_compound(options.dataset_mode)) {
    OpenSourceOptions open;
    open.dataset_mode = options.dataset_mode;
    open.layout = options.layout;
    source = open_source(in_p, open);
    pr = source_to_probe(*source, in_p);
  } else {
    // The plan is made from the GeoTIFFs the probe found; they are sampled
    // through the same reader.
    pr = probe(in_p);
    source = open_source(in_p);
  }
  const bool source_scales = source->scales.has_value();
  const std::vector<double> scale{source_scales ? 1.0 : dtype_scale(pr.dtype).value_or(1.0)};
  const core::Json unit_range = core::Json::array({0, 1});
  const detail::InputSample sample =
      detail::sample_input(*source, scale, std::vector<double>{0.0, 1.0});
  for (std::string& line : detail::dropped_band_lines(*source, sample)) {
    pr.notes.push_back(std::move(line));
  }
  // The planner's [0, 1] fits reflectance and drops its few outliers. Data
  // that lie elsewhere keep every value: a range from the sampled windows
  // would drop what the other frames hold beyond it, and no range is
  // needed to train, since every chunk normalises over its own values.
  const bool keep_all = detail::outside_unit_range(sample);
  if (keep_all) {
    pr.notes.push_back("input_valid_range null: the sampled values (" +
                       core::format_general(sample.low, 4) + " to " +
                       core::format_general(sample.high, 4) +
                       ") lie outside [0, 1], so no range masks a value; every chunk "
                       "normalises over its own values");
  } else {
    pr.notes.push_back("input_valid_range [0, 1] masks: a pixel with a value outside it is "
                       "stored as nodata");
    for (std::string& line : detail::range_masked_lines(*source, sample, unit_range)) {
      pr.notes.push_back(std::move(line));
    }
  }
  source->close();
  EstimateOptions estimate;
  estimate.input_valid_range = keep_all ? core::Json(nullptr) : unit_range;
  estimate.gpu_mem_gb = options.gpu_mem_gb;
  if (const auto bs = detail::_normalize_block_size(options.block_size)) {
    estimate.block_size_override = std::pair{(*bs)[0], (*bs)[1]};
  }
  estimate.xy_tile_size_override = options.xy_tile_size;
  estimate.t_tile_size_override = options.t_tile_size;
  if (const std::optional<core::AvailableMemory> memory = core::available_memory()) {
    estimate.host_mem_available_bytes = memory->bytes;
    estimate.host_mem_limit = memory->limit;
  }
  // The trainer's batch buffers follow the cap the training will apply.
  if (core::env_get("ZORVKIT_NATIVE_BATCH_CAP")) {
    estimate.train_batch = core::env_int("ZORVKIT_NATIVE_BATCH_CAP", "");
  }
  Plan plan = estimate_params(pr, estimate);
  if (const std::optional<std::string> cpu = detail::cpu_trainer_reason(
          core::to_text(plan.params.value("mode", core::Json(""))))) {
    plan.estimated["cpu_trainer"] = *cpu;
    if (sample.pixels > 0) {
      detail::time_on_cpu(plan, pr,
                          static_cast<double>(sample.valid_pixels) /
                              static_cast<double>(sample.pixels));
    }
    plan.report = build_report(pr, plan);
  }

  const std::filesystem::path out = output_path ? *output_path : default_output(in_p);
  core::Json cfg_dict = plan_to_config_dict(plan, in_p, out);
  core::Json& data = cfg_dict["data"];
  if (options.dataset_mode && !options.dataset_mode->empty()) {
    data["dataset_mode"] = *options.dataset_mode;
  }
  if (options.layout) data["layout"] = *options.layout;
  // The planner's scale is that of the stored sample type; a source with
  // scales of its own already reads physical values, and multiplying them
  // again would scale twice.
  if (source_scales) data["data_scale"] = nullptr;
  // The plan is checked as `compress -c` will check it, before it is shown
  // or saved: a configuration a dry run hands out is one a run accepts.
  ZORVConfig config = ZORVConfig::from_dict(cfg_dict);
  detail::check_settings(config);
  detail::check_band_settings(config, pr.n_bands);
  std::cout << plan.report << "\n" << std::flush;
  return {std::move(config), core::to_float(plan.estimated.at("file_mb"))};
}

void check_estimate_options(const EstimateConfigOptions& options) {
  if (options.gpu_mem_gb && !(std::isfinite(*options.gpu_mem_gb) && *options.gpu_mem_gb > 0.0)) {
    throw core::ValueError("gpu_mem_gb must be a positive number, got " +
                           core::float_repr(*options.gpu_mem_gb));
  }
  const auto block = detail::_normalize_block_size(options.block_size);
  if (!block) return;
  if ((*block)[0] < 1 || (*block)[1] < 1) {
    throw core::ValueError("block_size must be at least 1, got " +
                           core::to_text(options.block_size));
  }
  // Tiling is switched on by a tile edge above 0.
  detail::check_tile_against_block(options.xy_tile_size, *block);
}

ZORVConfig estimate_config(const std::filesystem::path& input_path,
                           const std::optional<std::filesystem::path>& output_path,
                           const EstimateConfigOptions& options) {
  return plan_run(input_path, output_path, options).config;
}

std::string compress(const PlannedRun& run) {
  return detail::compress_with(run.config, real_encode_tiled, run.planned_mb);
}

std::optional<std::string> quickpack(const std::filesystem::path& input_path,
                                     const std::optional<std::filesystem::path>& output_path,
                                     const QuickpackOptions& options) {
  EstimateConfigOptions estimate;
  estimate.gpu_mem_gb = options.gpu_mem_gb;
  estimate.xy_tile_size = options.xy_tile_size;
  estimate.t_tile_size = options.t_tile_size;
  estimate.block_size = options.block_size;
  const PlannedRun run = plan_run(input_path, output_path, estimate);
  if (options.dry_run) {
    std::cout << "\n(dry-run: not training)\n" << std::flush;
    return std::nullopt;
  }
  return compress(run);
}

}  // namespace zorvkit::encoder
