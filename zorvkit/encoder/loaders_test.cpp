/*
 * Runs the three loading operations on small GeoTIFFs written into temporary folders and checks
 * the cube, mask, metadata, printed lines and errors they give. A test first writes its files with
 * `make_fixture` or `write_f32`, then opens a `CaptureStream` on `std::cout`, because the loader
 * reports there, and only then loads. Results are read through flat spans: the mask index is frame
 * * pixels + pixel, and the volume index is that times the band count plus the band. Loaders are
 * built at f32 where stored values are to compare exactly, and with the default half precision
 * where rounding itself is under test. The tests share no state, so each can run alone.
 */
#include "zorvkit/encoder/loaders.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/nodata_edges.hpp"
#include "testing/stored_samples.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStream;
using testing::expect_error;
using testing::make_fixture;
using testing::TempDir;

// Serves both as a stored sample and as an expected value. NaN compares unequal even to itself, so
// checks on it go through `std::isnan` rather than `EXPECT_EQ`.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A one-band-or-more float32 GeoTIFF of (bands, rows, cols) values.
void write_f32(const fs::path& path, std::int64_t bands, std::int64_t rows, std::int64_t cols,
               const std::vector<float>& values, std::optional<double> nodata = std::nullopt,
               core::SampleType type = core::SampleType::kFloat32) {
  // Callers pass nested paths such as h/LAI/t/LAI_2020_x.tif without making the folders first.
  fs::create_directories(path.parent_path());
  core::RasterData data(type, bands, rows, cols);
  // The samples are cast to the element type chosen at run time, so one float list can fill, for
  // example, a uint16 file: 65530 and 65535 are both exact in float32 and survive the cast.
  core::visit_sample_type(type, [&](auto tag) {
    using T = decltype(tag);
    auto out = data.values<T>();
    // `values` runs band by band, with the whole of band 0 before band 1. The loop is bounded by
    // `values` and not by the raster, so a caller must not pass more than bands * rows * cols
    // numbers.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<T>(values[i]);
    return 0;
  });
  core::GeoTiffOptions options;
  options.crs = "EPSG:4326";
  // Pixels are one degree wide with the top left corner at (0, 0); the negative row step makes
  // rows run southwards.
  options.transform = format::Affine(1.0, 0.0, 0.0, 0.0, -1.0, 0.0);
  options.nodata = nodata;
  core::write_geotiff(path, data, options);
}

