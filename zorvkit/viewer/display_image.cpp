/*
 * Moves display images between host arrays and the pixel layouts of libgd and Tk, and resizes,
 * labels or animates them. Work done by libgd copies the array into a true-colour image with
 * to_gd, and resizing and text copy the result back with from_gd. The bilinear scaler does without
 * libgd: axis_taps computes source pixels and weights once per axis, and resize_into blends rows
 * from them in integer arithmetic. Pixels are read as u8 in row-major order without row padding.
 * GifAnimationWriter keeps state between calls: it needs at least one add, then a commit that
 * publishes the file.
 */
#include "zorvkit/viewer/display_image.hpp"

#include <fontconfig/fontconfig.h>
#include <gd.h>
#include <gdfontg.h>
#include <tk.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/viewer/tk_interp.hpp"

namespace zorvkit::viewer {
namespace {

// Ties each image to gdImageDestroy, so the throws between creating an image and returning need no
// cleanup of their own.
struct GdDeleter {
  void operator()(gdImagePtr im) const noexcept { gdImageDestroy(im); }
};
using GdImage = std::unique_ptr<gdImage, GdDeleter>;

// Only the number of dimensions is tested. Callers step three bytes per pixel through everything
// else, so a colour array must have exactly three channels.
bool is_grey(const core::HostArray& img) { return img.ndim() == 2; }

GdImage to_gd(const core::HostArray& img) {
  const int h = static_cast<int>(img.dim(0)), w = static_cast<int>(img.dim(1));
  GdImage im(gdImageCreateTrueColor(w, h));
  // libgd reports a failed allocation or an unusable size by a null pointer, which must be caught
  // before tpixels is touched.
  if (!im) throw core::RuntimeError("cannot create a " + std::to_string(w) + "x" + std::to_string(h) + " image");
  const auto p = img.span<const std::uint8_t>();
  const std::size_t ch = is_grey(img) ? 1 : 3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The factors are widened before multiplying so that a large picture cannot overflow int.
      // With w = 4 and three channels, pixel (x 1, y 2) starts at byte (2 x 4 + 1) x 3 = 27.
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * ch;
      // For a grey picture all three offsets are 0, so the one byte is repeated as red, green and
      // blue.
      const int r = p[at], g = p[at + (ch == 3 ? 1 : 0)], b = p[at + (ch == 3 ? 2 : 0)];
      // tpixels is indexed row first. gdTrueColor leaves the alpha bits at 0, which libgd takes as
      // opaque.
      im->tpixels[y][x] = gdTrueColor(r, g, b);
    }
  }
  return im;
}

// The shape of `out` drives the loops and nothing is compared with the image, so `im` must be true
// colour and at least as large as `out`. Alpha is dropped.
void from_gd(const gdImagePtr im, core::HostArray& out) {
  const std::size_t h = out.dim(0), w = out.dim(1);
  const std::size_t ch = is_grey(out) ? 1 : 3;
  auto o = out.span<std::uint8_t>();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const int c = im->tpixels[y][x];
      const std::size_t at = (y * w + x) * ch;
      if (ch == 1) {
        // Red alone is enough for grey, because to_gd wrote the same value into all three
        // channels.
        o[at] = static_cast<std::uint8_t>(gdTrueColorGetRed(c));
      } else {
        o[at] = static_cast<std::uint8_t>(gdTrueColorGetRed(c));
        o[at + 1] = static_cast<std::uint8_t>(gdTrueColorGetGreen(c));
        o[at + 2] = static_cast<std::uint8_t>(gdTrueColorGetBlue(c));
      }
    }
  }
}

// True when libgd can lay out text in `font` (found as libgd finds fonts).
bool gd_font_usable(const std::string& font, double pixels) {
  int brect[8];
  gdFTStringExtra extra{};
  // At 72 dpi one point is one pixel, so the size passed to libgd is in pixels. At 96 dpi a size
  // of 42 would come out as 56 pixels.
  extra.flags = gdFTEX_RESOLUTION;
  extra.hdpi = 72;
  extra.vdpi = 72;
  // With a null image libgd only computes the bounding box, so a missing or unreadable font shows
  // up as an error string without anything being drawn.
  char* err = gdImageStringFTEx(nullptr, brect, 0, const_cast<char*>(font.c_str()), pixels, 0.0, 0, 0,
                                const_cast<char*>("1"), &extra);
  return err == nullptr;
}

