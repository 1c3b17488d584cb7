// Opening containers, masks, frame renders with progress, and time
// navigation, on containers whose decoded values are known.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/gui/gui.hpp"
#include "testing/testing.hpp"
#include "testing/viewer_containers.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/local_time.hpp"
#include "zorvkit/core/spread.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/quickpack.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/utils/time_axis.hpp"
#include "zorvkit/viewer/interactive_masks.hpp"
#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/interactive_render.hpp"
#include "zorvkit/viewer/program.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using core::HostArray;
using testing::ScriptedPrompts;
using testing::ViewerContainer;
using FakeRuntime = zorvkit::testing::FakeNativeRuntime;
using Peer = ZORVInteractiveViewerTestPeer;
using Ints = std::vector<std::int64_t>;

double local(const std::string& iso) { return core::local_timestamp(core::DateTime::fromisoformat(iso)); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(PixelGrids, GridsPositionsGathersAndTheLargeFrameLine) {
  const masks::FlatGrids g = masks::flat_grids(2, 3);
  EXPECT_EQ(g.rows, (Ints{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(g.cols, (Ints{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(masks::flat_grids(1, 1).rows, Ints{0});
  // Nodata at (0, 1) and (1, 2).
  const std::vector<std::uint8_t> nodata{0, 1, 0, 0, 0, 1};
  const Ints valid = masks::positions_where(nodata, false);
  EXPECT_EQ(valid, (Ints{0, 2, 3, 4}));
  EXPECT_EQ(masks::gather(g.rows, valid), (Ints{0, 0, 1, 1}));
  EXPECT_EQ(masks::gather(g.cols, valid), (Ints{0, 2, 0, 1}));
  EXPECT_TRUE(masks::positions_where(std::vector<std::uint8_t>(6, 1), false).empty());
  std::vector<std::uint8_t> one(9, 1);
  one[7] = 0;
  EXPECT_EQ(masks::positions_where(one, false), Ints{7});
  EXPECT_THROW(masks::gather(g.rows, Ints{6}), core::IndexError);
  EXPECT_EQ(masks::large_frame_line(10000, 6000, 1600),
            "Large frame 10000x6000 (60M px): coords built per-render at <= 1600px/side.");
  EXPECT_EQ(masks::large_frame_line(2, 4, 1600), "Large frame 2x4 (0M px): coords built per-render at <= 1600px/side.");
}

TEST(ExternalMask, ResamplesBandOneAndComparesWithItsNodata) {
  zorvkit::testing::TempDir dir;
  // 10 x 10 source, value = row * 10 + col, a 100 x 200 frame: each source
  // pixel covers 10 rows and 20 columns.
  core::RasterData ramp(core::SampleType::kUInt8, 1, 10, 10);
  for (std::size_t i = 0; i < 100; ++i) ramp.values<std::uint8_t>()[i] = static_cast<std::uint8_t>(i);
  core::write_geotiff(dir / "ramp.tif", ramp);
  const HostArray m = masks::read_external_mask(dir / "ramp.tif", 100, 200);
  ASSERT_EQ(m.shape(), (HostArray::Shape{100, 200}));
  const auto v = m.span<const std::uint8_t>();
  EXPECT_EQ(v[0], 0);                  // value 0, no nodata declared: invalid
  EXPECT_EQ(v[19], 0);                 // still source pixel (0, 0)
  EXPECT_EQ(v[20], 1);                 // source pixel (0, 1)
  EXPECT_EQ(v[10 * 200], 1);           // source pixel (1, 0)

  struct Case {
    const char* name;
    core::SampleType type;
    std::vector<double> values;  // band 1 of a 1 x 4 raster
    std::optional<double> nodata;
    std::vector<std::uint8_t> valid;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"nodata 255", core::SampleType::kUInt8, {255, 0, 7, 255}, 255.0, {0, 1, 1, 0}},
      {"no nodata", core::SampleType::kFloat32, {0, -1, 0.25, 3}, std::nullopt, {0, 1, 1, 1}},
      // NaN is invalid whatever is declared; with a NaN nodata 0 is data.
      {"nodata NaN", core::SampleType::kFloat32, {nan, 0, 2.5, nan}, nan, {0, 1, 1, 0}},
      {"NaN without nodata", core::SampleType::kFloat32, {nan, 0, -9999, 1}, std::nullopt, {0, 0, 1, 1}},
      {"NaN beside nodata -9999", core::SampleType::kFloat64, {nan, -9999, 0, 1}, -9999.0, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    core::RasterData data(c.type, 3, 1, 4);  // three bands: only band 1 counts
    core::visit_sample_type(c.type, [&](auto zero) {
      using T = decltype(zero);
      auto all = data.values<T>();
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i < 4 ? static_cast<T>(c.values[i]) : T{0};
    });
    core::GeoTiffOptions options;
    options.nodata = c.nodata;
    core::write_geotiff(dir / "m.tif", data, options);
    const HostArray got = masks::read_external_mask(dir / "m.tif", 1, 4);
    const auto g = got.span<const std::uint8_t>();
    EXPECT_EQ(std::vector<std::uint8_t>(g.begin(), g.end()), c.valid) << c.name;
  }
  EXPECT_THROW(masks::read_external_mask(dir / "missing.tif", 2, 2), core::FileNotFoundError);
}

TEST(FramePlan, TimeExtentSizeAndMaskRouting) {
  render::FrameRequest r;
  r.global_start = core::DateTime(2020, 1, 1);
  r.global_end = core::DateTime(2020, 1, 21);
  r.obs_seconds = {0.0, 864000.0, 1728000.0};
  r.width = 5000;
  r.height = 3000;
  r.current_dt = core::DateTime(2020, 1, 6);
  r.current_seconds = 432000.0;  // halfway between the first two
  r.overview_dims = std::pair<std::int64_t, std::int64_t>{600, 1000};
  render::FramePlan p = render::plan_frame(r);
  EXPECT_EQ(p.t_idx, 0);
  EXPECT_DOUBLE_EQ(p.t_norm, 0.25);
  EXPECT_TRUE(p.use_overview);
  EXPECT_EQ(p.extent, (std::array<std::int64_t, 4>{0, 0, 5000, 3000}));
  EXPECT_EQ(p.render_w, 1600);
  EXPECT_EQ(p.render_h, 1600);
  EXPECT_EQ(p.rows.front(), 0);
  EXPECT_EQ(p.rows.back(), 2999);
  EXPECT_EQ(p.overview_cols.back(), 999);
  EXPECT_EQ(p.overview_rows.size(), 1600u);
  // Preview positions stand for the cells the preview sampled, evenly
  // spread over the image: render column 1 shows preview column 1, cell 5
  // (where a decode would draw cell 3); render row 2 preview row 1, cell 5.
  EXPECT_EQ(p.cols[1], 3);
  EXPECT_EQ(p.shown_cols[1], 5);
  EXPECT_EQ(p.rows[2], 4);
  EXPECT_EQ(p.shown_rows[2], 5);
  EXPECT_EQ(p.shown_cols.size(), 1600u);
  EXPECT_EQ(p.shown_cols.back(), 4999);
  EXPECT_EQ(p.shown_rows.back(), 2999);

  r.cropped_region = std::array<std::int64_t, 4>{100, 50, 400, 250};
  p = render::plan_frame(r);
  EXPECT_FALSE(p.use_overview);
  EXPECT_EQ(p.render_w, 300);
  EXPECT_EQ(p.render_h, 200);
  EXPECT_EQ(p.cols.front(), 100);
  EXPECT_EQ(p.cols.back(), 399);
  for (std::size_t i = 1; i < p.cols.size(); ++i) EXPECT_EQ(p.cols[i], p.cols[i - 1] + 1);
  EXPECT_EQ(p.shown_cols, p.cols);  // decoded: the index vectors themselves
  EXPECT_EQ(p.shown_rows, p.rows);
  r.cropped_region = std::array<std::int64_t, 4>{70, 50, 70, 250};
  p = render::plan_frame(r);
  EXPECT_EQ(p.render_w, 1);
  EXPECT_EQ(p.cols, Ints{70});
  r.cropped_region.reset();
  r.obs_seconds.clear();
  EXPECT_TRUE(render::plan_frame(r).use_overview);  // no observations: frame 0

  // The mask table: (switch and has_mask, external mask, overview) ->
  // the facade's apply_mask and the source of nodata_dec.
  struct Row {
    bool mask_on, external, overview;
    bool facade_mask;
    render::NodataSource nodata;
  };
  using N = render::NodataSource;
  const Row rows[] = {
      {false, true, false, false, N::kNone},      {false, false, true, false, N::kNone},
      {true, true, false, false, N::kExternalMask}, {true, false, false, true, N::kNonFinite},
      {true, true, true, false, N::kNone},
  };
  r.obs_seconds = {0.0};
  for (const Row& row : rows) {
    r.mask_switch = true;
    r.has_mask = row.mask_on;
    r.external_mask = row.external;
    r.overview_dims.reset();
    if (row.overview) r.overview_dims = std::pair<std::int64_t, std::int64_t>{600, 1000};
    const render::FramePlan q = render::plan_frame(r);
    EXPECT_EQ(q.use_overview, row.overview);
    EXPECT_EQ(q.facade_apply_mask, row.facade_mask) << row.mask_on << row.external << row.overview;
    EXPECT_EQ(q.nodata, row.nodata) << row.mask_on << row.external << row.overview;
  }
}

// One viewer over the fake runtime for the suite, with the canvas at a
// fixed size, local time in UTC and the containers written once.
class ViewerLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    runtime = std::make_unique<FakeRuntime>();
    binding = std::make_unique<native::ScopedRuntimeBinding>(runtime.get());
    dir = std::make_unique<zorvkit::testing::TempDir>();
    // 8 x 8 of 2 x 2 chunks, three days, a dynamic mask hiding chunk (1, 0)
    // in frame 1, 8-bit type (no stretch), an overview.
    main_spec.frames = 3;
    main_spec.dtype = "uint8";
    main_spec.mask = "dynamic";
    for (std::int64_t r = 4; r < 8; ++r) {
      for (std::int64_t c = 0; c < 4; ++c) main_spec.nodata.push_back({1, r, c});
    }
    main_spec.overview = true;
    testing::write_viewer_container(*dir / "main.zorv", main_spec);
    tk = std::make_unique<TkInterp>();
    tk->call({"wm", "geometry", ".", "900x700+0+0"});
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
    runtime->clear_failures();
    runtime->set_dispatch_guard(nullptr);
    viewer->busy_after_seconds = 0.3;
  }
  // Loads `path` in `mode`, returning standard output.
  static std::string load(const std::filesystem::path& path, const std::string& mode = "native_cpu") {
    viewer->mode_var->set(mode);
    zorvkit::testing::CaptureStream out(std::cout);
    viewer->load_model(path.string());
    return out.str();
  }
  static std::filesystem::path small(const std::string& name, ViewerContainer wanted) {
    const auto path = *dir / name;
    if (!std::filesystem::exists(path)) testing::write_viewer_container(path, wanted);
    return path;
  }
  // The canvas colour over whole-image position (row, col) of the last
  // render, pixel centres at + 0.5. Scaling up blends a pixel with its
  // neighbours: tests look at the middle of uniform 4 x 4 blocks.
  static std::string shown(const zorvkit::testing::WindowCapture& shot, double row, double col) {
    return shot.hex(static_cast<int>(viewer->img_offset_x + (col + 0.5) * viewer->img_scale),
                    static_cast<int>(viewer->img_offset_y + (row + 0.5) * viewer->img_scale));
  }
  static void expect_colour(const std::string& hex, int r, int g, int b, const std::string& what) {
    ASSERT_EQ(hex.size(), 7u) << what;
    // The scaler's weights in 1/256 steps may lose a level besides the
    // truncation of the picture.
    EXPECT_NEAR(std::stoi(hex.substr(1, 2), nullptr, 16), r, 2) << what << " " << hex;
    EXPECT_NEAR(std::stoi(hex.substr(3, 2), nullptr, 16), g, 2) << what << " " << hex;
    EXPECT_NEAR(std::stoi(hex.substr(5, 2), nullptr, 16), b, 2) << what << " " << hex;
  }

  inline static std::unique_ptr<FakeRuntime> runtime;
  inline static std::unique_ptr<native::ScopedRuntimeBinding> binding;
  inline static std::unique_ptr<zorvkit::testing::TempDir> dir;
  inline static ViewerContainer main_spec;
  inline static std::unique_ptr<TkInterp> tk;
  inline static std::shared_ptr<ScriptedPrompts> prompts;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
};

TEST_F(ViewerLoading, LinesTitleModeDeviceAndPoolPerMode) {
  ViewerContainer plain;
  plain.chunks_y = 1;
  plain.chunks_x = 1;
  plain.chunk_rows = 2;
  plain.chunk_cols = 2;
  plain.bands = 1;
  const auto no_overview = small("plain.zorv", plain);
  const std::string cache_line = "[viewer] chunk reader LRU cache: max 9 host-cached models";
  std::string out = load(*dir / "main.zorv", "native_wgpu");
  EXPECT_EQ(split_lines(out),
            (std::vector<std::string>{
                "[viewer] overview 8x8 loaded - full-extent first paint is instant; zoom loads chunks on demand",
                "[viewer] opened native container: 4 chunks, 8x8 px", cache_line,
                "[viewer] shared WGPU decoder pool: max 9 resident model slots", "Mask available (Type: Dynamic)",
                "Apply Mask is ON — filtering pixels"}));
  EXPECT_EQ(tk->call({"wm", "title", "."}), "ZorvVeva Viewer - main.zorv");
  EXPECT_EQ(viewer->mode_var->get(), "native_wgpu");
  EXPECT_EQ(viewer->device, "gpu");
  EXPECT_NE(viewer->decoder_pool, nullptr);
  EXPECT_TRUE(viewer->is_loaded);

  viewer->apply_mask->set_bool(false);
  out = load(no_overview, "native_cpu");
  viewer->apply_mask->set_bool(true);
  EXPECT_EQ(split_lines(out), (std::vector<std::string>{"Unloading previous model...",
                                                        "[viewer] opened native container: 1 chunks, 2x2 px",
                                                        cache_line}));
  EXPECT_EQ(viewer->device, "cpu");
  EXPECT_EQ(viewer->decoder_pool, nullptr);
  EXPECT_FALSE(viewer->has_mask);

  // "tcnn_cuda" opens, then its first decode fails: the model stays
  // loaded without a picture. A small pixel limit announces a large frame.
  viewer->full_coord_pixel_limit = 3;
  prompts->expect("error");
  out = load(no_overview, "tcnn_cuda");
  viewer->full_coord_pixel_limit = 50000000;
  EXPECT_EQ(split_lines(out).at(3), "Large frame 2x2 (0M px): coords built per-render at <= 1600px/side.");
  EXPECT_EQ(prompts->calls().back().text,
            "decode mode 'tcnn_cuda' needs the tensor library's chunk network loader, which this "
            "program has not installed");
  EXPECT_EQ(viewer->device, "cuda");
  EXPECT_TRUE(viewer->is_loaded);
  EXPECT_FALSE(viewer->full_flat_rows.has_value());
  viewer->full_coord_pixel_limit = 4;
  prompts->expect("error");
  load(no_overview, "tcnn_cuda");
  viewer->full_coord_pixel_limit = 50000000;
  EXPECT_EQ(viewer->full_flat_rows, (Ints{0, 0, 1, 1}));
  EXPECT_EQ(viewer->active_flat_cols, (Ints{0, 1, 0, 1}));

  // Twelve chunks of a 10980 x 10980 frame: the line joins its pieces
  // with nothing between them. "tcnn_cuda" stops at the first decode, so
  // nothing of the large frame is decoded.
  ViewerContainer large;
  large.frames = 1;
  large.bands = 1;
  large.chunks_y = 3;
  large.chunks_x = 4;
  large.chunk_rows = 3660;
  large.chunk_cols = 2745;
  prompts->expect("error");
  out = load(small("large.zorv", large), "tcnn_cuda");
  EXPECT_EQ(split_lines(out).at(1), "[viewer] opened native container: 12 chunks, 10980x10980 px");
  EXPECT_EQ(split_lines(out).at(3),
            "Large frame 10980x10980 (121M px): coords built per-render at <= 1600px/side.");

  {
    native::ScopedRuntimeBinding none(nullptr);
    prompts->expect("error");
    zorvkit::testing::CaptureStream err(std::cerr);
    load(no_overview, "native_wgpu");
    EXPECT_EQ(err.str(), "RuntimeError: shared WGPU decoder pools require the zorvkit._native extension\n");
  }
  EXPECT_EQ(prompts->calls().back().title, "Error");
  EXPECT_EQ(prompts->calls().back().text, "shared WGPU decoder pools require the zorvkit._native extension");
  EXPECT_FALSE(viewer->is_loaded);
  ASSERT_TRUE(prompts->exhausted());
}

TEST_F(ViewerLoading, DefaultsFollowBandsTypesAndStoredStamps) {
  struct Case {
    std::int64_t bands;
    std::string dtype;
    std::vector<std::string> stamps;
    Ints composite;
    const char* stretch;
  };
  const std::vector<std::string> three{"2020-03-01", "2020-01-01", "2020-02-01T12:00:00Z"};
  const Case cases[] = {
      {1, "uint8", {"2020-01-01"}, {0}, "None"},          {2, "Byte", three, {0}, "None"},
      {3, "int8", three, {0, 1, 2}, "None"},              {4, "uint16", three, {0, 1, 2}, "Linear 2%"},
      {5, "float32", three, {0, 3, 2}, "Linear 2%"},      {6, "", three, {0, 3, 2}, "Linear 2%"},
  };
  for (const Case& c : cases) {
    ViewerContainer wanted;
    wanted.chunks_y = wanted.chunks_x = 1;
    wanted.chunk_rows = wanted.chunk_cols = 2;
    wanted.bands = c.bands;
    wanted.dtype = c.dtype;
    wanted.frames = static_cast<std::int64_t>(c.stamps.size());
    wanted.stamps = c.stamps;
    const std::string name = "d" + std::to_string(c.bands) + ".zorv";
    testing::write_viewer_container(*dir / name, wanted);
    load(*dir / name);
    ASSERT_TRUE(viewer->is_loaded) << name;
    EXPECT_EQ(viewer->bands_idx, c.composite) << name;
    EXPECT_EQ(viewer->stretch_mode->get(), c.stretch) << name;
    EXPECT_EQ(viewer->C, c.bands);
    // The first and the last stored stamps bound the slider.
    const double first = local(c.stamps.front().substr(0, 10));
    const double last = core::local_timestamp(naive_iso(c.stamps.back()));
    EXPECT_DOUBLE_EQ(tk->get_double(tk->call({viewer->time_slider, "cget", "-from"})), first) << name;
    EXPECT_DOUBLE_EQ(tk->get_double(tk->call({viewer->time_slider, "cget", "-to"})), last) << name;
    EXPECT_DOUBLE_EQ(tk->get_double(tk->call({viewer->time_slider, "get"})), first) << name;
    EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), "Date: " + c.stamps.front().substr(0, 10));
    EXPECT_EQ(tk->call({viewer->time_label, "cget", "-foreground"}), "blue");
    EXPECT_TRUE(viewer->cached_view_img.has_value()) << name;
  }

  // No time stamps: the sound index error, after the facade was installed,
  // so the next load unloads it first. A cancelled dialog changes nothing.
  ViewerContainer undated;
  undated.chunks_y = undated.chunks_x = 1;
  undated.frames = 1;
  undated.dated = false;
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream err(std::cerr);
    load(small("undated.zorv", undated));
    EXPECT_EQ(err.str(), "IndexError: the container has no time stamps; the viewer needs at least one\n");
  }
  EXPECT_FALSE(viewer->is_loaded);
  prompts->expect("open", std::nullopt);
  viewer->load_model();
  ASSERT_TRUE(prompts->exhausted());
  const std::string odd = "a[exit 3]$HOME.zorv";
  std::filesystem::copy_file(*dir / "d3.zorv", *dir / odd);
  const std::string out = load(*dir / odd);
  EXPECT_EQ(out.rfind("Unloading previous model...\n", 0), 0u) << out;
  EXPECT_EQ(tk->call({"wm", "title", "."}), "ZorvVeva Viewer - " + odd);
}


TEST_F(ViewerLoading, FirstPaintSamplesTheOverviewThenFramesDecode) {
  load(*dir / "main.zorv");
  const std::int64_t decoded = runtime->counters().forwards_cpu;
  const std::string next = ".control_frame.slider_frame.step_frame.next";
  // Each chunk's block; chunk (1, 0) black where it is masked.
  auto check_blocks = [&](const char* what, bool masked) {
    const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
    for (std::int64_t cy = 0; cy < 2; ++cy) {
      for (std::int64_t cx = 0; cx < 2; ++cx) {
        // Stretch "None" (8-bit type): bands 0, 1, 2 quantised as stored.
        const bool black = masked && cy == 1 && cx == 0;
        const int red = black ? 0 : render::quantize(testing::viewer_chunk_value(main_spec, cy, cx, 0));
        expect_colour(shown(shot, static_cast<double>(cy * 4) + 1.5, static_cast<double>(cx * 4) + 1.5), red,
                      black ? 0 : 255, black ? 0 : 255, what);
      }
    }
    return shot;
  };
  check_blocks("overview", false);  // the overview ignores masks
  EXPECT_EQ(runtime->counters().forwards_cpu, decoded);  // nothing decoded
  EXPECT_EQ(viewer->cached_view_img->shape(), (HostArray::Shape{8, 8, 3}));
  {
    zorvkit::testing::CaptureStream out(std::cout);
    tk->call({next, "invoke"});
    EXPECT_EQ(out.str(), "Jump to Frame 2/3: 2020-01-02 00:00:00\n");
  }
  EXPECT_GT(runtime->counters().forwards_cpu, decoded);
  check_blocks("frame 1", true);
  EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), "Date: 2020-01-02");

  // A failing decode: the date moves on, and its error takes the place of
  // the picture, which belonged to the date before.
  runtime->fail_always(FakeRuntime::Op::kForwardCpu);
  prompts->expect("error");
  {
    zorvkit::testing::CaptureStream err(std::cerr);
    tk->call({next, "invoke"});
  }
  runtime->clear_failures();
  EXPECT_FALSE(viewer->cached_view_img.has_value());
  EXPECT_EQ(tk->call({viewer->main_canvas, "find", "withtag", "frame_error"}).empty(), false);
  EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), "Date: 2020-01-03");
  ASSERT_TRUE(prompts->exhausted());
}

