/*
 * Opens files and directories through owned descriptors and identifies a file by its descriptor
 * instead of its name. A name becomes a path-only descriptor first, its type is checked with
 * fstat, and only a regular file is reopened for reading. Except in the raising variants, failure
 * travels as an invalid UniqueFd with the reason in errno, so a caller must read errno before
 * making other calls.
 */
#include "zorvkit/core/file_descriptor.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, assigning an object to itself would close its descriptor and leave it
  // holding -1.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Ownership has moved; leaving the number here would have both objects close it.
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd open_read_only(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

UniqueFd fail(int error) {
  errno = error;
  return UniqueFd();
}

}  // namespace

UniqueFd open_directory(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_path_beneath(int dir_fd, const std::filesystem::path& relative) {
  if (relative.is_absolute()) return fail(EXDEV);
  // Zeroed in full, because openat2 rejects a nonzero mode when no file is being created.
  struct open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // No magic links either: /proc/<pid>/fd/<n> under a root would lead
  // anywhere.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the lookup; a few tries, so that a
  // stream of renames cannot hold the caller.
  long fd = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    // Any result but EAGAIN ends the loop at once; after eight such failures the last EAGAIN is
    // what the caller sees.
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 in this kernel, or a seccomp filter refusing it.
    return open_path_beneath_by_walk(dir_fd, relative);
  }
  return UniqueFd(static_cast<int>(fd));
}

UniqueFd open_path_beneath_by_walk(int dir_fd, const std::filesystem::path& relative) {
  // openat ignores its directory for an absolute name, so the walk would otherwise start at the
  // root.
  if (relative.is_absolute()) return fail(EXDEV);
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.string();
    // Iterating "a/./b/" yields "a", ".", "b" and an empty last part; only "a" and "b" are kept.
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(EXDEV);
    parts.push_back(name);
  }
  // A duplicate, so that the walk can close each directory it leaves while the caller keeps
  // dir_fd. With no parts, as for ".", this duplicate is the result.
  UniqueFd at(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!at) return at;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const bool last = k + 1 == parts.size();
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so O_DIRECTORY is what stops
    // a link in the middle of the path. The last part goes without it, since it may be a file.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    UniqueFd next(::openat(at.get(), parts[k].c_str(), flags));
    if (!next) return next;
    // The move assignment closes the directory just left, so only one step of the walk stays open.
    at = std::move(next);
  }
  return at;
}

UniqueFd open_regular_for_reading(int path_fd) {
  struct stat st{};
  if (::fstat(path_fd, &st) != 0) return UniqueFd();
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(ENXIO);
  UniqueFd fd = open_read_only("/proc/self/fd/" + std::to_string(path_fd));
  struct stat opened{};
  // Device and inode together identify the file, confirming that the reopen reached the one whose
  // type was checked. When the reopen itself failed, the test is skipped and its errno is left for
  // the caller.
  if (fd && (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
             opened.st_ino != st.st_ino)) {
    return fail(ENXIO);
  }
  return fd;
}

UniqueFd open_regular_for_reading(const std::filesystem::path& path) {
  const UniqueFd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at) return UniqueFd();
  return open_regular_for_reading(at.get());
}

UniqueFd open_regular_or_raise(const std::filesystem::path& path) {
  UniqueFd fd = open_regular_for_reading(path);
  if (fd) return fd;
  // Saved first, because building the messages may allocate and overwrite errno.
  const int error = errno;
  if (error == ENOENT) throw FileNotFoundError("No such file or directory: " + quote(path.string()));
  if (error == ENXIO || error == EISDIR) throw OSError("Not a regular file: " + quote(path.string()));
  throw OSError("cannot open " + quote(path.string()) + ": " + std::strerror(error));
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim)};
}

FileIdentity file_identity_or_raise(int fd, const std::filesystem::path& path) {
  const std::optional<FileIdentity> identity = file_identity(fd);
  if (!identity) throw OSError("cannot stat " + quote(path.string()) + ": " + std::strerror(errno));
  return *identity;
}

std::filesystem::path descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // PATH_MAX bounds what the kernel writes; a longer name is cut, and a cut
  // name fills the buffer, which is refused below.
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink adds no terminator and does not report a cut, so a result that fills the buffer is
  // treated as cut: at most 4095 bytes are accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  // Only an absolute name is a path: the kernel names unlinked files
  // "<path> (deleted)" and other objects "pipe:[...]" or "anon_inode:...".
  if (target.front() != '/' || target.ends_with(" (deleted)")) return {};
  return target;
}

}  // namespace zorvkit::core
