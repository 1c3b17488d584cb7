/*
 * Builds zstd frames by hand and patches xz block headers, so that a stream's claimed memory can
 * be set apart from its content. The zstd helpers produce block lists that zstd_frame_of_blocks
 * serialises, whereas the xz helper edits a finished stream in place. The two restream functions
 * then put such streams into a packed section: they walk it with a cursor, hand each stream to a
 * callback, and rebuild the lengths and offsets around what comes back.
 */
#include "testing/stream_claims.hpp"

#include <lzma.h>

#include <algorithm>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::testing {

namespace {

// The zstd format's ceiling on one block's content; a window below 128 KiB lowers it further.
constexpr std::size_t kRawBlockMax = 128 * 1024;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string zstd_frame_of_blocks(const std::vector<ZstdBlock>& blocks, int window_log) {
  if (window_log < 10 || window_log > 31) throw core::ValueError("window log out of range");
  // Magic; a descriptor with no content size, no single segment, no
  // checksum and no dictionary; the window as exponent (log - 10) with a
  // mantissa of 0.
  std::string frame = {'\x28', '\xb5', '\x2f', '\xfd', '\x00',
                       static_cast<char>((window_log - 10) << 3)};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Block header: last-block flag, type, size.
    const bool last = i + 1 == blocks.size();
    // Three bytes, low byte first: a last compressed block of size 3 gives 24 + 4 + 1 = 29,
    // written as 1d 00 00. The size must therefore fit in 21 bits.
    const std::uint32_t header = (blocks[i].size << 3) | (blocks[i].type << 1) | (last ? 1u : 0u);
    for (int b = 0; b < 3; ++b) frame.push_back(static_cast<char>((header >> (8 * b)) & 0xff));
    frame += blocks[i].payload;
  }
  return frame;
}

std::string unsized_zstd_frame(std::string_view content, int window_log) {
  if (window_log < 10 || window_log > 31) throw core::ValueError("window log out of range");
  // A block may not exceed the window: a log of 10 gives 1 KiB blocks, and 17 or more gives the
  // full 128 KiB.
  const std::size_t block_max =
      std::min(kRawBlockMax, std::size_t{1} << std::min(window_log, 17));
  std::vector<ZstdBlock> blocks;
  std::size_t done = 0;
  // The body runs once even for empty content, so the frame still has a block to carry the
  // last-block flag.
  do {
    const std::size_t n = std::min(block_max, content.size() - done);
    blocks.push_back(
        {ZstdBlock::kRaw, static_cast<std::uint32_t>(n), std::string(content.substr(done, n))});
    done += n;
  } while (done < content.size());
  return zstd_frame_of_blocks(blocks, window_log);
}

std::vector<ZstdBlock> tiny_zstd_blocks(std::string_view content) {
  std::vector<ZstdBlock> blocks;
  blocks.reserve(content.size());
  for (const char byte : content) {
    // Literals section: raw, one byte (its 1-byte header holds the size in
    // its top five bits); sequences section: a count of 0.
    blocks.push_back({ZstdBlock::kCompressed, 3, std::string{'\x08', byte, '\x00'}});
  }
  return blocks;
}

// Parsing reads from `xz` while the new headers go into the copy at the same positions, which
// works because no length changes.
std::string claim_xz_dictionary(std::string_view xz, std::uint32_t dictionary_bytes) {
  std::string out(xz);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(xz.data());
  lzma_stream_flags flags{};
  if (xz.size() < 2 * LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_header_decode(&flags, bytes) != LZMA_OK) {
    throw core::ValueError("not an xz stream");
  }
  std::size_t pos = LZMA_STREAM_HEADER_SIZE;
  // A zero byte where a block header's size would stand marks the start of the index, so the
  // blocks end there.
  while (pos < xz.size() && bytes[pos] != 0) {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    // The decoder needs the header size filled in beforehand; it comes from the header's first
    // byte.
    block.header_size = lzma_block_header_size_decode(bytes[pos]);
    if (lzma_block_header_decode(&block, nullptr, bytes + pos) != LZMA_OK) {
      throw core::ValueError("unreadable xz block header");
    }
    for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f) {
      if (f->id == LZMA_FILTER_LZMA2) {
        static_cast<lzma_options_lzma*>(f->options)->dict_size = dictionary_bytes;
      }
    }
    // The claim is one byte whatever its value, so the header keeps its
    // size and the stream's index still holds.
    const lzma_ret ret = lzma_block_header_encode(
        &block, reinterpret_cast<std::uint8_t*>(out.data()) + pos);
    const std::uint64_t compressed = block.compressed_size;
    const std::uint32_t header = block.header_size;
    const std::uint32_t check = lzma_check_size(flags.check);
    // Decoding allocated the filter options, so they are freed before the check below can throw.
    lzma_filters_free(filters, nullptr);
    // Without a compressed size in the header, the next block could not be located.
    if (ret != LZMA_OK || compressed == LZMA_VLI_UNKNOWN) {
      throw core::ValueError("xz block header cannot be written again");
    }
    // Block data is padded to a multiple of 4 before the check: a 12-byte header, 101 compressed
    // bytes and an 8-byte check advance by 12 + 104 + 8 = 124.
    pos += header + ((compressed + 3) & ~std::uint64_t{3}) + check;
  }
  return out;
}

