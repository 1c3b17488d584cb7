// The native in-memory training loop behind ZORVCompressor::fit: the checks
// and sizing of the entry, the admission of device-resident pools with its
// fallback to host batches, and the host-batch path (prefetch pipeline and
// step loop, encoder/host_batches.hpp).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/encoder/host_batches.hpp"
#include "zorvkit/encoder/sampling.hpp"
#include "zorvkit/encoder/training_schedule.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::encoder {
namespace {

// Returns an upper-cased copy, taking the string by value so that the caller's setting is left as
// it was. It lets the loss name be matched in whatever case it was given.
std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The [rows, columns] block of a configuration or meta_info entry; a
// missing entry reads as [1, 1].
std::pair<std::int64_t, std::int64_t> block_of(const core::Json& holder) {
  if (!holder.is_object() || !holder.contains("block_size") || holder["block_size"].is_null()) {
    return {1, 1};
  }
  const core::Json& b = holder["block_size"];
  // Only the first two entries are read, so [2, 3, 4] yields {2, 3}. A scalar or a one-element
  // array throws instead of falling back to [1, 1].
  if (!b.is_array() || b.size() < 2) {
    throw core::ValueError("block_size must hold two integers, got " + core::to_text(b));
  }
  return {core::to_int(b[0]), core::to_int(b[1])};
}

std::string block_text(std::pair<std::int64_t, std::int64_t> b) {
  return "[" + std::to_string(b.first) + ", " + std::to_string(b.second) + "]";
}

// The array as `dtype`, sharing storage when it already is.
core::HostArray as_dtype(const core::HostArray& array, core::DType dtype) {
  return array.dtype() == dtype ? array : array.astype(dtype);
}

// Flat indices of the true entries of `mask`, ascending: unsigned 32-bit
// when every index of the mask fits, else signed 64-bit.
core::HostArray valid_positions_of(const core::HostArray& mask) {
  // The mask is read as raw bytes, so the caller has to convert it to the boolean dtype first, as
  // fit_native does with as_dtype.
  const auto flags = mask.span<const std::uint8_t>();
  std::size_t count = 0;
  // A first pass counts the true entries so that the output is reserved once at its exact size,
  // and the count then serves as the array's shape.
  for (std::uint8_t f : flags) count += f != 0;
  // The test is on the mask's length, not on the number of true entries, so the index width
  // depends on the shape alone. A mask of {1, 0, 1, 1} gives {0, 2, 3} in either width. Later code
  // branches on this dtype, and the fused gather accepts only the 32-bit form.
  if (flags.size() <= training::kMaxUint32Samples) {
    std::vector<std::uint32_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (flags[i]) out.push_back(static_cast<std::uint32_t>(i));
    }
    return core::HostArray::from_vector({count}, std::move(out));
  }
  std::vector<std::int64_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.push_back(static_cast<std::int64_t>(i));
  }
  return core::HostArray::from_vector({count}, std::move(out));
}

}  // namespace

