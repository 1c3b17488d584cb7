// The bias-free decoder network (fully fused MLP layout, layout.hpp) on
// blocks of kBlock samples kept structure-of-arrays: row r of a block
// buffer holds one value per sample, r*kBlock + s.
//
// Every output is summed over its inputs in input order from 0.0f, each
// product rounded before it is added, so a sample's result never depends on
// the block it travels in, the thread, or the vector width.
//
// Thread contract: immutable after construction; all methods re-entrant;
// callers own the scratch buffers.
#pragma once

#include <cstddef>
#include <vector>

#include "zorvkit/native/layout.hpp"

namespace zorvkit::native {

inline constexpr int kBlock = 64;

class Mlp {
 public:
  explicit Mlp(const DecoderLayout& layout);

  int input_width() const { return input_width_; }
  int padded_input_width() const { return padded_input_; }
  int hidden_width() const { return hidden_; }
  int n_hidden_layers() const { return n_hidden_; }
  int output_width() const { return output_; }
  std::uint64_t size() const { return size_; }

  // Forward pass of one block. `x` holds padded_input_width() rows (the
  // caller fills rows input_width().. with 1.0f); `hidden` receives
  // n_hidden_layers() * hidden_width() rows (kept for the backward pass);
  // `out` receives output_width() rows. `w` is the decoder component.
  void forward(const float* w, const float* x, float* hidden, float* out) const;

  // Backward pass of one block given d(loss)/d(out) (output_width() rows,
  // consumed). Adds the weight gradient lane-wise into `lanes` (8 floats per
  // weight, reduced by reduce_lanes); writes d(loss)/d(x) for the first
  // input_width() rows into `dx` unless it is null. `dh` is scratch of
  // 2 * hidden_width() rows.
  void backward(const float* w, const float* x, const float* hidden, float* dout, float* lanes,
                float* dh, float* dx) const;

  // Sums each weight's 8 lanes (lane 0 to 7) into `grad` (size() floats).
  void reduce_lanes(const float* lanes, float* grad) const;

 private:
  int input_width_ = 0;
  int padded_input_ = 0;
  int hidden_ = 0;
  int n_hidden_ = 0;
  int output_ = 0;
  std::uint64_t size_ = 0;
  std::vector<MatrixLayout> matrices_;
};

}  // namespace zorvkit::native
