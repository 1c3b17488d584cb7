/*
 * Turns grid and decoder parameters into table sizes and float offsets inside one flat weight
 * buffer. A JSON configuration goes through parse_model_config, which reads each grid with
 * read_grid_params, and model_layout then places the grids and the decoder one after another with
 * a running offset. Range checks come before the arithmetic, because the shifts, narrowing casts
 * and products further down rely on them. Parsing also computes a layout and drops it, so a bad
 * size is reported while the configuration is being read. Nothing is kept between calls.
 */
#include "zorvkit/native/layout.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::native {
namespace {

using core::ValueError;

// Ceiling for the vertex count. It leaves room for the + 7 of the rounding step in 64 bits, and it
// lies far above the largest table (2^31 entries), so a level that reaches it is still marked
// hashed.
constexpr std::uint64_t kSaturatedDense = std::uint64_t{1} << 62;

std::string key(std::string_view name, std::string_view field) {
  std::string k(name);
  k += '_';
  k += field;
  return k;
}

// Both ends are allowed values. The parameters are 64-bit, so callers can test a wide value here
// before narrowing it to int.
void check_range(std::int64_t value, std::int64_t lo, std::int64_t hi, const std::string& what) {
  if (value < lo || value > hi) {
    throw ValueError(what + " must be between " + std::to_string(lo) + " and " +
                     std::to_string(hi) + ", got " + std::to_string(value));
  }
}

// a + b, a * b on sizes already known to be <= kMaxWeightCount-ish; refuse
// anything past the bound instead of wrapping.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const std::string& what) {
  // Compares b with the room left instead of forming the sum first, so the test itself cannot
  // wrap. A total of exactly kMaxWeightCount is accepted.
  if (a > kMaxWeightCount || b > kMaxWeightCount - a) {
    throw ValueError(what + " exceeds the largest supported weight count (" +
                     std::to_string(kMaxWeightCount) + " floats)");
  }
  return a + b;
}
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const std::string& what) {
  // The zero test guards the division. Flooring does not weaken the check: with a = 64 the
  // quotient is 2^22, and any larger b gives a product above 2^28.
  if (a != 0 && b > kMaxWeightCount / a) {
    throw ValueError(what + " exceeds the largest supported weight count (" +
                     std::to_string(kMaxWeightCount) + " floats)");
  }
  return a * b;
}

}  // namespace

