/*
 * Exercises the raster layer end to end: arrays with known samples are written as GeoTIFFs to a
 * temporary folder or to bytes, opened again, and their header, samples and metadata compared with
 * values worked out by hand. The refusal tests build input that must not open, or calls that must
 * not succeed, and check the error type, often with its exact text. Each test makes its own
 * `TempDir`, so no files are shared between tests. A raster can be opened only once its writer has
 * closed or committed the file, which fixes the order of steps throughout.
 */
#include "zorvkit/core/gdal_raster.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <gdal.h>
#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::core {
namespace {

using testing::expect_error;
using testing::make_fixture;
using testing::TempDir;

// Reads one frame of a generated folder and checks its header against the arguments given to the
// generator. The bounds follow from the transform: right = 10 + 96 * 0.01 = 10.96 and bottom = 50
// - 64 * 0.01 = 49.36.
TEST(GdalRaster, HeaderOfAGeneratedDatedFolder) {
  TempDir dir;
  make_fixture({"dated", (dir / "d").string(), "--frames", "5", "--size", "96x64", "--bands", "4", "--type",
                "UInt16", "--nodata", "0"});
  // Counts every directory entry, so a stray sidecar or leftover temporary would fail the test as
  // surely as a missing frame.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "d")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 5);
  GdalRaster raster(dir / "d" / "frame_D20240101_.tif");
  const RasterHeader& h = raster.header();
  EXPECT_EQ(h.width, 96);
  EXPECT_EQ(h.height, 64);
  EXPECT_EQ(h.band_count, 4);
  EXPECT_EQ(h.sample_type_name(), "uint16");
  // ASSERT rather than EXPECT, since the next line dereferences the optional; the CRS check below
  // does the same.
  ASSERT_TRUE(h.nodata.has_value());
  EXPECT_EQ(*h.nodata, 0.0);
  ASSERT_TRUE(h.crs_wkt.has_value());
  EXPECT_NE(h.crs_wkt->find("WGS 84"), std::string::npos);
  EXPECT_TRUE(h.has_transform);
  EXPECT_EQ(h.transform, format::Affine(0.01, 0.0, 10.0, 0.0, -0.01, 50.0));
  EXPECT_DOUBLE_EQ(h.bounds.left, 10.0);
  EXPECT_DOUBLE_EQ(h.bounds.right, 10.96);
  EXPECT_DOUBLE_EQ(h.bounds.bottom, 49.36);
  EXPECT_DOUBLE_EQ(h.bounds.top, 50.0);

  // The generated frame holds its nodata patch and valid values elsewhere.
  const RasterData all = raster.read_all();
  EXPECT_EQ(all.bands(), 4);
  auto v = all.values<std::uint16_t>();
  // The count is exact: 4 bands of 160 zeros make 640, so a valid sample that happened to be 0
  // would break it too.
  EXPECT_EQ(std::count(v.begin(), v.end(), 0), 4 * 16 * 10);
  EXPECT_GT(*std::max_element(v.begin(), v.end()), 100);
}

// Each sample holds its own flat index, so the sample of 0-based band b, row r and column c is b *
// 20 + r * 5 + c. A wrong band order, offset or stride therefore shows up as a wrong number.
TEST(GdalRaster, WriteThenReadBandsAndWindows) {
  TempDir dir;
  RasterData data(SampleType::kFloat32, 3, 4, 5);
  auto v = data.values<float>();
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  // Index 7 is row 1, column 2 of the first band. NaN is both this sample and the declared nodata,
  // and since NaN never equals itself, it is checked with isnan below.
  v[7] = std::numeric_limits<float>::quiet_NaN();
  GeoTiffOptions options;
  options.crs = "EPSG:32633";
  options.transform = format::Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0);
  options.nodata = std::numeric_limits<double>::quiet_NaN();
  options.deflate = true;
  options.band_descriptions = {"red", "green", "nir"};
  write_geotiff(dir / "a.tif", data, options);

  GdalRaster raster(dir / "a.tif");
  ASSERT_TRUE(raster.header().nodata.has_value());
  EXPECT_TRUE(std::isnan(*raster.header().nodata));
  EXPECT_EQ(raster.band_info(3).description, "nir");
  // Five columns of 30 give the right edge 500000 + 150, and four rows of 30 the bottom edge
  // 4100000 - 120. These are whole numbers a double holds exactly, so plain equality works.
  EXPECT_EQ(raster.header().bounds, (RasterBounds{500000.0, 4100000.0 - 120.0, 500150.0, 4100000.0}));

