/*
 * Puts one interface over the runtime's CPU and GPU trainers and keeps training alive when a GPU
 * fails. The constructor checks the configuration and installs a trainer, and calls then go to
 * that trainer, with plain steps, wgpu streaming steps and forward able to move to the CPU and
 * repeat the work once. The move carries over the weights and the accepted loss weights.
 * Evaluation uses the trainer itself or, when it has no forward, a cached decoder holding a copy
 * of the weights. That cache is dropped when weights are loaded, initialised or trained by the
 * ordinary steps.
 */
#include "zorvkit/encoder/fit_runtime.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/native/profile.hpp"

namespace zorvkit::encoder {
namespace {

// Shared by the two places that meet a trainer without loss weights: setting them directly and
// handing them to a replacement trainer.
constexpr const char* kWeightedLossMessage =
    "weighted Native loss requires a rebuilt zorvkit._native extension";

// The runtime's pass timings, in the order its profiled steps return them.
constexpr std::array<const char*, 12> kProfileKeys = {"loss",
                                                      "resident_sample_ms",
                                                      "backward_ms",
                                                      "forward_ms",
                                                      "hash_forward_ms",
                                                      "mlp_forward_ms",
                                                      "loss_ms",
                                                      "mlp_input_gradient_ms",
                                                      "hash_gradient_ms",
                                                      "mlp_gradient_ms",
                                                      "adam_ms",
                                                      "host_total_ms"};
// The device's own share of a step: sampling, backward, weight gradient and
// optimizer. The forward timings are part of backward_ms already.
constexpr std::array<const char*, 4> kGpuTotalTerms = {"resident_sample_ms", "backward_ms",
                                                       "mlp_gradient_ms", "adam_ms"};

// Exact, case-sensitive names: any other spelling counts as no GPU, and the constructor then
// refuses it unless it is cpu.
bool is_gpu(std::string_view device) { return device == "wgpu" || device == "cuda"; }

// Pool arguments travel to the device as unsigned 32-bit values; a value
// outside that range would wrap silently there.
void check_u32(std::int64_t value, const char* name) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Both ends are allowed: 0 and 4294967295 pass, while -1 and 4294967296 throw. The latter would
  // become 0 once cut to 32 bits.
  if (value < 0 || value > kMax) {
    throw core::ValueError(std::string(name) + " must be between 0 and " + std::to_string(kMax) +
                           ", got " + std::to_string(value));
  }
}

std::vector<float> to_floats(std::span<const core::Half> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i].to_float();
  return out;
}

// Keeps the bit pattern instead of converting the number: 1.0f becomes 0x3F800000, not 1. The
// trainer takes its pool targets as 32-bit words whatever their type.
std::vector<std::uint32_t> float_words(std::span<const float> values) {
  std::vector<std::uint32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(values[i]);
  return out;
}

// Packs two 16-bit values into each word, the even index in the low half. The halves of 1.0 and
// 2.0, 0x3C00 and 0x4000, give 0x40003C00.
template <class Bits>
std::vector<std::uint32_t> pack_halves(std::size_t n, Bits bits) {
  // Rounds up, so three values take two words. The words start at zero because the loop only ORs
  // bits in, which leaves the upper half of the last word zero for an odd count.
  std::vector<std::uint32_t> words((n + 1) / 2, 0u);
  for (std::size_t i = 0; i < n; ++i) {
    words[i / 2] |= std::uint32_t{bits(i)} << (16 * (i % 2));
  }
  return words;
}

// Weights of one leave the loss as it is, so a trainer without weight support can still accept
// them. The comparison is exact, and an empty span counts as all ones.
bool all_ones(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return v == 1.0f; });
}

}  // namespace

// Half targets are the default, and just the four words tested below turn them off; any other
// value leaves them on.
bool cuda_stream_half_targets() {
  const std::string dtype = core::env_word("ZORVKIT_CUDA_STREAM_TARGET_DTYPE", "float16");
  return dtype != "float32" && dtype != "f32" && dtype != "off" && dtype != "0";
}

