/*
 * Checks the granule source from the id grammar up to whole reads. The first three tests call the
 * parsing, band table and completeness functions directly, needing no raster; the last three build
 * small granule trees with a fixture tool and read them through the source or open_source.
 * Expected pixels come either from known values the fixture puts in the top rows or from the
 * stored band files, scaled here. Two tests share one read-only tree made on first use, while
 * tests that alter files or need special trees work in their own temporary folders.
 */
#include "zorvkit/encoder/twinsat.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::Json;
using testing::expect_error;

// Frames are laid out rows x columns x bands with the band varying fastest. In a window of 6 x 12
// x 10, (5, 7, 4) is element (5 * 12 + 7) * 10 + 4 = 674.
float at(const core::HostArray& a, std::size_t r, std::size_t c, std::size_t b) {
  return a.span<const float>()[(r * a.dim(1) + c) * a.dim(2) + b];
}

// Reads the raw integer straight from the band file, bypassing the source, so that an expected
// value does not depend on the code under test. The file must hold int16 samples.
std::int16_t stored(const fs::path& file, std::int64_t r, std::int64_t c) {
  const core::GdalRaster raster(file);
  const auto& h = raster.header();
  return raster.read_all().values<std::int16_t>()[static_cast<std::size_t>(r * h.width + c)];
}

// Asset files repeat their folder's name as a prefix: folder "X" and asset "B06" give
// "X/X.B06.tif".
fs::path asset(const fs::path& dir, const std::string& name) {
  return dir / (dir.filename().string() + "." + name + ".tif");
}

// Two L30 and two S30 granules of 224 x 224, made once per test program.
const fs::path& granule_tree() {
  // Must be declared before `root`, whose initialiser uses it, and be static so that the folder
  // outlives every test that reads it.
  static const testing::TempDir dir;
  // The lambda runs on the first call only. Later callers get the same tree, so a test must not
  // change files in it.
  static const fs::path root = [] {
    testing::make_fixture({"granules", (dir / "g").string(), "--l30", "2", "--s30", "2"});
    return dir / "g";
  }();
  return root;
}

TEST(TwinsatIds, GrammarAndCalendar) {
  // Day 032 of 2024 is 1 February, as January takes 31 days.
  const TwinsatGranuleId s30{SENSOR_S30, "T33UUP", DateTime(2024, 2, 1, 3, 19, 51)};
  // An id may end at the seconds or go on after a dot, and leading folders and a trailing
  // separator do not count.
  for (const char* name : {"HLS.S30.T33UUP.2024032T031951", "HLS.S30.T33UUP.2024032T031951.v2.0",
                           "HLS.S30.T33UUP.2024032T031951.B8A.tif", "/a/b/HLS.S30.T33UUP.2024032T031951/",
                           "x/HLS.S30.T33UUP.2024032T031951"}) {
    EXPECT_EQ(parse_twinsat_granule_id(name), s30) << name;
  }
  EXPECT_EQ(parse_twinsat_granule_id("HLS.L30.T33UUP.2023365T235959"),
            (TwinsatGranuleId{SENSOR_L30, "T33UUP", DateTime(2023, 12, 31, 23, 59, 59)}));
  // 2023 has 365 days, so day 366 is not refused but runs on to the next year.
  EXPECT_EQ(parse_twinsat_granule_id("HLS.L30.T33UUP.2023366T000000").acquired, DateTime(2024, 1, 1));
  for (const char* bad : {"", "HLS.S30.T33UUP.2024032T0319510", "HLS.S30.T33UUP.2024032T031951_x",
                          "hls.S30.T33UUP.2024032T031951", "HLS.s30.T33UUP.2024032T031951",
                          "HLS.S30.T33uUP.2024032T031951", "HLS.S30.T33UU.2024032T031951",
                          "HLS.X30.T33UUP.2024032T031951", "xHLS.S30.T33UUP.2024032T031951",
                          "HLS.S30.T33UUP.2024\u0663032T031951"}) {
    expect_error<core::ValueError>([&] { parse_twinsat_granule_id(bad); },
                                   std::string("not an HLS granule id: ") + bad);
  }
  // These fit the grammar and fail only in the calendar: day 0, hour 24, a day past the end of
  // year 9999 and year 0. Just the error type is compared.
  for (const char* impossible : {"HLS.S30.T33UUP.2024000T000000", "HLS.S30.T33UUP.2024001T240000",
                                 "HLS.S30.T33UUP.9999366T000000", "HLS.S30.T33UUP.0000001T000000"}) {
    expect_error<core::ValueError>([&] { parse_twinsat_granule_id(impossible); });
  }
}

