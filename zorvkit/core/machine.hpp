// What the machine offers: available physical memory and logical
// processors, with replaceable queries so that tests can inject a figure.
//
// Thread contract: the functions are safe from any thread; replace a query
// only while nothing else sizes work from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvkit::core {

using AvailableMemoryQuery = std::function<std::optional<std::int64_t>()>;
using ProcessorCountQuery = std::function<unsigned()>;

// Each setter returns the query it replaced; an empty function restores the
// built-in one.
AvailableMemoryQuery set_available_memory_query(AvailableMemoryQuery query);
ProcessorCountQuery set_processor_count_query(ProcessorCountQuery query);

// The memory this process may use and what bounds it.
struct AvailableMemory {
  std::int64_t bytes = 0;
  // What bounds the figure when it is not the machine's free memory:
  // "cgroup limit" (the memory cgroup's room), "address-space limit"
  // (RLIMIT_AS) or "data-size limit" (RLIMIT_DATA); empty for the
  // machine's free memory (or an injected figure).
  std::string limit;
  friend bool operator==(const AvailableMemory&, const AvailableMemory&) = default;
};

// The memory this process may use: the injected query, else the least of
// the machine's free memory, the room its memory cgroup leaves and the
// room its address-space and data-size limits leave. The
// machine's is `MemAvailable` of /proc/meminfo (free memory plus the page
// cache the kernel can drop, so reading files does not shrink it), else the
// free pages the system reports. The cgroup's is its limit less its usage,
// for the process's own cgroup (from /proc/self/cgroup) and each one above
// it, since any of them may hold the limit the kernel enforces: cgroup v2
// "memory.max" less "memory.current", v1 "memory.limit_in_bytes" less
// "memory.usage_in_bytes" (the memory controller's hierarchy), the
// reclaimable file cache ("inactive_file" of "memory.stat") not counted as
// used, as MemAvailable does not count it. An unlimited cgroup ("max")
// or unreadable files bound nothing. A process limit's room is its soft
// limit ("Max address space", "Max data size" of /proc/self/limits: the
// RLIMIT_AS and RLIMIT_DATA that a batch system's `ulimit -v` or `-d`
// sets) less what the process maps against it now ("VmSize", "VmData" of
// /proc/self/status); "unlimited" bounds nothing. nullopt when the
// machine's figure is unknown and nothing bounds it. Asked anew on every
// call.
std::optional<AvailableMemory> available_memory();
// available_memory()'s bytes.
std::optional<std::int64_t> available_memory_bytes();

// The directory the built-in query reads "proc/meminfo",
// "proc/self/cgroup", "proc/self/limits", "proc/self/status" and
// "sys/fs/cgroup" under ("/" by default), so that
// tests can point it at fixture files; returns the root it replaced. An
// empty path restores "/".
std::filesystem::path set_memory_files_root(std::filesystem::path root);

// Logical processors: the injected query, else what the standard library
// reports; 0 when unknown.
unsigned processor_count();

}  // namespace zorvkit::core
