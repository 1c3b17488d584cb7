// Hostile meta.json texts: reading fails with a toolkit error or gives a
// record whose written text reads back and writes identically.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/format/meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  try {
    const format::Meta meta =
        format::Meta::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string text = meta.to_json();
    if (format::Meta::from_json(text).to_json() != text) __builtin_trap();
  } catch (const core::Error&) {
  }
  return 0;
}
