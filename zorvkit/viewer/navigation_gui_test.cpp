// The crop tool, the point pick and the trend window it opens: their
// mappings, handlers and the chart as Tk draws it.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/gui/gui.hpp"
#include "zorvkit/core/spread.hpp"
#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using navigation::ViewMapping;
using Peer = ZORVInteractiveViewerTestPeer;
using Region = std::optional<std::array<std::int64_t, 4>>;

using RowCol = std::pair<std::int64_t, std::int64_t>;

// A decoded render of `extent` at `dims` (left, top, right, bottom; width,
// height), placed at `scale` and the offsets: its cells are the index
// vectors of the render, evenly spread over the extent.
ViewMapping decoded(double scale, double ox, double oy, std::array<std::int64_t, 4> extent,
                    std::array<std::int64_t, 2> dims, std::array<std::int64_t, 2> image = {0, 0}) {
  return {scale,
          ox,
          oy,
          extent,
          dims,
          core::spread(dims[0], extent[0], extent[2] - 1),
          core::spread(dims[1], extent[1], extent[3] - 1),
          image};
}

TEST(CanvasMapping, CropsSelectTheCellsDrawnUnderTheBand) {
  const ViewMapping whole = decoded(0.5, 0, 0, {0, 0, 3200, 3200}, {1600, 1600});
  const ViewMapping cropped = decoded(1.0, 0, 200, {400, 800, 1200, 1200}, {800, 400});
  const ViewMapping margin = decoded(0.875, 150, 0, {0, 0, 800, 800}, {800, 800});
  // 3203 columns drawn in 1600 at 1689 / 1600 canvas pixels each: canvas
  // pixel 2 draws render columns 1 and 2 (cells 2 and 4), mostly 2; the
  // last pixel draws the last column only.
  const ViewMapping wide = decoded(1689.0 / 1600.0, 0, 0, {0, 0, 3203, 12}, {1600, 12}, {1600, 12});
  struct Case {
    const char* name;
    const ViewMapping& view;
    double l, t, r, b;
    std::int64_t W, H;
    Region expected;
  };
  const Case cases[] = {
      // Pixel 100 draws render columns 200 and 201 (cells 400 and 402)
      // alike; its centre is on their border, which counts to the right.
      // Pixel 299 draws 598 and 599 (1196 and 1198).
      {"whole view, decimated", whole, 100, 200, 300, 300, 3200, 3200,
       std::array<std::int64_t, 4>{402, 802, 1199, 1199}},
      {"inside a crop", cropped, 0, 200, 10, 210, 3200, 3200, std::array<std::int64_t, 4>{400, 800, 410, 810}},
      {"into the margin", cropped, 700, 500, 800, 700, 3200, 3200,
       std::array<std::int64_t, 4>{1100, 1100, 1200, 1300}},
      {"left margin only", margin, 20, 100, 120, 200, 800, 800, std::nullopt},
      {"around the frame", margin, 0, -50, 1000, 760, 800, 800, std::array<std::int64_t, 4>{0, 0, 800, 800}},
      // Render columns 2 (cell 4) to 1599 (cell 3202); rows 0 to the
      // margin below the picture.
      {"decimated, to the last column", wide, 2, 0, 1689, 14, 3203, 12, std::array<std::int64_t, 4>{4, 0, 3203, 12}},
      // Pixel 1000 draws render columns 946 and 947, mostly 947 (cell
      // 1896); pixel 1009 draws 955 and 956, mostly 956 (cell 1914). The
      // last pixel row of the picture is mostly row 10.
      {"decimated, inside", wide, 1000, 2, 1010, 12, 3203, 12, std::array<std::int64_t, 4>{1896, 2, 1915, 11}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation::crop_region(c.view, c.l, c.t, c.r, c.b, c.W, c.H), c.expected) << c.name;
  }
  EXPECT_EQ(navigation::crop_region(ViewMapping{}, 0, 0, 50, 50, 10, 10), Region()) << "no render yet";
}

