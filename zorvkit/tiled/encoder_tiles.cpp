/*
 * Cuts an axis into consecutive half-open tiles, folding a short remainder into the last one.
 */
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {

std::vector<std::pair<std::int64_t, std::int64_t>> _split_axis(std::int64_t length,
                                                               std::int64_t tile_size,
                                                               double merge_threshold) {
  if (length <= 0) return {};
  if (tile_size <= 0 || tile_size >= length) return {{0, length}};
  // At least 1 here, since longer tiles returned above, so tiles.back() is valid below.
  const std::int64_t n_full = length / tile_size;
  const std::int64_t rem = length % tile_size;
  std::vector<std::pair<std::int64_t, std::int64_t>> tiles;
  tiles.reserve(static_cast<std::size_t>(n_full) + 1);
  for (std::int64_t i = 0; i < n_full; ++i) tiles.emplace_back(i * tile_size, (i + 1) * tile_size);
  if (rem == 0) return tiles;
  // For 438 / 200 the remainder is 38: threshold 0.5 gives 38 < 100 and the last tile becomes
  // 200..438.
  if (static_cast<double>(rem) < merge_threshold * static_cast<double>(tile_size)) {
    tiles.back().second = length;
  } else {
    tiles.emplace_back(n_full * tile_size, length);
  }
  return tiles;
}

}  // namespace zorvkit::tiled