// A container one of whose chunks is damaged: every frame that needs the
// chunk shows the read error on the canvas, each time it is asked for; the
// box comes once for the same error.
TEST_F(ViewerLoading, DamagedChunkShowsItsErrorEachTimeItsFrameIsAskedFor) {
  ViewerContainer wanted;
  wanted.frames = 3;
  wanted.overview = true;  // frame 0 paints without reading a chunk
  const auto damaged = *dir / "damaged.zorv";
  testing::write_viewer_container(damaged, wanted);
  testing::damage_chunk(damaged, "chunks/t0000_y0001_x0001.zorvc");
  load(damaged);
  ASSERT_TRUE(viewer->is_loaded);
  ASSERT_TRUE(viewer->cached_view_img.has_value());
  const std::string step_frame = ".control_frame.slider_frame.step_frame.";
  const auto error_text = [] {
    const std::string items = tk->call({viewer->main_canvas, "find", "withtag", "frame_error"});
    return items.empty() ? std::string() : tk->call({viewer->main_canvas, "itemcget", "frame_error", "-text"});
  };
  struct Step {
    const char* button;
    const char* day;
    bool box;  // a new error box
  };
  const Step steps[] = {
      {"next", "2020-01-02", true}, {"next", "2020-01-03", false}, {"prev", "2020-01-02", false}};
  std::string message;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.button) + " to " + s.day);
    if (s.box) prompts->expect("error");
    const std::size_t boxes = prompts->calls().size();
    {
      zorvkit::testing::CaptureStream out(std::cout), err(std::cerr);
      tk->call({step_frame + s.button, "invoke"});
      EXPECT_NE(err.str().find("is damaged"), std::string::npos) << err.str();
    }
    EXPECT_EQ(prompts->calls().size(), boxes + (s.box ? 1 : 0));
    if (s.box) message = prompts->calls().back().text;
    EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
    EXPECT_EQ(error_text(), "Cannot show " + std::string(s.day) + ":\n" + message);
    EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), "Date: " + std::string(s.day));
    EXPECT_FALSE(viewer->cached_view_img.has_value());
  }
  // The first frame paints again, and its picture replaces the error.
  tk->call({step_frame + "prev", "invoke"});
  EXPECT_EQ(error_text(), "");
  EXPECT_TRUE(viewer->cached_view_img.has_value());
  const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
  EXPECT_NE(shown(shot, 1.5, 1.5), "#202020");
  ASSERT_TRUE(prompts->exhausted());
}

