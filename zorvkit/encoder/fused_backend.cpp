// Environment, train-mode resolution, construction, model building and
// registration of the CUDA backend's compressor.
#include "zorvkit/encoder/fused_backend.hpp"

#include <torch/cuda.h>
#include <torch/torch.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/loaders.hpp"
#include "zorvkit/encoder/model_head.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/viewer/tile_mosaic_tcnn.hpp"

namespace zorvkit::fused_backend {
namespace {

constexpr const char* kModeError = "fused backend only supports train_mode='tcnn_cuda'";
constexpr const char* kNoTinyCudaNn =
    "train_mode 'tcnn_cuda' needs tiny-cuda-nn's bindings for the tensor library, loadable as "
    "'tinycudann'; build and install tiny-cuda-nn for your CUDA and tensor-library setup first.";
constexpr const char* kNoCudaBuild =
    "this tensor library has no CUDA support: device memory cannot be queried or released";

// `env` is null until the first use. The lock guards the pointer alone; callers work on their own
// shared copy after it is released.
struct EnvironmentSlot {
  std::mutex lock;
  std::shared_ptr<const BackendEnvironment> env;
};

// Atomic, so compressors made on two threads at once still get different numbers; the first one
// gets 1.
std::atomic<std::uint64_t> compressors_made{0};

// A function-local static is built on the first call, so use during another file's static
// initialisation finds it ready.
EnvironmentSlot& environment_slot() {
  static EnvironmentSlot slot;
  return slot;
}

// The range is checked before the narrowing cast, which would otherwise turn 4294967296 into 0
// without notice. `name` goes into the error so that the user sees which setting is meant.
int int_setting(const utils::Number& n, const char* name) {
  const std::int64_t v = n.to_int(name);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw core::OverflowError(std::string(name) + " is out of range: " + n.str());
  }
  return static_cast<int>(v);
}

// Unset and JSON null both give an empty result; 0 is a value and is passed on.
std::optional<int> optional_int(const std::optional<core::Json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return static_cast<int>(core::to_int(*value));
}

std::optional<double> optional_float(const std::optional<core::Json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return core::to_float(*value);
}

}  // namespace

std::shared_ptr<const BackendEnvironment> production_environment() {
  auto env = std::make_shared<BackendEnvironment>();
  // The bindings are looked up when the probe or the factory runs, so creating this environment
  // needs neither the library nor a GPU.
  env->has_tinycudann = [] { return models::tcnn_bindings() != nullptr; };
  env->cuda_available = [] { return torch::cuda::is_available(); };
  env->device = torch::Device(torch::kCUDA);
  // The return type must be written out: a body that only throws would be deduced as void, which
  // does not fit the DeviceMemory signature.
  env->memory_info = []() -> DeviceMemory { throw core::RuntimeError(kNoCudaBuild); };
  env->release_cached_memory = [] { throw core::RuntimeError(kNoCudaBuild); };
  env->mixed_precision_region = true;
  env->make_network = [](const models::HashFieldParams& params) {
    return std::make_shared<models::HashField>(params, models::tcnn_bindings());
  };
  return env;
}

std::shared_ptr<const BackendEnvironment> backend_environment() {
  auto& slot = environment_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.env) slot.env = production_environment();
  // Returns a shared copy, so a caller's environment stays alive when another one is installed
  // later.
  return slot.env;
}

std::shared_ptr<const BackendEnvironment> set_backend_environment(
    std::shared_ptr<const BackendEnvironment> env) {
  if (!env) env = production_environment();
  auto& slot = environment_slot();
  std::lock_guard guard(slot.lock);
  // Fills an unused slot first, so the returned pointer is not null and can be handed back later
  // to restore the earlier state.
  if (!slot.env) slot.env = production_environment();
  // After the swap `env` holds the replaced environment.
  std::swap(slot.env, env);
  return env;
}

