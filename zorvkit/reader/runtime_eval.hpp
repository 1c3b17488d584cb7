// The reading side's adapter over the native runtime's decoders.
//
// `RuntimeEval` decodes one chunk's stored network: built from the chunk's
// model configuration and a device name ("cpu", "wgpu", "cuda"), loaded with
// the chunk's weights (a float32 buffer, or quantized weights still packed
// with their device recipe), then evaluated at coordinates, on regular
// windows and over areas. A WGPU reader that cannot create its decoder, whose
// upload fails, or whose evaluation fails moves to the runtime's CPU decoder
// once and for good; `fallback_reason` holds the error text. CPU and CUDA
// readers never fall back.
//
// `NativeWgpuDecoderPool` bounds the number of WGPU decoders (and so of model
// copies on the device) while many readers stay cached on the host: a pooled
// reader owns no device decoder, only its host weights (or a reload
// callback) and an owner key, and every dispatch pins one pool slot under the
// pool's one re-entrant lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/native/profile.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/gpu_recipe.hpp"

namespace zorvkit::reader {

// The native profile check (see zorvkit/native/profile.hpp); readers run it
// before they build any runtime object.
using native::validate_native_config;

// True when the native runtime is bound (see zorvkit/native/runtime.hpp).
using native::HAS_NATIVE;

// The WGPU adapters the runtime can see, as the runtime describes them
// (records with at least "index", "backend", "device_type",
// "max_storage_buffers_per_shader_stage", "name", "preferred"). Asks the
// runtime on every call; an empty list when the runtime is missing or cannot
// list adapters. A listing failure or invalid JSON text propagates.
core::Json list_wgpu_adapters();

// The process-wide WGPU adapter choice: an adapter index and an adapter
// name filter, read by whoever creates WGPU devices later in the process (a
// device that exists keeps its adapter). No WGPU device is created in this
// build, so the choice is only stored and read back. Thread-safe: one lock
// guards both values.
//
// The chosen index; none until set_wgpu_adapter_index is called.
std::optional<std::int64_t> get_wgpu_adapter_index();
// ValueError "index must be >= 0" for a negative index.
void set_wgpu_adapter_index(std::int64_t index);
// The adapter name filter; none until set (set_wgpu_adapter(none) clears it).
std::optional<std::string> get_wgpu_adapter();
void set_wgpu_adapter(std::optional<std::string> name);

// (owner id, weight generation): the key under which a pool keeps one
// reader's current weights.
using OwnerKey = std::pair<std::int64_t, std::int64_t>;

// A function without arguments that returns a reader's weights again.
using WeightProvider = std::function<HostWeights()>;
// What pool operations take as weights: the weights themselves, or a
// provider the pool calls only when it has to upload.
using WeightSource = std::variant<HostWeights, WeightProvider>;

namespace detail {

// A re-entrant mutex that can say whether the calling thread holds it (the
// pool's thread contract is checked against this in tests).
class ReentrantLock {
 public:
  void lock();
  void unlock();
  bool held_by_current_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // guarded by mutex_
};

}  // namespace detail

// A bounded pool of WGPU decoders shared by many readers.
//
// Thread contract: every public operation takes the pool's re-entrant lock
// for its whole body, including decoder construction, the weight provider,
// the upload, the decode dispatch and the copy of its result; at most one
// upload or decode is in flight per pool. Results are new vectors that share
// nothing with a slot, so a slot may be rebound as soon as a call returns.
// Slots are heap objects that never move while the pool grows.
class NativeWgpuDecoderPool {
 public:
  // ValueError "max_slots must be positive" when max_slots <= 0 (tested
  // first); RuntimeError when the native runtime is missing. No decoder is
  // built before the first acquisition.
  explicit NativeWgpuDecoderPool(std::int64_t max_slots = 2);
  NativeWgpuDecoderPool(const NativeWgpuDecoderPool&) = delete;
  NativeWgpuDecoderPool& operator=(const NativeWgpuDecoderPool&) = delete;
  ~NativeWgpuDecoderPool();

  std::int64_t max_slots() const noexcept { return max_slots_; }

  // Return a process-local stable identifier for one reader model: 1, 2, 3,
  // ... for the pool's lifetime (clear() does not reset them).
  std::int64_t new_owner();

  // Make one model resident and return its decoder metadata:
  // {"loaded": weight count, "adapter_name": text ("WGPU" when the decoder
  // reports none), "weight_buffer_count": integer (0 when none)}.
  core::Json prepare(const OwnerKey& owner_key, const std::string& config_json,
                     const WeightSource& weights);

  // Pin the owner's slot for one point-query dispatch.
  std::vector<float> forward(const OwnerKey& owner_key, const std::string& config_json,
                             const WeightSource& weights, std::span<const float> coords);

