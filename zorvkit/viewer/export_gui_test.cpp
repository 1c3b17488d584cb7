// The trend window and the exports as the viewer runs them.
#include <cmath>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/gif_structure.hpp"
#include "testing/gui/gui.hpp"
#include "testing/testing.hpp"
#include "zorvkit/viewer/trend_chart.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using core::HostArray;
using Peer = ZORVInteractiveViewerTestPeer;
using zorvkit::testing::ScriptedPrompts;
using zorvkit::testing::TempDir;

class ExportViewer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tk = std::make_unique<TkInterp>();
    prompts = std::make_shared<ScriptedPrompts>();
    viewer = std::make_unique<ZORVInteractiveViewer>(tk.get(), "native_cpu", prompts);
    tk->update();
  }
  static void TearDownTestSuite() {
    viewer.reset();
    tk.reset();
  }
  void SetUp() override {
    ZORVInteractiveViewer& v = *viewer;
    v.is_loaded = true;
    v.obs_datetimes = {{2021, 3, 1}, {2021, 4, 1}, {2021, 5, 1}, {2021, 6, 1}, {2021, 7, 1}};
    v.current_dt = v.obs_datetimes[1];
    v.C = 5;
    v.H = 40;
    v.W = 60;
    v.bands_idx = std::vector<std::int64_t>{0, 3, 2};
    v.display_mode->set("RGB");
    v.cropped_region.reset();
  }
  void TearDown() override {
    viewer->is_loaded = false;
    EXPECT_TRUE(prompts->exhausted());
  }
  inline static std::unique_ptr<TkInterp> tk;
  inline static std::shared_ptr<ScriptedPrompts> prompts;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
};

TEST_F(ExportViewer, TrendCanvasShowsTheSeriesWhereTheChartPutsIt) {
  ZORVInteractiveViewer& v = *viewer;
  v.ts_band_var->set("Band 2");
  std::vector<float> vals;
  for (int t = 0; t < 5; ++t) {
    for (int c = 0; c < 5; ++c) vals.push_back(0.1f * static_cast<float>(t + c));
  }
  const HostArray series = HostArray::from_vector({5, 5}, vals);
  const std::string canvas = Peer::show_trend_chart(v, 120, 45, series);
  const std::string win = tk->call({"winfo", "toplevel", canvas});
  EXPECT_EQ(tk->call({"wm", "title", win}), "Raw Observation @ (120, 45)");
  EXPECT_EQ(tk->call({"winfo", "parent", win}), ".");
  tk->update();
  const auto chart = trend::build_trend_chart(120, 45, v.obs_datetimes, series, "Band 2", 5, true, v.current_dt);
  const auto capture = zorvkit::testing::capture_window(*tk, canvas);
  ASSERT_EQ(capture.width, 900);
  ASSERT_EQ(capture.height, 500);
  // The fourth date's marker (away from the legend and the current-date line).
  const double x = chart.x_pixel(chart.dates[3]), y = chart.y_pixel(chart.entries[0].values[3]);
  EXPECT_FALSE(chart.legend->box.contains(x, y));
  EXPECT_EQ(capture.hex(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))), chart.entries[0].colour);
  tk->call({"destroy", win});
  v.ts_band_var->set("ALL");
}

TEST_F(ExportViewer, GifWriterStreamsFramesThatTkDecodes) {
  TempDir dir;
  const std::array<std::array<std::uint8_t, 3>, 5> colours{
      {{255, 0, 0}, {0, 128, 0}, {0, 0, 255}, {200, 200, 40}, {10, 10, 10}}};
  {
    GifAnimationWriter writer(dir / "a.gif", gif_delay(1000));
    for (const auto& c : colours) {
      HostArray frame(core::DType::u8, {9, 16, 3});
      auto p = frame.span<std::uint8_t>();
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = c[i % 3];
      writer.add(frame);
      EXPECT_FALSE(std::filesystem::exists(dir / "a.gif"));
    }
    writer.commit();
  }
  const auto gif = zorvkit::testing::gif_structure(zorvkit::testing::read_file(dir / "a.gif"));
  EXPECT_EQ(gif.width, 16);
  EXPECT_EQ(gif.height, 9);
  EXPECT_EQ(gif.delays, std::vector<int>(5, 100));
  EXPECT_EQ(gif.loop_count, 0);
  for (int k = 0; k < 5; ++k) {
    const std::string img = tk->call({"image", "create", "photo", "-file", (dir / "a.gif").string(), "-format",
                                      "gif -index " + std::to_string(k)});
    const auto rgb = tk->split_list(tk->call({img, "get", "8", "4"}));
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(std::stoi(rgb.at(static_cast<std::size_t>(ch))), colours[static_cast<std::size_t>(k)][static_cast<std::size_t>(ch)], 8) << k;
    tk->call({"image", "delete", img});
  }
  for (auto [ms, delay] : {std::pair{4, 1}, std::pair{15, 2}, std::pair{25, 2}, std::pair{1000000000, 65535}}) {
    EXPECT_EQ(gif_delay(ms), delay) << ms;
  }
  {
    GifAnimationWriter unused(dir / "none.gif", 50);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "none.gif"));
  const HostArray big(core::DType::u8, {899, 1599, 3});
  EXPECT_EQ(resize_lanczos(big, 799, 449).shape(), (HostArray::Shape{449, 799, 3}));
}

