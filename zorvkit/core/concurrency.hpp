// Thread building blocks of the toolkit's producer/consumer pipelines: a
// bounded blocking FIFO queue with timed put and take, a stop event,
// thread names, and per-thread scratch objects.
//
// Thread names: a thread's logical name (as the toolkit documents it, e.g.
// "zorv-native-batch-prefetch") is kept in full for diagnostics; the
// operating system gets a shortened form, since Linux keeps at most 15
// characters of a thread name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {

// A FIFO queue holding at most `capacity` items. Thread contract: any number
// of threads may put and take at once; one lock guards the items.
template <class T>
class BoundedQueue {
 public:
  // ValueError for a capacity below 1 (a queue that can hold nothing would
  // block every put for ever).
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity < 1) throw ValueError("queue capacity must be at least 1");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Puts `item` when there is room within `timeout`; false (item left with
  // the caller) when the queue stayed full.
  template <class Rep, class Period>
  bool try_put_for(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) {
      return false;
    }
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  // True as soon as the queue has room, false when it stayed full for
  // `timeout`. Only meaningful with a single producer: another producer
  // may fill the room before this one puts.
  template <class Rep, class Period>
  bool wait_for_room(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; });
  }
  // Waits as long as it takes for room.
  void put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

  // The oldest item when one arrives within `timeout`; nullopt otherwise.
  template <class Rep, class Period>
  std::optional<T> try_take_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return pop_locked(lock);
  }
  // Waits as long as it takes for an item.
  T take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return pop_locked(lock);
  }

 private:
  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  mutable std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
};

// A flag that one thread sets once and others test or wait for. Thread
// contract: every operation may be called from any thread.
class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True when the event is (or becomes) set within `timeout`.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// Longest thread name the system keeps (Linux: 16 bytes with the NUL).
inline constexpr std::size_t kSystemThreadNameMax = 15;

// The name the system is given for `name`: the name itself when it fits,
// else its first 5 characters, '~' and its last 9 ("zorv-native-batch-
// prefetch" -> "zorv-~-prefetch"), which keeps the toolkit prefix and the
// distinguishing tail.
std::string system_thread_name(std::string_view name);

// Names the calling thread: the full logical name for current_thread_name(),
// the shortened one for the system (a system refusal is ignored: names are
// diagnostics only).
void set_current_thread_name(std::string name);
// The calling thread's logical name; empty when it was never named.
const std::string& current_thread_name();

namespace detail {
// A key whose value a thread's end passes to `destroy`; RuntimeError when
// the process has no key left.
unsigned thread_scratch_key(void (*destroy)(void*));
// Keeps `value` under `key` for the calling thread; std::bad_alloc when
// there is no room for it.
void keep_thread_scratch(unsigned key, void* value);
}  // namespace detail

// The calling thread's own `T`, made (by its default constructor) on the
// thread's first call and destroyed when the thread ends: scratch that hot
// code reuses across calls. A thread_local object of a class with a
// destructor registers that destructor with the C library on its first
// use on a thread, and the C library ends the process when it has no
// memory for the registration; here a thread that cannot make or keep its
// object gets std::bad_alloc, an error of the call like any other
// allocation failure.
template <class T>
T& thread_scratch() {
  // A plain pointer: nothing is registered for it.
  thread_local T* mine = nullptr;
  if (mine == nullptr) {
    static const unsigned key =
        detail::thread_scratch_key([](void* value) { delete static_cast<T*>(value); });
    auto made = std::make_unique<T>();
    detail::keep_thread_scratch(key, made.get());
    mine = made.release();
  }
  return *mine;
}

// Starts a thread that names itself `name` before running `body`.
template <class F>
std::jthread start_named_thread(std::string name, F body) {
  return std::jthread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(std::move(name));
    body();
  });
}

}  // namespace zorvkit::core
