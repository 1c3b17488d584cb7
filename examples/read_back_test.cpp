// read_back refusing a container it cannot read: a message and status 1,
// before the refused chunk costs the memory it claims.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/chunk_containers.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"

namespace zorvkit {
namespace {

TEST(ReadBack, RefusesAWeightsSectionLargerThanItsRecord) {
  testing::TempDir dir;
  const std::filesystem::path container = dir / "inflating.zorv";
  testing::write_oversized_weights_container(container, std::uint64_t{512} << 20);
  // The input's cube is the container's, so reading gets as far as the chunk.
  testing::make_fixture({"dated", (dir / "in").string(), "--frames", "2", "--size", "4x4",
                         "--bands", "1"});
  const testing::ProgramResult r =
      testing::run_program(ZORV_READ_BACK_EXE, {container.string(), (dir / "in").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find(": weights section is invalid: zstd frame declares 536870912 bytes, over "
                       "the limit of 3072 bytes\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zorvkit