// Keeps the order in which the object yields its keys, so comparing the result with a list pins
// the order of the metadata as well as its content.
std::vector<std::string> keys_of(const core::Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Samples meet the nodata value in their stored type: as doubles the
// neighbours of INT64_MIN + 1 or 2^53 + 1 equal it and INT64_MAX equals no
// sample; as float32 those of float64 -9999 do. A neighbour float32 holds
// no finite value for (those of -DBL_MAX) is missing as no trainer takes
// it, which the load counts apart from the nodata.
TEST(LoadFolder, SamplesMeetTheirNodataInTheirStoredType) {
  for (const testing::NodataEdge& edge : testing::nodata_edges()) {
    SCOPED_TRACE(edge.name);
    TempDir dir;
    testing::write_nodata_edge(edge, dir / "dated");
    CaptureStream out(std::cout);
    const LoadedCube cube = ZORVDatasetLoader(core::DType::f32).load_folder(dir / "dated", {.expected_bands = 1});
    const auto mask = cube.nodata_mask.span<std::uint8_t>();
    // Pixel 0 holds the nodata value itself and pixel i + 1 holds neighbour i, hence the extra
    // element and the shift by one below.
    std::vector<std::uint8_t> want(edge.beside.size() + 1, 0);
    want[0] = 1;
    std::size_t untrainable = 0;
    // The neighbours are kept as text, and `strtod` may round the large integers among them. That
    // does no harm here, since the value only decides whether the scaled sample is finite in
    // float32: one near -DBL_MAX is still about -1.8e307 after the factor 0.1, far past float32's
    // limit of about 3.4e38.
    for (std::size_t i = 0; i < edge.beside.size(); ++i) {
      // The load's default scale_factor is 0.1.
      if (std::isfinite(static_cast<float>(std::strtod(edge.beside[i].c_str(), nullptr) * 0.1))) continue;
      want[i + 1] = 1;
      ++untrainable;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(mask.begin(), mask.end()), want);
    // Tested in both directions: the line must also be absent when no sample was lost, so nodata
    // pixels may not be counted in it.
    EXPECT_EQ(contains(out.str(), "Masking "), untrainable > 0) << out.str();
    if (untrainable > 0) {
      EXPECT_TRUE(contains(out.str(), "Masking " + std::to_string(untrainable) +
                                          (untrainable == 1 ? " sample" : " samples") + " not finite in float32"))
          << out.str();
    }
  }
}

// Signed-byte GeoTIFFs (Byte bands flagged PIXELTYPE=SIGNEDBYTE under GDAL
// 3.6) load as int8: every -128 is nodata and every other sample keeps its
// sign, where bytes would give 128 as data and -1 as 255.
TEST(LoadFolder, SignedBytesLoadWithTheirSign) {
  TempDir dir;
  const std::vector<std::string> int8{"--size", "8x6", "--type", "Int8", "--nodata", "-128"};
  // The requested range stops at -127, one above the nodata value -128.
  std::vector<std::string> dated{"dated", (dir / "dated").string(), "--frames", "2", "--range", "-127", "127"};
  std::vector<std::string> higlass{"higlass", (dir / "h").string(), "--years", "2019,2020"};
  // Loops over pointers so that the shared options are appended to the two lists themselves and
  // not to copies.
  for (auto* args : {&dated, &higlass}) {
    args->insert(args->end(), int8.begin(), int8.end());
    make_fixture(*args);
  }
  const ZORVDatasetLoader loader(core::DType::f32);
  // Pairs a load with the rule that leads from a frame of its cube back to the file and band it
  // came from, so one loop can check both layouts. The lambdas capture `loader` and `dir` by
  // reference and so must not outlive them.
  struct Case {
    const char* name;
    std::function<LoadedCube()> load;
    std::function<std::pair<fs::path, int>(std::int64_t t)> stored;  // file and band of frame t
  };
  const Case cases[] = {
      {"folder", [&] { return loader.load_folder(dir / "dated", {.expected_bands = 1, .scale_factor = 1.0}); },
       [&](std::int64_t t) {
         return std::pair{dir / "dated" / (t == 0 ? "frame_D20240101_.tif" : "frame_D20240117_.tif"), 1};
       }},
      {"HiGLASS year files", [&] { return loader.load_folder_HiGLASS(dir / "h"); },
       [&](std::int64_t t) {
         const std::string year = t < 73 ? "2019" : "2020";
         // Each year fills 73 frames and GDAL counts bands from 1: frame 72 is band 73 of 2019,
         // and frame 74 is band 2 of 2020.
         return std::pair{dir / "h" / ("HiGLASS_LAI_n042e117_" + year + "_v1.tif"), static_cast<int>(t % 73) + 1};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream quiet(std::cout);
    const LoadedCube cube = c.load();
    const auto volume = cube.volume.span<float>();
    const auto mask = cube.nodata_mask.span<std::uint8_t>();
    const std::size_t pixels = 6 * 8;
    std::size_t masked = 0, negative = 0;
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(cube.volume.dim(0)); ++t) {
      const auto [file, band] = c.stored(t);
      const std::vector<double> stored = testing::stored_samples(file, band);
      for (std::size_t p = 0; p < pixels; ++p) {
        // Both layouts have a single band here, so the same index serves the volume and the mask.
        const std::size_t at = static_cast<std::size_t>(t) * pixels + p;
        const bool nodata = stored[p] == -128;
        ASSERT_EQ(mask[at], nodata ? 1 : 0) << "frame " << t << ", pixel " << p;
        if (nodata) {
          EXPECT_TRUE(std::isnan(volume[at]));
        } else {
          ASSERT_EQ(volume[at], static_cast<float>(stored[p])) << "frame " << t << ", pixel " << p;
        }
        masked += nodata;
        negative += stored[p] < 0;
      }
    }
    // Without these two counts the loop would also pass on a fixture that holds no nodata or no
    // negative sample, and would then prove nothing about signs.
    EXPECT_GT(masked, 0u);
    EXPECT_GT(negative, 0u);
  }
}

// A scale factor of 1.0 and an f32 volume keep uint16 samples exact, so the cube can be compared
// with the raw raster without a tolerance.
TEST(LoadFolder, GeneratedFolderMatchesADirectRead) {
  TempDir dir;
  const fs::path folder = dir / "dated";
  make_fixture({"dated", folder.string(), "--frames", "5", "--size", "96x64", "--bands", "4", "--type", "UInt16",
                "--nodata", "0"});
  CaptureStream out(std::cout);
  const ZORVDatasetLoader loader(core::DType::f32);
  const LoadedCube cube = loader.load_folder(folder, {.expected_bands = 4, .scale_factor = 1.0});
  const std::string text = out.str();
  // The expected text spans two lines, so it also pins their order and that nothing is printed
  // between them.
  EXPECT_TRUE(contains(text, "Scanning folder: " + folder.string() + "...\nFound 5 valid timestamps.\n"));
  EXPECT_TRUE(contains(text, "Allocating Memory: (5, 64, 96, 4)\n"));
  // The extent follows from the origin (10, 50) and pixels of 0.01 degrees: 96 columns reach 10 +
  // 0.96 = 10.96 and 64 rows reach 50 - 0.64 = 49.36.
  EXPECT_TRUE(contains(text, "Generating NoData mask...\nGeographic Extent: lon[10.0, 10.96], lat[49.36, 50.0]\n"));

  // The fixture's size is given as width x height, 96x64, while the cube puts rows first, hence 64
  // before 96.
  EXPECT_EQ(cube.volume.shape(), (core::HostArray::Shape{5, 64, 96, 4}));
  EXPECT_EQ(cube.nodata_mask.shape(), (core::HostArray::Shape{5, 64, 96}));
  EXPECT_EQ(keys_of(cube.meta_info), (std::vector<std::string>{"timestamps", "t_norms", "crs", "transform", "width",
                                                                "height", "n_bands", "trans_matrix", "bounds"}));
  // Frames lie 16 days apart, from 1 January to 17 January to 2 February. The file names carry
  // only a date; the time of day 10:30 is set by the load.
  EXPECT_EQ(cube.meta_info["timestamps"][1], "2024-01-17 10:30:00");
  EXPECT_EQ(cube.meta_info["t_norms"].front(), 0.0);
  EXPECT_EQ(cube.meta_info["t_norms"].back(), 1.0);
  EXPECT_EQ(cube.meta_info["transform"], core::Json::array({0.01, 0.0, 10.0, 0.0, -0.01, 50.0}));
  EXPECT_EQ(cube.meta_info["trans_matrix"], cube.meta_info["transform"]);
  EXPECT_EQ(cube.meta_info["n_bands"], 4);
  EXPECT_TRUE(contains(cube.meta_info["crs"].get<std::string>(), "WGS 84"));

  // Frame 2 against GDAL: (bands, rows, cols) -> (rows, cols, bands), NaN at 0.
  const core::GdalRaster raster(folder / "frame_D20240202_.tif");
  const core::RasterData raw = raster.read_all();
  const auto expected = raw.values<std::uint16_t>();
  const auto got = cube.volume.span<float>();
  const auto mask = cube.nodata_mask.span<std::uint8_t>();
  const std::size_t plane = 64 * 96;
  std::size_t nodata_pixels = 0;
  for (std::size_t p = 0; p < plane; ++p) {
    bool any_nan = false;
    for (std::size_t b = 0; b < 4; ++b) {
      // The cube interleaves bands while the raster stores them one after another. For pixel 5 and
      // band 1, with 6144 pixels a plane, the cube index is 2 * 6144 * 4 + 5 * 4 + 1 = 49173 and
      // the raster index is 6144 + 5 = 6149.
      const float v = got[2 * plane * 4 + p * 4 + b];
      const std::uint16_t r = expected[b * plane + p];
      if (r == 0) {
        EXPECT_TRUE(std::isnan(v));
        any_nan = true;
      } else {
        EXPECT_EQ(v, static_cast<float>(r));
      }
    }
    // One missing band is enough to mark the whole pixel as nodata.
    EXPECT_EQ(mask[2 * plane + p] != 0, any_nan);
    nodata_pixels += any_nan;
  }
  EXPECT_EQ(nodata_pixels, 16u * 10u);  // the generator's patch
}

TEST(LoadFolder, DiscoveryAndDateFilter) {
  TempDir dir;
  make_fixture({"dated", (dir / "src").string(), "--frames", "1", "--size", "4x3", "--no-patch"});
  const fs::path one = dir / "src" / "frame_D20240101_.tif";
  const fs::path folder = dir / "in";
  // `copy_file` does not create parent folders, so they must exist before the copies are made.
  fs::create_directories(folder / "sub" / "deeper");
  fs::create_directories(folder / ".hidden");
  // Five of these ten names load. Sub-folders are searched, but the endings .TIF and .tiff, names
  // starting with a dot, files in a hidden folder and names without a date are passed over.
  const char* names[] = {"a_D20200601_.tif", "sub/b_D20210301_.tif", "sub/deeper/c_D20200901_.tif",
                         "d_D20200101_.TIF", "e_D20200102_.tiff",    ".f_D20200103_.tif",
                         ".hidden/g_D20200104_.tif", "undated.tif",  "h_D20191231_.tif",
                         "i_D20201231_.tif"};
  // The copies have identical content, so a difference in what loads, or in a timestamp, can only
  // come from the path.
  for (const char* name : names) fs::copy_file(one, folder / name);

  struct Case {
    std::optional<core::DateTime> start, end;
    std::vector<std::string> timestamps;
  };
  // The expected lists are in date order and not in path order: the file in sub/deeper comes
  // before the one in sub.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       {"2019-12-31 10:30:00", "2020-06-01 10:30:00", "2020-09-01 10:30:00", "2020-12-31 10:30:00",
        "2021-03-01 10:30:00"}},
      // Both bounds inclusive.
      {core::DateTime(2020, 6, 1, 10, 30), core::DateTime(2020, 12, 31, 10, 30),
       {"2020-06-01 10:30:00", "2020-09-01 10:30:00", "2020-12-31 10:30:00"}},
      {core::DateTime(2020, 9, 2), std::nullopt, {"2020-12-31 10:30:00", "2021-03-01 10:30:00"}},
  };
  const ZORVDatasetLoader loader(core::DType::f32);
  // The second case sets its bounds at 10:30 because that is the frames' own time, so both bounds
  // equal a frame exactly. The third starts at midnight on 2 September, which drops the frame of 1
  // September at 10:30.
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    const LoadedCube cube =
        loader.load_folder(folder, {.global_start_date = c.start, .global_end_date = c.end});
    std::vector<std::string> got;
    for (const auto& t : cube.meta_info["timestamps"]) got.push_back(t.get<std::string>());
    EXPECT_EQ(got, c.timestamps);
  }

  CaptureStream out(std::cout);
  // A date filter that leaves nothing and a folder that does not exist end in the same error.
  expect_error<core::ValueError>([&] { loader.load_folder(folder, {.global_start_date = core::DateTime(2030, 1, 1)}); },
                                 "No valid files found with format *_DYYYYMMDD_*.tif");
  expect_error<core::ValueError>([&] { loader.load_folder(dir / "missing"); },
                                 "No valid files found with format *_DYYYYMMDD_*.tif");
}