GridLayout grid_layout(const GridParams& p, std::string_view name) {
  // These checks must come first: a negative n_levels would turn into a huge reserve, and a hash
  // size outside 0..31 would break the shift for t_max or the 32-bit table_size.
  check_range(p.dims, 1, kMaxGridDims, std::string(name) + " grid dimensions");
  check_range(p.n_levels, 0, kMaxLevels, key(name, "n_levels"));
  check_range(p.features_per_level, 1, kMaxFeaturesPerLevel, key(name, "features_per_level"));
  check_range(p.log2_hashmap_size, 0, kMaxLog2HashmapSize, key(name, "hash_size"));
  // Tests the double value only. A tiny positive number can still become 0 when cast to float; the
  // raw_scale test inside the level loop then refuses it.
  if (!std::isfinite(p.per_level_scale) || p.per_level_scale <= 0) {
    throw ValueError(key(name, "per_level_scale") + " must be a finite number > 0, got " +
                     core::float_repr(p.per_level_scale));
  }
  if (!std::isfinite(p.base_resolution) || p.base_resolution <= 0) {
    throw ValueError(key(name, "base_resolution") + " must be a finite number > 0, got " +
                     core::float_repr(p.base_resolution));
  }

  GridLayout out;
  out.params = p;
  out.levels.reserve(static_cast<std::size_t>(p.n_levels));
  const std::uint64_t t_max = std::uint64_t{1} << p.log2_hashmap_size;
  // Each step is a separate float operation; -ffp-contract=off keeps the
  // compiler from fusing them, and the float overloads keep them narrow.
  const float g = std::log2(static_cast<float>(p.per_level_scale));
  const float base = static_cast<float>(p.base_resolution);
  std::uint64_t offset = 0;
  for (int l = 0; l < p.n_levels; ++l) {
    LevelGeometry lv;
    // Level 0 gives e = 0 and a scale of 1, so its raw_scale is the base itself. With S = 1.5 and
    // B = 16, level 1 comes to 24.
    const float e = static_cast<float>(l) * g;
    const float scale = std::exp2(e);
    lv.raw_scale = scale * base;
    // Vertex coordinates must fit 32 bits with room for the upper corner.
    if (!std::isfinite(lv.raw_scale) || lv.raw_scale <= 0 || lv.raw_scale >= 2147483520.0f) {
      // 2147483520 is the largest float below 2^31 and is itself refused, so the ceil below fits
      // 32 bits. With base 16 and scale 2, level 27 is the first to fail, since 16 * 2^27 = 2^31.
      throw ValueError(std::string(name) + " grid level " + std::to_string(l) +
                       " has an unsupported resolution (" +
                       core::float_repr(static_cast<double>(lv.raw_scale)) +
                       "); check " + key(name, "base_resolution") + " and " +
                       key(name, "per_level_scale"));
    }
    // A positive raw_scale rounds up to at least 1, so the division by resolution in the loop
    // below cannot divide by zero.
    lv.resolution = static_cast<std::uint32_t>(std::ceil(lv.raw_scale));
    lv.position_scale = lv.raw_scale - 1.0f;
    std::uint64_t n = 1;
    for (int d = 0; d < p.dims; ++d) {
      // Tests before multiplying, so the product cannot wrap. Once n is at the ceiling, further
      // axes leave it there.
      n = (n > kSaturatedDense / lv.resolution) ? kSaturatedDense : n * lv.resolution;
    }
    lv.dense_size = n;
    // Rounds up to a multiple of 8 entries: 54 * 54 = 2916 becomes 2920.
    const std::uint64_t aligned = (n + 7) / 8 * 8;
    // The cap is not rounded, so a log2 size below 3 gives a table of fewer than 8 entries.
    lv.table_size = static_cast<std::uint32_t>(aligned < t_max ? aligned : t_max);
    // Compares with the true vertex count, not the padded one. Nine vertices in a 16-entry table
    // are dense, while 36 vertices in the same table are hashed.
    lv.hashed = lv.table_size < n;
    // Must be stored before offset grows, so that it marks the start of this level. Offsets count
    // floats, not entries: tables of 16, 40 and 64 entries with 2 features start at 0, 32 and 112,
    // and the grid size is 240.
    lv.offset = offset;
    offset = checked_add(offset,
                         checked_mul(lv.table_size, std::uint64_t(p.features_per_level),
                                     std::string(name) + " grid"),
                         std::string(name) + " grid");
    out.levels.push_back(lv);
  }
  out.size = offset;
  return out;
}

std::uint64_t grid_weight_count(const GridParams& params, std::string_view name) {
  return grid_layout(params, name).size;
}

