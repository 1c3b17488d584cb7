/*
 * Checks the record type first, by equality and text form, then probe() against real files. One
 * tiny GeoTIFF is generated on first use and copied under the names a case needs, since dates and
 * order come from names and not from content. Expected values of larger rasters follow from the
 * arguments given to the fixture program. Each probe test builds its input in a TempDir of its
 * own; the tiny raster is the one thing they share.
 */
#include "zorvkit/encoder/source_scan.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::encoder {
namespace {

// Sets the nine required fields and leaves crs, bounds, file_size_total and notes alone, so a test
// can check their defaults. The named path need not exist, because nothing here opens it.
ProbeResult minimal_record() {
  ProbeResult r;
  r.input_folder = "chunk";
  r.input_files = {"chunk/a.tif"};
  r.H = 64;
  r.W = 96;
  r.T = 1;
  r.n_bands = 4;
  r.dtype = "uint8";
  r.dates = {core::DateTime(2020, 1, 1)};
  r.has_nodata = true;
  return r;
}

TEST(ProbeResult, OptionalFieldsDefaultAndRecordsCompareByEveryField) {
  ProbeResult a = minimal_record();
  EXPECT_FALSE(a.crs);
  EXPECT_FALSE(a.bounds);
  EXPECT_EQ(a.file_size_total, 0);
  EXPECT_TRUE(a.notes.empty());
  ProbeResult b = a;
  EXPECT_EQ(a, b);
  // Changing one field at a time from an equal copy shows that the field takes part in the
  // comparison; b is reset in between so that bounds alone differs the second time.
  b.notes.push_back("x");
  EXPECT_TRUE(a.notes.empty());  // each record owns its notes
  EXPECT_NE(a, b);
  b = a;
  b.bounds = std::array<double, 4>{0.0, -64.0, 96.0, 0.0};
  EXPECT_NE(a, b);
}

TEST(ProbeResult, TextFormListsEveryFieldInOrder) {
  ProbeResult r = minimal_record();
  EXPECT_EQ(to_string(r),
            "ProbeResult(input_folder='chunk', input_files=['chunk/a.tif'], H=64, W=96, T=1, "
            "n_bands=4, dtype='uint8', dates=['2020-01-01 00:00:00'], has_nodata=True, "
            "crs=None, bounds=None, file_size_total=0, notes=[])");
  r.crs = "EPSG:4326";
  // 1e20 and the apostrophe below exercise the formatting rules: the float prints as 1e+20 and the
  // text switches to double quotes.
  r.bounds = std::array<double, 4>{0.5, -64.0, 96.0, 1e20};
  r.file_size_total = 1234;
  r.notes = {"it's"};
  r.has_nodata = false;
  EXPECT_EQ(to_string(r),
            "ProbeResult(input_folder='chunk', input_files=['chunk/a.tif'], H=64, W=96, T=1, "
            "n_bands=4, dtype='uint8', dates=['2020-01-01 00:00:00'], has_nodata=False, "
            "crs='EPSG:4326', bounds=(0.5, -64.0, 96.0, 1e+20), file_size_total=1234, "
            "notes=[\"it's\"])");
}

namespace fs = std::filesystem;
using testing::expect_error;

// One small GeoTIFF (4 x 3, 2 bands) copied under the names a case needs.
const fs::path& tiny_tif() {
  // dir is declared before path because the initialiser of path writes into it. As statics both
  // last until the program ends, so the raster is made once.
  static const testing::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "tiny.tif";
    testing::make_fixture({"single", p.string(), "--size", "4x3", "--bands", "2"});
    return p;
  }();
  return path;
}

void put(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(tiny_tif(), dir / name, fs::copy_options::overwrite_existing);
}

std::vector<std::string> names(const ProbeResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.input_files) out.push_back(f.filename().string());
  return out;
}

