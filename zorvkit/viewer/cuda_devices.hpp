// The CUDA devices the tensor library sees, as the viewer's CUDA device
// dialog queries them, behind one registration point: this library does not
// link the tensor library, so the program that does (zorvkit-viewer with
// zorvkit_torch) registers its provider (register_cuda_devices in
// cuda_devices_tcnn.hpp) explicitly at start-up, and tests register
// testing::FakeCudaDevices. No provider registered means the tensor library
// is not part of the program.
//
// Thread contract: the registration is safe from any thread; a provider's
// queries are made on the GUI thread (the current device is a per-thread
// state of the tensor library).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorvkit::viewer {

struct CudaDeviceProperties {
  std::string name;
  std::int64_t total_memory = 0;  // bytes
  std::int64_t major = 0;         // compute capability
  std::int64_t minor = 0;
};

class CudaDevices {
 public:
  virtual ~CudaDevices() = default;
  // Whether CUDA is available to the tensor library.
  virtual bool is_available() = 0;
  virtual std::int64_t device_count() = 0;
  virtual CudaDeviceProperties device_properties(std::int64_t ordinal) = 0;
  // The calling thread's current device ordinal.
  virtual std::int64_t current_device() = 0;
  // Makes `ordinal` the calling thread's current device.
  virtual void set_device(std::int64_t ordinal) = 0;
  // Whether tiny-cuda-nn can be used.
  virtual bool tcnn_available() = 0;
};

// The registered provider; null when none is registered.
std::shared_ptr<CudaDevices> cuda_devices();
// Registers `devices` (null removes the provider); returns the one it
// replaces.
std::shared_ptr<CudaDevices> set_cuda_devices(std::shared_ptr<CudaDevices> devices);

// One device as the dialog lists it.
struct CudaDeviceRecord {
  std::int64_t index = 0;
  std::string name;
  double memory_gb = 0.0;  // total bytes / 2^30, unrounded
  std::string capability;  // "major.minor"
};
CudaDeviceRecord cuda_device_record(std::int64_t ordinal, const CudaDeviceProperties& properties);
// "23.7 GB": memory_gb with one decimal.
std::string cuda_memory_text(const CudaDeviceRecord& device);
// "[1] GPU X (23.7 GB)".
std::string cuda_device_label(const CudaDeviceRecord& device);

}  // namespace zorvkit::viewer
