/*
 * Tests ResidualTrack against a small section built by the real encoder. One test decodes it and
 * compares positions, integers and values; another damages copies of it byte by byte and checks
 * whether the constructor or frame() reports the error. The helpers patch fields in place, so the
 * byte offsets used in the tests hold only for this section's layout.
 */
#include "zorvkit/reader/residual_section.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts.hpp"

namespace zorvkit::reader {
namespace {

using Bytes = std::string;

// Two 2 x 2 frames of 3 bands; three stored residuals (frame 0: positions 4
// and 5, frame 1: position 5).
Bytes small_section() {
  std::ostringstream quiet;
  // The packer takes positions counted across frames. A frame has 2 * 2 * 3 = 12 samples, so 17 is
  // position 5 of frame 1, while 5 and 4 fall in frame 0. They are passed out of order, yet come
  // back ascending.
  return encoder::pack_residual_section(2, 2, 2, 3, {{17, 5, 4}, {0.8f, 0.5f, -0.2f}}, {}, quiet)
      .section;
}

// Overwrites four bytes in little-endian order without changing the length, so later fields stay
// where they are.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Length of the position stream of the frame chunk at `frame`.
std::uint32_t stream_length(const Bytes& b, std::size_t frame) {
  std::uint32_t v = 0;
  // The length follows the 4-byte frame scale, hence the + 4; the bytes are read from the highest
  // down.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[frame + 4 + i]);
  return v;
}

// Replaces the position stream of the frame chunk at `frame` with the zstd
// frame of `deltas`, which must compress to the same length.
void put_stream(Bytes& b, std::size_t frame, const std::vector<std::int32_t>& deltas) {
  std::string raw(deltas.size() * 4, '\0');
  std::memcpy(raw.data(), deltas.data(), raw.size());
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
  // An equal length keeps the chunk's length field and the offset table valid, so the decoder gets
  // as far as the deltas. On a mismatch the assertion leaves this helper before b is changed.
  ASSERT_EQ(packed.size(), stream_length(b, frame));
  b.replace(frame + 8, packed.size(), packed);
}

// Five zero bytes are an empty main stream and flag 0. A sixth is a trailing byte, and with four
// the flag itself is missing.
TEST(ResidualTrack, EmptyFormStoresNothing) {
  const ResidualTrack track(Bytes{0, 0, 0, 0, 0}, {});
  EXPECT_FALSE(track.has_outliers());
  EXPECT_TRUE(track.frame(0).positions.empty());
  EXPECT_THROW(ResidualTrack(Bytes{0, 0, 0, 0, 0, 0}, {}), core::ValueError);
  EXPECT_THROW(ResidualTrack(Bytes{0, 0, 0, 0}, {}), core::ValueError);
}

TEST(ResidualTrack, DecodesFramesIndependently) {
  const ResidualTrack track(small_section(), {});
  ASSERT_TRUE(track.has_outliers());
  EXPECT_EQ(track.frames(), 2);
  EXPECT_EQ(track.bands(), 3);
  const auto f1 = track.frame(1);
  EXPECT_EQ(f1.positions, (std::vector<std::int64_t>{5}));
  // 32767 is the top of the int16 range; multiplied by the frame scale it gives back 0.8.
  EXPECT_EQ(f1.stored, (std::vector<std::int32_t>{32767}));
  EXPECT_FLOAT_EQ(f1.values[0], 0.8f);
  // Index 2 equals frames(), which yields an empty frame instead of an error.
  EXPECT_TRUE(track.frame(2).positions.empty());
}

TEST(ResidualTrack, RefusesDamagedSections) {
  const Bytes good = small_section();
  // The 25 is made up of the main-stream length (4, with no stream bytes after it), the flag (1),
  // the grid (16) and the entry count (4).
  const std::size_t frame0 = 49;  // chunk area: 25 + 3 offsets of 8 bytes
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    format::ResidualInfo info;
    const char* message;  // nullptr: the error comes from decoding frame 0
    const char* frame_message = nullptr;  // that error's text, when checked
  };
  // This record asks for native values but carries no band scales, so the constructor refuses an
  // undamaged section.
  format::ResidualInfo native;
  native.value_mode = "native";
  format::ResidualInfo int8;
  // With one byte a value, frame 0 expects 2 bytes where its stream holds 4, so the error appears
  // on decoding.
  int8.dtype = "int8";
  // Byte positions used below: flag at 4, frame count at 5, rows at 9, columns at 13, entry count
  // at 21, second offset at 33. Setting rows and columns to 1 leaves 3 samples, so the 2 entries
  // of frame 0 pass the count check and position 4 then fails the range check.
  const std::vector<Case> cases = {
      {"one byte short", [](Bytes& b) { b.pop_back(); }, {}, "residual section is truncated"},
      {"one byte extra", [](Bytes& b) { b.push_back(0); }, {},
       "residual section is invalid: trailing bytes after the chunk area"},
      {"main stream past the end", [](Bytes& b) { put_u32(b, 0, 0xFFFFFFFF); }, {},
       "residual section is truncated"},
      {"unknown flag", [](Bytes& b) { b[4] = 7; }, {}, "residual section is invalid: unknown outlier flag 7"},
      {"negative rows", [](Bytes& b) { put_u32(b, 9, 0xFFFFFFFF); }, {},
       "residual section is invalid: negative grid size"},
      {"frame beyond 2^31 samples", [](Bytes& b) { put_u32(b, 9, 65536); put_u32(b, 13, 65536); }, {},
       "residual section is invalid: frame larger than 2^31 samples"},
      {"offset table of the wrong length", [](Bytes& b) { put_u32(b, 21, 5); }, {},
       "residual section is invalid: offset table has 5 entries for 2 frames"},
      {"huge frame count", [](Bytes& b) { put_u32(b, 5, 0x7FFFFFFF); put_u32(b, 21, 0x80000000); }, {},
       "residual section is truncated"},
      {"offsets out of order", [](Bytes& b) { b[33] = 0; }, {},
       "residual section is invalid: frame offsets out of order"},
      {"native without band scales", [](Bytes&) {}, native,
       "residual record has 0 band scales for 3 bands"},
      {"position stream past its chunk", [&](Bytes& b) { put_u32(b, frame0 + 4, 1000); }, {}, nullptr},
      {"position outside the frame", [](Bytes& b) { put_u32(b, 9, 1); put_u32(b, 13, 1); }, {}, nullptr},
      {"values of another width", [](Bytes&) {}, int8, nullptr},
      // Frame 0 stores positions 4 and 5 (deltas 4, 1); a delta of 0
      // repeats a position, which would let a frame declare 2^32 entries.
      {"repeated position", [&](Bytes& b) { put_stream(b, frame0, {4, 0}); }, {}, nullptr,
       "residual section is invalid: frame 0: positions do not ascend"},
      {"more entries than samples", [&](Bytes& b) { put_u32(b, frame0 + 8 + stream_length(b, frame0), 13); },
       {}, nullptr, "residual section is invalid: frame 0: 13 entries for 12 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage goes to a fresh copy, so cases do not affect one another.
    Bytes bytes = good;
    c.damage(bytes);
    try {
      const ResidualTrack track(bytes, c.info);
      if (c.message) ADD_FAILURE() << "no error";
      // The inner try keeps a decoding error apart from a constructor error, which the outer
      // handler compares with message.
      try {
        track.frame(0);
        ADD_FAILURE() << "frame 0 decoded";
      } catch (const core::ValueError& e) {
        if (c.frame_message) {
          EXPECT_STREQ(e.what(), c.frame_message);
        }
      }
    } catch (const core::ValueError& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      } else {
        ADD_FAILURE() << "error while parsing the header: " << e.what();
      }
    }
  }
}

// The section is intact and the record is reset between checks, so a single unsupported field
// causes each error.
TEST(ResidualTrack, RefusesLayoutsAndCodecsItCannotRead) {
  format::ResidualInfo info;
  info.outlier_layout = "dense";
  EXPECT_THROW(ResidualTrack(small_section(), info), core::NotImplementedError);
  info = {};
  info.outlier_vals_codec = "zstd";
  EXPECT_THROW(ResidualTrack(small_section(), info), core::NotImplementedError);
  info = {};
  info.dtype = "int32";
  EXPECT_THROW(ResidualTrack(small_section(), info), core::NotImplementedError);
}

}  // namespace
}  // namespace zorvkit::reader
