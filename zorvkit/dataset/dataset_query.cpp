// ZORVDataset::query and prefetch: world points through the dataset's
// routing, decode and stitch rules, one decoder call per covering chunk.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/dataset/dataset_internal.hpp"
#include "zorvkit/reader/grid_decode.hpp"

namespace zorvkit::dataset {

// One requested time: frame f0, or the position `frac` of the way from
// frame f0 to frame f1 = f0 + 1.
struct ZORVDataset::TimeSample {
  // Index of the frame at or before the requested time. Samples that fall exactly on a frame carry
  // f1 == f0 and frac 0, so code reading f1 first tests frac > 0.
  std::int64_t f0 = 0;
  std::int64_t f1 = 0;
  double frac = 0.0;
};

// Parallel arrays: entry i of both belongs to point i. They hold whole-raster pixel indices,
// already clamped into the raster; a chunk's own indices come from subtracting its window start.
struct ZORVDataset::PointPixels {
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> cols;
};

namespace {

// Items (points at one window frame) as a grid over their distinct rows and
// columns. A chunk reader reads a frame's mask or corrections whole on each
// call, so asking once per frame over this grid, not once per point, keeps
// a query of many points linear in their number.
struct FrameGrid {
  // Together with cols this spans a full cross product, so the grid can hold cells that no item
  // asked for. Items find theirs through `at`, and duplicates share a cell.
  std::vector<std::int64_t> rows;  // sorted, distinct
  std::vector<std::int64_t> cols;  // sorted, distinct
  std::vector<std::size_t> at;     // per item: its cell, row position * cols + column position
};

// The distinct values of `v` (window indices, non-negative and below the
// window's side) ascending, with each value's position among them: a
// presence table over the small index range replaces a sort.
std::vector<std::size_t> distinct_positions(const std::vector<std::int64_t>& v,
                                            std::vector<std::int64_t>& distinct) {
  // The table is sized by the largest value, so {5, 2, 5} gives six slots, distinct {2, 5},
  // position[2] = 0 and position[5] = 1. Slots of absent values keep 0, which looks like a real
  // position, so look up only values that were in `v`. `distinct` must arrive empty, because its
  // size supplies the positions.
  const std::int64_t end = v.empty() ? 0 : *std::max_element(v.begin(), v.end()) + 1;
  std::vector<std::size_t> position(static_cast<std::size_t>(end), 0);
  for (const std::int64_t x : v) position[static_cast<std::size_t>(x)] = 1;
  for (std::int64_t x = 0; x < end; ++x) {
    if (position[static_cast<std::size_t>(x)] == 0) continue;
    // The presence mark is overwritten by the position. The ascending pass has already tested this
    // slot, so the 0 written for the smallest value is not mistaken for "absent".
    position[static_cast<std::size_t>(x)] = distinct.size();
    distinct.push_back(x);
  }
  return position;
}

// Rows and columns pair up by index and must have equal length. For rows {5, 2, 5} and cols {1, 1,
// 4} the grid is rows {2, 5} by cols {1, 4}, and `at` becomes {2, 0, 3}: the first item sits at
// row position 1, column position 0, hence 1 * 2 + 0.
FrameGrid frame_grid(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols) {
  FrameGrid g;
  const std::vector<std::size_t> row_pos = distinct_positions(rows, g.rows);
  const std::vector<std::size_t> col_pos = distinct_positions(cols, g.cols);
  g.at.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    g.at.push_back(row_pos[static_cast<std::size_t>(rows[j])] * g.cols.size() +
                   col_pos[static_cast<std::size_t>(cols[j])]);
  }
  return g;
}

// A single time becomes a list of one, so both forms take the same path in time_samples. query
// looks at the original variant again to decide whether the result keeps a time axis.
std::vector<TimeValue> entries_of(const TimeSelection& time) {
  if (const auto* list = std::get_if<std::vector<TimeValue>>(&time)) return *list;
  return {std::get<TimeValue>(time)};
}

// Seconds since the epoch of a stamp or instant (a text without offset is
// read as UTC).
double instant_seconds(const TimeValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) {
    return core::parse_iso_datetime(*text).epoch_seconds();
  }
  return std::get<core::IsoDateTime>(v).epoch_seconds();
}

