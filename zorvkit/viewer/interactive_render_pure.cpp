/*
 * Turns float32 frames into 8-bit display pictures and decides which cells a render shows and
 * where the picture sits. The composite, grey and NDVI functions index a frame as (rows, cols,
 * bands), the shape as_bands gives. For a contrast stretch, raw values pass through a filter and a
 * sort to become a (lower, upper) pair, which rgb_image then applies. A single band takes its ends
 * from band_range, its colours from colorize_band and its bar from compose_with_bar. plan_frame
 * reads no pixels: it fixes the grid, the source and the mask handling from plain numbers.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/spread.hpp"
#include "zorvkit/utils/time_axis.hpp"
#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/interactive_render.hpp"

namespace zorvkit::viewer::render {

using core::DType;
using core::HostArray;

// The rank h = q / 100 * (n - 1) is split into a whole index and a fraction. For {10, 20, 40} and
// q = 75, h is 1.5, so the result is 20 + 0.5 * 20 = 30. An empty span would wrap n - 1.
double percentile(std::span<const float> sorted, double q) {
  const std::size_t n = sorted.size();
  const double h = q / 100.0 * static_cast<double>(n - 1);
  const auto i = static_cast<std::size_t>(std::floor(h));
  // At q = 100 there is no right-hand neighbour, so sorted[i + 1] would read past the end.
  if (i >= n - 1) return static_cast<double>(sorted[n - 1]);
  const double lo = sorted[i];
  const double hi = sorted[i + 1];
  return lo + (h - static_cast<double>(i)) * (hi - lo);
}

std::vector<float> stretch_sample(std::span<const float> pixels, std::size_t bands) {
  std::vector<float> out;
  // With zero bands p would never advance and the loop below would not end.
  if (bands == 0) return out;
  // A trailing group shorter than `bands` is left out: 7 values at 3 bands give two pixels.
  for (std::size_t p = 0; p + bands <= pixels.size(); p += bands) {
    const auto px = pixels.subspan(p, bands);
    const bool finite = std::all_of(px.begin(), px.end(), [](float v) { return std::isfinite(v); });
    const bool all_zero = std::all_of(px.begin(), px.end(), [](float v) { return v == 0.0f; });
    if (finite && !all_zero) out.insert(out.end(), px.begin(), px.end());
  }
  return out;
}

// `sample` is taken by value because it is sorted here. It must hold no NaN, which would break the
// ordering std::sort relies on; stretch_sample drops such pixels.
std::pair<double, double> compute_stretch_bounds(std::vector<float> sample, const std::string& mode,
                                                 const std::map<std::string, double>& pcts) {
  std::sort(sample.begin(), sample.end());
  if (mode == "Optimized Linear") {
    const double a = 0.025;
    const double b = 0.99;
    const double c = percentile(sample, a * 100.0);
    const double d = percentile(sample, b * 100.0);
    // The slope is per unit of rank fraction, over a span of 0.965. With c = 0.1 and d = 0.293 it
    // is 0.2, so the ends become 0.1 - 0.005 = 0.095 and 0.293 + 0.002 = 0.295.
    const double slope = (d - c) / (b - a);
    return {c - slope * a, d + slope * (1.0 - b)};
  }
  const auto it = pcts.find(mode);
  const double clip = it == pcts.end() ? 2.0 : it->second;
  return {percentile(sample, clip), percentile(sample, 100.0 - clip)};
}

std::uint8_t quantize(float v) noexcept {
  // NaN must leave before the cast, since clamp passes it through and converting it to an integer
  // is undefined. Infinities are clamped to 0 or 1. For 0.5 the product 127.5 becomes 127.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(v * 255.0f);
}

HostArray as_bands(const HostArray& vals) {
  HostArray f = vals.dtype() == DType::f32 ? vals : vals.astype(DType::f32);
  if (f.ndim() == 2) return f.reshape({f.dim(0), f.dim(1), 1});
  if (f.ndim() != 3 || f.dim(2) == 0) throw core::ValueError("display grid has no bands");
  return f;
}

namespace {

// The mask holds one byte per cell in row order, matching the frame's rows and columns; a null
// mask means that no cell is nodata.
bool is_nodata(const HostArray* nodata, std::size_t cell) {
  return nodata != nullptr && nodata->span<const std::uint8_t>()[cell] != 0;
}

// Yields exactly three band indices. With c = 4, {7, 1} becomes {3, 1, 1}: 7 is capped and the
// last index fills up the list. An empty list means 0, 1, 2, so a one-band frame gives {0, 0, 0}
// and a grey composite.
std::vector<std::size_t> capped_bands(const std::vector<std::int64_t>& bands, std::size_t c) {
  std::vector<std::int64_t> use = bands.empty() ? std::vector<std::int64_t>{0, 1, 2} : bands;
  std::vector<std::size_t> out;
  for (std::int64_t b : use) {
    std::int64_t capped = std::min<std::int64_t>(b, static_cast<std::int64_t>(c) - 1);
    // No lower cap: a negative index counts from the last band.
    if (capped < 0) capped += static_cast<std::int64_t>(c);
    // With c = 4, -1 means band 3, while -5 is still -1 after the addition and is rejected.
    if (capped < 0) throw core::IndexError("band index " + std::to_string(b) + " is out of range");
    out.push_back(static_cast<std::size_t>(capped));
  }
  // Also cuts a longer list to its first three entries, although the later ones were range-checked
  // above.
  out.resize(3, out.back());
  return out;
}

}  // namespace

std::vector<float> composite_sample(const HostArray& frame, const std::vector<std::int64_t>& bands,
                                    const HostArray* nodata) {
  const std::size_t h = frame.dim(0), w = frame.dim(1), c = frame.dim(2);
  const auto idx = capped_bands(bands, c);
  const auto v = frame.span<const float>();
  std::vector<float> out;
  // A 25 x 25 frame is read at rows and columns 0, 10 and 20, so at most 9 pixels or 27 values.
  // Non-finite and all-zero pixels stay in; stretch_sample with 3 bands removes them.
  for (std::size_t r = 0; r < h; r += 10) {
    for (std::size_t col = 0; col < w; col += 10) {
      const std::size_t cell = r * w + col;
      if (is_nodata(nodata, cell)) continue;
      for (std::size_t k = 0; k < 3; ++k) out.push_back(v[cell * c + idx[k]]);
    }
  }
  return out;
}

HostArray rgb_image(const HostArray& frame, const std::vector<std::int64_t>& bands,
                    std::optional<std::pair<double, double>> bounds, const HostArray* nodata) {
  const std::size_t h = frame.dim(0), w = frame.dim(1), c = frame.dim(2);
  const auto idx = capped_bands(bands, c);
  const auto v = frame.span<const float>();
  HostArray out(DType::u8, {h, w, 3});
  auto o = out.span<std::uint8_t>();
  const float lower = bounds ? static_cast<float>(bounds->first) : 0.0f;
  // The floor of 1e-6 avoids a division by zero when both bounds are equal. Without bounds the
  // values are expected in 0..1, and quantize clips the rest.
  const float span = bounds ? static_cast<float>(std::max(bounds->second - bounds->first, 1e-6)) : 1.0f;
  for (std::size_t cell = 0; cell < h * w; ++cell) {
    const bool dark = is_nodata(nodata, cell);
    for (std::size_t k = 0; k < 3; ++k) {
      const float x = v[cell * c + idx[k]];
      o[cell * 3 + k] = dark ? 0 : quantize(bounds ? (x - lower) / span : x);
    }
  }
  return out;
}

HostArray grey_image(const HostArray& frame, const HostArray* nodata) {
  const std::size_t h = frame.dim(0), w = frame.dim(1), c = frame.dim(2);
  const auto v = frame.span<const float>();
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::size_t cell = 0; cell < h * w; ++cell) {
    const float x = v[cell * c];
    // An infinite value would stretch the range until the other cells lost their contrast, so it
    // is kept out of lo and hi.
    if (!std::isfinite(x) || is_nodata(nodata, cell)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  double lower = 0.0, upper = 1.0;
  // False only when no cell was kept, as lo and hi then still hold their opposite infinities.
  if (lo <= hi) {
    lower = lo;
    upper = hi;
  }
  // The added 1e-6 keeps a flat band from dividing by zero; all its cells become 0. It also means
  // that over a range of 0..1 the brightest cell gets 254, not 255.
  const float span = static_cast<float>(upper - lower + 1e-6);
  HostArray out(DType::u8, {h, w});
  auto o = out.span<std::uint8_t>();
  for (std::size_t cell = 0; cell < h * w; ++cell) {
    o[cell] = is_nodata(nodata, cell) ? 0 : quantize((v[cell * c] - static_cast<float>(lower)) / span);
  }
  return out;
}

// The frame needs at least two bands, because band 1 is read at a fixed offset from band 0. NaN
// carries the nodata cells onward: band_range skips them and colorize_band leaves them black.
HostArray ndvi_band(const HostArray& frame, const HostArray* nodata) {
  const std::size_t h = frame.dim(0), w = frame.dim(1), c = frame.dim(2);
  const auto v = frame.span<const float>();
  HostArray out(DType::f32, {h, w});
  auto o = out.span<float>();
  for (std::size_t cell = 0; cell < h * w; ++cell) {
    const float red = v[cell * c];
    const float nir = v[cell * c + 1];
    o[cell] = is_nodata(nodata, cell) ? std::numeric_limits<float>::quiet_NaN()
                                      : (nir - red) / (nir + red + 1e-8f);
  }
  return out;
}

std::pair<double, double> band_range(const HostArray& band, std::optional<double> vmin,
                                     std::optional<double> vmax) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (float x : band.span<const float>()) {
    if (std::isnan(x)) continue;
    lo = std::min<double>(lo, x);
    hi = std::max<double>(hi, x);
  }
  const bool any = lo <= hi;
  // Each end is resolved by itself, so a given vmin of 0.2 can pair with a measured maximum of
  // 0.8. Infinite values count as measured, and colorize_band then sees a range that is not
  // finite.
  return {vmin ? *vmin : (any ? lo : 0.0), vmax ? *vmax : (any ? hi : 1.0)};
}

HostArray colorize_band(const HostArray& band, const Colormap& cmap, double vmin, double vmax) {
  if (band.ndim() != 2) {
    throw core::ValueError("band image must have 2 axes, got " + std::to_string(band.ndim()));
  }
  const HostArray f = band.dtype() == DType::f32 ? band : band.astype(DType::f32);
  const std::size_t h = f.dim(0), w = f.dim(1);
  const auto v = f.span<const float>();
  const double range = vmax - vmin;
  const bool degenerate = range == 0.0 || !std::isfinite(range);
  HostArray out(DType::u8, {h, w, 3});
  auto o = out.span<std::uint8_t>();
  for (std::size_t cell = 0; cell < h * w; ++cell) {
    const float x = v[cell];
    // Skipping the cell relies on a new HostArray starting out as zeros.
    if (std::isnan(x)) continue;  // black
    const double t = degenerate ? 0.0 : std::clamp((static_cast<double>(x) - vmin) / range, 0.0, 1.0);
    const Rgba rgba = cmap(t);
    for (std::size_t k = 0; k < 3; ++k) o[cell * 3 + k] = static_cast<std::uint8_t>(rgba[k] * 255.0);
  }
  return out;
}

ColorbarLayout colorbar_layout(std::int64_t height) {
  ColorbarLayout l;
  // Rounding to steps of 32 lets nearby heights share one layout. Ties go to the even step: 80 /
  // 32 = 2.5 gives 64 and 112 / 32 = 3.5 gives 128. A height of 1000 gives 992, a strip of 29 and
  // a width of 149.
  const double buckets = core::round_half_even(static_cast<double>(height) / 32.0);
  l.h_bucket = std::max<std::int64_t>(64, 32 * static_cast<std::int64_t>(buckets));
  l.cb_width = std::max<std::int64_t>(12, static_cast<std::int64_t>(static_cast<double>(l.h_bucket) * 0.03));
  l.width = l.cb_width + 120;
  return l;
}

HostArray colorbar_strip(const Colormap& cmap, const ColorbarLayout& l) {
  const auto h = static_cast<std::size_t>(l.h_bucket), w = static_cast<std::size_t>(l.width);
  HostArray out(DType::u8, {h, w, 3});
  auto o = out.span<std::uint8_t>();
  for (std::size_t y = 0; y < h; ++y) {
    // h_bucket values evenly spaced from 1.0 (top) to 0.0 (bottom).
    const float g = h > 1 ? 1.0f - static_cast<float>(y) / static_cast<float>(h - 1) : 1.0f;
    const Rgba rgba = cmap(g);
    // cb_width must not exceed the row width, or the strip would run into the next row;
    // colorbar_layout ensures this by adding 120.
    for (std::size_t x = 0; x < static_cast<std::size_t>(l.cb_width); ++x) {
      for (std::size_t k = 0; k < 3; ++k) {
        o[(y * w + x) * 3 + k] = static_cast<std::uint8_t>(rgba[k] * 255.0);
      }
    }
  }
  return out;
}

// Both pictures must have three channels. A 1000 x 1000 band with a 992 x 149 bar gets a gap of
// 10, a total width of 1159 and the bar starting at row 4. When the bar is taller, the area below
// the band stays black.
HostArray compose_with_bar(const HostArray& plain, const HostArray& bar) {
  const std::size_t h = plain.dim(0), w = plain.dim(1);
  const std::size_t bh = bar.dim(0), bw = bar.dim(1);
  const std::size_t pad = std::max<std::size_t>(4, static_cast<std::size_t>(static_cast<double>(w) * 0.01));
  const std::size_t out_w = w + pad + bw, out_h = std::max(h, bh);
  HostArray out(DType::u8, {out_h, out_w, 3});
  auto o = out.span<std::uint8_t>();
  const auto p = plain.span<const std::uint8_t>();
  const auto b = bar.span<const std::uint8_t>();
  for (std::size_t y = 0; y < h; ++y) {
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(y * w * 3), w * 3,
                o.begin() + static_cast<std::ptrdiff_t>(y * out_w * 3));
  }
  const std::size_t top = (out_h - bh) / 2;
  for (std::size_t y = 0; y < bh; ++y) {
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(y * bw * 3), bw * 3,
                o.begin() + static_cast<std::ptrdiff_t>(((top + y) * out_w + w + pad) * 3));
  }
  return out;
}

// The image sides must be positive, since they divide the canvas sides. An unusable canvas width
// of 5 counts as 800: with height 300 and a 400 x 200 picture the scales are 2 and 1.5, so it is
// shown at 600 x 300 with offsets 100 and 0.
Placement placement(std::int64_t canvas_w, std::int64_t canvas_h, std::int64_t img_w, std::int64_t img_h) {
  if (canvas_w < 10) canvas_w = 800;
  if (canvas_h < 10) canvas_h = 600;
  Placement p;
  const double sw = static_cast<double>(canvas_w) / static_cast<double>(img_w);
  const double sh = static_cast<double>(canvas_h) / static_cast<double>(img_h);
  p.scale = sh < sw ? sh : sw;
  // A side that would scale to no pixel keeps one, so the picture can be
  // resized and shown; the scale and offsets are kept as computed.
  p.width = shown_side(img_w, p.scale);
  p.height = shown_side(img_h, p.scale);
  // Rounds down for negative values too: -3 gives -2, where plain integer division would give -1.
  auto floor_half = [](std::int64_t d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
  p.offset_x = floor_half(canvas_w - static_cast<std::int64_t>(static_cast<double>(img_w) * p.scale));
  // Uses the unraised product: a 10000 x 1 picture on 800 x 600 has scale 0.08, so its height is
  // shown as 1 but counts as 0 here, and the offset is 300.
  p.offset_y = floor_half(canvas_h - static_cast<std::int64_t>(static_cast<double>(img_h) * p.scale));
  return p;
}

std::int64_t shown_side(std::int64_t side, double scale) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(side) * scale));
}

FramePlan plan_frame(const FrameRequest& r) {
  FramePlan plan;
  plan.t_norm = utils::normalize_time(r.current_dt, r.global_start, r.global_end);
  plan.t_idx = navigation::nearest_index(r.obs_seconds, r.current_seconds);
  plan.is_cropped = r.cropped_region.has_value();
  // The preview serves only the first observation, so t_idx has to be known before this line.
  plan.use_overview = r.overview_dims.has_value() && !plan.is_cropped && plan.t_idx == 0;
  plan.use_mask = r.mask_switch && r.has_mask;
  plan.extent = plan.is_cropped ? *r.cropped_region : std::array<std::int64_t, 4>{0, 0, r.width, r.height};
  const auto [left, top, right, bottom] = plan.extent;
  // Each side is capped separately, so a 4000 x 1000 extent with a limit of 1600 becomes a 1600 x
  // 1000 grid. The floor of 1 keeps an empty extent from giving an empty grid.
  plan.render_h = std::max<std::int64_t>(1, std::min(r.max_render_dim, bottom - top));
  plan.render_w = std::max<std::int64_t>(1, std::min(r.max_render_dim, right - left));
  // Right and bottom are exclusive, hence the last row and column are one less.
  plan.rows = core::spread(plan.render_h, top, bottom - 1);
  plan.cols = core::spread(plan.render_w, left, right - 1);
  if (plan.use_overview) {
    plan.overview_rows = core::spread(plan.render_h, 0, r.overview_dims->first - 1);
    plan.overview_cols = core::spread(plan.render_w, 0, r.overview_dims->second - 1);
    // The preview holds the whole image's evenly spread rows and columns
    // (render_overview's grid): a position stands for the cell sampled there.
    const std::vector<std::int64_t> baked_rows = core::spread(r.overview_dims->first, 0, r.height - 1);
    const std::vector<std::int64_t> baked_cols = core::spread(r.overview_dims->second, 0, r.width - 1);
    // Two lookups are chained: grid row to preview row, then preview row to image row. With 1001
    // image rows and a preview of 101, preview row 50 stands for image row 500. Several grid rows
    // can share one preview row, so shown_rows may repeat where `rows` does not.
    for (const std::int64_t i : plan.overview_rows) plan.shown_rows.push_back(baked_rows[static_cast<std::size_t>(i)]);
    for (const std::int64_t j : plan.overview_cols) plan.shown_cols.push_back(baked_cols[static_cast<std::size_t>(j)]);
    // The decode-only fields keep their defaults here, even when use_mask is true.
    return plan;
  }
  plan.shown_rows = plan.rows;
  plan.shown_cols = plan.cols;
  // The two mask routes exclude each other. An external mask is the nodata source itself and the
  // facade is not asked to mask; otherwise the facade masks and nodata is found as non-finite
  // values. An external mask without has_mask has no effect, as use_mask is then false.
  plan.facade_apply_mask = plan.use_mask && !r.external_mask;
  plan.add_residuals = r.has_residuals;
  if (plan.use_mask) plan.nodata = r.external_mask ? NodataSource::kExternalMask : NodataSource::kNonFinite;
  return plan;
}

}  // namespace zorvkit::viewer::render
