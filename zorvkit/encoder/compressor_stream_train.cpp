// Streaming native training (`_fit_native_streaming`): a cube that stays on
// disk trains from pools of whole frames. The loader thread reads and
// converts the next pool while the training thread trains on the current
// one; within a pool the batches come from a producer thread that gathers
// host batches, or, on a GPU trainer with room, from a subset of the pool
// uploaded once and sampled on the device.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/encoder/compressor_stream_train_internal.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"
#include "zorvkit/encoder/sampling_internal.hpp"
#include "zorvkit/encoder/training_schedule.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::encoder::stream_train {

using namespace std::chrono_literals;

namespace {
// Bounds of every wait of the two threads before they test their event.
constexpr auto kHandOverWait = 100ms;
// Ending a run joins the loader, so these waits set how long that join can take when no read is in
// progress: about one interval after the stop event is set.
constexpr auto kRoomPoll = 50ms;
}  // namespace

// Rounds up: 100 frames in chunks of 24 give 4 + 1 = 5. Testing the remainder avoids adding
// chunk_size - 1 to the frame count, a sum that could overflow. An empty cube still counts as one
// chunk, so load_pools has something to draw from, and pool_frames then yields no frames for it.
std::int64_t chunk_count(std::int64_t frame_count, std::int64_t chunk_size) {
  if (chunk_size < 1) throw core::ValueError("chunk size must be positive");
  if (frame_count <= 0) return 1;
  return std::max<std::int64_t>(1, frame_count / chunk_size + (frame_count % chunk_size != 0));
}

// Frames ascend within a chunk, but the chunks keep the order in which they were drawn. The last
// chunk is clipped to the cube: with 100 frames and chunks of 24, chunk 4 gives frames 96 to 99
// alone.
std::vector<std::int64_t> pool_frames(std::span<const std::uint64_t> chunks,
                                      std::int64_t chunk_size, std::int64_t frame_count) {
  std::vector<std::int64_t> frames;
  for (const std::uint64_t chunk : chunks) {
    const std::int64_t first =
        core::detail::checked_mul(static_cast<std::int64_t>(chunk), chunk_size, "chunk start");
    const std::int64_t end = std::min(first + chunk_size, frame_count);
    for (std::int64_t f = first; f < end; ++f) frames.push_back(f);
  }
  return frames;
}

// Offers the item in short waits so that a full queue cannot hold the thread after the training
// side has left. False means that the run was stopped, and the item was not delivered.
bool put_pool(LoaderState& state, PoolItem item) {
  while (!state.stop_event.is_set()) {
    if (state.pool_queue.try_put_for(item, kHandOverWait)) return true;
  }
  return false;
}

