// Frame rendering and display of the viewer.
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

void ZORVInteractiveViewer::render_image_fast() {
  if (!is_loaded) return;
  not_implemented("render_image_fast");
}

}  // namespace zorvkit::viewer
