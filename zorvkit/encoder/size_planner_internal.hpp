// The planner's cost models and sizing steps, exposed for tests. Pure
// functions; re-entrant. Integer parameters taken as utils::Number accept
// any number and use its integer part (NaN or infinity: ValueError naming
// the parameter); double parameters must be finite (ValueError naming them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/utils/grid_sizing.hpp"

namespace zorvkit::encoder::detail {

// Parameters of a fully connected decoder with biases: the input layer,
// n_hidden_layers hidden-to-hidden layers and the output layer, each with
// weights plus one bias per output unit. An estimate of the decoder's share
// of a plan (the network's width padding is not counted). OverflowError
// beyond 64 bits.
std::int64_t decoder_params(utils::Number hidden, utils::Number n_hidden_layers,
                            utils::Number input_dim, utils::Number output_dim);

// GPU memory, in GB of 2^30 bytes, to train total_params parameters: 24
// bytes per parameter plus ACTIVATION_BUFFER_GB plus 0.05 GB per decoder
// output channel (block_pixels x n_bands, at least 1), that share capped at
// 4 GB.
double estimate_gpu_mem_gb(utils::Number total_params, utils::Number block_pixels = 1,
                           utils::Number n_bands = 3);

// Residual threshold for a cube of total_values values: base up to 1e8
// values, x4 up to 1e9, x10 up to 5e9, x20 above (bounds inclusive).
double residual_threshold_for(utils::Number total_values, double base = 0.005);

// Free GPU memory in GB: not detected here, so always nullopt.
std::optional<double> gpu_free_gb();

// Parameters of a hash grid: per level, min(cells, 2^hash_size) entries of
// `features` parameters, where the level's resolution is base_res x
// scale^level rounded half to even and at least 1. A count estimate in
// doubles without alignment, not the stored weights' layout. Throws
// ValueError "hash_size must be in 0..62", for negative dims or a
// non-finite scale; OverflowError beyond 64 bits.
std::int64_t count_hash_params(utils::Number base_res, double scale, utils::Number n_levels,
                               utils::Number hash_size, utils::Number features,
                               utils::Number dims);

struct ScaleLevels {
  double scale;
  std::int64_t n_levels;
  friend bool operator==(const ScaleLevels&, const ScaleLevels&) = default;
};

// Per-level scale and level count that carry a grid from `base` to
// max(extent x overshoot, base): start at max(l_min, n_levels_default) levels,
// add levels while the scale exceeds hi (up to l_max), drop levels while it
// is below lo (down to l_min), clamp to [lo, hi] and round up to a multiple
// of 0.0001. A base of 0 or below fails with utils::per_level_scale's
// errors.
ScaleLevels solve_scale_levels(double extent, std::int64_t base, std::int64_t n_levels_default,
                               double lo = 1.1, double hi = 2.0, std::int64_t l_min = 2,
                               std::int64_t l_max = 16, double overshoot = 1.0);

// The planner's own table-size rule: 2^h nearest (in log2) to target_frac x
// n_cells, held within [frac_lo, frac_hi] x n_cells, then within
// [HASH_MIN, hard_cap] (the cap first).
std::int64_t solve_hash(double n_cells, double frac_lo = 0.25, double frac_hi = 0.5,
                        double target_frac = 0.4, std::int64_t hard_cap = HASH_MAX_XY);

// Estimated training time in minutes for queries_total decoder queries on
// a model of total_params grid parameters: 350000 queries/s at 2.24e8
// parameters, scaled by (2.24e8 / total_params)^0.4; at least 1 minute.
double wall_minutes(std::int64_t queries_total, std::int64_t total_params);

// The shape of the largest chunk of a plan and what its training holds.
struct HostChunk {
  std::int64_t frames = 1;
  std::int64_t rows = 1;
  std::int64_t cols = 1;
  std::int64_t bands = 1;
  // Trainable parameters: both grids and the decoder.
  std::int64_t params = 0;
  // Samples per training step.
  std::int64_t batch = 0;
  // Another chunk's slab is read while this one trains.
  bool read_ahead = false;
};

// Host memory, in bytes, that training one chunk holds at its peak, by
// part. Counted at the precision a plan's run keeps each part in: the slab
// in half precision (a plan trains at "auto"), the trainer's tables in
// single precision. The program's own footprint is in the trainer's part.
struct HostNeed {
  std::int64_t slab = 0;     // the slab and its nodata mask, and the one read ahead
  std::int64_t arrays = 0;   // values, masks and coordinate tables prepared for training
  std::int64_t trainer = 0;  // parameters, gradients, moments and batch buffers
  std::int64_t total() const { return slab + arrays + trainer; }
};
HostNeed host_mem_need(const HostChunk& chunk);
// Share of the available host memory one chunk's training may plan on.
inline constexpr double kHostMemShare = 0.85;

// A size of `mb` MB (2^20 bytes) as the plan and the run print it: whole
// KB below 1 MB ("12 KB"), else MB with `mb_decimals` decimals ("3 MB").
std::string size_text(double mb, int mb_decimals);

// A value of params in its stored kind: integers plain, reals in the
// shortest round-trip form, True/False, None, text unchanged.
std::string plain_text(const core::Json& value);

}  // namespace zorvkit::encoder::detail
