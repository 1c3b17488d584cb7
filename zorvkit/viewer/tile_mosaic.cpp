/*
 * Makes a dataset stored as many space-time chunks answer like a single reader. The constructor
 * gathers the flags of the chunks and builds one metadata object; window, frame and pixel reads
 * are then handed to the dataset object. Masks and residuals are joined here: the methods walk the
 * manifest, skip chunks outside the requested time or pixels, turn image indices into window-local
 * ones and write just the part inside the chunk's core box. The core box thus decides what is
 * written, and the start of the chunk's window decides the index shift.
 */
#include "zorvkit/viewer/tile_mosaic.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/grid_decode.hpp"
#include "zorvkit/utils/time_axis.hpp"

namespace zorvkit::viewer {
namespace {

using core::Json;

// Both native GPU modes share the name "gpu", while "tcnn_cuda" has its own. Any other mode, an
// unknown one included, is reported as "cpu" without an error.
std::string device_of_mode(const std::string& mode) {
  if (mode == "native_wgpu" || mode == "native_cuda") return "gpu";
  if (mode == "tcnn_cuda") return "cuda";
  return "cpu";
}

// A stored date that counts as set: present, not null, not empty text.
bool date_set(const Json& value) { return core::truth(value); }

// Rows [start, end) of a window-local frame (width `frame_w`, `depth`
// values per pixel) that belong to the core box [y0, y1) x [x0, x1) of the
// image (width `image_w`), copied over the box: the core cut out of the
// chunk's window.
template <class T>
void paste_core(std::span<const T> frame, std::int64_t frame_w, const reader::ChunkBounds& core_box,
                const reader::ChunkBounds& window, std::span<T> image, std::int64_t image_w,
                std::size_t depth) {
  // With window origin (90, 90), frame width 120, a core of 100..200 on both axes, image width 500
  // and depth 3, row 100 is read from offset (10 * 120 + 10) * 3 = 3630 and written at (100 * 500
  // + 100) * 3 = 150300, 300 values long. The window must contain the core box: a core that starts
  // before it would make ly or lx negative and the cast offset huge.
  for (std::int64_t y = core_box.y.start; y < core_box.y.end; ++y) {
    const std::int64_t ly = y - window.y.start;
    const std::int64_t lx = core_box.x.start - window.x.start;
    const auto n = static_cast<std::size_t>(core_box.x.end - core_box.x.start) * depth;
    std::copy_n(frame.data() + static_cast<std::size_t>(ly * frame_w + lx) * depth, n,
                image.data() + static_cast<std::size_t>(y * image_w + core_box.x.start) * depth);
  }
}

}  // namespace

MultiChunkReaderShim::MultiChunkReaderShim(std::shared_ptr<dataset::ZORVDataset> dataset)
    : ds_(std::move(dataset)) {
  if (!ds_) throw core::TypeError("MultiChunkReaderShim needs a dataset");
  mode_ = ds_->mode();
  device_ = device_of_mode(mode_);

  bool any_residuals = false;
  bool any_mask = false;
  // A chunk without a mask leaves this as it is, so it speaks for the masked chunks alone. With no
  // masked chunk it stays true, which is why mask_is_static_ below also asks for any_mask.
  bool all_static = true;
  for (const reader::ChunkEntry& entry : ds_->manifest().chunks) {
    reader::ChunkFlags flags;
    // std::bad_alloc derives from std::exception, so its handler has to come first; in the other
    // order it would be skipped over like an unreadable chunk.
    try {
      flags = ds_->container().peek_chunk_flags(entry.file);
    } catch (const std::bad_alloc&) {
      throw;  // memory ran out, not the chunk: the flags would be wrong
    } catch (const std::exception&) {
      continue;  // a chunk whose flags cannot be read contributes nothing
    }
    any_residuals = any_residuals || flags.has_residuals;
    if (flags.has_mask) {
      any_mask = true;
      all_static = all_static && flags.mask_is_static;
    }
  }
  has_residuals_ = any_residuals;
  if (any_mask) mask_vol_.emplace();
  mask_is_static_ = any_mask && all_static;

  // Every part is copied with core::json_copy and held as a
  // core::JsonTree until the metadata takes it (core::json_set, into an
  // object that never grows: core::json_object): a file's dates may be
  // maps of many thousand keys, and the JSON library's own copy and
  // release of a tree, of a copy left behind or of parts an error cut
  // short, allocate.
  const format::Meta& meta = ds_->meta();
  core::JsonTree stamps = Json::array();
  if (meta.time && meta.time->values.is_array()) stamps = core::json_copy(meta.time->values);
  core::JsonTree start;
  core::JsonTree end;
  // A date set in the metadata wins; otherwise the first stamp serves as the start and the last as
  // the end, which spans the series only if the stamps are in time order.
  if (meta.time && date_set(meta.time->global_start)) {
    start = core::json_copy(meta.time->global_start);
  } else if (!stamps->empty()) {
    start = core::json_copy(stamps->front());
  }
  if (meta.time && date_set(meta.time->global_end)) {
    end = core::json_copy(meta.time->global_end);
  } else if (!stamps->empty()) {
    end = core::json_copy(stamps->back());
  }
  core::JsonTree transform;
  if (meta.transform) {
    transform = Json::array();
    for (const double v : meta.transform->to_list()) transform->push_back(v);
  }
  core::JsonTree t_norms = Json::array();
  // Each stamp is placed relative to the start and the end. One stamp that raises a core::Error
  // empties the whole list, so t_norms has either one entry per stamp or none; other exceptions
  // leave the constructor.
  if (!stamps->empty() && date_set(*start) && date_set(*end)) {
    try {
      const core::IsoDateTime g0 = core::parse_iso_datetime(core::to_text(*start));
      const core::IsoDateTime g1 = core::parse_iso_datetime(core::to_text(*end));
      for (const Json& stamp : *stamps) {
        t_norms->push_back(
            utils::normalize_time(core::parse_iso_datetime(core::to_text(stamp)), g0, g1));
      }
    } catch (const core::Error&) {
      t_norms.clear();  // never a partial list
    }
  }
  // The object is sized for the 20 keys set below, so adding a key means raising this number.
  core::JsonTree made = core::json_object(20);
  Json& dm = *made;
  core::json_set(dm, "shape",
                 Json::array({meta.n_frames(), meta.height(), meta.width(), meta.n_bands()}));
  dm["height"] = meta.height();
  dm["width"] = meta.width();
  dm["n_bands"] = meta.n_bands();
  dm["dtype"] = meta.dtype;
  // From here on the parts are moved away: stamps, start and end are spent, so whatever reads
  // them, as the t_norms block does, has to come earlier.
  core::json_set(dm, "timestamps", std::move(stamps));
  core::json_set(dm, "global_start_date", std::move(start));
  core::json_set(dm, "global_end_date", std::move(end));
  core::json_set(dm, "crs", core::json_copy(meta.crs));
  // The copy has to be taken before the next line moves transform away; both keys then hold the
  // same values.
  core::json_set(dm, "transform", core::json_copy(*transform));
  core::json_set(dm, "trans_matrix", std::move(transform));
  dm["scale_factor"] = meta.bands.empty() ? 1.0 : meta.bands.front().scale_factor;
  core::json_set(dm, "data_range", Json::array({0.0, 1.0}));
  dm["use_log"] = meta.use_log;
  core::json_set(dm, "block_size", Json::array({1, 1}));
  dm["norm_mode"] = 2;
  dm["local_xyz_params"] = nullptr;
  dm["local_planar_params"] = nullptr;
  dm["bounds"] = nullptr;
  core::json_set(dm, "t_norms", std::move(t_norms));
  dataset_meta_ = std::move(made);
}

void CompositeModelSentinel::refuse() {
  throw core::NotImplementedError(
      "MultiChunkReaderShim.model is not directly callable. Use shim.reconstruct_window(...) for "
      "batched inference.");
}

void MultiChunkReaderShim::refuse_coords_from_rowcol() {
  throw core::NotImplementedError(
      "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord spaces. "
      "Use reconstruct_window() instead.");
}

// Closes the dataset but keeps ds_, so the shim still holds its dataset object afterwards. Nothing
// derived from std::exception gets out of here.
void MultiChunkReaderShim::reset() {
  try {
    ds_->close();
  } catch (const std::exception&) {
    // Unloading goes on whatever closing the dataset reports.
  }
}

double MultiChunkReaderShim::chunk_t_val(const reader::ChunkReader& cr,
                                         std::optional<std::int64_t> t_idx,
                                         std::optional<double> t_norm,
                                         const reader::AxisRange& tb) const {
  return dataset::chunk_time_value(ds_->meta(), cr, t_idx, t_norm, tb);
}

core::HostArray MultiChunkReaderShim::decode_grid_native(reader::ChunkReader& cr,
                                                         std::span<const std::int64_t> local_rows,
                                                         std::span<const std::int64_t> local_cols,
                                                         double t_val, std::int64_t bh,
                                                         std::int64_t bw) {
  const auto geometry = reader::NativeGridGeometry::from_dataset_meta(cr.dataset_meta(), bh, bw);
  reader::RuntimeEval* model = cr.model();
  if (model == nullptr) throw core::RuntimeError("no chunk is loaded");
  return reader::decode_native_grid(*model, geometry, local_rows, local_cols, t_val);
}

core::HostArray MultiChunkReaderShim::decode_grid_tcnn(reader::ChunkReader& cr,
                                                       std::span<const std::int64_t> local_rows,
                                                       std::span<const std::int64_t> local_cols,
                                                       double t_val, std::int64_t bh,
                                                       std::int64_t bw) {
  return dataset::decode_tensor_grid(cr, local_rows, local_cols, t_val, bh, bw);
}

core::HostArray MultiChunkReaderShim::render_decimated_window(
    std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
    std::span<const std::int64_t> row_idx, std::span<const std::int64_t> col_idx,
    const RenderOptions& options) {
  return ds_->render_window(t_norm, t_idx, row_idx, col_idx, options);
}

core::HostArray MultiChunkReaderShim::reconstruct_window(std::optional<std::int64_t> t_idx,
                                                         std::optional<double> t_norm,
                                                         std::int64_t row_off, std::int64_t col_off,
                                                         std::int64_t height, std::int64_t width,
                                                         std::int64_t band_idx) {
  // An empty request is not an error. Both image axes become 0 even if only one was, so 5 x 0
  // gives a 0 x 0 x bands array.
  if (height <= 0 || width <= 0) {
    return core::HostArray(core::DType::f32, {0, 0, static_cast<std::size_t>(ds_->n_bands())});
  }
  // Window takes column before row and width before height, the reverse of this method's
  // parameters.
  core::HostArray out = ds_->extract(dataset::Window{col_off, row_off, width, height}, t_idx, t_norm);
  const std::size_t bands = out.shape()[2];
  // A negative band_idx asks for all bands. Single-band data comes back whole whatever the index,
  // so index 3 still gives the one band there is.
  if (band_idx < 0 || bands <= 1) return out;
  // An index past the last band gives an array of shape {h, w, 0}, where reconstruct_single_frame
  // throws an IndexError. The result keeps three axes either way.
  const std::size_t keep = static_cast<std::size_t>(band_idx) < bands ? 1 : 0;
  const std::size_t pixels = out.shape()[0] * out.shape()[1];
  core::HostArray picked(core::DType::f32, {out.shape()[0], out.shape()[1], keep});
  if (keep == 1) {
    const auto src = out.span<const float>();
    auto dst = picked.span<float>();
    for (std::size_t p = 0; p < pixels; ++p) dst[p] = src[p * bands + static_cast<std::size_t>(band_idx)];
  }
  return picked;
}

// Reads the whole frame first and then picks a band; the three unnamed parameters have no effect.
// A picked band comes back with two axes, a full frame with three.
core::HostArray MultiChunkReaderShim::reconstruct_single_frame(std::int64_t t_idx,
                                                               std::int64_t band_idx,
                                                               std::int64_t /*chunk_size*/,
                                                               bool /*apply_mask*/,
                                                               bool /*add_residuals*/) {
  core::HostArray frame = ds_->read(t_idx);
  const std::size_t bands = frame.shape()[2];
  // With 4 bands, index 2 picks a plane, 4 throws and -1 returns the full frame. With a single
  // band the index is set to 0, so the result is a plane whatever index was passed.
  if (band_idx >= 0 && bands > 1) {
    if (static_cast<std::size_t>(band_idx) >= bands) {
      throw core::IndexError("index " + std::to_string(band_idx) +
                             " is out of bounds for axis 2 with size " + std::to_string(bands));
    }
  } else if (bands != 1) {
    return frame;
  } else {
    band_idx = 0;
  }
  const std::size_t pixels = frame.shape()[0] * frame.shape()[1];
  core::HostArray plane =
      core::HostArray::uninitialized(core::DType::f32, {frame.shape()[0], frame.shape()[1]});
  const auto src = frame.span<const float>();
  auto dst = plane.span<float>();
  for (std::size_t p = 0; p < pixels; ++p) dst[p] = src[p * bands + static_cast<std::size_t>(band_idx)];
  return plane;
}

core::HostArray MultiChunkReaderShim::reconstruct_pixel_series(std::int64_t row, std::int64_t col) {
  return ds_->series(row, col);
}

// Starts with everything set and lets the chunks overwrite their core boxes, so pixels that no
// chunk covers at t_idx stay 1. A covering chunk that yields no mask frame clears its box to 0.
core::HostArray MultiChunkReaderShim::get_mask(std::int64_t t_idx) {
  const format::Meta& meta = ds_->meta();
  const std::int64_t h = meta.height();
  const std::int64_t w = meta.width();
  core::HostArray out(core::DType::boolean, {static_cast<std::size_t>(h), static_cast<std::size_t>(w)});
  auto flags = out.span<std::uint8_t>();
  std::fill(flags.begin(), flags.end(), std::uint8_t{1});
  for (const reader::ChunkEntry& entry : ds_->manifest().chunks) {
    const reader::ChunkBounds& core_box = entry.bounds;
    // Time ranges are half open: a chunk of 0..10 does not cover frame 10. The test comes before
    // chunk_reader, so no reader is requested for a chunk that cannot contribute.
    if (t_idx < core_box.time.start || t_idx >= core_box.time.end) continue;
    const reader::ChunkBounds window = ds_->chunk_window(entry);
    std::shared_ptr<reader::ChunkReader> cr = ds_->chunk_reader(entry);
    std::optional<core::HostArray> frame;
    // Chunk readers count time from the start of their window: with a window from 20, frame 25 is
    // local frame 5.
    if (cr->has_mask()) frame = cr->get_mask(t_idx - window.time.start);
    if (!frame) {
      for (std::int64_t y = core_box.y.start; y < core_box.y.end; ++y) {
        std::fill_n(flags.begin() + y * w + core_box.x.start, core_box.x.end - core_box.x.start,
                    std::uint8_t{0});
      }
      continue;
    }
    paste_core<std::uint8_t>(frame->span<const std::uint8_t>(), cr->width(), core_box, window,
                             flags, w, 1);
  }
  return out;
}

// Samples the mask where the given rows and columns cross. Entries that no chunk mask reaches stay
// 0, and without a frame index the whole result is 0; get_mask starts from 1 instead.
core::HostArray MultiChunkReaderShim::get_mask_decimated(std::optional<std::int64_t> t_idx,
                                                         std::span<const std::int64_t> row_idx,
                                                         std::span<const std::int64_t> col_idx) {
  const std::size_t n_cols = col_idx.size();
  core::HostArray out(core::DType::boolean, {row_idx.size(), n_cols});
  if (!t_idx) return out;
  auto flags = out.span<std::uint8_t>();
  for (const reader::ChunkEntry& entry : ds_->manifest().chunks) {
    const reader::ChunkBounds& core_box = entry.bounds;
    if (*t_idx < core_box.time.start || *t_idx >= core_box.time.end) continue;
    // These hold positions in the output, not image indices. For rows {0, 50, 100, 150}, a core of
    // 100..200 and a window from 90, yp is {2, 3} and lr below is {10, 60}. Each position is
    // tested on its own, so the selection works for unsorted or repeated indices too.
    std::vector<std::size_t> yp;
    std::vector<std::size_t> xp;
    for (std::size_t i = 0; i < row_idx.size(); ++i) {
      if (row_idx[i] >= core_box.y.start && row_idx[i] < core_box.y.end) yp.push_back(i);
    }
    if (yp.empty()) continue;
    for (std::size_t j = 0; j < n_cols; ++j) {
      if (col_idx[j] >= core_box.x.start && col_idx[j] < core_box.x.end) xp.push_back(j);
    }
    if (xp.empty()) continue;
    std::shared_ptr<reader::ChunkReader> cr = ds_->chunk_reader(entry);
    if (!cr->has_mask()) continue;
    const reader::ChunkBounds window = ds_->chunk_window(entry);
    std::vector<std::int64_t> lr(yp.size());
    std::vector<std::int64_t> lc(xp.size());
    for (std::size_t a = 0; a < yp.size(); ++a) lr[a] = row_idx[yp[a]] - window.y.start;
    for (std::size_t b = 0; b < xp.size(); ++b) lc[b] = col_idx[xp[b]] - window.x.start;
    const std::optional<core::HostArray> sampled =
        cr->get_mask_decimated(*t_idx - window.time.start, lr, lc);
    if (!sampled) continue;
    const auto src = sampled->span<const std::uint8_t>();
    for (std::size_t a = 0; a < yp.size(); ++a) {
      for (std::size_t b = 0; b < xp.size(); ++b) {
        // src is packed with this chunk's samples only; yp and xp scatter them back. With 5 output
        // columns, yp[a] = 3 and xp[b] = 2 write entry 3 * 5 + 2 = 17.
        flags[yp[a] * n_cols + xp[b]] = src[a * xp.size() + b] != 0 ? 1 : 0;
      }
    }
  }
  return out;
}

core::HostArray MultiChunkReaderShim::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  const std::int64_t frames = ds_->meta().n_frames();
  core::HostArray out(core::DType::boolean, {static_cast<std::size_t>(frames)});
  auto flags = out.span<std::uint8_t>();
  std::fill(flags.begin(), flags.end(), std::uint8_t{1});
  for (const reader::ChunkEntry& entry : ds_->manifest().chunks) {
    const reader::ChunkBounds& core_box = entry.bounds;
    if (row < core_box.y.start || row >= core_box.y.end || col < core_box.x.start ||
        col >= core_box.x.end) {
      continue;
    }
    const std::int64_t t0 = core_box.time.start;
    // The min keeps t inside flags when a chunk's time range runs past the frame count.
    const std::int64_t t1 = std::min(core_box.time.end, frames);
    const reader::ChunkBounds window = ds_->chunk_window(entry);
    std::shared_ptr<reader::ChunkReader> cr = ds_->chunk_reader(entry);
    if (!cr->has_mask()) {
      for (std::int64_t t = t0; t < t1; ++t) flags[static_cast<std::size_t>(t)] = 0;
      continue;
    }
    const core::HostArray local =
        cr->get_pixel_mask_series(row - window.y.start, col - window.x.start);
    const auto src = local.span<const std::uint8_t>();
    const auto n = static_cast<std::int64_t>(src.size());
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t lt = t - window.time.start;
      // A frame that the chunk's own series does not reach keeps the value it had, instead of
      // reading outside src.
      if (lt >= 0 && lt < n) flags[static_cast<std::size_t>(t)] = src[static_cast<std::size_t>(lt)] != 0 ? 1 : 0;
    }
  }
  return out;
}