std::string shown_time(const TimeValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* when = std::get_if<core::IsoDateTime>(&v)) {
    std::string iso = when->isoformat();
    // The search restarts from the beginning after each replacement and ends because "Z" cannot
    // form a new match.
    for (std::size_t at = iso.find("+00:00"); at != std::string::npos; at = iso.find("+00:00")) {
      iso.replace(at, 6, "Z");
    }
    return iso;
  }
  if (const auto* n = std::get_if<double>(&v)) return core::float_repr(*n);
  return std::to_string(std::get<std::int64_t>(v));
}

[[noreturn]] void outside_axis(const TimeValue& v) {
  throw core::ValueError("interpolated time " + core::quote(shown_time(v)) +
                         " lies outside the time axis");
}

}  // namespace

// Turns the request into samples in request order, duplicates kept, since a sample's position
// becomes its index on query's time axis. Without a time, each frame gives one sample. Integers
// are frame indices even when interpolating, doubles are fractional frame positions, and texts or
// instants are placed between the axis stamps. Bad entries throw before a chunk is opened.
std::vector<ZORVDataset::TimeSample> ZORVDataset::time_samples(
    const std::optional<TimeSelection>& time, bool interpolate) const {
  const std::int64_t frames = n_timestamps();
  std::vector<TimeSample> samples;
  if (!time) {
    for (std::int64_t f = 0; f < frames; ++f) samples.push_back({f, f, 0.0});
    return samples;
  }
  std::vector<double> stamps;  // seconds of the axis, read on first need
  for (const TimeValue& v : entries_of(*time)) {
    if (!interpolate || std::holds_alternative<std::int64_t>(v)) {
      const auto* index = std::get_if<std::int64_t>(&v);
      // This branch is also reached by non-integers when interpolation is off; they are refused
      // here, not rounded to a frame.
      if (index == nullptr) {
        throw core::TypeError("time must be a frame index unless interpolate=True");
      }
      if (*index < 0 || *index >= frames) {
        throw core::IndexError("time index " + std::to_string(*index) + " out of range");
      }
      samples.push_back({*index, *index, 0.0});
      continue;
    }
    double position = 0.0;
    if (const auto* number = std::get_if<double>(&v)) {
      position = *number;
      // Written as a negated range test so that NaN fails it too. With no frames the upper bound
      // is -1 and any position is refused.
      if (!(position >= 0.0 && position <= static_cast<double>(frames - 1))) outside_axis(v);
    } else {
      // The axis is parsed at most once per call, and only if some entry is a text or an instant.
      // A missing axis, or one whose length differs from the frame count, cannot map stamps to
      // frames and counts as outside.
      if (stamps.empty()) {
        const format::Meta& m = meta();
        if (!m.time || !m.time->values.is_array() ||
            static_cast<std::int64_t>(m.time->values.size()) != frames) {
          outside_axis(v);
        }
        for (const core::Json& s : m.time->values) {
          stamps.push_back(core::parse_iso_datetime(core::to_text(s)).epoch_seconds());
        }
      }
      const double x = instant_seconds(v);
      if (stamps.empty() || !(x >= stamps.front() && x <= stamps.back())) outside_axis(v);
      // The segment [s_i, s_i+1] holding the instant; its frames bracket it.
      std::size_t i = 0;
      while (i + 1 < stamps.size() && stamps[i + 1] <= x) ++i;
      // With stamps at 0, 10 and 30 seconds, x = 15 stops at i = 1 and gives 1 + 5 / 20 = 1.25,
      // that is frame 1 with frac 0.25. At the last stamp there is no following segment, so the
      // position stays whole; the strict comparison below also keeps a zero-length segment from
      // dividing by zero.
      position = static_cast<double>(i);
      if (i + 1 < stamps.size() && stamps[i + 1] > stamps[i]) {
        position += (x - stamps[i]) / (stamps[i + 1] - stamps[i]);
      }
    }
    auto f0 = static_cast<std::int64_t>(std::floor(position));
    f0 = std::clamp<std::int64_t>(f0, 0, frames - 1);
    const double frac = position - static_cast<double>(f0);
    // A whole position, or one at the last frame, collapses to a single frame, so f1 stays a valid
    // frame index.
    if (frac <= 0.0 || f0 + 1 >= frames) {
      samples.push_back({f0, f0, 0.0});
    } else {
      samples.push_back({f0, f0 + 1, frac});
    }
  }
  return samples;
}

