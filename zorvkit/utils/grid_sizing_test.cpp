/*
 * Checks the sizing arithmetic and its printed reports by running suggest_zvc_config and
 * calculate_time_params with std::cout captured, then comparing the text, the returned fields and
 * the exception type. Full reports are compared with golden files or an inline literal, while
 * table-driven cases pin single lines, caps and boundary values. Failure cases also look at the
 * captured text, because the point at which printing stops is part of the contract. Number is
 * covered both directly and through the tables, where a literal's C++ type selects the integer or
 * float kind.
 */
#include "zorvkit/utils/grid_sizing.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::utils {
namespace {

using testing::CaptureStream;

// The expected text is compared byte for byte, so a change of wording or spacing in a report needs
// the stored file changed with it.
std::string golden(const char* name) {
  return testing::read_file(testing::testdata_dir() / "utils" / name);
}

TEST(SuggestZvcConfig, DefaultsMatchTheReferenceReport) {
  CaptureStream out(std::cout);
  // With the default ratio of 0.5 this gives 8016 x 4008 x 0.5 = 16,064,064 pixels, just under
  // 2^24, hence 24, and 8016 x 365 x 0.5 = 1,462,920 space-time entries, between 2^20 and 2^21,
  // hence 21. The scale is (8016 / 256)^(1/7), about 1.6356.
  const SuggestedConfig config = suggest_zvc_config(8016, 4008, 365);
  EXPECT_EQ(out.str(), golden("suggest_8016x4008x365.txt"));
  const core::Json dict = config.to_dict();
  const core::Json expected = {{"n_levels", 8},     {"base_resolution", 256},
                               {"per_level_scale", 1.6356}, {"xy_hash_size", 24},
                               {"t_hash_size", 21}, {"xt_hash_size", 21},
                               {"yt_hash_size", 21}};
  EXPECT_EQ(dict, expected);  // ordered: the key order is compared too
  EXPECT_TRUE(dict["per_level_scale"].is_number_float());
  EXPECT_TRUE(dict["n_levels"].is_number_integer());
}

TEST(SuggestZvcConfig, SteepScaleTruncatedStepsAndFloors) {
  CaptureStream out(std::cout);
  // The scale is 62.5^(1/3), about 3.9685, so the warning for more than 2.0 prints. Steps are
  // truncated, not rounded: 251.98 becomes 251, and a last product just under 1000 becomes 999.
  // Both tables land on their floors: 250,000 pixels call for 18 and are raised to 19, 5,000
  // entries call for 13 and are raised to 17.
  suggest_zvc_config(1000, 500, 10, 16, 4, 0.5, 48);
  EXPECT_EQ(out.str(),
            "\n=== ZVC Configuration Auto-Calculator ===\n"
            "Input: 1000x500 pixels, 10 frames.\n"
            "Goal:  Base=16 -> Target=1000, Levels=4\n"
            "\n[1] Multi-Resolution Hierarchy:\n"
            " -> Calculated Scale: 3.9685\n"
            " -> Resolution Steps: [16, 63, 251, 999]\n"
            "    (!) Warning: Scale > 2.0. MLP interpolation might be hard.\n"
            "\n[2] Spatial Hashmap (XY Plane):\n"
            " -> Estimated Valid Pixels: 250,000\n"
            " -> Ideal Log2 Size: 17.93\n"
            " -> Suggested xy_hash_size: 19 (Capacity: 524,288)\n"
            "\n[3] Temporal Hashmap (XT/YT Planes):\n"
            " -> Estimated Spatio-Temporal Entries: 5,000\n"
            " -> Ideal Log2 Size: 12.29\n"
            " -> Suggested t_hash_size: 17 (Capacity: 131,072)\n"
            "\n=== Final Recommended Config ===\n"
            "{'n_levels': 4, 'base_resolution': 16, 'per_level_scale': 3.9685, "
            "'xy_hash_size': 19, 't_hash_size': 17, 'xt_hash_size': 17, 'yt_hash_size': 17}\n");
}

// The log2 is rounded up, then held between a floor and a cap. 4097 x 4096 is only 4,096 pixels
// above 2^24, yet that moves the exponent to 25, which memory of 23 cuts to 21, memory of 24 or 39
// cuts to 24, and memory of 40 lets through. In the 256 x 2049 x 128 row the YT plane has 262,272
// entries, just above 2^18, so t is 19, although the XT plane alone would need 15.
TEST(SuggestZvcConfig, HashSizeCapsAndFloors) {
  const struct {
    Number width, height, frames;
    double ratio;
    Number gpu_mem_gb;
    int xy, t;
  } cases[] = {
      // Just above 2^24 valid pixels suggests 25; the cap follows GPU memory.
      {4097, 4096, 1, 1.0, 23, 21, 17},
      {4097, 4096, 1, 1.0, 24, 24, 17},
      {4097, 4096, 1, 1.0, 39, 24, 17},
      {4097, 4096, 1, 1.0, 39.9, 24, 17},  // truncated to 39
      {4097, 4096, 1, 1.0, 40, 25, 17},
      {8192, 8192, 1, 1.0, 80, 26, 17},
      // Exactly 2^24 gives its own exponent, not one more.
      {4096, 4096, 1, 1.0, 24, 24, 17},
      // 2^23 spatio-temporal entries are capped at 22.
      {4096, 2048, 2048, 1.0, 24, 23, 22},
      // Exactly 2^18 entries give 18; just above, from the taller YT plane, 19.
      {1024, 512, 256, 1.0, 48, 19, 18},
      {256, 2049, 128, 1.0, 48, 20, 19},
      // An integer ratio is accepted.
      {1024, 512, 256, 1, 48, 19, 18},
  };
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    // Base and levels repeat the defaults, because positional arguments must be filled in to reach
    // the ratio and the memory.
    const SuggestedConfig config =
        suggest_zvc_config(c.width, c.height, c.frames, 256, 8, c.ratio, c.gpu_mem_gb);
    EXPECT_EQ(config.xy_hash_size, c.xy) << out.str();
    EXPECT_EQ(config.t_hash_size, c.t) << out.str();
    EXPECT_EQ(config.xt_hash_size, c.t);
    EXPECT_EQ(config.yt_hash_size, c.t);
  }
}

