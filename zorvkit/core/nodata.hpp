// A raster band's declared nodata value and the comparisons made with it:
// a stored sample against the value, and one declaration against another.
//
// Samples are compared in their stored type, never through a wider or
// narrower one: as doubles INT64_MIN + 1 equals INT64_MIN, and as half
// floats a uint16 of 65530 equals 65535.
//
// Thread contract: `Nodata` is a value; the functions are re-entrant.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvkit::core {

// A declared nodata value as the band declares it: a double (NaN possible)
// or, on an 8-byte integer band, the integer itself, which not every double
// holds (INT64_MAX would read as 2^63, 2^53 + 1 as 2^53).
class Nodata {
 public:
  // Neither a signed nor an unsigned integer: a double.
  using Integer = std::variant<std::monostate, std::int64_t, std::uint64_t>;

  // A value declared as a double, as every band type but the 8-byte
  // integers declares it. Implicit: a number is a nodata value wherever one
  // is taken.
  Nodata(double value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  // An 8-byte integer band's value, exactly.
  static Nodata of_integer(std::int64_t value);
  static Nodata of_integer(std::uint64_t value);

  // The nearest double: what messages show and float32 windows are
  // compared with.
  double value() const { return value_; }
  // The declared integer, or monostate for a value declared as a double.
  const Integer& integer() const { return integer_; }

 private:
  double value_;
  Integer integer_;
};

// The sample of type T that is the nodata value: an integer type holds a
// declared integer or a whole double within its range and nothing else; a
// float type holds the value rounded to it (NaN for NaN).
template <class T>
std::optional<T> nodata_sample(const Nodata& nodata) {
  if constexpr (std::is_integral_v<T>) {
    if (const auto* i = std::get_if<std::int64_t>(&nodata.integer())) {
      return std::in_range<T>(*i) ? std::optional<T>(static_cast<T>(*i)) : std::nullopt;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&nodata.integer())) {
      return std::in_range<T>(*u) ? std::optional<T>(static_cast<T>(*u)) : std::nullopt;
    }
    // The doubles that convert to T without overflow: [min, 2^digits).
    const double d = nodata.value();
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (d != std::trunc(d) || d < lo || d >= hi) return std::nullopt;
    return static_cast<T>(d);
  } else {
    return static_cast<T>(nodata.value());
  }
}

// Whether the stored sample `v` is the declared nodata `nodata`, compared in
// the stored type (`nodata_sample`): integers exactly, float32 against the
// nodata rounded to float32, float64 against the nodata itself. A NaN
// nodata matches the NaN samples.
template <class T>
bool is_nodata_sample(T v, const Nodata& nodata) {
  if constexpr (std::is_integral_v<T>) {
    const std::optional<T> sample = nodata_sample<T>(nodata);
    return sample && *sample == v;
  } else {
    return std::isnan(nodata.value()) ? std::isnan(v) : v == *nodata_sample<T>(nodata);
  }
}

// Whether the stored sample `v`, which is not the nodata value and not NaN,
// lies above the (not NaN) nodata value, compared exactly as
// `is_nodata_sample` compares.
template <class T>
bool is_above_nodata(T v, const Nodata& nodata) {
  if constexpr (std::is_integral_v<T>) {
    if (const auto* i = std::get_if<std::int64_t>(&nodata.integer())) return std::cmp_greater(v, *i);
    if (const auto* u = std::get_if<std::uint64_t>(&nodata.integer())) return std::cmp_greater(v, *u);
    // An integer lies above d exactly when it lies above floor(d); within
    // T's range floor(d) converts without rounding.
    const double d = std::floor(nodata.value());
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (d < lo) return true;
    if (d >= hi) return false;
    return v > static_cast<T>(d);
  } else {
    return static_cast<double>(v) > nodata.value();
  }
}

// Whether float32 copies of T's samples can round onto the nodata value's
// float: integers wider than float32's significand and float64 can.
template <class T>
inline constexpr bool kRoundsOntoNodataFloat =
    std::is_same_v<T, double> ||
    (std::is_integral_v<T> && std::numeric_limits<T>::digits > std::numeric_limits<float>::digits);

// Keeps the float32 copies of samples of type T apart from the nodata value
// (not NaN) as the samples are apart from it: a nodata sample's copy is the
// float of the nodata's nearest double, the value readers compare with (an
// 8-byte integer rounded once to float can differ from it rounded to double
// first), and a copy of any other sample that rounded onto that float is
// the float next to it on the sample's own side (INT64_MIN + 1 beside
// INT64_MIN, -9998.999999999998 beside -9999), or on the other side past an
// infinity (the neighbour of -DBL_MAX), where there is none.
template <class T>
class NodataFloat32 {
 public:
  explicit NodataFloat32(const Nodata& nodata)
      : nodata_(nodata), nodata_f_(static_cast<float>(nodata.value())), nodata_t_(nodata_sample<T>(nodata)) {}

  // `f` is the float32 of `sample`.
  void keep_apart(T sample, float& f) const {
    if (nodata_t_ && sample == *nodata_t_) {
      f = nodata_f_;
      return;
    }
    if (f != nodata_f_) return;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const bool above = is_above_nodata(sample, nodata_);
    const float moved = std::nextafter(f, above ? kInf : -kInf);
    f = moved != f ? moved : std::nextafter(f, above ? -kInf : kInf);
  }

 private:
  Nodata nodata_;
  float nodata_f_;
  std::optional<T> nodata_t_;
};

// Declared nodata values agree when both are absent, both NaN or equal (an
// integer and a double when the double is that whole number).
bool same_nodata(const std::optional<Nodata>& a, const std::optional<Nodata>& b);
// A declared nodata value as messages show it: an integer's decimal digits,
// a double's float text ("-9999.0"), or "none".
std::string nodata_text(const std::optional<Nodata>& value);
// The nearest double of a declared value, or none.
std::optional<double> nodata_value(const std::optional<Nodata>& value);

}  // namespace zorvkit::core
