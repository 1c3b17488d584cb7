/*
 * Trains one chunk and writes its blob. The caller's training options are laid over the defaults,
 * the slab is described as a metadata record, and slab and record then move into a compressor that
 * is prepared, given a model, fitted and saved, in that order. The helpers turn loosely typed JSON
 * settings into the compressor's typed ones and raise TypeError for a wrong kind, a missing size
 * or an unknown key. The metadata must be built while the arguments still own the slab, and saving
 * comes last so that earlier failures write no blob.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {

namespace {

// A keyword value as the numeric setting it feeds: JSON integers (and
// booleans) stay integers, floats stay floats, numeric text is parsed.
utils::Number as_number(const core::Json& value, std::string_view name) {
  // true becomes the integer 1 and false 0. The integer test below has to precede the general
  // number test, which would turn an integer 8 into the float 8.0.
  if (value.is_boolean()) return static_cast<std::int64_t>(value.get<bool>());
  if (value.is_number_integer()) return core::to_int(value);
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return utils::Number::parse(value.get<std::string>());
  // Null ends here too, so a setting that may be null has to be checked by the caller first, as
  // fit_settings does for lr_hash.
  throw core::TypeError(std::string(name) + " must be a number, not " + core::kind_name(value));
}

// A text option that may be null (the compressor then applies its own rule).
std::optional<std::string> as_text(const core::Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  throw core::TypeError(std::string(name) + " must be a text, not " + core::kind_name(value));
}

// `model_params` plus the block size as build_zorv_model's settings, with
// the keyword-argument rules of a call: block_size twice, an unknown key and
// a missing size are type errors.
encoder::ModelOptions model_options(const core::Json& params,
                                    std::pair<std::int64_t, std::int64_t> block_size) {
  if (!params.is_object()) {
    throw core::TypeError("model_params must be a mapping, not " +
                          std::string(core::kind_name(params)));
  }
  if (params.contains("block_size")) {
    throw core::TypeError(
        "build_zorv_model() got multiple values for keyword argument 'block_size'");
  }
  // Looks up one required size. The initializer below evaluates its members from top to bottom, so
  // with several sizes missing the error names the first in that order: xy_hash_size before
  // t_hash_size.
  const auto size = [&](const char* key) {
    const auto it = params.find(key);
    if (it == params.end()) {
      throw core::TypeError(std::string("build_zorv_model() missing required argument: '") + key +
                            "'");
    }
    return as_number(*it, key);
  };
  encoder::ModelOptions o{.xy_hash_size = size("xy_hash_size"),
                          .xy_base_resolution = size("xy_base_resolution"),
                          .xy_n_levels = size("xy_n_levels"),
                          .xy_per_level_scale = size("xy_per_level_scale"),
                          .xy_features_per_level = size("xy_features_per_level"),
                          .t_hash_size = size("t_hash_size"),
                          .t_base_resolution = size("t_base_resolution"),
                          .t_n_levels = size("t_n_levels"),
                          .t_per_level_scale = size("t_per_level_scale"),
                          .t_features_per_level = size("t_features_per_level"),
                          .spatial_scale = size("spatial_scale"),
                          .decoder_hidden = size("decoder_hidden"),
                          .n_hidden_layers = size("n_hidden_layers")};
  o.block_size = core::Json::array({block_size.first, block_size.second});
  // Paired by position with _LATENT_MODEL_KEYS: slot i must be the field for key i, and both lists
  // must have the same length. Reordering only one of them would store values in the wrong field
  // without any error.
  std::optional<core::Json>* latent[] = {
      &o.code_hash_size,  &o.code_base_resolution, &o.code_n_levels, &o.code_per_level_scale,
      &o.code_features_per_level, &o.t1d_hash_size, &o.t1d_base_resolution,
      &o.t1d_n_levels,    &o.t1d_per_level_scale,  &o.t1d_features_per_level};
  for (const auto& [key, value] : params.items()) {
    // These keys are accepted without being stored again, since the sizes were read above;
    // disable_temporal is the one copied here. Because the sizes come first, a missing size is
    // reported before an unknown key.
    if (std::find(_MODEL_KEYS.begin(), _MODEL_KEYS.end(), key) != _MODEL_KEYS.end()) {
      if (key == "disable_temporal") o.disable_temporal = value;
      continue;
    }
    if (key == "enable_deformation") {
      o.enable_deformation = value;
    } else if (key == "ref_t_for_deformation") {
      o.ref_t_for_deformation = value;
    } else if (key == "temporal_mode") {
      o.temporal_mode = value;
    } else if (const auto at = std::find(_LATENT_MODEL_KEYS.begin(), _LATENT_MODEL_KEYS.end(), key);
               at != _LATENT_MODEL_KEYS.end()) {
      *latent[at - _LATENT_MODEL_KEYS.begin()] = value;
    } else {
      throw core::TypeError("build_zorv_model() got an unexpected keyword argument '" + key +
                            "'");
    }
  }
  return o;
}

// The fifteen training keywords from the resolved options. `lr_hash` has
// already been through the native rule.
encoder::FitSettings fit_settings(const core::Json& opts, const core::Json& epochs,
                                  const core::Json& lr, const core::Json& lr_hash) {
  // Every lookup uses at(), which throws on an absent key, so opts has to be the full set of
  // defaults with the caller's values on top, not the caller's options alone.
  encoder::FitSettings s;
  s.epochs = as_number(epochs, "epochs");
  s.lr = as_number(lr, "lr");
  // Null means no separate grid rate and must stay unset, because as_number would reject it.
  s.lr_hash = lr_hash.is_null() ? std::nullopt
                                : std::optional<utils::Number>(as_number(lr_hash, "lr_hash"));
  s.batch_size = core::to_int(opts.at("batch_size"));
  s.loss_type = core::to_text(opts.at("train_loss_type"));
  s.early_stop = core::truth(opts.at("early_stop"));
  s.early_stop_patience = core::to_int(opts.at("early_stop_patience"));
  s.early_stop_min_delta_rel = core::to_float(opts.at("early_stop_min_delta_rel"));
  s.early_stop_warmup_epochs = core::to_int(opts.at("early_stop_warmup_epochs"));
  s.early_stop_ema_alpha = core::to_float(opts.at("early_stop_ema_alpha"));
  s.importance_sampling = core::truth(opts.at("importance_sampling"));
  s.imp_warmup_frac = core::to_float(opts.at("imp_warmup_frac"));
  s.imp_alpha = core::to_float(opts.at("imp_alpha"));
  s.imp_refresh_epochs = as_number(opts.at("imp_refresh_epochs"), "imp_refresh_epochs");
  return s;
}

// Different as floats, a NaN on either side included.
bool differs(const core::Json& a, const core::Json& b) {
  const double x = core::to_float(a);
  const double y = core::to_float(b);
  // NaN equals nothing, so it counts as different even from another NaN. 0.005 against 0.01 gives
  // true, 0.01 against 0.01 gives false.
  return !(x == y);
}

}  // namespace

// Reads the axes of args.vol, so it must run before the slab is moved away. The keys keep the
// order in which they are assigned below, and that order is part of the expected result.
core::Json _chunk_meta_info(const TrainChunkArgs& args) {
  // The four dimension reads below rely on this check.
  if (args.vol.ndim() != 4) {
    throw core::ValueError("chunk volume must have 4 axes (T, h, w, C), got " +
                           std::to_string(args.vol.ndim()));
  }
  const auto Tseg = static_cast<std::int64_t>(args.vol.dim(0));
  const auto h = static_cast<std::int64_t>(args.vol.dim(1));
  const auto w = static_cast<std::int64_t>(args.vol.dim(2));
  const auto C = static_cast<std::int64_t>(args.vol.dim(3));

  const core::Json transform = args.transform_list
                                   ? core::Json(std::vector<double>(args.transform_list->begin(),
                                                                    args.transform_list->end()))
                                   : core::Json(nullptr);
  core::Json stamps = core::Json::array();
  core::Json t_norms = core::Json::array();
  // A segment shorter than a second (equal start and end) divides by one
  // second instead of zero; times are not clamped.
  const double span = std::max(core::seconds_between(args.seg_end, args.seg_start), 1.0);
  for (const core::DateTime& d : args.dates_seg) {
    // Frame times are kept twice: as text in whole seconds, and as a fraction of the segment. For
    // a segment from March 1 to March 11 the span is 864000 seconds, so March 6 gives 432000 /
    // 864000 = 0.5. A date outside the segment gives a value below 0 or above 1.
    stamps.push_back(d.strftime("%Y-%m-%d %H:%M:%S"));
    t_norms.push_back(core::seconds_between(d, args.seg_start) / span);
  }
  // An absent sensor list stays null, while a present but empty one becomes an empty list, so the
  // two remain distinguishable.
  core::Json sensors = nullptr;
  if (args.sensors) {
    sensors = core::Json::array();
    for (const format::SensorInfo& s : *args.sensors) sensors.push_back(s.to_dict());
  }

  core::Json meta = core::Json::object();
  meta["n_bands"] = C;
  meta["shape"] = core::Json::array({Tseg, h, w, C});
  meta["height"] = h;
  meta["width"] = w;
  // The same matrix is stored under two names; change both together.
  meta["trans_matrix"] = transform;
  meta["transform"] = transform;
  meta["crs"] = args.crs ? core::Json(*args.crs) : core::Json(nullptr);
  meta["timestamps"] = std::move(stamps);
  meta["sensor_id"] = args.sensor_ids ? core::Json(*args.sensor_ids) : core::Json(nullptr);
  meta["t_norms"] = std::move(t_norms);
  meta["bounds"] = nullptr;
  meta["band_names"] = args.band_names;
  meta["sensors"] = std::move(sensors);
  // The same for every chunk; factors that differ by band are recorded in band_scales instead.
  meta["data_scale"] = 1.0;
  meta["band_scales"] = args.band_scales ? core::Json(*args.band_scales) : core::Json(nullptr);
  meta["src_dtype"] = args.src_dtype ? core::Json(*args.src_dtype) : core::Json(nullptr);
  return meta;
}

// Takes the arguments by value because it empties them: the slab and mask are moved on to the
// compressor. A caller that no longer needs its slab can move the arguments in and avoid a copy.
std::int64_t _train_chunk(TrainChunkArgs args, std::ostream& out) {
  // An explicit null in the caller's options replaces the default as well. That is how a null
  // lr_hash switches off the separate grid rate, whereas leaving the key out keeps the default.
  core::Json opts = _TRAIN_OPT_DEFAULTS;
  if (args.train_opts && args.train_opts->is_object()) {
    for (const auto& [key, value] : args.train_opts->items()) opts[key] = value;
  } else if (args.train_opts && !args.train_opts->is_null()) {
    // Absent and null options both mean the defaults; any other kind that is not an object is
    // refused.
    throw core::TypeError("train_opts must be a mapping, not " +
                          std::string(core::kind_name(*args.train_opts)));
  }
  core::Json meta_info = _chunk_meta_info(args);

  // The compressor, and every array it derives from the slab, dies with this
  // scope: on return and while an error unwinds.
  std::unique_ptr<encoder::Compressor> c =
      encoder::make_compressor(as_text(opts.at("train_dtype"), "train_dtype"), args.seg_start,
                               args.seg_end, as_text(opts.at("train_mode"), "train_mode"), out);
  // Copied out now, because meta_info itself is moved in the next call. Without a transform the
  // compressor gets an empty optional, not a JSON null.
  std::optional<core::Json> transform =
      args.transform_list ? std::optional<core::Json>(meta_info["trans_matrix"]) : std::nullopt;
  // From here on args.vol and args.mask are moved from and must not be read; the shape lives on in
  // the metadata.
  c->take_cube(std::move(args.vol), std::move(args.mask), std::move(transform), std::move(meta_info));
  c->set_pixel_locator(args.locate_pixel);

  // The training data and the model both take their block from args.block_size, so the two cannot
  // disagree.
  const core::Json block = core::Json::array({args.block_size.first, args.block_size.second});
  c->prepare_training_data_optimized(opts.at("use_log"), args.cords_norm_mode,
                                     opts.at("force_zero_training"), block);
  // The fallback is a property of the machine: one line a run says it.
  if (args.fallback_line_printed != nullptr) c->set_fallback_line(!*args.fallback_line_printed);
  // The fallback switch has to be set before this call, and trainer_fallback is read after it,
  // because the trainer is chosen while the model is built.
  c->build_zorv_model(model_options(args.model_params, args.block_size));
  // The flag belongs to the run and is shared by its chunks through the pointer. It only goes from
  // false to true here; with a null pointer no chunk is silenced.
  if (args.fallback_line_printed != nullptr && c->trainer_fallback()) {
    *args.fallback_line_printed = true;
  }

  // The native trainer has one Adam learning rate for the grids and the
  // network, so a separate grid rate cannot be honoured.
  core::Json lr_hash = opts.at("lr_hash");
  // With lr 0.01, an lr_hash of 0.005 prints the line and becomes 0.01, while 0.01 or null passes
  // silently. Making the two rates equal also keeps the training loop from reporting the same
  // conflict again.
  if (c->train_backend() == "native" && !lr_hash.is_null() && differs(lr_hash, args.lr)) {
    out << "Native mode: using one Adam learning rate (lr_hash ignored).\n";
    lr_hash = args.lr;
  }
  c->fit(fit_settings(opts, args.epochs, args.lr, lr_hash),
         core::truth(opts.at("force_zero_training")));

  encoder::SaveOptions save;
  save.quantization_bit = args.quantization_bit;
  save.mask_mode = args.mask_mode;
  save.save_residuals = args.save_residuals;
  save.residual_threshold = args.residual_threshold;
  save.residual_dtype = args.residual_dtype;
  c->save_chunk_blob(args.blob_path, save);
  // Read back from the written file, so the size is that of the blob on disk; file_size throws if
  // there is no file.
  return static_cast<std::int64_t>(std::filesystem::file_size(args.blob_path));
}

}  // namespace zorvkit::tiled
