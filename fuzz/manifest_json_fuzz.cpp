// Hostile manifest.json texts: reading fails with a toolkit error or gives a
// manifest whose written text reads back to an equal manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  try {
    const reader::Manifest m =
        reader::Manifest::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reader::Manifest::from_json(m.to_json()) != m) __builtin_trap();
  } catch (const core::Error&) {
  }
  return 0;
}
