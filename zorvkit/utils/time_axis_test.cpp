#include "zorvkit/utils/time_axis.hpp"

#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::utils {
namespace {

using core::DateTime;
using testing::CaptureStream;

std::string warning(const char* when) {
  return std::string("Warning: Date ") + when + " is out of global bounds. Clamping.\n";
}

TEST(NormalizeTime, DefaultRange) {
  const struct {
    DateTime dt;
    double t;
    std::string printed;
  } cases[] = {
      {DateTime(2024, 1, 1, 10, 30), 0.0, ""},
      {DateTime(2025, 1, 1, 10, 30), 1.0, ""},
      {DateTime(2024, 7, 2, 10, 30), 0.5, ""},  // 183 of 366 days
      {DateTime(2024, 1, 1, 10, 29, 59), 0.0, warning("2024-01-01 10:29:59")},
      {DateTime(2025, 1, 1, 10, 30, 0, 500000), 1.0, warning("2025-01-01 10:30:00.500000")},
  };
  for (const auto& c : cases) {
    CaptureStream out(std::cout);
    EXPECT_EQ(normalize_time(c.dt), c.t) << c.dt.str();
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(NormalizeTime, GivenBounds) {
  CaptureStream out(std::cout);
  // A given start with the end left at its default: a 183-day range.
  EXPECT_EQ(normalize_time(DateTime(2024, 10, 1, 22, 30), DateTime(2024, 7, 2, 10, 30)),
            91.5 / 183.0);
  EXPECT_EQ(normalize_time(DateTime(2024, 1, 1, 10, 30), std::nullopt, DateTime(2024, 1, 3, 10, 30)),
            0.0);
  EXPECT_EQ(out.str(), "");

  // A zero-length range gives 0.0; only a dt off that instant warns.
  const DateTime instant(2024, 3, 1);
  EXPECT_EQ(normalize_time(instant, instant, instant), 0.0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(normalize_time(DateTime(2024, 3, 2), instant, instant), 0.0);
  EXPECT_EQ(out.str(), warning("2024-03-02 00:00:00"));
}

TEST(NormalizeTime, EndBeforeStartWarnsAndClampsTheRatio) {
  const DateTime start(2024, 3, 1);
  const DateTime end(2024, 2, 1);
  CaptureStream out(std::cout);
  EXPECT_EQ(normalize_time(DateTime(2024, 1, 1), start, end), 1.0);
  EXPECT_EQ(normalize_time(DateTime(2024, 4, 1), start, end), 0.0);
  // Between the two bounds the ratio of two negative spans is returned.
  EXPECT_EQ(normalize_time(DateTime(2024, 2, 15), start, end), 15.0 / 29.0);
  EXPECT_EQ(out.str(), warning("2024-01-01 00:00:00") + warning("2024-04-01 00:00:00") +
                           warning("2024-02-15 00:00:00"));
}

TEST(DenormalizeTime, CountsJulianYearsFrom2000) {
  const DateTime start = default_global_start();
  const DateTime end = default_global_end();
  EXPECT_EQ(denormalize_time_to_year_fraction(0.0, start, end), 2000.0);
  EXPECT_NEAR(denormalize_time_to_year_fraction(0.5, start, end), 2000.501027, 1e-6);
  EXPECT_EQ(denormalize_time_to_year_fraction(1.0, start, end), 2000.0 + 366.0 / 365.25);
  // No clamping, and the start's own year does not enter.
  EXPECT_EQ(denormalize_time_to_year_fraction(-1.0, DateTime(1990, 1, 1), DateTime(1990, 1, 1)),
            2000.0);
  EXPECT_EQ(denormalize_time_to_year_fraction(2.0, start, end), 2000.0 + 732.0 / 365.25);
}

TEST(ExtractDateFromFilename, Forms) {
  const struct {
    const char* name;
    std::optional<DateTime> date;
  } cases[] = {
      {"S2_D20240112T081502_B04.tif", DateTime(2024, 1, 12, 8, 15, 2)},
      {"S2_D20240112_B04.tif", DateTime(2024, 1, 12, 10, 30)},
      {"MCD43A4_2019_2019-08-13.tif", DateTime(2019, 8, 13, 10, 30)},
      {"LC08_20200815.tif", DateTime(2020, 8, 15, 10, 30)},
      // The first form that occurs decides; the later ISO date is ignored.
      {"X_D20240112T081502_Y_2023-05-05", DateTime(2024, 1, 12, 8, 15, 2)},
      // Leftmost occurrence of the compact form: the first eight digits.
      {"run_2024011215.tif", DateTime(2024, 1, 12, 10, 30)},
      // The whole text is searched, directories included.
      {"/data/2021-06-30/tile.tif", DateTime(2021, 6, 30, 10, 30)},
      {"tile_h18v04.tif", std::nullopt},
      {"", std::nullopt},
      // Seven digits are no date; a "_D" tag without its closing "_" falls
      // through to the compact form.
      {"frame_1234567.tif", std::nullopt},
      {"S2_D20240112.tif", DateTime(2024, 1, 12, 10, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_date_from_filename(c.name), c.date) << c.name;
  }
}

TEST(ExtractDateFromFilename, InvalidDigitsFailWithoutFallingThrough) {
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      // Expression 4 would find 20230505 later in the name; it is not tried.
      {"X_D20241301_Y_20230505", "month must be in 1..12"},
      {"X_D20240230_Y", "day is out of range for month"},
      {"X_D20240112T240000_Y", "hour must be in 0..23"},
      {"X_D20240112T081560_Y", "second must be in 0..59"},
      {"MCD_0000-01-01.tif", "year 0 is out of range"},
      {"LC08_20231301.tif", "month must be in 1..12"},
  };
  for (const auto& c : cases) {
    try {
      extract_date_from_filename(c.name);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(NormalizeTime, IsoDateTimesWithAndWithoutOffsets) {
  using core::parse_iso_datetime;
  const auto start = parse_iso_datetime("2020-01-01Z");
  const auto end = parse_iso_datetime("2020-01-21T00:00:00Z");
  {
    CaptureStream out(std::cout);
    EXPECT_EQ(normalize_time(parse_iso_datetime("2020-01-11T02:00:00+02:00"), start, end), 0.5);
    EXPECT_EQ(normalize_time(parse_iso_datetime("2019-12-31Z"), start, end), 0.0);
    EXPECT_EQ(out.str(), warning("2019-12-31 00:00:00+00:00"));
  }
  // Naive stamps against naive bounds give what the DateTime form gives.
  EXPECT_EQ(normalize_time(parse_iso_datetime("2024-07-02 10:30:00"),
                           parse_iso_datetime("2024-01-01T10:30:00"),
                           parse_iso_datetime("2025-01-01 10:30")),
            normalize_time(DateTime(2024, 7, 2, 10, 30)));
  EXPECT_THROW(normalize_time(parse_iso_datetime("2020-01-05"), start, end), core::TypeError);
  EXPECT_THROW(normalize_time(start, parse_iso_datetime("2020-01-01"), end), core::TypeError);
}

}  // namespace
}  // namespace zorvkit::utils
