/*
 * Converts an affine pixel-to-world transform to and from JSON, applies it to pixel positions and
 * hashes it. Both list forms go through one helper that checks shape and element count, and differ
 * in how they place the six numbers afterwards. Coercion tests the kind of the input and hands it
 * to the matching reader, so conversion errors come from the readers unchanged.
 */
#include "zorvkit/format/affine.hpp"

#include <functional>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/core/record_access.hpp"

namespace zorvkit::format {
namespace {

// Converts the elements from the start, as a one-by-one unpacking would:
// a bad element among the first seven is reported before the count.
std::array<double, 6> six_floats(const core::Json& seq, const char* what) {
  if (!seq.is_array()) {
    throw core::TypeError(std::string(what) + " expects a sequence of 6 numbers, not '" +
                          core::kind_name(seq) + "'");
  }
  std::array<double, 6> out{};
  const std::size_t n = seq.size();
  // The seventh element is converted but not stored. With eight elements, a bad one at index 6
  // raises its conversion error, while a bad one at index 7 is never reached and the count error
  // is thrown.
  for (std::size_t i = 0; i < n && i < 7; ++i) {
    const double v = core::to_float(seq[i]);
    if (i < 6) out[i] = v;
  }
  if (n != 6) {
    throw core::ValueError(std::string(what) + " expects 6 values, got " + std::to_string(n));
  }
  return out;
}

}  // namespace

Affine Affine::from_object(const core::Json& obj) {
  core::record::require_object(obj, "Affine");
  // Separate statements fix the reading order, and so which error comes first; C++ leaves the
  // evaluation order of constructor arguments open.
  const double a = core::to_float(core::record::require_key(obj, "a"));
  const double b = core::to_float(core::record::require_key(obj, "b"));
  const double c = core::to_float(core::record::require_key(obj, "c"));
  const double d = core::to_float(core::record::require_key(obj, "d"));
  const double e = core::to_float(core::record::require_key(obj, "e"));
  const double f = core::to_float(core::record::require_key(obj, "f"));
  return Affine(a, b, c, d, e, f);
}

Affine Affine::from_iterable(const core::Json& seq) {
  const auto v = six_floats(seq, "Affine.from_iterable");
  return Affine(v[0], v[1], v[2], v[3], v[4], v[5]);
}

Affine Affine::from_gdal(const core::Json& gt) {
  const auto v = six_floats(gt, "Affine.from_gdal");
  // Reorders c, a, b, f, d, e into a..f: {3, 1, 2, 6, 4, 5} becomes Affine(1, 2, 3, 4, 5, 6).
  return Affine(v[1], v[2], v[0], v[4], v[5], v[3]);
}

core::Json Affine::to_object() const {
  core::Json obj = core::Json::object();
  obj["a"] = a_;
  obj["b"] = b_;
  obj["c"] = c_;
  obj["d"] = d_;
  obj["e"] = e_;
  obj["f"] = f_;
  return obj;
}

std::pair<double, double> Affine::map_pixel_to_world(double col, double row) const {
  const double x = (a_ * col + b_ * row) + c_;
  const double y = (d_ * col + e_ * row) + f_;
  return {x, y};
}

Affine Affine::translate_pixel(double col_off, double row_off) const {
  const double c = (c_ + a_ * col_off) + b_ * row_off;
  const double f = (f_ + d_ * col_off) + e_ * row_off;
  return Affine(a_, b_, c, d_, e_, f);
}

Affine coerce_affine(const core::Json& obj) {
  if (obj.is_null()) throw core::ValueError("affine is None");
  if (obj.is_object()) return Affine::from_object(obj);
  if (obj.is_array() && obj.size() == 6) return Affine::from_iterable(obj);
  throw core::TypeError(std::string("cannot coerce ") + core::kind_name(obj) + " to Affine");
}

}  // namespace zorvkit::format

std::size_t std::hash<zorvkit::format::Affine>::operator()(
    const zorvkit::format::Affine& t) const noexcept {
  // Equal values must hash alike: fold -0.0 into 0.0 (they compare equal).
  std::size_t h = 0;
  for (double v : t.to_list()) {
    const double key = (v == 0.0) ? 0.0 : v;
    // Mixing in the running hash makes the result depend on the position of each coefficient, not
    // just on the set of values.
    h ^= std::hash<double>{}(key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
