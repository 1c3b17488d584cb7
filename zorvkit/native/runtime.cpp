/*
 * Supplies the built-in CPU runtime, the throwing defaults of the optional operations, and the
 * process-wide pointer through which callers find a runtime. A caller takes the pointer from
 * native_runtime(), tests it for null, and asks that runtime to create a trainer or decoder by
 * device name. The pointer starts at the built-in object and changes only through
 * ScopedRuntimeBinding.
 */
#include "zorvkit/native/runtime.hpp"

#include <atomic>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/native/fit_runtime.hpp"
#include "zorvkit/native/runtime_eval.hpp"

namespace zorvkit::native {
namespace {

[[noreturn]] void not_offered(const char* what) {
  throw core::NotImplementedError(std::string(what) + " is not offered by this runtime class");
}

// The device classes this build cannot provide. Creating one fails with a
// message naming the missing support, which the adapters record as the
// reason of their CPU fallback.
[[noreturn]] void no_device(const char* cls, const char* device) {
  throw core::RuntimeError(std::string(cls) + " is unavailable: this build of zorvkit has no " +
                           device + " device support (only the CPU runtime is built in)");
}

bool known_device(std::string_view device) {
  return device == "cpu" || device == "wgpu" || device == "cuda";
}

// Holds no state, so one shared const object can serve concurrent callers. The class queries do
// not promise that creation succeeds: "wgpu" answers true and then fails with RuntimeError, while
// an unlisted name answers false and fails with KeyError.
class BuiltinRuntime final : public Runtime {
 public:
  bool has_trainer_class(std::string_view device) const override { return known_device(device); }
  bool has_decoder_class(std::string_view device) const override { return known_device(device); }

  std::unique_ptr<RuntimeTrainer> create_trainer(std::string_view device,
                                                 const std::string& config_json) const override {
    if (device == "cpu") return std::make_unique<FitRuntime>(config_json);
    // no_device never returns, so the KeyError below is reached only by names that known_device
    // rejects.
    if (device == "wgpu") no_device("NativeWgpuTrainer", "WGPU");
    if (device == "cuda") no_device("NativeCudaTrainer", "CUDA");
    throw core::KeyError(core::quote(std::string(device)));
  }
  std::unique_ptr<RuntimeDecoder> create_decoder(std::string_view device,
                                                 const std::string& config_json) const override {
    if (device == "cpu") return std::make_unique<RuntimeEval>(config_json);
    if (device == "wgpu") no_device("NativeWgpuDecoder", "WGPU");
    if (device == "cuda") no_device("NativeCudaDecoder", "CUDA");
    throw core::KeyError(core::quote(std::string(device)));
  }
};

std::atomic<const Runtime*>& binding() {
  // Initialised on first use, so the binding is valid even when a static initialiser elsewhere
  // asks for it; the language makes that first initialisation thread-safe.
  static std::atomic<const Runtime*> bound{&builtin_runtime()};
  return bound;
}

}  // namespace

// This and the definitions below run when a subclass does not override the operation. A subclass
// that implements one must also override its has_ query where there is one, which otherwise keeps
// answering false.
std::int64_t RuntimeDecoder::load_gpu_recipe(std::span<const std::uint8_t>,
                                             std::span<const std::uint32_t>) {
  not_offered("load_gpu_recipe");
}
std::vector<float> RuntimeDecoder::forward_area(std::span<const float>,
                                                std::span<const std::uint32_t>,
                                                std::span<const float>,
                                                std::span<const float>) const {
  not_offered("forward_area");
}
std::vector<float> RuntimeTrainer::forward(std::span<const float>) const {
  not_offered("forward");
}
std::optional<double> RuntimeTrainer::train_step_streaming(std::span<const float>,
                                                           std::span<const float>, double, bool) {
  not_offered("train_step_streaming");
}
std::optional<double> RuntimeTrainer::train_step_streaming_f16(std::span<const float>,
                                                               std::span<const std::uint32_t>,
                                                               double, bool) {
  not_offered("train_step_streaming_f16");
}
std::int64_t RuntimeTrainer::set_loss_weights(std::span<const float>) {
  not_offered("set_loss_weights");
}
void RuntimeTrainer::clear_training_pools() { not_offered("clear_training_pools"); }
std::unique_ptr<NativeBatchGather> Runtime::create_native_batch_gather(std::int64_t) const {
  not_offered("NativeBatchGather");
}
ResidualFilterResult Runtime::native_residual_filter_1x1(std::span<const std::int64_t>,
                                                         std::span<const float>,
                                                         std::span<const float>) const {
  not_offered("native_residual_filter_1x1");
}

const Runtime& builtin_runtime() {
  static const BuiltinRuntime runtime;
  return runtime;
}

// Acquire pairs with the release side of the binding changes below, so a thread that sees a new
// pointer also sees the object built before it was bound.
const Runtime* native_runtime() noexcept { return binding().load(std::memory_order_acquire); }

// Loads the binding afresh, so code that goes on to use the runtime should fetch the pointer once
// and test that.
bool HAS_NATIVE() noexcept { return native_runtime() != nullptr; }

ScopedRuntimeBinding::ScopedRuntimeBinding(const Runtime* runtime) noexcept
    : previous_(binding().exchange(runtime, std::memory_order_acq_rel)) {}

// Restores whatever was bound before, null included, so nested scopes must end in reverse order.
// If an outer scope ended first, the inner destructor would bind the outer scope's runtime again.
ScopedRuntimeBinding::~ScopedRuntimeBinding() {
  binding().store(previous_, std::memory_order_release);
}

}  // namespace zorvkit::native