// A canvas pixel charts the cell drawn nearest its centre: undecimated and
// decimated, at a little over one canvas pixel a cell, with preview
// positions standing for other cells, and where a side of the picture is
// kept at one pixel.
TEST(CanvasMapping, PicksChartTheCellDrawnUnderThePixelCentre) {
  const ViewMapping cropped = decoded(1.0, 0, 200, {400, 800, 1200, 1200}, {800, 400});
  const ViewMapping wide = decoded(1689.0 / 1600.0, 0, 0, {0, 0, 3203, 12}, {1600, 12}, {1600, 12});
  const ViewMapping wider = decoded(1900.0 / 1600.0, 0, 0, {0, 0, 3203, 12}, {1600, 12}, {1600, 12});
  ViewMapping preview = decoded(3.0, 10, 20, {0, 0, 9, 4}, {4, 4}, {4, 4});
  preview.render_cols = {0, 2, 5, 8};
  preview.render_rows = {0, 0, 2, 3};
  // A one-column crop 1600 rows tall in an 800 x 600 canvas: 0.375 canvas
  // pixels a cell, the column kept one pixel wide at x = 400.
  const ViewMapping sliver = decoded(0.375, 400, 0, {5, 0, 6, 1600}, {1, 1600}, {1, 1600});
  // A 100 x 50 render with a colour bar beside it, twice enlarged.
  const ViewMapping barred = decoded(2.0, 0, 0, {10, 0, 110, 50}, {100, 50}, {236, 64});
  struct Case {
    const char* name;
    const ViewMapping& view;
    double x, y;
    RowCol expected;
  };
  const Case cases[] = {
      {"worked example", cropped, 250, 300, {900, 650}},
      // Row 8 covers canvas rows 8.445 to 9.501: pixel 8 is mostly row 8.
      {"pixel mostly the next row", wide, 800, 8, {8, 1518}},
      {"first column and row", wide, 0, 0, {0, 0}},
      {"decimated: cells 2 and 4 drawn, mostly 4", wide, 2, 3, {3, 4}},
      // The picture is 12 pixels high: its last pixel row is mostly row 10.
      {"decimated: the last column", wide, 1688, 11, {10, 3202}},
      {"decimated: the last row and column", wider, 1899, 13, {11, 3202}},
      {"preview positions", preview, 10 + 3 * 2 + 1, 20 + 3 * 1 + 2, {0, 5}},
      {"preview, last cell", preview, 10 + 11, 20 + 11, {3, 8}},
      {"a side kept at one pixel", sliver, 400, 300, {801, 5}},
      {"beside it, in the margin", sliver, 401, 300, {801, 9}},
      {"on the colour bar", barred, 250, 10, {5, 135}},
      {"margin left of a crop", cropped, -1, 300, {900, 399}},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation::pixel_at(c.view, c.x, c.y), c.expected) << c.name;
  EXPECT_EQ(navigation::pixel_at(ViewMapping{2.0, 10, 20, std::nullopt, {0, 0}, {}, {}, {0, 0}}, 31, 45),
            (RowCol{12, 10}))
      << "no render yet";
  // Less than one cell left of or above the image truncates to 0.
  EXPECT_EQ(navigation::pixel_at(decoded(2.0, 10, 20, {0, 0, 100, 50}, {100, 50}), 9, 19), (RowCol{0, 0}));
}

// A text item's extent along and across its reading direction.
struct Strip {
  double along_lo, along_hi, across_lo, across_hi;
};

std::vector<double> numbers(TkInterp& tk, const std::string& list) {
  std::vector<double> out;
  for (const auto& word : tk.split_list(list)) out.push_back(tk.get_double(word));
  return out;
}

// Where Tk puts a text item turned anticlockwise about its anchor, the
// north-east corner: the anchor projected on the reading direction u and
// on v, a quarter turn clockwise from u, then spread over the measured
// width and line height.
Strip strip(TkInterp& tk, const std::string& canvas, const std::string& item) {
  const auto at = numbers(tk, tk.call({canvas, "coords", item}));
  const std::string font = tk.call({canvas, "itemcget", item, "-font"});
  const std::string text = tk.call({canvas, "itemcget", item, "-text"});
  const double angle = tk.get_double(tk.call({canvas, "itemcget", item, "-angle"})) * std::numbers::pi / 180.0;
  const double width = tk.get_double(tk.call({"font", "measure", font, "-displayof", ".", text}));
  const double height = tk.get_double(tk.call({"font", "metrics", font, "-displayof", ".", "-linespace"}));
  const double ux = std::cos(angle), uy = -std::sin(angle);  // screen y grows downwards
  const double along = at[0] * ux + at[1] * uy, across = at[0] * -uy + at[1] * ux;
  return {along - width, along, across, across + height};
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
  static std::vector<std::string> tagged(const std::string& canvas, const std::string& tag) {
    return tk->split_list(tk->call({canvas, "find", "withtag", tag}));
  }
  // The trend window of `dates` with `bands` bands of rising values;
  // returns its canvas. The viewer's dates and band count are put back
  // when the test ends.
  static std::string trend_chart(const std::vector<core::DateTime>& dates, std::int64_t bands) {
    viewer->obs_datetimes = dates;
    viewer->current_dt = dates[dates.size() / 2];
    viewer->C = bands;
    std::vector<float> v;
    for (std::size_t t = 0; t < dates.size(); ++t) {
      for (std::int64_t b = 0; b < bands; ++b) {
        v.push_back(0.2f + 0.01f * static_cast<float>(t) + 0.01f * static_cast<float>(b));
      }
    }
    const auto n = static_cast<std::size_t>(bands);
    return Peer::show_trend_chart(*viewer, 3, 4, core::HostArray::from_vector({dates.size(), n}, v));
  }
  void TearDown() override {
    viewer->obs_datetimes.clear();
    viewer->current_dt.reset();
    viewer->C = 0;
  }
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
    zorvkit::testing::CaptureStream out(std::cout), err(std::cerr);
    v.on_canvas_press({-500, 300, ""});  // outside the image: nothing
    EXPECT_EQ(out.str(), "");
    // The pick reaches the trend window, which needs an opened container:
    // its error is shown, not raised.
    prompts->expect("error");
    v.on_canvas_press({250, 300, ""});
    EXPECT_EQ(out.str(), "Clicked Pixel: 900, 650\n");
    EXPECT_EQ(err.str(), "RuntimeError: no container is open\n");
  }
  EXPECT_EQ(prompts->calls().back().text, "no container is open");
  EXPECT_EQ(tk->call({v.main_canvas, "itemcget", "pick_error", "-text"}),
            "Cannot chart pixel (900, 650):\nno container is open");
  EXPECT_EQ(tk->call({"winfo", "children", "."}).find(".trend"), std::string::npos) << "no trend window";
  tk->call({v.main_canvas, "delete", "all"});
  v.is_loaded = false;
  ASSERT_TRUE(prompts->exhausted());

  v.toggle_ts_mode();
  EXPECT_FALSE(v.crop_mode);
  EXPECT_EQ(tk->call({v.crop_btn, "instate", "disabled"}), "0");
  EXPECT_EQ(tk->call({v.ts_btn, "cget", "-text"}), "Time Series");
  EXPECT_EQ(tk->call({v.main_canvas, "cget", "-cursor"}), "");
}

