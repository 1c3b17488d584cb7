// The `zorvkit-viewer` program.
#include "zorvkit/viewer/program.hpp"

#ifdef ZORV_VIEWER_TENSOR_PATH
#include "zorvkit/viewer/cuda_devices_tcnn.hpp"
#include "zorvkit/viewer/tile_mosaic_tcnn.hpp"
#endif

int main(int argc, char** argv) {
#ifdef ZORV_VIEWER_TENSOR_PATH
  zorvkit::viewer::register_tensor_path();
  zorvkit::viewer::register_cuda_devices();
#endif
  return zorvkit::viewer::run_viewer_program(argc, argv);
}
