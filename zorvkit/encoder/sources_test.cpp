/*
 * Checks the data sources by writing small rasters and frame arrays into temporary folders,
 * opening them and comparing windows with direct GDAL reads or the stored NPY bytes. The tests
 * also pin how open_source picks a source from the path and mode, the exact text of many errors,
 * and whether a bad file is refused at construction or at the first read that needs it. The
 * helpers at the top turn a row, column and band into an index in either memory order. Fixture
 * folders belong to one test each, but within a test the steps often rewrite the same files, so
 * their order matters.
 */
#include "zorvkit/encoder/sources.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>

#include <gdal.h>
#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/nodata_edges.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/frame_arrays.hpp"
#include "zorvkit/encoder/loaders.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/encoder/sources_internal.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::Json;
using testing::expect_error;

// Element (row, col, band) of a direct GDAL read of every band.
float direct(const fs::path& path, std::int64_t row, std::int64_t col, std::int64_t band) {
  const core::GdalRaster raster(path);
  const core::RasterData data = raster.read_all();
  const auto& h = raster.header();
  // read_all stores one whole band after another. In a raster 4 wide and 3 high, band 72, row 2,
  // column 3 is (72 * 3 + 2) * 4 + 3 = 875.
  const std::size_t i = static_cast<std::size_t>((band * h.height + row) * h.width + col);
  // The visitor's argument is used for its type alone, so one body serves each sample type. The
  // cast to float matches the float32 of the windows.
  return core::visit_sample_type(data.type(), [&](auto zero) {
    using T = decltype(zero);
    return static_cast<float>(data.values<T>()[i]);
  });
}

// Windows keep a pixel's bands together, unlike the band-after-band order of the GDAL read. In a 3
// x 4 x 2 window, (2, 3, 1) is (2 * 4 + 3) * 2 + 1 = 23, the last element.
float at(const core::HostArray& a, std::size_t r, std::size_t c, std::size_t b) {
  return a.span<const float>()[(r * a.dim(1) + c) * a.dim(2) + b];
}

// Every element of `window` (rows r0.., cols c0..) equals the direct read.
void expect_direct(const core::HostArray& window, const fs::path& path, std::int64_t r0,
                   std::int64_t c0, std::int64_t band_offset = 0) {
  const core::GdalRaster raster(path);
  const core::RasterData data = raster.read_all();
  const auto& h = raster.header();
  core::visit_sample_type(data.type(), [&](auto zero) {
    using T = decltype(zero);
    const auto values = data.values<T>();
    for (std::size_t r = 0; r < window.dim(0); ++r) {
      for (std::size_t c = 0; c < window.dim(1); ++c) {
        for (std::size_t b = 0; b < window.dim(2); ++b) {
          // r0 and c0 move from window to file coordinates. band_offset does the same for bands: a
          // window holding only the file's twelfth band passes 11.
          const std::size_t i = static_cast<std::size_t>(
              ((static_cast<std::int64_t>(b) + band_offset) * h.height + r0 + static_cast<std::int64_t>(r)) *
                  h.width + c0 + static_cast<std::int64_t>(c));
          // NaN differs from itself, so a window with NaN samples would fail here even where the
          // file holds NaN too.
          if (at(window, r, c, b) != static_cast<float>(values[i])) {
            ADD_FAILURE() << "differs at " << r << "," << c << "," << b;
            // Leaves at the first difference, so a window that is wrong throughout reports one
            // failure and not thousands.
            return 0;
          }
        }
      }
    }
    return 0;
  });
}

TEST(DataSource, BaseDefaultsTextFormAndNotImplementedReads) {
  DataSource s;
  EXPECT_EQ(to_string(s), "DataSource(T=0, H=0, W=0, C=0, dtype=float32)");
  EXPECT_EQ(s.name(), "source");
  EXPECT_FALSE(s.keep_channel_nan);
  EXPECT_FALSE(s.crs || s.transform || s.nodata || s.dates || s.sensor_ids || s.band_names ||
               s.scales || s.sensors);
  EXPECT_TRUE(s.files().empty());
  expect_error<core::NotImplementedError>([&] { s.read_window(0, 0, 1, 0, 1); }, "");
  expect_error<core::NotImplementedError>([&] { s.read_full(0); }, "");
  // Closing twice must be harmless, even on a source that never opened anything.
  s.close();
  s.close();
}

// Keeps the temporary folder alive as long as the test uses the files in it. `tmp` must stay
// declared before `dir`, whose initializer uses it, because members are initialized in declaration
// order.
struct DatedFolder {
  testing::TempDir tmp;
  fs::path dir = tmp / "dated";
  DatedFolder() {
    // The size is width by height, so 96x64 is read back as H = 64 and W = 96.
    testing::make_fixture({"dated", dir.string(), "--frames", "5", "--size", "96x64", "--bands", "4",
                           "--type", "UInt16", "--nodata", "0"});
  }
};

TEST(FolderSeriesSource, OpensADatedFolderAndReadsWhatGdalReads) {
  const DatedFolder folder;
  const auto src = open_source(folder.dir);
  EXPECT_EQ(to_string(*src), "FolderSeriesSource(T=5, H=64, W=96, C=4, dtype=uint16)");
  EXPECT_EQ(src->name(), "folder");
  EXPECT_EQ(src->nodata, 0.0);
  EXPECT_EQ(src->crs, "EPSG:4326");
  ASSERT_TRUE(src->transform);
  EXPECT_EQ((*src->transform)[0], 0.01);
  EXPECT_EQ((*src->transform)[2], 10.0);
  const auto files = src->files();
  ASSERT_EQ(files.size(), 5u);
  ASSERT_TRUE(src->dates);
  EXPECT_EQ(src->dates->front().hour(), 10);
  const core::HostArray full = src->read_full(2);
  EXPECT_EQ(full.shape(), (core::HostArray::Shape{64, 96, 4}));
  // Comparing frame 2 with files[2] also ties the order of files() to the time index.
  expect_direct(full, files[2], 0, 0);
  // Half-open ranges: rows 10 to 12 and columns 20 and 21 give 3 x 2 pixels. The start values go
  // to expect_direct as its offsets.
  const core::HostArray window = src->read_window(4, 10, 13, 20, 22);
  EXPECT_EQ(window.shape(), (core::HostArray::Shape{3, 2, 4}));
  expect_direct(window, files[4], 10, 20);
  EXPECT_EQ(src->read_window(0, 0, 1, 0, 1).shape(), (core::HostArray::Shape{1, 1, 4}));
  expect_error<core::IndexError>([&] { src->read_window(5, 0, 1, 0, 1); },
                                 "time index 5 outside [0, 5)");
  expect_error<core::IndexError>([&] { src->read_window(-1, 0, 1, 0, 1); },
                                 "time index -1 outside [0, 5)");
  // A GeoTIFF window past the edge is an error, here row end 65 of 64. NpySeriesSource clips the
  // same kind of window, so code that relies on clipping does not carry over.
  expect_error<core::ValueError>([&] { src->read_window(0, 60, 65, 0, 1); },
                                 "window [60:65, 0:1] outside raster of 64 x 96: " + files[0].string());
  // An end before the start is refused too, where the NPY source returns an empty window.
  expect_error<core::ValueError>([&] { src->read_window(0, 5, 4, 0, 1); });

  // Built by hand: nothing is checked or opened; T follows the files.
  FolderSeriesSource empty({}, {DateTime(2020, 1, 1)}, 1, 1, 1, "uint8", std::nullopt, std::nullopt);
  EXPECT_EQ(empty.T, 0);
  expect_error<core::IndexError>([&] { empty.read_full(0); }, "time index 0 outside [0, 0)");
}

