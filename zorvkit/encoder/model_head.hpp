// The opening of build_zorv_model that both compressors share: its two
// printed lines, the band count and spatial dimensions it reads of
// meta_info, the block pair, and the first keys of the model
// configuration (type, train mode, band count and the thirteen sizes).
//
// Thread contract: pure functions (apart from writing to the given stream).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::encoder {

// Python-style numeric equality of a stored setting with an integer: a
// number equal in value (2 == 2.0); booleans, texts and others never equal.
bool equals_int(const core::Json& value, int expected);

// The first two entries of `block_size` as integers: TypeError for a value
// that is not a list, IndexError for fewer than two entries.
std::array<std::int64_t, 2> block_pair(const core::Json& block_size);

struct ModelHead {
  core::Json n_bands;    // as stored in meta_info
  core::Json norm_mode;  // as stored, 3 when absent
  int spatial_dims = 2;  // 2 for norm modes 2 and 3, else 3
  std::array<std::int64_t, 2> block{1, 1};
};

// Prints "Building ZORV Model (...)...", reads n_bands (KeyError after that
// line) and norm_mode, prints "Detected Spatial Dims: ...", then converts
// the block size. Changes nothing but the stream.
ModelHead begin_model_build(std::ostream& out, const ModelOptions& options,
                            const core::Json& meta_info);

// A new configuration holding type "HashField", `train_mode`, n_bands and
// the thirteen sizes in configuration order, each of its given kind.
core::Json model_config_head(const std::string& train_mode, const ModelHead& head,
                             const ModelOptions& options);

}  // namespace zorvkit::encoder