// A failed open after a good one: the previous container is gone, and so
// is every trace of it (title, date, slider), whichever step failed.
TEST_F(ViewerLoading, FailedOpenLeavesNoTraceOfThePreviousContainer) {
  const std::string whole = zorvkit::testing::read_file(*dir / "main.zorv");
  std::ofstream(*dir / "cut.zorv", std::ios::binary) << whole.substr(0, whole.size() / 2);
  ViewerContainer undated;
  undated.chunks_y = undated.chunks_x = 1;
  undated.frames = 1;
  undated.dated = false;
  struct Case {
    std::filesystem::path file;
    std::string message;
  };
  const Case cases[] = {
      // Fails as the dataset opens, with the file's own words.
      {*dir / "cut.zorv", core::quote((*dir / "cut.zorv").string()) +
                              " is damaged or truncated (ZIP end record not found)"},
      // Fails after the window title named the new file.
      {small("undated.zorv", undated), "the container has no time stamps; the viewer needs at least one"},
  };
  const std::string default_colour = tk->split_list(tk->call({viewer->time_label, "configure", "-foreground"}))[3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    load(*dir / "main.zorv");
    ASSERT_EQ(tk->call({"wm", "title", "."}), "ZorvVeva Viewer - main.zorv");
    prompts->expect("error");
    {
      zorvkit::testing::CaptureStream err(std::cerr);
      load(c.file);
    }
    EXPECT_EQ(prompts->calls().back().text, c.message);
    EXPECT_FALSE(viewer->is_loaded);
    EXPECT_EQ(tk->call({"wm", "title", "."}), std::string(kViewerTitle));
    EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), std::string(kNoDateText));
    EXPECT_EQ(tk->call({viewer->time_label, "cget", "-foreground"}), default_colour);
    EXPECT_EQ(tk->call({viewer->main_canvas, "find", "all"}), "");
    EXPECT_FALSE(viewer->current_dt.has_value());
    EXPECT_FALSE(viewer->loaded_path.has_value());
    EXPECT_EQ(tk->get_double(tk->call({viewer->time_slider, "cget", "-to"})), 1.0);
  }
  // The next open works as from a fresh start.
  load(*dir / "main.zorv");
  EXPECT_TRUE(viewer->is_loaded);
  EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), "Date: 2020-01-01");
  ASSERT_TRUE(prompts->exhausted());
}

