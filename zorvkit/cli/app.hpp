// The command-line front end: builds the command tree and translates errors
// once: exit status 0 on success, 1 with a one-line "error: ..." message on
// a failure, 2 on bad usage, 130 on interruption.
#pragma once

namespace CLI {
class App;
}

namespace zorvkit::cli {

int run(int argc, char** argv);

}  // namespace zorvkit::cli
