/*
 * Evaluates networks through the native runtime on the CPU, CUDA or WGPU, with either a decoder
 * the reader owns or a slot borrowed from a shared pool. Building a RuntimeEval picks the device,
 * load_weights puts weights on it, and the forward calls evaluate them. Pooled calls go through
 * acquire_slot, which finds or uploads the reader's weights under the pool's lock. When WGPU work
 * fails in load_weights, forward or forward_window, the reader swaps in a CPU decoder, and because
 * device_ then no longer says WGPU, later calls bypass the pool. The process-wide adapter choice
 * is separate state behind its own lock.
 */
#include "zorvkit/reader/runtime_eval.hpp"

#include <cmath>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/runtime_eval_internal.hpp"

namespace zorvkit::reader {

namespace {

constexpr const char* kPoolNeedsRuntime =
    "shared WGPU decoder pools require the zorvkit._native extension";
constexpr const char* kWeightsUnavailable = "shared WGPU decoder weights are unavailable";

// Turns a missing runtime into an exception carrying the caller's message, so callers can use the
// returned reference without a null test.
const native::Runtime& bound_runtime(const char* message) {
  const native::Runtime* runtime = native::native_runtime();
  if (runtime == nullptr) throw core::RuntimeError(message);
  return *runtime;
}

// The runtime computes window coordinates from these scalars and refuses
// values outside this contract. Checking them here first keeps a bad window
// from counting as a device failure (which would move a WGPU reader to the
// CPU) and from reaching a device that might not check them.
void check_window_arguments(std::int64_t width, std::int64_t n, double div_w, double div_h,
                            double t_val) {
  if (n < 0) throw core::ValueError("n must be >= 0");
  // An empty window may carry any width: n = 0 with width = 0 passes, while n = 1 with width = 0
  // is refused.
  if (n > 0 && width <= 0) throw core::ValueError("width must be > 0 when n > 0");
  // The isfinite test is needed beside the comparison because NaN <= 0 is false, so NaN would
  // otherwise pass; it also stops infinity.
  if (!std::isfinite(div_w) || div_w <= 0) throw core::ValueError("divW must be finite and > 0");
  if (!std::isfinite(div_h) || div_h <= 0) throw core::ValueError("divH must be finite and > 0");
  if (!std::isfinite(t_val)) throw core::ValueError("t_val must be finite");
}

// Resolves a weight source to actual weights. A provider runs here, so its cost falls only on
// callers that really need to upload. The empty-function test gives a readable RuntimeError in
// place of std::bad_function_call.
HostWeights materialise(const WeightSource& source) {
  if (const auto* provider = std::get_if<WeightProvider>(&source)) {
    if (!*provider) throw core::RuntimeError(kWeightsUnavailable);
    return (*provider)();
  }
  return std::get<HostWeights>(source);
}

bool is_packed(const HostWeights& values) {
  return std::holds_alternative<SharedPackedWeights>(values);
}

std::shared_ptr<const std::vector<float>> to_float_buffer(std::span<const double> values) {
  auto out = std::make_shared<std::vector<float>>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) (*out)[i] = static_cast<float>(values[i]);
  return out;
}

// Takes the integer value of RuntimeEval::Device, so the cases must follow that enum's order: kCpu
// is 0, kWgpu is 1 and kCuda is 2. A new enumerator would be reported as "cuda" until it gets a
// case here.
std::string device_name(int device) {
  switch (device) {
    case 0:
      return "cpu";
    case 1:
      return "wgpu";
    default:
      return "cuda";
  }
}

}  // namespace

