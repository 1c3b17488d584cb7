/*
 * Checks the viewer's window sizing, its Tk scaling and the order of the Windows awareness calls
 * without needing a display or a Windows library. Sizes are compared as finished geometry strings,
 * a fake window records what configure_root sets on it, and a table of recording lambdas takes the
 * place of the system calls. Each case starts from a fresh fake or call list, so no result carries
 * over.
 */
#include "zorvkit/viewer/dpi.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvkit::viewer {
namespace {

TEST(RootSizing, FitsEachScreen) {
  struct Case {
    std::int64_t sw, sh;
    const char* geometry;
    std::int64_t min_w, min_h;
  };
  // Fractions are cut: 88 % of 1920 is 1689.6, so 1689 wide, and (1920 - 1689) / 2 = 115.5 places
  // it at 115. On 1366 x 768 the height 629.76 is raised to 640, and on 800 x 600 both lower
  // limits yield to the screen.
  const Case cases[] = {
      {1920, 1080, "1689x885+115+97", 960, 640},   {3840, 2160, "1800x1200+1020+480", 960, 640},
      {2560, 1440, "1800x1180+380+130", 960, 640}, {1366, 768, "1202x640+82+64", 960, 640},
      {1024, 768, "960x640+32+64", 960, 640},      {800, 600, "800x600+0+0", 800, 600},
      {1280, 720, "1126x640+77+40", 960, 640},
  };
  for (const Case& c : cases) {
    const RootSizing s = root_sizing(c.sw, c.sh);
    EXPECT_EQ(s.geometry(), c.geometry) << c.sw << "x" << c.sh;
    EXPECT_EQ(s.min_width, c.min_w) << c.sw << "x" << c.sh;
    EXPECT_EQ(s.min_height, c.min_h) << c.sw << "x" << c.sh;
  }
}

class FakeRoot final : public RootWindow {
 public:
  bool fail_query = false;
  // Stays empty until set_scaling is called, which tells a skipped scaling from one set to some
  // value.
  std::optional<double> scaling;
  std::string geometry;
  std::pair<std::int64_t, std::int64_t> minsize{0, 0};

  double pixels_per_inch() override {
    if (fail_query) throw std::runtime_error("no pixels");
    return 120.0;
  }
  void set_scaling(double v) override { scaling = v; }
  std::int64_t screen_width() override { return 1366; }
  std::int64_t screen_height() override { return 768; }
  void set_geometry(const std::string& g) override { geometry = g; }
  void set_minsize(std::int64_t w, std::int64_t h) override { minsize = {w, h}; }
};

TEST(ConfigureRoot, ScalesThenSizesAndSurvivesAFailingPixelQuery) {
  for (const bool fail : {false, true}) {
    FakeRoot root;
    root.fail_query = fail;
    configure_root(root);
    if (fail) {
      EXPECT_FALSE(root.scaling.has_value());
    } else {
      ASSERT_TRUE(root.scaling.has_value());
      EXPECT_DOUBLE_EQ(*root.scaling, 120.0 / 72.0);
    }
    // Holds in both passes: a failed pixel query must not stop the sizing.
    EXPECT_EQ(root.geometry, "1202x640+82+64");
    EXPECT_EQ(root.minsize, (std::pair<std::int64_t, std::int64_t>{960, 640}));
  }
}

TEST(EnableHighDpi, TriesTheCallsInOrderAndSwallowsErrors) {
  enum Context { kExported, kAbsent, kThrows };
  enum Shcore { kOk, kStatus, kNoResult, kMissing };
  struct Case {
    const char* name;
    bool windows;
    Context context;
    Shcore shcore;
    std::vector<std::string> calls;
  };
  // The second case pairs an exported context with a refusing awareness call, which shows that the
  // later calls are not reached.
  const Case cases[] = {
      {"not windows", false, kExported, kOk, {}},
      {"context exported", true, kExported, kStatus, {"user32", "context -4"}},
      {"awareness 0", true, kAbsent, kOk, {"user32", "awareness 2"}},
      {"awareness no result", true, kAbsent, kNoResult, {"user32", "awareness 2"}},
      {"awareness refused", true, kAbsent, kStatus, {"user32", "awareness 2", "aware"}},
      {"no shcore", true, kAbsent, kMissing, {"user32"}},
      {"context throws", true, kThrows, kOk, {"user32", "context -4"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    DpiAwarenessCalls table;
    table.is_windows = c.windows;
    table.load_user32 = [&] { calls.push_back("user32"); };
    if (c.context != kAbsent) {
      table.set_awareness_context = [&, c](std::intptr_t v) {
        calls.push_back("context " + std::to_string(v));
        if (c.context == kThrows) throw std::runtime_error("denied");
      };
    }
    table.set_awareness = [&, c](int level) -> std::optional<int> {
      // Throws before recording, like a call that could not be found, so the "no shcore" list ends
      // at user32; the context lambda records first and then throws.
      if (c.shcore == kMissing) throw std::runtime_error("shcore missing");
      calls.push_back("awareness " + std::to_string(level));
      if (c.shcore == kNoResult) return std::nullopt;
      return c.shcore == kOk ? 0 : 5;
    };
    table.set_aware = [&] { calls.push_back("aware"); };
    enable_high_dpi(table);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace zorvkit::viewer