TEST_F(ViewerLoading, ExternalMaskAndTheApplyMaskToggle) {
  Peer::reset_app_state(*viewer);
  viewer->load_mask();  // nothing open: no dialog
  ASSERT_TRUE(prompts->exhausted());
  load(*dir / "main.zorv");
  tk->call({".control_frame.slider_frame.step_frame.next", "invoke"});
  core::RasterData mask(core::SampleType::kUInt8, 1, 8, 8);
  for (auto& v : mask.values<std::uint8_t>()) v = 1;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) mask.values<std::uint8_t>()[r * 8 + c] = 0;  // the top left chunk
  }
  core::write_geotiff(*dir / "mask.tif", mask);
  prompts->expect("open", (*dir / "mask.tif").string());
  {
    zorvkit::testing::CaptureStream out(std::cout);
    viewer->load_mask();
    EXPECT_EQ(out.str(), "External Mask Loaded: " + (*dir / "mask.tif").string() + "\n");
  }
  ASSERT_TRUE(viewer->valid_indices.has_value());
  EXPECT_EQ(viewer->valid_indices->size(), 48u);
  EXPECT_EQ(viewer->valid_indices->front(), 4);
  EXPECT_FALSE(viewer->active_flat_rows.has_value());  // no full grids in native modes
  auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
  expect_colour(shown(shot, 1.5, 1.5), 0, 0, 0, "external mask");
  EXPECT_NE(shown(shot, 5.5, 1.5), "#000000");  // the container's own mask is not applied

  const std::string toggle = ".toolbar.mask";
  tk->call({toggle, "invoke"});  // off
  EXPECT_FALSE(viewer->apply_mask->get_bool());
  EXPECT_FALSE(viewer->valid_indices.has_value());
  EXPECT_TRUE(viewer->external_mask_bool.has_value());
  EXPECT_TRUE(viewer->has_mask);
  shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
  EXPECT_NE(shown(shot, 1.5, 1.5), "#000000");
  tk->call({toggle, "invoke"});  // on again: the same positions
  EXPECT_EQ(viewer->valid_indices->size(), 48u);

  std::ofstream(*dir / "junk.tif") << "not a raster";
  prompts->expect("open", (*dir / "junk.tif").string());
  prompts->expect("error");
  viewer->load_mask();
  EXPECT_EQ(prompts->calls().back().title, "Mask Error");
  EXPECT_NE(prompts->calls().back().text.find("junk.tif"), std::string::npos) << prompts->calls().back().text;
  ASSERT_TRUE(prompts->exhausted());
}

