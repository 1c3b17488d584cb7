/*
 * Checks the builders that turn model weights and validity masks into the compressed sections of
 * an encoded file. Weight tests build a section, decompress it with zstd and compare raw bytes,
 * the JSON quantization info and the printed log, or pass section and info together to the
 * reader's decoder. Mask tests either split the section by hand into header and bitmaps, which
 * pins the byte layout, or run it through the reader's mask decoder. Expected values are worked
 * out from the inputs, so changing a layout, rounding rule or log format on one side makes a test
 * fail.
 */
#include "zorvkit/encoder/artifacts.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/reader/mask_section.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::encoder {
namespace {

using core::Json;

// The frame must declare its content size, because that number sizes the output buffer.
// ZSTD_decompress returns either the bytes written or an error code, so one equality check covers
// both, and it needs exactly the frame's bytes with nothing trailing.
std::string unzstd(std::string_view frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), size);
  return out;
}

// Plain char may be signed; as uint8_t, a byte such as 0xFC compares as 252 rather than -4.
std::vector<std::uint8_t> unsigned_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decodes with the info the same build returned, so a section and info that disagree show up as
// wrong values.
std::vector<float> decode(const WeightsSection& w) {
  return reader::decode_weights_from_raw(unzstd(w.section), w.quantization_info);
}

// ---- weights ---------------------------------------------------------------

TEST(BuildWeightsBytes, QuantizesGridsWithTiesToEvenAndStoresTheDecoderAsHalves) {
  // With |max| 127 the int8 scale is 127 / (127 + 1e-9), which is 1.0 in
  // float: the stored integers are the weights rounded, ties to even.
  const std::vector<float> grid = {2.5f, -3.5f, 127.0f, -127.0f, 0.49f};
  const std::vector<float> dec = {0.1f, 70000.0f};
  const std::vector<WeightComponent> parts = {{"spatial", grid}, {"decoder", dec}};
  std::ostringstream out;
  const auto w = build_weights_bytes(parts, 8, out);
  const auto raw = unsigned_bytes(unzstd(w.section));
  ASSERT_EQ(raw.size(), 5u + 4u);
  // 2.5 and -3.5 are both ties: they go to the even neighbours 2 and -4, and -4 is 0xFC in two's
  // complement. Likewise -127 is 0x81, and 0.49 rounds to 0.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 5),
            (std::vector<std::uint8_t>{2, 0xFC, 127, 0x81, 0}));
  // Decoder at odd byte offset 5, no padding; 70000 overflows half to inf.
  EXPECT_EQ(raw[5] | (raw[6] << 8), core::float_to_half_bits(0.1f));
  // Halves are stored low byte first; 0x7C00 is positive infinity in half precision.
  EXPECT_EQ(raw[7] | (raw[8] << 8), 0x7C00);
  // Comparing the dumped text also pins key order and number formatting. The scale is kept in
  // double precision here: 127 / 127.000000001 gives 0.999999999992126.
  EXPECT_EQ(core::json_dumps(w.quantization_info),
            "{\"mode\": \"int8_per_tensor_f16dec\", \"scales\": [0.999999999992126], "
            "\"sizes\": [5], \"components\": [\"spatial\"], \"decoder_size\": 2, "
            "\"decoder_name\": \"decoder\"}");
  // Decoded values keep component order, so the five grid values come first and back[6] is the
  // second decoder weight.
  const auto back = decode(w);
  EXPECT_EQ(back[0], 2.0f);
  EXPECT_EQ(back[1], -4.0f);
  EXPECT_TRUE(std::isinf(back[6]));
}

