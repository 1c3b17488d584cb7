/*
 * Computes the masked squared error and its gradient one block at a time; mse_block returns an
 * undivided sum, while the division by the finite count enters the gradient through coef.
 */
#include "zorvkit/native/loss/mse.hpp"

#include <cmath>

#include "zorvkit/native/network/mlp.hpp"

namespace zorvkit::native {

std::int64_t count_finite(const float* targets, std::size_t n) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += std::isfinite(targets[i]) ? 1 : 0;
  return count;
}

double mse_block(const float* out, const float* targets, int n, int q,
                 std::span<const float> loss_weights, std::span<const float> coef, float* dout) {
  double sum = 0.0;
  for (int o = 0; o < q; ++o) {
    // Mlp::backward sums over all kBlock slots, so stale values past n would leak into the weight
    // gradient.
    for (int s = n; s < kBlock; ++s) dout[o * kBlock + s] = 0.0f;
  }
  for (int s = 0; s < n; ++s) {
    const float* t = targets + static_cast<std::size_t>(s) * q;
    for (int o = 0; o < q; ++o) {
      const float y = out[o * kBlock + s];
      if (!std::isfinite(t[o])) {
        // Written, not skipped, because dout may hold an earlier block's values.
        dout[o * kBlock + s] = 0.0f;
        continue;
      }
      const float diff = y - t[o];
      sum += static_cast<double>(loss_weights[o]) * static_cast<double>(diff) *
             static_cast<double>(diff);
      dout[o * kBlock + s] = coef[o] * diff;
    }
  }
  return sum;
}

}  // namespace zorvkit::native
