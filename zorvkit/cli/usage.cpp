#include "zorvkit/cli/usage.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/integer_text.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"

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
  // Uses of each option that takes one to a few values (--block-size N or
  // ROWS COLS), in order of first use: the parser refuses a second use of
  // a one-value option, but would join two uses of these into one value.
  std::vector<std::pair<const CLI::Option*, std::size_t>> uses;
  const auto count_use = [&](const CLI::Option* option) {
    const int most = option->get_items_expected_max();
    if (most < 2 || most >= CLI::detail::expected_max_vector_size ||
        option->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw) {
      return;
    }
    const auto seen = std::find_if(uses.begin(), uses.end(), [&](const auto& u) { return u.first == option; });
    if (seen == uses.end()) {
      uses.emplace_back(option, 1);
    } else {
      ++seen->second;
    }
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view token = argv[i];
    if (token == "--") break;  // the rest are positionals
    if (command == &app) {
      if (const CLI::App* sub = named_subcommand(app, token)) {
        command = sub;
        continue;
      }
    }
    if (const CLI::Option* named = named_option(*command, token)) count_use(named);
    if (const auto eq = token.find('='); eq != std::string_view::npos) {
      // Left to the parser, "--name=" with nothing after it would take the
      // next word as its value (`--xy-tile-size= 12`, or `--opt=$N` with N
      // unset followed by anything).
      const CLI::Option* option = token.starts_with("--") && eq + 1 == token.size()
                                      ? named_option(*command, token)
                                      : nullptr;
      if (option == nullptr) continue;
      const std::string name(token.substr(0, eq));
      throw CLI::ArgumentMismatch(option->get_items_expected_max() == 0
                                      ? name + " got an empty value"
                                      : name + " needs a value, got an empty one");
    }
    const CLI::Option* option = named_option(*command, token);
    if (option == nullptr || option->get_items_expected_min() == 0) continue;
    if (i + 1 < argc && named_option(*command, argv[i + 1]) != nullptr) {
      throw CLI::ArgumentMismatch(std::string(token) + " needs a value");
    }
  }
  for (const auto& [option, count] : uses) {
    // The parser's own refusal of a second use, as it words it for a
    // one-value option.
    if (count > 1) throw CLI::ArgumentMismatch::AtMost(option->get_name(), 1, count);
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

namespace {

std::string integer_accepts(const IntegerRange& r) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (r.high == kMax) {
    if (r.low == kMin) return "an integer";
    if (r.low == 1) return "a positive integer";
    return "an integer of at least " + std::to_string(r.low);
  }
  if (r.low == kMin) return "an integer of at most " + std::to_string(r.high);
  return "an integer from " + std::to_string(r.low) + " to " + std::to_string(r.high);
}

std::string number_accepts(const NumberRange& r) {
  if (!r.low) return "a finite number";
  if (*r.low == 0) return r.low_open ? "a positive number" : "a finite number of at least 0";
  return std::string(r.low_open ? "a finite number above " : "a finite number of at least ") +
         core::format_general(*r.low);
}

// The rule's refusal as CLI11 prints a validator's: its text after the
// option's name.
std::string refusal(const std::string& accepts, std::string_view text) {
  return "must be " + accepts + ", got " + std::string(text);
}

// The toolkit's one integer reading (core::read_decimal_integer); nullopt
// for any other text and for a value past 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  return core::read_decimal_integer(text).value;
}

std::optional<double> parse_real(std::string_view text) {
  try {
    return core::to_float(core::Json(std::string(text)));
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> integer_fault(const IntegerRange& range, std::string_view text) {
  const std::optional<std::int64_t> value = parse_integer(text);
  if (!value || *value < range.low || *value > range.high) {
    return refusal(integer_accepts(range), text);
  }
  return std::nullopt;
}

std::optional<std::string> number_fault(const NumberRange& range, std::string_view text) {
  const std::optional<double> value = parse_real(text);
  bool ok = value && std::isfinite(*value);
  if (ok && range.low) ok = range.low_open ? *value > *range.low : *value >= *range.low;
  if (!ok) return refusal(number_accepts(range), text);
  return std::nullopt;
}

// The value's text in a form CLI11's own conversion reads back as this
// very value: plain decimal digits for an integer (CLI11 would read "010"
// as octal), the exact hexadecimal form for a real number (CLI11 reads
// decimal text in long double and rounds it again to double).
std::string canonical_integer(std::int64_t value) { return std::to_string(value); }

std::string canonical_number(double value) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%a", value);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

std::int64_t option_integer(std::string_view name, std::string_view text, IntegerRange range) {
  if (const auto fault = integer_fault(range, text)) {
    throw CLI::ValidationError(std::string(name) + " " + *fault);
  }
  return *parse_integer(text);
}

double option_number(std::string_view name, std::string_view text, NumberRange range) {
  if (const auto fault = number_fault(range, text)) {
    throw CLI::ValidationError(std::string(name) + " " + *fault);
  }
  return *parse_real(text);
}

CLI::Validator integer_check(IntegerRange range) {
  return CLI::Validator(
      [range](std::string& text) {
        if (auto fault = integer_fault(range, text)) return *fault;
        text = canonical_integer(*parse_integer(text));
        return std::string();
      },
      "INTEGER");
}

CLI::Validator number_check(NumberRange range) {
  return CLI::Validator(
      [range](std::string& text) {
        if (auto fault = number_fault(range, text)) return *fault;
        text = canonical_number(*parse_real(text));
        return std::string();
      },
      "NUMBER");
}

const CLI::Validator& positive_number_check() {
  static const CLI::Validator check = number_check({.low = 0.0, .low_open = true});
  return check;
}

CLI::Validator at_least_check(long long low) { return integer_check({.low = low}); }

std::optional<int> check_environment(std::initializer_list<core::EnvScope> scopes) {
  try {
    core::check_environment(scopes);
  } catch (const core::SettingError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace zorvkit::cli
