/*
 * Checks the CPU trainer from outside, through its public calls on a tiny network and a smooth
 * synthetic target. The gradient is compared with finite differences of the loss, training must
 * lower the loss, and results must be bit-identical for different thread counts. Further tests
 * cover non-finite targets, refused input and unsupported operations. Inputs come from seeded
 * helpers, so a failure can be repeated.
 */
#include "zorvkit/native/fit_runtime.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/test_support_test.hpp"

namespace zorvkit::native {
namespace {

using testing::text;
using testing::tiny_config;

// A smooth synthetic field with 3 outputs.
std::vector<float> field_targets(const std::vector<float>& c) {
  std::vector<float> t;
  // Coordinates come in rows of three and three targets are pushed per row, so the target vector
  // is as long as the coordinate vector.
  for (std::size_t i = 0; i < c.size(); i += 3) {
    const float x = c[i], y = c[i + 1], tt = c[i + 2];
    t.push_back(std::sin(6.0f * x) * std::cos(4.0f * y));
    t.push_back(x * y + 0.5f * tt);
    t.push_back(std::cos(5.0f * (x + tt)));
  }
  return t;
}

// Compares the analytic gradient with a central difference of mse_loss, which runs the same
// forward pass without the backward one. The unequal loss weights would expose a gradient that
// ignores them or mixes up outputs.
TEST(FitRuntime, GradientsMatchFiniteDifferences) {
  FitRuntime trainer(text(tiny_config()));
  std::vector<float> w = testing::uniform(trainer.weight_count(), -0.5f, 0.5f, 21);
  trainer.load_weights(w);
  const std::vector<float> c = testing::coords(40, 22);
  std::vector<float> t = field_targets(c);
  t[4] = std::numeric_limits<float>::quiet_NaN();  // skipped, also in the gradient
  trainer.set_loss_weights(std::vector<float>{1.0f, 0.5f, 2.0f});
  // Not structured bindings: a lambda below captures the gradient, which
  // Clang before 16 refuses for a binding.
  const std::pair<double, std::vector<float>> loss_grad = trainer.loss_and_gradients(c, t);
  const double loss = loss_grad.first;
  const std::vector<float>& grad = loss_grad.second;
  ASSERT_EQ(grad.size(), w.size());
  // Both calls go through evaluate, once with and once without the gradient; asking for the
  // gradient must not alter the loss.
  EXPECT_DOUBLE_EQ(loss, trainer.mse_loss(c, t));
  // Probe the largest gradients of every component (grid levels, padding
  // columns of the first matrix, hidden and output matrices).
  const ModelLayout& layout = trainer.field().layout();
  int checked = 0;
  for (const ComponentLayout& comp : layout.components) {
    std::vector<std::size_t> idx(comp.size);
    for (std::size_t i = 0; i < comp.size; ++i) idx[i] = comp.offset + i;
    // Large gradients stand out best from the float rounding in the loss. The partial sort needs
    // at least six weights in each component.
    std::partial_sort(idx.begin(), idx.begin() + 6, idx.end(), [&](auto a, auto b) {
      return std::abs(grad[a]) > std::abs(grad[b]);
    });
    for (int k = 0; k < 6; ++k) {
      const std::size_t i = idx[k];
      const float h = 2e-3f;
      // Both copies start from the original w, so changes from earlier probes do not pile up.
      std::vector<float> wp = w, wm = w;
      wp[i] += h;
      wm[i] -= h;
      trainer.load_weights(wp);
      const double lp = trainer.mse_loss(c, t);
      trainer.load_weights(wm);
      const double lm = trainer.mse_loss(c, t);
      // Divides by the distance actually stored, not by 2 * h, because adding h to a float weight
      // rounds.
      const double fd = (lp - lm) / (static_cast<double>(wp[i]) - wm[i]);
      EXPECT_NEAR(grad[i], fd, 2e-2 * std::abs(fd) + 1e-5) << comp.name << " weight " << i;
      ++checked;
    }
  }
  // Three components with six probes each; a component dropped from the layout would fail here
  // instead of going untested.
  EXPECT_EQ(checked, 18);
}

// Trains 300 steps on one fixed batch, so the loss before and after is measured on the same
// samples.
TEST(FitRuntime, LossFallsOnASyntheticField) {
  FitRuntime trainer(text(tiny_config()));
  trainer.initialize_weights(42);
  const std::vector<float> c = testing::coords(512, 31);
  const std::vector<float> t = field_targets(c);
  const double first = trainer.mse_loss(c, t);
  for (int i = 0; i < 300; ++i) trainer.train_step(c, t, 1e-2);
  EXPECT_EQ(trainer.step(), 300);
  EXPECT_LT(trainer.mse_loss(c, t), first / 10) << first;
}

// With a full-size chunk of 65,536 points, the remaining 1,500 form a second chunk with items of
// 1,024 and 476 points. This exercises adding gradients across chunks as well as a short item.
TEST(FitRuntime, SameSeedSameBitsWhateverTheThreadCount) {
  // More samples than one gradient chunk, and a partial last item.
  const std::vector<float> c = testing::coords(65536 + 1500, 41);
  const std::vector<float> t = field_targets(c);
  std::vector<std::vector<float>> results;
  for (int threads : {1, 4}) {
    FitRuntime trainer(text(tiny_config()));
    trainer.set_thread_count(threads);
    trainer.initialize_weights(42);
    // The second step starts from the weights and moments of the first, so a difference in either
    // would carry into the final weights.
    for (int i = 0; i < 2; ++i) trainer.train_step(c, t, 1e-2);
    results.push_back(trainer.weights());
  }
  EXPECT_EQ(results[0], results[1]);
  // The seed fixes the initial weights; another seed changes them.
  FitRuntime a(text(tiny_config())), b(text(tiny_config()));
  a.initialize_weights(42);
  b.initialize_weights(43);
  EXPECT_NE(a.weights(), b.weights());
  for (float v : a.weights()) ASSERT_TRUE(std::isfinite(v) && std::abs(v) < 1.0f);
}

TEST(FitRuntime, NonFiniteTargetsNeverReachTheWeights) {
  FitRuntime trainer(text(tiny_config()));
  trainer.initialize_weights(1);
  const std::vector<float> c = testing::coords(64, 51);
  std::vector<float> t = field_targets(c);
  const float inf = std::numeric_limits<float>::infinity();
  t[0] = std::numeric_limits<float>::quiet_NaN();
  t[7] = inf;
  // The loss is the mean over the finite targets only.
  FitRuntime plain(text(tiny_config()));
  plain.load_weights(trainer.weights());
  // The first three rows hold both bad targets, at row 0 output 0 and row 2 output 1. Nine values
  // of coordinates and nine of targets are the same three rows.
  std::vector<float> c_rest(c.begin() + 9, c.end()), t_rest(t.begin() + 9, t.end());
  const double rest = plain.mse_loss(c_rest, t_rest);
  std::vector<float> c_head(c.begin(), c.begin() + 9), t_head(t.begin(), t.begin() + 9);
  const double head = plain.mse_loss(c_head, t_head);
  // Weights each part's mean by its finite count: 183 values in the rest and 9 - 2 = 7 in the
  // head, over 192 - 2 = 190.
  EXPECT_NEAR(trainer.mse_loss(c, t), (rest * (t_rest.size()) + head * 7) / (t.size() - 2),
              1e-9);
  trainer.train_step(c, t, 1e-2);
  for (float v : trainer.weights()) ASSERT_TRUE(std::isfinite(v));
  // No finite target at all: nothing to learn, nothing changes.
  const auto before = trainer.weights();
  std::vector<float> none(t.size(), std::numeric_limits<float>::quiet_NaN());
  // The step above left non-zero moments behind, so the weights stay equal only if the Adam update
  // is skipped, not merely run with a zero gradient.
  EXPECT_EQ(trainer.train_step(c, none, 1e-2), 0.0);
  EXPECT_EQ(trainer.weights(), before);
}

TEST(FitRuntime, RefusalsAndMissingOperations) {
  FitRuntime trainer(text(tiny_config()));
  const std::vector<float> c = testing::coords(4, 61);
  const std::vector<float> t(12, 0.5f);
  // Four rows with three outputs need 12 targets, so 11 is one short.
  EXPECT_THROW(trainer.train_step(c, std::vector<float>(11, 0.5f), 1e-2), core::ValueError);
  EXPECT_THROW(trainer.train_step(c, t, std::nan("")), core::ValueError);
  std::vector<float> bad = c;
  bad[2] = std::numeric_limits<float>::infinity();
  EXPECT_THROW(trainer.train_step(bad, t, 1e-2), core::ValueError);
  EXPECT_THROW(trainer.load_weights(std::vector<float>(3)), core::ValueError);
  // Written as try and catch because the message itself is checked; ADD_FAILURE reports the case
  // where nothing is thrown.
  try {
    trainer.set_loss_weights(std::vector<float>(5, 1.0f));
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "loss weights have 5 values, expected 3");
  }
  // What a CPU trainer does not offer is explicit, and fails clearly.
  EXPECT_TRUE(trainer.has_forward());
  EXPECT_FALSE(trainer.has_train_step_streaming());
  EXPECT_FALSE(trainer.has_train_step_streaming_f16());
  EXPECT_FALSE(trainer.has_clear_training_pools());
  EXPECT_FALSE(trainer.storage_limit_bytes().has_value());
  EXPECT_FALSE(trainer.adapter_name().has_value());
  // FitRuntime does not override the streaming step, so this error type comes from the base class,
  // unlike the RuntimeError of the operations it overrides to refuse.
  EXPECT_THROW(trainer.train_step_streaming(c, t, 1e-2, true), core::NotImplementedError);
  EXPECT_THROW(trainer.upload_training_pool(c, t), core::RuntimeError);
  EXPECT_THROW(trainer.train_step_from_pool(16, 1e-2, false), core::RuntimeError);
  EXPECT_THROW(trainer.profile_train_step(c, t, 1e-2), core::RuntimeError);
}

}  // namespace
}  // namespace zorvkit::native
