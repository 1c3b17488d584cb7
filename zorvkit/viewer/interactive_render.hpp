// Display images of the viewer as pure functions with explicit inputs: the
// contrast stretch, the RGB, grey and NDVI pictures, colour-mapped bands,
// the colour bar's layout and the placement on the canvas. A display image
// is a u8 host array, (rows, cols, 3) for RGB or (rows, cols) for grey.
// The viewer members in interactive_render.cpp feed them its state.
//
// Thread contract: re-entrant (no state).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/viewer/colormaps.hpp"

namespace zorvkit::viewer::render {

// P(q), 0 <= q <= 100, of values sorted ascending: linear interpolation
// between the nearest ranks. `sorted` must not be empty.
double percentile(std::span<const float> sorted, double q);

// The values usable for stretch statistics: pixels of `bands` values each,
// kept when every value is finite and not all are exactly 0, flattened in
// row order.
std::vector<float> stretch_sample(std::span<const float> pixels, std::size_t bands);

// (vmin, vmax) of `sample` (not empty) for the stretch `mode`: the line
// through P(2.5) and P(99) extended to 0 % and 100 % for "Optimized
// Linear", else (P(clip), P(100 - clip)) with clip from `pcts` (2.0 for a
// name without an entry).
std::pair<double, double> compute_stretch_bounds(std::vector<float> sample, const std::string& mode,
                                                 const std::map<std::string, double>& pcts);

// 8-bit quantisation: NaN 0, clipped to [0, 1], times 255, truncated.
std::uint8_t quantize(float v) noexcept;

// A frame as (H, W, C) float32 (a 2-D frame is one band). ValueError
// "display grid has no bands" for a grid without bands or with another
// number of axes.
core::HostArray as_bands(const core::HostArray& vals);

// The RGB composite of `bands` (each capped at C - 1) mapped with
// (v - lower) / max(upper - lower, 1e-6) (`bounds`, or the values as they
// are when none), quantised, nodata cells black.
core::HostArray rgb_image(const core::HostArray& frame, const std::vector<std::int64_t>& bands,
                          std::optional<std::pair<double, double>> bounds,
                          const core::HostArray* nodata);
// The decimated stretch sample of a composite: every tenth row and column
// from (0, 0), nodata cells dropped, (N, 3) values in row order.
std::vector<float> composite_sample(const core::HostArray& frame, const std::vector<std::int64_t>& bands,
                                    const core::HostArray* nodata);
// Band 0 as grey over its own valid range (finite, not nodata; 0..1 when
// none): (v - lo) / (hi - lo + 1e-6), quantised, nodata cells 0.
core::HostArray grey_image(const core::HostArray& frame, const core::HostArray* nodata);
// (nir - red) / (nir + red + 1e-8) of bands 0 (red) and 1 (nir), NaN at the
// nodata cells, as an (H, W) float32 band.
core::HostArray ndvi_band(const core::HostArray& frame, const core::HostArray* nodata);

// The band's resolved ends: vmin/vmax when given, else its smallest and
// largest non-NaN value (0.0 and 1.0 when there is none).
std::pair<double, double> band_range(const core::HostArray& band, std::optional<double> vmin,
                                     std::optional<double> vmax);
// The (H, W, 3) coloured band: t = (v - vmin) / (vmax - vmin) clipped to
// [0, 1] (t = 0 for every finite value when the span is 0 or not finite),
// the map's colour times 255 truncated, NaN cells black. ValueError "band
// image must have 2 axes, got N" for another band.
core::HostArray colorize_band(const core::HostArray& band, const Colormap& cmap, double vmin, double vmax);

struct ColorbarLayout {
  std::int64_t h_bucket = 0;  // image height: 32 * round_half_even(height / 32), >= 64
  std::int64_t cb_width = 0;  // strip width: max(12, floor(h_bucket * 0.03))
  std::int64_t width = 0;     // cb_width + 120
};
ColorbarLayout colorbar_layout(std::int64_t height);
// The unlabelled bar: black, with the strip from the map's top (row 0) to
// its bottom (last row) in columns 0 .. cb_width - 1.
core::HostArray colorbar_strip(const Colormap& cmap, const ColorbarLayout& layout);
// The band image with the bar to its right: black background, the band at
// (0, 0), the bar at column W + max(4, floor(W * 0.01)), centred vertically.
core::HostArray compose_with_bar(const core::HostArray& plain, const core::HostArray& bar);

// The placement of an img_w x img_h picture on the canvas (sides below 10
// taken as 800 and 600): the largest scale that fits both sides, the
// truncated size (at least 1 pixel a side) and the centred offsets.
struct Placement {
  double scale = 1.0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t offset_x = 0;
  std::int64_t offset_y = 0;
};
Placement placement(std::int64_t canvas_w, std::int64_t canvas_h, std::int64_t img_w, std::int64_t img_h);
// Canvas pixels a picture side of `side` pixels takes at `scale`: the
// truncated product, at least 1.
std::int64_t shown_side(std::int64_t side, double scale);

// What one frame render needs to know, read from the viewer's state.
struct FrameRequest {
  core::DateTime current_dt{1970, 1, 1};
  double current_seconds = 0.0;       // local POSIX seconds of current_dt
  core::DateTime global_start{1970, 1, 1};
  core::DateTime global_end{1970, 1, 1};
  std::vector<double> obs_seconds;    // local seconds of every observation
  std::optional<std::array<std::int64_t, 4>> cropped_region;
  std::int64_t width = 0;             // W
  std::int64_t height = 0;            // H
  std::int64_t max_render_dim = 1600;
  // (rows, cols) of the overview preview, when the container has one.
  std::optional<std::pair<std::int64_t, std::int64_t>> overview_dims;
  bool mask_switch = true;            // apply_mask
  bool has_mask = false;
  bool external_mask = false;         // external_mask_bool is set
  bool has_residuals = false;         // the facade's has_residuals
};

// Where a frame's nodata cells come from.
enum class NodataSource { kNone, kExternalMask, kNonFinite };

// The decisions of one render, before anything is decoded.
struct FramePlan {
  double t_norm = 0.0;     // current_dt over the global range (clamped)
  std::int64_t t_idx = 0;  // nearest observation, lowest index on a tie
  bool is_cropped = false;
  bool use_overview = false;  // overview, uncropped, first observation
  bool use_mask = false;      // mask switch on and a mask known
  std::array<std::int64_t, 4> extent{0, 0, 0, 0};  // left, top, right, bottom
  std::int64_t render_w = 1;
  std::int64_t render_h = 1;
  std::vector<std::int64_t> rows;  // render_h whole-image rows
  std::vector<std::int64_t> cols;  // render_w whole-image columns
  // Overview path only: positions in the preview.
  std::vector<std::int64_t> overview_rows;
  std::vector<std::int64_t> overview_cols;
  // The whole-image row and column each grid row and column shows: `rows`
  // and `cols`, or on the overview path the cells its positions stand for.
  std::vector<std::int64_t> shown_rows;
  std::vector<std::int64_t> shown_cols;
  // Decode path only: what the facade receives.
  bool facade_apply_mask = false;
  bool add_residuals = false;
  NodataSource nodata = NodataSource::kNone;
};

// The plan of one render (normalize_time's warning line when current_dt
// leaves the global range). Re-entrant.
FramePlan plan_frame(const FrameRequest& request);

}  // namespace zorvkit::viewer::render
