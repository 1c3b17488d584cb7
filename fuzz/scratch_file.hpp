// The one scratch file of a fuzzing process, for targets whose parser reads
// a path: named after the process, rewritten for every input, removed when
// the process exits.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zorvkit::fuzz {

class ScratchFile {
 public:
  // `stem` names the target, `extension` (".zorv", ".npy") the format.
  ScratchFile(const std::string& stem, const std::string& extension)
      : path_(std::filesystem::temp_directory_path() /
              ("zorvkit-" + stem + "-" + std::to_string(::getpid()) + extension)) {}
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Replaces the file's content with `size` bytes at `data`.
  const std::filesystem::path& write(const std::uint8_t* data, std::size_t size) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zorvkit::fuzz
