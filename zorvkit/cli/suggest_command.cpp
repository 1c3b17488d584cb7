// `zorvkit suggest W H T`: the hash-grid configuration suggested for a cube
// of W x H pixels and T frames, with its reasoning.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/utils/grid_sizing.hpp"

namespace zorvkit::cli {
namespace {

struct SuggestArgs {
  std::string width, height, frames;
  std::string base = "256";
  std::string levels = "8";
  std::string ratio = "0.5";
  std::string gpu_gb = "24";
};

// Arguments stay text until the callback so that "40" and "39.9" keep their
// kind; the check makes a non-number a usage error.
const CLI::Validator& parses_as_number() {
  static const CLI::Validator check(
      [](std::string& text) -> std::string {
        try {
          utils::Number::parse(text);
          return {};
        } catch (const core::ValueError& e) {
          return e.what();
        }
      },
      "");
  return check;
}

}  // namespace

void add_suggest_command(CLI::App& app) {
  auto args = std::make_shared<SuggestArgs>();
  CLI::App* sub = app.add_subcommand(
      "suggest",
      "Suggest the multiresolution hierarchy and hash-table sizes for a cube of W x H pixels "
      "and T frames, and print the reasoning");
  // The help names the counts INT, as it does every integer option.
  const struct {
    const char* name;
    std::string* value;
    const char* type;
    const char* help;
  } numbers[] = {
      {"W", &args->width, "INT", "width in pixels"},
      {"H", &args->height, "INT", "height in pixels"},
      {"T", &args->frames, "INT", "number of frames"},
      {"--base", &args->base, "INT", "cells per side of the coarsest level"},
      {"--levels", &args->levels, "INT", "number of levels"},
      {"--ratio", &args->ratio, "NUMBER", "expected fraction of valid (not nodata) pixels"},
      {"--gpu-gb", &args->gpu_gb, "NUMBER", "GPU memory in GB (caps the spatial table)"},
  };
  for (const auto& n : numbers) {
    CLI::Option* option =
        sub->add_option(n.name, *n.value, n.help)->type_name(n.type)->check(parses_as_number());
    // Positionals are required; options show their defaults.
    if (n.name[0] == '-') {
      option->capture_default_str();
    } else {
      option->required();
    }
  }
  sub->callback([args] {
    using utils::Number;
    // Every argument is checked before the report starts, so that a bad one
    // gives one error line and no half report; a value out of its range is
    // bad usage, as a malformed one is.
    const struct {
      const char* name;
      const std::string& text;
    } at_least_one[] = {{"W", args->width},       {"H", args->height},
                        {"T", args->frames},      {"--base", args->base},
                        {"--levels", args->levels}};
    // Sizes and counts are whole: 1.5 is refused, not truncated to 1, and
    // 1e30 is no count at all.
    for (const auto& a : at_least_one) option_integer(a.name, a.text, {.low = 1});
    const double ratio = Number::parse(args->ratio).to_double();
    if (!(ratio > 0.0 && ratio <= 1.0)) {
      throw CLI::ValidationError("--ratio must be in (0, 1], got " + args->ratio);
    }
    if (!(Number::parse(args->gpu_gb).to_double() > 0.0)) {
      throw CLI::ValidationError("--gpu-gb must be positive, got " + args->gpu_gb);
    }
    utils::suggest_zvc_config(Number::parse(args->width), Number::parse(args->height),
                              Number::parse(args->frames), Number::parse(args->base),
                              Number::parse(args->levels), Number::parse(args->ratio).to_double(),
                              Number::parse(args->gpu_gb));
  });
}

}  // namespace zorvkit::cli
