// Support of the GUI tests (label "gui"): window captures and scripted
// dialogs. The test program's main (gui_main.cpp) starts a private X server
// for the whole run and points DISPLAY at it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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