// Inverts the affine transform for each point, then floors to a pixel. With a = 10, e = -10, b = d
// = 0, c = 100 and f = 200, the point (125, 185) has dx = 25, dy = -15 and det = -100, giving col
// 2.5 and row 1.5, so pixel row 1, column 2. Output order follows the input points, which query
// relies on for its cell numbers.
ZORVDataset::PointPixels ZORVDataset::pixels_of(const core::HostArray& points) const {
  const auto& shape = points.shape();
  if (shape.size() != 2 || shape[1] != 2 || points.dtype() != core::DType::f64) {
    throw core::ValueError("points must have shape (N, 2)");
  }
  const format::Meta& m = meta();
  if (!m.transform) {
    throw core::CoordinateError("dataset has no transform; world coordinates unavailable");
  }
  const format::Affine& t = *m.transform;
  const double det = t.a() * t.e() - t.b() * t.d();
  // A zero determinant means the transform cannot be inverted. The negated form also refuses NaN
  // and infinity, which would otherwise spread into the divisions below.
  if (!(std::isfinite(det) && det != 0.0)) {
    throw core::CoordinateError("dataset has no transform; world coordinates unavailable");
  }
  const std::int64_t h = height();
  const std::int64_t w = width();
  const auto xy = points.span<const double>();
  PointPixels px;
  px.rows.reserve(shape[0]);
  px.cols.reserve(shape[0]);
  for (std::size_t k = 0; k < shape[0]; ++k) {
    const double dx = xy[2 * k] - t.c();
    const double dy = xy[2 * k + 1] - t.f();
    const double col = (t.e() * dx - t.b() * dy) / det;
    const double row = (-t.d() * dx + t.a() * dy) / det;
    // Tested before the clamp because clamping does not remove NaN, and converting NaN to an
    // integer is undefined. It also catches finite inputs whose arithmetic overflowed.
    if (!std::isfinite(col) || !std::isfinite(row)) {
      throw core::ValueError("points must hold finite coordinates");
    }
    // Floored, then clamped: a point on the raster's far edge belongs to
    // its last pixel.
    const double c = std::clamp(std::floor(col), 0.0, static_cast<double>(w - 1));
    // Clamping is done in double, ahead of the integer conversion, so a coordinate far beyond the
    // raster ends on a border pixel and does not overflow the conversion. std::clamp needs its
    // bounds in order, so the raster must have at least one row and one column.
    const double r = std::clamp(std::floor(row), 0.0, static_cast<double>(h - 1));
    px.cols.push_back(static_cast<std::int64_t>(c));
    px.rows.push_back(static_cast<std::int64_t>(r));
  }
  return px;
}

