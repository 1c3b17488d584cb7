#include "zorvkit/core/env.hpp"

#include <cstdlib>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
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

namespace {

// Reads the variable through `convert`; a text it refuses becomes a
// SettingError that names the variable, since the conversion's own message
// cannot say where the text came from.
template <class Convert>
auto read_env(const char* name, std::string_view fallback, const char* expected,
              Convert convert) {
  const std::string text = env_or(name, fallback);
  try {
    return convert(Json(text));
  } catch (const Error&) {  // not a number, or beyond 64 bits
    throw SettingError(std::string(name) + " must be " + expected + ", got " + quote(text));
  }
}

}  // namespace

std::int64_t env_int(const char* name, std::string_view fallback) {
  return read_env(name, fallback, "an integer", [](const Json& v) { return to_int(v); });
}

double env_float(const char* name, std::string_view fallback) {
  return read_env(name, fallback, "a number", [](const Json& v) { return to_float(v); });
}

bool env_switch(const char* name, bool fallback) {
  const std::optional<std::string> text = env_get(name);
  if (!text) return fallback;
  const std::string word = trimmed_lower(*text);
  if (word.empty()) return fallback;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (word == on) return true;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (word == off) return false;
  }
  throw SettingError(std::string(name) +
                     " must be one of 1, true, yes, on (on) or 0, false, no, off (off), got " +
                     quote(*text));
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
