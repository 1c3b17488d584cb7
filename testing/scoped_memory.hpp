// Replaces the machine's available-memory figure for one test scope, and
// restores the query it replaced when the scope ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Writes `files` (paths relative to `root`, such as "proc/meminfo" or
// "sys/fs/cgroup/job/memory.max", with their text) and has the built-in
// memory query read under `root` until the scope ends.
struct ScopedMemoryFiles {
  ScopedMemoryFiles(const std::filesystem::path& root,
                    const std::vector<std::pair<std::string, std::string>>& files)
      : saved(core::set_memory_files_root(root)) {
    for (const auto& [relative, text] : files) {
      const std::filesystem::path path = root / relative;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
    }
  }
  ~ScopedMemoryFiles() { core::set_memory_files_root(saved); }
  ScopedMemoryFiles(const ScopedMemoryFiles&) = delete;
  ScopedMemoryFiles& operator=(const ScopedMemoryFiles&) = delete;
  std::filesystem::path saved;
};

}  // namespace zorvkit::testing
