// The training loss: the per-output-weighted mean squared error over the
// finite targets,
//   loss = sum over finite t[s][q] of w_q * (y[s][q] - t[s][q])^2 / n_finite,
// where n_finite counts the finite target values of the whole batch. A
// non-finite target contributes nothing, neither to the loss nor to the
// gradient, so a NaN in the data never reaches the weights.
//
// Thread contract: pure functions over caller-owned buffers; re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvkit::native {

// Finite values among targets[0 .. n).
std::int64_t count_finite(const float* targets, std::size_t n);

// One block of `n` samples: `out` is the network output (q rows of kBlock,
// structure-of-arrays), `targets` row-major (n rows of q values).
// coef[q] = 2 * w_q / n_finite. Writes d(loss)/d(out) into `dout` (same
// layout as `out`, zero for padding samples and non-finite targets) and
// returns the block's sum of w_q * (y - t)^2, accumulated in double in
// sample order, output order within a sample.
double mse_block(const float* out, const float* targets, int n, int q,
                 std::span<const float> loss_weights, std::span<const float> coef, float* dout);

}  // namespace zorvkit::native
