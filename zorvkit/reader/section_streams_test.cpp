#include "zorvkit/reader/section_streams.hpp"

#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_program.hpp"
#include "testing/expect_error.hpp"
#include "testing/stream_claims.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"

namespace zorvkit::reader {
namespace {

using detail::xz_decompress_exact;

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 13) & 0xff);
  return s;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stream's last 12 bytes are its footer: the CRC32 of the 6 bytes after
// it, the index size (the backward size, in 4-byte units less one), the
// stream flags and the magic "YZ"; the index's own CRC32 ends just before.
// Each damage is refused naming the section: a content byte (the block's
// check), the index checksum with every block intact (the index's verdict),
// and a footer naming an index 4 bytes longer, its CRC32 made anew (the
// footer against the index).
TEST(XzDecompressExact, DecodesAndRefusesDamagedStreams) {
  const std::string data = sample(65536);
  const std::string xz = encoder::detail::xz_compress(data);
  const std::vector<std::uint8_t> out = xz_decompress_exact(bytes_of(xz), data.size(), "residuals");
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  const std::size_t footer = xz.size() - LZMA_STREAM_HEADER_SIZE;
  struct Case {
    const char* label;
    void (*damage)(std::string& stream, std::size_t footer);
  };
  const Case cases[] = {
      {"a content byte",
       [](std::string& stream, std::size_t) { stream[stream.size() / 2] ^= 0x55; }},
      {"the index checksum", [](std::string& stream, std::size_t at) { stream[at - 1] ^= 0x01; }},
      {"the footer's index size",
       [](std::string& stream, std::size_t at) {
         auto* bytes = reinterpret_cast<std::uint8_t*>(stream.data()) + at;
         ++bytes[4];
         const std::uint32_t crc = lzma_crc32(bytes + 4, 6, 0);
         for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(crc >> (8 * i));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string damaged = xz;
    c.damage(damaged, footer);
    testing::expect_error<core::ValueError>(
        [&] { xz_decompress_exact(bytes_of(damaged), data.size(), "residuals"); },
        "residuals is invalid: damaged xz stream");
  }
}

// Header claims are a stream's words, not its needs. Streams whose block
// headers claim the 8 MiB dictionary they were written with, 96 MiB or
// 1 GiB, and zstd frames recording no size whose headers claim windows of
// 128 MiB and 2 GiB, decode to the same bytes, also in a child whose
// address space has 16 MiB of room, where its peak grows by less than
// 8 MiB. A stream holding more than its section says is refused, naming
// the section.
TEST(SectionStreams, HeaderClaimsTakeOnlyWhatTheContentNeeds) {
  const std::string values = sample(std::size_t{256} << 10);
  const std::string xz = encoder::detail::xz_compress(values);
  const std::string mask = sample(32);
  const std::uint32_t claims[] = {0u, 96u << 20, 1u << 30};
  const int windows[] = {27, 31};
  const auto claimed = [&](std::uint32_t claim) {
    return claim == 0 ? xz : testing::claim_xz_dictionary(xz, claim);
  };
  // Each claim decoding to the same bytes, in this process.
  for (const std::uint32_t claim : claims) {
    const auto out = xz_decompress_exact(bytes_of(claimed(claim)), values.size(), "residuals");
    EXPECT_EQ(std::string(out.begin(), out.end()), values) << claim;
  }
  for (const int window_log : windows) {
    const std::string frame = testing::unsized_zstd_frame(mask, window_log);
    EXPECT_EQ(detail::zstd_decompress_exact(bytes_of(frame), mask.size(), "mask"), mask);
  }
  testing::expect_error<core::ValueError>(
      [&] { xz_decompress_exact(bytes_of(claimed(1u << 30)), values.size() - 1, "residuals"); },
      "residuals is invalid: xz stream holds more than " + std::to_string(values.size() - 1) +
          " bytes");
  const std::string frame = testing::unsized_zstd_frame(mask, 27);
  testing::expect_error<core::ValueError>(
      [&] { detail::zstd_decompress_exact(bytes_of(frame), mask.size() - 1, "mask section"); },
      "mask section is invalid: zstd frame decompresses to more than the limit of 31 bytes");

  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  const int code = testing::run_in_child([&] {
    if (!testing::limit_address_space(std::int64_t{16} << 20)) return 10;
    const std::int64_t before = testing::status_bytes(::getpid(), "VmSize");
    int n = 0;
    for (const std::uint32_t claim : claims) {
      ++n;
      const std::string stream = claimed(claim);
      try {
        const auto out = xz_decompress_exact(bytes_of(stream), values.size(), "residuals");
        if (std::string(out.begin(), out.end()) != values) return 20 + n;
      } catch (const std::bad_alloc&) {
        return 30 + n;
      } catch (const core::ValueError&) {
        return 40 + n;
      }
    }
    for (const int window_log : windows) {
      ++n;
      const std::string unsized = testing::unsized_zstd_frame(mask, window_log);
      try {
        if (detail::zstd_decompress_exact(bytes_of(unsized), mask.size(), "mask") != mask) {
          return 20 + n;
        }
      } catch (const std::bad_alloc&) {
        return 30 + n;
      } catch (const core::ValueError&) {
        return 40 + n;
      }
    }
    const std::int64_t grown = testing::status_bytes(::getpid(), "VmPeak") - before;
    return grown < (std::int64_t{8} << 20) ? 0 : 50;
  });
  EXPECT_EQ(code, 0) << "2x: decoded other bytes, 3x: memory, 4x: refused as damaged (x: the "
                        "stream, 1-3 xz claims, 4-5 zstd windows); 50: the peak grew 8 MiB";
}

// A stream decoded while memory is short (no room left for its dictionary
// beside its output) is a memory failure, never "damaged": a sound file
// read then must not be reported as invalid. In a child whose address
// space leaves a hole of 4 MiB, which holds the 3 MiB decoded and not a
// dictionary of as much again.
TEST(XzDecompressExact, MemoryTheDecoderCannotGetIsBadAlloc) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  const std::string data = sample(std::size_t{3} << 20);
  const std::string xz = encoder::detail::xz_compress(data);
  const int code = testing::run_in_child([&] {
    if (!testing::limit_address_space(std::int64_t{64} << 20) ||
        !testing::leave_one_block(std::size_t{4} << 20)) {
      return 3;
    }
    try {
      xz_decompress_exact(bytes_of(xz), data.size(), "residuals");
      return 1;
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const core::ValueError&) {
      return 2;
    }
  });
  EXPECT_EQ(code, 0) << "1: decoded, 2: reported as damaged, 3: no limit, other: another error";
}

}  // namespace
}  // namespace zorvkit::reader
