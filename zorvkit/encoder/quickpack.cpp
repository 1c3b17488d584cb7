#include "zorvkit/encoder/quickpack.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/quickpack_internal.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/encoder/sources.hpp"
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
  // 2^19 samples a step unless configured.
  override_map["batch_size"] = cfg.batch_size.value_or(524288);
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

void check_valid_range(const ZORVConfig& cfg) {
  if (cfg.input_valid_range.is_null()) return;
  const std::vector<double> range{core::to_float(cfg.input_valid_range[0]),
                                  core::to_float(cfg.input_valid_range[1])};
  // Open the input exactly as the tiled pipeline will.
  OpenSourceOptions open;
  open.dataset_mode = cfg.dataset_mode;
  open.layout = _resolve_compound_layout(cfg);
  open.global_start_date = cfg.global_start_date;
  open.global_end_date = cfg.global_end_date;
  std::unique_ptr<DataSource> src = open_source(resolved(*cfg.input_folder), open);

  // The pipeline's read multiplier: the configured scale; else 1.0 for a
  // source whose windows are already physical; else the sample type's.
  std::vector<double> scale;
  if (cfg.data_scale.is_array()) {
    for (const Json& v : cfg.data_scale) scale.push_back(core::to_float(v));
  } else if (!cfg.data_scale.is_null()) {
    scale.push_back(core::to_float(cfg.data_scale));
  } else if (src->scales) {
    scale.push_back(1.0);
  } else {
    scale.push_back(dtype_scale(src->dtype).value_or(1.0));
  }

  const std::int64_t T = src->T;
  const std::int64_t H = src->H;
  const std::int64_t W = src->W;
  if (T <= 0 || H <= 0 || W <= 0) return;
  // The centred window of at most 512 x 512 of the first, middle and last
  // frames: a few reads, whatever the input's size.
  const std::int64_t h = std::min<std::int64_t>(H, 512);
  const std::int64_t w = std::min<std::int64_t>(W, 512);
  const std::int64_t r0 = (H - h) / 2;
  const std::int64_t c0 = (W - w) / 2;
  std::vector<std::int64_t> frames{0, T / 2, T - 1};
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());

  std::int64_t valid = 0;
  std::int64_t masked = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const std::int64_t t : frames) {
    const tiled::ChunkSlab plain = tiled::_read_chunk_volume(
        *src, t, t + 1, r0, r0 + h, c0, c0 + w, scale, std::nullopt, std::nullopt, core::DType::f32);
    const tiled::ChunkSlab ranged = tiled::_read_chunk_volume(
        *src, t, t + 1, r0, r0 + h, c0, c0 + w, scale, range, std::nullopt, core::DType::f32);
    const auto plain_mask = plain.mask.span<std::uint8_t>();
    const auto ranged_mask = ranged.mask.span<std::uint8_t>();
    const auto values = plain.vol.span<float>();
    const std::size_t bands = plain_mask.empty() ? 0 : values.size() / plain_mask.size();
    for (std::size_t p = 0; p < plain_mask.size(); ++p) {
      if (plain_mask[p] != 0) continue;
      ++valid;
      if (ranged_mask[p] != 0) ++masked;
      for (std::size_t b = 0; b < bands; ++b) {
        const double v = values[p * bands + b];
        if (std::isnan(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
      }
    }
  }
  src->close();
  if (valid == 0) return;

  std::string scale_text;
  if (scale.size() == 1) {
    scale_text = core::float_repr(scale[0]);
  } else {
    scale_text = core::to_text(Json(scale));
  }
  const std::string what = "input_valid_range " + core::to_text(cfg.input_valid_range);
  const std::string sampled = *cfg.input_folder + " (data_scale " + scale_text +
                              ", sampled values " + core::format_general(low, 4) + " to " +
                              core::format_general(high, 4) + ")";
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
}

std::string compress_with(const ZORVConfig& cfg, const EncodeTiledCall& encode_tiled) {
  if (!cfg.input_folder) throw core::ValueError("paths.input_path is not set");
  if (!cfg.output_model) throw core::ValueError("paths.output_model is not set");
  Json kwargs = encode_tiled_kwargs(cfg);
  check_valid_range(cfg);
  return encode_tiled(kwargs).string();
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

ZORVConfig estimate_config(const std::filesystem::path& input_path,
                           const std::optional<std::filesystem::path>& output_path,
                           const EstimateConfigOptions& options) {
  const std::filesystem::path in_p = resolved(input_path);
  ProbeResult pr;
  bool source_scales = false;
  if (detail::is_compound(options.dataset_mode)) {
    OpenSourceOptions open;
    open.dataset_mode = options.dataset_mode;
    open.layout = options.layout;
    std::unique_ptr<DataSource> source = open_source(in_p, open);
    pr = source_to_probe(*source, in_p);
    source_scales = source->scales.has_value();
  } else {
    pr = probe(in_p);
  }
  EstimateOptions estimate;
  estimate.gpu_mem_gb = options.gpu_mem_gb;
  if (const auto bs = detail::_normalize_block_size(options.block_size)) {
    estimate.block_size_override = std::pair{(*bs)[0], (*bs)[1]};
  }
  estimate.xy_tile_size_override = options.xy_tile_size;
  estimate.t_tile_size_override = options.t_tile_size;
  const Plan plan = estimate_params(pr, estimate);
  std::cout << plan.report << "\n" << std::flush;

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
  return ZORVConfig::from_dict(cfg_dict);
}

std::optional<std::string> quickpack(const std::filesystem::path& input_path,
                                     const std::optional<std::filesystem::path>& output_path,
                                     const QuickpackOptions& options) {
  EstimateConfigOptions estimate;
  estimate.gpu_mem_gb = options.gpu_mem_gb;
  estimate.xy_tile_size = options.xy_tile_size;
  estimate.t_tile_size = options.t_tile_size;
  estimate.block_size = options.block_size;
  const ZORVConfig cfg = estimate_config(input_path, output_path, estimate);
  if (options.dry_run) {
    std::cout << "\n(dry-run: not training)\n" << std::flush;
    return std::nullopt;
  }
  return compress(cfg);
}

}  // namespace zorvkit::encoder
