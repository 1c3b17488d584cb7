/*
 * Stands in for the native runtime with decoders whose outputs follow a simple formula over
 * weights and coordinates. create_decoder() hands out FakeDecoder objects that report back to the
 * runtime: an operation first asks maybe_fail() for a planned error and is counted only once it
 * has succeeded. Calls on a "wgpu" decoder that touch weights or evaluate also hold a WgpuCall,
 * which records overlaps and dispatch guard violations. Plans, counters, guard and the in-flight
 * number are shared state under the runtime's mutex.
 */
#include "testing/fake_native_runtime.hpp"

#include <thread>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/gpu_recipe.hpp"

namespace zorvkit::testing {

namespace {

using Op = FakeNativeRuntime::Op;

// Keeps a reference to the runtime, which must therefore outlive it, but a copy of the options, so
// later changes to the runtime's options do not reach an existing decoder.
class FakeDecoder : public native::RuntimeDecoder {
 public:
  FakeDecoder(const FakeNativeRuntime& runtime, bool wgpu, std::int64_t output_dim)
      : runtime_(runtime), wgpu_(wgpu), output_dim_(output_dim), options_(runtime.options()) {}

  std::int64_t output_dim() const override { return output_dim_; }
  std::int64_t decoder_in_dim() const override { return 16; }

  std::int64_t load_weights(std::span<const float> values) override {
    // Lives until the function returns or throws, so the in-flight number covers the whole call.
    // It does nothing for decoders that are not wgpu.
    FakeNativeRuntime::WgpuCall call(runtime_, wgpu_);
    // A failed upload leaves no weights behind: never evaluate stale ones.
    weights_.clear();
    runtime_.maybe_fail(wgpu_ ? Op::kUploadWgpu : Op::kUploadCpu);
    if (values.empty()) throw core::ValueError("fake decoder needs at least one weight");
    weights_.assign(values.begin(), values.end());
    runtime_.count(wgpu_ ? &FakeNativeRuntime::Counters::uploads_wgpu
                         : &FakeNativeRuntime::Counters::uploads_cpu);
    return static_cast<std::int64_t>(weights_.size());
  }

  std::vector<float> forward(std::span<const float> coords) const override {
    FakeNativeRuntime::WgpuCall call(runtime_, wgpu_);
    return evaluate(coords);
  }

  std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w,
                                    double div_h, std::int64_t width, std::int64_t n,
                                    double t_val) const override {
    FakeNativeRuntime::WgpuCall call(runtime_, wgpu_);
    // Width matters only when there are pixels: with n = 0 the loop that divides by it never runs.
    if (n < 0 || (n > 0 && width <= 0)) throw core::ValueError("fake window arguments");
    std::vector<float> coords(static_cast<std::size_t>(n) * 3);
    for (std::int64_t k = 0; k < n; ++k) {
      // Pixels run row by row through the window. With width 4, k = 6 is column 2 of row 1; for
      // off_c = 10 and div_w = 100 that gives x = 12.5 / 100 = 0.125.
      coords[3 * k] = static_cast<float>((double(off_c + k % width) + 0.5) / div_w);
      coords[3 * k + 1] = static_cast<float>((double(off_r + k / width) + 0.5) / div_h);
      coords[3 * k + 2] = static_cast<float>(t_val);
    }
    return evaluate(coords);
  }

  bool has_load_gpu_recipe() const override { return wgpu_ && options_.wgpu_recipe; }
  std::int64_t load_gpu_recipe(std::span<const std::uint8_t> raw,
                               std::span<const std::uint32_t> recipe) override {
    // Without the option the base class answers, before any WgpuCall or failure plan is touched.
    if (!has_load_gpu_recipe()) return native::RuntimeDecoder::load_gpu_recipe(raw, recipe);
    FakeNativeRuntime::WgpuCall call(runtime_, wgpu_);
    weights_.clear();
    runtime_.maybe_fail(Op::kRecipeWgpu);
    // The recipe is expanded on the host, so evaluation afterwards works just as it does after
    // load_weights(). If expansion throws, the decoder is left without weights.
    weights_ = reader::expand_recipe(raw, recipe);
    if (weights_.empty()) throw core::ValueError("fake decoder needs at least one weight");
    runtime_.count(&FakeNativeRuntime::Counters::recipe_uploads);
    return static_cast<std::int64_t>(weights_.size());
  }

