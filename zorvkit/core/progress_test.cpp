/*
 * Tests the progress bar in two parts. The layouts are compared through the static format_line
 * with fixed elapsed times, so those results do not depend on the clock. The live bar is run
 * against a captured std::cerr, and only text that must appear at any speed is looked for.
 */
#include "zorvkit/core/progress.hpp"

#include <gtest/gtest.h>

#include "testing/capture.hpp"

namespace zorvkit::core {
namespace {

TEST(ProgressBar, LineLayouts) {
  struct Case {
    std::int64_t count;
    std::optional<std::int64_t> total;
    double elapsed;
    ProgressFields fields;
    std::string line;
  };
  // In the last row one item took 3725 s, so the three left need 11175 s, which is 3:06:15. A rate
  // under one per second turns into seconds per item: 5 in 10 s is 2.00s/it.
  const Case cases[] = {
      {0, 5, 0.0, {}, "Loading Tiffs:   0%|                    | 0/5 [00:00<?, ?it/s]"},
      {2, 5, 1.0, {}, "Loading Tiffs:  40%|########            | 2/5 [00:01<00:01, 2.00it/s]"},
      {5, 5, 10.0, {}, "Loading Tiffs: 100%|####################| 5/5 [00:10<00:00, 2.00s/it]"},
      {3, std::nullopt, 2.0, {}, "Loading Tiffs: 3it [00:02, 1.50it/s]"},
      {1, 4, 3725.0, {{"loss", "0.0123"}, {"lr", "0.001"}},
       "Loading Tiffs:  25%|#####               | 1/4 [1:02:05<3:06:15, 3725.00s/it, loss=0.0123, lr=0.001]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressBar::format_line("Loading Tiffs", c.count, c.total, c.elapsed, c.fields), c.line);
  }
  // A named unit replaces "it" in every rate form and in the open count.
  EXPECT_EQ(ProgressBar::format_line("R", 0, 5, 0.0, {}, "frame"),
            "R:   0%|                    | 0/5 [00:00<?, ?frame/s]");
  EXPECT_EQ(ProgressBar::format_line("R", 2, 5, 1.0, {}, "frame"),
            "R:  40%|########            | 2/5 [00:01<00:01, 2.00frame/s]");
  EXPECT_EQ(ProgressBar::format_line("R", 5, 5, 10.0, {}, "frame"),
            "R: 100%|####################| 5/5 [00:10<00:00, 2.00s/frame]");
  EXPECT_EQ(ProgressBar::format_line("R", 3, std::nullopt, 2.0, {}, "frame"),
            "R: 3frame [00:02, 1.50frame/s]");
}

TEST(ProgressBar, WritesToItsStreamAndEndsTheLineOnce) {
  // Must come before the bar, whose constructor already draws to std::cerr.
  testing::CaptureStream err(std::cerr);
  {
    ProgressBar bar("Loading Tiffs", 3);
    bar.update();
    bar.set_postfix({{"loss", "0.5"}});
    // 1 + 2 reaches the total of 3, so this draws even within the redraw interval.
    bar.update(2);
    EXPECT_EQ(bar.count(), 3);
    // Probably too soon after the last drawing to show; close has to bring it out.
    bar.set_label("Stopped early");
    EXPECT_EQ(bar.label(), "Stopped early");
    bar.close();
    bar.update();  // ignored after close
    EXPECT_EQ(bar.count(), 3);
  }
  const std::string text = err.str();
  // rfind from position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("\rLoading Tiffs:   0%", 0), 0u);
  EXPECT_NE(text.find("3/3 ["), std::string::npos);
  EXPECT_NE(text.find("loss=0.5]"), std::string::npos);
  // The closing line carries the new label.
  EXPECT_NE(text.find("\rStopped early: 100%"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // close and the destructor both ran, yet the line is ended once.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace zorvkit::core
