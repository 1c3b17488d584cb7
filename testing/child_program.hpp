// A program run as a child process, for the tests and benchmarks that
// drive a program from outside: its output to a file, its environment and
// a process limit of its own chosen by the caller, its start line, its life
// and its stop on SIGTERM.
//
// Header-only (the benchmarks include it without the test-support
// library). Thread contract: one thread at a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace zorvkit::testing
