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

// A frame that records no content size: decompress in pieces and stop as
// soon as the output passes the limit.
std::string decompress_streaming(std::string_view data, std::uint64_t max_size) {
  DCtx ctx = make_context();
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

}  // namespace

std::string fast_decompress(std::string_view data, std::uint64_t max_size) {
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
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
  std::size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
  if (ZSTD_isError(frame)) frame_error(frame);
  if (frame != data.size()) {
    throw core::ValueError("zstd frame followed by " + std::to_string(data.size() - frame) +
                           " trailing bytes");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    return decompress_streaming(data, std::min(max_size, can_hold));
  }

  std::string out(static_cast<std::size_t>(declared), '\0');
  DCtx ctx = make_context();
  std::size_t got = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(got)) frame_error(got);
  if (got != declared) {
    throw core::ValueError("zstd frame declares " + std::to_string(declared) +
                           " bytes but holds " + std::to_string(got));
  }
  return out;
}

}  // namespace zorvkit::reader
