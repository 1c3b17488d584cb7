/*
 * Computes everything a time series chart needs before it is drawn: axis ranges, ticks, colours,
 * pixel positions and the legend's place. Observation dates become fractional days since 1970,
 * values become one list per band with NaN for gaps, and both are mapped linearly into a pixel
 * area whose y grows downward. The steps depend on each other: ranges come first, ticks and pixel
 * positions read the ranges, and the legend is placed last because it looks for the spot covering
 * the fewest plotted points. Text sizes come from the caller's font measurement, so no drawing
 * toolkit is called here.
 */
#include "zorvkit/viewer/trend_chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <sstream>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::viewer::trend {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSecondsPerDay = 86400.0;
// A step that yields more ticks than this is dropped in favour of the next coarser one.
constexpr int kMaxDateTicks = 11;
// A unit is used when the range spans at least this many of it; otherwise the next finer unit is
// tried.
constexpr int kMinUnits = 5;
constexpr double kLineOpacity = 0.9;
constexpr double kCurrentOpacity = 0.8;
// Bands take these in turn and wrap after seven. Each letter needs a case in base_rgb, which
// throws for others.
const char kBaseColours[] = {'r', 'g', 'b', 'c', 'm', 'y', 'k'};

// Built on first use, so it does not depend on the order in which static objects are initialised.
const core::DateTime& epoch() {
  static const core::DateTime e(1970, 1, 1);
  return e;
}

std::array<int, 3> base_rgb(char name) {
  switch (name) {
    case 'r': return {0xff, 0x00, 0x00};
    case 'g': return {0x00, 0x80, 0x00};
    case 'b': return {0x00, 0x00, 0xff};
    case 'c': return {0x00, 0xbf, 0xbf};
    case 'm': return {0xbf, 0x00, 0xbf};
    case 'y': return {0xbf, 0xbf, 0x00};
    case 'k': return {0x00, 0x00, 0x00};
    default: break;
  }
  throw core::ValueError(std::string("unknown colour name '") + name + "'");
}

// Legend metrics in pixels: a line handle of two font sizes, and the
// padding around and between entries, from the label font's size; row
// pitch and text widths come from the measured font.
constexpr double kLegendFont = points_to_pixels(kLabelPoints);
// The smallest row pitch; a taller measured font line replaces it.
constexpr double kLegendRow = kLegendFont * 1.4;
constexpr double kLegendHandle = kLegendFont * 2.0;
constexpr double kLegendPad = kLegendFont * 0.5;
constexpr double kLegendEdge = kLegendFont * 0.5;
// Room left between two turned date labels, in pixels.
constexpr double kDateLabelGap = 4.0;

// The nine places combine left, centre or right with top, middle or bottom. The side positions
// keep kLegendEdge free to the area's border, while the centred ones split the leftover space
// evenly.
Box legend_box(LegendPlace place, const Box& area, double width, double height) {
  const double cx = (area.left + area.right - width) / 2.0;
  const double cy = (area.top + area.bottom - height) / 2.0;
  const double l = area.left + kLegendEdge, r = area.right - kLegendEdge - width;
  const double t = area.top + kLegendEdge, b = area.bottom - kLegendEdge - height;
  double x = r, y = t;
  switch (place) {
    case LegendPlace::kUpperRight: x = r; y = t; break;
    case LegendPlace::kUpperLeft: x = l; y = t; break;
    case LegendPlace::kLowerLeft: x = l; y = b; break;
    case LegendPlace::kLowerRight: x = r; y = b; break;
    case LegendPlace::kCenterLeft: x = l; y = cy; break;
    case LegendPlace::kCenterRight: x = r; y = cy; break;
    case LegendPlace::kLowerCenter: x = cx; y = b; break;
    case LegendPlace::kUpperCenter: x = cx; y = t; break;
    case LegendPlace::kCenter: x = cx; y = cy; break;
  }
  return {x, y, x + width, y + height};
}

// Month count from a to b, less one when b's day and time fall before a's.
std::int64_t whole_months(const core::DateTime& a, const core::DateTime& b) {
  std::int64_t months = (b.year() - a.year()) * 12LL + (b.month() - a.month());
  const auto rest = [](const core::DateTime& d) {
    return std::array<int, 5>{d.day(), d.hour(), d.minute(), d.second(), d.microsecond()};
  };
  // From 31 January to 1 March the plain difference is 2, but day 1 comes before day 31, so 1
  // whole month remains. Arrays compare from day down to microsecond.
  if (months > 0 && rest(b) < rest(a)) --months;
  return months;
}

