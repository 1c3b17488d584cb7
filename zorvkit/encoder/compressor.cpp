#include "zorvkit/encoder/compressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/model_head.hpp"
#include "zorvkit/encoder/workload_cap_internal.hpp"

namespace zorvkit::encoder {

namespace {

// Several OpenMP runtimes may end up in one process through the optional
// tensor and geospatial libraries; the Intel runtime aborts on the second
// one unless this is set. Set once when the toolkit's compressor is linked
// in, before main() and so before any worker thread exists.
[[maybe_unused]] const bool kDuplicateOpenMpAllowed = [] {
  ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", 1);
  return true;
}();

constexpr const char* kTrainModeError =
    "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda";
constexpr const char* kCudaBackendMissing =
    "train_mode 'tcnn_cuda' requires a separately built CUDA encoder environment (CUDA tensor "
    "library and tiny-cuda-nn bindings); this build has none.";
constexpr const char* kTrainTypeError =
    "Native training requires train_dtype='float16' or 'float32'.";

// The automatic WGPU cap is a multiple of this many queries; the workload
// cap a multiple of 1024.
constexpr std::int64_t kWgpuCapMultiple = 4096;
constexpr std::int64_t kWorkloadCapMultiple = 1024;
// Cap of a WGPU trainer that reports no storage limit.
constexpr std::int64_t kPortableWgpuCap = 8192;
// 2048 float32 activations per query when the trainer reports no figure.
constexpr std::int64_t kDefaultScratchBytesPerQuery = 8192;
// Devices with at least 1 GiB storage buffers take the larger ceiling.
constexpr std::int64_t kLargeStorageBytes = std::int64_t{1} << 30;
constexpr std::int64_t kLargeStorageBatchMax = 262144;
constexpr std::int64_t kSmallStorageBatchMax = 192512;
constexpr unsigned kMaxDefaultPrepThreads = 4;

struct CudaBackendSlot {
  std::mutex lock;
  CudaBackendFactory factory;
};

CudaBackendSlot& cuda_backend_slot() {
  static CudaBackendSlot slot;
  return slot;
}

}  // namespace

TrainerLimits TrainerLimits::of(const FitRuntime& model) {
  return TrainerLimits{model.device(), model.storage_limit_bytes(),
                       model.training_scratch_bytes_per_query()};
}

CudaBackendFactory set_cuda_backend_factory(CudaBackendFactory factory) {
  auto& slot = cuda_backend_slot();
  std::lock_guard guard(slot.lock);
  std::swap(slot.factory, factory);
  return factory;
}

void require_cuda_backend() {
  auto& slot = cuda_backend_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.factory) throw core::MissingLibraryError(kCudaBackendMissing);
}

std::unique_ptr<Compressor> make_compressor(std::optional<std::string> train_dtype,
                                            std::optional<core::DateTime> global_start_date,
                                            std::optional<core::DateTime> global_end_date,
                                            std::optional<std::string> train_mode,
                                            std::ostream& out) {
  // The mode is resolved before any construction, so a bad mode prints
  // nothing and the CUDA request never reaches the native constructor.
  const std::string resolved = ZORVCompressor::resolve_train_mode(train_mode);
  if (resolved == "tcnn_cuda") {
    CudaBackendFactory factory;
    {
      auto& slot = cuda_backend_slot();
      std::lock_guard guard(slot.lock);
      factory = slot.factory;
    }
    if (!factory) throw core::MissingLibraryError(kCudaBackendMissing);
    return factory(std::move(train_dtype), std::move(global_start_date),
                   std::move(global_end_date), resolved, out);
  }
  return std::make_unique<ZORVCompressor>(std::move(train_dtype), std::move(global_start_date),
                                          std::move(global_end_date), std::move(train_mode), out);
}

std::string ZORVCompressor::resolve_train_mode(const std::optional<std::string>& train_mode) {
  if (!train_mode || train_mode->empty()) return "native_wgpu";
  std::string mode = *train_mode;
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (mode != "native_cpu" && mode != "native_wgpu" && mode != "native_cuda" &&
      mode != "tcnn_cuda") {
    throw core::ValueError(kTrainModeError);
  }
  return mode;
}

ZORVCompressor::ZORVCompressor(std::optional<std::string> train_dtype,
                               std::optional<core::DateTime> global_start_date,
                               std::optional<core::DateTime> global_end_date,
                               std::optional<std::string> train_mode, std::ostream& out)
    : out_(&out) {
  train_mode_ = resolve_train_mode(train_mode);
  if (train_mode_ == "tcnn_cuda") {
    throw core::MissingLibraryError(kCudaBackendMissing);
  }
  const auto split = train_mode_.find('_');
  train_backend_ = train_mode_.substr(0, split);
  native_device_ = train_mode_.substr(split + 1);
  device_ = "cpu";
  global_start_date_ = std::move(global_start_date);
  global_end_date_ = std::move(global_end_date);

  // "auto" follows the requested device, not the one a trainer later falls
  // back to: a WGPU request keeps half-precision targets.
  if (!train_dtype) throw core::ValueError(kTrainTypeError);
  std::string dtype = *train_dtype;
  if (dtype == "auto") dtype = native_device_ == "wgpu" ? "float16" : "float32";
  if (dtype != "float16" && dtype != "float32") throw core::ValueError(kTrainTypeError);
  train_dtype_str_ = dtype;
  use_amp_ = false;
  if (dtype == "float32") {
    out << "Using Float32 (High Precision) Mode.\n";
    dtype_np_ = core::DType::f32;
    bytes_per_pixel_ = 4;
  } else {
    out << "Using Float16 Resident Target Mode (Float32 compute).\n";
    dtype_np_ = core::DType::f16;
    bytes_per_pixel_ = 2;
  }
  out << "Training mode: " << train_mode_ << '\n';
  loader_ = make_dataset_loader(dtype_np_);
}