TEST(LoadFolder, UnreadableFilesBecomeNaNFrames) {
  TempDir dir;
  const fs::path folder = dir / "in";
  make_fixture({"dated", folder.string(), "--frames", "2", "--size", "6x4", "--bands", "2", "--no-patch"});
  // A file with too few bands and a file of another size, both dated later.
  make_fixture({"dated", folder.string(), "--frames", "1", "--size", "6x4", "--bands", "1", "--start",
                "2025-01-01", "--prefix", "one_band"});
  // The different origin keeps this file's extent apart from the others, which makes its effect on
  // the bounds visible at the end of the test.
  make_fixture({"dated", folder.string(), "--frames", "1", "--size", "7x4", "--bands", "2", "--start",
                "2026-01-01", "--prefix", "wider", "--origin", "20,50"});
  CaptureStream out(std::cout);
  const LoadedCube cube = ZORVDatasetLoader(core::DType::f32).load_folder(folder, {.expected_bands = 2});
  const std::string text = out.str();
  // The reason in brackets tells the two failures apart: here the second of two expected bands is
  // not in the file, and below a frame 7 pixels wide does not fit a cube 6 wide.
  EXPECT_TRUE(contains(text, "\n[Critical] Could not open file: " + (folder / "one_band_D20250101_.tif").string() +
                                 " (band index 2 out of range (1..1))\n"));
  EXPECT_TRUE(contains(text, "\n[Critical] Could not open file: " + (folder / "wider_D20260101_.tif").string() +
                                 " (could not broadcast input array from shape (4, 7, 2) into shape (4, 6, 2))\n"));
  const auto v = cube.volume.span<float>();
  const auto mask = cube.nodata_mask.span<std::uint8_t>();
  const std::size_t frame = 4 * 6 * 2;
  // Frames are ordered by date, so the files of 2025 and 2026 are frames 2 and 3. They keep their
  // place in the cube, filled with NaN and masked, and the load goes on.
  for (std::size_t t = 2; t < 4; ++t) {
    for (std::size_t i = 0; i < frame; ++i) EXPECT_TRUE(std::isnan(v[t * frame + i]));
    for (std::size_t p = 0; p < 24; ++p) EXPECT_EQ(mask[t * 24 + p], 1);
  }
  EXPECT_FALSE(std::isnan(v[0]));
  // The wider file's extent still widened the cube's extent (origin x = 20).
  EXPECT_EQ(cube.meta_info["bounds"][2], 20.07);
}

