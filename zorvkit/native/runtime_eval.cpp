/*
 * Evaluates a decoder network on the CPU from a private copy of its weights. Construction parses
 * the configuration into the field, and load_weights must succeed before any evaluation. The calls
 * that return a vector size the result and delegate to the _into calls, which check the input and
 * pass it to the field with the weights and thread count.
 */
#include "zorvkit/native/runtime_eval.hpp"

#include <cmath>
#include <cstring>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::native {

RuntimeEval::RuntimeEval(const std::string& config_json)
    : field_(parse_native_config_text(config_json)), threads_(default_thread_count()) {}

std::int64_t RuntimeEval::load_weights(std::span<const float> values) {
  // Cleared before the size check, so a refused buffer leaves the decoder without usable weights
  // instead of silently serving the earlier ones.
  loaded_ = false;
  if (values.size() != field_.weight_count()) {
    throw core::ValueError("RuntimeEval.load_weights expected " +
                           std::to_string(field_.weight_count()) + " weights, got " +
                           std::to_string(values.size()));
  }
  // The first load allocates; later loads overwrite the same buffer, which is why loading must not
  // overlap an evaluation.
  if (weights_.size() != field_.weight_count()) {
    weights_ = detail::AlignedFloats(field_.weight_count());
  }
  // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!values.empty()) std::memcpy(weights_.data(), values.data(), values.size_bytes());
  loaded_ = true;
  return static_cast<std::int64_t>(values.size());
}

namespace {
void require_weights(bool loaded) {
  if (!loaded) {
    throw core::RuntimeError("RuntimeEval has no weights: call load_weights() first.");
  }
}
}  // namespace

void RuntimeEval::forward_into(std::span<const float> coords, std::span<float> out) const {
  require_weights(loaded_);
  const std::size_t n = check_coords(coords);
  if (out.size() != n * static_cast<std::size_t>(output_dim())) {
    throw core::ValueError("output buffer must hold " +
                           std::to_string(n * static_cast<std::size_t>(output_dim())) +
                           " floats, got " + std::to_string(out.size()));
  }
  field_.forward(weights_.data(), coords, out, threads_);
}

std::vector<float> RuntimeEval::forward(std::span<const float> coords) const {
  require_weights(loaded_);
  // The division drops an incomplete row: 2 floats give an empty buffer, and forward_into then
  // rejects the coordinates.
  std::vector<float> out((coords.size() / 3) * static_cast<std::size_t>(output_dim()));
  forward_into(coords, out);
  return out;
}

void RuntimeEval::forward_window_into(std::int64_t off_c, std::int64_t off_r, double div_w,
                                      double div_h, std::int64_t width, std::int64_t n,
                                      double t_val, std::span<float> out) const {
  require_weights(loaded_);
  if (n < 0) throw core::ValueError("n must be >= 0");
  // Width is the divisor that turns a point's index into column and row, so it matters only when
  // there is at least one point.
  if (n > 0 && width < 1) throw core::ValueError("width must be >= 1");
  if (!std::isfinite(div_w) || div_w <= 0 || !std::isfinite(div_h) || div_h <= 0) {
    throw core::ValueError("divW and divH must be finite and > 0");
  }
  if (!std::isfinite(t_val)) throw core::ValueError("t_val must be finite");
  if (out.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(output_dim())) {
    throw core::ValueError("output buffer must hold n * output_dim floats");
  }
  field_.forward_window(weights_.data(), off_c, off_r, div_w, div_h, width, n, t_val, out,
                        threads_);
}

std::vector<float> RuntimeEval::forward_window(std::int64_t off_c, std::int64_t off_r,
                                               double div_w, double div_h, std::int64_t width,
                                               std::int64_t n, double t_val) const {
  require_weights(loaded_);
  // Checked before the cast, which would turn -1 into an enormous size and make the allocation
  // fail with a different error.
  if (n < 0) throw core::ValueError("n must be >= 0");
  std::vector<float> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(output_dim()));
  forward_window_into(off_c, off_r, div_w, div_h, width, n, t_val, out);
  return out;
}

void RuntimeEval::set_thread_count(int threads) {
  if (threads < 1) throw core::ValueError("thread count must be >= 1");
  threads_ = threads;
}

}  // namespace zorvkit::native
