// The trend window and the exports as the viewer runs them.
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/gif_structure.hpp"
#include "testing/gui/gui.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "testing/viewer_containers.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/viewer/export_files.hpp"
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
    runtime = std::make_unique<zorvkit::testing::FakeNativeRuntime>();
    binding = std::make_unique<native::ScopedRuntimeBinding>(runtime.get());
    dir = std::make_unique<TempDir>();
    // Twelve days of one 4 x 4 chunk, 8-bit (no stretch); the dynamic mask
    // hides another pixel each day, so every date has its own picture.
    zorvkit::testing::ViewerContainer dated;
    dated.frames = 12;
    dated.chunks_y = dated.chunks_x = 1;
    dated.dtype = "uint8";
    dated.mask = "dynamic";
    for (std::int64_t t = 0; t < dated.frames; ++t) dated.nodata.push_back({t, t % 4, t / 4});
    zorvkit::testing::write_viewer_container(*dir / "dated.zorv", dated);
    // Four days of one 4 x 4 chunk in two chunks of two days, the second
    // damaged: the first two dates decode, the third and fourth cannot, and
    // neither can any pixel's series.
    zorvkit::testing::ViewerContainer damaged;
    damaged.frames = 4;
    damaged.chunk_frames = 2;
    damaged.chunks_y = damaged.chunks_x = 1;
    zorvkit::testing::write_viewer_container(*dir / "damaged.zorv", damaged);
    zorvkit::testing::damage_chunk(*dir / "damaged.zorv", "chunks/t0001_y0000_x0000.zorvc");
    tk = std::make_unique<TkInterp>();
    prompts = std::make_shared<ScriptedPrompts>();
    viewer = std::make_unique<ZORVInteractiveViewer>(tk.get(), "native_cpu", prompts);
    tk->update();
  }
  static void TearDownTestSuite() {
    viewer.reset();
    tk.reset();
    dir.reset();
    binding.reset();
    runtime.reset();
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
    runtime->clear_failures();
    // Back to no container, as the other tests expect.
    if (viewer->reader->facade()) {
      Peer::reset_app_state(*viewer);
      viewer->reader = std::make_unique<ViewerReader>(std::make_unique<reader::ZORVReader>("native_cpu"));
    }
    viewer->is_loaded = false;
    viewer->busy_after_seconds = 0.3;
    EXPECT_TRUE(prompts->exhausted());
  }
  // Opens a container of `dir` (the twelve-day one by default); decodes
  // never hold the window busy.
  static void open_dated(const std::string& name = "dated.zorv") {
    zorvkit::testing::CaptureStream out(std::cout);
    viewer->load_model((*dir / name).string());
    ASSERT_TRUE(viewer->is_loaded);
    viewer->busy_after_seconds = 3600.0;
  }
  // Opens the GIF dialog, fills it in and presses Export.
  static void export_gif(const std::string& start, const std::string& end, const std::string& interval,
                         const std::string& scale) {
    viewer->export_gif_animation();
    const std::string content = Peer::gif_dialog(*viewer).value_or("") + ".content_frame";
    auto set = [&](const char* widget, const std::string& value) {
      tk->call({"set", tk->call({content + "." + widget, "cget", "-textvariable"}), value});
    };
    set("start_combo", start);
    set("end_combo", end);
    set("interval_entry", interval);
    set("scale_entry", scale);
    tk->call({content + ".btn_frame.export", "invoke"});
  }
  inline static std::unique_ptr<zorvkit::testing::FakeNativeRuntime> runtime;
  inline static std::unique_ptr<native::ScopedRuntimeBinding> binding;
  inline static std::unique_ptr<TempDir> dir;
  inline static std::unique_ptr<TkInterp> tk;
  inline static std::shared_ptr<ScriptedPrompts> prompts;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
};

