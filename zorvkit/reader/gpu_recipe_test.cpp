/*
 * Checks how a quantized payload and its settings become a packed record, and how that record
 * turns back into float32 weights. Small helpers build reproducible payload bytes and multiplier
 * bit patterns, which the tests compare with recipes worked out by hand. The refusal tests pin the
 * order of the checks as well as the messages, so moving a check can fail a test even if the same
 * inputs are still refused. The equivalence test runs one payload through the reference decoding,
 * the recipe expansion and the record's own decoding, and compares the results as bytes.
 */
#include "zorvkit/reader/gpu_recipe.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

// The generator is seeded on each call, so equal n and seed give equal bytes in separate
// allocations. The equality test relies on this to get matching payloads at different addresses.
std::shared_ptr<const std::string> bytes_of(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return std::make_shared<const std::string>(std::move(s));
}

// Half-float bytes of `values`, little-endian (so a float16 payload holds
// finite numbers rather than random NaN patterns).
std::string half_bytes(const std::vector<float>& values) {
  std::string s;
  for (float v : values) {
    // The low byte goes first whatever the host's byte order: 1.5f is 0x3E00 as a half, so it is
    // stored as 00 then 3E.
    const std::uint16_t bits = core::float_to_half_bits(v);
    s.push_back(static_cast<char>(bits & 0xff));
    s.push_back(static_cast<char>(bits >> 8));
  }
  return s;
}

// Recipes hold the multiplier as an integer word, so expected values must be bit patterns too; a
// multiplier that is off in its last bit fails the comparison.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(PackedWeights, WorkedExample) {
  const Json info = {{"mode", "int8_per_tensor_f16dec"},
                     {"sizes", {4, 2}},
                     {"scales", {2.0, 0.5}},
                     {"decoder_size", 3},
                     {"decoder_name", "decoder"}};
  // Read as signed bytes, the first segment is 1, 2, -2, 127 and the second -128, 5. Scale 2.0
  // gives multiplier 0.5, so 0xfe becomes -1.0; scale 0.5 gives 2.0, so 0x80 becomes -256.0.
  const auto raw = std::make_shared<const std::string>(
      std::string("\x01\x02\xfe\x7f\x80\x05", 6) + half_bytes({1.5f, -2.0f, 0.25f}));
  const PackedWeights packed = packed_weights(raw, info);
  // Byte and element offsets agree here because one-byte weights precede the half floats: the
  // decoder starts at byte 6 and element 6. Its kind is 2 and its multiplier 1.0, as the scales
  // list has no entry for it.
  const std::vector<std::uint32_t> expected = {0, 0, 4, 0, bits(0.5f), 4, 4, 2, 0, bits(2.0f),
                                               6, 6, 3, 2, bits(1.0f)};
  EXPECT_EQ(packed.recipe, expected);
  EXPECT_EQ(packed.count, 9u);
  // This is the expanded size, 9 weights of 4 bytes, while the encoded payload has 6 + 3 * 2 = 12
  // bytes.
  EXPECT_EQ(packed.nbytes(), 36u);
  EXPECT_EQ(packed.raw.get(), raw.get());  // shared, not copied
  EXPECT_EQ(packed.info, info);             // unread keys are kept
  EXPECT_EQ(packed.decode(), (std::vector<float>{0.5f, 1.0f, -1.0f, 63.5f, -256.0f, 10.0f,
                                                 1.5f, -2.0f, 0.25f}));
}

