// Canvas mappings of the crop tool and the point pick, as pure functions:
// canvas pixels to display-image positions through the placement (scale,
// offsets), then to the render's own columns and rows and on to the
// whole-image cells the last render drew there.
//
// A canvas pixel stands for its centre, as in the display scaler, which
// draws canvas pixel x from display position (x + 0.5) / scale - 0.5: the
// render column under that centre is the one the scaler draws nearest it,
// so a pick charts the cell the picture shows under the pointer, decimated
// views included.
//
// Thread contract: re-entrant (no state).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zorvkit::viewer::navigation {

// How the shown picture maps to the canvas and to the whole image.
struct ViewMapping {
  double img_scale = 1.0;
  double img_offset_x = 0.0;
  double img_offset_y = 0.0;
  // (left, top, right, bottom) whole-image bounds of the last render and
  // its (width, height) in render pixels; none before the first render.
  std::optional<std::array<std::int64_t, 4>> render_extent;
  std::array<std::int64_t, 2> render_dims{0, 0};
  // The whole-image column and row the last render drew in each of its
  // columns and rows (render_dims values each).
  std::vector<std::int64_t> render_cols;
  std::vector<std::int64_t> render_rows;
  // (width, height) of the display image placed on the canvas, frame and
  // colour bar; {0, 0} when none is known.
  std::array<std::int64_t, 2> image_dims{0, 0};
};

// The whole-image region under the canvas band whose first pixels are
// (left, top) and whose last ones are (right - 1, bottom - 1): from the
// cells pixel_at gives the first pixels to those it gives the last ones,
// both included, clamped to the W x H image; none when it is empty or
// inverted. Needs a render extent.
std::optional<std::array<std::int64_t, 4>> crop_region(const ViewMapping& view, double left, double top,
                                                       double right, double bottom, std::int64_t W,
                                                       std::int64_t H);

// The index of the value of `seconds` nearest `ts` (smallest absolute
// difference, the lowest index on a tie); 0 when `seconds` is empty.
std::int64_t nearest_index(std::span<const double> seconds, double ts);

// The (row, col) the canvas pixel (cx, cy) charts, not clamped to the
// image. Its centre lies over a display-image position; inside the frame
// that position's render column and row (a pixel of the shown picture
// taking the nearest one the picture has) give the cells the last render
// drew there. Beyond the frame (the canvas margins, the colour bar) the
// position maps linearly through the extent, truncated toward zero. Before
// the first render the display-image position itself, truncated.
std::pair<std::int64_t, std::int64_t> pixel_at(const ViewMapping& view, double cx, double cy);

}  // namespace zorvkit::viewer::navigation
