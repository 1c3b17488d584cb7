// The `zorvkit` command-line program.
#include <cstdio>
#include <exception>

#include "zorvkit/cli/app.hpp"

int main(int argc, char** argv) { return zorvkit::cli::run(argc, argv); }
