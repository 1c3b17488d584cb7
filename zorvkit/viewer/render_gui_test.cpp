// Display images: stretch, composites, colour maps, the colour bar and the
// placement on the canvas.
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/gui/gui.hpp"
#include "testing/testing.hpp"
#include "zorvkit/viewer/colormaps.hpp"
#include "zorvkit/viewer/display_image.hpp"
#include "zorvkit/viewer/interactive_render.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using core::DType;
using core::HostArray;
using Peer = ZORVInteractiveViewerTestPeer;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values run pixel by pixel: row, then column, then band, so v needs h * w * c entries. A 1 x 2
// grid of three bands takes six: three for the first pixel, then three for the second.
HostArray grid(std::size_t h, std::size_t w, std::size_t c, std::vector<float> v) {
  return HostArray::from_vector<float>({h, w, c}, std::move(v));
}

long lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

std::vector<std::uint8_t> bytes(const HostArray& a) {
  const auto s = a.span<const std::uint8_t>();
  return {s.begin(), s.end()};
}

TEST(Stretch, SampleDropsUnusablePixelsAndBoundsFollowTheMode) {
  // Five pixels of three channels. {0, 0, 0} goes because all its channels are zero, {NaN, 1, 2}
  // and {inf, 1, 1} because one channel is not finite. {0, 5, 0} stays: a single non-zero channel
  // is enough.
  const std::vector<float> px{0, 0, 0, 0, 5, 0, kNaN, 1, 2, kInf, 1, 1, 1, 2, 3};
  EXPECT_EQ(render::stretch_sample(px, 3), (std::vector<float>{0, 5, 0, 1, 2, 3}));
  EXPECT_TRUE(render::stretch_sample({}, 3).empty());
  EXPECT_TRUE(render::stretch_sample(std::vector<float>{0, 0, 0, kNaN, 1, 1}, 3).empty());

  std::map<std::string, double> pcts{{"Linear", 0.0}, {"Linear 1%", 1.0}, {"Linear 2%", 2.0}, {"Linear 5%", 5.0}};
  std::vector<float> hundred;
  for (int i = 0; i <= 100; ++i) hundred.push_back(static_cast<float>(i));
  struct Case {
    std::vector<float> sample;
    const char* mode;
    double lo, hi;
  };
  // Percentiles interpolate between ranks. For {1, 2, 3, 4} at 2% the rank is 0.02 * 3 = 0.06,
  // which gives 1.06, and 0.98 * 3 = 2.94 gives 3.94. "None" and "Sharp" are missing from pcts and
  // are expected to get the same bounds as "Linear 2%". A flat sample yields equal bounds, not an
  // error.
  const Case cases[] = {
      {{4, 1, 3, 2}, "Linear", 1, 4},          {{1, 2, 3, 4}, "Linear 2%", 1.06, 3.94},
      {{1, 2, 3, 4}, "Optimized Linear", 1, 4}, {hundred, "Linear 5%", 5, 95},
      {hundred, "Optimized Linear", 0, 100},    {{1, 2, 3, 4}, "None", 1.06, 3.94},
      {{1, 2, 3, 4}, "Sharp", 1.06, 3.94},      {{7, 7, 7}, "Optimized Linear", 7, 7},
      {{7, 7, 7}, "Linear", 7, 7},
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = render::compute_stretch_bounds(c.sample, c.mode, pcts);
    EXPECT_NEAR(lo, c.lo, 1e-9) << c.mode;
    EXPECT_NEAR(hi, c.hi, 1e-9) << c.mode;
  }
}

