// `zorvkit compress -c FILE`: trains a container strictly from a YAML
// configuration (as `zorvkit quickpack --save-config` writes it).
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/encoder/quickpack.hpp"

namespace zorvkit::cli {

void add_compress_command(CLI::App& app) {
  auto config = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand(
      "compress", "Compress an input as a YAML configuration describes it (see quickpack "
                  "--save-config)");
  sub->add_option("-c,--config", *config, "YAML configuration file")->required();
  sub->callback([config] {
    const std::string written = encoder::compress(std::filesystem::path(*config));
    std::cout << "Wrote " << written << "\n";
  });
}

}  // namespace zorvkit::cli
