// The one definition of the network's parameter layout: the per-level
// geometry of every hash grid (computed in single precision, bit for bit as
// every writer and reader of stored weights computes it) and the flat weight
// buffer that holds a chunk's whole network.
//
// Every user of stored or trained weights calls these functions instead of
// recomputing sizes: the native trainer and decoder (which place their grid
// tables and decoder matrices as views into one buffer by these offsets), the
// tensor-library network (which builds its level tables from `grid_layout`),
// the chunk weight writer and quantizer (which cut the buffer into named
// components by `ModelLayout::components`), and the trainer adapter's
// component export.
//
// Flat weight buffer: one array of 32-bit floats, components back to back
// with no header and no gap, in this order:
//   disable_temporal true           : "spatial", "decoder"
//   temporal_mode "latent"          : "spatial", "code", "time", "decoder"
//   any other temporal_mode (hash3d): "spatial", "phenology", "decoder"
// It never holds a deformation branch.
//
// Hash-grid component: levels 0..L-1 back to back; level l holds T_l entries
// of F consecutive floats from float offset O_l, so feature f of entry e of
// level l is float O_l + e*F + f.
//
// Decoder component (bias-free fully fused MLP), with pad16(n) the next
// multiple of 16 (0 stays 0):
//   first matrix  W x pad16(I)      input -> hidden 1
//   Nh-1 matrices W x W             hidden -> hidden
//   last matrix   pad16(Q) x W      hidden Nh -> output
// each row-major (row = output neuron). Input columns I..pad16(I)-1 are fed
// 1.0 (they are the first layer's bias); output rows Q..pad16(Q)-1 are
// computed nowhere and read by nobody.
//
// Thread contract: pure functions and immutable value types; re-entrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::native {

// Upper bound on the length of a flat weight buffer that any layout may
// have: 2^28 floats (1 GiB of weights; the trainer holds four such arrays).
// Configurations come from files, so every size is checked against this
// bound before anything is allocated. The largest layouts the planner
// produces are about 21 million floats.
inline constexpr std::uint64_t kMaxWeightCount = std::uint64_t{1} << 28;

// Limits of the grid parameters. Dimensions: a hashed level multiplies each
// vertex coordinate by one of seven primes. log2 table size: entry indices
// are 32-bit. Levels and features: far above any useful network, they keep
// the per-level tables and the decoder input width small enough that the
// size arithmetic below cannot overflow.
inline constexpr int kMaxGridDims = 7;
inline constexpr int kMaxLevels = 128;
inline constexpr int kMaxFeaturesPerLevel = 64;
inline constexpr int kMaxLog2HashmapSize = 31;
// Decoder limits, for the same reason.
inline constexpr int kMaxDecoderWidth = 4096;
inline constexpr int kMaxHiddenLayers = 64;
inline constexpr std::int64_t kMaxOutputDim = 65536;

// Hash primes of the vertex hash, one per input dimension.
inline constexpr std::uint32_t kHashPrimes[kMaxGridDims] = {
    1u, 2654435761u, 805459861u, 3674653429u, 2097192037u, 1434869437u, 2165219737u};

// The five parameters of one hash grid plus its input dimension count.
// `base_resolution` is kept as given: readers of the model configuration
// decide whether a fractional value is cut to a whole number first (the
// native runtime and the trainer adapter cut it; see parse_model_config).
struct GridParams {
  int dims = 2;                 // D: input coordinates
  int n_levels = 0;             // L
  int features_per_level = 2;   // F
  int log2_hashmap_size = 19;   // H: largest table has 2^H entries
  double base_resolution = 16;  // B
  double per_level_scale = 2;   // S

  int output_width() const { return n_levels * features_per_level; }
};

// The geometry of one level. Computed once; never changes.
struct LevelGeometry {
  float raw_scale = 0;          // r_l = 2^(l * log2 S) * B, single precision
  float position_scale = 0;     // s_l = r_l - 1 (the lookup scales x by it)
  std::uint32_t resolution = 0; // R_l = ceil(r_l): vertices per axis
  std::uint64_t dense_size = 0; // N_l = R_l^D, saturated at 2^62
  std::uint32_t table_size = 0; // T_l = min(align8(N_l), 2^H) entries
  bool hashed = false;          // T_l < N_l
  std::uint64_t offset = 0;     // O_l: first float of the level in the grid
};

struct GridLayout {
  GridParams params;
  std::vector<LevelGeometry> levels;
  std::uint64_t size = 0;  // G = O_L floats

  int output_width() const { return params.output_width(); }
};

// Per-level geometry of one grid. Steps in single precision (each rounded to
// float, never evaluated wider):
//   g = log2f(float(S)); r_l = exp2f(float(l) * g) * float(B);
//   R_l = ceil(r_l); s_l = r_l - 1; N_l = R_l^D (exact);
//   T_l = min(align8(N_l), 2^H); hashed = T_l < N_l; O_{l+1} = O_l + F*T_l.
// `name` prefixes the messages ("xy" gives "xy_n_levels must be ...").
// Throws ValueError for parameters outside the limits above, a scale that is
// not finite and positive, a level whose resolution is not in [1, 2^31), or a
// grid larger than kMaxWeightCount.
GridLayout grid_layout(const GridParams& params, std::string_view name = "grid");

