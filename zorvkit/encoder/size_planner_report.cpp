// The plan report: what the probe found, the tiling, the grids and the
// decoder, the estimated cost and the feasibility notes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/size_planner_internal.hpp"

namespace zorvkit::encoder {
namespace {

using core::detail::checked_mul;
using core::detail::Int128;
using core::detail::UInt128;
using core::format_fixed;
using core::format_int;
using core::record::require_key;
using detail::plain_text;

// Longest CRS text shown whole, in characters.
constexpr std::size_t kCrsShown = 60;

// The integer part of a tile size that switches tiling on: a number (not a
// truth value) of at least 1; nullopt means the axis is not tiled.
std::optional<std::int64_t> tile_on(const core::Json& params, const char* key) {
  // An absent key counts as not tiled, so params without any tile size still give a report.
  const core::Json* v = core::record::find(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // NaN and infinity have no integer part, so they are sorted out here as "not tiled" before the
  // integer conversion sees them.
  if (v->is_number_float() && !std::isfinite(v->get<double>())) return std::nullopt;
  const std::int64_t size = core::to_int(*v);
  // Zero and negative sizes mean "off". Callers divide by the returned size, so a set result must
  // be at least 1.
  if (size < 1) return std::nullopt;
  return size;
}

// Adds one only when a remainder is left: 3000 / 1000 gives 3, 3001 / 1000 gives 4. Written
// without a + b - 1, which could overflow for a large a. b must be positive; a = 0 gives 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

// base x scale^(n_levels - 1) rounded half to even: a grid's finest level.
std::int64_t finest_level(const core::Json& params, const char* base, const char* scale,
                          const char* levels) {
  // The coarsest level has exponent 0, hence the - 1: base 16, scale 2.0 and 5 levels give 16 x
  // 2^4 = 256. All three keys must be present in params.
  const double raw =
      core::to_float(require_key(params, base)) *
      std::pow(core::to_float(require_key(params, scale)),
               core::to_float(require_key(params, levels)) - 1.0);
  const double rounded = core::round_half_even(raw);
  return core::to_int(rounded);
}

// The first `count` characters (code points) of UTF-8 text, and whether
// there were more.
std::pair<std::string, bool> utf8_prefix(const std::string& text, std::size_t count) {
  // Counts characters begun so far, while i walks over bytes; the two differ as soon as the text
  // is not plain ASCII.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others start one. Cutting only
    // at a starting byte keeps a multi-byte character from being split.
    if ((byte & 0xC0) != 0x80) {
      // Reached only when one more character begins after `count` of them, so a text of exactly
      // `count` characters comes back whole and unmarked. With count 1, "éa" is cut at byte 2,
      // after both bytes of the first letter.
      if (seen == count) return {text.substr(0, i), true};
      ++seen;
    }
  }
  return {text, false};
}

double estimate(const core::Json& estimated, const char* key) {
  return core::to_float(require_key(estimated, key));
}

}  // namespace

namespace detail {

std::string size_text(double mb, int mb_decimals) {
  // Below 1 MB a count of MB would read "0": small containers are the ones
  // whose size is worth seeing.
  if (mb < 1.0) return format_fixed(mb * 1024.0, 0) + " KB";
  // For example, 0.5 MB takes the branch above and prints "512 KB", while 2.6 MB with no decimals
  // prints "3 MB".
  return format_fixed(mb, mb_decimals) + " MB";
}

}  // namespace detail

// The block and date checks run before any text is built. Required keys are looked up as their
// section is reached, and the lines are joined only at the end, so a missing key throws and never
// yields half a report.
std::string build_report(const ProbeResult& probe, const Plan& plan) {
  const core::Json& params = plan.params;
  const core::Json& estimated = plan.estimated;

  // Block edges first: below 1 the block grid has no meaning.
  std::int64_t bh = 1;
  // One pixel per query is the default when params has no "block_size".
  std::int64_t bw = 1;
  if (const core::Json* block = core::record::find(params, "block_size")) {
    if (!block->is_array()) {
      throw core::TypeError(std::string("block_size must be a list, not '") +
                            core::kind_name(*block) + "'");
    }
    // Guards the two element reads below; elements after the second are ignored.
    if (block->size() < 2) throw core::IndexError("block_size needs two elements");
    bh = core::to_int((*block)[0]);
    bw = core::to_int((*block)[1]);
  }
  if (bh < 1 || bw < 1) throw core::ValueError("block_size edges must be >= 1");
  // The date range further down dereferences the smallest and largest element, which an empty list
  // does not have.
  if (probe.dates.empty()) throw core::ValueError("ProbeResult.dates must not be empty");
  // One divisor serves both axes, so a (2, 4) block is measured by its longer edge, 4.
  const std::int64_t bmul = std::max(bh, bw);

  // The stored values are kept beside the integer sizes: the integers drive the arithmetic, the
  // stored form is what gets printed. A set xy_tile or t_tile implies that its pointer is not
  // null.
  const core::Json* xy_value = core::record::find(params, "xy_tile_size");
  const core::Json* t_value = core::record::find(params, "t_tile_size");
  const std::optional<std::int64_t> xy_tile = tile_on(params, "xy_tile_size");
  const std::optional<std::int64_t> t_tile = tile_on(params, "t_tile_size");
  // Grids are sized for one tile when tiling is on, otherwise for the longer image side.
  const std::int64_t extent = xy_tile ? *xy_tile : std::max(probe.H, probe.W);

  const std::int64_t finest_xy_block =
      finest_level(params, "xy_base_resolution", "xy_per_level_scale", "xy_n_levels");
  // A partly filled block still needs a cell: extent 3001 with a block edge of 4 gives 751 cells,
  // not 750.
  const std::int64_t block_side = ceil_div(extent, bmul);
  const double cov = static_cast<double>(finest_xy_block) /
                     static_cast<double>(std::max<std::int64_t>(1, block_side));
  // Table sizes are stored as exponents; ldexp turns 22 into exactly 4194304 slots.
  const double slots =
      std::ldexp(1.0, static_cast<int>(core::to_int(require_key(params, "xy_hash_size"))));
  // "M" means 2^20 here, so an exponent of 22 reads as 4.0M.
  const double hash_slots_m = slots / 1048576.0;
  // The square of a 64-bit side may not fit in 64 bits, so it is formed in 128.
  const Int128 block_cells = static_cast<Int128>(block_side) * block_side;
  // Slots per cell of the square block grid: 2^22 slots over 1000 x 1000 cells give 4.19. The
  // floor of 1 keeps a zero extent from dividing by zero.
  const double hash_ratio =
      slots / static_cast<double>(std::max<Int128>(1, block_cells));

  std::vector<std::string> lines;
  const auto add = [&lines](std::string line) { lines.push_back(std::move(line)); };

  add("--- Auto-estimated params -------------------------");
  add("Input: " + probe.input_folder.string());
  add("  Files:   " + format_int(static_cast<std::int64_t>(probe.input_files.size())) + "  (" +
      format_fixed(static_cast<double>(probe.file_size_total) / 1048576.0, 1) + " MB on disk)");
  add("  Frames:  " + format_int(probe.T) + "  (" +
      (probe.T == 1 ? "single frame, disable_temporal=ON" : "time-series") + ")");
  add("  Shape:   " + format_int(probe.H) + " x " + format_int(probe.W) + " x " +
      format_int(probe.n_bands) + " bands  (" + probe.dtype + ")");
  // The dates need not be sorted; both ends are searched for.
  const auto [first, last] = std::minmax_element(probe.dates.begin(), probe.dates.end());
  add("  Dates:   " + first->date_str() + " -> " + last->date_str());
  if (probe.crs && !probe.crs->empty()) {
    const auto [shown, cut] = utf8_prefix(*probe.crs, kCrsShown);
    add("  CRS:     " + shown + (cut ? "..." : ""));
  }
  for (const std::string& note : probe.notes) add("  Note:    " + note);

  add("");
  add("Tiling:");
  // Stays 0 without spatial tiling; the chunk total reads it only when both axes are tiled.
  std::int64_t n_rc = 0;
  if (xy_tile) {
    // Edge tiles count in full: 5000 x 7000 pixels with a tile of 2048 give 3 x 4 = 12 tiles.
    const std::int64_t n_r = ceil_div(probe.H, *xy_tile);
    const std::int64_t n_c = ceil_div(probe.W, *xy_tile);
    n_rc = checked_mul(n_r, n_c, "spatial tile count");
    add("  XY: xy_tile_size=" + plain_text(*xy_value) + "  ->  " + format_int(n_r) + "x" +
        format_int(n_c) + " spatial tiles (hyperparams sized per tile, extent=" +
        format_int(extent) + ")");
  } else {
    add("  XY: off (image <= 3000 px) \u2014 full image, extent=" + format_int(extent));
  }
  std::int64_t n_t = 0;
  if (t_tile) {
    // A shorter last segment counts too: 450 frames in segments of 200 make 3.
    n_t = ceil_div(probe.T, *t_tile);
    add("  T:  t_tile_size=" + plain_text(*t_value) + "  ->  " + format_int(n_t) +
        " temporal segments (t-hyperparams sized per segment)");
  } else if (probe.T > 1) {
    add("  T:  off (<= 200 frames) \u2014 single time chunk over " + format_int(probe.T) +
        " frames");
  }
  if (xy_tile && t_tile) {
    add("  => " + format_int(n_rc) + " x " + format_int(n_t) + " = " +
        format_int(checked_mul(n_rc, n_t, "chunk count")) + " total chunks");
  }

  // Both branches below end with this text. The values are printed as stored, so they can be
  // compared directly with the parameters.
  const std::string grid_tail = "(n_levels=" + plain_text(require_key(params, "xy_n_levels")) +
                                ", base=" + plain_text(require_key(params, "xy_base_resolution")) +
                                ", scale=" + plain_text(require_key(params, "xy_per_level_scale")) +
                                ")";
  const std::string features = plain_text(require_key(params, "xy_features_per_level"));
  const std::string hash_size = plain_text(require_key(params, "xy_hash_size"));
  add("");
  add("Spatial:");
  // With 1 x 1 blocks a block cell is a pixel, so the figures are worded in pixels; otherwise the
  // same figures refer to the block grid.
  if (bh == 1 && bw == 1) {
    add("  finest " + format_int(finest_xy_block) + " px = " + format_fixed(cov, 2) +
        "x extent  " + grid_tail);
    add("  hash_size=" + hash_size + " (" + format_fixed(hash_slots_m, 1) + "M slots, " +
        format_fixed(hash_ratio, 2) + "x extent\u00b2),  features_per_level=" + features);
  } else {
    // One query returns every band of every pixel in its block: 4 bands with a 2 x 2 block make 16
    // channels. Each multiplication is checked on its own, so an overflow in the first cannot slip
    // into the second.
    const std::int64_t channels =
        checked_mul(checked_mul(core::to_int(require_key(params, "n_bands")), bh, "channels"), bw,
                    "channels");
    add("  block_size=(" + format_int(bh) + ", " + format_int(bw) + ") (decoder outputs " +
        format_int(channels) + " channels per query)");
    add("  finest " + format_int(finest_xy_block) + " cells = " + format_fixed(cov, 2) +
        "x block grid (" + format_int(block_side) + " cells/axis = extent / " + format_int(bmul) +
        ")  " + grid_tail);
    add("  hash_size=" + hash_size + " (" + format_fixed(hash_slots_m, 1) + "M slots, " +
        format_fixed(hash_ratio, 2) + "x block grid\u00b2),  features_per_level=" + features);
  }

  // The t_ keys and "spatial_scale" are required only when the temporal grid is in use.
  if (!core::truth(require_key(params, "disable_temporal"))) {
    const std::int64_t t_finest =
        finest_level(params, "t_base_resolution", "t_per_level_scale", "t_n_levels");
    add("");
    add("Temporal:");
    add("  finest " + format_int(t_finest) + " steps  (n_levels=" +
        plain_text(require_key(params, "t_n_levels")) +
        ", base=" + plain_text(require_key(params, "t_base_resolution")) +
        ", scale=" + plain_text(require_key(params, "t_per_level_scale")) + ")");
    add("  hash_size=" + plain_text(require_key(params, "t_hash_size")) +
        ", features_per_level=" + plain_text(require_key(params, "t_features_per_level")) +
        ", spatial_scale=" + plain_text(require_key(params, "spatial_scale")));
  }

  add("");
  add("Decoder: " + plain_text(require_key(params, "decoder_hidden")) + " x " +
      plain_text(require_key(params, "n_hidden_layers")) + "  |  quant: int" +
      plain_text(require_key(params, "quantization_bit")) + "  |  mask: " +
      plain_text(require_key(params, "mask_mode")) + "  |  residuals: " +
      plain_text(require_key(params, "save_residuals")));

  // These six estimates are required on every run, including a CPU run that prints no GPU figures.
  const double total_m = estimate(estimated, "total_params_M");
  const double gpu_mem = estimate(estimated, "gpu_mem_gb");
  const double budget = estimate(estimated, "gpu_mem_budget_gb");
  const double gpu_total = estimate(estimated, "gpu_mem_total_gb");
  const double file_mb = estimate(estimated, "file_mb");
  const double wall_min = estimate(estimated, "wall_min");
  add("");
  add("Estimated:");
  add("  total params:    " + format_fixed(total_m, 1) + " M");
  if (const core::Json* cpu = core::record::find(estimated, "cpu_trainer")) {
    // The CPU trainer holds the model in host memory: a GPU figure marked
    // [OK] would promise a device the run does not use.
    add("  GPU memory:      none used: the CPU trainer runs (" + core::to_text(*cpu) + ")");
  } else {
    // A need exactly equal to the budget still counts as [OK].
    add("  GPU memory:      " + format_fixed(gpu_mem, 1) + " GB  (budget " +
        format_fixed(budget, 1) + " GB, free " + format_fixed(gpu_total, 1) + " GB)" +
        (gpu_mem <= budget ? "  [OK]" : "  [OVER]"));
  }
  // Without this key the host line is left out; with it, the three part keys become required as
  // well.
  if (const core::Json* host = core::record::find(estimated, "host_mem_gb")) {
    const double need = core::to_float(*host);
    // Each part is rounded by itself, so the printed parts need not add up to the printed total:
    // three parts of 0.14 show as 0.1 each, their sum as 0.4.
    const auto part = [&](const char* key) { return format_fixed(estimate(estimated, key), 1); };
    // The parenthesis stays open here; each branch below must close it.
    std::string line = "  host memory:     " + format_fixed(need, 1) + " GB per chunk  (slab " +
                       part("host_mem_slab_gb") + ", training arrays " +
                       part("host_mem_arrays_gb") + ", trainer " + part("host_mem_trainer_gb");
    const core::Json* available = core::record::find(estimated, "host_mem_available_gb");
    // An unknown amount of free memory, absent or null, leaves the need without a verdict.
    if (available != nullptr && !available->is_null()) {
      const double free_gb = core::to_float(*available);
      // A cgroup's limit is named: it is not what the machine shows free.
      const core::Json* limit = core::record::find(estimated, "host_mem_limit");
      const std::string bound =
          limit != nullptr && limit->is_string() ? " (" + core::to_text(*limit) + ")" : "";
      // The verdict compares with the plannable share, not with the printed amount: of 16 GB
      // available, 13.6 GB may be used, so a need of 14 GB reads [OVER].
      line += "; available " + format_fixed(free_gb, 1) + " GB" + bound + ")" +
              (need <= free_gb * detail::kHostMemShare ? "  [OK]" : "  [OVER]");
    } else {
      line += ")";
    }
    add(line);
  }
  // The estimate counts the quantized grids only; saying so keeps it from
  // being read as the size of the whole container.
  add("  file size:       ~" + detail::size_text(file_mb, 0) +
      " (quantized grids of one chunk only)");
  if (const core::Json* basis = core::record::find(estimated, "wall_basis")) {
    // A CPU run: short runs get a decimal, since "~0 min" says nothing.
    add("  wall time:       ~" + format_fixed(wall_min, wall_min < 10.0 ? 1 : 0) +
        " min (epochs=" + plain_text(require_key(params, "epochs")) + ", at most: early stop "
        "may end it sooner; " + core::to_text(*basis) + ")");
  } else {
    add("  wall time:       ~" + format_fixed(wall_min, 0) + " min (epochs=" +
        plain_text(require_key(params, "epochs")) + ", with early stop)");
  }
  // An extra note, independent of which wall time line was printed above.
  if (const core::Json* capped = core::record::find(estimated, "wall_min_capped")) {
    add("  Note: ~" + format_fixed(core::to_float(*capped), 1) +
        " min with ZORVKIT_NATIVE_WORKLOAD_CAP=on (the batch sized to the data, at least 2005 "
        "steps); set it in the environment to switch it on.");
  }

  add("");
  add("--- Phase 2 feasibility ---------------------------------");
  if (plan.downgrades.empty()) {
    add("  no downgrades needed.");
  } else {
    // Notes appear in the order in which the plan recorded them.
    for (const Downgrade& d : plan.downgrades) add("  [" + d.rule + "] " + d.msg);
  }
  // Separate from the list above, since a plan can carry notes and still be feasible.
  if (!plan.feasible) {
    add("");
    add("!! NOT FEASIBLE on this GPU with these inputs.");
  }

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before each line but the first, so the text has no trailing newline and
    // empty entries become blank lines.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace zorvkit::encoder