ZORVCompressor::~ZORVCompressor() = default;

void ZORVCompressor::build_zorv_model(const ModelOptions& o) {
  std::ostream& os = out();
  const ModelHead head = begin_model_build(os, o, meta_info);
  const core::Json& norm_mode = head.norm_mode;
  const int spatial_dims = head.spatial_dims;
  const auto& block = head.block;
  core::Json cfg = model_config_head(train_mode_, head, o);
  cfg["spatial_dims"] = spatial_dims;
  cfg["enable_deformation"] = core::truth(o.enable_deformation);
  cfg["ref_t_for_deformation"] = core::to_float(o.ref_t_for_deformation);
  cfg["disable_temporal"] = core::truth(o.disable_temporal);
  cfg["block_size"] = core::Json::array({block[0], block[1]});
  cfg["temporal_mode"] = o.temporal_mode;

  if (!equals_int(norm_mode, 3)) {
    throw core::ValueError("native training integration currently requires cords_norm_mode=3");
  }

  // The configuration is replaced before the trainer is built; a trainer
  // that cannot be built leaves the previous model in place.
  config = std::move(cfg);
  auto trainer = std::make_unique<FitRuntime>(*config, native_device_);
  model = std::move(trainer);
  model->initialize_weights(42);
  native_fallback_reason = model->fallback_reason();

  const std::string& used = model->device();
  std::string matrix;
  if (used == "cuda") {
    matrix = ", CUDA f32";
  } else {
    matrix = model->cooperative_matrix_enabled() ? ", cooperative matrix" : ", portable f32";
  }
  std::string fused;
  if (model->fused_mlp_enabled()) {
    fused = ", fused MLP >= " + std::to_string(model->fused_mlp_min_batch());
  }
  os << "Native trainer ready: native_" << used << " (" << model->adapter_name() << matrix
     << fused << ")\n";
  if (print_fallback_line_ && native_fallback_reason && !native_fallback_reason->empty()) {
    os << "Native WGPU unavailable; using CPU fallback: " << *native_fallback_reason << '\n';
  }
}

bool ZORVCompressor::fit(const FitSettings& settings, std::optional<bool> force_zero_training) {
  // Accepted for callers that may hold the CUDA backend's compressor, whose
  // fit uses it; the native loop has no such setting.
  static_cast<void>(force_zero_training);
  if (!model) {
    throw core::RuntimeError("Build the Native model before fit().");
  }
  const bool trained = fit_native(settings);
  // A loss read back every few steps can stay finite while a grid's weights
  // overflow; one scan per training keeps the residual scan, the metrics and
  // the quantization from working on them.
  if (trained) {
    const std::vector<float> weights = model->weights();
    if (!std::all_of(weights.begin(), weights.end(), [](float w) { return std::isfinite(w); })) {
      throw core::ValueError(
          "training diverged: the model's weights hold non-finite values after " +
          std::to_string(model->step()) +
          " steps; lower train.lr and train.lr_hash, or train.spatial_scale and the grids' "
          "base_resolution and per_level_scale, and run again");
    }
  }
  return trained;
}

BatchSizing ZORVCompressor::native_training_batch_size(const TrainerLimits& model,
                                                       std::int64_t requested_batch_size) {
  const std::int64_t batch_size = requested_batch_size;
  if (batch_size <= 0) {
    throw core::ValueError("batch_size must be positive");
  }
  // Only a reduction carries a reason.
  const auto result = [batch_size](std::int64_t size, std::string reason) {
    return size != batch_size ? BatchSizing{size, std::move(reason)} : BatchSizing{size, {}};
  };

  if (core::env_get("ZORVKIT_NATIVE_BATCH_CAP")) {
    const std::int64_t cap = core::env_int("ZORVKIT_NATIVE_BATCH_CAP", "");
    return result(std::min(batch_size, cap), "env cap=" + std::to_string(cap));
  }
  if (model.device != "wgpu") return {batch_size, std::nullopt};

  const std::int64_t storage = model.storage_limit_bytes.value_or(0);
  if (storage <= 0) {
    return result(std::min(batch_size, kPortableWgpuCap), "fallback portable WGPU cap");
  }
  const double fraction = core::env_float("ZORVKIT_NATIVE_BATCH_FRACTION", "0.75");
  std::int64_t scratch = model.training_scratch_bytes_per_query.value_or(0);
  if (scratch <= 0) scratch = kDefaultScratchBytesPerQuery;
  // storage * fraction < 2^63 and scratch >= 1, so the floor fits int64.
  const double fit = std::floor(static_cast<double>(storage) * fraction /
                                static_cast<double>(scratch));
  const std::int64_t estimate = std::max<std::int64_t>(1, core::to_int(core::Json(fit)));
  const std::int64_t default_max =
      storage >= kLargeStorageBytes ? kLargeStorageBatchMax : kSmallStorageBatchMax;
  const std::int64_t batch_max =
      core::env_int("ZORVKIT_NATIVE_BATCH_MAX", std::to_string(default_max));
  const std::int64_t cap = std::min(batch_max, floor_multiple(estimate, kWgpuCapMultiple));
  return result(std::min(batch_size, cap),
                "auto WGPU cap=" + std::to_string(cap) + " from storage limit " +
                    format_mb(storage) + " at " + core::format_percent(fraction, 0) +
                    ", performance max=" + std::to_string(batch_max));
}

