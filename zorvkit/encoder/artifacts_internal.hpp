// Helpers shared by the section encoders. Not part of the public API.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"

struct ZSTD_CCtx_s;

namespace zorvkit::encoder::detail {

// One zstd compression context at level 3, reused for many small inputs;
// every call yields an independent, complete frame that records its content
// size. One thread at a time.
class ZstdCompressor {
 public:
  ZstdCompressor();
  Bytes compress(std::string_view data);

 private:
  struct Free {
    void operator()(ZSTD_CCtx_s* ctx) const noexcept;
  };
  std::unique_ptr<ZSTD_CCtx_s, Free> ctx_;
};

// One xz stream (preset 6, CRC64 check) over `data`.
Bytes xz_compress(std::string_view data);

// The model's (rows, cols) block size: [1, 1] for a null or empty config or
// a missing "block_size". Throws TypeError / ValueError for an entry that is
// not a list of at least two integers.
std::pair<std::int64_t, std::int64_t> block_size_of(const core::Json& model_config);

// Little-endian appends.
void put_u8(Bytes& out, std::uint8_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_i32(Bytes& out, std::int32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void put_f32(Bytes& out, float v);
void put_bytes(Bytes& out, std::string_view data);

// Bytes divided by 1024 twice, two decimals, as the progress lines show.
std::string megabytes(std::uint64_t bytes);

// The band's name as the cube records it (meta_info "band_names"), else
// "B<n>" counting from 1.
std::string band_label(const core::Json& meta_info, std::size_t band);

// " (its training range is 250 to 310)": band `c`'s range as meta_info's
// "data_range" records it, or nothing without one.
std::string range_text(const core::Json& meta_info, std::int64_t bands, std::size_t c);

}  // namespace zorvkit::encoder::detail