// Validates the settings, settles the batch size and loss weights, then tries the device-resident
// pools and falls back to host batches. The result is false when there was nothing to train on,
// otherwise whatever the path that ran reports. Streaming sources leave early through
// fit_native_streaming.
bool ZORVCompressor::fit_native(const FitSettings& s) {
  std::ostream& out = *out_;
  if (!model) throw core::RuntimeError("Build the model before calling fit().");
  // This must precede the in-memory checks, because a streaming fit is dispatched without looking
  // at cpu_values or cpu_mask.
  if (streaming_source) return fit_native_streaming(s);
  if (!cpu_values || !cpu_mask) {
    throw core::RuntimeError("Prepare in-memory training data before native fit().");
  }

  // ---- Checks, in their fixed order --------------------------------------
  const std::string loss_type = upper(s.loss_type);
  if (loss_type != "MSE" && loss_type != "MSE_RRMSE") {
    throw core::ValueError("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  }
  // Negating the equality makes a NaN in either rate count as a difference, so the notice is still
  // printed. The setting is only reported here, and training goes on with lr.
  if (s.lr_hash && !(s.lr_hash->to_double() == s.lr.to_double())) {
    out << "Native training uses one Adam learning rate; lr_hash is ignored.\n";
  }
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  // The warm-up step count computed for the host path relies on this range.
  if (!(s.imp_warmup_frac >= 0.0 && s.imp_warmup_frac <= 1.0)) {
    throw core::ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (s.imp_alpha < 0.0) throw core::ValueError("imp_alpha must be non-negative");
  // Converting and checking here, before any work on the model, means the later conversions of the
  // same setting in both training paths start from a value known to be positive.
  const std::int64_t imp_refresh_epochs = s.imp_refresh_epochs.to_int("imp_refresh_epochs");
  if (imp_refresh_epochs <= 0) throw core::ValueError("imp_refresh_epochs must be positive");
  const std::int64_t requested_batch_size = s.batch_size.to_int("batch_size");
  if (requested_batch_size <= 0) throw core::ValueError("batch_size must be positive");
  const std::int64_t epochs = s.epochs.to_int("epochs");
  if (epochs <= 0) throw core::ValueError("epochs must be positive");

  // ---- Device sizing -------------------------------------------------------
  BatchSizing sized = native_training_batch_size(TrainerLimits::of(*model), requested_batch_size);
  // From here on batch_size is the size allowed by the model's limits, which may differ from the
  // requested one. The workload cap further down may change it again.
  std::int64_t batch_size = sized.batch_size;
  if (sized.reason && !sized.reason->empty()) {
    out << "Native batch size auto-adjusted to " << batch_size << " (requested "
        << requested_batch_size << "; " << *sized.reason << ").\n";
  }

  // ---- Host views and valid samples ------------------------------------------
  TrainArrays arrays;
  arrays.values = *cpu_values;
  const core::HostArray valid_mask = as_dtype(*cpu_mask, core::DType::boolean);
  // The coordinate and time tables are dereferenced just below, so a missing one has to be caught
  // here. The earlier check covered only the values and the mask.
  if (!xyz_cache || !time_lut) {
    throw core::RuntimeError("Prepare in-memory training data before native fit().");
  }
  arrays.spatial_coords = as_dtype(*xyz_cache, core::DType::f32);
  arrays.time_values = as_dtype(*time_lut, core::DType::f32);
  arrays.valid_positions = valid_positions_of(valid_mask);
  const auto valid_count = static_cast<std::int64_t>(arrays.valid_positions.size());
  // An all-false mask is treated as a warning and a false result, not an error. Returning here
  // also keeps a zero sample count out of the loss weights and the step budget.
  if (valid_count == 0) {
    out << "Warning: No valid pixels found! Skipping training.\n";
    return false;
  }
  // Number of cells in one spatial frame: a height of 100 and a width of 200 give 20000. Both
  // training paths receive it along with the coordinate and time tables.
  arrays.spatial_size = core::to_int(meta_info.at("height")) * core::to_int(meta_info.at("width"));

  // ---- Loss weights ----------------------------------------------------------
  std::optional<double> rrmse_scale;
  // The weights are computed over the valid positions only. rrmse_scale stays empty for plain MSE,
  // and that absence is passed on to whichever training path runs.
  if (loss_type == "MSE_RRMSE") {
    const bool use_log = meta_info.contains("use_log") && core::truth(meta_info["use_log"]);
    const core::Json data_range =
        meta_info.contains("data_range") ? meta_info["data_range"] : core::Json();
    const RrmseLossWeights w = native_rrmse_loss_weights(
        arrays.values, arrays.valid_positions, data_range, use_log);
    model->set_loss_weights(w.weights);
    rrmse_scale = w.relative_scale;
    out << "Native loss: band-wise relative MSE (power=" << core::format_array(w.band_power, 4)
        << ", weights=" << core::format_array(std::span<const float>(w.weights), 3) << ")\n";
  } else {
    // Sets unit weights explicitly, one per model output, so that plain MSE does not depend on
    // weights set by an earlier fit on the same model.
    const std::vector<float> ones(static_cast<std::size_t>(model->output_dim()), 1.0f);
    model->set_loss_weights(ones);
  }

  // ---- Workload sizing, budget, banner ------------------------------------------
  batch_size = apply_native_workload_cap(batch_size, valid_count, epochs, out);
  const training::StepBudget budget = training::step_budget(valid_count, batch_size, epochs);
  out << "Native Training Start: backend=native_" << model->device() << ", epochs="
      << s.epochs.str() << ", LR=" << s.lr.str() << ", batch=" << batch_size << "\n";
  if (model->device() == "cpu" && valid_count > 10000000) {
    out << "Warning: native CPU training is a compatibility fallback and may be slow.\n";
  }
  // Has to run before either training path, because both read the second dimension of the values
  // and count on the array being two-dimensional.
  check_training_layout(arrays.values);

  // ---- Device-resident pools ------------------------------------------------------
  const std::optional<bool> resident =
      try_resident_pools(s, arrays, valid_mask.size(), batch_size, rrmse_scale);
  // An empty optional means the pools were not used. A contained false is a finished result and
  // must not trigger the host path, hence the test for presence and not for truth.
  if (resident) return *resident;

  return fit_native_host_batches(s, arrays, batch_size, budget, rrmse_scale);
}

void ZORVCompressor::check_training_layout(const core::HostArray& values) const {
  // Nothing else compares the prepared layout with the model's: a cube
  // prepared for blocks of (1, 2) trained by a (2, 1) model would train a
  // wrong layout without any error.
  check_output_layout(values.ndim() == 2 ? static_cast<std::int64_t>(values.dim(1)) : -1,
                      "cpu_values has");
}

// Compares the column count first and the block shape second. The count alone is not enough:
// blocks of (1, 2) and (2, 1) both hold two cells, so their output counts can agree while the
// order of the cells differs. The argument `what` opens the error message, so callers can name
// their own source.
void ZORVCompressor::check_output_layout(std::int64_t columns, const std::string& what) const {
  // Values that are not two-dimensional arrive as -1 from check_training_layout, which cannot
  // equal a real output count and therefore ends in this error.
  if (columns != model->output_dim()) {
    throw core::ValueError(what + " " + std::to_string(columns) + " columns but the model has " +
                           std::to_string(model->output_dim()) + " outputs (output_dim)");
  }
  const auto prepared = block_of(meta_info);
  // A model without a configuration is read as an empty object, which block_of turns into [1, 1].
  // It therefore matches data whose meta_info has no block_size either.
  const auto configured = block_of(config ? *config : core::Json::object());
  if (prepared != configured) {
    throw core::ValueError("meta_info block_size " + block_text(prepared) +
                           " does not match the model configuration's block_size " +
                           block_text(configured));
  }
}

// Plans the pools from sizes and environment limits, and trains from them if the plan is admitted.
// Returns empty when the device does not qualify, the switch is off, the plan is refused or a
// core::RuntimeError occurs; in each case fit_native continues with host batches. A value is the
// outcome of a resident run.
std::optional<bool> ZORVCompressor::try_resident_pools(const FitSettings& s,
                                                       const TrainArrays& arrays,
                                                       std::uint64_t mask_count,
                                                       std::int64_t batch_size,
                                                       std::optional<double> rrmse_scale) {
  const bool resident_wanted = core::env_switch("ZORVKIT_NATIVE_RESIDENT_POOL", true);
  const std::string& device = model->device();
  if (device != "wgpu" && device != "cuda") return std::nullopt;
  if (!resident_wanted) return std::nullopt;

  training::ResidentPoolInputs in;
  in.storage_limit_bytes = model->storage_limit_bytes();
  in.limit_fraction = core::env_float("ZORVKIT_NATIVE_RESIDENT_POOL_FRACTION", "0.75");
  in.max_pool_mb = core::env_float("ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "1536");
  in.persistent_max_mb = core::env_float("ZORVKIT_NATIVE_PERSISTENT_MAX_MB", "8192");
  // Half-precision targets change the bytes needed per sample, so the plan has to know the
  // training dtype before it can size the pools.
  in.half_targets = train_dtype_str_ == "float16";
  in.outputs = static_cast<std::int64_t>(arrays.values.dim(1));
  in.valid_count = static_cast<std::int64_t>(arrays.valid_positions.size());
  in.mask_count = mask_count;
  in.time_bytes = static_cast<std::int64_t>(arrays.time_values.nbytes());
  in.batch_size = batch_size;
  const training::ResidentPoolPlan plan = training::plan_resident_pools(in);

  if (!plan.admitted) {
    // Two kinds of refusal are explained to the user; any other falls through to host batches
    // without a message.
    if (plan.refusal == training::ResidentRefusal::kOverBudget) {
      *out_ << "Native persistent pools exceed budget (" << format_mb(plan.persistent_bytes)
            << " > " << core::format_fixed(in.persistent_max_mb, 0)
            << " MB); using threaded host streaming.\n";
    } else if (plan.refusal == training::ResidentRefusal::kIndexWidth) {
      *out_ << "Native indexed persistent pools require uint32 sample indices; using threaded "
               "host streaming.\n";
    }
    return std::nullopt;
  }

  try {
    ResidentPoolArgs args;
    args.epochs = s.epochs.to_int("epochs");
    args.batch_size = batch_size;
    args.lr = s.lr.to_double();
    // The values are converted to the training dtype only once the plan is admitted, so a refused
    // plan costs no conversion. When the dtype already matches, the storage is shared.
    args.values = as_dtype(arrays.values, dtype_np_);
    args.valid_positions = arrays.valid_positions;
    args.spatial_coords = arrays.spatial_coords;
    args.time_values = arrays.time_values;
    args.spatial_size = arrays.spatial_size;
    // The capacity, the bytes per sample and the rotation flag come from the same plan and belong
    // together. Replacing one without replanning would break the budget the plan was admitted
    // under.
    args.resident_capacity = plan.resident_capacity;
    args.early_stop = s.early_stop;
    args.early_stop_patience = s.early_stop_patience;
    args.early_stop_min_delta_rel = s.early_stop_min_delta_rel;
    args.early_stop_warmup_epochs = s.early_stop_warmup_epochs;
    args.early_stop_ema_alpha = s.early_stop_ema_alpha;
    args.importance_sampling = s.importance_sampling;
    args.imp_warmup_frac = s.imp_warmup_frac;
    args.imp_alpha = s.imp_alpha;
    args.imp_refresh_epochs = s.imp_refresh_epochs.to_int("imp_refresh_epochs");
    args.pool_bytes_per_sample = plan.bytes_per_sample;
    args.rrmse_scale = rrmse_scale;
    args.rotate_pools = plan.rotate_pools;
    return fit_native_resident_pools(std::move(args));
  } catch (const core::RuntimeError& e) {
    // The clean-up has its own handler so that a second core::RuntimeError cannot escape and
    // prevent the fallback. The message printed afterwards still reports the first failure.
    try {
      model->clear_training_pools();
    } catch (const core::RuntimeError&) {
      // Best effort: the host-batch path does not need the pools released.
    }
    *out_ << "Native resident GPU pool unavailable; using CPU batches: " << e.what() << "\n";
  }
  return std::nullopt;
}

// Sets up a producer that fills host buffers and a step loop that feeds them to the model. The
// producer's callbacks come in two forms: one fused native fill, or separate select, fill and draw
// steps. Returns true when at least one step was completed.
bool ZORVCompressor::fit_native_host_batches(const FitSettings& s, const TrainArrays& arrays,
                                             std::int64_t batch_size,
                                             const training::StepBudget& budget,
                                             std::optional<double> rrmse_scale) {
  std::ostream& out = *out_;
  const std::string device = model->device();
  const auto batch = static_cast<std::size_t>(batch_size);
  const std::size_t outputs = arrays.values.dim(1);

  // ---- Set-up, in its fixed order -------------------------------------------------
  core::DType target_dtype = core::DType::f32;
  // Half-precision targets are considered on cuda only. The dtype chosen here governs the stream
  // values, the buffer allocation and the train-step overload, so these must stay in agreement.
  if (device == "cuda" && cuda_stream_half_targets()) target_dtype = core::DType::f16;
  const core::HostArray stream_values = native_stream_values(arrays.values, target_dtype);
  const std::int64_t prep_workers = native_stream_prep_threads();
  const std::int64_t buffer_count = native_stream_buffer_count();

  std::shared_ptr<native::NativeBatchGather> fused;
  // These conditions mirror the typed spans that the fused fill takes: 32-bit positions, float
  // values and two-column coordinates. Importance sampling is excluded because the fused form
  // installs no draw callback. If one condition fails, the general callbacks are used.
  if (core::env_switch("ZORVKIT_NATIVE_FUSED_GATHER", false) && device == "wgpu" &&
      !s.importance_sampling && arrays.valid_positions.dtype() == core::DType::u32 &&
      stream_values.dtype() == core::DType::f32 && arrays.spatial_coords.ndim() == 2 &&
      arrays.spatial_coords.dim(1) == 2) {
    const native::Runtime* runtime = native::native_runtime();
    if (runtime == nullptr) {
      throw core::RuntimeError("the native runtime zorvkit._native is not available");
    }
    // A runtime without this feature is not an error: fused stays null and the select and fill
    // callbacks below take over. Only a missing runtime throws.
    if (runtime->has_native_batch_gather()) {
      fused = runtime->create_native_batch_gather(prep_workers);
      out << "Native fused host gather: " << prep_workers << " workers\n";
    }
  }

  host_batches::StepLoopSettings loop;
  loop.lr = s.lr.to_double();
  loop.total_steps = budget.total_steps;
  loop.reporting_steps_per_epoch = budget.reporting_steps_per_epoch;
  loop.rrmse_scale = rrmse_scale;
  loop.early_stop = s.early_stop;
  loop.early_stop_patience = s.early_stop_patience;
  loop.early_stop_min_delta_rel = s.early_stop_min_delta_rel;
  loop.early_stop_warmup_epochs = s.early_stop_warmup_epochs;
  loop.early_stop_ema_alpha = s.early_stop_ema_alpha;
  loop.importance_on = s.importance_sampling;
  // imp_warmup_frac lies in [0, 1], so the product fits and truncates.
  loop.importance_warmup_steps =
      static_cast<std::int64_t>(static_cast<double>(budget.total_steps) * s.imp_warmup_frac);
  // The refresh interval is converted from epochs to steps: 40 reporting steps per epoch with a
  // refresh every 2 epochs gives 80. The floor of 1 keeps the interval positive even if the
  // product is zero.
  loop.importance_refresh_steps = std::max<std::int64_t>(
      1, budget.reporting_steps_per_epoch * s.imp_refresh_epochs.to_int("imp_refresh_epochs"));
  if (loop.importance_on) {
    out << "Native importance sampling: warmup=" << loop.importance_warmup_steps
        << " steps, error^" << core::format_general(s.imp_alpha) << ", refresh="
        << loop.importance_refresh_steps << " steps\n";
  }

  // What the producer reads, held by shared ownership in its callbacks.
  host_batches::BatchSource source;
  const auto valid_count = static_cast<std::uint64_t>(arrays.valid_positions.size());
  if (fused) {
    // The sample order is described by three integers, start, stride and offset, so no index list
    // is built on this path. The arrays are captured by value, which keeps them alive for as long
    // as the callback exists.
    source.fused_fill = [fused, arrays, stream_values, outputs](
                            std::uint64_t start, std::uint64_t stride, std::uint64_t offset,
                            host_batches::BatchBuffers& pair) {
      fused->fill(arrays.valid_positions.span<const std::uint32_t>(),
                  stream_values.span<const float>(), static_cast<std::int64_t>(outputs),
                  arrays.spatial_coords.span<const float>(), arrays.time_values.span<const float>(),
                  arrays.spatial_size, start, stride, offset, pair.coords.span<float>(),
                  pair.targets.span<float>());
    };
  } else {
    // One index buffer is shared by select and fill: select overwrites it and fill reads it. Each
    // batch therefore needs its select before its fill, and two batches must not be interleaved
    // between these calls.
    auto selected = std::make_shared<core::HostArray>(
        core::HostArray::uninitialized(core::DType::i64, {batch}));
    // Maps each entry of the order to a flat sample index through the valid positions. With
    // positions {0, 2, 3} and order {2, 0}, the buffer starts with 3, 0. The order must hold no
    // more than one batch of entries, the size of the buffer, and each entry must be below the
    // valid count.
    source.select = [selected, positions = arrays.valid_positions](
                        std::span<const std::uint64_t> order) {
      const auto out_span = selected->span<std::int64_t>();
      // Both branches widen to signed 64-bit, so fill sees one index type whichever width
      // valid_positions_of chose.
      if (positions.dtype() == core::DType::u32) {
        const auto p = positions.span<const std::uint32_t>();
        for (std::size_t i = 0; i < order.size(); ++i) out_span[i] = p[order[i]];
      } else {
        const auto p = positions.span<const std::int64_t>();
        for (std::size_t i = 0; i < order.size(); ++i) out_span[i] = p[order[i]];
      }
    };
    source.fill = [selected, arrays, stream_values, prep_workers](
                      host_batches::BatchBuffers& pair) {
      fill_native_stream_batch(*selected, stream_values, arrays.spatial_coords,
                                       arrays.time_values, arrays.spatial_size, pair.coords,
                                       pair.targets, prep_workers);
    };
    // Used for importance sampling: draws a batch from the sampler, with the valid count as the
    // bound on the population. It captures only two integers, and the generator and sampler are
    // passed in at each call.
    source.draw = [batch_size, valid_count](core::Random& rng,
                                            const host_batches::Sampler& sampler) {
      return sample_hierarchical_cdf(rng, sampler, batch_size,
                                             static_cast<std::int64_t>(valid_count));
    };
  }

  // The source is moved in here, so the prefetcher owns the callbacks and, through their captures,
  // the arrays they read. The local source must not be used after this point.
  host_batches::BatchPrefetcher prefetcher(
      {budget.total_steps, budget.sampling_steps_per_pass, valid_count},
      host_batches::allocate_buffers(static_cast<std::size_t>(buffer_count), batch, outputs,
                                     target_dtype),
      std::move(source));

  // Picks the train_step_streaming overload from the dtype of the buffer itself, so half and float
  // targets are each read through a span of the matching type.
  const host_batches::TrainStep step = [this](const host_batches::BatchBuffers& pair, double lr,
                                              bool read_loss) {
    if (pair.targets.dtype() == core::DType::f16) {
      return model->train_step_streaming(pair.coords.span<const float>(),
                                         pair.targets.span<const core::Half>(), lr, read_loss);
    }
    return model->train_step_streaming(pair.coords.span<const float>(),
                                       pair.targets.span<const float>(), lr, read_loss);
  };
  // Each call builds a new sampler and returns it as shared and const, so a refresh replaces the
  // sampler instead of changing one still in use. The references to arrays and s hold because the
  // step loop finishes before this function returns.
  const host_batches::BuildSampler build_sampler = [this, &arrays, batch_size, &s] {
    return std::make_shared<const ImportanceSampler>(native_importance_sampler(
        arrays.values, arrays.valid_positions, arrays.spatial_coords, arrays.time_values,
        arrays.spatial_size, batch_size, static_cast<float>(s.imp_alpha)));
  };
  core::ProgressBar progress("Training native_" + device, budget.total_steps);
  const std::int64_t completed =
      host_batches::run_step_loop(loop, prefetcher, step, build_sampler, progress);
  // The step count is reduced to the flag fit_native returns, so a loop that ends before
  // completing a step reports false.
  return completed > 0;
}

}  // namespace zorvkit::encoder
