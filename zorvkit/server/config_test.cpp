/*
 * Tests the settings checks of ServerConfig, the matching of API keys, and the path from a
 * client's file name to an open descriptor beneath an allowed root. The settings tests start from
 * a default config, which is itself valid, and change one field per row, so the expected message
 * can be traced to that field. The path tests build a real tree of files, links and FIFOs in a
 * temporary directory and compare inode numbers to learn which file was opened. The last test
 * first goes through validate_file_path and then calls the core open functions directly, since a
 * path check ahead of them would hide how they treat a hostile name.
 */
#include "zorvkit/server/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/open_watch.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/server/http_server.hpp"

namespace zorvkit::server {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  // std::ofstream makes no directories and reports a failed open only through its state, so
  // without this step the file would be missing and no error would show.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ApiKeySet, MatchesOnlyExactKeys) {
  ApiKeySet keys;
  keys.add("Secret-1");
  keys.add("");
  keys.add("other");
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.contains("Secret-1"));
  EXPECT_TRUE(keys.contains("other"));
  // Near misses of a stored key: another case, one character short, one character long and a
  // trailing space. A comparison by prefix, one blind to case or one that trims would accept one
  // of them.
  for (const char* wrong : {"secret-1", "Secret-", "Secret-12", "", "Secret-1 "}) {
    EXPECT_FALSE(keys.contains(wrong)) << wrong;
  }
}

TEST(ServerConfig, ValidateNamesTheSettingAndRefusesOpenHostsWithoutKeys) {
  // NaN compares false with everything, so a check written as "refuse when <= 0 or > 86400" would
  // let it through; its row holds the check to the positive form. 1e300 is the finite value far
  // past the bound.
  const struct {
    void (*change)(ServerConfig&);
    const char* message;
  } cases[] = {
      {[](ServerConfig& c) { c.rate_limit_requests = 0; }, "rate_limit_requests must be >= 1"},
      {[](ServerConfig& c) { c.rate_limit_window_seconds = 0; },
       "rate_limit_window_seconds must be >= 1"},
      {[](ServerConfig& c) { c.threads = 0; }, "threads must be >= 1"},
      {[](ServerConfig& c) { c.max_loaded_files = 0; }, "max_loaded_files must be >= 1"},
      {[](ServerConfig& c) { c.port = 70000; }, "port must be <= 65535"},
      {[](ServerConfig& c) { c.max_connections_per_client = 0; },
       "max_connections_per_client must be >= 1"},
      {[](ServerConfig& c) { c.max_requests_per_connection = 0; },
       "max_requests_per_connection must be >= 1"},
      {[](ServerConfig& c) { c.header_timeout_seconds = 0; },
       "header_timeout_seconds must be > 0 and <= 86400"},
      {[](ServerConfig& c) { c.keep_alive_timeout_seconds = std::nan(""); },
       "keep_alive_timeout_seconds must be > 0 and <= 86400"},
      {[](ServerConfig& c) { c.keep_alive_timeout_seconds = 1e300; },
       "keep_alive_timeout_seconds must be > 0 and <= 86400"},
      {[](ServerConfig& c) { c.host = "0.0.0.0"; },
       "refusing to serve on 0.0.0.0 without API keys; set ZORVKIT_API_KEYS or "
       "ZORVKIT_API_KEYS_FILE"},
  };
  // The baseline for the table: if the defaults were refused, each row could fail for a reason
  // other than its own change. A throw here fails the test.
  ServerConfig{}.validate();
  for (const auto& c : cases) {
    // A fresh config per row, as validate reports one message and a bad value left by an earlier
    // row could hide the one under test.
    ServerConfig config;
    c.change(config);
    try {
      config.validate();
      ADD_FAILURE() << c.message;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The server program names its flags, not the members behind them.
  const struct {
    void (*change)(ServerConfig&);
    const char* message;
  } flag_cases[] = {
      {[](ServerConfig& c) { c.header_timeout_seconds = 0; },
       "--header-timeout must be > 0 and <= 86400"},
      {[](ServerConfig& c) { c.rate_limit_window_seconds = 0; },
       "--rate-limit-window-seconds must be >= 1"},
      {[](ServerConfig& c) { c.port = 70000; }, "--port must be <= 65535"},
  };
  // A flag's name does not follow from its member's by swapping underscores for dashes:
  // header_timeout_seconds is reported as --header-timeout, while rate_limit_window_seconds keeps
  // its unit.
  for (const auto& c : flag_cases) {
    ServerConfig config;
    c.change(config);
    testing::expect_error<core::ValueError>(
        [&] { config.validate(ServerConfig::SettingNames::kFlags); }, c.message);
  }
  ServerConfig open;
  open.host = "0.0.0.0";
  open.api_keys.add("k");
  open.validate();
}

// The answer budget is 0 (sized to the machine) or holds one small
// answer's reservation: below it no route could be answered, not even the
// health check.
TEST(ServerConfig, AnswerBudgetIsZeroOrHoldsASmallAnswer) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  // The budget has no upper bound, so the largest 64-bit value passes too.
  for (const std::int64_t accepted : {std::int64_t{0}, kMinAnswerBudgetBytes,
                                      kMinAnswerBudgetBytes + 1, kTop}) {
    ServerConfig config;
    config.answer_budget_bytes = accepted;
    EXPECT_NO_THROW(config.validate()) << accepted;
  }
  // Zero is a special value and not the low end of a range: 1 and 1024 lie between it and the
  // minimum and are refused, as is 262143, one below the minimum the message states.
  for (const std::int64_t refused : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{1024},
                                     kMinAnswerBudgetBytes - 1}) {
    SCOPED_TRACE(refused);
    ServerConfig config;
    config.answer_budget_bytes = refused;
    testing::expect_error<core::ValueError>(
        [&] { config.validate(); }, "answer_budget_bytes must be 0 or >= 262144");
    testing::expect_error<core::ValueError>(
        [&] { config.validate(ServerConfig::SettingNames::kFlags); },
        "--answer-budget-bytes must be 0 or >= 262144");
  }
}