// Band 2 of 0.1 x (date + band) + offset: reflectance-like values from 0.1,
// and values from -0.2 through 0, whose axis reaches below their minimum.
TEST_F(ExportViewer, TrendCanvasShowsTheSeriesWhereTheChartPutsIt) {
  ZORVInteractiveViewer& v = *viewer;
  v.ts_band_var->set("Band 2");
  struct Case {
    const char* name;
    float offset;
    double lowest_label;  // the value of the bottom tick label
  };
  const Case cases[] = {{"from 0.1", 0.0f, 0.0}, {"from -0.2", -0.3f, -0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> vals;
    for (int t = 0; t < 5; ++t) {
      for (int b = 0; b < 5; ++b) vals.push_back(0.1f * static_cast<float>(t + b) + c.offset);
    }
    const HostArray series = HostArray::from_vector({5, 5}, vals);
    const std::string canvas = Peer::show_trend_chart(v, 120, 45, series);
    const std::string win = tk->call({"winfo", "toplevel", canvas});
    EXPECT_EQ(tk->call({"wm", "title", win}), "Raw Observation @ (120, 45)");
    EXPECT_EQ(tk->call({"winfo", "parent", win}), ".");
    tk->update();
    const auto chart = trend::build_trend_chart(120, 45, v.obs_datetimes, series, "Band 2", 5, true, v.current_dt,
                                                trend_text_measure(*tk));
    const auto capture = zorvkit::testing::capture_window(*tk, canvas);
    ASSERT_EQ(capture.width, 900);
    ASSERT_EQ(capture.height, 500);
    // The markers of the first date (the smallest value) and of the fourth,
    // away from the legend and the current-date line, are drawn: outside
    // the axes the white margins would cover them.
    for (const std::size_t t : {std::size_t{0}, std::size_t{3}}) {
      const double x = chart.x_pixel(chart.dates[t]), y = chart.y_pixel(chart.entries[0].values[t]);
      EXPECT_FALSE(chart.legend->box.contains(x, y)) << t;
      EXPECT_EQ(capture.hex(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))),
                chart.entries[0].colour)
          << t;
    }
    // The bottom value label: 0 on the axis for data that starts above it,
    // below the smallest value for data under 0.
    std::pair<double, std::string> bottom{-1.0, ""};
    for (const auto& item : tk->split_list(tk->call({canvas, "find", "withtag", "value_label"}))) {
      const double y = tk->get_double(tk->split_list(tk->call({canvas, "coords", item})).at(1));
      if (y > bottom.first) bottom = {y, tk->call({canvas, "itemcget", item, "-text"})};
    }
    EXPECT_NEAR(std::stod(bottom.second), c.lowest_label, 1e-9) << bottom.second;
    if (c.lowest_label == 0.0) {
      EXPECT_NEAR(bottom.first, chart.area.bottom, 0.01);
    }
    tk->call({"destroy", win});
  }
  v.ts_band_var->set("ALL");
}

// A pick on a pixel whose series crosses the damaged chunk: its message in
// a box (once for the same message) and on the canvas over the picture,
// and no trend window.
TEST_F(ExportViewer, PickOnADamagedChunkShowsItsMessage) {
  ZORVInteractiveViewer& v = *viewer;
  open_dated("damaged.zorv");
  ASSERT_TRUE(v.cached_view_img.has_value());
  v.toggle_ts_mode();
  const navigation::ViewMapping view = Peer::view_mapping(v);
  const TkEvent at_pixel{static_cast<double>(zorvkit::testing::drawn_span(view, true, 2).middle()),
                         static_cast<double>(zorvkit::testing::drawn_span(view, false, 1).middle()), ""};
  const auto windows = [] { return tk->call({"winfo", "children", "."}); };
  const std::string before = windows();
  prompts->expect("error");
  for (int pick = 0; pick < 2; ++pick) {
    SCOPED_TRACE(pick);
    {
      zorvkit::testing::CaptureStream out(std::cout), err(std::cerr);
      v.on_canvas_press(at_pixel);
      EXPECT_EQ(out.str(), "Clicked Pixel: 1, 2\n");
    }
    EXPECT_EQ(prompts->calls().back().title, "Error");
    const std::string message = prompts->calls().back().text;
    EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
    EXPECT_EQ(tk->call({v.main_canvas, "itemcget", "pick_error", "-text"}), "Cannot chart pixel (1, 2):\n" + message);
    EXPECT_EQ(windows(), before);
    EXPECT_TRUE(v.cached_view_img.has_value()) << "the picture stays";
  }
  // The next date's view replaces the message.
  tk->call({".control_frame.slider_frame.step_frame.next", "invoke"});
  EXPECT_EQ(tk->call({v.main_canvas, "find", "withtag", "pick_error"}), "");
  v.toggle_ts_mode();
  // A chart that cannot be laid out (three rows for four dates) leaves no
  // window either.
  EXPECT_THROW(Peer::show_trend_chart(v, 1, 2, HostArray(core::DType::f32, {3, 3})), core::ValueError);
  EXPECT_EQ(windows(), before);
}

