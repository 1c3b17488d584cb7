// Runs the command-line front end in-process, as the program would with
// `args` after the program name, capturing std::cout and std::cerr.
// One thread at a time (the standard streams are swapped).
#pragma once

#include <string>
#include <vector>

namespace zorvkit::testing {

struct CliResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

CliResult run_cli(const std::vector<std::string>& args);

}  // namespace zorvkit::testing
