// `zorvkit compress -c` refusing a residual threshold no stored step can
// hold, before anything is trained (the table of magnitudes the runs hold is
// in compress_command_slow_test.cpp).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/magnitude_cubes.hpp"
#include "testing/testing.hpp"

namespace zorvkit::cli {
namespace {

namespace fs = std::filesystem;

TEST(CompressCommand, ThresholdBelowTheFinestResidualStepIsRefusedBeforeTraining) {
  testing::ScopedEnv cap("ZORVKIT_NATIVE_WORKLOAD_CAP", "on");
  testing::TempDir dir;
  const fs::path folder = dir / "tiny";
  testing::write_magnitude_folder(folder, 1e-30, "Float32");
  const testing::MagnitudeRun row =
      testing::compress_magnitude_folder(testing::magnitude_config(dir.path()), folder, true, 1e-39);
  EXPECT_EQ(row.run.exit_code, 1);
  const std::string error =
      "error: band B1 breaks the residual threshold 1e-39: the residual track stores a value in "
      "steps no finer than 1.17549e-38 (the smallest normal float32), half of which may remain; " +
      (folder / "cube.zorv").string() + " was not written\n";
  EXPECT_TRUE(row.run.err.ends_with(error)) << row.run.err;
  EXPECT_EQ(row.run.err.find("error:"), row.run.err.rfind("error:"));
  EXPECT_EQ(row.run.out.find("Native Training Start"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "cube.zorv"));
}

}  // namespace
}  // namespace zorvkit::cli
