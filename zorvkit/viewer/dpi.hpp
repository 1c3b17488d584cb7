// Platform-specific high-DPI setup for the desktop viewer: DPI awareness of
// the process and the first size, position and Tk scaling of the viewer's
// own main window. No state, no settings, nothing printed.
//
// Thread contract: the GUI thread, before its main loop starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorvkit::viewer {

class TkInterp;

// The three awareness calls of a Windows process, each possibly absent or
// failing. An empty `set_awareness_context` means user32 does not export
// it; every other member throws when its library cannot be loaded or lacks
// the call. `set_awareness` returns the call's status (none: no result).
struct DpiAwarenessCalls {
  bool is_windows = false;
  std::function<void()> load_user32;
  std::function<void(std::intptr_t)> set_awareness_context;
  std::function<std::optional<int>(int)> set_awareness;
  std::function<void()> set_aware;
};

// Tries the calls in order, stopping at the first that succeeds: the
// awareness context -4 when it is offered (whatever it returns), else the
// awareness level 2 (success: status 0 or no result), else the plain
// awareness call. Does nothing off Windows. Never throws: an error of any
// step ends the attempts silently.
void enable_high_dpi(const DpiAwarenessCalls& calls) noexcept;
// This platform's calls: Debian only, so no call is made.
void enable_high_dpi() noexcept;

// The first size and place of the main window on a screen.
struct RootSizing {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t min_width = 0;
  std::int64_t min_height = 0;
  // "WxH+L+T".
  std::string geometry() const;
};

// 88 % of the width within 960..1800 and 82 % of the height within
// 640..1200, each at most the screen's; centred; minimum 960 x 640 capped
// by the screen.
RootSizing root_sizing(std::int64_t screen_width, std::int64_t screen_height);

// What configure_root needs of a main window.
class RootWindow {
 public:
  virtual ~RootWindow() = default;
  // Pixels in one inch ("winfo fpixels . 1i").
  virtual double pixels_per_inch() = 0;
  virtual void set_scaling(double pixels_per_point) = 0;
  virtual std::int64_t screen_width() = 0;
  virtual std::int64_t screen_height() = 0;
  virtual void set_geometry(const std::string& geometry) = 0;
  virtual void set_minsize(std::int64_t width, std::int64_t height) = 0;
};

// Tk scaling = pixels per inch / 72 (an error there keeps the scaling and
// goes unreported), then the geometry and minimum size of root_sizing.
// Errors of the sizing steps reach the caller.
void configure_root(RootWindow& root);
// The same on the Tk window `path` of `tk`.
void configure_root(TkInterp& tk, const std::string& path = ".");

}  // namespace zorvkit::viewer
