// Hostile YAML text: the reader fails with a ValueError (never a crash, a
// hang or unbounded memory), and what it accepts writes back to text that
// reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Json value;
  try {
    value = core::yaml_loads(text, "fuzz");
  } catch (const core::ValueError&) {
    return 0;
  }
  // Compared as text: NaN values are equal there, never as values.
  const std::string once = core::yaml_dumps(value);
  if (core::yaml_dumps(core::yaml_loads(once, "dumped")) != once) __builtin_trap();
  return 0;
}
