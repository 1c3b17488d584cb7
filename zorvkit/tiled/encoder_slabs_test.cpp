/*
 * Tests the reading of a source window into a slab: the mask, the stored values, the sample type,
 * the records of samples that do not fit, and the errors. Most tests feed small in-memory frames
 * through a scripted source, which also counts reads and can be told to fail. Others write GeoTIFF
 * fixtures to a temporary folder and read them back through the real sources. The table-driven
 * tests run each case under its own trace name and compare exactly, since the expected values are
 * given as the slab type rounds them.
 */
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/nodata_edges.hpp"
#include "testing/scripted_source.hpp"
#include "testing/stored_samples.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/frame_arrays.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

using testing::ScriptedSource;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One frame of `pixels` pixels, each a row of C band values.
ScriptedSource one_frame(const std::vector<std::vector<float>>& pixels) {
  // Gives a frame of one row with a column per pixel, so a pixel's index is its column in the
  // reports. The list must not be empty and its rows must have equal length, as the first one sets
  // the band count.
  std::vector<float> values;
  for (const auto& p : pixels) values.insert(values.end(), p.begin(), p.end());
  std::vector<core::HostArray> frames;
  frames.push_back(core::HostArray::from_vector<float>({1, pixels.size(), pixels.front().size()},
                                                       std::move(values)));
  return ScriptedSource(std::move(frames));
}

// Lets one list of expected values serve both slab types. Widening a half is exact, so comparing
// the result for equality loses nothing.
std::vector<float> as_floats(const core::HostArray& vol) {
  if (vol.dtype() == core::DType::f32) {
    const auto s = vol.span<const float>();
    return {s.begin(), s.end()};
  }
  std::vector<float> out;
  for (const auto h : vol.span<const core::Half>()) out.push_back(core::half_bits_to_float(h.bits));
  return out;
}

std::vector<std::uint8_t> mask_of(const core::HostArray& mask) {
  const auto s = mask.span<const std::uint8_t>();
  return {s.begin(), s.end()};
}

// Rounds an expected value the way a half slab does: 0.01 has no exact half, so comparing with
// 0.01f itself would fail.
float half(float v) { return core::half_bits_to_float(core::float_to_half_bits(v)); }

// One pixel row with the source's settings, and the mask and values wanted. The values list covers
// masked pixels too, so it also fixes what is left under the mask.
struct Case {
  const char* name;
  std::vector<std::vector<float>> pixels;
  std::optional<double> nodata;
  bool keep_channel_nan;
  std::optional<std::vector<double>> scale;
  std::optional<std::vector<double>> range;
  std::vector<std::uint8_t> mask;
  std::vector<float> values;  // NaN compares by "is NaN"
};

