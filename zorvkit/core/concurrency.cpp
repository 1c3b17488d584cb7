#include "zorvkit/core/concurrency.hpp"

#include <pthread.h>

namespace zorvkit::core {
namespace {

thread_local std::string logical_thread_name;

}  // namespace

std::string system_thread_name(std::string_view name) {
  if (name.size() <= kSystemThreadNameMax) return std::string(name);
  constexpr std::size_t kHead = 5;
  constexpr std::size_t kTail = kSystemThreadNameMax - kHead - 1;
  std::string out(name.substr(0, kHead));
  out += '~';
  out += name.substr(name.size() - kTail);
  return out;
}

void set_current_thread_name(std::string name) {
  const std::string system_name = system_thread_name(name);
  // The result is ignored on purpose: a name the system refuses changes
  // nothing but what tools like top show.
  (void)pthread_setname_np(pthread_self(), system_name.c_str());
  logical_thread_name = std::move(name);
}

const std::string& current_thread_name() { return logical_thread_name; }

}  // namespace zorvkit::core
