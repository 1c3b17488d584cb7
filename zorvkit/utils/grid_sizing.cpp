#include "zorvkit/utils/grid_sizing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/integer_text.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::utils {
namespace {

using core::detail::checked_mul;

// Accepted band of the per-level scale, both bounds inside: below it the
// levels crowd together, above it the decoder must bridge large jumps.
constexpr double kMinGoldenScale = 1.4;
constexpr double kMaxGoldenScale = 2.0;

// Spatial table caps by GPU memory, then the floor.
constexpr int kSpatialCapSmallGpu = 21;
constexpr int kSpatialCapMidGpu = 24;  // from 24 GB
constexpr int kSpatialCapLargeGpu = 26;  // from 40 GB
constexpr std::int64_t kMidGpuGb = 24;
constexpr std::int64_t kLargeGpuGb = 40;
constexpr int kSpatialFloor = 19;
constexpr int kTemporalFloor = 17;
constexpr int kTemporalCap = 22;

// Smoothness epsilon when the span is not positive.
constexpr double kFallbackSmoothEps = 0.001;

// The worked example.
constexpr std::string_view kExampleStart = "2010-02-01";

// 2^63 as a double: the first value beyond int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// Truncates toward zero, as int() does on a float.
std::int64_t truncate_to_int(double value, std::string_view what) {
  if (std::isnan(value)) {
    throw core::ValueError(std::string(what) + ": cannot convert float NaN to integer");
  }
  if (!(value >= -kInt64Limit && value < kInt64Limit)) {
    throw core::OverflowError(std::string(what) + " does not fit in a 64-bit integer");
  }
  return static_cast<std::int64_t>(value);
}

// base^exponent for exponent >= 0, exact, by squaring.
std::int64_t checked_pow(std::int64_t base, std::int64_t exponent, std::string_view what) {
  std::int64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) result = checked_mul(result, base, what);
    exponent >>= 1;
    // A square that overflows is only an error when it is still needed;
    // with |base| >= 2 any remaining exponent bit would use it.
    if (exponent > 0) base = checked_mul(base, base, what);
  }
  return result;
}

void print_line(const std::string& line) { std::cout << line << '\n'; }

std::string list_text(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += core::format_int(values[i]);
  }
  return text + "]";
}

// The recommended configuration as a dictionary text:
// {'n_levels': 8, ..., 'per_level_scale': 1.6356, ...}.
std::string config_text(const SuggestedConfig& c) {
  const auto entry = [](const char* key, const std::string& value) {
    return core::quote(key) + ": " + value;
  };
  return "{" + entry("n_levels", core::format_int(c.n_levels)) + ", " +
         entry("base_resolution", core::format_int(c.base_resolution)) + ", " +
         entry("per_level_scale", core::float_repr(c.per_level_scale)) + ", " +
         entry("xy_hash_size", core::format_int(c.xy_hash_size)) + ", " +
         entry("t_hash_size", core::format_int(c.t_hash_size)) + ", " +
         entry("xt_hash_size", core::format_int(c.xt_hash_size)) + ", " +
         entry("yt_hash_size", core::format_int(c.yt_hash_size)) + "}";
}

// A positive count of table entries as its whole part, grouped: 16,064,064.
std::string grouped_whole(double value) {
  return core::format_fixed_thousands(std::trunc(value) + 0.0, 0);
}

// ceil(log2(entries)) for a table of `entries` expected entries (finite:
// the caller refuses an infinite count before its report starts).
int ceil_log2(double entries, const char* what) {
  if (!(entries > 0.0)) {
    throw core::ValueError(std::string("math domain error: ") + what + " must be > 0");
  }
  return static_cast<int>(std::ceil(std::log2(entries)));
}

}  // namespace

Number Number::parse(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') {
      throw core::ValueError(core::quote(text) + " is not a number");
    }
  }
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const bool has_sign = !body.empty() && body.front() == '-';
  const bool all_digits =
      body.size() > (has_sign ? 1U : 0U) &&
      body.find_first_not_of("0123456789", has_sign ? 1 : 0) == std::string_view::npos;
  if (all_digits) {
    const core::IntegerText read = core::read_decimal_integer(body);
    if (!read.value) {
      throw core::ValueError(core::quote(text) + " is out of the 64-bit integer range");
    }
    return Number(*read.value);
  }
  // from_chars also reads "inf" and "nan"; only finite numbers count.
  double value = 0.0;
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  if (body.empty() || res.ec != std::errc() || res.ptr != last || !std::isfinite(value) ||
      body.find_first_of("0123456789") == std::string_view::npos) {
    throw core::ValueError(core::quote(text) + " is not a number");
  }
  return Number(value);
}

double Number::to_double() const {
  return is_integer_ ? static_cast<double>(int_) : float_;
}

std::int64_t Number::to_int(std::string_view name) const {
  return is_integer_ ? int_ : truncate_to_int(float_, name);
}

std::string Number::str() const {
  return is_integer_ ? core::format_int(int_) : core::float_repr(float_);
}