// Gives the file of the first match for `family`, or an empty string when the configuration, the
// pattern or the match fails, or when another family is matched.
std::string fontconfig_file(const char* family) {
  // A configuration of its own, loaded now: the process-wide one would keep
  // the FONTCONFIG_FILE of its first use.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  std::string file;
  if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family))) {
    // Both substitutions have to run before FcFontMatch, which expects a pattern already completed
    // with the configured rules and defaults.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (match != nullptr) {
      FcChar8* got_family = nullptr;
      FcChar8* got_file = nullptr;
      // FcFontMatch returns the closest font even when the family is not installed, so the name it
      // found is compared exactly with the one requested.
      if (FcPatternGetString(match, FC_FAMILY, 0, &got_family) == FcResultMatch &&
          FcPatternGetString(match, FC_FILE, 0, &got_file) == FcResultMatch &&
          std::string(reinterpret_cast<const char*>(got_family)) == family) {
        // The string belongs to `match`, so it is copied before the pattern is destroyed.
        file = reinterpret_cast<const char*>(got_file);
      }
      FcPatternDestroy(match);
    }
  }
  FcConfigDestroy(config);
  return file;
}

}  // namespace

namespace {

// Guards both resizers. An empty source must stop here because axis_taps computes src_n - 1, which
// would wrap around for 0, and a negative size would turn huge in the later unsigned casts.
void check_size(const core::HostArray& img, std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || img.dim(0) == 0 || img.dim(1) == 0) {
    throw core::ValueError("cannot resize the image to " + std::to_string(width) + "x" + std::to_string(height));
  }
}

core::HostArray resize_with(const core::HostArray& img, std::int64_t width, std::int64_t height,
                            gdInterpolationMethod method) {
  check_size(img, width, height);
  GdImage src = to_gd(img);
  // gdImageScale takes its filter from the source image, so the method must be set before the
  // call.
  gdImageSetInterpolationMethod(src.get(), method);
  GdImage dst(gdImageScale(src.get(), static_cast<unsigned>(width), static_cast<unsigned>(height)));
  if (!dst) throw core::RuntimeError("cannot resize the image to " + std::to_string(width) + "x" + std::to_string(height));
  core::HostArray out = is_grey(img)
                            ? core::HostArray(core::DType::u8, {static_cast<std::size_t>(height), static_cast<std::size_t>(width)})
                            : core::HostArray(core::DType::u8, {static_cast<std::size_t>(height), static_cast<std::size_t>(width), 3});
  from_gd(dst.get(), out);
  return out;
}

// One axis of the scaler: output position i samples source position
// (i + 0.5) / scale - 0.5, clamped to the first and last source pixel, so
// the centre of an output pixel lies over the point of the source it shows.
// `lo` and `hi` are the neighbouring source pixels, `w` the weight of `hi`
// in 1/256 steps.
struct Tap {
  std::uint32_t lo;
  std::uint32_t hi;
  std::uint32_t w;
};

constexpr std::uint32_t kOne = 256;  // weight 1.0

// Needs src_n of at least 1. Doubling two pixels to four (scale 2) gives positions -0.25, 0.25,
// 0.75 and 1.25; the ends clamp to 0 and 1, and the weights of `hi` become 0, 64, 192 and 0.
std::vector<Tap> axis_taps(std::size_t out_n, std::size_t src_n, double scale) {
  std::vector<Tap> taps(out_n);
  const double last = static_cast<double>(src_n - 1);
  for (std::size_t i = 0; i < out_n; ++i) {
    const double s = std::clamp((static_cast<double>(i) + 0.5) / scale - 0.5, 0.0, last);
    const double lo = std::floor(s);
    const auto l = static_cast<std::uint32_t>(lo);
    // `hi` stops at the last pixel, where it equals `lo`, so no read goes past the row. The weight
    // can round up to a full 256, as for a fraction of 0.999, and then `hi` counts alone.
    taps[i] = {l, std::min(l + 1, static_cast<std::uint32_t>(src_n - 1)),
               static_cast<std::uint32_t>(std::lround((s - lo) * kOne))};
  }
  return taps;
}

