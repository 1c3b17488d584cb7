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
#include <functional>
#include <string>
#include <vector>

namespace zorvkit::testing {

class AllocationPeak {
 public:
  AllocationPeak();
  ~AllocationPeak();
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;

  // Highest number of bytes live above the starting count so far.
  std::int64_t peak_bytes() const;
  // Allocations made through operator new since the start, by any thread.
  std::int64_t allocations() const;

 private:
  std::int64_t start_;
  std::int64_t start_allocations_;
};

// The allocations `step` makes through operator new, by any thread, in
// one run of it.
std::int64_t count_allocations(const std::function<void()>& step);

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

// A limit by count instead: the next `admitted` allocations are admitted
// and every one after them is refused, so that a sweep over the counts
// makes each allocation of a step in turn the first that fails.
struct AllocationCount {
  std::int64_t admitted = 0;
};

class AllocationLimit {
 public:
  explicit AllocationLimit(std::int64_t bytes);
  explicit AllocationLimit(AllocationCount count);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // Allocations refused so far.
  std::int64_t refused() const;
};

// What the attempts of a sweep did.
struct LimitSweep {
  std::int64_t finished = 0;       // ran to their end
  std::int64_t out_of_memory = 0;  // threw std::bad_alloc
  std::int64_t failed = 0;         // did anything else, the process ending among those
  // "<n> of <m> attempts failed, the first under limit <k>: ..."; empty
  // when none did.
  std::string failure;
};

enum class LimitKind { kAllocations, kBytes };

// The limits of a sweep over a step that takes `total` allocations (or
// bytes at its peak): every value from 0 to `total` when that is at most
// `most` values, else `most` values spread evenly over it, both ends
// included.
std::vector<std::int64_t> spread_limits(std::int64_t total, std::int64_t most);

// Runs `step` once under each limit of `limits` (AllocationCount values
// or byte rooms, after `kind`; no memory is given back after the first
// refusal either way), each time after `prepare` and before `finish`,
// which run without a limit. The attempts run in forked children, at most
// `per_child` in each, so that an attempt that ends the process (an
// allocation that fails in a destructor terminates it) ends its child
// instead of the test program; the sweep counts it, names the first such
// limit, and goes on with the next limit in a new child.
// A step must return or throw std::bad_alloc, and, with `same_bytes`,
// after `finish` the bytes live must be those before `prepare` (what an
// attempt made, cut short or not, is given back); an exception of
// `prepare` or `finish` is a failure too. Call it from a test whose other
// threads hold no lock the attempts take, once whatever the step makes on
// first use exists.
LimitSweep sweep_allocation_limits(const std::vector<std::int64_t>& limits, LimitKind kind,
                                   const std::function<void()>& step,
                                   const std::function<void()>& prepare = {},
                                   const std::function<void()>& finish = {},
                                   std::size_t per_child = static_cast<std::size_t>(-1),
                                   bool same_bytes = true);

}  // namespace zorvkit::testing
