#include "zorvkit/reader/section_streams.hpp"

#include <lzma.h>

#include <bit>
#include <cstdlib>
#include <new>
#include <string>

#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/decompress.hpp"

namespace zorvkit::reader::detail {

namespace {

constexpr std::uint64_t kZstdBlockMax = 128 * 1024;
// A preset-6 stream needs about 9 MiB to decode; the limit leaves room for
// every standard preset while refusing a header that demands far more.
constexpr std::uint64_t kXzMemLimit = 128ull * 1024 * 1024;

// liblzma allocates a stream's whole dictionary (8 MiB at preset 6) for
// every stream it decodes, however small the stream's content. Allocated
// and freed on each of the several sections a pixel series reads, such a
// block is either mapped and unmapped each time (page faults and TLB
// shootdowns across the threads) or, once the allocator has raised its
// mapping threshold past it, carved from the thread's heap, whose freed
// room the process then keeps. Each thread keeps one such block instead
// and lends it to the decodes of small streams: the dictionary only ever
// touches the pages of what a stream holds, so a block lent to streams of
// at most kLendContentBytes keeps that much resident.
constexpr std::uint64_t kLendContentBytes = 1024 * 1024;
constexpr std::size_t kLendBlockBytes = 256 * 1024;

class DictionaryBlock {
 public:
  DictionaryBlock() = default;
  DictionaryBlock(const DictionaryBlock&) = delete;
  DictionaryBlock& operator=(const DictionaryBlock&) = delete;
  ~DictionaryBlock() { std::free(block_); }

  static void* alloc(void* opaque, std::size_t nmemb, std::size_t size) {
    auto& self = *static_cast<DictionaryBlock*>(opaque);
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    const std::size_t bytes = nmemb * size;
    if (bytes < kLendBlockBytes || self.lent_) return std::malloc(bytes);
    if (bytes > self.size_) {
      std::free(self.block_);
      self.size_ = 0;
      self.block_ = std::malloc(bytes);
      if (self.block_ == nullptr) return nullptr;
      self.size_ = bytes;
    }
    self.lent_ = true;
    return self.block_;
  }

  static void free(void* opaque, void* ptr) {
    auto& self = *static_cast<DictionaryBlock*>(opaque);
    if (ptr != nullptr && ptr == self.block_) {
      self.lent_ = false;
      return;
    }
    std::free(ptr);
  }

 private:
  void* block_ = nullptr;
  std::size_t size_ = 0;
  bool lent_ = false;
};

// The allocator a decode of `content` bytes uses; null: liblzma's own.
const lzma_allocator* xz_allocator(std::uint64_t content) {
  if (content > kLendContentBytes) return nullptr;
  thread_local lzma_allocator allocator{&DictionaryBlock::alloc, &DictionaryBlock::free, nullptr};
  if (allocator.opaque == nullptr) allocator.opaque = &core::thread_scratch<DictionaryBlock>();
  return &allocator;
}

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
    out = fast_decompress(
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
  std::vector<std::uint8_t> out(static_cast<std::size_t>(expected));
  std::uint64_t memlimit = kXzMemLimit;
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, xz_allocator(expected), src.data(), &in_pos,
                                                 src.size(), out.data(), &out_pos, out.size());
  if (ret == LZMA_BUF_ERROR && out_pos == out.size() && in_pos < src.size()) {
    damaged(what, "xz stream holds more than " + std::to_string(expected) + " bytes");
  }
  // Memory the decoder could not get says nothing of the stream.
  if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (ret != LZMA_OK) damaged(what, "damaged xz stream");
  if (in_pos != src.size()) damaged(what, "trailing bytes after the xz stream");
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