std::int64_t ZORVCompressor::apply_native_workload_cap(std::int64_t batch_size,
                                                       std::int64_t sample_count,
                                                       std::int64_t epochs, std::ostream& out) {
  const BatchSizing workload = native_workload_batch_size(batch_size, sample_count, epochs);
  if (!workload.reason || workload.reason->empty()) return batch_size;
  out << "Native batch size workload-adjusted to " << workload.batch_size << " (from " << batch_size
      << "; " << *workload.reason << ").\n";
  return workload.batch_size;
}

BatchSizing ZORVCompressor::native_workload_batch_size(std::int64_t batch_size,
                                                       std::int64_t sample_count,
                                                       std::int64_t epochs,
                                                       std::int64_t min_steps) {
  if (!detail::workload_cap_enabled()) return {batch_size, std::nullopt};
  return detail::workload_capped_batch(batch_size, sample_count, epochs, min_steps);
}

namespace detail {

bool workload_cap_enabled() {
  return core::env_switch("ZORVKIT_NATIVE_WORKLOAD_CAP", false);
}

BatchSizing workload_capped_batch(std::int64_t batch_size, std::int64_t sample_count,
                                  std::int64_t epochs, std::int64_t min_steps) {
  if (sample_count <= 0 || epochs <= 0 || min_steps <= 0) return {batch_size, std::nullopt};
  // sample_count * epochs can pass 2^63: the ceiling is taken in 128 bits
  // and clamped, since a cap beyond int64 never reduces a batch.
  __extension__ using Wide = __int128;
  const Wide work = static_cast<Wide>(sample_count) * epochs;
  const Wide ceiling = (work + min_steps - 1) / min_steps;
  const Wide clamped = std::min<Wide>(ceiling, std::numeric_limits<std::int64_t>::max());
  const std::int64_t raw_cap = std::max<std::int64_t>(1, static_cast<std::int64_t>(clamped));
  // Rounded down to a multiple, never below min(raw_cap, multiple).
  const std::int64_t cap = std::max(raw_cap / kWorkloadCapMultiple * kWorkloadCapMultiple,
                                    std::min(raw_cap, kWorkloadCapMultiple));
  const std::int64_t adjusted = std::min(batch_size, cap);
  if (adjusted == batch_size) return {batch_size, std::nullopt};
  return {adjusted, "workload cap=" + std::to_string(cap) + " for " + std::to_string(epochs) +
                        " epochs/" + std::to_string(min_steps) + " min steps"};
}

}  // namespace detail

std::int64_t ZORVCompressor::floor_multiple(std::int64_t value, std::int64_t multiple) {
  if (value <= 0) return 1;
  if (multiple <= 1) return value;
  return std::max(value / multiple * multiple, std::min(value, multiple));
}

std::int64_t ZORVCompressor::floor_multiple(double value, double multiple) {
  return floor_multiple(core::to_int(core::Json(value)), core::to_int(core::Json(multiple)));
}

std::string ZORVCompressor::format_mb(std::int64_t byte_count) {
  return core::format_fixed(static_cast<double>(byte_count) / 1048576.0, 0) + " MB";
}

std::string ZORVCompressor::format_mb(double byte_count) {
  return format_mb(core::to_int(core::Json(byte_count)));
}

std::int64_t ZORVCompressor::native_stream_buffer_count() {
  const std::int64_t count = core::env_int("ZORVKIT_NATIVE_STREAM_BUFFERS", "3");
  return count;
}

std::int64_t ZORVCompressor::native_stream_prep_threads() {
  // The processor count is asked for even when the variable is set.
  unsigned processors = core::processor_count();
  if (processors == 0) processors = 1;
  processors = std::min(processors, kMaxDefaultPrepThreads);
  const std::int64_t threads =
      core::env_int("ZORVKIT_NATIVE_STREAM_PREP_THREADS", std::to_string(processors));
  return threads;
}

std::optional<std::int64_t> ZORVCompressor::available_memory_bytes() {
  return core::available_memory_bytes();
}

}  // namespace zorvkit::encoder
