#include "zorvkit/cli/commands.hpp"

#include <CLI/CLI.hpp>

namespace zorvkit::cli {

void add_commands(CLI::App& app) { (void)app; }

}  // namespace zorvkit::cli