DecoderLayout decoder_layout(int input_width, int hidden_width, int n_hidden_layers,
                             std::int64_t output_width) {
  // The limit leaves room for two grids of the largest output width side by side, which is the
  // most that decoder_input_dim adds up.
  check_range(input_width, 0, kMaxLevels * kMaxFeaturesPerLevel * 2, "decoder input width");
  check_range(hidden_width, 1, kMaxDecoderWidth, "decoder_hidden");
  check_range(n_hidden_layers, 1, kMaxHiddenLayers, "n_hidden_layers");
  // Has to run on the 64-bit value, before the cast to int below.
  check_range(output_width, 1, kMaxOutputDim, "decoder output width");
  DecoderLayout out;
  out.input_width = input_width;
  out.padded_input_width = pad16(input_width);
  out.hidden_width = hidden_width;
  out.n_hidden_layers = n_hidden_layers;
  out.output_width = static_cast<int>(output_width);
  out.padded_output_width = pad16(out.output_width);
  std::uint64_t offset = 0;
  // Appends a matrix at the current offset and then moves the offset past it, so the order of the
  // calls is the order in the buffer.
  auto add = [&](int rows, int cols) {
    MatrixLayout m{rows, cols, offset};
    offset = checked_add(offset, checked_mul(std::uint64_t(rows), std::uint64_t(cols), "decoder"),
                         "decoder");
    out.matrices.push_back(m);
  };
  add(hidden_width, out.padded_input_width);
  // Starts at 1 because the first matrix already feeds hidden layer 1; a single hidden layer gets
  // no square matrix.
  for (int i = 1; i < n_hidden_layers; ++i) add(hidden_width, hidden_width);
  add(out.padded_output_width, hidden_width);
  out.size = offset;
  return out;
}

// In latent mode only the code width counts, since code and time features are multiplied into one
// vector of that width.
int ModelConfig::decoder_input_dim() const {
  int width = spatial.output_width();
  if (temporal == TemporalLayout::kHash3d && phenology) width += phenology->output_width();
  if (temporal == TemporalLayout::kLatent && code) width += code->output_width();
  return width;
}

namespace {

// The result refers into config, so config must outlive its use.
const core::Json& required(const core::Json& config, const std::string& k) {
  auto it = config.find(k);
  if (it == config.end()) throw core::KeyError(core::quote(k));
  return *it;
}

// The range test comes before the cast, so a value such as 2^32 + 2 is reported instead of being
// cut down to 2.
int to_small_int(const core::Json& value, const std::string& k) {
  const std::int64_t v = core::to_int(value);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw ValueError(k + " is out of range: " + std::to_string(v));
  }
  return static_cast<int>(v);
}

}  // namespace

GridParams read_grid_params(const core::Json& config, std::string_view prefix_view, int dims) {
  const std::string prefix(prefix_view);
  GridParams p;
  p.dims = dims;
  p.n_levels = to_small_int(required(config, prefix + "_n_levels"), prefix + "_n_levels");
  p.features_per_level = to_small_int(required(config, prefix + "_features_per_level"),
                                      prefix + "_features_per_level");
  p.log2_hashmap_size =
      to_small_int(required(config, prefix + "_hash_size"), prefix + "_hash_size");
  // Passing through to_int drops the fraction, so 0.5 becomes 0 and is then refused by
  // grid_layout.
  p.base_resolution = static_cast<double>(
      core::to_int(required(config, prefix + "_base_resolution")));
  p.per_level_scale = core::to_float(required(config, prefix + "_per_level_scale"));
  // Validates the grid now, so a parsed configuration always has a layout.
  (void)grid_layout(p, prefix);
  return p;
}

