// Time navigation, the crop tool and the time-series point pick.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/local_time.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/viewer/interactive.hpp"
#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/interactive_render.hpp"

namespace zorvkit::viewer {

namespace navigation {

namespace {

// One axis of a view: the picture's canvas offset and scale, the display
// image's length, the frame's length in render pixels, the extent and the
// cells the render drew.
struct Axis {
  double offset = 0.0;
  double scale = 1.0;
  std::int64_t image = 0;
  std::int64_t frame = 0;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  // A view into the vectors of the ViewMapping the axis was made from, so an Axis must not outlive
  // that mapping.
  std::span<const std::int64_t> cells;
};

// Both axis builders dereference the extent without a test, so callers check it first. The extent
// is (left, top, right, bottom): 0 and 2 belong to x, 1 and 3 to y.
Axis x_axis(const ViewMapping& v) {
  const auto& e = *v.render_extent;
  return {v.img_offset_x, v.img_scale, v.image_dims[0], v.render_dims[0], e[0], e[2], v.render_cols};
}

Axis y_axis(const ViewMapping& v) {
  const auto& e = *v.render_extent;
  return {v.img_offset_y, v.img_scale, v.image_dims[1], v.render_dims[1], e[1], e[3], v.render_rows};
}

// The whole-image index canvas pixel `at` charts along `a`.
std::int64_t cell_along(const Axis& a, double at) {
  // The half moves from the pixel's edge to its centre. With offset 100 and scale 2, canvas pixel
  // 105 gives p = 5.5 / 2 = 2.75, which lies in display pixel 2.
  const double p = (at + 0.5 - a.offset) / a.scale;
  double d = std::floor(p);
  // The scaler clamps its samples to the image, so a pixel of the shown
  // picture draws at most its last display pixel; only a side kept at one
  // pixel while the image scales to less than one centres beyond it.
  if (a.image > 0 && at >= a.offset && at < a.offset + static_cast<double>(render::shown_side(a.image, a.scale))) {
    // For an image side of 300 at scale 0.001, shown as one pixel, the centre gives p = 0.5 /
    // 0.001 = 500, which is brought back to 299.
    d = std::clamp(d, 0.0, static_cast<double>(a.image - 1));
  }
  // The display image can be longer than the frame because of the colour bar, so d is tested
  // against the frame as well. A cell list of another length is not used, and the linear mapping
  // below takes over.
  if (d >= 0.0 && d < static_cast<double>(a.frame) && a.cells.size() == static_cast<std::size_t>(a.frame)) {
    return a.cells[static_cast<std::size_t>(d)];
  }
  // Beyond the frame the extent continues linearly; the product comes
  // before the division.
  const double v = static_cast<double>(a.lo) + p * static_cast<double>(a.hi - a.lo) /
                                                   static_cast<double>(std::max<std::int64_t>(a.frame, 1));
  // With an extent of 100 to 300 drawn in 100 render pixels, p = 110.5 gives 100 + 110.5 x 200 /
  // 100 = 321. The result may lie outside the image; callers clamp or reject it.
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

std::optional<std::array<std::int64_t, 4>> crop_region(const ViewMapping& view, double left, double top,
                                                       double right, double bottom, std::int64_t W,
                                                       std::int64_t H) {
  if (!view.render_extent) return std::nullopt;
  const Axis x = x_axis(view), y = y_axis(view);
  // A band that starts in the canvas margin can map below zero, and one that ends there can map
  // past W or H. The limits here and below cut it to the image.
  const auto l = std::max<std::int64_t>(0, cell_along(x, left));
  const auto t = std::max<std::int64_t>(0, cell_along(y, top));
  // The band ends before `right`, so its last pixel is right - 1, and the + 1 turns that pixel's
  // cell into an exclusive bound again. At scale 1, offset 0 and cells 0, 4, 8, 12, 16, a band
  // from 2 to 5 covers pixels 2 to 4 and gives l = 8 and r = 17.
  const auto r = std::min<std::int64_t>(W, cell_along(x, right - 1.0) + 1);
  const auto b = std::min<std::int64_t>(H, cell_along(y, bottom - 1.0) + 1);
  // A band that lies wholly beyond one side of the image is clamped to an empty or inverted range,
  // and ends here.
  if (r <= l || b <= t) return std::nullopt;
  return std::array<std::int64_t, 4>{l, t, r, b};
}

// A plain scan, so the values need not be sorted. For seconds {0, 100, 200}, ts = 140 gives index
// 1, and the tie at ts = 150 gives 1 as well.
std::int64_t nearest_index(std::span<const double> seconds, double ts) {
  std::int64_t best = 0;
  double best_gap = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const double gap = std::abs(seconds[i] - ts);
    // Strictly nearer only: on a tie the lower index stays.
    if (gap < best_gap) {
      best_gap = gap;
      best = static_cast<std::int64_t>(i);
    }
  }
  return best;
}

std::pair<std::int64_t, std::int64_t> pixel_at(const ViewMapping& view, double cx, double cy) {
  if (!view.render_extent) {
    return {static_cast<std::int64_t>(std::trunc((cy + 0.5 - view.img_offset_y) / view.img_scale)),
            static_cast<std::int64_t>(std::trunc((cx + 0.5 - view.img_offset_x) / view.img_scale))};
  }
  // The pair is (row, col), so the y axis comes first.
  return {cell_along(y_axis(view), cy), cell_along(x_axis(view), cx)};
}

}  // namespace navigation

navigation::ViewMapping ZORVInteractiveViewer::view_mapping() const {
  // Filled by position, so the order must follow the fields of ViewMapping. The cell vectors are
  // copied, which keeps a mapping valid when a later render replaces the members.
  return {img_scale, img_offset_x, img_offset_y, render_extent_, render_dims_, render_cols_, render_rows_, image_dims_};
}

void ZORVInteractiveViewer::on_slider_change(const std::string& val) {
  if (!is_loaded) return;
  // Tk delivers the value as text: all of it must be one number.
  std::size_t used = 0;
  double ts = 0.0;
  try {
    // std::stod stops at the first character it cannot use and reports how far it got. "12.5 "
    // passes, "12abc" leaves "abc" over and is refused below, and an empty text throws and leaves
    // used at 0. Words such as "nan" do parse; the overload for numbers rejects them.
    ts = std::stod(val, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  const auto rest = val.find_first_not_of(" \t", used);
  if (used == 0 || rest != std::string::npos) {
    throw core::ValueError("could not convert string to float: " + core::quote(val));
  }
  on_slider_change(ts);
}

void ZORVInteractiveViewer::on_slider_change(double ts) {
  if (!is_loaded) return;
  // Must come before the comparison with the last time: a NaN difference is never below ten, so
  // NaN would pass that test and be stored.
  if (!std::isfinite(ts)) throw core::ValueError("slider value must be finite, got " + core::float_repr(ts));
  // Converted before anything is stored: a value outside years 1 to 9999
  // changes nothing.
  const core::DateTime dt = core::from_local_timestamp(ts);
  // After a frame at 1000.0, the value 1009.9 does nothing and 1010.0 draws. Callers that need the
  // same time drawn again set last_rendered_ts to -1.0 first or call show_frame themselves.
  if (std::abs(ts - last_rendered_ts) < 10.0) return;
  last_rendered_ts = ts;
  current_dt = dt;
  const std::string day = dt.strftime("%Y-%m-%d");
  // The label turns blue on a day that has an observation and is black on the days between.
  root.call({time_label, "configure", "-text", "Date: " + day, "-foreground",
             valid_dates_set.contains(day) ? "blue" : "black"});
  show_frame();
}

void ZORVInteractiveViewer::step_time(int step_dir) {
  if (!is_loaded || obs_datetimes.empty()) return;
  const std::vector<double> all = observation_seconds();
  const double current = root.get_double(root.call({time_slider, "get"}));
  // The step counts from the observation nearest the slider, not from the slider itself. With
  // observations at 0, 100 and 200 and the slider at 140, a step of +1 goes to 200 and one of -1
  // goes to 0.
  const std::int64_t idx = navigation::nearest_index(all, current);
  const auto n = static_cast<std::int64_t>(all.size());
  const std::int64_t new_idx = std::clamp<std::int64_t>(idx + step_dir, 0, n - 1);
  const double target = all[static_cast<std::size_t>(new_idx)];
  // At either end the clamp returns the observation already shown, and there is nothing to do.
  if (target == current) return;
  // Only the slider is moved here; this method does not draw the frame itself.
  root.call({time_slider, "set", core::float_repr(target)});
  std::cout << "Jump to Frame " << new_idx + 1 << "/" << n << ": "
            << obs_datetimes[static_cast<std::size_t>(new_idx)].str() << std::endl;
}

void ZORVInteractiveViewer::on_window_resize(const TkEvent&) {
  // Calls show_frame directly, because the time is unchanged and on_slider_change would skip it.
  // Before the first slider value there is no date to draw.
  if (is_loaded && current_dt) show_frame();
}

void ZORVInteractiveViewer::toggle_crop_mode() {
  crop_mode = !crop_mode;
  sync_crop_btn();
  // Leaving the mode removes a rectangle still on the canvas; cropped_region is not touched, so an
  // applied crop stays.
  if (!crop_mode && crop_rect_id) {
    root.call({main_canvas, "delete", *crop_rect_id});
    crop_rect_id.reset();
  }
}

void ZORVInteractiveViewer::reset_to_full_image() {
  // Without a crop the whole image is already shown, so no frame is decoded again.
  if (!cropped_region) return;
  cropped_region.reset();
  if (crop_rect_id) {
    root.call({main_canvas, "delete", *crop_rect_id});
    crop_rect_id.reset();
  }
  show_frame();
}

void ZORVInteractiveViewer::toggle_ts_mode() {
  ts_mode = !ts_mode;
  if (ts_mode) {
    // The two canvas modes exclude each other: entering this one ends the crop tool and takes its
    // rectangle away.
    if (crop_mode) {
      crop_mode = false;
      if (crop_rect_id) {
        root.call({main_canvas, "delete", *crop_rect_id});
        crop_rect_id.reset();
      }
      sync_crop_btn();
    }
    root.call({main_canvas, "configure", "-cursor", "crosshair"});
    root.call({ts_btn, "configure", "-text", "Exit Time Series"});
    // on_canvas_press tests crop mode first, so a crop tool switched on now would swallow the
    // clicks meant for the time series.
    root.call({crop_btn, "state", "disabled"});
  } else {
    root.call({main_canvas, "configure", "-cursor", ""});
    root.call({ts_btn, "configure", "-text", "Time Series"});
    root.call({crop_btn, "state", "!disabled"});
  }
}

void ZORVInteractiveViewer::on_canvas_press(const TkEvent& event) {
  if (crop_mode) {
    crop_start = std::pair<double, double>{event.x, event.y};
  } else if (ts_mode) {
    on_click_canvas(event);
  }
}

void ZORVInteractiveViewer::on_canvas_drag(const TkEvent& event) {
  if (!crop_mode || !crop_start) return;
  // Each move replaces the rectangle by a new one, so the canvas holds at most one and
  // crop_rect_id names it.
  if (crop_rect_id) root.call({main_canvas, "delete", *crop_rect_id});
  crop_rect_id = root.call({main_canvas, "create", "rectangle", fmt::format("{}", crop_start->first),
                            fmt::format("{}", crop_start->second), fmt::format("{}", event.x),
                            fmt::format("{}", event.y), "-outline", "yellow", "-width", "2"});
}

void ZORVInteractiveViewer::on_canvas_release(const TkEvent& event) {
  if (!crop_mode || !crop_start) return;
  // The drag may run in any direction. One from (300, 200) to (100, 50) gives left 100, right 300,
  // top 50 and bottom 200.
  const double left = std::min(crop_start->first, event.x), right = std::max(crop_start->first, event.x);
  const double top = std::min(crop_start->second, event.y), bottom = std::max(crop_start->second, event.y);
  // A drag of less than ten canvas pixels in either direction does not count as a crop.
  if (right - left < 10 || bottom - top < 10) return;
  // A failed frame clears the cached picture, and without a picture the rectangle marks nothing.
  // The extent is what crop_region needs to map the canvas.
  if (!cached_view_img || !render_extent_) return;
  const auto region = navigation::crop_region(view_mapping(), left, top, right, bottom, W, H);
  if (!region) {
    std::cout << "Invalid crop region." << std::endl;
    return;
  }
  // The region is in whole-image cells, found through the cells of the last render. A crop drawn
  // inside an already cropped view therefore lands in the right place.
  cropped_region = *region;
  show_frame();
  if (crop_rect_id) {
    root.call({main_canvas, "delete", *crop_rect_id});
    crop_rect_id.reset();
  }
}

void ZORVInteractiveViewer::on_click_canvas(const TkEvent& event) {
  if (!is_loaded) return;
  // The event's position is relative to the window; canvasx and canvasy turn it into canvas
  // coordinates, which differ once the canvas is scrolled.
  const double cx = root.get_double(root.call({main_canvas, "canvasx", fmt::format("{}", event.x)}));
  const double cy = root.get_double(root.call({main_canvas, "canvasy", fmt::format("{}", event.y)}));
  const auto [row, col] = navigation::pixel_at(view_mapping(), cx, cy);
  // pixel_at does not clamp, so a click on the margin or the colour bar can give a cell outside
  // the image and is ignored here.
  if (col < 0 || col >= W || row < 0 || row >= H) return;
  std::cout << "Clicked Pixel: " << row << ", " << col << std::endl;
  // A series that cannot be read (a damaged chunk, a failing decoder) is
  // said on the canvas and, once per distinct error, in a box; the picture
  // stays.
  try {
    popup_trend_window(row, col);
  } catch (const std::exception& e) {
    print_error(e);
    show_canvas_error(kPickErrorTag, "Cannot chart pixel (" + std::to_string(row) + ", " + std::to_string(col) +
                                         "):\n" + e.what());
    box_error_once(e.what());
    return;
  }
  // A pick that worked takes away the message of an earlier one that failed.
  clear_canvas_error(kPickErrorTag);
}

}  // namespace zorvkit::viewer
