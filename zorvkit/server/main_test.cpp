// The server program's command line: bad usage and failures to start end
// the program at once with its status and one "error: " line naming the
// flag or what failed.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"
#include "testing/testing.hpp"

namespace zorvkit::server {
namespace {

namespace fs = std::filesystem;

void expect_one_error_line(const testing::ProgramResult& r, const std::string& shown) {
  EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << shown << "\n" << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST(ServerProgram, BadUsageExitsTwoNamingTheFlag) {
  testing::TempDir dir;
  const std::string file = (dir / "a.txt").string();
  std::ofstream(file) << "x";
  const struct {
    std::vector<std::string> args;
    const char* names;  // a text the error line holds
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--port", "abc"}, "--port"},
      {{"--port"}, "--port"},
      {{"--port", "--threads", "2"}, "error: --port needs a value"},
      {{"--port", "70000"}, "error: --port must be <= 65535"},
      {{"--threads", "0"}, "error: --threads must be >= 1"},
      {{"--threads", "1025"}, "error: --threads must be <= 1024"},
      {{"--answer-budget-bytes", "1"}, "error: --answer-budget-bytes must be 0 or >= 262144"},
      {{"--rate-limit-window-seconds", "9223372035"},
       "error: --rate-limit-window-seconds must be <= 1000000000"},
      {{"--header-timeout", "0"}, "error: --header-timeout must be > 0 and <= 86400"},
      {{"--keep-alive-timeout", "nan"}, "--keep-alive-timeout"},
      {{"--allowed-root", (dir / "missing").string()}, "--allowed-root"},
      {{"--allowed-root", file}, "--allowed-root"},
      {{"--host", "0.0.0.0"}, "without API keys"},
  };
  for (const auto& c : cases) {
    const auto r = testing::run_program(ZORV_SERVER_EXE, c.args);
    const std::string shown = c.args.front() + " " + c.args.back();
    EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
    expect_one_error_line(r, shown);
    EXPECT_NE(r.err.find(c.names), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }

}

// A key setting that is set must give keys: a keys file that is missing, a
// folder, unreadable, empty or blank is bad usage naming the setting, never
// an API that opens without keys. A good file is taken (the run then stops
// at the next bad setting, which is all the error names).
TEST(ServerProgram, KeySettingsGiveKeysOrARefusal) {
  testing::TempDir dir;
  const fs::path folder = dir / "keys.d";
  fs::create_directories(folder);
  std::ofstream(dir / "empty");
  std::ofstream(dir / "blank") << "\n  \n\t\n";
  std::ofstream(dir / "good") << "\n first-key \nsecond-key\n";
  const fs::path locked = dir / "locked";
  std::ofstream(locked) << "key\n";
  fs::permissions(locked, fs::perms::none);
  const std::string q = "ZORVKIT_API_KEYS_FILE '" + dir.path().string();
  const struct {
    const char* variable;
    std::string value;
    std::string err;  // "": the keys are taken
  } cases[] = {
      {"ZORVKIT_API_KEYS_FILE", (dir / "missing").string(),
       "error: cannot read " + q + "/missing': No such file or directory\n"},
      {"ZORVKIT_API_KEYS_FILE", folder.string(),
       "error: " + q + "/keys.d' is not a regular file (it is a folder)\n"},
      {"ZORVKIT_API_KEYS_FILE", "/dev/null", "error: ZORVKIT_API_KEYS_FILE '/dev/null' is not a regular file\n"},
      {"ZORVKIT_API_KEYS_FILE", (dir / "empty").string(),
       "error: " + q + "/empty' holds no key (one key a line)\n"},
      {"ZORVKIT_API_KEYS_FILE", (dir / "blank").string(),
       "error: " + q + "/blank' holds no key (one key a line)\n"},
      {"ZORVKIT_API_KEYS_FILE", locked.string(),
       "error: cannot read " + q + "/locked': Permission denied\n"},
      {"ZORVKIT_API_KEYS", " , ",
       "error: ZORVKIT_API_KEYS holds no key (keys are separated by commas); unset it to serve "
       "without keys\n"},
      {"ZORVKIT_API_KEYS_FILE", (dir / "good").string(), ""},
      {"ZORVKIT_API_KEYS", "a-key", ""},
  };
  // Root reads a file whatever its mode.
  const bool locked_readable = ::access(locked.c_str(), R_OK) == 0;
  for (const auto& c : cases) {
    if (c.value == locked.string() && locked_readable) continue;
    const testing::ScopedEnv list("ZORVKIT_API_KEYS", std::nullopt);
    const testing::ScopedEnv file("ZORVKIT_API_KEYS_FILE", std::nullopt);
    const testing::ScopedEnv keys(c.variable, c.value);
    // Keys are read before the settings are judged: with keys taken, the
    // non-loopback host is admitted and only --threads is left to refuse.
    const auto r = testing::run_program(ZORV_SERVER_EXE, {"--host", "0.0.0.0", "--threads", "0"});
    EXPECT_EQ(r.exit_code, 2) << c.value << "\n" << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "error: --threads must be >= 1\n" : c.err) << c.value;
    EXPECT_EQ(r.out, "") << c.value;
  }
}

// A --host that names no address says so, naming the option, whether keys
// are set or not (not "without API keys"). The name is refused by the
// resolver itself, so no query leaves the machine.
TEST(ServerProgram, UnresolvableHostNamesTheOption) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("k")}) {
    const testing::ScopedEnv keys("ZORVKIT_API_KEYS", key);
    const testing::ScopedEnv file("ZORVKIT_API_KEYS_FILE", std::nullopt);
    const auto r = testing::run_program(ZORV_SERVER_EXE, {"--host", "no such host!"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    expect_one_error_line(r, "--host");
    EXPECT_EQ(r.err.rfind("error: --host 'no such host!' names no address: ", 0), 0U) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A port another program listens on fails the start (status 1), saying so.
TEST(ServerProgram, PortInUseSaysSo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const auto r = testing::run_program(ZORV_SERVER_EXE, {"--port", port});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot listen on 127.0.0.1:" + port + ": address already in use\n");
}

// Threads the process cannot start fail the start before the line that
// says the server listens: one "error: " line and status 1, never a
// signal. A stack limit past the address space leaves no room for any new
// thread's stack (a thread's default stack is the limit), so the first
// worker fails whatever the count.
TEST(ServerProgram, ThreadsThatCannotStartFailTheStart) {
  constexpr rlim_t kPastAddressSpace = rlim_t{1} << 48;  // 256 TiB
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kPastAddressSpace) {
    GTEST_SKIP() << "the hard stack limit is too low to make thread starts fail";
  }
  // A BLAS library the program links starts threads of its own when it is
  // loaded, unless it is to use one.
  const testing::ScopedEnv blas("OPENBLAS_NUM_THREADS", "1");
  rlimit huge = saved;
  huge.rlim_cur = kPastAddressSpace;
  // This process's own thread stacks were sized at its start; the child
  // inherits the limit.
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &huge), 0);
  const auto r = testing::run_program(ZORV_SERVER_EXE, {"--port", "0", "--threads", "1024"});
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "error: cannot start 1024 worker threads: Resource temporarily unavailable\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zorvkit::server
