// zstd frames of zeros of any length, and sections made of them, for inputs
// that claim to inflate to far more than they hold.
// Header-only and free of the test framework, so that the fuzz seed writer
// uses it as well as the tests.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zorvkit::testing {

// One zstd frame of `size` zero bytes, compressed piece by piece so that
// making it never holds the bytes it expands to. The frame header records
// the size unless `record_size` is false. Throws std::runtime_error when
// zstd fails.
inline std::string zero_zstd_frame(std::uint64_t size, bool record_size = true) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw std::runtime_error("cannot create a zstd compression context");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
  if (record_size) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size);
  std::string frame;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  std::uint64_t done = 0;
  bool ended = false;
  while (!ended) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
    done += n;
    const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    std::size_t left = 0;
    do {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &out, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      frame.append(buffer.data(), out.pos);
    } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
    ended = mode == ZSTD_e_end;
  }
  return frame;
}

// A dynamic mask section declaring `frames` frames of rows x cols, each a
// valid zstd frame of all-valid bits made by zero_zstd_frame.
inline std::string vast_mask_section(std::int32_t frames, std::int32_t rows, std::int32_t cols) {
  std::string out(1, '\1');
  const auto put = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (const std::int32_t v : {frames, rows, cols}) put(static_cast<std::uint32_t>(v));
  const std::uint64_t packed =
      (std::uint64_t{static_cast<std::uint32_t>(rows)} * static_cast<std::uint32_t>(cols) + 7) / 8;
  const std::string frame = zero_zstd_frame(packed);
  for (std::int32_t f = 0; f < frames; ++f) {
    put(static_cast<std::uint32_t>(frame.size()));
    out += frame;
  }
  return out;
}

}  // namespace zorvkit::testing
