// Support of the GUI tests (label "gui"): window captures and scripted
// dialogs. The test program's main (gui_main.cpp) starts a private X server
// for the whole run and points DISPLAY at it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/prompts.hpp"

namespace zorvkit::viewer {
class TkInterp;
}

namespace zorvkit::testing {

// An RGB picture of a window's content.
struct WindowCapture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // row-major, 3 bytes a pixel
  // "#rrggbb" of pixel (x, y).
  std::string hex(int x, int y) const;
};

// Captures the Tk window `path` of `tk` as shown now (XGetImage on Tk's own
// display connection, after Tk's pending drawing is done). Fails the test
// and returns an empty capture when the window is not viewable.
WindowCapture capture_window(viewer::TkInterp& tk, const std::string& path);

// Canvas pixels [first, end) along one axis.
struct PixelSpan {
  int first = 0;
  int end = 0;
  // The pixel at the middle of the span: where a click at the centre of
  // what the span draws lands.
  int middle() const { return first + (end - first) / 2; }
};

// The pixels of the shown frame (the last render's picture, from the
// canvas offset over the render's pixels at the view's scale) that chart
// whole-image column `cell` (`along_x`) or row `cell` by the viewer's own
// rule, navigation::pixel_at: a pixel draws the cell its centre lies in,
// whatever fraction of a pixel the cell's edges fall on. Fails the test
// and returns an empty span when no frame pixel charts the cell or those
// that do are not one run.
PixelSpan drawn_span(const viewer::navigation::ViewMapping& view, bool along_x, std::int64_t cell);

// Answers the viewer's questions from a queue. Each expect_* call queues
// the next expected question and its answer; a question that does not
// match the front of the queue (or finds it empty) fails the test and gets
// no answer. Every question is recorded.
class ScriptedPrompts final : public viewer::Prompts {
 public:
  struct Call {
    std::string kind;  // "info", "warning", "error", "open", "save", "directory", "integer"
    std::string title;
    std::string text;  // message, prompt text, or the initial file
  };

  void expect(std::string kind, std::optional<std::string> answer = std::nullopt);
  const std::vector<Call>& calls() const { return calls_; }
  bool exhausted() const { return queue_.empty(); }

  void show_info(const std::string& title, const std::string& message) override;
  void show_warning(const std::string& title, const std::string& message) override;
  void show_error(const std::string& title, const std::string& message) override;
  std::optional<std::string> ask_open_filename(const viewer::FileDialog& dialog) override;
  std::optional<std::string> ask_save_filename(const viewer::FileDialog& dialog) override;
  std::optional<std::string> ask_directory(const std::string& title) override;
  std::optional<std::int64_t> ask_integer(const viewer::IntegerPrompt& prompt) override;

 private:
  std::optional<std::string> answer(Call call);

  std::deque<std::pair<std::string, std::optional<std::string>>> queue_;
  std::vector<Call> calls_;
};

}  // namespace zorvkit::testing
