// Hostile residual sections: the first byte chooses the record's dtype and
// value mode (with one band scale a band), the rest is the section. The
// track and every frame fail with toolkit errors only; a decoded frame has
// strictly ascending positions inside the frame, at most one a sample.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/residual_section.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  if (size < 1) return 0;
  format::ResidualInfo info;
  info.dtype = (data[0] & 1) != 0 ? "int8" : "int16";
  const bool native = (data[0] & 2) != 0;
  const std::string_view section(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (native) {
      // The band count is only known from the section: try it with the
      // scales its header asks for, up to a small number of bands.
      info.value_mode = "native";
      const auto u32_at = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(section[at + i]);
        return v;
      };
      // u32 M, M bytes, the flag byte, then T, H, W, C.
      if (section.size() >= 4) {
        const std::uint64_t at = std::uint64_t{u32_at(0)} + 17;
        if (at + 4 <= section.size()) {
          const std::uint32_t bands = u32_at(static_cast<std::size_t>(at));
          if (bands > 64) return 0;
          info.band_scales = std::vector<double>(bands, 0.5);
        }
      }
    }
    const reader::ResidualTrack track(section, info, "chunks/fuzz.zorvc");
    const std::int64_t samples = std::int64_t{track.height()} * track.width() * track.bands();
    for (std::int32_t f = 0; f < track.frames(); ++f) {
      try {
        const reader::ResidualFrame frame = track.frame(static_cast<std::size_t>(f));
        if (static_cast<std::int64_t>(frame.positions.size()) > samples) __builtin_trap();
        for (std::size_t k = 0; k < frame.positions.size(); ++k) {
          if (frame.positions[k] < 0 || frame.positions[k] >= samples) __builtin_trap();
          if (k > 0 && frame.positions[k] <= frame.positions[k - 1]) __builtin_trap();
        }
      } catch (const core::ValueError&) {
      }
    }
  } catch (const core::Error&) {
  }
  return 0;
}