// An upper bound is a value the server still works at; one past it, and a
// value whose deadline the clock could not add (a window of 9223372035 s
// overflows now + window in nanoseconds), is refused naming the setting.
TEST(ServerConfig, UpperBoundsAdmitTheBoundAndRefuseWhatLiesPast) {
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 s. A window of 9223372035 s
  // fits by itself, but leaves under 1.86 s for the clock's own reading before the sum overflows.
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  const struct {
    void (*set)(ServerConfig&, std::int64_t);
    std::int64_t bound;
    // Values for port must fit an int, because its setter casts: kTop would become -1 there and
    // test the lower bound instead. Hence that row stops at 65536.
    std::vector<std::int64_t> past;
    const char* message;
  } cases[] = {
      {[](ServerConfig& c, std::int64_t v) { c.rate_limit_window_seconds = v; },
       kMaxRateLimitWindowSeconds, {kMaxRateLimitWindowSeconds + 1, 9223372035, kTop},
       "rate_limit_window_seconds must be <= 1000000000"},
      {[](ServerConfig& c, std::int64_t v) { c.threads = v; }, kMaxThreads,
       {kMaxThreads + 1, 2000, kTop}, "threads must be <= 1024"},
      {[](ServerConfig& c, std::int64_t v) { c.port = static_cast<int>(v); }, 65535, {65536},
       "port must be <= 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ServerConfig at;
    c.set(at, c.bound);
    EXPECT_NO_THROW(at.validate());
    for (const std::int64_t value : c.past) {
      ServerConfig past;
      c.set(past, value);
      testing::expect_error<core::ValueError>([&] { past.validate(); }, c.message);
    }
  }
}

TEST(ServerConfig, ValidateFilePathKeepsLoadsInsideTheRoots) {
  testing::TempDir dir;
  // The temporary directory may itself be reached through a link. Results are compared with fully
  // resolved paths, so the expected ones must be built from a resolved base.
  const fs::path data = fs::canonical(dir.path()) / "data";
  const fs::path second = fs::canonical(dir.path()) / "second";
  touch(data / "a.zorv");
  touch(data / "sub" / "B.ZORV");
  touch(data / "a.zip");
  touch(second / "rel" / "c.zorv");
  // data2 is a sibling of the root data whose name starts with the same letters; a test of
  // containment by plain text prefix would take it as inside.
  touch(dir / "data2" / "d.zorv");
  touch(dir / "outside.zorv");
  // A link is judged by where it ends: this one lies in the root but leaves it and is refused,
  // while inner_link.zorv stays inside and comes back as its target, a.zorv.
  fs::create_symlink(dir / "outside.zorv", data / "link.zorv");
  fs::create_symlink(data / "a.zorv", data / "inner_link.zorv");

  ServerConfig config;
  // A relative path is looked up beneath the roots. rel/c.zorv exists only in the second, so a
  // miss in the first must not end the search.
  config.allowed_roots = {data, second};
  const std::string outside = "File path is outside the allowed directories.";
  const struct {
    // A std::string and not a C string, because one row holds a NUL: built with length 8, it keeps
    // all of "a\0b.zorv", where a C string would end after "a".
    std::string path;
    std::string resolved;  // empty: refused
    std::string message;
  } cases[] = {
      {(data / "a.zorv").string(), (data / "a.zorv").string(), ""},
      {(data / "sub" / "B.ZORV").string(), (data / "sub" / "B.ZORV").string(), ""},
      {"rel/c.zorv", (second / "rel" / "c.zorv").string(), ""},
      {"sub/../a.zorv", (data / "a.zorv").string(), ""},
      {(data / "inner_link.zorv").string(), (data / "a.zorv").string(), ""},
      {(data / ".." / "outside.zorv").string(), "", outside},
      {"../outside.zorv", "", outside},
      {(data / "link.zorv").string(), "", outside},
      {(dir / "data2" / "d.zorv").string(), "", outside},
      {"/vsicurl/http://example.invalid/a.zorv", "", "GDAL virtual file systems are not allowed."},
      {(data / "a.zip").string(), "", "Only .zorv files can be loaded."},
      {std::string("a\0b.zorv", 8), "", "File path is empty, too long or contains a NUL byte."},
      {"", "", "File path is empty, too long or contains a NUL byte."},
      {std::string(5000, 'a'), "", "File path is empty, too long or contains a NUL byte."},
  };
  for (const auto& c : cases) {
    if (!c.resolved.empty()) {
      // The descriptor handed back is the file the path was judged by.
      const CheckedFile checked = config.validate_file_path(c.path);
      EXPECT_EQ(checked.path, fs::path(c.resolved)) << c.path;
      // fstat asks the open descriptor and stat walks the name, so equal inodes tie the two
      // together. Inode numbers are unique within one file system, which is enough for files of
      // one temporary directory.
      struct stat opened{}, named{};
      ASSERT_EQ(::fstat(checked.file->get(), &opened), 0);
      ASSERT_EQ(::stat(c.resolved.c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino) << c.path;
      continue;
    }
    // Malformed text, a wrong suffix and a place outside the roots share one exception type, so
    // the message is what tells them apart.
    try {
      config.validate_file_path(c.path);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const core::PermissionError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.path;
    }
  }
  // What names no regular file inside a root is not found, the text being
  // the path sent; a FIFO is not opened for reading, so nothing waits.
  ASSERT_EQ(::mkfifo((data / "pipe.zorv").c_str(), 0600), 0);
  fs::create_directories(data / "dir.zorv");
  // The names are sent relative, so an error text equal to the name also shows that the root's
  // location is not told to the client.
  for (const char* name : {"missing.zorv", "pipe.zorv", "dir.zorv"}) {
    try {
      config.validate_file_path(name);
      ADD_FAILURE() << name;
    } catch (const core::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), name);
    }
  }

  // The root "/" contains every absolute path, so containment cannot refuse this one; the check
  // for GDAL's virtual prefixes has to do it.
  ServerConfig root_only;
  root_only.allowed_roots = {"/"};
  EXPECT_THROW(root_only.validate_file_path("/vsicurl/http://example.invalid/a.zorv"),
               core::PermissionError);
  // No roots means no loading at all, even of a file that was accepted above.
  ServerConfig no_roots;
  try {
    no_roots.validate_file_path((data / "a.zorv").string());
    ADD_FAILURE();
  } catch (const core::PermissionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "File loading is disabled: no allowed directories are configured.");
  }
}

