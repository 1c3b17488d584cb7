// Opening a container and the mask controls of the viewer.
#include <iostream>

#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

void ZORVInteractiveViewer::load_model(std::optional<std::string> path) {
  (void)path;
  // A failed load is reported, never raised: the viewer stays open.
  try {
    not_implemented("load_model");
  } catch (const core::Error& e) {
    std::cerr << e.kind() << ": " << e.what() << std::endl;
    prompts->show_error("Error", e.what());
  }
}

void ZORVInteractiveViewer::load_mask() {
  if (!is_loaded) return;
  not_implemented("load_mask");
}

void ZORVInteractiveViewer::on_apply_mask_changed() {
  if (!is_loaded) return;
  not_implemented("_on_apply_mask_changed");
}

void ZORVInteractiveViewer::precompute_coords() { not_implemented("precompute_coords"); }

}  // namespace zorvkit::viewer
