#include "zorvkit/reader/section_streams.hpp"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/decompress.hpp"

namespace zorvkit::reader::detail {

namespace {

constexpr std::uint64_t kZstdBlockMax = 128 * 1024;

// The filter chain of one xz block header, its options owned (allocated by
// liblzma as the header is decoded) and released when the block is done.
class BlockFilters {
 public:
  BlockFilters() { filters_[0].id = LZMA_VLI_UNKNOWN; }
  BlockFilters(const BlockFilters&) = delete;
  BlockFilters& operator=(const BlockFilters&) = delete;
  ~BlockFilters() { lzma_filters_free(filters_, nullptr); }
  lzma_filter* get() noexcept { return filters_; }

 private:
  lzma_filter filters_[LZMA_FILTERS_MAX + 1]{};
};

struct IndexHashEnd {
  void operator()(lzma_index_hash* hash) const noexcept { lzma_index_hash_end(hash, nullptr); }
};

[[noreturn]] void damaged(std::string_view what, std::string_view why) {
  throw core::ValueError(std::string(what) + " is invalid: " + std::string(why));
}

}  // namespace

std::uint64_t zstd_max_content(std::uint64_t compressed_size) noexcept {
  return (compressed_size / 3 + 1) * kZstdBlockMax;
}

std::string zstd_decompress_exact(std::span<const std::uint8_t> src, std::uint64_t expected,
                                  std::string_view what) {
  // `expected` comes from the section's own fields: bound it by what the
  // frame can hold before it becomes the decompressor's allocation limit.
  if (expected > zstd_max_content(src.size())) {
    damaged(what, "declared size exceeds the compressed data");
  }
  std::string out;
  try {
    out = fast_decompress_into(
        std::string_view(reinterpret_cast<const char*>(src.data()), src.size()), expected);
  } catch (const core::ValueError& e) {
    damaged(what, e.what());
  }
  if (out.size() != expected) {
    damaged(what, "zstd frame holds " + std::to_string(out.size()) + " bytes, expected " +
                      std::to_string(expected));
  }
  return out;
}

std::vector<std::uint8_t> xz_decompress_exact(std::span<const std::uint8_t> src,
                                              std::uint64_t expected,
                                              std::string_view what) {
  // Decoded block by block rather than by liblzma's stream decoder, which
  // allocates the whole dictionary each block header asks for (up to
  // 1.5 GiB) before reading a byte of content. A dictionary is a window on
  // the bytes already decoded: LZMA2 never refers further back than the
  // block's own output, so a dictionary of the block's content decodes it
  // bit for bit as the claimed one does, and no block of a stream decoding
  // to `expected` bytes holds more than what is left of them. Each block's
  // dictionary is capped there, so a decode takes the output, at most as
  // much again and the decoder's fixed state, whatever the headers say.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(expected));
  const std::size_t size = src.size();
  if (size < 2 * LZMA_STREAM_HEADER_SIZE) damaged(what, "truncated xz stream");
  lzma_stream_flags header{};
  if (lzma_stream_header_decode(&header, src.data()) != LZMA_OK) {
    damaged(what, "damaged xz stream");
  }
  const std::unique_ptr<lzma_index_hash, IndexHashEnd> index(
      lzma_index_hash_init(nullptr, nullptr));
  if (!index) throw std::bad_alloc();
  // Memory a decoder could not get says nothing of the stream.
  const auto check = [&](lzma_ret ret) {
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret != LZMA_OK) damaged(what, "damaged xz stream");
  };
  const std::size_t blocks_end = size - LZMA_STREAM_HEADER_SIZE;
  std::size_t in_pos = LZMA_STREAM_HEADER_SIZE;
  std::size_t out_pos = 0;
  // A zero byte where a block header would start begins the index.
  while (in_pos < blocks_end && src[in_pos] != 0) {
    lzma_block block{};
    BlockFilters filters;
    block.version = 1;
    block.check = header.check;
    block.filters = filters.get();
    block.header_size = lzma_block_header_size_decode(src[in_pos]);
    if (block.header_size > blocks_end - in_pos) damaged(what, "truncated xz stream");
    check(lzma_block_header_decode(&block, nullptr, src.data() + in_pos));
    const std::uint64_t left = expected - out_pos;
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size > left) {
      damaged(what, "xz stream holds more than " + std::to_string(expected) + " bytes");
    }
    const auto cap = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(left, LZMA_DICT_SIZE_MIN, UINT32_MAX));
    for (lzma_filter* f = filters.get(); f->id != LZMA_VLI_UNKNOWN; ++f) {
      if (f->id != LZMA_FILTER_LZMA2 || f->options == nullptr) continue;
      auto& options = *static_cast<lzma_options_lzma*>(f->options);
      options.dict_size = std::min(options.dict_size, cap);
    }
    in_pos += block.header_size;
    const lzma_ret ret = lzma_block_buffer_decode(&block, nullptr, src.data(), &in_pos, blocks_end,
                                                  out.data(), &out_pos, out.size());
    if (ret == LZMA_BUF_ERROR) {
      damaged(what, "xz stream holds more than " + std::to_string(expected) + " bytes");
    }
    check(ret);
    check(lzma_index_hash_append(index.get(), lzma_block_unpadded_size(&block),
                                 block.uncompressed_size));
  }
  if (in_pos >= blocks_end ||
      lzma_index_hash_decode(index.get(), src.data(), &in_pos, blocks_end) != LZMA_STREAM_END) {
    damaged(what, "damaged xz stream");
  }
  lzma_stream_flags footer{};
  if (lzma_stream_footer_decode(&footer, src.data() + in_pos) != LZMA_OK ||
      lzma_stream_flags_compare(&header, &footer) != LZMA_OK ||
      footer.backward_size != lzma_index_hash_size(index.get())) {
    damaged(what, "damaged xz stream");
  }
  if (in_pos + LZMA_STREAM_HEADER_SIZE != size) damaged(what, "trailing bytes after the xz stream");
  if (out_pos != expected) {
    damaged(what, "xz stream holds " + std::to_string(out_pos) + " bytes, expected " +
                      std::to_string(expected));
  }
  return out;
}

std::span<const std::uint8_t> SectionCursor::take(std::uint64_t n) {
  if (n > remaining()) throw core::ValueError(std::string(what_) + " is truncated");
  auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::uint8_t SectionCursor::u8() { return take(1)[0]; }

std::uint32_t SectionCursor::u32() {
  auto b = take(4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::int32_t SectionCursor::i32() { return static_cast<std::int32_t>(u32()); }

std::uint64_t SectionCursor::u64() {
  const std::uint64_t lo = u32();
  const std::uint64_t hi = u32();
  return lo | (hi << 32);
}

float SectionCursor::f32() { return std::bit_cast<float>(u32()); }

std::span<const std::uint8_t> SectionCursor::bytes(std::uint64_t n) { return take(n); }

void SectionCursor::invalid(std::string_view why) const { damaged(what_, why); }

}  // namespace zorvkit::reader::detail
