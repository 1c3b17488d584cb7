#include "zorvkit/reader/decompress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "testing/allocation_peak.hpp"
#include "testing/child_program.hpp"
#include "testing/expect_error.hpp"
#include "testing/stream_claims.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/compression.hpp"

namespace zorvkit::reader {
namespace {

using ::testing::HasSubstr;

// A frame without a recorded content size (the toolkit's own frames always
// record it), written as a program compressing a pipe writes one: the
// content handed to the streaming encoder before the end of the input is
// known, so its header claims the window of the level for an input of any
// size.
std::string zstd_frame_without_size(const std::string& data, int level = 3,
                                    bool long_distance = false, bool checksum = false) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_enableLongDistanceMatching, long_distance ? 1 : 0);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()) + ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_continue)));
  ZSTD_inBuffer end{nullptr, 0, 0};
  EXPECT_EQ(ZSTD_compressStream2(ctx, &o, &end, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(ctx);
  out.resize(o.pos);
  return out;
}

// Magic and a descriptor with an 8-byte content size and the single-segment
// flag: a frame header declaring `declared` bytes, and nothing after it.
std::string frame_header(std::uint64_t declared) {
  std::string header = {'\x28', '\xb5', '\x2f', '\xfd', '\xe0'};
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>((declared >> (8 * i)) & 0xff));
  return header;
}

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 13) & 0xff);
  return s;
}

// Bytes of four bits of entropy each, which compress about 2:1: every
// compressed block of a frame of them fills the block maximum.
std::string noisy(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + ((x >> 16) & 15));
  }
  return s;
}

constexpr std::int64_t kBlockMax = ZSTD_BLOCKSIZE_MAX;

// A compressed block of 5 bytes producing 128 KiB: a literals section of
// one byte repeated (RLE, its size in a 3-byte header) and no sequences.
testing::ZstdBlock full_block() {
  return {testing::ZstdBlock::kCompressed, 5, std::string{'\x0d', '\x00', '\x20', 'z', '\0'}};
}

TEST(FastDecompress, RoundTripsFramesWithAndWithoutRecordedSize) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    for (bool record : {true, false}) {
      std::string data = sample(n);
      std::string frame = record ? encoder::fast_compress(data) : zstd_frame_without_size(data);
      EXPECT_EQ(fast_decompress(frame), data) << n << " " << record;
    }
  }
}

TEST(FastDecompress, RefusesSizesOverTheLimit) {
  std::string data = sample(1000);
  EXPECT_EQ(fast_decompress(encoder::fast_compress(data), 1000), data);
  try {
    fast_decompress(encoder::fast_compress(data), 999);
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "zstd frame declares 1000 bytes, over the limit of 999 bytes");
  }
  // Without a recorded size the limit applies to the output as it grows.
  EXPECT_THROW(fast_decompress(zstd_frame_without_size(sample(300000)), 200000), core::ValueError);
}

TEST(FastDecompress, HugeDeclaredSizeIsRefusedBeforeAllocation) {
  try {
    fast_decompress(frame_header(std::uint64_t{1} << 40));
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "zstd frame declares 1099511627776 bytes, over the limit of 4294967296 bytes");
  }
  // Under the limit, but more than 13 bytes of frame can ever expand to.
  try {
    fast_decompress(frame_header(std::uint64_t{1} << 30));
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "zstd frame declares 1073741824 bytes, more than its 13 bytes can hold");
  }
}

TEST(FastDecompress, RejectsDamagedInput) {
  std::string frame = encoder::fast_compress(sample(5000));
  // Frames recording no size: a checked one as a pipe's encoder writes it,
  // with its checksum or its end damaged; one with a block of the reserved
  // type; and one whose window of 1 KiB makes a block of 128 KiB more than
  // a block may hold.
  const std::string piped = zstd_frame_without_size(sample(5000), 3, false, true);
  std::string bad_checksum = piped;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  const std::string reserved = testing::zstd_frame_of_blocks(
      {{static_cast<testing::ZstdBlock::Type>(3), 1, "x"}}, 20);
  const std::string past_block_max = testing::zstd_frame_of_blocks({full_block()}, 10);
  struct Case {
    const char* label;
    std::string input;
    const char* message_part;
  };
  const Case cases[] = {
      {"empty", "", "truncated"},
      {"not zstd", "hello world, not a frame", "not a zstd frame"},
      {"cut short", frame.substr(0, frame.size() - 3), "invalid zstd frame"},
      {"trailing bytes", frame + "xyz", "followed by 3 trailing bytes"},
      {"two frames", frame + frame, "trailing bytes"},
      {"unsized, cut short", piped.substr(0, piped.size() - 3), "invalid zstd frame"},
      {"unsized, checksum", bad_checksum, "invalid zstd frame"},
      {"unsized, reserved block type", reserved, "invalid zstd frame"},
      {"unsized, block past the maximum", past_block_max, "invalid zstd frame"},
  };
  for (const Case& c : cases) {
    try {
      fast_decompress(c.input);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const core::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << c.label;
    }
  }
}

