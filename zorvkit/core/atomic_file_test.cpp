#include "zorvkit/core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

// The one rule every clean-up matches temporaries by: exactly the names the
// writers make, of both levels, and nothing that merely looks alike.
TEST(AtomicFile, TemporaryNamesAreKnownByTheirTarget) {
  const struct {
    const char* name;
    const char* suffix;
    std::optional<std::string> target;
  } cases[] = {
      {".run.fingerprint.a1B2c3.tmp", ".tmp", "run.fingerprint"},
      {".t0000_y0000_x0001.zorvc.Zz09aA.tmp", ".tmp", "t0000_y0000_x0001.zorvc"},
      {".out.zorv.Ab3xYz.zorv", ".zorv", "out.zorv"},
      // The zip library's own temporary beside the one it fills.
      {".out.zorv.Ab3xYz.zorv.Q1w2E3", ".zorv", "out.zorv"},
      {".out.zorv.Ab3xYz.zorv.Q1w2E3.R4t5Y6", ".zorv", std::nullopt},
      {".out.zorv.Ab3xYz.zorv.bak", ".zorv", std::nullopt},
      {".out.zorv.Ab3xY.zorv", ".zorv", std::nullopt},
      {".out.zorv.Ab3xYzz.zorv", ".zorv", std::nullopt},
      {".out.zorv.Ab-xYz.zorv", ".zorv", std::nullopt},
      {"out.zorv.Ab3xYz.zorv", ".zorv", std::nullopt},
      {".out.zorv.Ab3xYz.tmp", ".zorv", std::nullopt},
      {"..Ab3xYz.tmp", ".tmp", std::nullopt},
      {".run.fingerprint.a1B2c3.tmp", ".zorv", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atomic_temp_target(c.name, c.suffix), c.target) << c.name;
  }

  // The names the writer really makes.
  testing::TempDir dir;
  for (const char* suffix : {".tmp", ".zorv"}) {
    const AtomicFile file(dir / "out.zorv", suffix);
    EXPECT_EQ(atomic_temp_target(file.temp_path().filename().string(), suffix), "out.zorv")
        << file.temp_path();
  }
}

}  // namespace
}  // namespace zorvkit::core
