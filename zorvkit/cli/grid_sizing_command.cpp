// `zorvkit grid-sizing`: prints the worked example of the temporal grid
// parameters.
#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/utils/grid_sizing.hpp"

namespace zorvkit::cli {

void add_grid_sizing_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "grid-sizing",
      "Print a worked example of temporal grid parameters (span of the finest level, "
      "normalised smoothness epsilon)");
  sub->callback([] { utils::print_grid_sizing_example(); });
}

}  // namespace zorvkit::cli
