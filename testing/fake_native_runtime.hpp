// A native runtime double with a WGPU decoder, for the reader adapter and
// its decoder pool on machines without a GPU.
//
// Both decoder classes ("cpu" and "wgpu") compute the same small function
// of their weights, so a CPU fallback answers exactly what the device would
// have answered, and a decoder holding another owner's weights answers
// visibly differently. The WGPU class can take packed weights through a
// recipe upload (expanded with the library's recipe expansion), can reduce
// areas, and reports optional attributes; each of these can be switched off.
// Failures can be injected into construction, uploads and evaluation.
//
// Every WGPU upload and dispatch calls the dispatch guard (when set) and
// counts a violation when it returns false, and counts overlapping WGPU
// calls; a device serves one call at a time, so the adapter's pool must
// never let two overlap.
//
// Fake network, with w the loaded weights up to the last non-zero one (n of
// them, n >= 1: test containers pad their few weights with zeros to the
// layout's count), s their sum in buffer order and Q = output_dim
// ("n_bands" of the configuration, default 2): output b of row (x, y, t) is
//   s + b + x * w[(3b) % n] + y * w[(3b + 1) % n] + t * w[(3b + 2) % n].
// A decoder whose last upload failed, or that never had one, refuses to
// evaluate (RuntimeError) rather than use stale or missing weights.
//
// Area reduction: `layout` holds (first row, row count) per area, `areas`
// one weight per coordinate row, `corrections` Q values per area; the result
// holds per area the Q sums of areas[r] * output + correction, then the sum
// of the area weights.
//
// Thread contract: the runtime's options, failure plans and counters are
// guarded by one mutex; the CPU decoder's evaluation is re-entrant.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvkit/native/runtime.hpp"

namespace zorvkit::testing {

class FakeNativeRuntime : public native::Runtime {
 public:
  // Operations into which failures can be injected.
  enum class Op {
    kCreateCpu,
    kCreateWgpu,
    kCreateCuda,
    kUploadCpu,     // load_weights of a CPU decoder
    kUploadWgpu,    // load_weights of a WGPU decoder
    kRecipeWgpu,    // load_gpu_recipe of a WGPU decoder
    kForwardCpu,    // forward / forward_window of a CPU decoder
    kForwardWgpu,   // forward / forward_window of a WGPU decoder
    kAreaWgpu,      // forward_area of a WGPU decoder
  };
  enum class ErrorKind { kRuntime, kValue, kType };

  struct Options {
    bool wgpu_recipe = true;  // WGPU decoders offer load_gpu_recipe
    bool wgpu_area = true;    // WGPU decoders offer forward_area
    // Optional attributes of WGPU decoders (nullopt: not offered).
    std::optional<std::string> adapter_name = "Fake WGPU adapter";
    std::optional<std::int64_t> area_query_limit = 4096;
    std::optional<std::int64_t> weight_buffer_count = 3;
    std::optional<std::int64_t> cache_allocation_count = 5;
    std::optional<bool> cooperative_decode_enabled = true;
    std::optional<bool> fused_decode_enabled = true;
    std::optional<std::int64_t> fused_decode_min_batch = 256;
    bool cuda = false;        // whether CUDA decoders can be created
    std::optional<std::string> adapters_json{};  // wgpu_adapters_json()
  };

  struct Counters {
    std::int64_t created_cpu = 0;
    std::int64_t created_wgpu = 0;
    std::int64_t created_cuda = 0;
    std::int64_t uploads_cpu = 0;     // successful float32 uploads
    std::int64_t uploads_wgpu = 0;
    std::int64_t recipe_uploads = 0;  // successful recipe uploads
    std::int64_t forwards_cpu = 0;    // successful evaluations (points or windows)
    std::int64_t forwards_wgpu = 0;
    std::int64_t area_calls = 0;
    std::int64_t guard_violations = 0;  // WGPU calls the dispatch guard refused
    std::int64_t overlapping_calls = 0; // WGPU calls that overlapped another
  };

  FakeNativeRuntime() = default;
  explicit FakeNativeRuntime(Options options) : options_(std::move(options)) {}

  // The next `times` calls of `op` fail with `kind` and `message`.
  void fail_next(Op op, int times = 1, ErrorKind kind = ErrorKind::kRuntime,
                 std::string message = "injected failure");
  // Every later call of `op` fails (until clear_failures()).
  void fail_always(Op op, ErrorKind kind = ErrorKind::kRuntime,
                   std::string message = "injected failure");
  void clear_failures();

  // Called at every WGPU upload and dispatch; false counts a violation.
  void set_dispatch_guard(std::function<bool()> guard);

  Counters counters() const;
  Options options() const;

  // The fake network's outputs for `coords` under `weights` (the reference
  // a test compares against).
  static std::vector<float> reference_forward(std::span<const float> weights,
                                              std::span<const float> coords,
                                              std::int64_t output_dim);

  // native::Runtime
  bool has_trainer_class(std::string_view) const override { return false; }
  bool has_decoder_class(std::string_view device) const override;
  std::unique_ptr<native::RuntimeTrainer> create_trainer(std::string_view device,
                                                         const std::string&) const override;
  std::unique_ptr<native::RuntimeDecoder> create_decoder(
      std::string_view device, const std::string& config_json) const override;
  std::optional<std::string> wgpu_adapters_json() const override;

  // Used by the decoders: throws when a failure is planned for `op`.
  void maybe_fail(Op op) const;
  void count(std::int64_t Counters::*field) const;
  // Runs the guard and the overlap check around one WGPU call.
  class WgpuCall {
   public:
    // Inactive (does nothing) for the CPU and CUDA classes.
    WgpuCall(const FakeNativeRuntime& runtime, bool active);
    ~WgpuCall();
    WgpuCall(const WgpuCall&) = delete;
    WgpuCall& operator=(const WgpuCall&) = delete;

   private:
    const FakeNativeRuntime& runtime_;
    const bool active_;
  };

 private:
  struct Plan {
    int remaining = 0;  // < 0: always
    ErrorKind kind = ErrorKind::kRuntime;
    std::string message;
  };

  mutable std::mutex mutex_;
  Options options_;
  mutable std::map<Op, Plan> plans_;
  mutable Counters counters_;
  std::function<bool()> guard_;
  mutable int wgpu_in_flight_ = 0;
};

}  // namespace zorvkit::testing
