#include "zorvkit/server/memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

namespace zorvkit::server {

namespace {

std::array<std::atomic<void*>, kMemoryReserveSlices> g_slices{};
std::atomic<bool> g_armed{false};
std::new_handler g_previous = nullptr;

// Private and writable, so that the slice counts against the data-size
// limit as well as the address space; never touched, and mapped without
// a commitment of swap, so that it costs no memory.
void* map_slice() noexcept {
  void* p = ::mmap(nullptr, kMemoryReserveSliceBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The ReleasingScopes open on this thread.
thread_local int t_releasing = 0;

// An exception is propagating (a destructor runs as the stack unwinds) or
// being handled (a catch block, such as a container's clean-up of a
// half-made copy before it rethrows), or the thread is releasing.
bool cleaning_up() noexcept {
  return t_releasing > 0 || std::uncaught_exceptions() > 0 ||
         std::current_exception() != nullptr;
}

void on_allocation_failure() {
  if (cleaning_up()) {
    for (std::atomic<void*>& slot : g_slices) {
      if (void* p = slot.exchange(nullptr)) {
        ::munmap(p, kMemoryReserveSliceBytes);
        return;  // the allocation is tried again
      }
    }
  }
  if (g_previous != nullptr) {
    g_previous();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

void arm_memory_reserve() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::atomic<void*>& slot : g_slices) slot.store(map_slice());
    g_previous = std::set_new_handler(on_allocation_failure);
    g_armed.store(true);
  });
}

void refill_memory_reserve() noexcept {
  if (!g_armed.load(std::memory_order_acquire)) return;
  for (std::atomic<void*>& slot : g_slices) {
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    void* p = map_slice();
    if (p == nullptr) return;
    void* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, p)) ::munmap(p, kMemoryReserveSliceBytes);
  }
}

ReleasingScope::ReleasingScope() noexcept { ++t_releasing; }

ReleasingScope::~ReleasingScope() { --t_releasing; }

int memory_reserve_slices() noexcept {
  int mapped = 0;
  for (const std::atomic<void*>& slot : g_slices) mapped += slot.load() != nullptr ? 1 : 0;
  return mapped;
}

}  // namespace zorvkit::server
