// The runtime's CPU decoder class `RuntimeEval`: evaluates one chunk's
// stored network at coordinates and on regular windows.
//
// Built from the model configuration's JSON text (native profile only; the
// constructor runs validate_native_config). The decoder owns one aligned
// copy of the weights; forward() shares the network code with the CPU
// trainer, so both give the same bits for the same weights, and a point's
// output never depends on the batch it comes in or the thread count.
//
// Thread contract: forward and forward_window are re-entrant (several
// threads may evaluate one decoder at once); load_weights and
// set_thread_count must not overlap with anything else on the object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/native/aligned_buffer_internal.hpp"
#include "zorvkit/native/field.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::native {

class RuntimeEval final : public RuntimeDecoder {
 public:
  // Throws ValueError for JSON text that does not parse, the errors of
  // validate_native_config and parse_model_config, and ValueError for a
  // layout larger than kMaxWeightCount (checked before allocating).
  explicit RuntimeEval(const std::string& config_json);

  std::int64_t output_dim() const override { return field_.output_dim(); }
  std::int64_t decoder_in_dim() const override { return field_.decoder_in_dim(); }
  std::int64_t weight_count() const { return static_cast<std::int64_t>(field_.weight_count()); }

  // All or nothing: a buffer of any other length than weight_count()
  // throws ValueError and leaves the decoder without weights (forward then
  // refuses). Returns the number of weights loaded.
  std::int64_t load_weights(std::span<const float> values) override;
  bool has_weights() const { return loaded_; }

  // Throws RuntimeError without weights, ValueError for coordinates that are
  // not rows of 3 finite values.
  std::vector<float> forward(std::span<const float> coords) const override;
  // `out` must hold N * output_dim() floats (ValueError otherwise).
  void forward_into(std::span<const float> coords, std::span<float> out) const;
  // Throws RuntimeError without weights; ValueError for width < 1 (with
  // n > 0), n < 0, offsets < 0, or divisors that are not finite and > 0.
  std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w,
                                    double div_h, std::int64_t width, std::int64_t n,
                                    double t_val) const override;
  void forward_window_into(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                           std::int64_t width, std::int64_t n, double t_val,
                           std::span<float> out) const;

  // Threads one evaluation may use (default: all hardware threads).
  void set_thread_count(int threads);
  int thread_count() const { return threads_; }

  const Field& field() const { return field_; }

 private:
  Field field_;
  detail::AlignedFloats weights_;
  bool loaded_ = false;
  int threads_;
};

}  // namespace zorvkit::native