std::optional<core::HostArray> MultiChunkReaderShim::get_residual(std::int64_t t_idx) {
  if (!has_residuals_) return std::nullopt;
  const format::Meta& meta = ds_->meta();
  const std::int64_t w = meta.width();
  const auto bands = static_cast<std::size_t>(meta.n_bands());
  core::HostArray out(core::DType::f32,
                      {static_cast<std::size_t>(meta.height()), static_cast<std::size_t>(w), bands});
  // Tells a frame without residuals from one whose residuals are all zero: only the former returns
  // nullopt.
  bool any_filled = false;
  for (const reader::ChunkEntry& entry : ds_->manifest().chunks) {
    const reader::ChunkBounds& core_box = entry.bounds;
    if (t_idx < core_box.time.start || t_idx >= core_box.time.end) continue;
    std::shared_ptr<reader::ChunkReader> cr = ds_->chunk_reader(entry);
    if (!cr->has_residuals()) continue;
    const reader::ChunkBounds window = ds_->chunk_window(entry);
    const std::optional<core::HostArray> frame = cr->get_residual(t_idx - window.time.start);
    if (!frame) continue;
    paste_core<float>(frame->span<const float>(), cr->width(), core_box, window, out.span<float>(),
                      w, bands);
    any_filled = true;
  }
  if (!any_filled) return std::nullopt;
  return out;
}

std::pair<std::int64_t, std::int64_t> MultiChunkReaderShim::lonlat_to_rowcol(double lon,
                                                                              double lat) const {
  const format::Meta& meta = ds_->meta();
  if (!meta.transform) throw core::ValueError("dataset has no transform; lonlat unavailable");
  const auto t = meta.transform->to_list();
  if (t[0] == 0.0 || t[4] == 0.0) throw core::ZeroDivisionError("float division by zero");
  // With t = {10, 0, 500, 0, -10, 900}, lon 525 gives column 25 / 10 = 2.5, rounded to 2, and lat
  // 865 gives row -35 / -10 = 3.5, rounded to 4; the result is (4, 2), row first. t[1] and t[3]
  // play no part. Nothing limits the result to the image, so a point outside it can give negative
  // or too large indices.
  const double col = (lon - t[2]) / t[0];
  const double row = (lat - t[5]) / t[4];
  // nearbyint under the default rounding mode sends halves to the even
  // neighbour.
  return {static_cast<std::int64_t>(std::nearbyint(row)),
          static_cast<std::int64_t>(std::nearbyint(col))};
}

}  // namespace zorvkit::viewer
