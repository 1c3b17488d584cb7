// Command-line usage, one way in every program of the toolkit (`zorvkit`,
// `zorvkit-server`, `zorvkit-viewer`, the examples): exit status 0 on
// success, 1 on a failure at work, 2 on bad usage (an unknown option, a
// missing or malformed value, a value out of its range, an environment
// setting that is not understood), each bad usage reported as one
// "error: ..." line naming the option or variable. CLI11's own exit codes
// (104, 105, 106, 109, ...) never reach the shell.
//
// Thread contract: functions only read the CLI11 apps they are given; one
// thread at a time per app.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "zorvkit/core/env.hpp"

namespace CLI {
class App;
class Error;
class Validator;
}  // namespace CLI

namespace zorvkit::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Makes `app` print its parse errors as one "error: ..." line.
void set_usage_messages(CLI::App& app);

// Throws CLI::ArgumentMismatch "-o needs a value" when an option that takes
// a value is followed by another option of its command (or by its command's
// help flag): left to the parser, `-o --dry-run` would name a file
// "--dry-run" and start the run the user meant to only plan. A value may
// still look like an option when written `--output=--x`. An option named
// with an empty value, "--name=" (`--opt=$N` with N unset), is refused the
// same way, "--name needs a value, got an empty one" ("--name got an empty
// value" for a switch), where the parser would take the next word. An
// option that takes one to a few values in one use (`--block-size N` or
// `--block-size ROWS COLS`) and is named twice is refused as the parser
// refuses a second use of a one-value option, "--name: At Most 1 required
// but received 2": the parser would join the two uses into one value.
void refuse_options_as_values(const CLI::App& app, int argc, const char* const* argv);

// The exit status of a parse error, after printing it as `app` does: 0 for
// --help and --version, kExitUsage for every other error.
int usage_status(const CLI::App& app, const CLI::Error& error);

// Parses `argv` into `app` (refuse_options_as_values first). Returns the
// status to exit with when the program should stop here (help, version, bad
// usage), or nullopt when it should go on.
std::optional<int> parse_arguments(CLI::App& app, int argc, const char* const* argv);

// The one reader of number options, for every program: an integer is read
// by core::read_decimal_integer (decimal digits, an optional sign; a
// leading zero is decimal, so "010" is 10; "0x10", "1_000", "1.5" and "1e3"
// are no integers, and a value past 64 bits is refused, never wrapped),
// then held to [low, high]; a real number is read once by core::to_float
// and must be finite and, with a lower bound, above it (`low_open`) or at
// least it. NaN and infinities never pass.
// Refusals are CLI::ValidationError "NAME must be <what it accepts>, got
// TEXT" ("--epochs must be a positive integer, got 0").
struct IntegerRange {
  std::int64_t low = std::numeric_limits<std::int64_t>::min();
  std::int64_t high = std::numeric_limits<std::int64_t>::max();
};
struct NumberRange {
  std::optional<double> low;  // none: any finite number
  bool low_open = false;
};
std::int64_t option_integer(std::string_view name, std::string_view text, IntegerRange range);
double option_number(std::string_view name, std::string_view text, NumberRange range);

// The same rules for CLI11, given to Option::transform (not check): each
// judges an option's text before CLI11 converts it, then replaces it by the
// value's own text (plain decimal digits; a real number's exact
// hexadecimal form), so that CLI11's conversion, which would read "010" as
// octal and round a real number twice, yields the value read here. CLI11
// prefixes the option's name to a refusal ("--gpu-mem-gb: must be a
// positive number, got 0"). An integer check of an `int` field should give
// the type's range, so that a value past it is refused instead of wrapped.
CLI::Validator integer_check(IntegerRange range = {});
CLI::Validator number_check(NumberRange range = {});
// A positive finite number; an integer of at least `low`.
const CLI::Validator& positive_number_check();
CLI::Validator at_least_check(long long low);

// Checks the environment settings of `scopes` (core::check_environment);
// a bad one is printed as one "error: ..." line and gives kExitUsage, so
// that a program refuses it before it reads anything.
std::optional<int> check_environment(std::initializer_list<core::EnvScope> scopes);

}  // namespace zorvkit::cli
