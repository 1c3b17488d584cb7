// Published colour maps by name: t in [0, 1] to red, green, blue and alpha
// in [0, 1], the low end at 0. Each map is a 256-entry table; a lookup takes
// entry floor(t * 256), at most 255 (t clipped to [0, 1]); NaN gives
// (0, 0, 0, 0). Immutable: shared freely between threads.
#pragma once

#include <array>
#include <string_view>

namespace zorvkit::viewer {

using Rgba = std::array<double, 4>;

class Colormap {
 public:
  Rgba operator()(double t) const noexcept;
  const Rgba& entry(std::size_t i) const noexcept { return table_[i]; }

 private:
  friend const Colormap& colormap(std::string_view name);
  std::array<Rgba, 256> table_{};
};

// The map of that name ("RdYlGn" or "viridis"); ValueError "unknown colour
// map 'Jet' (known: RdYlGn, viridis)" for another.
const Colormap& colormap(std::string_view name);

}  // namespace zorvkit::viewer
