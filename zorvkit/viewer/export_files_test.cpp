/*
 * Exercises the export helpers by writing real GeoTIFFs to a temporary directory and reading them
 * back through GdalRaster. A synthetic source derives each value from its full-image row, column
 * and band, so a shifted strip or swapped band shows up as a wrong value, and the same source,
 * asked for the whole region at once, supplies the expected data. Other tests cover failures in
 * mid-write, the nodata mask, pictures, and the plain choices of dates, names and dialog entries.
 */
#include "zorvkit/viewer/export_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"

namespace zorvkit::viewer::exports {
namespace {

using testing::expect_error;
using testing::TempDir;

// Value of full-image pixel (row, col), band k: distinct, exact in float32.
float value_at(std::int64_t row, std::int64_t col, std::int64_t k) {
  return static_cast<float>(row * 1000 + col) + 0.25f * static_cast<float>(k);
}

// When given, calls logs the first full-image row of each window and must outlive the source. One
// band gives 2-D windows, more give 3-D ones, so both accepted shapes can be produced.
WindowSource cube_source(std::int64_t bands, std::vector<std::int64_t>* calls = nullptr) {
  return [bands, calls](std::int64_t r0, std::int64_t c0, std::int64_t h, std::int64_t w) {
    if (calls) calls->push_back(r0);
    std::vector<float> v;
    for (std::int64_t r = 0; r < h; ++r) {
      for (std::int64_t c = 0; c < w; ++c) {
        // Band 0 is NaN in full-image rows 3, 10, 17 and so on, so NaN values in the data pass
        // through the writer too. Using r0 + r keeps the pattern the same however the rows are cut
        // into strips.
        for (std::int64_t k = 0; k < bands; ++k) v.push_back((r0 + r) % 7 == 3 && k == 0 ? NAN : value_at(r0 + r, c0 + c, k));
      }
    }
    core::HostArray::Shape shape{static_cast<std::size_t>(h), static_cast<std::size_t>(w)};
    if (bands > 1) shape.push_back(static_cast<std::size_t>(bands));
    return core::HostArray::from_vector(shape, std::move(v));
  };
}

const format::Affine kSource(30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0);

TEST(RawExport, CropWrittenInStripsReadsBackBitForBit) {
  TempDir dir;
  const RawRegion region = raw_region(70, 120, Region{10, 20, 110, 70});
  EXPECT_EQ(region.height, 50);
  EXPECT_EQ(region.width, 100);
  const format::Affine t = crop_transform(kSource, 10, 20);
  EXPECT_EQ(t, format::Affine(30.0, 0.0, 500300.0, 0.0, -30.0, 4099400.0));
  std::vector<std::int64_t> strips;
  std::vector<std::int64_t> calls;
  // 7 rows of 100 x 3 float32 values a strip.
  write_raw_frame(dir / "crop.tif", region, 3, cube_source(3, &calls), core::Json("EPSG:32633"), t, true,
                  [&](std::int64_t first, std::int64_t last, std::int64_t h) {
                    strips.push_back(first);
                    EXPECT_EQ(h, 50);
                    EXPECT_LE(last - first + 1, 7);
                  },
                  7 * 100 * 3 * 4);
  // The source is asked for full-image row 20, the crop's top, while the progress rows start at 1.
  EXPECT_EQ(calls.front(), 20);
  // Seven strips of 7 rows cover 49 of the 50 rows; the eighth holds row 50 alone.
  EXPECT_EQ(strips, (std::vector<std::int64_t>{1, 8, 15, 22, 29, 36, 43, 50}));

  core::GdalRaster raster(dir / "crop.tif");
  const auto& h = raster.header();
  EXPECT_EQ(h.width, 100);
  EXPECT_EQ(h.height, 50);
  EXPECT_EQ(h.band_count, 3);
  EXPECT_EQ(h.sample_type, core::SampleType::kFloat32);
  ASSERT_TRUE(h.nodata.has_value());
  EXPECT_TRUE(std::isnan(*h.nodata));
  EXPECT_EQ(h.transform, t);
  EXPECT_EQ(core::raster_crs_text(raster), "EPSG:32633");
  const auto structure = raster.metadata("IMAGE_STRUCTURE");
  EXPECT_EQ(structure.at("COMPRESSION"), "LZW");
  EXPECT_EQ(structure.at("PREDICTOR"), "2");
  for (int b = 1; b <= 3; ++b) EXPECT_EQ(raster.band_info(b).description, "Band_" + std::to_string(b));

  const auto expected = cube_source(3)(20, 10, 50, 100);
  const auto e = expected.span<const float>();
  const auto got = raster.read_all();
  const auto g = got.values<float>();
  // 5000 is 50 x 100 pixels. The expected values lie pixel by pixel (p * 3 + k), those read back
  // band by band (k * 5000 + p).
  for (std::size_t p = 0; p < 5000; ++p) {
    for (std::size_t k = 0; k < 3; ++k) {
      const float want = e[p * 3 + k], have = g[k * 5000 + p];
      // Bytes are compared because NaN is not equal to itself, so a plain comparison would fail on
      // the NaN rows.
      ASSERT_EQ(std::memcmp(&want, &have, sizeof want), 0) << p << " " << k;
    }
  }
  // Rotated source: the b and d terms enter the moved corner.
  const format::Affine rot(2.0, 0.5, 100.0, 0.25, -2.0, 300.0);
  EXPECT_EQ(crop_transform(rot, 10, 20), format::Affine(2.0, 0.5, 130.0, 0.25, -2.0, 262.5));
}

TEST(RawExport, FailuresLeaveNoPartialFileAndKeepAnExistingOne) {
  TempDir dir;
  const RawRegion whole = raw_region(30, 8, std::nullopt);
  // 320 bytes hold 10 rows of 8 one-band values, so the 30 rows take three strips.
  write_raw_frame(dir / "one.tif", whole, 1, cube_source(1), core::Json(nullptr), kSource, false, {}, 8 * 4 * 10);
  core::GdalRaster one(dir / "one.tif");
  EXPECT_EQ(one.header().band_count, 1) << "a 2-D window is one band";
  EXPECT_EQ(one.band_info(1).description, "");
  EXPECT_FALSE(one.header().crs_wkt.has_value());

  int strip = 0;
  const WindowSource failing = [&](std::int64_t r0, std::int64_t c0, std::int64_t h, std::int64_t w) {
    // Fails on the second strip: 640 bytes hold 10 rows of 8 two-band pixels, so the first 10 rows
    // have already gone to the writer when the error arrives.
    if (++strip == 2) throw core::RuntimeError("decode failed");
    return cube_source(2)(r0, c0, h, w);
  };
  expect_error<core::RuntimeError>(
      [&] { write_raw_frame(dir / "one.tif", whole, 2, failing, core::Json(nullptr), kSource, true, {}, 8 * 8 * 10); },
      "decode failed");
  EXPECT_EQ(core::GdalRaster(dir / "one.tif").header().band_count, 1) << "the earlier file is untouched";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";
  expect_error<core::ValueError>(
      [&] { write_raw_frame(dir / "bad.tif", whole, 1, cube_source(1), core::Json("not a crs"), kSource, false); },
      "invalid CRS 'not a crs'");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.tif"));

  expect_error<core::ValueError>([] { (void)source_transform(core::json_loads(R"({"transform": null})")); },
                                 "the container has no transform; GeoTIFF exports need one");
  expect_error<core::KeyError>([] { (void)meta_crs(core::Json::object()); });
}

// A 6 x 5 nodata mask marking (1, 2), (4, 0) and (4, 4); the windows of
// the raw export are cut at the full image's rows and columns.
TEST(RawExport, NodataMaskBlanksTheMarkedPixelsOfEachStrip) {
  TempDir dir;
  std::vector<std::uint8_t> flags(30, 0);
  flags[1 * 5 + 2] = flags[4 * 5 + 0] = flags[4 * 5 + 4] = 1;
  const auto mask = core::HostArray::from_bools({6, 5}, flags);
  const auto marked = [&](std::int64_t row, std::int64_t col) {
    return flags[static_cast<std::size_t>(row * 5 + col)] != 0;
  };

  // The crop (left 1, top 1, right 5, bottom 6) written a row at a time.
  const RawRegion region = raw_region(6, 5, Region{1, 1, 5, 6});
  write_raw_frame(dir / "masked.tif", region, 2, with_nodata(cube_source(2), mask), core::Json(nullptr), kSource, false,
                  {}, 4 * 2 * 4);
  const auto got = core::GdalRaster(dir / "masked.tif").read_all();
  const auto want = cube_source(2)(1, 1, 5, 4);
  for (std::int64_t r = 0; r < 5; ++r) {
    for (std::int64_t c = 0; c < 4; ++c) {
      for (std::size_t k = 0; k < 2; ++k) {
        const auto p = static_cast<std::size_t>(r * 4 + c);
        const float have = got.values<float>()[k * 20 + p], source = want.span<const float>()[p * 2 + k];
        // The added 1s turn crop positions into full-image ones. Each strip has its own row
        // offset, so a mask read from the strip's top would blank the wrong pixels here.
        if (marked(r + 1, c + 1)) {
          EXPECT_TRUE(std::isnan(have)) << r << " " << c << " " << k;
        } else {
          EXPECT_EQ(std::memcmp(&have, &source, sizeof have), 0) << r << " " << c << " " << k;
        }
      }
    }
  }

  // A window with no mark is passed on as it came; a marked one is a new
  // array, so the source's own values stay as they were.
  const core::HostArray kept = cube_source(1)(0, 0, 6, 5);
  // Hands out a slice of kept, so the checks below can tell a passed-on window from a new array.
  // It ignores the column arguments and suits only windows of full width.
  const WindowSource fixed = [&](std::int64_t r0, std::int64_t, std::int64_t h, std::int64_t) {
    return kept.slice(static_cast<std::size_t>(r0), static_cast<std::size_t>(r0 + h));
  };
  const WindowSource masked = with_nodata(fixed, mask);
  EXPECT_TRUE(masked(2, 0, 2, 5).shares_memory_with(kept));
  const core::HostArray blanked = masked(0, 0, 6, 5);
  EXPECT_EQ(blanked.shape(), kept.shape()) << "a 2-D window keeps its shape";
  // Index 7 is row 1, column 2, the first mark; kept still holds 1002 there.
  EXPECT_TRUE(std::isnan(blanked.span<const float>()[7]));
  EXPECT_FALSE(std::isnan(kept.span<const float>()[7]));

  expect_error<core::ValueError>([&] { (void)masked(4, 0, 3, 5); },
                                 "the window of 3 x 5 pixels at (4, 0) reaches past the nodata mask (6, 5)");
  // The array has the mask's shape, but its type is not boolean, and that alone refuses it before
  // any window is asked for.
  expect_error<core::ValueError>([&] { (void)with_nodata(fixed, core::HostArray(core::DType::u8, {6, 5})); },
                                 "a nodata mask must be a 2-D boolean array, not uint8 (6, 5)");
}

TEST(VisualExport, PicturesBecomeByteBigTiffsWithTheDecidedTransform) {
  TempDir dir;
  core::HostArray rgb(core::DType::u8, {300, 500, 3});
  auto p = rgb.span<std::uint8_t>();
  // The values are interleaved, so i % 3 is the band: red 200, green 100 and blue 0 at each pixel.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 200 : i % 3 == 1 ? 100 : 0);
  // The extent is 500 x 300 pixels, the same as the picture, so the transform is only moved.
  const auto t = picture_transform(kSource, Region{100, 200, 600, 500}, {500, 300});
  EXPECT_EQ(t, crop_transform(kSource, 100, 200));
  write_visual(dir / "rgb.tif", rgb, core::Json("EPSG:32633"), t);
  core::GdalRaster raster(dir / "rgb.tif");
  EXPECT_EQ(raster.header().band_count, 3);
  EXPECT_EQ(raster.header().width, 500);
  EXPECT_EQ(raster.header().sample_type, core::SampleType::kUInt8);
  EXPECT_FALSE(raster.header().nodata.has_value());
  EXPECT_EQ(raster.metadata("IMAGE_STRUCTURE").at("COMPRESSION"), "LZW");
  // The third byte of a little-endian TIFF header is 42 for a classic file and 43 for a BigTIFF. A
  // picture this small fits a classic file, so the 43 shows that the option took effect.
  EXPECT_EQ(testing::read_file(dir / "rgb.tif")[2], 43) << "BigTIFF";
  const auto bands = raster.read_all();
  EXPECT_EQ(bands.values<std::uint8_t>()[0], 200);
  // One band is 300 x 500 = 150000 values, so this index is the first of the second band.
  EXPECT_EQ(bands.values<std::uint8_t>()[150000], 100) << "green is band 2";

  write_visual(dir / "grey.tif", core::HostArray(core::DType::u8, {4, 6}), core::Json(nullptr), kSource);
  EXPECT_EQ(core::GdalRaster(dir / "grey.tif").header().band_count, 1);

  // A 3200-pixel-wide region drawn on 1600 columns (and a colour bar to the
  // east): pixels twice the source's size, the corner at the region's.
  const auto half = picture_transform(kSource, Region{0, 400, 3200, 1200}, {1600, 400});
  // Rows shrink from 800 to 400, again a factor of 2. The corner still uses the source's 30-unit
  // pixels: 4100000 - 12000 = 4088000.
  EXPECT_EQ(half, format::Affine(60.0, 0.0, 500000.0, 0.0, -60.0, 4100000.0 - 30.0 * 400));
}

TEST(ExportChoices, NearestFramesNamesAndGifEntries) {
  const std::vector<core::DateTime> obs{{2021, 3, 1}, {2021, 3, 3}, {2021, 3, 15, 10, 30}, {2021, 3, 15, 11}};
  struct Near {
    core::DateTime current;
    std::size_t expected;
  };
  // 2 March ties between 1 and 3 March and takes the lower index; dates before the first and after
  // the last observation pick the ends, and 3 March is an exact match.
  for (const Near& c : {Near{{2021, 3, 2}, 0}, Near{{2020, 1, 1}, 0}, Near{{2022, 1, 1}, 3}, Near{{2021, 3, 3}, 1}}) {
    EXPECT_EQ(nearest_observation(obs, c.current), c.expected) << c.current.str();
  }
  EXPECT_EQ(raw_frame_name(obs[2], false), "Raw_20210315_Full.tif");
  EXPECT_EQ(visual_name("NDVI", obs[0]), "ZORV_NDVI_20210301.tif");
  EXPECT_EQ(visual_name("RGB", std::nullopt), "output.tif");
  // 15 March occurs twice, so both of its names carry the time, while the single days keep the
  // date alone.
  EXPECT_EQ(series_names(obs, true),
            (std::vector<std::string>{"ZORV_Raw_20210301_Crop.tif", "ZORV_Raw_20210303_Crop.tif",
                                      "ZORV_Raw_20210315T103000_Crop.tif", "ZORV_Raw_20210315T110000_Crop.tif"}));

  // "0" and "-20" are well-formed numbers that fail the range test; "250.5" fails because it is
  // not digits only.
  for (const char* bad : {"0", "-20", "abc", "250.5", "", "  "}) EXPECT_FALSE(parse_interval(bad).has_value()) << bad;
  EXPECT_EQ(parse_interval(" 300 "), 300);
  for (const char* bad : {"0.09", "1.01", "abc", "nan", ""}) EXPECT_FALSE(parse_scale(bad).has_value()) << bad;
  EXPECT_EQ(parse_scale("0.1"), 0.1);
  EXPECT_EQ(parse_scale(" 1 "), 1.0);

  EXPECT_EQ(gif_info_text("RGB", std::vector<std::int64_t>{0, 3, 2}, false), "Current Mode: RGB\nRGB Bands: [0, 3, 2]");
  EXPECT_EQ(gif_info_text("NDVI", std::vector<std::int64_t>{0}, true), "Current Mode: NDVI\nCrop Region: Active");
  EXPECT_EQ(scaled_side(1599, 0.5), 799);
  EXPECT_EQ(scaled_side(899, 0.5), 449);
  EXPECT_EQ(scaled_side(3, 0.1), 1);
}

}  // namespace
}  // namespace zorvkit::viewer::exports
