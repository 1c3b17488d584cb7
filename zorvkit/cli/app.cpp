#include "zorvkit/cli/app.hpp"

#include <exception>
#include <iostream>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::cli {

int run(int argc, char** argv) {
  CLI::App app{"zorvkit: neural-field compression of geospatial raster time series", "zorvkit"};
  app.set_version_flag("--version", std::string("zorvkit ") + ZORV_VERSION);
  app.require_subcommand(0, 1);
  add_commands(app);
  set_usage_messages(app);
  // Every environment setting a command may read is checked once the
  // command line is understood and before any command starts, so that a
  // dry run refuses what the run would (help and version come first).
  app.parse_complete_callback([] { core::check_environment({core::EnvScope::kTraining}); });

  // Subcommands do their work in CLI11 callbacks, so their errors surface
  // from parse() and are translated here, once.
  try {
    refuse_options_as_values(app, argc, argv);
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) {
      // No command is bad usage: the help says which there are.
      std::cerr << app.help();
      return kExitUsage;
    }
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    return usage_status(app, e);
  } catch (const core::Interrupted&) {
    std::cerr << "interrupted\n";
    return 130;
  } catch (const core::SettingError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    std::cerr << "error: out of memory\n";
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace zorvkit::cli
