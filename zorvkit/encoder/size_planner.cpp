/*
 * Turns the probed shape of an input cube (rows, columns, frames, bands, dates) into a complete
 * set of training parameters with cost estimates. estimate_params fixes the tiling first, since
 * one chunk's extent sizes both hash grids, and sizes the grids next, since their parameter count
 * enters the host memory estimate. When a memory limit is known and one chunk exceeds its share,
 * tiling, grids and estimate are recomputed together until the chunk fits or the planner gives up
 * with an error. The result is a Plan of JSON parameters, estimates, notes and a text report,
 * which plan_to_config_dict sorts into config sections. Sizes are multiplied with overflow checks
 * or in 128 bits, and nothing is kept between calls.
 */
#include "zorvkit/encoder/size_planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/size_planner_internal.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::encoder {
namespace {

using core::detail::checked_add;
using core::detail::checked_mul;
using core::detail::Int128;
using core::detail::UInt128;
using core::detail::narrow_int64;

// Budget when no GPU size is given or detected, and its floor.
constexpr double kDefaultGpuMemGb = 8.0;
constexpr double kMinBudgetGb = 1.0;

// Automatic tiling: an axis longer than the trigger is cut into the fewest
// pieces of at most MAX, each held within [MIN, MAX].
constexpr std::int64_t kXyTileTrigger = 3000;
constexpr std::int64_t kXyTileMin = 1500;
constexpr std::int64_t kXyTileMax = 2500;
// Trigger and MAX are equal here, so 200 frames stay whole while 201 become two pieces of at most
// 101.
constexpr std::int64_t kTTileTrigger = 200;
constexpr std::int64_t kTTileMin = 100;
constexpr std::int64_t kTTileMax = 200;

// The spatial grid: fixed base and features; its level search starts at 12
// levels and aims 1 % beyond the chunk's block extent.
constexpr std::int64_t kXyBaseRes = 64;
constexpr std::int64_t kXyFeatures = 4;
constexpr std::int64_t kXyLevelsDefault = 12;
constexpr double kXyOvershoot = 1.01;

// The spatio-temporal grid; a single frame gets a token grid that is
// switched off.
constexpr std::int64_t kTBase = 16;
constexpr std::int64_t kTFeatures = 4;
constexpr std::int64_t kTLevelsDefault = 8;
constexpr std::int64_t kSingleFrameTBase = 4;
constexpr std::int64_t kSingleFrameTHash = 8;
constexpr std::int64_t kSingleFrameTFeatures = 1;
// The spatial coordinate scale shrinks by kScaleStep from kScaleStart until
// the effective voxel count fits a table of 2^kTHashCap, but not below
// kScaleFloor (at most six scales are tried).
constexpr double kScaleStart = 0.1;
constexpr double kScaleStep = 0.7;
constexpr double kScaleFloor = 0.02;
constexpr std::int64_t kTHashCap = 22;

constexpr std::int64_t kDecoderHidden = 64;
constexpr std::int64_t kDecoderHiddenLayers = 3;
// Also the divisor of the file size estimate: 8 bits make one byte per grid parameter.
constexpr std::int64_t kQuantizationBit = 8;
constexpr double kResidualBase = 0.005;

// Wall-time model: queries per second measured at a reference model size,
// falling with the model size to the power kQpsExponent.
constexpr double kBaseQps = 350000.0;
constexpr double kQpsReferenceParams = 2.24e8;
constexpr double kQpsExponent = 0.4;

constexpr double kBytesPerMb = 1048576.0;  // 2^20

// Hands the value back so that a check can sit inside an expression. NaN and both infinities are
// refused.
double finite_arg(double value, std::string_view name) {
  if (!std::isfinite(value)) {
    throw core::ValueError(std::string(name) + " must be a finite number");
  }
  return value;
}

// ceil(a / b) of the real quotient, as an integer.
std::int64_t ceil_div_real(std::int64_t a, std::int64_t b) {
  // The quotient is taken in double, so it is exact in practice for axis lengths but not for
  // operands beyond 2^53. b must not be 0: the cast of an infinite quotient is undefined.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
}

// The last component of the input folder, trailing separators and "."
// components ignored; "" for a root or empty path.
std::string folder_name(const std::filesystem::path& folder) {
  std::string text = folder.generic_string();
  // Each round may uncover another separator or "." component, hence the loop. "data/cube/./"
  // loses its slash, then the dot, then the next slash, and ends as "data/cube", which gives
  // "cube". A lone "." is reduced to the empty string.
  for (;;) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text == "." || (text.size() >= 2 && text.ends_with("/."))) {
      text.pop_back();
      continue;
    }
    break;
  }
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Cut of one axis. The two spatial axes share a single Tiling built from the longer side. Later
// code tests tile_size > 0 for "tiled", while grid sizing looks at extent alone.
struct Tiling {
  std::int64_t tile_size;  // -1: the axis is not tiled
  std::int64_t extent;     // extent of one chunk on the axis
};

// A forced size wins over the automatic rule and is not held within [min_tile, max_tile]. A forced
// size of 0 or less, or one that reaches the whole axis, means no tiling, with the full length as
// the extent.
Tiling plan_axis(std::int64_t length, const std::optional<std::int64_t>& forced,
                 std::int64_t trigger, std::int64_t min_tile, std::int64_t max_tile) {
  if (forced) {
    if (*forced <= 0 || *forced >= length) return {-1, length};
    return {*forced, *forced};
  }
  if (length > trigger) {
    // For 5001 pixels and a maximum of 2500 this gives 3 pieces and a tile of 1667. Dividing the
    // length again by the piece count evens the pieces out, where cutting at 2500 would leave a
    // last piece of one pixel.
    const std::int64_t pieces = std::max<std::int64_t>(1, ceil_div_real(length, max_tile));
    const std::int64_t tile = std::max(min_tile, std::min(max_tile, ceil_div_real(length, pieces)));
    return {tile, tile};
  }
  return {-1, length};
}

