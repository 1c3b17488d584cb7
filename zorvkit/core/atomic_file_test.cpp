#include "zorvkit/core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, WritesReplaceTheTargetOnlyOnCommitAndFailuresSayWhy) {
  testing::TempDir dir;
  const fs::path target = dir / "blob";
  std::ofstream(target) << "old";
  {
    AtomicFile file(target);
    file.write("first, longer", "cannot write blob");
    file.write("new", "cannot write blob");  // the content is replaced, not appended
    EXPECT_EQ(testing::read_file(target), "old");
    file.commit();
  }
  EXPECT_EQ(testing::read_file(target), "new");

  // A full device: the reason is the system's, and the target stays.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  AtomicFile full(target);
  fs::remove(full.temp_path());
  fs::create_symlink("/dev/full", full.temp_path());
  testing::expect_error<OSError>([&] { full.write("bytes", "cannot write blob"); },
                                 "cannot write blob: No space left on device");
  EXPECT_EQ(testing::read_file(target), "new");

  AtomicFile gone(target);
  fs::remove(gone.temp_path());
  testing::expect_error<FileNotFoundError>([&] { gone.write("bytes", "cannot write blob"); },
                                           "cannot write blob: No such file or directory");
}

}  // namespace
}  // namespace zorvkit::core
