/*
 * Serves device queries from plain fields that a test sets. Each query goes through record(),
 * which logs the name before it throws a planned failure, so failed queries show up in calls too.
 */
#include "testing/fake_cuda_devices.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit::testing {

void FakeCudaDevices::record(const char* query) {
  calls.emplace_back(query);
  if (fail) throw core::RuntimeError(*fail);
}

bool FakeCudaDevices::is_available() {
  record("is_available");
  return available;
}

std::int64_t FakeCudaDevices::device_count() {
  record("device_count");
  // The count follows the list alone, even when available is false.
  return static_cast<std::int64_t>(devices.size());
}

viewer::CudaDeviceProperties FakeCudaDevices::device_properties(std::int64_t ordinal) {
  record("device_properties");
  if (ordinal < 0 || ordinal >= static_cast<std::int64_t>(devices.size())) {
    throw core::RuntimeError("invalid device ordinal");
  }
  return devices[static_cast<std::size_t>(ordinal)];
}

std::int64_t FakeCudaDevices::current_device() {
  record("current_device");
  return current;
}

void FakeCudaDevices::set_device(std::int64_t ordinal) {
  record("set_device");
  // With an empty list no ordinal passes. The check precedes the assignment, so a refused ordinal
  // leaves the current device unchanged.
  if (ordinal < 0 || ordinal >= static_cast<std::int64_t>(devices.size())) {
    throw core::RuntimeError("invalid device ordinal");
  }
  current = ordinal;
}

bool FakeCudaDevices::tcnn_available() {
  record("tcnn_available");
  return tcnn;
}

}  // namespace zorvkit::testing
