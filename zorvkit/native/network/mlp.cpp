/*
 * Runs the decoder forward and backward on blocks of kBlock samples with three kernels: matmul,
 * outer_accumulate and relu_mask. The forward pass stores each hidden layer's ReLU output in
 * hidden, and the backward pass reads those rows again, both as layer inputs and as masks, so it
 * must follow a forward pass with the same w and x. Weight gradients pile up in lanes across
 * blocks until reduce_lanes folds them into one float per weight.
 */
#include "zorvkit/native/network/mlp.hpp"

#include <cstring>

#include "zorvkit/native/simd_internal.hpp"

namespace zorvkit::native {
namespace {

using detail::load8;
using detail::store8;
using detail::v8f;

// The comparison is false for NaN, so a NaN sum becomes 0 here, whereas matmul without relu passes
// it on.
[[gnu::always_inline]] inline v8f relu8(v8f v) {
  const v8f zero = {};
  return v > zero ? v : zero;
}

// y[r][s] = sum over k in order of w(r, k) * x[k][s], w(r, k) = w[r*rs + k*ks].
// Four rows and sixteen samples per pass keep the accumulators in registers.
ZORV_KERNEL void matmul(const float* w, int rows, int k_count, std::ptrdiff_t rs,
                        std::ptrdiff_t ks, const float* x, float* y, bool relu) {
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * rs;
    const float* w1 = w0 + rs;
    const float* w2 = w1 + rs;
    const float* w3 = w2 + rs;
    // Needs kBlock to be a multiple of 16; at 64 this makes four passes. Results are stored while
    // later passes still read x, so y must not overlap x.
    for (int s = 0; s < kBlock; s += 16) {
      v8f a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
      for (int k = 0; k < k_count; ++k) {
        const float* xk = x + k * kBlock + s;
        const v8f xa = load8(xk);
        const v8f xb = load8(xk + 8);
        const float c0 = w0[k * ks];
        const float c1 = w1[k * ks];
        const float c2 = w2[k * ks];
        const float c3 = w3[k * ks];
        a0 += xa * c0;
        b0 += xb * c0;
        a1 += xa * c1;
        b1 += xb * c1;
        a2 += xa * c2;
        b2 += xb * c2;
        a3 += xa * c3;
        b3 += xb * c3;
      }
      if (relu) {
        a0 = relu8(a0), b0 = relu8(b0), a1 = relu8(a1), b1 = relu8(b1);
        a2 = relu8(a2), b2 = relu8(b2), a3 = relu8(a3), b3 = relu8(b3);
      }
      float* yr = y + r * kBlock + s;
      store8(yr, a0);
      store8(yr + 8, b0);
      store8(yr + kBlock, a1);
      store8(yr + kBlock + 8, b1);
      store8(yr + 2 * kBlock, a2);
      store8(yr + 2 * kBlock + 8, b2);
      store8(yr + 3 * kBlock, a3);
      store8(yr + 3 * kBlock + 8, b3);
    }
  }
  // Takes the rows left over from the groups of four: with 6 rows, the loop above does 0 to 3 and
  // this one does 4 and 5. The order of summation over k is the same in both.
  for (; r < rows; ++r) {
    const float* wr = w + r * rs;
    for (int s = 0; s < kBlock; s += 16) {
      v8f a = {}, b = {};
      for (int k = 0; k < k_count; ++k) {
        const float* xk = x + k * kBlock + s;
        const float c = wr[k * ks];
        a += load8(xk) * c;
        b += load8(xk + 8) * c;
      }
      if (relu) a = relu8(a), b = relu8(b);
      store8(y + r * kBlock + s, a);
      store8(y + r * kBlock + s + 8, b);
    }
  }
}

// lanes[(r*k_count + k)*8 + j] += sum over chunks c in order of
// dy[r][8c + j] * x[k][8c + j].
ZORV_KERNEL void outer_accumulate(const float* dy, int rows, const float* x, int k_count,
                                  float* lanes) {
  // Sample s lands in lane s % 8 of chunk s / 8, so sample 13 adds to lane 5 from chunk 1.
  constexpr int kChunks = kBlock / 8;
  for (int r = 0; r < rows; ++r) {
    v8f d[kChunks];
    for (int c = 0; c < kChunks; ++c) d[c] = load8(dy + r * kBlock + 8 * c);
    // Rows are packed k_count weights apart here, while matmul steps by the matrix's cols. The two
    // must be equal for a gradient to line up with its weight.
    float* lr = lanes + static_cast<std::size_t>(r) * k_count * 8;
    for (int k = 0; k < k_count; ++k) {
      const float* xk = x + k * kBlock;
      // Starts from the stored lanes, so successive blocks add up. The lanes must therefore be
      // zeroed before the first block of a batch.
      v8f acc = load8(lr + 8 * k);
      for (int c = 0; c < kChunks; ++c) acc += d[c] * load8(xk + 8 * c);
      store8(lr + 8 * k, acc);
    }
  }
}

// Zeroes the gradient where the layer's ReLU output was not positive.
ZORV_KERNEL void relu_mask(const float* h, float* dh, int rows) {
  const v8f zero = {};
  for (int i = 0; i < rows * kBlock; i += 8) {
    const v8f m = load8(h + i) > zero ? load8(dh + i) : zero;
    store8(dh + i, m);
  }
}

}  // namespace

