// The command-line front end: builds the command tree and translates errors
// once: exit status 0 on success, 1 with a one-line "error: ..." message on
// a failure, 2 with one such line on bad usage (cli/usage.hpp; no command
// at all prints the help and is bad usage too), 130 on interruption.
#pragma once

namespace CLI {
class App;
}

namespace zorvkit::cli {

int run(int argc, char** argv);

}  // namespace zorvkit::cli
