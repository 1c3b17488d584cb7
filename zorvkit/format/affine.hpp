// Pixel-to-world transform of a raster grid:
//   x = a*col + b*row + c,   y = d*col + e*row + f
// Immutable value type: equality and hashing by value over a..f; safe to
// share between threads. Construction checks nothing (zeros, singular and
// non-finite coefficients are accepted).
//
// Stored form (meta.json) is the JSON object {"a": .., ..., "f": ..}, which
// names every coefficient so a transform can never be read in the wrong one
// of the two element orders (a..f and GDAL's c, a, b, f, d, e). A bare
// six-element list is always read in a..f order; GDAL order is read only
// through `from_gdal`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <utility>

#include "zorvkit/core/json.hpp"

namespace zorvkit::format {

// A value that exposes the six coefficients as members named a to f, such as
// the raster I/O layer's affine value.
template <class T>
concept AffineCoefficients = requires(const T& t) {
  { t.a } -> std::convertible_to<double>;
  { t.b } -> std::convertible_to<double>;
  { t.c } -> std::convertible_to<double>;
  { t.d } -> std::convertible_to<double>;
  { t.e } -> std::convertible_to<double>;
  { t.f } -> std::convertible_to<double>;
};

class Affine {
 public:
  constexpr explicit Affine(double a, double b, double c, double d, double e, double f)
      : a_(a), b_(b), c_(c), d_(d), e_(e), f_(f) {}

  double a() const { return a_; }
  double b() const { return b_; }
  double c() const { return c_; }
  double d() const { return d_; }
  double e() const { return e_; }
  double f() const { return f_; }

  // Reads the keys "a".."f" in this order with the float conversion; other
  // keys are ignored. Not an object -> TypeError; first missing key ->
  // KeyError naming it; a rejected value -> the conversion's error.
  static Affine from_object(const core::Json& obj);
  // Exactly six elements in a..f order, each through the float conversion.
  // Not an array (text included) -> TypeError; not six elements ->
  // ValueError; a rejected element -> the conversion's error.
  static Affine from_iterable(const core::Json& seq);
  // Exactly six elements in GDAL geotransform order (c, a, b, f, d, e);
  // errors as `from_iterable`.
  static Affine from_gdal(const core::Json& gt);
  // Copies the members a..f as they are.
  template <AffineCoefficients T>
  static Affine from_raster_affine(const T& t) {
    return Affine(t.a, t.b, t.c, t.d, t.e, t.f);
  }

  // {"a": a, ..., "f": f}, keys in this order.
  core::Json to_object() const;
  std::array<double, 6> to_list() const { return {a_, b_, c_, d_, e_, f_}; }
  std::array<double, 6> to_gdal() const { return {c_, a_, b_, f_, d_, e_}; }
  // The raster I/O layer's affine value, built from a, b, c, d, e, f in
  // this order.
  template <class T>
  T to_raster_affine() const {
    return T{a_, b_, c_, d_, e_, f_};
  }

  // (x, y) of a (fractional) pixel position: (a*col + b*row) + c and
  // (d*col + e*row) + f, in this order of operations.
  std::pair<double, double> map_pixel_to_world(double col, double row) const;
  // Transform of the sub-window whose pixel (0, 0) is (col_off, row_off) of
  // this grid: c' = (c + a*col_off) + b*row_off, f' likewise. The grouping
  // differs from `map_pixel_to_world`, so the two may differ in the last bit.
  Affine translate_pixel(double col_off, double row_off) const;

  bool operator==(const Affine&) const = default;

 private:
  double a_, b_, c_, d_, e_, f_;
};

// Turns an accepted input into an Affine, testing in this order:
//   null -> ValueError "affine is None"; a JSON object -> from_object;
//   an array of six elements -> from_iterable (a..f order); anything else
//   (an array of another length, text, a number, a boolean) -> TypeError
//   "cannot coerce <kind> to Affine". Text is never read as a sequence of
//   characters, whatever its length.
Affine coerce_affine(const core::Json& obj);
inline Affine coerce_affine(const Affine& obj) { return obj; }
template <AffineCoefficients T>
Affine coerce_affine(const T& obj) {
  return Affine::from_raster_affine(obj);
}

}  // namespace zorvkit::format

template <>
struct std::hash<zorvkit::format::Affine> {
  std::size_t operator()(const zorvkit::format::Affine& t) const noexcept;
};