  bool has_forward_area() const override { return wgpu_ && options_.wgpu_area; }
  std::vector<float> forward_area(std::span<const float> coords,
                                  std::span<const std::uint32_t> layout,
                                  std::span<const float> areas,
                                  std::span<const float> corrections) const override {
    if (!has_forward_area()) {
      return native::RuntimeDecoder::forward_area(coords, layout, areas, corrections);
    }
    FakeNativeRuntime::WgpuCall call(runtime_, wgpu_);
    runtime_.maybe_fail(Op::kAreaWgpu);
    const std::size_t rows = coords.size() / 3;
    const std::size_t n_areas = layout.size() / 2;
    const auto q = static_cast<std::size_t>(output_dim_);
    // Each area owns a (first row, row count) pair in layout and q corrections; each coordinate
    // row has one area weight.
    if (coords.size() % 3 != 0 || layout.size() % 2 != 0 || areas.size() != rows ||
        corrections.size() != n_areas * q) {
      throw core::ValueError("fake area arguments do not fit together");
    }
    // This goes through the normal evaluation, so an area call also raises the forward counter and
    // can fail by a plan for kForwardWgpu.
    const std::vector<float> outputs = evaluate(coords);
    std::vector<float> result(n_areas * (q + 1), 0.0f);
    for (std::size_t a = 0; a < n_areas; ++a) {
      // Held in 64 bits so that first + count cannot wrap around and slip past the range check.
      const std::uint64_t first = layout[2 * a];
      const std::uint64_t count = layout[2 * a + 1];
      if (first + count > rows) throw core::IndexError("fake area rows out of range");
      // A result row has q + 1 entries: the weighted sums, begun at the corrections, then the
      // total area. With areas 0.5 and 1.5, outputs 2 and 4 and a correction of 1, the band holds
      // 1 + 1 + 6 = 8 and the last entry 2. The sums are not divided by the area.
      for (std::size_t b = 0; b < q; ++b) result[a * (q + 1) + b] = corrections[a * q + b];
      for (std::uint64_t r = first; r < first + count; ++r) {
        for (std::size_t b = 0; b < q; ++b) {
          result[a * (q + 1) + b] += areas[r] * outputs[r * q + b];
        }
        result[a * (q + 1) + q] += areas[r];
      }
    }
    runtime_.count(&FakeNativeRuntime::Counters::area_calls);
    return result;
  }

  std::optional<std::string> adapter_name() const override {
    // This and the queries below report nothing for decoders that are not wgpu, whatever the
    // options say.
    return wgpu_ ? options_.adapter_name : std::nullopt;
  }
  std::optional<std::int64_t> area_query_limit() const override {
    return wgpu_ ? options_.area_query_limit : std::nullopt;
  }
  std::optional<std::int64_t> cache_allocation_count() const override {
    return wgpu_ ? options_.cache_allocation_count : std::nullopt;
  }
  std::optional<std::int64_t> weight_buffer_count() const override {
    return wgpu_ ? options_.weight_buffer_count : std::nullopt;
  }
  std::optional<bool> cooperative_decode_enabled() const override {
    return wgpu_ ? options_.cooperative_decode_enabled : std::nullopt;
  }
  std::optional<bool> fused_decode_enabled() const override {
    return wgpu_ ? options_.fused_decode_enabled : std::nullopt;
  }
  std::optional<std::int64_t> fused_decode_min_batch() const override {
    return wgpu_ ? options_.fused_decode_min_batch : std::nullopt;
  }

