/*
 * Checks the date-time values at their edges: field ranges, both text parsers, formatting,
 * rounding of fractional days and seconds, and the ends of the calendar. The error tests mostly
 * compare the full message, because the wording is part of what callers see. The later tests cover
 * the layer with UTC offsets, from parsing to comparison by instant and the refusal to mix values
 * with and without an offset.
 */
#include "zorvkit/core/datetime.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

TEST(DateTime, FieldsAndTextForm) {
  // A leap day with single-digit fields and 500 microseconds, so one value tests both the calendar
  // and the zero padding in the text form.
  const DateTime dt(2024, 2, 29, 8, 5, 2, 500);
  EXPECT_EQ(dt.year(), 2024);
  EXPECT_EQ(dt.month(), 2);
  EXPECT_EQ(dt.day(), 29);
  EXPECT_EQ(dt.hour(), 8);
  EXPECT_EQ(dt.minute(), 5);
  EXPECT_EQ(dt.second(), 2);
  EXPECT_EQ(dt.microsecond(), 500);
  EXPECT_EQ(dt.str(), "2024-02-29 08:05:02.000500");
  EXPECT_EQ(DateTime(2024, 1, 1, 10, 29, 59).str(), "2024-01-01 10:29:59");
  EXPECT_EQ(DateTime(1, 1, 1).str(), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTime(9999, 12, 31, 23, 59, 59, 999999).date_str(), "9999-12-31");
  // Before the 1970 epoch the fields must not go negative.
  EXPECT_EQ(DateTime(1969, 12, 31, 23, 59, 59, 1).str(), "1969-12-31 23:59:59.000001");
}

TEST(DateTime, RangeErrors) {
  // Each row breaks a single field, so the expected message cannot come from another check. The
  // February and April rows need the real month length, not just the 1..31 bound.
  const struct {
    int y, mo, d, h, mi, s, us;
    const char* message;
  } cases[] = {
      {0, 1, 1, 0, 0, 0, 0, "year 0 is out of range"},
      {10000, 1, 1, 0, 0, 0, 0, "year 10000 is out of range"},
      {2024, 13, 1, 0, 0, 0, 0, "month must be in 1..12"},
      {2023, 2, 29, 0, 0, 0, 0, "day is out of range for month"},
      {2024, 4, 31, 0, 0, 0, 0, "day is out of range for month"},
      {2024, 1, 300, 0, 0, 0, 0, "day is out of range for month"},
      {2024, 1, 0, 0, 0, 0, 0, "day is out of range for month"},
      {2024, 1, 1, 24, 0, 0, 0, "hour must be in 0..23"},
      {2024, 1, 1, 0, 60, 0, 0, "minute must be in 0..59"},
      {2024, 1, 1, 0, 0, 60, 0, "second must be in 0..59"},
      {2024, 1, 1, 0, 0, 0, 1000000, "microsecond must be in 0..999999"},
  };
  for (const auto& c : cases) {
    try {
      DateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us);
      // Reached only when the constructor did not throw; the failure is recorded and the loop goes
      // on to the next row.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DateTime, Strptime) {
  EXPECT_EQ(DateTime::strptime("20240112081502", "%Y%m%d%H%M%S"),
            DateTime(2024, 1, 12, 8, 15, 2));
  EXPECT_EQ(DateTime::strptime("2019-08-13", "%Y-%m-%d"), DateTime(2019, 8, 13));
  // Each text breaks the layout differently: a one-digit month, a leftover character, a wrong
  // separator, nothing at all, and a non-digit inside the day.
  for (const char* text : {"2019-8-13", "2019-08-130", "2019/08/13", "", "2019-08-1x"}) {
    try {
      DateTime::strptime(text, "%Y-%m-%d");
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "time data '" + std::string(text) + "' does not match format '%Y-%m-%d'");
    }
  }
  // The layout matches here, so the errors come from the constructor (February 30, then year 0);
  // "%j" fails as an unknown directive.
  EXPECT_THROW(DateTime::strptime("20240230", "%Y%m%d"), ValueError);
  EXPECT_THROW(DateTime::strptime("00000101", "%Y%m%d"), ValueError);
  EXPECT_THROW(DateTime::strptime("2024", "%j"), ValueError);
}