// A series export whose third date cannot be decoded: the first two files
// stay, complete, and the box says how many were written, where, and
// which date stopped the run.
TEST_F(ExportViewer, SeriesExportStoppedByADamagedDateNamesWhatItWrote) {
  ZORVInteractiveViewer& v = *viewer;
  open_dated("damaged.zorv");
  TempDir out;
  prompts->expect("directory", out.path().string());
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream console(std::cout), err(std::cerr);
    v.save_time_series_raw();
    EXPECT_EQ(console.str(), "Starting Batch Export of 4 frames...\n");
    EXPECT_NE(err.str().find("is damaged"), std::string::npos) << err.str();
  }
  const ScriptedPrompts::Call& box = prompts->calls().back();
  EXPECT_EQ(box.title, "Export Error");
  const std::string head = "Exported 2 of 4 files to:\n" + out.path().string() +
                           "\n\nStopped at 2020-01-03 (ZORV_Raw_20200103_Full.tif):\n";
  EXPECT_EQ(box.text.substr(0, head.size()), head);
  EXPECT_NE(box.text.find("is damaged", head.size()), std::string::npos) << box.text;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 2);
  MultiChunkReaderShim& shim = *v.reader->facade();
  for (const auto& [t, name] : {std::pair{0, "ZORV_Raw_20200101_Full.tif"}, std::pair{1, "ZORV_Raw_20200102_Full.tif"}}) {
    const core::RasterData got = core::GdalRaster(out / name).read_all();
    const HostArray decoded = shim.reconstruct_window(t, std::nullopt, 0, 0, 4, 4, -1);
    // Band-major in the file, pixel-interleaved in the decode.
    const auto want = decoded.span<const float>();
    const auto have = got.values<float>();
    ASSERT_EQ(have.size(), want.size()) << name;
    for (std::size_t p = 0; p < 16; ++p) {
      for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(have[b * 16 + p], want[p * 3 + b]) << name << " " << p;
    }
  }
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

// Raw exports of a container whose mask changes by date: NaN exactly where
// that date's mask marks nodata and the decoded value everywhere else, in
// the current frame and in every file of the series, over the whole image
// and over a crop across the chunk borders.
TEST_F(ExportViewer, RawExportsKeepTheNodataOfEachDate) {
  ZORVInteractiveViewer& v = *viewer;
  TempDir dir;
  // 6 x 6 pixels of 2 x 2 chunks, three days, two bands.
  zorvkit::testing::ViewerContainer wanted;
  wanted.frames = 3;
  wanted.chunk_rows = wanted.chunk_cols = 3;
  wanted.bands = 2;
  wanted.mask = "dynamic";
  wanted.nodata = {{0, 1, 1}, {0, 4, 4}, {1, 2, 3}, {1, 5, 0}, {2, 3, 2}};
  zorvkit::testing::write_viewer_container(dir / "masked.zorv", wanted);
  {
    zorvkit::testing::CaptureStream out(std::cout);
    v.load_model((dir / "masked.zorv").string());
  }
  ASSERT_TRUE(v.is_loaded);
  v.busy_after_seconds = 3600.0;
  MultiChunkReaderShim& shim = *v.reader->facade();
  const auto nodata = [&](std::int64_t t, std::int64_t row, std::int64_t col) {
    return std::find(wanted.nodata.begin(), wanted.nodata.end(), std::array<std::int64_t, 3>{t, row, col}) !=
           wanted.nodata.end();
  };
  std::size_t blanks = 0;
  const auto expect_frame = [&](const std::filesystem::path& path, std::int64_t t, const exports::RawRegion& region) {
    core::GdalRaster raster(path);
    ASSERT_EQ(raster.header().height, region.height) << path;
    ASSERT_EQ(raster.header().width, region.width) << path;
    ASSERT_EQ(raster.header().band_count, 2) << path;
    const HostArray decoded =
        shim.reconstruct_window(t, std::nullopt, region.row_off, region.col_off, region.height, region.width, -1);
    const auto want = decoded.span<const float>();
    const auto got = raster.read_all();
    const auto have = got.values<float>();
    const auto plane = static_cast<std::size_t>(region.height * region.width);
    for (std::int64_t r = 0; r < region.height; ++r) {
      for (std::int64_t c = 0; c < region.width; ++c) {
        const auto p = static_cast<std::size_t>(r * region.width + c);
        const bool masked = nodata(t, region.row_off + r, region.col_off + c);
        blanks += masked ? 1 : 0;
        for (std::size_t k = 0; k < 2; ++k) {
          // The decode itself knows no mask: only the export blanks.
          ASSERT_FALSE(std::isnan(want[p * 2 + k]));
          if (masked) {
            EXPECT_TRUE(std::isnan(have[k * plane + p])) << path << " at " << r << ", " << c;
          } else {
            EXPECT_EQ(have[k * plane + p], want[p * 2 + k]) << path << " at " << r << ", " << c;
          }
        }
      }
    }
  };

  // The crop (left 1, top 2, right 5, bottom 6) holds three of the marks;
  // the Mask switch, off for it, steers the picture, not the files.
  const std::optional<exports::Region> crops[] = {std::nullopt, exports::Region{1, 2, 5, 6}};
  for (const auto& crop : crops) {
    v.cropped_region = crop;
    v.apply_mask->set_bool(!crop.has_value());
    const exports::RawRegion region = exports::raw_region(6, 6, crop);
    const auto folder = dir / (crop ? "crop" : "full");
    std::filesystem::create_directory(folder);
    prompts->expect("directory", folder.string());
    prompts->expect("info");
    {
      zorvkit::testing::CaptureStream out(std::cout);
      v.save_time_series_raw();
    }
    const std::vector<std::string> names = exports::series_names(v.obs_datetimes, crop.has_value());
    for (std::int64_t t = 0; t < 3; ++t) expect_frame(folder / names[static_cast<std::size_t>(t)], t, region);

    v.current_dt = v.obs_datetimes[1];
    const auto frame = folder / "frame.tif";
    prompts->expect("save", frame.string());
    prompts->expect("info");
    {
      zorvkit::testing::CaptureStream out(std::cout);
      v.save_current_frame_raw();
    }
    expect_frame(frame, 1, region);
  }
  v.apply_mask->set_bool(true);
  // Every mark in the full passes (5 + 2), three in the crop's series and
  // one in its frame.
  EXPECT_EQ(blanks, 11u);
}

