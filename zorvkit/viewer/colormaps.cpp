/*
 * Maps a value in [0, 1] to an RGBA colour by indexing a 256-entry table, which is interpolated
 * from the control colours once, on the first lookup by name, and shared by later ones.
 */
#include "zorvkit/viewer/colormaps.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::viewer {
namespace {

// The eleven published control colours of the diverging map RdYlGn, red to
// green; the table interpolates them linearly, entry i at i / 255.
constexpr std::array<unsigned, 11> kRdYlGn = {0xa50026, 0xd73027, 0xf46d43, 0xfdae61,
                                              0xfee08b, 0xffffbf, 0xd9ef8b, 0xa6d96a,
                                              0x66bd63, 0x1a9850, 0x006837};

void fill_rdylgn(std::array<Rgba, 256>& table) {
  auto channel = [](unsigned rgb, int shift) { return static_cast<double>((rgb >> shift) & 0xff) / 255.0; };
  for (std::size_t i = 0; i < 256; ++i) {
    const double x = static_cast<double>(i) / 255.0 * 10.0;
    // The cap at 9 keeps k + 1 inside the control colours: i = 255 gives x = 10, so k = 9, f = 1
    // and the last colour.
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(x), 9);
    const double f = x - static_cast<double>(k);
    for (int c = 0; c < 3; ++c) {
      const int shift = 16 - 8 * c;
      const double a = channel(kRdYlGn[k], shift);
      const double b = channel(kRdYlGn[k + 1], shift);
      table[i][static_cast<std::size_t>(c)] = a + f * (b - a);
    }
    table[i][3] = 1.0;
  }
}

}  // namespace

Rgba Colormap::operator()(double t) const noexcept {
  // NaN becomes fully transparent; it would pass through clamp, and converting it to an integer is
  // undefined.
  if (std::isnan(t)) return {0.0, 0.0, 0.0, 0.0};
  t = std::clamp(t, 0.0, 1.0);
  // t = 1.0 gives 256, which the cap brings back to the last entry.
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(t * 256.0), 255);
  return table_[i];
}

const Colormap& colormap(std::string_view name) {
  static const Colormap rdylgn = [] {
    Colormap map;
    fill_rdylgn(map.table_);
    return map;
  }();
  if (name == "RdYlGn") return rdylgn;
  throw core::ValueError("unknown colour map '" + std::string(name) + "' (known: RdYlGn)");
}

}  // namespace zorvkit::viewer