TEST(BuildWeightsBytes, PrintsOneLinePerComponentAndTheSummary) {
  const std::vector<float> zeros(12, 0.0f);
  const std::vector<float> phen = {0.5f, -0.25f};
  const std::vector<float> dec(1024, 0.125f);
  const std::vector<WeightComponent> parts = {{"spatial", zeros}, {"phenology", phen}, {"decoder", dec}};
  for (int bits : {8, 16}) {
    std::ostringstream out;
    const auto w = build_weights_bytes(parts, bits, out);
    // The scale is the largest integer over |max| + 1e-9, shown with four significant digits. For
    // an all-zero grid the 1e-9 alone prevents a division by zero: 127 / 1e-9 is 1.27e+11. For
    // |max| 0.5 in 16 bits, 32767 / 0.5 is 65534, printed as 6.553e+04.
    const std::string all_zero_scale = bits == 8 ? "1.27e+11" : "3.277e+13";
    const std::string half_scale = bits == 8 ? "254" : "6.553e+04";
    const std::string mode = bits == 8 ? "int8_per_tensor_f16dec" : "int16_per_tensor_f16dec";
    EXPECT_EQ(out.str(),
              "   - spatial:          12 params, |max|=0, int" + std::to_string(bits) +
                  " scale=" + all_zero_scale + "\n" +
                  "   - phenology:           2 params, |max|=0.5, int" + std::to_string(bits) +
                  " scale=" + half_scale + "\n" +
                  "   - decoder:      1024 params, |max|=0.125, stored as float16 (2.0 KB)\n" +
                  " -> Weights Ready: 0.00 MB (" + mode + ")\n");
    // An all-zero grid stores zeros and decodes to exact zeros.
    const auto back = decode(w);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(back[i], 0.0f);
  }
}

// Only 8 and 16 select integer grids. In the fallback the info holds just the mode, no
// per-component lines are printed, and an empty component is accepted and adds nothing. The three
// inputs are exact in half precision, so they can be compared for equality.
TEST(BuildWeightsBytes, OtherBitCountsStoreEverythingAsHalves) {
  const std::vector<float> a = {1.0f, 3.0f};
  const std::vector<float> empty;
  const std::vector<float> b = {-0.5f};
  const std::vector<WeightComponent> parts = {{"spatial", a}, {"phenology", empty}, {"decoder", b}};
  for (int bits : {32, 4, 0}) {
    std::ostringstream out;
    const auto w = build_weights_bytes(parts, bits, out);
    EXPECT_EQ(core::json_dumps(w.quantization_info), "{\"mode\": \"float16\"}");
    EXPECT_EQ(out.str(), " -> Weights Ready: 0.00 MB (float16)\n");
    EXPECT_EQ(decode(w), (std::vector<float>{1.0f, 3.0f, -0.5f}));
  }
}