TEST(PackedWeights, SingleSegmentModesAndDefaults) {
  // No mode reads as float16 with scale 1.0.
  const PackedWeights half = packed_weights(bytes_of(8), Json::object());
  // With no sizes list, the element count comes from the payload length: 8 bytes of half floats
  // are 4 elements.
  EXPECT_EQ(half.recipe, (std::vector<std::uint32_t>{0, 0, 4, 2, bits(1.0f)}));
  const PackedWeights i16 = packed_weights(bytes_of(6), {{"mode", "int16"}, {"scale", 4.0}});
  EXPECT_EQ(i16.recipe, (std::vector<std::uint32_t>{0, 0, 3, 1, bits(0.25f)}));
  const PackedWeights i8 = packed_weights(bytes_of(5), {{"mode", "int8"}, {"scale", 3.0}});
  // The reciprocal is taken in double and then narrowed to float. The expected word must follow
  // the same steps, since 1/3 is exact in neither type.
  EXPECT_EQ(i8.recipe,
            (std::vector<std::uint32_t>{0, 0, 5, 0, bits(static_cast<float>(1.0 / 3.0))}));
  // Empty per-tensor lists over an empty payload: an empty recipe.
  for (const char* mode : {"int8_per_tensor", "int16_per_tensor"}) {
    // The payload is an empty string behind a non-null pointer, so zero segments cover exactly
    // zero bytes and the match check passes.
    const PackedWeights empty = packed_weights(std::make_shared<const std::string>(),
                                               {{"mode", mode}, {"sizes", Json::array()},
                                                {"scales", Json::array()}});
    EXPECT_TRUE(empty.recipe.empty());
    EXPECT_EQ(empty.count, 0u);
  }
}

// Five words per segment make 64 segments exactly 320 words, the limit, and 65 segments 325. The
// sizes still add up to the payload length in both runs, so the word limit alone separates them.
TEST(PackedWeights, SixtyFourSegmentsFitSixtyFiveDoNot) {
  for (int segments : {64, 65}) {
    Json info = {{"mode", "int8_per_tensor"}, {"sizes", Json::array()}, {"scales", Json::array()}};
    for (int i = 0; i < segments; ++i) {
      info["sizes"].push_back(1);
      info["scales"].push_back(1.0);
    }
    const auto raw = bytes_of(static_cast<std::size_t>(segments));
    if (segments == 64) {
      EXPECT_EQ(packed_weights(raw, info).recipe.size(), 320u);
    } else {
      try {
        packed_weights(raw, info);
        FAIL() << "65 segments accepted";
      } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "Quantized recipe does not match the payload");
      }
    }
  }
}