// Three files that mark the same land the three usual ways (NaN under a
// NaN nodata, 0 without a nodata, -9999 under a -9999 nodata) mask exactly
// that land, and the title names the file and what it masks; files that
// mask every pixel or none say so.
TEST_F(ViewerLoading, ExternalMasksMarkingTheSameLandMaskIt) {
  load(*dir / "main.zorv");
  tk->call({".control_frame.slider_frame.step_frame.next", "invoke"});  // a decoded frame, not the overview
  const auto land = [](std::size_t p) {
    const std::size_t r = p / 8, c = p % 8;
    return (r < 3 && c < 5) || (r == 6 && c >= 2);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* file;
    double land, sea;  // sea NaN: a ramp from -8 through 0, at (4, 0), to 7.75
    std::optional<double> nodata;
    std::function<bool(std::size_t)> masked;
    const char* note;
  };
  const auto all = [](std::size_t) { return true; };
  const auto none = [](std::size_t) { return false; };
  const Case cases[] = {
      {"nan_land.tif", nan, nan, nan, land, "masks 21 of 64 pixels"},
      {"zero_land.tif", 0.0, 1.0, std::nullopt, land, "masks 21 of 64 pixels"},
      {"minus_land.tif", -9999.0, nan, -9999.0, land, "masks 21 of 64 pixels"},
      {"all_nan.tif", nan, nan, nan, all, "masks all 64 pixels"},
      {"no_land.tif", 0.0, 1.0, std::nullopt, none, "masks no pixel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    core::RasterData mask(core::SampleType::kFloat32, 1, 8, 8);
    auto values = mask.values<float>();
    for (std::size_t p = 0; p < 64; ++p) {
      const double sea_value = std::isnan(c.sea) ? 0.25 * static_cast<double>(p) - 8.0 : c.sea;
      values[p] = static_cast<float>(c.masked(p) ? c.land : sea_value);
    }
    core::GeoTiffOptions options;
    options.nodata = c.nodata;
    core::write_geotiff(*dir / c.file, mask, options);
    prompts->expect("open", (*dir / c.file).string());
    {
      zorvkit::testing::CaptureStream out(std::cout);
      viewer->load_mask();
    }
    Ints wanted;
    for (std::size_t p = 0; p < 64; ++p) {
      if (!c.masked(p)) wanted.push_back(static_cast<std::int64_t>(p));
    }
    ASSERT_TRUE(viewer->valid_indices.has_value());
    EXPECT_EQ(*viewer->valid_indices, wanted);
    EXPECT_EQ(tk->call({"wm", "title", "."}), "ZorvVeva Viewer - main.zorv - mask " + std::string(c.file) + " " + c.note);
    if (c.masked(9)) {
      expect_colour(shown(zorvkit::testing::capture_window(*tk, viewer->main_canvas), 1.5, 1.5), 0, 0, 0, c.file);
    }
  }
  // Another container drops the mask and its note.
  load(*dir / "main.zorv");
  EXPECT_FALSE(viewer->external_mask_bool.has_value());
  EXPECT_EQ(tk->call({"wm", "title", "."}), "ZorvVeva Viewer - main.zorv");
  ASSERT_TRUE(prompts->exhausted());
}

TEST_F(ViewerLoading, SliderStepsLabelsAndForcedRenders) {
  load(*dir / "main.zorv");
  const double first = local("2020-01-01T00:00:00");
  const double day = 86400.0;
  viewer->on_slider_change(first + 9.5);  // within 10 seconds: ignored
  EXPECT_EQ(viewer->last_rendered_ts, first);
  viewer->on_slider_change(std::to_string(first + 10.0));  // text, exactly 10 seconds
  EXPECT_EQ(viewer->last_rendered_ts, first + 10.0);
  EXPECT_EQ(tk->call({viewer->time_label, "cget", "-foreground"}), "blue");
  {
    // A day without an observation, past the global range: decoded at the
    // clamped end.
    zorvkit::testing::CaptureStream out(std::cout);
    viewer->on_slider_change(first + 4 * day);
    EXPECT_EQ(out.str(), "Warning: Date 2020-01-05 00:00:00 is out of global bounds. Clamping.\n");
  }
  EXPECT_EQ(tk->call({viewer->time_label, "cget", "-text"}), "Date: 2020-01-05");
  EXPECT_EQ(tk->call({viewer->time_label, "cget", "-foreground"}), "black");
  zorvkit::testing::expect_error<core::ValueError>([] { viewer->on_slider_change("nan"); },
                                                   "slider value must be finite, got nan");
  EXPECT_THROW(viewer->on_slider_change("12 days"), core::ValueError);
  EXPECT_THROW(viewer->on_slider_change(1e13), core::ValueError);  // beyond year 9999
  EXPECT_EQ(viewer->last_rendered_ts, first + 4 * day);

  struct Step {
    double slider;
    int dir;
    const char* printed;  // "" when nothing moves
  };
  const Step steps[] = {
      {first + 2 * day, 1, ""},
      {first, -1, ""},
      {first + 0.5 * day, 1, "Jump to Frame 2/3: 2020-01-02 00:00:00\n"},  // tie: frame 0 is nearest
      {first + 2 * day - 60, 1, "Jump to Frame 3/3: 2020-01-03 00:00:00\n"},
      {first + 2 * day - 60, -1, "Jump to Frame 2/3: 2020-01-02 00:00:00\n"},
  };
  for (const Step& s : steps) {
    tk->call({viewer->time_slider, "set", core::float_repr(s.slider)});
    zorvkit::testing::CaptureStream out(std::cout);
    viewer->step_time(s.dir);
    EXPECT_EQ(out.str(), s.printed) << s.slider - first << " " << s.dir;
  }

  // A stretch choice renders again with new bounds; so does a display mode.
  {
    zorvkit::testing::CaptureStream out(std::cout);
    tk->call({".menubar.option_menu.display_settings_menu.stretch_menu", "invoke", "Linear 5%"});
    EXPECT_EQ(out.str().rfind("Stretch [Linear 5%]: [", 0), 0u) << out.str();
  }
  const std::size_t rgb_width = viewer->cached_view_img->dim(1);
  tk->call({Peer::disp_combo(*viewer), "set", "NDVI"});
  tk->call({"event", "generate", Peer::disp_combo(*viewer), "<<ComboboxSelected>>"});
  EXPECT_EQ(viewer->display_mode->get(), "NDVI");
  EXPECT_GT(viewer->cached_view_img->dim(1), rgb_width);  // the colour bar
  tk->call({Peer::disp_combo(*viewer), "set", "RGB"});
  tk->call({"event", "generate", Peer::disp_combo(*viewer), "<<ComboboxSelected>>"});
}

TEST_F(ViewerLoading, LongDecodesHoldTheWindowBusyAndShowProgress) {
  load(*dir / "main.zorv", "native_wgpu");
  const std::string next = ".control_frame.slider_frame.step_frame.next";
  struct Seen {
    std::string status, text;
  };
  std::vector<Seen> seen;
  runtime->set_dispatch_guard([&] {
    const std::string text = tk->call({"join", tk->call({viewer->main_canvas, "itemcget", "busy", "-text"})});
    seen.push_back({tk->call({"tk", "busy", "status", "."}), text});
    tk->call({next, "invoke"});  // slips past the busy window: ignored
    return true;
  });
  viewer->busy_after_seconds = 0.0;
  tk->call({next, "invoke"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().status, "0");  // the first chunk decodes before any progress
  const bool shown_progress = std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
    return s.status == "1" && s.text == "Decoding 2020-01-02: chunk 1 of 4";
  });
  EXPECT_TRUE(shown_progress);
  EXPECT_EQ(viewer->current_dt, core::DateTime(2020, 1, 2));  // one step only
  EXPECT_EQ(tk->call({"tk", "busy", "status", "."}), "0");
  EXPECT_EQ(tk->call({viewer->main_canvas, "find", "withtag", "busy"}), "");
  const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
  EXPECT_EQ(shot.hex(1, shot.height / 2), "#202020");

  seen.clear();
  viewer->busy_after_seconds = 3600.0;
  tk->call({next, "invoke"});
  ASSERT_FALSE(seen.empty());
  for (const Seen& s : seen) EXPECT_EQ(s.status, "0");
  runtime->set_dispatch_guard(nullptr);
}

// Channel k of pixel (x, y) of a capture; -1 off the capture.
int level(const zorvkit::testing::WindowCapture& shot, int x, int y, std::size_t k) {
  if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) return -1;
  return shot.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)) * 3 + k];
}