TEST(Probe, DatedFolderFromTheFixtureProgram) {
  const testing::TempDir tmp;
  const fs::path dir = tmp / "dated";
  testing::make_fixture({"dated", dir.string(), "--frames", "5", "--size", "96x64", "--bands", "4",
                         "--type", "UInt16", "--nodata", "0"});
  const ProbeResult r = probe(dir);
  EXPECT_EQ(r.input_folder, fs::canonical(dir));
  EXPECT_EQ(r.T, 5);
  EXPECT_EQ(r.H, 64);
  EXPECT_EQ(r.W, 96);
  EXPECT_EQ(r.n_bands, 4);
  EXPECT_EQ(r.dtype, "uint16");
  EXPECT_TRUE(r.has_nodata);
  EXPECT_EQ(r.crs, "EPSG:4326");
  ASSERT_TRUE(r.bounds);
  EXPECT_DOUBLE_EQ((*r.bounds)[0], 10.0);
  EXPECT_DOUBLE_EQ((*r.bounds)[3], 50.0);
  // 64 rows of 0.01 below the top edge at 50 put the bottom at 49.36; the arithmetic is not exact
  // in binary, hence the tolerance.
  EXPECT_NEAR((*r.bounds)[1], 50.0 - 0.64, 1e-12);
  EXPECT_TRUE(r.notes.empty());
  ASSERT_EQ(r.dates.size(), 5u);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.dates[i].hour(), 10);
    EXPECT_EQ(r.dates[i].minute(), 30);
    if (i > 0) {
      EXPECT_LT(r.dates[i - 1], r.dates[i]);
    }
    total += static_cast<std::int64_t>(fs::file_size(r.input_files[i]));
  }
  EXPECT_EQ(r.file_size_total, total);
}

TEST(Probe, FolderScanDatesAndOrder) {
  const std::string placeholder = "No dates parseable from filenames; using placeholder 2025-01-01.";
  // files are created in the listed order; order and dates are what probe() must return, frame by
  // frame, and notes is the full list of notes.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> order;
    std::vector<std::string> dates;
    std::vector<std::string> notes;
  };
  // In the first case "y.tif" borrows 2020-01-05 from the file before it by name, yet no same-date
  // warning is expected because that date is not its own. The second case has the undated file
  // first, so it takes the first date found. Dates read from names come back at 10:30:00, the
  // placeholder at midnight.
  const std::vector<Case> cases = {
      {{"w_D20200101_.tif", "x_D20200105_.tif", "y.tif"},
       {"w_D20200101_.tif", "x_D20200105_.tif", "y.tif"},
       {"2020-01-01 10:30:00", "2020-01-05 10:30:00", "2020-01-05 10:30:00"},
       {"Only 2/3 files had parseable dates; missing ones reuse the previous file's date."}},
      {{"a.tif", "b_2020-02-02.tif"},
       {"a.tif", "b_2020-02-02.tif"},
       {"2020-02-02 10:30:00", "2020-02-02 10:30:00"},
       {"Only 1/2 files had parseable dates; missing ones reuse the previous file's date."}},
      {{"a.tif", "B.tif"}, {"B.tif", "a.tif"}, {"2025-01-01 00:00:00", "2025-01-01 00:00:00"}, {placeholder}},
      {{"a_2021-01-01.tif", "b_2020-01-01.tif"},
       {"b_2020-01-01.tif", "a_2021-01-01.tif"},
       {"2020-01-01 10:30:00", "2021-01-01 10:30:00"},
       {}},
      // Equal dates: lower-cased names, then names.
      {{"b_2020-01-01.tif", "A_2020-01-01.tif", "a_2020-01-01.tif"},
       {"A_2020-01-01.tif", "a_2020-01-01.tif", "b_2020-01-01.tif"},
       {"2020-01-01 10:30:00", "2020-01-01 10:30:00", "2020-01-01 10:30:00"},
       {"Warning: A_2020-01-01.tif and a_2020-01-01.tif have the same date 2020-01-01.",
        "Warning: a_2020-01-01.tif and b_2020-01-01.tif have the same date 2020-01-01."}},
      // Extension in any case; other files and dot-only names are not taken.
      {{"scene.TIFF", "x.TIF", ".tif", "notes.tif.aux.xml", "y.png"},
       {"scene.TIFF", "x.TIF"},
       {"2025-01-01 00:00:00", "2025-01-01 00:00:00"},
       {placeholder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.front());
    const testing::TempDir tmp;
    for (const auto& f : c.files) put(tmp.path(), f);
    const ProbeResult r = probe(tmp.path());
    EXPECT_EQ(names(r), c.order);
    std::vector<std::string> dates;
    for (const auto& d : r.dates) dates.push_back(d.str());
    EXPECT_EQ(dates, c.dates);
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_EQ(r.T, static_cast<std::int64_t>(c.order.size()));
  }
}

