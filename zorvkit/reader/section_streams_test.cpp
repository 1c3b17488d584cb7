#include "zorvkit/reader/section_streams.hpp"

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

TEST(XzDecompressExact, DecodesAndRefusesDamagedStreams) {
  const std::string data = sample(65536);
  const std::string xz = encoder::detail::xz_compress(data);
  const std::vector<std::uint8_t> out = xz_decompress_exact(bytes_of(xz), data.size(), "residuals");
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  std::string damaged = xz;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  EXPECT_THROW(xz_decompress_exact(bytes_of(damaged), data.size(), "residuals"), core::ValueError);
}

// A stream decoded while memory is short (no room left for its 8 MiB
// dictionary) is a memory failure, never "damaged": a sound file read then
// must not be reported as invalid. In a child, under an address-space
// limit that ends with it, whose heap is taken in blocks of 4 MiB down to
// its last one, given back for the decoded bytes: no hole holds the
// dictionary and no room is left to map one.
TEST(XzDecompressExact, MemoryTheDecoderCannotGetIsBadAlloc) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  const std::string data = sample(std::size_t{2} << 20);
  const std::string xz = encoder::detail::xz_compress(data);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto room = static_cast<rlim_t>(testing::status_bytes(::getpid(), "VmSize") + (std::int64_t{64} << 20));
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::vector<void*> held;
    held.reserve(1024);
    constexpr std::size_t kBlock = std::size_t{4} << 20;
    while (held.size() < held.capacity()) {
      void* p = std::malloc(kBlock);
      if (p == nullptr) break;
      held.push_back(p);
    }
    if (held.empty() || held.size() == held.capacity()) ::_exit(3);
    std::free(held.back());
    held.pop_back();
    int code = 4;
    try {
      xz_decompress_exact(bytes_of(xz), data.size(), "residuals");
      code = 1;
    } catch (const std::bad_alloc&) {
      code = 0;
    } catch (const core::ValueError&) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: decoded, 2: reported as damaged, 3: no limit, 4: another error";
}

}  // namespace
}  // namespace zorvkit::reader