// The GIF export through an opened container: frames as each date
// renders, progress, the window's commands refused meanwhile, and the view
// put back after success and failure alike.
TEST_F(ExportViewer, GifExportRendersEachDateAndPutsTheViewBack) {
  ZORVInteractiveViewer& v = *viewer;
  open_dated();
  std::vector<HostArray> pictures;
  for (const core::DateTime& dt : v.obs_datetimes) {
    v.current_dt = dt;
    v.render_image_fast();
    pictures.push_back(to_rgb(*v.cached_view_img));
  }
  ASSERT_EQ(pictures[0].shape(), (HostArray::Shape{4, 4, 3}));
  // The view every export starts from: a date none of them ends on.
  v.current_dt = v.obs_datetimes[9];
  v.render_image_fast();
  auto expect_view_back = [&](const char* what) {
    EXPECT_EQ(v.current_dt, v.obs_datetimes[9]) << what;
    EXPECT_EQ(v.display_mode->get(), "RGB") << what;
    EXPECT_EQ(v.bands_idx, (std::vector<std::int64_t>{0, 1, 2})) << what;
    const HostArray shown = to_rgb(*v.cached_view_img);
    const auto got = shown.span<const std::uint8_t>(), wanted = pictures[9].span<const std::uint8_t>();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), wanted.begin(), wanted.end())) << what;
  };

  // Five dates at 1000 ms, full size; "Open Model..." pressed while the
  // frames are made.
  const auto five = *dir / "five.gif";
  prompts->expect("save", five.string());
  prompts->expect("warning");
  prompts->expect("info");
  tk->call({"after", "idle", tk->call({"list", ".menubar.file_menu", "invoke", "Open Model..."})});
  {
    zorvkit::testing::CaptureStream out(std::cout);
    export_gif("2020-01-03", "2020-01-07", "1000", "1");
  }
  const auto& calls = prompts->calls();
  EXPECT_EQ(calls[calls.size() - 2].text, "An export is in progress.");
  EXPECT_EQ(calls.back().text, "GIF saved to:\n" + five.string());
  const auto gif = zorvkit::testing::gif_structure(zorvkit::testing::read_file(five));
  EXPECT_EQ(std::pair(gif.width, gif.height), std::pair(4, 4));
  EXPECT_EQ(gif.delays, std::vector<int>(5, 100));
  EXPECT_EQ(gif.loop_count, 0);
  for (int k = 0; k < 5; ++k) {
    const std::string img = tk->call(
        {"image", "create", "photo", "-file", five.string(), "-format", "gif -index " + std::to_string(k)});
    const auto wanted = pictures[static_cast<std::size_t>(2 + k)].span<const std::uint8_t>();
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const auto rgb = tk->split_list(tk->call({img, "get", std::to_string(x), std::to_string(y)}));
        for (std::size_t ch = 0; ch < 3; ++ch) {
          EXPECT_NEAR(std::stoi(rgb.at(ch)), wanted[static_cast<std::size_t>((y * 4 + x) * 3) + ch], 8)
              << "frame " << k << " at " << x << ", " << y;
        }
      }
    }
    tk->call({"image", "delete", img});
  }
  expect_view_back("five dates");

  // Twelve dates at half size: progress at 1, 6 and 11.
  const auto twelve = *dir / "twelve.gif";
  prompts->expect("save", twelve.string());
  prompts->expect("info");
  std::string printed;
  {
    zorvkit::testing::CaptureStream out(std::cout);
    export_gif("2020-01-01", "2020-01-12", "500", "0.5");
    printed = out.str();
  }
  std::vector<std::string> progress;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Progress: ", 0) == 0) progress.push_back(line);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"Progress: 1/12", "Progress: 6/12", "Progress: 11/12"}));
  const auto small = zorvkit::testing::gif_structure(zorvkit::testing::read_file(twelve));
  EXPECT_EQ(std::pair(small.width, small.height), std::pair(2, 2));
  EXPECT_EQ(small.delays, std::vector<int>(12, 50));
  expect_view_back("twelve dates");

  // The third date's decode fails (armed once the loop has run events
  // twice): one "Export Error", no file, the view back.
  int updates = 0;
  const std::string arm = tk->create_command("::zorv_test_arm", [&](const TkInterp::Args&) {
    if (++updates == 2) runtime->fail_next(zorvkit::testing::FakeNativeRuntime::Op::kForwardCpu);
  });
  tk->call({"trace", "add", "execution", "update", "leave", arm});
  const auto failed = *dir / "failed.gif";
  prompts->expect("save", failed.string());
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream out(std::cout), err(std::cerr);
    export_gif("2020-01-01", "2020-01-05", "500", "1");
    EXPECT_NE(err.str().find("injected failure"), std::string::npos) << err.str();
  }
  tk->call({"trace", "remove", "execution", "update", "leave", arm});
  tk->delete_command(arm);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(prompts->calls().back().title, "Export Error");
  EXPECT_EQ(prompts->calls().back().text, "injected failure");
  for (const auto& entry : std::filesystem::directory_iterator(dir->path())) {
    EXPECT_EQ(entry.path().filename().string().find("failed"), std::string::npos) << entry.path();
  }
  expect_view_back("failure");
}

