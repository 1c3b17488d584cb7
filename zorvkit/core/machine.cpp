#include "zorvkit/core/machine.hpp"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace zorvkit::core {
namespace {

struct MachineQueries {
  std::mutex lock;
  AvailableMemoryQuery memory;
  ProcessorCountQuery processors;
};

MachineQueries& machine_queries() {
  static MachineQueries queries;
  return queries;
}

// `MemAvailable` of /proc/meminfo (kB) in bytes; nullopt when unreadable.
std::optional<std::int64_t> meminfo_available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    std::int64_t kib = 0;
    std::string unit;
    if (!(fields >> kib) || kib < 0 || kib > std::numeric_limits<std::int64_t>::max() / 1024) {
      return std::nullopt;
    }
    fields >> unit;
    return unit == "kB" ? kib * 1024 : kib;
  }
  return std::nullopt;
}

// Free pages times the page size; nullopt when either is unknown or the
// product would not fit.
std::optional<std::int64_t> free_pages_bytes() {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  if (pages > std::numeric_limits<std::int64_t>::max() / page_size) return std::nullopt;
  return static_cast<std::int64_t>(pages) * page_size;
}

}  // namespace

AvailableMemoryQuery set_available_memory_query(AvailableMemoryQuery query) {
  auto& q = machine_queries();
  std::lock_guard guard(q.lock);
  std::swap(q.memory, query);
  return query;
}

ProcessorCountQuery set_processor_count_query(ProcessorCountQuery query) {
  auto& q = machine_queries();
  std::lock_guard guard(q.lock);
  std::swap(q.processors, query);
  return query;
}

std::optional<std::int64_t> available_memory_bytes() {
  AvailableMemoryQuery query;
  {
    auto& q = machine_queries();
    std::lock_guard guard(q.lock);
    query = q.memory;
  }
  if (query) return query();
  if (auto bytes = meminfo_available_bytes()) return bytes;
  return free_pages_bytes();
}

unsigned processor_count() {
  ProcessorCountQuery query;
  {
    auto& q = machine_queries();
    std::lock_guard guard(q.lock);
    query = q.processors;
  }
  return query ? query() : std::thread::hardware_concurrency();
}

}  // namespace zorvkit::core
