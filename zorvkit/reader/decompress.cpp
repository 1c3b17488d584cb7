#include "zorvkit/reader/decompress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::reader {
namespace {

// The output room an unsized frame's compressed blocks get at first. A
// sound frame's compressed blocks all fill the block maximum but its last,
// so its bound is within a block of its content and one of up to this size
// decodes in one call; past it the bound may be a hostile frame's word (a
// compressed block of a few bytes may state 128 KiB and produce one), so
// the room doubles on each call that runs out of it.
constexpr std::uint64_t kFirstRoom = std::uint64_t{8} << 20;

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// A context is null only when its allocation failed: memory, not the frame.
DCtx make_context() {
  DCtx ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// The error of a decompression call: a frame the decoder refuses is
// invalid; memory it could not get is std::bad_alloc, so that a file read
// while memory is short is not reported as damaged.
[[noreturn]] void frame_error(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw core::ValueError(std::string("invalid zstd frame: ") + ZSTD_getErrorName(code));
}

[[noreturn]] void declared_over_limit(std::uint64_t size, std::uint64_t max_size) {
  throw core::ValueError("zstd frame declares " + std::to_string(size) +
                         " bytes, over the limit of " + std::to_string(max_size) + " bytes");
}

[[noreturn]] void output_over_limit(std::uint64_t max_size) {
  throw core::ValueError("zstd frame decompresses to more than the limit of " +
                         std::to_string(max_size) + " bytes");
}

// The checks a frame passes before anything is allocated for it: one whole
// frame, whose declared size (returned, or ZSTD_CONTENTSIZE_UNKNOWN) is
// within `max_size` and what its bytes can hold.
unsigned long long checked_frame(std::string_view data, std::uint64_t max_size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    throw core::ValueError(data.size() < 4 ? "truncated zstd frame" : "not a zstd frame");
  }
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_size) {
    declared_over_limit(declared, max_size);
  }
  // No frame expands beyond a fixed ratio, so a larger declared size is a lie
  // told before a single block is read.
  const std::uint64_t can_hold = detail::zstd_max_content(data.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > can_hold) {
    throw core::ValueError("zstd frame declares " + std::to_string(declared) +
                           " bytes, more than its " + std::to_string(data.size()) +
                           " bytes can hold");
  }
  const std::size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
  if (ZSTD_isError(frame)) frame_error(frame);
  if (frame != data.size()) {
    throw core::ValueError("zstd frame followed by " + std::to_string(data.size() - frame) +
                           " trailing bytes");
  }
  return declared;
}

// What the blocks of a frame that records no size can produce: raw and RLE
// blocks state their output, `exact` bytes in all; a compressed block
// produces at most the block maximum (the window, or 128 KiB if less), so
// the frame at most `exact + compressed_most`. A block states at most
// 2 MiB in a header of 3 bytes, so the sums stay far inside 64 bits.
struct BlockBound {
  std::uint64_t exact = 0;
  std::uint64_t compressed_most = 0;
};