// In the quantizing mode each bad input must raise a ValueError naming the offending component.
// The NaN case puts a good component first, so the name cannot simply be that of the first entry.
TEST(BuildWeightsBytes, RefusesWeightsItCannotQuantize) {
  const std::vector<float> ok = {1.0f};
  const std::vector<float> nan = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> inf = {-std::numeric_limits<float>::infinity()};
  const std::vector<float> empty;
  struct Case {
    const char* name;
    std::vector<WeightComponent> parts;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"NaN in a grid", {{"spatial", ok}, {"phenology", nan}, {"decoder", ok}},
       "weight component 'phenology' holds non-finite values"},
      {"infinity in a grid", {{"spatial", inf}, {"decoder", ok}},
       "weight component 'spatial' holds non-finite values"},
      {"empty grid", {{"spatial", empty}, {"decoder", ok}}, "weight component 'spatial' is empty"},
      {"empty decoder", {{"spatial", ok}, {"decoder", empty}}, "weight component 'decoder' is empty"},
      {"no components", {}, "no weight components to store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    try {
      build_weights_bytes(c.parts, 8, out);
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BuildWeightsBytes, RandomComponentsRoundTripWithinHalfAStep) {
  // The fixed seed repeats the same generator sequence on each run. The bounds below are computed
  // from the values and scales, so they do not depend on how the library draws its normal numbers.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> spatial(1001);  // odd: the int8 decoder starts at an odd offset
  std::vector<float> phenology(64, 0.0f);
  std::vector<float> decoder(96);
  for (auto& v : spatial) v = normal(rng);
  for (auto& v : decoder) v = normal(rng) * 10.0f;
  const std::vector<WeightComponent> parts = {
      {"spatial", spatial}, {"phenology", phenology}, {"decoder", decoder}};
  for (int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    std::ostringstream out;
    const auto w = build_weights_bytes(parts, bits, out);
    const auto back = decode(w);
    ASSERT_EQ(back.size(), spatial.size() + phenology.size() + decoder.size());
    std::size_t at = 0;
    // Only the two grids have entries in scales; the decoder is checked separately below.
    for (std::size_t g = 0; g < 2; ++g) {
      const auto& values = parts[g].values;
      // Neighbouring integers decode to values 1 / scale apart, so rounding can be off by at most
      // half that. For the all-zero grid in 8 bits the step is about 7.9e-12, which makes its
      // bound practically zero.
      const double step = 1.0 / w.quantization_info["scales"][g].get<double>();
      for (float v : values) {
        // Half a step, plus float rounding of the product and the multiplier.
        EXPECT_LE(std::fabs(back[at] - v), 0.5 * step * (1 + 1e-5)) << at;
        ++at;
      }
    }
    // The decoder loses precision only in the conversion to half, so the expected value is exact
    // and needs no tolerance.
    for (float v : decoder) EXPECT_EQ(back[at++], core::Half(v).to_float());
  }
}

// Builds the flat buffer from a layout computed out of the config, with and without the temporal
// part, so the cut sizes are checked against the layout and not against fixed numbers.
TEST(WeightComponents, CutsTheFlatBufferByTheModelLayout) {
  Json config = {{"n_bands", 2},          {"decoder_hidden", 16},    {"n_hidden_layers", 1},
                 {"xy_n_levels", 2},      {"xy_features_per_level", 2}, {"xy_hash_size", 5},
                 {"xy_base_resolution", 3}, {"xy_per_level_scale", 1.5}, {"t_n_levels", 1},
                 {"t_features_per_level", 2}, {"t_hash_size", 4},     {"t_base_resolution", 2},
                 {"t_per_level_scale", 1.5}, {"spatial_scale", 1.0}};
  for (bool disable_temporal : {true, false}) {
    SCOPED_TRACE(disable_temporal);
    config["disable_temporal"] = disable_temporal;
    const auto layout = native::model_layout(config);
    std::vector<float> flat(layout.weight_count);
    // Values run from 0 to 1 in steps of 1/16: finite, as quantization requires, and varied.
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>(i % 17) / 16.0f;
    const auto parts = weight_components(flat, layout);
    ASSERT_EQ(parts.size(), layout.components.size());
    std::ostringstream out;
    const auto w = build_weights_bytes(parts, 8, out);
    const auto& info = w.quantization_info;
    // The info lists grid names only; the decoder is reported through its own size field.
    // Disabling the temporal part drops phenology.
    EXPECT_EQ(info["components"], disable_temporal ? Json{"spatial"} : Json({"spatial", "phenology"}));
    EXPECT_EQ(info["sizes"][0].get<std::uint64_t>(), layout.components[0].size);
    EXPECT_EQ(info["decoder_size"].get<std::uint64_t>(), layout.decoder.size);
    EXPECT_EQ(decode(w).size(), flat.size());
    // A buffer even one float shorter than the layout is refused rather than cut short.
    EXPECT_THROW(weight_components(std::span(flat).first(flat.size() - 1), layout), core::ValueError);
  }
}

// ---- mask ------------------------------------------------------------------

struct DecodedMask {
  // 13 raw bytes: a type byte, then stored frame count, height and width as 32-bit little-endian
  // integers.
  std::vector<std::uint8_t> header;
  std::vector<std::vector<std::uint8_t>> bitmaps;  // packed, decompressed
};

// Walks the section after its header: each bitmap is a 4-byte length followed by a zstd frame of
// that many bytes. The section must hold at least the header, so an empty result from the builder
// must not be passed in.
DecodedMask split_mask(const Bytes& section) {
  DecodedMask out;
  out.header.assign(section.begin(), section.begin() + 13);
  std::size_t at = 13;
  while (at < section.size()) {
    std::uint32_t len = 0;
    // Builds the little-endian length from its highest byte down: 2C 01 00 00 becomes 300. The
    // cast stops bytes of 0x80 and above from being sign-extended into the upper bits.
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(section[at + i]);
    out.bitmaps.push_back(unsigned_bytes(unzstd(std::string_view(section).substr(at + 4, len))));
    at += 4 + len;
  }
  // A last length reaching past the end of the section would leave the position beyond it.
  EXPECT_EQ(at, section.size());
  return out;
}

// Expected header for sizes below 256, where only the low byte of each integer is set. Type 0 is
// static and 1 is dynamic.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint8_t s, std::uint8_t h, std::uint8_t w) {
  return {type, s, 0, 0, 0, h, 0, 0, 0, w, 0, 0, 0};
}

