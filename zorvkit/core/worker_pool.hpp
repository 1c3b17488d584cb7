// A small pool of named worker threads for independent jobs: results (or
// the jobs' errors) are taken in completion order or by submission index,
// jobs not started yet can be cancelled, and the threads are always joined.
// Decoders inside a job may use the native parallel loop freely: the pool's
// threads are its own.
//
// Thread contract: one owner thread submits, takes and cancels; the jobs run
// on the pool's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {

template <class R>
class WorkerPool {
 public:
  // `threads` (at least 1) threads named `prefix` + "-" + their index.
  WorkerPool(std::string prefix, std::size_t threads) {
    if (threads < 1) throw ValueError("a worker pool needs at least one thread");
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.push_back(start_named_thread(prefix + "-" + std::to_string(i), [this] { run(); }));
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Cancels the jobs not started and joins the threads; running jobs finish.
  ~WorkerPool() { shutdown(); }

  // Queues `job`; returns its submission index (0, 1, ...).
  std::size_t submit(std::function<R()> job) {
    std::lock_guard lock(mutex_);
    const std::size_t index = slots_.size();
    slots_.emplace_back();
    pending_.emplace_back(index, std::move(job));
    ++outstanding_;
    work_ready_.notify_one();
    return index;
  }

  // Jobs submitted whose results were not taken yet (cancelled ones
  // excluded).
  std::size_t outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
  }

  // The earliest-finished result not taken yet, with its submission index;
  // waits for one. Rethrows a job's error. nullopt when nothing is
  // outstanding.
  std::optional<std::pair<std::size_t, R>> next_completed() {
    std::unique_lock lock(mutex_);
    if (outstanding_ == 0) return std::nullopt;
    result_ready_.wait(lock, [&] { return !completed_.empty(); });
    const std::size_t index = completed_.front();
    completed_.pop_front();
    return std::make_pair(index, take_locked(index));
  }

  // The result of job `index` (waits for it); rethrows its error.
  // ValueError for an index never submitted or a result taken already.
  R take(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index >= slots_.size()) throw ValueError("no job " + std::to_string(index) + " was submitted");
    result_ready_.wait(lock, [&] { return slots_[index].done; });
    std::erase(completed_, index);
    return take_locked(index);
  }

  // Drops the jobs not started yet.
  void cancel_pending() {
    std::lock_guard lock(mutex_);
    outstanding_ -= pending_.size();
    pending_.clear();
  }

  // Cancels the jobs not started and joins every thread; repeatable.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      outstanding_ -= pending_.size();
      pending_.clear();
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Slot {
    bool done = false;
    bool taken = false;
    std::optional<R> value;
    std::exception_ptr error;
  };

  // Caller holds mutex_ and slot `index` is done.
  R take_locked(std::size_t index) {
    Slot& slot = slots_[index];
    if (slot.taken) throw ValueError("the result of job " + std::to_string(index) + " was taken already");
    slot.taken = true;
    --outstanding_;
    if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
    R value = std::move(*slot.value);
    slot.value.reset();
    return value;
  }

  void run() {
    for (;;) {
      std::pair<std::size_t, std::function<R()>> job;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;
        job = std::move(pending_.front());
        pending_.pop_front();
      }
      std::optional<R> value;
      std::exception_ptr error;
      try {
        value.emplace(job.second());
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[job.first];
        slot.value = std::move(value);
        slot.error = error;
        slot.done = true;
        completed_.push_back(job.first);
      }
      result_ready_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable result_ready_;
  std::deque<std::pair<std::size_t, std::function<R()>>> pending_;
  std::deque<Slot> slots_;
  std::deque<std::size_t> completed_;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace zorvkit::core