  // Bands out of file order show that the result follows the request: band 3 (from 40) fills
  // indices 0 to 19, and band 1 starts at 20, which moves its NaN from 7 to 27.
  const std::vector<int> order{3, 1};
  const RasterData picked = raster.read_bands(order);
  ASSERT_EQ(picked.bands(), 2);
  EXPECT_EQ(picked.values<float>()[0], 40.0f);  // band 3 first
  EXPECT_EQ(picked.values<float>()[20], 0.0f);
  EXPECT_TRUE(std::isnan(picked.values<float>()[27]));

  const std::vector<int> band2{2};
  // The window is column offset 1, row offset 2, then 3 columns by 2 rows. In band 2 its first
  // sample is 20 + 10 + 1 = 31 and its last, at row 3 and column 3, is 20 + 15 + 3 = 38.
  const RasterData window = raster.read_window(band2, RasterWindow{1, 2, 3, 2});
  ASSERT_EQ(window.element_count(), 6u);
  EXPECT_EQ(window.values<float>()[0], 20.0f + 2 * 5 + 1);
  EXPECT_EQ(window.values<float>()[5], 20.0f + 3 * 5 + 3);
  expect_error<TypeError>([&] { (void)window.values<double>(); });

  const std::string bytes = encode_geotiff(data, options);
  // The mark of a little-endian classic TIFF. The explicit length 4 keeps the trailing zero byte,
  // which a plain C string would drop.
  EXPECT_EQ(bytes.substr(0, 4), std::string("II*\0", 4));
}

// Covers missing, malformed and unreadable files, band and window ranges, and bad CRS or type
// names. The file written without options also shows that CRS, transform and nodata are reported
// as absent rather than filled with defaults.
TEST(GdalRaster, FailuresBecomeToolkitErrors) {
  TempDir dir;
  {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the file is opened as a raster.
    std::ofstream(dir / "junk.tif") << "not a raster";
  }
  RasterData tiny(SampleType::kUInt8, 1, 2, 2);
  write_geotiff(dir / "ok.tif", tiny);
  GdalRaster ok(dir / "ok.tif");
  EXPECT_FALSE(ok.header().crs_wkt.has_value());
  EXPECT_FALSE(ok.header().has_transform);
  EXPECT_FALSE(ok.header().nodata.has_value());

  expect_error<FileNotFoundError>([&] { GdalRaster r(dir / "missing.tif"); });
  expect_error<OSError>([&] { GdalRaster r(dir / "junk.tif"); });
  // A raster that may not be read says so, not that its format is unknown
  // (permission bits do not bind a privileged user).
  write_geotiff(dir / "locked.tif", tiny);
  std::filesystem::permissions(dir / "locked.tif", std::filesystem::perms::none);
  // Tries the file itself instead of asking for the user id: if it still opens, the permission
  // bits have no effect and the check is skipped.
  if (!std::ifstream(dir / "locked.tif")) {
    expect_error<PermissionError>([&] { GdalRaster r(dir / "locked.tif"); },
                                  "cannot read '" + (dir / "locked.tif").string() +
                                      "': Permission denied");
  }
  const std::vector<int> band2{2};
  expect_error<IndexError>([&] { (void)ok.read_bands(band2); }, "band index 2 out of range (1..1)");
  const std::vector<int> band1{1};
  // Column offset 1 plus 2 columns reaches 3 on a raster 2 wide, so the window is refused, not
  // clipped.
  expect_error<ValueError>([&] { (void)ok.read_window(band1, RasterWindow{1, 0, 2, 1}); });

  GeoTiffOptions bad;
  bad.crs = "not a crs";
  expect_error<ValueError>([&] { write_geotiff(dir / "bad.tif", tiny, bad); }, "invalid CRS 'not a crs'");
  // The failed write must leave nothing at the target path, not even an empty file.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.tif"));
  expect_error<ValueError>([] { (void)parse_sample_type("complex64"); }, "unknown sample type 'complex64'");
  EXPECT_EQ(parse_sample_type("UInt16"), SampleType::kUInt16);
  EXPECT_EQ(parse_sample_type("float32"), SampleType::kFloat32);
}

