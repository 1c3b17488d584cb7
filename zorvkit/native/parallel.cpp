/*
 * Spreads numbered work items over a shared pool of threads. parallel_for puts references to one
 * Job in the pool's queue, then works on that Job itself, so progress does not depend on a free
 * worker. Threads claim indices from an atomic counter and report completion under the Job's
 * mutex, where the caller waits for the last item.
 */
#include "zorvkit/native/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zorvkit::native {
namespace {

struct Job {
  const std::function<void(std::size_t)>* item = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
  std::size_t failed_index = static_cast<std::size_t>(-1);
  std::exception_ptr error;

  // Claims and runs items until none is left.
  void work() {
    for (;;) {
      // Relaxed order is enough because the counter just hands out distinct indices; results reach
      // the caller through the mutex below.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::exception_ptr e;
      try {
        (*item)(i);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard lock(mutex);
      // Items finish in varying order, so keeping the lowest failed index makes the reported error
      // independent of timing.
      if (e && i < failed_index) {
        failed_index = i;
        error = e;
      }
      if (++done == count) finished.notify_all();
    }
  }
};

class Pool {
 public:
  Pool() {
    // One less than the hardware threads, because the calling thread works too.
    const int helpers = std::max(0, default_thread_count() - 1);
    for (int i = 0; i < helpers; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
  }
  ~Pool() {
    for (auto& w : workers_) w.request_stop();
    cv_.notify_all();
  }

  int helpers() const { return static_cast<int>(workers_.size()); }

  void offer(const std::shared_ptr<Job>& job, int copies) {
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < copies; ++i) queue_.push_back(job);
    }
    if (copies == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // A worker arriving late finds no index left and returns without touching item, which may be
      // gone by then. The shared pointer keeps the Job itself alive.
      job->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  // Declared last, hence destroyed first: the threads join while the queue, mutex and condition
  // variable still exist.
  std::vector<std::jthread> workers_;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

int default_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

void parallel_for(std::size_t count, int max_threads,
                  const std::function<void(std::size_t)>& item) {
  if (count == 0) return;
  const std::size_t wanted = std::min<std::size_t>(count, std::max(1, max_threads));
  if (wanted <= 1) {
    for (std::size_t i = 0; i < count; ++i) item(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->item = &item;
  job->count = count;
  Pool& p = pool();
  // With 5 items, max_threads 4 and 7 helpers, wanted is 4 and 3 copies are queued.
  const int copies = static_cast<int>(std::min<std::size_t>(wanted - 1, p.helpers()));
  if (copies > 0) p.offer(job, copies);
  job->work();
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done == job->count; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace zorvkit::native