  // Pin the owner's slot for one regular-window dispatch. The arguments are
  // checked before the lock is taken: ValueError when n < 0, when width <= 0
  // while n > 0, when a divisor is not finite and > 0, or when t_val is not
  // finite.
  std::vector<float> forward_window(const OwnerKey& owner_key, const std::string& config_json,
                                    const WeightSource& weights, std::int64_t off_c,
                                    std::int64_t off_r, double div_w, double div_h,
                                    std::int64_t width, std::int64_t n, double t_val);

  // Return device state for a model if it is currently resident:
  // {"resident": true, "adapter_name", "weight_buffer_count",
  // "cache_allocation_count", "cooperative_decode_enabled",
  // "fused_decode_enabled", "fused_decode_min_batch"}, or {"resident": false}.
  // Neither touches the slot nor counts a hit.
  core::Json owner_info(const OwnerKey& owner_key);

  // Return slot occupancy and cumulative reuse counters: "slots",
  // "max_slots", "hits", "uploads", "quantized_uploads",
  // "quantized_fallbacks", "uploaded_bytes", "evictions",
  // "decoder_rebuilds", "resident_weight_bytes". Counters never decrease.
  core::Json cache_info();

  // Release every device-resident decoder slot; returns how many there were.
  // Counters, the clock and owner ids keep their values.
  std::int64_t clear();

  // Whether the calling thread holds the pool's lock (for assertions).
  bool lock_held_by_current_thread() const noexcept { return lock_.held_by_current_thread(); }

 private:
  friend class RuntimeEval;

  // One reusable device-resident decoder.
  struct Slot {
    std::string config_json;
    std::unique_ptr<native::RuntimeDecoder> decoder;
    // Whose weights are resident; none while free, during an upload and
    // after a failed one.
    std::optional<OwnerKey> owner_key;
    std::int64_t last_used = 0;
    std::int64_t weight_count = 0;
    // Float32 footprint of the resident weights (4 bytes per weight).
    std::int64_t weight_bytes = 0;
  };

  // Caller holds lock_.
  void touch(Slot& slot);
  // Makes `owner_key`'s weights resident in a slot and returns it (hit:
  // the weights are not used). Caller holds lock_.
  Slot& acquire_slot(const OwnerKey& owner_key, const std::string& config_json,
                     const WeightSource& weights);

  const std::int64_t max_slots_;
  mutable detail::ReentrantLock lock_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::int64_t clock_ = 0;
  std::int64_t next_owner_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t uploads_ = 0;
  std::int64_t quantized_uploads_ = 0;
  std::int64_t quantized_fallbacks_ = 0;
  std::int64_t uploaded_bytes_ = 0;
  std::int64_t evictions_ = 0;
  std::int64_t decoder_rebuilds_ = 0;
};

// Options of RuntimeEval::load_weights.
struct LoadOptions {
  // True: keep a private copy of float32 weights for a later CPU
  // fallback. False: keep the caller's shared buffer itself (the caller
  // must not change it afterwards).
  bool copy_fallback = true;
  // Pooled readers only: returns the weights again, so the reader keeps
  // none on the host.
  WeightProvider reload_callback{};
};

// Decoder of one chunk's network.
//
// Thread contract: one thread at a time, except that several threads may
// evaluate (forward, forward_window) a reader created for "cpu" at once;
// evaluation writes nothing there but the atomic last_device. Construction
// and loading happen on one thread before a reader is shared. Pooled
// dispatches are serialised by the pool's lock.
class RuntimeEval {
 public:
  // Checks, in this order: the native profile (NativeCapabilityError,
  // TypeError when model_config is not an object); the device (ValueError
  // "native device must be 'cpu', 'wgpu', or 'cuda'"); the runtime
  // (RuntimeError when it is missing); a pool with a device other than
  // "wgpu" (ValueError "decoder_pool is only valid for device='wgpu'").
  // A CPU or CUDA decoder that cannot be created fails the construction; a
  // WGPU one leaves a CPU reader with fallback_reason set. A pooled reader
  // builds a CPU decoder only to learn the network's dimensions.
  explicit RuntimeEval(const core::Json& model_config, std::string_view device = "cpu",
                       std::shared_ptr<NativeWgpuDecoderPool> decoder_pool = nullptr);
  RuntimeEval(const RuntimeEval&) = delete;
  RuntimeEval& operator=(const RuntimeEval&) = delete;
  ~RuntimeEval();