// Rounds each float to half precision, so this overload can lose digits: 2049 has no half of its
// own and becomes 2048. The overload for halves copies the bits unchanged.
std::vector<std::uint32_t> pack_half_words(std::span<const float> values) {
  return pack_halves(values.size(),
                     [&](std::size_t i) { return core::float_to_half_bits(values[i]); });
}

std::vector<std::uint32_t> pack_half_words(std::span<const core::Half> values) {
  return pack_halves(values.size(), [&](std::size_t i) { return values[i].bits; });
}

namespace {

// A trainer built and sized but not yet in use.
struct BuiltTrainer {
  std::unique_ptr<native::RuntimeTrainer> trainer;
  std::int64_t output_dim = 0;
  std::int64_t weight_count = 0;
};

// Throws KeyError for an unknown device and RuntimeError when no runtime is bound or it lacks that
// trainer. Both callers depend on getting either a complete result or an exception.
BuiltTrainer build_trainer(std::string_view device, const core::Json& config) {
  if (device != "cpu" && !is_gpu(device)) throw core::KeyError(core::quote(device));
  const native::Runtime* runtime = native::native_runtime();
  if (runtime == nullptr || !runtime->has_trainer_class(device)) {
    throw core::RuntimeError("FitRuntime device=" + core::quote(device) +
                             " requires a zorvkit build with native " + std::string(device) +
                             " training support");
  }
  BuiltTrainer built;
  // The trainer receives the whole configuration as JSON text; the sizes are then asked of the
  // trainer, so its own layout decides them.
  built.trainer = runtime->create_trainer(device, core::json_dumps(config));
  built.output_dim = built.trainer->output_dim();
  built.weight_count = built.trainer->weight_count();
  return built;
}

// Gives `trainer` the loss weights a failed trainer had accepted.
void apply_loss_weights(native::RuntimeTrainer& trainer, std::span<const float> weights) {
  if (trainer.has_set_loss_weights()) {
    // Passing the weights on keeps the loss after a fallback comparable with the loss before it.
    trainer.set_loss_weights(weights);
  } else if (!all_ones(weights)) {
    throw core::RuntimeError(kWeightedLossMessage);
  }
}

}  // namespace

FitRuntime::FitRuntime(const core::Json& model_config, std::string_view device) {
  // Checked outside the try block below, so a bad configuration is reported to the caller and
  // cannot be mistaken for a GPU that failed to start.
  validate_config(model_config);
  if (device != "cpu" && !is_gpu(device)) {
    throw core::ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'");
  }
  config_ = model_config;
  fallback_reason_.reset();
  if (is_gpu(device)) {
    try {
      set_trainer(device);
    } catch (const std::exception& error) {
      // A GPU that cannot start is no error for the caller: the reason is kept as plain text and
      // the CPU takes over. If the CPU trainer fails too, its exception leaves the constructor.
      fallback_reason_ = error.what();
      set_trainer("cpu");
    }
  } else {
    set_trainer("cpu");
  }
  // Keeps what was asked for, which may differ from device_ after a fallback.
  requested_device_ = std::string(device);
}

FitRuntime::FitRuntime(FitRuntime&&) noexcept = default;
FitRuntime& FitRuntime::operator=(FitRuntime&&) noexcept = default;
FitRuntime::~FitRuntime() = default;

void FitRuntime::validate_config(const core::Json& model_config) {
  native::validate_native_config(model_config);
}

// Number of weights in one grid, worked out from the configuration without a trainer. The export
// uses it to find where each grid ends in the flat weights.
std::int64_t FitRuntime::grid_weight_count(const core::Json& config, std::string_view prefix,
                                           int dimensions) {
  const native::GridParams params = native::read_grid_params(config, prefix, dimensions);
  return static_cast<std::int64_t>(native::grid_weight_count(params, prefix));
}

