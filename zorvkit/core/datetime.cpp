/*
 * Stores a date-time as one signed count of microseconds and converts between that count, calendar
 * fields and text. Input given as fields or text passes through to_micros, which checks every
 * field before any chrono arithmetic; a new value computed from a count passes through
 * from_micros, which checks the calendar range. Both routes keep a DateTime within years 1 to
 * 9999. Getters and formatters go the other way, through fields_of. On top of this,
 * parse_iso_datetime splits a UTC offset from the text and leaves the rest to
 * DateTime::fromisoformat, and IsoDateTime comparison and difference reduce both sides to UTC
 * first.
 */
#include "zorvkit/core/datetime.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Requires a real calendar date: to_micros validates year, month and day before it calls this, and
// the constants below pass fixed valid dates.
constexpr std::int64_t days_since_epoch(int year, int month, int day) {
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  return chr::sys_days{ymd}.time_since_epoch().count();
}

// The representable range: 0001-01-01 00:00:00 to 9999-12-31 23:59:59.999999.
constexpr std::int64_t kMinMicros = days_since_epoch(1, 1, 1) * kMicrosPerDay;
// The last valid microsecond is one less than midnight of the day after 9999-12-31, so both limits
// are inclusive.
constexpr std::int64_t kMaxMicros = (days_since_epoch(9999, 12, 31) + 1) * kMicrosPerDay - 1;

struct Fields {
  chr::year_month_day ymd;
  chr::hh_mm_ss<chr::microseconds> tod;
};

// Splits a count into date and time of day. Rounding down to the day, not toward zero, keeps the
// time of day non-negative before 1970: -1 microsecond becomes day -1 (1969-12-31) plus
// 23:59:59.999999.
Fields fields_of(std::int64_t micros) {
  const chr::sys_time<chr::microseconds> tp{chr::microseconds{micros}};
  const auto day = chr::floor<chr::days>(tp);
  return {chr::year_month_day{day}, chr::hh_mm_ss<chr::microseconds>{tp - day}};
}

// The check order decides which message a caller gets when several fields are wrong. The year and
// month tests also have to precede the chrono conversions, because the day test builds a
// year_month_day from them to learn the month's length and leap years.
std::int64_t to_micros(int year, int month, int day, int hour, int minute, int second,
                       int microsecond) {
  if (year < 1 || year > 9999) {
    throw ValueError("year " + format_int(year) + " is out of range");
  }
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  // chrono::day holds only 0..255, so the plain bounds come first.
  if (day < 1 || day > 31 ||
      !chr::year_month_day{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                           chr::day{static_cast<unsigned>(day)}}
           .ok()) {
    throw ValueError("day is out of range for month");
  }
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999'999) {
    throw ValueError("microsecond must be in 0..999999");
  }
  // Hours, minutes and seconds fold into seconds in 64-bit arithmetic, since the microsecond
  // product does not fit in an int: 23:59:59 is 86399 s, or 86399000000 microseconds.
  return days_since_epoch(year, month, day) * kMicrosPerDay +
         ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond +
         microsecond;
}

// Reads `width` ASCII digits at text[pos]; nullopt when they are not all there.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Text that is too short yields nullopt instead of a read past the end, so callers can ask for a
  // field before they have checked the length.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // No overflow is possible at the widths used here: callers ask for at most six digits, so the
    // value stays at or below 999999.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second,
                   int microsecond)
    : micros_(to_micros(year, month, day, hour, minute, second, microsecond)) {}

// The private constructor takes its count unchecked, so computed counts come through here to keep
// the year range.
DateTime DateTime::from_micros(std::int64_t micros) {
  if (micros < kMinMicros || micros > kMaxMicros) {
    throw OverflowError("date value out of range");
  }
  return DateTime(micros);
}

