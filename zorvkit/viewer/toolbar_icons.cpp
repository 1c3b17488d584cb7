/*
 * Turns character maps into Tk photo images. Each map row is cut into runs of one character, and
 * each run whose character has a palette colour becomes one `put` command, so transparent pixels
 * are simply left alone. The finished picture is enlarged by a whole factor taken from Tk's
 * scaling, and the caller receives the name of the image that remains.
 */
#include "zorvkit/viewer/toolbar_icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/viewer/tk_interp.hpp"

namespace zorvkit::viewer {
namespace {

// Side of the square map in characters, one per pixel before zooming. draw() indexes rows and
// columns without a bounds check, so each map needs 16 rows of 16 characters.
constexpr int kSide = 16;
using PixelMap = std::array<std::string_view, kSide>;
// A map character and its colour; '.' is transparent.
using Palette = std::vector<std::pair<char, std::string_view>>;

constexpr PixelMap kFolder{
    "................",  //
    "................",  //
    ".kkkkk..........",  //
    "kYYYYYk.........",  //
    "kYYYYYYkkkkkkkk.",  //
    "kYYYYYYYYYYYYYk.",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    "kyyyyyyyyyyyyyyk",  //
    ".kkkkkkkkkkkkkk.",  //
    "................",  //
};

constexpr PixelMap kChart{
    "................",  //
    "k...............",  //
    "k............rr.",  //
    "k...........rrr.",  //
    "k..........rr...",  //
    "k.........rr....",  //
    "k........rr.....",  //
    "k...rr..rr......",  //
    "k..rrrrrr.......",  //
    "k.rr..rr........",  //
    "krr.............",  //
    "kr..............",  //
    "k...............",  //
    "k...............",  //
    "kkkkkkkkkkkkkkkk",  //
    "................",  //
};

// Screens denser than 96 dpi (Tk scaling 4/3 pixels a point) get the icon
// zoomed by the nearest whole factor, so it keeps pace with the text.
int zoom_factor(TkInterp& tk) {
  const double scaling = tk.get_double(tk.call({"tk", "scaling"}));
  // Scaling 4/3 gives 1, and 2.0 gives 1.5, which rounds up to 2. The floor of 1 keeps low-density
  // screens from getting a factor of 0.
  return std::max(1, static_cast<int>(std::lround(scaling * 0.75)));
}

std::string draw(TkInterp& tk, const PixelMap& map, const Palette& palette) {
  const std::string image = tk.call({"image", "create", "photo", "-width", std::to_string(kSide), "-height",
                                     std::to_string(kSide)});
  // A new photo is transparent: only the runs of one colour are put.
  for (int y = 0; y < kSide; ++y) {
    const std::string_view row = map[static_cast<std::size_t>(y)];
    for (int x = 0; x < kSide;) {
      const char c = row[static_cast<std::size_t>(x)];
      int end = x + 1;
      while (end < kSide && row[static_cast<std::size_t>(end)] == c) ++end;
      const auto colour = std::find_if(palette.begin(), palette.end(), [c](const auto& p) { return p.first == c; });
      if (colour != palette.end()) {
        // The `-to` corner at the right and bottom is exclusive, hence `end` and `y + 1`. Row 10
        // of the chart, "krr.............", gives one put over x 0 to 1 and another over x 1 to 3.
        tk.call({image, "put", std::string(colour->second), "-to", std::to_string(x), std::to_string(y),
                 std::to_string(end), std::to_string(y + 1)});
      }
      x = end;
    }
  }
  const int zoom = zoom_factor(tk);
  if (zoom == 1) return image;
  const std::string zoomed = tk.call({"image", "create", "photo"});
  // `-zoom` works only while copying between photos, so a second image is needed; it grows to fit
  // the copied pixels.
  tk.call({zoomed, "copy", image, "-zoom", std::to_string(zoom)});
  // Only the zoomed copy is returned, so the small one is deleted here or it would stay in the
  // interpreter.
  tk.call({"image", "delete", image});
  return zoomed;
}

}  // namespace

std::string folder_icon(TkInterp& tk) {
  return draw(tk, kFolder, {{'k', "#7a5a12"}, {'Y', "#f6d776"}, {'y', "#e8b935"}});
}

std::string chart_icon(TkInterp& tk) { return draw(tk, kChart, {{'k', "#404040"}, {'r', "#d0342c"}}); }

}  // namespace zorvkit::viewer