// Per-band nodata in a sidecar .aux.xml, as written; nullopt leaves a
// band's out.
void write_band_nodata(const fs::path& tif, const std::vector<std::optional<std::string>>& values) {
  std::ofstream out(tif.string() + ".aux.xml");
  out << "<PAMDataset>\n";
  for (std::size_t b = 0; b < values.size(); ++b) {
    if (values[b]) {
      // GDAL numbers bands from 1, hence b + 1. The value is written as text so that a 64-bit
      // integer reaches the file without passing through a double.
      out << "  <PAMRasterBand band=\"" << b + 1 << "\"><NoDataValue>" << *values[b]
          << "</NoDataValue></PAMRasterBand>\n";
    }
  }
  out << "</PAMDataset>\n";
}

// One nodata value masks all of a pixel's bands: bands of one file that
// declare different values would have the others' nodata trained as data.
// Every band is compared (a third one too), 8-byte integers exactly.
TEST(OpenSource, BandsThatDeclareDifferentNodataAreRefused) {
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::optional<std::string>> nodata;  // one per band
    std::string how;                                 // empty: accepted
    double declared = 0.0;                           // when accepted
  };
  // An error names band 1 and the band that departs from it, which need not be band 2. The 8-byte
  // cases differ by one in the last digit: as doubles, 9223372036854775807 and 9223372036854775806
  // both become 2^63, so a comparison in doubles would accept them.
  const Case cases[] = {
      {"different values", "Float32", {"-9999", "-1"},
       "band 1 declares nodata -9999.0 and band 2 declares nodata -1.0"},
      {"one band without", "Float32", {"-9999", std::nullopt},
       "band 1 declares nodata -9999.0 and band 2 declares nodata none"},
      {"the same value", "Float32", {"-9999", "-9999"}, "", -9999.0},
      {"the third band", "Float32", {"-9999", "-9999", "-1"},
       "band 1 declares nodata -9999.0 and band 3 declares nodata -1.0"},
      {"INT64_MAX and the integer below", "Int64",
       {"9223372036854775807", "9223372036854775807", "9223372036854775806"},
       "band 1 declares nodata 9223372036854775807 and band 3 declares nodata 9223372036854775806"},
      {"UINT64_MAX and the integer below", "UInt64",
       {"18446744073709551615", "18446744073709551615", "18446744073709551614"},
       "band 1 declares nodata 18446744073709551615 and band 3 declares nodata 18446744073709551614"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir tmp;
    const fs::path dir = tmp / "cube";
    testing::make_fixture({"dated", dir.string(), "--frames", "2", "--size", "8x6", "--bands",
                           std::to_string(c.nodata.size()), "--type", c.type, "--no-patch"});
    // Directory order is unspecified, so the list is sorted to make files[0] the first frame. It
    // is taken before the sidecars are written, which would otherwise be listed as well.
    std::vector<fs::path> files(fs::directory_iterator(dir), fs::directory_iterator{});
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) write_band_nodata(f, c.nodata);
    // A folder, one file as a frame and its bands as frames.
    const std::vector<std::function<std::unique_ptr<DataSource>()>> opens{
        [&] { return open_source(dir); }, [&] { return open_source(files[1]); },
        [&] { return open_source(files[1], {.bands_as_time = true}); }};
    // `open` must be a reference: the body compares its address with that of the first element to
    // tell the folder case from the others.
    for (const auto& open : opens) {
      if (c.how.empty()) {
        EXPECT_EQ(open()->nodata, c.declared);
        continue;
      }
      // A folder is refused over its first file, named by its resolved path. The two single-file
      // forms name the path just as it was passed in.
      const std::string named = std::string(&open == &opens[0] ? fs::canonical(files[0]) : files[1]);
      expect_error<core::ValueError>(open, named + ": " + c.how + "; every band of a file must declare the same nodata");
    }
  }
}

// Windows are float32, in which the neighbours of a wide integer or float64
// nodata value round onto it: only the nodata samples may compare equal to
// it, as the slab reader compares them (with the float of `nodata`), in a
// GeoTIFF folder's windows and in those of its frame-array conversion.
TEST(Sources, SamplesBesideTheirNodataStayApartInFloat32) {
  for (const testing::NodataEdge& edge : testing::nodata_edges()) {
    SCOPED_TRACE(edge.name);
    const testing::TempDir tmp;
    testing::write_nodata_edge(edge, tmp / "edge");
    {
      // Swallows what the conversion prints. The inner block ends the capture before the sources
      // are opened.
      testing::CaptureStream quiet(std::cout);
      convert_tif_folder_to_npy(tmp / "edge", tmp / "frames");
    }
    for (const char* mode : {"folder", "npy"}) {
      SCOPED_TRACE(mode);
      // The same edge file is read twice, once from the GeoTIFF folder and once from its converted
      // copy, and both must give the same floats.
      const auto source = open_source(tmp / (mode == std::string("npy") ? "frames" : "edge"), {.dataset_mode = mode});
      const core::HostArray window =
          source->read_window(0, 0, 1, 0, static_cast<std::int64_t>(edge.beside.size()) + 1);
      ASSERT_TRUE(source->nodata);
      const auto nodata = static_cast<float>(*source->nodata);
      EXPECT_EQ(at(window, 0, 0, 0), nodata);
      for (std::size_t i = 0; i < edge.beside.size(); ++i) {
        const float got = at(window, 0, i + 1, 0);
        // The float next to the nodata value on the sample's side, or past
        // an infinity, where there is none, the one on the other side.
        const float toward = std::stold(edge.beside[i]) > std::stold(edge.nodata) ? INFINITY : -INFINITY;
        const float side = std::nextafter(nodata, toward);
        // For a nodata of INT64_MAX the float is 2^63, and a sample one lower would round onto it.
        // The expected value is then the next float down, 2^63 - 2^39.
        EXPECT_EQ(got, side != nodata ? side : std::nextafter(nodata, -toward)) << edge.beside[i];
      }
    }
  }
}

