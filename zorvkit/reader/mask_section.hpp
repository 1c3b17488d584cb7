// Reading the nodata-mask section of a chunk blob.
//
// Layout (little-endian): an empty section means "no mask". Otherwise a type
// byte (0 static, 1 dynamic), the stored frame count S, H and W as signed
// 32-bit integers, then S records of a u32 length and one zstd frame holding
// the frame's H x W bits row-major, most significant bit first, padded with
// zero bits to whole bytes. A set bit means nodata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvkit::reader {

// The decoded mask of one chunk. Immutable after decoding: safe to read from
// any number of threads.
class NodataMask {
 public:
  NodataMask(bool is_static, std::int64_t height, std::int64_t width,
             std::vector<std::vector<std::uint8_t>> frames);

  // A static mask holds one bitmap that applies to every frame.
  bool is_static() const noexcept { return is_static_; }
  std::int64_t height() const noexcept { return height_; }
  std::int64_t width() const noexcept { return width_; }
  std::size_t stored_frames() const noexcept { return frames_.size(); }

  // Nodata flags (1 = nodata, 0 = valid) of chunk frame `t`, height x width
  // values in row-major order. A static mask answers every `t` with its one
  // bitmap; a dynamic mask throws IndexError for `t` >= stored_frames().
  std::span<const std::uint8_t> frame(std::size_t t) const;

 private:
  bool is_static_;
  std::int64_t height_;
  std::int64_t width_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

// The geometry a mask section declares in its header.
struct MaskHeader {
  bool is_static = false;
  std::int32_t stored_frames = 0;
  std::int32_t height = 0;
  std::int32_t width = 0;
};

// Reads and checks the header of a mask section without decoding a frame;
// std::nullopt for the empty section. Callers compare the declared geometry
// with the chunk's window before decode_mask_section, whose allocations
// grow with that geometry (H x W bytes a stored frame). Same errors as
// decode_mask_section for a damaged header.
std::optional<MaskHeader> read_mask_header(std::string_view section);

// Decodes a mask section; std::nullopt for the empty section (no mask).
// Throws ValueError "mask section is truncated" when bytes are missing and
// "mask section is invalid: ..." for impossible fields, damaged zstd frames
// or trailing bytes. Each frame's zstd output is capped at the declared
// bitmap size; check read_mask_header against what the chunk may hold first.
std::optional<NodataMask> decode_mask_section(std::string_view section);

}  // namespace zorvkit::reader
