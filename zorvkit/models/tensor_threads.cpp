/*
 * Passes the thread count to libtorch and remembers in a process-wide flag that one was chosen, so
 * the lazy default does not overwrite an explicit choice made earlier.
 */
#include "zorvkit/models/tensor_threads.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::models {
namespace {

std::atomic<bool> g_threads_set{false};
std::once_flag g_default_once;

}  // namespace

void set_tensor_threads(int n) {
  if (n < 1) {
    throw core::ValueError("tensor threads must be >= 1, got " + std::to_string(n));
  }
  at::set_num_threads(n);
  g_threads_set.store(true);
}

int tensor_threads() { return at::get_num_threads(); }

void ensure_tensor_threads() {
  std::call_once(g_default_once, [] {
    if (!g_threads_set.load()) {
      // hardware_concurrency may return 0 when the count is unknown; max turns that into 1.
      at::set_num_threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
      g_threads_set.store(true);
    }
  });
}

}  // namespace zorvkit::models
