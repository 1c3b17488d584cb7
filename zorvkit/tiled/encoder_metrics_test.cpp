/*
 * Builds chunk blobs in memory with hand-made quality records and checks how their per-band
 * figures are folded over a payload and written out as a sidecar. The helpers nest: `band` makes
 * one entry, `record` gathers entries under a shared count and source, `delivered` files the
 * record under its key, and `blob` serialises it into chunk bytes. Since the records go through
 * the real writer, each fold also runs the parsing step. `fold` runs one aggregation for the
 * delivered key; the sidecar tests call the outer function, which runs it for both keys.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

// As an rmse it makes the fold skip the band; as a max it loses the comparison, which is false for
// NaN on either side.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A chunk blob whose record carries `extras` and the training range `range`.
reader::ChunkBlob blob(const std::string& name, const core::Json& extras,
                       const core::Json& range = core::Json::array()) {
  format::ChunkMeta meta;
  meta.quantization_info.mode = "float16";
  meta.train_data_range = range;
  meta.extras = extras;
  // The two remaining arguments stay empty because the aggregation reads only `chunk_meta` from a
  // parsed blob.
  return {name, format::write_chunk_bytes(meta, "", "")};
}

// Leaves out `n_valid`, so the band takes the record's count; a test that needs a count of its own
// adds the key afterwards.
core::Json band(double rmse, double mae, const core::Json& max) {
  return {{"rmse", rmse}, {"mae", mae}, {"max", max}};
}

core::Json record(const std::vector<core::Json>& bands, std::int64_t n_valid = 100,
                  const core::Json& source = "model") {
  core::Json r = core::Json::object();
  // A null source leaves the key out altogether, which lets a test reach the path where the fold
  // finds no source.
  if (!source.is_null()) r["source"] = source;
  r["n_valid"] = n_valid;
  r["bands"] = bands;
  return r;
}

core::Json delivered(const core::Json& rec) { return {{"quality_metrics", rec}}; }

core::Json fold(const std::vector<reader::ChunkBlob>& payload,
                const std::vector<std::string>& names = {"a"}) {
  // An absent result becomes JSON null, so tests can index the return value without unwrapping an
  // optional.
  const auto result = _aggregate_metrics_key(payload, names, "quality_metrics");
  return result ? *result : core::Json(nullptr);
}

// The payload behind testdata/tiled/metrics_golden.json (see its generator).
TEST(MetricsSidecar, MatchesTheGoldenDocument) {
  // Own count of 50, against the record's 100. The second chunk's NaN error drops its 300 pixels
  // for this band, so the band ends with 50.
  core::Json b3_first = band(0.25, 0.1, 0.5);
  b3_first["n_valid"] = 50;
  core::Json b3_model = band(0.5, 0.25, 1.0);
  b3_model["n_valid"] = 50;
  const core::Json first = {
      {"quality_metrics",
       record({band(1.0, 0.5, 2.0), band(0.5, kNaN, 1), b3_first}, 100, "model+residuals")},
      {"quality_metrics_pre_residual",
       record({band(2.0, 1.0, 4.0), band(1.0, 0.5, 2.0), b3_model}, 100, "model")}};
  // For the first band the squared errors add up to 1*100 + 9*300 = 2800 over 400 pixels, an rmse
  // of sqrt(7), about 2.65; the mae is (50 + 300) / 400 = 0.875 and the max 5.0.
  const core::Json second = delivered(
      record({band(3.0, 1.0, 5.0), band(0.5, 0.25, 0.75), band(kNaN, 0.0, 9.0)}, 300, "model"));
  // The peaks come from the first contributing chunk: 10, 20 and 0. The 100s of the last one are
  // not used, and the zero peak leaves the third band without a PSNR. The unreadable blob in the
  // middle is passed over without ending the fold.
  const std::vector<reader::ChunkBlob> payload = {
      blob("chunks/t0000_y0000_x0000.zorvc", first, {{0.0, 10.0}, {0.0, 20.0}, {0.0, 0.0}}),
      {"chunks/t0000_y0000_x0001.zorvc", "not a chunk blob"},
      blob("chunks/t0000_y0001_x0000.zorvc", second, {{0.0, 100.0}, {0.0, 100.0}, {0.0, 100.0}}),
  };
  // Two names for three bands: the third falls back to "B3". The non-ASCII letter in the first
  // name checks that the document is written with ASCII escapes.
  const reader::Sidecars sidecars = _aggregate_metrics_sidecar(payload, {"Gr\xc3\xbcn", "NIR"});
  ASSERT_EQ(sidecars.size(), 1u);
  EXPECT_EQ(sidecars.at("metrics.json"),
            testing::read_file(testing::testdata_dir() / "tiled/metrics_golden.json"));
}

// A chunk whose band decoded a valid value as an infinity (an infinite
// RMSE) counts its pixels: the band's figures become infinite, never the
// other chunks' alone; it has no PSNR.
TEST(MetricsSidecar, AnInfiniteErrorCountsItsPixels) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<reader::ChunkBlob> payload = {
      blob("a", delivered(record({band(1.0, 0.5, 2.0)}, 100)), {{0.0, 10.0}}),
      blob("b", delivered(record({band(inf, inf, inf)}, 50)), {{0.0, 10.0}}),
  };
  const core::Json got = fold(payload);
  const core::Json& b = got["bands"][0];
  EXPECT_EQ(b["n_valid"], 150);
  EXPECT_TRUE(std::isinf(b["rmse"].get<double>()));
  EXPECT_TRUE(std::isinf(b["mae"].get<double>()));
  EXPECT_TRUE(std::isinf(b["max"].get<double>()));
  // The peak of 10 is positive, so only the check for a finite rmse keeps the PSNR out.
  EXPECT_FALSE(b.contains("psnr"));
}

TEST(MetricsSidecar, NothingWithoutDeliveredRecords) {
  // Chunk "c" has a model-only record but a null delivered one. The sidecar depends on the
  // delivered key alone and returns before it looks at the other.
  const std::vector<reader::ChunkBlob> payload = {
      blob("a", core::Json::object()),
      blob("b", {{"quality_metrics", core::Json::object()}}),
      blob("c", {{"quality_metrics", nullptr},
                 {"quality_metrics_pre_residual", record({band(1.0, 1.0, 1.0)})}}),
      {"d", ""}};
  EXPECT_TRUE(_aggregate_metrics_sidecar(payload, {"a"}).empty());
  EXPECT_TRUE(_aggregate_metrics_sidecar({}, {"a"}).empty());

  // Without any model-only record there is no pre_residual block.
  const std::vector<reader::ChunkBlob> plain = {blob("a", delivered(record({band(1.0, 1.0, 1.0)})))};
  const core::Json doc = core::json_loads(_aggregate_metrics_sidecar(plain, {"a"}).at("metrics.json"));
  EXPECT_FALSE(doc.contains("pre_residual"));
  EXPECT_EQ(doc["unit"], "physical");
}

TEST(AggregateMetricsKey, FoldingRules) {
  // A band without a usable count or error keeps its start values and gets
  // no PSNR; a zero error gets none either.
  core::Json zero_count = band(1.0, 1.0, 3.0);
  zero_count["n_valid"] = 0;
  // All four peaks are 5, so a missing PSNR can only come from the error. Bands with no pixels
  // divide by 1 instead of 0, which gives 0.0 and not NaN.
  const core::Json unusable = fold(
      {blob("a",
            delivered(record({zero_count, band(kNaN, 1.0, 3.0),
                              {{"rmse", nullptr}, {"mae", 1.0}, {"max", 3.0}}, band(0.0, 0.0, 0.0)})),
            {{0, 5}, {0, 5}, {0, 5}, {0, 5}})},
      {"a", "b", "c", "d"});
  for (const core::Json& b : unusable["bands"]) {
    EXPECT_EQ(b["rmse"], 0.0) << b;
    EXPECT_EQ(b["mae"], 0.0) << b;
    EXPECT_EQ(b["max"], 0.0) << b;
    EXPECT_FALSE(b.contains("psnr")) << b;
  }
  // A null error skips the band before its count is added, while an error of 0.0 is a real
  // measurement and adds its 100 pixels.
  EXPECT_EQ(unusable["bands"][2]["n_valid"], 0);
  EXPECT_EQ(unusable["bands"][3]["n_valid"], 100);

  // A first record whose bands all count 0 still fixes the band count, the
  // source and the peak; the last contributing record's source wins, a
  // missing one reads as null.
  core::Json empty_band = band(9.0, 9.0, 9.0);
  empty_band["n_valid"] = 0;
  // The second record has one band against the first one's two. Fewer bands are accepted, and the
  // band it lacks keeps its sums.
  const core::Json later = fold({blob("a", delivered(record({empty_band, empty_band}, 0, "first")), {{0, 4}, {0, 8}}),
                                 blob("b", delivered(record({band(2.0, 1.0, 3.0)}, 10, "second")), {{0, 400}, {0, 800}})},
                                {"x", "y"});
  ASSERT_EQ(later["bands"].size(), 2u);
  EXPECT_EQ(later["source"], "second");
  // The peak is the 4 of the first chunk, not the 400 of the chunk that supplied the error: 20 *
  // log10(4 / 2) is about 6.02.
  EXPECT_DOUBLE_EQ(later["bands"][0]["psnr"].get<double>(), 20.0 * std::log10(4.0 / 2.0));
  EXPECT_EQ(later["bands"][1]["n_valid"], 0);
  EXPECT_EQ(fold({blob("a", delivered(record({band(1.0, 1.0, 1.0)}))),
                  blob("b", delivered(record({band(1.0, 1.0, 1.0)}, 5, nullptr)))})["source"],
            nullptr);

  // A later larger maximum wins; a tie or a NaN keeps the first.
  const core::Json maxima = fold({blob("a", delivered(record({band(1.0, 1.0, 2), band(1.0, 1.0, 2.0)}))),
                                  blob("b", delivered(record({band(1.0, 1.0, 2.0), band(1.0, 1.0, kNaN)}))),
                                  blob("c", delivered(record({band(1.0, 1.0, 1.5), band(1.0, 1.0, 4)})))},
                                 {"a", "b"});
  // The integer 2 meets an equal 2.0 and a smaller 1.5, so it stays in place with its JSON type.
  // The second band goes from 2.0 past NaN to 4.
  EXPECT_TRUE(maxima["bands"][0]["max"].is_number_integer());
  EXPECT_EQ(maxima["bands"][1]["max"], 4);

  // Only the model-only records count for their own key.
  const std::vector<reader::ChunkBlob> mixed = {
      blob("a", {{"quality_metrics", record({band(1.0, 1.0, 1.0)})},
                 {"quality_metrics_pre_residual", record({band(3.0, 2.0, 6.0)}, 10)}}),
      blob("b", delivered(record({band(1.0, 1.0, 1.0)})))};
  // The same payload gives 10 pixels under this key and 100 + 100 = 200 under the delivered one:
  // the two folds share no sums.
  const auto model_only = _aggregate_metrics_key(mixed, {"a"}, "quality_metrics_pre_residual");
  ASSERT_TRUE(model_only);
  EXPECT_EQ(model_only->at("bands")[0]["n_valid"], 10);
  EXPECT_EQ(fold(mixed)["bands"][0]["n_valid"], 200);
}

// Unlike a blob that does not parse, which is skipped, a parsed record with a required field
// missing ends the aggregation with an error.
TEST(AggregateMetricsKey, MalformedRecordsFail) {
  core::Json no_record_count = record({band(1.0, 1.0, 1.0)});
  no_record_count.erase("n_valid");
  // The band's own count of 5 would be enough for the sum, yet the record's count is still
  // required.
  no_record_count["bands"][0]["n_valid"] = 5;
  core::Json no_mae = record({band(1.0, 1.0, 1.0)});
  no_mae["bands"][0].erase("mae");
  core::Json no_bands = record({});
  no_bands.erase("bands");
  for (const core::Json& bad : {no_record_count, no_mae, no_bands}) {
    testing::expect_error<core::KeyError>([&] { fold({blob("a", delivered(bad))}); });
  }
  testing::expect_error<core::ValueError>(
      [] {
        // The first record fixes the count at 4, so the error names the second blob, whose record
        // is the one that does not fit.
        fold({blob("chunks/a.zorvc", delivered(record({band(1, 1, 1), band(1, 1, 1), band(1, 1, 1), band(1, 1, 1)}))),
              blob("chunks/b.zorvc",
                   delivered(record({band(1, 1, 1), band(1, 1, 1), band(1, 1, 1), band(1, 1, 1), band(1, 1, 1)})))});
      },
      "chunks/b.zorvc: quality record has 5 bands, expected 4");
}

}  // namespace
}  // namespace zorvkit::tiled
