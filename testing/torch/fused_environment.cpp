#include "testing/torch/fused_environment.hpp"

#include <c10/util/Exception.h>

#include <new>

namespace zorvkit::testing {
namespace {

// With a false condition the macro always throws. The throw after it is never reached, but it
// keeps control from running off the end, which a [[noreturn]] function must not do.
[[noreturn]] void throw_device_oom(const std::string& what) {
  TORCH_CHECK_WITH(OutOfMemoryError, false, "CUDA out of memory (injected: ", what, ")");
  throw std::logic_error("unreachable");
}

// A fused network that counts its forwards and fails the chosen one.
class CountingNetwork : public models::TcnnModule {
 public:
  // Registering the inner module makes its parameters visible through this wrapper to the module
  // that owns it.
  CountingNetwork(std::shared_ptr<models::TcnnModule> inner, std::shared_ptr<CpuEnvironmentLog> log,
                  std::optional<std::int64_t> fail_at)
      : inner_(register_module("inner", std::move(inner))), log_(std::move(log)), fail_at_(fail_at) {}
  std::int64_t n_output_dims() const override { return inner_->n_output_dims(); }
  torch::Tensor params() override { return inner_->params(); }
  torch::Tensor forward(const torch::Tensor& x) override {
    // The counter lives in the shared log, so numbering runs on across all networks of the
    // environment. It rises before the check, so a failed forward counts too: with fail_at 2, the
    // second call throws and a retry is number 3, which passes.
    const std::int64_t n = ++log_->forwards;
    if (fail_at_ && n == *fail_at_) throw_device_oom("forward " + std::to_string(n));
    return inner_->forward(x);
  }

 private:
  std::shared_ptr<models::TcnnModule> inner_;
  std::shared_ptr<CpuEnvironmentLog> log_;
  std::optional<std::int64_t> fail_at_;
};

class CountingBindings : public models::TcnnBindings {
 public:
  CountingBindings(std::shared_ptr<TcnnStandIn> inner, std::shared_ptr<CpuEnvironmentLog> log,
                   std::optional<std::int64_t> fail_at)
      : inner_(std::move(inner)), log_(std::move(log)), fail_at_(fail_at) {}
  std::shared_ptr<models::TcnnModule> Encoding(std::int64_t n_input_dims,
                                               const core::Json& config) const override {
    // Encodings are returned unwrapped, so their forwards are neither counted nor made to fail.
    return inner_->Encoding(n_input_dims, config);
  }
  std::shared_ptr<models::TcnnModule> Network(std::int64_t n_input_dims, std::int64_t n_output_dims,
                                              const core::Json& config) const override {
    return std::make_shared<CountingNetwork>(inner_->Network(n_input_dims, n_output_dims, config), log_,
                                             fail_at_);
  }

 private:
  std::shared_ptr<TcnnStandIn> inner_;
  std::shared_ptr<CpuEnvironmentLog> log_;
  std::optional<std::int64_t> fail_at_;
};

}  // namespace

CpuBackendEnvironment cpu_backend_environment(const CpuEnvironmentOptions& options) {
  CpuBackendEnvironment out;
  out.bindings = std::make_shared<TcnnStandIn>();
  out.log = std::make_shared<CpuEnvironmentLog>();
  auto bindings = std::make_shared<CountingBindings>(out.bindings, out.log, options.oom_on_forward);

  auto env = std::make_shared<fused_backend::BackendEnvironment>();
  // The closures copy the option values, because the options object may be a temporary that is
  // gone when they run.
  env->has_tinycudann = [v = options.has_tinycudann] { return v; };
  env->cuda_available = [v = options.cuda_available] { return v; };
  env->device = torch::Device(torch::kCPU);
  env->memory_info = [free = options.free_bytes, total = options.total_bytes] {
    return fused_backend::DeviceMemory{free, total};
  };
  env->release_cached_memory = [log = out.log] { ++log->releases; };
  env->mixed_precision_region = false;
  // Every model built here shares the same bindings, so the call log and the forward count add up
  // over all models of this environment.
  env->make_network = [bindings](const models::HashFieldParams& params) {
    return std::make_shared<models::HashField>(params, bindings);
  };
  // The hook stays unset unless an allocation failure is asked for. Unlike the forward failure,
  // which strikes once, it throws each time the exact name comes up; if both options hold the same
  // name, the device error wins.
  if (options.oom_on_allocation || options.bad_alloc_on_allocation) {
    env->allocation_hook = [oom = options.oom_on_allocation, host = options.bad_alloc_on_allocation](
                               const std::string& name, std::int64_t) {
      if (oom && name == *oom) throw_device_oom(name);
      if (host && name == *host) throw std::bad_alloc();
    };
  }
  out.env = std::move(env);
  return out;
}

ScopedBackendEnvironment::ScopedBackendEnvironment(
    std::shared_ptr<const fused_backend::BackendEnvironment> env)
    : previous_(fused_backend::set_backend_environment(std::move(env))) {}

// Puts back what the constructor displaced. Nested scopes must therefore end in reverse order of
// their creation, as local variables do.
ScopedBackendEnvironment::~ScopedBackendEnvironment() {
  fused_backend::set_backend_environment(std::move(previous_));
}

}  // namespace zorvkit::testing