// Body of the loader thread. It does not know how many pools the run needs and goes on until
// stop_event is set or a read fails. An exception must not leave a thread's function, so it is
// caught and sent through the queue for the training thread to rethrow.
void load_pools(LoaderState& state) {
  std::exception_ptr error;
  try {
    // The seed is a constant, so runs with the same frame count and pool settings draw the same
    // sequence of chunks.
    core::Random rng(kLoaderSeed);
    const std::int64_t chunks = chunk_count(state.frame_count, state.chunk_size_t);
    // The chunks of a pool are distinct, so no more can be drawn than exist. With 5 chunks in the
    // cube and 32 asked for, a pool takes all 5.
    const auto per_pool =
        static_cast<std::uint64_t>(std::min<std::int64_t>(state.chunks_in_pool, chunks));
    while (!state.stop_event.is_set()) {
      // The queue holds one pool: build the next only once the training
      // thread has taken the previous one.
      while (!state.pool_queue.wait_for_room(kRoomPoll)) {
        // Leaves the inner wait alone. The same test after it is what ends the outer loop, before
        // a pool is read that nobody would take.
        if (state.stop_event.is_set()) break;
      }
      if (state.stop_event.is_set()) break;
      const std::vector<std::uint64_t> starts =
          rng.distinct(static_cast<std::uint64_t>(chunks), per_pool);
      PoolPayload payload;
      // The order of these indices has to match the order of the frames in the pool, because the
      // training thread finds a row's time through its frame's place in this list.
      payload.time_indices = pool_frames(starts, state.chunk_size_t, state.frame_count);
      payload.pool = state.read_pool(payload.time_indices);
      if (!put_pool(state, std::move(payload))) break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The error goes in ahead of the end marker, so the training thread meets it first and rethrows
  // it instead of ending quietly. After a stop, both calls return at once without delivering.
  if (error) put_pool(state, error);
  put_pool(state, EndMarker{});
}

// Buffer pairs go round in a circle: from here to the gather, through batch_queue to the training
// step, and back to free_batches. Their fixed number bounds the memory of a pool. An empty result
// means that the pool was stopped.
std::optional<host_batches::BatchBuffers> get_free_batch(PoolBatches& state) {
  while (!state.batch_stop.is_set()) {
    if (auto pair = state.free_batches.try_take_for(kHandOverWait)) return pair;
  }
  return std::nullopt;
}

// Waits like put_pool, but on the pool's own stop event, so ending one pool does not stop the
// loader.
bool put_batch(PoolBatches& state, BatchItem item) {
  while (!state.batch_stop.is_set()) {
    if (state.batch_queue.try_put_for(item, kHandOverWait)) return true;
  }
  return false;
}

// Body of the producer thread, started once per pool on the host path. It makes steps_for_pool
// batches, then posts the end marker. An error is posted ahead of that marker, so the training
// thread rethrows it after the batches already queued.
void make_pool_batches(PoolBatches& state) {
  std::exception_ptr error;
  try {
    core::Random rng(state.seed);
    const auto batch = static_cast<std::size_t>(state.batch_size);
    // One array of positions serves the whole pool. It can be overwritten at the next step because
    // the gather has finished reading it by then.
    core::HostArray selected = core::HostArray::uninitialized(core::DType::i64, {batch});
    for (std::int64_t step = 0; step < state.steps_for_pool; ++step) {
      // Positions first, then a buffer: the draws do not depend on when a
      // pair comes free.
      const auto positions = selected.span<std::int64_t>();
      // Without a sampler, positions are drawn uniformly with replacement over the rows of the
      // pool, so a batch may hold the same row twice.
      if (!state.importance_sampler) {
        for (std::int64_t& p : positions) p = rng.integers(0, state.pool_size);
      } else {
        const std::vector<std::int64_t> drawn = detail::sample_hierarchical_cdf(
            rng, *state.importance_sampler, state.batch_size, state.pool_size);
        // The copy below writes as many entries as were drawn, and the target holds exactly one
        // batch. A longer draw would run past its end, and a shorter one would leave positions
        // from the previous step.
        if (drawn.size() != batch) {
          throw core::ValueError("importance draw returned the wrong number of positions");
        }
        std::copy(drawn.begin(), drawn.end(), positions.begin());
      }
      std::optional<host_batches::BatchBuffers> pair = get_free_batch(state);
      // No pair means that the pool was stopped while waiting, so the thread leaves without an
      // error.
      if (!pair) break;
      // The gather returns after every piece ended, failed or not, so no
      // piece still writes into the pair when an error is delivered.
      state.gather(selected, *pair);
      // Array handles share their buffers: `held` is the same pair.
      const host_batches::BatchBuffers held = *pair;
      if (!put_batch(state, std::move(*pair))) {
        // Room for every pair of the pool: never waits.
        state.free_batches.put(held);
        break;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) put_batch(state, error);
  put_batch(state, EndMarker{});
}

}  // namespace zorvkit::encoder::stream_train

namespace zorvkit::encoder {

namespace {

using stream_train::BatchItem;
using stream_train::EndMarker;
using stream_train::PoolItem;
using stream_train::PoolPayload;

// Changes ASCII letters alone, independent of the locale, so "mse" and "Mse" are both accepted as
// the loss name.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// An array that is already 32-bit is handed back as the same handle, so no values are converted in
// that case.
core::HostArray as_f32(const core::HostArray& array) {
  return array.dtype() == core::DType::f32 ? array : array.astype(core::DType::f32);
}

// max(1, ceil(count / batch)) * reuse, capped by the steps left.
std::int64_t pool_step_budget(std::int64_t count, std::int64_t batch, std::int64_t reuse,
                              std::int64_t steps_left) {
  // With 1000 rows and a batch of 256, one pass is 3 + 1 = 4 steps, and a reuse of 16 gives 64. If
  // 40 steps are left in the run, the pool gets 40. The floor of one pass covers a count of zero.
  const std::int64_t passes = std::max<std::int64_t>(1, count / batch + (count % batch != 0));
  return std::min(core::detail::checked_mul(passes, reuse, "steps per pool"), steps_left);
}

// Stops and joins the threads of a run on every exit (success, early stop,
// errors and interruption alike), in this order: the pool's producer, then
// the loader; then closes the progress bar.
struct StreamRunThreads {
  // The loader and pool states are shared with the functions the threads run, so a state stays
  // valid for as long as either side still holds it.
  std::shared_ptr<stream_train::LoaderState> loader;
  std::jthread io_thread;
  std::shared_ptr<stream_train::PoolBatches> pool;
  std::jthread batch_thread;
  std::optional<core::ProgressBar> bar;

  // The event has to be set before the join. A producer waiting for a free pair or for room in the
  // queue would otherwise have nobody left to wake it, and the join would not return. Calling this
  // twice is harmless: the second call finds no pool and no thread to join.
  void end_pool() {
    if (pool) pool->batch_stop.set();
    if (batch_thread.joinable()) batch_thread.join();
    pool.reset();
  }
  StreamRunThreads() = default;
  StreamRunThreads(const StreamRunThreads&) = delete;
  StreamRunThreads& operator=(const StreamRunThreads&) = delete;
  // The loader watches stop_event, not the stop token of std::jthread, so the thread's own
  // destructor would join without the loader hearing of it. Setting the event first is what lets
  // io_thread end.
  ~StreamRunThreads() {
    end_pool();
    if (loader) loader->stop_event.set();
    if (io_thread.joinable()) io_thread.join();
    if (bar) bar->close();
  }
};

}  // namespace

// Takes pools from the loader until total_steps is reached, and trains on each one for its share
// of steps. The counters live outside the pool loop, so an epoch may span several pools. Errors
// from either thread are rethrown here, and the thread holder then stops both on the way out. The
// result is true if at least one step was completed.
bool ZORVCompressor::fit_native_streaming(const FitSettings& s) {
  std::ostream& out = *out_;
  // ---- Checks, in their fixed order; nothing read or started yet ----------
  if (upper(s.loss_type) != "MSE") {
    throw core::ValueError("native streaming currently supports loss_type='MSE' only");
  }
  const double lr = s.lr.to_double();
  // Written as a negated equality so that a NaN in either rate also counts as a difference and
  // prints the notice.
  if (s.lr_hash && !(s.lr_hash->to_double() == lr)) {
    out << "Native training uses one Adam learning rate; lr_hash is ignored.\n";
  }
  const std::int64_t epochs = s.epochs.to_int("epochs");
  const std::int64_t requested_batch_size = s.batch_size.to_int("batch_size");
  if (epochs <= 0 || requested_batch_size <= 0) {
    throw core::ValueError("epochs and batch_size must be positive");
  }
  // The negated form also rejects NaN, for which both comparisons are false. The conversion to a
  // step count further down relies on this range.
  if (!(s.imp_warmup_frac >= 0.0 && s.imp_warmup_frac <= 1.0)) {
    throw core::ValueError("imp_warmup_frac must be between 0 and 1");
  }
  const std::int64_t imp_refresh_epochs = s.imp_refresh_epochs.to_int("imp_refresh_epochs");
  if (s.imp_alpha < 0.0 || imp_refresh_epochs <= 0) {
    throw core::ValueError("importance alpha must be non-negative and refresh positive");
  }

  // A shared handle of its own keeps the source alive for the whole run. The loader's reader
  // captures it as well.
  const std::shared_ptr<StreamingSource> source = streaming_source;
  if (!xyz_cache || !time_lut) {
    throw core::RuntimeError("streaming training data are not prepared");
  }

  // ---- Device sizing ---------------------------------------------------------
  BatchSizing sized = native_training_batch_size(TrainerLimits::of(*model), requested_batch_size);
  // The trainer's limits may change the requested size. The steps and buffers below use the
  // adjusted value, and the request is kept for the message alone.
  std::int64_t batch_size = sized.batch_size;
  if (sized.reason && !sized.reason->empty()) {
    out << "Native batch size auto-adjusted to " << batch_size << " (requested "
        << requested_batch_size << "; " << *sized.reason << ").\n";
  }

  // ---- Geometry and the prepared tables -----------------------------------------
  const std::int64_t frame_count = source->n_timesteps();
  const std::int64_t height = core::to_int(core::record::require_key(meta_info, "height"));
  const std::int64_t width = core::to_int(core::record::require_key(meta_info, "width"));
  const auto [block_height, block_width] =
      detail::block_size_of(config ? *config : core::Json(nullptr));
  // A cell's target holds the bands of every pixel in its block: 4 bands and blocks of 2 by 2 give
  // 16 values.
  const std::int64_t channel_count = core::detail::checked_mul(
      source->n_bands(), core::detail::checked_mul(block_height, block_width, "block size"),
      "values per cell");
  const std::int64_t spatial_size = core::detail::checked_mul(height, width, "cells per frame");
  const std::int64_t total_pixels =
      core::detail::checked_mul(frame_count, spatial_size, "samples of the cube");
  const core::HostArray time_table = as_f32(*time_lut);
  const core::HostArray spatial_coords = as_f32(*xyz_cache);
  // A negative frame count is raised to zero before the cast. Converted directly, -1 would become
  // the largest unsigned value.
  if (time_table.size() != static_cast<std::uint64_t>(std::max<std::int64_t>(frame_count, 0))) {
    throw core::ValueError("time_lut holds " + std::to_string(time_table.size()) +
                           " frame times but the source has " + std::to_string(frame_count) +
                           " frames");
  }
  // The number of dimensions is tested first, so dim(1) is not asked of a one-dimensional array.
  // The batch code reads two floats per cell from this table, so its size must match exactly.
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) != 2 ||
      spatial_coords.dim(0) != static_cast<std::uint64_t>(std::max<std::int64_t>(spatial_size, 0))) {
    throw core::ValueError("xyz_cache must hold one (x, y) row for each of the " +
                           std::to_string(spatial_size) + " cells of a frame");
  }
  // Compares the values per cell with the model's output before the loader is started, so a
  // mismatch ends the run without a read.
  check_output_layout(channel_count, "streamed pools have");

  // ---- Workload sizing and the step counts --------------------------------------
  batch_size = apply_native_workload_cap(batch_size, total_pixels, epochs, out);
  // Computed after the workload cap, because the step counts have to follow from the batch size
  // that is really used.
  const training::StepBudget budget = training::step_budget(total_pixels, batch_size, epochs);
  const std::int64_t total_steps = budget.total_steps;
  const std::int64_t reporting_steps = budget.reporting_steps_per_epoch;
  // imp_warmup_frac lies in [0, 1], so the product fits and truncates.
  const auto warmup_steps =
      static_cast<std::int64_t>(static_cast<double>(total_steps) * s.imp_warmup_frac);

  // ---- Pool settings and the start line ------------------------------------------
  const std::int64_t chunk_size_t = streaming_chunk_size.value_or(24);
  // With the defaults, a pool spans up to 24 * 32 = 768 frames, and its rows are passed over about
  // 16 times before the next pool is taken.
  const std::int64_t chunks_in_pool = streaming_chunks_in_pool.value_or(32);
  const std::int64_t pool_reuse = streaming_pool_refresh_every.value_or(16);
  if (chunk_size_t <= 0 || chunks_in_pool <= 0 || pool_reuse <= 0) {
    throw core::ValueError("native streaming pool settings must be positive");
  }
  out << "Native Streaming Start: backend=native_" << model->device() << ", steps="
      << total_steps << ", batch=" << batch_size << ", pool reuse=" << pool_reuse
      << " passes\n";
  out.flush();
  // Plain MSE: weights an earlier relative-loss run left on the trainer
  // must not stay in effect.
  model->set_loss_weights(std::vector<float>(static_cast<std::size_t>(model->output_dim()), 1.0f));

  // ---- Loader hand-over: what it reads is fixed here --------------------------
  StreamRunThreads threads;
  {
    // Read here, on the calling thread, and captured by value, so the loader does not look at
    // meta_info while the training goes on.
    const bool use_log = detail::use_log_of(meta_info);
    const std::optional<std::pair<double, double>> valid_range = source->valid_range();
    const std::pair<std::int64_t, std::int64_t> block{block_height, block_width};
    stream_train::PoolReader reader = [source, valid_range, use_log,
                                       block](std::span<const std::int64_t> frames) {
      return detail::transform_streaming_pool(source->read_timesteps(frames), valid_range,
                                              use_log, block, native::default_thread_count());
    };
    threads.loader = std::make_shared<stream_train::LoaderState>(frame_count, chunk_size_t,
                                                                 chunks_in_pool, std::move(reader));
    threads.io_thread = core::start_named_thread(
        stream_train::kLoaderThreadName,
        [state = threads.loader] { stream_train::load_pools(*state); });
  }

  // ---- Counters and the progress bar ------------------------------------------------
  std::int64_t completed_steps = 0;
  // Sum and count of the losses read since the last reporting boundary. Steps whose loss is not
  // fetched enter neither.
  double epoch_loss = 0.0;
  std::int64_t epoch_step_count = 0;
  training::EarlyStopTracker tracker(s.early_stop_patience, s.early_stop_min_delta_rel,
                                     s.early_stop_warmup_epochs, s.early_stop_ema_alpha);
  threads.bar.emplace("Streaming native_" + model->device(), total_steps);
  const auto time_values = time_table.span<const float>();
  const auto xy = spatial_coords.span<const float>();
  bool stopped_early = false;

  // One pass per pool. The pool's producer is joined at the bottom before the next pool is taken,
  // so at most one producer runs at a time.
  while (completed_steps < total_steps) {
    // ---- P1-P7: the next pool ---------------------------------------------------
    PoolItem item = threads.loader->pool_queue.take();
    // The loader posts this marker when it leaves. After a failure the error comes out of the
    // queue ahead of it and is rethrown below.
    if (std::holds_alternative<EndMarker>(item)) break;
    if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
    PoolPayload payload = std::get<PoolPayload>(std::move(item));
    const auto frames_in_pool = static_cast<std::int64_t>(payload.time_indices.size());
    const std::int64_t pool_size =
        core::detail::checked_mul(frames_in_pool, spatial_size, "samples of a pool");
    const std::uint64_t expected = static_cast<std::uint64_t>(
        core::detail::checked_mul(pool_size, channel_count, "values of a pool"));
    // The reshape and the row arithmetic below assume exactly this many values, so a reader that
    // returns another amount is stopped here with both numbers in the message.
    if (payload.pool.size() != expected) {
      throw core::ValueError("a transformed pool of " + std::to_string(frames_in_pool) +
                             " frames holds " + std::to_string(payload.pool.size()) +
                             " values, expected " + std::to_string(expected));
    }
    // One row per sample from here on: row r is cell r % spatial_size of the pool's frame r /
    // spatial_size. The sampler, the gather and the resident subset all rely on this layout.
    const core::HostArray pool_values =
        as_f32(payload.pool)
            .reshape({static_cast<std::size_t>(pool_size), static_cast<std::size_t>(channel_count)});
    std::vector<float> pool_times(payload.time_indices.size());
    for (std::size_t k = 0; k < pool_times.size(); ++k) {
      const std::int64_t f = payload.time_indices[k];
      // The indices come from another thread through a replaceable reader state, so they are
      // checked before they index the table of times.
      if (f < 0 || f >= frame_count) {
        throw core::IndexError("pool frame " + std::to_string(f) + " is outside the " +
                               std::to_string(frame_count) + " frames");
      }
      pool_times[k] = time_values[static_cast<std::size_t>(f)];
    }
    const std::size_t pool_frames_count = pool_times.size();
    const core::HostArray pool_time_values =
        core::HostArray::from_vector({pool_frames_count}, std::move(pool_times));

    // ---- A: resident subset ---------------------------------------------------------
    bool resident_stream_pool = false;
    std::int64_t resident_count = 0;
    const std::string device = model->device();
    if (device == "wgpu" || device == "cuda") {
      // Counts three coordinates, the targets and two further values at four bytes each. With 4
      // channels a sample takes 36 bytes.
      const std::int64_t bytes_per_sample = (3 + channel_count + 2) * 4;
      const double limit_fraction =
          core::env_float("ZORVKIT_NATIVE_RESIDENT_POOL_FRACTION", "0.5");
      const double max_pool_mb = core::env_float("ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "512");
      resident_count = training::resident_capacity(model->storage_limit_bytes(), limit_fraction,
                                                   max_pool_mb, bytes_per_sample, pool_size);
      // A subset smaller than one batch is not used. The pool then goes through the host path, and
      // the count is put back to zero.
      if (resident_count >= batch_size) {
        // The seed moves on with the completed steps, so successive pools draw different subsets
        // while a repeated run draws the same ones.
        core::Random resident_rng(stream_train::kResidentSeedBase +
                                  static_cast<std::uint64_t>(completed_steps));
        const auto count = static_cast<std::size_t>(resident_count);
        const auto w = static_cast<std::size_t>(channel_count);
        std::vector<float> coords(count * 3);
        std::vector<float> targets(count * w);
        const auto values = pool_values.span<const float>();
        const auto times = pool_time_values.span<const float>();
        const auto cells = static_cast<std::uint64_t>(spatial_size);
        for (std::size_t i = 0; i < count; ++i) {
          // Drawn with replacement.
          const auto row = static_cast<std::uint64_t>(resident_rng.integers(0, pool_size));
          // With 100 cells per frame, row 250 is cell 50 of the pool's third frame, so it takes x
          // and y from table row 50 and the time from times[2].
          const std::uint64_t cell = row % cells;
          coords[3 * i] = xy[2 * cell];
          coords[3 * i + 1] = xy[2 * cell + 1];
          coords[3 * i + 2] = times[row / cells];
          std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(row * w), w,
                      targets.begin() + static_cast<std::ptrdiff_t>(i * w));
        }
        // The runtime keeps earlier pools beside a new one (and the
        // selection on the first); a subset must replace the last one.
        model->clear_training_pools();
        model->upload_training_pool(coords, targets);
        model->set_training_pool_importance_alpha(s.imp_alpha);
        resident_stream_pool = true;
      } else {
        resident_count = 0;
      }
    }

    // ---- P8-P17: sampler, budget, buffers and the producer ---------------------------
    std::shared_ptr<const ImportanceSampler> sampler;
    // Decided once per pool: if the warm-up ends in the middle of a pool, that pool keeps drawing
    // uniformly and the next one gets a sampler. Resident pools use the trainer's own importance
    // selection instead.
    if (!resident_stream_pool && s.importance_sampling && completed_steps >= warmup_steps) {
      // Every row of the pool is a valid position.
      const auto rows = static_cast<std::size_t>(pool_size);
      core::HostArray positions;
      // Positions that fit in 32 bits take half the memory of 64-bit ones, which counts when there
      // is one entry per row of the pool.
      if (static_cast<std::uint64_t>(pool_size) <= training::kMaxUint32Samples) {
        std::vector<std::uint32_t> p(rows);
        for (std::size_t i = 0; i < rows; ++i) p[i] = static_cast<std::uint32_t>(i);
        positions = core::HostArray::from_vector({rows}, std::move(p));
      } else {
        std::vector<std::int64_t> p(rows);
        for (std::size_t i = 0; i < rows; ++i) p[i] = static_cast<std::int64_t>(i);
        positions = core::HostArray::from_vector({rows}, std::move(p));
      }
      sampler = std::make_shared<const ImportanceSampler>(native_importance_sampler(
          pool_values, positions, spatial_coords, pool_time_values, spatial_size, batch_size,
          static_cast<float>(s.imp_alpha)));
    }
    // For a resident pool the passes are counted over the uploaded subset, not the full pool, so a
    // small subset also gets fewer steps.
    const std::int64_t steps_for_pool =
        pool_step_budget(resident_stream_pool ? resident_count : pool_size, batch_size,
                         pool_reuse, total_steps - completed_steps);
    core::DType target_dtype = core::DType::f32;
    if (device == "cuda" && cuda_stream_half_targets()) target_dtype = core::DType::f16;
    const std::int64_t prep_workers = resident_stream_pool ? 1 : native_stream_prep_threads();
    const std::int64_t buffer_count = resident_stream_pool ? 1 : native_stream_buffer_count();
    // Built on both paths so that end_pool can treat them alike. A resident pool has no producer
    // and leaves its queues untouched.
    auto pool = std::make_shared<stream_train::PoolBatches>(static_cast<std::size_t>(buffer_count));
    if (!resident_stream_pool) {
      const core::HostArray stream_values = native_stream_values(pool_values, target_dtype);
      for (auto& pair : host_batches::allocate_buffers(static_cast<std::size_t>(buffer_count),
                                                       static_cast<std::size_t>(batch_size),
                                                       static_cast<std::size_t>(channel_count),
                                                       target_dtype)) {
        // The circle of pairs is filled before the producer starts. With none in it, the producer
        // would wait for a pair that no step could give back.
        pool->free_batches.put(std::move(pair));
      }
      pool->steps_for_pool = steps_for_pool;
      pool->batch_size = batch_size;
      pool->pool_size = pool_size;
      pool->seed = stream_train::kProducerSeedBase + static_cast<std::uint64_t>(completed_steps);
      pool->importance_sampler = sampler;
      // Captures the array handles by value, so the function does not refer to locals of this
      // loop. The pair is filled in place, through the references passed in.
      pool->gather = [stream_values, spatial_coords, pool_time_values, spatial_size,
                      prep_workers](const core::HostArray& selected,
                                    host_batches::BatchBuffers& pair) {
        detail::fill_native_stream_batch(selected, stream_values, spatial_coords,
                                         pool_time_values, spatial_size, pair.coords,
                                         pair.targets, prep_workers);
      };
      threads.pool = pool;
      threads.batch_thread = core::start_named_thread(
          stream_train::kProducerThreadName,
          [state = pool] { stream_train::make_pool_batches(*state); });
    } else {
      threads.pool = pool;
    }

    // ---- B, C: the pool's steps ----------------------------------------------------------
    std::int64_t pool_steps = 0;
    bool resident_importance_active = false;
    // A refresh is due every imp_refresh_epochs reporting epochs: 100 steps per epoch and 2 epochs
    // give 200 steps. The floor of one keeps the due step moving forward.
    const std::int64_t resident_refresh_interval = std::max<std::int64_t>(
        1, core::detail::checked_mul(reporting_steps, imp_refresh_epochs, "refresh interval"));
    // The first refresh waits for the warm-up and for one epoch, or the pool's length if shorter.
    // At step 500 with a warm-up of 200, 1600 steps in the pool and 100 per epoch, it is due at
    // max(200, 600) = 600.
    std::int64_t resident_refresh_at = std::max(
        warmup_steps, completed_steps + std::min(steps_for_pool, reporting_steps));
    while (completed_steps < total_steps && pool_steps < steps_for_pool) {
      const double current_lr = training::cosine_learning_rate(lr, completed_steps, total_steps);
      // Asks about the step that is about to run, hence the one added. The steps count from one
      // here, as they do in the epoch test below.
      const bool read_loss =
          training::read_loss_due(completed_steps + 1, reporting_steps, total_steps);
      std::optional<double> loss;
      if (resident_stream_pool) {
        // Until the first refresh of this pool, steps pass false for the importance flag. The flag
        // is declared per pool because a new subset starts without a refreshed selection.
        if (s.importance_sampling && completed_steps >= resident_refresh_at) {
          model->refresh_training_pool_cdf();
          resident_importance_active = true;
          resident_refresh_at += resident_refresh_interval;
        }
        // A synchronous step is taken when its loss is wanted. The others are issued through the
        // async call, which returns no loss here.
        if (read_loss) {
          loss = model->train_step_from_pool(batch_size, current_lr, resident_importance_active);
        } else {
          model->train_step_from_pool_async(batch_size, current_lr, resident_importance_active);
        }
      } else {
        BatchItem batch_item = pool->batch_queue.take();
        // The producer posts the marker after its full number of batches or after a stop. Leaving
        // here goes on to the end of the pool.
        if (std::holds_alternative<EndMarker>(batch_item)) break;
        if (auto* error = std::get_if<std::exception_ptr>(&batch_item)) {
          std::rethrow_exception(*error);
        }
        // Given back to the producer whether the step returns or throws.
        struct GiveBack {
          stream_train::PoolBatches& pool;
          host_batches::BatchBuffers pair;
          // Runs at the end of this branch or while an exception unwinds. Without it each step
          // would use up a pair, and the producer would soon wait for a free one in vain.
          ~GiveBack() { pool.free_batches.put(std::move(pair)); }
        } lease{*pool, std::get<host_batches::BatchBuffers>(std::move(batch_item))};
        // The pair was allocated in the type chosen for this pool, and span has to be asked for
        // that same type.
        if (lease.pair.targets.dtype() == core::DType::f16) {
          loss = model->train_step_streaming(lease.pair.coords.span<const float>(),
                                             lease.pair.targets.span<const core::Half>(),
                                             current_lr, read_loss);
        } else {
          loss = model->train_step_streaming(lease.pair.coords.span<const float>(),
                                             lease.pair.targets.span<const float>(), current_lr,
                                             read_loss);
        }
      }
      ++completed_steps;
      ++pool_steps;
      if (loss) {
        // Checked before the loss joins the sum, so a NaN or an infinity does not reach the
        // epoch's mean or the early stopping.
        training::check_loss_finite(*loss, completed_steps, current_lr);
        epoch_loss += *loss;
        ++epoch_step_count;
      }
      threads.bar->update(1);
      // The rest of the loop runs at epoch boundaries. With 100 reporting steps, step 300 closes
      // epoch 3.
      if (completed_steps % reporting_steps != 0) continue;
      const std::int64_t epoch = completed_steps / reporting_steps;
      // The mean is over the losses that were read, not over the steps of the epoch. The floor of
      // one avoids a division by zero when none was read.
      const double mean_loss =
          epoch_loss / static_cast<double>(std::max<std::int64_t>(1, epoch_step_count));
      epoch_loss = 0.0;
      epoch_step_count = 0;
      if (s.early_stop && tracker.update(epoch, mean_loss)) {
        stopped_early = true;
        break;
      }
    }
    // ---- D: end of the pool ---------------------------------------------------------------
    threads.end_pool();
    if (stopped_early) {
      // Counts the run as complete, so it is not mistaken for one that still has steps to do. The
      // loader is stopped when `threads` is destroyed on return.
      completed_steps = total_steps;
      break;
    }
  }
  // False means that not a single step ran, for example when the step budget is zero.
  return completed_steps > 0;
}

}  // namespace zorvkit::encoder