// A geotransform that places no pixel in the range of a double is refused
// when the raster is opened, from a file or from bytes, naming it: any of
// the six terms NaN or an infinity, or finite terms whose far corner
// overflows. The message gives the terms in GDAL's order, as the file holds
// them.
TEST(GdalRaster, NonFiniteGridsAreRefusedNamingTheFile) {
  TempDir dir;
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The transform is given as a, b, c, d, e, f, while the message lists GDAL's order c, a, b, f,
  // d, e. In case "b", for example, -inf is the second term here and the third in the text.
  const struct {
    const char* name;
    format::Affine transform;  // a, b, c, d, e, f
    std::string error;         // after "<file>: the geotransform "
  } cases[] = {
      // GDAL derives the origin from a tie point and the pixel size: NaN too.
      {"a", format::Affine(kNan, 0.0, 10.0, 0.0, -0.1, 50.0),
       "[nan, nan, 0.0, 50.0, 0.0, -0.1] gives no finite grid; every term of a geotransform must be finite"},
      {"b", format::Affine(0.1, -kInf, 10.0, 0.0, -0.1, 50.0),
       "[10.0, 0.1, -inf, 50.0, 0.0, -0.1] gives no finite grid; every term of a geotransform must be finite"},
      {"c", format::Affine(0.1, 0.0, kNan, 0.0, -0.1, 50.0),
       "[nan, 0.1, 0.0, 50.0, 0.0, -0.1] gives no finite grid; every term of a geotransform must be finite"},
      {"d", format::Affine(0.1, 0.0, 10.0, kInf, -0.1, 50.0),
       "[10.0, 0.1, 0.0, 50.0, inf, -0.1] gives no finite grid; every term of a geotransform must be finite"},
      {"e", format::Affine(0.1, 0.0, 10.0, 0.0, kNan, 50.0),
       "[10.0, 0.1, 0.0, 50.0, 0.0, nan] gives no finite grid; every term of a geotransform must be finite"},
      {"f", format::Affine(0.1, 0.0, 10.0, 0.0, -0.1, -kInf),
       "[10.0, 0.1, 0.0, -inf, 0.0, -0.1] gives no finite grid; every term of a geotransform must be finite"},
      // Five columns of 1e308 reach past the largest double; the rows stay.
      {"far corner", format::Affine(1e308, 0.0, 0.0, 0.0, -1.0, 0.0),
       "[0.0, 1e+308, 0.0, 0.0, 0.0, -1.0] gives no finite grid: pixel corner (5, 0) lies at (inf, 0.0); the "
       "terms must leave every corner of the raster finite"},
  };
  // Four rows by five columns. The size matters to the "far corner" case: 5 * 1e308 is past the
  // largest double, about 1.8e308, though every term is finite.
  const RasterData tiny(SampleType::kFloat32, 1, 4, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeoTiffOptions options;
    options.transform = c.transform;
    const std::filesystem::path path = dir / (std::string(c.name) + ".tif");
    // Writing has to succeed with these transforms, because the refusal under test happens on
    // opening.
    write_geotiff(path, tiny, options);
    expect_error<ValueError>([&] { GdalRaster r(path); }, path.string() + ": the geotransform " + c.error);
    // A raster from bytes has no path, so the message must begin with the name passed in.
    expect_error<ValueError>([&] { (void)GdalRaster::from_bytes(encode_geotiff(tiny, options), "GTiff", "upload"); },
                             "upload: the geotransform " + c.error);
  }
  // The largest grid a double still holds opens.
  GeoTiffOptions edge;
  // Just inside the range: 5 * 3e307 = 1.5e308 for the right edge and -1.2e308 for the bottom,
  // both finite.
  edge.transform = format::Affine(3e307, 0.0, 0.0, 0.0, -3e307, 0.0);
  write_geotiff(dir / "edge.tif", tiny, edge);
  EXPECT_EQ(GdalRaster(dir / "edge.tif").header().bounds.right, 1.5e308);
}

// A sample type the toolkit does not read (GDAL's complex types) is refused
// when the raster is opened, naming the file.
TEST(GdalRaster, UnsupportedSampleTypesNameTheFile) {
  // Creates the files through GDAL directly, since `SampleType` has no complex member and the
  // toolkit's writer cannot make them.
  TempDir dir;
  for (const GDALDataType type : {GDT_CInt16, GDT_CFloat32}) {
    const std::string name = GDALGetDataTypeName(type);
    const std::filesystem::path path = dir / (name + ".tif");
    {
      // Declared before the create call so that its failure text can be printed by the assertion.
      // The block also ends this scope, and closes the dataset, before the raster is opened again.
      GdalErrorScope errors;
      GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 5, 4, 1, type, nullptr);
      ASSERT_NE(ds, nullptr) << errors.last_message();
      GDALClose(ds);
    }
    expect_error<ValueError>([&] { GdalRaster r(path); },
                             path.string() + ": unsupported raster sample type '" + name + "'");
  }
}

