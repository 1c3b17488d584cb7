/*
 * Requests DPI awareness on Windows, and scales, sizes and centres a Tk root window to suit its
 * screen. The awareness calls arrive in a DpiAwarenessCalls object and are tried in turn until one
 * settles the matter. The sizing arithmetic in root_sizing is free of Tk; configure_root reads the
 * screen and applies the result through the RootWindow interface, which TkRootWindow implements
 * with Tcl commands.
 */
#include "zorvkit/viewer/dpi.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zorvkit/viewer/tk_interp.hpp"

namespace zorvkit::viewer {

void enable_high_dpi(const DpiAwarenessCalls& calls) noexcept {
  if (!calls.is_windows) return;
  try {
    calls.load_user32();
    // When this call is available it is the only one made, and its result is not examined.
    if (calls.set_awareness_context) {
      // -4: the per-monitor awareness context, version 2, as a handle.
      calls.set_awareness_context(static_cast<std::intptr_t>(-4));
      return;
    }
    // An empty status or 0 ends the attempt; only a non-zero status leads on to set_aware.
    const std::optional<int> status = calls.set_awareness(2);
    if (!status || *status == 0) return;
    calls.set_aware();
  } catch (...) {
    // The process keeps the awareness it has; nothing is reported.
  }
}

void enable_high_dpi() noexcept { enable_high_dpi(DpiAwarenessCalls{}); }

std::string RootSizing::geometry() const {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) + "+" +
         std::to_string(top);
}

RootSizing root_sizing(std::int64_t screen_width, std::int64_t screen_height) {
  RootSizing s;
  // A 1920x1080 screen gives 1689x885 at 115,97: the fractions 1689.6 and 885.6 are cut off, and
  // the margins 231 and 195 are halved downwards.
  s.width = std::min<std::int64_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(screen_width) * 0.88), 960),
      1800);
  s.height = std::min<std::int64_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(screen_height) * 0.82), 640),
      1200);
  // The screen cap comes last so that it overrides the lower bound: on an 800-wide screen 704 is
  // raised to 960, then cut to 800.
  s.width = std::min(s.width, screen_width);
  s.height = std::min(s.height, screen_height);
  // Floor division, as the difference is never negative here after the
  // caps above; the clamp keeps a zero-sized screen at the origin.
  s.left = std::max<std::int64_t>((screen_width - s.width) / 2, 0);
  s.top = std::max<std::int64_t>((screen_height - s.height) / 2, 0);
  // Capped by the screen as well, so the minimum never exceeds the size chosen above.
  s.min_width = std::min<std::int64_t>(960, screen_width);
  s.min_height = std::min<std::int64_t>(640, screen_height);
  return s;
}

void configure_root(RootWindow& root) {
  try {
    // Tk's scaling is in pixels per point, 72 points to the inch, so 144 pixels per inch gives
    // 2.0.
    root.set_scaling(root.pixels_per_inch() / 72.0);
  } catch (...) {
    // The scaling stays as it was; the window is still sized.
  }
  const RootSizing s = root_sizing(root.screen_width(), root.screen_height());
  root.set_geometry(s.geometry());
  root.set_minsize(s.min_width, s.min_height);
}

namespace {

// Holds references to the interpreter and the path, so both must outlive the object.
class TkRootWindow final : public RootWindow {
 public:
  TkRootWindow(TkInterp& tk, const std::string& path) : tk_(tk), path_(path) {}
  double pixels_per_inch() override { return tk_.get_double(tk_.call({"winfo", "fpixels", path_, "1i"})); }
  void set_scaling(double pixels_per_point) override {
    // fmt writes the shortest text that reads back as the same double, with a point whatever the
    // locale.
    tk_.call({"tk", "scaling", "-displayof", path_, fmt::format("{}", pixels_per_point)});
  }
  std::int64_t screen_width() override { return screen("screenwidth"); }
  std::int64_t screen_height() override { return screen("screenheight"); }
  void set_geometry(const std::string& geometry) override { tk_.call({"wm", "geometry", path_, geometry}); }
  void set_minsize(std::int64_t width, std::int64_t height) override {
    tk_.call({"wm", "minsize", path_, std::to_string(width), std::to_string(height)});
  }

 private:
  std::int64_t screen(const char* what) {
    return static_cast<std::int64_t>(tk_.get_double(tk_.call({"winfo", what, path_})));
  }
  TkInterp& tk_;
  const std::string& path_;
};

}  // namespace

void configure_root(TkInterp& tk, const std::string& path) {
  TkRootWindow window(tk, path);
  configure_root(window);
}

}  // namespace zorvkit::viewer
