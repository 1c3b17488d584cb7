/*
 * Checks the residual scans against slow per-pixel references, first on synthetic cubes with a
 * SmoothModel, then through a trained ZORVCompressor. Each reference walks the unpadded pixels,
 * decodes model and target in float32, and splits the differences by threshold into an escape
 * track and two sets of statistics. Tracks are compared exactly after sorting, brute-force
 * statistics within a small tolerance. The compressor tests share one cached instance per block
 * size, so a test that changes its state has to put it back. Stored-model results also depend on
 * the weights scope being held while both scan and reference run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/capture.hpp"
#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/prepared_compressor.hpp"
#include "testing/runtime_doubles.hpp"
#include "testing/prepared_cube.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_residuals_internal.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/residual_section.hpp"

namespace zorvkit::encoder::detail {
namespace {

using core::Json;
using testing::expect_error;
using testing::PreparedCube;
using testing::ScopedEnv;
using testing::SmoothModel;

using Track = std::vector<std::pair<std::int64_t, float>>;

// Pairs each flat index with its value and sorts by index, so tracks can be compared whatever
// order a scan visits samples in. A block layout emits values cell by cell, which is not pixel
// order.
Track sorted_track(const ResidualOutliers& o) {
  Track t;
  for (std::size_t i = 0; i < o.indices.size(); ++i) t.emplace_back(o.indices[i], o.values[i]);
  std::sort(t.begin(), t.end());
  return t;
}

// Every valid value of the unpadded cube whose physical |target - model|
// reaches its band's threshold, with the per-band statistics of the model
// alone and with the track applied.
struct Reference {
  Track track;
  // ResidualTrack needs a band count to construct; this zero-band placeholder is replaced by
  // brute_force before anything is added.
  ResidualTrack stats{0};
};

// Visiting y < h and x < w leaves out the padding slots of edge blocks without needing a slot
// mapper, which makes the result an independent check of the mapper's validity. The model is
// called with one sample at a time.
Reference brute_force(const PreparedCube& cube, const std::vector<float>& thresholds,
                      bool use_log, bool with_mask) {
  Reference ref;
  ref.stats = ResidualTrack(static_cast<std::size_t>(cube.c));
  SmoothModel model(static_cast<std::size_t>(cube.width()));
  for (std::int64_t f = 0; f < cube.t; ++f) {
    for (std::int64_t y = 0; y < cube.h; ++y) {
      for (std::int64_t x = 0; x < cube.w; ++x) {
        // Flat pixel number, frame first. With h = 5 and w = 7, frame 1, row 2, column 3 is (1 * 5
        // + 2) * 7 + 3 = 52, and its band 1 of 2 enters the track as 52 * 2 + 1 = 105.
        const std::int64_t pixel = (f * cube.h + y) * cube.w + x;
        if (with_mask && !cube.pixel_mask[static_cast<std::size_t>(pixel)]) continue;
        // Maps the pixel to its block and its place inside it. With 2 x 2 blocks, row 3, column 5
        // falls in block row 1, block column 2, at slot 1 * 2 + 1 = 3; band 1 of 2 is then column
        // 3 * 2 + 1 = 7 of the sample.
        const std::int64_t cell = (y / cube.bh) * cube.gw() + x / cube.bw;
        const std::int64_t slot = (y % cube.bh) * cube.bw + x % cube.bw;
        const std::vector<float> coords{cube.xy[2 * cell], cube.xy[2 * cell + 1],
                                        cube.times[static_cast<std::size_t>(f)]};
        const std::vector<float> out = model.forward(coords);
        // Counted once per pixel, before any band is looked at, so a non-finite band still leaves
        // the pixel in the divisor of the means.
        ++ref.stats.valid_total;
        for (std::int64_t b = 0; b < cube.c; ++b) {
          const auto col = static_cast<std::size_t>(slot * cube.c + b);
          // Scale and offset are applied in float32 because the track values are compared for
          // exact equality. Decoding in double could change the last bits of d, or move a value
          // across its threshold.
          float p = out[col] * cube.scale(col);
          p = p + cube.offset(col);
          float v = cube.values[static_cast<std::size_t>((f * cube.cells() + cell) * cube.width()) +
                                col] *
                    cube.scale(col);
          v = v + cube.offset(col);
          // Both sides leave the log domain before the subtraction, so the difference and its
          // threshold are in physical units. Subtracting first would give a difference of
          // logarithms.
          if (use_log) {
            p = std::expm1(p);
            v = std::expm1(v);
          }
          const float d = v - p;
          if (!std::isfinite(d)) continue;
          // Widened to double for the sums, while the threshold test below stays in float32 on d
          // itself.
          const double a = std::fabs(double(d));
          const auto bb = static_cast<std::size_t>(b);
          ref.stats.model_sse[bb] += a * a;
          ref.stats.model_sae[bb] += a;
          ref.stats.model_max[bb] = std::max(ref.stats.model_max[bb], a);
          if (std::fabs(d) >= thresholds[bb]) {
            // An escaped value is stored as its signed difference target minus model, and has
            // already been added to the model sums above. The residual sums treat it as corrected
            // and get nothing.
            ref.track.emplace_back(pixel * cube.c + b, d);
          } else {
            ref.stats.residual_sse[bb] += a * a;
            ref.stats.residual_sae[bb] += a;
            ref.stats.residual_max[bb] = std::max(ref.stats.residual_max[bb], a);
          }
        }
      }
    }
  }
  std::sort(ref.track.begin(), ref.track.end());
  return ref;
}

// The tolerance is absolute up to a magnitude of 1 and relative beyond it: 1e-12 for want = 0.3,
// 2e-10 for want = 200. It allows for sums added in a different order, not for a differently
// classified value.
void expect_close(double got, double want) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want)));
}

// The track has to match bit for bit, the statistics within expect_close. Both records divide by
// the same valid_total, whether values escaped or not. The ASSERT returns from this helper alone,
// so the calling test carries on after a failure here.
void expect_matches(const ResidualScanResult& scan, const Reference& ref) {
  EXPECT_EQ(sorted_track(scan.outliers), ref.track);
  ASSERT_FALSE(scan.base.is_null());
  EXPECT_EQ(scan.base["n_valid"], ref.stats.valid_total);
  EXPECT_EQ(scan.resid["n_valid"], ref.stats.valid_total);
  const auto n = double(ref.stats.valid_total);
  for (std::size_t b = 0; b < ref.stats.model_sse.size(); ++b) {
    expect_close(scan.base["bands"][b]["rmse"].get<double>(), std::sqrt(ref.stats.model_sse[b] / n));
    expect_close(scan.base["bands"][b]["mae"].get<double>(), ref.stats.model_sae[b] / n);
    expect_close(scan.base["bands"][b]["max"].get<double>(), ref.stats.model_max[b]);
    expect_close(scan.resid["bands"][b]["rmse"].get<double>(),
                 std::sqrt(ref.stats.residual_sse[b] / n));
    expect_close(scan.resid["bands"][b]["mae"].get<double>(), ref.stats.residual_sae[b] / n);
    expect_close(scan.resid["bands"][b]["max"].get<double>(), ref.stats.residual_max[b]);
  }
}

// The one-pixel filter as a runtime would compute it: one pass per batch.
ResidualFilterResult stand_in_filter(std::span<const std::int64_t> g, std::span<const float> d,
                                     std::span<const float> thr) {
  // A fresh track per call makes the returned sums cover this batch alone; apply_filter_result
  // then folds them in. The sample count is not handed back, because the caller passes n
  // separately.
  ResidualTrack t(thr.size());
  one_pixel_batch(g, d, thr, t);
  // Positional initialisation: indices and values, then sse, sae and max for the model, then the
  // same three for the residual. Swapping two of the vectors would still compile, since they have
  // the same type.
  return {t.outliers.indices, t.outliers.values, t.model_sse,    t.model_sae,
          t.model_max,        t.residual_sse,    t.residual_sae, t.residual_max};
}

TEST(ResidualThresholds, BroadcastAndCount) {
  // A scalar or a single-element list spreads to the band count, and nested lists are flattened.
  // Other lengths must equal the band count; an empty list is not treated as a default.
  EXPECT_EQ(residual_thresholds(Json(0.005), 3), (std::vector<double>{0.005, 0.005, 0.005}));
  EXPECT_EQ(residual_thresholds(Json::parse("[0.01]"), 4), std::vector<double>(4, 0.01));
  EXPECT_EQ(residual_thresholds(Json::parse("[[0.1], [0.2], [0.3]]"), 3),
            (std::vector<double>{0.1, 0.2, 0.3}));
  expect_error<core::ValueError>([] { residual_thresholds(Json::parse("[0.1, 0.2]"), 3); },
                                 "residual threshold has 2 values for 3 bands");
  expect_error<core::ValueError>([] { residual_thresholds(Json::array(), 2); },
                                 "residual threshold has 0 values for 2 bands");
}

TEST(ResidualWindows, LengthAndLines) {
  // The fraction is cut, not rounded: 999.9 gives 999. The cap applies to 1048576, which becomes
  // 65536, while 1000 passes unchanged.
  EXPECT_EQ(residual_batch_size(Json(999.9)), 999);
  EXPECT_EQ(residual_batch_size(Json(1048576)), 65536);
  EXPECT_EQ(residual_batch_size(Json(1000)), 1000);

  // 24 frames of 100 x 200 cells, none valid: the count line, no model call.
  std::vector<std::uint8_t> none(480000, 0);
  // Sizes follow from the grid: 24 frames * 20000 cells * 1 band = 480000 values, two coordinates
  // per cell = 40000, and one time per frame.
  std::vector<float> row_values(480000, 0.0f), xy(40000, 0.0f), times(24, 0.0f);
  InMemoryScanInputs in;
  in.n_bands = 1;
  in.denorm = output_denorm(Json{{"data_range", Json::parse("[[0, 1]]")}}, 1, 1);
  in.thresholds = {0.1f};
  in.values = ValueRows{std::span<const float>(row_values), 1};
  in.valid_mask = none;
  in.spatial_coords = xy;
  in.time_values = times;
  in.frame_count = 24;
  in.spatial_size = 20000;
  in.original_total_pixels = 480000;
  SmoothModel model(1);
  std::ostringstream out, bar;
  // The slot mapper and filter lookup are left empty, which works here because no window has a
  // valid sample to map or filter.
  const ResidualScanResult r = scan_in_memory(in, 65536, model, {}, {}, out, bar);
  EXPECT_EQ(out.str(),
            " -> Total Pixels to scan: 480000\n"
            " -> Outlier escape track: 0 values (0.0000% of values)\n");
  EXPECT_EQ(model.calls, 0);
  // With a valid count of zero there is no mean to form, so both records are null rather than
  // filled with zeros.
  EXPECT_TRUE(r.base.is_null());
  EXPECT_TRUE(r.resid.is_null());
  // The zero length is rejected although no sample is valid, so the check does not wait for a
  // window with work in it.
  expect_error<core::ValueError>([&] { scan_in_memory(in, 0, model, {}, {}, out, bar); },
                                 "batch_size must be positive");

  ResidualTrack track(4);
  track.outliers.indices.assign(1234, 0);
  track.outliers.values.assign(1234, 0.0f);
  std::ostringstream line;
  // The band count comes from the track: 2500000 pixels * 4 bands = 10000000 values, and 100 *
  // 1234 / 10000000 = 0.01234, printed as 0.0123. The suffix supplies the closing bracket, and
  // finish_scan the percent sign.
  finish_scan(std::move(track), 2500000, " -> Outlier escape track: ", " of values)", line);
  EXPECT_EQ(line.str(), " -> Outlier escape track: 1234 values (0.0123% of values)\n");
}

TEST(ResidualEscape, ThresholdEqualEscapesNonFiniteNever) {
  const std::vector<std::int64_t> g{10, 11, 12};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> diff{0.5f, -0.25f, 0.49f, nan, -0.5f, std::numeric_limits<float>::infinity()};
  // 0.5 and 0.25 are exact in binary, so the equal cases below test the >= itself and not a
  // rounding accident.
  const std::vector<float> thr{0.5f, 0.25f};
  ResidualTrack one(2);
  one_pixel_batch(g, diff, thr, one);
  // Sample 10 escapes in both bands, giving 10 * 2 + 0 = 20 and 21. Sample 11 keeps 0.49 and has
  // NaN in band 1. Sample 12 escapes in band 0 as 24.
  EXPECT_EQ(one.outliers.indices, (std::vector<std::int64_t>{20, 21, 24}));
  EXPECT_EQ(one.outliers.values, (std::vector<float>{0.5f, -0.25f, -0.5f}));
  EXPECT_EQ(one.valid_total, 3);
  // The expected value is the float 0.49f widened to double; the double literal 0.49 is a
  // different number and would not match.
  EXPECT_DOUBLE_EQ(one.residual_max[0], double(0.49f));
  EXPECT_DOUBLE_EQ(one.model_max[0], 0.5);
  EXPECT_DOUBLE_EQ(one.model_max[1], 0.25);
  // Band 1 has nothing in the dead zone: -0.25 escapes, and NaN and infinity are skipped.
  EXPECT_EQ(one.residual_sse[1], 0.0);
  // No residual can correct an infinite difference: counted, the first one
  // kept. NaN is a band the pixel lacks.
  EXPECT_EQ(one.outliers.unbounded, 1);
  // The infinity belongs to sample 12, band 1, so it is recorded under 12 * 2 + 1 = 25, the same
  // numbering the track uses.
  EXPECT_EQ(one.outliers.first_unbounded, 25);

  // The general path: the same values as three 1 x 1 samples, pixel 5, 6, 7,
  // the middle one padding.
  SlotInfo slots{{1, 0, 1}, {5, 6, 7}};
  ResidualTrack gen(2);
  general_batch(diff, slots, thr, 1, gen);
  // Indices now come from the mapped pixel numbers instead of the sample numbers: 5 * 2 = 10 and
  // 11, then 7 * 2 = 14. The padding sample, pixel 6, adds neither values nor a count, so
  // valid_total is 2.
  EXPECT_EQ(gen.outliers.indices, (std::vector<std::int64_t>{10, 11, 14}));
  EXPECT_EQ(gen.valid_total, 2);
  // Band 1 of pixel 7 is infinite. Adding it would ruin the sum for good, so finiteness shows that
  // it was left out.
  EXPECT_TRUE(std::isfinite(gen.model_sse[1]));
  EXPECT_EQ(gen.outliers.unbounded, 1);
  EXPECT_EQ(gen.outliers.first_unbounded, 15);
  // A batch without a valid slot changes nothing.
  ResidualTrack empty(2);
  general_batch(diff, SlotInfo{{0, 0, 0}, {5, 6, 7}}, thr, 1, empty);
  EXPECT_EQ(empty.valid_total, 0);
  EXPECT_EQ(empty.model_max, (std::vector<double>{0.0, 0.0}));

  // A filter result of the wrong shape is refused.
  ResidualFilterResult bad = stand_in_filter(g, diff, thr);
  // Leaves one entry for two bands, which apply_filter_result has to notice before it indexes the
  // vector by band.
  bad.kept_max_abs.pop_back();
  expect_error<core::ValueError>([&] { apply_filter_result(bad, 3, one); });
}

TEST(ResidualInMemoryScan, EqualsBruteForceOnEveryPath) {
  struct Case {
    std::int64_t bh, bw;
    bool one_pixel, filter, use_log;
  };
  const std::vector<float> thr{0.6f, 1.1f};
  // The cases cover the one-pixel array variant, the one-pixel path through a filter, and the
  // general path on 1 x 1 and 2 x 2 blocks, with log decoding on two of them. The third case sends
  // 1 x 1 samples down the general path, which must agree with the one-pixel rules.
  for (const Case& c : std::vector<Case>{{1, 1, true, false, false},
                                         {1, 1, true, true, true},
                                         {1, 1, false, false, false},
                                         {2, 2, false, false, false},
                                         {2, 2, false, false, true}}) {
    const PreparedCube cube(4, 5, 7, 2, c.bh, c.bw);
    SmoothModel model(static_cast<std::size_t>(cube.width()));
    std::ostringstream out, bar;
    std::function<ResidualFilter()> lookup;
    // When the case has no filter the lookup stays an empty function, and the one-pixel path falls
    // back to the array variant.
    if (c.filter) lookup = [] { return ResidualFilter(stand_in_filter); };
    // The window of 37 does not line up with frames: with 1 x 1 blocks a frame has 35 cells, so
    // the 140 samples split into 37, 37, 37 and 29. An index computed relative to the window or
    // frame would show up as a wrong track.
    const ResidualScanResult scan = scan_in_memory(cube.scan_inputs(thr, c.use_log, c.one_pixel),
                                                   37, model, cube.mapper(), lookup, out, bar);
    SCOPED_TRACE(::testing::Message() << c.bh << "x" << c.bw << " one_pixel=" << c.one_pixel
                                      << " filter=" << c.filter << " log=" << c.use_log);
    const Reference ref = brute_force(cube, thr, c.use_log, true);
    // Without an escape, two empty tracks would compare equal and prove nothing.
    ASSERT_FALSE(ref.track.empty());
    expect_matches(scan, ref);
    for (std::size_t b = 0; b < 2; ++b) {
      EXPECT_LE(scan.resid["bands"][b]["rmse"].get<double>(), scan.base["bands"][b]["rmse"].get<double>());
      // Strictly less, because a value equal to the threshold escapes and so cannot remain in the
      // residual maximum.
      EXPECT_LT(scan.resid["bands"][b]["max"].get<double>(), double(thr[b]));
    }
  }
}

TEST(ResidualStreamingScan, EqualsTheInMemoryScanOfTheSameCube) {
  const std::vector<float> thr{0.6f, 1.1f};
  for (std::int64_t block : {1, 2}) {
    // No gaps, because StreamingScanInputs carries no valid mask: the streamed scan takes validity
    // from the slot mapper alone. A cube with masked pixels would give the two scans different
    // valid sets.
    const PreparedCube cube(7, 5, 7, 2, block, block, /*gaps=*/false);
    SmoothModel model(static_cast<std::size_t>(cube.width()));
    std::ostringstream out, bar;
    const ResidualScanResult in_memory =
        scan_in_memory(cube.scan_inputs(thr, false, false), 65536, model, cube.mapper(false), {},
                       out, bar);
    StreamingScanInputs s;
    // The spans copied from m below view storage that m does not own, and the cube behind them
    // outlives both scans.
    const InMemoryScanInputs m = cube.scan_inputs(thr, false, false);
    s.n_bands = m.n_bands;
    s.block_factor = m.block_factor;
    s.denorm = m.denorm;
    s.thresholds = m.thresholds;
    s.spatial_coords = m.spatial_coords;
    s.time_values = m.time_values;
    s.frame_count = m.frame_count;
    s.spatial_size = m.spatial_size;
    s.original_total_pixels = m.original_total_pixels;
    s.chunk_size = 3;
    std::vector<std::vector<std::int64_t>> reads;
    // The streamed scan reads samples; these are the cube's targets as
    // decoded, what the in-memory scan compares with.
    const PoolReader reader = [&](std::span<const std::int64_t> frames) {
      // Records the frames of each request, so the test can check the chunking as well as the
      // result.
      reads.emplace_back(frames.begin(), frames.end());
      core::HostArray samples = cube.pool(frames);
      to_physical(samples.span<float>(), m.denorm);
      return samples;
    };
    std::ostringstream sout;
    const ResidualScanResult streamed =
        scan_streaming(s, 4, model, cube.mapper(false), reader, sout, bar);
    EXPECT_EQ(sorted_track(streamed.outliers), sorted_track(in_memory.outliers));
    // Records are compared exactly, with no tolerance. The in-memory scan takes up to 65536
    // samples at once and the streamed one 4, so batch and chunk boundaries must not alter even
    // the last bits of the sums.
    EXPECT_EQ(streamed.base, in_memory.base);
    EXPECT_EQ(streamed.resid, in_memory.resid);
    // Seven frames in chunks of three leave a last chunk of one. This check has to come before the
    // later scans, which may call the same recording reader.
    EXPECT_EQ(reads, (std::vector<std::vector<std::int64_t>>{{0, 1, 2}, {3, 4, 5}, {6}}));
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test.
    EXPECT_EQ(sout.str().rfind(" -> Streaming outlier track: ", 0), 0u);
    EXPECT_EQ(sout.str().back(), '\n');
    EXPECT_NE(sout.str().find("%)\n"), std::string::npos);

    // A pool of the wrong size is refused before use.
    const PoolReader short_reader = [&](std::span<const std::int64_t> frames) {
      // Flattened and cut by one value, so the contents are right and just the total size is
      // wrong.
      const core::HostArray p = cube.pool(frames);
      return p.reshape({p.size()}).slice(0, p.size() - 1);
    };
    expect_error<core::ValueError>(
        [&] { scan_streaming(s, 4, model, cube.mapper(false), short_reader, sout, bar); });
    expect_error<core::ValueError>(
        [&] { scan_streaming(s, 0, model, cube.mapper(false), reader, sout, bar); },
        "batch_size must be positive");
  }
}

}  // namespace
}  // namespace zorvkit::encoder::detail