void FitRuntime::set_trainer(std::string_view device) {
  // Comes first because it can throw; the members below are replaced after it has succeeded, so
  // device, trainer and sizes keep matching. The new trainer does not receive the old one's
  // weights here.
  BuiltTrainer built = build_trainer(device, config_);
  device_ = std::string(device);
  trainer_ = std::move(built.trainer);
  output_dim_ = built.output_dim;
  weight_count_ = built.weight_count;
  // The cached decoder was built for the earlier device and weights.
  inference_decoder_.reset();
}

// Returns true once the CPU trainer is in place, so the caller can repeat its call. False means
// nothing changed and the caller rethrows the GPU error, as happens when the adapter already runs
// on the CPU.
bool FitRuntime::fallback_to_cpu(const std::exception& error) {
  if (!is_gpu(requested_device_) || !on_gpu()) return false;
  const std::string reason = std::string("runtime WGPU failure: ") + error.what();
  std::vector<float> saved;
  try {
    // The weights must be read before the GPU trainer is let go. If even that fails there is
    // nothing to continue from, and starting afresh would silently discard the training so far.
    saved = trainer_->weights();
  } catch (const std::exception&) {
    return false;
  }
  // Build the CPU trainer completely before anything of the adapter
  // changes: a failure here leaves the GPU trainer and state as they were.
  BuiltTrainer cpu = build_trainer("cpu", config_);
  cpu.trainer->load_weights(saved);
  // Set just when a trainer has accepted weights earlier; otherwise the new trainer keeps its own
  // default.
  if (loss_weights_) apply_loss_weights(*cpu.trainer, *loss_weights_);
  device_ = "cpu";
  trainer_ = std::move(cpu.trainer);
  output_dim_ = cpu.output_dim;
  weight_count_ = cpu.weight_count;
  inference_decoder_.reset();
  // The prefix tells a failure during use from one at start, whose reason is stored without it.
  fallback_reason_ = reason;
  return true;
}

std::string FitRuntime::adapter_name() const {
  if (!on_gpu()) return "CPU";
  std::optional<std::string> name = trainer_->adapter_name();
  if (!name) {
    // A GPU trainer has to name its adapter; a missing name is an error here, not an empty string.
    throw core::RuntimeError("the native " + device_ + " trainer reports no adapter_name");
  }
  return *name;
}

std::int64_t FitRuntime::step() const { return trainer_->step(); }
std::int64_t FitRuntime::weight_buffer_count() const {
  // Optional figures get a neutral value when the trainer reports none: one weight buffer here,
  // and 0 or false in the getters below. A 0 can therefore mean unknown as well as none.
  return trainer_->weight_buffer_count().value_or(1);
}
std::int64_t FitRuntime::storage_limit_bytes() const {
  return trainer_->storage_limit_bytes().value_or(0);
}
std::int64_t FitRuntime::training_scratch_bytes_per_query() const {
  return trainer_->training_scratch_bytes_per_query().value_or(0);
}
bool FitRuntime::cooperative_matrix_enabled() const {
  return trainer_->cooperative_matrix_enabled().value_or(false);
}
bool FitRuntime::fused_mlp_enabled() const { return trainer_->fused_mlp_enabled().value_or(false); }
std::int64_t FitRuntime::fused_mlp_min_batch() const {
  return trainer_->fused_mlp_min_batch().value_or(0);
}
std::int64_t FitRuntime::resident_training_pool_count() const {
  return trainer_->resident_training_pool_count().value_or(0);
}
std::int64_t FitRuntime::resident_training_pool_total() const {
  return trainer_->resident_training_pool_total().value_or(0);
}

std::int64_t FitRuntime::initialize_weights(std::uint64_t seed) {
  const std::int64_t result = trainer_->initialize_weights(seed);
  inference_decoder_.reset();
  return result;
}

std::vector<float> FitRuntime::weights() const { return trainer_->weights(); }

std::int64_t FitRuntime::load_weights(std::span<const float> values) {
  const std::int64_t loaded = trainer_->load_weights(values);
  // Reached after the trainer has taken the weights; if it throws, the cached decoder stays.
  inference_decoder_.reset();
  return loaded;
}

