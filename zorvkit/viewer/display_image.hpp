// Display images (u8 host arrays, (rows, cols, 3) RGB or (rows, cols) grey):
// the canvas's bilinear scaler, and through libgd Lanczos resizing, text and
// animated GIFs; the transfer into a Tk photo.
// Every libgd image is owned here and destroyed on every path.
//
// Thread contract: re-entrant, except put_photo (the GUI thread).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/host_array.hpp"

namespace zorvkit::viewer {

class TkInterp;

// `img` resized to width x height at `scale` output pixels per source pixel
// on both axes, bilinearly: output pixel (x, y) shows source position
// ((x + 0.5) / scale - 0.5, (y + 0.5) / scale - 0.5), clamped to the first
// and last source row and column. Source pixel (r, c) thus covers output
// [c x scale, (c + 1) x scale) by [r x scale, (r + 1) x scale), as the
// canvas mapping assumes, and the last row and column are shown. Weights
// are in 1/256 steps; reducing takes no area average. A grey picture stays
// grey. ValueError for a side below 1 or a scale that is not positive.
core::HostArray resize_bilinear(const core::HostArray& img, std::int64_t width, std::int64_t height, double scale);

// `img` resized to width x height with libgd's Lanczos filter (GD_LANCZOS3).
core::HostArray resize_lanczos(const core::HostArray& img, std::int64_t width, std::int64_t height);

// `img` as 8-bit RGB: a grey picture has its value in all three channels.
core::HostArray to_rgb(const core::HostArray& img);

// The GIF frame delay, in hundredths of a second, of a frame interval in
// milliseconds: rounded (halves to even), kept within 1 to 65535.
int gif_delay(std::int64_t interval_ms);

// An animated GIF written frame by frame (gdImageGifAnimBegin, Add, End):
// endless loop, one delay for every frame, a colour table per frame chosen
// by libgd. The file is made at a core::AtomicFile temporary and appears at
// `path` only on `commit`; a writer destroyed before leaves no file and an
// existing one unchanged. One frame is held at a time. One thread at a time.
class GifAnimationWriter {
 public:
  // Errors of core::AtomicFile (FileNotFoundError for a missing folder).
  GifAnimationWriter(const std::filesystem::path& path, int delay_centiseconds);
  ~GifAnimationWriter();
  GifAnimationWriter(const GifAnimationWriter&) = delete;
  GifAnimationWriter& operator=(const GifAnimationWriter&) = delete;

  // Appends an RGB or grey frame; the first sets the animation's size.
  // ValueError for a frame larger than the first; OSError when the stream
  // fails.
  void add(const core::HostArray& frame);
  std::size_t frames() const noexcept { return frames_; }
  // Ends the stream and renames the file over `path`. ValueError without a
  // frame; OSError when the stream or the rename fails.
  void commit();

 private:
  std::unique_ptr<core::AtomicFile> file_;
  std::FILE* out_ = nullptr;
  int delay_;
  std::size_t frames_ = 0;
  std::size_t width_ = 0, height_ = 0;
};

// The font of the colour bar's labels: the TrueType file "arial.ttf" where
// libgd finds it by name (GDFONTPATH and its default folders), else DejaVu
// Sans through fontconfig (a match of another family counts as missing),
// else libgd's built-in giant font (empty `file`).
struct LabelFont {
  std::string file;
  double pixels = 42.0;
};
LabelFont label_font();

// Draws `text` on the RGB picture with its top-left corner near (x, y) in
// `rgb`. RuntimeError with libgd's message when the font cannot draw.
void draw_text(core::HostArray& img, int x, int y, const std::string& text,
               std::array<std::uint8_t, 3> rgb, const LabelFont& font);

// Replaces the content of the Tk photo `photo` (which must exist) by `img`.
void put_photo(TkInterp& tk, const std::string& photo, const core::HostArray& img);

}  // namespace zorvkit::viewer
