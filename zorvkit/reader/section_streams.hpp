// Bounded decompression of the small zstd and xz streams inside chunk
// sections (mask bitmaps, residual positions and values).
//
// Each stream's decoded length is known from its section's own fields, so
// the helpers decode into exactly that many bytes and refuse anything else.
// The expected length is checked against what the compressed bytes can
// possibly expand to before any allocation, so a damaged or hostile length
// field cannot make a reader allocate gigabytes from a few input bytes.
// A decode's working memory is sized from that length, never from what a
// stream's header claims, and none of it outlives the call.
// Re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvkit::reader::detail {

// A byte string viewed as unsigned bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The largest content `compressed_size` bytes of one zstd frame can hold.
// A zstd block carries at most 128 KiB and needs at least 3 bytes (its
// header), so no frame expands by more than 128 KiB per 3 input bytes.
std::uint64_t zstd_max_content(std::uint64_t compressed_size) noexcept;

// Decodes `src` (one zstd frame, through fast_decompress_into) into exactly
// `expected` bytes, whatever window the frame header claims. Throws
// ValueError naming `what` when the frame is damaged, decodes to another
// length, or `expected` exceeds what `src` can hold; std::bad_alloc when
// the decoder cannot get memory.
std::string zstd_decompress_exact(std::span<const std::uint8_t> src, std::uint64_t expected,
                                  std::string_view what);

// Decodes `src` (one complete xz stream, its integrity checks and index
// verified) into exactly `expected` bytes, each block's LZMA2 dictionary
// capped at what is left of them whatever its header claims; throws
// ValueError naming `what` otherwise, and std::bad_alloc when the decoder
// cannot get memory. The caller bounds `expected` (it never exceeds a
// length already bounded by a zstd stream of the same record).
std::vector<std::uint8_t> xz_decompress_exact(std::span<const std::uint8_t> src,
                                              std::uint64_t expected,
                                              std::string_view what);

// Little-endian field reader over one section. Running out of bytes throws
// ValueError "<what> is truncated"; fields that are present but impossible
// are reported by the caller as "<what> is invalid: ...".
class SectionCursor {
 public:
  SectionCursor(std::span<const std::uint8_t> data, std::string_view what)
      : data_(data), what_(what) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32();
  std::uint64_t u64();
  float f32();
  // The next `n` bytes, borrowed from the section.
  std::span<const std::uint8_t> bytes(std::uint64_t n);

  [[noreturn]] void invalid(std::string_view why) const;

 private:
  std::span<const std::uint8_t> take(std::uint64_t n);

  std::span<const std::uint8_t> data_;
  std::string_view what_;
  std::size_t pos_ = 0;
};

}  // namespace zorvkit::reader::detail
