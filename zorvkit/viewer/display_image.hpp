// Display images (u8 host arrays, (rows, cols, 3) RGB or (rows, cols) grey)
// through libgd: bilinear resizing, text, and the transfer into a Tk photo.
// Every libgd image is owned here and destroyed on every path.
//
// Thread contract: re-entrant, except put_photo (the GUI thread).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::viewer {

class TkInterp;

// `img` resized to width x height with libgd's bilinear filter
// (GD_BILINEAR_FIXED); a grey picture stays grey.
core::HostArray resize_bilinear(const core::HostArray& img, std::int64_t width, std::int64_t height);

// The font of the colour bar's labels: the TrueType file "arial.ttf" where
// libgd finds it by name (GDFONTPATH and its default folders), else DejaVu
// Sans through fontconfig (a match of another family counts as missing),
// else libgd's built-in giant font (empty `file`).
struct LabelFont {
  std::string file;
  double pixels = 42.0;
};
LabelFont label_font();

// Draws `text` on the RGB picture with its top-left corner near (x, y) in
// `rgb`. RuntimeError with libgd's message when the font cannot draw.
void draw_text(core::HostArray& img, int x, int y, const std::string& text,
               std::array<std::uint8_t, 3> rgb, const LabelFont& font);

// Replaces the content of the Tk photo `photo` (which must exist) by `img`.
void put_photo(TkInterp& tk, const std::string& photo, const core::HostArray& img);

}  // namespace zorvkit::viewer