// One pass over the block headers of a checked frame recording no size.
BlockBound block_bound(std::string_view data) {
  detail::SectionCursor cur(detail::as_bytes(data), "zstd frame");
  if (cur.u32() != ZSTD_MAGICNUMBER) cur.invalid("not a zstd frame");
  const std::uint8_t descriptor = cur.u8();
  // No content size field and no single segment: the window descriptor
  // follows, then the dictionary id in 0, 1, 2 or 4 bytes.
  if ((descriptor & 0xe0) != 0) cur.invalid("records a content size");
  const std::uint8_t window = cur.u8();
  const std::uint64_t base = std::uint64_t{1} << (10 + (window >> 3));
  const std::uint64_t block_max =
      std::min<std::uint64_t>(ZSTD_BLOCKSIZE_MAX, base + base / 8 * (window & 7));
  constexpr std::uint64_t kDictionaryIdBytes[] = {0, 1, 2, 4};
  cur.bytes(kDictionaryIdBytes[descriptor & 3]);
  BlockBound bound;
  bool last = false;
  while (!last) {
    const auto header = cur.bytes(3);
    const std::uint32_t word = header[0] | (std::uint32_t{header[1]} << 8) |
                               (std::uint32_t{header[2]} << 16);
    last = (word & 1) != 0;
    const std::uint32_t size = word >> 3;
    switch ((word >> 1) & 3) {
      case 0:  // raw: its bytes follow
        bound.exact += size;
        cur.bytes(size);
        break;
      case 1:  // RLE: one byte, repeated `size` times
        bound.exact += size;
        cur.bytes(1);
        break;
      case 2:  // compressed: its bytes follow
        bound.compressed_most += block_max;
        cur.bytes(size);
        break;
      default:
        cur.invalid("reserved block type");
    }
  }
  return bound;
}

// One call into `capacity` bytes made beforehand; no output when the frame
// holds more. The output is the frame's window then: the decoder takes its
// fixed context and nothing for the window the header claims.
std::optional<std::string> decompress_within(ZSTD_DCtx* ctx, std::string_view data,
                                             std::uint64_t capacity) {
  std::string out(static_cast<std::size_t>(capacity), '\0');
  const std::size_t got =
      ZSTD_decompressDCtx(ctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(got)) {
    if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
    frame_error(got);
  }
  out.resize(got);
  return out;
}

// A checked frame that records its size, in one call into that many bytes.
std::string decompress_sized(std::string_view data, unsigned long long declared) {
  DCtx ctx = make_context();
  std::optional<std::string> out = decompress_within(ctx.get(), data, declared);
  if (!out) output_over_limit(declared);
  if (out->size() != declared) {
    throw core::ValueError("zstd frame declares " + std::to_string(declared) +
                           " bytes but holds " + std::to_string(out->size()));
  }
  return std::move(*out);
}

// A checked frame that records no size, into at most `limit` bytes and at
// most what its blocks can produce, whatever window its header claims. Its
// compressed blocks get `first_room` bytes at first, twice as many on each
// call that runs out of room: its memory follows its content (at most
// twice it, or the first room) and the work of the calls is at most twice
// that of the last. A frame whose raw and RLE blocks alone pass the limit
// is refused before anything is allocated for its output.
std::string decompress_unsized(std::string_view data, std::uint64_t limit,
                               std::uint64_t first_room) {
  const BlockBound blocks = block_bound(data);
  if (blocks.exact > limit) output_over_limit(limit);
  const std::uint64_t bound = blocks.exact + blocks.compressed_most;
  const std::uint64_t most = std::min(limit, bound);
  std::uint64_t capacity =
      std::min(most, blocks.exact + std::min(blocks.compressed_most, first_room));
  DCtx ctx = make_context();
  for (;;) {
    if (std::optional<std::string> out = decompress_within(ctx.get(), data, capacity)) {
      return std::move(*out);
    }
    if (capacity == most) {
      if (most < bound) output_over_limit(limit);
      // More than its blocks can produce: a block over the block maximum.
      throw core::ValueError("invalid zstd frame: a block decompresses past the block maximum");
    }
    capacity = most - capacity < capacity ? most : 2 * capacity;
  }
}

}  // namespace

std::string fast_decompress(std::string_view data, std::uint64_t max_size) {
  const unsigned long long declared = checked_frame(data, max_size);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return decompress_unsized(data, max_size, kFirstRoom);
  return decompress_sized(data, declared);
}

std::string fast_decompress_into(std::string_view data, std::uint64_t capacity) {
  const unsigned long long declared = checked_frame(data, capacity);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    return decompress_unsized(data, capacity, std::numeric_limits<std::uint64_t>::max());
  }
  return decompress_sized(data, declared);
}

}  // namespace zorvkit::reader