TEST(DisplayImages, QuantiseStretchBandsAndGrey) {
  // Stretch "None" and two pairs of bounds on one channel repeated thrice.
  struct Case {
    std::vector<float> values;
    std::optional<std::pair<double, double>> bounds;
    std::vector<std::uint8_t> expected;
  };
  // Without bounds a value is clamped to 0..1, multiplied by 255 and truncated: 0.5 gives 127.5
  // and then 127, 1.7 gives 255, and -0.2 and NaN give 0. With bounds 0.1..0.3 the value 0.2 is
  // halfway and gives 127 too. Equal bounds act as a step: the bound itself is black, the value
  // above it white.
  const Case cases[] = {
      {{0.5f, 1.0f, 1.7f, -0.2f, kNaN}, std::nullopt, {127, 255, 255, 0, 0}},
      {{0.1f, 0.2f, 0.3f}, std::pair{0.1, 0.3}, {0, 127, 255}},
      {{0.19f, 0.2f, 0.21f}, std::pair{0.2, 0.2}, {0, 0, 255}},
  };
  for (const Case& c : cases) {
    std::vector<float> v;
    for (float x : c.values) v.insert(v.end(), {x, x, x});
    const HostArray img = render::rgb_image(grid(1, c.values.size(), 3, v), {}, c.bounds, nullptr);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(img.span<const std::uint8_t>()[i * 3], c.expected[i]) << c.values[i];
    }
  }
  // Band choice on four bands (each band a distinct value); stretch off.
  const HostArray four = grid(1, 1, 4, {0.1f, 0.2f, 0.3f, 0.4f});
  struct Bands {
    std::vector<std::int64_t> idx;
    std::vector<std::uint8_t> rgb;
  };
  // No indices means the first three bands: 0.1, 0.2 and 0.3 times 255 truncate to 25, 51 and 76.
  // Index 5 is past the four bands and falls back to the last one, so {0, 5, 2} gives the same
  // bytes as {0, 3, 2}.
  for (const Bands& b : {Bands{{}, {25, 51, 76}}, Bands{{0, 3, 2}, {25, 102, 76}}, Bands{{0, 5, 2}, {25, 102, 76}}}) {
    EXPECT_EQ(bytes(render::rgb_image(four, b.idx, std::nullopt, nullptr)), b.rgb);
  }
  // Nodata cells are black even when bright; grey spreads its own range.
  const HostArray nodata = HostArray::from_bools({1, 2}, {1, 0});
  EXPECT_EQ(bytes(render::rgb_image(grid(1, 2, 3, {1, 1, 1, 1, 1, 1}), {}, std::nullopt, &nodata)),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
  // Over the range 10..20 the middle value gives 127, while the maximum reaches 254 and not 255.
  // The flat band on the next line has no spread and comes out black.
  EXPECT_EQ(bytes(render::grey_image(grid(1, 3, 1, {10, 15, 20}), nullptr)), (std::vector<std::uint8_t>{0, 127, 254}));
  EXPECT_EQ(bytes(render::grey_image(grid(1, 3, 1, {4, 4, 4}), nullptr)), (std::vector<std::uint8_t>{0, 0, 0}));
  // Degenerate ranges: equal or non-finite spans give the bottom colour to
  // every finite value; NaN stays black.
  const Colormap& map = colormap("RdYlGn");
  // Red of the lowest entry, pinned in the colour map test as 0xa5 = 165. A black pixel has red 0,
  // so comparing red alone tells the two apart.
  const auto bottom = static_cast<std::uint8_t>(map.entry(0)[0] * 255.0);
  struct Degenerate {
    std::vector<float> band;
    double lo, hi;
    std::vector<std::uint8_t> red;
  };
  for (const Degenerate& d : {Degenerate{{4, 4}, 4, 4, {bottom, bottom}},
                              Degenerate{{kNaN, kNaN}, 0, 1, {0, 0}},
                              Degenerate{{1, kNaN}, -kInf, 1, {bottom, 0}}}) {
    const HostArray img = render::colorize_band(HostArray::from_vector<float>({1, 2}, d.band), map, d.lo, d.hi);
    EXPECT_EQ((std::vector<std::uint8_t>{img.span<const std::uint8_t>()[0], img.span<const std::uint8_t>()[3]}), d.red);
  }
  zorvkit::testing::expect_error<core::ValueError>(
      [] { render::colorize_band(HostArray(DType::f32, {2, 2, 1}), colormap("RdYlGn"), 0, 1); },
      "band image must have 2 axes, got 3");
  zorvkit::testing::expect_error<core::ValueError>([] { render::as_bands(HostArray(DType::f32, {2, 2, 0})); },
                                                   "display grid has no bands");
}

