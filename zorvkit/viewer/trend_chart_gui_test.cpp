// The trend window's date axis and legend as Tk draws them, measured with
// the font the canvas uses.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "testing/gui/gui.hpp"
#include "zorvkit/viewer/trend_chart.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using core::HostArray;
using Peer = ZORVInteractiveViewerTestPeer;

// A text item's extent along and across its reading direction: turned
// anticlockwise by `angle` degrees about its anchor, the north-east corner.
struct Strip {
  double along_lo, along_hi, across_lo, across_hi;
};

class TrendWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tk = std::make_unique<TkInterp>();
    prompts = std::make_shared<zorvkit::testing::ScriptedPrompts>();
    viewer = std::make_unique<ZORVInteractiveViewer>(tk.get(), "native_cpu", prompts);
    tk->update();
  }
  static void TearDownTestSuite() {
    viewer.reset();
    tk.reset();
  }
  // The chart of `dates` with `bands` bands of rising values; returns the
  // canvas.
  static std::string chart(const std::vector<core::DateTime>& dates, std::int64_t bands) {
    viewer->obs_datetimes = dates;
    viewer->current_dt = dates[dates.size() / 2];
    viewer->C = bands;
    std::vector<float> v;
    for (std::size_t t = 0; t < dates.size(); ++t) {
      for (std::int64_t b = 0; b < bands; ++b) v.push_back(0.2f + 0.01f * static_cast<float>(t + b));
    }
    const auto n = static_cast<std::size_t>(bands);
    return Peer::show_trend_chart(*viewer, 3, 4, HostArray::from_vector({dates.size(), n}, v));
  }
  static std::vector<std::string> items(const std::string& canvas, const std::string& tag) {
    return tk->split_list(tk->call({canvas, "find", "withtag", tag}));
  }
  static std::vector<double> numbers(const std::string& list) {
    std::vector<double> out;
    for (const auto& word : tk->split_list(list)) out.push_back(tk->get_double(word));
    return out;
  }
  // Where Tk puts a turned text item: its anchor point projected on the
  // reading direction u and on v, a quarter turn clockwise from u, then
  // spread over the measured width and line height.
  static Strip strip(const std::string& canvas, const std::string& item) {
    const auto at = numbers(tk->call({canvas, "coords", item}));
    const std::string font = tk->call({canvas, "itemcget", item, "-font"});
    const std::string text = tk->call({canvas, "itemcget", item, "-text"});
    const double angle = tk->get_double(tk->call({canvas, "itemcget", item, "-angle"})) * std::numbers::pi / 180.0;
    const double width = tk->get_double(tk->call({"font", "measure", font, "-displayof", ".", text}));
    const double height = tk->get_double(tk->call({"font", "metrics", font, "-displayof", ".", "-linespace"}));
    const double ux = std::cos(angle), uy = -std::sin(angle);  // screen y grows downwards
    const double along = at[0] * ux + at[1] * uy, across = at[0] * -uy + at[1] * ux;
    return {along - width, along, across, across + height};
  }

  inline static std::unique_ptr<TkInterp> tk;
  inline static std::shared_ptr<zorvkit::testing::ScriptedPrompts> prompts;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
};

TEST_F(TrendWindow, DateLabelsAreUniqueOrderedAndApartForEverySpan) {
  struct Span {
    const char* name;
    double days;
  };
  const Span spans[] = {{"3 days", 3},           {"2 weeks", 14},          {"2 months", 61},
                        {"5 months", 152},       {"14 months", 426},       {"11 years", 11 * 365.25},
                        {"30 years", 30 * 365.25}};
  for (const Span& s : spans) {
    SCOPED_TRACE(s.name);
    // Nine observations spread evenly over the span, from mid-January.
    std::vector<core::DateTime> dates;
    const core::DateTime start(2019, 1, 17);
    for (int i = 0; i < 9; ++i) dates.push_back(start.plus_days(s.days * i / 8.0));
    const std::string canvas = chart(dates, 1);
    const std::string win = tk->call({"winfo", "toplevel", canvas});
    tk->update();
    std::vector<std::pair<double, std::string>> labels;
    std::vector<Strip> strips;
    for (const auto& item : items(canvas, "date_label")) {
      labels.emplace_back(numbers(tk->call({canvas, "coords", item}))[0], tk->call({canvas, "itemcget", item, "-text"}));
      strips.push_back(strip(canvas, item));
    }
    ASSERT_GE(labels.size(), 3u) << "an axis with fewer labels reads nothing";
    for (std::size_t i = 1; i < labels.size(); ++i) {
      EXPECT_LT(labels[i - 1].first, labels[i].first) << labels[i].second;
      // ISO dates sort as text in time order: ordered and unique at once.
      EXPECT_LT(labels[i - 1].second, labels[i].second);
    }
    // Same angle, so two labels are apart when their extents are apart
    // along the text or across it.
    for (std::size_t i = 0; i < strips.size(); ++i) {
      for (std::size_t j = i + 1; j < strips.size(); ++j) {
        const Strip &a = strips[i], &b = strips[j];
        const bool apart = a.along_hi <= b.along_lo || b.along_hi <= a.along_lo || a.across_hi <= b.across_lo ||
                           b.across_hi <= a.across_lo;
        EXPECT_TRUE(apart) << labels[i].second << " overlaps " << labels[j].second;
      }
    }
    tk->call({"destroy", win});
  }
}

TEST_F(TrendWindow, LegendBoxHoldsEveryEntrysText) {
  // Ten bands and the current date: eleven entries in three columns, the
  // longest labels ("B10 Obs", "Current Date") where a fixed glyph width
  // would misjudge them.
  std::vector<core::DateTime> dates;
  for (int m = 1; m <= 6; ++m) dates.emplace_back(2022, m, 1);
  viewer->ts_band_var->set("ALL");
  const std::string canvas = chart(dates, 10);
  const std::string win = tk->call({"winfo", "toplevel", canvas});
  tk->update();
  const auto box_items = items(canvas, "legend_box");
  ASSERT_EQ(box_items.size(), 1u);
  const auto box = numbers(tk->call({canvas, "coords", box_items[0]}));
  const auto texts = items(canvas, "legend_text");
  ASSERT_EQ(texts.size(), 11u);
  std::vector<std::string> seen;
  for (const auto& item : texts) {
    const std::string text = tk->call({canvas, "itemcget", item, "-text"});
    seen.push_back(text);
    const auto ink = numbers(tk->call({canvas, "bbox", item}));
    EXPECT_GE(ink[0], box[0]) << text;
    EXPECT_GE(ink[1], box[1]) << text;
    EXPECT_LE(ink[2], box[2]) << text;
    EXPECT_LE(ink[3], box[3]) << text;
  }
  EXPECT_EQ(seen.front(), "B1 Obs");
  EXPECT_EQ(seen.back(), "Current Date");
  tk->call({"destroy", win});
}

}  // namespace
}  // namespace zorvkit::viewer
