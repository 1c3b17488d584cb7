/*
 * Turns stored settings and model options into the values a model build starts from. The build
 * head reads the band count and norm mode, derives the spatial dimensions through the numeric
 * comparison, and converts the block pair. The configuration head then takes the band count from
 * that result and the sizes from the options. No state is kept between calls.
 */
#include "zorvkit/encoder/model_head.hpp"

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::encoder {

bool equals_int(const core::Json& value, int expected) {
  if (!value.is_number()) return false;
  if (value.is_number_float()) return value.get<double>() == static_cast<double>(expected);
  if (value.is_number_unsigned()) {
    // A negative expected value is ruled out before the cast, because -1 would wrap to
    // 18446744073709551615 and match that stored number.
    return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  }
  return value.get<std::int64_t>() == expected;
}

std::array<std::int64_t, 2> block_pair(const core::Json& block_size) {
  if (!block_size.is_array()) {
    throw core::TypeError(std::string("block_size must be a sequence of two integers, got '") +
                          core::kind_name(block_size) + "'");
  }
  // Checked before indexing. Entries past the second are ignored, so [4, 2, 9] gives 4 and 2.
  if (block_size.size() < 2) {
    throw core::IndexError("block_size needs two elements, got " +
                           std::to_string(block_size.size()));
  }
  return {core::to_int(block_size[0]), core::to_int(block_size[1])};
}

ModelHead begin_model_build(std::ostream& os, const ModelOptions& o, const core::Json& meta_info) {
  os << "Building ZORV Model (Quality: xy=" << o.xy_hash_size.str()
     << ", t=" << o.t_hash_size.str()
     << ", disable_temporal=" << core::to_text(o.disable_temporal) << ")...\n";
  ModelHead head;
  head.n_bands = core::record::require_key(meta_info, "n_bands");
  const core::Json* stored_mode = core::record::find(meta_info, "norm_mode");
  head.norm_mode = stored_mode != nullptr ? *stored_mode : core::Json(3);
  // The whole "or" is the condition of the choice. A stored 2.0 gives 2 dimensions, while the text
  // "2" matches neither test and gives 3.
  head.spatial_dims = equals_int(head.norm_mode, 2) || equals_int(head.norm_mode, 3) ? 2 : 3;
  os << "Detected Spatial Dims: " << head.spatial_dims
     << " (based on norm_mode=" << core::to_text(head.norm_mode) << ")\n";
  // Converted last, so a bad block size throws after both lines are printed.
  head.block = block_pair(o.block_size);
  return head;
}

core::Json model_config_head(const std::string& train_mode, const ModelHead& head,
                             const ModelOptions& o) {
  core::Json cfg = core::Json::object();
  cfg["type"] = "HashField";
  cfg["train_mode"] = train_mode;
  cfg["n_bands"] = head.n_bands;
  const std::pair<const char*, const utils::Number*> sizes[] = {
      {"xy_hash_size", &o.xy_hash_size},
      {"xy_base_resolution", &o.xy_base_resolution},
      {"xy_n_levels", &o.xy_n_levels},
      {"xy_per_level_scale", &o.xy_per_level_scale},
      {"xy_features_per_level", &o.xy_features_per_level},
      {"t_hash_size", &o.t_hash_size},
      {"t_base_resolution", &o.t_base_resolution},
      {"t_n_levels", &o.t_n_levels},
      {"t_per_level_scale", &o.t_per_level_scale},
      {"t_features_per_level", &o.t_features_per_level},
      {"spatial_scale", &o.spatial_scale},
      {"decoder_hidden", &o.decoder_hidden},
      {"n_hidden_layers", &o.n_hidden_layers},
  };
  for (const auto& [key, value] : sizes) {
    // An integer size stays an integer in the configuration, so 16 is not turned into 16.0.
    cfg[key] = value->is_integer() ? core::Json(value->to_int(key)) : core::Json(value->to_double());
  }
  return cfg;
}

}  // namespace zorvkit::encoder
