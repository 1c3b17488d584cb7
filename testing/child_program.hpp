// A program run as a child process, for the tests and benchmarks that
// drive a program from outside: its output to a file, its environment and
// a process limit of its own chosen by the caller, its start line, its life
// and its stop on SIGTERM.
//
// Header-only (the benchmarks include it without the test-support
// library). Thread contract: one thread at a time.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvkit::testing {

// A limit the child starts under (as `prlimit` or `ulimit` set one): its
// soft limit, the hard one left as it is.
struct ChildLimit {
  int resource = RLIMIT_DATA;  // RLIMIT_DATA, RLIMIT_AS, ...
  rlim_t bytes = RLIM_INFINITY;
};

// This process's environment, as "NAME=value" texts.
inline std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

class ChildProgram {
 public:
  // Starts `program` with `args` and the environment `env`, under `limit`
  // when one is given; its standard output and error go to `out`.
  ChildProgram(const std::filesystem::path& program, std::vector<std::string> args,
               const std::filesystem::path& out, std::vector<std::string> env = environment(),
               std::optional<ChildLimit> limit = std::nullopt)
      : out_(out) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in the child of a threaded process.
    const std::string path = program.string();
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    rlimit wanted{};
    if (limit) {
      ::getrlimit(limit->resource, &wanted);
      wanted.rlim_cur = limit->bytes;
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (limit && ::setrlimit(limit->resource, &wanted) != 0) ::_exit(126);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    spawned_ = pid_ > 0;
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  // A failed assertion must not leave the child running.
  ~ChildProgram() {
    if (spawned_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const noexcept { return pid_; }
  // What it has printed so far.
  std::string output() const {
    std::ifstream in(out_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The port its start line names ("... listening on http://127.0.0.1:PORT
  // ..."), once it printed one (0 when it did not within 10 s); `text` what
  // it printed by then.
  int port(std::string& text) const {
    for (int i = 0; spawned_ && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = output();
      const auto at = text.find("127.0.0.1:");
      if (at != std::string::npos && text.find('\n') != std::string::npos) {
        return std::stoi(text.substr(at + 10));
      }
    }
    return 0;
  }
  // Sends SIGTERM; the exit status once it ends within 20 s, else -1
  // (also when a signal ended it).
  int stop() {
    if (!spawned_ || reaped_ || ::kill(pid_, SIGTERM) != 0) return -1;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Whether it still runs (not ended by a signal or an exit).
  bool alive() {
    int status = 0;
    if (!spawned_ || reaped_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = 0;
  bool spawned_ = false;
  bool reaped_ = false;
};

// The sanitizers' runtime reserves terabytes of address space for its
// shadow memory, writable and private: a program built with it cannot run
// under an address-space or data-size limit.
inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A figure in bytes of a process's status ("VmSize", what it maps;
// "VmData", what counts against its data-size limit; "VmHWM", its peak
// resident size); 0 when unknown.
inline std::int64_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Runs `body` (returning an exit code) in a forked child, for a step run
// under limits and a heap of its own; the child's exit status, or -1 when
// a signal or an escaped exception ended it. Fork before starting threads:
// the child has only the calling one.
template <class F>
int run_in_child(F body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int code = 125;
    try {
      code = body();
    } catch (...) {
      code = 124;
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Limits the calling process's address space to what it maps now and
// `room` bytes more; false when the limit cannot be set.
inline bool limit_address_space(std::int64_t room) {
  const auto bytes = static_cast<rlim_t>(status_bytes(::getpid(), "VmSize") + room);
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Under an address-space limit, takes what is left of it in blocks of
// `block` bytes, then in pieces of 64 KiB, and gives back one block: what
// remains is a hole of `block` bytes and less than 1 MiB beside it (the
// C library's least mapping when its heap cannot grow). The
// C library maps every allocation past 128 KiB from here on, as its
// threshold would no longer rise to the blocks given back. What was taken
// stays taken. False when the limit left no block to take.
inline bool leave_one_block(std::size_t block) {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<void*> blocks;
  blocks.reserve(4096);
  while (blocks.size() < blocks.capacity()) {
    void* p = std::malloc(block);
    if (p == nullptr) break;
    blocks.push_back(p);
  }
  if (blocks.empty() || blocks.size() == blocks.capacity()) return false;
  for (int i = 0; i < (1 << 20) && std::malloc(64 * 1024) != nullptr; ++i) {
  }
  std::free(blocks.back());
  return true;
}

// The allocation arenas of process `pid` beside its main one, counted from
// its mappings: the C library makes each such arena's heaps as mappings of
// 64 MiB at addresses that are multiples of 64 MiB, writable from their
// start and inaccessible for the rest. An arena that has outgrown one heap
// counts once for each.
inline int arena_heaps(pid_t pid) {
  constexpr std::uint64_t kHeap = std::uint64_t{64} << 20;
  struct Mapping {
    std::uint64_t start, end;
    std::string perms;
    bool anonymous;
  };
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    Mapping m{};
    char perms[5] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char dev[16] = {};
    int name = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %15s %llu %n", &start, &end, perms, &offset,
                    dev, &inode, &name) < 6) {
      continue;
    }
    m.start = start;
    m.end = end;
    m.perms = perms;
    m.anonymous = inode == 0 && (name == 0 || static_cast<std::size_t>(name) >= line.size());
    maps.push_back(m);
  }
  int heaps = 0;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (!m.anonymous || m.perms != "rw-p" || m.start % kHeap != 0) continue;
    std::uint64_t end = m.end;
    if (i + 1 < maps.size() && maps[i + 1].anonymous && maps[i + 1].start == end &&
        maps[i + 1].perms == "---p") {
      end = maps[i + 1].end;
    }
    if (end - m.start == kHeap) ++heaps;
  }
  return heaps;
}

}  // namespace zorvkit::testing
