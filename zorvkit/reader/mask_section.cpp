/*
 * Turns a mask section into one byte per pixel for each stored frame. Both entry points parse the
 * header with read_header, so the geometry read without decoding passes the same checks that
 * decoding applies. decode_mask_section carries on with the same cursor through the records and
 * gives the unpacked bitmaps to a NodataMask, which answers lookups by frame.
 */
#include "zorvkit/reader/mask_section.hpp"

#include <string>
#include <utility>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::reader {

NodataMask::NodataMask(bool is_static, std::int64_t height, std::int64_t width,
                       std::vector<std::vector<std::uint8_t>> frames)
    : is_static_(is_static), height_(height), width_(width), frames_(std::move(frames)) {}

std::span<const std::uint8_t> NodataMask::frame(std::size_t t) const {
  // A static mask ignores `t`, so callers can loop over chunk frames without asking which kind it
  // is. With no bitmap stored it falls through to the range check and throws.
  if (is_static_ && !frames_.empty()) return frames_.front();
  if (t >= frames_.size()) {
    throw core::IndexError("mask frame " + std::to_string(t) + " out of range for " +
                           std::to_string(frames_.size()) + " frames");
  }
  return frames_[t];
}

namespace {

// Reads the header at the cursor; the checks that need no decoding.
MaskHeader read_header(detail::SectionCursor& cur) {
  MaskHeader header;
  const std::uint8_t type = cur.u8();
  header.stored_frames = cur.i32();
  header.height = cur.i32();
  header.width = cur.i32();
  header.is_static = type == 0;
  if (type > 1) cur.invalid("unknown mask type " + std::to_string(type));
  if (header.stored_frames < 0 || header.height < 0 || header.width < 0) {
    cur.invalid("negative frame count or size");
  }
  if (type == 0 && header.stored_frames != 1) cur.invalid("a static mask stores exactly one frame");
  // Every record needs at least its 4-byte length, so S is bounded by the
  // section before anything is reserved for it.
  if (static_cast<std::uint64_t>(header.stored_frames) > cur.remaining() / 4) {
    throw core::ValueError("mask section is truncated");
  }
  return header;
}

}  // namespace

std::optional<MaskHeader> read_mask_header(std::string_view section) {
  if (section.empty()) return std::nullopt;
  detail::SectionCursor cur(detail::as_bytes(section), "mask section");
  return read_header(cur);
}

std::optional<NodataMask> decode_mask_section(std::string_view section) {
  if (section.empty()) return std::nullopt;
  detail::SectionCursor cur(detail::as_bytes(section), "mask section");
  const MaskHeader header = read_header(cur);
  const std::int32_t stored = header.stored_frames;
  const std::int32_t height = header.height;
  const std::int32_t width = header.width;

  const std::uint64_t pixels = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width);
  // Rounded up to whole bytes: 3 x 3 gives 9 pixels and (9 + 7) / 8 = 2 bytes. Two non-negative
  // 32-bit factors cannot wrap the 64-bit product.
  const std::uint64_t packed = (pixels + 7) / 8;
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(static_cast<std::size_t>(stored));
  for (std::int32_t i = 0; i < stored; ++i) {
    const std::uint32_t length = cur.u32();
    auto stream = cur.bytes(length);
    // Inflated before `flags` is allocated, so a declared size that the stream does not match
    // fails without reserving H x W bytes.
    auto bits = detail::zstd_decompress_exact(stream, packed, "mask section");
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(pixels));
    for (std::uint64_t p = 0; p < pixels; ++p) {
      const auto byte = static_cast<std::uint8_t>(bits[p >> 3]);
      // Pixel 0 is bit 7 of byte 0; pixel 8 is bit 7 of byte 1, as 8 >> 3 = 1 and 7 - (8 & 7) = 7.
      flags[p] = static_cast<std::uint8_t>((byte >> (7 - (p & 7))) & 1u);
    }
    frames.push_back(std::move(flags));
  }
  if (cur.remaining() != 0) cur.invalid("trailing bytes after the last frame");
  return NodataMask(header.is_static, height, width, std::move(frames));
}

}  // namespace zorvkit::reader