// Cuts the flat weights into named arrays in their stored order: the spatial grid, the phenology
// grid when there is one, and the rest as the decoder. With grids of 100 and 50 in 180 weights,
// the decoder gets the last 30.
ExportedComponents FitRuntime::export_weight_components() const {
  const std::vector<float> flat = weights();
  const std::uint64_t size = flat.size();
  // Guards the cuts below: a wrong total would shift weights into the wrong component without any
  // error.
  if (static_cast<std::int64_t>(size) != weight_count_) {
    throw core::RuntimeError("native trainer returned " + std::to_string(size) +
                             " weights, expected weight_count " + std::to_string(weight_count_));
  }
  std::vector<std::pair<const char*, std::uint64_t>> grids;
  grids.emplace_back("spatial", grid_weight_count(config_, "xy", 2));
  const auto disable = config_.find("disable_temporal");
  // The temporal grid counts as present when the key is absent or its value is false, so leaving
  // the key out means it is exported.
  if (disable == config_.end() || !core::truth(*disable)) {
    grids.emplace_back("phenology", grid_weight_count(config_, "t", 3));
  }
  std::uint64_t grid_total = 0;
  for (const auto& grid : grids) grid_total += grid.second;
  // Keeps the iterators below inside the vector. Grids that use up all weights pass, and the
  // decoder array is then empty.
  if (grid_total > size) {
    throw core::RuntimeError("model grids need " + std::to_string(grid_total) +
                             " weights but the native trainer holds " + std::to_string(size));
  }
  ExportedComponents out;
  std::uint64_t offset = 0;
  for (const auto& [name, count] : grids) {
    out.arrays.emplace_back(flat.begin() + offset, flat.begin() + offset + count);
    out.names.emplace_back(name);
    offset += count;
  }
  out.arrays.emplace_back(flat.begin() + offset, flat.end());
  out.names.emplace_back("decoder");
  return out;
}

// Evaluates on the trainer when it can, otherwise on a decoder loaded with the trainer's weights.
// A GPU failure in the first attempt moves the adapter to the CPU; a failure in the decoder goes
// to the caller.
std::vector<float> FitRuntime::forward(std::span<const float> coords) {
  if (trainer_->has_forward()) {
    try {
      return trainer_->forward(coords);
    } catch (const std::exception& error) {
      // The bare throw passes on the original exception with its type intact.
      if (!fallback_to_cpu(error)) throw;
    }
    // Repeated once on the CPU trainer, through its own evaluation when it
    // has one and through a CPU decoder otherwise.
    if (trainer_->has_forward()) return trainer_->forward(coords);
  }
  if (!inference_decoder_) {
    const native::Runtime* runtime = native::native_runtime();
    // Looks at device_ after any fallback, so the decoder belongs to the trainer now in use.
    if (runtime == nullptr || !runtime->has_decoder_class(device_)) {
      throw core::RuntimeError("FitRuntime device=" + core::quote(device_) +
                               " has no native decoder to evaluate with");
    }
    std::unique_ptr<native::RuntimeDecoder> decoder =
        runtime->create_decoder(device_, core::json_dumps(config_));
    decoder->load_weights(weights());
    // Stored after its weights are loaded, so a failed load cannot leave a decoder with wrong
    // weights in the cache.
    inference_decoder_ = std::move(decoder);
  }
  return inference_decoder_->forward(coords);
}

double FitRuntime::train_step(std::span<const float> coords, std::span<const float> targets,
                              double learning_rate) {
  double loss = 0;
  try {
    loss = trainer_->train_step(coords, targets, learning_rate);
  } catch (const std::exception& error) {
    if (!fallback_to_cpu(error)) throw;
    // Repeats the same batch on the CPU, so no batch is lost. This call is outside the try block,
    // and a second failure reaches the caller.
    loss = trainer_->train_step(coords, targets, learning_rate);
  }
  // The step has changed the weights, which leaves the decoder's copy out of date.
  inference_decoder_.reset();
  return loss;
}