// Frames as streaming encoders write them without knowing the input's
// size: their headers claim the window of their level (2 MiB at level 3,
// 8 MiB at 19, 128 MiB with long-distance matching), far past what some of
// them hold. Each decodes at the default limit and at a limit of exactly
// its size, in one call into a buffer within a block of its content, and
// one byte less is refused.
TEST(FastDecompress, StreamedFramesDecodeWhateverWindowTheyClaim) {
  struct Case {
    const char* label;
    std::string content;
    int level;
    bool long_distance;
    bool checksum;
  };
  const Case cases[] = {
      {"100 zero bytes at level 3, checked", std::string(100, '\0'), 3, false, true},
      {"100 bytes at level 1", noisy(100), 1, false, false},
      {"300,000 bytes at level 19", noisy(300000), 19, false, false},
      {"1 MiB at level 3", noisy(std::size_t{1} << 20), 3, false, false},
      {"5 MiB at level 1", noisy(std::size_t{5} << 20), 1, false, false},
      {"5 MiB at level 3, long-distance", sample(std::size_t{5} << 20), 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string frame =
        zstd_frame_without_size(c.content, c.level, c.long_distance, c.checksum);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    const std::uint64_t size = c.content.size();
    std::string out;
    {
      const testing::AllocationPeak peak;
      out = fast_decompress(frame);
      EXPECT_EQ(peak.allocations(), 1);
      EXPECT_LE(peak.peak_bytes(), static_cast<std::int64_t>(size) + kBlockMax + 4096);
    }
    EXPECT_EQ(out, c.content);
    EXPECT_EQ(fast_decompress(frame, size), c.content);
    EXPECT_EQ(fast_decompress_into(frame, size), c.content);
    testing::expect_error<core::ValueError>(
        [&] { fast_decompress(frame, size - 1); },
        "zstd frame decompresses to more than the limit of " + std::to_string(size - 1) +
            " bytes");
  }
  // The first case is the 21-byte frame a program compressing 100 zero
  // bytes from a pipe at level 3 writes: a 2 MiB window claimed, no size.
  const std::string piped = zstd_frame_without_size(std::string(100, '\0'), 3, false, true);
  EXPECT_EQ(piped.size(), 21u);
  EXPECT_EQ(piped.substr(4, 2), std::string("\x04\x58"));
}

// Raw blocks of 30,000 bytes in frames recording no size whose headers
// claim windows of 16 MiB to 2 GiB decode into what their blocks hold: in
// a child whose address space has 64 MiB of room, its peak grows by less
// than twice the content and 4 MiB, also for a buffer the caller offers at
// 1 GiB. Into a buffer of exactly its size it decodes, one byte less
// refuses it.
TEST(FastDecompress, WindowClaimsOfRawBlocksTakeOnlyTheirContent) {
  const std::string data = sample(30000);
  for (const int window_log : {24, 27, 30, 31}) {
    SCOPED_TRACE(window_log);
    const std::string frame = testing::unsized_zstd_frame(data, window_log);
    {
      const testing::AllocationPeak peak;
      EXPECT_EQ(fast_decompress(frame), data);
      EXPECT_EQ(fast_decompress_into(frame, std::uint64_t{1} << 30), data);
      EXPECT_LE(peak.peak_bytes(), 2 * static_cast<std::int64_t>(data.size()));
    }
    EXPECT_EQ(fast_decompress(frame, data.size()), data);
    EXPECT_EQ(fast_decompress_into(frame, data.size()), data);
    testing::expect_error<core::ValueError>(
        [&] { fast_decompress_into(frame, data.size() - 1); },
        "zstd frame decompresses to more than the limit of 29999 bytes");
    if (testing::kAddressSanitizer) continue;
    const int code = testing::run_in_child([&] {
      if (!testing::limit_address_space(std::int64_t{64} << 20)) return 10;
      const std::int64_t before = testing::status_bytes(::getpid(), "VmSize");
      try {
        if (fast_decompress(frame) != data) return 20;
        if (fast_decompress_into(frame, std::uint64_t{1} << 30) != data) return 21;
      } catch (const std::bad_alloc&) {
        return 30;
      } catch (const core::ValueError&) {
        return 40;
      }
      const std::int64_t grown = testing::status_bytes(::getpid(), "VmPeak") - before;
      return grown < 2 * static_cast<std::int64_t>(data.size()) + (std::int64_t{4} << 20) ? 0 : 50;
    });
    EXPECT_EQ(code, 0) << "20, 21: other bytes (fast_decompress, _into), 30: memory, 40: refused "
                          "as damaged, 50: the peak grew past twice the content and 4 MiB";
  }
}

// A compressed block of a few bytes may state up to 128 KiB: a frame of
// many such blocks bounds its content far above what it holds. Its output
// buffer starts at 8 MiB and doubles when the frame fills it, so what it
// takes follows its content; within the bound and the limit, and the limit
// refuses it as over.
TEST(FastDecompress, FramesOfTinyBlocksTakeWhatTheyHold) {
  const std::string tiny_content = sample(20000);
  const std::vector<testing::ZstdBlock> tiny_blocks = testing::tiny_zstd_blocks(tiny_content);
  const std::string tiny = testing::zstd_frame_of_blocks(tiny_blocks, 20);
  // 100 full blocks (12.5 MiB) ahead of the tiny ones: a content past the
  // first 8 MiB, which the second call holds.
  std::vector<testing::ZstdBlock> blocks(100, full_block());
  blocks.insert(blocks.end(), tiny_blocks.begin(), tiny_blocks.end());
  const std::string mixed = testing::zstd_frame_of_blocks(blocks, 20);
  const std::string mixed_content = std::string(100 * kBlockMax, 'z') + tiny_content;
  struct Case {
    const char* label;
    const std::string& frame;
    const std::string& content;
    std::int64_t most_bytes;
    std::int64_t calls;
  };
  const Case cases[] = {
      {"20,000 tiny blocks", tiny, tiny_content, (std::int64_t{8} << 20) + 4096, 1},
      {"100 full blocks, 20,000 tiny ones", mixed, mixed_content,
       2 * static_cast<std::int64_t>(mixed_content.size()), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    {
      const testing::AllocationPeak peak;
      out = fast_decompress(c.frame);
      EXPECT_LE(peak.peak_bytes(), c.most_bytes);
      EXPECT_EQ(peak.allocations(), c.calls);
    }
    EXPECT_EQ(out, c.content);
    EXPECT_EQ(fast_decompress(c.frame, c.content.size()), c.content);
    const std::uint64_t under = c.content.size() - 1;
    testing::expect_error<core::ValueError>(
        [&] { fast_decompress(c.frame, under); },
        "zstd frame decompresses to more than the limit of " + std::to_string(under) + " bytes");
  }
}

// A frame whose raw and RLE blocks alone hold more than the limit is
// refused before its output is allocated: 5 MiB stated in 160 bytes of RLE
// blocks, or 300,000 raw bytes, against a limit of 200,000.
TEST(FastDecompress, UnsizedFramesOverTheLimitAreRefusedBeforeAllocating) {
  const std::vector<testing::ZstdBlock> rle(
      40, {testing::ZstdBlock::kRle, static_cast<std::uint32_t>(kBlockMax), std::string(1, 'r')});
  const std::string frames[] = {testing::zstd_frame_of_blocks(rle, 20),
                                testing::unsized_zstd_frame(sample(300000), 20)};
  for (const std::string& frame : frames) {
    for (const bool into : {false, true}) {
      SCOPED_TRACE(frame.size());
      SCOPED_TRACE(into);
      const testing::AllocationPeak peak;
      testing::expect_error<core::ValueError>(
          [&] { into ? fast_decompress_into(frame, 200000) : fast_decompress(frame, 200000); },
          "zstd frame decompresses to more than the limit of 200000 bytes");
      EXPECT_LT(peak.peak_bytes(), 4096);
    }
  }
}

// A frame decoded while memory is short (no room for its 3 MiB output) is
// a memory failure, never "invalid": a sound file read then must not be
// reported as damaged. In a child whose address space leaves a hole of
// 2 MiB.
TEST(FastDecompress, MemoryTheDecoderCannotGetIsBadAlloc) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  const std::string data = sample(std::size_t{3} << 20);
  const std::string frame = testing::unsized_zstd_frame(data, 23);
  const int code = testing::run_in_child([&] {
    if (!testing::limit_address_space(std::int64_t{64} << 20) ||
        !testing::leave_one_block(std::size_t{2} << 20)) {
      return 3;
    }
    try {
      fast_decompress(frame);
      return 1;
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const core::ValueError&) {
      return 2;
    }
  });
  EXPECT_EQ(code, 0) << "1: decoded, 2: reported as invalid, 3: no limit, other: another error";
}

}  // namespace
}  // namespace zorvkit::reader
