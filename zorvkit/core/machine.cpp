#include "zorvkit/core/machine.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorvkit::core {
namespace {

namespace fs = std::filesystem;

struct MachineQueries {
  std::mutex lock;
  AvailableMemoryQuery memory;
  ProcessorCountQuery processors;
  fs::path files_root = "/";
};

MachineQueries& machine_queries() {
  static MachineQueries queries;
  return queries;
}

// The text after `key` on the first line of the file at `path` that
// starts with it; nullopt when the file is unreadable or has no such line.
std::optional<std::string> line_after(const fs::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return std::nullopt;
}

// A "<count> kB" field of /proc/meminfo or /proc/self/status in bytes (a
// count without the unit taken as bytes); nullopt when absent or
// unreadable.
std::optional<std::int64_t> kib_field_bytes(const fs::path& path, std::string_view key) {
  const std::optional<std::string> rest = line_after(path, key);
  if (!rest) return std::nullopt;
  std::istringstream fields(*rest);
  std::int64_t kib = 0;
  std::string unit;
  if (!(fields >> kib) || kib < 0 || kib > std::numeric_limits<std::int64_t>::max() / 1024) {
    return std::nullopt;
  }
  fields >> unit;
  return unit == "kB" ? kib * 1024 : kib;
}

// `MemAvailable` of /proc/meminfo in bytes; nullopt when unreadable.
std::optional<std::int64_t> meminfo_available_bytes(const fs::path& root) {
  return kib_field_bytes(root / "proc/meminfo", "MemAvailable:");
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

// The first whitespace-delimited word of `in` as a byte count; nullopt
// when there is none or it is anything else ("max", "unlimited" included).
std::optional<std::int64_t> first_count(std::istream& in) {
  std::string word;
  if (!(in >> word)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value < 0) return std::nullopt;
  return value;
}

// A file's first word as a byte count; nullopt when the file is
// unreadable or holds anything else.
std::optional<std::int64_t> read_count(const fs::path& path) {
  std::ifstream in(path);
  return first_count(in);
}

// The "<key> <count>" line of a memory.stat file; 0 when absent.
std::int64_t stat_count(const fs::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string name;
  std::int64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return std::max<std::int64_t>(0, value);
  }
  return 0;
}

// The files of one cgroup hierarchy's memory accounting.
struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* reclaimable;  // the memory.stat key of the droppable file cache
};
constexpr CgroupFiles kCgroupV2{"memory.max", "memory.current", "inactive_file"};
constexpr CgroupFiles kCgroupV1{"memory.limit_in_bytes", "memory.usage_in_bytes",
                                "total_inactive_file"};

// The process's memory cgroup: the directory of its own cgroup and the
// hierarchy's mount, or nothing when /proc/self/cgroup names none. A v1
// memory controller wins over the v2 line of a hybrid system, whose unified
// hierarchy then holds no memory accounting.
struct OwnCgroup {
  fs::path mount;
  fs::path dir;
  const CgroupFiles* files = nullptr;
};

