#include "zorvkit/encoder/compression.hpp"

#include <memory>

#include <zstd.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::encoder {
namespace {

constexpr int kLevel = 3;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

}  // namespace

std::string fast_compress(std::string_view data_bytes) {
  const std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  if (!ctx) throw core::RuntimeError("zstd: cannot create a compression context");
  std::string frame(ZSTD_compressBound(data_bytes.size()), '\0');
  // One-shot compression knows the input size and writes it into the frame
  // header; the default parameters add no checksum.
  const std::size_t n = ZSTD_compressCCtx(ctx.get(), frame.data(), frame.size(),
                                          data_bytes.data(), data_bytes.size(), kLevel);
  if (ZSTD_isError(n)) throw core::RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

}  // namespace zorvkit::encoder