namespace {

// The per-level scale, or nullopt where per_level_scale throws (a zero base
// with more than one level, a result that is not a real number).
std::optional<double> real_per_level_scale(double target, double base, std::int64_t n_levels) {
  if (n_levels <= 1) return 1.0;
  if (base == 0.0) return std::nullopt;
  const double scale = std::pow(target / base, 1.0 / static_cast<double>(n_levels - 1));
  if (std::isnan(scale)) return std::nullopt;
  return scale;
}

// base x scale^i for every level, truncated toward zero (not rounded, so a
// step just below a whole number loses one).
std::vector<std::int64_t> resolution_steps(std::int64_t base, double scale,
                                           std::int64_t n_levels) {
  std::vector<std::int64_t> steps;
  for (std::int64_t i = 0; i < n_levels; ++i) {
    steps.push_back(truncate_to_int(
        static_cast<double>(base) * std::pow(scale, static_cast<double>(i)), "resolution step"));
  }
  return steps;
}

}  // namespace

double per_level_scale(double target, double base, std::int64_t n_levels) {
  if (const auto scale = real_per_level_scale(target, base, n_levels)) return *scale;
  if (base == 0.0) {
    throw core::ZeroDivisionError(
        "division by zero: base_resolution must not be 0 when n_levels > 1");
  }
  throw core::ValueError(
      "per-level scale is not a real number: target resolution / base_resolution is "
      "negative");
}

core::Json SuggestedConfig::to_dict() const {
  core::Json dict = core::Json::object();
  dict["n_levels"] = n_levels;
  dict["base_resolution"] = base_resolution;
  dict["per_level_scale"] = per_level_scale;
  dict["xy_hash_size"] = xy_hash_size;
  dict["t_hash_size"] = t_hash_size;
  dict["xt_hash_size"] = xt_hash_size;
  dict["yt_hash_size"] = yt_hash_size;
  return dict;
}

SuggestedConfig suggest_zvc_config(Number width_arg, Number height_arg, Number frames_arg,
                                   Number base_arg, Number levels_arg, double valid_pixel_ratio,
                                   Number gpu_arg) {
  // Conversions first, so a bad argument fails before anything is printed.
  const std::int64_t width = width_arg.to_int("width");
  const std::int64_t height = height_arg.to_int("height");
  const std::int64_t num_timestamps = frames_arg.to_int("num_timestamps");
  const std::int64_t base_resolution = base_arg.to_int("base_resolution");
  const std::int64_t n_levels = levels_arg.to_int("n_levels");
  const std::int64_t gpu_mem_gb = gpu_arg.to_int("gpu_mem_gb");
  using core::format_int;
  const std::int64_t target_res = std::max(width, height);

  // Everything that can leave the 64-bit range is computed before the first
  // line: such a limit belongs to this implementation, not to the report,
  // and must not leave half a report behind. The report's own arithmetic
  // errors (a zero base, a logarithm of nothing) keep their place in it.
  const std::optional<double> real_scale = real_per_level_scale(
      static_cast<double>(target_res), static_cast<double>(base_resolution), n_levels);
  const std::vector<std::int64_t> resolutions =
      real_scale ? resolution_steps(base_resolution, *real_scale, n_levels)
                 : std::vector<std::int64_t>{};
  const std::int64_t total_pixels = checked_mul(width, height, "width x height");
  const double estimated_valid_pixels = static_cast<double>(total_pixels) * valid_pixel_ratio;
  const double xt_entries =
      static_cast<double>(checked_mul(width, num_timestamps, "width x num_timestamps")) *
      valid_pixel_ratio;
  const double yt_entries =
      static_cast<double>(checked_mul(height, num_timestamps, "height x num_timestamps")) *
      valid_pixel_ratio;
  const double max_t_entries = yt_entries > xt_entries ? yt_entries : xt_entries;
  if (std::isinf(estimated_valid_pixels)) {
    throw core::OverflowError("estimated valid pixels is too large");
  }
  if (std::isinf(max_t_entries)) throw core::OverflowError("spatio-temporal entries is too large");

  print_line("\n=== ZVC Configuration Auto-Calculator ===");
  print_line("Input: " + format_int(width) + "x" + format_int(height) + " pixels, " +
             format_int(num_timestamps) + " frames.");
  print_line("Goal:  Base=" + format_int(base_resolution) + " -> Target=" +
             format_int(target_res) + ", Levels=" + format_int(n_levels));

  const double scale = per_level_scale(static_cast<double>(target_res),
                                       static_cast<double>(base_resolution), n_levels);
  print_line("\n[1] Multi-Resolution Hierarchy:");
  print_line(" -> Calculated Scale: " + core::format_fixed(scale, 4));
  print_line(" -> Resolution Steps: " + list_text(resolutions));
  if (scale > kMaxGoldenScale) {
    print_line("    (!) Warning: Scale > 2.0. MLP interpolation might be hard.");
  } else if (scale < kMinGoldenScale) {
    print_line("    (!) Warning: Scale < 1.4. Levels are too dense.");
  } else {
    print_line("    (OK) Scale is in the golden range [1.4 - 2.0].");
  }

  const int suggested_xy = ceil_log2(estimated_valid_pixels, "estimated valid pixels");
  int max_xy_limit = gpu_mem_gb >= kMidGpuGb ? kSpatialCapMidGpu : kSpatialCapSmallGpu;
  if (gpu_mem_gb >= kLargeGpuGb) max_xy_limit = kSpatialCapLargeGpu;
  const int final_xy = std::max(std::min(suggested_xy, max_xy_limit), kSpatialFloor);
  print_line("\n[2] Spatial Hashmap (XY Plane):");
  print_line(" -> Estimated Valid Pixels: " + grouped_whole(estimated_valid_pixels));
  print_line(" -> Ideal Log2 Size: " + core::format_fixed(std::log2(estimated_valid_pixels), 2));
  print_line(" -> Suggested xy_hash_size: " + format_int(final_xy) + " (Capacity: " +
             core::format_thousands(std::int64_t{1} << final_xy) + ")");

  const int suggested_t = ceil_log2(max_t_entries, "spatio-temporal entries");
  const int final_t = std::min(std::max(suggested_t, kTemporalFloor), kTemporalCap);
  print_line("\n[3] Temporal Hashmap (XT/YT Planes):");
  print_line(" -> Estimated Spatio-Temporal Entries: " + grouped_whole(max_t_entries));
  print_line(" -> Ideal Log2 Size: " + core::format_fixed(std::log2(max_t_entries), 2));
  print_line(" -> Suggested t_hash_size: " + format_int(final_t) + " (Capacity: " +
             core::format_thousands(std::int64_t{1} << final_t) + ")");

  SuggestedConfig config;
  config.n_levels = n_levels;
  config.base_resolution = base_resolution;
  config.per_level_scale = core::round_half_even(scale, 4);
  config.xy_hash_size = final_xy;
  config.t_hash_size = final_t;
  config.xt_hash_size = final_t;
  config.yt_hash_size = final_t;
  print_line("\n=== Final Recommended Config ===");
  print_line(config_text(config));
  return config;
}

