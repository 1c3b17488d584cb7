#include "zorvkit/reader/decompress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <new>
#include <string>
#include <utility>

#include "testing/child_program.hpp"
#include "testing/stream_claims.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/compression.hpp"

namespace zorvkit::reader {
namespace {

using ::testing::HasSubstr;

// A frame without a recorded content size (the toolkit's own frames always
// record it).
std::string zstd_frame_without_size(const std::string& data) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  EXPECT_EQ(ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end), 0u);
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

// A frame that records no size is decoded in pieces, with a window its
// header chooses; one claiming a window larger than the limit or than its
// bytes can ever hold, which it could never use, is refused before
// anything is allocated for it. Decoded into a buffer of the size the
// caller knows, such a frame takes no window at all.
TEST(FastDecompress, UnsizedFramesGetNoWindowPastTheirLimit) {
  const std::string data = sample(1000);
  const std::string mib_window = testing::unsized_zstd_frame(data, 20);
  const std::string huge_window = testing::unsized_zstd_frame(data, 27);
  EXPECT_EQ(fast_decompress(mib_window), data);
  for (const auto& [frame, limit] : {std::pair{mib_window, std::uint64_t{4096}},
                                     std::pair{huge_window, kMaxDecompressedBytes}}) {
    try {
      fast_decompress(frame, limit);
      ADD_FAILURE() << "expected ValueError, limit " << limit;
    } catch (const core::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("invalid zstd frame")) << limit;
    }
  }
  EXPECT_EQ(fast_decompress_into(huge_window, 1000), data);
  EXPECT_EQ(fast_decompress_into(huge_window, 4096), data);
  try {
    fast_decompress_into(huge_window, 999);
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "zstd frame decompresses to more than the limit of 999 bytes");
  }
}

// A frame decoded while memory is short (no room for the 8 MiB window its
// header claims) is a memory failure, never "invalid": a sound file read
// then must not be reported as damaged. In a child whose address space
// leaves a hole of 4 MiB.
TEST(FastDecompress, MemoryTheDecoderCannotGetIsBadAlloc) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  const std::string data = sample(std::size_t{3} << 20);
  const std::string frame = testing::unsized_zstd_frame(data, 23);
  const int code = testing::run_in_child([&] {
    if (!testing::limit_address_space(std::int64_t{64} << 20) ||
        !testing::leave_one_block(std::size_t{4} << 20)) {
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