// Bands, points and times are checked first, so a bad request throws before a reader is leased.
// Then each chunk, in manifest order, contributes in three steps: nodata flags for cells it owns,
// decoded values plus corrections for cells its window covers, and a copy or weighted sum into the
// shared buffers. The last loop applies the flags and picks bands. Chunk order matters, both for
// which owner decides a flag and for the exact bits of the blended sum.
core::HostArray ZORVDataset::query(const core::HostArray& points,
                                   const std::optional<TimeSelection>& time,
                                   std::span<const std::int64_t> bands, bool interpolate) {
  const std::int64_t n_b = n_bands();
  for (const std::int64_t b : bands) {
    if (b < 0 || b >= n_b) throw core::IndexError("band index " + std::to_string(b) + " out of range");
  }
  const PointPixels px = pixels_of(points);
  const std::vector<TimeSample> samples = time_samples(time, interpolate);
  const std::size_t k = px.rows.size();
  const std::size_t n_t = samples.size();
  const auto all_b = static_cast<std::size_t>(n_b);
  // A cell is one point at one sample, numbered point * n_t + sample. With n_t = 3, point 2 at
  // sample 1 is cell 7, and 7 / 3 and 7 % 3 recover the two. With no samples there are no cells,
  // so the loops never divide by n_t.
  const std::size_t cells = k * n_t;

  const reader::Manifest& entries = manifest();
  const bool blending = entries.overlap > 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is what remains in a cell that no chunk decodes. Without overlap, decoded values are
  // written straight here; with overlap they gather in acc and wsum and arrive at the end.
  std::vector<float> values(cells * all_b, nan);
  std::vector<float> acc(blending ? cells * all_b : 0, 0.0f);
  std::vector<float> wsum(blending ? cells : 0, 0.0f);
  // Nodata of the chunk that owns each cell's frame(s), the last owner in
  // manifest order deciding (the facade's composite mask).
  std::vector<std::uint8_t> nodata0(cells, 1);
  // The defaults differ on purpose: a cell no chunk owns at f0 stays flagged and comes out NaN,
  // while f1 counts only once an owner has set it, so samples on a whole frame are unaffected.
  std::vector<std::uint8_t> nodata1(cells, 0);
  const format::Meta& m = meta();

  for (const reader::ChunkEntry& entry : entries.chunks) {
    const reader::ChunkBounds window = chunk_window(entry);
    const reader::ChunkBounds& core_box = entry.bounds;
    const auto in_box = [](const reader::ChunkBounds& box, std::int64_t r, std::int64_t c) {
      return r >= box.y.start && r < box.y.end && c >= box.x.start && c < box.x.end;
    };
    const auto in_time = [&](std::int64_t f) { return f >= core_box.time.start && f < core_box.time.end; };
    // `decode` takes cells whose pixel is in the window and whose f0 is in the core time range;
    // the own lists also need the pixel in the core box. Thus a halo chunk helps to blend a pixel
    // but has no say in its nodata flag.
    std::vector<std::size_t> decode;  // cells
    std::vector<std::size_t> own0;
    std::vector<std::size_t> own1;
    for (std::size_t i = 0; i < k; ++i) {
      const bool in_window = in_box(window, px.rows[i], px.cols[i]);
      const bool in_core = in_box(core_box, px.rows[i], px.cols[i]);
      if (!in_window) continue;
      for (std::size_t j = 0; j < n_t; ++j) {
        const TimeSample& s = samples[j];
        if (in_time(s.f0)) {
          decode.push_back(i * n_t + j);
          if (in_core) own0.push_back(i * n_t + j);
        }
        // f1 can belong to a different chunk than f0. If one chunk's core ends at frame 10 and the
        // next starts there, a sample at 9.5 is decoded by the first, while the second supplies
        // just the flag for frame 10.
        if (in_core && s.frac > 0.0 && in_time(s.f1)) own1.push_back(i * n_t + j);
      }
    }
    if (decode.empty() && own1.empty()) continue;

    // A pooled reader is shared with other threads' datasets: its entry's
    // mutex is held for the whole use.
    const ChunkReaderPool::Lease lease = chunk_reader_lease(entry);
    // Declared after the lease, so it is destroyed first: the mutex is released while the lease is
    // still held. Swapping the two declarations would reverse that.
    std::unique_lock<std::mutex> in_use;
    if (lease.mutex) in_use = std::unique_lock(*lease.mutex);
    reader::ChunkReader& cr = *lease.reader;
    if (cr.backend() != "native") {
      throw core::MissingLibraryError(
          "decoding tcnn chunks needs the tensor library, which this build does not include");
    }
    // Each owned cell's nodata flag at its frame f0 (or f1), one mask read
    // per window frame.
    const auto mask_flags = [&](const std::vector<std::size_t>& owned, bool next,
                                std::vector<std::uint8_t>& nodata) {
      // Grouping by frame is what gives one mask read per frame, however many points share it.
      // `next` selects which end of the sample is looked up.
      std::map<std::int64_t, std::vector<std::size_t>> by_frame;
      for (const std::size_t cell : owned) {
        const TimeSample& s = samples[cell % n_t];
        by_frame[next ? s.f1 : s.f0].push_back(cell);
      }
      for (const auto& [f, group] : by_frame) {
        std::vector<std::int64_t> rows, cols;
        for (const std::size_t cell : group) {
          rows.push_back(px.rows[cell / n_t] - window.y.start);
          cols.push_back(px.cols[cell / n_t] - window.x.start);
        }
        const FrameGrid g = frame_grid(rows, cols);
        std::optional<core::HostArray> mask;
        if (cr.has_mask()) {
          try {
            mask = cr.get_mask_decimated(f - window.time.start, g.rows, g.cols);
          } catch (const std::exception&) {
            // A mask that cannot be read leaves the chunk unmasked.
          }
        }
        for (std::size_t j = 0; j < group.size(); ++j) {
          // Assigned, not combined, so a later owner replaces an earlier one's flag. A chunk
          // without a readable mask writes 0, which also clears the initial 1 in nodata0 and lets
          // the value through.
          nodata[group[j]] = mask ? mask->span<const std::uint8_t>()[g.at[j]] : 0;
        }
      }
    };
    mask_flags(own0, false, nodata0);
    mask_flags(own1, true, nodata1);
    // Reached when this chunk owns cells only at their f1: its flags are now recorded and there is
    // nothing to decode.
    if (decode.empty()) continue;

    const std::size_t n = decode.size();
    std::vector<std::int64_t> lrows(n);
    std::vector<std::int64_t> lcols(n);
    std::vector<float> tvals(n);
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t i = decode[p] / n_t;
      const TimeSample& s = samples[decode[p] % n_t];
      lrows[p] = px.rows[i] - window.y.start;
      lcols[p] = px.cols[i] - window.x.start;
      double tv = chunk_time_value(m, cr, s.f0, std::nullopt, window.time);
      if (s.frac > 0.0) {
        // Frame times extrapolate past the window, so the next frame's
        // time exists even at a segment's last frame.
        const double t1 = cr.frame_time(s.f1 - window.time.start);
        // The model is evaluated once at the in-between time, not twice with the results mixed.
        // For frame times 0.2 and 0.3 and frac 0.5 it sees 0.25. The sum stays in double and is
        // narrowed to float at the end.
        tv += (t1 - tv) * s.frac;
      }
      tvals[p] = static_cast<float>(tv);
    }
    const auto [bh, bw] = detail::block_size_of(cr);
    const auto geometry = reader::NativeGridGeometry::from_dataset_meta(cr.dataset_meta(), bh, bw);
    reader::RuntimeEval* model = cr.model();
    if (model == nullptr) throw core::RuntimeError("no chunk is loaded");
    std::vector<float> decoded(n * all_b);
    reader::decode_native_points(*model, geometry, lrows, lcols, tvals, decoded);

    if (cr.has_residuals()) {
      // Each point's corrections at its frame f0 (slot 0) and, between
      // frames, f1 (slot 1) when the window holds it; one read per window
      // frame. A frame whose corrections cannot be read leaves its points
      // uncorrected.
      const std::int64_t frames = cr.frames();
      std::map<std::int64_t, std::vector<std::pair<std::size_t, int>>> by_frame;
      bool between = false;
      for (std::size_t p = 0; p < n; ++p) {
        const TimeSample& s = samples[decode[p] % n_t];
        // Keys are frames relative to the window, as add_residual is given below. A point between
        // frames joins two groups, one per slot, and may share each read with other points.
        by_frame[s.f0 - window.time.start].push_back({p, 0});
        if (s.frac <= 0.0) continue;
        between = true;
        const std::int64_t lt1 = s.f1 - window.time.start;
        // If the window ends before f1, slot 1 stays at zero and the correction is just (1 - frac)
        // times that of f0.
        if (lt1 < frames) by_frame[lt1].push_back({p, 1});
      }
      std::vector<float> r0(n * all_b, 0.0f);
      // Allocated only if some point lies between frames. Slot 1 entries and the reads of r1 below
      // both require frac > 0, so the empty buffer is not touched.
      std::vector<float> r1(between ? n * all_b : 0, 0.0f);
      std::vector<std::uint8_t> unread(n, 0);
      for (const auto& [lt, group] : by_frame) {
        std::vector<std::int64_t> rows, cols;
        for (const auto& item : group) {
          rows.push_back(lrows[item.first]);
          cols.push_back(lcols[item.first]);
        }
        const FrameGrid g = frame_grid(rows, cols);
        // Laid out as grid cells in row order with all_b floats per cell, which is why the copy
        // below starts at g.at[j] * all_b.
        std::vector<float> grid(g.rows.size() * g.cols.size() * all_b, 0.0f);
        bool read = true;
        try {
          cr.add_residual(lt, g.rows, g.cols, grid);
        } catch (const std::exception&) {
          read = false;
        }
        for (std::size_t j = 0; j < group.size(); ++j) {
          const auto [p, slot] = group[j];
          if (!read) {
            // One failed frame is enough to drop both corrections of a point, even if its other
            // frame was read. Half a correction would otherwise be applied as if the missing end
            // were zero.
            unread[p] = 1;
            continue;
          }
          std::copy_n(grid.data() + g.at[j] * all_b, all_b, (slot == 0 ? r0 : r1).data() + p * all_b);
        }
      }
      for (std::size_t p = 0; p < n; ++p) {
        if (unread[p] != 0) continue;
        const TimeSample& s = samples[decode[p] % n_t];
        float* v = decoded.data() + p * all_b;
        const float* a = r0.data() + p * all_b;
        if (s.frac <= 0.0) {
          for (std::size_t b = 0; b < all_b; ++b) v[b] += a[b];
          continue;
        }
        const float* z = r1.data() + p * all_b;
        const auto frac = static_cast<float>(s.frac);
        // Unlike time, corrections exist per frame, so they are mixed linearly: with frac 0.25, 4
        // at f0 and 8 at f1 add 0.75 * 4 + 0.25 * 8 = 5.
        for (std::size_t b = 0; b < all_b; ++b) v[b] += (1.0f - frac) * a[b] + frac * z[b];
      }
    }

    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t cell = decode[p];
      const float* v = decoded.data() + p * all_b;
      // Without overlap there are no weights; should two chunks reach the same cell, the later in
      // the manifest wins.
      if (!blending) {
        std::copy_n(v, all_b, values.data() + cell * all_b);
        continue;
      }
      const std::int64_t one_r[] = {px.rows[cell / n_t]};
      const std::int64_t one_c[] = {px.cols[cell / n_t]};
      // Bounds and pixel index are both in whole-raster coordinates here, not the window-relative
      // lrows and lcols used for decoding. The weight of a pixel is the product of its row and
      // column weights.
      const float wy = feather_1d(one_r, core_box.y.start, core_box.y.end, window.y.start, window.y.end)[0];
      const float wx = feather_1d(one_c, core_box.x.start, core_box.x.end, window.x.start, window.x.end)[0];
      detail::blend_add(acc.data() + cell * all_b, wsum[cell], v, wy * wx, all_b);
    }
  }
  // Division has to wait until each chunk has added its share. A cell with no positive weight,
  // whether uncovered or non-finite in its contributions, becomes NaN.
  if (blending) {
    for (std::size_t cell = 0; cell < cells; ++cell) {
      detail::blend_finish(values.data() + cell * all_b, acc.data() + cell * all_b, wsum[cell], all_b);
    }
  }

  // A single time drops the time axis, giving (points, bands); a list of one time keeps it, giving
  // (points, 1, bands).
  const bool scalar = time && std::holds_alternative<TimeValue>(*time);
  std::vector<std::int64_t> picked(bands.begin(), bands.end());
  // An empty selection means all bands in order. A given selection keeps its order and repeats.
  if (picked.empty()) {
    picked.resize(all_b);
    std::iota(picked.begin(), picked.end(), 0);
  }
  const std::size_t c = picked.size();
  core::HostArray out = scalar ? core::HostArray::uninitialized(core::DType::f32, {k, c})
                               : core::HostArray::uninitialized(core::DType::f32, {k, n_t, c});
  // The array starts uninitialized, and the loop fills it completely. One offset formula serves
  // both shapes because the scalar case has n_t = 1.
  auto dst = out.span<float>();
  for (std::size_t cell = 0; cell < cells; ++cell) {
    // A sample between frames is nodata if either of its frames is, since its value depends on
    // both.
    const bool masked = nodata0[cell] != 0 || nodata1[cell] != 0;
    for (std::size_t b = 0; b < c; ++b) {
      dst[cell * c + b] = masked ? nan : values[cell * all_b + static_cast<std::size_t>(picked[b])];
    }
  }
  return out;
}