// The same kind of file is opened in two ways: as one frame with 12 bands, and as 12 frames with
// one band each.
TEST(SingleFileSources, OneFrameOrOneBandPerFrame) {
  const testing::TempDir tmp;
  const fs::path file = tmp / "stack.tif";
  testing::make_fixture({"single", file.string(), "--bands", "12", "--size", "8x6"});
  const std::vector<DateTime> three{DateTime(2020, 1, 1), DateTime(2020, 1, 2), DateTime(2020, 1, 3)};

  // Three dates go with a single frame: T stays 1 and the dates are kept as given.
  SingleImageSource single(file, three);
  EXPECT_EQ(to_string(single), "SingleImageSource(T=1, H=6, W=8, C=12, dtype=int16)");
  EXPECT_EQ(single.dates, three);
  EXPECT_EQ(single.nodata, -9999.0);
  // Time index 3 lies beyond T = 1 and is still answered: this source returns its one frame
  // whatever the index. MultibandTimeSource checks its index, as shown below.
  const core::HostArray any_t = single.read_window(3, 0, 6, 0, 8);
  expect_direct(any_t, file, 0, 0);
  // The nodata patch starts at pixel (0, 0): stored -9999 comes back as is.
  EXPECT_EQ(at(any_t, 0, 0, 0), -9999.0f);

  auto stack = open_source(file, {.bands_as_time = true});
  EXPECT_EQ(to_string(*stack), "MultibandTimeSource(T=12, H=6, W=8, C=1, dtype=int16)");
  EXPECT_FALSE(stack->dates);
  const core::HostArray band12 = stack->read_window(11, 0, 6, 0, 8);
  EXPECT_EQ(band12.shape(), (core::HostArray::Shape{6, 8, 1}));
  // Frame 11 is band 12 of the file, so the direct read is shifted by 11 bands.
  expect_direct(band12, file, 0, 0, 11);
  expect_error<core::IndexError>([&] { stack->read_window(12, 0, 1, 0, 1); },
                                 "time index 12 outside [0, 12)");
  expect_error<core::IndexError>([&] { stack->read_window(-1, 0, 1, 0, 1); },
                                 "time index -1 outside [0, 12)");
  stack->close();
  const core::HostArray again = stack->read_window(11, 0, 6, 0, 8);  // reopens
  // Spans have no equality operator, so both windows are copied into vectors to compare them.
  EXPECT_EQ(std::vector<float>(again.span<const float>().begin(), again.span<const float>().end()),
            std::vector<float>(band12.span<const float>().begin(), band12.span<const float>().end()));

  const fs::path bare = tmp / "bare.tif";
  testing::make_fixture({"single", bare.string(), "--no-crs", "--no-nodata", "--size", "4x3"});
  SingleImageSource plain(bare);
  // A file that declares no CRS or nodata leaves these fields unset, which differs from an empty
  // text or a zero.
  EXPECT_FALSE(plain.crs);
  EXPECT_FALSE(plain.nodata);
  EXPECT_FALSE(plain.dates);
  expect_error<core::FileNotFoundError>([&] { SingleImageSource missing(tmp / "missing.tif"); });
}

