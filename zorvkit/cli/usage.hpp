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

#include <optional>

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
// still look like an option when written `--output=--x`.
void refuse_options_as_values(const CLI::App& app, int argc, const char* const* argv);

// The exit status of a parse error, after printing it as `app` does: 0 for
// --help and --version, kExitUsage for every other error.
int usage_status(const CLI::App& app, const CLI::Error& error);

// Parses `argv` into `app` (refuse_options_as_values first). Returns the
// status to exit with when the program should stop here (help, version, bad
// usage), or nullopt when it should go on.
std::optional<int> parse_arguments(CLI::App& app, int argc, const char* const* argv);

// Value checks of options: the number is positive and finite; the integer
// is at least `low`. Their refusals name the option ("--gpu-mem-gb: must be
// a positive number, got 0").
const CLI::Validator& positive_number_check();
CLI::Validator at_least_check(long long low);

}  // namespace zorvkit::cli
