// The two network layouts the native runtime benchmarks measure, as model
// configurations of six outputs:
//   reference: "hash3d", both grids L=16, F=2, H=19, B=16, S=1.5; decoder
//              W=64, 2 hidden layers (20,694,592 weights);
//   small:     both grids L=8, F=2, H=14 (tables fit in cache), same decoder.
#pragma once

#include "zorvkit/core/json.hpp"

namespace zorvkit::bench {

// Layout 0 is the reference layout, any other the small one.
inline core::Json runtime_layout(int layout) {
  const int levels = layout == 0 ? 16 : 8;
  const int hash = layout == 0 ? 19 : 14;
  return core::Json{{"type", "HashField"},          {"n_bands", 6},
                    {"xy_hash_size", hash},         {"xy_base_resolution", 16},
                    {"xy_n_levels", levels},        {"xy_per_level_scale", 1.5},
                    {"xy_features_per_level", 2},   {"t_hash_size", hash},
                    {"t_base_resolution", 16},      {"t_n_levels", levels},
                    {"t_per_level_scale", 1.5},     {"t_features_per_level", 2},
                    {"spatial_scale", 1.0},         {"decoder_hidden", 64},
                    {"n_hidden_layers", 2},         {"spatial_dims", 2},
                    {"enable_deformation", false},  {"disable_temporal", false},
                    {"block_size", {1, 1}},         {"temporal_mode", "hash3d"}};
}

inline const char* runtime_layout_name(int layout) { return layout == 0 ? "reference" : "small"; }

}  // namespace zorvkit::bench
