// The smallest model configuration the native profile accepts in full: a
// hash3d network with dense and hashed spatial levels, a spatio-temporal
// grid, decoder input 12 (padded to 16) and 3 outputs. Tests that train use
// it so that 2005 steps take a fraction of a second.
#pragma once

#include "zorvkit/core/json.hpp"

namespace zorvkit::testing {

inline core::Json tiny_config() {
  return core::Json{{"type", "HashField"},       {"n_bands", 3},
                    {"xy_hash_size", 6},         {"xy_base_resolution", 3},
                    {"xy_n_levels", 3},          {"xy_per_level_scale", 2.0},
                    {"xy_features_per_level", 2}, {"t_hash_size", 7},
                    {"t_base_resolution", 2},    {"t_n_levels", 3},
                    {"t_per_level_scale", 2.5},  {"t_features_per_level", 2},
                    {"spatial_scale", 0.5},      {"decoder_hidden", 16},
                    {"n_hidden_layers", 2},      {"spatial_dims", 2},
                    {"enable_deformation", false}, {"disable_temporal", false},
                    {"block_size", {1, 1}},      {"temporal_mode", "hash3d"}};
}

}  // namespace zorvkit::testing
