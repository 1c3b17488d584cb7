/*
 * Exercises budget arithmetic, both weight forms and the split between refusal and error. The
 * helpers build complete chunk blobs around hand-written weight bytes, so expected floats can be
 * checked by hand. Tests run from the pure estimate to whole preparations, and compare a nullopt
 * result with a thrown ValueError for closely related inputs.
 */
#include "zorvkit/reader/preparation.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <zstd.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

// With `record_size` false the frame header omits the content size, which is the case
// prepare_chunk must decline since it cannot estimate the output.
std::string zstd_frame(const std::string& data, bool record_size = true) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Stores each half-float low byte first, two bytes a value.
std::string half_bytes(std::initializer_list<float> values) {
  std::string s;
  for (float v : values) {
    const std::uint16_t bits = core::float_to_half_bits(v);
    s.push_back(static_cast<char>(bits & 0xff));
    s.push_back(static_cast<char>(bits >> 8));
  }
  return s;
}

// The mask section is the plain text "mask", not a valid mask: preparation carries that section
// along without decoding it.
std::string chunk_blob(const Json& quantization, const std::string& raw,
                       bool record_size = true) {
  format::ChunkMeta meta;
  meta.model_config = {{"n_bands", 2}};
  meta.quantization_info = format::QuantizationInfo::from_dict(quantization);
  meta.train_data_range = Json::array({Json::array({0.0, 1.0}), Json::array({0.0, 1.0})});
  return format::write_chunk_bytes(meta, zstd_frame(raw, record_size), "mask");
}

// Six grid bytes in tensors of 4 and 2 values, followed by 3 half-floats: 6 + 3 * 2 = 12 raw bytes
// for 9 weights.
const Json kInt8F16 = {{"mode", "int8_per_tensor_f16dec"},
                       {"scales", {2.0, 0.5}},
                       {"sizes", {4, 2}},
                       {"decoder_size", 3}};
const std::string kInt8F16Raw = std::string("\x01\x02\xfe\x7f\x80\x05", 6) +
                                half_bytes({1.5f, -2.0f, 0.25f});

TEST(PrepareChunk, BudgetEstimates) {
  struct Case {
    const char* mode;
    bool quantized;
    std::int64_t expected;
  };
  // With 1000 payload and 4000 raw bytes, the payload adds 2000. Packed weights add 4000 for 6000;
  // int8 to float32 adds 6 * 4000 for 26000; other modes add 4 * 4000 for 18000.
  const Case cases[] = {
      {"int8_per_tensor_f16dec", true, 6000}, {"int8_per_tensor_f16dec", false, 26000},
      {"float16", false, 18000},              {"int16_per_tensor_f16dec", false, 18000},
      {"float16", true, 6000},                {"", false, 18000},  // no mode: factor 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(preparation_estimate(1000, 4000, c.mode, c.quantized), c.expected);
  }
  // Sizes from a hostile frame header saturate instead of wrapping.
  const auto huge = std::numeric_limits<std::uint64_t>::max();
  // A third of the uint64 range still fits in int64, but six times that does not, so the
  // multiplication has to saturate.
  EXPECT_EQ(preparation_estimate(1000, huge / 3, "int8", false),
            std::numeric_limits<std::int64_t>::max());
  // Here the payload term reaches the cap by itself, and adding zero must leave it there.
  EXPECT_EQ(preparation_estimate(huge, 0, "int8", true), std::numeric_limits<std::int64_t>::max());
}

TEST(PrepareChunk, BudgetTestsAreStrict) {
  const std::string blob = chunk_blob(kInt8F16, kInt8F16Raw);
  const auto len = static_cast<std::int64_t>(blob.size());

  // Below twice the payload: turned away before parsing, even malformed bytes.
  EXPECT_FALSE(prepare_chunk(std::string(10, '\xff'), 19).has_value());
  EXPECT_FALSE(prepare_chunk(blob, 2 * len - 1).has_value());
  // Exactly twice the payload: parsed (the malformed payload now fails).
  EXPECT_THROW(prepare_chunk(std::string(10, '\xff'), 20), core::ValueError);

  const std::int64_t estimate = preparation_estimate(blob.size(), kInt8F16Raw.size(),
                                                     "int8_per_tensor_f16dec", false);
  EXPECT_EQ(estimate, 2 * len + 6 * static_cast<std::int64_t>(kInt8F16Raw.size()));
  // One byte under the estimate is refused and the exact estimate is accepted, so the limit is
  // inclusive.
  EXPECT_FALSE(prepare_chunk(blob, estimate - 1).has_value());
  const auto prepared = prepare_chunk(blob, estimate);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->estimated_peak_bytes, estimate);
  EXPECT_EQ(prepared->payload_bytes, len);
}