TEST(OpenSource, ModesPickTheirSource) {
  const DatedFolder folder;
  const fs::path npy = folder.tmp / "npy";
  testing::make_fixture({"npy", npy.string(), "--frames", "2", "--size", "4x3"});
  const fs::path file = folder.tmp / "one.tif";
  testing::make_fixture({"single", file.string(), "--size", "4x3"});
  const std::vector<DateTime> dates{DateTime(2021, 5, 5)};
  struct Case {
    fs::path path;
    std::optional<std::string> mode;
    bool bands_as_time;
    std::string class_name;
  };
  // Modes are matched without regard to case, and an empty mode acts like none. A plain folder
  // gives the folder source even for "single", "multiband_time" or bands_as_time. For a file,
  // "folder" makes a series of one frame, and bands_as_time or "multiband_time" turns its bands
  // into frames.
  const std::vector<Case> cases = {
      {folder.dir, std::nullopt, false, "FolderSeriesSource"},
      {folder.dir, "", true, "FolderSeriesSource"},
      {folder.dir, "Standard", false, "FolderSeriesSource"},
      {folder.dir, "single", false, "FolderSeriesSource"},
      {folder.dir, "multiband_time", false, "FolderSeriesSource"},
      {file, "folder", false, "FolderSeriesSource"},
      {file, std::nullopt, false, "SingleImageSource"},
      {file, "auto", true, "MultibandTimeSource"},
      {file, "multiband_time", false, "MultibandTimeSource"},
      {npy, "NPY", false, "NpySeriesSource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " " + c.mode.value_or("<none>"));
    // The caller's dates are passed in each case, also where the source has dates of its own, so
    // that the check below can tell which ones win.
    const auto src = open_source(c.path, {.dataset_mode = c.mode, .bands_as_time = c.bands_as_time,
                                          .dates = dates});
    EXPECT_EQ(src->class_name(), c.class_name);
    if (c.class_name == "FolderSeriesSource" && c.path == folder.dir) {
      EXPECT_EQ(src->dates->size(), 5u);  // the probe's dates, never the caller's
    }
  }
  EXPECT_EQ(open_source(file, {.dataset_mode = "folder"})->T, 1);
  EXPECT_EQ(open_source(file, {.dates = dates})->dates, dates);

  expect_error<core::ValueError>([&] { open_source(file, {.dataset_mode = "npy"}); },
                                 "dataset_mode='npy' requires an NPY dataset directory");
  // Case is ignored but spaces are not: " npy" is an unknown mode, and the quotes in the message
  // make the space visible.
  expect_error<core::ValueError>([&] { open_source(npy, {.dataset_mode = " npy"}); },
                                 "unknown dataset_mode: ' npy'");
  // The message repeats the mode as the caller spelled it, not in lower case.
  expect_error<core::ValueError>([&] { open_source(npy, {.dataset_mode = "HiGLASS"}); },
                                 "dataset_mode='HiGLASS' requires a 'layout' dict");
  expect_error<core::TypeError>(
      [&] { open_source(npy, {.dataset_mode = "higlass", .layout = Json::array()}); },
      "layout must be a dict");
  // An empty layout reaches the year-file source, which needs variables.
  expect_error<core::KeyError>(
      [&] { open_source(npy, {.dataset_mode = "higlass_lai_fpar", .layout = Json::object()}); },
      "'variables'");
  // No layout and no bounds: the granule source scans the whole tree.
  expect_error<core::FileNotFoundError>([&] { open_source(npy, {.dataset_mode = "twinsat"}); },
                                        "no HLS L30/S30 granules under " + npy.string());
  // The end lacks its seconds. The ValueError has to win over the FileNotFoundError that the same
  // tree gives above without a layout.
  expect_error<core::ValueError>([&] {
    open_source(npy, {.dataset_mode = "twinsat", .layout = Json{{"end", "2020-01-01 12:00"}}});
  });
}

TEST(OpenSource, LayoutTimes) {
  using detail::_inclusive_end;
  using detail::_parse_layout_datetime;
  // A null gives no time at all, and _inclusive_end passes that on, so an open bound stays open.
  EXPECT_FALSE(_parse_layout_datetime(Json()));
  EXPECT_EQ(_parse_layout_datetime("2020-05-01"), DateTime(2020, 5, 1));
  // A date alone is read as midnight. As an end bound it moves to 23:59:59 so that the whole day
  // is included. Spaces around the text are ignored.
  EXPECT_EQ(_inclusive_end(_parse_layout_datetime(" 2020-05-01 ")), DateTime(2020, 5, 1, 23, 59, 59));
  // Noon is not midnight, so this end stays as written. A trailing Z is accepted here, while the
  // frame dates of an NPY folder refuse it.
  EXPECT_EQ(_inclusive_end(_parse_layout_datetime("2020-05-01T12:00:00Z")),
            DateTime(2020, 5, 1, 12, 0, 0));
  EXPECT_EQ(_parse_layout_datetime("2020-05-01 18:30:00"), DateTime(2020, 5, 1, 18, 30));
  expect_error<core::ValueError>([] { _parse_layout_datetime("2020-05-01 12:00"); },
                                 "time data '2020-05-01 12:00' does not match format '%Y-%m-%d %H:%M:%S'");
  expect_error<core::ValueError>([] { _parse_layout_datetime("2020-05-01T12:00:00+02:00"); },
                                 "time zone offsets are not supported: '2020-05-01T12:00:00+02:00'");
  // One microsecond past midnight already counts as a time of day and is left alone.
  EXPECT_EQ(_inclusive_end(DateTime(2020, 5, 1, 0, 0, 0, 1)), DateTime(2020, 5, 1, 0, 0, 0, 1));
  EXPECT_FALSE(_inclusive_end(std::nullopt));
}

// --- frame-array folders ----------------------------------------------------

struct NpyFolder {
  testing::TempDir tmp;
  fs::path dir = tmp / "npy";
  // The metadata as the fixture wrote it. Tests copy it, change the copy and pass that to write(),
  // so this member remains the valid baseline they return to.
  Json meta;
  explicit NpyFolder(const std::string& type = "UInt16") {
    testing::make_fixture({"npy", dir.string(), "--frames", "5", "--size", "4x3", "--bands", "2",
                           "--type", type});
    meta = core::json_loads(testing::read_file(dir / "metadata.json"));
  }
  // Replaces the file on disk and leaves `meta` as it is. A source that is already open keeps what
  // it read in its constructor; a new one has to be built to see the change.
  void write(const Json& m) const {
    std::ofstream(dir / "metadata.json") << core::json_dumps(m, {.indent = 2});
  }
  // The source names its files below the resolved root, so the expected path is resolved as well.
  // Otherwise the messages would differ wherever the temporary folder is reached through a
  // symlink.
  std::string meta_path() const { return (fs::canonical(dir) / "metadata.json").string(); }
};

TEST(NpySeriesSource, ReadsFramesAsTheMetadataDescribes) {
  const NpyFolder f;
  auto src = open_source(f.dir, {.dataset_mode = "npy"});
  EXPECT_EQ(to_string(*src), "NpySeriesSource(T=5, H=3, W=4, C=2, dtype=uint16)");
  EXPECT_EQ(src->files().size(), 5u);
  EXPECT_EQ(src->dates->front(), DateTime(2024, 1, 1, 10, 30));
  EXPECT_EQ(src->band_names, (std::vector<std::string>{"B1", "B2"}));
  EXPECT_FALSE(src->nodata);
  const core::HostArray full = src->read_full(1);
  EXPECT_EQ(full.shape(), (core::HostArray::Shape{3, 4, 2}));
  // No nodata is declared, so the largest uint16 passes as an ordinary number. float32 holds 65535
  // exactly.
  EXPECT_EQ(at(full, 0, 0, 0), 65535.0f);
  const auto npy = core::NpyFile::open(src->files()[1]);
  const auto* stored = reinterpret_cast<const std::uint16_t*>(npy->data().data());
  // NPY frames are stored in the same row, column, band order as the window. The index is 23, the
  // last of 3 * 4 * 2 = 24 elements.
  EXPECT_EQ(at(full, 2, 3, 1), static_cast<float>(stored[(2 * 4 + 3) * 2 + 1]));
  // Sliced like sequences: past the edge clipped, an empty range empty.
  EXPECT_EQ(src->read_window(0, 0, 3 + 10, 0, 4).shape(), (core::HostArray::Shape{3, 4, 2}));
  EXPECT_EQ(src->read_window(0, 2, 2, 0, 4).shape(), (core::HostArray::Shape{0, 4, 2}));
  // Row -1 of 3 is row 2, so [-1, 3) is one row, and [1, 3) is two columns. This window takes the
  // converting path with a nonzero row and column start.
  const core::HostArray tail = src->read_window(0, -1, 3, 1, 3);
  EXPECT_EQ(tail.shape(), (core::HostArray::Shape{1, 2, 2}));
  expect_error<core::IndexError>([&] { src->read_window(5, 0, 1, 0, 1); },
                                 "time index 5 outside [0, 5)");
  expect_error<core::IndexError>([&] { src->read_window(-1, 0, 1, 0, 1); },
                                 "time index -1 outside [0, 5)");

  // A third frame of another type: construction passes, that frame fails.
  const fs::path third = src->files()[2];
  // Overwrites the frame with float32 zeros of the right shape, 3 * 4 * 2 * 4 = 96 bytes, so that
  // the type alone disagrees with the metadata.
  core::NpyWriter w(third, core::NpyDtype::from_name("float32"), {3, 4, 2});
  w.write(std::vector<std::byte>(3 * 4 * 2 * 4));
  // The writer is closed before the folder is opened again, so that the reader meets the finished
  // file.
  w.close();
  NpySeriesSource again(f.dir);
  expect_error<core::ValueError>([&] { again.read_full(2); },
                                 third.string() + ": array shape or dtype does not match metadata");
  // The failure belongs to frame 2 alone; its neighbour still reads from the same source.
  EXPECT_NO_THROW(again.read_full(3));
}

TEST(NpySeriesSource, Float32WindowsAreBitExactViewsOfAPrivateMapping) {
  const NpyFolder f("Float32");
  NpySeriesSource src(f.dir);
  const auto npy = core::NpyFile::open(src.files()[0]);
  // The samples are compared as 32-bit patterns because float comparison would fail on NaN and
  // would not tell 0.0 from -0.0.
  const auto* stored = reinterpret_cast<const std::uint32_t*>(npy->data().data());
  core::HostArray rows = src.read_window(0, 1, 3, 0, 4);
  const auto values = rows.span<float>();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Row 1 begins after one row of 4 columns and 2 bands, hence the offset 4 * 2 = 8.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(values[i]), stored[4 * 2 + i]);
  }
  values[0] = 123.0f;  // a private page: the file keeps its value
  EXPECT_EQ(std::bit_cast<std::uint32_t>(at(src.read_full(0), 1, 0, 0)), stored[8]);
  // One column of four is not a run of whole rows, so this window is copied and not a view. Its
  // element (0, 0, 1) is column 1, band 1 of the file: 1 * 2 + 1 = 3.
  const core::HostArray part = src.read_window(0, 0, 3, 1, 2);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(at(part, 0, 0, 1)), stored[3]);
}

