/*
 * Converts dated GeoTIFF folders into NPY frame folders, through the command line and by direct
 * calls, and checks printed lines, exit codes, pixel values, metadata text and what a refused run
 * leaves on disk. Inputs come from the fixture tool, mostly by way of `dated`, and live in
 * temporary folders. Converted folders are read back through NpySeriesSource, so writer and reader
 * are checked against each other. In the first and last tests the steps work on files left by
 * earlier steps, so their order matters.
 */
#include "zorvkit/encoder/frame_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/cli_run.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/encoder/sources.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using testing::expect_error;

// Splits at newlines without a final empty entry: "a\nb\n" gives "a" and "b", because start then
// equals the size and the loop ends. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    // A last line without a newline ends here; going on would wrap npos + 1 to 0 and start over
    // for ever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A dated folder; options in `extra` replace the defaults of the same name.
void dated(const fs::path& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"dated", dir.string()};
  const std::vector<std::pair<std::string, std::string>> defaults{
      {"--frames", "3"}, {"--size", "40x30"}, {"--bands", "2"}, {"--type", "UInt16"}, {"--nodata", "0"}};
  // {"--frames", "1"} in `extra` drops only the default "3"; the other four defaults are still
  // passed.
  for (const auto& [key, value] : defaults) {
    if (std::find(extra.begin(), extra.end(), key) == extra.end()) {
      args.push_back(key);
      args.push_back(value);
    }
  }
  args.insert(args.end(), extra.begin(), extra.end());
  testing::make_fixture(args);
}

