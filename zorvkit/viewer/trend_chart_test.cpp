/*
 * Checks the chart decisions on small synthetic series, with exact labels, ranges and pixels as
 * expected results. Dates and (T, C) values from two helpers go through build_trend_chart, and the
 * finished chart is read back for its lines, legend, title and pixel positions. The range, tick,
 * mask and label-gap functions are also called directly, which keeps their expected numbers free
 * of the chart's own widening. Text widths come from a fixed measure, so the results depend on no
 * installed font and no display.
 */
#include "zorvkit/viewer/trend_chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::viewer::trend {
namespace {

// Single precision, because the series arrays here are built from float vectors.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A stand-in for Tk's font: 9 pixels a character, lines 20 pixels high.
const TextMeasure kMeasure{[](const std::string& text) { return 9.0 * static_cast<double>(text.size()); }, 20.0};

// Dates one month apart from 2020-01-15. The division rolls the year over: i = 13 gives
// 2021-02-15. Day 15 exists in every month, so no count gives an invalid date.
std::vector<core::DateTime> monthly(int count) {
  std::vector<core::DateTime> out;
  for (int i = 0; i < count; ++i) out.emplace_back(2020 + i / 12, 1 + i % 12, 15);
  return out;
}

// (T, C) values: band c at date t is base + 0.01 * c.
core::HostArray series(std::size_t t, std::size_t c, float base) {
  // Row-major order, one row per date: with c = 6, band 2 of date 1 sits at 1 * 6 + 2 = 8.
  std::vector<float> v(t * c);
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t k = 0; k < c; ++k) v[i * c + k] = base + 0.01f * static_cast<float>(k);
  }
  return core::HostArray::from_vector({t, c}, std::move(v));
}

// Band names count from 1 while columns count from 0. "ALL" stops at ten lines even with twelve
// bands, and the seven base colours start again at the eighth line. A band beyond the count, or a
// number that cannot be read, gives a chart without lines instead of an error.
TEST(TrendChart, BandChoiceDecidesLinesColoursLabelsAndLegendColumns) {
  const auto dates = monthly(4);
  struct Case {
    const char* choice;
    std::size_t bands;
    std::vector<std::string> labels;
    std::string colours;  // base colour names in order
    int legend_columns;   // 0: no legend
  };
  const Case cases[] = {
      {"ALL", 12, {"B1 Obs", "B2 Obs", "B3 Obs", "B4 Obs", "B5 Obs", "B6 Obs", "B7 Obs", "B8 Obs", "B9 Obs", "B10 Obs"},
       "rgbcmykrgb", 3},
      {"ALL", 1, {"B1 Obs"}, "r", 2},
      {"Band 2", 6, {"Band 2 Obs"}, "r", 2},
      {"Band 9", 6, {}, "", 0},
      {"Band x", 6, {}, "", 0},
  };
  for (const Case& c : cases) {
    const auto chart = build_trend_chart(120, 45, dates, series(4, c.bands, 0.2f), c.choice,
                                         static_cast<std::int64_t>(c.bands), false, std::nullopt, kMeasure);
    std::vector<std::string> labels;
    std::string colours;
    for (const auto& e : chart.entries) {
      labels.push_back(e.label);
      colours += e.colour_name;
    }
    EXPECT_EQ(labels, c.labels) << c.choice;
    EXPECT_EQ(colours, c.colours) << c.choice;
    // An absent legend is compared as 0 columns, which keeps the chart without lines in the same
    // table.
    EXPECT_EQ(chart.legend ? chart.legend->columns : 0, c.legend_columns) << c.choice;
  }
  const auto band2 = build_trend_chart(1, 2, dates, series(4, 6, 0.2f), "Band 2", 6, false, std::nullopt, kMeasure);
  // "Band 2" reads column 1, so the value is 0.2 + 0.01 * 1 = 0.21. The chart holds doubles made
  // from floats, hence the comparison in float precision.
  EXPECT_FLOAT_EQ(static_cast<float>(band2.entries.at(0).values.at(0)), 0.21f) << "column 1";
  // Green and blue are 255 * 0.1 = 25.5, cut to 25 (hex 19); red stays at 255.
  EXPECT_EQ(band2.entries[0].colour, "#ff1919") << "red at opacity 0.9 over white";
  EXPECT_EQ(band2.window_title, "Raw Observation @ (1, 2)");
  EXPECT_EQ(band2.title, "Time Series: Pixel (1, 2)");
  EXPECT_EQ(band2.y_label, "Reflectance / Value");
}

