// The toolkit's date-time value: a calendar date (years 1 to 9999) and a
// time of day to the microsecond, without time zone. Calendar arithmetic is
// delegated to the C++20 <chrono> calendar types. Immutable value;
// re-entrant.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvkit::core {

class DateTime {
 public:
  // Throws ValueError naming the first field out of range, checked in the
  // order year, month, day, hour, minute, second, microsecond
  // ("month must be in 1..12", "day is out of range for month").
  DateTime(int year, int month, int day, int hour = 0, int minute = 0,
           int second = 0, int microsecond = 0);

  // Parses `text` against `format`, which holds the fixed-width fields %Y
  // (4 digits), %m, %d, %H, %M, %S (2 digits each) and literal characters;
  // the whole text must match. Absent fields take their smallest value
  // (day 1, midnight). Throws ValueError: "time data 'x' does not match
  // format '%Y%m%d'" when the layout differs, or the constructor's range
  // message when the digits do not form a real date and time.
  static DateTime strptime(std::string_view text, std::string_view format);

  // Reads "YYYY-MM-DD", optionally followed by "T" or one blank and
  // "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" with one to six fraction digits
  // (fewer than six are scaled: ".5" is 500000 microseconds). Anything else,
  // a time zone offset included, throws ValueError
  // "Invalid isoformat string: 'x'"; digits that form no real date or time
  // throw the constructor's range message.
  static DateTime fromisoformat(std::string_view text);

  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;

  // The same date with the time of day replaced; throws like the constructor.
  DateTime with_time(int hour, int minute, int second, int microsecond = 0) const;

  // This instant plus `seconds` seconds, resolved to the microsecond, ties
  // to even. Throws like plus_days.
  DateTime plus_seconds(double seconds) const;

  // This instant plus `days` days. A fractional day is resolved to the
  // microsecond, ties to even. Throws OverflowError when the result leaves
  // years 1 to 9999 ("date value out of range") or `days` is infinite,
  // ValueError when it is NaN.
  DateTime plus_days(double days) const;
  DateTime plus_days(std::int64_t days) const;

  // Formats with the fields `strptime` knows (%Y as 4 digits, %m, %d, %H,
  // %M, %S as 2) and literal characters; the fraction of a second is
  // dropped. Throws ValueError like `strptime` for another directive or a
  // trailing '%'.
  std::string strftime(std::string_view format) const;

  // "YYYY-MM-DD HH:MM:SS", followed by ".ffffff" only when the microseconds
  // are not zero.
  std::string str() const;
  // "YYYY-MM-DD".
  std::string date_str() const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  friend bool operator==(const DateTime&, const DateTime&) = default;

  // (later - earlier) in seconds as whole days x 86400 + seconds +
  // microseconds / 1e6, rounded once to a double.
  friend double seconds_between(const DateTime& later, const DateTime& earlier);

 private:
  friend struct IsoDateTime;
  explicit DateTime(std::int64_t micros) : micros_(micros) {}
  // `units` x `micros_per_unit` as whole microseconds, ties to even.
  static std::int64_t micros_of(double units, std::int64_t micros_per_unit);
  static DateTime from_micros(std::int64_t micros);

  // Microseconds since 1970-01-01 00:00:00 on the proleptic Gregorian
  // calendar; years 1 to 9999 keep this within +-2.6e17, far from overflow.
  std::int64_t micros_;
};

double seconds_between(const DateTime& later, const DateTime& earlier);

// A date-time read from the ISO-8601 text of a container's metadata: the
// wall-clock reading and, when the text carries one, its offset from UTC.
// Values with an offset compare and subtract by the instant they denote;
// values without one by their wall-clock reading; mixing the two kinds is a
// TypeError, so a stamp is never silently read in the wrong zone.
// Immutable value; re-entrant.
struct IsoDateTime {
  DateTime wall;
  std::optional<int> utc_offset_minutes{};

  bool has_offset() const noexcept { return utc_offset_minutes.has_value(); }
  // The instant as a UTC reading (the wall reading itself when there is no
  // offset). OverflowError when that leaves years 1 to 9999.
  DateTime utc() const;
  // Seconds since 1970-01-01 00:00:00 UTC; a value without offset is read
  // as UTC (never as the process's local time, so no answer depends on the
  // machine's zone).
  double epoch_seconds() const;
  // DateTime::str(), then "+HH:MM" / "-HH:MM" when there is an offset
  // ("2020-01-01 00:00:00+00:00").
  std::string str() const;
  // str() with "T" between date and time ("2020-01-01T00:00:00+00:00").
  std::string isoformat() const;
};

// The one date parse of the readers. Steps: every "Z" becomes "+00:00";
// when the text holds no "T", its first blank becomes "T"; an offset
// "+HH:MM" or "-HH:MM" may end the text (also after a date alone:
// "2024-05-01Z" is midnight UTC), and what precedes it is read by
// DateTime::fromisoformat (a date alone is midnight). ValueError
// "Invalid isoformat string: '<text>'" for any other text, and the
// DateTime range messages for fields out of range.
IsoDateTime parse_iso_datetime(std::string_view text);

// Ordering and difference in seconds (later - earlier). TypeError
// "can't compare offset-naive and offset-aware datetimes" /
// "can't subtract offset-naive and offset-aware datetimes" when exactly one
// of the two carries an offset.
bool iso_less(const IsoDateTime& a, const IsoDateTime& b);
double seconds_between(const IsoDateTime& later, const IsoDateTime& earlier);

}  // namespace zorvkit::core
