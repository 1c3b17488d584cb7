// Overflow-checked integer arithmetic shared by the sizing and planning
// code: counts of cells, pixels and parameters are exact integers, and a
// result that leaves the 64-bit range is an OverflowError, never a wrapped
// number. Re-entrant: pure functions only.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core::detail {

// 128-bit intermediates hold any product of two 64-bit counts exactly.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

[[noreturn]] inline void throw_int64_overflow(std::string_view what) {
  throw core::OverflowError(std::string(what) + " does not fit in a 64-bit integer");
}

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throw_int64_overflow(what);
  return product;
}

inline std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw_int64_overflow(what);
  return sum;
}

// A 128-bit intermediate narrowed to 64 bits.
inline std::int64_t narrow_int64(Int128 value, std::string_view what) {
  if (value > std::numeric_limits<std::int64_t>::max() ||
      value < std::numeric_limits<std::int64_t>::min()) {
    throw_int64_overflow(what);
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace zorvkit::core::detail
