#include "zorvkit/core/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace zorvkit::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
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

std::filesystem::path descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // PATH_MAX bounds what the kernel writes; a longer name is cut, and a cut
  // name fills the buffer, which is refused below.
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  // Only an absolute name is a path: the kernel names unlinked files
  // "<path> (deleted)" and other objects "pipe:[...]" or "anon_inode:...".
  if (target.front() != '/' || target.ends_with(" (deleted)")) return {};
  return target;
}

}  // namespace zorvkit::core