TEST_F(ExportViewer, GifDialogChecksItsEntriesAndRestoresTheViewOnFailure) {
  ZORVInteractiveViewer& v = *viewer;
  TempDir dir;
  auto open_dialog = [&] {
    v.export_gif_animation();
    const auto win = Peer::gif_dialog(v);
    EXPECT_TRUE(win.has_value());
    return win.value_or("");
  };
  v.cropped_region = std::array<std::int64_t, 4>{1, 2, 30, 20};
  std::string win = open_dialog();
  EXPECT_EQ(tk->call({win + ".content_frame.info", "cget", "-text"}),
            "Current Mode: RGB\nRGB Bands: [0, 3, 2]\nCrop Region: Active");
  EXPECT_EQ(tk->call({"wm", "title", win}), "Export GIF Animation");
  EXPECT_EQ(tk->call({"grab", "current"}), win);
  auto entry = [&](const char* name, const std::string& text) {
    const std::string w = win + ".content_frame." + name;
    tk->call({w, "delete", "0", "end"});
    tk->call({w, "insert", "0", text});
  };
  auto press_export = [&] { tk->call({win + ".content_frame.btn_frame.export", "invoke"}); };
  struct Bad {
    const char* interval;
    const char* scale;
    const char* message;
  };
  const Bad bad[] = {{"0", "0.5", "Invalid interval value. Must be a positive integer."},
                     {"250.5", "0.5", "Invalid interval value. Must be a positive integer."},
                     {"abc", "nan", "Invalid interval value. Must be a positive integer."},
                     {" 300 ", "1.01", "Invalid scale value. Must be between 0.1 and 1.0."},
                     {"300", "nan", "Invalid scale value. Must be between 0.1 and 1.0."}};
  for (const Bad& b : bad) {
    entry("interval_entry", b.interval);
    entry("scale_entry", b.scale);
    prompts->expect("error");
    press_export();
    EXPECT_EQ(prompts->calls().back().text, b.message) << b.interval << " " << b.scale;
    EXPECT_TRUE(tk->call({"winfo", "exists", win}) == "1") << "the dialog stays open";
  }
  // Start after end: the dialog closes, then the date box.
  tk->call({"set", tk->call({win + ".content_frame.start_combo", "cget", "-textvariable"}), "2021-06-01"});
  tk->call({"set", tk->call({win + ".content_frame.end_combo", "cget", "-textvariable"}), "2021-04-01"});
  entry("scale_entry", "1");
  prompts->expect("error");
  press_export();
  EXPECT_EQ(prompts->calls().back().text, "Start date must be before end date.");
  EXPECT_EQ(tk->call({"winfo", "exists", win}), "0");

  // Rendering fails at the first frame (no renderer for this viewer): one
  // "Export Error", no file, and the view as it was.
  win = open_dialog();
  EXPECT_EQ(tk->call({"set", tk->call({win + ".content_frame.interval_entry", "cget", "-textvariable"})}), "500");
  prompts->expect("save", (dir / "out.gif").string());
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream out(std::cout), err(std::cerr);
    press_export();
    EXPECT_EQ(out.str().substr(0, 26), "Generating GIF for 5 frame");
  }
  EXPECT_EQ(prompts->calls().back().title, "Export Error");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  EXPECT_EQ(v.current_dt, v.obs_datetimes[1]);
  EXPECT_EQ(prompts->calls()[prompts->calls().size() - 2].text, "ZORV_RGB_2021-03-01_2021-07-01.gif");
}

TEST_F(ExportViewer, CommandsWaitWhileAnExportRuns) {
  ZORVInteractiveViewer& v = *viewer;
  Peer::set_export_running(v, true);
  prompts->expect("warning");
  tk->call({".menubar.file_menu", "invoke", "Open Model..."});
  EXPECT_EQ(prompts->calls().back().text, "An export is in progress.");
  Peer::set_export_running(v, false);

  v.is_loaded = false;
  prompts->expect("warning");
  v.export_gif_animation();
  EXPECT_EQ(prompts->calls().back().text, "No model loaded.");
  v.save_current_frame_raw();  // silent while nothing is loaded
  v.save_time_series_raw();
}

}  // namespace
}  // namespace zorvkit::viewer
