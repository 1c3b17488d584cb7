/*
 * Checks mask decoding against sections produced by the encoder, so reader and writer are tested
 * together. One small dynamic section serves as the good input; the damage cases cut it, extend it
 * or overwrite single fields and compare the full error text, which pins down which check fires
 * first.
 */
#include "zorvkit/reader/mask_section.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts.hpp"

namespace zorvkit::reader {
namespace {

using Bytes = std::string;

// A dynamic 2-frame 3 x 3 mask from the writer.
Bytes dynamic_section() {
  // Valid flags, the inverse of what the reader returns: frame 0 has nodata in its first and last
  // pixel, frame 1 in its centre.
  const std::vector<std::uint8_t> valid = {0, 1, 1, 1, 1, 1, 1, 1, 0,
                                           1, 1, 1, 1, 0, 1, 1, 1, 1};
  std::ostringstream quiet;
  return encoder::build_mask_bytes("dynamic", 2, 3, 3, {valid, std::nullopt}, nullptr, quiet);
}

// Writes `v` little-endian over four existing bytes, going through uint32 so that a negative value
// shifts as its two's-complement bits.
void put_i32(Bytes& b, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

TEST(DecodeMaskSection, EmptySectionMeansNoMask) {
  EXPECT_FALSE(decode_mask_section({}).has_value());
}

TEST(DecodeMaskSection, DecodesDynamicFramesAndRefusesFramesPastTheEnd) {
  const auto mask = decode_mask_section(dynamic_section());
  ASSERT_TRUE(mask.has_value());
  EXPECT_FALSE(mask->is_static());
  EXPECT_EQ(mask->stored_frames(), 2u);
  const std::vector<std::uint8_t> f0(mask->frame(0).begin(), mask->frame(0).end());
  const std::vector<std::uint8_t> f1(mask->frame(1).begin(), mask->frame(1).end());
  EXPECT_EQ(f0, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(f1, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  // Two frames are stored, so index 2 is the first one out of range.
  EXPECT_THROW(mask->frame(2), core::IndexError);
}

TEST(DecodeMaskSection, RefusesDamagedSections) {
  const Bytes good = dynamic_section();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Each case damages its own copy, so `good` stays intact for the next one.
  auto mutate = [&](auto&& fn) {
    Bytes b = good;
    fn(b);
    return b;
  };
  // The offsets follow the layout: type at 0, frame count at 1, height at 5, width at 9, first
  // record length at 13 and its zstd frame at 17. Setting the height to 9 with width 3 declares 27
  // pixels, hence 4 bytes, while the stored frame holds 2.
  const std::vector<Case> cases = {
      {"header cut short", Bytes(good.begin(), good.begin() + 12), "mask section is truncated"},
      {"one byte short", Bytes(good.begin(), good.end() - 1), "mask section is truncated"},
      {"one byte extra", mutate([](Bytes& b) { b.push_back(0); }),
       "mask section is invalid: trailing bytes after the last frame"},
      {"unknown type", mutate([](Bytes& b) { b[0] = 2; }), "mask section is invalid: unknown mask type 2"},
      {"static with two frames", mutate([](Bytes& b) { b[0] = 0; }),
       "mask section is invalid: a static mask stores exactly one frame"},
      {"negative width", mutate([&](Bytes& b) { put_i32(b, 9, -3); }),
       "mask section is invalid: negative frame count or size"},
      {"huge frame count", mutate([&](Bytes& b) { put_i32(b, 1, 0x7FFFFFFF); }),
       "mask section is truncated"},
      {"huge declared bitmap", mutate([&](Bytes& b) { put_i32(b, 5, 0x7FFFFFFF); put_i32(b, 9, 0x7FFFFFFF); }),
       "mask section is invalid: declared size exceeds the compressed data"},
      {"bitmap of another size", mutate([&](Bytes& b) { put_i32(b, 5, 9); }),
       "mask section is invalid: zstd frame holds 2 bytes, expected 4"},
      {"damaged zstd frame", mutate([](Bytes& b) { b[17] ^= 0xFF; }),
       "mask section is invalid: not a zstd frame"},
      {"record length past the end", mutate([&](Bytes& b) { put_i32(b, 13, 1000); }),
       "mask section is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_mask_section(c.bytes);
      // Reached when nothing was thrown, so an accepted damaged section fails the test.
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zorvkit::reader
