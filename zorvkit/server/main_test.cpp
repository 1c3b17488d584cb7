// The server program's command line: bad usage and failures to start end
// the program at once with its status and one "error: " line naming the
// flag or what failed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

  const testing::ScopedEnv keys("ZORVKIT_API_KEYS_FILE", (dir / "no-keys").string());
  const auto unreadable = testing::run_program(ZORV_SERVER_EXE, {"--port", "0"});
  EXPECT_EQ(unreadable.exit_code, 2);
  expect_one_error_line(unreadable, "ZORVKIT_API_KEYS_FILE");
  EXPECT_NE(unreadable.err.find("ZORVKIT_API_KEYS_FILE"), std::string::npos) << unreadable.err;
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

}  // namespace
}  // namespace zorvkit::server
