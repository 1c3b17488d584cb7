/*
 * Lets GUI tests look at what a Tk window shows and answer the dialogs the viewer opens.
 * capture_window copies a window's pixels from the X server into a WindowCapture, drawn_span finds
 * which canvas pixels chart a given row or column, and ScriptedPrompts serves queued answers in
 * order. Problems are reported with ADD_FAILURE, which records the failure and lets the test go
 * on, so each function still returns a usable value.
 */
#include "testing/gui/gui.hpp"

// GoogleTest before X11: Xlib's macros (None, Bool) would break its
// templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <tk.h>

#include <cmath>
#include <cstdio>

#include "zorvkit/viewer/interactive_render.hpp"
#include "zorvkit/viewer/tk_interp.hpp"

namespace zorvkit::testing {

// Coordinates beyond the capture give "outside", so an empty capture answers that for each pixel
// and a colour comparison fails without reading out of bounds.
std::string WindowCapture::hex(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return "outside";
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(x)) * 3;
  // Room for '#', six hex digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[at], rgb[at + 1], rgb[at + 2]);
  return text;
}

// Asks pixel_at about each frame pixel along the axis and grows one half-open run. If pixels 10,
// 11 and 12 chart the cell, the span goes from {10, 11} to {10, 13}, whose middle is 11.
PixelSpan drawn_span(const viewer::navigation::ViewMapping& view, bool along_x, std::int64_t cell) {
  const double offset = along_x ? view.img_offset_x : view.img_offset_y;
  const std::int64_t frame = view.render_dims[along_x ? 0 : 1];
  // Floor, not truncation, because the offset may be negative: -0.5 must start at pixel -1, not 0.
  const int from = static_cast<int>(std::floor(offset));
  const int to = from + static_cast<int>(viewer::render::shown_side(frame, view.img_scale));
  PixelSpan span;
  bool seen = false;
  for (int at = from; at < to; ++at) {
    // The other axis does not change a pixel's cell along this one.
    const auto [row, col] = viewer::navigation::pixel_at(view, along_x ? at : 0.0, along_x ? 0.0 : at);
    if ((along_x ? col : row) != cell) continue;
    if (!seen) {
      span = {at, at + 1};
      seen = true;
    } else if (span.end == at) {
      // end is the pixel just after the run, so equality with at means there is no gap; a match
      // further on is a second run and fails the test.
      span.end = at + 1;
    } else {
      ADD_FAILURE() << (along_x ? "column " : "row ") << cell << " is charted by pixels " << span.first << " to "
                    << span.end - 1 << " and again at " << at;
      return {};
    }
  }
  if (!seen) ADD_FAILURE() << "no pixel of the frame [" << from << ", " << to << ") charts " << cell;
  return span;
}

WindowCapture capture_window(viewer::TkInterp& tk, const std::string& path) {
  // Lets Tk handle its pending events and redraws first, so that the window's mapped state and
  // content are current.
  tk.update();
  WindowCapture out;
  Tk_Window main = Tk_MainWindow(tk.raw());
  Tk_Window win = main ? Tk_NameToWindow(tk.raw(), path.c_str(), main) : nullptr;
  // The mapped check also protects XGetImage, which raises an X error for a window that is not
  // viewable.
  if (win == nullptr || !Tk_IsMapped(win)) {
    ADD_FAILURE() << "window " << path << " is not shown";
    return out;
  }
  Display* display = Tk_Display(win);
  // Tk's requests reach the server on this same connection; the sync makes
  // sure they are all drawn before the image is read.
  XSync(display, False);
  XImage* image = XGetImage(display, Tk_WindowId(win), 0, 0, static_cast<unsigned>(Tk_Width(win)),
                            static_cast<unsigned>(Tk_Height(win)), AllPlanes, ZPixmap);
  if (image == nullptr) {
    ADD_FAILURE() << "XGetImage failed for " << path;
    return out;
  }
  // The sizes come from the image itself, so the buffer and the loops below agree with what was
  // fetched.
  out.width = image->width;
  out.height = image->height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  std::size_t at = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The private server is TrueColor 24-bit: red, green, blue masks.
      const unsigned long pixel = XGetPixel(image, x, y);
      // The masks select the channels and the fixed shifts bring them down to a byte: pixel
      // 0x123456 is stored as 0x12, 0x34, 0x56.
      out.rgb[at++] = static_cast<std::uint8_t>((pixel & image->red_mask) >> 16);
      out.rgb[at++] = static_cast<std::uint8_t>((pixel & image->green_mask) >> 8);
      out.rgb[at++] = static_cast<std::uint8_t>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  return out;
}

void ScriptedPrompts::expect(std::string kind, std::optional<std::string> answer) {
  queue_.emplace_back(std::move(kind), std::move(answer));
}

// The call is recorded before it is checked, so calls() also holds unexpected questions. On a
// mismatch the front entry stays queued, which lets a later matching question still use it and
// keeps exhausted() false until then.
std::optional<std::string> ScriptedPrompts::answer(Call call) {
  calls_.push_back(call);
  if (queue_.empty() || queue_.front().first != call.kind) {
    ADD_FAILURE() << "unexpected " << call.kind << " prompt '" << call.title << "': " << call.text;
    return std::nullopt;
  }
  std::optional<std::string> value = std::move(queue_.front().second);
  queue_.pop_front();
  return value;
}

// Messages use the queue too, so a test must expect them in order with the questions; the answer
// itself is dropped.
void ScriptedPrompts::show_info(const std::string& title, const std::string& message) {
  answer({"info", title, message});
}

void ScriptedPrompts::show_warning(const std::string& title, const std::string& message) {
  answer({"warning", title, message});
}

void ScriptedPrompts::show_error(const std::string& title, const std::string& message) {
  answer({"error", title, message});
}

std::optional<std::string> ScriptedPrompts::ask_open_filename(const viewer::FileDialog& dialog) {
  return answer({"open", dialog.title, dialog.initial_file});
}

std::optional<std::string> ScriptedPrompts::ask_save_filename(const viewer::FileDialog& dialog) {
  return answer({"save", dialog.title, dialog.initial_file});
}

std::optional<std::string> ScriptedPrompts::ask_directory(const std::string& title) {
  return answer({"directory", title, ""});
}

// No answer is passed on as nullopt. A queued answer must start with a decimal number, since stoll
// throws on text it cannot convert.
std::optional<std::int64_t> ScriptedPrompts::ask_integer(const viewer::IntegerPrompt& prompt) {
  const std::optional<std::string> value = answer({"integer", prompt.title, prompt.text});
  if (!value) return std::nullopt;
  return std::stoll(*value);
}

}  // namespace zorvkit::testing