TEST(SuggestZvcConfig, ExactPowerOfTwoShowsItsExponent) {
  CaptureStream out(std::cout);
  suggest_zvc_config(4096, 4096, 1, 256, 8, 1.0, 24);
  // Rounding up must leave a whole exponent alone: going from 24 to 25 here would double the table
  // for no gain.
  EXPECT_NE(out.str().find(" -> Ideal Log2 Size: 24.00\n"), std::string::npos);
  EXPECT_NE(out.str().find(" -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)\n"),
            std::string::npos);
}

// With two levels the scale is the plain ratio 512 / 256. With one or zero levels there is no step
// to spread the growth over, so the scale is 1.0 although the target is 300. In the last row
// truncation comes before the root: base 256 and 3 levels give (1024 / 256)^(1/2) = 2.
TEST(SuggestZvcConfig, LevelCountsAndScaleBand) {
  const struct {
    Number width, height, base, levels;
    const char* goal;
    const char* scale;
    const char* steps;
    const char* verdict;
    double per_level_scale;
  } cases[] = {
      // Exactly 2.0 is inside the band.
      {512, 512, 256, 2, "Base=256 -> Target=512, Levels=2", "2.0000", "[256, 512]",
       "    (OK) Scale is in the golden range [1.4 - 2.0].", 2.0},
      {256, 300, 256, 1, "Base=256 -> Target=300, Levels=1", "1.0000", "[256]",
       "    (!) Warning: Scale < 1.4. Levels are too dense.", 1.0},
      {256, 300, 256, 0, "Base=256 -> Target=300, Levels=0", "1.0000", "[]",
       "    (!) Warning: Scale < 1.4. Levels are too dense.", 1.0},
      // The taller side is the target; fractional arguments are truncated.
      {300.9, 1024, 256.7, 3.2, "Base=256 -> Target=1024, Levels=3", "2.0000",
       "[256, 512, 1024]", "    (OK) Scale is in the golden range [1.4 - 2.0].", 2.0},
  };
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    const SuggestedConfig config = suggest_zvc_config(c.width, c.height, 10, c.base, c.levels);
    const std::string text = out.str();
    EXPECT_NE(text.find(std::string("Goal:  ") + c.goal + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(" -> Calculated Scale: ") + c.scale + "\n"),
              std::string::npos) << text;
    // Steps and verdict are searched as one string, so the verdict has to follow the steps line
    // directly.
    EXPECT_NE(text.find(std::string(" -> Resolution Steps: ") + c.steps + "\n" + c.verdict + "\n"),
              std::string::npos) << text;
    // Exact comparison of doubles works because the expected 1.0 and 2.0 have exact binary forms
    // and the field is rounded to 4 decimals.
    EXPECT_EQ(config.per_level_scale, c.per_level_scale);
  }
  CaptureStream out(std::cout);
  suggest_zvc_config(256, 300, 10, 256, 1);
  // A whole scale keeps its decimal point in the printed dictionary: 1.0, not 1.
  EXPECT_NE(out.str().find("'per_level_scale': 1.0, "), std::string::npos);
}

