/*
 * Exercises the chunk records, the blob framing and the chunk member names through GoogleTest.
 * Record tests feed hand-built JSON to `from_dict`, look at the fields, then at the keys, order
 * and number kinds that `to_dict` gives back. Blob tests start from `minimal_chunk` and
 * `sample_meta`, write bytes, and use the leading JSON length to work out where each later field
 * begins, so that cuts and edits hit a chosen field. Name tests run tables through the encoder and
 * the decoder. Error tests check the exception type and, where one is given, the text, so a
 * reworded message or a changed order of checks fails here. Tests share helper functions but no
 * mutable state.
 */
#include "zorvkit/format/blob_codec.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/allocation_peak.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::format {
namespace {

using core::Json;
using testing::expect_error;
using Keys = std::vector<std::string>;

// Returns keys in iteration order, so comparing the result with a list checks the written order as
// well as the set of keys.
Keys keys_of(const Json& obj) {
  Keys keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Holds just the three keys `ChunkMeta::from_dict` requires. Tests add, erase or overwrite entries
// on their own copy to isolate one condition.
Json minimal_chunk() {
  return Json{{"model_config", {{"n_bands", 2}}},
              {"quantization_info", {{"mode", "int8"}}},
              {"train_data_range", {{0.0, 1.0}, {-1.0, 1.0}}}};
}

// Reads the JSON length at the head of a blob, which must hold at least 4 bytes. Going from byte 3
// down to byte 0 leaves byte 0 in the low bits: 05 00 00 00 gives 5. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t leading_u32(const std::string& blob) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(blob[i]);
  return v;
}

// Inverse of `leading_u32`, lowest byte first: 100 becomes 64 00 00 00 in hex. Used to forge
// length fields that `write_chunk_bytes` would not produce for the data that follows.
std::string u32le(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

TEST(ResidualInfo, EmptyObjectGivesDefaults) {
  const ResidualInfo r = ResidualInfo::from_dict(Json::object());
  EXPECT_EQ(r, ResidualInfo{});
  // `std::get<double>` throws if the variant holds the list, so this also checks that the default
  // is the scalar form.
  EXPECT_EQ(std::get<double>(r.threshold), 0.005);
  const Json out = r.to_dict();
  EXPECT_EQ(keys_of(out), (Keys{"dtype", "threshold", "scale", "main_codec", "outlier_layout",
                                "outlier_count", "outlier_value_scale", "outlier_vals_codec",
                                "value_mode", "band_scales"}));
  EXPECT_TRUE(out["band_scales"].is_null());
  EXPECT_EQ(out["outlier_vals_codec"], "lzma");
  // The null written for `band_scales` must read back as absent, otherwise the default record
  // would not survive a round trip.
  EXPECT_EQ(ResidualInfo::from_dict(out), r);
}

TEST(ResidualInfo, ConvertsEachField) {
  using Threshold = std::variant<double, std::vector<double>>;
  // A list stays a list even when empty, while a single number or numeric text becomes the scalar
  // alternative.
  const struct {
    Json threshold;
    Threshold expected;
  } thresholds[] = {
      {Json{0.1, 2}, std::vector<double>{0.1, 2.0}},
      {Json::array(), std::vector<double>{}},
      {2, 2.0},
      {"0.01", 0.01},
  };
  for (const auto& c : thresholds) {
    const ResidualInfo r = ResidualInfo::from_dict(Json{{"threshold", c.threshold}});
    // Variant equality compares the active alternative too, so an empty list can't pass for a
    // scalar.
    EXPECT_EQ(r.threshold, c.expected) << c.threshold;
  }
  // The integer 2 was converted to a double on reading, so it is written as a float, unlike the
  // JSON-valued fields, which keep the kind they were read with.
  EXPECT_TRUE(ResidualInfo::from_dict(Json{{"threshold", {0.1, 2}}})
                  .to_dict()["threshold"][1].is_number_float());

  // Unlike the other keys, a wrong kind here is no error; the optional just stays empty.
  for (const Json& not_a_list : {Json(3), Json("x"), Json{{"k", 1}}, Json(nullptr)}) {
    EXPECT_FALSE(ResidualInfo::from_dict(Json{{"band_scales", not_a_list}}).band_scales);
  }
  // An empty array is present, not absent: it is written back as [] and not as null.
  const ResidualInfo empty_scales = ResidualInfo::from_dict(Json{{"band_scales", Json::array()}});
  EXPECT_EQ(empty_scales.to_dict()["band_scales"], Json::array());

  // A JSON number is truncated toward zero, so 12.9 gives 12. Text must itself be a whole number:
  // "12" is accepted, while the next test has "12.5" refused.
  EXPECT_EQ(ResidualInfo::from_dict(Json{{"outlier_count", 12.9}}).outlier_count, 12);
  EXPECT_EQ(ResidualInfo::from_dict(Json{{"outlier_count", "12"}}).outlier_count, 12);
}

// Separates two failures: a value of an unsuitable kind, such as null, is a TypeError, while text
// that does not parse as the needed number is a ValueError.
TEST(ResidualInfo, PresentKeysMustConvert) {
  expect_error<core::TypeError>([] { ResidualInfo::from_dict(Json{{"threshold", nullptr}}); });
  expect_error<core::TypeError>([] { ResidualInfo::from_dict(Json{{"scale", nullptr}}); });
  expect_error<core::ValueError>([] { ResidualInfo::from_dict(Json{{"outlier_count", "12.5"}}); });
  expect_error<core::ValueError>(
      [] { ResidualInfo::from_dict(Json{{"band_scales", {1, "x"}}}); });
  expect_error<core::TypeError>([] { ResidualInfo::from_dict(Json::array()); });
}

TEST(QuantizationInfo, WritesOnlySetFields) {
  // Null in an optional field reads as unset, so neither `scales` nor `decoder_size` comes back
  // out.
  const QuantizationInfo only_mode = QuantizationInfo::from_dict(
      Json{{"mode", "fp16"}, {"scales", nullptr}, {"decoder_size", nullptr}});
  EXPECT_EQ(only_mode.to_dict(), (Json{{"mode", "fp16"}}));

  // Keys are given in the reverse of the written order, so the key check below can pass only if
  // `to_dict` imposes its own order. The values also mix conversions (12.0 to 12, "0.5" to 0.5)
  // with fields that are kept as read.
  const Json full = {{"scale", "0.5"},         {"decoder_name", 7},   {"decoder_size", 12.0},
                     {"components", {"grid"}}, {"sizes", {10, 12}},   {"scales", Json::array()},
                     {"mode", "int8"}};
  const QuantizationInfo q = QuantizationInfo::from_dict(full);
  EXPECT_EQ(q.decoder_size, 12);
  EXPECT_EQ(q.scale, 0.5);
  const Json out = q.to_dict();
  EXPECT_EQ(keys_of(out), (Keys{"mode", "scales", "sizes", "components", "decoder_size",
                                "decoder_name", "scale"}));
  // Only null means unset; an empty array is still written.
  EXPECT_EQ(out["scales"], Json::array());
  // The number 7 is neither turned into text nor into a float, since this field is carried as
  // read.
  EXPECT_TRUE(out["decoder_name"].is_number_integer());
  EXPECT_TRUE(out["sizes"][0].is_number_integer());

  expect_error<core::KeyError>([] { QuantizationInfo::from_dict(Json::object()); }, "'mode'");
  expect_error<core::TypeError>(
      [] { QuantizationInfo::from_dict(Json{{"mode", "m"}, {"scales", 3}}); });
}

TEST(TrainTimeRange, RequiresAllThreeKeysInOrder) {
  const Json in = {{"n_frames", "4"}, {"end", "2020-12-31"}, {"start", "2020-01-01"}};
  const TrainTimeRange r = TrainTimeRange::from_dict(in);
  EXPECT_EQ(r, (TrainTimeRange{.start = "2020-01-01", .end = "2020-12-31", .n_frames = 4}));
  EXPECT_EQ(keys_of(r.to_dict()), (Keys{"start", "end", "n_frames"}));
  // Both `start` and `end` are missing here, and the error names `start`, which fixes the order in
  // which the keys are looked up.
  expect_error<core::KeyError>([] { TrainTimeRange::from_dict(Json{{"n_frames", 1}}); },
                               "'start'");
  expect_error<core::KeyError>(
      [] { TrainTimeRange::from_dict(Json{{"start", "a"}, {"n_frames", 1}}); }, "'end'");
}

// The input puts an unknown key and `has_residuals` ahead of the required keys, so the output
// order can't simply be the input order.
TEST(ChunkMeta, KnownKeysFirstThenExtrasInInputOrder) {
  Json in = Json::object();
  in["norm_mode"] = "minmax";
  in["has_residuals"] = 2;
  in["extras"] = {{"k", 1}};
  // Kept in a named variable because `items()` refers to the object it is called on; looping over
  // the items of a temporary could outlive that temporary.
  const Json base = minimal_chunk();
  for (const auto& [k, v] : base.items()) in[k] = v;
  // A null time range reads as absent, and being a known key it must not turn up among the extras
  // either.
  in["train_time_range"] = nullptr;
  const ChunkMeta m = ChunkMeta::from_dict(in);
  EXPECT_TRUE(m.has_residuals);
  EXPECT_FALSE(m.train_time_range);
  // An input key that is itself called "extras" gets no special treatment: it is nested under its
  // own name and not merged into the surrounding object.
  EXPECT_EQ(m.extras, (Json{{"norm_mode", "minmax"}, {"extras", {{"k", 1}}}}));
  EXPECT_EQ(keys_of(m.to_dict()), (Keys{"model_config", "quantization_info", "train_data_range",
                                        "has_residuals", "norm_mode", "extras"}));

  ChunkMeta full = m;
  // Setting the two optional records by hand shows their place in the output: after
  // `has_residuals` and before the first extra.
  full.train_time_range = TrainTimeRange{.start = "a", .end = "b", .n_frames = 2};
  full.residual_info = ResidualInfo{};
  EXPECT_EQ(keys_of(full.to_dict()),
            (Keys{"model_config", "quantization_info", "train_data_range", "has_residuals",
                  "train_time_range", "residual_info", "norm_mode", "extras"}));
  EXPECT_EQ(ChunkMeta::from_dict(full.to_dict()), full);
}

TEST(ChunkMeta, ExtrasNeverReplaceWrittenKeys) {
  ChunkMeta m = ChunkMeta::from_dict(minimal_chunk());
  // Covers three cases: a key the record always writes, a known key this record leaves unset, and
  // a key it does not know.
  m.extras = {{"has_residuals", true}, {"residual_info", {{"custom", 1}}}, {"other", 3}};
  const Json out = m.to_dict();
  EXPECT_EQ(out["has_residuals"], false);
  // The record leaves residual_info out, so the extras entry fills it.
  EXPECT_EQ(out["residual_info"], (Json{{"custom", 1}}));
  EXPECT_EQ(keys_of(out), (Keys{"model_config", "quantization_info", "train_data_range",
                                "has_residuals", "residual_info", "other"}));
}

// Any JSON kind is accepted and reduced to a truth value: non-zero numbers and non-empty text
// count as true, so even "no" is true, while 0, "" and [] are false.
TEST(ChunkMeta, TruthOfHasResiduals) {
  const struct {
    Json value;  // null: key missing
    bool expected;
  } cases[] = {{2, true}, {"no", true}, {0, false}, {"", false}, {Json::array(), false},
               {nullptr, false}};
  for (const auto& c : cases) {
    Json d = minimal_chunk();
    // Null in the table stands for a missing key, so that row tests the default and not an
    // explicit null.
    if (!c.value.is_null()) d["has_residuals"] = c.value;
    EXPECT_EQ(ChunkMeta::from_dict(d).has_residuals, c.expected) << c.value;
  }
}

TEST(ChunkMeta, RejectsBadInputInReadingOrder) {
  expect_error<core::TypeError>([] { ChunkMeta::from_dict(Json::array()); });
  expect_error<core::KeyError>([] { ChunkMeta::from_dict(Json::object()); }, "'model_config'");
  // With `model_config` supplied, the error moves on to the next required key, which shows they
  // are looked up one after another.
  expect_error<core::KeyError>(
      [] { ChunkMeta::from_dict(Json{{"model_config", Json::object()}}); }, "'quantization_info'");
  Json d = minimal_chunk();
  d.erase("train_data_range");
  expect_error<core::KeyError>([&] { ChunkMeta::from_dict(d); }, "'train_data_range'");
  // Nested records are read before the required keys.
  expect_error<core::TypeError>(
      [] { ChunkMeta::from_dict(Json{{"residual_info", {{"scale", nullptr}}}}); });
  expect_error<core::KeyError>(
      [] { ChunkMeta::from_dict(Json{{"train_time_range", Json::object()}}); }, "'start'");

  // All of these keys are present but hold the wrong kind, so the result is a TypeError and not a
  // KeyError, even for a null `model_config`. The range [1, 2] is an array, yet its rows are not,
  // and that is refused too.
  const struct {
    const char* key;
    Json value;
  } wrong_kinds[] = {
      {"model_config", Json::array()}, {"model_config", nullptr},
      {"quantization_info", "int8"},   {"train_data_range", 3},
      {"train_data_range", {1, 2}},    {"residual_info", Json::array()},
      {"train_time_range", 5},
  };
  for (const auto& c : wrong_kinds) {
    Json bad = minimal_chunk();
    bad[c.key] = c.value;
    expect_error<core::TypeError>([&] { ChunkMeta::from_dict(bad); });
  }
  // No bands means no rows to check, so an empty array is valid.
  Json empty_range = minimal_chunk();
  empty_range["train_data_range"] = Json::array();
  EXPECT_EQ(ChunkMeta::from_dict(empty_range).train_data_range, Json::array());
}

// Sets `residual_info` whatever the flag says, so blobs made from it show that `has_residuals`
// alone controls the residual section.
ChunkMeta sample_meta(bool has_residuals) {
  ChunkMeta m = ChunkMeta::from_dict(minimal_chunk());
  m.has_residuals = has_residuals;
  m.residual_info = ResidualInfo{.threshold = std::vector<double>{0.1, 0.2}};
  m.extras = {{"norm_mode", "minmax"}};
  return m;
}

// A chunk record's JSON-valued fields, its quantization recipe's
// included, are released without allocating when it ends, as a Meta's
// are.
TEST(ChunkMeta, ReleasesItsTreesWithoutAllocating) {
  // Arrays and objects are nested several levels deep, so releasing the tree has to go below its
  // top level. It is built before the allocation limit starts.
  const Json tree = Json::array({Json::object({{"k", Json::array({1, "two"})}}), 3});
  // Held in an optional so that the test can choose when the record ends.
  std::optional<ChunkMeta> record = ChunkMeta::from_dict(minimal_chunk());
  QuantizationInfo& q = record->quantization_info;
  // Lists every JSON-valued field of both records. A new field of that type belongs here too, or
  // its release goes unchecked.
  for (Json* v : {&q.scales, &q.sizes, &q.components, &q.decoder_name, &record->model_config,
                  &record->train_data_range, &record->extras}) {
    *v = tree;
  }
  {
    const testing::AllocationLimit exhausted(testing::kNoRoom);
    // Runs the destructor while the limit is in force; left to the end of the test, the record
    // would be destroyed after the limit had gone.
    record.reset();
    EXPECT_EQ(exhausted.refused(), 0);
  }
}

TEST(ChunkBlob, RoundTripsWithAndWithoutResiduals) {
  // The explicit length is needed because of the zero byte: built from the literal alone, the
  // string would stop after two bytes.
  const std::string weights("\x01\x02\x00\x03", 4);
  const std::string mask = "mask-bytes";
  const std::string residual = "residual";

  const std::string plain = write_chunk_bytes(sample_meta(false), weights, mask, residual);
  const std::uint32_t json_len = leading_u32(plain);
  // The 12 is three 4-byte length fields, for JSON, weights and mask. With 4 bytes of weights and
  // 10 of mask the blob is `json_len` + 26 bytes, so the 8 residual bytes passed in are not there.
  EXPECT_EQ(plain.size(), 12 + json_len + weights.size() + mask.size());
  // The residual section is ignored entirely when the record says none.
  const ChunkSections a = read_chunk_bytes(plain);
  EXPECT_EQ(a.chunk_meta, sample_meta(false));
  EXPECT_EQ(a.weights_bytes, weights);
  EXPECT_EQ(a.mask_bytes, mask);
  EXPECT_EQ(a.residual_bytes, "");
  // The JSON text starts at offset 4, just after its own length, and must stay on one line.
  EXPECT_EQ(plain.substr(4, json_len).find('\n'), std::string::npos);

  // A fourth length field raises the overhead to 16, and the 8 residual bytes now count, giving
  // the JSON length + 38.
  const std::string with = write_chunk_bytes(sample_meta(true), weights, mask, residual);
  EXPECT_EQ(with.size(),
            16 + leading_u32(with) + weights.size() + mask.size() + residual.size());
  const ChunkSections b = read_chunk_bytes(with);
  EXPECT_EQ(b.chunk_meta, sample_meta(true));
  EXPECT_EQ(b.residual_bytes, residual);

  // Empty sections keep their (zero) length fields.
  const std::string empty = write_chunk_bytes(sample_meta(true), "", "", "");
  // With nothing in the sections, the blob ends in three zero length fields of 4 bytes each:
  // weights, mask and residual.
  EXPECT_EQ(empty.substr(empty.size() - 12), std::string(12, '\0'));
  const ChunkSections c = read_chunk_bytes(empty);
  EXPECT_TRUE(c.chunk_meta.has_residuals);
  EXPECT_EQ(c.weights_bytes + c.mask_bytes + c.residual_bytes, "");
}

TEST(ChunkBlob, SectionsAreCopies) {
  std::string blob = write_chunk_bytes(sample_meta(false), "WWWW", "MM");
  const ChunkSections s = read_chunk_bytes(blob);
  // Overwrites the source after parsing; sections that merely pointed into it would now read as
  // x's.
  blob.assign(blob.size(), 'x');
  EXPECT_EQ(s.weights_bytes, "WWWW");
  EXPECT_EQ(s.mask_bytes, "MM");
}

TEST(ChunkBlob, TruncationNamesTheField) {
  // Section sizes 4, 2 and 3 give the offsets below. With J bytes of JSON, `weights_at` is 4 + J,
  // `mask_at` adds 4 + 4, `residual_at` adds 4 + 2, and the whole blob is J + 25 bytes. Changing a
  // section size here means changing these steps as well.
  const std::string good = write_chunk_bytes(sample_meta(true), "WWWW", "MM", "RRR");
  const std::size_t weights_at = 4 + leading_u32(good);  // weights_len field
  const std::size_t mask_at = weights_at + 8;
  const std::size_t residual_at = mask_at + 6;
  const std::string max_len = u32le(std::numeric_limits<std::uint32_t>::max());

  // Keeps the JSON intact so that parsing gets as far as the weights, then claims 4294967295 bytes
  // where only two follow.
  const std::string no_weights_bytes = good.substr(0, weights_at) + max_len + "WW";

  // Each message gives the offset where the failing field starts, not where the blob ends. Cutting
  // at `mask_at` + 5, for example, leaves the mask length and one of its two bytes, so the error
  // asks for 2 bytes at `mask_at` + 4.
  const struct {
    std::string blob;
    std::string message;
  } cases[] = {
      {"", "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 0 bytes"},
      {"abc", "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 3 bytes"},
      {u32le(100) + std::string(50, ' '),
       "chunk blob truncated reading chunk_meta_json: need 100 bytes at offset 4, but blob is 54 bytes"},
      // A hostile length is rejected before anything of that size exists.
      {max_len + std::string(46, ' '),
       "chunk blob truncated reading chunk_meta_json: need 4294967295 bytes at offset 4, but blob "
       "is 50 bytes"},
      {good.substr(0, weights_at + 2),
       "chunk blob truncated reading weights_len: need 4 bytes at offset " +
           std::to_string(weights_at) + ", but blob is " + std::to_string(weights_at + 2) +
           " bytes"},
      {no_weights_bytes,
       "chunk blob truncated reading weights_bytes: need 4294967295 bytes at offset " +
           std::to_string(weights_at + 4) + ", but blob is " +
           std::to_string(no_weights_bytes.size()) + " bytes"},
      {good.substr(0, mask_at + 5),
       "chunk blob truncated reading mask_bytes: need 2 bytes at offset " +
           std::to_string(mask_at + 4) + ", but blob is " + std::to_string(mask_at + 5) + " bytes"},
      {good.substr(0, residual_at),
       "chunk blob truncated reading residual_len: need 4 bytes at offset " +
           std::to_string(residual_at) + ", but blob is " + std::to_string(residual_at) + " bytes"},
      {good.substr(0, good.size() - 1),
       "chunk blob truncated reading residual_bytes: need 3 bytes at offset " +
           std::to_string(residual_at + 4) + ", but blob is " + std::to_string(good.size() - 1) +
           " bytes"},
  };
  for (const auto& c : cases) {
    expect_error<core::ValueError>([&] { read_chunk_bytes(c.blob); }, c.message);
  }
}

TEST(ChunkBlob, RejectsTrailingBytesAndBadRecords) {
  const std::string plain = write_chunk_bytes(sample_meta(false), "W", "M");
  // The count covers everything after the last declared section; in the next case it is 7, a
  // 4-byte length plus the three R bytes.
  expect_error<core::ValueError>([&] { read_chunk_bytes(plain + std::string(10, 'z')); },
                                 "chunk blob has 10 trailing bytes after declared sections");
  // A residual section behind a record without residuals is trailing data.
  expect_error<core::ValueError>([&] { read_chunk_bytes(plain + u32le(3) + "RRR"); },
                                 "chunk blob has 7 trailing bytes after declared sections");

  // A damaged JSON text is reported before a later truncation.
  const std::string damaged = u32le(5) + "{\"a\":" + u32le(100);
  // Caught by hand because the check is that a word is absent from the message, not that a known
  // text is there.
  try {
    read_chunk_bytes(damaged);
    ADD_FAILURE() << "no exception";
  } catch (const core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
  // The byte 0xFF never occurs in valid UTF-8, so the text fails before any record is built.
  expect_error<core::ValueError>([] { read_chunk_bytes(u32le(2) + "\xff\xfe" + u32le(0)); });
  // Valid JSON of the wrong shape passes the text stage, and the record's own error type comes
  // through unchanged instead of becoming a ValueError.
  expect_error<core::TypeError>([] { read_chunk_bytes(u32le(2) + "[]" + u32le(0) + u32le(0)); });
  expect_error<core::KeyError>([] { read_chunk_bytes(u32le(2) + "{}" + u32le(0) + u32le(0)); },
                               "'model_config'");
}

// Compares in both directions with a stored file, so a writer and reader that changed together
// would still be caught. Key order, spacing and number formatting all count, as the comparison is
// byte for byte.
TEST(ChunkBlob, MatchesTheGoldenByteLayout) {
  const std::string golden =
      testing::read_file(testing::testdata_dir() / "format/chunk_golden.zorvc");
  ChunkMeta m;
  // The non-ASCII character fixes how such text is written in the JSON.
  m.model_config = {{"n_levels", 4}, {"hidden", {16, 16}}, {"note", "\u00fc"}};
  m.quantization_info = QuantizationInfo{.mode = "int8", .scales = {0.5, 0.25}, .sizes = {10, 6}};
  m.train_data_range = {{0.0, 1.0}, {-1.5, 2.0}};
  m.has_residuals = true;
  m.train_time_range =
      TrainTimeRange{.start = "2020-01-01 10:30:00", .end = "2020-12-31 10:30:00", .n_frames = 2};
  m.residual_info = ResidualInfo{.threshold = std::vector<double>{0.01, 0.02}, .outlier_count = 3};
  // Standard JSON has no infinities, so the stored file also fixes how they are written and read
  // back.
  const double inf = std::numeric_limits<double>::infinity();
  m.extras = {{"norm_mode", "minmax"}, {"bounds", {-inf, inf}}};

  // Nine bytes: seven letters, a zero byte and 0xFF, to show that the weights are treated as raw
  // bytes and not as text.
  const std::string weights("WEIGHTS\x00\xff", 9);
  EXPECT_EQ(write_chunk_bytes(m, weights, "MASK", "RES"), golden);
  const ChunkSections s = read_chunk_bytes(golden);
  EXPECT_EQ(s.chunk_meta, m);
  EXPECT_EQ(s.weights_bytes, weights);
  EXPECT_EQ(s.mask_bytes, "MASK");
  EXPECT_EQ(s.residual_bytes, "RES");
}

TEST(ChunkBlob, NaNSurvivesTheRecord) {
  ChunkMeta m = sample_meta(false);
  m.extras["quality"] = std::numeric_limits<double>::quiet_NaN();
  const ChunkSections s = read_chunk_bytes(write_chunk_bytes(m, "", ""));
  // NaN is unequal to itself, so comparing whole records would fail even on a correct round trip;
  // the kind and `std::isnan` are checked instead. A null here would mean the value was lost in
  // the text.
  ASSERT_TRUE(s.chunk_meta.extras["quality"].is_number_float());
  EXPECT_TRUE(std::isnan(s.chunk_meta.extras["quality"].get<double>()));
}

TEST(ChunkFilename, Encodes) {
  const std::vector<std::string> txy = {"time", "y", "x"};
  // Width is a minimum: 12345 keeps its five digits at width 4, and 0 still prints one digit at
  // width 0. The sign uses up a place, so -5 at width 4 becomes -005. No axes at all gives a bare
  // suffix.
  const struct {
    std::vector<std::int64_t> id;
    std::vector<std::string> axes;
    int width;
    const char* name;
  } cases[] = {
      {{0, 0, 0}, txy, 4, "chunks/t0000_y0000_x0000.zorvc"},
      {{0, 3, 12}, txy, 4, "chunks/t0000_y0003_x0012.zorvc"},
      {{0, 3, 12}, txy, 2, "chunks/t00_y03_x12.zorvc"},
      {{0, 3, 12}, txy, 0, "chunks/t0_y3_x12.zorvc"},
      {{7, 12345}, {"y", "x"}, 4, "chunks/y0007_x12345.zorvc"},
      {{-5}, {"time"}, 4, "chunks/t-005.zorvc"},
      {{1, 2}, {"band", "z"}, 1, "chunks/b1_z2.zorvc"},
      {{}, {}, 4, "chunks/.zorvc"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_chunk_filename(c.id, c.axes, c.width), c.name);
}

TEST(ChunkFilename, EncodingErrors) {
  // The length test comes first, even with an unknown axis.
  expect_error<core::ValueError>([] { encode_chunk_filename({1, 2}, {"band2"}); },
                                 "chunk_id length 2 != axes length 1");
  // "Time" shows that axis names are case-sensitive. The bad axis sits between two valid ones, so
  // finding a valid first axis is not enough.
  for (const char* axis : {"band2", "Time"}) {
    expect_error<core::ValueError>(
        [&] { encode_chunk_filename({0, 1, 2}, {"time", axis, "x"}); },
        "axis '" + std::string(axis) +
            "' has no reserved chunk-filename prefix; declare one in "
            "zorvkit.format.blob_codec._AXIS_PREFIX");
  }
  expect_error<core::ValueError>([] { encode_chunk_filename({0}, {"x"}, -1); });
}

TEST(ChunkFilename, Decodes) {
  using Decoded = std::pair<std::vector<std::string>, std::vector<std::int64_t>>;
  // Directories before the last "/" are dropped, whatever their names. Leading zeros don't count
  // toward the range limit, and the largest signed 64-bit value is still accepted.
  const struct {
    const char* path;
    Decoded expected;
  } cases[] = {
      {"chunks/t0000_y0003_x0012.zorvc", {{"time", "y", "x"}, {0, 3, 12}}},
      {"x0001_b0002.zorvc", {{"x", "band"}, {1, 2}}},
      {"data/run1/x0001.zorvc", {{"x"}, {1}}},
      {"z000000000000000000042_t9223372036854775807.zorvc",
       {{"z", "time"}, {42, std::numeric_limits<std::int64_t>::max()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunk_filename(c.path), c.expected) << c.path;

  // Decoding inverts encoding whatever the width.
  for (int width : {0, 1, 4, 9}) {
    // 12345 is wider than three of the tried widths and padded at 9; at width 0 the name is
    // t3_b0_x12345_y7. The axes are in no special order, so the decoder must keep the order of the
    // tokens.
    const std::vector<std::int64_t> id = {3, 0, 12345, 7};
    const std::vector<std::string> axes = {"time", "band", "x", "y"};
    EXPECT_EQ(decode_chunk_filename(encode_chunk_filename(id, axes, width)),
              Decoded(axes, id));
  }
}

TEST(ChunkFilename, DecodingErrors) {
  // A token is one lowercase letter followed by digits, and its form is checked before its axis:
  // "q0001" is well formed but unknown. Two names the encoder can produce are refused, the one for
  // an empty id and the one with a negative index, so decoding inverts encoding only for
  // non-empty, non-negative ids. The last row is 2^63, one past the largest index accepted.
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"chunks/t0000.ZORVC", "not a chunk filename: 'chunks/t0000.ZORVC'"},
      {"chunks/t0000", "not a chunk filename: 'chunks/t0000'"},
      {"chunks/t0000__y0001.zorvc",
       "malformed chunk filename token: '' in 'chunks/t0000__y0001.zorvc'"},
      {"chunks/.zorvc", "malformed chunk filename token: '' in 'chunks/.zorvc'"},
      {"chunks/t-005.zorvc", "malformed chunk filename token: 't-005' in 'chunks/t-005.zorvc'"},
      {"t.zorvc", "malformed chunk filename token: 't' in 't.zorvc'"},
      {"tt0001.zorvc", "malformed chunk filename token: 'tt0001' in 'tt0001.zorvc'"},
      {"0001.zorvc", "malformed chunk filename token: '0001' in '0001.zorvc'"},
      {"T0001.zorvc", "malformed chunk filename token: 'T0001' in 'T0001.zorvc'"},
      {"t0001_q0001.zorvc", "unknown axis prefix 'q' in 't0001_q0001.zorvc'"},
      {"t9223372036854775808.zorvc",
       "chunk filename index out of range: 't9223372036854775808' in "
       "'t9223372036854775808.zorvc'"},
  };
  for (const auto& c : cases) {
    expect_error<core::ValueError>([&] { decode_chunk_filename(c.path); }, c.message);
  }
  // Only "/" separates directories: a backslash stays inside the first token.
  expect_error<core::ValueError>([] { decode_chunk_filename("chunks\\t0000.zorvc"); });
}

}  // namespace
}  // namespace zorvkit::format
