/*
 * Performs one Adam step: adam_step rounds the constants to float once, and adam_update applies
 * them to a range of weights.
 */
#include "zorvkit/native/optimizer/adam.hpp"

#include <cmath>

namespace zorvkit::native {

AdamStep adam_step(double beta1_power, double beta2_power, double lr) {
  AdamStep s;
  s.lr = static_cast<float>(lr);
  s.beta1 = static_cast<float>(kAdamBeta1);
  s.one_minus_b1 = static_cast<float>(1.0 - kAdamBeta1);
  s.beta2 = static_cast<float>(kAdamBeta2);
  s.one_minus_b2 = static_cast<float>(1.0 - kAdamBeta2);
  // At step 1 the powers are 0.9 and 0.99, giving factors of about 10 and 100. A power of 1 would
  // divide by zero.
  s.bias1 = static_cast<float>(1.0 / (1.0 - beta1_power));
  s.bias2 = static_cast<float>(1.0 / (1.0 - beta2_power));
  s.epsilon = static_cast<float>(kAdamEpsilon);
  return s;
}

void adam_update(const AdamStep& s, float* w, float* m, float* v, const float* g,
                 std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const float gi = g[i];
    const float mi = s.beta1 * m[i] + s.one_minus_b1 * gi;
    const float vi = s.beta2 * v[i] + s.one_minus_b2 * (gi * gi);
    m[i] = mi;
    v[i] = vi;
    const float mhat = mi * s.bias1;
    const float vhat = vi * s.bias2;
    // With zero moments and gradient, epsilon makes this 0 / epsilon instead of 0 / 0, leaving the
    // weight unchanged.
    w[i] = w[i] - s.lr * mhat / (std::sqrt(vhat) + s.epsilon);
  }
}

}  // namespace zorvkit::native
