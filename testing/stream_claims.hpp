// Streams whose headers claim more working memory than their content
// needs, and sections rewritten to hold them: sound files a reader must
// decode within what their sections hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvkit::testing {

// One block of a hand-made zstd frame: its type, the size its header
// states and the bytes that follow the header (a raw block's content, an
// RLE block's byte, a compressed block's sections).
struct ZstdBlock {
  enum Type : std::uint32_t { kRaw = 0, kRle = 1, kCompressed = 2 };
  Type type = kRaw;
  std::uint32_t size = 0;
  std::string payload;
};

// One zstd frame of `blocks` (the last flagged as such), recording no
// content size, no checksum and no dictionary, whose header claims a
// window of 2^`window_log` bytes (10 to 31). The blocks are written as
// given, sound or not.
std::string zstd_frame_of_blocks(const std::vector<ZstdBlock>& blocks, int window_log);

// One zstd frame holding `content` in raw blocks, recording no content
// size, whose header claims a window of 2^`window_log` bytes (10 to 31).
std::string unsized_zstd_frame(std::string_view content, int window_log);

// Compressed blocks holding each byte of `content` in a block of its own
// (one raw literal, no sequences: 6 bytes). Each such block may state up
// to the block maximum, so a frame of them bounds its content at up to
// 128 KiB a byte.
std::vector<ZstdBlock> tiny_zstd_blocks(std::string_view content);

// `xz` (one xz stream) with every block header's LZMA2 dictionary claim
// set to `dictionary_bytes` (rounded up to what a header can write) and
// its CRC32 made anew: the same content, decodable as before by a decoder
// that gets the memory claimed. ValueError for a stream it cannot parse.
std::string claim_xz_dictionary(std::string_view xz, std::uint32_t dictionary_bytes);

// The streams of one frame of a packed residual section, as stored: its
// positions (one zstd frame) and values (one xz stream).
struct ResidualStreams {
  std::string positions;
  std::string values;
};

// Passes each frame's streams of the packed residual `section` to `edit`
// with the frame's index, and stores what it leaves, moving later frames'
// offsets by any change in length. ValueError when the section stores no
// frames.
void restream_residual_section(
    std::string& section, const std::function<void(std::int64_t frame, ResidualStreams&)>& edit);

// Passes each stored frame's zstd stream of the packed mask `section` to
// `edit` and stores what it leaves.
void restream_mask_section(std::string& section, const std::function<void(std::string&)>& edit);

}  // namespace zorvkit::testing
