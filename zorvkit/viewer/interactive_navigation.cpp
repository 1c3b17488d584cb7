// Time navigation, the crop tool and the time-series point pick.
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

void ZORVInteractiveViewer::on_slider_change(const std::string& val) {
  (void)val;
  if (!is_loaded) return;
  not_implemented("on_slider_change");
}

void ZORVInteractiveViewer::step_time(int step_dir) {
  (void)step_dir;
  if (!is_loaded || obs_datetimes.empty()) return;
  not_implemented("step_time");
}

void ZORVInteractiveViewer::on_window_resize(const TkEvent&) {
  if (is_loaded && current_dt) render_image_fast();
}

void ZORVInteractiveViewer::toggle_crop_mode() { not_implemented("toggle_crop_mode"); }

void ZORVInteractiveViewer::reset_to_full_image() {
  if (!cropped_region) return;
  not_implemented("reset_to_full_image");
}

void ZORVInteractiveViewer::toggle_ts_mode() { not_implemented("toggle_ts_mode"); }

void ZORVInteractiveViewer::on_canvas_press(const TkEvent&) {
  if (!crop_mode && !ts_mode) return;
  not_implemented("on_canvas_press");
}

void ZORVInteractiveViewer::on_canvas_drag(const TkEvent&) {
  if (!crop_mode || !crop_start) return;
  not_implemented("on_canvas_drag");
}

void ZORVInteractiveViewer::on_canvas_release(const TkEvent&) {
  if (!crop_mode) return;
  not_implemented("on_canvas_release");
}

void ZORVInteractiveViewer::show_timeseries_settings_dialog() {
  not_implemented("show_timeseries_settings_dialog");
}

}  // namespace zorvkit::viewer
