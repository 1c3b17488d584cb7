#include "zorvkit/viewer/cuda_devices_tcnn.hpp"

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/viewer/cuda_devices.hpp"

namespace zorvkit::viewer {
namespace {

// The CPU-only tensor library of this build: the device dialog stops at
// "CUDA is not available", and the queries past it name the missing CUDA
// build instead of answering wrongly.
TEST(TorchCudaDevices, CpuOnlyBuildReportsNoCuda) {
  const auto before = set_cuda_devices(nullptr);
  register_cuda_devices();
  const auto devices = cuda_devices();
  ASSERT_NE(devices, nullptr);
  EXPECT_FALSE(devices->is_available());
  EXPECT_EQ(devices->device_count(), 0);
  EXPECT_THROW(devices->device_properties(0), core::MissingLibraryError);
  EXPECT_THROW(devices->current_device(), core::MissingLibraryError);
  EXPECT_THROW(devices->set_device(0), core::MissingLibraryError);
  EXPECT_FALSE(devices->tcnn_available());
  set_cuda_devices(before);
}

}  // namespace
}  // namespace zorvkit::viewer
