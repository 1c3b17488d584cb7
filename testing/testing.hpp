// Test-support library: helpers and test doubles shared by package tests.
#pragma once

#include <filesystem>
#include <string>

namespace zorvkit::testing {

// Folder of checked-in test fixtures (golden files).
std::filesystem::path testdata_dir();
// Reads a whole file as bytes; fails the calling test if it cannot.
std::string read_file(const std::filesystem::path& path);

// A fresh temporary directory removed when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorvkit::testing
