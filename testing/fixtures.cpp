/*
 * Runs a child program to its end and returns its exit status and output. run_program sends the
 * two output streams to separate files and reads them only after the child has ended, so a child
 * that writes a lot to both cannot block on a full pipe. make_fixture runs the fixtures program
 * this way and turns a non-zero status into an exception.
 */
#include "testing/fixtures.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "testing/testing.hpp"

extern char** environ;

namespace zorvkit::testing {

std::filesystem::path fixtures_program() { return ZORV_FIXTURES_EXE; }

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  TempDir scratch;
  const auto out_path = scratch / "stdout";
  const auto err_path = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The path is used as given, without a PATH search. Failure comes back as the returned error
  // number, not through errno, hence strerror(rc).
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  int status = 0;
  // A signal handled by this process can interrupt the wait; the child still has to be reaped, so
  // EINTR tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProgramResult result;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string make_fixture(const std::vector<std::string>& args) {
  ProgramResult result = run_program(fixtures_program(), args);
  if (result.exit_code != 0) throw std::runtime_error("zorvkit-fixtures failed: " + result.err);
  return std::move(result.out);
}

}  // namespace zorvkit::testing
