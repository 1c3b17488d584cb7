#include "zorvkit/viewer/trend_chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::viewer::trend {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<core::DateTime> monthly(int count) {
  std::vector<core::DateTime> out;
  for (int i = 0; i < count; ++i) out.emplace_back(2020 + i / 12, 1 + i % 12, 15);
  return out;
}

// (T, C) values: band c at date t is base + 0.01 * c.
core::HostArray series(std::size_t t, std::size_t c, float base) {
  std::vector<float> v(t * c);
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t k = 0; k < c; ++k) v[i * c + k] = base + 0.01f * static_cast<float>(k);
  }
  return core::HostArray::from_vector({t, c}, std::move(v));
}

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
                                         static_cast<std::int64_t>(c.bands), false, std::nullopt);
    std::vector<std::string> labels;
    std::string colours;
    for (const auto& e : chart.entries) {
      labels.push_back(e.label);
      colours += e.colour_name;
    }
    EXPECT_EQ(labels, c.labels) << c.choice;
    EXPECT_EQ(colours, c.colours) << c.choice;
    EXPECT_EQ(chart.legend ? chart.legend->columns : 0, c.legend_columns) << c.choice;
  }
  const auto band2 = build_trend_chart(1, 2, dates, series(4, 6, 0.2f), "Band 2", 6, false, std::nullopt);
  EXPECT_FLOAT_EQ(static_cast<float>(band2.entries.at(0).values.at(0)), 0.21f) << "column 1";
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
  const Case cases[] = {
      {"no values", {}, 0.0, 1.0},
      {"all NaN", {nan, nan}, 0.0, 1.0},
      {"constant 0.5", {0.5, 0.5, nan}, 0.42, 0.58},
      {"0.1 to 0.5", {0.1, 0.5}, 0.0, 0.62},
      {"-0.9 to 0.95", {-0.9, 0.95}, 0.0, 1.505},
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
  const auto chart = build_trend_chart(0, 0, dates, vals, "ALL", 1, true, now);
  const auto runs = chart.segments(chart.entries.at(0));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].size(), 4u);
  EXPECT_NEAR(runs[0][0], chart.area.left + (chart.area.right - chart.area.left) / 22.0, 1e-9)
      << "the first date sits 5 % of the span inside the x range";
  EXPECT_NEAR(runs[1][3], chart.y_pixel(0.5), 1e-9);
  ASSERT_TRUE(chart.current_date.has_value());
  EXPECT_EQ(chart.legend->labels.back(), "Current Date");
  EXPECT_EQ(chart.current_colour, "#333333");

  for (auto [show, current] : {std::pair{false, std::optional(now)}, std::pair{true, std::optional<core::DateTime>()}}) {
    const auto plain = build_trend_chart(0, 0, dates, vals, "ALL", 1, show, current);
    EXPECT_FALSE(plain.current_date.has_value());
    EXPECT_EQ(plain.legend->labels, std::vector<std::string>{"B1 Obs"});
  }
  const auto empty = build_trend_chart(0, 0, dates, vals, "Band 9", 1, true, now);
  EXPECT_EQ(empty.legend->labels, std::vector<std::string>{"Current Date"});
  EXPECT_EQ(empty.legend->columns, 1);
  zorvkit::testing::expect_error<core::ValueError>(
      [&] { build_trend_chart(0, 0, monthly(4), vals, "ALL", 1, false, std::nullopt); });
}

TEST(TrendChart, DateAxisWidensTheRangeAndPlacesTicksOnUnitBoundaries) {
  const std::vector<double> one{100.0};
  EXPECT_EQ(date_range(one), (std::pair<double, double>{99.0, 101.0}));
  struct Case {
    const char* name;
    core::DateTime from, to;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      // 20 years: yearly steps give 21 ticks, two-yearly 10.
      {"decades", {2000, 3, 1}, {2020, 3, 1}, {"2002-01", "2004-01", "2006-01", "2008-01", "2010-01", "2012-01",
                                               "2014-01", "2016-01", "2018-01", "2020-01"}},
      // 3 years: too few years; months at a step of 4 give 9 ticks.
      {"three years", {2020, 1, 15}, {2023, 1, 15}, {"2020-05", "2020-09", "2021-01", "2021-05", "2021-09",
                                                      "2022-01", "2022-05", "2022-09", "2023-01"}},
      // 20 days: daily ticks would be 21; days 11, 13, ..., 29 (odd days
      // of the month) are 10.
      {"days", {2021, 3, 10}, {2021, 3, 30}, std::vector<std::string>(10, "2021-03")},
      // 10 hours: every hour from 01:00 to 11:00, 11 ticks.
      {"hours", {2021, 3, 10, 1}, {2021, 3, 10, 11}, std::vector<std::string>(11, "2021-03")},
  };
  for (const Case& c : cases) {
    const auto ticks = date_ticks(to_days(c.from), to_days(c.to));
    std::vector<std::string> labels;
    for (const auto& t : ticks) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  const auto days = date_ticks(to_days({2021, 3, 10}), to_days({2021, 3, 30}));
  EXPECT_DOUBLE_EQ(days.at(0).value, to_days({2021, 3, 11}));
}

TEST(TrendChart, LegendGoesWhereItCoversTheFewestPoints) {
  // Four bands (a legend of two rows) high in the right half and low in
  // the left: the upper right place covers markers, the upper left none.
  const auto dates = monthly(24);
  std::vector<float> v;
  for (int t = 0; t < 24; ++t) {
    for (int k = 0; k < 4; ++k) v.push_back((t >= 12 ? 1.0f : 0.6f) + 0.01f * static_cast<float>(k));
  }
  const auto chart = build_trend_chart(0, 0, dates, core::HostArray::from_vector({24, 4}, v), "ALL", 4, false,
                                       std::nullopt);
  ASSERT_TRUE(chart.legend.has_value());
  EXPECT_STREQ(legend_place_name(chart.legend->place), "upper left");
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
  EXPECT_GT(covered, 0) << "the first place tried would have covered markers";
  const auto ticks = value_ticks(0.0, 1.15);
  EXPECT_EQ(ticks.front().label, "0.0");
  EXPECT_EQ(ticks.back().label, "1.0");
}

}  // namespace
}  // namespace zorvkit::viewer::trend