TEST(LoadFolder, RangeMaskZeroPixelsScaleAndP99) {
  TempDir dir;
  // Two bands, 1 x 4 pixels: band values (0, 0), (10, 1), (10.5, 1), (-0.5, 1).
  write_f32(dir / "in" / "x_D20240101_.tif", 2, 1, 4, {0, 10, 10.5f, -0.5f, 0, 1, 1, 1});
  const ZORVDatasetLoader loader(core::DType::f32);
  {
    CaptureStream out(std::cout);
    const LoadedCube cube = loader.load_folder(dir / "in", {.expected_bands = 2, .scale_factor = 1, .valid_range = ValidRange{0, 10}});
    EXPECT_TRUE(contains(out.str(), "Masking values outside range [0.0, 10.0]...\n"));
    // With two bands a pixel, even indexes are band 0: v[2] is pixel 1, v[4] the 10.5 of pixel 2
    // and v[6] the -0.5 of pixel 3.
    const auto v = cube.volume.span<float>();
    EXPECT_EQ(v[0], 0.0f);  // a value equal to a bound stays
    EXPECT_EQ(v[2], 10.0f);
    EXPECT_TRUE(std::isnan(v[4]));
    EXPECT_TRUE(std::isnan(v[6]));
    // The all-zero pixel is nodata in the standard layout and keeps its zeros.
    const auto mask = cube.nodata_mask.span<std::uint8_t>();
    // Pixels 2 and 3 are masked although their second band holds a valid 1, since the range check
    // removed their first band.
    EXPECT_EQ(std::vector<std::uint8_t>(mask.begin(), mask.end()), (std::vector<std::uint8_t>{1, 0, 1, 1}));
  }
  {
    // The default scale 0.1 in half precision: 10 * 0.0999755859375.
    CaptureStream out(std::cout);
    const LoadedCube cube = ZORVDatasetLoader().load_folder(dir / "in", {.expected_bands = 2});
    EXPECT_EQ(cube.volume.dtype(), core::DType::f16);
    // The factor is rounded to half precision before the product is, and the expected value
    // repeats both roundings. Index 2 is again band 0 of pixel 1, the stored 10.
    EXPECT_EQ(cube.volume.span<core::Half>()[2].to_float(), core::Half(10.0f * core::Half(0.1f).to_float()).to_float());
  }
  {
    // P99 on 0..9999: the fixed-seed sample cuts the top and keeps the rest.
    std::vector<float> ramp(10000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    write_f32(dir / "p99" / "x_D20240101_.tif", 1, 100, 100, ramp);
    CaptureStream out(std::cout);
    // Loading the same folder twice shows that the threshold does not change between calls. The
    // ramp holds each value from 0 to 9999 once, so its exact 99th percentile is near 9899; the
    // bounds below leave room for an estimate from a sample.
    const LoadedCube a = loader.load_folder(dir / "p99", {.scale_factor = 1.0, .p99_removal = true});
    const LoadedCube b = loader.load_folder(dir / "p99", {.scale_factor = 1.0, .p99_removal = true});
    const std::string text = out.str();
    const auto pos = text.find("P99 Threshold: ");
    ASSERT_NE(pos, std::string::npos);
    // Skips the 15 characters of the label; `stod` then stops at the first character that is not
    // part of the number.
    const double threshold = std::stod(text.substr(pos + 15));
    EXPECT_GT(threshold, 9700.0);
    EXPECT_LT(threshold, 10000.0);
    const auto va = a.volume.span<float>(), vb = b.volume.span<float>();
    for (std::size_t i = 0; i < va.size(); ++i) {
      // Only values strictly above the threshold are removed. One frame with one band keeps the
      // order of the ramp, so index i means the same sample in both.
      EXPECT_EQ(std::isnan(va[i]), ramp[i] > threshold);
      EXPECT_EQ(std::isnan(va[i]), std::isnan(vb[i]));
    }
  }
}

TEST(LoadHiGlass, TwoYearsLeapDatesShortYearAndNames) {
  TempDir dir;
  const fs::path folder = dir / "h";
  make_fixture({"higlass", folder.string(), "--years", "2020,2019", "--size", "4x3", "--type", "UInt8", "--nodata",
                "255", "--last-bands", "40"});
  // The 2019 file is written last, so it is the short one.
  fs::copy_file(folder / "HiGLASS_LAI_n042e117_2019_v1.tif", folder / "HiGLASS_LAI_2019.tif");
  CaptureStream out(std::cout);
  const LoadedCube cube = ZORVDatasetLoader(core::DType::f32).load_folder_HiGLASS(folder, {.scale_factor = 0.5});
  const std::string text = out.str();
  // A name with too few parts is reported and left out rather than failing the load, and the count
  // printed next does not include it.
  EXPECT_TRUE(contains(text, "Skipping invalid filename: HiGLASS_LAI_2019.tif\n"));
  EXPECT_TRUE(contains(text, "Found 2 HiGLASS year-files.\n"));
  EXPECT_TRUE(contains(text, "Allocating Memory for HiGLASS: (146, 3, 4, 1)\n"));
  EXPECT_TRUE(contains(text, "Applying Scale Factor: 0.5\n"));
  const auto& ts = cube.meta_info["timestamps"];
  ASSERT_EQ(ts.size(), 146u);
  EXPECT_EQ(ts[0], "2019-01-01 00:00:00");
  // Frame k of a year starts 5 * k days after 1 January. For k = 12 that is 60 days: 2 March in
  // 2019 but 1 March in the leap year 2020. For k = 72 it is 360 days: 27 December, or 26 December
  // in 2020.
  EXPECT_EQ(ts[12], "2019-03-02 00:00:00");
  EXPECT_EQ(ts[72], "2019-12-27 00:00:00");
  EXPECT_EQ(ts[73], "2020-01-01 00:00:00");
  EXPECT_EQ(ts[85], "2020-03-01 00:00:00");
  EXPECT_EQ(ts[145], "2020-12-26 00:00:00");
  EXPECT_EQ(cube.meta_info["t_norms"][0], 0.0);
  EXPECT_EQ(cube.meta_info["t_norms"][145], 1.0);
  // The keys come in another order than for a standard folder, where the timestamps are first.
  EXPECT_EQ(keys_of(cube.meta_info), (std::vector<std::string>{"crs", "transform", "width", "height", "trans_matrix",
                                                                "timestamps", "t_norms", "n_bands", "bounds"}));
  // 2019 has 40 bands: its frames 40..72 are missing; 2020 starts at 73.
  const auto v = cube.volume.span<float>();
  const auto mask = cube.nodata_mask.span<std::uint8_t>();
  // Checks the first and the last missing frame of the short year. It still takes its full 73
  // frames, so the next year starts at frame 73 and not at 40.
  for (std::size_t p = 0; p < 12; ++p) {
    EXPECT_TRUE(std::isnan(v[40 * 12 + p]));
    EXPECT_TRUE(std::isnan(v[72 * 12 + p]));
    EXPECT_EQ(mask[72 * 12 + p], 1);
  }
  const core::GdalRaster y2020(folder / "HiGLASS_LAI_n042e117_2020_v1.tif");
  const auto raw = y2020.read_all();
  const auto r = raw.values<std::uint8_t>();
  // `read_all` puts band 1 first, so the first 12 samples of the file belong to frame 73, the
  // first of 2020.
  for (std::size_t p = 0; p < 12; ++p) {
    const float want = r[p] == 255 ? kNaN : static_cast<float>(r[p]) * 0.5f;
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(v[73 * 12 + p]));
    } else {
      EXPECT_EQ(v[73 * 12 + p], want);
    }
  }

  // A folder that does not exist gives the same error as one without matching files.
  expect_error<core::ValueError>([&] { ZORVDatasetLoader().load_folder_HiGLASS(dir / "none"); },
                                 "No 'HiGLASS_*.tif' files found.");
}