TEST(DateTime, StrftimeDropsTheFraction) {
  const DateTime dt(2021, 3, 4, 5, 6, 7, 890);
  EXPECT_EQ(dt.strftime("%Y-%m-%d %H:%M:%S"), "2021-03-04 05:06:07");
  // 'T' and 'Z' are plain literals that are copied through, and year 987 is padded to four digits
  // so that strptime could read it back.
  EXPECT_EQ(DateTime(987, 12, 31).strftime("%Y%m%dT%H%M%SZ"), "09871231T000000Z");
  // What strftime writes, strptime reads back.
  EXPECT_EQ(DateTime::strptime(dt.strftime("%Y%m%d%H%M%S"), "%Y%m%d%H%M%S"),
            dt.with_time(5, 6, 7));
  EXPECT_THROW(dt.strftime("%j"), ValueError);
  // A '%' with nothing after it is an error even though the directive before it was valid.
  EXPECT_THROW(dt.strftime("%Y%"), ValueError);
}

TEST(DateTime, PlusDaysResolvesToTheMicrosecond) {
  const DateTime start(2010, 2, 1);
  // The explicit std::int64_t selects the integer overload; a plain int converts equally well to
  // double and to int64, so the call would be ambiguous.
  EXPECT_EQ(start.plus_days(std::int64_t{4960}), DateTime(2023, 9, 1));
  EXPECT_EQ(start.plus_days(4960.5), DateTime(2023, 9, 1, 12));
  // One day and a quarter back is 30 hours, from midnight on February 1 to 18:00 on January 30.
  EXPECT_EQ(start.plus_days(-1.25), DateTime(2010, 1, 30, 18));
  // 1e-11 days is 0.864 microseconds: rounds up to one.
  EXPECT_EQ(start.plus_days(1e-11), DateTime(2010, 2, 1, 0, 0, 0, 1));
  // Half a microsecond is a tie and rounds to the even total.
  const double half_micro = 0.5 / 86'400e6;
  EXPECT_EQ(start.plus_days(half_micro), start);
  // One and a half microseconds leaves an odd whole part of 1, so the tie goes up to 2, whereas
  // the half above stayed at the even 0.
  EXPECT_EQ(start.plus_days(3 * half_micro), DateTime(2010, 2, 1, 0, 0, 0, 2));
}

TEST(DateTime, PlusSecondsResolvesToTheMicrosecondTiesToEven) {
  const DateTime start(2020, 1, 1);
  EXPECT_EQ(start.plus_seconds(21600.0), DateTime(2020, 1, 1, 6));
  // A negative fraction has to borrow across the year boundary: 250000 microseconds before
  // midnight.
  EXPECT_EQ(start.plus_seconds(-0.25), DateTime(2019, 12, 31, 23, 59, 59, 750000));
  // The pair shows ties going both ways: 2.5 drops to 2 and 3.5 rises to 4. Rounding halves away
  // from zero would turn the first into 3.
  EXPECT_EQ(start.plus_seconds(2.5e-6), DateTime(2020, 1, 1, 0, 0, 0, 2));
  EXPECT_EQ(start.plus_seconds(3.5e-6), DateTime(2020, 1, 1, 0, 0, 0, 4));
  EXPECT_EQ(start.plus_seconds(0.6e-6), DateTime(2020, 1, 1, 0, 0, 0, 1));
  EXPECT_THROW(start.plus_seconds(1e300), OverflowError);
  EXPECT_THROW(start.plus_seconds(std::nan("")), ValueError);
}