TEST(Probe, SingleFilesLinksAndFailures) {
  const testing::TempDir tmp;
  put(tmp.path(), "scene.TIFF");
  const ProbeResult single = probe(tmp / "scene.TIFF");
  EXPECT_EQ(single.input_folder, fs::canonical(tmp.path()));
  EXPECT_EQ(names(single), std::vector<std::string>{"scene.TIFF"});
  EXPECT_EQ(single.T, 1);
  EXPECT_EQ(single.file_size_total, static_cast<std::int64_t>(fs::file_size(tiny_tif())));
  // An undated single file gets the placeholder date, and that is its one note.
  EXPECT_EQ(single.notes.size(), 1u);

  const fs::path real = fs::canonical(tmp.path());
  put(tmp.path(), "scene.png");
  expect_error<core::ValueError>([&] { probe(tmp / "scene.png"); },
                                 (real / "scene.png").string() + ": expected .tif/.tiff");
  // The folder "x" does not exist, yet the path is expected without "x/..": resolving drops the
  // pair before the message is built.
  expect_error<core::FileNotFoundError>([&] { probe(tmp / "x" / ".." / "missing"); },
                                        (real / "missing").string() + " not found");
  // A folder named sub.tif holding x.tif: neither is taken.
  put(tmp / "only_sub" / "sub.tif", "x.tif");
  expect_error<core::FileNotFoundError>([&] { probe(tmp / "only_sub"); },
                                        "No .tif/.tiff files found in " + (real / "only_sub").string());
  // Eight digits that form no date.
  put(tmp / "bad_date", "tile_12345678.tif");
  expect_error<core::ValueError>([&] { probe(tmp / "bad_date"); });
  // A dot-name is taken; when it sorts first and is no raster, the raster
  // layer's error reaches the caller.
  put(tmp / "dot", "good.tif");
  // "._scene.tif" sorts before "good.tif" because '.' is below the letters in byte order, which
  // makes it the file whose header is read.
  std::ofstream(tmp / "dot" / "._scene.tif") << "not a raster";
  expect_error<core::OSError>([&] { probe(tmp / "dot"); });
  // Only the first file by name is opened: later broken files only count.
  put(tmp / "first", "a.tif");
  std::ofstream(tmp / "first" / "b.tif") << "broken";
  const ProbeResult first = probe(tmp / "first");
  EXPECT_EQ(first.T, 2);
  // The text "broken" adds its 6 bytes to the copy of the tiny raster: sizing does not open a file
  // as a raster.
  EXPECT_EQ(first.file_size_total, static_cast<std::int64_t>(fs::file_size(tiny_tif()) + 6));
  // Links count by their target; a dangling link is not taken.
  fs::create_directories(tmp / "links");
  fs::create_symlink(tiny_tif(), tmp / "links" / "l_2020-01-01.tif");
  fs::create_symlink(tmp / "nowhere.tif", tmp / "links" / "dangling.tif");
  const ProbeResult linked = probe(tmp / "links");
  EXPECT_EQ(names(linked), std::vector<std::string>{"l_2020-01-01.tif"});
  // file_size follows links, so the link counts with its target's size.
  EXPECT_EQ(linked.file_size_total, static_cast<std::int64_t>(fs::file_size(tiny_tif())));
}

TEST(Probe, BoundsWithRotationAndWithoutCrs) {
  const testing::TempDir tmp;
  testing::make_fixture({"single", (tmp / "r.tif").string(), "--size", "4x3", "--rotate", "--no-crs",
                         "--no-nodata", "--pixel", "1", "--origin", "0,0"});
  const ProbeResult r = probe(tmp / "r.tif");
  EXPECT_FALSE(r.crs);
  EXPECT_FALSE(r.has_nodata);
  ASSERT_TRUE(r.bounds);
  // x = col + 0.2 row, y = 0.1 col - row over the corners of 4 x 3 pixels.
  const std::array<double, 4> want{0.0, -3.0, 4.6, 0.4};
  // The corners (0, 0), (4, 0), (0, 3) and (4, 3) map to (0, 0), (4, 0.4), (0.6, -3) and (4.6,
  // -2.6); the smallest and largest of each coordinate give the expected box.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((*r.bounds)[i], want[i], 1e-12) << i;
}

}  // namespace
}  // namespace zorvkit::encoder
