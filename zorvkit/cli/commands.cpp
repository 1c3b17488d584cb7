/*
 * Registers each subcommand on the given CLI11 app, which has to happen before the app parses.
 */
#include "zorvkit/cli/commands.hpp"

#include <CLI/CLI.hpp>

namespace zorvkit::cli {

void add_commands(CLI::App& app) {
  add_compress_command(app);
  add_grid_sizing_command(app);
  add_quickpack_command(app);
  add_suggest_command(app);
  add_template_command(app);
  add_tif2npy_command(app);
}

}  // namespace zorvkit::cli
