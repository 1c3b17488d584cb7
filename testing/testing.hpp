// Test-support library: helpers and test doubles shared by package tests.
#pragma once

#include <filesystem>
#include <optional>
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

// Sets (or, with nullopt, unsets) an environment variable until the object
// goes out of scope, then restores what was there. Tests run one at a time
// in a process, so no other thread reads the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zorvkit::testing
