// The toolkit's time conventions: the normalised time coordinate t in [0, 1]
// on which every neural field is trained and evaluated, its inverse as a
// display year, and acquisition dates read from input file names.
// All functions are re-entrant; normalize_time's warning line goes to
// standard output without ordering against other output.
#pragma once

#include <optional>
#include <string_view>

#include "zorvkit/core/datetime.hpp"

namespace zorvkit::utils {

// The default global range, 2024-01-01 10:30:00 to 2025-01-01 10:30:00: 366
// days, because 2024 is a leap year.
core::DateTime default_global_start();
core::DateTime default_global_end();

// Maps `dt` to [0, 1] over the global range; each absent bound takes its
// default independently. A `dt` strictly outside the range prints
// "Warning: Date <dt> is out of global bounds. Clamping." and the ratio is
// clamped to [0, 1]; a zero-length range gives 0.0. Never throws.
double normalize_time(const core::DateTime& dt,
                      const std::optional<core::DateTime>& global_start_date = std::nullopt,
                      const std::optional<core::DateTime>& global_end_date = std::nullopt);

// The same over date-times read from ISO-8601 text (core::parse_iso_datetime),
// all three given: values with a UTC offset are compared and subtracted by
// instant, and the warning shows `dt` with its offset. TypeError when some
// carry an offset and others do not.
double normalize_time(const core::IsoDateTime& dt, const core::IsoDateTime& global_start_date,
                      const core::IsoDateTime& global_end_date);

// 2000 + t_val x (end - start) / 365.25 days: years elapsed since the start,
// counted from 2000. `t_val` is used unchanged, without clamping.
double denormalize_time_to_year_fraction(double t_val, const core::DateTime& global_start_date,
                                         const core::DateTime& global_end_date);

// The acquisition date-time in a file name or path, from the first of these
// that occurs anywhere in the text (its leftmost occurrence):
// "_DYYYYMMDDTHHMMSS_", "_DYYYYMMDD_", "YYYY-MM-DD", eight digits YYYYMMDD.
// Date-only forms are taken at 10:30:00. Absent when no form occurs.
// Throws ValueError when the first form that occurs holds no real date or
// time (month 13, 30 February, hour 24, year 0000); later forms are then
// not tried.
std::optional<core::DateTime> extract_date_from_filename(std::string_view filename);

}  // namespace zorvkit::utils
