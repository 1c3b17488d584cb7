/*
 * Answers the device queries from the tensor library where it can and throws MissingLibraryError
 * from the three that need its CUDA API. A caller has to ask is_available or device_count before
 * those three; register_cuda_devices puts one shared instance behind cuda_devices().
 */
#include "zorvkit/viewer/cuda_devices_tcnn.hpp"

#include <torch/cuda.h>

#include <memory>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/models/hash_field.hpp"
#include "zorvkit/viewer/cuda_devices.hpp"

namespace zorvkit::viewer {
namespace {

// Being noreturn lets device_properties and current_device end in this call without a return
// statement of their own.
[[noreturn]] void needs_cuda_api(const char* what) {
  throw core::MissingLibraryError(std::string(what) +
                                  " needs the CUDA build of the tensor library, which this build "
                                  "does not include");
}

class TorchCudaDevices final : public CudaDevices {
 public:
  bool is_available() override { return torch::cuda::is_available(); }
  std::int64_t device_count() override { return static_cast<std::int64_t>(torch::cuda::device_count()); }
  CudaDeviceProperties device_properties(std::int64_t) override {
    needs_cuda_api("reading CUDA device properties");
  }
  std::int64_t current_device() override { needs_cuda_api("reading the current CUDA device"); }
  void set_device(std::int64_t) override { needs_cuda_api("selecting a CUDA device"); }
  bool tcnn_available() override { return models::tcnn_bindings() != nullptr; }
};

}  // namespace

void register_cuda_devices() { set_cuda_devices(std::make_shared<TorchCudaDevices>()); }

}  // namespace zorvkit::viewer