// ---- Through the compressor ---------------------------------------------------

namespace zorvkit::encoder::detail {
namespace {

using testing::PreparedPeer;

// Members are destroyed in reverse order, so the compressor goes before the cube it was prepared
// from. Holding the cube by pointer keeps its address fixed if the entry is moved.
struct TrainedResidual {
  std::unique_ptr<PreparedCube> cube;
  std::unique_ptr<ZORVCompressor> compressor;
  WeightsSection weights;
};

// One trained compressor per block size for this test program: a 4-frame
// 5 x 7 cube of two bands with nodata and one NaN, weights stored at 8 bits.
TrainedResidual& trained(std::int64_t block) {
  // Declared before the cache because function statics are destroyed in reverse order: the cached
  // compressors go first, while the stream they were given still exists.
  static std::ostringstream log;
  static std::map<std::int64_t, TrainedResidual> cache;
  // Indexing creates an empty entry on first use, and the null compressor marks it as not yet
  // trained. References into a std::map survive later insertions, so a caller can keep this one
  // while another block size is added.
  TrainedResidual& entry = cache[block];
  if (!entry.compressor) {
    entry.cube = std::make_unique<PreparedCube>(4, 5, 7, 2, block, block);
    entry.compressor = testing::prepared_compressor(*entry.cube, true, log);
    entry.weights = PreparedPeer::weights(*entry.compressor, 8);
  }
  return entry;
}

// Brute force over the unpadded cube through whatever the compressor
// evaluates now.
std::pair<Track, ResidualTrack> reference_scan(ZORVCompressor& c, const PreparedCube& cube,
                                               const std::vector<float>& thr) {
  // The same walk as brute_force, with the mask applied throughout and no log branch.
  Track track;
  ResidualTrack stats(static_cast<std::size_t>(cube.c));
  for (std::int64_t f = 0; f < cube.t; ++f) {
    for (std::int64_t y = 0; y < cube.h; ++y) {
      for (std::int64_t x = 0; x < cube.w; ++x) {
        const std::int64_t pixel = (f * cube.h + y) * cube.w + x;
        if (!cube.pixel_mask[static_cast<std::size_t>(pixel)]) continue;
        const std::int64_t cell = (y / cube.bh) * cube.gw() + x / cube.bw;
        const std::int64_t slot = (y % cube.bh) * cube.bw + x % cube.bw;
        const std::vector<float> coords{cube.xy[2 * cell], cube.xy[2 * cell + 1],
                                        cube.times[static_cast<std::size_t>(f)]};
        // The evaluator is fetched at each pixel, so the caller must still hold the weights scope
        // it scanned under. Outside it, the reference could measure a different model.
        const std::vector<float> out = c.evaluator()->forward(coords);
        ++stats.valid_total;
        for (std::int64_t b = 0; b < cube.c; ++b) {
          const auto col = static_cast<std::size_t>(slot * cube.c + b);
          float p = out[col] * cube.scale(col);
          p = p + cube.offset(col);
          float v = cube.values[static_cast<std::size_t>((f * cube.cells() + cell) * cube.width()) + col] *
                    cube.scale(col);
          v = v + cube.offset(col);
          const float d = v - p;
          if (!std::isfinite(d)) continue;
          const double a = std::fabs(double(d));
          const auto bb = static_cast<std::size_t>(b);
          stats.model_sse[bb] += a * a;
          stats.model_sae[bb] += a;
          stats.model_max[bb] = std::max(stats.model_max[bb], a);
          if (std::fabs(d) >= thr[bb]) {
            track.emplace_back(pixel * cube.c + b, d);
          } else {
            stats.residual_sse[bb] += a * a;
            stats.residual_sae[bb] += a;
            stats.residual_max[bb] = std::max(stats.residual_max[bb], a);
          }
        }
      }
    }
  }
  std::sort(track.begin(), track.end());
  return {track, stats};
}

// Checks the records the compressor keeps after a scan, so it must run before another scan on the
// same compressor replaces them.
void expect_records(const ZORVCompressor& c, const ResidualTrack& stats) {
  const Json& base = PreparedPeer::base(c);
  const Json& resid = PreparedPeer::resid(c);
  ASSERT_FALSE(base.is_null());
  EXPECT_EQ(base["source"], "model");
  EXPECT_EQ(resid["source"], "residual");
  EXPECT_EQ(base["n_valid"], stats.valid_total);
  const auto n = double(stats.valid_total);
  for (std::size_t b = 0; b < stats.model_sse.size(); ++b) {
    expect_close(base["bands"][b]["rmse"].get<double>(), std::sqrt(stats.model_sse[b] / n));
    expect_close(base["bands"][b]["mae"].get<double>(), stats.model_sae[b] / n);
    expect_close(base["bands"][b]["max"].get<double>(), stats.model_max[b]);
    expect_close(resid["bands"][b]["rmse"].get<double>(), std::sqrt(stats.residual_sse[b] / n));
    expect_close(resid["bands"][b]["mae"].get<double>(), stats.residual_sae[b] / n);
    expect_close(resid["bands"][b]["max"].get<double>(), stats.residual_max[b]);
  }
}

TEST(CompressorResiduals, StoredModelScanEqualsBruteForce) {
  struct Case {
    std::int64_t block;
    const char* fast_path;
    bool filter;
  };
  // The trained model misses by up to about 0.2: these split the values.
  const std::vector<float> thr{0.05f, 0.08f};
  for (const Case& k : std::vector<Case>{{1, nullptr, false}, {1, "0", false}, {1, nullptr, true},
                                         {2, nullptr, false}}) {
    SCOPED_TRACE(::testing::Message() << k.block << "x" << k.block << " fast_path="
                                      << (k.fast_path ? k.fast_path : "unset")
                                      << " filter=" << k.filter);
    TrainedResidual& t = trained(k.block);
    ZORVCompressor& c = *t.compressor;
    ScopedEnv fast("ZORVKIT_RESIDUAL_FAST_PATH",
                   k.fast_path ? std::optional<std::string>(k.fast_path) : std::nullopt);
    // A runtime whose filter is the array variant, run as one call per batch
    // and counting its calls.
    testing::TestRuntime runtime;
    int filter_calls = 0;
    if (k.filter) {
      runtime.set_residual_filter([&](std::span<const std::int64_t> g, std::span<const float> d,
                                      std::span<const float> th) {
        ++filter_calls;
        return stand_in_filter(g, d, th);
      });
    }
    // Declared after the runtime, so the binding is undone before the runtime it points to is
    // destroyed.
    native::ScopedRuntimeBinding binding(&runtime);
    // Held until the end of the iteration, so that compute_residuals and reference_scan evaluate
    // the same stored 8-bit weights.
    auto scope = PreparedPeer::scope(c, t.weights.section, t.weights.quantization_info);
    ResidualOutliers scan;
    {
      testing::CaptureStream err(std::cerr);
      // Windows of 16 samples: only the first holds the NaN.
      scan = c.compute_residuals(Json::array({0.05, 0.08}), 16);
    }
    const auto [track, stats] = reference_scan(c, *t.cube, thr);
    ASSERT_FALSE(track.empty());
    // The scan received its thresholds as JSON doubles and the reference as floats; they agree
    // because the comparison is made in float32. Exact equality also requires the model to give
    // the same output for a batch as for a single sample.
    EXPECT_EQ(sorted_track(scan), track);
    expect_records(c, stats);
    for (std::size_t b = 0; b < 2; ++b) {
      EXPECT_LE(PreparedPeer::resid(c)["bands"][b]["rmse"].get<double>(),
                PreparedPeer::base(c)["bands"][b]["rmse"].get<double>());
      EXPECT_LT(PreparedPeer::resid(c)["bands"][b]["max"].get<double>(), double(thr[b]));
    }
    // The one-pixel path with an available filter runs it once per batch
    // (a batch holding the NaN goes to the array variant).
    if (k.filter) {
      // The 140 samples make nine windows of at most 16. One holds the NaN and bypasses the
      // filter, so the test asks for some calls and not for one per window.
      EXPECT_GT(filter_calls, 0);
    }
  }
}

// The streamed scan through the compressor: the same trained cube served by
// a streaming source (frames in the training normalisation, samples as the
// cube's range decodes them) gives the same track and records as the
// in-memory scan, read a chunk of frames at a time.
TEST(CompressorResiduals, StreamedScanEqualsTheInMemoryScan) {
  for (std::int64_t block : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << block << "x" << block);
    TrainedResidual& t = trained(block);
    ZORVCompressor& c = *t.compressor;
    const PreparedCube& cube = *t.cube;
    auto scope = PreparedPeer::scope(c, t.weights.section, t.weights.quantization_info);
    testing::CaptureStream err(std::cerr);
    const ResidualOutliers memory = c.compute_residuals(Json::array({0.05, 0.08}));
    // Copies, not references: the streamed scan below replaces the compressor's records, and a
    // reference would then compare them with themselves.
    const Json base = PreparedPeer::base(c);
    const Json resid = PreparedPeer::resid(c);

    // The frames as the source holds them: pixels in row-major order,
    // taken back out of the block layout.
    std::vector<float> frames;
    // Undoes the block layout by walking pixels in row-major order and looking up each one's cell
    // and slot. Padding slots are not visited, so a frame yields 5 * 7 * 2 = 70 values.
    for (std::int64_t f = 0; f < cube.t; ++f) {
      for (std::int64_t y = 0; y < cube.h; ++y) {
        for (std::int64_t x = 0; x < cube.w; ++x) {
          const std::int64_t cell = (y / cube.bh) * cube.gw() + x / cube.bw;
          const std::int64_t slot = (y % cube.bh) * cube.bw + x % cube.bw;
          for (std::int64_t b = 0; b < cube.c; ++b) {
            frames.push_back(cube.values[static_cast<std::size_t>(
                (f * cube.cells() + cell) * cube.width() + slot * cube.c + b)]);
          }
        }
      }
    }
    // Its samples: the targets as the cube's recorded ranges decode them.
    std::vector<float> samples = frames;
    // A block factor of 1 fits here, since the values are now plain pixels with their bands. The
    // copy into samples has to precede the move of frames into the source.
    to_physical(samples, output_denorm(Json{{"data_range", cube.data_range}}, cube.c, 1));
    auto source = std::make_shared<testing::CubeSource>(cube.t, cube.h, cube.w, cube.c,
                                                        std::move(frames), std::make_pair(0.0, 1.0));
    source->samples = std::move(samples);
    // Setting a source switches compute_residuals to the streamed scan. The test keeps its own
    // shared pointer so it can inspect the recorded reads after the compressor lets go.
    c.streaming_source = source;
    c.streaming_chunk_size = 3;
    std::string text;
    ResidualOutliers streamed;
    {
      testing::CaptureStream capture(c.out());
      streamed = c.compute_residuals(Json::array({0.05, 0.08}));
      // Read while the capture is still alive; streamed and text are declared outside the block so
      // that they outlast it.
      text = capture.str();
    }
    // The compressor is cached and shared, so a source left in place would turn later tests'
    // in-memory scans into streamed ones.
    c.streaming_source.reset();
    c.streaming_chunk_size.reset();

    ASSERT_FALSE(memory.indices.empty());
    EXPECT_EQ(sorted_track(streamed), sorted_track(memory));
    // Four frames in chunks of three: one full chunk, then the remaining frame.
    EXPECT_EQ(source->reads, (std::vector<std::vector<std::int64_t>>{{0, 1, 2}, {3}}));
    EXPECT_NE(text.find(" -> Streaming outlier track: " + std::to_string(memory.indices.size()) +
                        " values ("),
              std::string::npos)
        << text;
    EXPECT_EQ(PreparedPeer::base(c), base);
    EXPECT_EQ(PreparedPeer::resid(c), resid);
  }
}

TEST(CompressorResiduals, EntryNoticeAndPreconditions) {
  std::ostringstream log;
  auto none = make_compressor("float32", std::nullopt, std::nullopt, "native_cpu", log);
  // Drops whatever construction wrote, so the empty log checked below speaks for the failed call
  // alone. That call passes int16, which shows the missing model is reported before the quantize
  // notice is printed.
  log.str("");
  expect_error<core::RuntimeError>([&] { none->compute_residuals(0.005, 1048576, "int16"); },
                                   "Build and train the Native model before computing residuals.");
  EXPECT_EQ(log.str(), "");

  ZORVCompressor& c = *trained(1).compressor;
  testing::CaptureStream err(std::cerr);
  std::ostringstream out;
  // int8 passes silently, while int16 and null each print a notice, null being shown as None. The
  // argument changes the message, not the scan's result.
  for (const auto& [quantize, notice] :
       std::vector<std::pair<Json, std::string>>{{"int8", ""},
                                                 {"int16", "ignoring quantize= int16\n"},
                                                 {Json(nullptr), "ignoring quantize= None\n"}}) {
    testing::CaptureStream capture(c.out());
    const ResidualOutliers one = c.compute_residuals(0.05, 1048576, quantize);
    const std::string text = capture.str();
    if (notice.empty()) {
      EXPECT_EQ(text.find("ignoring"), std::string::npos);
    } else {
      // The notice has to be the very first output of the call, ahead of the scan's own lines.
      EXPECT_EQ(text.rfind("Native residuals choose their stored type (int8 or int16) from the "
                           "values; " + notice, 0), 0u)
          << text;
    }
    // A one-element list broadcasts like the scalar, so both calls must produce the same track.
    // This one also omits quantize.
    const ResidualOutliers list = c.compute_residuals(Json::array({0.05}));
    EXPECT_FALSE(list.indices.empty());
    EXPECT_EQ(sorted_track(one), sorted_track(list));
  }
  // A threshold count other than the band count fails before any model call.
  expect_error<core::ValueError>([&] { c.compute_residuals(Json::array({0.1, 0.2, 0.3})); },
                                 "residual threshold has 3 values for 2 bands");
}

TEST(CompressorResiduals, SectionFromARealScanDecodesToTheEscapedValues) {
  TrainedResidual& t = trained(2);
  ZORVCompressor& c = *t.compressor;
  const PreparedCube& cube = *t.cube;
  auto scope = PreparedPeer::scope(c, t.weights.section, t.weights.quantization_info);
  testing::CaptureStream err(std::cerr);
  testing::CaptureStream out(c.out());
  const ResidualOutliers scan = c.compute_residuals(0.05);
  // Copied before residual_bytes runs, since encoding revises the record held by the compressor.
  const Json scanned = PreparedPeer::resid(c);
  // Encodes the outcome of the preceding scan, so compute_residuals must come first and use the
  // same threshold.
  const ResidualSection section =
      PreparedPeer::residual_bytes(c, cube.t, cube.h, cube.w, cube.c, 0.05, "int16");
  ASSERT_GT(section.residual_info["outlier_count"].get<std::int64_t>(), 0);
  const reader::ResidualTrack decoded(section.section,
                                      format::ResidualInfo::from_dict(section.residual_info));
  std::vector<std::int64_t> positions;
  for (std::int64_t f = 0; f < cube.t; ++f) {
    for (std::int64_t p : decoded.frame(static_cast<std::size_t>(f)).positions) {
      // Decoded positions count from the start of their frame. With 5 * 7 * 2 = 70 values a frame,
      // position 5 of frame 1 becomes 75, the numbering the scan uses.
      positions.push_back(f * cube.h * cube.w * cube.c + p);
    }
  }
  // Only the scan's indices are sorted. The decoded positions are compared as read, so this also
  // requires ascending positions within each frame.
  std::vector<std::int64_t> escaped = scan.indices;
  std::sort(escaped.begin(), escaped.end());
  EXPECT_EQ(positions, escaped);
  // The stored record now includes the stored values' rounding error.
  const Json& revised = PreparedPeer::resid(c);
  EXPECT_EQ(revised["n_valid"], scanned["n_valid"]);
  bool grew = false;
  for (std::size_t b = 0; b < 2; ++b) {
    // The scan counted escaped values as corrected without error. Rounding them for storage adds
    // an error back, so a band's mean can rise or stay equal but not fall.
    EXPECT_GE(revised["bands"][b]["mae"].get<double>(), scanned["bands"][b]["mae"].get<double>());
    grew = grew || revised["bands"][b]["mae"].get<double>() > scanned["bands"][b]["mae"].get<double>();
  }
  // Equality in both bands would satisfy the loop even if the record had not been revised, so at
  // least one band must have grown.
  EXPECT_TRUE(grew);
}

}  // namespace
}  // namespace zorvkit::encoder::detail
