#include "zorvkit/cli/usage.hpp"

#include <cmath>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace zorvkit::cli {
namespace {

// The option `text` names in `command`: "--name" and "--name=value" both
// name "--name"; positionals and values never do.
const CLI::Option* named_option(const CLI::App& command, std::string_view text) {
  if (text.size() < 2 || text[0] != '-') return nullptr;
  const std::string name(text.substr(0, text.find('=')));
  return command.get_option_no_throw(name);
}

const CLI::App* named_subcommand(const CLI::App& app, std::string_view text) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(std::string(text))) return sub;
  }
  return nullptr;
}

}  // namespace

void set_usage_messages(CLI::App& app) {
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "error: " + std::string(e.what()) + "\n";
  });
}

void refuse_options_as_values(const CLI::App& app, int argc, const char* const* argv) {
  const CLI::App* command = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string_view token = argv[i];
    if (token == "--") return;  // the rest are positionals
    if (command == &app) {
      if (const CLI::App* sub = named_subcommand(app, token)) {
        command = sub;
        continue;
      }
    }
    if (token.find('=') != std::string_view::npos) continue;
    const CLI::Option* option = named_option(*command, token);
    if (option == nullptr || option->get_items_expected_min() == 0) continue;
    if (i + 1 < argc && named_option(*command, argv[i + 1]) != nullptr) {
      throw CLI::ArgumentMismatch(std::string(token) + " needs a value");
    }
  }
}

int usage_status(const CLI::App& app, const CLI::Error& error) {
  return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
}

std::optional<int> parse_arguments(CLI::App& app, int argc, const char* const* argv) {
  set_usage_messages(app);
  try {
    refuse_options_as_values(app, argc, argv);
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return usage_status(app, e);
  }
  return std::nullopt;
}

const CLI::Validator& positive_number_check() {
  static const CLI::Validator check(
      [](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value <= 0) {
          return "must be a positive number, got " + text;
        }
        return {};
      },
      "POSITIVE");
  return check;
}

CLI::Validator at_least_check(long long low) {
  return CLI::Validator(
      [low](std::string& text) -> std::string {
        long long value = 0;
        if (!CLI::detail::lexical_cast(text, value) || value < low) {
          return "must be at least " + std::to_string(low) + ", got " + text;
        }
        return {};
      },
      ">=" + std::to_string(low));
}

}  // namespace zorvkit::cli