// Nothing outside the roots is opened, and no FIFO is opened for reading:
// a load's name is resolved beneath its root, and whatever is not a
// regular file is met as a path only, so a FIFO's writer waiting for a
// reader is never released. The second table is the state a name swapped
// for a link after the path check leaves for the open.
TEST(ServerConfig, ValidateFilePathOpensNothingOutsideItsRootNorAFifo) {
  testing::TempDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  const fs::path out = fs::canonical(dir.path()) / "out";
  touch(data / "a.zorv");
  fs::create_directories(data / "sub");
  fs::create_directories(out);
  ASSERT_EQ(::mkfifo((out / "pipe.zorv").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data / "pipe.zorv").c_str(), 0600), 0);
  // Absolute and relative links are both made, since a resolution held beneath a directory treats
  // them differently: an absolute target restarts at "/", a relative one is followed from where
  // the link lies.
  fs::create_symlink(out / "pipe.zorv", data / "out_pipe.zorv");
  fs::create_symlink("../out/pipe.zorv", data / "rel_out_pipe.zorv");
  fs::create_symlink(data / "pipe.zorv", data / "in_pipe.zorv");
  fs::create_symlink(data / "a.zorv", data / "inner_link.zorv");
  fs::create_symlink("a.zorv", data / "rel_inner_link.zorv");
  testing::OpenWatch watch_out(out / "pipe.zorv");
  testing::OpenWatch watch_in(data / "pipe.zorv");
  const auto expect_untouched = [&](const std::string& what) {
    EXPECT_FALSE(watch_out.opened()) << what;
    EXPECT_FALSE(watch_in.opened()) << what;
    EXPECT_FALSE(testing::fifo_has_reader(out / "pipe.zorv")) << what;
    EXPECT_FALSE(testing::fifo_has_reader(data / "pipe.zorv")) << what;
  };

  ServerConfig config;
  config.allowed_roots = {data};
  const struct {
    const char* path;
    // Where a link ends outranks what it ends at: in_pipe.zorv reaches a FIFO inside the root and
    // is not found, while out_pipe.zorv reaches one outside and is refused as outside.
    bool outside;  // refused as outside the roots, else as not found
  } loads[] = {
      {"pipe.zorv", false},
      {"in_pipe.zorv", false},
      {"out_pipe.zorv", true},
      {"rel_out_pipe.zorv", true},
  };
  for (const auto& c : loads) {
    if (c.outside) {
      testing::expect_error<core::PermissionError>(
          [&] { config.validate_file_path(c.path); },
          "File path is outside the allowed directories.");
    } else {
      testing::expect_error<core::FileNotFoundError>([&] { config.validate_file_path(c.path); },
                                                     c.path);
    }
    expect_untouched(c.path);
  }

  // Each row below that may be read leads to a.zorv, so one inode serves for the whole table.
  struct stat target{};
  ASSERT_EQ(::stat((data / "a.zorv").c_str(), &target), 0);
  const core::UniqueFd root = core::open_directory(data);
  ASSERT_TRUE(root);
  const struct {
    std::string name;
    bool read_beneath;  // opened for reading by the openat2 resolution
    // The walk is the stricter way: it also refuses ./sub/../a.zorv and the relative link, which
    // the other resolves because they stay beneath the root. A plain name such as a.zorv opens
    // either way.
    bool read_by_walk;  // ... by the component walk, which follows no link
  } opens[] = {
      {"a.zorv", true, true},
      {"./sub/../a.zorv", true, false},
      {"inner_link.zorv", false, false},  // an absolute link, even one inside
      {"rel_inner_link.zorv", true, false},
      {"out_pipe.zorv", false, false},
      {"rel_out_pipe.zorv", false, false},
      {"../out/pipe.zorv", false, false},
      {"in_pipe.zorv", false, false},
      {"pipe.zorv", false, false},
      {"sub", false, false},
      {(data / "a.zorv").string(), false, false},
  };
  for (const auto& c : opens) {
    for (const bool walk : {false, true}) {
      const std::string what = c.name + (walk ? " by walk" : " beneath");
      const core::UniqueFd found = walk ? core::open_path_beneath_by_walk(root.get(), c.name)
                                        : core::open_path_beneath(root.get(), c.name);
      // Opening takes two steps: the name is first found as a path, then reopened for reading if
      // it is a regular file. The table records the outcome of both, so a false may come from
      // either step.
      const core::UniqueFd read =
          found ? core::open_regular_for_reading(found.get()) : core::UniqueFd();
      EXPECT_EQ(static_cast<bool>(read), walk ? c.read_by_walk : c.read_beneath) << what;
      struct stat st{};
      if (read) {
        ASSERT_EQ(::fstat(read.get(), &st), 0);
        EXPECT_EQ(st.st_ino, target.st_ino) << what;
        // O_RDONLY is zero on Linux and cannot be tested as a bit, so the access mode is picked
        // out with O_ACCMODE and compared whole.
        EXPECT_EQ(::fcntl(read.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << what;
      }
      // Both descriptors are still in scope here, so a FIFO held open for reading by either would
      // still show a reader.
      expect_untouched(what);
    }
  }
}

}  // namespace
}  // namespace zorvkit::server
