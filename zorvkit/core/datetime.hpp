// The toolkit's date-time value: a calendar date (years 1 to 9999) and a
// time of day to the microsecond, without time zone. Calendar arithmetic is
// delegated to the C++20 <chrono> calendar types. Immutable value;
// re-entrant.
#pragma once

#include <compare>
#include <cstdint>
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

  // This instant plus `days` days. A fractional day is resolved to the
  // microsecond, ties to even. Throws OverflowError when the result leaves
  // years 1 to 9999 ("date value out of range") or `days` is infinite,
  // ValueError when it is NaN.
  DateTime plus_days(double days) const;
  DateTime plus_days(std::int64_t days) const;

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
  explicit DateTime(std::int64_t micros) : micros_(micros) {}
  static DateTime from_micros(std::int64_t micros);

  // Microseconds since 1970-01-01 00:00:00 on the proleptic Gregorian
  // calendar; years 1 to 9999 keep this within +-2.6e17, far from overflow.
  std::int64_t micros_;
};

double seconds_between(const DateTime& later, const DateTime& earlier);

}  // namespace zorvkit::core