TEST(LoadHiGlass, ZeroPixelsStayValidAndNodataIsTestedBeforeTheCast) {
  TempDir dir;
  // uint16 nodata 65535 against 65530, which half precision rounds to 65536
  // (infinity) and would otherwise compare equal to the nodata value.
  write_f32(dir / "h" / "HiGLASS_X_t_2020_v1.tif", 1, 1, 3, {0, 65535, 65530}, 65535.0, core::SampleType::kUInt16);
  CaptureStream out(std::cout);
  const LoadedCube cube = ZORVDatasetLoader().load_folder_HiGLASS(dir / "h");
  // The one-band file still yields a full year of frames; these first three entries are the pixels
  // of frame 0.
  const auto mask = cube.nodata_mask.span<std::uint8_t>();
  EXPECT_EQ(mask[0], 0);  // all-zero pixel: valid in this layout
  EXPECT_EQ(mask[1], 1);
  // 65530 rounds to infinity in half precision, which the clean-up removes.
  EXPECT_EQ(mask[2], 1);
  EXPECT_TRUE(contains(cube.meta_info["crs"].get<std::string>(), "WGS 84"));
}

TEST(LoadPair, PairingYearRangeAndHalfScale) {
  TempDir dir;
  make_fixture({"lai-fpar", dir.path().string(), "--years", "2019,2020", "--fpar-only", "2021", "--size", "4x3",
                "--type", "UInt8", "--nodata", "255"});
  const ZORVDatasetLoader loader(core::DType::f32);
  {
    CaptureStream out(std::cout);
    // The year 2021 lies within the requested range but exists only for FPAR, and 2019 exists for
    // both but lies outside it. That leaves 2020 as the single match.
    const LoadedCube cube = loader.load_folder_HiGLASS_LAI_FPAR(
        dir.path(), "n042e117", {.scale_factor = std::vector<double>{0.1, 0.01}, .year_range = std::pair{2020, 2025}});
    const std::string text = out.str();
    EXPECT_TRUE(contains(text, "Scanning HiGLASS Pair (LAI + FPAR) for Tile: n042e117...\n"
                               " -> Using separate scale factors: LAI=0.1, FPAR=0.01\n"
                               "Found 1 matched years: [2020]\n"
                               "Allocating Memory: (73, 3, 4, 2)\n"));
    EXPECT_TRUE(contains(text, "Generating Union Mask...\n"));
    // This layout stores the bounds in the metadata without printing the extent line that a
    // standard folder prints.
    EXPECT_FALSE(contains(text, "Geographic Extent"));
    EXPECT_EQ(cube.meta_info["n_bands"], 2);
    EXPECT_EQ(cube.meta_info["timestamps"][0], "2020-01-01 00:00:00");
    ASSERT_TRUE(cube.meta_info.contains("bounds"));
  }
  struct ErrorCase {
    std::string tile;
    LoadPairOptions options;
    std::string message;
  };
  // The last case gives the years in reverse: the range is not swapped but selects nothing, which
  // is the same error as a range beyond the data.
  const ErrorCase errors[] = {
      {"n042e117", {.scale_factor = std::vector<double>{0.1}},
       "scale_factor list must have at least 2 elements [scale_lai, scale_fpar]."},
      {"n042e117", {.year_range = std::pair{2030, 2031}}, "year_range=(2030, 2031) excludes all years on disk."},
      {"n042e117", {.year_range = std::pair{2020, 2019}}, "year_range=(2020, 2019) excludes all years on disk."},
  };
  for (const auto& e : errors) {
    CaptureStream out(std::cout);
    expect_error<core::ValueError>([&] { loader.load_folder_HiGLASS_LAI_FPAR(dir.path(), e.tile, e.options); },
                                   e.message);
  }
  CaptureStream out(std::cout);
  // The next three errors follow the order of the checks. Creating the LAI folder moves the
  // failure on to the FPAR folder, and creating that one moves it on to the search for common
  // years.
  expect_error<core::FileNotFoundError>([&] { loader.load_folder_HiGLASS_LAI_FPAR(dir.path(), "x"); },
                                        "LAI directory not found: " + (dir / "LAI" / "x").string());
  fs::create_directories(dir / "LAI" / "only");
  expect_error<core::FileNotFoundError>([&] { loader.load_folder_HiGLASS_LAI_FPAR(dir.path(), "only"); },
                                        "FPAR directory not found: " + (dir / "FPAR" / "only").string());
  fs::create_directories(dir / "FPAR" / "only");
  expect_error<core::ValueError>([&] { loader.load_folder_HiGLASS_LAI_FPAR(dir.path(), "only"); },
                                 "No matching years found between LAI and FPAR for tile only.");
  // The scan line is printed before the search for common years, so it appears even though the
  // load threw.
  EXPECT_TRUE(contains(out.str(), "Scanning HiGLASS Pair (LAI + FPAR) for Tile: only...\n"));

  // Half precision: the scale 0.1 is the half 0.0999755859375, so 7 gives
  // 0.69970703125; a NaN FPAR makes the pixel nodata.
  write_f32(dir / "h" / "LAI" / "t" / "LAI_2020_x.tif", 1, 1, 2, {7, 7});
  write_f32(dir / "h" / "FPAR" / "t" / "FPAR_2020_x.tif", 1, 1, 2, {5, kNaN});
  // A single number serves as the factor for both variables.
  const LoadedCube half = ZORVDatasetLoader().load_folder_HiGLASS_LAI_FPAR(dir / "h", "t", {.scale_factor = 0.1});
  // The exact product is 0.6998291015625. Halves between 0.5 and 1 lie 1/2048 apart, so it is
  // 1433.25 steps and rounds to 1433/2048 = 0.69970703125.
  EXPECT_EQ(half.volume.span<core::Half>()[0].to_float(), 0.69970703125f);
  // There are two pixels a frame, so mask[1] is the pixel whose LAI is valid but whose FPAR is
  // NaN, and mask[2] is already pixel 0 of the next frame.
  const auto mask = half.nodata_mask.span<std::uint8_t>();
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(mask[1], 1);
  // Steps 1..72 of the one-band year are missing.
  EXPECT_EQ(mask[2], 1);
}

}  // namespace
}  // namespace zorvkit::encoder
