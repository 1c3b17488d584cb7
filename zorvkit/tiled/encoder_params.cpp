/*
 * Works out the model parameters, epochs, learning rate and training options for one chunk from
 * the caller's override. When the override holds every model key, its values are used directly;
 * otherwise the planner sizes a network for a made-up input of the chunk's shape, and the override
 * is laid over that plan. The deformation and latent settings are gathered first but written last,
 * so they replace entries of the same name from either route.
 */
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {

// Both the defaults and the list of accepted names: an override key that is not in this table does
// not reach the training options.
const core::Json _TRAIN_OPT_DEFAULTS = {
    {"lr_hash", 0.005},
    {"train_loss_type", "MSE"},
    {"batch_size", 524288},
    {"use_log", false},
    {"force_zero_training", false},
    {"train_dtype", "auto"},
    {"train_mode", "native_wgpu"},
    {"early_stop", true},
    {"early_stop_patience", 8},
    {"early_stop_min_delta_rel", 0.005},
    {"early_stop_warmup_epochs", 20},
    {"early_stop_ema_alpha", 0.3},
    {"importance_sampling", false},
    {"imp_warmup_frac", 0.4},
    {"imp_alpha", 0.5},
    {"imp_refresh_epochs", 3},
};

namespace {

// The override as an object: null counts as empty; anything else but an
// object is refused.
const core::Json& override_object(const core::Json& have, const core::Json& empty) {
  // The result refers to one of the two arguments, so callers keep `empty` in a local that lives
  // as long as the result is used.
  if (have.is_null()) return empty;
  core::record::require_object(have, "params_override");
  return have;
}

// Tests presence, not content: a key set to null counts as held.
bool holds(const core::Json& d, std::string_view key) { return d.contains(std::string(key)); }

// The chunk as a one-file input of daily frames from 2020-01-01, so that the
// planner sizes the network for the chunk rather than for the whole input.
encoder::ProbeResult chunk_probe(std::int64_t Tseg, std::int64_t h, std::int64_t w,
                                 std::int64_t n_bands) {
  encoder::ProbeResult probe;
  probe.input_folder = "chunk";
  probe.input_files = {"chunk/a.tif"};
  probe.H = h;
  probe.W = w;
  probe.T = Tseg;
  probe.n_bands = n_bands;
  probe.dtype = "uint8";
  const core::DateTime first(2020, 1, 1);
  // One date per frame: with `Tseg` = 3 these are 1, 2 and 3 January, in step with `T`.
  for (std::int64_t i = 0; i < Tseg; ++i) probe.dates.push_back(first.plus_days(i));
  probe.has_nodata = true;
  return probe;
}

}  // namespace

// An override of {"batch_size": 1024, "epochs": 5} gives the default table with `batch_size` 1024
// and no `epochs` entry. An explicit null is kept and does not bring back the default.
core::Json _resolve_train_opts(const core::Json& have) {
  const core::Json empty = core::Json::object();
  const core::Json& source = override_object(have, empty);
  core::Json opts = core::Json::object();
  for (const auto& [key, fallback] : _TRAIN_OPT_DEFAULTS.items()) {
    const auto it = source.find(key);
    opts[key] = it != source.end() ? *it : fallback;
  }
  return opts;
}

ChunkModelParams _resolve_chunk_model_params(
    std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t n_bands,
    const core::Json& params_override, std::optional<double> gpu_mem_gb,
    std::optional<std::pair<std::int64_t, std::int64_t>> block_size) {
  const core::Json empty = core::Json::object();
  const core::Json& over = override_object(params_override, empty);

  ChunkModelParams result;
  result.train_opts = _resolve_train_opts(over);

  core::Json extra = core::Json::object();
  // Both deformation entries are written even without an override, as false and -1.0.
  extra["enable_deformation"] =
      holds(over, "enable_deformation") ? core::truth(over.at("enable_deformation")) : false;
  extra["ref_t_for_deformation"] = holds(over, "ref_t_for_deformation")
                                       ? core::to_float(over.at("ref_t_for_deformation"))
                                       : -1.0;
  const core::Json temporal_mode = holds(over, "temporal_mode") ? over.at("temporal_mode")
                                                                : core::Json("hash3d");
  // Latent keys in the override are copied only in this mode; in any other, this step adds nothing
  // to `extra`.
  if (temporal_mode == "latent") {
    extra["temporal_mode"] = "latent";
    for (std::string_view key : _LATENT_MODEL_KEYS) {
      if (holds(over, key)) extra[std::string(key)] = over.at(std::string(key));
    }
  }

  // All or nothing: a single missing model key sends the whole chunk through the planner.
  // `gpu_mem_gb` and `block_size` matter only on that route.
  bool complete = true;
  for (std::string_view key : _MODEL_KEYS) complete = complete && holds(over, key);

  core::Json model = core::Json::object();
  if (complete) {
    for (std::string_view key : _MODEL_KEYS) model[std::string(key)] = over.at(std::string(key));
    result.epochs = holds(over, "epochs") ? over.at("epochs") : core::Json(30);
    result.lr = holds(over, "lr") ? over.at("lr") : core::Json(0.01);
  } else {
    encoder::EstimateOptions options;
    options.gpu_mem_gb = gpu_mem_gb;
    options.block_size_override = block_size;
    const encoder::Plan plan = encoder::estimate_params(chunk_probe(Tseg, h, w, n_bands), options);
    for (std::string_view key : _MODEL_KEYS) {
      model[std::string(key)] = core::record::require_key(plan.params, std::string(key));
    }
    // Replaces only keys the model already has, so training options in the same override do not
    // leak into the model parameters.
    for (const auto& [key, value] : over.items()) {
      if (model.contains(key)) model[key] = value;
    }
    // The override wins over the plan, and the fallback serves only when neither has the key.
    const auto pick = [&](const char* key, core::Json fallback) {
      if (holds(over, key)) return over.at(key);
      if (plan.params.contains(key)) return plan.params.at(key);
      return fallback;
    };
    result.epochs = pick("epochs", 30);
    result.lr = pick("lr", 0.01);
  }
  // Has to follow both branches: the converted deformation values must replace any raw ones copied
  // from the override.
  for (const auto& [key, value] : extra.items()) model[key] = value;
  result.model_params = std::move(model);
  return result;
}

}  // namespace zorvkit::tiled
