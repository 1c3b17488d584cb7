/*
 * Checks how residual samples are packed into a section, read back and accounted for in the error
 * record. Samples go in as flat indices with float values; the packing tests run them through
 * `pack`, then compare raw bytes or decode them with `read_back`. The selection tests cover the
 * stored value mode, the decoder margin and the float32 gap, which together decide how far a
 * threshold is lowered. The `build_residual_bytes` tests join these steps, with a recording stub
 * in place of the scan, so they can see which threshold reached it and hand back chosen samples.
 * Expected numbers are worked by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/expect_error.hpp"
#include "testing/nodata_edges.hpp"
#include "testing/residual_scan_stub.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/nodata.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/reader/residual_section.hpp"

namespace zorvkit::encoder {
namespace {

using core::Json;
using testing::expect_error;

// Reads a little-endian 32-bit value by starting at the highest byte and shifting down. The cast
// to an unsigned byte stops a byte of 0x80 or more from sign-extending into the upper bits. The
// caller must ensure that `at + 4` stays within the view, since the indexing is unchecked.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// Iterating as `unsigned char` keeps `c >> 4` in 0..15, so both digit lookups stay inside the
// table even for bytes of 0x80 and above. The separator goes before each byte but the first, so
// the expected strings have no trailing space.
std::string hex(std::string_view b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The streams of one frame chunk, cut out of the section by hand.
struct FrameStreams {
  // Kept as raw bytes so that a test can compare the exact float32 bit pattern and not a rounded
  // value.
  std::string scale;  // the 4 scale bytes
  std::string positions;
  // Number of samples in the frame, stored between the two compressed streams.
  std::uint32_t count = 0;
  std::string values;
};

// Walks one chunk: 4 scale bytes, a 32-bit length p, p bytes of positions, the 32-bit sample
// count, a 32-bit length v, then v bytes of values. The fixed fields take 16 bytes, so a chunk is
// 16 + p + v bytes long. Both streams are returned still compressed.
FrameStreams frame_streams(std::string_view section, std::size_t chunk_start) {
  FrameStreams f;
  f.scale = std::string(section.substr(chunk_start, 4));
  const std::uint32_t p = u32_at(section, chunk_start + 4);
  f.positions = std::string(section.substr(chunk_start + 8, p));
  f.count = u32_at(section, chunk_start + 8 + p);
  const std::uint32_t v = u32_at(section, chunk_start + 12 + p);
  f.values = std::string(section.substr(chunk_start + 16 + p, v));
  return f;
}

// Asks the shell whether the program can be found; output is discarded and only the exit status
// counts. Tests use it to skip the independent decoding on machines without the tools.
bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Decodes a stream with the command-line decoder of its codec ("zstd" or
// "xz"), independent of our own reader.
std::string decode_with_tool(const testing::TempDir& dir, const char* tool, std::string_view stream) {
  const auto in = dir / "stream.in";
  const auto out = dir / "stream.out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command below opens it.
  std::ofstream(in, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
  const std::string cmd = std::string(tool) + " -d -q -c '" + in.string() + "' > '" + out.string() + "'";
  // A failing decoder records a test failure but does not stop here, so the caller still gets
  // whatever was written and its own comparison fails as well. Both file names are reused from
  // call to call, so the output must be read before the next stream is decoded.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return testing::read_file(out);
}

// Shorthand for tests that do not look at the progress text: it is collected in a local stream and
// dropped. The default mode stores int16 values with one scale per frame.
ResidualPacking pack(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c,
                     ResidualOutliers outliers, ResidualValueMode mode = {}) {
  std::ostringstream quiet;
  return pack_residual_section(t, h, w, c, outliers, mode, quiet);
}

// Decodes a packing with the project's own reader. The dtype is taken from the packing because
// native mode picks int8 or int16 from the data, and `mode` must be the one given to `pack`, or
// the stored integers are scaled wrongly.
reader::ResidualTrack read_back(const ResidualPacking& p, const ResidualValueMode& mode = {}) {
  format::ResidualInfo info;
  info.dtype = p.dtype;
  if (mode.native) {
    info.value_mode = "native";
    info.band_scales = mode.band_scales;
  }
  return reader::ResidualTrack(p.section, info);
}

// ---- section layout --------------------------------------------------------

TEST(PackResidualSection, NothingEscapedIsTheFiveByteForm) {
  // With no samples the sizes are left out of the section as well, so a 3 x 4 x 5 x 2 grid gives
  // the same five zero bytes as other grids. The error sums still have one entry for each of the
  // two bands.
  std::ostringstream out;
  const auto p = pack_residual_section(3, 4, 5, 2, {}, {}, out);
  EXPECT_EQ(hex(p.section), "00 00 00 00 00");
  EXPECT_EQ(out.str(), " -> Residuals Packed: 0.00 MB (0 outliers)\n");
  EXPECT_EQ(p.dtype, "int16");
  EXPECT_EQ(p.outlier_scale, 1.0);
  EXPECT_EQ(p.outlier_count, 0);
  EXPECT_EQ(p.quant_sse, (std::vector<double>{0.0, 0.0}));
}

TEST(PackResidualSection, WorkedExampleBytesAndIndependentDecoding) {
  // T = H = W = 2, C = 3; samples delivered unsorted.
  std::ostringstream out;
  // A frame has 2 x 2 x 3 = 12 samples, so index 17 is frame 1, position 5, while 5 and 4 belong
  // to frame 0. The index modulo 3 gives the band: 17 and 5 are band 2, and 4 is band 1. The
  // unsorted input shows that the packer does the ordering.
  const auto p = pack_residual_section(2, 2, 2, 3, {{17, 5, 4}, {0.8f, 0.5f, -0.2f}}, {}, out);
  const std::string& s = p.section;
  EXPECT_EQ(hex(s.substr(0, 25)),
            "00 00 00 00 01 02 00 00 00 02 00 00 00 02 00 00 00 03 00 00 00 03 00 00 00");
  // The frame chunks start at byte 49: 25 header bytes, then three 8-byte offsets for two frames.
  const auto f0 = frame_streams(s, 49);
  const std::size_t len0 = 16 + f0.positions.size() + f0.values.size();
  const auto f1 = frame_streams(s, 49 + len0);
  const std::size_t len1 = 16 + f1.positions.size() + f1.values.size();
  std::string offsets;
  // The table has one more entry than there are frames: the start of each chunk, counted from the
  // beginning of the chunk area, and finally its end. Two frames therefore give 0, len0 and len0 +
  // len1, each as a little-endian 64-bit number.
  for (std::uint64_t o : {std::uint64_t{0}, std::uint64_t{len0}, std::uint64_t{len0 + len1}}) {
    for (int i = 0; i < 8; ++i) offsets += static_cast<char>(o >> (8 * i));
  }
  EXPECT_EQ(hex(s.substr(25, 24)), hex(offsets));
  EXPECT_EQ(s.size(), 49 + len0 + len1);
  // The scale is the frame's own largest magnitude over 32767. Frame 0 peaks at 0.5 and frame 1 at
  // 0.8, so their steps differ and a small frame is not coarsened by a large one.
  EXPECT_EQ(hex(f0.scale), "00 01 80 37");  // 0.5 / 32767 as float
  EXPECT_EQ(hex(f1.scale), "67 CE CC 37");  // float(0.8) / 32767 as float
  EXPECT_EQ(f0.count, 2u);
  EXPECT_EQ(f1.count, 1u);
  // `rfind` with a start of 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(out.str().rfind(" -> Residuals Packed: 0.00 MB (delta-pos 0.00 MB + int16 vals 0.00 MB for 3 outliers)\n", 0), 0u);

  // The skip comes after the layout checks, so those still run where the command-line decoders are
  // absent.
  if (!have_tool("zstd") || !have_tool("xz")) GTEST_SKIP() << "zstd and xz tools not installed";
  const testing::TempDir dir;
  // Positions are stored as differences of 32-bit numbers: 4 counted from zero, then 5 - 4 = 1.
  EXPECT_EQ(hex(decode_with_tool(dir, "zstd", f0.positions)), "04 00 00 00 01 00 00 00");
  // -0.2 / (0.5 / 32767) is about -13106.8 and rounds to -13107, which is CD CC in little-endian
  // int16. The peak value 0.5 becomes 32767, FF 7F.
  EXPECT_EQ(hex(decode_with_tool(dir, "xz", f0.values)), "CD CC FF 7F");
  EXPECT_EQ(hex(decode_with_tool(dir, "zstd", f1.positions)), "05 00 00 00");
  EXPECT_EQ(hex(decode_with_tool(dir, "xz", f1.values)), "FF 7F");
}

// What a reader's -13107 x float(0.5 / 32767) leaves of -0.2 (float32).
const double kLeftOfMinusPointTwo =
    std::fabs(static_cast<double>(-0.2f) -
              static_cast<double>(static_cast<float>(-13107) * static_cast<float>(0.5 / 32767.0)));

// Ties the error sums to what a reader really returns. The three samples are those of the
// byte-level example, so band 0 has none, band 1 has -0.2 and band 2 has the two frame peaks.
TEST(PackResidualSection, WorkedExampleDecodesAndAccountsTheRoundingError) {
  const auto p = pack(2, 2, 2, 3, {{17, 5, 4}, {0.8f, 0.5f, -0.2f}});
  const auto track = read_back(p);
  const auto f0 = track.frame(0);
  // Frame 0 received index 5 before index 4. Positions come back ascending, and the values must
  // have moved along with them.
  EXPECT_EQ(f0.positions, (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(f0.stored, (std::vector<std::int32_t>{-13107, 32767}));
  EXPECT_NEAR(f0.values[0], -0.2000031f, 1e-7);
  EXPECT_NEAR(f0.values[1], 0.5f, 1e-7);
  const auto f1 = track.frame(1);
  EXPECT_EQ(f1.positions, (std::vector<std::int64_t>{5}));
  EXPECT_NEAR(f1.values[0], 0.8f, 1e-7);
  // Only band 1 (the value -0.2) is left with an error: the distance of the
  // reader's float32 value from it, not of the double-precision product.
  const double left = std::fabs(static_cast<double>(-0.2f) - static_cast<double>(f0.values[0]));
  // The comparison is exact on purpose: the reader multiplies in float32, and an error computed
  // from the double product would differ in the last digits.
  EXPECT_EQ(left, kLeftOfMinusPointTwo);
  EXPECT_DOUBLE_EQ(p.quant_sse[1], left * left);
  EXPECT_EQ(p.quant_sae[1], left);
  EXPECT_EQ(p.quant_max[1], left);
  // Band 0 is zero for lack of samples. Band 2 is zero because both of its samples are frame
  // peaks, stored as 32767, and the float32 product returns them exactly.
  EXPECT_EQ(p.quant_sse[0], 0.0);
  EXPECT_EQ(p.quant_max[2], 0.0);
  // This is the scale of the whole section, taken from its overall peak of 0.8, and not the step
  // that frame 0 was stored with.
  EXPECT_DOUBLE_EQ(p.outlier_scale, 0.8f / 32767.0);
}

TEST(PackResidualSection, EmptyFramesAreSixteenByteChunks) {
  // 3 frames of 2 x 1 x 1; samples only in the last frame, at its first and
  // last position: deltas 0 and frame_size - 1.
  const auto p = pack(3, 2, 1, 1, {{5, 4}, {1.0f, -1.0f}});
  const std::string& s = p.section;
  // Three frames need four 8-byte offsets, which puts the first chunk at byte 57.
  const std::size_t area = 25 + 8 * 4;
  // An empty frame has scale 1.0 (00 00 80 3F) and zeros for both lengths and the count, so it
  // carries no compressed data at all.
  EXPECT_EQ(hex(s.substr(area, 16)), "00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(s.substr(area + 16, 16)), hex(s.substr(area, 16)));
  // The second and third offsets are 16 and 32: empty frames still take up room in the chunk area
  // and can be addressed like the others. Reading the low 32 bits of each 64-bit offset is enough
  // for such small values.
  EXPECT_EQ(u32_at(s, 25 + 8), 16u);
  EXPECT_EQ(u32_at(s, 25 + 16), 32u);
  const auto f2 = read_back(p).frame(2);
  EXPECT_EQ(f2.positions, (std::vector<std::int64_t>{0, 1}));
  // Index 4 is position 0 of frame 2 and holds -1.0; index 5 is position 1 and holds 1.0. A
  // per-frame scale is symmetric, so the negative peak maps to -32767 and not to -32768.
  EXPECT_EQ(f2.stored, (std::vector<std::int32_t>{-32767, 32767}));
  EXPECT_TRUE(read_back(p).frame(0).positions.empty());
}

TEST(PackResidualSection, PerFrameScaleHasAFloorOfOneMillionth) {
  // The peak of 0.02 alone would give a step of about 6.1e-7, below the floor, so 1e-6 is used.
  // The stored numbers are then 0.00001 / 1e-6 = 10 and -0.02 / 1e-6 = -20000, and the int16 range
  // is not filled.
  const auto p = pack(1, 1, 2, 1, {{0, 1}, {0.00001f, -0.02f}});
  const auto f = read_back(p).frame(0);
  EXPECT_EQ(hex(p.section.substr(25 + 16, 4)), "BD 37 86 35");  // 1e-6 as float
  EXPECT_EQ(f.stored, (std::vector<std::int32_t>{10, -20000}));
}

// In native mode a value is divided by its band's scale and rounded to a whole number, and the
// stored type follows from the largest result. The cases sit on the edges of rounding, of the int8
// range and of the int16 range.
TEST(PackResidualSection, NativeModeStoresWholeDigitalNumbers) {
  struct Case {
    const char* name;
    std::vector<float> values;  // bands 0 and 1 of pixel 0, then pixel 1, ...
    double scale;
    const char* dtype;
    std::vector<std::int32_t> stored;
    double max_error;  // largest quant_max over the bands
  };
  // 1.25 / 0.5 = 2.5 goes to 2 and -1.75 / 0.5 = -3.5 goes to -4, both to the even neighbour.
  // 63.75 / 0.5 = 127.5 rounds to 128 first and only then is the type chosen, hence int16.
  // Clamping 40000 to 32767 leaves 7233, while the negative side reaches -32768 and leaves 7232,
  // so 7233 is the maximum.
  const std::vector<Case> cases = {
      {"ties to even", {1.25f, -1.75f}, 0.5, "int8", {2, -4}, 0.25},
      {"within 127 DN", {63.5f, -63.5f}, 0.5, "int8", {127, -127}, 0.0},
      {"127.5 DN rounds to 128: int16", {63.75f, 1.0f}, 0.5, "int16", {128, 2}, 0.25},
      {"clamped at the type's range", {40000.0f, -40000.0f}, 1.0, "int16", {32767, -32768}, 7233.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidualValueMode mode{true, {c.scale, c.scale}};
    std::vector<std::int64_t> idx(c.values.size());
    // One pixel with two bands: sample i is band i, so the two values fall into separate bands.
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::int64_t>(i);
    const auto p = pack(1, 1, 1, 2, {idx, c.values}, mode);
    EXPECT_EQ(p.dtype, c.dtype);
    const auto f = read_back(p, mode).frame(0);
    // The frame scale stays 1 here because the step comes from the band scales, which `read_back`
    // passes along through the mode.
    EXPECT_EQ(f.frame_scale, 1.0f);
    EXPECT_EQ(f.stored, c.stored);
    for (std::size_t i = 0; i < f.values.size(); ++i) {
      EXPECT_EQ(f.values[i], static_cast<float>(c.stored[i] * c.scale));
    }
    // Both bands are looked at together because a case may leave its larger error in either one.
    EXPECT_EQ(std::max(p.quant_max[0], p.quant_max[1]), c.max_error);
  }
}

// A general check against hand-picked bias: whatever the values, each decoded sample must lie
// within half a step of the sample that was packed. The fixed seed makes the run repeatable.
TEST(PackResidualSection, RandomTracksRoundTripWithinHalfAStep) {
  std::mt19937 rng(11);
  const std::int64_t t = 4, h = 9, w = 7, c = 3, fs = h * w * c;
  ResidualOutliers o;
  // 200 distinct samples in random order: a track stores one entry a sample.
  std::vector<std::int64_t> all(static_cast<std::size_t>(t * fs));
  std::iota(all.begin(), all.end(), std::int64_t{0});
  // Taking the first 200 entries of a shuffled list of all 756 indices gives samples that are
  // distinct and unsorted at once; drawing random indices could repeat one, which the packer
  // refuses.
  std::shuffle(all.begin(), all.end(), rng);
  std::normal_distribution<float> val(0.0f, 3.0f);
  for (int i = 0; i < 200; ++i) {
    o.indices.push_back(all[static_cast<std::size_t>(i)]);
    o.values.push_back(val(rng));
  }
  const auto p = pack(t, h, w, c, o);
  const auto track = read_back(p);
  std::size_t seen = 0;
  for (std::int64_t f = 0; f < t; ++f) {
    const auto frame = track.frame(f);
    const double step = frame.frame_scale;
    for (std::size_t k = 0; k < frame.positions.size(); ++k) {
      // Find an encoded sample of that position whose value matches.
      bool found = false;
      // Decoded entries are matched by their flat index, f * fs + position, since the packer has
      // reordered the input. The small factor on half a step leaves room for float32 rounding in
      // the reader.
      for (std::size_t i = 0; i < o.indices.size() && !found; ++i) {
        found = o.indices[i] == f * fs + frame.positions[k] &&
                std::fabs(o.values[i] - frame.values[k]) <= 0.5 * step * (1 + 1e-6);
      }
      EXPECT_TRUE(found) << "frame " << f << " position " << frame.positions[k];
    }
    seen += frame.positions.size();
  }
  // The loop above only proves that what was decoded is right. The count proves that no sample was
  // lost.
  EXPECT_EQ(seen, o.indices.size());
}

// Each case breaks one precondition and must raise a ValueError with its exact message. The size
// cases carry no samples, which shows that the dimensions are checked even when the section would
// be the five-byte form.
TEST(PackResidualSection, RefusesInputTheLayoutCannotHold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::int64_t t, h, w, c;
    ResidualOutliers outliers;
    const char* message;
  };
  // The first case has 65536 x 32768 x 3 = 3 x 2^31 samples in a frame. The index cases use a grid
  // of 2 samples, so 2 is the first index past the end and -1 the first before it.
  const std::vector<Case> cases = {
      {"frame of more than 2^31 samples", 1, 65536, 32768, 3, {},
       "residual frames hold more than 2^31 samples"},
      {"size beyond a 32-bit field", std::int64_t{1} << 31, 1, 1, 1, {},
       "residual frames, rows, columns and bands must be between 0 and 2147483647"},
      {"negative size", 1, -1, 1, 1, {},
       "residual frames, rows, columns and bands must be between 0 and 2147483647"},
      {"index past the grid", 2, 1, 1, 1, {{2}, {1.0f}}, "residual index 2 is outside the chunk's 2 samples"},
      {"negative index", 2, 1, 1, 1, {{-1}, {1.0f}}, "residual index -1 is outside the chunk's 2 samples"},
      {"non-finite value", 2, 1, 1, 1, {{0}, {nan}}, "residual values must be finite"},
      {"unequal lengths", 2, 1, 1, 1, {{0, 1}, {1.0f}}, "residual indices and values differ in length"},
      // Readers take one entry a sample, in strictly ascending positions.
      {"repeated index", 2, 1, 1, 1, {{1, 0, 1}, {1.0f, 2.0f, 3.0f}}, "residual index 1 appears more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    try {
      pack_residual_section(c.t, c.h, c.w, c.c, c.outliers, {}, out);
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Exactly 2^31 samples per frame is still addressable.
  std::ostringstream out;
  EXPECT_NO_THROW(pack_residual_section(1, 65536, 32768, 1, {}, {}, out));
}

// ---- selection ---------------------------------------------------------------

TEST(ChooseResidualValueMode, NativeOnlyForIntegerSourcesWithPositiveScalesAndNoBlocks) {
  const Json scales3 = {0.0001, 0.0001, 0.0001};
  struct Case {
    const char* name;
    Json meta;
    Json config;
    std::int64_t bands;
    std::vector<double> native_scales;  // empty: "perframe_int16"
  };
  // A single scale is repeated for the bands, so \"0.5\" given as text serves all four, but two
  // scales for three bands are not stretched. A NaN scale given as text parses and then fails the
  // positive test, which means fallback and not an error.
  const std::vector<Case> cases = {
      {"loaded without scales", Json::object(), nullptr, 3, {}},
      {"integer source", {{"band_scales", scales3}, {"src_dtype", "uint16"}}, nullptr, 3, {0.0001, 0.0001, 0.0001}},
      {"short code with byte order", {{"band_scales", scales3}, {"src_dtype", "<i2"}}, nullptr, 3, {0.0001, 0.0001, 0.0001}},
      {"null scales", {{"band_scales", nullptr}, {"src_dtype", "uint16"}}, nullptr, 3, {}},
      {"block 1 x 1", {{"band_scales", scales3}, {"src_dtype", "int16"}}, {{"block_size", {1, 1}}}, 3, {0.0001, 0.0001, 0.0001}},
      {"empty config", {{"band_scales", scales3}, {"src_dtype", "int16"}}, Json::object(), 3, {0.0001, 0.0001, 0.0001}},
      {"block 2 x 2", {{"band_scales", scales3}, {"src_dtype", "int16"}}, {{"block_size", {2, 2}}}, 3, {}},
      {"block 1 x 2", {{"band_scales", scales3}, {"src_dtype", "int16"}}, {{"block_size", {1, 2}}}, 3, {}},
      {"floating-point source", {{"band_scales", scales3}, {"src_dtype", "float32"}}, nullptr, 3, {}},
      {"boolean source", {{"band_scales", scales3}, {"src_dtype", "bool"}}, nullptr, 3, {}},
      {"unknown type name", {{"band_scales", scales3}, {"src_dtype", "not_a_type"}}, nullptr, 3, {}},
      {"one scale for four bands", {{"band_scales", {"0.5"}}, {"src_dtype", "uint8"}}, nullptr, 4, {0.5, 0.5, 0.5, 0.5}},
      {"two scales for three bands", {{"band_scales", {0.5, 0.5}}, {"src_dtype", "uint8"}}, nullptr, 3, {}},
      {"a zero scale", {{"band_scales", {0.5, 0.0}}, {"src_dtype", "uint8"}}, nullptr, 2, {}},
      {"a negative scale", {{"band_scales", {-0.5, 0.5}}, {"src_dtype", "uint8"}}, nullptr, 2, {}},
      {"a NaN scale", {{"band_scales", {0.5, "nan"}}, {"src_dtype", "uint8"}}, nullptr, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mode = choose_residual_value_mode(c.meta, c.config, c.bands);
    // The expected mode is read off the expected scales: a case without them expects the per-frame
    // mode, whose scales are not compared.
    EXPECT_EQ(mode.native, !c.native_scales.empty());
    if (mode.native) {
      EXPECT_EQ(mode.band_scales, c.native_scales);
    }
  }
  // Text that is no number and a block size with one entry instead of two raise an error, unlike
  // well-formed values that merely rule native mode out.
  EXPECT_THROW(choose_residual_value_mode({{"band_scales", {"abc"}}, {"src_dtype", "uint8"}}, nullptr, 1),
               core::ValueError);
  EXPECT_THROW(choose_residual_value_mode({{"band_scales", {1.0}}, {"src_dtype", "uint8"}},
                                          {{"block_size", {2}}}, 1),
               core::ValueError);
}

// Metadata that qualifies for native mode, provided the scales are positive and match the band
// count. It has no data range, so no decoder margin mixes into the expected thresholds.
Json native_meta(Json scales) { return {{"band_scales", std::move(scales)}, {"src_dtype", "uint16"}}; }

TEST(BuildResidualBytes, NativeThresholdsReserveHalfADigitalNumber) {
  testing::RecordingResidualScan scan;
  std::ostringstream out;
  const ResidualRequest request{1, 2, 2, 3, 0.005, "int16"};
  // Rounding to whole steps may leave half a step of error, so the scan has to select samples that
  // much earlier: 0.005 - 0.0001 / 2 = 0.00495 for each band.
  build_residual_bytes(request, native_meta({0.0001, 0.0001, 0.0001}), nullptr, scan.callable(), nullptr, out);
  // A fatal check, because the lines below index the first recorded call.
  ASSERT_EQ(scan.calls().size(), 1u);
  EXPECT_EQ(scan.calls()[0].threshold, Json({0.00495, 0.00495, 0.00495}));
  EXPECT_EQ(scan.calls()[0].quantize, "int16");
  EXPECT_EQ(out.str(),
            " -> Residual value mode: native DN (per-band scale=[0.0001, 0.0001, 0.0001])\n"
            " -> Residual selection threshold: [0.00495, 0.00495, 0.00495] (reserves native-DN rounding error)\n"
            " -> Computing Residuals for rectified version (sparse)...\n"
            " -> Residuals Packed: 0.00 MB (0 outliers)\n");

  struct Case {
    const char* name;
    Json threshold;
    Json scales;
    std::int64_t bands;
    Json selection;
  };
  // The reserve is taken band by band: 0.01 - 0.00005 = 0.00995 and 0.02 - 0.000005 = 0.019995.
  // With a scale of 0.02 the reserve of 0.01 exceeds the bound of 0.005, so the result is held at
  // 0 and does not turn negative.
  const std::vector<Case> cases = {
      {"per-band thresholds", {0.01, 0.02}, {0.0001, 1e-05}, 2, {0.00995, 0.019995}},
      {"bound below half a DN", 0.005, {0.02}, 1, {0.0}},
      {"negative bound", -1.0, {0.02}, 1, {0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingResidualScan s;
    std::ostringstream o;
    build_residual_bytes({1, 1, 1, c.bands, c.threshold, "int8"}, native_meta(c.scales), nullptr,
                         s.callable(), nullptr, o);
    ASSERT_EQ(s.calls().size(), 1u);
    // Comparing the printed form is stricter than comparing numbers: it also tells 0.0 from -0.0
    // or from an integer 0.
    EXPECT_EQ(s.calls()[0].threshold.dump(), c.selection.dump());
  }
  std::ostringstream o;
  testing::RecordingResidualScan unused;
  // A threshold list must match the band count. The refusal has to come before the costly scan,
  // which the empty call list below confirms.
  try {
    build_residual_bytes({1, 1, 1, 3, {0.01, 0.02}, "int16"}, native_meta({1.0, 1.0, 1.0}), nullptr,
                         unused.callable(), nullptr, o);
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "residual threshold has 2 values for 3 bands");
  }
  EXPECT_TRUE(unused.calls().empty());
}

// The selection keeps a margin below the threshold for float32 differences
// between decoders: 2^-17 of the band's span plus 2^-20 of its largest
// magnitude, stretched by expm1's slope for log-trained bands.
TEST(BuildResidualBytes, SelectionReservesTheDecoderMargin) {
  // The wind band shows that the magnitude term uses the larger absolute end: its span is 20.8 +
  // 25.5 = 46.3 and its largest magnitude is 25.5, giving about 3.8e-4.
  const double kelvin = 60 * 0x1p-17 + 310 * 0x1p-20;  // [250, 310]: 7.5e-4
  const double wind = 46.3 * 0x1p-17 + 25.5 * 0x1p-20;  // [-25.5, 20.8]
  const double log_hi = std::log1p(848.55);
  // The range is given in log units, so its span and magnitude terms are multiplied by exp(log_hi)
  // = 849.55, the slope of expm1 at the top. A last term covers the rounding of the result itself,
  // at 848.55. The total is about 0.05.
  const double rain = std::exp(log_hi) * (log_hi * 0x1p-17 + log_hi * 0x1p-20) + 848.55 * 0x1p-20;
  struct Case {
    const char* name;
    Json meta;
    Json threshold;
    std::int64_t bands;
    std::vector<double> margins;
    std::vector<double> selection;
  };
  // Margins and native reserves add up: the last case loses half a step, 0.00005, and then about
  // 5.6e-5 of margin. A threshold of 1e-4 is smaller than the 7.5e-4 margin and ends at 0.
  const std::vector<Case> cases = {
      {"per-band ranges", {{"data_range", {{250.0, 310.0}, {-25.5, 20.8}}}}, 0.5, 2,
       {kelvin, wind}, {0.5 - kelvin, 0.5 - wind}},
      {"one range for every band", {{"data_range", {250.0, 310.0}}}, {0.5, 1.0}, 2,
       {kelvin, kelvin}, {0.5 - kelvin, 1.0 - kelvin}},
      {"log-trained band", {{"data_range", {{0.0, log_hi}}}, {"use_log", true}}, 1.0, 1, {rain},
       {1.0 - rain}},
      {"threshold inside the margin", {{"data_range", {{250.0, 310.0}}}}, 1e-4, 1, {kelvin}, {0.0}},
      {"native DN and margin", {{"data_range", {{0.0, 6.5535}}}, {"band_scales", {0.0001}},
       {"src_dtype", "uint16"}}, 0.005, 1, {6.5535 * 0x1p-17 + 6.5535 * 0x1p-20},
       {0.005 - 0.00005 - (6.5535 * 0x1p-17 + 6.5535 * 0x1p-20)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> margins = decoder_margins(c.meta, c.bands);
    ASSERT_EQ(margins.size(), c.margins.size());
    // Ranges are held in float32, as the scans hold them.
    const double tolerance = 1e-5 * *std::max_element(c.margins.begin(), c.margins.end());
    for (std::size_t b = 0; b < margins.size(); ++b) EXPECT_NEAR(margins[b], c.margins[b], tolerance);
    testing::RecordingResidualScan scan;
    std::ostringstream out;
    build_residual_bytes({1, 1, 1, c.bands, c.threshold, "int16"}, c.meta, nullptr, scan.callable(),
                         nullptr, out);
    ASSERT_EQ(scan.calls().size(), 1u);
    const Json& selection = scan.calls()[0].threshold;
    ASSERT_EQ(selection.size(), c.selection.size()) << selection.dump();
    for (std::size_t b = 0; b < c.selection.size(); ++b) {
      EXPECT_NEAR(selection[b].get<double>(), c.selection[b], tolerance);
    }
    EXPECT_NE(out.str().find(" -> Residual decoder margin: ["), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(" -> Residual selection threshold: ["), std::string::npos) << out.str();
  }
  // The difference an independent float32 decoder showed on winds (8.5e-6
  // above a 1 % bound) lies well inside the margin.
  EXPECT_GT(wind, 8.5e-6 * 10);
  // Without a data range (a cube not prepared by the toolkit) nothing is
  // reserved.
  EXPECT_EQ(decoder_margins(Json::object(), 2), (std::vector<double>{0.0, 0.0}));
}

// A chunk whose decoded values would stay beyond the bound fails, naming
// the band, what is left and, where float32 holds the samples exactly, what
// keeps the residuals from it (a frame's shared step, or native whole
// numbers int16 cannot count up to the model's error); a threshold native
// whole numbers cannot meet is said, and half a step is what the chunk is
// held to.
TEST(BuildResidualBytes, ABoundTheTrackCannotKeepFailsTheChunk) {
  // The first band's range reaches 3e38 so that a residual of that size is plausible for it, while
  // the second band has an ordinary range; the messages quote the range of the band they name.
  const Json kelvin{{"band_names", {"t2m", "d2m"}}, {"data_range", {{250.0, 3e38}, {250.0, 310.0}}}};
  const auto outliers = [](std::vector<std::int64_t> idx, std::vector<float> val) {
    ResidualOutliers o;
    o.indices = std::move(idx);
    o.values = std::move(val);
    return o;
  };
  ResidualOutliers nan_decodes;
  // These samples carry no residual, so the outlier list stays empty. The chunk must fail on the
  // count alone, even though there would be nothing to pack.
  nan_decodes.unbounded = 3;
  nan_decodes.first_unbounded = 3;  // band 1 of two, frame 1
  struct Case {
    const char* name;
    Json meta;
    Json threshold;
    std::int64_t bands;
    ResidualOutliers scan;
    std::string error;  // empty: the chunk passes
  };
  // In the shared-step case 3e38 / 32767 gives a step of 9.16e33, against which 0.5 rounds to 0
  // and remains in full. For the int16 clamp, 32767 x 0.1 = 3276.7 of 4000 is corrected and 723.3
  // is left. In the passing native case 0.013 / 0.02 = 0.65 rounds to one step, which leaves
  // 0.007: above 0.005 but within half a step.
  const std::vector<Case> cases = {
      {"NaN decodes", kelvin, 0.3, 2, nan_decodes,
       "band d2m breaks the residual threshold 0.3: 3 valid values decode as NaN or an infinity, which "
       "no residual can correct, the first at frame 1, row 0, column 0 (its training range is 250 to 310)"},
      // One frame's residuals share one step: 3e38 beside 0.5 leaves the 0.5.
      {"one huge residual in a frame", kelvin, 0.3, 2, outliers({0, 1}, {0.5f, 3e38f}),
       "band t2m breaks the residual threshold 0.3: after residuals a valid value is still 0.5 off: "
       "one frame's int16 residuals share one step, 9.15555e+33 where the model is up to 3e+38 off, "
       "and half a step may remain (its training range is 250 to 3e+38)"},
      // 40000 digital numbers clamp to 32767.
      {"native value past int16", native_meta({0.1}), 0.3, 1, outliers({0}, {4000.0f}),
       "band B1 breaks the residual threshold 0.3: after residuals a valid value is still 723.3 off: "
       "its int16 residuals hold at most 32767 whole samples of step 0.1, and the model is up to 4000 "
       "off"},
      // Threshold 0.005 below half of 0.02: held to 0.01, which 0.013 keeps.
      {"half a step holds", native_meta({0.02}), 0.005, 1, outliers({0}, {0.013f}), ""},
      // A bound of 0 stores every value as finely as its frame allows.
      {"a bound of 0 promises nothing", kelvin, 0.0, 2, outliers({0, 1}, {0.5f, 3e38f}), ""},
      // 32800 digital numbers clamp to 32767: the 33 left lie inside the
      // decoder margin (137 at 1.6e7), which the bound does not widen.
      {"clamped residual inside the decoder margin",
       {{"band_scales", {1.0}}, {"src_dtype", "uint32"}, {"data_range", {{0.0, 1.6e7}}}}, 0.5, 1,
       outliers({0}, {32800.0f}),
       "band B1 breaks the residual threshold 0.5: after residuals a valid value is still 33 off: its "
       "int16 residuals hold at most 32767 whole samples of step 1, and the model is up to 32800 off "
       "(its training range is 0 to 1.6e+07)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingResidualScan scan(c.scan);
    std::ostringstream out;
    // Wrapped in a lambda so that the same call can be expected to pass or to raise the error,
    // depending on the case.
    const auto build = [&] {
      build_residual_bytes({2, 1, 1, c.bands, c.threshold, "int16"}, c.meta, nullptr, scan.callable(),
                           nullptr, out);
    };
    if (c.error.empty()) {
      EXPECT_NO_THROW(build());
    } else {
      expect_error<core::ResidualBoundError>(build, c.error);
    }
  }
  std::ostringstream out;
  testing::RecordingResidualScan scan;
  // LAI has half a step of 0.01 against a threshold of 0.005 and is warned about. FPAR has half a
  // step of 0.005 against 0.01, which it can meet, so its name must not appear in a warning.
  build_residual_bytes({1, 1, 1, 2, {0.005, 0.01}, "int16"},
                       {{"band_scales", {0.02, 0.01}}, {"src_dtype", "uint8"}, {"band_names", {"LAI", "FPAR"}}},
                       nullptr, scan.callable(), nullptr, out);
  EXPECT_NE(out.str().find(" -> Warning: band LAI stores whole samples of step 0.02, so its residual "
                           "threshold 0.005 cannot be met; the bound that holds is 0.01 (half a step)\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("band FPAR stores"), std::string::npos) << out.str();
  // Half a step is met, however little room it leaves the decoder margin.
  std::ostringstream met;
  // Here half a step equals the threshold of 0.5, while the decoder margin for this range is 65535
  // x 9 / 2^20, about 0.56. Only the half step decides whether to warn, so the output stays free
  // of warnings.
  build_residual_bytes({1, 1, 1, 1, 0.5, "int16"},
                       {{"band_scales", {1.0}}, {"src_dtype", "uint16"}, {"data_range", {{0.0, 65535.0}}}},
                       nullptr, scan.callable(), nullptr, met);
  EXPECT_EQ(met.str().find("Warning"), std::string::npos) << met.str();
}

// What float32 copies of a sample type may lose: nothing for types of at
// most 24 significant bits and integers up to 2^24 - 1 (a copy of 2^24 may
// stand for 2^24 + 1, scaled or not), else two float32 steps at the band's
// largest stored magnitude, in the data's units.
TEST(Float32Gap, TwoStepsAtTheMagnitudeWhereFloat32CannotHoldEverySample) {
  // Float32 has 24 significant bits, so its step is 2 from 2^24 up to 2^25, which gives a gap of
  // 4. With a scale the magnitude is first turned into stored units: 3e6 / 0.1 = 3e7 also has a
  // step of 2, and 4 x 0.1 = 0.4. At 1e6 the step is 2^-4, hence 2^-3 for float64. The sign of the
  // magnitude plays no part.
  const struct {
    const char* type;
    double magnitude, scale, gap;
  } cases[] = {
      {"int64", 0x1p63 - 0x1p39, 1.0, 0x1p40}, {"Int64", 0x1p63, 1.0, 0x1p41},
      {"uint64", 0x1p64 + 0x1p41, 1.0, 0x1p42}, {"uint64", 6148914691236517205.0, 1.0, 0x1p40},
      {"uint32", 16777214.0, 1.0, 0.0},       {"uint32", 16777215.0, 1.0, 0.0},
      {"int32", -16777215.0, 1.0, 0.0},       {"int32", 16777216.0, 1.0, 4.0},
      // 2^24 times float32(0.1), the slab's product, comes back 2^24.25.
      {"int32", 0x1p24 * static_cast<double>(0.1f), 0.1, 0.4},
      {"int32", -3e7, 1.0, 4.0},              {"int32", 3e6, 0.1, 0.4},
      {"uint16", 65535.0, 1.0, 0.0},          {"float32", 3e38, 1.0, 0.0},
      {"float64", 1e6, 1.0, 0x1p-3},          {"float64", 0.0, 1.0, 0.0},
      {"complex64", 1e19, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float32_gap(c.type, c.magnitude, c.scale), c.gap) << c.type << " " << c.magnitude;
  }
  // Beside a nodata float32 holds only roughly, a copy that reaches its
  // float's neighbours may be a sample kept apart from it, a step away.
  const struct {
    const char* type;
    double magnitude;
    std::optional<double> nodata;
    double gap;
  } beside[] = {
      {"int32", 16777215.0, 16777217.0, 4.0},  // 2^24 held as 2^24 - 1
      {"int32", -16777215.0, -16777217.0, 4.0},
      {"int32", 1000.0, 16777217.0, 0.0},  // no copy near it
      {"int32", 16777215.0, 16777216.0, 0.0},  // float32 holds the nodata
      {"int32", 16777215.0, -9999.0, 0.0},
      {"int32", 16777215.0, std::numeric_limits<double>::quiet_NaN(), 0.0},
      {"int32", 16777215.0, std::nullopt, 0.0},
      {"int32", 8388609.0, 8388609.25, 2.0},  // a fraction float32 drops
      {"uint16", 65535.0, 65535.5, 0.0},      // uint16 copies never move
      {"int64", 0x1p63, 9223372036854775807.0, 0x1p41},
  };
  for (const auto& c : beside) {
    // The fallback of -1 only fills the failure message when a case has no nodata; the function
    // itself receives the empty optional.
    EXPECT_EQ(float32_gap(c.type, c.magnitude, 1.0, c.nodata), c.gap)
        << c.type << " " << c.magnitude << " beside " << c.nodata.value_or(-1.0);
  }
}

// An 8-byte integer beside an extreme nodata is held as the float next to
// the nodata's float on its own side, a float32 step from its value: a
// residual threshold of 0.5 cannot hold, and the chunk fails before its
// scan; a threshold the step leaves room for is scanned, and a stored
// residual's rounding counts with the step.
TEST(BuildResidualBytes, EightByteNeighboursOfAnExtremeNodataBreakTheBound) {
  const std::vector<testing::NodataEdge> edges = testing::extreme_eight_byte_edges();
  // Guards against an emptied edge list, with which the loop would pass without testing anything.
  ASSERT_EQ(edges.size(), 4u);
  for (const testing::NodataEdge& edge : edges) {
    SCOPED_TRACE(edge.name);
    std::vector<float> held;
    // The argument's value is unused; its type selects whether the edge is handled as a signed or
    // an unsigned 64-bit integer. The lambda fills `held` in the order of `edge.beside`, and the
    // comparison further down relies on that order.
    const auto hold = [&](auto zero) {
      using T = decltype(zero);
      // Parsed straight into the integer type, because going through a double would round numbers
      // of this size and merge the neighbours with the nodata.
      const auto parse = [](const std::string& text) {
        T v{};
        std::from_chars(text.data(), text.data() + text.size(), v);
        return v;
      };
      const T nodata = parse(edge.nodata);
      const core::NodataFloat32<T> apart(core::Nodata::of_integer(nodata));
      const auto nodata_f = static_cast<float>(static_cast<double>(nodata));
      for (const std::string& text : edge.beside) {
        const T sample = parse(text);
        float f = static_cast<float>(sample);
        // Checks the premise first: plain conversion puts the sample on the nodata's own float.
        // Without that collision the checks below would prove nothing. The fatal check leaves just
        // the lambda, not the whole test.
        ASSERT_EQ(f, nodata_f) << text << " no longer rounds onto the nodata's float";
        apart.keep_apart(sample, f);
        // The moved copy must stay on the sample's side of the nodata, so that order is kept, and
        // must no longer equal the nodata's float, so that it is not taken for a missing value.
        EXPECT_EQ(f > nodata_f, sample > nodata) << text;
        EXPECT_NE(f, nodata_f) << text;
        held.push_back(f);
      }
    };
    if (edge.type == "Int64") {
      hold(std::int64_t{});
    } else {
      hold(std::uint64_t{});
    }
    // The held floats themselves set the data range, so the gap is computed at the largest
    // magnitude that really occurs, on either side of zero.
    const auto [lo, hi] = std::minmax_element(held.begin(), held.end());
    const std::string type = edge.type == "Int64" ? "int64" : "uint64";
    const Json meta{{"band_scales", {1.0}}, {"src_dtype", type}, {"data_range", {{*lo, *hi}}}};
    const double gap = float32_gap(type, std::max(std::fabs(*lo), std::fabs(*hi)), 1.0);
    // Each held float lies within the gap of its sample, exactly compared.
    static_assert(std::numeric_limits<long double>::digits >= 64);
    for (std::size_t i = 0; i < held.size(); ++i) {
      const long double sample = std::stold(edge.beside[i]);
      EXPECT_LE(std::fabs(static_cast<long double>(held[i]) - sample), gap) << edge.beside[i];
    }

    testing::RecordingResidualScan refused;
    std::ostringstream out;
    try {
      build_residual_bytes({1, 1, 1, 1, 0.5, "int16"}, meta, nullptr, refused.callable(), nullptr, out);
      ADD_FAILURE() << "the section was built\n" << out.str();
    } catch (const core::ResidualBoundError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("band B1 breaks the residual threshold 0.5: float32 holds its " +
                                                    type + " samples as large as "))
          << e.what();
      EXPECT_NE(std::string(e.what()).find(" only to within " + core::format_general(gap) + " (its training range is "),
                std::string::npos)
          << e.what();
    }
    // The refusal follows from the metadata and threshold alone, so the scan must not have run. No
    // warning is expected either, because 0.5 is exactly half of the step of 1.
    EXPECT_TRUE(refused.calls().empty());
    EXPECT_EQ(out.str().find("Warning"), std::string::npos) << out.str();

    // Room for the step: a residual that rounds to whole numbers passes, one
    // clamped at int16 leaves its rest on top of the step.
    const double threshold = 4 * gap;
    testing::RecordingResidualScan small({{0}, {1000.5f}});
    EXPECT_NO_THROW(build_residual_bytes({1, 1, 1, 1, threshold, "int16"}, meta, nullptr, small.callable(), nullptr, out));
    const auto rest = static_cast<float>(threshold);
    // A residual as large as the threshold is clamped to 32767, so nearly four gaps remain; with
    // the one gap of float32 loss added, the total is about five against the four allowed.
    testing::RecordingResidualScan clamped({{0}, {rest}});
    try {
      build_residual_bytes({1, 1, 1, 1, threshold, "int16"}, meta, nullptr, clamped.callable(), nullptr, out);
      ADD_FAILURE() << "the section was built\n" << out.str();
    } catch (const core::ResidualBoundError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "band B1 breaks the residual threshold " + core::float_repr(threshold) +
          ": after residuals a valid value may still be " + core::format_general(rest - 32767.0 + gap) +
          " off, float32 holding its " + type + " samples only to within " + core::format_general(gap)))
          << e.what();
    }
  }
}

TEST(BuildResidualBytes, OtherSourcesPassTheThresholdUnchanged) {
  testing::RecordingResidualScan scan;
  std::ostringstream out;
  // The second entry is deliberately an integer. Without native mode and without a data range the
  // list must reach the scan untouched, so its printed form keeps 2 and does not become 2.0.
  // Neither a value mode nor a threshold line is printed.
  const Json threshold = {0.1, 2};
  build_residual_bytes({1, 1, 1, 2, threshold, "int16"}, nullptr, nullptr, scan.callable(), nullptr, out);
  EXPECT_EQ(scan.calls()[0].threshold.dump(), threshold.dump());
  EXPECT_EQ(out.str(),
            " -> Computing Residuals for rectified version (sparse)...\n"
            " -> Residuals Packed: 0.00 MB (0 outliers)\n");
}

// ---- accounting and record -------------------------------------------------

Json band(double rmse, double mae, double max) { return {{"rmse", rmse}, {"mae", mae}, {"max", max}}; }

// The stored values' error is spread over the n_valid = 4 samples of a band: rmse becomes
// sqrt(0.5^2 + 0.05 / 4) = 0.51235 and mae becomes 0.25 + 0.3 / 4 = 0.325. The maximum is the
// larger of the two, so band 0 keeps 1.0 and band 1 rises from 0.1 to 0.2.
TEST(AddQuantizationError, FoldsTheStoredValuesErrorIntoTheRecord) {
  Json metrics = {{"unit", "physical"}, {"source", "residual"}, {"n_valid", 4},
                  {"bands", {band(0.5, 0.25, 1.0), band(0.5, 0.25, 0.1)}}};
  ResidualPacking p;
  p.quant_sse = {0.05, 0.01};
  p.quant_sae = {0.3, 0.2};
  p.quant_max = {0.2, 0.2};
  add_quantization_error(metrics, p);
  EXPECT_NEAR(metrics["bands"][0]["rmse"].get<double>(), 0.51234753829798, 1e-14);
  EXPECT_DOUBLE_EQ(metrics["bands"][0]["mae"].get<double>(), 0.325);
  EXPECT_EQ(metrics["bands"][0]["max"].get<double>(), 1.0);
  EXPECT_EQ(metrics["bands"][1]["max"].get<double>(), 0.2);
  EXPECT_EQ(metrics["source"], "residual");

  // A band entry without its mae or max is an error and is not treated as zero. The count is
  // required too, even when the list of bands is empty.
  Json missing = {{"n_valid", 4}, {"bands", {Json{{"rmse", 0.5}}}}};
  EXPECT_THROW(add_quantization_error(missing, p), core::KeyError);
  Json no_count = {{"bands", Json::array()}};
  EXPECT_THROW(add_quantization_error(no_count, p), core::KeyError);
}

// Shows the order the code needs: the scan writes the record, and the rounding error is folded in
// afterwards. Folding earlier would work on a null record or be overwritten.
TEST(BuildResidualBytes, UpdatesTheScansRecordOnlyWhenSamplesEscape) {
  const Json fresh = {{"unit", "physical"}, {"source", "residual"}, {"n_valid", 4},
                      {"bands", {band(0.0, 0.0, 0.0), band(0.0, 0.0, 0.0), band(0.0, 0.0, 0.0)}}};
  // The worked example: band 1 gains the rounding error of -0.2.
  testing::RecordingResidualScan scan({{17, 5, 4}, {0.8f, 0.5f, -0.2f}});
  Json metrics;  // none until the scan runs
  // The stub fills `metrics` while it is being called, so the builder must look at the record
  // through the pointer after the scan and not take its contents beforehand.
  scan.replace_record_on_call(&metrics, fresh);
  std::ostringstream out;
  const auto r = build_residual_bytes({2, 2, 2, 3, 0.005, "int16"}, nullptr, nullptr, scan.callable(),
                                      &metrics, out);
  // One sample of four valid ones in band 1 is off, so the mean absolute error is that error
  // divided by 4, while the maximum is the error itself.
  EXPECT_DOUBLE_EQ(metrics["bands"][1]["mae"].get<double>(), kLeftOfMinusPointTwo / 4);
  EXPECT_EQ(metrics["bands"][1]["max"].get<double>(), kLeftOfMinusPointTwo);
  EXPECT_EQ(metrics["bands"][0]["max"].get<double>(), 0.0);
  EXPECT_EQ(r.residual_info["outlier_count"], 3);

  testing::RecordingResidualScan none;
  none.replace_record_on_call(&metrics, fresh);
  build_residual_bytes({2, 2, 2, 3, 0.005, "int16"}, nullptr, nullptr, none.callable(), &metrics, out);
  // The stub has reset the record to `fresh`, and with no samples there is no rounding error to
  // add, so it must come out unchanged.
  EXPECT_EQ(metrics, fresh);
  // Without a record the section and record are still built.
  testing::RecordingResidualScan escaping({{1}, {1.0f}});
  EXPECT_EQ(build_residual_bytes({1, 1, 1, 3, 0.005, "int16"}, nullptr, nullptr, escaping.callable(),
                                 nullptr, out)
                .residual_info["outlier_count"],
            1);
}

// Pins the record as printed text, which fixes the key order and number format along with the
// values. Entries that do not apply are still present, such as null band scales outside native
// mode.
TEST(BuildResidualBytes, RecordAlwaysHoldsItsTenKeys) {
  std::ostringstream out;
  testing::RecordingResidualScan none;
  const auto plain = build_residual_bytes({1, 1, 1, 1, 0.005, "int16"}, Json::object(), nullptr,
                                          none.callable(), nullptr, out);
  EXPECT_EQ(core::json_dumps(plain.residual_info),
            "{\"dtype\": \"int16\", \"value_mode\": \"perframe_int16\", \"band_scales\": null, "
            "\"threshold\": 0.005, \"scale\": 1.0, \"main_codec\": \"zstd\", "
            "\"outlier_layout\": \"chunked_v1\", \"outlier_count\": 0, "
            "\"outlier_value_scale\": 1.0, \"outlier_vals_codec\": \"lzma\"}");
  EXPECT_EQ(plain.section, std::string(5, '\0'));

  testing::RecordingResidualScan one({{0}, {3.0f}});
  // The scale factor is given as text to show that it is turned into a number; the plain case
  // above has none and records 1.0.
  Json meta = native_meta({0.5, 0.25});
  meta["scale_factor"] = "0.01";
  const auto native = build_residual_bytes({1, 1, 1, 2, {0.5, 1}, "int16"}, meta, nullptr,
                                           one.callable(), nullptr, out);
  const Json& r = native.residual_info;
  // The request asks for int16, but the record names the type actually stored: 3.0 / 0.5 = 6 fits
  // int8.
  EXPECT_EQ(r["dtype"], "int8");
  EXPECT_EQ(r["value_mode"], "native");
  EXPECT_EQ(r["band_scales"], Json({0.5, 0.25}));
  EXPECT_EQ(core::json_dumps(r["threshold"]), "[0.5, 1.0]");  // the caller's, not reduced
  EXPECT_EQ(r["scale"], 0.01);
  // This entry is the peak over 32767 in native mode too, so it is not the step of the stored
  // numbers, which comes from the band scales.
  EXPECT_DOUBLE_EQ(r["outlier_value_scale"].get<double>(), 3.0 / 32767.0);
}

}  // namespace
}  // namespace zorvkit::encoder
