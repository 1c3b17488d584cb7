#include "zorvkit/viewer/program.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

int run_viewer_program(int argc, char** argv,
                       const std::function<void(ZORVInteractiveViewer&)>& started) {
  CLI::App app{"zorvkit-viewer: the desktop viewer of .zorv containers", "zorvkit-viewer"};
  app.set_version_flag("--version", std::string("zorvkit-viewer ") + ZORV_VERSION);
  std::string file;
  app.add_option("FILE", file, "a .zorv container to open at start");
  if (const auto status = cli::parse_arguments(app, argc, argv)) return *status;
  if (const auto status = cli::check_environment({core::EnvScope::kViewer})) return *status;

  // Before GDAL is first used by anything the viewer opens.
  apply_gdal_data_rule(installation_prefix());

  std::optional<ZORVInteractiveViewer> viewer;
  try {
    viewer.emplace();
  } catch (const core::SettingError& e) {
    // A ZORVKIT_VIEWER_ variable it does not understand: bad usage.
    std::cerr << "error: " << e.what() << "\n";
    return cli::kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return cli::kExitFailure;
  }
  viewer->root.update();
  // Opening reports its own failure in an "Error" box; the viewer stays.
  if (!file.empty()) viewer->load_model(file);
  if (started) started(*viewer);
  viewer->run();
  return cli::kExitSuccess;
}

}  // namespace zorvkit::viewer
