// The viewer's exports: visual and raw GeoTIFFs and GIF animations.
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

void ZORVInteractiveViewer::save_current_view_as_tif() {
  if (!is_loaded || !cached_view_img) {
    prompts->show_warning("Warning", "No image rendered yet.");
    return;
  }
  not_implemented("save_current_view_as_tif");
}

void ZORVInteractiveViewer::save_current_frame_raw() {
  if (!is_loaded) return;
  not_implemented("save_current_frame_raw");
}

void ZORVInteractiveViewer::save_time_series_raw() {
  if (!is_loaded) return;
  not_implemented("save_time_series_raw");
}

void ZORVInteractiveViewer::export_gif_animation() {
  if (!is_loaded) {
    prompts->show_warning("Warning", "No model loaded.");
    return;
  }
  not_implemented("export_gif_animation");
}

}  // namespace zorvkit::viewer
