// Hostile mask sections against a declared chunk geometry: the first five
// bytes choose the window (frames 1-4, rows and columns 1-256) the way a
// chunk record would, the rest is the section. The header is held against
// the window before any frame is inflated, as the reader does, so memory
// stays bounded by the window; every failure is a ValueError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/mask_section.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  if (size < 5) return 0;
  const std::int32_t frames = 1 + (data[0] & 3);
  const std::int32_t height = 1 + ((data[1] | (data[2] << 8)) & 255);
  const std::int32_t width = 1 + ((data[3] | (data[4] << 8)) & 255);
  const std::string_view section(reinterpret_cast<const char*>(data) + 5, size - 5);
  try {
    const std::optional<reader::MaskHeader> header = reader::read_mask_header(section);
    if (!header || header->height != height || header->width != width ||
        (!header->is_static && header->stored_frames != frames)) {
      return 0;
    }
    const std::optional<reader::NodataMask> mask = reader::decode_mask_section(section);
    if (!mask) __builtin_trap();
    for (std::int32_t t = 0; t < frames; ++t) {
      const auto flags = mask->frame(static_cast<std::size_t>(t));
      if (flags.size() != static_cast<std::size_t>(height) * static_cast<std::size_t>(width)) {
        __builtin_trap();
      }
    }
  } catch (const core::ValueError&) {
  }
  return 0;
}