 private:
  std::vector<float> evaluate(std::span<const float> coords) const {
    // Checked before the weights, so a planned error is the one seen even on a decoder with
    // nothing loaded.
    runtime_.maybe_fail(wgpu_ ? Op::kForwardWgpu : Op::kForwardCpu);
    if (weights_.empty()) throw core::RuntimeError("fake decoder has no weights loaded");
    if (coords.size() % 3 != 0) throw core::ValueError("coordinates must have 3 columns");
    auto out = FakeNativeRuntime::reference_forward(weights_, coords, output_dim_);
    runtime_.count(wgpu_ ? &FakeNativeRuntime::Counters::forwards_wgpu
                         : &FakeNativeRuntime::Counters::forwards_cpu);
    return out;
  }

  const FakeNativeRuntime& runtime_;
  const bool wgpu_;
  const std::int64_t output_dim_;
  const FakeNativeRuntime::Options options_;
  std::vector<float> weights_;
};

}  // namespace

std::vector<float> FakeNativeRuntime::reference_forward(std::span<const float> weights,
                                                        std::span<const float> coords,
                                                        std::int64_t output_dim) {
  // Trailing zeros are dropped so that a weight vector padded with zeros gives the same outputs as
  // the bare one. At least one weight must be passed, because n is the divisor of the index wrap
  // below.
  std::size_t n = weights.size();
  while (n > 1 && weights[n - 1] == 0.0f) --n;
  weights = weights.first(n);
  const auto q = static_cast<std::size_t>(output_dim);
  float sum = 0.0f;
  for (float w : weights) sum += w;
  const std::size_t rows = coords.size() / 3;
  std::vector<float> out(rows * q);
  for (std::size_t r = 0; r < rows; ++r) {
    const float x = coords[3 * r];
    const float y = coords[3 * r + 1];
    const float t = coords[3 * r + 2];
    for (std::size_t b = 0; b < q; ++b) {
      // Weights {1, 2} have sum 3. For the row (0.5, 0.25, 0), band 0 is 3 + 0 + 0.5 * 1 + 0.25 *
      // 2 = 4, and band 1, whose indices 3 and 4 wrap to 1 and 0, is 3 + 1 + 0.5 * 2 + 0.25 * 1 =
      // 5.25.
      out[r * q + b] = sum + static_cast<float>(b) + x * weights[(3 * b) % n] +
                       y * weights[(3 * b + 1) % n] + t * weights[(3 * b + 2) % n];
    }
  }
  return out;
}

void FakeNativeRuntime::fail_next(Op op, int times, ErrorKind kind, std::string message) {
  std::lock_guard guard(mutex_);
  // Replaces an earlier plan for the same operation rather than adding to it.
  plans_[op] = Plan{times, kind, std::move(message)};
}

void FakeNativeRuntime::fail_always(Op op, ErrorKind kind, std::string message) {
  std::lock_guard guard(mutex_);
  // A negative count is never lowered by maybe_fail(), so the plan lasts until it is replaced or
  // cleared.
  plans_[op] = Plan{-1, kind, std::move(message)};
}

void FakeNativeRuntime::clear_failures() {
  std::lock_guard guard(mutex_);
  plans_.clear();
}

void FakeNativeRuntime::set_dispatch_guard(std::function<bool()> guard) {
  std::lock_guard lock(mutex_);
  guard_ = std::move(guard);
}

FakeNativeRuntime::Counters FakeNativeRuntime::counters() const {
  std::lock_guard guard(mutex_);
  return counters_;
}

FakeNativeRuntime::Options FakeNativeRuntime::options() const {
  std::lock_guard guard(mutex_);
  return options_;
}