TEST(ReadChunkVolume, NodataScaleRangeAndHalfRules) {
  // A nodata pixel is masked but not cleared: its samples are scaled like the others, so about
  // -0.9999, rounded to half, remains in the slab.
  const float scaled = half(-9999.0f * 0.0001f);
  // In the range case, 1.5 lies above the bound 1 and becomes NaN, which masks the pixel and is
  // stored as 0, while 0.25 beside it survives. With per-band gaps kept, the same pixel stays
  // valid with a NaN in its first band, and only the pixel whose two bands are both out of range
  // is masked.
  const Case cases[] = {
      {"nodata 0", {{0, 0, 0, 0}, {0, 5, 0, 0}}, 0.0, false, {}, {}, {1, 0},
       {0, 0, 0, 0, 0, 5, 0, 0}},
      {"nodata -9999 keeps scaled values", {{-9999, -9999}, {100, 200}}, -9999.0, false,
       std::vector<double>{0.0001}, {}, {1, 0}, {scaled, scaled, half(0.01f), half(0.02f)}},
      {"range bounds inclusive, one band out", {{1.0f, 0.5f}, {1.5f, 0.25f}}, {}, false, {},
       std::vector<double>{0, 1}, {0, 1}, {1.0f, 0.5f, 0.0f, 0.25f}},
      {"range with keep_channel_nan", {{1.0f, 0.5f}, {1.5f, 0.25f}, {-1, 2}}, {}, true, {},
       std::vector<double>{0, 1}, {0, 0, 1}, {1.0f, 0.5f, kNaN, 0.25f, kNaN, kNaN}},
      {"NaN nodata flags only NaN pixels", {{kNaN, 1}, {2, 3}}, kNaN, false, {}, {}, {1, 0},
       {0, 1, 2, 3}},
      {"beyond half saturates", {{70000, -70000}}, {}, false, {}, {}, {0}, {65504, -65504}},
      {"beyond half kept infinite with keep_channel_nan", {{70000, 1}}, {}, true, {}, {}, {0},
       {kInf, 1}},
      {"per-band scale", {{2, 2, 2}}, {}, false, std::vector<double>{1, 10, 100}, {}, {0},
       {2, 20, 200}},
      {"one band", {{0}, {kNaN}, {7}}, 0.0, false, {}, {}, {1, 1, 0}, {0, 0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = one_frame(c.pixels);
    src.nodata = c.nodata;
    src.keep_channel_nan = c.keep_channel_nan;
    // Leaves the sample type and widening at their defaults. The cases with 70000 depend on that:
    // the slab stays half and the value is clamped or left infinite, not widened.
    const auto slab =
        _read_chunk_volume(src, 0, 1, 0, 1, 0, src.W, c.scale, c.range);
    EXPECT_EQ(slab.vol.dtype(), core::DType::f16);
    EXPECT_EQ(mask_of(slab.mask), c.mask);
    const auto got = as_floats(slab.vol);
    ASSERT_EQ(got.size(), c.values.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      // NaN is unequal to itself, so an expected NaN needs its own check.
      if (std::isnan(c.values[k])) {
        EXPECT_TRUE(std::isnan(got[k])) << k;
      } else {
        EXPECT_EQ(got[k], c.values[k]) << k;
      }
    }
  }
}

// A half slab whose valid values half precision cannot hold to its own
// precision is read at single precision, its earlier frames widened
// exactly: otherwise a band near 1e-10 trains on zeros and one near 1e6 on
// 65504, while the run's figures, measured against the slab, show no error.
TEST(ReadChunkVolume, AHalfSlabWidensWhereHalfCannotHoldAValidValue) {
  // Values run through the frames in order, so a case with two frames also shows what became of
  // the first when the second caused widening.
  struct WidenCase {
    const char* name;
    std::vector<std::vector<float>> frames;  // per frame, the pixels' one band
    std::optional<double> nodata;
    std::optional<std::vector<double>> range;
    bool widen;
    core::DType want;
    std::vector<float> values;
  };
  // Far below 2^-24 (about 6e-8), so half precision would store it as 0.
  const float tiny = 1e-10f;
  // In the first case frame 0 is stored as halves, then 1e-10 in frame 1 turns the slab to
  // float32; 0.5 and 0.25 are exact halves and come through unchanged. The nodata and valid-range
  // cases hold values just as small, but these are masked or already NaN when the check runs, so
  // the slab stays half.
  const WidenCase cases[] = {
      {"a small value in a later frame", {{0.5f, 0.25f}, {tiny, 0.5f}}, {}, {}, true, core::DType::f32,
       {0.5f, 0.25f, tiny, 0.5f}},
      {"a subnormal half", {{3e-6f, 1}}, {}, {}, true, core::DType::f32, {3e-6f, 1}},
      {"beyond half", {{70000, 1}}, {}, {}, true, core::DType::f32, {70000, 1}},
      // Magnitudes count, so negative values widen alike.
      {"beyond half below 0", {{1, -70000}}, {}, {}, true, core::DType::f32, {1, -70000}},
      {"a negative subnormal half", {{-3e-6f, 1}}, {}, {}, true, core::DType::f32, {-3e-6f, 1}},
      {"half's own edges stay half", {{0, 0x1p-14f, -65504}}, {}, {}, true, core::DType::f16,
       {0, 0x1p-14f, -65504}},
      {"a nodata pixel does not count", {{-1e-12f, 0.5f}}, -1e-12, {}, true, core::DType::f16,
       {half(-1e-12f), 0.5f}},
      {"nor a value out of the valid range", {{tiny, 0.5f}}, {}, std::vector<double>{0.1, 1}, true,
       core::DType::f16, {0, 0.5f}},
      {"an infinity stays half, held as its largest", {{kInf, 1}}, {}, {}, true, core::DType::f16,
       {65504, 1}},
      {"without widening", {{tiny, 70000}}, {}, {}, false, core::DType::f16, {0, 65504}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::HostArray> frames;
    for (const auto& f : c.frames) {
      // The shape is one row, a column per value and one band.
      frames.push_back(core::HostArray::from_vector<float>({1, f.size(), 1}, std::vector<float>(f)));
    }
    ScriptedSource src(std::move(frames));
    src.nodata = c.nodata;
    const auto slab = _read_chunk_volume(src, 0, src.T, 0, 1, 0, src.W, std::nullopt, c.range,
                                         std::nullopt, core::DType::f16, {}, c.widen);
    EXPECT_EQ(slab.vol.dtype(), c.want);
    // Whole vectors can be compared because no case here expects a NaN.
    EXPECT_EQ(as_floats(slab.vol), c.values);
  }
}

// The samples a slab cannot hold as read (at its type's largest finite
// magnitude, or left infinite) are reported per band at valid pixels only,
// the first one with the band's count, beside each band's largest sample.
TEST(ReadChunkVolume, ReportsTheSamplesItCannotHold) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // Frame and row are missing because the sources here have one of each; the check below expects 0
  // for both.
  struct Escape {
    std::int64_t band, col;
    float raw, stored;
    std::int64_t count;
  };
  // Both lists are in band order and skip bands with nothing to report.
  struct EscapeCase {
    const char* name;
    std::vector<std::vector<float>> pixels;
    core::DType dtype;
    bool keep_channel_nan;
    std::vector<Escape> escapes;
    std::vector<Escape> extremes;
  };
  // In the float32 case band 1 holds an infinity in column 0 and a negative one in column 1. Both
  // count as escapes, giving 2, but the extreme stays at column 0 because an equal magnitude does
  // not replace it. In the last case band 1 has no extreme at all, as its one sample is NaN.
  const EscapeCase cases[] = {
      {"beyond half", {{70000, 1}, {2, 3}}, core::DType::f16, false, {{0, 0, 70000, 65504, 1}},
       {{0, 0, 70000, 65504, 1}, {1, 1, 3, 3, 1}}},
      {"infinities at float32", {{3, kInf}, {1, -kInf}}, core::DType::f32, false, {{1, 0, kInf, kMax, 2}},
       {{0, 0, 3, 3, 1}, {1, 0, kInf, kMax, 1}}},
      {"a nodata pixel hides its infinity", {{kInf, kNaN}, {1, 2}}, core::DType::f16, false, {},
       {{0, 1, 1, 1, 1}, {1, 1, 2, 2, 1}}},
      {"kept infinite with per-band gaps", {{kInf, kNaN}}, core::DType::f16, true, {{0, 0, kInf, kInf, 1}},
       {{0, 0, kInf, kInf, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = one_frame(c.pixels);
    src.keep_channel_nan = c.keep_channel_nan;
    const auto slab = _read_chunk_volume(src, 0, 1, 0, 1, 0, src.W, std::nullopt, std::nullopt,
                                         std::nullopt, c.dtype);
    // A failed size assertion leaves only this lambda, so the other list is still checked, and the
    // indexing below never runs past the shorter list.
    const auto check = [](const std::vector<SampleEscape>& got, const std::vector<Escape>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].band, want[i].band) << i;
        EXPECT_EQ(got[i].t, 0) << i;
        EXPECT_EQ(got[i].row, 0) << i;
        EXPECT_EQ(got[i].col, want[i].col) << i;
        EXPECT_EQ(got[i].raw, want[i].raw) << i;
        EXPECT_EQ(got[i].stored, want[i].stored) << i;
        EXPECT_EQ(got[i].count, want[i].count) << i;
      }
    };
    check(slab.escapes, c.escapes);
    check(slab.extremes, c.extremes);
  }
  // Three samples in total, so the text names one and adds "2 more".
  SampleEscape e{.band = 0, .t = 2, .row = 5, .col = 7, .raw = kInf, .stored = kMax,
                 .file = std::filesystem::path("/in/a.tif"), .count = 3};
  EXPECT_EQ(escape_text(e), "an infinity (held as 3.40282e+38) in /in/a.tif (frame 2, row 5, column 7) and 2 "
                            "more in the band");
  // With raw equal to stored, no file and a count of 1, each optional part of the text drops out.
  e.raw = e.stored = 3e38f;
  e.file.reset();
  e.count = 1;
  EXPECT_EQ(escape_text(e), "a sample of 3e+38 (frame 2, row 5, column 7)");
}

// A GeoTIFF folder's declared nodata masks its own samples and nothing
// beside them, at the edges of 8-byte integers and float64 too. A float64
// that float32 cannot hold is named where it lies as an infinity is: the
// neighbour of a -DBL_MAX nodata (held as -FLT_MAX, apart from the nodata's
// -inf), or any sample beyond float32's range (held as an infinity).
TEST(ReadChunkVolume, GeoTiffNodataMasksItsOwnSamplesAlone) {
  for (const testing::NodataEdge& edge : testing::nodata_edges()) {
    SCOPED_TRACE(edge.name);
    const testing::TempDir tmp;
    testing::write_nodata_edge(edge, tmp / "edge");
    const auto src = encoder::open_source(tmp / "edge");
    // Read at float32 so that half precision's much smaller range cannot add escapes of its own.
    const auto slab = _read_chunk_volume(*src, 0, 1, 0, 1, 0, src->W, std::nullopt, std::nullopt, std::nullopt,
                                         core::DType::f32);
    // The fixture's first pixel holds the nodata value and the ones beside it follow. A neighbour
    // that became equal to the nodata in float32 would show up as a second 1.
    std::vector<std::uint8_t> want(edge.beside.size() + 1, 0);
    want[0] = 1;
    EXPECT_EQ(mask_of(slab.mask), want);
    // Here the nodata value itself is masked and so not reported. The neighbours in columns 1 and
    // 2 are, which gives one record at column 1 with a count of 2.
    if (edge.name == "float64 -DBL_MAX") {
      ASSERT_EQ(slab.escapes.size(), 1u);
      EXPECT_EQ(escape_text(slab.escapes[0]),
                "a sample of -3.40282e+38 in " + src->files()[0].string() + " (frame 0, row 0, column 1) and 1 more "
                "in the band");
    }
  }
  const testing::TempDir tmp;
  // A row of two pixels with -1e300 placed at column 1. That is finite in the file but beyond
  // float32, and it differs from the nodata -9999, so it must be reported and not masked.
  testing::make_fixture({"dated", (tmp / "far").string(), "--frames", "1", "--size", "2x1", "--type", "Float64",
                         "--nodata", "-9999", "--no-patch", "--sample-at", "0,0,1,0", "--sample", "-1e300"});
  const auto src = encoder::open_source(tmp / "far");
  const auto slab = _read_chunk_volume(*src, 0, 1, 0, 1, 0, 2, std::nullopt, std::nullopt, std::nullopt,
                                       core::DType::f32);
  EXPECT_EQ(mask_of(slab.mask), (std::vector<std::uint8_t>{0, 0}));
  ASSERT_EQ(slab.escapes.size(), 1u);
  const std::string file = src->files()[0].string();
  // The text says infinity, not -1e300, because the raw value is recorded after conversion to
  // float32. The slab then holds the largest negative float in its place.
  EXPECT_EQ(escape_text(slab.escapes[0]), "a negative infinity (held as -3.40282e+38) in " + file +
                                              " (frame 0, row 0, column 1)");
  // The same file read alone, as one image or as a band stack, names
  // itself as the frame's file.
  for (const bool bands_as_time : {false, true}) {
    SCOPED_TRACE(bands_as_time ? "band stack" : "single image");
    const auto one = encoder::open_source(file, {.bands_as_time = bands_as_time});
    // The file has one band, so as a band stack it is still one frame, and the same window and the
    // same place apply to both ways of opening it.
    const auto held = _read_chunk_volume(*one, 0, 1, 0, 1, 0, 2, std::nullopt, std::nullopt, std::nullopt,
                                         core::DType::f32);
    ASSERT_EQ(held.escapes.size(), 1u);
    EXPECT_EQ(escape_text(held.escapes[0]),
              "a negative infinity (held as -3.40282e+38) in " + file + " (frame 0, row 0, column 1)");
  }
}

// Signed-byte GeoTIFFs (GDAL 3.6 writes them as Byte bands flagged
// PIXELTYPE=SIGNEDBYTE) read as int8 through every layout that reads them:
// read as bytes, -1 would train as 255 and no sample would match the
// nodata -128, so every nodata pixel would train as 128. Each slab holds
// every sample as the file holds it and masks exactly the pixels whose
// channels hold -128 (in the fixtures, a pixel's channels share their
// nodata, so the GeoTIFF rule "all channels" and the year files' "any"
// agree).
TEST(ReadChunkVolume, SignedBytesKeepTheirSignInEveryLayout) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp;
  // The size is width by height, so frames have 6 rows and 8 columns; the hand-placed samples
  // below must stay within that.
  const std::vector<std::string> int8{"--size", "8x6", "--type", "Int8"};
  // Takes the arguments by value because it appends the shared size and type to them.
  const auto fixture = [&](std::vector<std::string> args) {
    args.insert(args.end(), int8.begin(), int8.end());
    testing::make_fixture(args);
  };
  // Samples are placed as frame, row, column, band. They cover both ends of the valid range and
  // -1, whose byte pattern would read as 255 if the sign were lost.
  fixture({"dated", (tmp / "dated").string(), "--frames", "2", "--range", "-127", "127", "--nodata", "-128",
           "--sample-at", "0,1,1,0", "--sample", "-127", "--sample-at", "0,1,2,0", "--sample", "127",
           "--sample-at", "1,4,5,0", "--sample", "-1"});
  // No nodata of its own: a sidecar declares it.
  fixture({"dated", (tmp / "sidecar").string(), "--frames", "2", "--no-patch", "--sample-at", "0,3,3,0",
           "--sample", "-128", "--sample-at", "1,0,7,0", "--sample", "-128"});
  for (const auto& entry : fs::directory_iterator(tmp / "sidecar")) {
    std::ofstream(entry.path().string() + ".aux.xml")
        << "<PAMDataset><PAMRasterBand band=\"1\"><NoDataValue>-128</NoDataValue></PAMRasterBand></PAMDataset>\n";
  }
  fixture({"single", (tmp / "single.tif").string(), "--bands", "3", "--nodata", "-128"});
  fixture({"year-files", (tmp / "years").string(), "--years", "2019,2020", "--bands-per-file", "2", "--nodata",
           "-128", "--marker", "-1"});
  {
    // The capture lasts until the end of this block, so output that the conversion sends to
    // std::cout stays out of the test's own. The conversion reads the dated folder, which must
    // exist by now.
    testing::CaptureStream quiet(std::cout);
    encoder::convert_tif_folder_to_npy(tmp / "dated", tmp / "frames");
  }
  // Each variable becomes a channel and each file holds two bands, so the two years give four
  // frames.
  const core::Json years =
      core::json_loads(R"({"variables": [{"subdir": "LAI"}, {"subdir": "FPAR"}], "bands_per_file": 2})");
  // Valid for the two frames of these fixtures only: t = 0 is the first file and any other t the
  // second.
  const auto frame_file = [&](const char* folder, std::int64_t t) {
    return tmp / folder / (t == 0 ? "frame_D20240101_.tif" : "frame_D20240117_.tif");
  };
  // Two frames per year: frames 0 and 1 come from the 2019 file, 2 and 3 from the 2020 file.
  const auto year_file = [&](std::int64_t t, std::int64_t c) {
    const std::string var = c == 0 ? "LAI" : "FPAR";
    return tmp / "years" / var / (var + (t < 2 ? "_2019.tif" : "_2020.tif"));
  };

  // A value of -128 stands for nodata, so the check at the end looks for a masked pixel instead of
  // a stored value.
  struct Known {
    std::int64_t t, row, col, band;
    int value;
  };
  // Pairs a way of opening a source with the place of its samples on disk, so the slab can be
  // compared with the files and not with what the source says about itself.
  struct Layout {
    const char* name;
    std::function<std::unique_ptr<encoder::DataSource>()> open;
    // The file and band that hold frame t, channel c.
    std::function<std::pair<fs::path, int>(std::int64_t t, std::int64_t c)> stored;
    std::vector<Known> known;  // samples placed by hand
  };
  const std::vector<Known> placed{{0, 1, 1, 0, -127}, {0, 1, 2, 0, 127}, {1, 4, 5, 0, -1}};
  // The frame arrays are checked against the GeoTIFFs they were converted from, which covers the
  // conversion too. For bands as frames, frame t is band t + 1. For year files, frame 3 of channel
  // 1 is band 3 % 2 + 1 = 2 of the second variable's 2020 file.
  const Layout layouts[] = {
      {"folder", [&] { return encoder::open_source(tmp / "dated"); },
       [&](std::int64_t t, std::int64_t) { return std::pair{frame_file("dated", t), 1}; }, placed},
      {"frame arrays by tif2npy", [&] { return encoder::open_source(tmp / "frames", {.dataset_mode = "npy"}); },
       [&](std::int64_t t, std::int64_t) { return std::pair{frame_file("dated", t), 1}; }, placed},
      {"folder with a sidecar nodata", [&] { return encoder::open_source(tmp / "sidecar"); },
       [&](std::int64_t t, std::int64_t) { return std::pair{frame_file("sidecar", t), 1}; },
       {{0, 3, 3, 0, -128}, {1, 0, 7, 0, -128}}},
      {"single file", [&] { return encoder::open_source(tmp / "single.tif"); },
       [&](std::int64_t, std::int64_t c) { return std::pair{tmp / "single.tif", static_cast<int>(c) + 1}; }, {}},
      {"bands as frames", [&] { return encoder::open_source(tmp / "single.tif", {.bands_as_time = true}); },
       [&](std::int64_t t, std::int64_t) { return std::pair{tmp / "single.tif", static_cast<int>(t) + 1}; }, {}},
      {"year files",
       [&] { return encoder::open_source(tmp / "years", {.dataset_mode = "dual_var_multiband", .layout = years}); },
       [&](std::int64_t t, std::int64_t c) { return std::pair{year_file(t, c), static_cast<int>(t % 2) + 1}; },
       {{0, 0, 7, 0, -1}, {3, 0, 7, 1, -1}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const auto src = layout.open();
    EXPECT_EQ(src->dtype, "int8");
    ASSERT_TRUE(src->nodata);
    EXPECT_EQ(*src->nodata, -128.0);
    // An int8 is exact in float32, so the stored samples can be compared for equality.
    const auto slab = _read_chunk_volume(*src, 0, src->T, 0, src->H, 0, src->W, std::nullopt, std::nullopt,
                                         std::nullopt, core::DType::f32);
    const auto vol = slab.vol.span<const float>();
    const auto mask = slab.mask.span<const std::uint8_t>();
    const auto pixels = static_cast<std::size_t>(src->H * src->W);
    const auto channels = static_cast<std::size_t>(src->C);
    // Count what the loops met, so that a fixture without nodata or without negative samples
    // cannot pass unnoticed.
    std::size_t masked = 0, negative = 0;
    for (std::int64_t t = 0; t < src->T; ++t) {
      std::vector<std::vector<double>> stored;
      for (std::int64_t c = 0; c < src->C; ++c) {
        const auto [file, band] = layout.stored(t, c);
        stored.push_back(testing::stored_samples(file, band));
      }
      for (std::size_t p = 0; p < pixels; ++p) {
        // Pixels are numbered across frames: with 48 per frame, pixel 5 of frame 1 is 53. Values
        // add the channel on top, at 53 * channels + c.
        const std::size_t at = static_cast<std::size_t>(t) * pixels + p;
        bool nodata = true;
        for (std::size_t c = 0; c < channels; ++c) nodata = nodata && stored[c][p] == -128;
        ASSERT_EQ(mask[at], nodata ? 1 : 0) << "frame " << t << ", pixel " << p;
        masked += nodata;
        // Masked pixels are left out of the value comparison, as only the mask matters for them.
        for (std::size_t c = 0; c < channels && !nodata; ++c) {
          ASSERT_EQ(vol[at * channels + c], static_cast<float>(stored[c][p])) << "frame " << t << ", pixel " << p;
          negative += stored[c][p] < 0;
        }
      }
    }
    EXPECT_GT(masked, 0u);
    EXPECT_GT(negative, 0u);
    for (const Known& k : layout.known) {
      // The same numbering from row and column: row 4, column 5 of frame 1 is 48 + 4 * 8 + 5 = 85.
      const std::size_t at = static_cast<std::size_t>(k.t) * pixels + static_cast<std::size_t>(k.row * src->W + k.col);
      if (k.value == -128) {
        EXPECT_EQ(mask[at], 1) << k.t << "," << k.row << "," << k.col;
      } else {
        EXPECT_EQ(vol[at * channels + static_cast<std::size_t>(k.band)], static_cast<float>(k.value))
            << k.t << "," << k.row << "," << k.col;
      }
    }
  }
}

// The ramp encodes its own position: 1000 per frame, 100 per row, 10 per column and 1 per band. A
// mistaken offset or axis order therefore shows in the value.
TEST(ReadChunkVolume, WindowOfAFloat32SlabAndItsShape) {
  ScriptedSource src(ScriptedSource::ramp_frames(4, 5, 6, 2));
  // Frames 1 and 2, rows 2 and 3, columns 3 to 5: no axis starts at 0, so a dropped offset cannot
  // go unseen.
  const auto slab = _read_chunk_volume(src, 1, 3, 2, 4, 3, 6, std::nullopt, std::nullopt,
                                       std::nullopt, core::DType::f32);
  EXPECT_EQ(slab.vol.shape(), (core::HostArray::Shape{2, 2, 3, 2}));
  EXPECT_EQ(slab.mask.shape(), (core::HostArray::Shape{2, 2, 3}));
  const auto v = slab.vol.span<const float>();
  // Element [1, 1, 2, 1] is band 1 of pixel (3, 5) of frame 2.
  EXPECT_EQ(v[((1 * 2 + 1) * 3 + 2) * 2 + 1], 2000 + 300 + 50 + 1);
  // The slab's first value is frame 1, row 2, column 3, band 0 of the source.
  EXPECT_EQ(v[0], 1000 + 200 + 30);
  // One read per frame of the window; frames outside it are not touched.
  EXPECT_EQ(src.reads().size(), 2u);
}

TEST(ReadChunkVolume, ChecksBeforeTheFirstRead) {
  ScriptedSource src(ScriptedSource::ramp_frames(4, 40, 48, 4));
  using testing::expect_error;
  // Both the frame bound 5 and the column bound 60 are too large; the message gives the whole
  // window and the source's size, not the axis at fault.
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 0, 5, 0, 40, 0, 60, std::nullopt, std::nullopt); },
      "window [0:5, 0:40, 0:60] outside source of 4 x 40 x 48");
  // A reversed range is refused although both of its ends lie inside the source.
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 2, 1, 0, 1, 0, 1, std::nullopt, std::nullopt); });
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 0, 1, -1, 1, 0, 1, std::nullopt, std::nullopt); });
  // Three factors fit neither rule: one value for all bands, or one for each of the four.
  expect_error<core::ValueError>(
      [&] {
        _read_chunk_volume(src, 0, 1, 0, 1, 0, 1, std::vector<double>{1, 2, 3}, std::nullopt);
      },
      "data_scale has 3 values for 4 bands");
  expect_error<core::ValueError>(
      [&] {
        _read_chunk_volume(src, 0, 1, 0, 1, 0, 1, std::nullopt, std::vector<double>{0, 1, 2});
      },
      "valid_range has 3 values, expected 2");
  // None of the calls above reached the source, and the reader did not close it either: closing is
  // left to the caller.
  EXPECT_TRUE(src.reads().empty());
  EXPECT_EQ(src.closes(), 0);

  // From here on the arguments are valid, so the errors arise inside the frame loop.
  src.wrong_shape_at = 1;
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt); });
  src.wrong_shape_at.reset();
  src.fail_at = 3;
  // The source's own error reaches the caller with its type and message unchanged.
  expect_error<core::OSError>(
      [&] { _read_chunk_volume(src, 0, 2, 0, 2, 0, 2, std::nullopt, std::nullopt); },
      "scripted read failure");
}

TEST(ReadChunkVolume, ProgressBarOnlyForANonEmptyLabel) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 2, 1));
  src.source_name = "folder";
  // A missing label and an empty one must behave alike and leave std::cerr silent.
  for (const auto& label : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    testing::CaptureStream err(std::cerr);
    _read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, label);
    EXPECT_EQ(err.str(), "");
  }
  testing::CaptureStream err(std::cerr);
  _read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, "chunk [0, 1, 2]");
  // The title joins the source's name and the label, and the total is the window's frame count,
  // here 3.
  EXPECT_NE(err.str().find("Reading folder chunk [0, 1, 2]: 100%"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("3/3"), std::string::npos);
  EXPECT_NE(err.str().find("frame/s]"), std::string::npos);
}

TEST(ReadChunkVolume, StopRequestEndsTheReadBeforeTheNextFrame) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 2, 1));
  std::stop_source stop;
  // Requested before the call, so the check at the top of the first iteration throws and the
  // source sees no read at all.
  stop.request_stop();
  EXPECT_THROW(_read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, std::nullopt,
                                  core::DType::f16, stop.get_token()),
               core::RuntimeError);
  EXPECT_TRUE(src.reads().empty());
}

}  // namespace
}  // namespace zorvkit::tiled
