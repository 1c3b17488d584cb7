// Address space held back for releases that need memory.
//
// A destructor may not throw, yet some allocate: the JSON library's release
// of an array or object first moves its children onto a stack it
// allocates, and a container that fails part-way through a copy (the JSON
// library's ordered map copies its members when it grows) releases the
// half-made copy. In a process at its address-space or data-size limit
// (RLIMIT_AS, RLIMIT_DATA, as batch systems set them) such a release,
// cleaning up after the allocation that failed or giving back what a
// loaded file held, would end the process. The trees the server keeps are
// released without allocating (core::JsonTree, the records'
// release_json()); the reserve is for what still allocates on the way.
//
// The reserve maps a few slices of address space that hold nothing (no
// page is ever touched, so they cost no memory) and installs a
// new-handler: an allocation that fails while an exception is propagating
// or being handled, or on a thread inside a ReleasingScope (an unload,
// whether or not an exception is in flight), unmaps one slice and is tried
// again, so that the release finds room; one that fails in ordinary code
// throws std::bad_alloc at once, as without the reserve, so that a slice
// is never spent on the allocation that failed. refill_memory_reserve()
// maps the slices spent again once there is room.
//
// Thread contract: one reserve per process; every function is safe from
// any thread.
#pragma once

#include <cstddef>

namespace zorvkit::server {

inline constexpr int kMemoryReserveSlices = 4;
// Room for the release stacks of trees of a million nodes.
inline constexpr std::size_t kMemoryReserveSliceBytes = std::size_t{16} << 20;

// Maps the slices (those the process has room for) and installs the
// handler, which calls a handler installed before it instead of throwing;
// once per process, later calls do nothing.
void arm_memory_reserve();
// Maps again the slices spent, as far as there is room; a few loads when
// none is spent. Nothing before arm_memory_reserve().
void refill_memory_reserve() noexcept;
// The slices mapped now.
int memory_reserve_slices() noexcept;

// While one lives on a thread, an allocation that fails on that thread is
// served from the reserve as a clean-up's is: the mark of code that only
// gives memory back (an unload, a facade released after its file was
// unloaded) and may need a little room to do it. Nothing else runs inside
// one, so that the allocations of a request's own work still fail as
// std::bad_alloc and never spend the reserve. Scopes nest; without an
// armed reserve they change nothing.
class ReleasingScope {
 public:
  ReleasingScope() noexcept;
  ~ReleasingScope();
  ReleasingScope(const ReleasingScope&) = delete;
  ReleasingScope& operator=(const ReleasingScope&) = delete;
};

}  // namespace zorvkit::server