TEST(NpySeriesSource, MetadataAndFrameChecks) {
  const NpyFolder f;
  const std::string mp = f.meta_path();
  const fs::path root = fs::canonical(f.dir);
  // The version may be an integer, a float or a text, as long as it converts to 1.
  for (const Json& version : {Json(1), Json(1.0), Json("1")}) {
    Json m = f.meta;
    m["format_version"] = version;
    f.write(m);
    EXPECT_NO_THROW(NpySeriesSource{f.dir}) << version.dump();
  }
  // These files are copies of a valid frame, so a refusal can only come from where they lie: one
  // level too deep, behind a link that leaves the folder, or in the sibling "npy2". That name
  // begins with "npy", so a comparison of path texts by prefix would let it through.
  fs::create_directories(f.dir / "sub");
  fs::copy_file(f.dir / "frame_20240101.npy", f.dir / "sub" / "x.npy");
  fs::copy_file(f.dir / "frame_20240101.npy", f.tmp / "outside.npy");
  fs::create_symlink(f.tmp / "outside.npy", f.dir / "link.npy");
  fs::create_directories(f.tmp / "npy2");
  fs::copy_file(f.dir / "frame_20240101.npy", f.tmp / "npy2" / "y.npy");

  // `kind` selects the exception type expected in the loop below: "value", "type" or "missing".
  struct Case {
    std::string key;  // "frames.0.<k>" edits the first frame
    Json value;
    std::string kind;
    std::string message;
  };
  // Each case breaks one field of otherwise valid metadata, so the message must come from the
  // check of that field. The file cases expect the resolved path in the message: link.npy is
  // reported as outside.npy, its target.
  const std::vector<Case> cases = {
      {"format", "other", "value", mp + ": unsupported NPY dataset format"},
      {"format_version", 2, "value", mp + ": unsupported format_version"},
      {"layout", "CHW", "value", mp + ": layout must be HWC"},
      {"shape", Json::array({5, 3, 4}), "value", mp + ": shape must be [T, H, W, C]"},
      {"shape", Json::array({5, 3, 4, 2, 1}), "value", mp + ": shape must be [T, H, W, C]"},
      {"shape", Json::object(), "value", mp + ": shape must be [T, H, W, C]"},
      {"shape", Json::array({4, 3, 4, 2}), "value", mp + ": frame count does not match shape[0]"},
      {"nodata", "nan", "value", mp + ": nodata must be a number, null or 'NaN'"},
      {"crs", 4326, "type", mp + ": crs must be a text or null"},
      {"transform", Json::array({1, 2}), "type", mp + ": transform must be null or six numbers"},
      {"band_names", Json::array({1}), "type", mp + ": band_names must be a list of texts"},
      {"frames.0.file", "sub/x.npy", "missing", "invalid or missing NPY frame: " + (root / "sub/x.npy").string()},
      {"frames.0.file", "../npy2/y.npy", "missing",
       "invalid or missing NPY frame: " + (fs::canonical(f.tmp.path()) / "npy2/y.npy").string()},
      {"frames.0.file", "link.npy", "missing",
       "invalid or missing NPY frame: " + (fs::canonical(f.tmp.path()) / "outside.npy").string()},
      {"frames.0.date", "2024-01-01T10:30:00Z", "value",
       mp + ": frame frame_20240101.npy: time zone offsets are not supported: '2024-01-01T10:30:00Z'"},
      {"frames.0.date", "01/02/2024", "value",
       mp + ": frame frame_20240101.npy: bad date '01/02/2024' (Invalid isoformat string: '01/02/2024')"},
      {"frames.0.date", "2024-02-30T10:30:00", "value",
       mp + ": frame frame_20240101.npy: bad date '2024-02-30T10:30:00' (day is out of range for month)"},
      {"frames.0.date", 20240101, "type", mp + ": frame frame_20240101.npy: date must be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    // Starts from the baseline each time, so that one case's damage does not leak into the next.
    Json m = f.meta;
    // rfind with position 0 tests whether the key starts with "frames.0.". That prefix has 9
    // characters, so substr(9) leaves the name of the field.
    if (c.key.rfind("frames.0.", 0) == 0) {
      m["frames"][0][c.key.substr(9)] = c.value;
    } else {
      m[c.key] = c.value;
    }
    f.write(m);
    const auto build = [&] { NpySeriesSource s(f.dir); };
    if (c.kind == "value") expect_error<core::ValueError>(build, c.message);
    if (c.kind == "type") expect_error<core::TypeError>(build, c.message);
    if (c.kind == "missing") expect_error<core::FileNotFoundError>(build, c.message);
  }
  Json m = f.meta;
  m["frames"][0]["file"] = (root / "frame_20240101.npy").string();  // absolute, inside root
  m["nodata"] = "NaN";
  f.write(m);
  NpySeriesSource absolute(f.dir);
  EXPECT_TRUE(std::isnan(*absolute.nodata));

  m = f.meta;
  // With T = 0 and an empty list the count check agrees, so the source gets as far as the separate
  // "no frames" error.
  m["shape"][0] = 0;
  m["frames"] = Json::array();
  f.write(m);
  expect_error<core::IndexError>([&] { NpySeriesSource s(f.dir); }, mp + ": no frames");
  f.write(Json::array());
  expect_error<core::TypeError>([&] { NpySeriesSource s(f.dir); }, mp + ": metadata must be a JSON object");
  // A truncated file names itself and what the parser found.
  const std::string whole = core::json_dumps(f.meta);
  // Half of the text is cut in the middle of the object. Only the start of the message is
  // compared, because the rest is the parser's wording.
  std::ofstream(f.dir / "metadata.json", std::ios::binary) << whole.substr(0, whole.size() / 2);
  try {
    NpySeriesSource s(f.dir);
    ADD_FAILURE() << "a truncated metadata.json was read";
  } catch (const core::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(mp + ": not readable as JSON (")) << e.what();
  }
  fs::remove(f.dir / "metadata.json");
  expect_error<core::FileNotFoundError>([&] { NpySeriesSource s(f.dir); },
                                        "NPY dataset metadata not found: " + mp);

  // Column-major first frame; then one byte short.
  f.write(f.meta);
  const fs::path first = f.dir / "frame_20240101.npy";
  std::string bytes = testing::read_file(first);
  const std::size_t at_order = bytes.find("False");
  // "True " is padded to the five characters of "False", so the header keeps its length and the
  // data its offset. Only the declared order changes.
  bytes.replace(at_order, 5, "True ");
  std::ofstream(first, std::ios::binary) << bytes;
  expect_error<core::ValueError>([&] { NpySeriesSource s(f.dir); },
                                 (root / "frame_20240101.npy").string() +
                                     ": column-major NPY frames are not supported");
  bytes.replace(at_order, 5, "False");
  // The order is put right again first, so that the missing last byte is the one thing wrong. The
  // constructor meets both faults because it opens the first frame.
  std::ofstream(first, std::ios::binary) << bytes.substr(0, bytes.size() - 1);
  expect_error<core::ValueError>([&] { NpySeriesSource s(f.dir); },
                                 (root / "frame_20240101.npy").string() + ": truncated NPY file");
}

