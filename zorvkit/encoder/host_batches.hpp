// Host-batch training of the native in-memory fit: the prefetch pipeline
// that assembles batches on a background thread ahead of the optimizer, and
// the step loop that consumes them.
//
// The pipeline. A fixed set of buffer pairs (coords float32 batch x 3,
// targets float16 or float32 batch x C) circulates between two bounded
// queues: `free` (pairs ready to fill) and `pending` (filled pairs, a
// producer error, or the end marker). The producer thread
// "zorv-native-batch-prefetch" makes `total_steps` batches: pass by pass in
// a coprime-stride order drawn from a generator seeded with 42 at every run,
// or, once the training thread has published an importance sampler, as
// weighted draws from it. Its waits on the queues last at most 0.1 s and
// test the stop event in between, so a stop is seen within one wait plus one
// gather. Its errors, then the end marker, travel through `pending` unless
// the training thread has stopped.
//
// Ownership: everything the producer touches (queues, buffers, sampler slot,
// stop event, the callbacks and whatever arrays they hold) lives in one
// shared state, and `shutdown()` (also run by the destructor) sets the stop
// event and joins the producer, so no thread outlives the fit or reads freed
// memory. Each buffer pair is in exactly one place at a time: in `free`, held
// by the producer, in `pending`, or leased to the training thread.
//
// Thread contract: a BatchPrefetcher and its leases belong to the training
// thread; only the producer calls the gather callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::core {
class Random;
class ProgressBar;
}  // namespace zorvkit::core

namespace zorvkit::encoder {
struct ImportanceSampler;  // encoder/sampling.hpp
}

namespace zorvkit::encoder::host_batches {

// The logical name of the producer thread.
inline constexpr const char* kProducerThreadName = "zorv-native-batch-prefetch";
// Seed of the producer's generator, the same for every fit.
inline constexpr std::uint64_t kBatchOrderSeed = 42;

// One reusable host batch.
struct BatchBuffers {
  core::HostArray coords;   // float32, batch x 3 (x, y, t)
  core::HostArray targets;  // float16 or float32, batch x outputs
};

// `count` pairs of `batch_size` rows, allocated once and left uninitialised.
// ValueError for a target type other than float16 or float32.
std::vector<BatchBuffers> allocate_buffers(std::size_t count, std::size_t batch_size,
                                           std::size_t outputs, core::DType target_dtype);

using Sampler = ImportanceSampler;

// How the producer turns a step into a filled pair.
struct BatchSource {
  // Array path. `select` maps the batch's positions in the valid-sample
  // list to global sample indices, kept by the source (run before the
  // producer waits for a free pair); `fill` then gathers those samples into
  // the pair. Both run on the producer thread only, one after the other.
  std::function<void(std::span<const std::uint64_t> positions)> select;
  std::function<void(BatchBuffers& pair)> fill;
  // Importance draws: `batch` positions in [0, valid_count) from the
  // sampler, with the producer's generator.
  std::function<std::vector<std::int64_t>(core::Random& rng, const Sampler& sampler)> draw;
  // Fused path (used instead of select/fill when set): fills the uniform
  // batch that starts at pass position `start`.
  std::function<void(std::uint64_t start, std::uint64_t stride, std::uint64_t offset,
                     BatchBuffers& pair)>
      fused_fill;
};

struct PrefetchPlan {
  std::int64_t total_steps = 0;
  std::int64_t sampling_steps_per_pass = 1;
  std::uint64_t valid_count = 1;
};

struct PrefetchState;

// A filled pair leased to the training thread; returns it to the free queue
// when destroyed (after a failing step too).
class BatchLease {
 public:
  BatchLease(std::shared_ptr<PrefetchState> state, std::size_t slot);
  BatchLease(BatchLease&& other) noexcept;
  BatchLease& operator=(BatchLease&&) = delete;
  BatchLease(const BatchLease&) = delete;
  ~BatchLease();
  BatchBuffers& buffers() const;

 private:
  std::shared_ptr<PrefetchState> state_;
  std::size_t slot_;
};

class BatchPrefetcher {
 public:
  // Puts every pair into the free queue and starts the producer. ValueError
  // for fewer than 2 pairs, pairs of another row count than the batch, or a
  // source without its callbacks.
  BatchPrefetcher(PrefetchPlan plan, std::vector<BatchBuffers> buffers, BatchSource source);
  // Runs shutdown().
  ~BatchPrefetcher();
  BatchPrefetcher(const BatchPrefetcher&) = delete;
  BatchPrefetcher& operator=(const BatchPrefetcher&) = delete;

  // The next filled pair, waiting as long as it takes; nullopt at the end
  // marker; rethrows an error of the producer (after the batches it had
  // queued before it).
  std::optional<BatchLease> take();
  // Makes `sampler` the distribution of the batches drawn from now on.
  void publish_sampler(std::shared_ptr<const Sampler> sampler);
  // Sets the stop event and joins the producer (bounded: its waits last at
  // most 0.1 s plus one gather). Later calls do nothing.
  void shutdown();

  // Pairs now in the free queue (for tests of the ownership rules).
  std::size_t free_count() const;

 private:
  std::shared_ptr<PrefetchState> state_;
  std::jthread producer_;
};

// Settings of the step loop.
struct StepLoopSettings {
  double lr = 0.01;
  std::int64_t total_steps = 0;
  std::int64_t reporting_steps_per_epoch = 1;
  // Scale of the relative error shown in the progress postfix (relative
  // loss only).
  std::optional<double> rrmse_scale;
  bool early_stop = true;
  std::int64_t early_stop_patience = 10;
  double early_stop_min_delta_rel = 0.0001;
  std::int64_t early_stop_warmup_epochs = 5;
  double early_stop_ema_alpha = 0.3;
  bool importance_on = false;
  std::int64_t importance_warmup_steps = 0;
  std::int64_t importance_refresh_steps = 1;
};

// One optimizer step on a filled pair; its loss, or nullopt when the
// trainer did not read it back.
using TrainStep =
    std::function<std::optional<double>(const BatchBuffers& pair, double lr, bool read_loss)>;
// Builds a new importance sampler from the current model.
using BuildSampler = std::function<std::shared_ptr<const Sampler>()>;

// Runs the step loop with its cosine learning rate, loss read-back cadence,
// importance refreshes, progress postfix and early stop, and shuts the
// prefetcher down and closes the progress bar on every exit. Returns the
// number of steps completed; errors (of the producer, the trainer, the
// sampler build, the progress bar) propagate after the shutdown.
std::int64_t run_step_loop(const StepLoopSettings& settings, BatchPrefetcher& prefetcher,
                           const TrainStep& step, const BuildSampler& build_sampler,
                           core::ProgressBar& progress);

}  // namespace zorvkit::encoder::host_batches