TEST(TrendChart, ValueRangeFollowsTheObservations) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double low, high;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Constant 0.5 is first widened to 0.45 to 0.55, then gets 0.03 on each side: 0.42 to 0.58. For
  // 0.01 to 0.02 the widened range is -0.035 to 0.065 and the margin takes it to -0.065, which is
  // raised to 0 because no value is negative. Constant -0.02 has a negative value, so its lower
  // end stays at -0.1.
  const Case cases[] = {
      {"no values", {}, 0.0, 1.0},
      {"all NaN", {nan, nan}, 0.0, 1.0},
      {"constant 0.5", {0.5, 0.5, nan}, 0.42, 0.58},
      {"0.1 to 0.5", {0.1, 0.5}, 0.0, 0.62},
      {"0 to 0.5 keeps the floor", {0.0, 0.5}, 0.0, 0.65},
      {"0.01 to 0.02 widened below 0 keeps the floor", {0.01, 0.02}, 0.0, 0.095},
      {"-0.9 to 0.95", {-0.9, 0.95}, -1.455, 1.505},
      {"winds -6.5 to 6.3", {-6.5, 6.3, -2.0}, -10.34, 10.14},
      {"constant -0.02", {-0.02, -0.02}, -0.1, 0.06},
      {"span of exactly 0.1 kept", {2.0, 2.1}, 1.97, 2.13},
  };
  for (const Case& c : cases) {
    const std::vector<std::vector<double>> s{c.values};
    const auto [lo, hi] = value_range(s);
    EXPECT_NEAR(lo, c.low, 1e-9) << c.name;
    EXPECT_NEAR(hi, c.high, 1e-9) << c.name;
  }
  EXPECT_EQ(value_range({}), (std::pair<double, double>{0.0, 1.0})) << "no series";
}