// Single masked columns and rows (first, middle, last) of a 180 x 90 grid
// at several window sizes, each enlarging by its own fraction: every one is
// drawn black over the canvas span its cells cover, offset + i x scale to
// offset + (i + 1) x scale, to within a pixel; the last ones show too.
TEST_F(ViewerLoading, MaskedLinesAreDrawnOverTheSpanOfTheirCells) {
  ViewerContainer lines;
  lines.chunks_y = lines.chunks_x = 1;
  lines.chunk_rows = 90;
  lines.chunk_cols = 180;
  lines.dtype = "uint8";  // shown as stored: green 255 outside the mask
  lines.mask = "static";
  const std::array<std::int64_t, 3> cols{0, 90, 179}, rows{0, 45, 89};
  for (const std::int64_t c : cols) {
    for (std::int64_t r = 0; r < 90; ++r) lines.nodata.push_back({0, r, c});
  }
  for (const std::int64_t r : rows) {
    for (std::int64_t c = 0; c < 180; ++c) lines.nodata.push_back({0, r, c});
  }
  load(small("lines.zorv", lines));
  ASSERT_TRUE(viewer->is_loaded);
  for (const char* geometry : {"1378x900", "1001x700", "613x600", "1200x500"}) {
    tk->call({"wm", "geometry", ".", geometry});
    tk->update();
    const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
    ASSERT_GT(shot.width, 0) << geometry;
    ASSERT_EQ(std::to_string(shot.width), tk->call({"winfo", "width", viewer->main_canvas})) << geometry;
    const double s = viewer->img_scale;
    const auto ox = static_cast<int>(viewer->img_offset_x), oy = static_cast<int>(viewer->img_offset_y);
    // The dark runs [first, end) along a line of the picture.
    auto dark_runs = [&](bool along_x, int at, int from, int to) {
      std::vector<std::pair<int, int>> runs;
      for (int i = from; i < to; ++i) {
        if (level(shot, along_x ? i : at, along_x ? at : i, 1) >= 128) continue;
        if (!runs.empty() && runs.back().second == i) {
          runs.back().second = i + 1;
        } else {
          runs.push_back({i, i + 1});
        }
      }
      return runs;
    };
    auto expect_spans = [&](const std::vector<std::pair<int, int>>& runs, const std::array<std::int64_t, 3>& cells,
                            int offset, const char* what) {
      ASSERT_EQ(runs.size(), cells.size()) << geometry << " " << what;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_NEAR(runs[i].first, offset + static_cast<double>(cells[i]) * s, 1.0) << geometry << " " << what << i;
        EXPECT_NEAR(runs[i].second, offset + static_cast<double>(cells[i] + 1) * s, 1.0)
            << geometry << " " << what << i;
      }
    };
    const auto shown_w = static_cast<int>(180 * s), shown_h = static_cast<int>(90 * s);
    ASSERT_LE(ox + shown_w, shot.width) << geometry;
    ASSERT_LE(oy + shown_h, shot.height) << geometry;
    // Along row 20 and column 30, which are not masked.
    expect_spans(dark_runs(true, static_cast<int>(oy + 20.5 * s), ox, ox + shown_w), cols, ox, "column ");
    expect_spans(dark_runs(false, static_cast<int>(ox + 30.5 * s), oy, oy + shown_h), rows, oy, "row ");
  }
  tk->call({"wm", "geometry", ".", "900x700"});
  tk->update();
}

// A 3 x 3 grid of one-cell chunks, each its own red level. The pixels a
// click charts to each displayed cell (the viewer's rule: a pixel draws the
// cell its centre lies in) form one run about a cell wide, and the canvas
// shows that cell at the run's middle: the overview's first paint, a
// decoded frame and crops, at several window sizes. Each crop is dragged in
// the whole view from the middle of its first cell to the first pixel past
// its last one; one is at a scale whose cell edges fall before the middle
// of a pixel, so that pixel draws the next cell.
TEST_F(ViewerLoading, ClickAtTheCentreOfEveryDisplayedCellPicksIt) {
  ViewerContainer cells;
  cells.chunks_y = cells.chunks_x = 3;
  cells.chunk_rows = cells.chunk_cols = 1;
  cells.dtype = "uint8";
  cells.overview = true;
  load(small("cells.zorv", cells));
  ASSERT_TRUE(viewer->is_loaded);
  using Region = std::optional<std::array<std::int64_t, 4>>;
  using zorvkit::testing::drawn_span;
  struct Case {
    const char* name;
    const char* geometry;
    Region crop;  // left, top, right, bottom
    // The crop's far edges lie a fraction of a pixel below one half past a
    // pixel boundary.
    bool edges_before_pixel_middle = false;
  };
  const Case cases[] = {
      {"overview first paint", "900x700", std::nullopt},
      {"overview first paint, odd size", "613x457", std::nullopt},
      {"decoded frame", "900x700", std::nullopt},
      {"crop", "900x700", std::array<std::int64_t, 4>{0, 0, 2, 2}},
      // Tall, so the width sets the scale whatever the fonts make of the
      // rows above the canvas: 545 / 3 pixels a cell, edges a third of a
      // pixel past 363.
      {"crop, edges before a pixel's middle", "545x900", std::array<std::int64_t, 4>{0, 0, 2, 2}, true},
      {"crop to the last row and column", "700x460", std::array<std::int64_t, 4>{1, 1, 3, 3}},
      {"one column", "640x800", std::array<std::int64_t, 4>{2, 0, 3, 3}},
  };
  const std::string next = ".control_frame.slider_frame.step_frame.next";
  auto red_of = [&](std::int64_t r, std::int64_t c) {
    return static_cast<int>(render::quantize(testing::viewer_chunk_value(cells, r, c, 0)));
  };
  auto red_at = [](const zorvkit::testing::WindowCapture& shot, int x, int y) { return level(shot, x, y, 0); };
  for (const Case& c : cases) {
    if (std::string(c.name) == "decoded frame") {
      zorvkit::testing::CaptureStream out(std::cout);
      tk->call({next, "invoke"});
      ASSERT_EQ(out.str(), "Jump to Frame 2/2: 2020-01-02 00:00:00\n");
    }
    tk->call({"wm", "geometry", ".", c.geometry});
    tk->update();
    if (c.crop) {
      viewer->reset_to_full_image();
      const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
      const navigation::ViewMapping whole = Peer::view_mapping(*viewer);
      const auto [l, t, r, b] = *c.crop;
      if (c.edges_before_pixel_middle) {
        for (const double edge : {whole.img_offset_x + static_cast<double>(r) * whole.img_scale,
                                  whole.img_offset_y + static_cast<double>(b) * whole.img_scale}) {
          const double fraction = edge - std::floor(edge);
          ASSERT_TRUE(fraction > 0.0 && fraction < 0.5) << c.name << ": edge at " << edge;
        }
      }
      const auto x0 = drawn_span(whole, true, l).middle(), y0 = drawn_span(whole, false, t).middle();
      const auto x1 = drawn_span(whole, true, r - 1).end, y1 = drawn_span(whole, false, b - 1).end;
      EXPECT_NEAR(red_at(shot, x0, y0), red_of(t, l), 2) << c.name;
      viewer->toggle_crop_mode();
      viewer->on_canvas_press({static_cast<double>(x0), static_cast<double>(y0), ""});
      viewer->on_canvas_drag({static_cast<double>(x1), static_cast<double>(y1), ""});
      viewer->on_canvas_release({static_cast<double>(x1), static_cast<double>(y1), ""});
      viewer->toggle_crop_mode();
      ASSERT_EQ(viewer->cropped_region, c.crop) << c.name;
    }
    const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
    ASSERT_GT(shot.width, 0) << c.name;
    const navigation::ViewMapping view = Peer::view_mapping(*viewer);
    ASSERT_TRUE(view.render_extent.has_value()) << c.name;
    const auto [el, et, er, eb] = *view.render_extent;
    EXPECT_EQ(view.render_dims, (std::array<std::int64_t, 2>{er - el, eb - et})) << c.name;
    // One render pixel a cell: a run spans the cell's canvas extent, to
    // within the pixel its edges may take either way, and starts where
    // the previous one ends.
    auto runs = [&](bool along_x, std::int64_t from, std::int64_t to) {
      std::vector<zorvkit::testing::PixelSpan> out;
      for (std::int64_t cell = from; cell < to; ++cell) {
        const auto span = drawn_span(view, along_x, cell);
        const std::string where = std::string(c.name) + (along_x ? " column " : " row ") + std::to_string(cell);
        EXPECT_NEAR(span.end - span.first, view.img_scale, 1.0) << where;
        if (!out.empty()) {
          EXPECT_EQ(span.first, out.back().end) << where;
        }
        out.push_back(span);
      }
      return out;
    };
    const auto xs = runs(true, el, er), ys = runs(false, et, eb);
    for (std::int64_t r = et; r < eb; ++r) {
      for (std::int64_t col = el; col < er; ++col) {
        const int x = xs[static_cast<std::size_t>(col - el)].middle(), y = ys[static_cast<std::size_t>(r - et)].middle();
        const std::string where = std::string(c.name) + " cell " + std::to_string(r) + "," + std::to_string(col);
        EXPECT_NEAR(red_at(shot, x, y), red_of(r, col), 2) << where;
      }
    }
  }
  viewer->reset_to_full_image();
  tk->call({"wm", "geometry", ".", "900x700"});
  tk->update();
}