TEST(BuildMaskBytes, PacksBitsMostSignificantFirstWithZeroPadding) {
  // 3 x 3, only the first pixel nodata: 80 00.
  std::vector<std::uint8_t> valid(9, 1);
  valid[0] = 0;
  std::ostringstream out;
  const auto d = split_mask(build_mask_bytes("dynamic", 1, 3, 3, {valid, std::nullopt}, nullptr, out));
  EXPECT_EQ(d.header, header(1, 1, 3, 3));
  ASSERT_EQ(d.bitmaps.size(), 1u);
  // Validity is inverted in the bitmap: a set bit means nodata. Nine pixels need two bytes, and
  // the seven unused bits stay zero.
  EXPECT_EQ(d.bitmaps[0], (std::vector<std::uint8_t>{0x80, 0x00}));
  const std::vector<std::uint8_t> one = {0};
  EXPECT_EQ(split_mask(build_mask_bytes("static", 1, 1, 1, {one, std::nullopt}, nullptr, out)).bitmaps[0],
            (std::vector<std::uint8_t>{0x80}));
}

TEST(BuildMaskBytes, StaticIsTheAndOverFramesDynamicKeepsEveryFrame) {
  // Pixel 0 nodata in both frames, pixel 1 only in frame 0.
  const std::vector<std::uint8_t> valid = {0, 0, 1, 1, 0, 1, 1, 1};
  std::ostringstream out;
  const auto st = split_mask(build_mask_bytes("static", 2, 2, 2, {valid, std::nullopt}, nullptr, out));
  // Two frames go in, but a static mask records and stores one.
  EXPECT_EQ(st.header, header(0, 1, 2, 2));
  EXPECT_EQ(st.bitmaps, (std::vector<std::vector<std::uint8_t>>{{0x80}}));
  // Frame 0 has nodata at pixels 0 and 1 (0xC0), frame 1 only at pixel 0 (0x80). Both mode names
  // must give these plain bitmaps; an XOR between frames would make the second one 0x40.
  for (const char* mode : {"dynamic", "dynamic-xor"}) {
    const auto dy = split_mask(build_mask_bytes(mode, 2, 2, 2, {valid, std::nullopt}, nullptr, out));
    EXPECT_EQ(dy.header, header(1, 2, 2, 2));
    EXPECT_EQ(dy.bitmaps, (std::vector<std::vector<std::uint8_t>>{{0xC0}, {0x80}}));
  }
  // No nodata at all still gives a section of all-zero bitmaps.
  const std::vector<std::uint8_t> all(8, 1);
  EXPECT_EQ(split_mask(build_mask_bytes("static", 2, 2, 2, {all, std::nullopt}, nullptr, out)).bitmaps,
            (std::vector<std::vector<std::uint8_t>>{{0x00}}));
  // The stream is shared by the calls above, so the log lists them in call order, and both dynamic
  // modes print the same label.
  EXPECT_EQ(out.str(),
            " -> Mask (Real): Static\n -> Mask Packed: 0.00 MB (1 frames)\n"
            " -> Mask (Real): Dynamic\n -> Mask Packed: 0.00 MB (2 frames)\n"
            " -> Mask (Real): Dynamic\n -> Mask Packed: 0.00 MB (2 frames)\n"
            " -> Mask (Real): Static\n -> Mask Packed: 0.00 MB (1 frames)\n");
}