TEST(TrendChart, MaskedDatesBecomeNaNAndOneDimensionalSeriesGetOneBand) {
  const auto flat = core::HostArray::from_vector({3}, std::vector<float>{1, 2, 3});
  const auto one = trend_series(flat, std::nullopt);
  EXPECT_EQ(one.shape(), (core::HostArray::Shape{3, 1}));

  auto two = core::HostArray::from_vector({3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
  // Flag 1 marks the second date, which covers elements 2 and 3 of the flat array, one for each
  // band.
  const auto mask = core::HostArray::from_bools({3}, {0, 1, 0});
  const auto masked = trend_series(two, mask);
  const auto v = masked.span<float>();
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_TRUE(std::isnan(v[2]) && std::isnan(v[3]));
  EXPECT_EQ(v[5], 6.0f);
  EXPECT_EQ(two.span<float>()[2], 3.0f) << "the decoded series is not changed";
  zorvkit::testing::expect_error<core::ValueError>(
      [&] { trend_series(two, core::HostArray::from_bools({2}, {0, 1})); });
}

TEST(TrendChart, LinesBreakAtNaNAndTheCurrentDateNeedsSwitchAndDate) {
  const auto dates = monthly(5);
  auto vals = core::HostArray::from_vector({5, 1}, std::vector<float>{0.1f, 0.2f, kNaN, 0.4f, 0.5f});
  const core::DateTime now(2020, 3, 1);
  const auto chart = build_trend_chart(0, 0, dates, vals, "ALL", 1, true, now, kMeasure);
  const auto runs = chart.segments(chart.entries.at(0));
  // The NaN at the third date splits five points into two runs of two. Each point takes two
  // numbers, x then y, so a run has size 4 and index 3 is the y of its second point.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].size(), 4u);
  // With 5 % added on both sides the axis covers 1.1 spans, so the first date lies at 0.05 / 1.1 =
  // 1/22 of the width.
  EXPECT_NEAR(runs[0][0], chart.area.left + (chart.area.right - chart.area.left) / 22.0, 1e-9)
      << "the first date sits 5 % of the span inside the x range";
  EXPECT_NEAR(runs[1][3], chart.y_pixel(0.5), 1e-9);
  ASSERT_TRUE(chart.current_date.has_value());
  EXPECT_EQ(chart.legend->labels.back(), "Current Date");
  // Black at opacity 0.8 over white leaves 255 * 0.2 = 51, hex 33, in each channel.
  EXPECT_EQ(chart.current_colour, "#333333");

  // Each pair lacks one of the two conditions: first the switch is off with a date set, then it is
  // on without a date.
  for (auto [show, current] : {std::pair{false, std::optional(now)}, std::pair{true, std::optional<core::DateTime>()}}) {
    const auto plain = build_trend_chart(0, 0, dates, vals, "ALL", 1, show, current, kMeasure);
    EXPECT_FALSE(plain.current_date.has_value());
    EXPECT_EQ(plain.legend->labels, std::vector<std::string>{"B1 Obs"});
  }
  // No band matches, yet the current-date line alone is enough to give the chart a legend.
  const auto empty = build_trend_chart(0, 0, dates, vals, "Band 9", 1, true, now, kMeasure);
  EXPECT_EQ(empty.legend->labels, std::vector<std::string>{"Current Date"});
  EXPECT_EQ(empty.legend->columns, 1);
  zorvkit::testing::expect_error<core::ValueError>(
      [&] { build_trend_chart(0, 0, monthly(4), vals, "ALL", 1, false, std::nullopt, kMeasure); });
}

TEST(TrendChart, DateAxisWidensTheRangeAndPlacesTicksOnUnitBoundaries) {
  const std::vector<double> one{100.0};
  EXPECT_EQ(date_range(one), (std::pair<double, double>{99.0, 101.0}));
  struct Case {
    const char* name;
    core::DateTime from, to;
    double width;  // axis pixels
    std::vector<std::string> labels;
  };
  // "decades" starts at 2002 because 1 January 2000 lies before the range. In "three years" a step
  // of 3 months would still give 12 ticks, one too many. In "days, narrow" a day is 10 pixels, and
  // labels 20 high need (20 + 4) / sin 30° = 48 pixels between them: three days give 30, seven
  // give 70.
  const Case cases[] = {
      // 20 years: yearly steps give 21 ticks, two-yearly 10.
      {"decades", {2000, 3, 1}, {2020, 3, 1}, 700,
       {"2002", "2004", "2006", "2008", "2010", "2012", "2014", "2016", "2018", "2020"}},
      // 3 years: too few years; months at a step of 4 give 9 ticks.
      {"three years", {2020, 1, 15}, {2023, 1, 15}, 700,
       {"2020-05", "2020-09", "2021-01", "2021-05", "2021-09", "2022-01", "2022-05", "2022-09", "2023-01"}},
      // 20 days: daily ticks would be 21; every second day from 1970-01-01
      // gives 11, across the month as within it.
      {"days", {2021, 3, 10}, {2021, 3, 30}, 700,
       {"2021-03-10", "2021-03-12", "2021-03-14", "2021-03-16", "2021-03-18", "2021-03-20", "2021-03-22",
        "2021-03-24", "2021-03-26", "2021-03-28", "2021-03-30"}},
      // The same days on a narrow axis: two and three days apart the turned
      // labels would touch; weekly ones (Thursdays) do not.
      {"days, narrow", {2021, 3, 10}, {2021, 3, 30}, 200, {"2021-03-11", "2021-03-18", "2021-03-25"}},
      {"month end", {2021, 1, 25}, {2021, 2, 8}, 700,
       {"2021-01-25", "2021-01-27", "2021-01-29", "2021-01-31", "2021-02-02", "2021-02-04", "2021-02-06",
        "2021-02-08"}},
      // 10 hours: every hour from 01:00 to 11:00, 11 ticks.
      {"hours", {2021, 3, 10, 1}, {2021, 3, 10, 11}, 700,
       {"2021-03-10 01:00", "2021-03-10 02:00", "2021-03-10 03:00", "2021-03-10 04:00", "2021-03-10 05:00",
        "2021-03-10 06:00", "2021-03-10 07:00", "2021-03-10 08:00", "2021-03-10 09:00", "2021-03-10 10:00",
        "2021-03-10 11:00"}},
  };
  for (const Case& c : cases) {
    // The range goes in without the 5 % widening, so ticks that fall exactly on either end are
    // expected too.
    const auto ticks = date_ticks(to_days(c.from), to_days(c.to), c.width, kMeasure);
    std::vector<std::string> labels;
    for (const auto& t : ticks) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  const auto days = date_ticks(to_days({2021, 3, 10}), to_days({2021, 3, 30}), 700, kMeasure);
  EXPECT_DOUBLE_EQ(days.at(1).value, to_days({2021, 3, 12}));

  // Turned labels clear each other along the text (the right one's length)
  // or across it (the line height), each with 4 pixels to spare.
  struct Gap {
    double gap, right_width, line_height;
    bool clear;
  };
  // The limits are about 62.35 and 48 pixels. Each case makes the other dimension so large (line
  // height 100 or width 500) that only one way of clearing can apply. A gap exactly at the limit
  // counts as clear; 0.01 less does not.
  const double along = 54.0 / std::cos(std::numbers::pi / 6.0), across = 24.0 / std::sin(std::numbers::pi / 6.0);
  for (const Gap& g : {Gap{along, 50, 100, true}, Gap{along - 0.01, 50, 100, false}, Gap{across, 500, 20, true},
                       Gap{across - 0.01, 500, 20, false}}) {
    EXPECT_EQ(date_labels_clear(g.gap, g.right_width, g.line_height), g.clear) << g.gap << " " << g.right_width;
  }
}

TEST(TrendChart, LegendSlotsHoldTheirMeasuredLabels) {
  // Eleven entries in three columns; the label widths come from the
  // measure, so a wider font gives a wider box.
  const auto dates = monthly(6);
  const auto chart = build_trend_chart(0, 0, dates, series(6, 10, 0.3f), "ALL", 10, true, dates[2], kMeasure);
  ASSERT_TRUE(chart.legend.has_value());
  const Legend& lg = *chart.legend;
  ASSERT_EQ(lg.slots.size(), 11u);
  for (std::size_t i = 0; i < lg.slots.size(); ++i) {
    const Box& t = lg.slots[i].text;
    EXPECT_DOUBLE_EQ(t.right - t.left, kMeasure.width(lg.labels[i])) << lg.labels[i];
    EXPECT_DOUBLE_EQ(t.bottom - t.top, 20.0);
    // Two opposite corners inside the box put the whole label rectangle inside it.
    EXPECT_TRUE(lg.box.contains(t.left, t.top) && lg.box.contains(t.right, t.bottom)) << lg.labels[i];
    EXPECT_LT(lg.slots[i].x_end, t.left) << "the handle ends before the label";
  }
  const TextMeasure wide{[](const std::string& text) { return 15.0 * static_cast<double>(text.size()); }, 30.0};
  const auto wider = build_trend_chart(0, 0, dates, series(6, 10, 0.3f), "ALL", 10, true, dates[2], wide);
  EXPECT_GT(wider.legend->box.right - wider.legend->box.left, lg.box.right - lg.box.left);
  EXPECT_GT(wider.legend->box.bottom - wider.legend->box.top, lg.box.bottom - lg.box.top);
}

TEST(TrendChart, LegendGoesWhereItCoversTheFewestPoints) {
  // Four bands (a legend of two rows) high in the right half and low in
  // the left: the upper right place covers markers, the upper left none.
  const auto dates = monthly(24);
  std::vector<float> v;
  for (int t = 0; t < 24; ++t) {
    // The first twelve dates lie near 0.6 and the last twelve near 1.0; the bands differ by 0.01,
    // so they stay close together.
    for (int k = 0; k < 4; ++k) v.push_back((t >= 12 ? 1.0f : 0.6f) + 0.01f * static_cast<float>(k));
  }
  const auto chart = build_trend_chart(0, 0, dates, core::HostArray::from_vector({24, 4}, v), "ALL", 4, false,
                                       std::nullopt, kMeasure);
  ASSERT_TRUE(chart.legend.has_value());
  EXPECT_STREQ(legend_place_name(chart.legend->place), "upper left");
  // The chosen box mirrored to the right side with the same inset. Its right edge is left at 0, so
  // contains() would reject every point here; the loop compares the other three edges itself.
  const Box upper_right = {chart.legend->box.left + (chart.area.right - chart.legend->box.right) -
                               (chart.legend->box.left - chart.area.left),
                           chart.legend->box.top, 0, chart.legend->box.bottom};
  int covered = 0;
  for (std::size_t t = 0; t < 24; ++t) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double x = chart.x_pixel(chart.dates[t]), y = chart.y_pixel(v[t * 4 + k]);
      EXPECT_FALSE(chart.legend->box.contains(x, y)) << t;
      covered += (x >= upper_right.left && y >= upper_right.top && y <= upper_right.bottom) ? 1 : 0;
    }
  }
  // Guards the test itself: if the upper right covered nothing either, it would win by being tried
  // first.
  EXPECT_GT(covered, 0) << "the first place tried would have covered markers";
  // A step of 0.1 would give 12 ticks, above the limit of 9; 0.2 gives six, from 0.0 to 1.0.
  const auto ticks = value_ticks(0.0, 1.15);
  EXPECT_EQ(ticks.front().label, "0.0");
  EXPECT_EQ(ticks.back().label, "1.0");
}

}  // namespace
}  // namespace zorvkit::viewer::trend