TEST(DateTime, PlusDaysOutOfRange) {
  EXPECT_THROW(DateTime(9999, 12, 31).plus_days(std::int64_t{1}), OverflowError);
  EXPECT_THROW(DateTime(1, 1, 1).plus_days(-0.5), OverflowError);
  // A count of 2^62 days would overflow int64 when multiplied into microseconds, so it has to be
  // refused before the multiplication.
  EXPECT_THROW(DateTime(2000, 1, 1).plus_days(std::int64_t{1} << 62), OverflowError);
  EXPECT_THROW(DateTime(2000, 1, 1).plus_days(1e300), OverflowError);
  EXPECT_THROW(DateTime(2000, 1, 1).plus_days(std::numeric_limits<double>::infinity()),
               OverflowError);
  EXPECT_THROW(DateTime(2000, 1, 1).plus_days(std::nan("")), ValueError);
  // The result lands exactly on the last representable microsecond, which shows that the upper
  // limit is inclusive.
  EXPECT_EQ(DateTime(9999, 12, 30, 23, 59, 59, 999999).plus_days(1.0).str(),
            "9999-12-31 23:59:59.999999");
}

TEST(DateTime, SecondsBetweenAndOrder) {
  const DateTime a(2024, 1, 1, 10, 30);
  const DateTime b(2025, 1, 1, 10, 30);
  // The span contains 2024-02-29, hence 366 days and not 365.
  EXPECT_EQ(seconds_between(b, a), 366.0 * 86400.0);
  EXPECT_EQ(seconds_between(a, b), -366.0 * 86400.0);
  EXPECT_EQ(seconds_between(DateTime(2024, 1, 1, 10, 30, 0, 500000), a), 0.5);
  // The full calendar span is about 3.2e17 microseconds, beyond 2^53, so this takes the long
  // double path of seconds_between.
  EXPECT_EQ(seconds_between(DateTime(9999, 12, 31), DateTime(1, 1, 1)), 3652058.0 * 86400.0);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, DateTime(2024, 1, 1, 10, 30, 0, 0));
}