// Each failure leaves exactly the report lines printed before it.
TEST(SuggestZvcConfig, ArithmeticErrorsAfterThePartialReport) {
  {
    CaptureStream out(std::cout);
    // The ratio target / base cannot be formed with base 0, so the error comes after the goal line
    // and before the hierarchy section.
    EXPECT_THROW(suggest_zvc_config(512, 512, 10, 0, 2), core::ZeroDivisionError);
    EXPECT_EQ(out.str(),
              "\n=== ZVC Configuration Auto-Calculator ===\n"
              "Input: 512x512 pixels, 10 frames.\n"
              "Goal:  Base=0 -> Target=512, Levels=2\n");
  }
  // Height 512 over base 256 with 2 levels gives a scale of 2.0 in each row, so the hierarchy
  // section prints in full and the failure comes from the entry counts. A zero, negative or NaN
  // pixel estimate stops the report there. The row with 0 frames gets further: its 131,072 pixels
  // have log2 17, raised to 19, and it stops at the space-time entries.
  const struct {
    Number width, height, frames;
    double ratio;
    const char* last_line;
  } cases[] = {
      {0, 512, 10, 0.5, "    (OK) Scale is in the golden range [1.4 - 2.0].\n"},
      {512, 512, 10, 0.0, "    (OK) Scale is in the golden range [1.4 - 2.0].\n"},
      {512, 512, 10, -0.5, "    (OK) Scale is in the golden range [1.4 - 2.0].\n"},
      {512, 512, 10, std::nan(""), "    (OK) Scale is in the golden range [1.4 - 2.0].\n"},
      {512, 512, 0, 0.5, " -> Suggested xy_hash_size: 19 (Capacity: 524,288)\n"},
  };
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    EXPECT_THROW(suggest_zvc_config(c.width, c.height, c.frames, 256, 2, c.ratio),
                 core::ValueError);
    const std::string text = out.str();
    // This check is fatal because, with a shorter text, the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GE(text.size(), std::string(c.last_line).size());
    EXPECT_EQ(text.substr(text.size() - std::string(c.last_line).size()), c.last_line) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos);
  }
}