enum class Unit { kYear, kMonth, kDay, kHour };

// Tick dates of one unit and step over [lo, hi]; stops early past `limit`.
std::vector<core::DateTime> unit_ticks(Unit unit, int step, const core::DateTime& lo, const core::DateTime& hi,
                                       std::size_t limit) {
  std::vector<core::DateTime> out;
  // Skips dates outside the range and returns false once more than `limit` are held. The result
  // can thus hold limit + 1 dates, which tells the caller that the step is too fine.
  const auto keep = [&](const core::DateTime& d) {
    if (d >= lo && d <= hi) out.push_back(d);
    return out.size() <= limit;
  };
  switch (unit) {
    case Unit::kYear:
      for (int y = lo.year(); y <= hi.year(); ++y) {
        // Years are multiples of the step, not counted from the first year: step 5 gives 2000,
        // 2005, 2010 wherever the range starts.
        if (y % step == 0 && !keep(core::DateTime(y, 1, 1))) break;
      }
      break;
    case Unit::kMonth:
      for (int y = lo.year(); y <= hi.year(); ++y) {
        // Restarts at January each year, so the spacing holds across years only for steps that
        // divide 12. Step 4 gives January, May and September.
        for (int m = 1; m <= 12; m += step) {
          if (!keep(core::DateTime(y, m, 1))) return out;
        }
      }
      break;
    case Unit::kDay: {
      // Every step-th day counted from 1970-01-01: evenly spaced across
      // month ends, so one gap between labels holds for all of them.
      core::DateTime d(lo.year(), lo.month(), lo.day());
      while (d <= hi) {
        const auto n = static_cast<std::int64_t>(std::lround(to_days(d)));
        // C++ `%` keeps the sign, so the step is added before the second `%` to handle days before
        // 1970: for n = -3 and step 7 the result is 4, for n = -7 it is 0.
        if (((n % step) + step) % step == 0 && !keep(d)) break;
        d = d.plus_days(std::int64_t{1});
      }
      break;
    }
    case Unit::kHour: {
      // Starts on the full hour at or before `lo`; keep() drops it when it lies before the range.
      core::DateTime d = lo.with_time(lo.hour(), 0, 0);
      while (d <= hi) {
        // Tests the hour of the day, so ticks start again at midnight; the steps in use all divide
        // 24.
        if (d.hour() % step == 0 && !keep(d)) break;
        d = d.plus_seconds(3600.0);
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::string hex_colour(int r, int g, int b) {
  char text[8];
  // Clamping holds each channel to two hex digits, so the text is always 7 characters plus the
  // terminator and fits the buffer.
  std::snprintf(text, sizeof text, "#%02x%02x%02x", std::clamp(r, 0, 255), std::clamp(g, 0, 255),
                std::clamp(b, 0, 255));
  return text;
}

std::string blended_colour(char name, double opacity) {
  const auto rgb = base_rgb(name);
  // Mixes the channel with white, giving an opaque colour that looks like the translucent one on a
  // white ground. Black at 0.8 gives 51 per channel, "#333333".
  const auto blend = [&](int c) { return static_cast<int>(std::lround(c * opacity + 255.0 * (1.0 - opacity))); };
  return hex_colour(blend(rgb[0]), blend(rgb[1]), blend(rgb[2]));
}

std::string chart_font(double points, bool bold) {
  // A negative size in a Tk font means pixels rather than points, so the text keeps its size
  // whatever Tk's scaling is.
  const long px = std::lround(points_to_pixels(points));
  return "Helvetica -" + std::to_string(px) + (bold ? " bold" : "");
}

const char* legend_place_name(LegendPlace place) {
  switch (place) {
    case LegendPlace::kUpperRight: return "upper right";
    case LegendPlace::kUpperLeft: return "upper left";
    case LegendPlace::kLowerLeft: return "lower left";
    case LegendPlace::kLowerRight: return "lower right";
    case LegendPlace::kCenterLeft: return "center left";
    case LegendPlace::kCenterRight: return "center right";
    case LegendPlace::kLowerCenter: return "lower center";
    case LegendPlace::kUpperCenter: return "upper center";
    case LegendPlace::kCenter: return "center";
  }
  // Reached only for a value outside the enumeration.
  return "upper right";
}

// Returns a float copy shaped (T, C), where a 1-D series becomes one column. Dates with a nonzero
// mask flag become NaN in every column, which later breaks the line there.
core::HostArray trend_series(const core::HostArray& series, const std::optional<core::HostArray>& mask) {
  if (series.ndim() != 1 && series.ndim() != 2) {
    throw core::ValueError("a pixel series must have 1 or 2 dimensions, not " + std::to_string(series.ndim()));
  }
  const std::size_t t = series.dim(0);
  const std::size_t c = series.ndim() == 2 ? series.dim(1) : 1;
  core::HostArray out = series.astype(core::DType::f32).reshape({t, c});
  if (!mask) return out;
  // One flag per date is required, as the loop below indexes the flags by date.
  if (mask->ndim() != 1 || mask->dim(0) != t) {
    throw core::ValueError("the pixel mask holds " + std::to_string(mask->size()) + " flags for " + std::to_string(t) +
                     " dates");
  }
  const core::HostArray flags = mask->astype(core::DType::u8);
  const auto f = flags.span<std::uint8_t>();
  auto v = out.span<float>();  // `out` is a copy of its own (astype copies)
  for (std::size_t i = 0; i < t; ++i) {
    if (!f[i]) continue;
    // Rows lie one after another, so date i owns the c values from i * c on.
    std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(i * c), c, std::numeric_limits<float>::quiet_NaN());
  }
  return out;
}

// Fractional days, so the time of day survives; from_days is the inverse.
double to_days(const core::DateTime& dt) { return seconds_between(dt, epoch()) / kSecondsPerDay; }

core::DateTime from_days(double days) { return epoch().plus_days(days); }

std::pair<double, double> value_range(std::span<const std::vector<double>> series) {
  // Starts inverted, so `low > high` after the loop means that no value other than NaN was seen.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (const auto& s : series) {
    for (double v : s) {
      if (std::isnan(v)) continue;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  if (low > high) return {0.0, 1.0};
  // Reflectance-like data stays on a floor of 0; data below 0 is shown
  // with the same margin under its minimum as above its maximum.
  const bool non_negative = low >= 0.0;
  double span = high - low;
  // A nearly flat series gets a span of 0.1 around its middle, which keeps y_pixel from dividing
  // by zero. Values all at 0.3 give 0.25 to 0.35, then 0.22 to 0.38 with the margin.
  if (span < MIN_SPAN) {
    const double centre = (high + low) / 2.0;
    low = centre - 0.05;
    high = centre + 0.05;
    span = 0.1;
  }
  const double margin = span * 0.3;
  // Data from 0.1 to 0.5 has a margin of 0.12: the low end would be -0.02 and is held at 0, the
  // high end becomes 0.62.
  return {non_negative ? std::max(low - margin, 0.0) : low - margin, high + margin};
}

std::pair<double, double> date_range(std::span<const double> dates) {
  if (dates.empty()) return {0.0, 1.0};
  const auto [lo, hi] = std::minmax_element(dates.begin(), dates.end());
  const double span = *hi - *lo;
  // A single date, or equal ones, gets a day on each side, so the axis keeps a width that x_pixel
  // can divide by.
  if (span <= 0.0) return {*lo - 1.0, *hi + 1.0};
  return {*lo - 0.05 * span, *hi + 0.05 * span};
}

bool date_labels_clear(double gap, double right_width, double line_height) {
  // Two labels turned by the same angle about their right ends are
  // parallel strips line_height high: they stay apart when the gap,
  // measured along the text, passes the right label's length, or measured
  // across it, passes the strip's height.
  const double angle = kDateLabelAngle * std::numbers::pi / 180.0;
  return gap * std::cos(angle) >= right_width + kDateLabelGap || gap * std::sin(angle) >= line_height + kDateLabelGap;
}

// Picks the unit by how much of it the range spans, then takes the first step whose ticks are few
// enough and whose neighbouring labels do not collide.
std::vector<Tick> date_ticks(double low, double high, double axis_width, const TextMeasure& measure) {
  const core::DateTime lo = from_days(low), hi = from_days(high);
  const double seconds = seconds_between(hi, lo);
  const std::int64_t months = whole_months(lo, hi);
  struct Choice {
    Unit unit;
    double span;
    std::vector<int> steps;
    const char* format;
  };
  // Coarse to fine; each unit's label names exactly that unit, so ticks of
  // one unit never share a label.
  const Choice choices[] = {
      {Unit::kYear, static_cast<double>(months / 12), {1, 2, 4, 5, 10, 20, 40, 50, 100, 200, 400, 500, 1000}, "%Y"},
      {Unit::kMonth, static_cast<double>(months), {1, 2, 3, 4, 6}, "%Y-%m"},
      {Unit::kDay, std::floor(seconds / kSecondsPerDay), {1, 2, 3, 7, 14}, "%Y-%m-%d"},
      {Unit::kHour, std::floor(seconds / 3600.0), {1, 2, 3, 4, 6, 12}, "%Y-%m-%d %H:%M"},
  };
  // Hours are the fallback when no coarser unit spans enough.
  auto first = static_cast<std::ptrdiff_t>(std::size(choices)) - 1;
  for (std::ptrdiff_t u = 0; u < first; ++u) {
    // For 2020-01-01 to 2023-01-01 there are 3 years, too few, but 36 months, so months are
    // chosen. Steps 1, 2 and 3 give 37, 19 and 13 ticks, over the limit; step 4 gives 10.
    if (choices[u].span >= kMinUnits) {
      first = u;
      break;
    }
  }
  // Pixels per day. An empty range gives 0, so two labels then count as colliding.
  const double scale = high > low ? axis_width / (high - low) : 0.0;
  // The chosen unit's steps from the finest; when labels of none of them
  // leave each other room, the coarser units'.
  for (std::ptrdiff_t u = first; u >= 0; --u) {
    const Choice& c = choices[u];
    for (int step : c.steps) {
      const std::vector<core::DateTime> dates = unit_ticks(c.unit, step, lo, hi, kMaxDateTicks);
      if (dates.size() > static_cast<std::size_t>(kMaxDateTicks)) continue;
      std::vector<Tick> ticks;
      bool clear = true;
      for (const auto& d : dates) {
        Tick tick{to_days(d), d.strftime(c.format)};
        if (!ticks.empty()) {
          const double gap = (tick.value - ticks.back().value) * scale;
          // Comparing neighbours is enough because the ticks rise in date. The newer label is the
          // right one of the pair, and its width is the one that counts.
          clear = date_labels_clear(gap, measure.width(tick.label), measure.line_height);
          if (!clear) break;
        }
        ticks.push_back(std::move(tick));
      }
      // `clear` stays true for no tick or a single one, so such a result is accepted without
      // trying further steps.
      if (clear) return ticks;
    }
  }
  // No step of the chosen or coarser units leaves room, so the axis goes without date ticks.
  return {};
}

std::vector<Tick> value_ticks(double low, double high) {
  std::vector<Tick> ticks;
  // Written as a negated comparison so that NaN limits are turned away along with empty or
  // reversed ranges.
  if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) return ticks;
  // Aims at about eight intervals and rounds the step up to 1, 2, 2.5, 5 or 10 times a power of
  // ten. For 0 to 0.62 the raw step is 0.0775 and the power 0.01, so the step becomes 0.1 with
  // ticks from 0.0 to 0.6.
  const double raw = (high - low) / 8.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // Used if rounding makes even the last multiple in the loop fall short of `raw`.
  double step = power * 10.0;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  }
  // Decimals of the step itself: 0.25 needs two, 0.2 one, 5 none.
  int decimals = 0;
  // Compares with a tolerance because a step such as 0.1 is not exact in binary; the cap of 12
  // ends the search in any case.
  while (decimals < 12 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6) {
    ++decimals;
  }
  // The small tolerances keep a tick that falls right on either end of the range. Multiplying k by
  // the step avoids the error that repeated addition would build up.
  for (double k = std::ceil(low / step - 1e-9); k * step <= high + step * 1e-9; k += 1.0) {
    const double v = k * step;
    // Minus zero compares equal to 0.0 and is replaced by it, so the label carries no minus sign.
    ticks.push_back({v, core::format_fixed(v == 0.0 ? 0.0 : v, decimals)});
  }
  return ticks;
}

// Needs x_high to differ from x_low, which date_range provides. Days outside the range map outside
// the area; nothing is clamped.
double TrendChart::x_pixel(double days) const {
  return area.left + (days - x_low) / (x_high - x_low) * (area.right - area.left);
}

// Subtracts from the bottom because pixel rows grow downward: y_low lands on the bottom edge and
// y_high on the top.
double TrendChart::y_pixel(double value) const {
  return area.bottom - (value - y_low) / (y_high - y_low) * (area.bottom - area.top);
}

// Each run is a flat list x0, y0, x1, y1 and so on. A NaN ends the current run, so gaps are not
// bridged, and a lone value between gaps gives a run of one point.
std::vector<std::vector<double>> TrendChart::segments(const ChartEntry& entry) const {
  std::vector<std::vector<double>> out;
  std::vector<double> run;
  for (std::size_t i = 0; i < entry.values.size() && i < dates.size(); ++i) {
    if (std::isnan(entry.values[i])) {
      if (!run.empty()) out.push_back(std::move(run));
      // A moved-from vector has no promised content, so it is cleared before it is filled again.
      run.clear();
      continue;
    }
    run.push_back(x_pixel(dates[i]));
    run.push_back(y_pixel(entry.values[i]));
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

TrendChart build_trend_chart(std::int64_t row, std::int64_t col, std::span<const core::DateTime> obs_dates,
                             const core::HostArray& vals_obs, const std::string& band_choice,
                             std::int64_t band_count, bool show_current,
                             const std::optional<core::DateTime>& current_dt, const TextMeasure& measure) {
  // Checked up front, as the loops below index the rows by date.
  if (vals_obs.ndim() != 2 || vals_obs.dim(0) != obs_dates.size()) {
    throw core::ValueError("the chart needs a (T, C) series for " + std::to_string(obs_dates.size()) + " dates, not " +
                     core::shape_text(vals_obs.shape()));
  }
  TrendChart chart;
  const std::string where = "(" + std::to_string(row) + ", " + std::to_string(col) + ")";
  chart.window_title = "Raw Observation @ " + where;
  chart.title = "Time Series: Pixel " + where;
  chart.y_label = "Reflectance / Value";
  chart.area = {0.125 * kFigureWidth, 0.12 * kFigureHeight, 0.9 * kFigureWidth, 0.8 * kFigureHeight};
  for (const auto& d : obs_dates) chart.dates.push_back(to_days(d));

  std::vector<std::int64_t> bands;
  std::vector<std::string> labels;
  // "ALL" takes the first bands up to kMaxAllBands; "Band 3" takes the one with index 2. Any other
  // text, or a number out of range, selects no band, and the chart is built without lines.
  if (band_choice == "ALL") {
    for (std::int64_t k = 0; k < std::min(band_count, kMaxAllBands); ++k) {
      bands.push_back(k);
      labels.push_back("B" + std::to_string(k + 1));
    }
  } else if (band_choice.rfind("Band ", 0) == 0) {
    std::istringstream words(band_choice);
    std::string first, second;
    words >> first >> second;
    std::int64_t k = -1;
    // stoll throws on a missing or non-numeric word and stops at trailing characters, which `used`
    // reveals: "3x" reads 1 of 2 characters. Both cases end as -1, which the range check below
    // rejects.
    try {
      std::size_t used = 0;
      k = std::stoll(second, &used) - 1;
      if (used != second.size()) k = -1;
    } catch (const std::exception&) {
      k = -1;
    }
    if (k >= 0 && k < band_count) {
      bands.push_back(k);
      labels.push_back(band_choice);
    }
  }
  const std::size_t columns = vals_obs.dim(1);
  const core::HostArray values = vals_obs.astype(core::DType::f64);
  const auto v = values.span<double>();
  std::vector<std::vector<double>> plotted;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    ChartEntry e;
    e.band = bands[i];
    e.colour_name = kBaseColours[i % 7];
    e.colour = blended_colour(e.colour_name, kLineOpacity);
    e.label = labels[i] + " Obs";
    const auto b = static_cast<std::size_t>(bands[i]);
    // A band that the series has no column for is filled with NaN: it keeps its colour and legend
    // entry but draws no line.
    for (std::size_t t = 0; t < obs_dates.size(); ++t) e.values.push_back(b < columns ? v[t * columns + b] : kNaN);
    // Copied here because the entry is moved into the chart on the next line.
    plotted.push_back(e.values);
    chart.entries.push_back(std::move(e));
  }
  // The ranges must be set before the ticks and before any x_pixel or y_pixel call, since all of
  // them read these fields.
  std::tie(chart.y_low, chart.y_high) = value_range(plotted);
  std::tie(chart.x_low, chart.x_high) = date_range(chart.dates);
  chart.x_ticks = date_ticks(chart.x_low, chart.x_high, chart.area.right - chart.area.left, measure);
  chart.y_ticks = value_ticks(chart.y_low, chart.y_high);
  chart.current_colour = blended_colour('k', kCurrentOpacity);
  // Set after the x range, which follows the observations alone, so this date can lie outside the
  // axis.
  if (show_current && current_dt) chart.current_date = to_days(*current_dt);

  Legend legend;
  for (const auto& e : chart.entries) {
    legend.labels.push_back(e.label);
    legend.colours.push_back(e.colour);
    legend.dashed.push_back(false);
  }
  if (chart.current_date) {
    legend.labels.push_back("Current Date");
    legend.colours.push_back(chart.current_colour);
    legend.dashed.push_back(true);
  }
  if (legend.labels.empty()) return chart;
  // Counts one place beyond the bands, up to three columns; `cols` below cuts that to the number
  // of entries there are.
  legend.columns = static_cast<int>(std::min<std::size_t>(bands.size() + 1, 3));
  const std::size_t n = legend.labels.size();
  const std::size_t cols = std::min<std::size_t>(static_cast<std::size_t>(legend.columns), n);
  // Rounds up: 4 entries in 3 columns need 2 rows, with entries 0 and 1 in the first column and 2
  // and 3 in the second.
  const std::size_t rows = (n + cols - 1) / cols;
  // Column widths follow their longest label as the font measures it,
  // entries filling column by column.
  const double row_pitch = std::max(kLegendRow, measure.line_height);
  std::vector<double> text_widths;
  for (const auto& label : legend.labels) text_widths.push_back(measure.width(label));
  std::vector<double> column_left;
  double width = kLegendPad;
  for (std::size_t c = 0; c < cols; ++c) {
    double longest = 0.0;
    for (std::size_t r = 0; r < rows && c * rows + r < n; ++r) longest = std::max(longest, text_widths[c * rows + r]);
    // Offset from the legend's left edge, as the box has no place yet; it is added to the box when
    // the slots are built.
    column_left.push_back(width);
    width += kLegendHandle + kLegendPad + longest + kLegendPad;
  }
  const double height = static_cast<double>(rows) * row_pitch + kLegendPad * 2.0;
  std::vector<std::pair<double, double>> points;
  for (const auto& e : chart.entries) {
    for (std::size_t t = 0; t < e.values.size(); ++t) {
      // Gaps are skipped, as a NaN has no pixel position to cover.
      if (!std::isnan(e.values[t])) points.emplace_back(chart.x_pixel(chart.dates[t]), chart.y_pixel(e.values[t]));
    }
  }
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  // Tries each place up to kCenter, which must stay the last enumerator for all of them to be
  // reached.
  for (int p = 0; p <= static_cast<int>(LegendPlace::kCenter); ++p) {
    const auto place = static_cast<LegendPlace>(p);
    const Box box = legend_box(place, chart.area, width, height);
    const auto covered = static_cast<std::size_t>(
        std::count_if(points.begin(), points.end(), [&](const auto& q) { return box.contains(q.first, q.second); }));
    // Strictly fewer, so the earlier place wins a tie, and with no points at all the first one is
    // taken.
    if (covered < fewest) {
      fewest = covered;
      legend.place = place;
      legend.box = box;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    LegendSlot slot;
    slot.x = legend.box.left + column_left[i / rows];
    slot.x_end = slot.x + kLegendHandle;
    // Middle of the row: with 2 rows, entry 3 sits in column 1, row 1, at 1.5 row pitches below
    // the top padding.
    slot.y = legend.box.top + kLegendPad + (static_cast<double>(i % rows) + 0.5) * row_pitch;
    const double text_left = slot.x_end + kLegendPad;
    slot.text = {text_left, slot.y - measure.line_height / 2.0, text_left + text_widths[i],
                 slot.y + measure.line_height / 2.0};
    legend.slots.push_back(slot);
  }
  chart.legend = std::move(legend);
  return chart;
}

}  // namespace zorvkit::viewer::trend
