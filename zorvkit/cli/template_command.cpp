// `zorvkit template SENSOR PATH`: writes a starter YAML configuration for a
// known sensor.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/utils/sensor_templates.hpp"

namespace zorvkit::cli {
namespace {

// Option targets: CLI11 keeps references to these fields and fills them during parsing, after
// add_template_command has returned.
struct TemplateArgs {
  std::string sensor;
  std::string path;
};

// Joins the table's keys in table order, as "a, b, c"; the separator goes before each key but the
// first, so none trails.
std::string sensor_list() {
  std::string text;
  for (const utils::SensorEntry& entry : utils::SENSOR_CONFIGS) {
    if (!text.empty()) text += ", ";
    text += entry.key;
  }
  return text;
}

}  // namespace

void add_template_command(CLI::App& app) {
  auto args = std::make_shared<TemplateArgs>();
  CLI::App* sub = app.add_subcommand(
      "template", "Write a starter YAML configuration for a sensor to PATH (missing "
                  "directories are created, an existing file is replaced)");
  sub->add_option("SENSOR", args->sensor,
                  "sensor name: " + sensor_list() + " (other names take sentinel2's bands)")
      ->required();
  sub->add_option("PATH", args->path, "file to write")->required();
  // Capturing the shared_ptr by value keeps the fields alive until parsing writes them and this
  // callback reads them.
  sub->callback([args] { utils::generate_config_template(args->sensor, args->path); });
}

}  // namespace zorvkit::cli