// Only installs two callables that capture nothing. Neither looks at the machine until a chunk is
// loaded or a compressor is made, so registering works without a GPU.
void register_backend() {
  // "tcnn_cuda" chunks are read back on the network this backend trains,
  // built through the environment in force when the chunk is loaded: on a
  // machine without tiny-cuda-nn the network's missing-library error is the
  // reader's.
  reader::set_tensor_model_loader(
      [](const core::Json& model_config,
         const std::vector<float>& weights) -> std::unique_ptr<reader::TensorModel> {
        // Fetched once, so the network factory and the device come from the same environment even
        // if the slot changes in between.
        const auto env = backend_environment();
        std::shared_ptr<models::HashField> net =
            env->make_network(models::params_from_config(model_config));
        net->to(env->device);
        // from_blob neither copies nor owns: the tensor is a view of `weights` and must not be
        // used after that vector is gone. The const_cast is there because from_blob takes a
        // non-const pointer.
        const torch::Tensor buffer =
            torch::from_blob(const_cast<float*>(weights.data()),
                             {static_cast<std::int64_t>(weights.size())}, torch::kFloat32);
        net->load_weights_from_flat_buffer(buffer);
        net->eval();
        return std::make_unique<viewer::FieldNetworkModel<models::HashField>>(std::move(net));
      });
  encoder::set_cuda_backend_factory(
      [](std::optional<std::string> train_dtype, std::optional<core::DateTime> start,
         std::optional<core::DateTime> end, std::optional<std::string> train_mode,
         std::ostream& out) -> std::unique_ptr<encoder::Compressor> {
        return std::make_unique<ZORVCompressor>(std::move(train_dtype), std::move(start),
                                                std::move(end), std::move(train_mode), out);
      });
}

bool _has_tinycudann() {
  const auto env = backend_environment();
  try {
    // An empty probe function counts as a missing library and is not called.
    return env->has_tinycudann && env->has_tinycudann();
  } catch (const std::exception&) {
    return false;
  }
}

std::string _resolve_train_mode(const std::optional<std::string>& train_mode) {
  std::string mode = train_mode && !train_mode->empty() ? *train_mode : "tcnn_cuda";
  // Lowers ASCII letters only, whatever the locale: "TCNN" becomes "tcnn" and then "tcnn_cuda",
  // while " tcnn" keeps its blank and is refused.
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (mode != "tcnn_cuda") throw core::ValueError(kModeError);
  // The library probe comes first: a machine with neither reports the
  // missing library, which is what the user has to install first.
  if (!_has_tinycudann()) throw core::MissingLibraryError(kNoTinyCudaNn);
  const auto env = backend_environment();
  // An empty function counts as no CUDA.
  if (!env->cuda_available || !env->cuda_available()) {
    throw core::RuntimeError("train_mode='" + mode +
                             "' needs CUDA to be available to the tensor library.");
  }
  return mode;
}

ZORVCompressor::ZORVCompressor(std::optional<std::string> train_dtype,
                               std::optional<core::DateTime> global_start_date,
                               std::optional<core::DateTime> global_end_date,
                               std::optional<std::string> train_mode, std::ostream& out)
    : out_(&out) {
  train_mode_ = _resolve_train_mode(train_mode);
  env_ = backend_environment();
  // Taken after the mode has been resolved, so a refused construction uses up no number.
  identity_ = ++compressors_made;
  // Splits at the first underscore: in "tcnn_cuda" it is at 4, giving "tcnn" and "cuda".
  // _resolve_train_mode returns no other text, so the underscore is always found.
  const auto split = train_mode_.find('_');
  train_backend_ = train_mode_.substr(0, split);
  device_ = train_mode_.substr(split + 1);
  global_start_date_ = std::move(global_start_date);
  global_end_date_ = std::move(global_end_date);

  // The device is always CUDA, where "auto" means half precision; every
  // text but "float32" (a misspelt one too) selects it.
  std::string dtype = train_dtype ? *train_dtype : std::string(core::kNoneLiteral);
  if (dtype == "auto") dtype = "float16";
  train_dtype_str_ = dtype;
  // The comparison is exact, so "Float32" gets half precision. dtype_np_, dtype_torch_ and
  // bytes_per_pixel_ describe the same element type and must change together in both branches.
  if (dtype == "float32") {
    out << "Using Float32 (High Precision) Mode.\n";
    use_amp_ = false;
    dtype_np_ = core::DType::f32;
    dtype_torch_ = torch::kFloat;
    bytes_per_pixel_ = 4;
  } else {
    out << "Using Float16 (Mixed Precision) Mode.\n";
    use_amp_ = true;
    dtype_np_ = core::DType::f16;
    dtype_torch_ = torch::kHalf;
    bytes_per_pixel_ = 2;
  }
  out << "Training mode: " << train_mode_ << '\n';
  // Comes last because the loader is given the type chosen above.
  loader_ = std::make_shared<encoder::ZORVDatasetLoader>(dtype_np_);
}