std::optional<double> FitRuntime::train_step_streaming(std::span<const float> coords,
                                                       std::span<const float> targets,
                                                       double learning_rate, bool read_loss) {
  // The flag says which of the two target spans counts, because an empty span alone cannot tell an
  // absent one from an empty batch.
  return streaming_step(coords, targets, {}, false, learning_rate, read_loss);
}

std::optional<double> FitRuntime::train_step_streaming(std::span<const float> coords,
                                                       std::span<const core::Half> targets,
                                                       double learning_rate, bool read_loss) {
  return streaming_step(coords, {}, targets, true, learning_rate, read_loss);
}

// Picks the route by device, trainer abilities and environment: asynchronous floats on wgpu,
// halves or floats on cuda, and otherwise a plain step. An empty result is possible on the
// streaming routes; the plain step gives a loss whatever read_loss says.
std::optional<double> FitRuntime::streaming_step(std::span<const float> coords,
                                                 std::span<const float> float_targets,
                                                 std::span<const core::Half> half_targets,
                                                 bool half_given, double learning_rate,
                                                 bool read_loss) {
  // Half targets become floats only on the paths that need floats.
  std::vector<float> converted;
  auto as_floats = [&]() -> std::span<const float> {
    if (!half_given) return float_targets;
    // Converts at most once per call for a non-empty batch. The returned span points into the
    // local vector, which lives until the step has returned.
    if (converted.size() != half_targets.size()) converted = to_floats(half_targets);
    return converted;
  };

  if (device_ == "wgpu" && trainer_->has_train_step_streaming() &&
      core::env_switch("ZORVKIT_WGPU_STREAM_ASYNC", true)) {
    // Prepared before the attempt, so the repeat on the CPU uses the same targets.
    const std::span<const float> targets = as_floats();
    std::optional<double> result;
    try {
      result = trainer_->train_step_streaming(coords, targets, learning_rate, read_loss);
    } catch (const std::exception& error) {
      if (!fallback_to_cpu(error)) throw;
      // The replacement step returns a loss even when none was asked for, so a caller may see a
      // value where it expected none.
      result = trainer_->train_step(coords, targets, learning_rate);
    }
    inference_decoder_.reset();
    return result;
  }
  if (device_ == "cuda" && trainer_->has_train_step_streaming()) {
    const bool half_allowed = cuda_stream_half_targets();
    std::optional<double> result;
    // Needs both the setting and a trainer with the half-precision entry; without either one, half
    // targets are widened back to floats.
    if (half_allowed && trainer_->has_train_step_streaming_f16()) {
      const std::vector<std::uint32_t> words =
          half_given ? pack_half_words(half_targets) : pack_half_words(float_targets);
      result = trainer_->train_step_streaming_f16(coords, words, learning_rate, read_loss);
    } else {
      result = trainer_->train_step_streaming(coords, as_floats(), learning_rate, read_loss);
    }
    inference_decoder_.reset();
    return result;
  }
  // Reached by the CPU, by wgpu with streaming switched off and by trainers without a streaming
  // step. It brings its own fallback to the CPU.
  return train_step(coords, as_floats(), learning_rate);
}

double FitRuntime::mse_loss(std::span<const float> coords, std::span<const float> targets) {
  return trainer_->mse_loss(coords, targets);
}

std::pair<double, std::vector<float>> FitRuntime::loss_and_gradients(
    std::span<const float> coords, std::span<const float> targets) {
  return trainer_->loss_and_gradients(coords, targets);
}

