/*
 * Checks that `zorvkit grid-sizing` prints exactly the stored example text with nothing on the
 * error stream, and that `--help` succeeds while a stray argument ends with the bad-usage status
 * 2.
 */
#include <gtest/gtest.h>

#include "testing/cli_run.hpp"
#include "testing/testing.hpp"

namespace zorvkit::cli {
namespace {

using testing::run_cli;

TEST(GridSizingCommand, PrintsTheWorkedExample) {
  const auto r = run_cli({"grid-sizing"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, testing::read_file(testing::testdata_dir() / "utils/grid_sizing_example.txt"));
  EXPECT_EQ(r.err, "");
}

TEST(GridSizingCommand, HelpAndUsage) {
  const auto help = run_cli({"grid-sizing", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: zorvkit grid-sizing"), std::string::npos) << help.out;
  EXPECT_EQ(run_cli({"grid-sizing", "extra"}).exit_code, 2);
}

}  // namespace
}  // namespace zorvkit::cli
