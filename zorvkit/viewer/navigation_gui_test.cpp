// The crop tool and the point pick: their mappings and handlers.
#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/gui/gui.hpp"
#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using navigation::ViewMapping;
using Peer = ZORVInteractiveViewerTestPeer;
using Region = std::optional<std::array<std::int64_t, 4>>;

TEST(CanvasMapping, CropsFollowTheWorkedExamples) {
  const ViewMapping whole{0.5, 0, 0, std::array<std::int64_t, 4>{0, 0, 3200, 3200}, {1600, 1600}};
  const ViewMapping cropped{1.0, 0, 200, std::array<std::int64_t, 4>{400, 800, 1200, 1200}, {800, 400}};
  const ViewMapping margin{0.875, 150, 0, std::array<std::int64_t, 4>{0, 0, 800, 800}, {800, 800}};
  struct Case {
    const char* name;
    const ViewMapping& view;
    double l, t, r, b;
    std::int64_t W, H;
    Region expected;
  };
  const Case cases[] = {
      {"whole view", whole, 100, 200, 300, 300, 3200, 3200, std::array<std::int64_t, 4>{400, 800, 1200, 1200}},
      {"inside a crop", cropped, 0, 200, 10, 210, 3200, 3200, std::array<std::int64_t, 4>{400, 800, 410, 810}},
      {"into the margin", cropped, 700, 500, 800, 700, 3200, 3200,
       std::array<std::int64_t, 4>{1100, 1100, 1200, 1300}},
      {"left margin only", margin, 20, 100, 120, 200, 800, 800, std::nullopt},
      {"around the frame", margin, 0, -50, 1000, 760, 800, 800, std::array<std::int64_t, 4>{0, 0, 800, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation::crop_region(c.view, c.l, c.t, c.r, c.b, c.W, c.H), c.expected) << c.name;
  }
  EXPECT_EQ(navigation::crop_region(ViewMapping{}, 0, 0, 50, 50, 10, 10), Region()) << "no render yet";

  using RowCol = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(navigation::pixel_at(cropped, 250, 300), (RowCol{900, 650}));
  EXPECT_EQ(navigation::pixel_at(ViewMapping{2.0, 10, 20, std::nullopt, {0, 0}}, 31, 45), (RowCol{12, 10}));
  // Less than one pixel left of or above the image truncates to 0.
  EXPECT_EQ(navigation::pixel_at(whole, -0.2, -0.1), (RowCol{0, 0}));
}

class CanvasTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tk = std::make_unique<TkInterp>();
    prompts = std::make_shared<zorvkit::testing::ScriptedPrompts>();
    viewer = std::make_unique<ZORVInteractiveViewer>(tk.get(), "native_cpu", prompts);
    tk->update();
  }
  static void TearDownTestSuite() {
    viewer.reset();
    tk.reset();
  }
  static std::string items() { return tk->call({viewer->main_canvas, "find", "all"}); }
  inline static std::unique_ptr<TkInterp> tk;
  inline static std::shared_ptr<zorvkit::testing::ScriptedPrompts> prompts;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
};

TEST_F(CanvasTools, CropModeDrawsOneRubberBandAndIgnoresSmallOrUnmappableDrags) {
  ZORVInteractiveViewer& v = *viewer;
  v.on_canvas_press({5, 5, ""});  // both modes off: nothing
  EXPECT_FALSE(v.crop_start.has_value());
  v.toggle_crop_mode();
  EXPECT_EQ(tk->call({v.crop_btn, "cget", "-text"}), "✂ Stop Selecting");
  v.on_canvas_press({10, 20, ""});
  v.on_canvas_drag({15, 200, ""});
  v.on_canvas_drag({19, 220, ""});
  ASSERT_TRUE(v.crop_rect_id.has_value());
  EXPECT_EQ(items(), *v.crop_rect_id);
  EXPECT_EQ(tk->call({v.main_canvas, "itemcget", *v.crop_rect_id, "-outline"}), "yellow");
  {
    zorvkit::testing::CaptureStream out(std::cout);
    v.on_canvas_release({19, 220, ""});  // 9 pixels wide: ignored, band kept
    v.on_canvas_release({100, 220, ""});  // nothing rendered yet: ignored
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_TRUE(v.crop_rect_id.has_value());
  EXPECT_FALSE(v.cropped_region.has_value());

  v.W = 800;
  v.H = 800;
  v.cached_view_img = core::HostArray(core::DType::u8, {800, 800, 3});
  v.img_scale = 0.875;
  v.img_offset_x = 150;
  v.img_offset_y = 0;
  Peer::set_render_extent(v, {0, 0, 800, 800}, {800, 800});
  v.on_canvas_press({120, 200, ""});
  {
    zorvkit::testing::CaptureStream out(std::cout);
    v.on_canvas_release({20, 100, ""});  // drawn backwards, all in the left margin
    EXPECT_EQ(out.str(), "Invalid crop region.\n");
  }
  EXPECT_FALSE(v.cropped_region.has_value());
  v.toggle_crop_mode();
  EXPECT_FALSE(v.crop_rect_id.has_value());
  EXPECT_EQ(items(), "");
  EXPECT_EQ(tk->call({v.crop_btn, "cget", "-text"}), "✂ Select Region");
  v.reset_to_full_image();  // no crop: no render
  v.cached_view_img.reset();
}

TEST_F(CanvasTools, TimeSeriesModeExcludesCroppingAndPicksPixels) {
  ZORVInteractiveViewer& v = *viewer;
  v.toggle_crop_mode();
  v.on_canvas_press({10, 10, ""});
  v.on_canvas_drag({60, 60, ""});
  v.toggle_ts_mode();
  EXPECT_FALSE(v.crop_mode);
  EXPECT_FALSE(v.crop_rect_id.has_value());
  EXPECT_EQ(items(), "");
  EXPECT_EQ(tk->call({v.crop_btn, "cget", "-text"}), "✂ Select Region");
  EXPECT_EQ(tk->call({v.crop_btn, "instate", "disabled"}), "1");
  EXPECT_EQ(tk->call({v.ts_btn, "cget", "-text"}), "Exit Time Series");
  EXPECT_EQ(tk->call({v.main_canvas, "cget", "-cursor"}), "crosshair");

  // A press goes to the point pick: ignored without a file, then mapped.
  v.is_loaded = false;
  v.on_canvas_press({250, 300, ""});
  v.is_loaded = true;
  v.W = 3200;
  v.H = 3200;
  v.img_scale = 1.0;
  v.img_offset_x = 0;
  v.img_offset_y = 200;
  Peer::set_render_extent(v, {400, 800, 1200, 1200}, {800, 400});
  {
    zorvkit::testing::CaptureStream out(std::cout);
    v.on_canvas_press({-500, 300, ""});  // outside the image: nothing
    EXPECT_EQ(out.str(), "");
    // The pick reaches the trend window, which needs an opened container.
    EXPECT_THROW(v.on_canvas_press({250, 300, ""}), core::RuntimeError);
    EXPECT_EQ(out.str(), "Clicked Pixel: 900, 650\n");
  }
  v.is_loaded = false;

  v.toggle_ts_mode();
  EXPECT_FALSE(v.crop_mode);
  EXPECT_EQ(tk->call({v.crop_btn, "instate", "disabled"}), "0");
  EXPECT_EQ(tk->call({v.ts_btn, "cget", "-text"}), "Time Series");
  EXPECT_EQ(tk->call({v.main_canvas, "cget", "-cursor"}), "");
}

}  // namespace
}  // namespace zorvkit::viewer
