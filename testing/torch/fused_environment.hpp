// The CUDA backend's environment for tests: tensors on the CPU, the network
// built on the tiny-cuda-nn stand-in, memory figures and failures chosen by
// the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "testing/torch/tcnn_stand_in.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/fused_backend.hpp"

namespace zorvkit::testing {

struct CpuEnvironmentOptions {
  bool has_tinycudann = true;
  bool cuda_available = true;
  // What memory_info() reports.
  std::int64_t free_bytes = std::int64_t{1} << 30;
  std::int64_t total_bytes = std::int64_t{2} << 30;
  // Failure injection. The n-th forward (1-based, counted over every fused
  // network module the environment built) throws c10::OutOfMemoryError.
  std::optional<std::int64_t> oom_on_forward;
  // The allocation hook throws c10::OutOfMemoryError for this name, and
  // std::bad_alloc for the other (host allocations).
  std::optional<std::string> oom_on_allocation;
  std::optional<std::string> bad_alloc_on_allocation;
};

// What a CPU environment records while it is used.
struct CpuEnvironmentLog {
  std::atomic<std::int64_t> releases{0};  // release_cached_memory calls
  std::atomic<std::int64_t> forwards{0};  // fused network forwards
};

struct CpuBackendEnvironment {
  std::shared_ptr<const fused_backend::BackendEnvironment> env;
  std::shared_ptr<TcnnStandIn> bindings;  // its call log shows what was built
  std::shared_ptr<CpuEnvironmentLog> log;
};

CpuBackendEnvironment cpu_backend_environment(const CpuEnvironmentOptions& options = {});

// Installs an environment for its lifetime and puts the previous one back.
class ScopedBackendEnvironment {
 public:
  explicit ScopedBackendEnvironment(std::shared_ptr<const fused_backend::BackendEnvironment> env);
  explicit ScopedBackendEnvironment(const CpuBackendEnvironment& cpu)
      : ScopedBackendEnvironment(cpu.env) {}
  ~ScopedBackendEnvironment();
  ScopedBackendEnvironment(const ScopedBackendEnvironment&) = delete;
  ScopedBackendEnvironment& operator=(const ScopedBackendEnvironment&) = delete;

 private:
  std::shared_ptr<const fused_backend::BackendEnvironment> previous_;
};

// Empties make_compressor's CUDA slot for its lifetime.
class UnregisteredBackend {
 public:
  UnregisteredBackend() : saved_(encoder::set_cuda_backend_factory({})) {}
  ~UnregisteredBackend() { encoder::set_cuda_backend_factory(std::move(saved_)); }
  UnregisteredBackend(const UnregisteredBackend&) = delete;
  UnregisteredBackend& operator=(const UnregisteredBackend&) = delete;

 private:
  encoder::CudaBackendFactory saved_;
};

}  // namespace zorvkit::testing