TEST(DateTime, FromIsoformatAcceptsDateAndClockForms) {
  EXPECT_EQ(DateTime::fromisoformat("2024-01-12"), DateTime(2024, 1, 12));
  EXPECT_EQ(DateTime::fromisoformat("2024-01-12T10:30"), DateTime(2024, 1, 12, 10, 30));
  EXPECT_EQ(DateTime::fromisoformat("2024-01-12 10:30:05"), DateTime(2024, 1, 12, 10, 30, 5));
  EXPECT_EQ(DateTime::fromisoformat("2024-01-12T10:30:05.5"),
            DateTime(2024, 1, 12, 10, 30, 5, 500000));
  EXPECT_EQ(DateTime::fromisoformat("2024-01-12T10:30:05.000123"),
            DateTime(2024, 1, 12, 10, 30, 5, 123));
  // An hour without minutes, seven fraction digits and a bare dot are refused, and so is any zone
  // suffix: offsets are handled by parse_iso_datetime before this parser sees the text.
  for (const char* bad : {"2024-1-12", "2024-01-12T10", "2024-01-12X10:30", "2024-01-12T10:30:05Z",
                          "2024-01-12T10:30:05+01:00", "2024-01-12T10:30:05.", "2024-01-12T10:30:05.1234567",
                          "20240112", ""}) {
    SCOPED_TRACE(bad);
    try {
      DateTime::fromisoformat(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid isoformat string: '" + std::string(bad) + "'");
    }
  }
  EXPECT_THROW(DateTime::fromisoformat("2023-02-29"), ValueError);
  // The shape is valid, so the hour range check rejects it; 24:00 is not taken as midnight of the
  // next day.
  EXPECT_THROW(DateTime::fromisoformat("2023-02-28T24:00"), ValueError);
}

TEST(IsoDateTime, ParsesTheFormsTheWritersProduce) {
  // The optional offset separates 0, a stamp known to be UTC, from nullopt, a stamp with no zone.
  // Comparing wall as text shows that parsing does not shift the clock reading by the offset.
  const struct {
    const char* text;
    const char* wall;
    std::optional<int> offset;
  } cases[] = {
      {"2024-05-01T10:30:00Z", "2024-05-01 10:30:00", 0},
      {"2024-05-01T10:30:00+00:00", "2024-05-01 10:30:00", 0},
      {"2024-05-01 10:30:00", "2024-05-01 10:30:00", std::nullopt},
      {"2024-05-01 10:30:00Z", "2024-05-01 10:30:00", 0},
      {"2024-05-01", "2024-05-01 00:00:00", std::nullopt},
      {"2024-05-01Z", "2024-05-01 00:00:00", 0},
      {"2024-05-01T10:30", "2024-05-01 10:30:00", std::nullopt},
      {"2024-05-01T10:30:00.5Z", "2024-05-01 10:30:00.500000", 0},
      {"2024-05-01T10:30:00.123456-05:30", "2024-05-01 10:30:00.123456", -330},
      {"2024-05-01T10:30:00+02:00", "2024-05-01 10:30:00", 120},
  };
  for (const auto& c : cases) {
    const IsoDateTime parsed = parse_iso_datetime(c.text);
    EXPECT_EQ(parsed.wall.str(), c.wall) << c.text;
    EXPECT_EQ(parsed.utc_offset_minutes, c.offset) << c.text;
  }
  EXPECT_EQ(parse_iso_datetime("2020-03-01T00:00:00Z").str(), "2020-03-01 00:00:00+00:00");
  // 01:00 minus 5 h 30 min falls on the previous day, which in 2020 is February 29.
  EXPECT_EQ(parse_iso_datetime("2020-03-01T01:00:00+05:30").utc().str(), "2020-02-29 19:30:00");
  // One day is 86400 s, and an offset of +01:00 puts the instant 3600 s earlier, giving 82800.
  EXPECT_EQ(parse_iso_datetime("1970-01-02T00:00:00+01:00").epoch_seconds(), 82800.0);
  EXPECT_EQ(parse_iso_datetime("1970-01-02").epoch_seconds(), 86400.0);

  // Among these, "+0200" lacks its colon and "+24:00" reaches a full day, one minute over the
  // largest offset accepted.
  for (const char* bad : {"", "2024", "2024-5-01", "2024-05-01T", "2024-05-01T10:3",
                          "2024-05-01T10:30:00.", "2024-05-01T10:30:00 UTCZ",
                          "2024-05-01T10:30+0200", "2024-05-01+24:00", "01/05/2024"}) {
    EXPECT_THROW(parse_iso_datetime(bad), ValueError) << bad;
  }
  try {
    parse_iso_datetime("2024-05-01 10:30:00 UTCZ");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // The message quotes what is left once 'Z' has become "+00:00" and that offset has been cut
    // off. The blank survives because the 'T' in "UTC" already counts as the separator.
    EXPECT_STREQ(e.what(), "Invalid isoformat string: '2024-05-01 10:30:00 UTC'");
  }
  EXPECT_THROW(parse_iso_datetime("2024-02-30"), ValueError);
}

TEST(IsoDateTime, OffsetsCompareByInstantAndNeverMixWithNaiveValues) {
  const IsoDateTime utc = parse_iso_datetime("2020-01-01T12:00:00Z");
  const IsoDateTime east = parse_iso_datetime("2020-01-01T13:00:00+02:00");
  // 13:00+02:00 is 11:00 UTC, one hour before 12:00Z, although its wall reading is later.
  EXPECT_EQ(seconds_between(utc, east), 3600.0);
  EXPECT_TRUE(iso_less(east, utc));
  const IsoDateTime naive = parse_iso_datetime("2020-01-01 12:00:00");
  EXPECT_EQ(seconds_between(naive, parse_iso_datetime("2020-01-01")), 43200.0);
  // The mix is refused with the naive value on either side: second here, first in the comparison
  // below.
  EXPECT_THROW(seconds_between(utc, naive), TypeError);
  EXPECT_THROW(iso_less(naive, utc), TypeError);
}

}  // namespace
}  // namespace zorvkit::core