TEST(TwinsatIds, BandTableChannelsAndSensors) {
  EXPECT_EQ(TWINSAT_BANDS.size(), 10u);
  EXPECT_EQ(TWINSAT_BANDS[4].l30_asset, "B06");  // L30 SWIR 1, never B11
  EXPECT_EQ(TWINSAT_BANDS[4].s30_asset, "B11");
  EXPECT_EQ(TWINSAT_BANDS[3].common_name, "nir");
  EXPECT_EQ(TWINSAT_BANDS[9].common_name, "nir08");
  EXPECT_EQ(L30_BAND_NAMES.size(), 6u);
  EXPECT_EQ(S30_BAND_NAMES, CANONICAL_BAND_NAMES);
  // The sensor list is indexed by sensor id, 0 for L30 and 1 for S30.
  EXPECT_EQ(TWINSAT_SENSORS[0].source_assets["swir1"], "B06");
  EXPECT_EQ(TWINSAT_SENSORS[1].source_assets["red_edge_1"], "B05");
  EXPECT_EQ(channel_availability(1), (std::array<bool, 10>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // L30 lacks the last four channels, which keep their place as false so that both lines share one
  // channel order.
  EXPECT_EQ(channel_availability(0), (std::array<bool, 10>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  expect_error<core::ValueError>([] { channel_availability(2); }, "unknown HLS sensor_id=2");
}

TEST(TwinsatIds, CompletenessAndAssetLookup) {
  const testing::TempDir tmp;
  const fs::path g = tmp / "g";
  fs::create_directories(g);
  // The files hold plain text, which is enough because completeness goes by name and size alone.
  // Calling it again for an asset replaces the file.
  const auto make = [&](const std::string& a, std::size_t bytes) {
    std::ofstream(g / ("HLS.L30.T33UUP.2024032T101500.v2.0." + a + ".tif")) << std::string(bytes, 'x');
  };
  // Exactly 50,000 bytes is the smallest size that passes; the rewrite of B07 below is one byte
  // short.
  for (const char* a : {"B02", "B03", "B04", "B05", "B06", "B07"}) make(a, 50000);
  EXPECT_FALSE(detail::_granule_complete(g, SENSOR_L30));  // no Fmask
  make("Fmask", 50000);
  EXPECT_TRUE(detail::_granule_complete(g, SENSOR_L30));
  // Any id other than S30 is held to the L30 list, so an unknown id does not throw here as it does
  // in channel_availability.
  EXPECT_TRUE(detail::_granule_complete(g, 2));
  EXPECT_FALSE(detail::_granule_complete(g, SENSOR_S30));
  make("B07", 49999);
  EXPECT_FALSE(detail::_granule_complete(g, SENSOR_L30));
  // A folder that does not exist counts as incomplete and raises no error.
  EXPECT_FALSE(detail::_granule_complete(tmp / "missing", SENSOR_L30));
  EXPECT_EQ(detail::_asset_path(g, "B02").filename(), "HLS.L30.T33UUP.2024032T101500.v2.0.B02.tif");
  // Names compare by byte, and "H" (0x48) sorts before "a" (0x61), so this second match does not
  // displace the granule's own file.
  std::ofstream(g / "a.B02.tif") << "first by name";
  EXPECT_EQ(detail::_asset_path(g, "B02").filename(), "HLS.L30.T33UUP.2024032T101500.v2.0.B02.tif");
  expect_error<core::FileNotFoundError>([&] { detail::_asset_path(g, "b02"); },
                                        "b02 not found in " + g.string());
  // The Fmask file lies one level down in "g"; the lookup does not descend into subfolders.
  expect_error<core::FileNotFoundError>([&] { detail::_asset_path(tmp.path(), "Fmask"); },
                                        "Fmask not found in " + tmp.path().string());
}

TEST(TwinsatTileSource, OpensTheFixtureTreeThroughOpenSource) {
  auto src = open_source(granule_tree(), {.dataset_mode = "twinsat"});
  EXPECT_EQ(to_string(*src), "TwinsatTileSource(T=4, H=224, W=224, C=10, dtype=int16)");
  EXPECT_EQ(src->crs, "EPSG:32633");
  EXPECT_TRUE(src->keep_channel_nan);
  EXPECT_FALSE(src->nodata);
  // Frames are ordered by time, then sensor id. The first two share a time, so L30 leads; in the
  // last pair S30 comes first, which the tie rule would not allow unless it was acquired earlier.
  EXPECT_EQ(src->sensor_ids, (std::vector<std::int64_t>{0, 1, 1, 0}));
  EXPECT_EQ((*src->dates)[0], (*src->dates)[1]);  // the shared time: L30 first
  EXPECT_EQ(src->scales, std::vector<double>(10, 0.0001));
  EXPECT_EQ(src->band_names, CANONICAL_BAND_NAMES);
  ASSERT_TRUE(src->sensors);
  EXPECT_EQ(src->sensors->size(), 2u);

  // Granules and frames share their index, so granule 0 is the L30 folder behind frame 0 and
  // granule 1 the S30 folder behind frame 1. The cast throws if open_source chose another class.
  auto& tile = dynamic_cast<TwinsatTileSource&>(*src);
  const fs::path l30 = tile.granules()[0].dir;
  const fs::path s30 = tile.granules()[1].dir;
  const core::HostArray w = src->read_window(0, 0, 6, 0, 12);
  EXPECT_EQ(w.shape(), (core::HostArray::Shape{6, 12, 10}));
  EXPECT_EQ(at(w, 1, 0, 0), 1.0f);  // 10000 x float32(0.0001)
  EXPECT_TRUE(std::isnan(at(w, 2, 0, 0)));  // the declared -9999
  // A stored 0 is a real reflectance here because the declared nodata is -9999; the tree with
  // nodata 0 below turns the same row into NaN.
  EXPECT_EQ(at(w, 3, 0, 0), 0.0f);
  // A pixel is unusable when its code has one of bits 0 to 3 set: 255 & 15 = 15 and 8 & 15 = 8 are
  // flagged. Only the six channels L30 observes can show the difference, since the others are NaN
  // throughout.
  for (std::size_t c = 0; c < 10; ++c) {
    const bool flagged = c <= 4;  // codes 255, 1, 2, 4, 8
    for (std::size_t ch = 0; ch < 6; ++ch) EXPECT_EQ(std::isnan(at(w, 0, c, ch)), flagged) << c;
  }
  for (std::size_t ch = 6; ch < 10; ++ch) EXPECT_TRUE(std::isnan(at(w, 5, 5, ch)));
  // Channel 4 of an L30 frame is B06 and of an S30 frame B11.
  EXPECT_EQ(at(w, 5, 7, 4), static_cast<float>(stored(asset(l30, "B06"), 5, 7)) * 0.0001f);
  const core::HostArray s = src->read_window(1, 0, 6, 0, 12);
  // The product is formed in float32, as in the source, because exact equality could fail against
  // one rounded from double.
  EXPECT_EQ(at(s, 5, 7, 4), static_cast<float>(stored(asset(s30, "B11"), 5, 7)) * 0.0001f);
  EXPECT_EQ(at(s, 5, 7, 6), static_cast<float>(stored(asset(s30, "B05"), 5, 7)) * 0.0001f);

  expect_error<core::IndexError>([&] { src->read_window(-1, 0, 1, 0, 1); }, "time index -1 outside [0, 4)");
  expect_error<core::IndexError>([&] { src->read_window(4, 0, 1, 0, 1); }, "time index 4 outside [0, 4)");
  expect_error<core::ValueError>([&] { src->read_window(0, 0, 230, 0, 5); }, "window (0, 230, 0, 5) outside 224x224");
  // A window of no rows is valid for a read and keeps its other dimensions, whereas the
  // constructor refuses an empty spatial_window.
  EXPECT_EQ(src->read_window(0, 3, 3, 0, 5).shape(), (core::HostArray::Shape{0, 5, 10}));
}

TEST(TwinsatTileSource, FiltersWindowsAndConstructionFailures) {
  const fs::path& root = granule_tree();
  using Opt = TwinsatTileSource::Options;
  const DateTime first(2024, 2, 1, 10, 15);
  // Both bounds are inclusive, so equal bounds keep the two granules acquired at that very second;
  // a start one second later drops them.
  EXPECT_EQ(TwinsatTileSource(root, Opt{.start = first, .end = first}).T, 2);
  EXPECT_EQ(TwinsatTileSource(root, Opt{.start = DateTime(2024, 2, 1, 10, 15, 1)}).T, 2);
  EXPECT_EQ(TwinsatTileSource(root, Opt{.year = 2024}).T, 4);
  expect_error<core::FileNotFoundError>([&] { TwinsatTileSource s(root, Opt{.year = 2023}); },
                                        "no HLS L30/S30 granules under " + root.string());
  // A start after the end is not reported as such: it selects nothing and ends in the same error
  // as an empty tree.
  expect_error<core::FileNotFoundError>(
      [&] { TwinsatTileSource s(root, Opt{.start = first.plus_days(std::int64_t{1}), .end = first}); });
  // Granules whose assets are too small to be whole are skipped; the error
  // says how many and why.
  const testing::TempDir small;
  testing::make_fixture({"granules", small.path().string(), "--l30", "1", "--s30", "1", "--size", "8x8"});
  try {
    TwinsatTileSource s(small.path());
    ADD_FAILURE() << "granules under 50,000 bytes were read";
  } catch (const core::FileNotFoundError& e) {
    // The first gap reported is the Fmask file of the L30 folder, although its bands are too small
    // as well. Its byte count is left open by comparing only the start and end of the message.
    const std::string first_fmask = (small.path() / "HLS.L30.T33UUP.2024032T101500.v2.0" /
                                     "HLS.L30.T33UUP.2024032T101500.v2.0.Fmask.tif").string();
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "no HLS L30/S30 granules under " + small.path().string() +
        " (2 granule folders skipped as incomplete: an asset missing or under 50,000 bytes; first: " +
        first_fmask + " has "))
        << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with(" bytes, under 50,000)")) << e.what();
  }
  expect_error<core::ValueError>(
      [&] { TwinsatTileSource s(root, Opt{.spatial_window = std::vector<std::int64_t>{0, 1, 2}}); },
      "spatial_window must be [row0, row1, col0, col1]");
  // The first window has no rows, the second ends one row past the grid; a stop of 224 would be
  // accepted.
  for (const auto& w : {std::vector<std::int64_t>{10, 10, 0, 5}, std::vector<std::int64_t>{0, 225, 0, 5}}) {
    expect_error<core::ValueError>([&] { TwinsatTileSource s(root, Opt{.spatial_window = w}); },
                                   "spatial_window (" + std::to_string(w[0]) + ", " + std::to_string(w[1]) +
                                       ", 0, 5) outside 224x224");
  }
  const TwinsatTileSource whole(root);
  const TwinsatTileSource same(root, Opt{.spatial_window = std::vector<std::int64_t>{0, 224, 0, 224}});
  EXPECT_EQ(same.transform, whole.transform);
  TwinsatTileSource cut(root, Opt{.spatial_window = std::vector<std::int64_t>{10, 20, 20, 40}});
  EXPECT_EQ(cut.H, 10);
  EXPECT_EQ(cut.W, 20);
  // Cutting moves the origin to the window's corner: 20 columns of 30 m shift x by 600 east, and
  // 10 rows shift y by 300 south.
  EXPECT_EQ((*cut.transform)[2], (*whole.transform)[2] + 600.0);
  EXPECT_EQ((*cut.transform)[5], (*whole.transform)[5] - 300.0);
  const core::HostArray inner = cut.read_full(0);
  const core::HostArray outer = TwinsatTileSource(root).read_window(0, 10, 20, 20, 40);
  // NaN never equals itself, so a pair of NaN has to be accepted separately.
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const float a = inner.span<const float>()[i], b = outer.span<const float>()[i];
    ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i;
  }
  // Layout values reach the source as the layout holds them.
  EXPECT_EQ(open_source(root, {.dataset_mode = "twinsat",
                               .layout = Json{{"spatial_window", Json::array({0, 5.9, 0, 7})}}})
                ->H,
            5);
  // Numbers are converted, the 5.9 above becoming 5 rows, but a year given as text is refused even
  // when it spells a number.
  expect_error<core::TypeError>(
      [&] { open_source(root, {.dataset_mode = "twinsat", .layout = Json{{"year", "2024"}}}); });
}