void restream_residual_section(
    std::string& section, const std::function<void(std::int64_t frame, ResidualStreams&)>& edit) {
  using encoder::detail::put_f32;
  using encoder::detail::put_u32;
  using encoder::detail::put_u64;
  reader::detail::SectionCursor cur(reader::detail::as_bytes(section), "residual section");
  cur.bytes(cur.u32());  // main stream
  if (cur.u8() != 1) throw core::ValueError("the residual section stores nothing");
  for (int i = 0; i < 4; ++i) cur.i32();  // frames, height, width, bands
  // Everything before the offset table is copied over unchanged.
  const std::size_t table = cur.position();
  const std::uint32_t count = cur.u32();
  std::vector<std::uint64_t> offsets(count);
  for (auto& offset : offsets) offset = cur.u64();
  // Offsets count from here, and neighbouring entries delimit a frame, so the table has one entry
  // more than there are frames.
  const std::size_t area = cur.position();

  std::string frames;
  std::vector<std::uint64_t> moved{0};
  for (std::size_t f = 0; f + 1 < offsets.size(); ++f) {
    reader::detail::SectionCursor frame(
        reader::detail::as_bytes(section).subspan(area + offsets[f], offsets[f + 1] - offsets[f]),
        "residual frame");
    const float scale = frame.f32();
    ResidualStreams streams;
    streams.positions = as_text(frame.bytes(frame.u32()));
    // This count is written back as read; an edit sees only the two streams and cannot change it.
    const std::uint32_t n = frame.u32();
    streams.values = as_text(frame.bytes(frame.u32()));
    edit(static_cast<std::int64_t>(f), streams);
    put_f32(frames, scale);
    put_u32(frames, static_cast<std::uint32_t>(streams.positions.size()));
    frames += streams.positions;
    put_u32(frames, n);
    put_u32(frames, static_cast<std::uint32_t>(streams.values.size()));
    frames += streams.values;
    // The end of this frame is the start of the next: if offsets 0, 40, 90 meet an edit that adds
    // 10 bytes to frame 0, they become 0, 50, 100.
    moved.push_back(frames.size());
  }
  std::string out = section.substr(0, table);
  put_u32(out, count);
  for (const std::uint64_t offset : moved) put_u64(out, offset);
  // Assigned only after the loop, since the cursors read from `section` until then; an edit that
  // throws leaves it as it was.
  section = out + frames;
}

// Unlike the residual section, this one has no offset table: each stream follows its own length,
// so a changed size needs no other correction.
void restream_mask_section(std::string& section, const std::function<void(std::string&)>& edit) {
  using encoder::detail::put_u32;
  reader::detail::SectionCursor cur(reader::detail::as_bytes(section), "mask section");
  cur.u8();  // type
  const std::int32_t stored = cur.i32();
  cur.i32();  // height, width
  cur.i32();
  std::string out = section.substr(0, cur.position());
  for (std::int32_t i = 0; i < stored; ++i) {
    std::string stream(as_text(cur.bytes(cur.u32())));
    edit(stream);
    put_u32(out, static_cast<std::uint32_t>(stream.size()));
    out += stream;
  }
  section = std::move(out);
}

}  // namespace zorvkit::testing