  // Loads (replaces) the weights; returns the runtime's count of weights
  // loaded. Packed weights go up through the decoder's recipe upload when it
  // takes them, as float32 otherwise. A WGPU reader whose upload or pool
  // preparation fails moves to the CPU decoder and uploads there once; other
  // failures propagate. TypeError for a null buffer or record.
  std::int64_t load_weights(const HostWeights& weights, const LoadOptions& options);
  std::int64_t load_weights(const HostWeights& weights) { return load_weights(weights, {}); }
  // The buffer is copied (or converted) once into a buffer of the reader's.
  std::int64_t load_weights(std::span<const float> flat, const LoadOptions& options = {});
  std::int64_t load_weights(std::span<const double> flat, const LoadOptions& options = {});

  // N rows of normalised (x, y, t) -> N rows of out_dim() values, in input
  // order. The runtime judges the shape. A failing WGPU evaluation moves an
  // eligible reader (one that can still read its weights) to the CPU and
  // repeats the query there once.
  std::vector<float> forward(std::span<const float> coords);
  std::vector<float> forward(std::span<const double> coords);

  // The regular window of n points: point k at column off_c + k % width and
  // row off_r + k / width, x = (column + 0.5) / div_w, y = (row + 0.5) /
  // div_h, t = t_val. ValueError before any dispatch when n < 0, when
  // width <= 0 while n > 0, when a divisor is not finite and > 0, or when
  // t_val is not finite (the runtime's own contract; a bad window never
  // counts as a device failure). Falls back as forward does.
  std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w,
                                    double div_h, std::int64_t width, std::int64_t n,
                                    double t_val);

  // GPU area sums and weights in one fused dispatch (WGPU only; no CPU
  // variant, no retry). NativeCapabilityError "GPU area reduction is
  // unavailable" off WGPU; runtime failures propagate and change nothing.
  std::vector<float> forward_area(std::span<const float> coords,
                                  std::span<const std::uint32_t> layout,
                                  std::span<const float> areas,
                                  std::span<const float> corrections);
  // The largest fused area batch, 0 off WGPU or when the decoder reports
  // none. On a pooled reader this makes the model resident.
  std::int64_t area_query_limit();

  // Whether this reader dispatches through a bounded shared slot pool.
  bool uses_shared_wgpu_pool() const noexcept;

  const std::string& requested_device() const noexcept { return requested_device_; }
  std::string device() const;
  std::string last_device() const;
  std::int64_t out_dim() const noexcept { return out_dim_; }
  std::int64_t decoder_in_dim() const noexcept { return decoder_in_dim_; }
  const std::string& adapter_name() const noexcept { return adapter_name_; }
  const std::optional<std::string>& fallback_reason() const noexcept { return fallback_reason_; }
  const std::string& config_json() const noexcept { return config_json_; }

  // Device status, from the pool's owner_info for a pooled reader (defaults
  // while the model is not resident; reading uploads nothing), else from the
  // reader's decoder (defaults for attributes it lacks).
  std::int64_t cache_allocation_count();
  std::int64_t weight_buffer_count();
  bool cooperative_decode_enabled();
  bool fused_decode_enabled();
  std::int64_t fused_decode_min_batch();

 private:
  friend struct RuntimeEvalTestPeer;

  enum class Device { kCpu, kWgpu, kCuda };

  void set_decoder(std::unique_ptr<native::RuntimeDecoder> decoder, Device device);
  std::unique_ptr<native::RuntimeDecoder> create_decoder(std::string_view device) const;
  native::RuntimeDecoder& decoder_for_query(std::int64_t query_count);
  // Moves a failed WGPU reader to the CPU decoder, or rethrows `error`.
  void retry_on_cpu(std::exception_ptr error, const std::string& message);
  OwnerKey pool_owner_key() const noexcept { return {pool_owner_, pool_generation_}; }
  HostWeights pool_weights() const;
  WeightProvider pool_weight_provider() const;
  core::Json pool_info();
  std::vector<float> forward_impl(std::span<const float> coords);

  std::string config_json_;
  std::string requested_device_;
  Device device_ = Device::kCpu;
  std::atomic<Device> last_device_{Device::kCpu};
  std::unique_ptr<native::RuntimeDecoder> decoder_;
  std::int64_t out_dim_ = 0;
  std::int64_t decoder_in_dim_ = 0;
  std::string adapter_name_;
  std::optional<std::string> fallback_reason_;
  std::optional<HostWeights> weights_;
  WeightProvider weight_loader_;
  // The CPU decoder of a WGPU reader that now serves from the CPU; the same
  // object as decoder_ (not owning), null otherwise.
  native::RuntimeDecoder* cpu_decoder_ = nullptr;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool_;
  std::int64_t pool_owner_ = 0;
  std::int64_t pool_generation_ = 0;
};

}  // namespace zorvkit::reader
