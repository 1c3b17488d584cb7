// The inverse of the toolkit's zstd helper: one zstd frame back to bytes.
// Re-entrant: every call uses its own decompression context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvkit::reader {

// Default limit on the bytes one frame may decompress to. A frame declares
// its size itself, and the frame comes from a file, so the size is checked
// against a limit before anything is allocated.
inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{4} << 30;

// Decompresses `data`, which must be exactly one zstd frame. ValueError when
// it is not a frame, is truncated or damaged, carries bytes after the frame,
// or declares (or, when it records no size, produces) more than `max_size`
// bytes; a declared size over the limit is refused before any allocation.
// std::bad_alloc when the decoder cannot get memory (the frame is not
// judged then).
// A frame that records no size is decoded in pieces, and refused when its
// header claims a window larger than `max_size` (or than its bytes can
// hold), which it could never use.
std::string fast_decompress(std::string_view data,
                            std::uint64_t max_size = kMaxDecompressedBytes);

// Decompresses `data` as fast_decompress does, in one call into a buffer of
// `capacity` bytes (at most what the frame's bytes can hold) made
// beforehand, or of its declared size: the decoder then takes only its
// fixed context, whatever window the frame header claims. For a frame
// whose decoded size the caller knows; a frame that records no size and
// holds more than `capacity` bytes is refused as over the limit.
std::string fast_decompress_into(std::string_view data, std::uint64_t capacity);

}  // namespace zorvkit::reader
