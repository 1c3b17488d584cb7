// Peak heap use of a stretch of code, for tests that prove a parser refuses
// a hostile input before it allocates for it, and a heap that runs out, for
// tests that prove an allocation failure is survived.
//
// The test programs route the ordinary global operator new and delete
// through a counter of live bytes (malloc_usable_size of each block);
// AllocationPeak records the highest count reached while it is alive,
// above the count at its start. Allocations of any thread are counted.
// One AllocationPeak at a time.
#pragma once

#include <cstdint>

namespace zorvkit::testing {

class AllocationPeak {
 public:
  AllocationPeak();
  ~AllocationPeak();
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;

  // Highest number of bytes live above the starting count so far.
  std::int64_t peak_bytes() const;

 private:
  std::int64_t start_;
};

// While alive, an allocation through operator new that would take the
// live count more than `bytes` past its count at the start fails (new
// throws std::bad_alloc, the nothrow forms return null), and once one has
// failed so does every later one, whatever is freed meanwhile: memory that
// ran out stays out. Allocations of any thread are refused. One at a time.
// Memory freed before the first failure gives room back; a negative
// `bytes` takes it away: under kNoRoom every allocation fails, whatever
// the code frees meanwhile (a process whose memory is gone, where a block
// freed need not fit the next one asked for).
inline constexpr std::int64_t kNoRoom = -(std::int64_t{1} << 50);

class AllocationLimit {
 public:
  explicit AllocationLimit(std::int64_t bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // Allocations refused so far.
  std::int64_t refused() const;
};

}  // namespace zorvkit::testing
