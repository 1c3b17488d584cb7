// A file descriptor owned for the whole of its use, and the calls that let
// a file be checked through the descriptor it is read from rather than by
// its name again: a name can be swapped for something else between a check
// and a later open, the opened file cannot.
//
// Opening is split in two where the kind of file is not known yet: a name
// is first opened as a path only (O_PATH: nothing is read, a FIFO's writer
// is not released, a device's driver is not called), and only a regular
// file is then opened for reading, through that descriptor, never by its
// name again.
//
// Thread contract: a UniqueFd is immutable once made; reading through its
// descriptor with pread keeps no position, so threads may share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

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

// Opens the directory `path` as a path only (O_PATH), following links, to
// resolve names beneath it. An invalid UniqueFd on failure, errno set.
UniqueFd open_directory(const std::filesystem::path& path);

// Opens `relative` beneath the directory `dir_fd` as a path only (O_PATH),
// never leaving that directory: links are followed while they stay
// beneath it (openat2 with RESOLVE_BENEATH), and an absolute name, a ".."
// above it or a link out of it fails with EXDEV. Where the kernel has no
// openat2, open_path_beneath_by_walk. An invalid UniqueFd on failure, errno
// set.
UniqueFd open_path_beneath(int dir_fd, const std::filesystem::path& relative);
// The same by a walk of one component at a time with O_NOFOLLOW: stricter,
// as it follows no link at all (ELOOP or ENOTDIR) and refuses any ".."
// (EXDEV). A final component that is a link is opened as the link itself,
// which open_regular_for_reading refuses.
UniqueFd open_path_beneath_by_walk(int dir_fd, const std::filesystem::path& relative);

// The file behind the path descriptor `path_fd` opened for reading (as
// open_read_only does) when it is a regular file, reopened through
// /proc/self/fd so that it is the same inode whatever its name names now.
// Anything else is never opened: an invalid UniqueFd with errno ENXIO (a
// FIFO, a device, a socket, a link), EISDIR (a directory) or the error of
// the reopen.
UniqueFd open_regular_for_reading(int path_fd);
// `path` opened as a path, following links, then as open_regular_for_reading.
UniqueFd open_regular_for_reading(const std::filesystem::path& path);
// The same, its failure raised: FileNotFoundError "No such file or
// directory: '<path>'", OSError "Not a regular file: '<path>'" for a
// directory, FIFO, device or socket, else OSError "cannot open '<path>':
// <reason>". Never an invalid UniqueFd.
UniqueFd open_regular_or_raise(const std::filesystem::path& path);

// What the kernel records of the file behind a descriptor, taken at one
// moment: enough to tell whether its bytes changed since. A write moves the
// modification time before it changes a byte, so bytes read before a check
// that finds the identity unchanged are the bytes of the moment it was
// taken. The change time is not part of it: a rename over the file's name,
// an unlink or a new hard link moves it without touching a byte, and a file
// replaced by rename is still the file that was opened.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // st_mtim

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file behind `fd`; nothing when fstat fails.
std::optional<FileIdentity> file_identity(int fd);
// The same, a failing fstat raised as OSError "cannot stat '<path>':
// <reason>", `path` being the name the file was opened by.
FileIdentity file_identity_or_raise(int fd, const std::filesystem::path& path);

// The path of the file `fd` refers to as the kernel holds it: absolute,
// every link resolved (read through /proc/self/fd). The empty path when
// it cannot be read, names no file-system object or the file was deleted.
std::filesystem::path descriptor_path(int fd);

}  // namespace zorvkit::core