TEST(SuggestZvcConfig, UnusableArgumentsFailBeforePrinting) {
  // One capture serves the whole test, so a single stray character fails the empty checks that
  // follow it as well.
  CaptureStream out(std::cout);
  EXPECT_THROW(suggest_zvc_config(512, 512, 10, 256, 8, 0.5, std::nan("")), core::ValueError);
  EXPECT_THROW(suggest_zvc_config(1e300, 512, 10), core::OverflowError);
  EXPECT_EQ(out.str(), "");
  // Sizes that convert but whose products, steps or entry counts leave the
  // 64-bit range: refused before the first line, not after half a report.
  const struct {
    Number width, height, frames;
    double ratio;
    const char* message;
  } too_large[] = {
      {1e12, 1e12, 1e6, 0.5, "width x height does not fit in a 64-bit integer"},
      {1 << 20, 1, std::int64_t{1} << 44, 0.5,
       "width x num_timestamps does not fit in a 64-bit integer"},
      {std::numeric_limits<std::int64_t>::max(), 1, 1, 0.5,
       "resolution step does not fit in a 64-bit integer"},
      {1 << 20, 1 << 20, 1, 1e300, "estimated valid pixels is too large"},
  };
  // Each row passes only the limit it names. 1e12 x 1e12 is 1e24, while width x frames is 1e18 and
  // still fits. 2^20 x 2^44 is 2^64, with only 2^20 pixels. The int64 maximum, 2^63 - 1, becomes
  // 2^63 as a double, so the last step is one past the range although the products fit. 2^40 x
  // 1e300 exceeds the largest finite double, about 1.8e308.
  for (const auto& c : too_large) {
    // EXPECT_THROW cannot compare the message, hence the try block; ADD_FAILURE covers the case
    // where nothing is thrown.
    try {
      suggest_zvc_config(c.width, c.height, c.frames, 256, 2, c.ratio);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const core::OverflowError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(out.str(), "") << c.message;
  }
  try {
    suggest_zvc_config(512, std::numeric_limits<double>::infinity(), 10);
    ADD_FAILURE() << "no error for an infinite height";
  } catch (const core::OverflowError& e) {
    EXPECT_NE(std::string(e.what()).find("height"), std::string::npos) << e.what();
  }
}

TEST(Number, ParseKeepsTheKind) {
  const struct {
    const char* text;
    bool is_integer;
    double value;
  } cases[] = {
      {"8016", true, 8016}, {"-12", true, -12}, {"+7", true, 7},  {"0.5", false, 0.5},
      {"39.9", false, 39.9}, {"1e3", false, 1000}, {"5.", false, 5}, {".25", false, 0.25},
  };
  for (const auto& c : cases) {
    const Number n = Number::parse(c.text);
    EXPECT_EQ(n.is_integer(), c.is_integer) << c.text;
    EXPECT_EQ(n.to_double(), c.value) << c.text;
  }
  // Integer text that is too long must not fall back to a float, so the row of nines is refused
  // rather than rounded. "1e999" is refused because it has no finite double.
  for (const char* bad : {"", "abc", "1x", "nan", "inf", "-", "+-1", "1,5", " 1",
                          "99999999999999999999", "1e999"}) {
    EXPECT_THROW(Number::parse(bad), core::ValueError) << bad;
  }
  EXPECT_EQ(Number(5).str(), "5");
  EXPECT_EQ(Number(5.0).str(), "5.0");
  // Truncation goes toward zero; a floor would give -3.
  EXPECT_EQ(Number(-2.9).to_int("x"), -2);
}

TEST(CalculateTimeParams, WorkedExample) {
  CaptureStream out(std::cout);
  print_grid_sizing_example();
  // Compared before the next call, which prints a second block into the same capture.
  EXPECT_EQ(out.str(), golden("grid_sizing_example.txt"));
  // 16 x 1.41^10 is about 496.9, truncated to 496 cells; at 10 days each the span is 4960 days,
  // which is also the divisor of the epsilon.
  const TimeParams params = calculate_time_params("2010-02-01", 16, 11, 1.41, 10.0, 1.0);
  EXPECT_EQ(params.end_date, "2023-09-01");
  EXPECT_EQ(params.smooth_eps, 1.0 / 4960.0);
}

// The grid is base x scale^(levels - 1): 16 x 2^2 = 64 cells, and 64 x 5 = 320 days after 1
// January of a leap year is 16 November. With 0 levels the exponent is -1, so 16 / 2 = 8 cells.
// The first two rows differ only in 5 against 5.0, which changes the resolution line but neither
// the span nor the date.
TEST(CalculateTimeParams, ArgumentKindsShapeTheBlock) {
  const struct {
    Number base, levels, scale, days, interval;
    const char* lines;  // lines 2 to 4 and 6 to 8
    const char* end_date;
  } cases[] = {
      // Integer days per cell: an integer span, still one decimal on line 4.
      {16, 3, 2, 5, 1.0,
       "Grid Max Cells:      64\nResolution:          5 days/cell\n"
       "Total Span:          320.0 days\n",
       "2024-11-16"},
      // Default float kinds.
      {16, 3, 2, 5.0, 1.0,
       "Grid Max Cells:      64\nResolution:          5.0 days/cell\n"
       "Total Span:          320.0 days\n",
       "2024-11-16"},
      // Zero days: the span is empty, the end is the start, the fallback eps.
      {16, 3, 2, 0.0, 1.0,
       "Grid Max Cells:      64\nResolution:          0.0 days/cell\n"
       "Total Span:          0.0 days\n",
       "2024-01-01"},
      // A fractional span ends on the calendar day of its instant.
      {1, 1, 2, 0.75, 2,
       "Grid Max Cells:      1\nResolution:          0.75 days/cell\n"
       "Total Span:          0.8 days\n",
       "2024-01-01"},
      // Integers with a negative exponent go through floating point.
      {16, 0, 2, 1, 1.0,
       "Grid Max Cells:      8\nResolution:          1 days/cell\n"
       "Total Span:          8.0 days\n",
       "2024-01-09"},
  };
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    const TimeParams params =
        calculate_time_params("2024-01-01", c.base, c.levels, c.scale, c.days, c.interval);
    const std::string text = out.str();
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Global End:          ") + c.end_date + "\n"),
              std::string::npos) << text;
    EXPECT_EQ(params.end_date, c.end_date);
  }
  CaptureStream out(std::cout);
  // An empty span cannot be a divisor, so the epsilon is the fixed 0.001.
  EXPECT_EQ(calculate_time_params("2024-01-01", 16, 3, 2, 0.0).smooth_eps, 0.001);
  EXPECT_NE(out.str().find("Calculated Eps:      0.00100000 (Normalized)\n"), std::string::npos);
  // The interval is longer than the span, and 2 / 0.75 is reported as it is, not limited to 1.
  // Given as an integer, the interval prints as 2, not 2.0.
  calculate_time_params("2024-01-01", 1, 1, 2, 0.75, 2);
  EXPECT_NE(out.str().find("Smooth Interval:     2 days (Physical)\n"
                           "Calculated Eps:      2.66666667 (Normalized)\n"),
            std::string::npos) << out.str();
}

