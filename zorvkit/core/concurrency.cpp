/*
 * Keeps each thread's full name in thread-local storage while handing the system a shortened one,
 * and wraps the pthread keys behind thread_scratch, turning their error codes into exceptions.
 */
#include "zorvkit/core/concurrency.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace zorvkit::core {
namespace {

thread_local std::string logical_thread_name;

}  // namespace

std::string system_thread_name(std::string_view name) {
  if (name.size() <= kSystemThreadNameMax) return std::string(name);
  constexpr std::size_t kHead = 5;
  // This is 15 - 5 - 1 = 9, so a 16-character name has its two middle characters replaced by '~'.
  constexpr std::size_t kTail = kSystemThreadNameMax - kHead - 1;
  std::string out(name.substr(0, kHead));
  out += '~';
  out += name.substr(name.size() - kTail);
  return out;
}

void set_current_thread_name(std::string name) {
  // Computed before the last statement moves name away.
  const std::string system_name = system_thread_name(name);
  // The result is ignored on purpose: a name the system refuses changes
  // nothing but what tools like top show.
  (void)pthread_setname_np(pthread_self(), system_name.c_str());
  logical_thread_name = std::move(name);
}

// The reference is to the calling thread's own string, so it must not outlive that thread.
const std::string& current_thread_name() { return logical_thread_name; }

namespace detail {

unsigned thread_scratch_key(void (*destroy)(void*)) {
  static_assert(sizeof(pthread_key_t) <= sizeof(unsigned));
  pthread_key_t key{};
  // pthread functions return the error code instead of setting errno.
  const int failed = pthread_key_create(&key, destroy);
  if (failed != 0) {
    throw RuntimeError(std::string("cannot make a thread scratch key: ") + std::strerror(failed));
  }
  return static_cast<unsigned>(key);
}

void keep_thread_scratch(unsigned key, void* value) {
  if (pthread_setspecific(static_cast<pthread_key_t>(key), value) != 0) throw std::bad_alloc();
}

}  // namespace detail

}  // namespace zorvkit::core
