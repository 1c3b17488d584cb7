// Sizing a neural field by arithmetic alone, with the reasoning printed on
// standard output: the multiresolution hierarchy and hash-table sizes of a
// field with one spatial XY plane and two spatio-temporal planes (XT, YT),
// and the span and smoothness epsilon of a temporal grid. Hash sizes are
// base-2 logarithms of table entry counts, the unit of the model
// configuration's `xy_hash_size` and `t_hash_size`. Re-entrant; the reports
// are written to std::cout line by line.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "zorvkit/core/json.hpp"

namespace zorvkit::utils {

// A numeric argument that keeps whether it was given as an integer or as a
// 64-bit float: the kind decides printed forms ("5" against "5.0") and
// whether products stay exact integers.
class Number {
 public:
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr Number(T value) : is_integer_(true), int_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point T>
  constexpr Number(T value) : is_integer_(false), float_(static_cast<double>(value)) {}

  // Decimal integer text ("-12", "+7", "010" is 10, as
  // core::read_decimal_integer reads it) gives an integer, other decimal
  // number text ("0.5", "1e3") a float. Throws ValueError for anything else,
  // a non-finite value or an integer beyond 64 bits.
  static Number parse(std::string_view text);

  bool is_integer() const { return is_integer_; }
  // The value as a double (an integer converts to the nearest double).
  double to_double() const;
  // The value truncated toward zero; a float that is NaN (ValueError) or
  // outside the int64 range (OverflowError) fails with `name` in the message.
  std::int64_t to_int(std::string_view name) const;
  // Plain decimal for an integer, the shortest round-trip form of a float
  // ("5", "5.0", "1e-05").
  std::string str() const;

 private:
  bool is_integer_;
  std::int64_t int_ = 0;
  double float_ = 0.0;
};

// The per-level growth factor that carries a grid from `base` cells per axis
// at level 0 to `target` at its last level: (target / base)^(1 / (n_levels -
// 1)), so base x scale^(n_levels - 1) == target; 1.0 for one level or fewer.
// Throws ZeroDivisionError when base is 0 with more than one level and
// ValueError when the result is not a real number (a negative ratio).
double per_level_scale(double target, double base, std::int64_t n_levels);

// What suggest_zvc_config recommends.
struct SuggestedConfig {
  std::int64_t n_levels = 0;
  std::int64_t base_resolution = 0;
  double per_level_scale = 0.0;  // rounded to 4 decimals
  int xy_hash_size = 0;          // 19 to 26
  int t_hash_size = 0;           // 17 to 22; the XT and YT planes take the same
  int xt_hash_size = 0;
  int yt_hash_size = 0;

  // The seven entries in the order n_levels, base_resolution,
  // per_level_scale, xy_hash_size, t_hash_size, xt_hash_size, yt_hash_size.
  core::Json to_dict() const;
};

// Suggests the hierarchy and hash sizes for a cube of width x height pixels
// and num_timestamps frames and prints the report. Every argument except
// valid_pixel_ratio is truncated toward zero to an integer first (see
// Number::to_int). Throws OverflowError before printing anything when a
// product, a resolution step or an entry count leaves the int64 (or finite
// double) range. Throws, after the report lines printed so far:
// ZeroDivisionError when base_resolution is 0 with more than one level;
// ValueError when the per-level scale is not a real number, or when the
// estimated valid pixels or the spatio-temporal entries are not > 0 (no
// logarithm).
SuggestedConfig suggest_zvc_config(Number width, Number height, Number num_timestamps,
                                   Number base_resolution = 256, Number n_levels = 8,
                                   double valid_pixel_ratio = 0.5, Number gpu_mem_gb = 24);

// End date ("%Y-%m-%d") of the finest temporal level's span and the
// normalised smoothness epsilon.
struct TimeParams {
  std::string end_date;
  double smooth_eps = 0.0;
};

// For a temporal grid of base_res cells growing by `scale` over n_levels
// levels, the span of its finest level at days_per_cell days per cell from
// start_date_str ("%Y-%m-%d"), and smooth_interval_days as a fraction of
// that span; prints the nine-line block. Integer arguments keep exact
// integer arithmetic; any float makes the arithmetic 64-bit float.
// Throws before printing: ValueError for a start date not in "%Y-%m-%d" or
// a grid size that is not a real number, OverflowError for an end date
// outside years 1 to 9999 or a grid size beyond int64, ZeroDivisionError
// for a scale of 0 raised to a negative power.
TimeParams calculate_time_params(std::string_view start_date_str, Number base_res,
                                 Number n_levels, Number scale, Number days_per_cell = 5.0,
                                 Number smooth_interval_days = 1.0);

// The worked example: calculate_time_params("2010-02-01", 16, 11, 1.41,
// 10.0, 1.0), printing its block.
void print_grid_sizing_example();

}  // namespace zorvkit::utils
