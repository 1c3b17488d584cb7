#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/nodata_edges.hpp"
#include "testing/scripted_source.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

using testing::ScriptedSource;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One frame of `pixels` pixels, each a row of C band values.
ScriptedSource one_frame(const std::vector<std::vector<float>>& pixels) {
  std::vector<float> values;
  for (const auto& p : pixels) values.insert(values.end(), p.begin(), p.end());
  std::vector<core::HostArray> frames;
  frames.push_back(core::HostArray::from_vector<float>({1, pixels.size(), pixels.front().size()},
                                                       std::move(values)));
  return ScriptedSource(std::move(frames));
}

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

float half(float v) { return core::half_bits_to_float(core::float_to_half_bits(v)); }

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
  const float scaled = half(-9999.0f * 0.0001f);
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
    const auto slab =
        _read_chunk_volume(src, 0, 1, 0, 1, 0, src.W, c.scale, c.range);
    EXPECT_EQ(slab.vol.dtype(), core::DType::f16);
    EXPECT_EQ(mask_of(slab.mask), c.mask);
    const auto got = as_floats(slab.vol);
    ASSERT_EQ(got.size(), c.values.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (std::isnan(c.values[k])) {
        EXPECT_TRUE(std::isnan(got[k])) << k;
      } else {
        EXPECT_EQ(got[k], c.values[k]) << k;
      }
    }
  }
}

// The samples a slab cannot hold as read (at its type's largest finite
// magnitude, or left infinite) are reported per band at valid pixels only,
// the first one with the band's count, beside each band's largest sample.
TEST(ReadChunkVolume, ReportsTheSamplesItCannotHold) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Escape {
    std::int64_t band, col;
    float raw, stored;
    std::int64_t count;
  };
  struct EscapeCase {
    const char* name;
    std::vector<std::vector<float>> pixels;
    core::DType dtype;
    bool keep_channel_nan;
    std::vector<Escape> escapes;
    std::vector<Escape> extremes;
  };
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
  SampleEscape e{.band = 0, .t = 2, .row = 5, .col = 7, .raw = kInf, .stored = kMax,
                 .file = std::filesystem::path("/in/a.tif"), .count = 3};
  EXPECT_EQ(escape_text(e), "an infinity (held as 3.40282e+38) in /in/a.tif (frame 2, row 5, column 7) and 2 "
                            "more in the band");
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
    const auto slab = _read_chunk_volume(*src, 0, 1, 0, 1, 0, src->W, std::nullopt, std::nullopt, std::nullopt,
                                         core::DType::f32);
    std::vector<std::uint8_t> want(edge.beside.size() + 1, 0);
    want[0] = 1;
    EXPECT_EQ(mask_of(slab.mask), want);
    if (edge.name == "float64 -DBL_MAX") {
      ASSERT_EQ(slab.escapes.size(), 1u);
      EXPECT_EQ(escape_text(slab.escapes[0]),
                "a sample of -3.40282e+38 in " + src->files()[0].string() + " (frame 0, row 0, column 1) and 1 more "
                "in the band");
    }
  }
  const testing::TempDir tmp;
  testing::make_fixture({"dated", (tmp / "far").string(), "--frames", "1", "--size", "2x1", "--type", "Float64",
                         "--nodata", "-9999", "--no-patch", "--sample-at", "0,0,1,0", "--sample", "-1e300"});
  const auto src = encoder::open_source(tmp / "far");
  const auto slab = _read_chunk_volume(*src, 0, 1, 0, 1, 0, 2, std::nullopt, std::nullopt, std::nullopt,
                                       core::DType::f32);
  EXPECT_EQ(mask_of(slab.mask), (std::vector<std::uint8_t>{0, 0}));
  ASSERT_EQ(slab.escapes.size(), 1u);
  EXPECT_EQ(escape_text(slab.escapes[0]), "a negative infinity (held as -3.40282e+38) in " +
                                              src->files()[0].string() + " (frame 0, row 0, column 1)");
}

TEST(ReadChunkVolume, WindowOfAFloat32SlabAndItsShape) {
  ScriptedSource src(ScriptedSource::ramp_frames(4, 5, 6, 2));
  const auto slab = _read_chunk_volume(src, 1, 3, 2, 4, 3, 6, std::nullopt, std::nullopt,
                                       std::nullopt, core::DType::f32);
  EXPECT_EQ(slab.vol.shape(), (core::HostArray::Shape{2, 2, 3, 2}));
  EXPECT_EQ(slab.mask.shape(), (core::HostArray::Shape{2, 2, 3}));
  const auto v = slab.vol.span<const float>();
  // Element [1, 1, 2, 1] is band 1 of pixel (3, 5) of frame 2.
  EXPECT_EQ(v[((1 * 2 + 1) * 3 + 2) * 2 + 1], 2000 + 300 + 50 + 1);
  EXPECT_EQ(v[0], 1000 + 200 + 30);
  EXPECT_EQ(src.reads().size(), 2u);
}

TEST(ReadChunkVolume, ChecksBeforeTheFirstRead) {
  ScriptedSource src(ScriptedSource::ramp_frames(4, 40, 48, 4));
  using testing::expect_error;
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 0, 5, 0, 40, 0, 60, std::nullopt, std::nullopt); },
      "window [0:5, 0:40, 0:60] outside source of 4 x 40 x 48");
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 2, 1, 0, 1, 0, 1, std::nullopt, std::nullopt); });
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 0, 1, -1, 1, 0, 1, std::nullopt, std::nullopt); });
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
  EXPECT_TRUE(src.reads().empty());
  EXPECT_EQ(src.closes(), 0);

  src.wrong_shape_at = 1;
  expect_error<core::ValueError>(
      [&] { _read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt); });
  src.wrong_shape_at.reset();
  src.fail_at = 3;
  expect_error<core::OSError>(
      [&] { _read_chunk_volume(src, 0, 2, 0, 2, 0, 2, std::nullopt, std::nullopt); },
      "scripted read failure");
}

TEST(ReadChunkVolume, ProgressBarOnlyForANonEmptyLabel) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 2, 1));
  src.source_name = "folder";
  for (const auto& label : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    testing::CaptureStream err(std::cerr);
    _read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, label);
    EXPECT_EQ(err.str(), "");
  }
  testing::CaptureStream err(std::cerr);
  _read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, "chunk [0, 1, 2]");
  EXPECT_NE(err.str().find("Reading folder chunk [0, 1, 2]: 100%"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("3/3"), std::string::npos);
  EXPECT_NE(err.str().find("frame/s]"), std::string::npos);
}

TEST(ReadChunkVolume, StopRequestEndsTheReadBeforeTheNextFrame) {
  ScriptedSource src(ScriptedSource::ramp_frames(3, 2, 2, 1));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(_read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, std::nullopt,
                                  core::DType::f16, stop.get_token()),
               core::RuntimeError);
  EXPECT_TRUE(src.reads().empty());
}

}  // namespace
}  // namespace zorvkit::tiled