core::Json FitRuntime::profile_train_step(std::span<const float> coords,
                                          std::span<const float> targets, double learning_rate) {
  if (!on_gpu()) {
    throw core::RuntimeError("GPU profiling requires device='wgpu' or device='cuda'");
  }
  const std::vector<double> values = trainer_->profile_train_step(coords, targets, learning_rate);
  // Must hold before the fixed positions below are read, since a shorter list would be read past
  // its end.
  if (values.size() != kProfileKeys.size()) {
    throw core::ValueError("profile_train_step returned " + std::to_string(values.size()) +
                           " values, expected 12");
  }
  core::Json record = core::Json::object();
  // Stops one short of the end, as the last value, host_total_ms, is added after the sum.
  // Positions 1, 2, 9 and 10 are the four terms of kGpuTotalTerms: timings of 1, 8, 2 and 1 ms
  // give 12.
  for (std::size_t i = 0; i + 1 < kProfileKeys.size(); ++i) record[kProfileKeys[i]] = values[i];
  // Summed left to right in this order.
  record["gpu_total_ms"] = ((values[1] + values[2]) + values[9]) + values[10];
  record["host_total_ms"] = values[11];
  return record;
}

std::int64_t FitRuntime::set_loss_weights(std::span<const float> weights) {
  // One weight per output value, checked first so that both branches below see the right length.
  if (static_cast<std::int64_t>(weights.size()) != output_dim_) {
    throw core::ValueError("loss weights have " + std::to_string(weights.size()) +
                           " values, expected " + std::to_string(output_dim_));
  }
  if (!trainer_->has_set_loss_weights()) {
    if (!all_ones(weights)) throw core::RuntimeError(kWeightedLossMessage);
    // Forgets earlier weights, since weights of one need no handing over. With three outputs, {1,
    // 1, 1} returns 3 here and {1, 2, 1} throws.
    loss_weights_.reset();
    return static_cast<std::int64_t>(weights.size());
  }
  const std::int64_t result = trainer_->set_loss_weights(weights);
  // Remembered after the trainer has accepted them, so a fallback hands over the weights in force
  // and not a refused set.
  loss_weights_.emplace(weights.begin(), weights.end());
  return result;
}

std::int64_t FitRuntime::upload_training_pool(std::span<const float> coords,
                                              std::span<const float> targets) {
  if (!on_gpu()) {
    throw core::RuntimeError("resident training pools require device='wgpu' or device='cuda'");
  }
  return trainer_->upload_training_pool(coords, targets);
}

std::int64_t FitRuntime::append_indexed_training_pool(std::span<const std::uint32_t> global_indices,
                                                      std::span<const float> targets,
                                                      std::span<const float> time_values,
                                                      std::int64_t spatial_size,
                                                      std::int64_t grid_width,
                                                      std::string_view target_dtype) {
  // Both overloads meet in append_indexed, and the flag again tells which target span is filled.
  return append_indexed(global_indices, targets, {}, false, time_values, spatial_size, grid_width,
                        target_dtype);
}

std::int64_t FitRuntime::append_indexed_training_pool(std::span<const std::uint32_t> global_indices,
                                                      std::span<const core::Half> targets,
                                                      std::span<const float> time_values,
                                                      std::int64_t spatial_size,
                                                      std::int64_t grid_width,
                                                      std::string_view target_dtype) {
  return append_indexed(global_indices, {}, targets, true, time_values, spatial_size, grid_width,
                        target_dtype);
}

// Turns the targets into 32-bit words of the requested type, whichever type they came in, and
// appends them with their indices to the trainer's pools. Five targets take three words as float16
// and five as float32.
std::int64_t FitRuntime::append_indexed(std::span<const std::uint32_t> global_indices,
                                        std::span<const float> float_targets,
                                        std::span<const core::Half> half_targets, bool half_given,
                                        std::span<const float> time_values,
                                        std::int64_t spatial_size, std::int64_t grid_width,
                                        std::string_view target_dtype) {
  std::vector<std::uint32_t> words;
  bool targets_f16 = false;
  if (target_dtype == "float16") {
    words = half_given ? pack_half_words(half_targets) : pack_half_words(float_targets);
    // The words alone do not reveal their type, so this flag has to go with them; otherwise two
    // halves would be read as one float.
    targets_f16 = true;
  } else if (target_dtype == "float32") {
    words = half_given ? float_words(to_floats(half_targets)) : float_words(float_targets);
  } else {
    throw core::ValueError("target_dtype must be 'float16' or 'float32'");
  }
  check_u32(spatial_size, "spatial_size");
  check_u32(grid_width, "grid_width");
  return trainer_->append_indexed_training_pool(global_indices, words, targets_f16, time_values,
                                                spatial_size, grid_width);
}

