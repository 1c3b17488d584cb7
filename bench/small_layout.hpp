// The "small" layout the training benchmarks share: both grids 8 levels of
// 2^14 entries (base resolution 16, scale 1.5, two features per level) and
// a 64-wide decoder of two hidden layers, so their figures compare.
#pragma once

#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::bench {

inline encoder::ModelOptions small_layout() {
  return encoder::ModelOptions{.xy_hash_size = 14,
                               .xy_base_resolution = 16,
                               .xy_n_levels = 8,
                               .xy_per_level_scale = 1.5,
                               .xy_features_per_level = 2,
                               .t_hash_size = 14,
                               .t_base_resolution = 16,
                               .t_n_levels = 8,
                               .t_per_level_scale = 1.5,
                               .t_features_per_level = 2,
                               .spatial_scale = 1.0,
                               .decoder_hidden = 64,
                               .n_hidden_layers = 2};
}

}  // namespace zorvkit::bench