// n^3 as the nearest double: exact in 128 bits for any realistic frame
// count, else from the double (a last-bit difference at most).
double cube_as_double(std::int64_t n) {
  const Int128 wide = n;
  // The bound keeps the product in range: (2^42)^3 is 2^126, which still fits a signed 128-bit
  // integer.
  if (n >= -(std::int64_t{1} << 42) && n <= (std::int64_t{1} << 42)) {
    return static_cast<double>(wide * wide * wide);
  }
  const double d = static_cast<double>(n);
  return d * d * d;
}

}  // namespace

// An unknown dtype gives nullopt rather than an error; estimate_params then uses a scale of 1.0.
std::optional<double> dtype_scale(std::string_view dtype) {
  for (const DtypeScale& entry : DTYPE_SCALE) {
    if (entry.dtype == dtype) return entry.scale;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) { return out << plan.report; }

namespace detail {

namespace {

// A value that is not an integer is tested for finiteness first, so NaN or infinity is reported as
// a ValueError under the argument's name before to_int converts it.
std::int64_t int_arg(const utils::Number& value, std::string_view name) {
  if (!value.is_integer()) finite_arg(value.to_double(), name);
  return value.to_int(name);
}

// max(cells, ...) never matters beyond `slots`: res^dims held at slots + 1.
UInt128 power_capped(std::int64_t res, std::int64_t dims, std::uint64_t cap) {
  // The loop stops as soon as the product passes cap. With cap at most 2^62 and res below 2^63,
  // the last multiplication stays under 2^125 and cannot wrap. For res 2000, dims 3 and cap
  // 1048576 the product goes 1, 2000, 4000000, stops there, and 1048577 is returned.
  UInt128 cells = 1;
  for (std::int64_t d = 0; d < dims && cells <= cap; ++d) cells *= static_cast<std::uint64_t>(res);
  return std::min<UInt128>(cells, static_cast<UInt128>(cap) + 1);
}

// 2^63: the first double beyond int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// Host memory per part of a chunk's training, measured on float32 and
// uint16 cubes (bench/host_memory_bench.cpp reports the estimate over the
// measured peak). The slab: half-precision values, which the training
// targets share, and a one-byte nodata flag per pixel. Per pixel besides:
// validity masks, sampling weights and the coordinate tables. Per
// parameter: weights, gradients and two moments in single precision. Per
// batch sample: the gathered coordinates, indices and targets of a step
// (the trainer's own scratch is cut into fixed blocks, not per sample).
constexpr std::int64_t kSlabValueBytes = 2;
constexpr std::int64_t kArrayPixelBytes = 10;
constexpr std::int64_t kTrainerParamBytes = 16;
constexpr std::int64_t kBatchSampleBytes = 64;
// The program and its libraries before any data is read.
constexpr std::int64_t kFixedBytes = std::int64_t{80} << 20;

// A level resolution rounded half to even and raised to 1; nullopt when it
// is beyond the 64-bit range (more cells than any table holds).
std::optional<std::int64_t> level_resolution(double raw, std::string_view what) {
  if (std::isnan(raw)) throw core::ValueError(std::string(what) + " is not a number");
  const double rounded = core::round_half_even(raw);
  if (rounded >= kInt64Limit) return std::nullopt;
  // Everything below 1, negative values included, becomes 1 before the cast, so only doubles in
  // [1, 2^63) are converted. A cast from outside the int64 range would be undefined.
  return std::max<std::int64_t>(1, rounded < 1.0 ? 1 : static_cast<std::int64_t>(rounded));
}

// Guards the cast for callers passing logarithms. A size that overflowed to infinity arrives here
// as an infinite logarithm and becomes an OverflowError; the log2 of a finite double is at most
// 1024 and fits easily.
std::int64_t checked_exponent(double value, std::string_view what) {
  if (!std::isfinite(value)) {
    throw core::OverflowError(std::string(what) + " is too large for a table size");
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Counts a fully connected network, each layer holding inputs x outputs weights plus one bias per
// output. `layers` counts the hidden-to-hidden layers and leaves out the input and output layers.
// With hidden 64, 3 layers, 80 inputs and 1 output: 5184 + 3 x 4160 + 65 = 17729.
std::int64_t decoder_params(utils::Number hidden_arg, utils::Number layers_arg,
                            utils::Number input_arg, utils::Number output_arg) {
  const std::int64_t hidden = int_arg(hidden_arg, "hidden");
  const std::int64_t layers = int_arg(layers_arg, "n_hidden_layers");
  const std::int64_t input_dim = int_arg(input_arg, "input_dim");
  const std::int64_t output_dim = int_arg(output_arg, "output_dim");
  constexpr std::string_view what = "decoder parameter count";
  const std::int64_t input_layer = checked_add(checked_mul(input_dim, hidden, what), hidden, what);
  const std::int64_t hidden_layer = checked_add(checked_mul(hidden, hidden, what), hidden, what);
  const std::int64_t output_layer =
      checked_add(checked_mul(hidden, output_dim, what), output_dim, what);
  return checked_add(checked_add(input_layer, checked_mul(layers, hidden_layer, what), what),
                     output_layer, what);
}

double estimate_gpu_mem_gb(utils::Number total_arg, utils::Number block_arg,
                           utils::Number bands_arg) {
  const std::int64_t total_params = int_arg(total_arg, "total_params");
  const std::int64_t block_pixels = int_arg(block_arg, "block_pixels");
  const std::int64_t n_bands = int_arg(bands_arg, "n_bands");
  // 4 bytes x 3 (weights, gradients, moments), doubled for padding, double
  // buffering and allocator slack.
  const double weights_gb =
      static_cast<double>(static_cast<Int128>(total_params) * 12) * 2.0 / 1073741824.0;
  // The product is formed in 128 bits, so large blocks with many bands cannot overflow, and a
  // product of 0 or less counts as one channel.
  const Int128 out_channels =
      std::max<Int128>(1, static_cast<Int128>(block_pixels) * n_bands);
  const double activation_gb =
      ACTIVATION_BUFFER_GB + std::min(0.05 * static_cast<double>(out_channels), 4.0);
  return weights_gb + activation_gb;
}

// Larger inputs get a coarser threshold, in steps whose upper bounds are inclusive. With the
// planner's base of 0.005 the results are 0.005, 0.02, 0.05 and 0.1, and exactly 100 million
// values still give 0.005.
double residual_threshold_for(utils::Number total_arg, double base) {
  const std::int64_t total_values = int_arg(total_arg, "total_values");
  finite_arg(base, "base");
  if (total_values <= 100'000'000) return base;
  if (total_values <= 1'000'000'000) return base * 4;
  if (total_values <= 5'000'000'000) return base * 10;
  return base * 20;
}

// Reports no figure, so estimate_params keeps kDefaultGpuMemGb unless the options name a size.
std::optional<double> gpu_free_gb() { return std::nullopt; }

// Sums over the levels the smaller of the dense cell count res^dims and the 2^hash_size table
// slots, times the features. With base 64, scale 2, 3 levels, hash_size 14, 4 features and dims 2,
// the levels use 4096, 16384 and 16384 slots (the last capped from 65536), so the result is 36864
// x 4 = 147456.
std::int64_t count_hash_params(utils::Number base_arg, double scale, utils::Number levels_arg,
                               utils::Number hash_arg, utils::Number features_arg,
                               utils::Number dims_arg) {
  const std::int64_t base_res = int_arg(base_arg, "base_res");
  finite_arg(scale, "scale");
  const std::int64_t n_levels = int_arg(levels_arg, "n_levels");
  const std::int64_t hash_size = int_arg(hash_arg, "hash_size");
  const std::int64_t features = int_arg(features_arg, "features");
  const std::int64_t dims = int_arg(dims_arg, "dims");
  // Must come before the shift below: the limit of 62 keeps 2^hash_size within a signed 64-bit
  // integer as well.
  if (hash_size < 0 || hash_size > 62) throw core::ValueError("hash_size must be in 0..62");
  if (dims < 0) throw core::ValueError("dims must be >= 0");
  const std::uint64_t slots = std::uint64_t{1} << hash_size;
  Int128 total = 0;
  for (std::int64_t i = 0; i < n_levels; ++i) {
    const double raw = static_cast<double>(base_res) * std::pow(scale, static_cast<double>(i));
    const std::optional<std::int64_t> res = level_resolution(raw, "level resolution");
    // A resolution beyond int64 would fill any table, so such a level counts as full instead of
    // failing.
    const UInt128 cells = res ? power_capped(*res, dims, slots) : slots;
    const auto used = static_cast<Int128>(std::min<UInt128>(cells, slots));
    total += used * features;
    // Called for its range check alone, with the result dropped. Checking after every level keeps
    // the 128-bit sum from wrapping and makes the cast at the end exact.
    narrow_int64(total, "hash grid parameter count");
  }
  return static_cast<std::int64_t>(total);
}

// Finds a per-level growth factor within [lo, hi] and the level count that goes with it, so that
// the levels run from `base` to the extent times `overshoot`. It starts from the default count and
// changes it one level at a time.
ScaleLevels solve_scale_levels(double extent, std::int64_t base, std::int64_t n_levels_default,
                               double lo, double hi, std::int64_t l_min, std::int64_t l_max,
                               double overshoot) {
  finite_arg(extent, "extent");
  finite_arg(lo, "lo");
  finite_arg(hi, "hi");
  finite_arg(overshoot, "overshoot");
  const double base_d = static_cast<double>(base);
  // The target is never below the base resolution, so a chunk smaller than the base does not ask
  // for shrinking levels. An extent of 10 with overshoot 1.01 and base 64 aims at 64, not 10.1.
  const double target = std::max(extent * overshoot, base_d);
  const auto scale_for = [&](std::int64_t levels) {
    return utils::per_level_scale(target, base_d, levels);
  };
  // Too steep a factor is spread over more levels, too flat a one over fewer. Either search can
  // end at l_max or l_min with the factor still out of range, which is why it is clamped
  // afterwards.
  std::int64_t levels = std::max(l_min, n_levels_default);
  double s = scale_for(levels);
  while (s > hi && levels < l_max) s = scale_for(++levels);
  while (s < lo && levels > l_min) s = scale_for(--levels);
  s = std::min(hi, std::max(lo, s));
  // Rounded up to a multiple of 0.0001, never down.
  s = core::round_half_even(std::ceil(s * 10000.0) / 10000.0, 4);
  return {s, levels};
}

// Picks the table exponent whose slot count is near target_frac of the cells, within the window
// set by frac_lo and frac_hi. For 1000000 cells and fractions 0.25, 1 and 0.5, the window is 18 to
// 19 and the target log2(500000) = 18.93 rounds to 19.
std::int64_t solve_hash(double n_cells, double frac_lo, double frac_hi, double target_frac,
                        std::int64_t hard_cap) {
  finite_arg(n_cells, "n_cells");
  finite_arg(frac_lo, "frac_lo");
  finite_arg(frac_hi, "frac_hi");
  finite_arg(target_frac, "target_frac");
  // Products below 1 are raised to 1, so the logarithm is at least 0 and a count of 0 cells does
  // not give minus infinity.
  const auto log2_of = [n_cells](double frac) { return std::log2(std::max(n_cells * frac, 1.0)); };
  const std::int64_t h_lo = checked_exponent(std::ceil(log2_of(frac_lo)), "n_cells");
  const std::int64_t h_hi = checked_exponent(std::floor(log2_of(frac_hi)), "n_cells");
  const std::int64_t h_target =
      checked_exponent(core::round_half_even(log2_of(target_frac)), "n_cells");
  // If rounding leaves the window empty (h_lo above h_hi), the lower bound wins because it is
  // applied last. In the same way HASH_MIN wins over hard_cap on the next line.
  const std::int64_t h = std::max(h_lo, std::min(h_hi, h_target));
  return std::max<std::int64_t>(HASH_MIN, std::min(hard_cap, h));
}

// At the reference size the rate is exactly 350000 queries per second, so 2.1e9 queries take 6000
// seconds, or 100 minutes. Smaller models get a higher rate. A parameter count below 1 is treated
// as 1, and the result is at least one minute.
double wall_minutes(std::int64_t queries_total, std::int64_t total_params) {
  const double qps =
      kBaseQps * std::pow(kQpsReferenceParams /
                              static_cast<double>(std::max<std::int64_t>(1, total_params)),
                          kQpsExponent);
  return std::max(1.0, static_cast<double>(queries_total) / std::max(1.0, qps) / 60.0);
}

// Estimates in bytes what training one chunk holds in host memory; every product is overflow
// checked. For 100 x 1000 x 1000 pixels and 4 bands, the slab is 800 MB of values plus 100 MB of
// flags, and the arrays take 1000 MB. The bands enter the slab and the per-sample batch cost, but
// not the arrays.
HostNeed host_mem_need(const HostChunk& c) {
  constexpr std::string_view what = "host memory estimate";
  const std::int64_t pixels =
      checked_mul(checked_mul(c.frames, c.rows, what), c.cols, what);
  const std::int64_t values = checked_mul(pixels, c.bands, what);
  HostNeed need;
  // The slab: half-precision values and a one-byte mask per pixel.
  const std::int64_t slab = checked_add(checked_mul(values, kSlabValueBytes, what), pixels, what);
  // Reading ahead holds the next chunk's slab beside the current one, so the slab counts twice.
  need.slab = c.read_ahead ? checked_mul(slab, 2, what) : slab;
  need.arrays = checked_mul(pixels, kArrayPixelBytes, what);
  // Parameters, batch and the fixed program cost. Each batch sample takes 64 bytes plus 8 per
  // band, so 524288 samples of 4 bands come to 96 bytes each, 48 MB in all.
  need.trainer = checked_add(
      checked_add(checked_mul(c.params, kTrainerParamBytes, what),
                  checked_mul(c.batch, checked_add(kBatchSampleBytes,
                                                   checked_mul(c.bands, 8, what), what),
                              what),
                  what),
      kFixedBytes, what);
  return need;
}

std::string plain_text(const core::Json& value) {
  if (value.is_number_float()) return core::float_repr(value.get<double>());
  return core::to_text(value);
}

}  // namespace detail

namespace {

// The rest of the available host memory is the system's and the
// estimate's margin.
using detail::kHostMemShare;
// Finest tiling the host-memory check goes to: below these a chunk's grids
// would be sized for fragments, and its fixed costs dominate.
constexpr std::int64_t kXyMemTileMin = 256;
constexpr std::int64_t kTMemTileMin = 16;
// Samples per training step of a tiled run's chunk unless configured.
constexpr std::int64_t kRunBatch = 524288;
constexpr double kBytesPerGb = 1073741824.0;  // 2^30

// GB with one decimal, two below 1 GB so that small figures stay apart.
std::string format_gb(double bytes) {
  const double gb = bytes / kBytesPerGb;
  return core::format_fixed(gb, gb < 1.0 ? 2 : 1);
}

// The grids of one chunk of spatial_extent pixels and temporal_extent frames.
struct Grids {
  detail::ScaleLevels xy_sl{1.0, 1};
  std::int64_t xy_hash = 0;
  // The temporal defaults are the ones for a single frame. size_grids leaves them untouched when
  // the temporal grid is disabled, and they still reach the plan's parameters although they add
  // nothing to the counts.
  std::int64_t t_base = kSingleFrameTBase;
  std::int64_t t_f = kSingleFrameTFeatures;
  std::int64_t t_hash = kSingleFrameTHash;
  detail::ScaleLevels t_sl{1.0, 1};
  double spatial_scale = 1.0;
  std::int64_t grid_params = 0;  // both grids
  std::int64_t all_params = 0;   // both grids and the decoder
};

// Sizes both grids and the decoder from one chunk's extents. The result depends on the arguments
// alone, so the host memory loop can call it again for every finer tiling it tries.
Grids size_grids(std::int64_t spatial_extent, std::int64_t temporal_extent, bool disable_temporal,
                 std::int64_t bh, std::int64_t bw, std::int64_t n_bands) {
  Grids g;
  // 7. Spatial grid, sized for one chunk counted in blocks.
  const std::int64_t bmul = std::max(bh, bw);
  // The longer block edge divides the extent: 2000 pixels with 2 x 4 blocks make 500 grid cells a
  // side. The block edges must already be known to be at least 1.
  const std::int64_t block_extent = std::max<std::int64_t>(1, ceil_div_real(spatial_extent, bmul));
  g.xy_sl = detail::solve_scale_levels(static_cast<double>(block_extent), kXyBaseRes,
                                       kXyLevelsDefault, 1.1, 2.0, 2, 16, kXyOvershoot);
  const Int128 block_cells = static_cast<Int128>(block_extent) * block_extent;
  g.xy_hash = detail::solve_hash(static_cast<double>(block_cells));

  // 8. Spatio-temporal grid and spatial coordinate scale.
  if (!disable_temporal) {
    g.t_base = kTBase;
    g.t_f = kTFeatures;
    g.t_sl = detail::solve_scale_levels(static_cast<double>(temporal_extent), kTBase,
                                        kTLevelsDefault);
    const double extent_cubed = cube_as_double(temporal_extent);
    double spatial_scale = kScaleStart;
    std::int64_t t_hash = 0;
    // Squares the scale because it applies to the two spatial axes only. For 1000 frames, 10^9 x
    // 0.1^2 gives exponent 23, above the cap of 22; at 0.07 it is 4.9 million voxels, exponent 22,
    // and the loop ends. Chunks of up to 200 frames stop at the first scale, with exponent 16 or
    // less.
    for (;;) {
      const double eff_voxels = extent_cubed * std::pow(spatial_scale, 2.0);
      t_hash = detail::checked_exponent(
          core::round_half_even(std::log2(std::max(1.0, eff_voxels))), "effective voxels");
      // The floor is tested before shrinking, so the loop can still step from 0.024 to about
      // 0.0168, the smallest scale it can return. If even that does not fit, the exponent is cut
      // to the cap below.
      if (t_hash <= kTHashCap || spatial_scale <= kScaleFloor) break;
      spatial_scale *= kScaleStep;
    }
    g.spatial_scale = core::round_half_even(spatial_scale, 4);
    g.t_hash = std::max<std::int64_t>(HASH_MIN, std::min(t_hash, kTHashCap));
  }

  const std::int64_t xy_params = detail::count_hash_params(
      kXyBaseRes, g.xy_sl.scale, g.xy_sl.n_levels, g.xy_hash, kXyFeatures, 2);
  const std::int64_t t_params =
      disable_temporal
          ? 0
          : detail::count_hash_params(g.t_base, g.t_sl.scale, g.t_sl.n_levels, g.t_hash, g.t_f, 3);
  g.grid_params = checked_add(xy_params, t_params, "grid parameter count");
  // The decoder reads the features of all levels of both grids side by side. With 12 spatial and 8
  // temporal levels of 4 features each, that is 48 + 32 = 80 inputs.
  const std::int64_t input_dim =
      checked_add(checked_mul(kXyFeatures, g.xy_sl.n_levels, "decoder input width"),
                  disable_temporal ? 0 : checked_mul(g.t_f, g.t_sl.n_levels, "decoder input width"),
                  "decoder input width");
  // One query predicts a whole block: 3 bands with 2 x 4 blocks need 24 outputs.
  const std::int64_t output_dim =
      checked_mul(n_bands, checked_mul(bh, bw, "block_size rows x columns"),
                  "decoder output width");
  g.all_params = checked_add(
      g.grid_params,
      detail::decoder_params(kDecoderHidden, kDecoderHiddenLayers, input_dim, output_dim),
      "parameter count");
  return g;
}

// The largest piece of an axis cut the way the tiled run cuts it.
std::int64_t largest_piece(std::int64_t length, std::int64_t tile_size) {
  // Measures the pieces the split really yields instead of trusting tile_size, so the memory
  // estimate follows the run. The result is at least 1, even for an axis without pieces.
  std::int64_t largest = 0;
  for (const auto& [lo, hi] : tiled::_split_axis(length, tile_size)) {
    largest = std::max(largest, hi - lo);
  }
  return std::max<std::int64_t>(1, largest);
}

// Estimates the largest chunk of the run. Rows and columns are split separately with the same tile
// size, so a narrow image is not charged for a square tile. As soon as either axis is tiled there
// is a next chunk to read ahead, which doubles the slab.
detail::HostNeed chunk_need(const ProbeResult& probe, const Tiling& xy, const Tiling& t,
                            const Grids& grids, std::int64_t batch) {
  detail::HostChunk chunk;
  chunk.frames = largest_piece(probe.T, t.tile_size);
  chunk.rows = largest_piece(probe.H, xy.tile_size);
  chunk.cols = largest_piece(probe.W, xy.tile_size);
  chunk.bands = std::max<std::int64_t>(1, probe.n_bands);
  chunk.params = grids.all_params;
  chunk.batch = batch;
  chunk.read_ahead = xy.tile_size > 0 || t.tile_size > 0;
  return detail::host_mem_need(chunk);
}

}  // namespace

// Returns the smallest exponent at which the finest level has at most max_collision_ratio cells
// per slot, subject to the cap. Base 16, scale 2, 5 levels and dims 3 give a finest resolution of
// 256 and 2^24 cells; at a ratio of 4 that needs exponent 22.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale,
                                                 utils::Number levels_arg, utils::Number dims_arg,
                                                 double max_collision_ratio,
                                                 utils::Number cap_arg) {
  // NaN needs its own test, since NaN < 1.0 is false and would let it through.
  if (std::isnan(max_collision_ratio) || max_collision_ratio < 1.0) {
    throw core::ValueError("max_collision_ratio must be >= 1.0");
  }
  finite_arg(max_collision_ratio, "max_collision_ratio");
  finite_arg(base_res, "base_res");
  finite_arg(scale, "scale");
  const std::int64_t n_levels = detail::int_arg(levels_arg, "n_levels");
  const std::int64_t dims = detail::int_arg(dims_arg, "dims");
  const std::int64_t hard_cap = detail::int_arg(cap_arg, "hard_cap");
  if (dims < 0) throw core::ValueError("dims must be >= 0");
  const double finest_res = base_res * std::pow(scale, static_cast<double>(n_levels - 1));
  const std::optional<std::int64_t> res =
      detail::level_resolution(finest_res, "finest level resolution");
  // The exact cell count converted to the nearest double; past 128 bits the
  // double power (its log2 ceiling is the same for any such size).
  double cells = 0.0;
  UInt128 exact = 1;
  bool fits = res.has_value();
  for (std::int64_t d = 0; fits && d < dims; ++d) {
    // The builtin returns true on overflow, which clears `fits` and ends the loop; `exact` is then
    // wrapped and must not be read.
    fits = !__builtin_mul_overflow(exact, static_cast<UInt128>(*res), &exact);
  }
  if (fits) {
    cells = static_cast<double>(exact);
  } else {
    cells = std::pow(res ? static_cast<double>(*res) : core::round_half_even(finest_res),
                     static_cast<double>(dims));
  }
  // Counts below 1 are raised to 1 so that the logarithm stays defined. A small grid can give a
  // negative exponent here, which HASH_MIN lifts in the return.
  const double needed_real = std::ceil(std::log2(std::max(cells, 1.0) / max_collision_ratio));
  const std::int64_t needed = detail::checked_exponent(needed_real, "finest level cell count");
  return std::max<std::int64_t>(HASH_MIN, std::min(hard_cap, needed));
}

// Builds the whole plan. Bad options and products that overflow end in an exception, whereas a GPU
// shortfall just adds a note. The order of the steps matters: everything from the parameters
// onward reads the tiling and grids left by the host memory check.
Plan estimate_params(const ProbeResult& probe, const EstimateOptions& options) {
  // The date range further down dereferences the smallest and largest date, which needs at least
  // one entry.
  if (probe.dates.empty()) throw core::ValueError("ProbeResult.dates must not be empty");

  // 1. GPU memory budget.
  double gpu_mem_gb = kDefaultGpuMemGb;
  if (options.gpu_mem_gb) {
    gpu_mem_gb = finite_arg(*options.gpu_mem_gb, "gpu_mem_gb");
  } else if (const std::optional<double> detected = detail::gpu_free_gb()) {
    gpu_mem_gb = *detected;
  }
  const double safety_factor = finite_arg(options.safety_factor, "safety_factor");
  // The floor also catches a zero or negative product, so the budget is at least 1 GB. It feeds
  // the warning and the estimates and does not change any parameter.
  const double mem_budget = std::max(gpu_mem_gb * safety_factor, kMinBudgetGb);

  // 2. Sizes.
  const std::int64_t H = probe.H;
  const std::int64_t W = probe.W;
  const std::int64_t T = probe.T;
  const std::int64_t n_bands = probe.n_bands;
  const std::int64_t side = std::max(H, W);
  const std::int64_t pixels = checked_mul(H, W, "H x W");

  // 3. Block size.
  // Plain variables, not structured bindings: the lambdas below capture them,
  // which Clang before 16 refuses for bindings.
  const std::pair<std::int64_t, std::int64_t> block =
      options.block_size_override.value_or(std::pair<std::int64_t, std::int64_t>{1, 1});
  const std::int64_t bh = block.first;
  const std::int64_t bw = block.second;
  if (bh < 1 || bw < 1) throw core::ValueError("block_size edges must be >= 1");
  const std::int64_t block_pixels = checked_mul(bh, bw, "block_size rows x columns");

  // 4.-6. Tiling.
  Tiling xy = plan_axis(side, options.xy_tile_size_override, kXyTileTrigger, kXyTileMin,
                        kXyTileMax);
  Tiling t = plan_axis(T, options.t_tile_size_override, kTTileTrigger, kTTileMin, kTTileMax);

  // 7.-8. The grids, sized for one chunk.
  const bool disable_temporal = T == 1;
  Grids grids = size_grids(xy.extent, t.extent, disable_temporal, bh, bw, n_bands);

  // Host memory: a chunk that would not fit is tiled finer before anything
  // is read, since running out of memory mid-run ends the run with nothing.
  std::vector<Downgrade> downgrades;
  const std::int64_t batch = std::max<std::int64_t>(1, options.train_batch.value_or(kRunBatch));
  // Computed even when the available memory is unknown, because the estimates report it in either
  // case.
  detail::HostNeed need = chunk_need(probe, xy, t, grids, batch);
  if (options.host_mem_available_bytes) {
    // Negative figures count as 0. The budget is then 0 too, and the check ends in the error
    // below, as the fixed program cost alone exceeds it.
    const std::int64_t available = std::max<std::int64_t>(0, *options.host_mem_available_bytes);
    const double budget = static_cast<double>(available) * kHostMemShare;
    // Captures `need` by reference, so each call judges the latest tiling.
    const auto fits = [&] { return static_cast<double>(need.total()) <= budget; };
    if (!fits()) {
      // A copy of the need before any retiling, kept for the note that explains the change.
      const detail::HostNeed planned_need = need;
      // Cuts the axis into one more piece per round until the chunk fits. A side of 10000 at tile
      // 2500 starts from 4 pieces and goes on with 2000, 1667 and so on down to 257 at 39 pieces;
      // 40 pieces would give 250, below the floor of 256, so the loop stops with 257 still in
      // place.
      const auto retile = [&](Tiling& axis, std::int64_t length, std::int64_t floor) {
        std::int64_t pieces = axis.tile_size > 0 ? ceil_div_real(length, axis.tile_size) : 1;
        while (!fits()) {
          const std::int64_t tile = ceil_div_real(length, ++pieces);
          if (tile < floor) break;
          // `axis` refers to xy or t, so it has to be updated before size_grids reads the extents,
          // and the grids before chunk_need reads their parameter count.
          axis = {tile, tile};
          grids = size_grids(xy.extent, t.extent, disable_temporal, bh, bw, n_bands);
          need = chunk_need(probe, xy, t, grids, batch);
        }
      };
      // Space is cut first, and time only if that was not enough. An axis with a size set in the
      // options is left alone, so with both set a chunk that is too large goes straight to the
      // error.
      if (!options.xy_tile_size_override) retile(xy, side, kXyMemTileMin);
      if (!options.t_tile_size_override && T > 1) retile(t, T, kTMemTileMin);
      const std::string gb_avail =
          format_gb(budget) + " GB available (" + core::format_fixed(kHostMemShare * 100.0, 0) +
          " % of " + format_gb(static_cast<double>(available)) + " GB " +
          (options.host_mem_limit.empty() ? "free" : "under the " + options.host_mem_limit) + ")";
      if (!fits()) {
        throw core::ValueError(
            "not enough host memory: one chunk at xy_tile_size=" + core::format_int(xy.tile_size) +
            ", t_tile_size=" + core::format_int(t.tile_size) + " needs ~" +
            format_gb(static_cast<double>(need.total())) + " GB, more than the " + gb_avail +
            "; free memory, or choose smaller chunks with --xy-tile-size / --t-tile-size");
      }
      downgrades.push_back(
          {"HOST", "one chunk needs ~" + format_gb(static_cast<double>(planned_need.total())) +
                       " GB of host memory > " + gb_avail + ": tiled to xy_tile_size=" +
                       core::format_int(xy.tile_size) + ", t_tile_size=" +
                       core::format_int(t.tile_size) + ", ~" +
                       format_gb(static_cast<double>(need.total())) + " GB per chunk"});
    }
  }
  // Read after the host memory check, which may have tiled an axis that was whole before.
  const bool tiled_enabled = xy.tile_size > 0 || t.tile_size > 0;
  const detail::ScaleLevels& xy_sl = grids.xy_sl;
  const std::int64_t xy_hash = grids.xy_hash;
  const std::int64_t t_base = grids.t_base;
  const std::int64_t t_f = grids.t_f;
  const std::int64_t t_hash = grids.t_hash;
  const detail::ScaleLevels& t_sl = grids.t_sl;
  const double spatial_scale = grids.spatial_scale;

  // 9. Parameters.
  const std::int64_t total_values = checked_mul(checked_mul(pixels, n_bands, "pixels x bands"), T,
                                                "pixels x bands x frames");
  const double threshold = detail::residual_threshold_for(total_values, kResidualBase);
  core::Json residual_threshold = threshold;
  // Several bands get a list with the same threshold for each; a single band keeps a plain number.
  if (n_bands > 1) {
    residual_threshold = core::Json::array();
    for (std::int64_t b = 0; b < n_bands; ++b) residual_threshold.push_back(threshold);
  }
  const double data_scale = dtype_scale(probe.dtype).value_or(1.0);
  // Scans for the extremes, so the dates need not be sorted.
  const auto [first_date, last_date] = std::minmax_element(probe.dates.begin(), probe.dates.end());

  core::Json p = core::Json::object();
  p["project_name"] = "auto_" + folder_name(probe.input_folder);
  p["n_bands"] = n_bands;
  p["data_scale"] = data_scale;
  p["global_start_date"] = first_date->date_str();
  // One day past the last date, so that an exclusive end still covers it: a last date of 31
  // January gives 1 February.
  p["global_end_date"] = last_date->plus_days(std::int64_t{1}).date_str();
  p["input_valid_range"] = options.input_valid_range.value_or(core::Json::array({0, 1}));
  p["input_p99_removal"] = false;
  p["dataset_mode"] = "standard";
  p["epochs"] = 30;
  p["lr"] = 0.001;
  p["lr_hash"] = 0.005;
  p["cords_norm_mode"] = 3;
  p["mode"] = "native_wgpu";
  p["train_dtype"] = "auto";
  p["train_loss_type"] = "MSE";
  p["xy_hash_size"] = xy_hash;
  p["xy_base_resolution"] = kXyBaseRes;
  p["xy_n_levels"] = xy_sl.n_levels;
  p["xy_per_level_scale"] = xy_sl.scale;
  p["xy_features_per_level"] = kXyFeatures;
  p["t_hash_size"] = t_hash;
  p["t_base_resolution"] = t_base;
  p["t_n_levels"] = t_sl.n_levels;
  p["t_per_level_scale"] = t_sl.scale;
  p["t_features_per_level"] = t_f;
  p["spatial_scale"] = spatial_scale;
  p["decoder_hidden"] = kDecoderHidden;
  p["n_hidden_layers"] = kDecoderHiddenLayers;
  p["disable_temporal"] = disable_temporal;
  p["block_size"] = core::Json::array({bh, bw});
  p["enable_deformation"] = false;
  p["early_stop"] = true;
  p["early_stop_patience"] = 8;
  p["early_stop_min_delta_rel"] = 0.005;
  p["early_stop_warmup_epochs"] = 15;
  p["early_stop_ema_alpha"] = 0.3;
  p["importance_sampling"] = true;
  p["imp_alpha"] = 0.5;
  p["imp_warmup_frac"] = 0.4;
  p["imp_refresh_epochs"] = 3;
  p["tiled_enabled"] = tiled_enabled;
  // An axis that is not tiled is recorded as -1.
  p["xy_tile_size"] = xy.tile_size;
  p["t_tile_size"] = t.tile_size;
  p["quantization_bit"] = kQuantizationBit;
  p["mask_mode"] = "dynamic";
  p["out_dtype"] = "float32";
  p["bake_preview"] = true;
  p["save_residuals"] = false;
  p["residual_threshold"] = std::move(residual_threshold);

  // 10. Memory check: grids plus decoder against the budget; advisory only.
  const std::int64_t grid_params = grids.grid_params;
  // The warning counts the decoder as well, while the reported estimates further down use the
  // grids alone, so the two GPU figures can differ.
  const std::int64_t adv_total = grids.all_params;
  const double adv_mem = detail::estimate_gpu_mem_gb(adv_total, block_pixels, n_bands);
  if (adv_mem > mem_budget) {
    downgrades.push_back(
        {"WARN", "estimated GPU need " + core::format_fixed(adv_mem, 1) + " GB > budget " +
                     core::format_fixed(mem_budget, 1) +
                     " GB. Params kept as-is (size-driven). If training OOMs, lower tile_size "
                     "or xy_hash_size."});
  }

  // 11. Estimates; the decoder is left out of these.
  const std::int64_t total_params = grid_params;
  const double est_mem_final = detail::estimate_gpu_mem_gb(total_params, block_pixels, n_bands);
  const double file_mb = static_cast<double>(total_params) *
                         (static_cast<double>(kQuantizationBit) / 8.0) / kBytesPerMb;
  // One query per block and frame for a single pass over the data: 1000 x 1000 pixels, 100 frames
  // and 2 x 2 blocks make 25 million. The product is formed in 128 bits before the division and
  // must fit int64 afterwards.
  const std::int64_t queries_total = narrow_int64(
      static_cast<Int128>(pixels) * T / std::max<std::int64_t>(1, block_pixels), "queries_total");
  const double wall_min = detail::wall_minutes(queries_total, total_params);

  core::Json estimated = core::Json::object();
  estimated["total_params"] = total_params;
  estimated["total_params_M"] = static_cast<double>(total_params) / 1e6;
  estimated["gpu_mem_gb"] = est_mem_final;
  estimated["gpu_mem_budget_gb"] = mem_budget;
  estimated["gpu_mem_total_gb"] = gpu_mem_gb;
  estimated["file_mb"] = file_mb;
  estimated["wall_min"] = wall_min;
  // The host figures describe the final tiling; the need before retiling appears only in the HOST
  // note.
  estimated["host_mem_gb"] = static_cast<double>(need.total()) / kBytesPerGb;
  estimated["host_mem_slab_gb"] = static_cast<double>(need.slab) / kBytesPerGb;
  estimated["host_mem_arrays_gb"] = static_cast<double>(need.arrays) / kBytesPerGb;
  estimated["host_mem_trainer_gb"] = static_cast<double>(need.trainer) / kBytesPerGb;
  // Null marks an unknown amount, which keeps it apart from a real 0.
  estimated["host_mem_available_gb"] =
      options.host_mem_available_bytes
          ? core::Json(static_cast<double>(*options.host_mem_available_bytes) / kBytesPerGb)
          : core::Json(nullptr);
  if (options.host_mem_available_bytes && !options.host_mem_limit.empty()) {
    estimated["host_mem_limit"] = options.host_mem_limit;
  }

  // 12. The plan and its report.
  Plan plan{std::move(p), std::move(estimated), std::move(downgrades), "", true};
  // Comes last because the report is built from the assembled plan; its report field is still
  // empty at this point.
  plan.report = build_report(probe, plan);
  return plan;
}

// Sorts the flat parameters into the sections of a config file. Parameters that no key list or
// explicit lookup names are dropped.
core::Json plan_to_config_dict(const Plan& plan, const std::filesystem::path& input_path,
                               const std::filesystem::path& output_model) {
  static constexpr std::string_view kDataKeys[] = {
      "dataset_mode", "n_bands", "global_start_date", "global_end_date",
      "data_scale", "input_valid_range", "input_p99_removal"};
  // Some of these keys, such as batch_size and use_log, are not set by estimate_params; they reach
  // the config only if the plan's parameters were given them later.
  static constexpr std::string_view kTrainKeys[] = {
      "epochs", "lr", "lr_hash", "batch_size", "use_log", "cords_norm_mode",
      "force_zero_training", "mode", "train_dtype", "train_loss_type", "xy_hash_size",
      "xy_base_resolution", "xy_n_levels", "xy_per_level_scale", "xy_features_per_level",
      "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale",
      "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers",
      "disable_temporal", "block_size", "enable_deformation", "early_stop",
      "early_stop_patience", "early_stop_min_delta_rel", "early_stop_warmup_epochs",
      "early_stop_ema_alpha", "importance_sampling", "imp_alpha", "imp_warmup_frac",
      "imp_refresh_epochs"};
  static constexpr std::string_view kOutputKeys[] = {
      "quantization_bit", "mask_mode", "out_dtype", "bake_preview", "save_residuals",
      "residual_threshold"};

  const core::Json& params = plan.params;
  // Copies the listed keys that exist and skips the others, so a missing parameter leaves no null
  // entry behind.
  const auto pick = [&params](std::span<const std::string_view> keys) {
    core::Json section = core::Json::object();
    for (const std::string_view key : keys) {
      if (const core::Json* v = core::record::find(params, std::string(key))) {
        section[std::string(key)] = *v;
      }
    }
    return section;
  };
  // May return a reference to `fallback`, often a temporary made at the call. That lives until the
  // end of the full expression, so the result must be used or copied in the same statement and not
  // kept as a reference.
  const auto get_or = [&params](const char* key, const core::Json& fallback) -> const core::Json& {
    const core::Json* v = core::record::find(params, key);
    return v != nullptr ? *v : fallback;
  };

  // Conversions first, so a bad tile size fails before anything is built.
  core::Json tiled = core::Json::object();
  tiled["enabled"] = core::truth(get_or("tiled_enabled", false));
  tiled["xy_tile_size"] = core::to_int(get_or("xy_tile_size", -1));
  tiled["t_tile_size"] = core::to_int(get_or("t_tile_size", -1));
  // estimate_params sets neither overlap, so a plan straight from it gets 0 for both.
  tiled["overlap"] = core::to_int(get_or("overlap", 0));
  tiled["t_overlap"] = core::to_int(get_or("t_overlap", 0));

  core::Json project = core::Json::object();
  project["name"] = get_or("project_name", "auto");
  project["description"] =
      "Auto-generated by `zorvkit quickpack --save-config`. Edit freely, then run: zorvkit "
      "compress -c <this file>";
  core::Json paths = core::Json::object();
  paths["input_path"] = input_path.string();
  paths["output_model"] = output_model.string();

  core::Json config = core::Json::object();
  config["project"] = std::move(project);
  config["paths"] = std::move(paths);
  config["data"] = pick(kDataKeys);
  config["train"] = pick(kTrainKeys);
  config["output"] = pick(kOutputKeys);
  config["tiled"] = std::move(tiled);
  return config;
}

}  // namespace zorvkit::encoder
