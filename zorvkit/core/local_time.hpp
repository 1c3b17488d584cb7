// Naive date-times as local wall-clock time: the one conversion between the
// viewer's dates and POSIX seconds (its slider, date label and
// nearest-observation searches). Both directions use the process's time
// zone (TZ) through the C library's mktime and localtime_r, so a date-time
// converted to seconds and back is itself; a wall-clock time that the zone
// skips (a daylight-saving gap) converts as mktime normalises it.
// Re-entrant while nobody changes TZ.
#pragma once

#include "zorvkit/core/datetime.hpp"

namespace zorvkit::core {

// The date-time's seconds, microseconds included. OverflowError when
// mktime cannot represent it.
double local_timestamp(const DateTime& dt);

// The local date-time of `seconds`, resolved to the microsecond (ties to
// even). ValueError "timestamp must be finite, got X" for NaN or an
// infinity; ValueError "year is out of range" (with the year when it is
// known) when the local date leaves years 1 to 9999.
DateTime from_local_timestamp(double seconds);

}  // namespace zorvkit::core