// --- multi-variable year files ------------------------------------------------

Json two_variables(double lai_scale = 1.0, double fpar_scale = 1.0) {
  // The second variable has no "name", so the tests also cover an entry without that key.
  return Json{{"variables", Json::array({Json{{"subdir", "LAI"}, {"scale", lai_scale}, {"name", "LAI"}},
                                         Json{{"subdir", "FPAR"}, {"scale", fpar_scale}}})}};
}

TEST(DualVarMultibandSource, YearsFramesAndDates) {
  const testing::TempDir tmp;
  // Each variable has its own list of years, and the two share only 2019 and 2020. Those two
  // become the frames.
  testing::make_fixture({"year-files", tmp.path().string(), "--size", "4x3", "--bands-per-file", "73",
                         "--years", "2018,2019,2020", "--years", "2019,2020,2021"});
  // Defaults: one band per file, five days apart, every frame on 1 January.
  DualVarMultibandSource plain(tmp.path(), two_variables());
  EXPECT_EQ(to_string(plain), "DualVarMultibandSource(T=2, H=3, W=4, C=2, dtype=uint8)");
  EXPECT_EQ(plain.years(), (std::vector<int>{2019, 2020}));
  EXPECT_EQ(plain.dates, (std::vector<DateTime>{DateTime(2019, 1, 1), DateTime(2020, 1, 1)}));
  EXPECT_EQ(plain.year_files()[0].size(), 3u);  // 2018 stays, never read
  EXPECT_EQ(plain.scales, (std::vector<double>{1.0, 1.0}));

  Json layout = two_variables();
  layout["bands_per_file"] = 73;
  // step_days is given as a text on purpose: a number in quotes is accepted.
  layout["step_days"] = "5";
  auto src = open_source(tmp.path(), {.dataset_mode = "dual_var_multiband", .layout = layout});
  // Two shared years of 73 bands each make 146 frames.
  EXPECT_EQ(src->T, 146);
  // Frame 72 is 72 * 5 = 360 days after 1 January, which is 27 December. Frame 73 starts again on
  // 1 January of the next year, and in the leap year 2020 the same 360 days end on 26 December.
  EXPECT_EQ((*src->dates)[72], DateTime(2019, 12, 27));
  EXPECT_EQ((*src->dates)[73], DateTime(2020, 1, 1));
  EXPECT_EQ((*src->dates)[145], DateTime(2020, 12, 26));
  const core::HostArray last = src->read_full(145);
  EXPECT_EQ(last.shape(), (core::HostArray::Shape{3, 4, 2}));
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      // Frame 145 is band index 145 - 73 = 72 of the 2020 files. Each variable fills one band of
      // the window, in the order of the layout.
      EXPECT_EQ(at(last, r, c, 0), direct(tmp / "LAI" / "LAI_2020.tif", r, c, 72));
      EXPECT_EQ(at(last, r, c, 1), direct(tmp / "FPAR" / "FPAR_2020.tif", r, c, 72));
    }
  }
  expect_error<core::IndexError>([&] { src->read_full(146); }, "time index 146 outside [0, 146)");

  // A later year file with fewer bands than the layout needs names itself.
  const testing::TempDir short_tree;
  testing::make_fixture({"year-files", short_tree.path().string(), "--size", "4x3",
                         "--bands-per-file", "3", "--years", "2019,2020"});
  const testing::TempDir two_bands;
  testing::make_fixture({"year-files", two_bands.path().string(), "--size", "4x3",
                         "--bands-per-file", "2", "--years", "2020"});
  // Puts a 2-band file in place of the 3-band LAI file of 2020. The 2019 files still have 3 bands,
  // so construction succeeds.
  fs::copy_file(two_bands / "LAI" / "LAI_2020.tif", short_tree / "LAI" / "LAI_2020.tif",
                fs::copy_options::overwrite_existing);
  Json three = two_variables();
  three["bands_per_file"] = 3;
  DualVarMultibandSource short_src(short_tree.path(), three);
  // Frame 4 is in the second year, band index 4 - 3 = 1, which the short file still has. Frame 5
  // needs the third band and fails at the read.
  EXPECT_NO_THROW(short_src.read_full(4));
  expect_error<core::ValueError>([&] { short_src.read_full(5); },
                                 (short_tree / "LAI" / "LAI_2020.tif").string() +
                                     ": frame 5 needs band 3, but the file has 2 bands (3 per year "
                                     "file expected)");

  // One band more than the files hold is refused at construction. The file named is that of 2019,
  // the first shared year, not the unused 2018.
  layout["bands_per_file"] = 74;
  expect_error<core::ValueError>([&] { DualVarMultibandSource s(tmp.path(), layout); },
                                 "bands_per_file exceeds the bands of " + (tmp / "LAI" / "LAI_2019.tif").string());
  layout["bands_per_file"] = 0;
  expect_error<core::ValueError>([&] { DualVarMultibandSource s(tmp.path(), layout); },
                                 "bands_per_file must be >= 1");
  layout["bands_per_file"] = 1;
  layout["step_days"] = 0;
  expect_error<core::ValueError>([&] { DualVarMultibandSource s(tmp.path(), layout); },
                                 "step_days must be >= 1");
  // An empty list, a text in place of a list, and a list whose entry is not a dict all give the
  // same error.
  for (const Json& variables : {Json::array(), Json("LAI"), Json::array({"LAI"})}) {
    expect_error<core::TypeError>([&] { DualVarMultibandSource s(tmp.path(), Json{{"variables", variables}}); },
                                  "variables must be a non-empty list of dicts");
  }
  expect_error<core::KeyError>(
      [&] { DualVarMultibandSource s(tmp.path(), Json{{"variables", Json::array({Json{{"scale", 1}}})}}); },
      "'subdir'");
  expect_error<core::FileNotFoundError>(
      [&] { DualVarMultibandSource s(tmp.path(), Json{{"variables", Json::array({Json{{"subdir", "NONE"}}})}}); },
      "no dated .tif under " + (tmp / "NONE" / "*.tif").string());
}

