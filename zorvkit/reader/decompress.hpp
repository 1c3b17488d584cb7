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

// Decompresses `data`, which must be exactly one zstd frame, in one call
// into a buffer made beforehand, which is the frame's window: the decoder
// takes only its fixed context, whatever window the frame header claims.
// ValueError when it is not a frame, is truncated or damaged, carries bytes
// after the frame, or declares (or, when it records no size, produces) more
// than `max_size` bytes; a declared size over the limit is refused before
// any allocation. std::bad_alloc when the decoder cannot get memory (the
// frame is not judged then).
// A frame that records its size is decoded into that many bytes. One that
// records none is sized from its block headers: its raw and RLE blocks
// state their output (when that passes `max_size` the frame is refused
// before its output is allocated), a compressed block produces at most the
// block maximum (128 KiB, or a smaller window). Such a frame is decoded
// into the bound when it is 8 MiB or less past its raw and RLE content,
// else into a buffer that doubles on each call the frame overflows, within
// the limit and the bound: its memory follows its content (at most twice
// it, or 8 MiB past it) whatever its blocks state.
std::string fast_decompress(std::string_view data,
                            std::uint64_t max_size = kMaxDecompressedBytes);

// Decompresses `data` as fast_decompress does, in one call into a buffer of
// its declared size or, for a frame that records none, of `capacity` bytes
// or what its blocks can produce when that is less. For a frame whose
// decoded size the caller knows; a frame that records no size and holds
// more than `capacity` bytes is refused as over the limit (before its
// output is allocated when its raw and RLE blocks alone hold more).
std::string fast_decompress_into(std::string_view data, std::uint64_t capacity);

}  // namespace zorvkit::reader