// Base 16, 11 levels and scale 1.41 give 496 cells, so the overflow rows move 4960 days past
// 9999-01-01, 496 days back from year 1, or 496 x 2^60 days. The date rows cover a wrong
// separator, missing zero padding and a day February does not have.
TEST(CalculateTimeParams, FailuresPrintNothing) {
  const struct {
    const char* start;
    Number days;
    bool overflow;
  } cases[] = {
      {"2010/02/01", 10.0, false},
      {"2010-2-1", 10.0, false},
      {"2010-02-30", 10.0, false},
      {"9999-01-01", 10.0, true},    // ends past 9999
      {"0001-06-01", -1.0, true},    // ends before year 1
      {"2010-02-01", 1e300, true},
      {"2010-02-01", std::int64_t{1} << 60, true},  // integer span beyond int64
  };
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    if (c.overflow) {
      EXPECT_THROW(calculate_time_params(c.start, 16, 11, 1.41, c.days), core::OverflowError)
          << c.start;
    } else {
      EXPECT_THROW(calculate_time_params(c.start, 16, 11, 1.41, c.days), core::ValueError)
          << c.start;
    }
    EXPECT_EQ(out.str(), "") << c.start;
  }
  CaptureStream out(std::cout);
  // 16 x 10^99 is beyond int64, -2 to the power 0.5 is not real, and 0 to the power -1 divides by
  // zero.
  EXPECT_THROW(calculate_time_params("2010-02-01", 16, 100, 10), core::OverflowError);
  EXPECT_THROW(calculate_time_params("2010-02-01", 16, 1.5, -2.0), core::ValueError);
  EXPECT_THROW(calculate_time_params("2010-02-01", 16, 0, 0), core::ZeroDivisionError);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zorvkit::utils
