#include "zorvkit/core/atomic_file.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// A writer killed while it writes leaves its temporary unlocked (the kernel
// drops the lock with the process), and the next write of the same target
// removes it. The clean-up takes exactly such files: a temporary a live
// writer holds, a link or a folder named like one, and the temporaries of
// other targets or suffixes stay.
TEST(AtomicFile, TheNextWriteRemovesWhatAKilledWriterLeft) {
  testing::TempDir dir;
  const fs::path target = dir / "c.yaml";
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFile file(target);
    file.write("train:\n  epochs: 3\n", "cannot write");
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = entries();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(atomic_temp_target(left.front(), AtomicFile::kTempSuffix), "c.yaml");

  const fs::path outside = dir / "outside";
  std::ofstream(outside) << "keep";
  const std::vector<std::string> kept_names = {
      ".c.yaml.Ab3xY.tmp",         // not the writer's name
      ".c.yaml.Ab3xYz.zorv",       // another suffix
      ".d.yaml.Ab3xYz.tmp",        // another target
      ".c.yaml.Ln4kQw.tmp",        // a link
      ".c.yaml.Dr5fGh.tmp",        // a folder
  };
  std::ofstream(dir / kept_names[0]);
  std::ofstream(dir / kept_names[1]);
  std::ofstream(dir / kept_names[2]);
  fs::create_symlink(outside, dir / kept_names[3]);
  fs::create_directory(dir / kept_names[4]);
  std::ofstream(dir / ".c.yaml.Pl6nTd.tmp") << "planted as a kill leaves it";
  const AtomicFile live(target);

  write_file_atomically(target, "train:\n  epochs: 4\n");
  EXPECT_EQ(testing::read_file(target), "train:\n  epochs: 4\n");
  std::vector<std::string> expected = kept_names;
  expected.push_back("c.yaml");
  expected.push_back("outside");
  expected.push_back(live.temp_path().filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(testing::read_file(outside), "keep");
}

}  // namespace
}  // namespace zorvkit::core