TEST(PrepareChunk, Float32AndPackedWeights) {
  const std::string blob = chunk_blob(kInt8F16, kInt8F16Raw);
  // The scales divide: 1 / 2.0 = 0.5 and 127 / 2.0 = 63.5 in the first tensor, then -128 / 0.5 =
  // -256 and 5 / 0.5 = 10 in the second. The half-floats come through unscaled.
  const std::vector<float> expected = {0.5f, 1.0f, -1.0f, 63.5f, -256.0f, 10.0f,
                                       1.5f, -2.0f, 0.25f};

  const auto flat = prepare_chunk(blob, 1 << 20);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(*flat->weights_raw, kInt8F16Raw);
  EXPECT_EQ(flat->sections.mask_bytes, "mask");
  EXPECT_EQ(*std::get<FloatWeights>(flat->weights), expected);

  const auto packed = prepare_chunk(blob, 1 << 20, /*quantized=*/true);
  ASSERT_TRUE(packed.has_value());
  const auto& record = std::get<SharedPackedWeights>(packed->weights);
  EXPECT_EQ(record->raw.get(), packed->weights_raw.get());  // one shared buffer
  EXPECT_EQ(record->count, 9u);
  EXPECT_EQ(record->decode(), expected);
  EXPECT_EQ(packed->estimated_peak_bytes,
            2 * static_cast<std::int64_t>(blob.size()) +
                static_cast<std::int64_t>(kInt8F16Raw.size()));

  // Records compare by content: a second preparation equals the first.
  EXPECT_TRUE(*prepare_chunk(blob, 1 << 20, true) == *packed);
  EXPECT_TRUE(*prepare_chunk(blob, 1 << 20) == *flat);
  // The two records differ in weight form and in estimate, though they come from the same blob.
  EXPECT_FALSE(*flat == *packed);
}

TEST(PrepareChunk, PayloadLeftToTheOrdinaryPath) {
  // A weights frame without its content size.
  EXPECT_FALSE(prepare_chunk(chunk_blob(kInt8F16, kInt8F16Raw, false), 1 << 20).has_value());

  // Odd int8 grid: the recipe refuses the half-float decoder segment, so
  // packed preparation declines while float32 preparation decodes it.
  const Json odd = {{"mode", "int8_per_tensor_f16dec"},
                    {"scales", {1.0}},
                    {"sizes", {3}},
                    {"decoder_size", 2}};
  const std::string blob = chunk_blob(odd, std::string("\x01\x02\x03", 3) + half_bytes({1, 2}));
  EXPECT_FALSE(prepare_chunk(blob, 1 << 20, true).has_value());
  const auto flat = prepare_chunk(blob, 1 << 20, false);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(*std::get<FloatWeights>(flat->weights), (std::vector<float>{1, 2, 3, 1, 2}));
}

TEST(PrepareChunk, ErrorsPropagate) {
  const std::string blob = chunk_blob(kInt8F16, kInt8F16Raw);
  // Truncated blob: the codec's error.
  EXPECT_THROW(prepare_chunk(blob.substr(0, blob.size() - 1), 1 << 20), core::ValueError);
  // Payload that does not match its recipe: the float32 decoding's error.
  const std::string bad = chunk_blob(kInt8F16, kInt8F16Raw + "xx");
  EXPECT_THROW(prepare_chunk(bad, 1 << 20, false), core::ValueError);
  // The same with quantized: the recipe refuses it, the payload comes back.
  EXPECT_FALSE(prepare_chunk(bad, 1 << 20, true).has_value());
}

}  // namespace
}  // namespace zorvkit::reader
