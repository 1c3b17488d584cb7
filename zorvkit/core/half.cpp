#include "zorvkit/core/half.hpp"

#include <bit>
#include <cstring>

namespace zorvkit::core {

std::uint16_t double_to_half_bits(double value) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const int exp = static_cast<int>((bits >> 52) & 0x7ffu);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);

  if (exp == 0x7ff) {
    if (frac == 0) return static_cast<std::uint16_t>(sign | 0x7c00u);
    // Keep the top payload bits and force the quiet bit so it stays a NaN.
    return static_cast<std::uint16_t>(sign | 0x7e00u | (frac >> 42));
  }
  if (exp == 0) return sign;  // zero or a double subnormal: far below half's range

  const int unbiased = exp - 1023;
  const int half_exp = unbiased + 15;  // biased half exponent if normal
  const std::uint64_t mant = frac | (std::uint64_t{1} << 52);  // 53 significant bits

  // Number of bits to drop from the 53-bit significand: 42 keeps 11 bits
  // (implicit one + 10 stored) for normals; subnormals drop more.
  int shift = 42;
  if (half_exp <= 0) shift += 1 - half_exp;
  if (shift > 53) return sign;  // below half the smallest subnormal: rounds to zero

  std::uint64_t rounded = mant >> shift;
  const std::uint64_t rem = mant & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
  if (rem > halfway || (rem == halfway && (rounded & 1u))) ++rounded;

  std::uint64_t result;
  if (half_exp <= 0) {
    result = rounded;  // subnormal; a carry to 1024 is exactly the smallest normal
  } else {
    // `rounded` carries the implicit bit (1024..2048); adding it to the
    // exponent field minus one lets a rounding carry bump the exponent.
    result = (static_cast<std::uint64_t>(half_exp - 1) << 10) + rounded;
  }
  if (result >= 0x7c00u) return static_cast<std::uint16_t>(sign | 0x7c00u);
  return static_cast<std::uint16_t>(sign | result);
}

float half_bits_to_float(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  const std::uint32_t frac = h & 0x3ffu;
  std::uint32_t out;
  if (exp == 0) {
    if (frac == 0) {
      out = sign;
    } else {
      // Subnormal half: normalise into a float.
      int e = -1;
      std::uint32_t f = frac;
      do {
        ++e;
        f <<= 1;
      } while ((f & 0x400u) == 0);
      out = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((f & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    out = sign | 0x7f800000u | (frac << 13);
  } else {
    out = sign | ((exp - 15 + 127) << 23) | (frac << 13);
  }
  return std::bit_cast<float>(out);
}

void floats_to_half_bits(std::span<const float> in, std::span<std::uint16_t> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = float_to_half_bits(in[i]);
}

void half_bits_to_floats(std::span<const std::uint16_t> in, std::span<float> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = half_bits_to_float(in[i]);
}

}  // namespace zorvkit::core
