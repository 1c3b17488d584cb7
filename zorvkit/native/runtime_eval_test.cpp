/*
 * Checks the CPU decoder against a separate scalar reference, against itself under other batch
 * sizes and thread counts, and against the CPU trainer. Window evaluation is compared with the
 * same points passed as explicit coordinates. The remaining tests cover the loading state, refused
 * input and configurations, and a network without its temporal branch.
 */
#include "zorvkit/native/runtime_eval.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/fit_runtime.hpp"
#include "zorvkit/native/test_support_test.hpp"

namespace zorvkit::native {
namespace {

using testing::text;
using testing::tiny_config;

// Keeps the weights beside the decoder that loaded them, so a test can give the same values to the
// reference or the trainer. The decoder is built first because its weight count sizes the vector.
struct Loaded {
  RuntimeEval eval{text(tiny_config())};
  std::vector<float> weights;
  Loaded() {
    weights = testing::uniform(static_cast<std::size_t>(eval.weight_count()), -1, 1, 3);
    eval.load_weights(weights);
  }
};

TEST(RuntimeEval, ForwardMatchesTheScalarReference) {
  Loaded d;
  EXPECT_EQ(d.eval.output_dim(), 3);
  // Twice the 6 features left when the temporal branch is disabled in the last test.
  EXPECT_EQ(d.eval.decoder_in_dim(), 12);
  const ModelConfig m = parse_model_config(tiny_config());
  const ModelLayout layout = model_layout(m);
  const std::size_t n = 200;
  const std::vector<float> c = testing::coords(n, 5, -0.2f, 1.2f);
  const std::vector<float> out = d.eval.forward(c);
  ASSERT_EQ(out.size(), n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const auto ref =
        testing::reference_forward(m, layout, d.weights, c[3 * i], c[3 * i + 1], c[3 * i + 2]);
    for (int o = 0; o < 3; ++o) {
      // The tolerance is absolute near zero and relative for large values: a reference of 0 allows
      // 1e-4, one of 9 allows 1e-3.
      EXPECT_NEAR(out[3 * i + o], ref[o], 1e-4 * (1 + std::abs(ref[o]))) << i;
    }
  }
}

TEST(RuntimeEval, OutputIndependentOfBatchSizeAndThreads) {
  Loaded d;
  // The odd size leaves a short last batch: 4096 leaves 37 rows and 7 leaves 3, while 1 divides
  // evenly.
  const std::size_t n = 4096 + 37;
  const std::vector<float> c = testing::coords(n, 9);
  // Evaluated in one call before the loops change the thread count, this result is the yardstick
  // for all six combinations.
  const std::vector<float> all = d.eval.forward(c);
  for (std::size_t batch : {1u, 7u, 4096u}) {
    for (int threads : {1, 3}) {
      d.eval.set_thread_count(threads);
      std::vector<float> joined;
      for (std::size_t p = 0; p < n; p += batch) {
        const std::size_t m = std::min(batch, n - p);
        const auto part = d.eval.forward(std::span<const float>(c).subspan(3 * p, 3 * m));
        joined.insert(joined.end(), part.begin(), part.end());
      }
      // Exact equality is intended; a tolerance would hide results that shift with the batch
      // split.
      ASSERT_EQ(joined, all) << "batch " << batch << " threads " << threads;
    }
  }
  // The trainer evaluates the same weights to the same bits.
  FitRuntime trainer(text(tiny_config()));
  trainer.load_weights(d.weights);
  EXPECT_EQ(trainer.forward(c), all);
}

TEST(RuntimeEval, WindowIsTheGridOfPixelCentres) {
  Loaded d;
  // Thirteen points at width 5 make two full rows and a partial one. The last, k = 12, falls on
  // column 3 + 2 = 5 and row 2 + 2 = 4, giving x = 5.5 / 40 = 0.1375 and y = 4.5 / 30 = 0.15.
  const std::int64_t off_c = 3, off_r = 2, width = 5, n = 13;
  const double div_w = 40, div_h = 30, t = 0.25;
  std::vector<float> c;
  for (std::int64_t k = 0; k < n; ++k) {
    c.push_back((static_cast<float>(off_c + k % width) + 0.5f) / 40.0f);
    c.push_back((static_cast<float>(off_r + k / width) + 0.5f) / 30.0f);
    c.push_back(0.25f);
  }
  // The comparison is exact, so the coordinates above are computed in float; working in double and
  // narrowing later could round differently.
  EXPECT_EQ(d.eval.forward_window(off_c, off_r, div_w, div_h, width, n, t), d.eval.forward(c));
  // Zero points is a valid request with an empty result, unlike the negative count below.
  EXPECT_TRUE(d.eval.forward_window(0, 0, 1, 1, 4, 0, 0).empty());
  EXPECT_THROW(d.eval.forward_window(0, 0, 0.0, 1, 4, 4, 0), core::ValueError);
  EXPECT_THROW(d.eval.forward_window(0, 0, 1, 1, 0, 4, 0), core::ValueError);
  EXPECT_THROW(d.eval.forward_window(0, 0, 1, 1, 4, -1, 0), core::ValueError);
}

TEST(RuntimeEval, WeightsAreAllOrNothing) {
  RuntimeEval eval(text(tiny_config()));
  const std::vector<float> c = {0.5f, 0.5f, 0.5f};
  EXPECT_THROW(eval.forward(c), core::RuntimeError);
  const std::vector<float> w(static_cast<std::size_t>(eval.weight_count()), 0.1f);
  EXPECT_EQ(eval.load_weights(w), eval.weight_count());
  EXPECT_NO_THROW(eval.forward(c));
  // One float short, or one extra: refused, and the old weights are gone.
  for (std::size_t size : {w.size() - 1, w.size() + 1}) {
    std::vector<float> wrong(size, 0.2f);
    EXPECT_THROW(eval.load_weights(wrong), core::ValueError);
    EXPECT_FALSE(eval.has_weights());
    EXPECT_THROW(eval.forward(c), core::RuntimeError);
    // Reloading shows that a refusal can be recovered from, and gives the next size a loaded
    // decoder to start from.
    eval.load_weights(w);
  }
}

TEST(RuntimeEval, RefusesBadInput) {
  Loaded d;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One incomplete row, one NaN and one infinity; the last two have the right length, so only a
  // check of the values can refuse them.
  for (const std::vector<float>& c : std::vector<std::vector<float>>{
           {0.1f, 0.2f}, {0.1f, nan, 0.3f}, {inf, 0.2f, 0.3f}}) {
    EXPECT_THROW(d.eval.forward(c), core::ValueError);
  }
  EXPECT_TRUE(d.eval.forward(std::vector<float>{}).empty());
  // Configurations outside the profile, broken text, sizes past the bound.
  core::Json latent = tiny_config();
  latent["temporal_mode"] = "latent";
  EXPECT_THROW(RuntimeEval(text(latent)), core::NativeCapabilityError);
  EXPECT_THROW(RuntimeEval("{not json"), core::ValueError);
  core::Json huge = tiny_config();
  huge["xy_hash_size"] = 30;
  huge["xy_base_resolution"] = 100000;
  huge["xy_features_per_level"] = 8;
  EXPECT_THROW(RuntimeEval(text(huge)), core::ValueError);
  core::Json missing = tiny_config();
  missing.erase("n_bands");
  // The profile check accepts an empty object, so a missing n_bands is caught later, when the
  // model configuration is parsed.
  EXPECT_THROW(RuntimeEval(text(missing)), core::KeyError);
}

TEST(RuntimeEval, TemporalBranchDisabled) {
  core::Json config = tiny_config();
  config["disable_temporal"] = true;
  RuntimeEval eval(text(config));
  EXPECT_EQ(eval.decoder_in_dim(), 6);
  // The count comes from this decoder because switching the branch off can change the layout.
  const auto w = testing::uniform(static_cast<std::size_t>(eval.weight_count()), -1, 1, 4);
  eval.load_weights(w);
  const ModelConfig m = parse_model_config(config);
  const auto ref = testing::reference_forward(m, model_layout(m), w, 0.3f, 0.6f, 0.9f);
  // Time plays no part without the temporal branch.
  const auto a = eval.forward(std::vector<float>{0.3f, 0.6f, 0.9f});
  // Only the time differs between the two calls, so exact equality shows that it has no influence.
  EXPECT_EQ(a, eval.forward(std::vector<float>{0.3f, 0.6f, 0.1f}));
  for (int o = 0; o < 3; ++o) EXPECT_NEAR(a[o], ref[o], 1e-4 * (1 + std::abs(ref[o])));
}

}  // namespace
}  // namespace zorvkit::native
