// The server program run as a child process, for the tests of the program
// itself: its start line, its life under process limits and its stop on
// SIGTERM.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_program.hpp"

namespace zorvkit::server::test {

// The program with `args`, in this process's environment (and under
// `limit` when one is given), its standard output and error going to
// `out`; killed when the test ends before it is reaped.
class ChildServer : public testing::ChildProgram {
 public:
  ChildServer(const std::filesystem::path& out, std::vector<std::string> args,
              std::optional<testing::ChildLimit> limit = std::nullopt)
      : ChildProgram(ZORV_SERVER_EXE, std::move(args), out, testing::environment(), limit) {}
};

}  // namespace zorvkit::server::test