// Source row `src` blended along x into `out` (16-bit sums of two taps).
template <std::size_t Ch>
void blend_row(const std::uint8_t* src, const std::vector<Tap>& xs, std::uint16_t* out) {
  for (std::size_t x = 0; x < xs.size(); ++x) {
    const Tap t = xs[x];
    const std::uint8_t* a = src + t.lo * Ch;
    const std::uint8_t* b = src + t.hi * Ch;
    for (std::size_t k = 0; k < Ch; ++k) {
      // The two weights add up to 256, so the sum is at most 255 x 256 = 65280 and fits 16 bits
      // without rounding at this stage.
      out[x * Ch + k] = static_cast<std::uint16_t>(a[k] * (kOne - t.w) + b[k] * t.w);
    }
  }
}

// Blends along x first, then along y, rounding only once at the end. `dst` must hold ys.size()
// rows of xs.size() x Ch bytes.
template <std::size_t Ch>
void resize_into(const std::uint8_t* src, std::size_t src_w, const std::vector<Tap>& xs,
                 const std::vector<Tap>& ys, std::uint8_t* dst) {
  const std::size_t row = xs.size() * Ch;
  // The two source rows of the last output row, blended along x: growing
  // pictures reuse them for many output rows.
  std::vector<std::uint16_t> upper(row), lower(row);
  // SIZE_MAX matches no source row, so the first output row fills both buffers.
  std::size_t upper_at = SIZE_MAX, lower_at = SIZE_MAX;
  for (std::size_t y = 0; y < ys.size(); ++y) {
    const Tap t = ys[y];
    if (upper_at != t.lo) {
      // Moving down one source row turns the old lower row into the upper one. From rows (0, 1) to
      // (1, 2) the swap keeps row 1, and only row 2 is blended anew.
      if (lower_at == t.lo) {
        std::swap(upper, lower);
        std::swap(upper_at, lower_at);
      } else {
        blend_row<Ch>(src + t.lo * src_w * Ch, xs, upper.data());
        upper_at = t.lo;
      }
    }
    // This test follows the swap because the swap leaves an outdated row in `lower`. At the last
    // source row `lo` equals `hi`, and both buffers then hold that row.
    if (lower_at != t.hi) {
      blend_row<Ch>(src + t.hi * src_w * Ch, xs, lower.data());
      lower_at = t.hi;
    }
    const std::uint32_t wu = kOne - t.w, wl = t.w;
    std::uint8_t* o = dst + y * row;
    for (std::size_t i = 0; i < row; ++i) {
      // At most 255 x 256 x 256 < 2^24: no overflow in 32 bits.
      o[i] = static_cast<std::uint8_t>((upper[i] * wu + lower[i] * wl + kOne * kOne / 2) / (kOne * kOne));
    }
  }
}

// An `err` of 0 means no reason is known, and the message then ends after the path.
[[noreturn]] void raise_stream(const std::filesystem::path& path, int err) {
  throw core::OSError("cannot write GIF '" + path.string() + "'" + (err ? std::string(": ") + std::strerror(err) : ""));
}

}  // namespace

core::HostArray resize_bilinear(const core::HostArray& img, std::int64_t width, std::int64_t height, double scale) {
  check_size(img, width, height);
  // The negated comparison also rejects NaN, for which every ordered comparison is false.
  if (!(scale > 0.0) || !std::isfinite(scale)) {
    throw core::ValueError("resize scale must be positive and finite, got " + core::float_repr(scale));
  }
  const std::size_t h = img.dim(0), w = img.dim(1);
  const auto out_w = static_cast<std::size_t>(width), out_h = static_cast<std::size_t>(height);
  // The size and the scale are independent: output beyond source size x scale repeats the last
  // source column or row through the clamp.
  const std::vector<Tap> xs = axis_taps(out_w, w, scale), ys = axis_taps(out_h, h, scale);
  const auto src = img.span<const std::uint8_t>();
  if (is_grey(img)) {
    core::HostArray out(core::DType::u8, {out_h, out_w});
    resize_into<1>(src.data(), w, xs, ys, out.span<std::uint8_t>().data());
    return out;
  }
  core::HostArray out(core::DType::u8, {out_h, out_w, 3});
  resize_into<3>(src.data(), w, xs, ys, out.span<std::uint8_t>().data());
  return out;
}

