// Canvas mappings of the crop tool and the point pick, as pure functions:
// canvas points to display-image positions through the placement (scale,
// offsets), then to whole-image pixels through the last render's extent
// and size.
//
// Thread contract: re-entrant (no state).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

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
};

// The whole-image region under the canvas rectangle (left, top)-(right,
// bottom), truncated toward zero and clamped to the W x H image; none when
// it is empty or inverted. Needs a render extent.
std::optional<std::array<std::int64_t, 4>> crop_region(const ViewMapping& view, double left, double top,
                                                       double right, double bottom, std::int64_t W,
                                                       std::int64_t H);

// The index of the value of `seconds` nearest `ts` (smallest absolute
// difference, the lowest index on a tie); 0 when `seconds` is empty.
std::int64_t nearest_index(std::span<const double> seconds, double ts);

// The (row, col) under the canvas point, truncated toward zero, not
// clamped (display-image coordinates themselves before the first render).
std::pair<std::int64_t, std::int64_t> pixel_at(const ViewMapping& view, double cx, double cy);

}  // namespace zorvkit::viewer::navigation
