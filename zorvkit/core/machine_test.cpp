#include "zorvkit/core/machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/scoped_memory.hpp"
#include "testing/testing.hpp"

namespace zorvkit::core {
namespace {

TEST(Machine, InjectedQueriesAnswerUntilRestored) {
  // The machine's own answers: some memory is always available to a running
  // test, and at least one processor is reported.
  ASSERT_TRUE(available_memory_bytes().has_value());
  EXPECT_GT(*available_memory_bytes(), 0);
  const unsigned own = processor_count();

  auto memory = set_available_memory_query([] { return std::optional<std::int64_t>(); });
  auto processors = set_processor_count_query([] { return 3u; });
  EXPECT_FALSE(available_memory_bytes().has_value());
  EXPECT_EQ(processor_count(), 3u);
  set_available_memory_query(std::move(memory));
  set_processor_count_query(std::move(processors));
  EXPECT_TRUE(available_memory_bytes().has_value());
  EXPECT_EQ(processor_count(), own);
}

// The figure is the least of the machine's free memory, the room the
// process's memory cgroup (or one above it) leaves and the room its
// address-space and data-size limits leave, read from fixture files.
TEST(Machine, AvailableMemoryIsWhatTheCgroupAndProcessLimitsLeave) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const std::string meminfo = "MemTotal:        8388608 kB\nMemFree:          102400 kB\n"
                              "MemAvailable:    4194304 kB\n";
  const std::string v2 = "sys/fs/cgroup/job.slice/run/";
  const std::string v1 = "sys/fs/cgroup/memory/job/";
  using Files = std::vector<std::pair<std::string, std::string>>;
  // /proc/self/limits with these soft limits (text as the kernel writes it).
  const auto limits = [](const char* address_space, const char* data) {
    return std::string("Limit                     Soft Limit           Hard Limit           Units     \n"
                       "Max data size             ") +
           data + "            unlimited            bytes     \n" +
           "Max stack size            8388608              unlimited            bytes     \n" +
           "Max address space         " + address_space +
           "            unlimited            bytes     \n";
  };
  const struct {
    const char* name;
    Files files;
    std::int64_t bytes;
    const char* limit;
  } cases[] = {
      {"v2 limit below MemAvailable",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "1073741824\n"},
        {v2 + "memory.current", "104857600\n"}},
       kGiB - 100 * kMiB, "cgroup limit"},
      {"v2 limit above MemAvailable",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "17179869184\n"},
        {v2 + "memory.current", "104857600\n"}},
       4 * kGiB, ""},
      {"v2 unlimited",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "max\n"},
        {v2 + "memory.current", "104857600\n"}},
       4 * kGiB, ""},
      // The kernel drops the inactive file cache before it kills.
      {"v2 file cache not counted as used",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "1073741824\n"},
        {v2 + "memory.current", "943718400\n"},
        {v2 + "memory.stat", "anon 314572800\nfile 629145600\ninactive_file 524288000\n"}},
       kGiB - 400 * kMiB, "cgroup limit"},
      {"v2 limit on the cgroup above",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "max\n"},
        {v2 + "memory.current", "104857600\n"},
        {"sys/fs/cgroup/job.slice/memory.max", "536870912\n"},
        {"sys/fs/cgroup/job.slice/memory.current", "268435456\n"}},
       256 * kMiB, "cgroup limit"},
      // Both levels limited: the least room over them binds, whichever
      // level holds it (the child alone leaves 924 MiB, its parent 112 MiB).
      {"v2 both levels limited, the parent tighter",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "1073741824\n"},
        {v2 + "memory.current", "104857600\n"},
        {"sys/fs/cgroup/job.slice/memory.max", "536870912\n"},
        {"sys/fs/cgroup/job.slice/memory.current", "419430400\n"}},
       112 * kMiB, "cgroup limit"},
      {"v2 both levels limited, the child tighter",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "268435456\n"},
        {v2 + "memory.current", "104857600\n"},
        {"sys/fs/cgroup/job.slice/memory.max", "2147483648\n"},
        {"sys/fs/cgroup/job.slice/memory.current", "536870912\n"}},
       156 * kMiB, "cgroup limit"},
      // A container sees its own cgroup at the mount under the host's path.
      {"v2 container",
       {{"proc/self/cgroup", "0::/system.slice/docker-1.scope\n"},
        {"sys/fs/cgroup/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/memory.current", "0\n"}},
       kGiB, "cgroup limit"},
      {"v1 limit below MemAvailable",
       {{"proc/self/cgroup", "12:cpu,cpuacct:/job\n9:memory:/job\n0::/job\n"},
        {v1 + "memory.limit_in_bytes", "1073741824\n"},
        {v1 + "memory.usage_in_bytes", "209715200\n"},
        {v1 + "memory.stat", "cache 104857600\ntotal_inactive_file 104857600\n"}},
       kGiB - 100 * kMiB, "cgroup limit"},
      {"v1 limit above MemAvailable",
       {{"proc/self/cgroup", "9:memory:/job\n"},
        {v1 + "memory.limit_in_bytes", "8589934592\n"},
        {v1 + "memory.usage_in_bytes", "209715200\n"}},
       4 * kGiB, ""},
      // v1 writes "no limit" as the largest page-aligned count.
      {"v1 unlimited",
       {{"proc/self/cgroup", "9:memory:/job\n"},
        {v1 + "memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "memory.usage_in_bytes", "209715200\n"}},
       4 * kGiB, ""},
      {"no cgroup", {}, 4 * kGiB, ""},
      // `ulimit -v` and `ulimit -d`: the soft limit less what the process
      // maps against it now.
      {"address-space limit below MemAvailable",
       {{"proc/self/limits", limits("2147483648", "unlimited")},
        {"proc/self/status", "Name:\tserver\nVmSize:\t  524288 kB\nVmData:\t  102400 kB\n"}},
       3 * kGiB / 2, "address-space limit"},
      {"data-size limit tighter than the address space",
       {{"proc/self/limits", limits("2147483648", "1073741824")},
        {"proc/self/status", "VmSize:\t  524288 kB\nVmData:\t  102400 kB\n"}},
       kGiB - 100 * kMiB, "data-size limit"},
      {"address-space limit above MemAvailable",
       {{"proc/self/limits", limits("17179869184", "unlimited")},
        {"proc/self/status", "VmSize:\t  524288 kB\n"}},
       4 * kGiB, ""},
      {"address-space limit already reached",
       {{"proc/self/limits", limits("1073741824", "unlimited")},
        {"proc/self/status", "VmSize:\t 1100000 kB\n"}},
       0, "address-space limit"},
      {"unlimited", {{"proc/self/limits", limits("unlimited", "unlimited")},
                     {"proc/self/status", "VmSize:\t  524288 kB\nVmData:\t  102400 kB\n"}},
       4 * kGiB, ""},
      {"cgroup tighter than the address space",
       {{"proc/self/cgroup", "0::/job.slice/run\n"},
        {v2 + "memory.max", "1073741824\n"},
        {v2 + "memory.current", "104857600\n"},
        {"proc/self/limits", limits("2147483648", "unlimited")},
        {"proc/self/status", "VmSize:\t  524288 kB\n"}},
       kGiB - 100 * kMiB, "cgroup limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    Files files = c.files;
    files.emplace_back("proc/meminfo", meminfo);
    const testing::ScopedMemoryFiles fixture(root.path(), files);
    const std::optional<AvailableMemory> memory = available_memory();
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->bytes, c.bytes);
    EXPECT_EQ(memory->limit, c.limit);
    EXPECT_EQ(available_memory_bytes(), c.bytes);
  }
  // An injected figure is taken as it is.
  const testing::ScopedMemory injected(std::int64_t{123});
  EXPECT_EQ(available_memory(), (AvailableMemory{123, ""}));
}

}  // namespace
}  // namespace zorvkit::core