TEST(DualVarMultibandSource, ScalesAndEachFilesOwnNodata) {
  const testing::TempDir tmp;
  // LAI declares 255; FPAR declares none, so its stored 255s pass through.
  testing::make_fixture({"year-files", tmp.path().string(), "--size", "6x6", "--bands-per-file", "2",
                         "--years", "2019", "--nodata", "255", "--nodata", "none", "--marker", "250"});
  // A differently dated file, .tiff and .TIF files and a dot-name are no year files.
  for (const char* name : {"LAI_2019.tiff", "LAI_2019.TIF", ".LAI_2030.tif"}) {
    fs::copy_file(tmp / "LAI" / "LAI_2019.tif", tmp / "LAI" / name);
  }
  // The two scales differ, so swapping the variables or applying one scale to both would show in
  // the values below.
  Json layout = two_variables(0.004, 0.5);
  layout["bands_per_file"] = 2;
  DualVarMultibandSource src(tmp.path(), layout);
  EXPECT_EQ(src.years(), std::vector<int>{2019});
  EXPECT_EQ(src.nodata, 255.0);
  const core::HostArray w = src.read_window(0, 0, 6, 0, 6);  // band 1: patch at (0, 0)
  EXPECT_EQ(at(w, 0, 5, 0), 1.0f);              // 250 x float32(0.004)
  EXPECT_TRUE(std::isnan(at(w, 0, 0, 0)));      // LAI's nodata patch
  EXPECT_EQ(at(w, 0, 0, 1), 0.0f);              // FPAR's patch holds 0, declares none
  // The direct read is unscaled, so the test multiplies by FPAR's own 0.5.
  EXPECT_EQ(at(w, 3, 3, 1),
            direct(tmp / "FPAR" / "FPAR_2019.tif", 3, 3, 0) * 0.5f);
  // Frame 1 reads band 2, whose patch has moved.
  EXPECT_TRUE(std::isnan(at(src.read_window(1, 0, 6, 0, 6), 2, 3, 0)));
  EXPECT_EQ(src.read_window(0, 0, 1, 0, 1).shape(), (core::HostArray::Shape{1, 1, 2}));

  // The folder exists and its files are valid rasters, but neither name ends in ".tif", so the
  // source finds nothing. The match on the suffix is case-sensitive.
  const testing::TempDir odd;
  fs::create_directories(odd / "LAI");
  for (const char* name : {"LAI_2019.tiff", "LAI_2019.TIF"}) {
    fs::copy_file(tmp / "LAI" / "LAI_2019.tif", odd / "LAI" / name);
  }
  expect_error<core::FileNotFoundError>(
      [&] { DualVarMultibandSource s(odd.path(), two_variables()); },
      "no dated .tif under " + (odd / "LAI" / "*.tif").string());
}

TEST(DualVarMultibandSource, YearFromName) {
  // A year counts when it starts the file name or follows an underscore and is not part of a
  // longer run of digits. Of 1999 and 2004 the last wins, while in "a_2019.2020.tif" the 2020
  // follows a dot and does not count. Folder names are ignored, as in "/d/2021_x/LAI.tif".
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"LAI_2019_tile.tif", 2019}, {"2003.tif", 2003},        {"x_1999_2004.tif", 2004},
      {"a_2019.2020.tif", 2019},   {"LAI-2019.tif", std::nullopt}, {"data_20190101.tif", std::nullopt},
      {"A2019001.tif", std::nullopt}, {"/d/2021_x/LAI.tif", std::nullopt}, {"/d/x/LAI_2021.tif", 2021},
  };
  for (const auto& [name, year] : cases) EXPECT_EQ(detail::_year_from_name(name), year) << name;
}

TEST(SourceToProbe, FillsFromAttributesAlone) {
  DataSource s;
  // With T = 0 and no dates the probe still gets one placeholder date, 1 January 2025. With T = 3
  // it gets that date three times.
  const ProbeResult zero = source_to_probe(s, "rel/input");
  EXPECT_EQ(zero.input_folder, fs::path("rel/input"));
  EXPECT_EQ(zero.input_files, std::vector<fs::path>{"rel/input"});
  EXPECT_EQ(zero.dates, std::vector<DateTime>{DateTime(2025, 1, 1)});
  s.T = 3;
  s.H = 2;
  s.W = 5;
  s.C = 4;
  s.nodata = 0.0;
  s.transform = std::array<double, 6>{1, 0, 0, 0, -1, 0};
  s.crs = "EPSG:32633";
  const ProbeResult three = source_to_probe(s, "in");
  EXPECT_EQ(three.dates, std::vector<DateTime>(3, DateTime(2025, 1, 1)));
  EXPECT_EQ(three.n_bands, 4);
  EXPECT_EQ(three.crs, "EPSG:32633");
  // The source has a nodata value and a transform, yet has_nodata, the bounds and the total size
  // keep their defaults: the conversion does not work them out.
  EXPECT_FALSE(three.has_nodata);
  EXPECT_FALSE(three.bounds);
  EXPECT_EQ(three.file_size_total, 0);

  const std::vector<fs::path> files{"/a/1.tif", "/a/2.tif"};
  // The dates are out of order on purpose: they must reach the probe in the order given, still
  // matching the files. The paths need not exist, since neither the source nor the probe opens
  // them.
  const std::vector<DateTime> dates{DateTime(2020, 1, 2), DateTime(2020, 1, 1)};
  FolderSeriesSource folder(files, dates, 2, 3, 1, "uint16", std::nullopt, std::nullopt);
  const ProbeResult p = source_to_probe(folder, "/a");
  EXPECT_EQ(p.input_files, files);
  EXPECT_EQ(p.dates, dates);
  EXPECT_EQ(p.dtype, "uint16");
}

// Rewrites the geotransform of `tif` in place (GDAL's order: c, a, b, f, d,
// e), as another program may have written it.
void set_geotransform(const fs::path& tif, std::array<double, 6> gt) {
  // Must be in place before GDALOpen, so that its message can be reported if opening fails.
  core::GdalErrorScope errors;
  GDALDatasetH ds = GDALOpen(tif.c_str(), GA_Update);
  // ASSERT_NE returns from this helper only; the calling test goes on.
  ASSERT_NE(ds, nullptr) << errors.last_message();
  EXPECT_EQ(GDALSetGeoTransform(ds, gt.data()), CE_None) << errors.last_message();
  // Closing writes the new geotransform to disk. The readers under test open the file themselves,
  // so it has to be closed before they run.
  GDALClose(ds);
}

