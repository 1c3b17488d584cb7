/*
 * Builds a writable argv behind a fixed program name and calls the command-line entry point while
 * both standard streams are captured.
 */
#include "testing/cli_run.hpp"

#include <iostream>

#include "testing/capture.hpp"
#include "zorvkit/cli/app.hpp"

namespace zorvkit::testing {

CliResult run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> storage{"zorvkit"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  // argv[argc] is null, as for a real main; argc does not count it.
  argv.push_back(nullptr);

  CaptureStream out(std::cout);
  CaptureStream err(std::cerr);
  CliResult result;
  result.exit_code = cli::run(static_cast<int>(storage.size()), argv.data());
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace zorvkit::testing
