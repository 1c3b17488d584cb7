#include "zorvkit/reader/decompress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::reader {
namespace {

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

// The smallest window log whose window covers `bytes`, within the range
// every decoder takes.
int window_log_covering(std::uint64_t bytes) {
  const ZSTD_bounds range = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  int log = std::max(range.lowerBound, 10);
  while (log < range.upperBound && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

// A frame that records no content size: decompress in pieces and stop as
// soon as the output passes the limit. A streaming decoder allocates the
// window the frame header claims (up to 2 GiB); no frame refers further
// back than its own output, so a window beyond the limit is never used
// and such a frame is refused before anything is allocated for it.
std::string decompress_streaming(std::string_view data, std::uint64_t max_size) {
  DCtx ctx = make_context();
  const std::size_t set =
      ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log_covering(max_size));
  if (ZSTD_isError(set)) frame_error(set);
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  std::size_t ret = 1;
  while (ret != 0) {
    std::size_t used = out.size();
    if (used > max_size) output_over_limit(max_size);
    out.resize(used + step);
    ZSTD_outBuffer outbuf{out.data() + used, step, 0};
    ret = ZSTD_decompressStream(ctx.get(), &outbuf, &in);
    if (ZSTD_isError(ret)) frame_error(ret);
    out.resize(used + outbuf.pos);
    if (ret != 0 && in.pos == in.size && outbuf.pos < step) {
      throw core::ValueError("truncated zstd frame");
    }
  }
  if (out.size() > max_size) output_over_limit(max_size);
  return out;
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

// Decompresses a checked frame in one call into `capacity` bytes made
// beforehand. The output is the frame's window then: the decoder takes its
// fixed context and nothing for the window the header claims.
std::string decompress_once(std::string_view data, std::uint64_t capacity,
                            unsigned long long declared) {
  std::string out(static_cast<std::size_t>(capacity), '\0');
  DCtx ctx = make_context();
  const std::size_t got =
      ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(got)) {
    if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) output_over_limit(capacity);
    frame_error(got);
  }
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && got != declared) {
    throw core::ValueError("zstd frame declares " + std::to_string(declared) +
                           " bytes but holds " + std::to_string(got));
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string fast_decompress(std::string_view data, std::uint64_t max_size) {
  const unsigned long long declared = checked_frame(data, max_size);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    return decompress_streaming(data,
                                std::min(max_size, detail::zstd_max_content(data.size())));
  }
  return decompress_once(data, declared, declared);
}

std::string fast_decompress_into(std::string_view data, std::uint64_t capacity) {
  const unsigned long long declared = checked_frame(data, capacity);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) return decompress_once(data, declared, declared);
  return decompress_once(data, std::min(capacity, detail::zstd_max_content(data.size())), declared);
}

}  // namespace zorvkit::reader
