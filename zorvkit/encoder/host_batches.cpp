#include "zorvkit/encoder/host_batches.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/training_schedule.hpp"

namespace zorvkit::encoder::host_batches {

using namespace std::chrono_literals;

// Every wait of the producer on a queue lasts at most this long before it
// tests the stop event again.
constexpr auto kProducerWait = 100ms;

struct PrefetchItem {
  enum class Kind { kBatch, kError, kEnd };
  Kind kind = Kind::kEnd;
  std::size_t slot = 0;
  std::exception_ptr error;
};

struct PrefetchState {
  PrefetchState(PrefetchPlan p, std::vector<BatchBuffers> b, BatchSource s)
      : plan(p),
        buffers(std::move(b)),
        source(std::move(s)),
        free_buffers(buffers.size()),
        pending(buffers.size()) {}

  const PrefetchPlan plan;
  std::vector<BatchBuffers> buffers;
  const BatchSource source;
  core::BoundedQueue<std::size_t> free_buffers;
  core::BoundedQueue<PrefetchItem> pending;
  core::StopEvent stop;
  std::mutex importance_lock;
  std::shared_ptr<const Sampler> sampler;  // guarded by importance_lock

  // `put_pending`: false (item not queued) once the stop event is set.
  bool put_pending(PrefetchItem item) {
    while (!stop.is_set()) {
      if (pending.try_put_for(item, kProducerWait)) return true;
    }
    return false;
  }
  // `get_free_buffer`: nullopt once the stop event is set.
  std::optional<std::size_t> get_free_buffer() {
    while (!stop.is_set()) {
      if (auto slot = free_buffers.try_take_for(kProducerWait)) return slot;
    }
    return std::nullopt;
  }