ZORVCompressor::~ZORVCompressor() = default;

// Turns the options into network parameters, builds the network from them and then writes the
// configuration from the same head and options. All of it happens in locals, so an exception on
// the way leaves the compressor's earlier network and configuration in place.
void ZORVCompressor::build_zorv_model(const encoder::ModelOptions& o) {
  const encoder::ModelHead head = encoder::begin_model_build(out(), o, meta_info);
  const auto [bh, bw] = head.block;

  models::HashFieldParams p;
  p.n_output_dims = core::to_int(head.n_bands);
  p.xy_hash_size = int_setting(o.xy_hash_size, "xy_hash_size");
  p.xy_base_resolution = int_setting(o.xy_base_resolution, "xy_base_resolution");
  p.xy_n_levels = int_setting(o.xy_n_levels, "xy_n_levels");
  p.xy_per_level_scale = o.xy_per_level_scale.to_double();
  p.xy_features_per_level = int_setting(o.xy_features_per_level, "xy_features_per_level");
  p.t_hash_size = int_setting(o.t_hash_size, "t_hash_size");
  p.t_base_resolution = int_setting(o.t_base_resolution, "t_base_resolution");
  p.t_n_levels = int_setting(o.t_n_levels, "t_n_levels");
  p.t_per_level_scale = o.t_per_level_scale.to_double();
  p.t_features_per_level = int_setting(o.t_features_per_level, "t_features_per_level");
  p.spatial_scale = o.spatial_scale.to_double();
  p.decoder_hidden = int_setting(o.decoder_hidden, "decoder_hidden");
  p.n_hidden_layers = int_setting(o.n_hidden_layers, "n_hidden_layers");
  p.spatial_dims = head.spatial_dims;
  p.enable_deformation = core::truth(o.enable_deformation);
  p.ref_t_for_deformation = core::to_float(o.ref_t_for_deformation);
  p.disable_temporal = core::truth(o.disable_temporal);
  p.block_size = {bh, bw};
  // The parameters need text, so a value that is not a string is converted here; the configuration
  // below keeps the JSON value as passed.
  p.temporal_mode = o.temporal_mode.is_string() ? o.temporal_mode.get<std::string>()
                                                : core::to_text(o.temporal_mode);
  // The optional settings stay unset instead of getting a default here, so the meaning of a
  // missing one is left to the network.
  p.code_hash_size = optional_int(o.code_hash_size);
  p.code_base_resolution = optional_int(o.code_base_resolution);
  p.code_n_levels = optional_int(o.code_n_levels);
  p.code_per_level_scale = optional_float(o.code_per_level_scale);
  p.code_features_per_level = optional_int(o.code_features_per_level);
  p.t1d_hash_size = optional_int(o.t1d_hash_size);
  p.t1d_base_resolution = optional_int(o.t1d_base_resolution);
  p.t1d_n_levels = optional_int(o.t1d_n_levels);
  p.t1d_per_level_scale = optional_float(o.t1d_per_level_scale);
  p.t1d_features_per_level = optional_int(o.t1d_features_per_level);

  // train_backend is fixed at "tcnn": the network is always the fused one.
  std::shared_ptr<models::HashField> network = env_->make_network(p);
  // Moved to the environment's device before it is published as `model`, which later steps expect
  // to find there.
  network->to(env_->device);

  core::Json cfg = encoder::model_config_head(train_mode_, head, o);
  cfg["spatial_dims"] = head.spatial_dims;
  // Records the value after core::truth, so the configuration and the network agree even when the
  // option was not given as a boolean.
  cfg["disable_temporal"] = p.disable_temporal;
  cfg["block_size"] = core::Json::array({bh, bw});
  cfg["temporal_mode"] = o.temporal_mode;

  // Replaced together and last: `config` has to describe the network in `model`, since the saving
  // steps read both.
  model = std::move(network);
  config = std::move(cfg);
}

}  // namespace zorvkit::fused_backend