TEST(PackedWeights, RefusalsInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Three int8 weights put the half-float decoder at odd byte 3. The full length would be 3 + 2 *
  // 2 = 7, so a 7-byte payload fails on alignment alone, while 100 bytes breaks the length match
  // as well and shows which check comes first.
  const Json odd_grid = {{"mode", "int8_per_tensor_f16dec"},
                         {"sizes", {3}},
                         {"scales", {1.0}},
                         {"decoder_size", 2}};
  struct Case {
    const char* name;
    Json info;
    std::size_t raw_length;
    const char* message;
  };
  // Some cases sit just past a numeric limit. Scale 1e-39 is positive and finite as a double, but
  // its reciprocal 1e39 overflows float. Sizes 4294967295 and 1 match their payload and the second
  // offset still fits a word, yet the total is 2^32 elements. With int16, 2147483648 elements fill
  // 2^32 bytes, so the next segment's byte offset no longer fits.
  const std::vector<Case> cases = {
      {"capital mode", {{"mode", "INT8"}}, 4, "Unsupported GPU quantization mode: INT8"},
      {"unknown mode before list lengths",
       {{"mode", "int4_per_tensor"}, {"sizes", {1}}, {"scales", Json::array()}}, 1,
       "Unsupported GPU quantization mode: int4_per_tensor"},
      {"lists differ", {{"mode", "int8_per_tensor"}, {"sizes", {1, 2}}, {"scales", {1.0}}}, 3,
       "Quantization sizes and scales differ in length"},
      {"odd float16 payload", Json::object(), 3, "Unaligned quantized payload"},
      {"odd int16 payload", {{"mode", "int16"}}, 5, "Unaligned quantized payload"},
      {"empty single segment", {{"mode", "int8"}}, 0, "Invalid quantization segment size or scale"},
      {"zero scale", {{"mode", "int8"}, {"scale", 0.0}}, 2,
       "Invalid quantization segment size or scale"},
      {"negative scale", {{"mode", "int8"}, {"scale", -1.0}}, 2,
       "Invalid quantization segment size or scale"},
      {"NaN scale", {{"mode", "int8_per_tensor"}, {"sizes", {2}}, {"scales", {nan}}}, 2,
       "Invalid quantization segment size or scale"},
      {"infinite scale", {{"mode", "int8_per_tensor"}, {"sizes", {2}}, {"scales", {inf}}}, 2,
       "Invalid quantization segment size or scale"},
      {"zero size", {{"mode", "int16_per_tensor"}, {"sizes", {0}}, {"scales", {1.0}}}, 0,
       "Invalid quantization segment size or scale"},
      {"decoder after an odd int8 grid", odd_grid, 7, "Unaligned 16-bit weight segment"},
      {"alignment before the payload match", odd_grid, 100, "Unaligned 16-bit weight segment"},
      {"tiny scale", {{"mode", "int8"}, {"scale", 1e-39}}, 2, "Nonfinite quantization multiplier"},
      {"segments too short",
       {{"mode", "int16_per_tensor"}, {"sizes", {2, 1}}, {"scales", {1.0, 1.0}}}, 8,
       "Quantized recipe does not match the payload"},
      {"segments too long",
       {{"mode", "int16_per_tensor"}, {"sizes", {2, 3}}, {"scales", {1.0, 1.0}}}, 8,
       "Quantized recipe does not match the payload"},
      {"empty lists, bytes left",
       {{"mode", "int16_per_tensor"}, {"sizes", Json::array()}, {"scales", Json::array()}}, 2,
       "Quantized recipe does not match the payload"},
      {"more elements than 32 bits",
       {{"mode", "int8_per_tensor"}, {"sizes", {4294967295LL, 1}}, {"scales", {1.0, 1.0}}},
       4294967296ULL, "Quantized recipe does not match the payload"},
      // Element offsets fit, but the second segment would start past 4 GiB.
      {"byte offset beyond 32 bits",
       {{"mode", "int16_per_tensor"}, {"sizes", {2147483648LL, 1}}, {"scales", {1.0, 1.0}}},
       4294967298ULL, "Quantized payload is too large for a 32-bit recipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Planning takes just a length, so the cases above 4 GiB run without allocating such a
      // payload.
      detail::plan_recipe(c.raw_length, c.info);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(PackedWeights, MissingKeysAndBadNumbers) {
  EXPECT_THROW(packed_weights(bytes_of(2), {{"mode", "int8_per_tensor"}, {"scales", {1.0}}}),
               core::KeyError);
  EXPECT_THROW(packed_weights(bytes_of(2), {{"mode", "int8_per_tensor"}, {"sizes", {2}}}),
               core::KeyError);
  // The single int8 segment already covers both payload bytes, so nothing but the absent
  // decoder_size is wrong here.
  EXPECT_THROW(packed_weights(bytes_of(2), {{"mode", "int8_per_tensor_f16dec"},
                                            {"sizes", {2}},
                                            {"scales", {1.0}}}),
               core::KeyError);
  EXPECT_THROW(packed_weights(bytes_of(2), {{"mode", "int8_per_tensor"},
                                            {"sizes", {"two"}},
                                            {"scales", {1.0}}}),
               core::ValueError);
}

// Every mode, including odd-length int8 grids (whose half-float decoder
// segment the recipe refuses while the float32 decoding reads it): the
// device expansion equals the reader stack's weight decoding bit for bit.
TEST(PackedWeights, ExpansionEqualsFloat32DecodingBitForBit) {
  struct Case {
    Json info;
    std::string raw;
    bool recipe_refused;
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  // Values drawn from a bounded range keep the half floats finite. These five make a 10-byte
  // decoder segment shared by the cases that have one.
  std::vector<float> dec(5);
  for (auto& v : dec) v = dist(rng);
  const std::string dec_bytes = half_bytes(dec);
  std::vector<float> halves(9);
  for (auto& v : halves) v = dist(rng);
  // Scales such as 3.0 and 0.37 have no exact reciprocal, so a path that divided by the scale or
  // rounded at another point could differ in the last bit. In the refused case, 4 + 3 int8 weights
  // put the decoder at odd byte 7.
  const std::vector<Case> cases = {
      {{{"mode", "float16"}, {"scale", 0.37}}, half_bytes(halves), false},
      {{{"mode", "int8"}, {"scale", 3.0}}, *bytes_of(11, 2), false},
      {{{"mode", "int16"}, {"scale", 1234.5}}, *bytes_of(14, 3), false},
      {{{"mode", "int8_per_tensor"}, {"sizes", {3, 5}}, {"scales", {7.0, 0.1}}},
       *bytes_of(8, 4), false},
      {{{"mode", "int16_per_tensor"}, {"sizes", {3, 2}}, {"scales", {32767.0, 3.3}}},
       *bytes_of(10, 5), false},
      {{{"mode", "int8_per_tensor_f16dec"}, {"sizes", {4, 2}}, {"scales", {127.0, 9.5}},
        {"decoder_size", 5}},
       *bytes_of(6, 6) + dec_bytes, false},
      {{{"mode", "int16_per_tensor_f16dec"}, {"sizes", {1, 3}}, {"scales", {100.0, 0.3}},
        {"decoder_size", 5}},
       *bytes_of(8, 7) + dec_bytes, false},
      {{{"mode", "int8_per_tensor_f16dec"}, {"sizes", {4, 3}}, {"scales", {127.0, 9.5}},
        {"decoder_size", 5}},
       *bytes_of(7, 8) + dec_bytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.dump());
    const auto raw = std::make_shared<const std::string>(c.raw);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                              raw->size());
    // Decoding the reference before the refusal branch also shows that the float32 path accepts
    // the payload whose recipe is refused.
    const std::vector<float> reference = decode_weights_from_raw(*raw, c.info);
    if (c.recipe_refused) {
      EXPECT_THROW(packed_weights(raw, c.info), core::ValueError);
      continue;
    }
    const PackedWeights packed = packed_weights(raw, c.info);
    const std::vector<float> expanded = expand_recipe(bytes, packed.recipe);
    // A size mismatch must stop the test here, because memcmp below reads reference.size() floats
    // from both buffers.
    ASSERT_EQ(expanded.size(), reference.size());
    ASSERT_EQ(packed.count, reference.size());
    // Comparing bytes is stricter than comparing floats: it tells -0.0 from 0.0 and accepts NaNs
    // with identical bits.
    EXPECT_EQ(std::memcmp(expanded.data(), reference.data(), reference.size() * sizeof(float)),
              0);
    const std::vector<float> decoded = packed.decode();
    EXPECT_EQ(std::memcmp(decoded.data(), reference.data(), reference.size() * sizeof(float)), 0);
  }
}

TEST(PackedWeights, ExpansionRefusesMalformedRecipes) {
  const auto raw = bytes_of(6);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                            raw->size());
  const std::uint32_t one = bits(1.0f);
  // Most rows break one rule over the 6-byte payload and keep the rest consistent. In the byte-gap
  // row the second segment covers bytes 3 to 5 and ends exactly at the payload's end, so the
  // skipped byte 2 is what must be caught. The huge size would expand to about 16 GiB of floats,
  // so it has to be refused with a ValueError, not by a failed allocation.
  const std::vector<std::vector<std::uint32_t>> recipes = {
      {0, 0, 6, 0},                                 // not five words
      {0, 0, 6, 3, one},                            // unknown kind
      {0, 0, 0, 0, one, 0, 0, 6, 0, one},           // empty segment
      {0, 0, 2, 0, one, 3, 2, 3, 0, one},           // gap in bytes
      {0, 0, 2, 0, one, 2, 3, 4, 0, one},           // gap in elements
      {0, 0, 4, 1, one},                            // runs past the payload
      {0, 0, 2, 1, one},                            // ends before the payload ends
      {0, 0, 0xffffffffu, 1, one},                  // huge size
  };
  for (const auto& recipe : recipes) {
    EXPECT_THROW(expand_recipe(bytes, recipe), core::ValueError);
  }
  // No segments end at byte 0, which is also the end of an empty payload, so this is valid and
  // gives no weights.
  EXPECT_TRUE(expand_recipe({}, {}).empty());
}

TEST(PackedWeights, EqualityComparesPayloadContent) {
  const Json info = {{"mode", "int8"}};
  const PackedWeights a = packed_weights(bytes_of(4, 9), info);
  const PackedWeights b = packed_weights(bytes_of(4, 9), info);
  // Only the seed differs, so length, recipe, count and info equal those of the first record and
  // the payload bytes alone must make them unequal.
  const PackedWeights c = packed_weights(bytes_of(4, 10), info);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
}

}  // namespace
}  // namespace zorvkit::reader
