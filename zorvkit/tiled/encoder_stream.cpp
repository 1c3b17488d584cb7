/*
 * Reads a list of chunk jobs from one source, in order, and hands out one slab per next() call,
 * optionally with a worker thread that reads one job ahead. Caller and worker meet in a one-slot
 * hand-over: submit() posts an index, work() reads it, collect() takes the answer. The first
 * next() starts the worker and posts job 0, and each later job is posted only after the one before
 * it was collected. A started stream closes the source when it is exhausted, fails, is closed or
 * is destroyed.
 */
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {

std::string chunk_label(const std::vector<std::int64_t>& id) {
  std::string text = "chunk [";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(id[i]);
  }
  return text + "]";
}

struct SlabStream::State {
  State(std::vector<SlabJob> jobs_in, encoder::DataSource& src_in,
        std::optional<std::vector<double>> scale_in, std::optional<std::vector<double>> range_in,
        bool enabled_in, core::DType dtype_in)
      : jobs(std::move(jobs_in)),
        src(src_in),
        data_scale(std::move(scale_in)),
        valid_range(std::move(range_in)),
        enabled(enabled_in),
        dtype(dtype_in) {}

  std::vector<SlabJob> jobs;
  // Borrowed, not owned: the source must outlive the stream, because end() still calls close() on
  // it.
  encoder::DataSource& src;
  std::optional<std::vector<double>> data_scale;
  std::optional<std::vector<double>> valid_range;
  bool enabled;
  core::DType dtype;

  enum class Phase { created, running, ended } phase = Phase::created;
  std::size_t cursor = 0;

  // One-slot hand-over between the caller and the worker, under `mutex`:
  // `request` is the job index to read next; the worker answers with `slab`
  // or `error` for `answered`.
  std::mutex mutex;
  // The _any variant has the wait overload that takes a stop token, so request_stop() can wake an
  // idle worker.
  std::condition_variable_any cv;
  std::optional<std::size_t> request;
  std::optional<std::size_t> answered;
  std::optional<ChunkSlab> slab;
  std::exception_ptr error;
  // Declared last, so it is destroyed first and is joined while the mutex and the slot still
  // exist.
  std::jthread worker;

  ChunkSlab read(std::size_t index, std::stop_token stop) {
    const auto& e = jobs[index].extent;
    return _read_chunk_volume(src, e[0], e[1], e[2], e[3], e[4], e[5], data_scale, valid_range,
                              chunk_label(jobs[index].id), dtype, std::move(stop), /*widen_unheld=*/true);
  }

  void work(std::stop_token stop) {
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        if (!cv.wait(lock, stop, [&] { return request.has_value(); })) return;
        index = *request;
        // Emptied before the read, or the next wait would pick up the same job again.
        request.reset();
      }
      // Every error is caught into the hand-over: nothing escapes the thread.
      std::optional<ChunkSlab> result;
      std::exception_ptr failure;
      try {
        // Runs with the mutex released; only the finished result is published under it.
        result = read(index, stop);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      slab = std::move(result);
      error = failure;
      answered = index;
      cv.notify_all();
    }
  }

  void submit(std::size_t index) {
    std::lock_guard lock(mutex);
    request = index;
    cv.notify_all();
  }

  ChunkSlab collect(std::size_t index) {
    std::unique_lock lock(mutex);
    // An empty `answered` equals no index, so this waits for precisely this job. It would block
    // forever on an index that was not submitted.
    cv.wait(lock, [&] { return answered == index; });
    answered.reset();
    // Must come before the slab is dereferenced, which is empty after a failed read.
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    ChunkSlab out = std::move(*slab);
    slab.reset();
    return out;
  }

  // Stops and joins the worker (a read not started never runs; a running
  // one stops at its next frame), then closes the source once.
  void end() noexcept {
    if (phase != Phase::running) return;
    phase = Phase::ended;
    if (worker.joinable()) {
      worker.request_stop();
      // Joined before src.close(), since the worker may still be reading from the source.
      worker.join();
    }
    slab.reset();
    src.close();
  }
};

SlabStream::SlabStream(std::vector<SlabJob> jobs, encoder::DataSource& src,
                       std::optional<std::vector<double>> data_scale,
                       std::optional<std::vector<double>> valid_range, bool enabled,
                       core::DType dtype)
    : state_(std::make_unique<State>(std::move(jobs), src, std::move(data_scale),
                                     std::move(valid_range), enabled, dtype)) {}

// The state lives on the heap, so the worker's reference to it survives a move. The moved-from
// stream holds null, which close() and next() check.
SlabStream::SlabStream(SlabStream&&) noexcept = default;

SlabStream::~SlabStream() { close(); }

void SlabStream::close() noexcept {
  if (!state_) return;
  if (state_->phase == State::Phase::created) {
    state_->phase = State::Phase::ended;
    return;
  }
  state_->end();
}

std::optional<SlabItem> SlabStream::next() {
  if (!state_) return std::nullopt;
  State& s = *state_;
  if (s.phase == State::Phase::ended) return std::nullopt;
  try {
    if (s.phase == State::Phase::created) {
      s.phase = State::Phase::running;
      if (s.enabled) {
        s.worker = std::jthread([&s](std::stop_token stop) { s.work(std::move(stop)); });
        if (!s.jobs.empty()) s.submit(0);
      }
    }
    // An empty job list also gets here in the running phase, so its source is closed too.
    if (s.cursor >= s.jobs.size()) {
      s.end();
      return std::nullopt;
    }
    const std::size_t index = s.cursor++;
    ChunkSlab slab = s.enabled ? s.collect(index) : s.read(index, {});
    // With three jobs, the first call collects 0 and posts 1; the third collects 2 and posts
    // nothing.
    if (s.enabled && s.cursor < s.jobs.size()) s.submit(s.cursor);
    return SlabItem{s.jobs[index].id, std::move(slab.vol), std::move(slab.mask),
                    std::move(slab.escapes), std::move(slab.extremes)};
  } catch (...) {
    // Closes the source before the caller sees the exception; later calls return nullopt.
    s.end();
    throw;
  }
}

SlabStream _prefetch_chunk_volumes(std::vector<SlabJob> jobs, encoder::DataSource& src,
                                   std::optional<std::vector<double>> data_scale,
                                   std::optional<std::vector<double>> valid_range, bool enabled,
                                   core::DType dtype) {
  return SlabStream(std::move(jobs), src, std::move(data_scale), std::move(valid_range), enabled,
                    dtype);
}

}  // namespace zorvkit::tiled
