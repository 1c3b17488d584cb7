// The tensor library's CUDA device query for the viewer's CUDA device
// dialog. This module lives in zorvkit_torch; a program linking it calls
// register_cuda_devices() once at start-up (an explicit call: a static
// registrar in a library could be dropped by the linker).
//
// The tensor library of this build is CPU-only: it reports CUDA as not
// available and no devices. Device properties, the current device and its
// selection need the tensor library's CUDA API and raise
// MissingLibraryError. tiny-cuda-nn is available when models::tcnn_bindings()
// is set, which it never is in this build.
#pragma once

namespace zorvkit::viewer {

// Registers the tensor library's query with set_cuda_devices.
void register_cuda_devices();

}  // namespace zorvkit::viewer
