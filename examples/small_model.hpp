// The small model of the example programs and the codec comparison: a
// spatial grid of `xy_levels` levels of 2^xy_hash_size entries (base
// resolution 8, scale 1.6), a temporal grid of 4 levels of 2^t_hash_size
// (base 2, scale 2), two features per level, and a 32-wide decoder of two
// hidden layers. The defaults hold about 60 thousand parameters, so a cube
// of a few million values compresses several times over before its
// residual track is added.
#pragma once

#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::examples {

inline encoder::ModelOptions small_model(int xy_hash_size = 12, int xy_levels = 6,
                                         int t_hash_size = 11) {
  return encoder::ModelOptions{.xy_hash_size = xy_hash_size,
                               .xy_base_resolution = 8,
                               .xy_n_levels = xy_levels,
                               .xy_per_level_scale = 1.6,
                               .xy_features_per_level = 2,
                               .t_hash_size = t_hash_size,
                               .t_base_resolution = 2,
                               .t_n_levels = 4,
                               .t_per_level_scale = 2.0,
                               .t_features_per_level = 2,
                               .spatial_scale = 1.0,
                               .decoder_hidden = 32,
                               .n_hidden_layers = 2};
}

}  // namespace zorvkit::examples
