// The viewer's settings and information dialogs.
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

void ZORVInteractiveViewer::show_display_settings_dialog() {
  not_implemented("show_display_settings_dialog");
}

void ZORVInteractiveViewer::show_wgpu_adapter_dialog() { not_implemented("show_wgpu_adapter_dialog"); }

void ZORVInteractiveViewer::show_cuda_device_dialog() { not_implemented("show_cuda_device_dialog"); }

void ZORVInteractiveViewer::show_chunk_cache_dialog() { not_implemented("show_chunk_cache_dialog"); }

void ZORVInteractiveViewer::show_model_info_dialog() {
  if (!loaded_path || !reader->has_model()) {
    prompts->show_info("Model Info", "No model loaded. Open a .zorv file first.");
    return;
  }
  not_implemented("show_model_info_dialog");
}

}  // namespace zorvkit::viewer