TimeParams calculate_time_params(std::string_view start_date_str, Number base_res,
                                 Number n_levels, Number scale, Number days_per_cell,
                                 Number smooth_interval_days) {
  // Cells of the finest level: exact when everything is an integer and the
  // exponent is not negative, else in 64-bit float before truncation.
  std::int64_t n_max = 0;
  if (base_res.is_integer() && n_levels.is_integer() && scale.is_integer() &&
      n_levels.to_int("n_levels") >= 1) {
    const std::int64_t base = base_res.to_int("base_res");
    n_max = base == 0 ? 0
                      : checked_mul(base,
                                    checked_pow(scale.to_int("scale"),
                                                n_levels.to_int("n_levels") - 1, "n_max"),
                                    "n_max");
  } else {
    const double exponent = n_levels.to_double() - 1.0;
    if (scale.to_double() == 0.0 && exponent < 0.0) {
      throw core::ZeroDivisionError("0.0 cannot be raised to a negative power");
    }
    n_max = truncate_to_int(base_res.to_double() * std::pow(scale.to_double(), exponent),
                            "n_max");
  }

  const Number required_total_days =
      days_per_cell.is_integer()
          ? Number(checked_mul(n_max, days_per_cell.to_int("days_per_cell"),
                               "required_total_days"))
          : Number(static_cast<double>(n_max) * days_per_cell.to_double());

  const core::DateTime start_date = core::DateTime::strptime(start_date_str, "%Y-%m-%d");
  const core::DateTime end_date =
      required_total_days.is_integer()
          ? start_date.plus_days(required_total_days.to_int("required_total_days"))
          : start_date.plus_days(required_total_days.to_double());

  const double total = required_total_days.to_double();
  const double smooth_eps =
      total > 0.0 ? smooth_interval_days.to_double() / total : kFallbackSmoothEps;

  // Labels padded to 21 characters, so every value starts in column 22.
  const auto labelled = [](std::string label, const std::string& value) {
    label.resize(21, ' ');
    return label + value;
  };
  print_line("--- ZorvVeva Time Parameters ---");
  print_line(labelled("Grid Max Cells:", core::format_int(n_max)));
  print_line(labelled("Resolution:", days_per_cell.str() + " days/cell"));
  print_line(labelled("Total Span:", core::format_fixed(total, 1) + " days"));
  print_line(labelled("Global Start:", std::string(start_date_str)));
  print_line(labelled("Global End:", end_date.date_str()));
  print_line(labelled("Smooth Interval:", smooth_interval_days.str() + " days (Physical)"));
  print_line(labelled("Calculated Eps:", core::format_fixed(smooth_eps, 8) + " (Normalized)"));
  print_line(std::string(30, '-'));
  return {end_date.date_str(), smooth_eps};
}

void print_grid_sizing_example() {
  calculate_time_params(kExampleStart, 16, 11, 1.41, 10.0, 1.0);
}

}  // namespace zorvkit::utils
