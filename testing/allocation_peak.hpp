// Peak heap use of a stretch of code, for tests that prove a parser refuses
// a hostile input before it allocates for it.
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

}  // namespace zorvkit::testing