// Leases the readers of chunks that the samples and pixels reach, and returns how many. With
// `pixels` given, the rectangle arguments are ignored; otherwise r0..r1 and c0..c1 are inclusive
// pixel ranges.
std::int64_t ZORVDataset::touch_chunks(const std::optional<PointPixels>& pixels, std::int64_t r0,
                                       std::int64_t r1, std::int64_t c0, std::int64_t c1,
                                       const std::vector<TimeSample>& samples) {
  std::int64_t touched = 0;
  for (const reader::ChunkEntry& entry : manifest().chunks) {
    const auto in_time = [&](std::int64_t f) {
      return f >= entry.bounds.time.start && f < entry.bounds.time.end;
    };
    // The f1 test matches own1 in query, where a chunk may be opened just for the next frame's
    // flags.
    const bool timely = std::any_of(samples.begin(), samples.end(), [&](const TimeSample& s) {
      return in_time(s.f0) || (s.frac > 0.0 && in_time(s.f1));
    });
    if (!timely) continue;
    // The window, halo included: the chunks a query decodes.
    const reader::ChunkBounds window = chunk_window(entry);
    bool covers = false;
    if (pixels) {
      for (std::size_t i = 0; i < pixels->rows.size() && !covers; ++i) {
        covers = pixels->rows[i] >= window.y.start && pixels->rows[i] < window.y.end &&
                 pixels->cols[i] >= window.x.start && pixels->cols[i] < window.x.end;
      }
    } else {
      // Mixed comparisons, because the window's end is exclusive and the rectangle's is inclusive.
      // For a window of rows 0 to 64, r0 = 63 still overlaps and r0 = 64 does not.
      covers = window.y.start <= r1 && r0 < window.y.end && window.x.start <= c1 && c0 < window.x.end;
    }
    if (!covers) continue;
    // The lease is dropped at once; the call is made for its effect on the reader pool. The count
    // covers matching chunks, whether or not their reader was already pooled.
    chunk_reader_lease(entry);
    ++touched;
  }
  return touched;
}