core::HostArray resize_lanczos(const core::HostArray& img, std::int64_t width, std::int64_t height) {
  return resize_with(img, width, height, GD_LANCZOS3);
}

core::HostArray to_rgb(const core::HostArray& img) {
  if (!is_grey(img)) return img.copy();
  const std::size_t h = img.dim(0), w = img.dim(1);
  core::HostArray out(core::DType::u8, {h, w, 3});
  const auto src = img.span<const std::uint8_t>();
  auto dst = out.span<std::uint8_t>();
  // Grey pixel i fills bytes 3i to 3i + 2, so pixel 2 goes to bytes 6, 7 and 8.
  for (std::size_t i = 0; i < h * w; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
  return out;
}

// In the default rounding mode 25 ms gives 2 and 35 ms gives 4, while 4 ms rounds to 0 and is
// raised to 1. Clamping happens in double, so a huge interval cannot overflow the cast to int.
int gif_delay(std::int64_t interval_ms) {
  const double centis = std::nearbyint(static_cast<double>(interval_ms) / 10.0);
  return static_cast<int>(std::clamp(centis, 1.0, 65535.0));
}

GifAnimationWriter::GifAnimationWriter(const std::filesystem::path& path, int delay_centiseconds)
    : file_(std::make_unique<core::AtomicFile>(path)), delay_(std::clamp(delay_centiseconds, 1, 65535)) {
  // Frames go to the temporary path, so the target stays untouched until commit.
  out_ = std::fopen(file_->temp_path().c_str(), "wb");
  if (!out_) raise_stream(path, errno);
}

GifAnimationWriter::~GifAnimationWriter() {
  // After commit `out_` is null and nothing is closed twice. Otherwise the stream closes here,
  // before the member `file_` is destroyed.
  if (out_) std::fclose(out_);
}

void GifAnimationWriter::add(const core::HostArray& frame) {
  if (!out_) throw core::RuntimeError("the GIF writer is closed");
  const std::size_t h = frame.dim(0), w = frame.dim(1);
  // The first frame fixes the screen size. Later frames may be smaller but must fit inside it on
  // both sides.
  if (frames_ == 0) {
    width_ = w;
    height_ = h;
  } else if (w > width_ || h > height_) {
    throw core::ValueError("a GIF frame of " + std::to_string(w) + "x" + std::to_string(h) + " is larger than the first, " +
                     std::to_string(width_) + "x" + std::to_string(height_));
  }
  GdImage im = to_gd(frame);
  // libgd reduces a true-colour frame to a palette of its own for each
  // frame, so the screen carries no global colour table (GlobalCM 0).
  if (frames_ == 0) gdImageGifAnimBegin(im.get(), out_, 0, 0);
  // Each frame is stored whole at the top-left corner, as no previous frame is passed for
  // comparison. With gdDisposalNone a smaller frame leaves the earlier picture visible around it.
  gdImageGifAnimAdd(im.get(), out_, 1, 0, 0, delay_, gdDisposalNone, nullptr);
  // The libgd GIF calls return nothing, so the stream's error flag is the way to notice a failed
  // write.
  if (std::ferror(out_)) raise_stream(file_->target(), errno);
  ++frames_;
}

void GifAnimationWriter::commit() {
  if (!out_) throw core::RuntimeError("the GIF writer is closed");
  if (frames_ == 0) throw core::ValueError("a GIF needs at least one frame");
  gdImageGifAnimEnd(out_);
  // The flag and errno are read before fclose, which ends the stream and may change errno.
  const bool failed = std::ferror(out_) != 0;
  const int err = errno;
  // fclose flushes buffered data, so its result counts as a write result. `out_` becomes null even
  // on failure, which makes later add and commit calls throw.
  const bool closed = std::fclose(std::exchange(out_, nullptr)) == 0;
  if (failed || !closed) raise_stream(file_->target(), err);
  // Runs only once the stream is closed without error, so the renamed file has all its data.
  file_->commit();
}

LabelFont label_font() {
  LabelFont font;
  if (gd_font_usable("arial.ttf", font.pixels)) {
    font.file = "arial.ttf";
    return font;
  }
  const std::string dejavu = fontconfig_file("DejaVu Sans");
  // If this fails too, `file` stays empty, which draw_text takes as the request for the built-in
  // font.
  if (!dejavu.empty() && gd_font_usable(dejavu, font.pixels)) font.file = dejavu;
  return font;
}

// Draws on a copy and writes it back at the end, so `img` is unchanged when an error is thrown.
void draw_text(core::HostArray& img, int x, int y, const std::string& text,
               std::array<std::uint8_t, 3> rgb, const LabelFont& font) {
  GdImage im = to_gd(img);
  const int colour = gdTrueColor(rgb[0], rgb[1], rgb[2]);
  if (font.file.empty()) {
    // The built-in bitmap font has a fixed size, so `font.pixels` has no effect here, and y is
    // already the top of the text.
    gdImageString(im.get(), gdFontGetGiant(), x, y,
                  reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str())), colour);
  } else {
    gdFTStringExtra extra{};
    extra.flags = gdFTEX_RESOLUTION;
    extra.hdpi = 72;
    extra.vdpi = 72;
    int brect[8];
    // libgd places text on its baseline: lay it out once to find how far
    // the glyphs reach above it, then draw so that their top sits at y.
    char* err = gdImageStringFTEx(nullptr, brect, colour, const_cast<char*>(font.file.c_str()), font.pixels,
                                  0.0, 0, 0, const_cast<char*>(text.c_str()), &extra);
    if (err == nullptr) {
      // brect[7] is the y of the upper left corner relative to the baseline, negative above it.
      // With -30 and y = 10 the baseline goes to 40 and the glyph tops to 10.
      err = gdImageStringFTEx(im.get(), brect, colour, const_cast<char*>(font.file.c_str()), font.pixels, 0.0,
                              x, y - brect[7], const_cast<char*>(text.c_str()), &extra);
    }
    if (err != nullptr) throw core::RuntimeError(err);
  }
  from_gd(im.get(), img);
}

