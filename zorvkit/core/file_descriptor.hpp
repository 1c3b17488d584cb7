// A file descriptor owned for the whole of its use, and the two calls that
// let a file be checked through the descriptor it is read from rather than
// by its name again: a name can be swapped for something else between a
// check and a later open, the opened file cannot.
//
// Thread contract: a UniqueFd is immutable once made; reading through its
// descriptor with pread keeps no position, so threads may share one.
#pragma once

#include <filesystem>

namespace zorvkit::core {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` read-only, non-blocking (a FIFO or a device answers at once
// instead of waiting for a writer), close-on-exec and without becoming a
// controlling terminal. An invalid UniqueFd on failure, errno set.
UniqueFd open_read_only(const std::filesystem::path& path);

// The path of the file `fd` refers to as the kernel holds it: absolute,
// every link resolved (read through /proc/self/fd). The empty path when
// it cannot be read, names no file-system object or the file was deleted.
std::filesystem::path descriptor_path(int fd);

}  // namespace zorvkit::core
