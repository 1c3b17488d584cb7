// Registration of the subcommands. Each subcommand lives in its own
// `<name>_command.cpp`, exposes one `add_<name>_command(CLI::App&)` declared
// here, and is listed once in commands.cpp. A subcommand does its work in
// its CLI11 callback and reports failure by throwing a core::Error.
#pragma once

namespace CLI {
class App;
}

namespace zorvkit::cli {

// Adds every subcommand to `app`.
void add_commands(CLI::App& app);

void add_compress_command(CLI::App& app);
void add_grid_sizing_command(CLI::App& app);
void add_quickpack_command(CLI::App& app);
void add_suggest_command(CLI::App& app);
void add_template_command(CLI::App& app);
void add_tif2npy_command(CLI::App& app);

}  // namespace zorvkit::cli