DateTime DateTime::fromisoformat(std::string_view text) {
  const auto invalid = [&]() -> DateTime {
    throw ValueError("Invalid isoformat string: " + quote(text));
  };
  const auto year = read_digits(text, 0, 4);
  const auto month = read_digits(text, 5, 2);
  const auto day = read_digits(text, 8, 2);
  // The length test comes first so that the indexing of text[4] and text[7] is reached only when
  // those characters exist.
  if (text.size() < 10 || !year || !month || !day || text[4] != '-' || text[7] != '-') {
    return invalid();
  }
  if (text.size() == 10) return DateTime(*year, *month, *day);
  if (text[10] != 'T' && text[10] != ' ') return invalid();
  const auto hour = read_digits(text, 11, 2);
  const auto minute = read_digits(text, 14, 2);
  if (!hour || !minute || text.size() < 16 || text[13] != ':') return invalid();
  int second = 0, micro = 0;
  // Length selects the form: 16 characters end after the minutes, 19 after the seconds, and more
  // than 19 needs a fraction. Lengths 17 and 18 fail because two second digits cannot be read at
  // index 17.
  if (text.size() > 16) {
    const auto sec = read_digits(text, 17, 2);
    if (text[16] != ':' || !sec) return invalid();
    second = *sec;
    if (text.size() > 19) {
      // The dot sits at index 19, so everything from index 20 must be fraction digits. A bare
      // trailing dot gives 0 digits and is refused; an offset such as "+01:00" fails on the dot
      // test.
      const std::size_t digits = text.size() - 20;
      if (text[19] != '.' || digits < 1 || digits > 6) return invalid();
      const auto frac = read_digits(text, 20, digits);
      if (!frac) return invalid();
      micro = *frac;
      // Scales to microseconds by one factor of ten per absent digit: ".5" reads as 5 and is
      // multiplied five times to 500000, while ".000123" has all six digits and stays 123.
      for (std::size_t i = digits; i < 6; ++i) micro *= 10;
    }
  }
  return DateTime(*year, *month, *day, *hour, *minute, second, micro);
}

// Walks format and text together: f moves over the format, pos over the text. Errors surface in
// format order, so a text mismatch ahead of an unknown directive is reported first. A directive
// given twice keeps its last value, and "%%" is refused as a bad directive, not read as a literal
// percent sign.
DateTime DateTime::strptime(std::string_view text, std::string_view format) {
  const auto mismatch = [&] {
    return ValueError("time data " + quote(text) + " does not match format " + quote(format));
  };
  int fields[6] = {1900, 1, 1, 0, 0, 0};  // year, month, day, hour, minute, second
  std::size_t pos = 0;
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (format[f] != '%') {
      if (pos >= text.size() || text[pos] != format[f]) throw mismatch();
      ++pos;
      continue;
    }
    if (++f == format.size()) throw ValueError("stray % in format " + quote(format));
    int index = 0;
    switch (format[f]) {
      case 'Y': index = 0; break;
      case 'm': index = 1; break;
      case 'd': index = 2; break;
      case 'H': index = 3; break;
      case 'M': index = 4; break;
      case 'S': index = 5; break;
      default:
        throw ValueError(quote(format.substr(f, 1)) + " is a bad directive in format " +
                         quote(format));
    }
    const std::size_t width = index == 0 ? 4 : 2;
    const auto value = read_digits(text, pos, width);
    if (!value) throw mismatch();
    fields[index] = *value;
    pos += width;
  }
  // Leftover text is a layout mismatch too; without this test "2019-08-130" would be read as the
  // 13th.
  if (pos != text.size()) throw mismatch();
  // Only the layout has been checked so far; the constructor decides whether the digits form a
  // real date and time.
  return DateTime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

int DateTime::year() const { return static_cast<int>(fields_of(micros_).ymd.year()); }
int DateTime::month() const {
  return static_cast<int>(static_cast<unsigned>(fields_of(micros_).ymd.month()));
}
int DateTime::day() const {
  return static_cast<int>(static_cast<unsigned>(fields_of(micros_).ymd.day()));
}
int DateTime::hour() const { return static_cast<int>(fields_of(micros_).tod.hours().count()); }
int DateTime::minute() const {
  return static_cast<int>(fields_of(micros_).tod.minutes().count());
}
int DateTime::second() const {
  return static_cast<int>(fields_of(micros_).tod.seconds().count());
}
int DateTime::microsecond() const {
  return static_cast<int>(fields_of(micros_).tod.subseconds().count());
}

DateTime DateTime::with_time(int hour, int minute, int second, int microsecond) const {
  return DateTime(year(), month(), day(), hour, minute, second, microsecond);
}

DateTime DateTime::plus_days(std::int64_t days) const {
  // Anything beyond the calendar's whole span overflows; checking first keeps
  // the multiplication below far from int64 overflow.
  constexpr std::int64_t kMaxSpanDays = 10'000LL * 366;
  if (days > kMaxSpanDays || days < -kMaxSpanDays) {
    throw OverflowError("date value out of range");
  }
  // With both terms bounded (the count by about 3.2e17, the added days by about the same), the sum
  // fits in int64 and from_micros can judge it.
  return from_micros(micros_ + days * kMicrosPerDay);
}

