/*
 * Keeps one process-wide device provider behind a mutex and turns raw device properties into the
 * record and texts of a device list. Getter and setter go through the same static Registration, so
 * its lock covers both ways to the pointer.
 */
#include "zorvkit/viewer/cuda_devices.hpp"

#include <mutex>
#include <utility>

#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::viewer {
namespace {

struct Registration {
  std::mutex lock;
  std::shared_ptr<CudaDevices> devices;
};

Registration& registration() {
  static Registration r;
  return r;
}

}  // namespace

std::shared_ptr<CudaDevices> cuda_devices() {
  Registration& r = registration();
  std::lock_guard guard(r.lock);
  return r.devices;
}

std::shared_ptr<CudaDevices> set_cuda_devices(std::shared_ptr<CudaDevices> devices) {
  Registration& r = registration();
  std::lock_guard guard(r.lock);
  // After the swap the parameter holds the previous provider; returning it passes that ownership
  // to the caller instead of releasing it under the lock.
  std::swap(r.devices, devices);
  return devices;
}

CudaDeviceRecord cuda_device_record(std::int64_t ordinal, const CudaDeviceProperties& properties) {
  return {ordinal, properties.name, static_cast<double>(properties.total_memory) / 1073741824.0,
          std::to_string(properties.major) + "." + std::to_string(properties.minor)};
}

std::string cuda_memory_text(const CudaDeviceRecord& device) {
  return core::format_fixed(device.memory_gb, 1) + " GB";
}

std::string cuda_device_label(const CudaDeviceRecord& device) {
  return "[" + std::to_string(device.index) + "] " + device.name + " (" + cuda_memory_text(device) +
         ")";
}

}  // namespace zorvkit::viewer