TEST(Colormaps, TablesHoldTheirPublishedEntries) {
  auto hex = [](unsigned rgb) {
    return std::array<double, 3>{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
  };
  struct Pin {
    const char* map;
    std::size_t i;
    std::array<double, 3> rgb;
  };
  const Pin pins[] = {{"RdYlGn", 0, hex(0xa50026)},
                      {"RdYlGn", 51, hex(0xf46d43)},
                      {"RdYlGn", 102, hex(0xfee08b)},
                      {"RdYlGn", 153, hex(0xd9ef8b)},
                      {"RdYlGn", 204, hex(0x66bd63)},
                      {"RdYlGn", 255, hex(0x006837)},
                      {"viridis", 0, {0.267004, 0.004874, 0.329415}},
                      {"viridis", 128, {0.127568, 0.566949, 0.550556}},
                      {"viridis", 255, {0.993248, 0.906157, 0.143936}}};
  for (const Pin& p : pins) {
    const Rgba& e = colormap(p.map).entry(p.i);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(e[c], p.rgb[c], 1e-6) << p.map << " " << p.i;
    EXPECT_EQ(e[3], 1.0);
  }
  for (const char* name : {"RdYlGn", "viridis"}) {
    const Colormap& map = colormap(name);
    // 0.5 lands on entry 128, as 0.5 * 256 gives; 1.0 would reach 256 by the same rule and is held
    // at the last entry. NaN maps to black with alpha 0.
    EXPECT_EQ(map(1.0), map.entry(255)) << name;
    EXPECT_EQ(map(0.5), map.entry(128)) << name;
    EXPECT_EQ(map(kNaN), (Rgba{0, 0, 0, 0})) << name;
  }
  zorvkit::testing::expect_error<core::ValueError>([] { colormap("Jet"); },
                                                   "unknown colour map 'Jet' (known: RdYlGn, viridis)");
}

TEST(ColourBar, LayoutCompositionAndPlacement) {
  // Bar heights go to the nearest multiple of 32, halves to the even multiple, with a floor of 64.
  // 80 / 32 = 2.5 goes to 2 and gives 64, 112 / 32 = 3.5 goes to 4 and gives 128, and 1000 / 32 =
  // 31.25 gives 31 * 32 = 992.
  const std::pair<std::int64_t, std::int64_t> buckets[] = {{1, 64},    {48, 64},   {63, 64},   {80, 64},
                                                           {96, 96},   {112, 128}, {144, 128}, {400, 384},
                                                           {432, 448}, {1000, 992}, {1600, 1600}};
  for (const auto& [height, bucket] : buckets) EXPECT_EQ(render::colorbar_layout(height).h_bucket, bucket) << height;
  // The strip takes 3% of the bucket height, truncated, with a floor of 12: 992 * 0.03 = 29.76
  // gives 29, while 64 * 0.03 = 1.92 is raised to 12.
  const std::pair<std::int64_t, std::int64_t> widths[] = {{64, 12}, {416, 12}, {448, 13}, {992, 29}, {1600, 48}};
  for (const auto& [bucket, width] : widths) EXPECT_EQ(render::colorbar_layout(bucket).cb_width, width) << bucket;

  struct Compose {
    std::size_t w, h;
    std::size_t out_w, out_h, bar_x, bar_y;
  };
  const Colormap& map = colormap("RdYlGn");
  // Output width is picture + gap + strip + 120 more columns. For 1000 x 1000 that is 1000 + 10 +
  // 29 + 120 = 1159, and the 992-row bar is centred, so it starts at row (1000 - 992) / 2 = 4. For
  // 300 x 40 the gap is 4 and the 64-row bar is taller than the picture, so the output grows to 64
  // rows with the picture at the top.
  for (const Compose& c : {Compose{1000, 800, 1154, 800, 1010, 0}, Compose{1000, 1000, 1159, 1000, 1010, 4},
                           Compose{300, 40, 436, 64, 304, 0}}) {
    HostArray plain(DType::u8, {c.h, c.w, 3});
    for (auto& b : plain.span<std::uint8_t>()) b = 200;
    const HostArray bar = render::colorbar_strip(map, render::colorbar_layout(static_cast<std::int64_t>(c.h)));
    const HostArray out = render::compose_with_bar(plain, bar);
    ASSERT_EQ(out.dim(1), c.out_w);
    ASSERT_EQ(out.dim(0), c.out_h);
    const auto o = out.span<const std::uint8_t>();
    // Reads the green channel. The strip's top colour is (0, 104, 55), whose red is 0 and could
    // not be told from the black gap.
    auto at = [&](std::size_t x, std::size_t y) { return o[(y * c.out_w + x) * 3 + 1]; };
    EXPECT_EQ(at(c.bar_x, c.bar_y), bar.span<const std::uint8_t>()[1]) << c.w;  // top of the strip
    EXPECT_EQ(at(c.bar_x - 1, c.bar_y), 0) << c.w;                               // the gap
    if (c.h < c.out_h) {
      EXPECT_EQ(at(0, c.h), 0);  // black under the band
    }
  }

  struct Place {
    std::int64_t cw, ch, iw, ih;
    double scale;
    std::int64_t w, h, x, y;
  };
  // The scale is the smaller of the two canvas / image ratios, sizes are truncated and the rest is
  // split evenly: 1600 x 900 on 1000 x 700 takes 0.625, 900 * 0.625 = 562.5 becomes 562, and (700
  // - 562) / 2 = 69. Canvas widths of 1, 5 and 9 count as 800, while 10 is kept. In the last case
  // the width 0.375 is raised to one pixel, yet the offset is 400, as for a width of 0.
  const Place places[] = {
      {800, 600, 100, 50, 8.0, 800, 400, 0, 100},   {800, 600, 1600, 1600, 0.375, 600, 600, 100, 0},
      {1000, 700, 1600, 900, 0.625, 1000, 562, 0, 69}, {1, 1, 400, 300, 2.0, 800, 600, 0, 0},
      {5, 700, 1600, 1000, 0.5, 800, 500, 0, 100},  {9, 700, 800, 700, 1.0, 800, 700, 0, 0},
      {10, 700, 10, 700, 1.0, 10, 700, 0, 0},       {800, 600, 400, 300, 2.0, 800, 600, 0, 0},
      {800, 600, 1, 1600, 0.375, 1, 600, 400, 0},
  };
  for (const Place& p : places) {
    const render::Placement got = render::placement(p.cw, p.ch, p.iw, p.ih);
    EXPECT_DOUBLE_EQ(got.scale, p.scale) << p.cw << "x" << p.ch << " " << p.iw << "x" << p.ih;
    EXPECT_EQ(got.width, p.w);
    EXPECT_EQ(got.height, p.h);
    EXPECT_EQ(got.offset_x, p.x);
    EXPECT_EQ(got.offset_y, p.y);
  }
}

// The display scaler against a reference in doubles: output pixel (x, y)
// shows source position ((x + 0.5) / scale - 0.5, (y + 0.5) / scale - 0.5),
// clamped at the edges, blended bilinearly.
TEST(DisplayImages, ResizeSamplesPixelCentresClampedAtTheEdges) {
  struct Case {
    const char* name;
    std::size_t h, w, ch;
    std::int64_t out_w, out_h;
    double scale;
  };
  // Output sizes are side times scale, truncated, but at least one pixel. 7 * 7.656 = 53.59 gives
  // 53, and 53 / 7 is no longer the scale, so the scaler is handed the scale besides the size.
  const Case cases[] = {
      {"doubled", 2, 3, 3, 6, 4, 2.0},
      {"enlarged by a fraction", 5, 7, 3, 53, 38, 7.656},
      {"reduced", 9, 11, 3, 6, 4, 0.55},
      {"grey", 4, 5, 1, 17, 14, 3.5},
      {"one pixel", 1, 1, 3, 9, 9, 9.0},
      {"a side kept at one pixel", 40, 1, 3, 1, 15, 0.375},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> px(c.h * c.w * c.ch);
    // Since 97 is odd, the pattern runs through all 256 byte values before it repeats, so a sample
    // taken from a neighbouring pixel or channel shows up as a difference.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 97 + 13) % 256);
    const HostArray src = c.ch == 1 ? HostArray::from_vector<std::uint8_t>({c.h, c.w}, px)
                                    : HostArray::from_vector<std::uint8_t>({c.h, c.w, c.ch}, px);
    const HostArray out = resize_bilinear(src, c.out_w, c.out_h, c.scale);
    ASSERT_EQ(out.ndim(), src.ndim()) << c.name;
    ASSERT_EQ(out.dim(0), static_cast<std::size_t>(c.out_h)) << c.name;
    ASSERT_EQ(out.dim(1), static_cast<std::size_t>(c.out_w)) << c.name;
    // At scale 2, output 0 maps to 0.5 / 2 - 0.5 = -0.25 and is clamped to 0, output 1 maps to
    // 0.25, and output 5 of a three-pixel side maps to 2.25 and is clamped to 2.
    auto position = [&](std::int64_t i, std::size_t n) {
      return std::clamp((static_cast<double>(i) + 0.5) / c.scale - 0.5, 0.0, static_cast<double>(n - 1));
    };
    const auto o = out.span<const std::uint8_t>();
    int worst = 0;
    for (std::int64_t y = 0; y < c.out_h; ++y) {
      const double sy = position(y, c.h);
      // On the last row y0 is already h - 1; the min keeps y1 there too, so the blend repeats the
      // edge row instead of reading past the buffer. x1 does the same for columns.
      const auto y0 = static_cast<std::size_t>(sy), y1 = std::min(y0 + 1, c.h - 1);
      for (std::int64_t x = 0; x < c.out_w; ++x) {
        const double sx = position(x, c.w);
        const auto x0 = static_cast<std::size_t>(sx), x1 = std::min(x0 + 1, c.w - 1);
        for (std::size_t k = 0; k < c.ch; ++k) {
          auto at = [&](std::size_t r, std::size_t col) { return static_cast<double>(px[(r * c.w + col) * c.ch + k]); };
          const double fy = sy - static_cast<double>(y0), fx = sx - static_cast<double>(x0);
          const double ref = (at(y0, x0) * (1 - fx) + at(y0, x1) * fx) * (1 - fy) +
                             (at(y1, x0) * (1 - fx) + at(y1, x1) * fx) * fy;
          const int got = o[(static_cast<std::size_t>(y * c.out_w + x)) * c.ch + k];
          // Adding 0.5 rounds the difference, so the limit of 1 below accepts anything under 1.5
          // levels, which leaves room for a scaler that rounds differently from the reference.
          worst = std::max(worst, static_cast<int>(std::abs(got - ref) + 0.5));
        }
      }
    }
    EXPECT_LE(worst, 1) << c.name;
  }
  // At scale 1 the picture is copied as it is.
  std::vector<std::uint8_t> px(6 * 4 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 11);
  const HostArray same = HostArray::from_vector<std::uint8_t>({6, 4, 3}, px);
  EXPECT_EQ(bytes(resize_bilinear(same, 4, 6, 1.0)), px);
  zorvkit::testing::expect_error<core::ValueError>([&] { resize_bilinear(same, 0, 6, 1.0); },
                                                   "cannot resize the image to 0x6");
}

// One viewer on one interpreter for the suite.
class ViewerRender : public ::testing::Test {
 protected:
  // The tests of this suite share one viewer, so a change to the stretch mode, the colour bar
  // switch, the label font or the held bounds carries over to the next test. A test that changes a
  // setting has to put it back. The update at the end lets Tk apply the window size before a test
  // looks at the canvas.
  static void SetUpTestSuite() {
    tk = std::make_unique<TkInterp>();
    tk->call({"wm", "geometry", ".", "900x700+0+0"});
    viewer = std::make_unique<ZORVInteractiveViewer>(tk.get(), "native_cpu",
                                                     std::make_shared<zorvkit::testing::ScriptedPrompts>());
    tk->update();
  }
  static void TearDownTestSuite() {
    // The viewer was given a raw pointer to the interpreter, so it has to be destroyed first.
    viewer.reset();
    tk.reset();
  }
  inline static std::unique_ptr<TkInterp> tk;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
};

TEST_F(ViewerRender, CompositeKeepsItsFirstBoundsAndModesAreExact) {
  viewer->global_vmin.reset();
  viewer->global_vmax.reset();
  std::vector<float> v;
  for (int i = 0; i < 20 * 20; ++i) v.insert(v.end(), {i * 0.001f, i * 0.002f, i * 0.003f});
  const HostArray frame = grid(20, 20, 3, v);
  {
    zorvkit::testing::CaptureStream out(std::cout);
    // The first render computes the bounds and prints them; the second finds them already held and
    // stays silent, so two renders must print one line.
    Peer::render_composite_image(*viewer, frame, "RGB", std::nullopt);
    Peer::render_composite_image(*viewer, frame, "RGB", std::nullopt);
    EXPECT_EQ(out.str().rfind("Stretch [Linear 2%]: [", 0), 0u) << out.str();
    EXPECT_EQ(lines(out.str()), 1);
  }
  viewer->global_vmin.reset();
  viewer->global_vmax.reset();
  {
    zorvkit::testing::CaptureStream out(std::cout);
    const HostArray zeros(DType::f32, {20, 20, 3});
    // Pixels that are zero in all channels are dropped from the stretch sample, which leaves
    // nothing to take bounds from. The bounds must stay unset, or this empty frame would fix the
    // stretch of later ones.
    Peer::render_composite_image(*viewer, zeros, "RGB", std::nullopt);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(viewer->global_vmax.has_value());
  }
  zorvkit::testing::expect_error<core::ValueError>(
      [&] { Peer::render_composite_image(*viewer, frame, "rgb", std::nullopt); }, "Unknown mode rgb");
  // NDVI of one band is its grey image; red = nir = 0 is the map's middle.
  const HostArray one = grid(1, 3, 1, {10, 15, 20});
  EXPECT_EQ(bytes(Peer::render_composite_image(*viewer, one, "NDVI", std::nullopt)),
            (std::vector<std::uint8_t>{0, 127, 254}));
  viewer->show_colorbar->set_bool(false);
  // Red and nir both 0 make the index 0 / 0. It is expected to count as 0, the middle of -1..1,
  // and so to take the colour at 0.5.
  const HostArray mid = Peer::render_composite_image(*viewer, grid(1, 1, 2, {0, 0}), "NDVI", std::nullopt);
  const Rgba middle = colormap("RdYlGn")(0.5);
  EXPECT_EQ(mid.span<const std::uint8_t>()[0], static_cast<std::uint8_t>(middle[0] * 255.0));
  // With the switch off both variants give the same picture.
  const HostArray band = HostArray::from_vector<float>({2, 2}, {-3.0f, 1.5f, kNaN, 0.0f});
  const HostArray with = Peer::render_with_colorbar(*viewer, band, "RdYlGn", -1.0, 1.0);
  EXPECT_EQ(bytes(with), bytes(Peer::render_without_colorbar(*viewer, band, "RdYlGn", -1.0, 1.0)));
  const auto px = with.span<const std::uint8_t>();
  // -3 is clamped to the lower bound and takes the bottom colour, 1.5 is clamped to the upper
  // bound and takes the top colour, and NaN is black.
  EXPECT_EQ((std::vector<std::uint8_t>{px[0], px[1], px[2]}), (std::vector<std::uint8_t>{165, 0, 38}));
  EXPECT_EQ((std::vector<std::uint8_t>{px[3], px[4], px[5]}), (std::vector<std::uint8_t>{0, 104, 55}));
  EXPECT_EQ((std::vector<std::uint8_t>{px[6], px[7], px[8]}), (std::vector<std::uint8_t>{0, 0, 0}));
  viewer->show_colorbar->set_bool(true);
}

TEST_F(ViewerRender, ColourBarsAreCachedAndLabelFailuresWarnOnce) {
  // 990 / 32 = 30.9 and 1000 / 32 = 31.25 both round to 31, so both heights ask for the 992-row
  // bar and get the same object. Another upper bound changes the labels and needs an entry of its
  // own.
  const auto a = Peer::colorbar(*viewer, "RdYlGn", -1.0, 1.0, 990);
  const auto b = Peer::colorbar(*viewer, "RdYlGn", -1.0, 1.0, 1000);
  EXPECT_EQ(a.get(), b.get());
  const auto c = Peer::colorbar(*viewer, "RdYlGn", -1.0, 2.0, 1000);
  EXPECT_NE(a.get(), c.get());
  // Equal strips, different labels.
  const std::size_t w = a->dim(1);
  for (std::size_t y = 0; y < a->dim(0); y += 97) {
    EXPECT_EQ(a->span<const std::uint8_t>()[y * w * 3], c->span<const std::uint8_t>()[y * w * 3]);
  }
  EXPECT_NE(bytes(*a), bytes(*c));

  Peer::set_label_font(*viewer, LabelFont{"/no/such/font.ttf", 42.0});
  zorvkit::testing::CaptureStream out(std::cout);
  const std::size_t before = Peer::colorbar_entries(*viewer);
  // A bar whose labels fail is cached all the same, so the second request finds it: one warning
  // and one new entry. The unknown map name further down throws and must leave the cache as it
  // was.
  const auto bare = Peer::colorbar(*viewer, "RdYlGn", 0.0, 1.0, 64);
  Peer::colorbar(*viewer, "RdYlGn", 0.0, 1.0, 64);
  EXPECT_EQ(out.str().rfind("Warning: Could not add colorbar text labels: ", 0), 0u) << out.str();
  EXPECT_EQ(lines(out.str()), 1);
  EXPECT_EQ(Peer::colorbar_entries(*viewer), before + 1);
  EXPECT_THROW(Peer::colorbar(*viewer, "Jet", 0.0, 1.0, 64), core::ValueError);
  EXPECT_EQ(Peer::colorbar_entries(*viewer), before + 1);
  Peer::set_label_font(*viewer, label_font());
}

TEST(LabelFont, ArialFileThenDejaVuThenTheBuiltInFont) {
  zorvkit::testing::TempDir empty;
  zorvkit::testing::TempDir fonts;
  zorvkit::testing::TempDir config;
  std::ofstream(config / "fonts.conf") << "<?xml version=\"1.0\"?><fontconfig></fontconfig>\n";
  // libgd keeps a font once found: the case that finds "arial.ttf" runs last.
  struct Case {
    const char* name;
    std::string gdfontpath;
    std::optional<std::string> fontconfig_file;
    std::string expected;  // "dejavu": a DejaVuSans file; "" the built-in font
  };
  const Case cases[] = {
      {"no arial", empty.path().string(), std::nullopt, "dejavu"},
      {"no fonts at all", empty.path().string(), (config / "fonts.conf").string(), ""},
      {"arial", fonts.path().string(), std::nullopt, "arial.ttf"},
  };
  // A serif face under the name arial.ttf: the lookup goes by file name, and the result cannot be
  // mistaken for the DejaVuSans fallback. The DejaVu fonts must be installed at this path for the
  // case to draw.
  std::filesystem::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", fonts / "arial.ttf");
  for (const Case& c : cases) {
    zorvkit::testing::ScopedEnv path("GDFONTPATH", c.gdfontpath);
    zorvkit::testing::ScopedEnv fc("FONTCONFIG_FILE", c.fontconfig_file);
    zorvkit::testing::CaptureStream out(std::cout);
    const LabelFont font = label_font();
    if (c.expected == "dejavu") {
      EXPECT_NE(font.file.find("DejaVuSans"), std::string::npos) << c.name << ": " << font.file;
    } else {
      EXPECT_EQ(font.file, c.expected) << c.name;
    }
    // Same size as the smallest bar, 64 rows by 12 + 120 columns, with the text 5 pixels right of
    // where the strip ends. At least one byte must reach 255, which shows that the chosen font
    // drew something, the built-in one included.
    HostArray img(DType::u8, {64, 132, 3});
    draw_text(img, 17, 5, "1", {255, 255, 255}, font);
    const auto p = img.span<const std::uint8_t>();
    EXPECT_NE(std::find(p.begin(), p.end(), 255), p.end()) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST_F(ViewerRender, CanvasShowsNdviWithItsBarAndKeepsOnePhoto) {
  viewer->canvas_image_id.reset();
  const std::size_t h = 100, w = 80;
  std::vector<float> v(h * w * 2);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t col = 0; col < w; ++col) {
      // NDVI is (nir - red) / (nir + red): the left half gives 0.5 / 0.5 = 1, the top colour, and
      // the right half -0.5 / 0.5 = -1, the bottom colour. The NaN patch straddles the boundary at
      // column 40 and must come out black.
      const bool left = col < w / 2;
      const bool patch = r >= 40 && r < 60 && col >= 35 && col < 45;
      v[(r * w + col) * 2] = patch ? kNaN : (left ? 0.0f : 0.5f);      // red
      v[(r * w + col) * 2 + 1] = patch ? kNaN : (left ? 0.5f : 0.0f);  // nir
    }
  }
  const HostArray image = Peer::render_composite_image(*viewer, grid(h, w, 2, v), "NDVI", std::nullopt);
  viewer->display_cropped_image(image);
  const auto shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
  ASSERT_GT(shot.width, 0);
  // Turns picture coordinates into canvas pixels with the viewer's current offset and scale. They
  // are read at each call, so the same lambda still fits once the RGB grid has replaced the first
  // picture.
  auto canvas_xy = [&](double x, double y) {
    return std::pair<int, int>{static_cast<int>(viewer->img_offset_x + x * viewer->img_scale),
                               static_cast<int>(viewer->img_offset_y + y * viewer->img_scale)};
  };
  auto near = [&](std::pair<int, int> xy, int r, int g, int b) {
    const std::string hex = shot.hex(xy.first, xy.second);
    const int pr = std::stoi(hex.substr(1, 2), nullptr, 16), pg = std::stoi(hex.substr(3, 2), nullptr, 16),
              pb = std::stoi(hex.substr(5, 2), nullptr, 16);
    // The scaler's weights in 1/256 steps may lose a level besides the
    // truncation of the colour table.
    return std::abs(pr - r) <= 2 && std::abs(pg - g) <= 2 && std::abs(pb - b) <= 2;
  };
  EXPECT_TRUE(near(canvas_xy(20, 80), 0, 104, 55)) << shot.hex(canvas_xy(20, 80).first, canvas_xy(20, 80).second);
  EXPECT_TRUE(near(canvas_xy(60, 80), 165, 0, 38)) << shot.hex(canvas_xy(60, 80).first, canvas_xy(60, 80).second);
  EXPECT_TRUE(near(canvas_xy(40, 50), 0, 0, 0));
  const double bar_x = static_cast<double>(w + 4) + 3;
  // The 96-row bar is centred on the 100-row band: rows 2 to 97, looked at
  // a quarter row inside, where no blend with the black beyond reaches.
  EXPECT_TRUE(near(canvas_xy(bar_x, 2.75), 0, 104, 55));
  EXPECT_TRUE(near(canvas_xy(bar_x, 97.25), 165, 0, 38));
  EXPECT_EQ(shot.hex(shot.width / 2, 2), "#202020");  // the margin above the picture
  // White label pixels near the top of the text area (the filter may take
  // a level off).
  bool white = false;
  // Glyph positions depend on the font, so a block of 50 x 20 picture pixels is scanned in
  // half-pixel steps until one is white. It starts at column 80 + 4 + 12 + 5 = 101 and row 2 + 5 =
  // 7.
  for (int y = 0; y < 40 && !white; ++y) {
    for (int x = 0; x < 100 && !white; ++x) {
      const auto xy = canvas_xy(w + 4 + 12 + 5 + x * 0.5, 2 + 5 + y * 0.5);
      white = near(xy, 255, 255, 255);
    }
  }
  EXPECT_TRUE(white);

  // An RGB grid of uniform 8 x 8 blocks: each block's value at its centre.
  viewer->stretch_mode->set("None");
  std::vector<float> blocks(32 * 32 * 3);
  // Gives each of the 48 block channels its own value, from 0 / 48 to 47 / 48. One step is 255 /
  // 48 = 5.3 levels, more than the tolerance of 2, so a swapped block or channel fails the check.
  auto level = [](std::size_t by, std::size_t bx, std::size_t k) {
    return static_cast<float>((by * 4 + bx) * 3 + k) / 48.0f;
  };
  for (std::size_t r = 0; r < 32; ++r) {
    for (std::size_t col = 0; col < 32; ++col) {
      for (std::size_t k = 0; k < 3; ++k) blocks[(r * 32 + col) * 3 + k] = level(r / 8, col / 8, k);
    }
  }
  viewer->display_cropped_image(Peer::render_composite_image(*viewer, grid(32, 32, 3, blocks), "RGB", std::nullopt));
  const auto rgb_shot = zorvkit::testing::capture_window(*tk, viewer->main_canvas);
  for (std::size_t by = 0; by < 4; ++by) {
    for (std::size_t bx = 0; bx < 4; ++bx) {
      const auto xy = canvas_xy(static_cast<double>(bx * 8 + 4), static_cast<double>(by * 8 + 4));
      const std::string hex = rgb_shot.hex(xy.first, xy.second);
      for (std::size_t k = 0; k < 3; ++k) {
        const int got = std::stoi(hex.substr(1 + 2 * k, 2), nullptr, 16);
        EXPECT_NEAR(got, render::quantize(level(by, bx, k)), 2) << by << "," << bx << " " << hex;
      }
    }
  }
  viewer->stretch_mode->set("Linear 2%");

  const std::string item = *viewer->canvas_image_id;
  const auto before = tk->split_list(tk->call({"image", "names"}));
  // Ten redraws must reuse the canvas item and leave the number of Tk images unchanged. Tk keeps a
  // named image until it is deleted, so a new photo for each redraw would pile up in the
  // interpreter.
  for (int i = 0; i < 10; ++i) viewer->display_cropped_image(image);
  EXPECT_EQ(*viewer->canvas_image_id, item);
  EXPECT_EQ(tk->split_list(tk->call({"image", "names"})).size(), before.size());
}

}  // namespace
}  // namespace zorvkit::viewer
