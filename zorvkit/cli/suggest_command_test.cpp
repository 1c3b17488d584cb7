/*
 * Runs `suggest` through run_cli and compares exit status, output and error text with what is
 * expected. One test holds the whole default report to a stored file, one searches reports for
 * lines that options change, and one requires a refused run to give a single error line and no
 * output. The last two walk tables, so a new case is a new row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/cli_run.hpp"
#include "testing/testing.hpp"

namespace zorvkit::cli {
namespace {

using testing::run_cli;

TEST(SuggestCommand, DefaultsPrintTheReferenceReport) {
  const auto r = run_cli({"suggest", "8016", "4008", "365"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            testing::read_file(testing::testdata_dir() / "utils/suggest_8016x4008x365.txt"));
  EXPECT_EQ(r.err, "");
}

TEST(SuggestCommand, OptionsReachTheCalculation) {
  // In the first row 16 * 3.9685^3 is about 1000, the width. The other two have 4097 * 4096 =
  // 16,781,312 pixels, just past 2^24 = 16,777,216, so at ratio 1 the size is 25 unless the cap
  // holds it at 24.
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"suggest", "1000", "500", "10", "--base", "16", "--levels", "4", "--gpu-gb", "48"},
       "{'n_levels': 4, 'base_resolution': 16, 'per_level_scale': 3.9685, 'xy_hash_size': 19, "
       "'t_hash_size': 17, 'xt_hash_size': 17, 'yt_hash_size': 17}\n"},
      // A fractional GPU size is truncated: 39.9 GB keeps the 24 cap, 40 lifts it.
      {{"suggest", "4097", "4096", "1", "--ratio", "1", "--gpu-gb", "39.9"},
       " -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)\n"},
      {{"suggest", "4097", "4096", "1", "--ratio", "1.0", "--gpu-gb", "40"},
       " -> Suggested xy_hash_size: 25 (Capacity: 33,554,432)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

TEST(SuggestCommand, FailuresAndBadUsage) {
  const struct {
    std::vector<std::string> args;
    // 2 when an argument is refused, 1 when the arguments pass and the calculation itself fails:
    // 10^12 fits in 64 bits, 10^12 * 10^12 does not.
    int exit_code;
    const char* err_start;
  } cases[] = {
      // A value out of its range is bad usage, as a malformed one is.
      {{"suggest", "0", "0", "0"}, 2, "error: W must be a positive integer, got 0\n"},
      {{"suggest", "0", "800", "50"}, 2, "error: W must be a positive integer, got 0\n"},
      {{"suggest", "512", "512", "0"}, 2, "error: T must be a positive integer, got 0\n"},
      {{"suggest", "512", "512", "10", "--base", "0", "--levels", "2"}, 2,
       "error: --base must be a positive integer, got 0\n"},
      {{"suggest", "512", "512", "10", "--ratio", "0"}, 2,
       "error: --ratio must be in (0, 1], got 0\n"},
      {{"suggest", "512", "512", "10", "--gpu-gb", "0"}, 2,
       "error: --gpu-gb must be positive, got 0\n"},
      // Sizes whose product leaves the 64-bit range: one line, no report.
      {{"suggest", "1000000000000", "1000000000000", "1000000"}, 1,
       "error: width x height does not fit in a 64-bit integer\n"},
      {{"suggest", "512", "512", "abc"}, 2, "error: T: 'abc' is not a number\n"},
      {{"suggest", "512", "512", "10", "--ratio", "nan"}, 2,
       "error: --ratio: 'nan' is not a number\n"},
      {{"suggest", "512", "512"}, 2, "error: "},
      {{"suggest", "512", "512", "10", "--bogus"}, 2, "error: "},
      {{"suggest", "512", "512", "10", "--base"}, 2, "error: "},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0U) << r.err;
    // The first newline must be the last character. Empty text would also pass, since npos equals
    // 0 - 1 in size_t; the prefix check above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "") << "no partial report";
  }
}

}  // namespace
}  // namespace zorvkit::cli
