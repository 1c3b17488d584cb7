/*
 * Checks accuracy passes and the residual track they yield, first on hand-made numbers, then
 * against a reference recomputed in plain loops. The reference turns training positions into
 * physical differences with one network call per group, sums them per band over the unpadded
 * pixels, and compares the sums with the pass's record. Positions are built from the mask in
 * ascending order, and the groups must match the pass's own batches, because records are compared
 * to 1e-12 relative and stored residuals bit for bit. The remaining tests cover settings, printed
 * lines, the residual section's record and a saved network read back through two readers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/torch/fused_compressor.hpp"
#include "testing/torch/trained_fused.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_residuals_internal.hpp"
#include "zorvkit/viewer/tile_mosaic_tcnn.hpp"

namespace zorvkit::fused_backend {
namespace {

using core::Json;
using testing::expect_error;
using testing::FusedCompressor;
using testing::FusedCubeOptions;

// Flattens a tensor of any device or type into doubles. The contiguous copy is what makes the raw
// pointer range valid, with the elements in row order.
std::vector<double> doubles(const torch::Tensor& t) {
  const auto h = t.to(torch::kCPU, torch::kFloat64).contiguous();
  return {h.data_ptr<double>(), h.data_ptr<double>() + h.numel()};
}

// ---- Metric finalisation -------------------------------------------------------

TEST(FusedMetrics, FinalizeBandMetrics) {
  using encoder::detail::finalize_band_metrics;
  // Band 0 gives sqrt(4 / 10) = 0.632 and 2 / 10 = 0.2; band 2 gives sqrt(8 / 4) = 1.414 and 4 / 4
  // = 1. Band 1 has no values and must come out as zeros, not as 0 / 0.
  const std::vector<double> sse{4.0, 0.0, 8.0}, sae{2.0, 0.0, 4.0}, mx{1.5, 0.0, 3.0};
  const Json r = finalize_band_metrics(sse, sae, mx, std::vector<double>{10, 0, 4}, 3, "model");
  EXPECT_EQ(r.dump(),
            Json::parse(R"({"unit":"physical","source":"model","n_valid":14,"bands":[)"
                        R"({"rmse":0.6324555320336759,"mae":0.2,"max":1.5,"n_valid":10},)"
                        R"({"rmse":0.0,"mae":0.0,"max":0.0,"n_valid":0},)"
                        R"({"rmse":1.4142135623730951,"mae":1.0,"max":3.0,"n_valid":4}]})")
                .dump());
  // A single count stands for every band, so the total is 3 x 1000.
  const Json shared = finalize_band_metrics(sse, sae, mx, 1000.0, 3, "residual");
  EXPECT_EQ(shared["n_valid"], 3000);
  EXPECT_EQ(shared["bands"][2]["n_valid"], 1000);
  // Counts are cut to integers only when reported: the total 3 x 2.5 = 7.5 becomes 7 and a band's
  // 2.5 becomes 2, while the rmse still divides by 2.5.
  const Json half = finalize_band_metrics(sse, sae, mx, 2.5, 3, "x");
  EXPECT_EQ(half["n_valid"], 7);
  EXPECT_EQ(half["bands"][0]["n_valid"], 2);
  EXPECT_DOUBLE_EQ(half["bands"][0]["rmse"].get<double>(), std::sqrt(4.0 / 2.5));
  // With no values or no bands the record is null, which callers can tell from a perfect score of
  // zeros.
  EXPECT_TRUE(finalize_band_metrics(sse, sae, mx, 0.0, 3, "x").is_null());
  EXPECT_TRUE(finalize_band_metrics(sse, sae, mx, 5.0, 0, "x").is_null());
  EXPECT_THROW(finalize_band_metrics(sse, sae, mx, std::vector<double>{1, 1}, 3, "x"), core::IndexError);
}

// ---- Dead-zone filter ----------------------------------------------------------------

TEST(FusedResiduals, DeadZoneFilterCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> diff;  // one row per pixel, 4 bands
    float threshold;
    std::vector<std::int64_t> pixels;
    std::vector<std::int64_t> index;
    std::vector<float> value;
    // The count takes in infinities as well as finite values: the case with -inf and 0 in band 0
    // expects 2, the NaN case 0.
    double m_sse0, r_sse0, m_n0;  // band 0
    std::int64_t unbounded = 0;  // values decoded as NaN or an infinity
    // Stays -1 while nothing is unbounded. With pixels 3 and 4 the first infinity is 3 * 4 + 0 =
    // 12; the second, at 4 * 4 + 1 = 17, only raises the count.
    std::int64_t first_unbounded = -1;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // In the last case pixel 9 escapes in bands 0 and 3, giving 9 * 4 + 0 = 36 and 9 * 4 + 3 = 39.
  // Band 0 holds 0 and 0.7 there, hence the sum 0.49 and a count of 2: an exact zero is a valid
  // value even though it is never stored.
  const Case cases[] = {
      // In the dead zone: both sums, nothing stored.
      {{0.003f, 0, 0, 0}, 0.005f, {0}, {}, {}, 0.003 * 0.003, 0.003 * 0.003, 1},
      // Outside: model sums only, stored exactly.
      {{-0.02f, 0, 0, 0}, 0.005f, {0}, {0}, {-0.02f}, 0.02 * 0.02, 0.0, 1},
      // Equal to the threshold escapes.
      {{0.005f, 0, 0, 0}, 0.005f, {0}, {0}, {0.005f}, 0.005 * 0.005, 0.0, 1},
      // Threshold 0: nonzero values escape, exact zeros never.
      {{0.001f, 0, 0, 0}, 0.0f, {0}, {0}, {0.001f}, 1e-6, 0.0, 1},
      // NaN counts nowhere.
      {{nan, 0, 0, 0}, 0.005f, {0}, {}, {}, 0.0, 0.0, 0},
      // An infinity (a value decoded as NaN or an infinity beside a present
      // target) is an infinite error no residual bounds: counted, never
      // stored.
      {{-inf, 0, 0, 0, 0, inf, 0, 0}, 0.005f, {3, 4}, {}, {}, inf, 0.0, 2, 2, 12},
      // Scan index 7, band 2 of 4: flat index 30; lower bands, then lower
      // rows first.
      {{0, 0, 0.5f, 0, 0.7f, 0, 0, 0.6f}, 0.1f, {7, 9}, {30, 36, 39}, {0.5f, 0.7f, 0.6f}, 0.49, 0.0, 2},
  };
  for (const Case& c : cases) {
    const auto k = static_cast<std::int64_t>(c.pixels.size());
    const torch::Tensor diff = torch::tensor(c.diff).view({k, 4});
    detail::ErrorSums sums(4, torch::kCPU);
    encoder::ResidualOutliers track;
    detail::dead_zone_filter(diff, c.pixels, torch::full({1, 4}, c.threshold), sums, track);
    EXPECT_EQ(track.indices, c.index);
    // Compared without a tolerance, because the track must hold the very float32 difference it was
    // given.
    EXPECT_EQ(track.values, c.value);
    // Infinities need exact equality: inf - inf is NaN, which lies within no tolerance.
    if (std::isinf(c.m_sse0)) {
      EXPECT_EQ(doubles(sums.m_sse)[0], c.m_sse0);
      EXPECT_EQ(doubles(sums.m_max)[0], c.m_sse0);
    } else {
      EXPECT_NEAR(doubles(sums.m_sse)[0], c.m_sse0, 1e-6);
    }
    EXPECT_NEAR(doubles(sums.r_sse)[0], c.r_sse0, 1e-6);
    EXPECT_EQ(doubles(sums.m_n)[0], c.m_n0);
    EXPECT_EQ(track.unbounded, c.unbounded);
    EXPECT_EQ(track.first_unbounded, c.first_unbounded);
  }
  // -0.02 raises the model maximum and leaves the residual one.
  detail::ErrorSums sums(1, torch::kCPU);
  encoder::ResidualOutliers track;
  detail::dead_zone_filter(torch::tensor({-0.02f, 0.003f}).view({2, 1}), std::vector<std::int64_t>{0, 1},
                           torch::full({1, 1}, 0.005f), sums, track);
  EXPECT_NEAR(doubles(sums.m_max)[0], 0.02, 1e-7);
  EXPECT_NEAR(doubles(sums.r_max)[0], 0.003, 1e-7);
  // Magnitudes are summed, 0.02 + 0.003, so errors of opposite sign do not cancel.
  EXPECT_NEAR(doubles(sums.m_sae)[0], 0.023, 1e-7);
}

// ---- Dense references ------------------------------------------------------------------

// Physical target minus prediction of the given training positions, as the
// passes form it (float32, scale then offset, then expm1).
struct Reference {
  torch::Tensor diff;  // (K, block_factor * C)
};

// Rebuilds the network input from flat positions: the remainder by the cell count picks the
// coordinates, the floored quotient the frame time, which becomes the last input column. With 20
// cells, position 47 is cell 7 of frame 2. Rows of the result follow the order of the positions,
// and a missing target stays NaN.
Reference reference(ZORVCompressor& c, const std::vector<std::int64_t>& positions) {
  const auto [bh, bw] = std::pair<std::int64_t, std::int64_t>{
      (*c.config)["block_size"][0].get<std::int64_t>(), (*c.config)["block_size"][1].get<std::int64_t>()};
  const std::int64_t C = c.meta_info["n_bands"].get<std::int64_t>();
  // Height and width serve as the block grid's here, not the pixel image's. The count has to agree
  // with the one dense_sums derives from the cube options, or positions would split into the wrong
  // frame and cell.
  const std::int64_t cells =
      c.meta_info["height"].get<std::int64_t>() * c.meta_info["width"].get<std::int64_t>();
  const torch::Tensor pos = torch::tensor(positions, torch::kInt64);
  const torch::Tensor input =
      torch::cat({c.xyz_cache.index_select(0, pos % cells).to(torch::kFloat32),
                  c.time_lut.index_select(0, torch::div(pos, cells, "floor")).unsqueeze(1)},
                 1);
  // No gradients are needed, so the forward pass records no graph.
  torch::NoGradGuard no_grad;
  // Converted before any scaling, so that a half-precision output is rescaled in float32 as well.
  const torch::Tensor preds = c.model->forward(input).output.to(torch::kFloat32);
  const torch::Tensor targets = c.cpu_values.index_select(0, pos).to(torch::kFloat32);
  std::vector<float> lo, span;
  const Json& range = c.meta_info["data_range"];
  // One offset and one span per output column, bands running fastest within a slot. With 2 x 2
  // blocks and 2 bands there are 8 columns, and column 5 is slot 2, band 1.
  for (std::int64_t s = 0; s < bh * bw; ++s) {
    for (std::int64_t b = 0; b < C; ++b) {
      // The range is either one pair for all bands or a list of pairs, one per band; the first
      // element being an array tells them apart.
      const Json& pair = range[0].is_array() ? range[static_cast<std::size_t>(b)] : range;
      lo.push_back(pair[0].get<float>());
      span.push_back(pair[1].get<float>() - pair[0].get<float>());
    }
  }
  const auto n = static_cast<std::int64_t>(lo.size());
  const torch::Tensor off = torch::tensor(lo).view({1, n}), sc = torch::tensor(span).view({1, n});
  // The order of operations and the float32 type matter: the scan test compares these differences
  // for equality, and another order would round differently.
  torch::Tensor p = preds * sc + off, t = targets * sc + off;
  // The log is undone on each side before subtracting, since a difference of logs would be a ratio
  // and not a physical error.
  if (c.meta_info.value("use_log", false)) {
    p = torch::expm1(p);
    t = torch::expm1(t);
  }
  return {t - p};
}

// Plain sums per band; mx is the largest magnitude, and n is a double so that it divides the
// others directly.
struct Sums {
  std::vector<double> sse, sae, mx, n;
};

// Per-band sums over the finite values of the unpadded slots; each group
// of positions is evaluated in one network call, as the pass does.
Sums dense_sums(ZORVCompressor& c, const std::vector<std::vector<std::int64_t>>& groups,
                const FusedCubeOptions& o) {
  std::vector<std::int64_t> positions;
  std::vector<torch::Tensor> parts;
  for (const auto& g : groups) {
    // An empty group adds neither positions nor rows, which keeps the two lists aligned. At least
    // one group must hold a position, because cat rejects an empty list.
    if (g.empty()) continue;
    positions.insert(positions.end(), g.begin(), g.end());
    parts.push_back(reference(c, g).diff);
  }
  // The differences were formed in float32; widening them here makes the squares and sums float64,
  // like the accumulators they are checked against.
  const torch::Tensor diff = torch::cat(parts, 0).to(torch::kFloat64).contiguous();
  // Rounds up so that a partly filled edge block still counts: 5 x 3 pixels in 2 x 2 blocks make a
  // grid of 3 x 2, so 6 cells.
  const std::int64_t gw = (o.w + o.bw - 1) / o.bw;
  const std::int64_t cells = ((o.h + o.bh - 1) / o.bh) * gw;
  Sums s{std::vector<double>(o.c), std::vector<double>(o.c), std::vector<double>(o.c),
         std::vector<double>(o.c)};
  const double* d = diff.data_ptr<double>();
  const std::int64_t width = o.bh * o.bw * o.c;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::int64_t cell = positions[k] % cells;
    for (std::int64_t slot = 0; slot < o.bh * o.bw; ++slot) {
      // Maps a slot to its pixel to find padding. In the 5 x 3 image with 2 x 2 blocks, cell 5 is
      // grid row 2, column 1: slot 0 is pixel (4, 2) and counts, slot 1 falls on column 3 and
      // slots 2 and 3 on row 5, all outside.
      const std::int64_t row = (cell / gw) * o.bh + slot / o.bw, col = (cell % gw) * o.bw + slot % o.bw;
      if (row >= o.h || col >= o.w) continue;
      for (std::int64_t b = 0; b < o.c; ++b) {
        const double e = d[static_cast<std::int64_t>(k) * width + slot * o.c + b];
        // A missing target shows up as NaN; one such value would otherwise turn the whole band's
        // sums into NaN.
        if (!std::isfinite(e)) continue;
        const auto u = static_cast<std::size_t>(b);
        s.sse[u] += e * e;
        s.sae[u] += std::fabs(e);
        s.mx[u] = std::max(s.mx[u], std::fabs(e));
        s.n[u] += 1;
      }
    }
  }
  return s;
}

// The assertion on null ends only this helper, not the calling test, but it prevents indexing into
// a null record.
void expect_record(const Json& record, const Sums& s) {
  ASSERT_FALSE(record.is_null());
  for (std::size_t b = 0; b < s.n.size(); ++b) {
    const Json& band = record["bands"][b];
    EXPECT_EQ(band["n_valid"].get<double>(), s.n[b]) << b;
    // An empty band has no mean to compare, since the division below would be 0 / 0.
    if (s.n[b] == 0) continue;
    EXPECT_NEAR(band["rmse"].get<double>(), std::sqrt(s.sse[b] / s.n[b]), 1e-12 * std::sqrt(s.sse[b] / s.n[b])) << b;
    EXPECT_NEAR(band["mae"].get<double>(), s.sae[b] / s.n[b], 1e-12 * s.sae[b] / s.n[b]) << b;
    EXPECT_NEAR(band["max"].get<double>(), s.mx[b], 1e-12 * s.mx[b]) << b;
  }
}

// Flat positions, frame * cells + cell, of the cells the mask marks valid. They come in the order
// of the given frames and ascend within each, so ascending frames give an ascending list. The mask
// has one entry per block cell, not per pixel.
std::vector<std::int64_t> valid_positions(ZORVCompressor& c, const std::vector<std::int64_t>& frames) {
  const torch::Tensor mask = c.cpu_mask.reshape({-1}).to(torch::kBool).contiguous();
  const std::int64_t cells =
      c.meta_info["height"].get<std::int64_t>() * c.meta_info["width"].get<std::int64_t>();
  std::vector<std::int64_t> out;
  for (const std::int64_t f : frames) {
    for (std::int64_t g = f * cells; g < (f + 1) * cells; ++g) {
      if (mask.data_ptr<bool>()[g]) out.push_back(g);
    }
  }
  return out;
}

// ---- Quality pass ------------------------------------------------------------------------

TEST(FusedResiduals, QualityPassMatchesDenseReference) {
  struct Case {
    FusedCubeOptions o;
    bool nan_band;
  };
  // Elements are value-initialised, so nan_band starts false and each case departs from the
  // defaults in its own way: more frames than are sampled, blocks with padded edges, log values,
  // missing values, and a single frame where three are asked for.
  std::vector<Case> cases(5);
  cases[0].o.t = 6;
  cases[4].o.t = 1;
  cases[1].o.bh = cases[1].o.bw = 2;
  cases[1].o.h = 5, cases[1].o.w = 3;
  cases[2].o.use_log = true;
  cases[3].nan_band = true;
  for (Case& k : cases) {
    FusedCompressor f(k.o);
    auto& c = f.comp;
    if (k.nan_band) {
      // Band 1 of every even row is missing (not a number).
      for (std::int64_t r = 0; r < c.cpu_values.size(0); r += 2) c.cpu_values[r][1] = NAN;
    }
    const Json rec = c.compute_quality_metrics(3);
    const std::vector<std::int64_t> frames = encoder::detail::choose_frames(3, k.o.t);
    // The label reports the frames actually chosen, which may be fewer than requested.
    EXPECT_EQ(rec["source"], "sampled(" + std::to_string(frames.size()) + "f)");
    std::vector<std::vector<std::int64_t>> groups;
    // One group per frame, because the network's rounding can depend on the batch and the
    // comparison leaves no room for that.
    for (const std::int64_t fr : frames) groups.push_back(valid_positions(c, {fr}));
    expect_record(rec, dense_sums(c, groups, k.o));
    // Smaller batches evaluate the same cells.
    const Json small = c.compute_quality_metrics(3, 7);
    EXPECT_EQ(small["n_valid"], rec["n_valid"]);
    // Batches of 7 may round differently from whole frames, so only the count must match exactly
    // and the mean gets a looser tolerance.
    EXPECT_NEAR(small["bands"][0]["mae"].get<double>(), rec["bands"][0]["mae"].get<double>(), 1e-5);
  }

  FusedCompressor f;
  EXPECT_EQ(f.comp.compute_quality_metrics()["source"], "sampled(3f)");
  EXPECT_TRUE(f.comp.compute_quality_metrics(0).is_null());
  expect_error<core::ValueError>([&] { f.comp.compute_quality_metrics(3, 0); },
                                 "batch_size must be positive");
  // A batch size of 0 is an error, yet a negative one yields null; zero and negative frame counts
  // behave the other way round.
  EXPECT_TRUE(f.comp.compute_quality_metrics(3, -1).is_null());
  EXPECT_THROW(f.comp.compute_quality_metrics(-1), core::ValueError);
  // Without a network there is nothing to measure, which gives null and no exception.
  f.comp.model.reset();
  EXPECT_TRUE(f.comp.compute_quality_metrics().is_null());
}

// ---- Residual scan ---------------------------------------------------------------------------

TEST(FusedResiduals, ScanMatchesDenseReference) {
  for (const bool log : {false, true}) {
    FusedCubeOptions o;
    o.use_log = log;
    FusedCompressor f(o);
    auto& c = f.comp;
    const double thr = 0.5;
    // The batch size exceeds the number of positions, so the scan makes one network call, like the
    // reference, and the results can be equal bit for bit.
    const encoder::ResidualOutliers track = c.compute_residuals(thr, 1 << 20, "int8");
    const std::vector<std::int64_t> positions = valid_positions(c, {0, 1, 2});
    const torch::Tensor d = reference(c, positions).diff.contiguous();
    std::vector<std::int64_t> index;
    std::vector<float> value;
    for (std::size_t k = 0; k < positions.size(); ++k) {
      for (std::int64_t b = 0; b < o.c; ++b) {
        const float e = d[static_cast<std::int64_t>(k)][b].item<float>();
        // Mirrors the filter's rule in float32: written as not-below, so a value equal to the
        // threshold escapes, while zeros and non-finite values never do.
        if (std::isfinite(e) && e != 0.0f && !(std::fabs(e) < static_cast<float>(thr))) {
          // With one pixel per block a position is also the pixel index, so no slot mapping is
          // needed here.
          index.push_back(positions[k] * o.c + b);
          value.push_back(e);
        }
      }
    }
    // Guards against a vacuous pass in which two empty tracks agree.
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(track.indices, index);
    EXPECT_EQ(track.values, value);
    EXPECT_TRUE(std::is_sorted(track.indices.begin(), track.indices.end()));
    // The scan leaves its two records on the compressor as a side effect; the base one covers all
    // finite values, escaped or not.
    expect_record(c.quality_metrics_base, dense_sums(c, {positions}, o));
    EXPECT_EQ(c.quality_metrics_resid["source"], "residual");
  }
}

TEST(FusedResiduals, ScanSettingsAndLines) {
  FusedCompressor f;
  auto& c = f.comp;
  c.compute_residuals();
  auto lines = testing::output_lines(f.out.str());
  EXPECT_EQ(lines[0], "Computing Physical Residuals (Threshold=0.005, Quantize=int8)...");
  EXPECT_EQ(lines[1], " -> Total Pixels to scan: 60");
  EXPECT_EQ(lines[2].rfind(" -> Outlier escape track: ", 0), 0u);

  // Every quantize value scans alike; thresholds per band.
  const auto base = c.compute_residuals(Json::array({0.1, 0.2}));
  for (const Json& q : {Json("int16"), Json("float16"), Json(true), Json(nullptr)}) {
    const auto again = c.compute_residuals(Json::array({0.1, 0.2}), 1 << 20, q);
    EXPECT_EQ(again.indices, base.indices);
    EXPECT_EQ(again.values, base.values);
  }
  // A one-entry list acts as a scalar for both bands; a list whose length is neither 1 nor the
  // band count is refused.
  EXPECT_EQ(c.compute_residuals(Json::array({0.5})).indices, c.compute_residuals(0.5).indices);
  EXPECT_THROW(c.compute_residuals(Json::array({0.1, 0.2, 0.3})), core::ValueError);
  expect_error<core::ValueError>([&] { c.compute_residuals(0.005, 0); }, "batch_size must be positive");

  // No escape: empty track, records set, no escape line.
  f.out.str("");
  const auto none = c.compute_residuals(1e9, 7);
  EXPECT_TRUE(none.indices.empty());
  EXPECT_FALSE(c.quality_metrics_base.is_null());
  EXPECT_FALSE(c.quality_metrics_resid.is_null());
  // Only the heading and the pixel count remain, the output having been cleared before this scan.
  EXPECT_EQ(testing::output_lines(f.out.str()).size(), 2u);
  // Nothing valid: both records none.
  c.cpu_mask.zero_();
  c.compute_residuals();
  EXPECT_TRUE(c.quality_metrics_base.is_null());
  EXPECT_TRUE(c.quality_metrics_resid.is_null());
}

// ---- Residual section ------------------------------------------------------------------------

TEST(FusedResiduals, ResidualSectionRecordAndValueMode) {
  FusedCompressor f;
  auto& c = f.comp;
  const auto empty = c.build_residual_bytes(3, 5, 4, 2, 1e9, "int16");
  // With a threshold of 1e9 nothing escapes, and the section still has a fixed form of five zero
  // bytes.
  EXPECT_EQ(empty.section, std::string(5, '\0'));
  const std::vector<std::string> keys{"dtype", "value_mode", "band_scales", "threshold",
                                      "scale", "main_codec", "outlier_layout", "outlier_count",
                                      "outlier_value_scale", "outlier_vals_codec"};
  // Collected in iteration order, so the comparison pins the order of the keys as well as their
  // names.
  std::vector<std::string> got;
  for (const auto& [k, v] : empty.residual_info.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(empty.residual_info["value_mode"], "perframe_int16");
  EXPECT_EQ(empty.residual_info["scale"], 1.0);

  // An integer source with one scale: native digital numbers, selected
  // against the threshold less half a step and the decoder margin, as the
  // other backend selects them.
  c.meta_info["src_dtype"] = "uint16";
  c.meta_info["band_scales"] = Json::array({0.01});
  f.out.str("");
  const auto native = c.build_residual_bytes(3, 5, 4, 2, 0.5, "int16");
  EXPECT_EQ(native.residual_info["value_mode"], "native");
  // The single scale is written out once per band.
  EXPECT_EQ(native.residual_info["band_scales"], Json::array({0.01, 0.01}));
  const auto lines = testing::output_lines(f.out.str());
  for (const char* line : {" -> Residual value mode: native DN (per-band scale=[0.01, 0.01])",
                           " -> Computing Residuals for rectified version (sparse)..."}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << f.out.str();
  }
  // Rounding to a step of 0.01 can move a stored value by 0.005, so values are selected from 0.495
  // less the band's decoder margin; choosing at 0.5 itself could leave smaller errors uncorrected
  // beyond the promised bound once decoding adds its own.
  Json selection = Json::array();
  for (const double margin : encoder::decoder_margins(c.meta_info, 2)) selection.push_back(0.5 - 0.005 - margin);
  EXPECT_EQ(native.residual_info["outlier_count"].get<std::int64_t>(),
            static_cast<std::int64_t>(c.compute_residuals(selection).indices.size()));

  // Digital numbers of 1e-4 cannot hold the untrained network's errors in
  // int16: the chunk fails, naming what a value is still off.
  c.meta_info["band_scales"] = Json::array({0.0001});
  // An int16 in steps of 1e-4 reaches only 3.2767. The exception is caught by hand because its
  // message is checked too; reaching the line after the call is itself a failure.
  try {
    c.build_residual_bytes(3, 5, 4, 2, 0.5, "int16");
    ADD_FAILURE() << "the section was built";
  } catch (const core::ResidualBoundError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("band B1 breaks the residual threshold 0.5: after residuals a valid value is still "))
        << e.what();
  }

  // A streaming source is refused before anything is printed.
  c.streaming_source = std::make_shared<testing::CubeSource>(1, 1, 1, 1, std::vector<float>{0.0f}, std::nullopt);
  f.out.str("");
  expect_error<core::NotImplementedError>(
      [&] { c.build_residual_bytes(3, 5, 4, 2, 0.5, "int16"); },
      "save_residuals is not yet supported in zarr_streaming mode (would require streaming the "
      "full archive a second time).");
  EXPECT_EQ(f.out.str(), "");
}

// ---- Reading back ---------------------------------------------------------------------------

// The shared trained network of each precision, saved with residuals (int8
// and float16 weights) and read back: through the tensor path within the
// track's bound of the values it trained on, natively within 1e-5 of the
// tensor path, and under the production environment not at all.
TEST(SlowFusedReadBack, TrainedNetworkReadsBackWithinTheTrackBound) {
  struct Case {
    const char* dtype;
    int quantization_bit;
  };
  constexpr double kThreshold = 0.5;
  for (const Case& k : {Case{"float32", 8}, Case{"float16", 0}}) {
    SCOPED_TRACE(k.dtype);
    // A reference to a network shared between tests, so whatever this test changes on it must be
    // put back.
    testing::TrainedFused& t = testing::trained_fused(k.dtype);
    ASSERT_TRUE(t.fit_result);
    ZORVCompressor& c = *t.compressor;
    testing::ScopedBackendEnvironment scope(t.env);
    register_backend();
    viewer::register_tensor_path();
    // Cloned because a plain tensor handle could share storage with the live parameters and would
    // then compare equal to itself.
    const torch::Tensor trained = c.model->params().clone();
    testing::TempDir dir;
    c.save_zorv(dir.path() / "c.zorv", {.quantization_bit = k.quantization_bit,
                                        .save_residuals = true,
                                        .residual_threshold = kThreshold});
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "c.zorv"));
    const auto rect = dir.path() / "c-rectified.zorv";
    ASSERT_TRUE(std::filesystem::exists(rect));
    // The passes measured the stored weights; the trained ones are back.
    EXPECT_TRUE(torch::equal(c.model->params(), trained));

    dataset::ZORVDataset tensor(rect, "tcnn_cuda");
    const auto cr = tensor.chunk_reader(tensor.manifest().chunks.front());
    // The cast is to a reference, so a reader of another type throws std::bad_cast instead of
    // yielding a null pointer.
    const double scale =
        dynamic_cast<const reader::ZORVReader&>(*cr).chunk_meta().residual_info->outlier_value_scale;
    // Float32 sums at values near 1500 (a step of 1.2e-4) on top of the bound.
    const double bound = std::max(kThreshold, scale / 2) + 1e-3;

    // The training values in physical units, one row per pixel (no blocks).
    std::vector<float> lo, span;
    for (const Json& pair : c.meta_info["data_range"]) {
      lo.push_back(pair[0].get<float>());
      span.push_back(pair[1].get<float>() - pair[0].get<float>());
    }
    const std::int64_t C = c.cpu_values.size(1);
    // Undoes the normalisation only, without expm1, so it fits a network trained on values that
    // are not logarithmic.
    const torch::Tensor values = (c.cpu_values.to(torch::kFloat32) * torch::tensor(span).view({1, C}) +
                                  torch::tensor(lo).view({1, C}))
                                     .contiguous();
    const torch::Tensor valid = c.cpu_mask.to(torch::kBool).contiguous();
    const std::int64_t cells = c.xyz_cache.size(0);
    const std::int64_t frames = c.time_lut.size(0);
    dataset::ZORVDataset native(rect, "native_cpu");
    for (std::int64_t f = 0; f < frames; ++f) {
      const core::HostArray got = tensor.read(f), reference = native.read(f);
      // The spans point into the two host arrays, which must stay alive for the whole frame.
      const auto g = got.span<const float>(), n = reference.span<const float>();
      ASSERT_EQ(g.size(), static_cast<std::size_t>(cells * C));
      for (std::int64_t p = 0; p < cells; ++p) {
        const std::int64_t row = f * cells + p;
        for (std::int64_t b = 0; b < C; ++b) {
          const auto i = static_cast<std::size_t>(p * C + b);
          // Both readers must agree on masked cells too; only the comparison with training values
          // needs a valid target. The tolerance grows with the value: about 0.015 at 1500.
          ASSERT_NEAR(n[i], g[i], 1e-5 * std::fabs(g[i]) + 1e-5) << "frame " << f << " value " << i;
          if (!valid.data_ptr<bool>()[row]) continue;
          // The bound takes the larger of the threshold and half a stored step: a step of 0.2
          // leaves 0.5 + 0.001, a step of 1.4 would give 0.7 + 0.001.
          ASSERT_NEAR(g[i], values[row][b].item<float>(), bound) << "frame " << f << " value " << i;
        }
      }
    }
    // The pixel series goes through the same network.
    const std::int64_t width = c.meta_info["width"].get<std::int64_t>();
    const core::HostArray series = tensor.series(1, 3);
    // The first value of the series is frame 0, band 0, which in a frame read lies at pixel row 1,
    // column 3.
    EXPECT_NEAR(series.span<const float>()[0], tensor.read(0).span<const float>()[(1 * width + 3) * C], 1e-4);

    // The production environment has no tiny-cuda-nn: the reader says so.
    testing::ScopedBackendEnvironment production(production_environment());
    dataset::ZORVDataset refused(rect, "tcnn_cuda");
    // Opening the file succeeds without the library; the error comes with the first read.
    EXPECT_THROW(refused.read(0), core::MissingLibraryError);
  }
}

}  // namespace
}  // namespace zorvkit::fused_backend