TEST(TwinsatTileSource, TreesNodataAndMismatchedRasters) {
  const testing::TempDir tmp;
  const fs::path two = tmp / "two";
  testing::make_fixture({"granules", two.string(), "--tile", "T10SEG", "--l30", "1", "--s30", "0",
                         "--other-tile", "T10SFG", "--nested"});
  expect_error<core::ValueError>([&] { TwinsatTileSource s(two); },
                                 "TwinsatTileSource requires one MGRS tile, found ['T10SEG', 'T10SFG']");
  // The one-tile rule applies to the granules left after filtering, so a time bound that removes
  // the other tile makes the tree readable.
  EXPECT_EQ(TwinsatTileSource(two, {.end = DateTime(2024, 2, 1, 23, 59, 59)}).tile(), "T10SEG");
  // Linked folders are not entered.
  fs::create_directories(tmp / "linked");
  fs::create_directory_symlink(two, tmp / "linked" / "tree");
  // Had the link been followed, the two tiles behind it would have raised a ValueError instead.
  expect_error<core::FileNotFoundError>([&] { TwinsatTileSource s(tmp / "linked"); });
  // A granule folder given as the root is not below it.
  const fs::path granule = TwinsatTileSource(two, {.end = DateTime(2024, 2, 1, 23, 59, 59)}).granules()[0].dir;
  expect_error<core::FileNotFoundError>([&] { TwinsatTileSource s(granule); });

  const fs::path zero = tmp / "zero";
  testing::make_fixture({"granules", zero.string(), "--l30", "0", "--s30", "1", "--nodata", "0"});
  TwinsatTileSource z(zero);
  const core::HostArray w = z.read_window(0, 0, 4, 0, 12);
  // The declared nodata replaces the default fill, so -9999 counts as data and scales to about
  // -0.9999.
  EXPECT_EQ(at(w, 2, 0, 9), -9999.0f * 0.0001f);  // valid under nodata 0
  EXPECT_TRUE(std::isnan(at(w, 3, 0, 9)));
  EXPECT_EQ(at(w, 1, 0, 9), 1.0f);
  for (std::size_t c = 5; c < 10; ++c) EXPECT_FALSE(std::isnan(at(w, 0, c, 9))) << c;  // 16 ... 240

  // A band file of another size than the grid is refused, never misregistered.
  const fs::path g = z.granules()[0].dir;
  // The band is replaced after the source was built, so the mismatch can only surface on reading.
  // The size is given as width x height, while the message puts height first.
  testing::make_fixture({"single", asset(g, "B08").string(), "--size", "200x100", "--bands", "1"});
  // Pixel (0, 0) exists in both rasters; the read is refused for the size of the whole file, not
  // for the window.
  expect_error<core::ValueError>([&] { z.read_window(0, 0, 1, 0, 1); },
                                 asset(g, "B08").string() + ": raster size 100x200 differs from the tile grid 224x224");
}

}  // namespace
}  // namespace zorvkit::encoder
