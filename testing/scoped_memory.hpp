// Replaces the machine's available-memory figure for one test scope, and
// restores the query it replaced when the scope ends.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvkit/core/machine.hpp"

namespace zorvkit::testing {

struct ScopedMemory {
  explicit ScopedMemory(std::optional<std::int64_t> bytes)
      : saved(core::set_available_memory_query([bytes] { return bytes; })) {}
  ~ScopedMemory() { core::set_available_memory_query(saved); }
  ScopedMemory(const ScopedMemory&) = delete;
  ScopedMemory& operator=(const ScopedMemory&) = delete;
  core::AvailableMemoryQuery saved;
};

}  // namespace zorvkit::testing