TEST(BuildMaskBytes, NoMaskWithoutCellValidityOrInModeNo) {
  // Everything is nodata, so an empty result cannot come from having nothing to mask. Pixel
  // validity alone, without cell validity, does not produce a mask either.
  const std::vector<std::uint8_t> valid(4, 0);
  std::ostringstream out;
  EXPECT_TRUE(build_mask_bytes("no", 1, 2, 2, {valid, std::nullopt}, nullptr, out).empty());
  EXPECT_TRUE(build_mask_bytes("static", 1, 2, 2, {std::nullopt, valid}, nullptr, out).empty());
  EXPECT_EQ(out.str(), " -> Mask (Real): None\n -> Mask (Real): None\n");
}

TEST(BuildMaskBytes, ExpandsBlockCellsToPixelsUnlessPixelValidityIsGiven) {
  // 5 x 5 pixels in 2 x 2 blocks: 3 x 3 cells; only cell (2, 2) is nodata.
  std::vector<std::uint8_t> cells(9, 1);
  // Pixel (r, c) belongs to cell (r / 2, c / 2). Cell 8 is (2, 2) and would cover rows and columns
  // 4 to 5, but the 5 x 5 image clips it to pixel (4, 4).
  cells[8] = 0;
  const Json config = {{"block_size", {2, 2}}};
  std::ostringstream out;
  const auto mask = reader::decode_mask_section(
      build_mask_bytes("dynamic", 1, 5, 5, {cells, std::nullopt}, config, out));
  ASSERT_TRUE(mask);
  const auto f = mask->frame(0);
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) EXPECT_EQ(f[r * 5 + c], r == 4 && c == 4 ? 1 : 0) << r << "," << c;
  }
  // Per-pixel validity is used as is; the block size is ignored.
  std::vector<std::uint8_t> pixels(25, 1);
  pixels[0] = 0;
  const auto direct = reader::decode_mask_section(
      build_mask_bytes("dynamic", 1, 5, 5, {cells, pixels}, config, out));
  EXPECT_EQ(direct->frame(0)[0], 1);
  // Pixel 24 lies in the nodata cell yet reads as valid, which shows that the cells were not
  // merged in.
  EXPECT_EQ(direct->frame(0)[24], 0);
  // Without blocks the cells must be pixels.
  EXPECT_THROW(build_mask_bytes("dynamic", 1, 5, 5, {cells, std::nullopt}, nullptr, out),
               core::ValueError);
  // Two frames of 3 x 3 cells would need 18 entries, and only 9 are given.
  EXPECT_THROW(build_mask_bytes("dynamic", 2, 5, 5, {cells, std::nullopt}, config, out),
               core::ValueError);
}

TEST(BuildMaskBytes, RoundTripsThroughTheReader) {
  std::mt19937 rng(3);
  // 7 x 13 is 91 pixels, not a multiple of 8, so each packed frame ends in five padding bits that
  // the reader must skip.
  std::vector<std::uint8_t> valid(3 * 7 * 13);
  // About one pixel in three is nodata, so about one in 27 is nodata in all three frames, enough
  // to expect some set bits in the static mask.
  for (auto& v : valid) v = rng() % 3 != 0;
  std::ostringstream out;
  const auto dyn = reader::decode_mask_section(
      build_mask_bytes("dynamic", 3, 7, 13, {valid, std::nullopt}, nullptr, out));
  const auto st = reader::decode_mask_section(
      build_mask_bytes("static", 3, 7, 13, {valid, std::nullopt}, nullptr, out));
  ASSERT_TRUE(dyn && st);
  EXPECT_TRUE(st->is_static());
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t p = 0; p < 7 * 13; ++p) {
      EXPECT_EQ(dyn->frame(t)[p], valid[t * 91 + p] ? 0 : 1);
      const bool all = !valid[p] && !valid[91 + p] && !valid[182 + p];
      // The static mask answers for every frame index with the same combined bitmap: a pixel is
      // set only if it is nodata in all three frames.
      EXPECT_EQ(st->frame(t)[p], all ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace zorvkit::encoder
