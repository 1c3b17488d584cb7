/*
 * Checks that masked targets leave no trace in the gradient. The first test calls mse_block
 * directly on hand-computed numbers with a dirty output buffer. The second goes through whole
 * trainers and compares their gradients bit for bit after different earlier batches, so state left
 * over from a previous call would show as a difference.
 */
#include "zorvkit/native/loss/mse.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/native/fit_runtime.hpp"
#include "zorvkit/native/network/mlp.hpp"
#include "zorvkit/native/test_support_test.hpp"

namespace zorvkit::native {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Stricter than comparing floats: 0.0 and -0.0 count as different, and NaNs with the same bits
// count as equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(MaskedMse, NonFiniteTargetsWriteZeroWhateverTheBufferHeld) {
  constexpr int q = 2;
  constexpr int n = 3;
  std::vector<float> out(q * kBlock, 0.0f);
  out[0 * kBlock + 0] = 1.0f;
  out[1 * kBlock + 0] = 2.0f;
  out[0 * kBlock + 1] = 3.0f;
  out[1 * kBlock + 1] = 4.0f;
  out[0 * kBlock + 2] = 5.0f;
  out[1 * kBlock + 2] = 6.0f;
  // Row-major, two outputs per sample: sample 0 is {0.5, NaN}, sample 1 {inf, 3}, sample 2 {-inf,
  // 5.5}, so each sample keeps one finite target.
  const std::vector<float> targets = {0.5f, kNaN, kInf, 3.0f, -kInf, 5.5f};
  const std::vector<float> weights = {1.0f, 2.0f};
  const std::vector<float> coef = {0.5f, 1.0f};
  // A buffer left over from an earlier block: every slot must be rewritten.
  std::vector<float> dout(q * kBlock, 123.0f);
  const double sum = mse_block(out.data(), targets.data(), n, q, weights, coef, dout.data());
  // The differences are 0.5, 1 and 0.5, giving 0.25 + 2 + 0.5 = 2.75. These values are exact in
  // binary, so equality can be tested without a tolerance.
  EXPECT_EQ(sum, 1.0 * 0.25 + 2.0 * 1.0 + 2.0 * 0.25);
  EXPECT_EQ(dout[0 * kBlock + 0], 0.5f * 0.5f);
  EXPECT_EQ(dout[1 * kBlock + 0], 0.0f);  // NaN target
  EXPECT_EQ(dout[0 * kBlock + 1], 0.0f);  // +inf target
  EXPECT_EQ(dout[1 * kBlock + 1], 1.0f * 1.0f);
  EXPECT_EQ(dout[0 * kBlock + 2], 0.0f);  // -inf target
  EXPECT_EQ(dout[1 * kBlock + 2], 1.0f * 0.5f);
  for (int o = 0; o < q; ++o) {
    for (int s = n; s < kBlock; ++s) ASSERT_EQ(dout[o * kBlock + s], 0.0f) << "padding " << s;
  }
}

TEST(MaskedMse, GradientOfNonFiniteTargetsIgnoresEarlierBatches) {
  const std::vector<float> c = testing::coords(200, 81);
  std::vector<float> masked = testing::uniform(200 * 3, -1.0f, 1.0f, 82);
  // None of the strides 7, 11 and 13 is a multiple of 3, so each kind of non-finite value reaches
  // all three outputs. Where strides meet, the later loop wins.
  for (std::size_t i = 0; i < masked.size(); i += 7) masked[i] = kNaN;
  for (std::size_t i = 3; i < masked.size(); i += 11) masked[i] = kInf;
  for (std::size_t i = 5; i < masked.size(); i += 13) masked[i] = -kInf;
  const std::vector<float> finite_a = testing::uniform(200 * 3, -1.0f, 1.0f, 83);
  const std::vector<float> finite_b = testing::uniform(200 * 3, 5.0f, 9.0f, 84);

  // Builds a new trainer from the same seed on each call, so the earlier batch is the sole
  // difference between the results.
  const auto gradient_after = [&](const std::vector<float>* previous) {
    FitRuntime trainer(testing::text(testing::tiny_config()));
    trainer.set_thread_count(1);
    trainer.initialize_weights(3);
    if (previous != nullptr) (void)trainer.loss_and_gradients(c, *previous);
    return trainer.loss_and_gradients(c, masked).second;
  };
  const std::vector<float> fresh = gradient_after(nullptr);
  EXPECT_TRUE(same_bits(gradient_after(&finite_a), fresh));
  EXPECT_TRUE(same_bits(gradient_after(&finite_b), fresh));

  // The same on one trainer called in turn.
  FitRuntime trainer(testing::text(testing::tiny_config()));
  trainer.set_thread_count(1);
  trainer.initialize_weights(3);
  (void)trainer.loss_and_gradients(c, finite_a);
  const std::vector<float> after_a = trainer.loss_and_gradients(c, masked).second;
  (void)trainer.loss_and_gradients(c, finite_b);
  EXPECT_TRUE(same_bits(trainer.loss_and_gradients(c, masked).second, after_a));
  EXPECT_TRUE(same_bits(after_a, fresh));
}

}  // namespace
}  // namespace zorvkit::native
