// The `zorvkit-viewer` program.
#include "zorvkit/viewer/program.hpp"

#ifdef ZORV_VIEWER_TENSOR_PATH
// Declared here rather than through tile_mosaic_tcnn.hpp and
// cuda_devices_tcnn.hpp, which would make this one-line program parse the
// tensor library's headers.
namespace zorvkit::viewer {
void register_tensor_path();
void register_cuda_devices();
}  // namespace zorvkit::viewer
#endif

int main(int argc, char** argv) {
#ifdef ZORV_VIEWER_TENSOR_PATH
  zorvkit::viewer::register_tensor_path();
  zorvkit::viewer::register_cuda_devices();
#endif
  return zorvkit::viewer::run_viewer_program(argc, argv);
}
