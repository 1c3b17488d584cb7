#include "zorvkit/utils/time_axis.hpp"

#include <iostream>
#include <regex>
#include <string>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::utils {
namespace {

// A date without a time of day is taken at the usual overpass time.
constexpr int kDefaultHour = 10;
constexpr int kDefaultMinute = 30;

// 365.25 days of 86400 seconds.
constexpr double kSecondsPerYear = 31'557'600.0;
constexpr double kBaseYear = 2000.0;

}  // namespace

core::DateTime default_global_start() {
  return core::DateTime(2024, 1, 1, kDefaultHour, kDefaultMinute);
}

core::DateTime default_global_end() {
  return core::DateTime(2025, 1, 1, kDefaultHour, kDefaultMinute);
}

namespace {

// normalize_time over three instants on one time line; `shown` is the text
// form of dt for the warning.
double normalize_instant(const core::DateTime& dt, const core::DateTime& start,
                         const core::DateTime& end, const std::string& shown) {
  if (dt < start || dt > end) {
    std::cout << "Warning: Date " << shown << " is out of global bounds. Clamping.\n";
  }
  const double delta = seconds_between(dt, start);
  const double total = seconds_between(end, start);
  if (total == 0.0) return 0.0;
  const double t = delta / total;
  // Two one-sided clamps in this order: with end before start, the ratio is
  // negative inside the range, and a dt before both bounds gives 1.0.
  const double upper = t < 1.0 ? t : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

}  // namespace

double normalize_time(const core::DateTime& dt,
                      const std::optional<core::DateTime>& global_start_date,
                      const std::optional<core::DateTime>& global_end_date) {
  return normalize_instant(dt, global_start_date.value_or(default_global_start()),
                           global_end_date.value_or(default_global_end()), dt.str());
}

double normalize_time(const core::IsoDateTime& dt, const core::IsoDateTime& global_start_date,
                      const core::IsoDateTime& global_end_date) {
  if (dt.has_offset() != global_start_date.has_offset() ||
      dt.has_offset() != global_end_date.has_offset()) {
    throw core::TypeError("can't compare offset-naive and offset-aware datetimes");
  }
  return normalize_instant(dt.utc(), global_start_date.utc(), global_end_date.utc(), dt.str());
}

double denormalize_time_to_year_fraction(double t_val, const core::DateTime& global_start_date,
                                         const core::DateTime& global_end_date) {
  const double total = seconds_between(global_end_date, global_start_date);
  return kBaseYear + t_val * total / kSecondsPerYear;
}

std::optional<core::DateTime> extract_date_from_filename(std::string_view filename) {
  // ECMAScript \d is ASCII 0-9 only for char input.
  static const std::regex kDateTime(R"(_D(\d{8})T(\d{6})_)");
  static const std::regex kDateTag(R"(_D(\d{8})_)");
  static const std::regex kIsoDate(R"((\d{4})-(\d{2})-(\d{2}))");
  static const std::regex kCompactDate(R"((\d{4})(\d{2})(\d{2}))");

  const auto begin = filename.begin();
  const auto end = filename.end();
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(begin, end, m, kDateTime)) {
    return core::DateTime::strptime(m.str(1) + m.str(2), "%Y%m%d%H%M%S");
  }
  const auto date_only = [](const std::string& text, std::string_view format) {
    return core::DateTime::strptime(text, format).with_time(kDefaultHour, kDefaultMinute, 0);
  };
  if (std::regex_search(begin, end, m, kDateTag)) return date_only(m.str(1), "%Y%m%d");
  if (std::regex_search(begin, end, m, kIsoDate)) return date_only(m.str(0), "%Y-%m-%d");
  if (std::regex_search(begin, end, m, kCompactDate)) return date_only(m.str(0), "%Y%m%d");
  return std::nullopt;
}

}  // namespace zorvkit::utils
