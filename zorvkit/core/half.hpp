// IEEE 754 binary16 ("half precision"), bit-exact.
//
// Conversion to half rounds to nearest, ties to even; magnitudes from 65520
// up become infinity, NaN stays NaN (quiet, sign kept). Conversion back is
// exact. Re-entrant: pure functions only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvkit::core {

// Rounds a double straight to half (no double rounding through float).
std::uint16_t double_to_half_bits(double value) noexcept;
// float -> double is exact, so this rounds exactly like the double form.
inline std::uint16_t float_to_half_bits(float value) noexcept {
  return double_to_half_bits(static_cast<double>(value));
}
float half_bits_to_float(std::uint16_t bits) noexcept;

// Bulk conversions; `out` must be at least as long as `in`.
void floats_to_half_bits(std::span<const float> in, std::span<std::uint16_t> out) noexcept;
void half_bits_to_floats(std::span<const std::uint16_t> in, std::span<float> out) noexcept;

// A value type around the bits, for arrays of halves.
struct Half {
  std::uint16_t bits = 0;

  Half() = default;
  static Half from_bits(std::uint16_t b) noexcept {
    Half h;
    h.bits = b;
    return h;
  }
  explicit Half(float value) noexcept : bits(float_to_half_bits(value)) {}
  explicit Half(double value) noexcept : bits(double_to_half_bits(value)) {}
  explicit operator float() const noexcept { return half_bits_to_float(bits); }
  float to_float() const noexcept { return half_bits_to_float(bits); }
  friend bool operator==(Half a, Half b) noexcept { return a.bits == b.bits; }
};
static_assert(sizeof(Half) == 2);

}  // namespace zorvkit::core
