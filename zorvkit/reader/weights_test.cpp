/*
 * Checks weight decoding and the stored byte count against small payloads and recipes built by
 * hand. Tables of cases cover the decoded values, the exact error texts and the byte totals, with
 * a trace that tells which row failed. Floats are compared exactly, not within a tolerance,
 * because the decoder's rounding is part of what is being tested.
 */
#include "zorvkit/reader/weights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/expect_error.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;
using Raw = std::vector<std::uint8_t>;

// The view only borrows the bytes of raw, which must live until the call returns; the decoded
// vector owns its own storage.
std::vector<float> decode(const Raw& raw, const Json& info) {
  return decode_weights_from_raw(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), info);
}

// Writes the low byte first, the order in which dequantize_segment reads: 1.0f is 0x3C00 and
// becomes 0x00, 0x3C.
Raw half_bytes(std::initializer_list<float> values) {
  Raw out;
  for (float v : values) {
    const auto bits = core::float_to_half_bits(v);
    out.push_back(static_cast<std::uint8_t>(bits));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

TEST(DecodeWeights, MultipliesByTheFloatReciprocalOfTheScale) {
  // 9 / 10 in float is 0.89999998f, but readers and devices compute
  // 9 * float(1 / 10) = 0.90000004f; both must agree on the latter.
  const auto out = decode(Raw{9}, Json{{"mode", "int8"}, {"scale", 10.0}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 9.0f * static_cast<float>(1.0 / 10.0));
  // Keeps the example meaningful: if both formulas gave the same float for 9 and 10, the check
  // above could not tell them apart.
  EXPECT_NE(out[0], static_cast<float>(9.0 / 10.0));
  EXPECT_EQ(dequantization_multiplier(10.0), static_cast<float>(0.1));
}

TEST(DecodeWeights, EveryModeDecodesItsSegments) {
  struct Case {
    const char* name;
    Json info;
    Raw raw;
    std::vector<float> expected;
  };
  // Rounded from double just as the decoder's multiplier is, so the expected products can be
  // matched exactly.
  const float third = static_cast<float>(1.0 / 3.0);
  // At scale 1 the bytes 0xFF and 0x02 decode to -1 and 2, and at scale 2 the byte 0x03 decodes to
  // 1.5. The halves then start at byte 3.
  Raw f16dec = {0xFF, 0x02, 0x03};  // int8 grids of sizes 2 and 1: odd offset
  for (auto b : half_bytes({1.5f, -2.0f})) f16dec.push_back(b);
  // These are -32768 and 32767 in little-endian order, the two ends of int16. With a scale of
  // 32768 they decode to -1 and to just under 1.
  Raw i16dec = {0x00, 0x80, 0xFF, 0x7F};
  for (auto b : half_bytes({0.25f})) i16dec.push_back(b);
  // The int8 row with a decoder also carries "components" and "decoder_name", which the decoding
  // does not read, so extra keys in a recipe must do no harm.
  const std::vector<Case> cases = {
      {"mode missing reads as float16", Json::object(), half_bytes({1.0f, -0.5f}), {1.0f, -0.5f}},
      {"float16", Json{{"mode", "float16"}}, half_bytes({65504.0f}), {65504.0f}},
      {"int8 single scale", Json{{"mode", "int8"}, {"scale", 3.0}}, Raw{0x81, 0x7F},
       {-127.0f * third, 127.0f * third}},
      {"int16 default scale", Json{{"mode", "int16"}}, Raw{0x00, 0x80, 0x01, 0x00}, {-32768.0f, 1.0f}},
      {"int8 per tensor", Json{{"mode", "int8_per_tensor"}, {"sizes", {1, 1}}, {"scales", {2.0, 4.0}}},
       Raw{0x02, 0xFC}, {1.0f, -1.0f}},
      {"int16 per tensor", Json{{"mode", "int16_per_tensor"}, {"sizes", {1}}, {"scales", {0.5}}},
       Raw{0x03, 0x00}, {6.0f}},
      {"int8 grids then decoder at an odd offset",
       Json{{"mode", "int8_per_tensor_f16dec"}, {"sizes", {2, 1}}, {"scales", {1.0, 2.0}},
            {"decoder_size", 2}, {"components", {"spatial", "phenology"}}, {"decoder_name", "decoder"}},
       f16dec, {-1.0f, 2.0f, 1.5f, 1.5f, -2.0f}},
      {"int16 grids then decoder",
       Json{{"mode", "int16_per_tensor_f16dec"}, {"sizes", {2}}, {"scales", {32768.0}}, {"decoder_size", 1}},
       i16dec, {-1.0f, 32767.0f / 32768.0f, 0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.raw, c.info), c.expected);
  }
}

TEST(DecodeWeights, RefusesRecipesThatDoNotFitThePayload) {
  const Json per_tensor = {{"mode", "int8_per_tensor_f16dec"}, {"sizes", {3}}, {"scales", {1.0}},
                           {"decoder_size", 1}};
  // Three int8 weights and the half 0x3C00 (1.0) make 3 * 1 + 1 * 2 = 5 bytes for 4 weights.
  const Raw exact = {1, 2, 3, 0, 0x3C};
  // The base recipe has to decode first; otherwise the rows derived from it could fail for a
  // reason other than their one change.
  ASSERT_EQ(decode(exact, per_tensor).size(), 4u);

  struct Case {
    const char* name;
    Json info;
    Raw raw;
    const char* message;
  };
  // Works on a copy, so per_tensor stays valid for the rows that follow.
  auto with = [&](const char* key, Json value) {
    Json info = per_tensor;
    info[key] = std::move(value);
    return info;
  };
  // The huge size, 2^63 - 1 one-byte weights, does not overflow 64 bits even with the decoder's 2
  // bytes added. It is refused by the final comparison with the 5 bytes present, before anything
  // is allocated. The scale 1e-39 is finite and positive, so it gets past the first scale check
  // and reaches the one on the multiplier.
  const std::vector<Case> cases = {
      {"one byte short", per_tensor, Raw(exact.begin(), exact.end() - 1),
       "Quantized weights do not match the payload"},
      {"one byte extra", per_tensor, Raw{1, 2, 3, 0, 0x3C, 0},
       "Quantized weights do not match the payload"},
      {"huge declared size", with("sizes", {std::numeric_limits<std::int64_t>::max()}), exact,
       "Quantized weights do not match the payload"},
      {"negative size", with("sizes", {-1}), exact, "Invalid quantization segment size or scale"},
      {"zero scale", with("scales", {0.0}), exact, "Invalid quantization segment size or scale"},
      {"negative scale", with("scales", {-2.0}), exact, "Invalid quantization segment size or scale"},
      {"infinite scale", with("scales", {std::numeric_limits<double>::infinity()}), exact,
       "Invalid quantization segment size or scale"},
      {"reciprocal overflows float", with("scales", {1e-39}), exact, "Nonfinite quantization multiplier"},
      {"sizes and scales differ", with("scales", {1.0, 2.0}), exact,
       "Quantization sizes and scales differ in length"},
      {"unknown mode", Json{{"mode", "INT8"}}, Raw{1}, "Unsupported quantization mode: INT8"},
      {"odd 16-bit payload", Json{{"mode", "int16"}}, Raw{1, 2, 3}, "Unaligned quantized payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.raw, c.info);
      // Without this line a recipe that decoded after all would pass its row unnoticed. An
      // exception of a type other than ValueError is not caught here and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Json missing = per_tensor;
  missing.erase("decoder_size");
  EXPECT_THROW(decode(exact, missing), core::KeyError);
  // Restored first, so that "sizes" is the only key missing in the second check.
  missing = per_tensor;
  missing.erase("sizes");
  EXPECT_THROW(decode(exact, missing), core::KeyError);
}

TEST(StoredWeightsBytes, EveryModeAtItsWidthTheDecoderAsHalves) {
  // The tiny configuration with one band: 1536 weights, the last 768 the
  // decoder's.
  Json config = testing::tiny_config();
  config["n_bands"] = 1;
  const native::ModelLayout layout = native::model_layout(config);
  // The totals in the table rest on these two counts, so a changed layout stops the test here
  // instead of showing up as wrong byte totals.
  ASSERT_EQ(layout.weight_count, 1536u);
  ASSERT_EQ(layout.decoder_component().size, 768u);
  // The rows give no sizes, scales or decoder_size, since the total follows from the mode and the
  // layout alone. For int16 with a half decoder both parts take 2 bytes a weight, so the total
  // equals that of plain int16.
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json::object(), 3072},  // no mode: float16
      {{{"mode", "float16"}}, 3072},
      {{{"mode", "int8"}}, 1536},
      {{{"mode", "int16"}}, 3072},
      {{{"mode", "int8_per_tensor"}}, 1536},
      {{{"mode", "int16_per_tensor"}}, 3072},
      {{{"mode", "int8_per_tensor_f16dec"}}, 768 + 2 * 768},
      {{{"mode", "int16_per_tensor_f16dec"}}, 2 * 1536},
  };
  for (const auto& [info, bytes] : cases) {
    SCOPED_TRACE(info.dump());
    EXPECT_EQ(stored_weights_bytes(info, layout), bytes);
  }
  testing::expect_error<core::ValueError>(
      [&] { stored_weights_bytes(Json{{"mode", "fp16"}}, layout); },
      "Unsupported quantization mode: fp16");
  EXPECT_THROW(stored_weights_bytes(Json::array(), layout), core::TypeError);
}

}  // namespace
}  // namespace zorvkit::reader
