#include "testing/allocation_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<bool> g_watching{false};
// The live count an AllocationLimit admits (max: none), whether one
// allocation has been refused under it, and how many were.
std::atomic<std::int64_t> g_limit{std::numeric_limits<std::int64_t>::max()};
std::atomic<bool> g_exhausted{false};
std::atomic<std::int64_t> g_refused{0};

bool over_limit(std::size_t size) {
  const std::int64_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == std::numeric_limits<std::int64_t>::max()) return false;
  if (!g_exhausted.load(std::memory_order_relaxed) &&
      g_live.load(std::memory_order_relaxed) + static_cast<std::int64_t>(size) <= limit) {
    return false;
  }
  g_exhausted.store(true, std::memory_order_relaxed);
  g_refused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* counted_alloc(std::size_t size) {
  if (over_limit(size)) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (g_watching.load(std::memory_order_relaxed)) {
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace zorvkit::testing {

AllocationPeak::AllocationPeak() : start_(g_live.load(std::memory_order_relaxed)) {
  g_peak.store(start_, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

AllocationPeak::~AllocationPeak() { g_watching.store(false, std::memory_order_relaxed); }

std::int64_t AllocationPeak::peak_bytes() const {
  return g_peak.load(std::memory_order_relaxed) - start_;
}

AllocationLimit::AllocationLimit(std::int64_t bytes) {
  g_exhausted.store(false, std::memory_order_relaxed);
  g_refused.store(0, std::memory_order_relaxed);
  g_limit.store(g_live.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

AllocationLimit::~AllocationLimit() {
  g_limit.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
  g_exhausted.store(false, std::memory_order_relaxed);
}

std::int64_t AllocationLimit::refused() const { return g_refused.load(std::memory_order_relaxed); }

}  // namespace zorvkit::testing