// Uses the same time and pixel conversion as query, so the same inputs are refused and the same
// pixels are looked up.
std::int64_t ZORVDataset::prefetch(const core::HostArray& points,
                                   const std::optional<TimeSelection>& time, bool interpolate) {
  const std::vector<TimeSample> samples = time_samples(time, interpolate);
  return touch_chunks(pixels_of(points), 0, 0, 0, 0, samples);
}

// The box is ordered west, south, east, north in world units, and is treated as a pixel rectangle
// rather than a list of points.
std::int64_t ZORVDataset::prefetch(const std::array<double, 4>& bbox,
                                   const std::optional<TimeSelection>& time, bool interpolate) {
  const std::vector<TimeSample> samples = time_samples(time, interpolate);
  // The pixels of the box's corners bound the pixels it covers; the east
  // and south edges are nudged inwards, as they lie outside the box.
  const double west = bbox[0];
  // One representable step towards west. With 10-unit pixels starting at 0, an east edge of 20
  // would floor to column 2, while the nudged value floors to column 1. A box of zero width is
  // left unchanged.
  const double east = std::nextafter(bbox[2], west);
  const double north = bbox[3];
  const double south = std::nextafter(bbox[1], north);
  const core::HostArray corners = core::HostArray::from_vector<double>(
      {4, 2}, {west, south, east, south, west, north, east, north});
  const PointPixels px = pixels_of(corners);
  // All four corners are compared because a rotated or flipped transform can put the smallest row
  // or column at any of them. For a rotated one the rectangle is larger than the box, so extra
  // chunks may be included.
  const auto [r0, r1] = std::minmax_element(px.rows.begin(), px.rows.end());
  const auto [c0, c1] = std::minmax_element(px.cols.begin(), px.cols.end());
  return touch_chunks(std::nullopt, *r0, *r1, *c0, *c1, samples);
}

}  // namespace zorvkit::dataset
