/*
 * Computes each inner position from its index instead of adding the rounded step repeatedly, so
 * rounding errors do not build up.
 */
#include "zorvkit/core/spread.hpp"

#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {

std::vector<std::int64_t> spread(std::int64_t count, std::int64_t first, std::int64_t last) {
  if (count <= 0) return {};
  std::vector<std::int64_t> out(static_cast<std::size_t>(count), first);
  // One position has no gap to divide by: count - 1 would be zero below.
  if (count == 1) return out;
  const double step = static_cast<double>(last - first) / static_cast<double>(count - 1);
  for (std::int64_t i = 1; i + 1 < count; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(
        round_half_even(static_cast<double>(first) + static_cast<double>(i) * step));
  }
  out.back() = last;
  return out;
}

}  // namespace zorvkit::core
