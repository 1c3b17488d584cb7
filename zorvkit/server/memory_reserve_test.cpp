#include "zorvkit/server/memory_reserve.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

namespace zorvkit::server {
namespace {

// Calls the new-handler as a destructor run by the unwinder would.
struct HandlerOnUnwind {
  std::new_handler handler;
  ~HandlerOnUnwind() {
    if (std::uncaught_exceptions() > 0) handler();
  }
};

// The reserve armed, every slice mapped; its handler.
std::new_handler full_reserve() {
  arm_memory_reserve();
  refill_memory_reserve();
  return std::get_new_handler();
}

// The handler gives room to clean-ups only: an allocation that fails in
// ordinary code throws at once and spends nothing, while one that fails as
// the stack unwinds or in a catch block unmaps a slice (and is tried
// again); spent, the reserve throws there too, and a refill maps the
// slices again.
TEST(MemoryReserve, GivesRoomOnlyToCleanUps) {
  const std::new_handler handler = full_reserve();
  ASSERT_NE(handler, nullptr);
  ASSERT_EQ(memory_reserve_slices(), kMemoryReserveSlices);

  EXPECT_THROW(handler(), std::bad_alloc);
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices);

  try {
    throw std::runtime_error("failed");
  } catch (...) {
    handler();
  }
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices - 1);
  try {
    const HandlerOnUnwind unwinding{handler};
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices - 2);

  for (int spent = 2; spent < kMemoryReserveSlices; ++spent) {
    try {
      throw std::runtime_error("failed");
    } catch (...) {
      handler();
    }
  }
  EXPECT_EQ(memory_reserve_slices(), 0);
  try {
    throw std::runtime_error("failed");
  } catch (...) {
    EXPECT_THROW(handler(), std::bad_alloc);
  }
  refill_memory_reserve();
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices);
}

// Inside a releasing scope the handler gives room with no exception in
// flight, nested scopes included; once the last has ended, an allocation
// that fails in ordinary code throws again and spends nothing.
TEST(MemoryReserve, GivesRoomToReleases) {
  const std::new_handler handler = full_reserve();
  ASSERT_NE(handler, nullptr);
  ASSERT_EQ(memory_reserve_slices(), kMemoryReserveSlices);
  {
    const ReleasingScope releasing;
    handler();
    {
      const ReleasingScope nested;
      handler();
    }
    EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices - 2);
    handler();
  }
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices - 3);
  EXPECT_THROW(handler(), std::bad_alloc);
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices - 3);
  refill_memory_reserve();
  EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices);
}

}  // namespace
}  // namespace zorvkit::server