void put_photo(TkInterp& tk, const std::string& photo, const core::HostArray& img) {
  Tk_PhotoHandle handle = Tk_FindPhoto(tk.raw(), photo.c_str());
  if (handle == nullptr) throw TkError("image \"" + photo + "\" doesn't exist");
  const int h = static_cast<int>(img.dim(0)), w = static_cast<int>(img.dim(1));
  const int ch = is_grey(img) ? 1 : 3;
  Tk_PhotoImageBlock block{};
  // The block's field is not const, but Tk only reads the pixels through it.
  block.pixelPtr = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(img.bytes().data()));
  block.width = w;
  block.height = h;
  block.pitch = w * ch;
  block.pixelSize = ch;
  // A grey picture gives the same byte for red, green and blue; the alpha
  // offset past the pixel means "opaque".
  block.offset[0] = 0;
  block.offset[1] = ch == 3 ? 1 : 0;
  block.offset[2] = ch == 3 ? 2 : 0;
  block.offset[3] = ch;
  // The size is set first because putting a block can enlarge a photo but not shrink it.
  // TK_PHOTO_COMPOSITE_SET replaces the old pixels instead of blending with them.
  if (Tk_PhotoSetSize(tk.raw(), handle, w, h) != TCL_OK ||
      Tk_PhotoPutBlock(tk.raw(), handle, &block, 0, 0, w, h, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw TkError(Tcl_GetStringResult(tk.raw()));
  }
}

}  // namespace zorvkit::viewer