// Signed bytes are int8 samples however GDAL keeps them (before GDAL 3.7, a
// Byte band flagged PIXELTYPE=SIGNEDBYTE, as the writer makes them): in
// the header, the band details and every read, from a file or from bytes,
// with the nodata in int8 whether the band or a sidecar declares it. A
// plain Byte band stays uint8.
TEST(GdalRaster, SignedBytesKeepTheirSign) {
  TempDir dir;
  const std::vector<std::int8_t> samples{-128, -127, -1, 0, 1, 127, 127, -128, 5, -5, -100, 100};
  // Two bands of 2 x 3 take the 12 samples in order; both ends of the int8 range are among them.
  RasterData data(SampleType::kInt8, 2, 2, 3);
  std::copy(samples.begin(), samples.end(), data.values<std::int8_t>().begin());
  GeoTiffOptions options;
  options.nodata = -128.0;
  write_geotiff(dir / "signed.tif", data, options);
  // Copies the samples out, because the span only points into the array, which is a temporary in
  // the calls below.
  const auto as_vector = [](const RasterData& d) {
    const auto v = d.values<std::int8_t>();
    return std::vector<std::int8_t>(v.begin(), v.end());
  };
  const auto check = [&](const GdalRaster& r) {
    SCOPED_TRACE(r.path().string());
    EXPECT_EQ(r.header().sample_type_name(), "int8");
    EXPECT_EQ(r.header().nodata, -128.0);
    EXPECT_EQ(r.band_info(2).sample_type, SampleType::kInt8);
    EXPECT_EQ(as_vector(r.read_all()), samples);
    const std::vector<int> band2{2};
    // Band 2 is 127, -128, 5 over -5, -100, 100; row 1 from column 1 gives the last two.
    EXPECT_EQ(as_vector(r.read_window(band2, RasterWindow{1, 1, 2, 1})), (std::vector<std::int8_t>{-100, 100}));
    // The requested size equals the raster's, so nearest neighbour must return band 1 unchanged.
    EXPECT_EQ(as_vector(r.read_band_resampled(1, 2, 3)),
              (std::vector<std::int8_t>(samples.begin(), samples.begin() + 6)));
    const std::optional<Nodata> nodata = common_band_nodata(r);
    ASSERT_TRUE(nodata);
    EXPECT_TRUE(is_nodata_sample(std::int8_t{-128}, *nodata));
  };
  check(GdalRaster(dir / "signed.tif"));
  check(GdalRaster::from_bytes(encode_geotiff(data, options), "GTiff", "signed bytes"));

  // A sidecar's nodata on a file that declares none.
  write_geotiff(dir / "bare.tif", data);
  // Both bands get an entry, since the result is one value that holds for every band.
  std::ofstream(dir / "bare.tif.aux.xml") << "<PAMDataset><PAMRasterBand band=\"1\"><NoDataValue>-128</NoDataValue>"
                                             "</PAMRasterBand><PAMRasterBand band=\"2\"><NoDataValue>-128"
                                             "</NoDataValue></PAMRasterBand></PAMDataset>\n";
  const std::optional<Nodata> sidecar = common_band_nodata(GdalRaster(dir / "bare.tif"));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(nodata_sample<std::int8_t>(*sidecar), std::int8_t{-128});

  RasterData bytes(SampleType::kUInt8, 1, 1, 2);
  // 200 would come back as -56 if the byte were taken as signed.
  bytes.values<std::uint8_t>()[0] = 200;
  write_geotiff(dir / "bytes.tif", bytes);
  const GdalRaster plain(dir / "bytes.tif");
  EXPECT_EQ(plain.header().sample_type, SampleType::kUInt8);
  EXPECT_EQ(plain.read_all().values<std::uint8_t>()[0], 200);

  // Bytes of the other sign do not fit a signed-byte file, nor the reverse.
  GeoTiffWriter writer(dir / "strips.tif", SampleType::kInt8, 1, 1, 2);
  expect_error<ValueError>([&] { writer.write_rows(0, bytes); });
  GeoTiffWriter unsigned_writer(dir / "unsigned.tif", SampleType::kUInt8, 2, 2, 3);
  expect_error<ValueError>([&] { unsigned_writer.write_rows(0, data); });
}