void FakeNativeRuntime::maybe_fail(Op op) const {
  Plan plan;
  {
    std::lock_guard guard(mutex_);
    auto it = plans_.find(op);
    if (it == plans_.end() || it->second.remaining == 0) return;
    // With times = 2 the count goes 2, 1, 0: two calls throw and the third returns above. The plan
    // is copied under the lock so that the throw can happen outside it.
    if (it->second.remaining > 0) --it->second.remaining;
    plan = it->second;
  }
  switch (plan.kind) {
    case ErrorKind::kValue:
      throw core::ValueError(plan.message);
    case ErrorKind::kType:
      throw core::TypeError(plan.message);
    case ErrorKind::kRuntime:
      break;
  }
  throw core::RuntimeError(plan.message);
}

void FakeNativeRuntime::count(std::int64_t Counters::*field) const {
  std::lock_guard guard(mutex_);
  ++(counters_.*field);
}

FakeNativeRuntime::WgpuCall::WgpuCall(const FakeNativeRuntime& runtime, bool active)
    : runtime_(runtime), active_(active) {
  if (!active_) return;
  std::function<bool()> guard;
  {
    std::lock_guard lock(runtime_.mutex_);
    // A second call entering before the first has left makes the number 2 and counts as an
    // overlap.
    if (++runtime_.wgpu_in_flight_ > 1) ++runtime_.counters_.overlapping_calls;
    guard = runtime_.guard_;
  }
  // Runs outside the lock, so the guard may itself call runtime methods that take the mutex. With
  // no guard set the call counts as allowed.
  const bool ok = !guard || guard();
  // Give another thread the chance to enter while this call is in flight,
  // so a missing lock shows up as an overlap.
  std::this_thread::yield();
  if (!ok) {
    std::lock_guard lock(runtime_.mutex_);
    // A violation is only counted; the call goes on, and a test reads the number from counters().
    ++runtime_.counters_.guard_violations;
  }
}

FakeNativeRuntime::WgpuCall::~WgpuCall() {
  if (!active_) return;
  std::lock_guard lock(runtime_.mutex_);
  --runtime_.wgpu_in_flight_;
}

bool FakeNativeRuntime::has_decoder_class(std::string_view device) const {
  // "cuda" is listed even when the option is off; create_decoder() then throws a RuntimeError, not
  // the KeyError of an unknown device.
  return device == "cpu" || device == "wgpu" || device == "cuda";
}

std::unique_ptr<native::RuntimeTrainer> FakeNativeRuntime::create_trainer(
    std::string_view device, const std::string&) const {
  throw core::KeyError("fake runtime has no trainer class for " + std::string(device));
}

std::unique_ptr<native::RuntimeDecoder> FakeNativeRuntime::create_decoder(
    std::string_view device, const std::string& config_json) const {
  // Released without allocating, as the built-in runtime's configuration
  // is: a decoder made when memory runs out fails alone.
  const core::JsonTree config = core::json_loads(config_json);
  const auto it = config->find("n_bands");
  // A configuration without n_bands gives 2 outputs.
  const std::int64_t output_dim = it == config->end() ? 2 : core::to_int(*it);
  if (device == "cpu") {
    maybe_fail(Op::kCreateCpu);
    count(&Counters::created_cpu);
    return std::make_unique<FakeDecoder>(*this, false, output_dim);
  }
  if (device == "wgpu") {
    maybe_fail(Op::kCreateWgpu);
    count(&Counters::created_wgpu);
    return std::make_unique<FakeDecoder>(*this, true, output_dim);
  }
  if (device == "cuda") {
    maybe_fail(Op::kCreateCuda);
    // A planned kCreateCuda error comes before this check, so it is thrown even with the option
    // off.
    if (!options().cuda) throw core::RuntimeError("fake runtime has no CUDA device");
    count(&Counters::created_cuda);
    // Passing false makes this decoder share the CPU operations: its uploads and forwards raise
    // the CPU counters and follow the CPU failure plans.
    return std::make_unique<FakeDecoder>(*this, false, output_dim);
  }
  throw core::KeyError("fake runtime has no decoder class for " + std::string(device));
}

std::optional<std::string> FakeNativeRuntime::wgpu_adapters_json() const {
  return options().adapters_json;
}

}  // namespace zorvkit::testing