std::int64_t FitRuntime::select_training_pool(std::int64_t index) {
  // Turns a negative index into a ValueError here, before it can wrap to a huge unsigned one.
  check_u32(index, "index");
  return trainer_->select_training_pool(index);
}

std::int64_t FitRuntime::update_training_pool_cdf(std::span<const float> cdf) {
  return trainer_->update_training_pool_cdf(cdf);
}

std::int64_t FitRuntime::refresh_training_pool_cdf() {
  return trainer_->refresh_training_pool_cdf();
}

void FitRuntime::set_training_pool_importance_alpha(double alpha) {
  trainer_->set_training_pool_importance_alpha(alpha);
}

void FitRuntime::clear_training_pools() {
  // Does nothing for a trainer without pools, so cleanup code can call it without asking for the
  // device first.
  if (trainer_->has_clear_training_pools()) trainer_->clear_training_pools();
}

// Trains on a batch the trainer takes from its own pool. There is no fallback here: the pool is
// not part of what fallback_to_cpu carries over, so an error goes to the caller, who has to supply
// host batches instead.
double FitRuntime::train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                        bool importance) {
  check_u32(batch_size, "batch_size");
  const double loss = trainer_->train_step_from_pool(batch_size, learning_rate, importance);
  inference_decoder_.reset();
  return loss;
}

void FitRuntime::train_step_from_pool_async(std::int64_t batch_size, double learning_rate,
                                            bool importance) {
  check_u32(batch_size, "batch_size");
  trainer_->train_step_from_pool_async(batch_size, learning_rate, importance);
  // Dropped as soon as the step is handed over, because no loss comes back to mark its end.
  inference_decoder_.reset();
}

double FitRuntime::train_step_from_pool_range(std::int64_t start, std::int64_t stride,
                                              std::int64_t batch_size, double learning_rate) {
  // All three numbers are checked before the call, so a bad one leaves the weights and the cached
  // decoder as they were.
  check_u32(start, "start");
  check_u32(stride, "stride");
  check_u32(batch_size, "batch_size");
  const double loss =
      trainer_->train_step_from_pool_range(start, stride, batch_size, learning_rate);
  inference_decoder_.reset();
  return loss;
}

void FitRuntime::train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                                  std::int64_t batch_size, double learning_rate) {
  check_u32(start, "start");
  check_u32(stride, "stride");
  check_u32(batch_size, "batch_size");
  trainer_->train_step_from_pool_range_async(start, stride, batch_size, learning_rate);
  inference_decoder_.reset();
}

// Accepts a list of another length than profile_train_step does: surplus values are ignored, and
// missing ones matter just when the total needs them.
core::Json FitRuntime::profile_train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                                    bool importance) {
  check_u32(batch_size, "batch_size");
  const std::vector<double> values =
      trainer_->profile_train_step_from_pool(batch_size, learning_rate, importance);
  core::Json record = core::Json::object();
  const std::size_t n = std::min(values.size(), kProfileKeys.size());
  for (std::size_t i = 0; i < n; ++i) record[kProfileKeys[i]] = values[i];
  double total = 0;
  bool first = true;
  for (const char* key : kGpuTotalTerms) {
    const auto it = record.find(key);
    // adam_ms is the eleventh value, so a list of ten ends here with a KeyError instead of a total
    // that is too small.
    if (it == record.end()) throw core::KeyError(core::quote(key));
    // Starts from the first term itself and adds in list order, the same order as in
    // profile_train_step, so equal timings give the same total to the last bit.
    total = first ? it->get<double>() : total + it->get<double>();
    first = false;
  }
  record["gpu_total_ms"] = total;
  return record;
}

}  // namespace zorvkit::encoder
