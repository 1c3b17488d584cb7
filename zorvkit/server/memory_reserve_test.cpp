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

// The handler gives room to clean-ups only: an allocation that fails in
// ordinary code throws at once and spends nothing, while one that fails as
// the stack unwinds or in a catch block unmaps a slice (and is tried
// again); spent, the reserve throws there too, and a refill maps the
// slices again.
TEST(MemoryReserve, GivesRoomOnlyToCleanUps) {
  arm_memory_reserve();
  refill_memory_reserve();
  const std::new_handler handler = std::get_new_handler();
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

}  // namespace
}  // namespace zorvkit::server
