#include "zorvkit/cli/app.hpp"

#include <exception>
#include <iostream>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::cli {

int run(int argc, char** argv) {
  CLI::App app{"zorvkit: neural-field compression of geospatial raster time series", "zorvkit"};
  app.set_version_flag("--version", std::string("zorvkit ") + ZORV_VERSION);
  app.require_subcommand(0, 1);
  add_commands(app);

  // Subcommands do their work in CLI11 callbacks, so their errors surface
  // from parse() and are translated here, once.
  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const core::Interrupted&) {
    std::cerr << "interrupted\n";
    return 130;
  } catch (const std::bad_alloc&) {
    std::cerr << "error: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zorvkit::cli
