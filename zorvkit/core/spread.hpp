// Evenly spread integer positions: the decimated pixel rows and columns of
// the overview grid and of the viewer's frame render. Re-entrant.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvkit::core {

// `count` positions from `first` to `last`, both included: first + i x step
// with step = (last - first) / (count - 1) computed once, each rounded to
// the nearest integer with halves to even, the last exactly `last`; {first}
// when count is 1, none when count <= 0. Non-decreasing when first <= last.
std::vector<std::int64_t> spread(std::int64_t count, std::int64_t first, std::int64_t last);

}  // namespace zorvkit::core