std::optional<OwnCgroup> own_cgroup(const fs::path& root) {
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  std::optional<OwnCgroup> v2;
  while (std::getline(in, line)) {
    // "<hierarchy id>:<controllers>:<path>"; the path may hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    const fs::path relative = fs::path(path).relative_path();
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      const fs::path mount = root / "sys/fs/cgroup";
      v2 = OwnCgroup{mount, mount / relative, &kCgroupV2};
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        const fs::path mount = root / "sys/fs/cgroup/memory";
        return OwnCgroup{mount, mount / relative, &kCgroupV1};
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return v2;
}

// The least room any memory cgroup from the hierarchy's mount down to the
// process's own leaves, or nullopt when none is limited.
std::optional<std::int64_t> cgroup_room_bytes(const fs::path& root) {
  const std::optional<OwnCgroup> own = own_cgroup(root);
  if (!own) return std::nullopt;
  // Inside a container the path is often the host's while the mount shows
  // the container's own cgroup at its top.
  std::error_code ec;
  const fs::path relative = fs::is_directory(own->dir, ec)
                                ? own->dir.lexically_relative(own->mount)
                                : fs::path();
  std::vector<fs::path> levels{own->mount};
  for (const fs::path& part : relative) {
    if (part == "." || part.empty()) continue;
    if (part == "..") break;
    levels.push_back(levels.back() / part);
  }
  std::optional<std::int64_t> room;
  for (const fs::path& dir : levels) {
    const std::optional<std::int64_t> limit = read_count(dir / own->files->limit);
    const std::optional<std::int64_t> usage = read_count(dir / own->files->usage);
    if (!limit || !usage) continue;
    const std::int64_t used = std::max<std::int64_t>(
        0, *usage - stat_count(dir / "memory.stat", own->files->reclaimable));
    const std::int64_t left = std::max<std::int64_t>(0, *limit - used);
    room = room ? std::min(*room, left) : left;
  }
  return room;
}

// A process limit on what it maps: the soft limit's name in
// /proc/self/limits, the status line that counts what the process holds
// against it, and how the figure names it.
struct ProcessLimit {
  std::string_view limit_name;
  std::string_view status_key;
  const char* label;
};
// RLIMIT_AS bounds every mapping (thread stacks and reserved heaps
// included, touched or not); RLIMIT_DATA the private writable ones, which
// is what the kernel counts as VmData.
constexpr ProcessLimit kAddressSpace{"Max address space", "VmSize:", "address-space limit"};
constexpr ProcessLimit kDataSize{"Max data size", "VmData:", "data-size limit"};

// The soft limit `name` of /proc/self/limits in bytes; nullopt when
// unlimited, absent or unreadable.
std::optional<std::int64_t> soft_limit_bytes(const fs::path& root, std::string_view name) {
  const std::optional<std::string> rest = line_after(root / "proc/self/limits", name);
  if (!rest) return std::nullopt;
  std::istringstream fields(*rest);
  return first_count(fields);
}

// What `limit` leaves the process to map, or nullopt when it bounds
// nothing (unlimited, or the process's own count unknown).
std::optional<std::int64_t> process_limit_room(const fs::path& root, const ProcessLimit& limit) {
  const std::optional<std::int64_t> bound = soft_limit_bytes(root, limit.limit_name);
  if (!bound) return std::nullopt;
  const std::optional<std::int64_t> held = kib_field_bytes(root / "proc/self/status", limit.status_key);
  if (!held) return std::nullopt;
  return std::max<std::int64_t>(0, *bound - *held);
}

}  // namespace

fs::path set_memory_files_root(fs::path root) {
  auto& q = machine_queries();
  std::lock_guard guard(q.lock);
  if (root.empty()) root = "/";
  std::swap(q.files_root, root);
  return root;
}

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

std::optional<AvailableMemory> available_memory() {
  AvailableMemoryQuery query;
  fs::path root;
  {
    auto& q = machine_queries();
    std::lock_guard guard(q.lock);
    query = q.memory;
    root = q.files_root;
  }
  if (query) {
    const std::optional<std::int64_t> bytes = query();
    if (!bytes) return std::nullopt;
    return AvailableMemory{*bytes, ""};
  }
  std::optional<std::int64_t> machine = meminfo_available_bytes(root);
  if (!machine) machine = free_pages_bytes();
  std::optional<AvailableMemory> least;
  if (machine) least = AvailableMemory{*machine, ""};
  // Each bound after the machine's figure names the figure only when it
  // is smaller.
  const auto bound = [&least](const std::optional<std::int64_t>& room, const char* label) {
    if (room && (!least || *room < least->bytes)) least = AvailableMemory{*room, label};
  };
  bound(cgroup_room_bytes(root), "cgroup limit");
  bound(process_limit_room(root, kAddressSpace), kAddressSpace.label);
  bound(process_limit_room(root, kDataSize), kDataSize.label);
  return least;
}

std::optional<std::int64_t> available_memory_bytes() {
  const std::optional<AvailableMemory> memory = available_memory();
  if (!memory) return std::nullopt;
  return memory->bytes;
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