TEST(Tif2Npy, ConvertsResumesAndOverwrites) {
  const testing::TempDir tmp;
  dated(tmp / "in");
  const fs::path out = tmp / "out";
  const auto first = testing::run_cli({"tif2npy", (tmp / "in").string(), out.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // fs::canonical needs an existing folder, so this comes after the run that creates it.
  const fs::path meta = fs::canonical(out) / "metadata.json";
  EXPECT_EQ(lines(first.out), (std::vector<std::string>{
                                  "[tif2npy] 1/3 written: frame_D20240101_.npy",
                                  "[tif2npy] 2/3 written: frame_D20240117_.npy",
                                  "[tif2npy] 3/3 written: frame_D20240202_.npy",
                                  "[tif2npy] dataset ready: " + meta.string()}));
  // Compared as whole text, so a change of key order or spacing fails as well as a changed value.
  EXPECT_EQ(testing::read_file(meta), testing::read_file(testing::testdata_dir() / "encoder" / "tif2npy_metadata.json"));
  NpySeriesSource src(out);
  for (std::int64_t t = 0; t < 3; ++t) {
    // Goes from the converted frame back to its source: out/frame_D20240117_.npy leads to
    // in/frame_D20240117_.tif.
    const core::GdalRaster raster(src.files()[static_cast<std::size_t>(t)].parent_path().parent_path() / "in" /
                                  src.files()[static_cast<std::size_t>(t)].filename().replace_extension(".tif"));
    const core::RasterData data = raster.read_all();
    const auto values = data.values<std::uint16_t>();
    const core::HostArray frame = src.read_full(t);
    const auto f = frame.span<const float>();
    for (std::size_t i = 0; i < 30 * 40; ++i) {
      // The raster holds band after band, the frame holds the bands of a pixel side by side. Pixel
      // 5 is f[10] and f[11] there, values[5] and values[1205] here. 16-bit integers are exact as
      // floats, so equality is the right test.
      ASSERT_EQ(f[i * 2], values[i]);
      ASSERT_EQ(f[i * 2 + 1], values[30 * 40 + i]);
    }
  }
  const auto second = testing::run_cli({"tif2npy", (tmp / "in").string(), out.string()});
  EXPECT_EQ(lines(second.out)[0], "[tif2npy] 1/3 skipped: frame_D20240101_.npy");
  EXPECT_EQ(lines(second.out)[2], "[tif2npy] 3/3 skipped: frame_D20240202_.npy");
  const auto third = testing::run_cli({"tif2npy", (tmp / "in").string(), out.string(), "--overwrite"});
  EXPECT_EQ(lines(third.out)[1], "[tif2npy] 2/3 written: frame_D20240117_.npy");
  // A refused conversion exits with 1, a call without the output folder with 2.
  EXPECT_EQ(testing::run_cli({"tif2npy", (tmp / "in").string(), (tmp / "in").string()}).exit_code, 1);
  EXPECT_EQ(testing::run_cli({"tif2npy", (tmp / "in").string()}).exit_code, 2);
}

TEST(Tif2Npy, RefusalsBeforeAndDuringTheRun) {
  const testing::TempDir tmp;
  dated(tmp / "in");
  // The two paths differ as text but name one folder, so the refusal has to come from resolving
  // the link.
  fs::create_directory_symlink(tmp / "in", tmp / "link");
  expect_error<core::ValueError>([&] { convert_tif_folder_to_npy(tmp / "in", tmp / "link"); },
                                 "input and output folders must be different");
  // Both twins become frame_D20240101_.npy once the extension is replaced, as does the original.
  for (const char* twin : {"frame_D20240101_.TIF", "frame_D20240101_.tiff"}) {
    const testing::TempDir dup;
    dated(dup / "in");
    fs::copy_file(dup / "in" / "frame_D20240101_.tif", dup / "in" / twin);
    expect_error<core::ValueError>([&] { convert_tif_folder_to_npy(dup / "in", dup / "out"); },
                                   "input TIFF filenames do not map to unique NPY filenames");
    // fs::is_empty throws for a missing path, so this also shows that the output folder had been
    // created before the refusal.
    EXPECT_TRUE(fs::is_empty(dup / "out"));
  }
  // Later frames that differ from the first.
  struct Case {
    std::vector<std::string> first, later;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {{}, {"--size", "41x30", "--crs", "EPSG:32633"}, "width, crs"},
      {{"--nodata", "none"}, {}, "nodata"},
      // Equal as doubles (2^63), not as the integers declared.
      {{"--type", "Int64", "--nodata", "9223372036854775807"},
       {"--type", "Int64", "--nodata", "9223372036854775806"},
       "nodata"},
  };
  for (const Case& c : cases) {
    const testing::TempDir t;
    // The June start puts the second file after the January one, which makes the January file the
    // reference and the June file the one refused.
    std::vector<std::string> a{"--frames", "1"}, b{"--frames", "1", "--start", "2024-06-01"};
    a.insert(a.end(), c.first.begin(), c.first.end());
    b.insert(b.end(), c.later.begin(), c.later.end());
    dated(t / "in", a);
    dated(t / "in", b);
    const fs::path later = fs::canonical(t / "in") / "frame_D20240601_.tif";
    expect_error<core::ValueError>([&] { convert_tif_folder_to_npy(t / "in", t / "out"); },
                                   later.string() + ": metadata differs from the first TIFF: " + c.fields);
    // The first frame is written before the second is compared, so it stays after the refusal; the
    // metadata is still to come at that point.
    EXPECT_TRUE(fs::exists(t / "out" / "frame_D20240101_.npy"));
    EXPECT_FALSE(fs::exists(t / "out" / "metadata.json"));
  }
  {
    // NaN against NaN is the same nodata; descriptions become band names,
    // non-ASCII kept; no CRS is null.
    const testing::TempDir t;
    dated(t / "in", {"--type", "Float32", "--nodata", "nan", "--no-crs", "--descriptions", "Roté,近赤外"});
    const fs::path meta = convert_tif_folder_to_npy(t / "in", t / "out");
    const std::string text = testing::read_file(meta);
    EXPECT_NE(text.find("\"nodata\": \"NaN\""), std::string::npos);
    EXPECT_NE(text.find("\"crs\": null"), std::string::npos);
    EXPECT_NE(text.find("\"Roté\",\n    \"近赤外\""), std::string::npos);
    NpySeriesSource src(t / "out");
    EXPECT_TRUE(std::isnan(*src.nodata));
    EXPECT_EQ(src.band_names, (std::vector<std::string>{"Roté", "近赤外"}));
  }
  {
    // An 8-byte integer nodata is kept as the integer it is.
    const testing::TempDir t;
    dated(t / "in", {"--type", "Int64", "--nodata", "9223372036854775807", "--frames", "1"});
    const std::string text = testing::read_file(convert_tif_folder_to_npy(t / "in", t / "out"));
    // A detour through a double would give 9223372036854775808. The comma in the search text makes
    // sure that the number ends there.
    EXPECT_NE(text.find("\"nodata\": 9223372036854775807,"), std::string::npos) << text;
  }
}

TEST(Tif2Npy, ExistingFramesLeftoversAndVrtInputs) {
  const testing::TempDir tmp;
  dated(tmp / "in");
  const fs::path out = tmp / "out";
  convert_tif_folder_to_npy(tmp / "in", out);
  // A leftover temporary file goes; a truncated frame file is refused.
  std::ofstream(out / ".frame_D20240101_.npy.part") << "junk";
  // Read before the next statement, which empties the file on opening it.
  const std::string second = testing::read_file(out / "frame_D20240117_.npy");
  // One byte short, with the start of the file intact. The unnamed stream closes at the end of the
  // statement, so the conversion sees the finished file.
  std::ofstream(out / "frame_D20240117_.npy", std::ios::binary) << second.substr(0, second.size() - 1);
  // With frame 1 gone the run must write it again, next to the leftover, before it reaches the
  // truncated frame 2.
  fs::remove(out / "frame_D20240101_.npy");
  expect_error<core::FileExistsError>(
      [&] { convert_tif_folder_to_npy(tmp / "in", out); },
      (fs::canonical(out) / "frame_D20240117_.npy").string() +
          " exists but does not match the source; use --overwrite");
  EXPECT_FALSE(fs::exists(out / ".frame_D20240101_.npy.part"));
  EXPECT_TRUE(fs::exists(out / "frame_D20240101_.npy"));
  // --overwrite: metadata.json goes before the first existing frame file
  // is replaced, so a failure later never leaves old dates over new frames.
  convert_tif_folder_to_npy(tmp / "in", out, true);
  EXPECT_TRUE(fs::exists(out / "metadata.json"));
  // A failed --overwrite run (the last source now differs) leaves neither
  // metadata.json nor a temporary file.
  testing::make_fixture({"dated", (tmp / "in").string(), "--frames", "1", "--start", "2024-02-02",
                         "--size", "40x30", "--bands", "3", "--type", "UInt16", "--nodata", "0"});
  // The new third source has 3 bands instead of 2, which shows only after the first two frames
  // have been replaced.
  expect_error<core::ValueError>([&] { convert_tif_folder_to_npy(tmp / "in", out, true); });
  EXPECT_FALSE(fs::exists(out / "metadata.json"));
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
  fs::remove(tmp / "in" / "frame_D20240202_.tif");

  // VRT texts named .tif: mixed band types; an infinite nodata (on both
  // bands: bands that declare different nodata are refused first).
  const std::string source = (fs::canonical(tmp / "in") / "frame_D20240101_.tif").string();
  // Describes a 40x30 raster over both bands of one real frame; `nodata` is a whole XML element or
  // empty and goes into both bands. The source path is absolute because the text is saved in
  // another folder.
  const auto vrt = [&](const std::string& type2, const std::string& nodata) {
    return "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\">"
           "<VRTRasterBand dataType=\"UInt16\" band=\"1\">" + nodata +
           "<SimpleSource><SourceFilename>" + source + "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>"
           "</VRTRasterBand><VRTRasterBand dataType=\"" + type2 + "\" band=\"2\">" + nodata +
           "<SimpleSource><SourceFilename>" + source + "</SourceFilename><SourceBand>2</SourceBand></SimpleSource>"
           "</VRTRasterBand></VRTDataset>";
  };
  fs::create_directories(tmp / "mixed");
  std::ofstream(tmp / "mixed" / "m.tif") << vrt("Float32", "");
  expect_error<core::ValueError>([&] { convert_tif_folder_to_npy(tmp / "mixed", tmp / "mixed_out"); },
                                 (fs::canonical(tmp / "mixed") / "m.tif").string() + ": all bands must use the same dtype");
  fs::create_directories(tmp / "inf");
  std::ofstream(tmp / "inf" / "i.tif") << vrt("UInt16", "<NoDataValue>inf</NoDataValue>");
  expect_error<core::ValueError>([&] { convert_tif_folder_to_npy(tmp / "inf", tmp / "inf_out"); },
                                 (fs::canonical(tmp / "inf") / "i.tif").string() + ": nodata must be finite or NaN");
  EXPECT_TRUE(fs::is_empty(tmp / "inf_out"));

  // One file: a one-frame folder.
  const fs::path meta = convert_tif_folder_to_npy(tmp / "in" / "frame_D20240101_.tif", tmp / "single");
  // The returned path is that of metadata.json, so its parent is the frame folder. T is 1 although
  // the input's folder still holds a second frame.
  EXPECT_EQ(NpySeriesSource(meta.parent_path()).T, 1);
}

}  // namespace
}  // namespace zorvkit::encoder
