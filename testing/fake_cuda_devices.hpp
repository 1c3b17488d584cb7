// A CUDA device query double for the viewer's CUDA device dialog: a fixed
// device list, switches for the tensor library's CUDA and for
// tiny-cuda-nn, and a record of the queries made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/viewer/cuda_devices.hpp"

namespace zorvkit::testing {

class FakeCudaDevices final : public viewer::CudaDevices {
 public:
  bool available = true;
  bool tcnn = false;
  std::vector<viewer::CudaDeviceProperties> devices;
  std::int64_t current = 0;
  // When set, every query throws a RuntimeError with this text (a driver
  // failure).
  std::optional<std::string> fail;
  // Queries made so far, by name ("is_available", "device_count",
  // "device_properties", "current_device", "set_device", "tcnn_available").
  std::vector<std::string> calls;

  bool is_available() override;
  std::int64_t device_count() override;
  viewer::CudaDeviceProperties device_properties(std::int64_t ordinal) override;
  std::int64_t current_device() override;
  void set_device(std::int64_t ordinal) override;
  bool tcnn_available() override;

 private:
  void record(const char* query);
};

}  // namespace zorvkit::testing