// The render cells the display scaler draws nearest the centre of canvas
// pixel `at` along one axis of a picture of `n` cells placed at `offset`
// and `scale`: it samples (at - offset + 0.5) / scale - 0.5, clamped to the
// cells, between two cells with weights in 1/256 steps; both on a tie.
std::vector<std::int64_t> nearest_drawn(double offset, double scale, std::int64_t n, int at) {
  const double s = std::clamp((at - offset + 0.5) / scale - 0.5, 0.0, static_cast<double>(n - 1));
  const auto lo = static_cast<std::int64_t>(std::floor(s));
  const std::int64_t hi = std::min(lo + 1, n - 1);
  const long w = std::lround((s - static_cast<double>(lo)) * 256.0);
  if (w < 128) return {lo};
  if (w > 128) return {hi};
  return {lo, hi};
}

// A 3203 x 24 grid in one chunk, wider than a render: whole columns are
// masked in a scattered pattern (the two before the last masked, the last
// not), except columns 1400 to 1799, where whole rows are (the last but
// one masked, the last not). Each pattern varies along one axis, so a
// pixel is bright or dark as the nearer of the cells it blends along that
// axis. For every pixel of sampled lines of the picture, first and last
// included, the pick charts the cell the scaler draws nearest the pixel's
// centre (the index vectors, or the overview's own sampled cells), and the
// pixel looks like it; at 1 to 2 canvas pixels a render cell, for the
// overview's first paint, decoded frames and a crop dragged on the
// decimated view, which selects the cells drawn under its band.
TEST_F(ViewerLoading, PicksAndCropsFollowWhatEachPixelDraws) {
  constexpr std::int64_t kW = 3203, kH = 24, kBandFrom = 1400, kBandTo = 1800;
  auto col_masked = [](std::int64_t c) {
    if (c >= kW - 3) return c != kW - 1;
    return ((static_cast<std::uint32_t>(c) * 2654435761u) >> 15 & 1u) != 0;
  };
  auto row_masked = [](std::int64_t r) { return r != kH - 1 && r % 3 == 1; };
  auto in_band = [](std::int64_t c) { return c >= kBandFrom && c < kBandTo; };
  ViewerContainer wide;
  wide.chunks_y = wide.chunks_x = 1;
  wide.chunk_rows = kH;
  wide.chunk_cols = kW;
  wide.dtype = "uint8";  // green 255 outside the mask, 0 in it
  wide.mask = "static";
  wide.overview = true;
  for (std::int64_t r = 0; r < kH; ++r) {
    for (std::int64_t c = 0; c < kW; ++c) {
      if (in_band(c) ? row_masked(r) : col_masked(c)) wide.nodata.push_back({0, r, c});
    }
  }
  load(small("wide.zorv", wide));
  ASSERT_TRUE(viewer->is_loaded);
  // The overview is baked at most 2048 cells a side: every second cell,
  // evenly spread, 12 x 1602.
  const std::int64_t ov_h = 12, ov_w = 1602;
  struct Case {
    const char* name;
    const char* geometry;
    bool decoded;
    bool crop;
  };
  const Case cases[] = {
      {"overview first paint", "1689x420", false, false},
      {"decoded", "1689x420", true, false},
      {"decoded, wider", "1900x440", true, false},
      {"crop dragged on the decimated view", "1900x440", true, true},
  };
  const std::string next = ".control_frame.slider_frame.step_frame.next";
  for (const Case& c : cases) {
    if (c.decoded && viewer->current_dt == viewer->obs_datetimes.front()) {
      zorvkit::testing::CaptureStream out(std::cout);
      tk->call({next, "invoke"});
    }
    tk->call({"wm", "geometry", ".", c.geometry});
    tk->update();
    // Where the picture is, and the cells each render column and row of
    // it shows.
    struct Shown {
      double ox, oy, scale;
      int w, h;
      std::array<std::int64_t, 4> extent;
      std::int64_t rw, rh;
      std::vector<std::int64_t> cols, rows;
    };
    auto shown_now = [&] {
      Shown v{viewer->img_offset_x, viewer->img_offset_y, viewer->img_scale, 0, 0, {}, 0, 0, {}, {}};
      v.w = std::stoi(tk->call({"image", "width", *viewer->tk_image_ref}));
      v.h = std::stoi(tk->call({"image", "height", *viewer->tk_image_ref}));
      const auto [l, t, r, b] = v.extent = Peer::view_mapping(*viewer).render_extent.value();
      v.rw = std::min<std::int64_t>(r - l, 1600);
      v.rh = std::min<std::int64_t>(b - t, 1600);
      if (c.decoded) {
        v.cols = core::spread(v.rw, l, r - 1);
        v.rows = core::spread(v.rh, t, b - 1);
      } else {
        const Ints baked_cols = core::spread(ov_w, 0, kW - 1), baked_rows = core::spread(ov_h, 0, kH - 1);
        for (const std::int64_t j : core::spread(v.rw, 0, ov_w - 1)) v.cols.push_back(baked_cols[j]);
        for (const std::int64_t i : core::spread(v.rh, 0, ov_h - 1)) v.rows.push_back(baked_rows[i]);
      }
      return v;
    };
    auto cells = [](const Ints& of, const Ints& at) {
      Ints out;
      for (const std::int64_t i : at) out.push_back(of[static_cast<std::size_t>(i)]);
      return out;
    };
    auto has = [](const Ints& set, std::int64_t v) { return std::find(set.begin(), set.end(), v) != set.end(); };
    if (c.crop) {
      const Shown before = shown_now();
      ASSERT_GT(before.extent[2] - before.extent[0], 1600) << c.name << ": decimated";
      const int x0 = static_cast<int>(before.ox) + 700, x1 = static_cast<int>(before.ox) + 1450;
      const int y0 = static_cast<int>(before.oy) + 3, y1 = static_cast<int>(before.oy) + 22;
      viewer->toggle_crop_mode();
      viewer->on_canvas_press({static_cast<double>(x0), static_cast<double>(y0), ""});
      viewer->on_canvas_drag({static_cast<double>(x1), static_cast<double>(y1), ""});
      viewer->on_canvas_release({static_cast<double>(x1), static_cast<double>(y1), ""});
      viewer->toggle_crop_mode();
      ASSERT_TRUE(viewer->cropped_region.has_value()) << c.name;
      // From the cells drawn at the band's first pixels to those drawn at
      // its last ones.
      const auto [l, t, r, b] = *viewer->cropped_region;
      EXPECT_TRUE(has(cells(before.cols, nearest_drawn(before.ox, before.scale, before.rw, x0)), l)) << l;
      EXPECT_TRUE(has(cells(before.cols, nearest_drawn(before.ox, before.scale, before.rw, x1 - 1)), r - 1)) << r;
      EXPECT_TRUE(has(cells(before.rows, nearest_drawn(before.oy, before.scale, before.rh, y0)), t)) << t;
      EXPECT_TRUE(has(cells(before.rows, nearest_drawn(before.oy, before.scale, before.rh, y1 - 1)), b - 1)) << b;
      ASSERT_TRUE(l < kBandFrom && r > kBandTo && r - l <= 1600) << c.name << ": the row band, undecimated";
    }
    const Shown v = shown_now();
    ASSERT_GE(v.scale, 1.0) << c.name;
    ASSERT_LT(v.scale, 2.0) << c.name;
    const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
    ASSERT_GT(shot.width, 0) << c.name;
    const navigation::ViewMapping view = Peer::view_mapping(*viewer);
    const auto ox = static_cast<int>(v.ox), oy = static_cast<int>(v.oy);
    // Checks pixel (x, y): the pick charts a cell drawn nearest its
    // centre, and where the pixel blends columns of one pattern (masked
    // columns when `along_x`, masked rows otherwise) its brightness agrees
    // with the charted cell's mask.
    auto check = [&](int x, int y, bool along_x) {
      const Ints cols = cells(v.cols, nearest_drawn(v.ox, v.scale, v.rw, x));
      const Ints rows = cells(v.rows, nearest_drawn(v.oy, v.scale, v.rh, y));
      const auto [row, col] = navigation::pixel_at(view, x, y);
      const std::string where = std::string(c.name) + " pixel " + std::to_string(x) + "," + std::to_string(y);
      EXPECT_TRUE(has(cols, col)) << where << " charts column " << col << ", drawn " << cols.front();
      EXPECT_TRUE(has(rows, row)) << where << " charts row " << row << ", drawn " << rows.front();
      const double sx = (x - v.ox + 0.5) / v.scale - 0.5;
      const auto lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(sx)), 0, v.rw - 1);
      const Ints blended = cells(v.cols, {lo, std::min(lo + 1, v.rw - 1)});
      const bool one_pattern = along_x ? !in_band(blended.front()) && !in_band(blended.back())
                                       : in_band(blended.front()) && in_band(blended.back());
      if (!one_pattern) return;
      const int green = level(shot, x, y, 1);
      const bool dark = along_x ? col_masked(col) : row_masked(row);
      if (green >= 160) {
        EXPECT_FALSE(dark) << where << " is bright";
      } else if (green <= 95) {
        EXPECT_TRUE(dark) << where << " is dark";
      }
    };
    for (const int y : {oy, oy + v.h / 2, oy + v.h - 1}) {
      for (int x = ox; x < ox + v.w; ++x) check(x, y, true);
    }
    // Down a pixel column inside the row band.
    int band_x = ox;
    while (band_x < ox + v.w && v.cols[static_cast<std::size_t>(nearest_drawn(v.ox, v.scale, v.rw, band_x).front())] <
                                    kBandFrom + 100) {
      ++band_x;
    }
    ASSERT_LT(band_x, ox + v.w) << c.name;
    for (int y = oy; y < oy + v.h; ++y) check(band_x, y, false);
    if (c.crop) continue;
    // A click on the picture's last pixel column charts the last column.
    const int x = ox + v.w - 1, y = oy + v.h / 2;
    const std::int64_t row = navigation::pixel_at(view, x, y).first;
    viewer->toggle_ts_mode();
    {
      zorvkit::testing::CaptureStream out(std::cout);
      viewer->on_canvas_press({static_cast<double>(x), static_cast<double>(y), ""});
      EXPECT_EQ(out.str(), "Clicked Pixel: " + std::to_string(row) + ", " + std::to_string(kW - 1) + "\n") << c.name;
    }
    viewer->toggle_ts_mode();
    for (const std::string& w : tk->split_list(tk->call({"winfo", "children", "."}))) {
      if (w.rfind(".trend", 0) == 0) tk->call({"destroy", w});
    }
  }
  viewer->reset_to_full_image();
  tk->call({"wm", "geometry", ".", "900x700"});
  tk->update();
}