// A GeoTIFF whose geotransform holds NaN or an infinity is refused when it
// is read, naming the file, by every loader and source that reads one:
// before anything is read where the loader opens the file first, when its
// frames are read otherwise. The library's dated-folder loader reads each
// frame's file on its own: a later file it cannot open is named and its
// frame is left empty, as for any unreadable file.
TEST(Inputs, NonFiniteGeotransformsAreRefusedNamingTheFile) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const testing::TempDir tmp;
  const fs::path dated = tmp / "dated", single = tmp / "single.tif", years = tmp / "years",
                 granules = tmp / "granules", higlass = tmp / "higlass", pair = tmp / "pair";
  const std::vector<std::string> small{"--size", "5x4", "--type", "Float32", "--no-patch"};
  // Appends the shared small size and type. `args` is taken by value so that it can be extended.
  const auto fixture = [&](std::vector<std::string> args) {
    args.insert(args.end(), small.begin(), small.end());
    testing::make_fixture(args);
  };
  // Lists the folder at each call because it does not exist until the first case has written it.
  // Sorting makes index i the i-th frame by name.
  const auto dated_file = [&](int i) {
    std::vector<fs::path> files(fs::directory_iterator(dated), fs::directory_iterator{});
    std::sort(files.begin(), files.end());
    return files.at(static_cast<std::size_t>(i));
  };
  const fs::path granule_b02 =
      granules / "HLS.L30.T33UUP.2024032T101500.v2.0" / "HLS.L30.T33UUP.2024032T101500.v2.0.B02.tif";
  const fs::path higlass_2019 = higlass / "HiGLASS_LAI_n042e117_2019_v1.tif";
  const fs::path pair_lai_2019 = pair / "LAI" / "n042e117" / "HiGLASS_LAI_n042e117_2019_v1.tif";
  const ZORVDatasetLoader loader(core::DType::f32);
  // `make` runs first and returns the file to spoil, and `read` is the call that must refuse it.
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // writes the input, returns the file to spoil
    int term;                        // index in GDAL's order
    double value;
    std::function<void()> read;
  };
  // The order of the cases matters: some write a fixture, and later ones reuse it, such as the
  // probe of the dated folder and the bands of the single file. Between them the cases spoil each
  // of the six terms, with NaN and both infinities. Where the expected path is canonical, the
  // reader under test reports resolved paths.
  const std::vector<Case> cases{
      {"dated folder, a later file", [&] {
         fixture({"dated", dated.string(), "--frames", "3"});
         return fs::canonical(dated_file(2));
       }, 1, kNan, [&] { open_source(dated); }},
      {"probe of a dated folder", [&] { return fs::canonical(dated_file(0)); }, 0, kInf,
       [&] { probe(dated); }},
      {"single file", [&] {
         fixture({"single", single.string(), "--bands", "3"});
         return single;
       }, 3, -kInf, [&] { open_source(single); }},
      {"bands as frames", [&] { return single; }, 2, kNan,
       [&] { open_source(single, {.bands_as_time = true}); }},
      {"year files", [&] {
         fixture({"year-files", years.string(), "--years", "2019,2020"});
         return years / "LAI" / "LAI_2019.tif";
       }, 5, kNan, [&] { open_source(years, {.dataset_mode = "dual_var_multiband", .layout = two_variables()}); }},
      {"a later year file, when read", [&] { return years / "FPAR" / "FPAR_2020.tif"; }, 4, kInf, [&] {
         open_source(years, {.dataset_mode = "dual_var_multiband", .layout = two_variables()})->read_full(1);
       }},
      {"granule folder", [&] {
         testing::make_fixture({"granules", granules.string(), "--l30", "1", "--s30", "0"});
         return granule_b02;
       }, 1, kInf, [&] { open_source(granules, {.dataset_mode = "twinsat"}); }},
      {"in-memory dated folder", [&] { return dated_file(0); }, 5, -kInf, [&] { loader.load_folder(dated); }},
      {"in-memory HiGLASS year files", [&] {
         fixture({"higlass", higlass.string(), "--years", "2019,2020", "--bands", "2"});
         return higlass_2019;
       }, 3, kNan, [&] { loader.load_folder_HiGLASS(higlass); }},
      {"in-memory LAI/FPAR pairs", [&] {
         fixture({"lai-fpar", pair.string(), "--years", "2019,2020", "--lai-bands", "2", "--fpar-bands", "2"});
         return pair_lai_2019;
       }, 0, -kInf, [&] { loader.load_folder_HiGLASS_LAI_FPAR(pair, "n042e117"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path spoiled = c.make();
    std::array<double, 6> gt{10.0, 0.1, 0.0, 50.0, 0.0, -0.1};
    // Kept to repair the file after the case, since a later case may read the same input and
    // should meet only its own damage.
    const std::array<double, 6> good = gt;
    gt[static_cast<std::size_t>(c.term)] = c.value;
    set_geotransform(spoiled, gt);
    try {
      // Hides what the loaders print. The capture ends with the try block, whether the read throws
      // or not.
      testing::CaptureStream out(std::cout);
      c.read();
      ADD_FAILURE() << "read without an error";
    } catch (const core::ValueError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(spoiled.string() + ": the geotransform [")) << what;
      EXPECT_TRUE(what.ends_with("] gives no finite grid; every term of a geotransform must be finite")) << what;
      // The message must also show the offending value as float_repr writes it, so that the bad
      // term can be found.
      EXPECT_NE(what.find(core::float_repr(c.value)), std::string::npos) << what;
    }
    // The expectations above do not stop the test, so the repair also runs after a failed one.
    set_geotransform(spoiled, good);
  }

  // A later file of the in-memory dated folder: named, its frame NaN.
  const fs::path later = dated_file(1);
  // Term 4 is now NaN in the middle file only. The first file keeps a finite grid, so the loader
  // can set up the cube from it before it meets this one.
  set_geotransform(later, {10.0, 0.1, 0.0, 50.0, kNan, -0.1});
  testing::CaptureStream out(std::cout);
  const LoadedCube cube = loader.load_folder(dated);
  EXPECT_NE(out.str().find("[Critical] Could not open file: " + later.string() + " (" + later.string() +
                           ": the geotransform [10.0, 0.1, 0.0, 50.0, nan, -0.1] gives no finite grid"),
            std::string::npos)
      << out.str();
  // A frame has 5 * 4 = 20 values, so frame 1 takes the values 20 to 39.
  const auto frame = cube.volume.span<float>().subspan(20, 20);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float v) { return std::isnan(v); }));
  // The finite grid gives these bounds: x runs from 10 to 10 + 5 * 0.1 = 10.5 and y from 50 - 4 *
  // 0.1 = 49.6 to 50. The spoiled file does not affect them.
  EXPECT_EQ(cube.meta_info["bounds"], Json::array({10.0, 49.6, 10.5, 50.0}));
}

}  // namespace
}  // namespace zorvkit::encoder
