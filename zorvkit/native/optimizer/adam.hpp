// Adam with one learning rate for every weight (grid tables and decoder
// alike):
//   m = b1*m + (1-b1)*g;  v = b2*v + (1-b2)*g*g
//   w -= lr * (m / (1 - b1^t)) / (sqrt(v / (1 - b2^t)) + eps)
// with b1 = 0.9, b2 = 0.99, eps = 1e-15 (the usual hash-grid settings: the
// small epsilon keeps rarely touched table entries learning), t the
// 1-based step. Element-wise in float with the step constants rounded once,
// so the result does not depend on how the range is split.
//
// Thread contract: re-entrant over disjoint ranges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvkit::native {

inline constexpr double kAdamBeta1 = 0.9;
inline constexpr double kAdamBeta2 = 0.99;
inline constexpr double kAdamEpsilon = 1e-15;

struct AdamStep {
  float lr = 0;          // learning rate
  float beta1 = 0;       // b1
  float one_minus_b1 = 0;
  float beta2 = 0;
  float one_minus_b2 = 0;
  float bias1 = 0;       // 1 / (1 - b1^t)
  float bias2 = 0;       // 1 / (1 - b2^t)
  float epsilon = 0;
};

// Constants of one step at learning rate lr, given b1^t and b2^t (the
// trainer keeps these powers by repeated multiplication in double, so no
// library power function enters the result).
AdamStep adam_step(double beta1_power, double beta2_power, double lr);

// Updates w, m, v at indices [begin, end) from the gradient g.
void adam_update(const AdamStep& step, float* w, float* m, float* v, const float* g,
                 std::size_t begin, std::size_t end);

}  // namespace zorvkit::native