TEST_F(ViewerLoading, ProgramStartsWithItsFile) {
  std::string program = "zorvkit-viewer";
  std::string file = (*dir / "main.zorv").string();
  char* argv[] = {program.data(), file.data(), nullptr};
  bool started = false;
  zorvkit::testing::CaptureStream out(std::cout);
  const int status = run_viewer_program(2, argv, [&](ZORVInteractiveViewer& v) {
    EXPECT_EQ(v.root.call({"wm", "title", "."}), "ZorvVeva Viewer - main.zorv");
    EXPECT_TRUE(v.cached_view_img.has_value());  // the first frame, from the overview
    started = true;
    v.root.call({"after", "idle", v.root.call({"list", ".menubar.file_menu", "invoke", "Exit"})});
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(started);
}

// End to end with the real runtime: a dated cube packed into 2 x 2 chunks
// (the pipeline bakes the overview), opened, painted from the overview,
// then frame 1 decoded exactly as the facade decodes it.
TEST(ViewerEndToEndSlow, OpensAPackedCubeAndShowsFrameOneAsTheFacadeDecodesIt) {
  zorvkit::testing::ScopedEnv tz("TZ", std::string("UTC"));
  tzset();
  zorvkit::testing::TempDir dir;
  zorvkit::testing::make_fixture(
      {"dated", (dir / "cube").string(), "--frames", "4", "--size", "32x32", "--bands", "3"});
  std::optional<std::string> packed;
  {
    zorvkit::testing::ScopedEnv cap("ZORVKIT_NATIVE_WORKLOAD_CAP", std::string("on"));
    zorvkit::testing::CaptureStream out(std::cout);
    zorvkit::testing::CaptureStream bars(std::cerr);
    packed = encoder::quickpack(dir / "cube", dir / "cube.zorv", {.xy_tile_size = 16});
  }
  ASSERT_TRUE(packed.has_value());

  TkInterp tk;
  tk.call({"wm", "geometry", ".", "900x700+0+0"});
  ZORVInteractiveViewer viewer(&tk, "native_cpu", std::make_shared<ScriptedPrompts>());
  tk.update();
  {
    zorvkit::testing::CaptureStream out(std::cout);
    viewer.load_model(*packed);
    EXPECT_EQ(out.str().rfind("[viewer] overview 32x32 loaded", 0), 0u) << out.str();
    EXPECT_NE(out.str().find("[viewer] opened native container: 4 chunks, 32x32 px"), std::string::npos);
    tk.call({".control_frame.slider_frame.step_frame.next", "invoke"});
  }
  ASSERT_TRUE(viewer.cached_view_img.has_value());
  ASSERT_TRUE(viewer.global_vmin.has_value());

  // The facade over a dataset of its own, with the plan's arguments.
  auto ds = std::make_shared<dataset::ZORVDataset>(*packed, "native_cpu");
  MultiChunkReaderShim facade(ds);
  const core::Json& meta = facade.dataset_meta();
  const double t_norm = utils::normalize_time(viewer.obs_datetimes[1],
                                              naive_iso(meta["global_start_date"].get<std::string>()),
                                              naive_iso(meta["global_end_date"].get<std::string>()));
  const Ints all = core::spread(32, 0, 31);
  RenderOptions options;
  options.apply_mask = viewer.has_mask;
  options.add_residuals = facade.has_residuals();
  const HostArray vals = facade.render_decimated_window(t_norm, 1, all, all, options);
  std::optional<HostArray> nodata;
  if (viewer.has_mask) {
    std::vector<std::uint8_t> flags(32 * 32, 0);
    const auto v = vals.span<const float>();
    for (std::size_t p = 0; p < flags.size(); ++p) {
      flags[p] = !std::isfinite(v[p * 3]) || !std::isfinite(v[p * 3 + 1]) || !std::isfinite(v[p * 3 + 2]);
    }
    nodata = HostArray::from_bools({32, 32}, std::move(flags));
  }
  const HostArray expected = render::rgb_image(render::as_bands(vals), *viewer.bands_idx,
                                               std::pair{*viewer.global_vmin, *viewer.global_vmax},
                                               nodata ? &*nodata : nullptr);
  const auto a = expected.span<const std::uint8_t>(), b = viewer.cached_view_img->span<const std::uint8_t>();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  tzset();
}

}  // namespace
}  // namespace zorvkit::viewer