TEST_F(ExportViewer, RawExportShowsItsStripInTheBusyStatus) {
  ZORVInteractiveViewer& v = *viewer;
  open_dated();
  v.busy_after_seconds = 0.0;
  std::vector<std::pair<std::string, std::string>> seen;  // (busy status, text) at each event pass
  const std::string look = tk->create_command("::zorv_test_look", [&](const TkInterp::Args&) {
    if (tk->call({v.main_canvas, "find", "withtag", "busy"}).empty()) return;
    seen.emplace_back(tk->call({"tk", "busy", "status", "."}),
                      tk->call({v.main_canvas, "itemcget", "busy", "-text"}));
  });
  tk->call({"trace", "add", "execution", "update", "enter", look});
  const auto path = *dir / "raw.tif";
  prompts->expect("save", path.string());
  prompts->expect("info");
  {
    zorvkit::testing::CaptureStream out(std::cout);
    v.save_current_frame_raw();
  }
  tk->call({"trace", "remove", "execution", "update", "enter", look});
  tk->delete_command(look);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"1", "Exporting 2020-01-01: rows 1-4 of 4"}}));
  EXPECT_EQ(tk->call({"tk", "busy", "status", "."}), "0");
  EXPECT_EQ(tk->call({v.main_canvas, "find", "withtag", "busy"}), "");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ExportViewer, NothingIsExportedWithoutAContainer) {
  ZORVInteractiveViewer& v = *viewer;
  v.is_loaded = false;
  prompts->expect("warning");
  v.export_gif_animation();
  EXPECT_EQ(prompts->calls().back().text, "No model loaded.");
  v.save_current_frame_raw();  // silent while nothing is loaded
  v.save_time_series_raw();
}

}  // namespace
}  // namespace zorvkit::viewer
