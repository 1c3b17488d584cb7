#include "zorvkit/core/env.hpp"

#include <cstdlib>

#include "zorvkit/core/json.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::core {

std::optional<std::string> env_get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, std::string_view fallback) {
  auto value = env_get(name);
  return value ? std::move(*value) : std::string(fallback);
}

std::int64_t env_int(const char* name, std::string_view fallback) {
  return to_int(Json(env_or(name, fallback)));
}

double env_float(const char* name, std::string_view fallback) {
  return to_float(Json(env_or(name, fallback)));
}

std::string trimmed_lower(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorvkit::core
