#include "zorvkit/native/optimizer/adam.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/native/fit_runtime.hpp"
#include "zorvkit/native/test_support_test.hpp"

namespace zorvkit::native {
namespace {

// Gradients of every size well above the engine's epsilon, both signs.
const std::vector<float> kFirstGradient = {1e-6f, -3e-5f, 0.02f, -0.7f, 4.0f, -250.0f};
const std::vector<float> kSecondGradient = {-2e-6f, 5e-5f, 0.5f, 0.3f, -1.0f, 90.0f};

// The textbook update in double for step t from moments m and v.
double textbook_step(double& w, double& m, double& v, double g, int t, double lr) {
  m = kAdamBeta1 * m + (1.0 - kAdamBeta1) * g;
  v = kAdamBeta2 * v + (1.0 - kAdamBeta2) * g * g;
  const double mhat = m / (1.0 - std::pow(kAdamBeta1, t));
  const double vhat = v / (1.0 - std::pow(kAdamBeta2, t));
  const double delta = lr * mhat / (std::sqrt(vhat) + kAdamEpsilon);
  w -= delta;
  return delta;
}

TEST(Adam, FirstTwoStepsMatchTheTextbookUpdate) {
  const double lr = 0.01;
  const std::size_t n = kFirstGradient.size();
  std::vector<float> w(n, 0.5f), m(n, 0.0f), v(n, 0.0f);
  std::vector<double> wd(n, 0.5), md(n, 0.0), vd(n, 0.0);

  // Step 1 from zero moments: the bias corrections undo the moment decay,
  // so every weight moves by lr against the sign of its gradient.
  adam_update(adam_step(kAdamBeta1, kAdamBeta2, lr), w.data(), m.data(), v.data(),
              kFirstGradient.data(), 0, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double moved = 0.5 - static_cast<double>(w[i]);
    EXPECT_NEAR(moved, std::copysign(lr, kFirstGradient[i]), 1e-6 * lr + 1e-7)
        << "gradient " << kFirstGradient[i];
    textbook_step(wd[i], md[i], vd[i], kFirstGradient[i], 1, lr);
  }

  // Step 2 with another gradient: the weight change follows the textbook
  // to 1e-6 relative.
  adam_update(adam_step(kAdamBeta1 * kAdamBeta1, kAdamBeta2 * kAdamBeta2, lr), w.data(),
              m.data(), v.data(), kSecondGradient.data(), 0, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double before = wd[i];
    const double delta = textbook_step(wd[i], md[i], vd[i], kSecondGradient[i], 2, lr);
    const double moved = (0.5 - static_cast<double>(w[i])) - (0.5 - before);
    // The float weight holds the change to its own precision (~3e-8 at 0.5).
    EXPECT_NEAR(moved, delta, 1e-6 * std::abs(delta) + 6e-8)
        << "gradients " << kFirstGradient[i] << ", " << kSecondGradient[i];
    EXPECT_NEAR(m[i], md[i], 1e-6 * std::abs(md[i]));
    EXPECT_NEAR(v[i], vd[i], 1e-6 * std::abs(vd[i]));
  }
}

TEST(Adam, FirstTrainerStepMovesEachWeightByTheLearningRate) {
  FitRuntime trainer(testing::text(testing::tiny_config()));
  trainer.set_thread_count(1);
  trainer.initialize_weights(7);
  const std::vector<float> c = testing::coords(96, 71);
  const std::vector<float> t = testing::uniform(96 * 3, -1.0f, 1.0f, 72);
  const std::vector<float> before = trainer.weights();
  const std::vector<float> grad = trainer.loss_and_gradients(c, t).second;
  const double lr = 1e-3;
  trainer.train_step(c, t, lr);
  const std::vector<float> after = trainer.weights();
  int moved = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (std::abs(grad[i]) <= 1e-6f) continue;
    const double delta = static_cast<double>(before[i]) - static_cast<double>(after[i]);
    // Float precision: a few units in the last place of the weight.
    const double ulp = std::nextafter(std::max(std::abs(before[i]), std::abs(after[i])),
                                      INFINITY) - std::max(std::abs(before[i]), std::abs(after[i]));
    ASSERT_NEAR(delta, std::copysign(lr, grad[i]), 2.0 * ulp + 1e-9)
        << "weight " << i << " gradient " << grad[i];
    ++moved;
  }
  EXPECT_GT(moved, 100);
}

}  // namespace
}  // namespace zorvkit::native
