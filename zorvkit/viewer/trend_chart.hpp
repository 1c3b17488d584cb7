// The trend window's chart as plain data, without Tk: which bands become
// lines, their labels and colours, the value and date ranges, the date and
// value ticks, the legend and the plot area of the 900 x 500 figure, and
// the mapping of dates and values onto figure pixels. The Tk window
// (interactive_trend.cpp) only draws what this module decides, so every
// decision is testable without a display.
//
// Units: dates are days since 1970-01-01 as doubles; figure positions are
// pixels from the top-left corner; sizes given in points are converted at
// 100 pixels per inch.
//
// Thread contract: pure functions over values; re-entrant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"

namespace zorvkit::viewer::trend {

inline constexpr double kFigureWidth = 900.0;
inline constexpr double kFigureHeight = 500.0;
inline constexpr double kDpi = 100.0;
// Bands drawn under the choice "ALL".
inline constexpr std::int64_t kMaxAllBands = 10;
inline constexpr double MIN_SPAN = 0.1;

// Tick labels and the legend share one font of this size ("large" legend
// text is 1.2 x the default 10 points).
inline constexpr double kLabelPoints = 12.0;
// Date labels are turned this many degrees anticlockwise about their
// right end, which sits under the tick.
inline constexpr double kDateLabelAngle = 30.0;

// Points to figure pixels at kDpi.
constexpr double points_to_pixels(double points) { return points * kDpi / 72.0; }

// The Tk font of the chart at `points`, given in pixels (a negative Tk
// size) so Tk's scaling leaves the figure at 900 x 500 pixels.
std::string chart_font(double points, bool bold = false);

// Extents of text in the label font (chart_font(kLabelPoints)), in
// pixels: the Tk window measures with the font the canvas draws with, so
// what the layout reserves is what Tk shows.
struct TextMeasure {
  std::function<double(const std::string&)> width;
  double line_height = 0.0;
};

// A colour as "#rrggbb" for Tk.
std::string hex_colour(int r, int g, int b);
// The named base colour ("r", "g", "b", "c", "m", "y", "k") blended with
// `opacity` over white, as "#rrggbb". ValueError for another name.
std::string blended_colour(char name, double opacity);

// The pixel series of the trend window: `series` as decoded (T values or
// (T, C)), as a (T, C) float32 array; when `mask` is given (T flags, true =
// nodata) every band of a flagged date becomes NaN. ValueError when the
// mask's length differs from T or the series has another rank.
core::HostArray trend_series(const core::HostArray& series, const std::optional<core::HostArray>& mask);

// One line of the chart.
struct ChartEntry {
  std::int64_t band = 0;  // 0-based column of the series
  char colour_name = 'r';
  std::string colour;     // blended at the line's opacity, "#rrggbb"
  std::string label;      // "B1 Obs", "Band 3 Obs"
  std::vector<double> values;  // one per date; NaN is not drawn
};

struct Tick {
  double value = 0.0;  // days (x) or data value (y)
  std::string label;
};

// Legend places, in the order "best" tries them.
enum class LegendPlace {
  kUpperRight,
  kUpperLeft,
  kLowerLeft,
  kLowerRight,
  kCenterLeft,
  kCenterRight,
  kLowerCenter,
  kUpperCenter,
  kCenter
};
const char* legend_place_name(LegendPlace place);

struct Box {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
  bool contains(double x, double y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// Where one legend entry goes, in figure pixels: its handle runs from
// (x, y) to (x_end, y), and its label fills `text`.
struct LegendSlot {
  double x = 0.0, x_end = 0.0, y = 0.0;
  Box text;
};

struct Legend {
  std::vector<std::string> labels;  // drawing order, "Current Date" last
  std::vector<std::string> colours;
  std::vector<bool> dashed;
  int columns = 1;
  LegendPlace place = LegendPlace::kUpperRight;
  Box box;
  std::vector<LegendSlot> slots;  // one per label, inside `box`
};

struct TrendChart {
  std::string window_title;  // "Raw Observation @ (row, col)"
  std::string title;         // "Time Series: Pixel (row, col)"
  std::string y_label;       // "Reflectance / Value"
  std::vector<double> dates;  // the observation dates, days
  std::vector<ChartEntry> entries;
  double y_low = 0.0, y_high = 1.0;
  double x_low = 0.0, x_high = 1.0;
  std::vector<Tick> x_ticks;  // labelled in the unit they fall on
  std::vector<Tick> y_ticks;
  std::optional<double> current_date;  // days; set when the line is drawn
  std::string current_colour;          // black at opacity 0.8
  // Absent when no line carries a label.
  std::optional<Legend> legend;
  // The axes' rectangle in figure pixels.
  Box area;

  double x_pixel(double days) const;
  double y_pixel(double value) const;
  // The polylines of one entry: runs of consecutive non-NaN points as
  // (x, y) pixel pairs, broken at every NaN.
  std::vector<std::vector<double>> segments(const ChartEntry& entry) const;
};

// Days since 1970-01-01 of `dt`.
double to_days(const core::DateTime& dt);
core::DateTime from_days(double days);

// The value range of the drawn series: 0 to 1 without a finite value;
// otherwise min and max widened to a span of at least MIN_SPAN about their
// centre, 30 % of the span added on both sides; the lower end is at least 0
// when no value is below 0.
std::pair<double, double> value_range(std::span<const std::vector<double>> series);
// The dates' range widened by 5 % of the span on each side; one date (or a
// zero span) by a day on each side; no date gives 0 to 1.
std::pair<double, double> date_range(std::span<const double> dates);
// Ticks of the automatic date locator over [low, high] days on an axis
// `axis_width` pixels long: the coarsest unit (years, months, days, hours)
// of which the range spans at least five, at the smallest usual step of
// that unit that gives at most 11 ticks whose labels, turned by
// kDateLabelAngle and measured with `measure`, leave each other room (a
// coarser unit when no step of it does); placed on the unit's boundaries
// (days: every step-th day counted from 1970-01-01). The unit sets the
// label: "%Y", "%Y-%m", "%Y-%m-%d" or "%Y-%m-%d %H:%M", so no two ticks
// share a label.
std::vector<Tick> date_ticks(double low, double high, double axis_width, const TextMeasure& measure);
// True when two date labels `gap` pixels apart along the axis, the right
// one `right_width` wide, keep at least the label gap between them once
// turned by kDateLabelAngle.
bool date_labels_clear(double gap, double right_width, double line_height);
// Round value ticks (steps 1, 2, 2.5, 5 times a power of ten) within
// [low, high], at most 9; labels in the shortest decimal form of the step.
std::vector<Tick> value_ticks(double low, double high);

// The chart of pixel (row, col): `vals_obs` (T, C), `obs_dates` T dates,
// `band_choice` the text of the band variable, `band_count` the open
// container's C, and the current-date line when `show_current` and
// `current_dt` is set; `measure` sizes the date labels and the legend.
// ValueError when `vals_obs` is not (T, C) with T the date count.
TrendChart build_trend_chart(std::int64_t row, std::int64_t col, std::span<const core::DateTime> obs_dates,
                             const core::HostArray& vals_obs, const std::string& band_choice,
                             std::int64_t band_count, bool show_current,
                             const std::optional<core::DateTime>& current_dt, const TextMeasure& measure);

}  // namespace zorvkit::viewer::trend