DateTime DateTime::plus_days(double days) const {
  return from_micros(micros_ + micros_of(days, kMicrosPerDay));
}

DateTime DateTime::plus_seconds(double seconds) const {
  return from_micros(micros_ + micros_of(seconds, kMicrosPerSecond));
}

// Splits the input into whole units and a fraction so that a large day count does not cost the
// fraction its precision in a single multiplication.
std::int64_t DateTime::micros_of(double units, std::int64_t micros_per_unit) {
  // NaN must go first: it compares false with the limit below and would reach the integer cast,
  // which is undefined for it. Infinity would be caught by the limit, but gets its own message
  // here.
  if (std::isnan(units)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(units)) throw OverflowError("cannot convert float infinity to integer");
  double whole_units = 0.0;
  // Both parts carry the sign of the input. For -1.25 days they are -1 and -0.25, giving
  // -86400000000 and -21600000000 microseconds, which is 30 hours back.
  const double fraction = std::modf(units, &whole_units);
  // Anything beyond the calendar's whole span overflows; checking first keeps
  // the multiplication below far from int64 overflow.
  const double max_units = 10'000.0 * 366 * static_cast<double>(kMicrosPerDay / micros_per_unit);
  if (std::fabs(whole_units) > max_units) throw OverflowError("date value out of range");
  // Whole units are exact; the fraction becomes whole microseconds plus a
  // leftover below one microsecond, which rounds half to even on the total.
  std::int64_t total = static_cast<std::int64_t>(whole_units) * micros_per_unit;
  double whole_micros = 0.0;
  const double leftover =
      std::modf(fraction * static_cast<double>(micros_per_unit), &whole_micros);
  total += static_cast<std::int64_t>(whole_micros);
  if (leftover != 0.0) {
    double step = std::round(leftover);
    // std::round sends ties away from zero, so an exact half is redone to land on an even total.
    // With total 2 and leftover 0.5, odd is 0 and step is 2*round(0.25) = 0, leaving 2; with total
    // 3, odd is 1 and step is 2*round(0.75)-1 = 1, giving 4.
    if (std::fabs(step - leftover) == 0.5) {
      const double odd = (total & 1) != 0 ? 1.0 : 0.0;
      step = 2.0 * std::round((leftover + odd) * 0.5) - odd;
    }
    total += static_cast<std::int64_t>(step);
  }
  return total;
}

std::string DateTime::str() const {
  const Fields f = fields_of(micros_);
  std::string text = date_str() + " " + format_int(f.tod.hours().count(), 2) + ":" +
                     format_int(f.tod.minutes().count(), 2) + ":" +
                     format_int(f.tod.seconds().count(), 2);
  const auto micros = f.tod.subseconds().count();
  if (micros != 0) text += "." + format_int(micros, 6);
  return text;
}

std::string DateTime::strftime(std::string_view format) const {
  const Fields f = fields_of(micros_);
  std::string text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    if (++i == format.size()) throw ValueError("stray % in format " + quote(format));
    switch (format[i]) {
      case 'Y': text += format_int(static_cast<int>(f.ymd.year()), 4); break;
      case 'm': text += format_int(static_cast<unsigned>(f.ymd.month()), 2); break;
      case 'd': text += format_int(static_cast<unsigned>(f.ymd.day()), 2); break;
      case 'H': text += format_int(f.tod.hours().count(), 2); break;
      case 'M': text += format_int(f.tod.minutes().count(), 2); break;
      case 'S': text += format_int(f.tod.seconds().count(), 2); break;
      default:
        throw ValueError(quote(format.substr(i, 1)) + " is a bad directive in format " +
                         quote(format));
    }
  }
  return text;
}

std::string DateTime::date_str() const {
  const Fields f = fields_of(micros_);
  return format_int(static_cast<int>(f.ymd.year()), 4) + "-" +
         format_int(static_cast<unsigned>(f.ymd.month()), 2) + "-" +
         format_int(static_cast<unsigned>(f.ymd.day()), 2);
}

double seconds_between(const DateTime& later, const DateTime& earlier) {
  // Within +-2^53 microseconds (285 years) both operands are exact and the
  // one division rounds correctly; beyond, long double keeps the integer
  // exact before the division.
  const std::int64_t diff = later.micros_ - earlier.micros_;
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (diff <= kExact && diff >= -kExact) {
    return static_cast<double>(diff) / static_cast<double>(kMicrosPerSecond);
  }
  return static_cast<double>(static_cast<long double>(diff) /
                             static_cast<long double>(kMicrosPerSecond));
}