// G alone (same checks).
std::uint64_t grid_weight_count(const GridParams& params, std::string_view name = "grid");

// The grid `prefix` ("xy", "t", ...) with `dims` inputs as a model
// configuration describes it: prefix_n_levels, prefix_features_per_level,
// prefix_hash_size, prefix_base_resolution (integers; 16.7 counts as 16) and
// prefix_per_level_scale (real), all required. Validated like grid_layout.
// Throws KeyError naming a missing key ('xy_n_levels'), the conversion
// errors of core::record_values and grid_layout's ValueError.
GridParams read_grid_params(const core::Json& config, std::string_view prefix, int dims);

inline constexpr int pad16(int n) { return (n + 15) / 16 * 16; }

struct MatrixLayout {
  int rows = 0;
  int cols = 0;
  std::uint64_t offset = 0;  // first float, relative to the decoder component
  std::uint64_t size() const { return std::uint64_t(rows) * std::uint64_t(cols); }
};

struct DecoderLayout {
  int input_width = 0;         // I: feature width (unpadded)
  int padded_input_width = 0;  // pad16(I)
  int hidden_width = 0;        // W
  int n_hidden_layers = 0;     // Nh (>= 1)
  int output_width = 0;        // Q (unpadded)
  int padded_output_width = 0; // pad16(Q)
  std::vector<MatrixLayout> matrices;  // Nh + 1 matrices, first to last
  std::uint64_t size = 0;      // M floats
};

// M = W*pad16(I) + (Nh-1)*W*W + pad16(Q)*W. Throws ValueError when W or Q
// is < 1, I < 0, a width is above its limit, Nh is not in [1, kMaxHiddenLayers], or M exceeds
// kMaxWeightCount.
DecoderLayout decoder_layout(int input_width, int hidden_width, int n_hidden_layers,
                             std::int64_t output_width);

// The network as the model configuration describes it.
enum class TemporalLayout {
  kNone,      // disable_temporal: spatial grid only
  kHash3d,    // spatio-temporal grid over (x*spatial_scale, y*spatial_scale, t)
  kLatent,    // spatial code grid times a time grid fed (t, 0)
};

struct ModelConfig {
  int n_bands = 0;
  int block_height = 1;
  int block_width = 1;
  GridParams spatial;                 // prefix xy, D = 2
  std::optional<GridParams> phenology;  // prefix t, D = 3 (kHash3d only)
  std::optional<GridParams> code;     // prefix code, D = 2 (kLatent only)
  std::optional<GridParams> time;     // prefix t1d, D = 2 (kLatent only)
  double spatial_scale = 1.0;
  int decoder_hidden = 64;
  int n_hidden_layers = 2;
  bool disable_temporal = false;
  std::string temporal_mode = "hash3d";
  TemporalLayout temporal = TemporalLayout::kHash3d;

  // Q: every band of every pixel of one block.
  std::int64_t output_dim() const {
    return std::int64_t(n_bands) * block_height * block_width;
  }
  // I: spatial width plus the phenology (or code) width.
  int decoder_input_dim() const;
};

// Reads a model configuration (the dictionary stored with every chunk).
// Keys, with the conversions of core::record_values:
//   n_bands, decoder_hidden, n_hidden_layers: integers (required);
//   xy_ grid (required), t_ grid (required unless disable_temporal or
//   latent), code_ and t1d_ grids (required in latent mode): prefix_n_levels,
//   prefix_features_per_level, prefix_hash_size, prefix_base_resolution
//   (integers: 16.7 counts as 16) and prefix_per_level_scale (real);
//   spatial_scale: real, required when the phenology grid exists, else 1.0;
//   block_size: at least two entries, integers, default [1, 1];
//   disable_temporal: truth value, default false;
//   temporal_mode: text, default "hash3d" ("latent" exactly selects latent).
// Every other key is ignored. Throws TypeError when `config` is not an
// object, KeyError naming a missing key ('xy_n_levels'), the conversion
// errors of record_values, and ValueError for sizes outside the limits (the
// whole layout is checked, so a configuration that parses has a layout).
ModelConfig parse_model_config(const core::Json& config);

struct ComponentLayout {
  std::string name;        // "spatial", "phenology", "code", "time", "decoder"
  std::uint64_t offset = 0;  // first float in the flat buffer
  std::uint64_t size = 0;    // floats
  std::optional<GridLayout> grid;  // set for grid components
};

struct ModelLayout {
  std::vector<ComponentLayout> components;  // buffer order, decoder last
  DecoderLayout decoder;
  std::uint64_t weight_count = 0;           // buffer length

  // The component of that name, or nullptr.
  const ComponentLayout* find(std::string_view name) const;
  const ComponentLayout& decoder_component() const { return components.back(); }
};

// Component order, grid geometry, decoder matrices and offsets of the flat
// buffer. Throws ValueError when the total exceeds kMaxWeightCount.
ModelLayout model_layout(const ModelConfig& config);
// parse_model_config followed by model_layout.
ModelLayout model_layout(const core::Json& config);

}  // namespace zorvkit::native
