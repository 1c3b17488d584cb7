// A zero-initialised, 64-byte aligned array of floats (cache-line aligned
// so kernels' vector loads never straddle lines at the array's start).
// Arrays of 2 MiB and more are aligned to 2 MiB and offered to the kernel
// as huge-page candidates: hash-table lookups are random over tens of
// megabytes, and with 4 KiB pages nearly every one would also miss the TLB.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace zorvkit::native::detail {

struct AlignedFree {
  void operator()(float* p) const noexcept { std::free(p); }
};

class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t count) : size_(count) {
    if (count == 0) return;
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t align = count * sizeof(float) >= kHuge ? kHuge : 64;
    const std::size_t bytes = (count * sizeof(float) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, bytes);
    if (p == nullptr) throw std::bad_alloc();
    if (align == kHuge) (void)madvise(p, bytes, MADV_HUGEPAGE);  // a hint; failure is harmless
    std::memset(p, 0, bytes);
    data_.reset(static_cast<float*>(p));
  }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<float, AlignedFree> data_;
  std::size_t size_ = 0;
};

}  // namespace zorvkit::native::detail