namespace {

constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
// Offsets are strictly less than one day, as in every ISO-8601 reader.
constexpr int kMaxOffsetMinutes = 24 * 60 - 1;

// Marked noreturn so that callers may dereference their optionals after a failed check without a
// further return.
[[noreturn]] void invalid_iso(std::string_view text) {
  throw ValueError("Invalid isoformat string: " + quote(text));
}

}  // namespace

DateTime IsoDateTime::utc() const {
  if (!utc_offset_minutes) return wall;
  // Local time is UTC plus the offset, so the offset is subtracted: 13:00+02:00 becomes 11:00.
  // Going through from_micros makes an instant that falls before year 1 or after 9999 throw.
  return DateTime::from_micros(wall.micros_ -
                               static_cast<std::int64_t>(*utc_offset_minutes) * kMicrosPerMinute);
}

// Works on the raw count instead of calling utc(), so a stamp at the edge of the calendar still
// gets an answer where utc() would throw.
double IsoDateTime::epoch_seconds() const {
  const std::int64_t micros =
      wall.micros_ - static_cast<std::int64_t>(utc_offset_minutes.value_or(0)) * kMicrosPerMinute;
  return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
}

std::string IsoDateTime::str() const {
  std::string text = wall.str();
  if (utc_offset_minutes) {
    const int minutes = *utc_offset_minutes;
    // The sign is taken off before dividing because % keeps the sign of a negative operand: -330
    // must print as "-05:30", from 330/60 = 5 and 330%60 = 30.
    const int magnitude = minutes < 0 ? -minutes : minutes;
    text += (minutes < 0 ? "-" : "+") + format_int(magnitude / 60, 2) + ":" +
            format_int(magnitude % 60, 2);
  }
  return text;
}

std::string IsoDateTime::isoformat() const {
  std::string text = str();
  // Index 10 is fixed because years are always written with four digits.
  text[10] = 'T';  // "YYYY-MM-DD HH:MM:SS...": the blank after the date
  return text;
}

IsoDateTime parse_iso_datetime(std::string_view original) {
  std::string text;
  text.reserve(original.size() + 8);
  for (const char c : original) {
    // Each 'Z' is replaced wherever it stands; one in the middle is rejected later, since an
    // offset has to end the text.
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  if (text.find('T') == std::string::npos) {
    const auto blank = text.find(' ');
    if (blank != std::string::npos) text[blank] = 'T';
  }
  // An offset is a sign after the date ("YYYY-MM-DD" holds its hyphens at
  // indices 4 and 7); what precedes it is a date or date-time without zone.
  const std::string_view s = text;
  // The search starts at index 10, which is where the sign stands when an offset follows a date
  // alone, as in "2024-05-01+00:00".
  const auto sign = s.size() > 10 ? s.find_first_of("+-", 10) : std::string_view::npos;
  std::optional<int> offset;
  if (sign != std::string_view::npos) {
    const auto hours = read_digits(s, sign + 1, 2);
    const auto minutes = read_digits(s, sign + 4, 2);
    // The exact length test precedes s[sign + 3], so that index is valid when read. It also
    // refuses "+0200", whose minutes cannot be read at sign + 4.
    if (!hours || !minutes || sign + 6 != s.size() || s[sign + 3] != ':') invalid_iso(s);
    const int total = *hours * 60 + *minutes;
    // Minutes need their own limit: "+01:75" totals 135, well inside a day. The total admits
    // "+23:59" (1439) and refuses "+24:00" (1440).
    if (*minutes > 59 || total > kMaxOffsetMinutes) invalid_iso(s);
    offset = s[sign] == '-' ? -total : total;
  }
  // Without an offset, sign is npos and substr returns the whole text.
  return IsoDateTime{DateTime::fromisoformat(s.substr(0, sign)), offset};
}

namespace {

void require_same_kind(const IsoDateTime& a, const IsoDateTime& b, const char* verb) {
  if (a.has_offset() != b.has_offset()) {
    throw TypeError(std::string("can't ") + verb +
                    " offset-naive and offset-aware datetimes");
  }
}

}  // namespace

// The kind check has to come before utc(), which returns a naive wall reading unchanged and would
// let it be compared as if it were UTC.
bool iso_less(const IsoDateTime& a, const IsoDateTime& b) {
  require_same_kind(a, b, "compare");
  return a.utc() < b.utc();
}

double seconds_between(const IsoDateTime& later, const IsoDateTime& earlier) {
  require_same_kind(later, earlier, "subtract");
  return seconds_between(later.utc(), earlier.utc());
}

}  // namespace zorvkit::core