TEST_F(CanvasTools, TrendDateLabelsAreUniqueOrderedAndApartForEverySpan) {
  struct Span {
    const char* name;
    double days;
  };
  const Span spans[] = {{"3 days", 3},           {"2 weeks", 14},          {"2 months", 61},
                        {"5 months", 152},       {"14 months", 426},       {"11 years", 11 * 365.25},
                        {"30 years", 30 * 365.25}};
  for (const Span& s : spans) {
    SCOPED_TRACE(s.name);
    // Nine observations spread evenly over the span, from mid-January.
    std::vector<core::DateTime> dates;
    const core::DateTime start(2019, 1, 17);
    for (int i = 0; i < 9; ++i) dates.push_back(start.plus_days(s.days * i / 8.0));
    const std::string canvas = trend_chart(dates, 1);
    const std::string win = tk->call({"winfo", "toplevel", canvas});
    tk->update();
    std::vector<std::pair<double, std::string>> labels;
    std::vector<Strip> strips;
    for (const auto& item : tagged(canvas, "date_label")) {
      labels.emplace_back(numbers(*tk, tk->call({canvas, "coords", item}))[0],
                          tk->call({canvas, "itemcget", item, "-text"}));
      strips.push_back(strip(*tk, canvas, item));
    }
    ASSERT_GE(labels.size(), 3u) << "an axis with fewer labels reads nothing";
    for (std::size_t i = 1; i < labels.size(); ++i) {
      EXPECT_LT(labels[i - 1].first, labels[i].first) << labels[i].second;
      // ISO dates sort as text in time order: ordered and unique at once.
      EXPECT_LT(labels[i - 1].second, labels[i].second);
    }
    // Same angle, so two labels are apart when their extents are apart
    // along the text or across it.
    for (std::size_t i = 0; i < strips.size(); ++i) {
      for (std::size_t j = i + 1; j < strips.size(); ++j) {
        const Strip &a = strips[i], &b = strips[j];
        const bool apart = a.along_hi <= b.along_lo || b.along_hi <= a.along_lo || a.across_hi <= b.across_lo ||
                           b.across_hi <= a.across_lo;
        EXPECT_TRUE(apart) << labels[i].second << " overlaps " << labels[j].second;
      }
    }
    tk->call({"destroy", win});
  }
}

TEST_F(CanvasTools, TrendLegendBoxHoldsEveryEntrysText) {
  // Ten bands and the current date: eleven entries in three columns of
  // different widths, the widest ("Current Date") in the last one.
  std::vector<core::DateTime> dates;
  for (int m = 1; m <= 6; ++m) dates.emplace_back(2022, m, 1);
  viewer->ts_band_var->set("ALL");
  const std::string canvas = trend_chart(dates, 10);
  const std::string win = tk->call({"winfo", "toplevel", canvas});
  tk->update();
  const auto box_items = tagged(canvas, "legend_box");
  ASSERT_EQ(box_items.size(), 1u);
  const auto box = numbers(*tk, tk->call({canvas, "coords", box_items[0]}));
  const auto texts = tagged(canvas, "legend_text");
  ASSERT_EQ(texts.size(), 11u);
  std::vector<std::string> seen;
  for (const auto& item : texts) {
    const std::string text = tk->call({canvas, "itemcget", item, "-text"});
    seen.push_back(text);
    const auto ink = numbers(*tk, tk->call({canvas, "bbox", item}));
    EXPECT_GE(ink[0], box[0]) << text;
    EXPECT_GE(ink[1], box[1]) << text;
    EXPECT_LE(ink[2], box[2]) << text;
    EXPECT_LE(ink[3], box[3]) << text;
  }
  EXPECT_EQ(seen.front(), "B1 Obs");
  EXPECT_EQ(seen.back(), "Current Date");
  tk->call({"destroy", win});
}

}  // namespace
}  // namespace zorvkit::viewer