// The passes use the first matrix for the input layer, entries 1 to n_hidden_ - 1 between hidden
// layers and the last for the output. The layout must therefore hold n_hidden_ + 1 matrices, with
// n_hidden_ at least 1.
Mlp::Mlp(const DecoderLayout& layout)
    : input_width_(layout.input_width),
      padded_input_(layout.padded_input_width),
      hidden_(layout.hidden_width),
      n_hidden_(layout.n_hidden_layers),
      output_(layout.output_width),
      size_(layout.size),
      matrices_(layout.matrices) {}

void Mlp::forward(const float* w, const float* x, float* hidden, float* out) const {
  const std::size_t layer = static_cast<std::size_t>(hidden_) * kBlock;
  const MatrixLayout& first = matrices_.front();
  matmul(w + first.offset, hidden_, padded_input_, first.cols, 1, x, hidden, true);
  for (int i = 1; i < n_hidden_; ++i) {
    const MatrixLayout& m = matrices_[i];
    matmul(w + m.offset, hidden_, hidden_, m.cols, 1, hidden + (i - 1) * layer, hidden + i * layer,
           true);
  }
  // Output rows past output_width() are padding: never computed.
  const MatrixLayout& last = matrices_.back();
  matmul(w + last.offset, output_, hidden_, last.cols, 1, hidden + (n_hidden_ - 1) * layer, out,
         false);
}

void Mlp::backward(const float* w, const float* x, const float* hidden, float* dout,
                   float* lanes, float* dh, float* dx) const {
  const std::size_t layer = static_cast<std::size_t>(hidden_) * kBlock;
  // Two layer-sized halves of dh are enough, since each step reads the gradient of one layer and
  // writes that of the layer below.
  float* cur = dh;
  float* next = dh + layer;
  // Output layer.
  const MatrixLayout& last = matrices_.back();
  const float* h_top = hidden + (n_hidden_ - 1) * layer;
  // Lanes hold 8 floats per weight, so a matrix at weight offset 100 starts at lane float 800.
  outer_accumulate(dout, output_, h_top, hidden_, lanes + last.offset * 8);
  // Swapping the strides to rs = 1 and ks = cols makes matmul read the matrix transposed without
  // copying it.
  matmul(w + last.offset, hidden_, output_, 1, last.cols, dout, cur, false);
  // Turns the gradient after the ReLU into the gradient before it, which the accumulation for the
  // next matrix down expects.
  relu_mask(h_top, cur, hidden_);
  // Hidden-to-hidden layers, top down.
  for (int i = n_hidden_ - 1; i >= 1; --i) {
    const MatrixLayout& m = matrices_[i];
    const float* h_in = hidden + (i - 1) * layer;
    outer_accumulate(cur, hidden_, h_in, hidden_, lanes + m.offset * 8);
    matmul(w + m.offset, hidden_, hidden_, 1, m.cols, cur, next, false);
    relu_mask(h_in, next, hidden_);
    std::swap(cur, next);
  }
  // First layer: its padding columns (fed 1.0) get their gradient too.
  const MatrixLayout& first = matrices_.front();
  outer_accumulate(cur, hidden_, x, padded_input_, lanes + first.offset * 8);
  // Padding rows get no dx, and no mask is applied because x did not come out of a ReLU.
  if (dx != nullptr && input_width_ > 0) {
    matmul(w + first.offset, input_width_, hidden_, 1, first.cols, cur, dx, false);
  }
}

void Mlp::reduce_lanes(const float* lanes, float* grad) const {
  for (std::uint64_t i = 0; i < size_; ++i) grad[i] = detail::sum_lanes(load8(lanes + 8 * i));
}

}  // namespace zorvkit::native