namespace detail {

void ReentrantLock::lock() {
  mutex_.lock();
  // Only the outermost lock records the owner; nested locks by the same thread just raise depth_.
  // Relaxed order is enough because a thread compares the stored id only with its own, and depth_
  // is protected by the mutex already held.
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void ReentrantLock::unlock() {
  // The owner is cleared before the mutex is released. In the other order, the next thread could
  // store its id first and then have it wiped by this one.
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

std::int64_t float32_footprint(const HostWeights& values) {
  if (const auto* packed = std::get_if<SharedPackedWeights>(&values)) {
    return *packed ? static_cast<std::int64_t>((*packed)->nbytes()) : 0;
  }
  const auto& flat = std::get<FloatWeights>(values);
  return flat ? static_cast<std::int64_t>(flat->size() * sizeof(float)) : 0;
}

// Uploads weights in the cheapest form the decoder accepts and reports how it went. Packed weights
// are tried through the device recipe first, then decoded to float32; plain buffers go straight to
// load_weights. upload_bytes is the size of the form that was accepted, so 1000 float32 values
// count as 4000 bytes, while a recipe upload counts its raw packed bytes.
UploadResult upload_native_weights(native::RuntimeDecoder& decoder, const HostWeights& values) {
  if (const auto* packed_ptr = std::get_if<SharedPackedWeights>(&values)) {
    if (!*packed_ptr) throw core::TypeError("weights must be a buffer or PackedWeights, not None");
    const PackedWeights& packed = **packed_ptr;
    if (decoder.has_load_gpu_recipe()) {
      // Only ValueError and RuntimeError from the recipe path lead to the float32 upload. Other
      // exception types leave this function, and the caller decides whether to move to another
      // device.
      try {
        const std::int64_t loaded = decoder.load_gpu_recipe(packed.raw_bytes(), packed.recipe);
        return {loaded, true, static_cast<std::int64_t>(packed.raw_bytes().size())};
      } catch (const core::ValueError&) {
        // The decoder refuses this recipe: upload the float32 form instead.
      } catch (const core::RuntimeError&) {
      }
    }
    const std::vector<float> flat = packed.decode();
    return {decoder.load_weights(flat), false,
            static_cast<std::int64_t>(flat.size() * sizeof(float))};
  }
  const auto& flat = std::get<FloatWeights>(values);
  if (!flat) throw core::TypeError("weights must be a buffer or PackedWeights, not None");
  return {decoder.load_weights(*flat), false,
          static_cast<std::int64_t>(flat->size() * sizeof(float))};
}

}  // namespace detail

core::Json list_wgpu_adapters() {
  const native::Runtime* runtime = native::native_runtime();
  if (runtime == nullptr) return core::Json::array();
  const std::optional<std::string> text = runtime->wgpu_adapters_json();
  if (!text) return core::Json::array();
  return core::json_loads(*text);
}

namespace {

// Index and name are set independently, and each getter takes the lock on its own. Two getter
// calls in a row can therefore see values from before and after another thread's change.
struct AdapterChoice {
  std::mutex lock;
  std::optional<std::int64_t> index;
  std::optional<std::string> name;
};

AdapterChoice& adapter_choice() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe, so the lock exists before anyone can take it.
  static AdapterChoice choice;
  return choice;
}

}  // namespace

std::optional<std::int64_t> get_wgpu_adapter_index() {
  AdapterChoice& choice = adapter_choice();
  std::lock_guard guard(choice.lock);
  return choice.index;
}

void set_wgpu_adapter_index(std::int64_t index) {
  if (index < 0) throw core::ValueError("index must be >= 0");
  AdapterChoice& choice = adapter_choice();
  std::lock_guard guard(choice.lock);
  choice.index = index;
}

std::optional<std::string> get_wgpu_adapter() {
  AdapterChoice& choice = adapter_choice();
  std::lock_guard guard(choice.lock);
  return choice.name;
}

void set_wgpu_adapter(std::optional<std::string> name) {
  AdapterChoice& choice = adapter_choice();
  std::lock_guard guard(choice.lock);
  choice.name = std::move(name);
}

void detail::reset_wgpu_adapter_choice() {
  AdapterChoice& choice = adapter_choice();
  std::lock_guard guard(choice.lock);
  choice.index.reset();
  choice.name.reset();
}

// ---- NativeWgpuDecoderPool ------------------------------------------------

NativeWgpuDecoderPool::NativeWgpuDecoderPool(std::int64_t max_slots) : max_slots_(max_slots) {
  if (max_slots <= 0) throw core::ValueError("max_slots must be positive");
  // The returned reference is dropped; the call is made for its exception, so a pool cannot be
  // built without a runtime.
  bound_runtime(kPoolNeedsRuntime);
}

NativeWgpuDecoderPool::~NativeWgpuDecoderPool() = default;

std::int64_t NativeWgpuDecoderPool::new_owner() {
  std::lock_guard guard(lock_);
  return ++next_owner_;
}

// The clock is a counter, not a time. Each touch gives a larger value than the last, so touched
// slots never tie; a slot never touched stays at 0 and sorts as the oldest.
void NativeWgpuDecoderPool::touch(Slot& slot) { slot.last_used = ++clock_; }

// Finds the slot already holding this owner's weights, or prepares one: grow the pool while below
// max_slots_, otherwise take over the least recently used slot, then upload. The returned
// reference is good only while the caller keeps holding the lock, since another thread could then
// rebind the slot or clear the pool.
NativeWgpuDecoderPool::Slot& NativeWgpuDecoderPool::acquire_slot(const OwnerKey& owner_key,
                                                                 const std::string& config_json,
                                                                 const WeightSource& weights) {
  for (auto& slot : slots_) {
    // The key includes the weight generation, so a reader that has reloaded does not match its
    // older weights. An empty owner_key equals no key, which keeps free slots and failed uploads
    // from counting as hits.
    if (slot->owner_key == owner_key && slot->config_json == config_json) {
      ++hits_;
      touch(*slot);
      return *slot;
    }
  }

  Slot* chosen = nullptr;
  if (static_cast<std::int64_t>(slots_.size()) < max_slots_) {
    auto decoder = bound_runtime(kPoolNeedsRuntime).create_decoder("wgpu", config_json);
    // The slot joins the list only after its decoder exists, so a failed construction leaves the
    // pool as it was.
    auto slot = std::make_unique<Slot>();
    slot->config_json = config_json;
    slot->decoder = std::move(decoder);
    slots_.push_back(std::move(slot));
    ++decoder_rebuilds_;
    chosen = slots_.back().get();
  } else {
    // Least recently used; list order breaks ties among never-touched slots.
    for (auto& slot : slots_) {
      // The strict comparison keeps the earlier slot on a tie. With last_used values 7, 3 and 5
      // the second slot is chosen.
      if (chosen == nullptr || slot->last_used < chosen->last_used) chosen = slot.get();
    }
    if (chosen->owner_key) ++evictions_;
    // A slot whose configuration text matches keeps its decoder and only gets new weights, which
    // saves a rebuild when many readers share one model shape.
    if (chosen->config_json != config_json) {
      // Build first: a failed construction leaves the victim resident.
      auto decoder = bound_runtime(kPoolNeedsRuntime).create_decoder("wgpu", config_json);
      chosen->decoder = std::move(decoder);
      chosen->config_json = config_json;
      ++decoder_rebuilds_;
    }
  }

  // The slot is disowned before the weights are fetched and uploaded. If either step throws, the
  // old owner cannot hit a slot whose contents may be partly replaced, and its next call uploads
  // again. The new key is set only once the upload has succeeded.
  chosen->owner_key.reset();
  const HostWeights values = materialise(weights);
  const detail::UploadResult upload = detail::upload_native_weights(*chosen->decoder, values);
  if (upload.quantized) ++quantized_uploads_;
  // Counts packed weights that had to go up as float32, whether the decoder has no recipe path or
  // refused this recipe.
  if (is_packed(values) && !upload.quantized) ++quantized_fallbacks_;
  uploaded_bytes_ += upload.upload_bytes;
  chosen->owner_key = owner_key;
  chosen->weight_count = upload.loaded;
  chosen->weight_bytes = detail::float32_footprint(values);
  ++uploads_;
  touch(*chosen);
  return *chosen;
}

core::Json NativeWgpuDecoderPool::prepare(const OwnerKey& owner_key,
                                          const std::string& config_json,
                                          const WeightSource& weights) {
  std::lock_guard guard(lock_);
  Slot& slot = acquire_slot(owner_key, config_json, weights);
  core::Json record = core::Json::object();
  record["loaded"] = slot.weight_count;
  record["adapter_name"] = slot.decoder->adapter_name().value_or("WGPU");
  record["weight_buffer_count"] = slot.decoder->weight_buffer_count().value_or(0);
  return record;
}

std::vector<float> NativeWgpuDecoderPool::forward(const OwnerKey& owner_key,
                                                  const std::string& config_json,
                                                  const WeightSource& weights,
                                                  std::span<const float> coords) {
  std::lock_guard guard(lock_);
  Slot& slot = acquire_slot(owner_key, config_json, weights);
  return slot.decoder->forward(coords);
}

std::vector<float> NativeWgpuDecoderPool::forward_window(
    const OwnerKey& owner_key, const std::string& config_json, const WeightSource& weights,
    std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
    std::int64_t n, double t_val) {
  check_window_arguments(width, n, div_w, div_h, t_val);
  std::lock_guard guard(lock_);
  Slot& slot = acquire_slot(owner_key, config_json, weights);
  return slot.decoder->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
}

core::Json NativeWgpuDecoderPool::owner_info(const OwnerKey& owner_key) {
  std::lock_guard guard(lock_);
  core::Json info = core::Json::object();
  for (const auto& slot : slots_) {
    // The whole key must match, so an owner whose slot holds an earlier generation is reported as
    // not resident.
    if (slot->owner_key != owner_key) continue;
    const native::RuntimeDecoder& decoder = *slot->decoder;
    info["resident"] = true;
    info["adapter_name"] = decoder.adapter_name().value_or("WGPU");
    info["weight_buffer_count"] = decoder.weight_buffer_count().value_or(0);
    info["cache_allocation_count"] = decoder.cache_allocation_count().value_or(0);
    info["cooperative_decode_enabled"] = decoder.cooperative_decode_enabled().value_or(false);
    info["fused_decode_enabled"] = decoder.fused_decode_enabled().value_or(false);
    info["fused_decode_min_batch"] = decoder.fused_decode_min_batch().value_or(0);
    return info;
  }
  info["resident"] = false;
  return info;
}

core::Json NativeWgpuDecoderPool::cache_info() {
  std::lock_guard guard(lock_);
  std::int64_t resident = 0;
  for (const auto& slot : slots_) resident += slot->weight_bytes;
  core::Json info = core::Json::object();
  info["slots"] = static_cast<std::int64_t>(slots_.size());
  info["max_slots"] = max_slots_;
  info["hits"] = hits_;
  info["uploads"] = uploads_;
  info["quantized_uploads"] = quantized_uploads_;
  info["quantized_fallbacks"] = quantized_fallbacks_;
  info["uploaded_bytes"] = uploaded_bytes_;
  info["evictions"] = evictions_;
  info["decoder_rebuilds"] = decoder_rebuilds_;
  info["resident_weight_bytes"] = resident;
  return info;
}

std::int64_t NativeWgpuDecoderPool::clear() {
  std::lock_guard guard(lock_);
  const auto count = static_cast<std::int64_t>(slots_.size());
  // Destroys the decoders along with their slots. Pooled readers stay usable: their next dispatch
  // misses and uploads again from kept weights or the reload callback.
  slots_.clear();
  return count;
}

// ---- RuntimeEval ------------------------------------------------------------

RuntimeEval::RuntimeEval(const core::Json& model_config, std::string_view device,
                         std::shared_ptr<NativeWgpuDecoderPool> decoder_pool) {
  validate_native_config(model_config);
  if (device != "cpu" && device != "wgpu" && device != "cuda") {
    throw core::ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
  }
  if (!native::HAS_NATIVE()) {
    throw core::RuntimeError(
        "native backends require a zorvkit build that includes the built-in native runtime "
        "extension zorvkit._native");
  }
  // The pool compares this text to decide whether a decoder can be reused, so readers with the
  // same configuration must serialise it the same way.
  config_json_ = core::json_dumps(model_config, {.indent = -1, .ensure_ascii = true});
  requested_device_ = std::string(device);
  decoder_pool_ = std::move(decoder_pool);
  // Tests the member because the parameter has just been moved from.
  if (decoder_pool_ && device != "wgpu") {
    throw core::ValueError("decoder_pool is only valid for device='wgpu'");
  }

  if (device == "cpu") {
    set_decoder(create_decoder("cpu"), Device::kCpu);
  } else if (device == "cuda") {
    set_decoder(create_decoder("cuda"), Device::kCuda);
  } else if (decoder_pool_) {
    // The probe is destroyed at the end of this branch and decoder_ stays null. Methods must
    // therefore test uses_shared_wgpu_pool() before they touch decoder_.
    const auto probe = create_decoder("cpu");
    device_ = Device::kWgpu;
    last_device_.store(Device::kWgpu);
    out_dim_ = probe->output_dim();
    decoder_in_dim_ = probe->decoder_in_dim();
    adapter_name_ = "Shared WGPU decoder pool";
    pool_owner_ = decoder_pool_->new_owner();
  } else {
    try {
      set_decoder(create_decoder("wgpu"), Device::kWgpu);
    } catch (const std::exception& e) {
      fallback_reason_ = e.what();
      // This call is outside the try block, so if the CPU decoder cannot be created either,
      // construction fails with that second error.
      set_decoder(create_decoder("cpu"), Device::kCpu);
    }
  }
}

RuntimeEval::~RuntimeEval() = default;

std::unique_ptr<native::RuntimeDecoder> RuntimeEval::create_decoder(std::string_view device) const {
  return bound_runtime("the native runtime is not available").create_decoder(device, config_json_);
}

// Installs a decoder and the facts derived from it. The values are read before any member changes,
// so a query that throws leaves the previous decoder in place. The new decoder has no weights from
// this reader yet; callers that replace one in use must upload afterwards.
void RuntimeEval::set_decoder(std::unique_ptr<native::RuntimeDecoder> decoder, Device device) {
  const std::int64_t out_dim = decoder->output_dim();
  const std::int64_t in_dim = decoder->decoder_in_dim();
  std::string adapter = decoder->adapter_name().value_or("CPU");
  decoder_ = std::move(decoder);
  device_ = device;
  last_device_.store(device);
  out_dim_ = out_dim;
  decoder_in_dim_ = in_dim;
  adapter_name_ = std::move(adapter);
}

std::string RuntimeEval::device() const { return device_name(static_cast<int>(device_)); }

std::string RuntimeEval::last_device() const {
  return device_name(static_cast<int>(last_device_.load()));
}

// The pool pointer stays set after a fallback, so the device test is what sends a reader that
// moved to the CPU down the decoder_ path.
bool RuntimeEval::uses_shared_wgpu_pool() const noexcept {
  return decoder_pool_ != nullptr && device_ == Device::kWgpu;
}

std::int64_t RuntimeEval::load_weights(std::span<const float> flat, const LoadOptions& options) {
  LoadOptions own = options;
  own.copy_fallback = false;  // the new buffer is already the reader's own
  auto copy = std::make_shared<const std::vector<float>>(flat.begin(), flat.end());
  return load_weights(HostWeights(std::move(copy)), own);
}

std::int64_t RuntimeEval::load_weights(std::span<const double> flat, const LoadOptions& options) {
  LoadOptions own = options;
  // The conversion has already made a private buffer, so a second copy would be wasted.
  own.copy_fallback = false;
  return load_weights(HostWeights(to_float_buffer(flat)), own);
}

// Null weights are refused before anything changes. A pooled reader then publishes its weights
// under a new key and asks the pool to make them resident; other readers upload to their own
// decoder. Both paths move to the CPU on a WGPU failure, and a failure there reaches the caller.
std::int64_t RuntimeEval::load_weights(const HostWeights& weights, const LoadOptions& options) {
  const bool is_null = std::visit([](const auto& ptr) { return ptr == nullptr; }, weights);
  if (is_null) throw core::TypeError("flat must be a weight buffer or PackedWeights, not None");

  HostWeights kept = weights;
  if (options.copy_fallback) {
    if (const auto* flat = std::get_if<FloatWeights>(&weights)) {
      kept = std::make_shared<const std::vector<float>>(**flat);
    }
  }

  if (uses_shared_wgpu_pool()) {
    weights_ = kept;
    // The new generation changes the owner key, for example from (3, 1) to (3, 2). A slot still
    // holding the old weights stops matching and stays until it is evicted or cleared.
    ++pool_generation_;
    try {
      const core::Json record = decoder_pool_->prepare(pool_owner_key(), config_json_, *weights_);
      adapter_name_ = record.at("adapter_name").get<std::string>();
      if (options.reload_callback) {
        weight_loader_ = options.reload_callback;
        // The host weights are dropped only after prepare has succeeded, because the CPU path
        // below does not use the callback and a failed prepare still needs them for later calls'
        // state.
        weights_.reset();
      }
      return record.at("loaded").get<std::int64_t>();
    } catch (const std::exception& e) {
      fallback_reason_ = e.what();
    }
    set_decoder(create_decoder("cpu"), Device::kCpu);
    const detail::UploadResult upload = detail::upload_native_weights(*decoder_, kept);
    weights_.reset();
    cpu_decoder_ = decoder_.get();
    return upload.loaded;
  }

  detail::UploadResult upload;
  try {
    upload = detail::upload_native_weights(*decoder_, weights);
  } catch (const std::exception& e) {
    // Only a reader asked for WGPU and still on it may fall back. One already on the CPU, or
    // created for "cpu" or "cuda", passes the original error on.
    if (requested_device_ != "wgpu" || device_ != Device::kWgpu) throw;
    fallback_reason_ = e.what();
    set_decoder(create_decoder("cpu"), Device::kCpu);
    upload = detail::upload_native_weights(*decoder_, weights);
  }
  if (requested_device_ == "wgpu") {
    // Kept so that retry_on_cpu can upload them again if a later evaluation fails.
    weights_ = kept;
    cpu_decoder_ = device_ == Device::kCpu ? decoder_.get() : nullptr;
  }
  return upload.loaded;
}

native::RuntimeDecoder& RuntimeEval::decoder_for_query(std::int64_t /*query_count*/) {
  last_device_.store(device_);
  return *decoder_;
}

HostWeights RuntimeEval::pool_weights() const {
  if (weights_) return *weights_;
  if (weight_loader_) return weight_loader_();
  throw core::RuntimeError(kWeightsUnavailable);
}

WeightProvider RuntimeEval::pool_weight_provider() const {
  // The lambda holds a bare pointer to this reader. That is enough because the pool uses the
  // provider only during the call it is passed to and does not store it.
  return [this] { return pool_weights(); };
}

// Needs a source of weights as well as a WGPU device, since the new CPU decoder starts without
// any. pool_weights() must be read before both sources are dropped. After the move device_ is
// kCpu, so another failure is rethrown here and the switch happens at most once.
void RuntimeEval::retry_on_cpu(std::exception_ptr error, const std::string& message) {
  if (requested_device_ != "wgpu" || device_ != Device::kWgpu ||
      (!weights_ && !weight_loader_)) {
    std::rethrow_exception(error);
  }
  fallback_reason_ = message;
  set_decoder(create_decoder("cpu"), Device::kCpu);
  detail::upload_native_weights(*decoder_, pool_weights());
  weights_.reset();
  weight_loader_ = nullptr;
  cpu_decoder_ = decoder_.get();
}

std::vector<float> RuntimeEval::forward_impl(std::span<const float> coords) {
  if (uses_shared_wgpu_pool()) {
    try {
      last_device_.store(Device::kWgpu);
      return decoder_pool_->forward(pool_owner_key(), config_json_, pool_weight_provider(),
                                    coords);
    } catch (const std::exception& e) {
      // The pool's lock has been released by the time this handler runs, so the CPU upload does
      // not hold up other pooled readers. If the error is not rethrown, the query is repeated
      // below, outside the try block, and a second failure goes to the caller.
      retry_on_cpu(std::current_exception(), e.what());
    }
    return decoder_->forward(coords);
  }
  const std::int64_t rows = static_cast<std::int64_t>(coords.size() / 3);
  try {
    return decoder_for_query(rows).forward(coords);
  } catch (const std::exception& e) {
    retry_on_cpu(std::current_exception(), e.what());
  }
  return decoder_->forward(coords);
}

std::vector<float> RuntimeEval::forward(std::span<const float> coords) {
  return forward_impl(coords);
}

std::vector<float> RuntimeEval::forward(std::span<const double> coords) {
  const auto converted = to_float_buffer(coords);
  return forward_impl(*converted);
}

std::vector<float> RuntimeEval::forward_window(std::int64_t off_c, std::int64_t off_r,
                                               double div_w, double div_h, std::int64_t width,
                                               std::int64_t n, double t_val) {
  // Done outside the try blocks, so a bad argument reaches the caller and does not trigger the
  // move to the CPU.
  check_window_arguments(width, n, div_w, div_h, t_val);
  if (uses_shared_wgpu_pool()) {
    try {
      last_device_.store(Device::kWgpu);
      return decoder_pool_->forward_window(pool_owner_key(), config_json_,
                                           pool_weight_provider(), off_c, off_r, div_w, div_h,
                                           width, n, t_val);
    } catch (const std::exception& e) {
      retry_on_cpu(std::current_exception(), e.what());
    }
    return decoder_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
  }
  try {
    return decoder_for_query(n).forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
  } catch (const std::exception& e) {
    retry_on_cpu(std::current_exception(), e.what());
  }
  return decoder_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
}

std::vector<float> RuntimeEval::forward_area(std::span<const float> coords,
                                             std::span<const std::uint32_t> layout,
                                             std::span<const float> areas,
                                             std::span<const float> corrections) {
  if (uses_shared_wgpu_pool()) {
    // Takes the pool's lock directly because acquire_slot expects its caller to hold it, and keeps
    // it through the dispatch so that no other reader can rebind the slot meanwhile.
    std::lock_guard guard(decoder_pool_->lock_);
    auto& slot = decoder_pool_->acquire_slot(pool_owner_key(), config_json_,
                                             pool_weight_provider());
    return slot.decoder->forward_area(coords, layout, areas, corrections);
  }
  if (device_ != Device::kWgpu) {
    throw core::NativeCapabilityError("GPU area reduction is unavailable");
  }
  return decoder_->forward_area(coords, layout, areas, corrections);
}

std::int64_t RuntimeEval::area_query_limit() {
  if (uses_shared_wgpu_pool()) {
    std::lock_guard guard(decoder_pool_->lock_);
    // Asking for the limit can upload weights and evict another reader's slot, so it is not a
    // cheap status query on a pooled reader.
    auto& slot = decoder_pool_->acquire_slot(pool_owner_key(), config_json_,
                                             pool_weight_provider());
    return slot.decoder->area_query_limit().value_or(0);
  }
  if (device_ != Device::kWgpu) return 0;
  return decoder_->area_query_limit().value_or(0);
}

core::Json RuntimeEval::pool_info() {
  if (!uses_shared_wgpu_pool()) return core::Json::object();
  return decoder_pool_->owner_info(pool_owner_key());
}

namespace {

// Supplies the default when the key is absent, as it is for a model that is not resident, where
// owner_info returns only "resident".
template <typename T>
T info_value(const core::Json& info, const char* key, T fallback) {
  const auto it = info.find(key);
  return it == info.end() ? fallback : it->get<T>();
}

}  // namespace

std::int64_t RuntimeEval::cache_allocation_count() {
  if (uses_shared_wgpu_pool()) {
    return info_value<std::int64_t>(pool_info(), "cache_allocation_count", 0);
  }
  return decoder_->cache_allocation_count().value_or(0);
}

std::int64_t RuntimeEval::weight_buffer_count() {
  if (uses_shared_wgpu_pool()) {
    return info_value<std::int64_t>(pool_info(), "weight_buffer_count", 0);
  }
  return decoder_->weight_buffer_count().value_or(0);
}

bool RuntimeEval::cooperative_decode_enabled() {
  if (uses_shared_wgpu_pool()) {
    return info_value<bool>(pool_info(), "cooperative_decode_enabled", false);
  }
  return decoder_->cooperative_decode_enabled().value_or(false);
}

bool RuntimeEval::fused_decode_enabled() {
  if (uses_shared_wgpu_pool()) return info_value<bool>(pool_info(), "fused_decode_enabled", false);
  return decoder_->fused_decode_enabled().value_or(false);
}

std::int64_t RuntimeEval::fused_decode_min_batch() {
  if (uses_shared_wgpu_pool()) {
    return info_value<std::int64_t>(pool_info(), "fused_decode_min_batch", 0);
  }
  return decoder_->fused_decode_min_batch().value_or(0);
}

}  // namespace zorvkit::reader
