/*
 * Checks compressed frames from outside the helper: the zstd library reads their headers, and the
 * zstd command-line tool, which must be on the path, restores the input from a temporary
 * directory. A second test compares frames of equal bytes.
 */
#include "zorvkit/encoder/compression.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "testing/testing.hpp"

namespace zorvkit::encoder {
namespace {

std::string sample_bytes() {
  std::string data;
  // 7 and 251 share no factor, so the bytes repeat every 251 values (i = 36 gives 252 % 251 = 1),
  // which leaves the compressor something to shrink.
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>((i * 7) % 251));
  return data;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(FastCompress, ZstdToolRestoresTheInputAndFrameRecordsItsSize) {
  const testing::TempDir dir;
  for (const std::string& data : {sample_bytes(), std::string()}) {
    const std::string frame = fast_compress(data);
    // An unrecorded size would come back as a huge sentinel, so 0 for the empty input also proves
    // the field is present.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), data.size());
    // Frame header descriptor (after the 4-byte magic): no checksum flag
    // (bit 2), no dictionary id (bits 0-1).
    ASSERT_GT(frame.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0x07, 0);
    // Equality rules out trailing bytes or a second frame.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());

    write_file(dir / "frame.zst", frame);
    // -f lets the second round overwrite the out.bin left by the first.
    const std::string command = "zstd -q -d -f -o '" + (dir / "out.bin").string() + "' '" +
                                (dir / "frame.zst").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(testing::read_file(dir / "out.bin"), data);
  }
}

TEST(FastCompress, SameBytesGiveTheSameFrame) {
  const std::string data = sample_bytes();
  const std::vector<unsigned char> array(data.begin(), data.end());
  const std::string frame = fast_compress(data);
  EXPECT_EQ(fast_compress(data), frame);
  // A copy at another address shows that only the contents matter.
  EXPECT_EQ(fast_compress(std::string_view(reinterpret_cast<const char*>(array.data()),
                                           array.size())),
            frame);
  EXPECT_LT(frame.size(), data.size());
}

}  // namespace
}  // namespace zorvkit::encoder
