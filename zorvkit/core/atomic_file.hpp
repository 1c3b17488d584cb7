// A file written beside its target and moved over it in one step, so that
// whoever opens the target sees either the old file or the complete new one,
// never a partly written file.
//
// One thread at a time per object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvkit/core/file_descriptor.hpp"

namespace zorvkit::core {

class AtomicFile {
 public:
  // The suffix of a temporary file when none is given.
  static constexpr std::string_view kTempSuffix = ".tmp";

  // Creates a new, empty, uniquely named file readable and writable by its
  // owner only, in the directory of `target` (the current directory for a
  // bare file name), named "." + target's file name + a random part +
  // `suffix`. The same directory keeps the final rename on one file system.
  // The object holds an advisory lock (flock) on the file until it is
  // committed or removed, which tells remove_left_temporaries that its
  // writer is at work; the kernel drops the lock when the process dies.
  // Throws FileNotFoundError when the directory does not exist, OSError for
  // any other failure to create the file.
  explicit AtomicFile(std::filesystem::path target, std::string_view suffix = kTempSuffix);
  // Removes the temporary file unless `commit` succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // Path of the temporary file. The content may be written by any means,
  // including replacing the file by another one of the same name.
  const std::filesystem::path& temp_path() const { return temp_; }

  // Replaces the content of the temporary file by `bytes`. A failed write
  // or close throws OSError "<what>: <the system's reason>" (for example
  // "No space left on device"), FileNotFoundError when the temporary file
  // has gone; the target is unchanged either way.
  void write(std::string_view bytes, const std::string& what) const;

  // Gives the temporary file the permission bits `mode` (default: those of
  // the existing target, or 0666 less the process umask for a new one),
  // flushes it to disk and renames it over the target. Throws OSError (or
  // FileNotFoundError when the temporary file has gone); the target is then
  // unchanged and the temporary file is still removed by the destructor.
  void commit(std::optional<std::filesystem::perms> mode = std::nullopt);

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd lock_;  // the temporary, locked while it is this object's
  bool committed_ = false;
};

// Writes `bytes` as the whole content of `target` through an AtomicFile,
// after creating the missing parent directories and removing the
// temporaries of `target` a killed writer left (remove_left_temporaries).
// Throws OSError (or FileNotFoundError) when a directory or the file cannot
// be made or written; the target is then unchanged.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporary files of `target` made with `suffix` (named by the
// rule of atomic_temp_target, of either level) that lie beside it and whose
// writer is gone: a regular file (no link is followed) that no AtomicFile
// holds locked. One an AtomicFile of a live process holds stays, and so
// does anything that cannot be opened or examined. A zip library's own
// temporary carries no lock: where one may be written, call this only
// while no writer of `target` can be at work. Never fails.
void remove_left_temporaries(const std::filesystem::path& target,
                             std::string_view suffix) noexcept;

// The target's file name when `name` is one an AtomicFile made with `suffix`
// gives its temporary ("." + target name + "." + six letters or digits +
// suffix), or one a writer that fills such a temporary by renaming a file
// of its own over it leaves beside it (the temporary's name + "." + six
// letters or digits, as the zip library makes); nullopt otherwise. Every
// clean-up after a kill matches by this one rule, so that it removes what a
// writer made and never a file that merely looks alike.
std::optional<std::string> atomic_temp_target(std::string_view name, std::string_view suffix);

// Permission bits of `path` (following symlinks), or nullopt when it does not
// exist. Throws OSError when it cannot be examined.
std::optional<std::filesystem::perms> permission_bits(const std::filesystem::path& path);

}  // namespace zorvkit::core
