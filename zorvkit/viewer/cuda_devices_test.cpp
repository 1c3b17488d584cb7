/*
 * Checks the text and label made of a device's byte count, passing through the record that both
 * are built from.
 */
#include "zorvkit/viewer/cuda_devices.hpp"

#include <cmath>

#include <gtest/gtest.h>


namespace zorvkit::viewer {
namespace {

TEST(CudaDevices, RecordsAndLabels) {
  const double gib = 1073741824.0;
  const std::pair<double, const char*> cases[] = {
      {23.69, "[1] GPU X (23.7 GB)"}, {11.994, "[1] GPU X (12.0 GB)"}, {8.0, "[1] GPU X (8.0 GB)"}};
  for (const auto& [gb, label] : cases) {
    // Rounding to a whole byte shifts the value far less than the one decimal shown.
    const auto bytes = static_cast<std::int64_t>(std::llround(gb * gib));
    const CudaDeviceRecord device = cuda_device_record(1, {"GPU X", bytes, 8, 6});
    EXPECT_EQ(cuda_device_label(device), label);
    EXPECT_EQ(device.capability, "8.6");
  }
  EXPECT_EQ(cuda_memory_text(cuda_device_record(0, {"A", 12 * 1073741824LL, 7, 5})), "12.0 GB");
}

}  // namespace
}  // namespace zorvkit::viewer
