// The program zorvkit-viewer [FILE]: the viewer with its own window, FILE
// opened as "Open Model..." opens a chosen file, then the main loop.
#pragma once

#include <functional>

namespace zorvkit::viewer {

class ZORVInteractiveViewer;

// Runs the program with its arguments. Exit status: 0 when the window
// closes or "Exit" ends the loop; 1 after "error: <message>" on standard
// error when the viewer cannot be built (no display); CLI11's status for
// --help, --version and bad arguments. `started` (tests) runs once the
// window is shown and FILE handled, before the main loop.
int run_viewer_program(int argc, char** argv,
                       const std::function<void(ZORVInteractiveViewer&)>& started = {});

}  // namespace zorvkit::viewer
