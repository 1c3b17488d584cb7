#include "zorvkit/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  std::string message = what + ": " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(message);
  throw OSError(message);
}

// The umask is only readable by setting it, which races with other threads;
// Linux reports it in /proc instead. 022 is the usual value where it cannot
// be read.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

void fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot open " + quote(path.string()));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Directories on some file systems refuse fsync; the rename is still done.
  if (rc != 0 && err != EINVAL && err != EROFS) {
    throw_errno(err, "cannot flush " + quote(path.string()));
  }
}

// The random part of a temporary's name: mkstemps and the zip library both
// fill these six places with letters and digits.
constexpr std::string_view kRandomPart = "XXXXXX";

// Whether `name` ends in "." + six letters or digits; drops them if so.
bool drop_random_part(std::string_view& name) {
  const std::size_t n = kRandomPart.size();
  if (name.size() < n + 1 || name[name.size() - n - 1] != '.') return false;
  for (const char c : name.substr(name.size() - n)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  name.remove_suffix(n + 1);
  return true;
}

// Whether `name` still names the file open as `fd`.
bool same_file(int fd, const char* name) {
  struct stat open_st {};
  struct stat named_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(name, &named_st) == 0 &&
         open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

}  // namespace

std::optional<std::string> atomic_temp_target(std::string_view name, std::string_view suffix) {
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  // The second level first: "<temporary>.XXXXXX".
  if (!name.ends_with(suffix)) {
    if (!drop_random_part(name) || !name.ends_with(suffix)) return std::nullopt;
  }
  name.remove_suffix(suffix.size());
  if (!drop_random_part(name) || name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<fs::perms> permission_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot examine " + quote(path.string()));
  }
  return static_cast<fs::perms>(st.st_mode & 07777);
}

AtomicFile::AtomicFile(fs::path target, std::string_view suffix)
    : target_(std::move(target)) {
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  const std::string pattern =
      (dir / ("." + target_.filename().string() + "." + std::string(kRandomPart))).string() +
      std::string(suffix);
  // Between its creation and its lock a new file looks left behind to a
  // clean-up in another process, which may remove it: a name that no
  // longer holds the locked file is given up for a new one. Only a
  // clean-up running at that very moment does this, so a few tries do.
  constexpr int kTries = 8;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemps creates the file exclusively with mode 0600.
    UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) throw_errno(errno, "cannot create a temporary file in " + quote(dir.string()));
    int rc = 0;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    // A file system without locks keeps the file unlocked, which only
    // means that no clean-up will take it for a left one.
    if (rc != 0 || same_file(fd.get(), name.data())) {
      temp_ = fs::path(name.data());
      lock_ = std::move(fd);
      return;
    }
  }
  throw OSError("cannot create a temporary file in " + quote(dir.string()) +
                ": each was removed as it was made");
}

AtomicFile::~AtomicFile() {
  // Removed before the lock goes, so that no clean-up meets it unlocked.
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes, const std::string& what) const {
  // Plain descriptors rather than a stream: a stream's failure bit loses
  // the reason, and a full disk must be told apart from a missing folder.
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, what);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write with bytes left is the device refusing more.
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      throw_errno(err, what);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a full disk only when the file is closed.
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, what);
}

void AtomicFile::commit(std::optional<fs::perms> mode) {
  if (!mode) mode = permission_bits(target_);
  if (!mode) mode = static_cast<fs::perms>(0666 & ~process_umask());
  if (::chmod(temp_.c_str(), static_cast<mode_t>(*mode)) != 0) {
    throw_errno(errno, "cannot set the permissions of " + quote(temp_.string()));
  }
  fsync_path(temp_, O_RDONLY);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw_errno(errno, "cannot move " + quote(temp_.string()) + " to " + quote(target_.string()));
  }
  committed_ = true;
  lock_ = UniqueFd();
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  // The new name is durable only once the directory is flushed; the file is
  // in place either way, so a failure here is not reported.
  try {
    fsync_path(dir, O_RDONLY | O_DIRECTORY);
  } catch (const Error&) {
  }
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw_errno(ec.value(), "cannot create directory " + quote(parent.string()));
  }
  remove_left_temporaries(target, AtomicFile::kTempSuffix);
  AtomicFile file(target);
  file.write(bytes, "cannot write " + quote(target.string()));
  file.commit();
}

void remove_left_temporaries(const fs::path& target, std::string_view suffix) noexcept {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (atomic_temp_target(it->path().filename().string(), suffix) == name) {
      left.push_back(it->path());
    }
  }
  for (const fs::path& path : left) {
    // Opened without following a link and judged through the descriptor:
    // the lock and the file type are those of the file that goes.
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
    if (same_file(fd.get(), path.c_str())) ::unlink(path.c_str());
  }
}

}  // namespace zorvkit::core