TEST(GdalRaster, StripWriterMatchesTheWholeWriteAndAppearsOnlyOnCommit) {
  TempDir dir;
  RasterData whole(SampleType::kFloat32, 2, 7, 5);
  auto v = whole.values<float>();
  // Squares modulo 37 give an uneven pattern, so misplaced rows are unlikely to match by chance;
  // index 7, for example, gives 49 % 37 = 12 and so about 1.2.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * static_cast<float>(i * i % 37);
  GeoTiffOptions options;
  options.lzw = true;
  options.predictor = 2;
  options.driver_layout = true;
  options.nodata = std::numeric_limits<double>::quiet_NaN();
  write_geotiff(dir / "whole.tif", whole, options);
  {
    GeoTiffWriter writer(dir / "strips.tif", SampleType::kFloat32, 2, 7, 5, options);
    // Seven rows in steps of 3 give strips at rows 0, 3 and 6 of 3, 3 and 1 rows, so a short last
    // strip is covered.
    for (std::int64_t r0 = 0; r0 < 7; r0 += 3) {
      const std::int64_t n = std::min<std::int64_t>(3, 7 - r0);
      RasterData strip(SampleType::kFloat32, 2, n, 5);
      auto s = strip.values<float>();
      for (std::int64_t b = 0; b < 2; ++b) {
        // A band of the whole array has 35 samples, but a band of the strip only n * 5. For b = 1
        // and r0 = 6, samples 65 to 69 go to strip index 5.
        std::copy_n(v.begin() + (b * 35 + r0 * 5), n * 5, s.begin() + b * n * 5);
      }
      writer.write_rows(r0, strip);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "strips.tif")) << "nothing at the path before commit";
    // Rows 6 and 7 of a 7-row file: one too many. The refusal must leave the writer usable, as the
    // commit that follows has to succeed.
    expect_error<ValueError>([&] { writer.write_rows(6, RasterData(SampleType::kFloat32, 2, 2, 5)); });
    writer.commit();
  }
  GdalRaster strips(dir / "strips.tif");
  EXPECT_EQ(strips.read_all().bytes().size(), whole.bytes().size());
  EXPECT_TRUE(std::equal(v.begin(), v.end(), strips.read_all().values<float>().begin()));
  const auto structure = strips.metadata("IMAGE_STRUCTURE");
  EXPECT_EQ(structure.at("COMPRESSION"), "LZW");
  EXPECT_EQ(structure.at("PREDICTOR"), "2");
  // A missing key becomes an empty string, so the test fails with a readable comparison instead of
  // an exception from `at`.
  EXPECT_EQ(structure.count("INTERLEAVE") ? structure.at("INTERLEAVE") : "", "PIXEL") << "the driver's default";

  {
    // Opened over an existing file with another type and shape, then destroyed without a commit,
    // so any change to the target would be visible in its header.
    GeoTiffWriter abandoned(dir / "whole.tif", SampleType::kUInt8, 1, 2, 2, options);
  }
  EXPECT_EQ(GdalRaster(dir / "whole.tif").header().sample_type, SampleType::kFloat32) << "existing file kept";
  // The two entries are whole.tif and strips.tif; the empty braces stand for the end iterator.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary left";

  GeoTiffOptions big;
  big.lzw = true;
  big.bigtiff = true;
  big.driver_layout = true;
  // Only 12 samples, so the BigTIFF layout can come from the flag alone and not from the size.
  write_geotiff(dir / "big.tif", RasterData(SampleType::kUInt8, 3, 2, 2), big);
  const std::string header = testing::read_file(dir / "big.tif").substr(0, 4);
  EXPECT_EQ(header, std::string("II+\0", 4)) << "BigTIFF version 43";

  EXPECT_EQ(crs_text(Json(nullptr)), std::nullopt);
  EXPECT_EQ(crs_text(Json("EPSG:4326")), "EPSG:4326");
  EXPECT_EQ(crs_text(json_loads(R"({"type":"GeographicCRS"})")), R"({"type":"GeographicCRS"})");
}

// GDAL's error state is per thread under the scope: failures on two threads
// at once each report their own file.
TEST(GdalRaster, ErrorMessagesStayOnTheirThread) {
  // Both threads fail repeatedly so that their errors are likely to overlap. Each writes only its
  // own slot of `messages`, and the slots are read after the joins, so no lock is needed.
  TempDir dir;
  for (const char* name : {"a.tif", "b.tif"}) std::ofstream(dir / name) << "garbage " << name;
  std::string messages[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        try {
          GdalRaster r(dir / (t == 0 ? "a.tif" : "b.tif"));
        } catch (const OSError& e) {
          messages[t] = e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Also fails if no open threw, since the slot would then still be empty.
  EXPECT_NE(messages[0].find("a.tif"), std::string::npos);
  EXPECT_EQ(messages[0].find("b.tif"), std::string::npos);
  EXPECT_NE(messages[1].find("b.tif"), std::string::npos);
  EXPECT_EQ(messages[1].find("a.tif"), std::string::npos);
}

}  // namespace
}  // namespace zorvkit::core
