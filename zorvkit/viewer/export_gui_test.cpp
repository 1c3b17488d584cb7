// The trend window and the exports as the viewer runs them.
#include <cmath>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/native/runtime.hpp"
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

  // No frame renders (this viewer has no container behind it): one
  // warning, no file, and the view as it was.
  win = open_dialog();
  EXPECT_EQ(tk->call({"set", tk->call({win + ".content_frame.interval_entry", "cget", "-textvariable"})}), "500");
  prompts->expect("save", (dir / "out.gif").string());
  prompts->expect("warning");
  {
    zorvkit::testing::CaptureStream out(std::cout), err(std::cerr);
    press_export();
    EXPECT_EQ(out.str().substr(0, 26), "Generating GIF for 5 frame");
  }
  EXPECT_EQ(prompts->calls().back().text, "No frames generated.");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  EXPECT_EQ(v.current_dt, v.obs_datetimes[1]);
  EXPECT_EQ(prompts->calls()[prompts->calls().size() - 2].text, "ZORV_RGB_2021-03-01_2021-07-01.gif");
}

// Raw exports through an opened container: 3 frames of 6 x 5 pixels, one
// band, one chunk whose fake network gives every pixel a known value.
TEST_F(ExportViewer, RawExportsWriteWhatTheFacadeDecodes) {
  ZORVInteractiveViewer& v = *viewer;
  zorvkit::testing::FakeNativeRuntime runtime;
  native::ScopedRuntimeBinding bind(&runtime);
  TempDir dir;
  zorvkit::testing::TestChunk chunk;
  chunk.core = {{0, 3}, {0, 6}, {0, 5}};
  chunk.model_config = zorvkit::testing::tiny_config();
  chunk.model_config["n_bands"] = 1;
  chunk.model_config["block_size"] = {1, 1};
  chunk.weights = {1.0f};
  const std::vector<std::string> stamps{"2021-03-01", "2021-03-15T10:30:00", "2021-03-15T11:00:00"};
  zorvkit::testing::write_test_container(dir / "c.zorv", zorvkit::testing::test_meta(3, 6, 5, 1, stamps),
                                         reader::Manifest{}, {chunk});
  auto facade = std::make_unique<MultiChunkReaderShim>(std::make_shared<dataset::ZORVDataset>(dir / "c.zorv", "native_cpu"));
  MultiChunkReaderShim& shim = *facade;
  v.reader = std::make_unique<ViewerReader>(std::move(facade));
  v.meta = shim.dataset_meta();
  v.obs_datetimes.clear();
  for (const auto& s : stamps) v.obs_datetimes.push_back(naive_iso(s));
  v.H = 6;
  v.W = 5;
  v.C = 1;
  v.current_dt = core::DateTime(2021, 3, 16);

  std::filesystem::create_directory(dir / "out");
  const std::string out = (dir / "out").string();
  prompts->expect("directory", out);
  prompts->expect("info");
  {
    zorvkit::testing::CaptureStream console(std::cout);
    v.save_time_series_raw();
    EXPECT_EQ(console.str(), "Starting Batch Export of 3 frames...\nBatch Export Done.\n");
  }
  EXPECT_EQ(prompts->calls().back().text, "Exported 3 files to:\n" + out);
  const char* names[] = {"ZORV_Raw_20210301_Full.tif", "ZORV_Raw_20210315T103000_Full.tif",
                         "ZORV_Raw_20210315T110000_Full.tif"};
  for (std::int64_t t = 0; t < 3; ++t) {
    core::GdalRaster raster(dir / "out" / names[t]);
    EXPECT_EQ(raster.band_info(1).description, "");
    const auto expected = shim.reconstruct_window(t, std::nullopt, 0, 0, 6, 5, -1);
    const auto e = expected.span<const float>();
    const auto got = raster.read_all();
    EXPECT_TRUE(std::equal(e.begin(), e.end(), got.values<float>().begin())) << names[t];
  }

  // The current frame (nearest 2021-03-16: the last) over a crop.
  v.cropped_region = std::array<std::int64_t, 4>{1, 2, 4, 5};
  prompts->expect("save", (dir / "frame.tif").string());
  prompts->expect("info");
  {
    zorvkit::testing::CaptureStream console(std::cout);
    v.save_current_frame_raw();
    EXPECT_EQ(console.str(), "Generating Raw Data...\nSaved Raw Frame to " + (dir / "frame.tif").string() + "\n");
  }
  EXPECT_EQ(prompts->calls()[prompts->calls().size() - 2].text, "Raw_20210315_Crop.tif");
  core::GdalRaster frame(dir / "frame.tif");
  EXPECT_EQ(frame.header().width, 3);
  EXPECT_EQ(frame.header().height, 3);
  EXPECT_EQ(frame.band_info(1).description, "Band_1");
  EXPECT_EQ(frame.header().transform, format::Affine(10.0, 0.0, 500010.0, 0.0, -10.0, 3999980.0));
  v.cropped_region.reset();

  // A failure at the second date (its name is taken by a folder): the first
  // file stays, nothing partial, one "Export Error" and no success.
  std::filesystem::create_directory(dir / "fail");
  std::filesystem::create_directory(dir / "fail" / names[1]);
  prompts->expect("directory", (dir / "fail").string());
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream console(std::cout), err(std::cerr);
    v.save_time_series_raw();
    EXPECT_EQ(console.str().find("Batch Export Done."), std::string::npos);
  }
  EXPECT_EQ(prompts->calls().back().title, "Export Error");
  EXPECT_TRUE(std::filesystem::exists(dir / "fail" / names[0]));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "fail"), {}), 2);

  // The visual export of a rendered picture shown at the frame's size.
  v.cached_view_img = HostArray(core::DType::u8, {6, 5, 3});
  prompts->expect("save", (dir / "view.tif").string());
  {
    zorvkit::testing::CaptureStream console(std::cout);
    v.save_current_view_as_tif();
    EXPECT_EQ(console.str(), "Saved view to " + (dir / "view.tif").string() + "\n");
  }
  EXPECT_EQ(prompts->calls().back().text, "ZORV_RGB_20210316.tif");
  EXPECT_EQ(core::GdalRaster(dir / "view.tif").header().transform, format::Affine(10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0));

  // Without a transform: the error box and no file.
  auto plain = zorvkit::testing::test_meta(3, 6, 5, 1, stamps);
  plain.transform.reset();
  zorvkit::testing::write_test_container(dir / "plain.zorv", plain, reader::Manifest{}, {chunk});
  v.reader = std::make_unique<ViewerReader>(std::make_unique<MultiChunkReaderShim>(
      std::make_shared<dataset::ZORVDataset>(dir / "plain.zorv", "native_cpu")));
  prompts->expect("save", (dir / "plain.tif").string());
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream err(std::cerr);
    v.save_current_view_as_tif();
  }
  EXPECT_EQ(prompts->calls().back().text,
            "Failed to save TIF:\nthe container has no transform; GeoTIFF exports need one");
  EXPECT_FALSE(std::filesystem::exists(dir / "plain.tif"));
  v.cached_view_img.reset();
  v.reader->reset();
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