ModelConfig parse_model_config(const core::Json& config) {
  if (!config.is_object()) {
    throw core::TypeError(std::string("model_config must be a dict, not ") +
                          core::kind_name(config));
  }
  ModelConfig m;
  m.n_bands = to_small_int(required(config, "n_bands"), "n_bands");
  check_range(m.n_bands, 1, kMaxOutputDim, "n_bands");
  if (auto it = config.find("block_size"); it != config.end()) {
    const core::Json& bs = *it;
    if (!bs.is_array() || bs.size() < 2) {
      throw ValueError("block_size must hold two entries (height, width)");
    }
    m.block_height = to_small_int(bs[0], "block_size");
    m.block_width = to_small_int(bs[1], "block_size");
    check_range(m.block_height, 1, kMaxOutputDim, "block_size height");
    check_range(m.block_width, 1, kMaxOutputDim, "block_size width");
  }
  // Each factor has already been limited to 65536, so the 64-bit product is at most 2^48 and
  // cannot overflow before this check.
  check_range(m.output_dim(), 1, kMaxOutputDim, "decoder output width (n_bands x block pixels)");
  // These two are only narrowed to int here. Their limits are enforced by decoder_layout, reached
  // through the model_layout call at the end.
  m.decoder_hidden = to_small_int(required(config, "decoder_hidden"), "decoder_hidden");
  m.n_hidden_layers = to_small_int(required(config, "n_hidden_layers"), "n_hidden_layers");
  if (auto it = config.find("disable_temporal"); it != config.end()) {
    m.disable_temporal = core::truth(*it);
  }
  if (auto it = config.find("temporal_mode"); it != config.end()) {
    m.temporal_mode = core::to_text(*it);
  }
  m.spatial = read_grid_params(config, "xy", 2);
  // Tested before temporal_mode, so disabling wins over any mode and the t, code and t1d keys may
  // be absent.
  if (m.disable_temporal) {
    m.temporal = TemporalLayout::kNone;
  } else if (m.temporal_mode == "latent") {
    m.temporal = TemporalLayout::kLatent;
    m.code = read_grid_params(config, "code", 2);
    m.time = read_grid_params(config, "t1d", 2);
    if (m.code->output_width() != m.time->output_width()) {
      throw ValueError("latent mode: enc_code and enc_time must have equal output dims (" +
                       std::to_string(m.code->output_width()) + " vs " +
                       std::to_string(m.time->output_width()) + ")");
    }
  } else {
    m.temporal = TemporalLayout::kHash3d;
    m.phenology = read_grid_params(config, "t", 3);
  }
  if (m.temporal == TemporalLayout::kHash3d) {
    m.spatial_scale = core::to_float(required(config, "spatial_scale"));
    if (!std::isfinite(m.spatial_scale)) {
      throw ValueError("spatial_scale must be finite, got " + core::float_repr(m.spatial_scale));
    }
  }
  (void)model_layout(m);
  // The layout computed just above adds checks that no single grid can make: the decoder limits
  // and the sum of all components.
  return m;
}

// The pointer refers into components, so it is valid only while this layout lives and the vector
// is unchanged.
const ComponentLayout* ModelLayout::find(std::string_view name) const {
  for (const auto& c : components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

ModelLayout model_layout(const ModelConfig& m) {
  ModelLayout out;
  std::uint64_t offset = 0;
  // name labels the component, while prefix is the configuration key prefix used in error
  // messages, so a bad phenology grid is reported under "t".
  auto add_grid = [&](const char* name, const GridParams& p, const char* prefix) {
    ComponentLayout c;
    c.name = name;
    c.grid = grid_layout(p, prefix);
    c.offset = offset;
    c.size = c.grid->size;
    offset = checked_add(offset, c.size, "weight buffer");
    out.components.push_back(std::move(c));
  };
  add_grid("spatial", m.spatial, "xy");
  if (m.temporal == TemporalLayout::kHash3d && m.phenology) {
    add_grid("phenology", *m.phenology, "t");
  } else if (m.temporal == TemporalLayout::kLatent && m.code && m.time) {
    add_grid("code", *m.code, "code");
    add_grid("time", *m.time, "t1d");
  }
  // The decoder goes in last; decoder_component() relies on that by returning the final element.
  out.decoder = decoder_layout(m.decoder_input_dim(), m.decoder_hidden, m.n_hidden_layers,
                               m.output_dim());
  ComponentLayout dec;
  dec.name = "decoder";
  dec.offset = offset;
  dec.size = out.decoder.size;
  offset = checked_add(offset, dec.size, "weight buffer");
  out.components.push_back(std::move(dec));
  out.weight_count = offset;
  return out;
}

// Parsing has already computed and dropped this layout, so the work is done twice here.
ModelLayout model_layout(const core::Json& config) {
  return model_layout(parse_model_config(config));
}

}  // namespace zorvkit::native