  void produce();
  // Fills `slot` for `step` and hands it over; false when stopped.
  bool hand_over(std::size_t slot) {
    if (put_pending({PrefetchItem::Kind::kBatch, slot, nullptr})) return true;
    // The free queue has room for every pair, so this put never blocks.
    free_buffers.put(slot);
    return false;
  }
};

namespace {

// Returns a pair taken from the free queue unless it was handed on.
class HeldSlot {
 public:
  HeldSlot(PrefetchState& state, std::size_t slot) : state_(state), slot_(slot) {}
  ~HeldSlot() {
    if (slot_) state_.free_buffers.put(*slot_);
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  std::size_t release() { return *std::exchange(slot_, std::nullopt); }
  BatchBuffers& buffers() { return state_.buffers[*slot_]; }

 private:
  PrefetchState& state_;
  std::optional<std::size_t> slot_;
};

}  // namespace

void PrefetchState::produce() {
  std::exception_ptr error;
  try {
    core::Random rng(kBatchOrderSeed);
    std::int64_t pass_index = -1;
    training::PassOrder order;
    const std::size_t batch = buffers.front().coords.dim(0);
    std::vector<std::uint64_t> positions(batch);
    for (std::int64_t step = 0; step < plan.total_steps; ++step) {
      const std::int64_t current_pass = step / plan.sampling_steps_per_pass;
      if (current_pass != pass_index) {
        pass_index = current_pass;
        order = training::draw_pass_order(rng, plan.valid_count);
      }
      const auto local_step = static_cast<std::uint64_t>(step % plan.sampling_steps_per_pass);
      if (source.fused_fill) {
        const auto slot = get_free_buffer();
        if (!slot) return;
        HeldSlot held(*this, *slot);
        source.fused_fill(local_step * batch, order.stride, order.offset, held.buffers());
        if (!hand_over(held.release())) return;
        continue;
      }
      std::shared_ptr<const Sampler> current;
      {
        std::lock_guard lock(importance_lock);
        current = sampler;
      }
      if (!current) {
        training::pass_positions(order, local_step, plan.valid_count, positions);
      } else {
        const std::vector<std::int64_t> drawn = source.draw(rng, *current);
        if (drawn.size() != batch) {
          throw core::ValueError("importance draw returned the wrong number of positions");
        }
        for (std::size_t i = 0; i < batch; ++i) {
          positions[i] = static_cast<std::uint64_t>(drawn[i]);
        }
      }
      source.select(positions);
      const auto slot = get_free_buffer();
      if (!slot) return;
      HeldSlot held(*this, *slot);
      source.fill(held.buffers());
      if (!hand_over(held.release())) return;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !put_pending({PrefetchItem::Kind::kError, 0, error})) return;
  put_pending({PrefetchItem::Kind::kEnd, 0, nullptr});
}

std::vector<BatchBuffers> allocate_buffers(std::size_t count, std::size_t batch_size,
                                           std::size_t outputs, core::DType target_dtype) {
  if (target_dtype != core::DType::f16 && target_dtype != core::DType::f32) {
    throw core::ValueError("batch targets must be float16 or float32");
  }
  std::vector<BatchBuffers> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({core::HostArray::uninitialized(core::DType::f32, {batch_size, 3}),
                   core::HostArray::uninitialized(target_dtype, {batch_size, outputs})});
  }
  return out;
}

BatchLease::BatchLease(std::shared_ptr<PrefetchState> state, std::size_t slot)
    : state_(std::move(state)), slot_(slot) {}

BatchLease::BatchLease(BatchLease&& other) noexcept
    : state_(std::move(other.state_)), slot_(other.slot_) {}

BatchLease::~BatchLease() {
  if (state_) state_->free_buffers.put(slot_);
}

BatchBuffers& BatchLease::buffers() const { return state_->buffers[slot_]; }

BatchPrefetcher::BatchPrefetcher(PrefetchPlan plan, std::vector<BatchBuffers> buffers,
                                 BatchSource source) {
  if (buffers.size() < 2) throw core::ValueError("the prefetcher needs at least 2 buffer pairs");
  const std::size_t batch = buffers.front().coords.dim(0);
  for (const BatchBuffers& pair : buffers) {
    if (batch == 0 || pair.coords.dim(0) != batch || pair.targets.dim(0) != batch) {
      throw core::ValueError("every buffer pair must hold one batch of at least one row");
    }
  }
  if (!source.fused_fill && (!source.select || !source.fill || !source.draw)) {
    throw core::ValueError("the batch source needs a gather");
  }
  if (plan.valid_count < 1 || plan.sampling_steps_per_pass < 1) {
    throw core::ValueError("the prefetcher needs at least one valid sample");
  }
  state_ = std::make_shared<PrefetchState>(plan, std::move(buffers), std::move(source));
  for (std::size_t i = 0; i < state_->buffers.size(); ++i) state_->free_buffers.put(i);
  producer_ = core::start_named_thread(kProducerThreadName,
                                       [state = state_] { state->produce(); });
}

BatchPrefetcher::~BatchPrefetcher() { shutdown(); }

std::optional<BatchLease> BatchPrefetcher::take() {
  PrefetchItem item = state_->pending.take();
  switch (item.kind) {
    case PrefetchItem::Kind::kBatch:
      return BatchLease(state_, item.slot);
    case PrefetchItem::Kind::kError:
      std::rethrow_exception(item.error);
    case PrefetchItem::Kind::kEnd:
      break;
  }
  return std::nullopt;
}

void BatchPrefetcher::publish_sampler(std::shared_ptr<const Sampler> sampler) {
  std::lock_guard lock(state_->importance_lock);
  state_->sampler = std::move(sampler);
}

void BatchPrefetcher::shutdown() {
  state_->stop.set();
  if (producer_.joinable()) producer_.join();
}

std::size_t BatchPrefetcher::free_count() const { return state_->free_buffers.size(); }

std::int64_t run_step_loop(const StepLoopSettings& s, BatchPrefetcher& prefetcher,
                           const TrainStep& step, const BuildSampler& build_sampler,
                           core::ProgressBar& progress) {
  // The shutdown runs on every exit, errors included.
  struct Shutdown {
    BatchPrefetcher& prefetcher;
    core::ProgressBar& progress;
    ~Shutdown() {
      prefetcher.shutdown();
      progress.close();
    }
  } shutdown{prefetcher, progress};

  std::int64_t completed = 0;
  double epoch_loss = 0.0;
  std::int64_t epoch_steps = 0;
  training::EarlyStopTracker tracker(s.early_stop_patience, s.early_stop_min_delta_rel,
                                     s.early_stop_warmup_epochs, s.early_stop_ema_alpha);
  std::int64_t next_refresh = s.importance_warmup_steps;
  while (completed < s.total_steps) {
    if (s.importance_on && completed >= next_refresh) {
      prefetcher.publish_sampler(build_sampler());
      next_refresh += s.importance_refresh_steps;
    }
    const double lr = training::cosine_learning_rate(s.lr, completed, s.total_steps);
    std::optional<BatchLease> lease = prefetcher.take();
    if (!lease) break;
    const bool read_loss =
        training::read_loss_due(completed + 1, s.reporting_steps_per_epoch, s.total_steps);
    std::optional<double> loss;
    {
      const BatchLease held = std::move(*lease);
      lease.reset();
      loss = step(held.buffers(), lr, read_loss);
    }  // the pair is back in the free queue here, whether the step returned or threw
    ++completed;
    if (loss) {
      training::check_loss_finite(*loss, completed, lr);
      epoch_loss += *loss;
      ++epoch_steps;
    }
    progress.update(1);
    if (training::postfix_due(completed) && loss) {
      progress.set_postfix(training::loss_postfix(*loss, lr, s.rrmse_scale));
    }
    if (completed % s.reporting_steps_per_epoch != 0) continue;
    const std::int64_t epoch = completed / s.reporting_steps_per_epoch;
    const double mean_loss = epoch_loss / static_cast<double>(std::max<std::int64_t>(epoch_steps, 1));
    epoch_loss = 0.0;
    epoch_steps = 0;
    if (s.early_stop && tracker.update(epoch, mean_loss)) break;
  }
  return completed;
}

}  // namespace zorvkit::encoder::host_batches
