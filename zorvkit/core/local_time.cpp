#include "zorvkit/core/local_time.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {

double local_timestamp(const DateTime& dt) {
  std::tm tm{};
  tm.tm_year = dt.year() - 1900;
  tm.tm_mon = dt.month() - 1;
  tm.tm_mday = dt.day();
  tm.tm_hour = dt.hour();
  tm.tm_min = dt.minute();
  tm.tm_sec = dt.second();
  // The zone decides whether daylight saving applies.
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t seconds = std::mktime(&tm);
  // (time_t)-1 is also a real instant (1969-12-31 23:59:59 UTC): only an
  // errno set by this call marks the failure.
  if (seconds == static_cast<std::time_t>(-1) && errno != 0) {
    throw OverflowError("timestamp out of range for platform time_t");
  }
  return static_cast<double>(seconds) + static_cast<double>(dt.microsecond()) / 1e6;
}

DateTime from_local_timestamp(double seconds) {
  if (!std::isfinite(seconds)) {
    throw ValueError("timestamp must be finite, got " + float_repr(seconds));
  }
  double whole = std::floor(seconds);
  auto micros = static_cast<std::int64_t>(round_half_even((seconds - whole) * 1e6));
  if (micros >= 1000000) {
    whole += 1.0;
    micros -= 1000000;
  }
  // Years 1 to 9999 lie within +-3.2e11 seconds of the epoch; anything
  // beyond cannot be a date, and the bound keeps time_t's conversion exact.
  if (std::abs(whole) > 4e11) throw ValueError("year is out of range");
  const auto t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw ValueError("year is out of range");
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  // A leap second (tm_sec 60) is read as the last second of its minute.
  return DateTime(static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  std::min(tm.tm_sec, 59), static_cast<int>(micros));
}

}  // namespace zorvkit::core
