#include "zorvkit/viewer/tile_mosaic.hpp"

#include <cmath>
#include <limits>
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

std::string device_of_mode(const std::string& mode) {
  if (mode == "native_wgpu" || mode == "native_cuda") return "gpu";
  if (mode == "tcnn_cuda") return "cuda";
  return "cpu";
}

// A stored date that counts as set: present, not null, not empty text.
bool date_set(const Json& value) { return core::truth(value); }

// Positions i (ascending) whose index lies in [start, end).
std::vector<std::size_t> positions_in(std::span<const std::int64_t> indices, std::int64_t start,
                                      std::int64_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= start && indices[i] < end) out.push_back(i);
  }
  return out;
}

// A value made finite so that a zero weight cancels it.
float finite_or_bounded(float v) {
  if (std::isnan(v)) return 0.0f;
  if (std::isinf(v)) {
    return v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  return v;
}

}  // namespace

MultiChunkReaderShim::MultiChunkReaderShim(std::shared_ptr<dataset::ZORVDataset> dataset)
    : ds_(std::move(dataset)) {
  if (!ds_) throw core::TypeError("MultiChunkReaderShim needs a dataset");
  mode_ = ds_->mode();
  device_ = device_of_mode(mode_);

  const format::Meta& meta = ds_->meta();
  Json stamps = Json::array();
  if (meta.time && meta.time->values.is_array()) stamps = meta.time->values;
  Json start;
  Json end;
  if (meta.time && date_set(meta.time->global_start)) {
    start = meta.time->global_start;
  } else if (!stamps.empty()) {
    start = stamps.front();
  }
  if (meta.time && date_set(meta.time->global_end)) {
    end = meta.time->global_end;
  } else if (!stamps.empty()) {
    end = stamps.back();
  }
  Json transform;
  if (meta.transform) {
    transform = Json::array();
    for (const double v : meta.transform->to_list()) transform.push_back(v);
  }
  Json dm = Json::object();
  dm["shape"] = Json::array({meta.n_frames(), meta.height(), meta.width(), meta.n_bands()});
  dm["height"] = meta.height();
  dm["width"] = meta.width();
  dm["n_bands"] = meta.n_bands();
  dm["dtype"] = meta.dtype;
  dm["timestamps"] = stamps;
  dm["global_start_date"] = start;
  dm["global_end_date"] = end;
  dm["crs"] = meta.crs;
  dm["transform"] = transform;
  dm["trans_matrix"] = transform;
  dm["scale_factor"] = meta.bands.empty() ? 1.0 : meta.bands.front().scale_factor;
  dm["data_range"] = Json::array({0.0, 1.0});
  dm["use_log"] = meta.use_log;
  dm["block_size"] = Json::array({1, 1});
  dm["norm_mode"] = 2;
  dm["local_xyz_params"] = nullptr;
  dm["local_planar_params"] = nullptr;
  dm["bounds"] = nullptr;

  Json t_norms = Json::array();
  if (!stamps.empty() && date_set(start) && date_set(end)) {
    try {
      const core::IsoDateTime g0 = core::parse_iso_datetime(core::to_text(start));
      const core::IsoDateTime g1 = core::parse_iso_datetime(core::to_text(end));
      for (const Json& stamp : stamps) {
        t_norms.push_back(
            utils::normalize_time(core::parse_iso_datetime(core::to_text(stamp)), g0, g1));
      }
    } catch (const core::Error&) {
      t_norms = Json::array();  // never a partial list
    }
  }
  dm["t_norms"] = std::move(t_norms);
  dataset_meta_ = std::move(dm);
}

double MultiChunkReaderShim::chunk_t_val(const reader::ZORVReader& cr,
                                         std::optional<std::int64_t> t_idx,
                                         std::optional<double> t_norm,
                                         const reader::AxisRange& tb) const {
  if (t_idx) {
    // The chunk reader's frames are its window's, so tb's length is its
    // frame count and its frame_time is exactly the index rule.
    return cr.frame_time(*t_idx - tb.start);
  }
  if (!t_norm) return 0.0;
  const format::Meta& meta = ds_->meta();
  if (!meta.time || !date_set(meta.time->global_start) || !date_set(meta.time->global_end)) {
    return *t_norm;
  }
  const auto parse = [](const Json& v) { return core::parse_iso_datetime(core::to_text(v)); };
  const core::IsoDateTime g0 = parse(meta.time->global_start);
  const core::IsoDateTime g1 = parse(meta.time->global_end);
  const core::IsoDateTime c0 = parse(core::record::require_key(cr.dataset_meta(), "global_start_date"));
  const core::IsoDateTime c1 = parse(core::record::require_key(cr.dataset_meta(), "global_end_date"));
  double global_secs = core::seconds_between(g1, g0);
  if (global_secs == 0.0) global_secs = 1.0;
  const double target = g0.epoch_seconds() + *t_norm * global_secs;
  double chunk_secs = core::seconds_between(c1, c0);
  if (chunk_secs == 0.0) chunk_secs = 1.0;
  return (target - c0.epoch_seconds()) / chunk_secs;
}

core::HostArray MultiChunkReaderShim::decode_grid_native(reader::ZORVReader& cr,
                                                         std::span<const std::int64_t> local_rows,
                                                         std::span<const std::int64_t> local_cols,
                                                         double t_val, std::int64_t bh,
                                                         std::int64_t bw) const {
  const auto geometry = reader::NativeGridGeometry::from_dataset_meta(cr.dataset_meta(), bh, bw);
  reader::RuntimeEval* model = cr.model();
  if (model == nullptr) throw core::RuntimeError("no chunk is loaded");
  return reader::decode_native_grid(*model, geometry, local_rows, local_cols, t_val);
}

core::HostArray MultiChunkReaderShim::decode_grid_tcnn(reader::ZORVReader&,
                                                       std::span<const std::int64_t>,
                                                       std::span<const std::int64_t>, double,
                                                       std::int64_t, std::int64_t) const {
  throw core::NotImplementedError("decoding tcnn chunks through the tensor library is not built");
}

core::HostArray MultiChunkReaderShim::render_decimated_window(
    std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
    std::span<const std::int64_t> row_idx, std::span<const std::int64_t> col_idx,
    const RenderOptions& options) {
  const auto bands = static_cast<std::size_t>(ds_->n_bands());
  const std::size_t n_rows = row_idx.size();
  const std::size_t n_cols = col_idx.size();
  if (n_rows == 0 || n_cols == 0) return core::HostArray(core::DType::f32, {0, 0, bands});

  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {n_rows, n_cols, bands});
  std::span<float> out_v = out.span<float>();
  std::fill(out_v.begin(), out_v.end(), std::numeric_limits<float>::quiet_NaN());

  const reader::Manifest& manifest = ds_->manifest();
  const bool blending = manifest.overlap > 0;
  std::vector<float> acc;
  std::vector<float> wsum;
  if (blending) {
    acc.assign(out_v.size(), 0.0f);
    wsum.assign(n_rows * n_cols, 0.0f);
  }

  for (const reader::ChunkEntry& entry : manifest.chunks) {
    const reader::AxisRange& tb = entry.bounds.time;
    if (t_idx && (*t_idx < tb.start || *t_idx >= tb.end)) continue;
    // The chunk's grid is its window: with overlap 0 the core itself, else
    // the core widened by the overlap and clamped to the image.
    const reader::ChunkBounds window = ds_->chunk_window(entry);
    const std::vector<std::size_t> y_pos = positions_in(row_idx, window.y.start, window.y.end);
    if (y_pos.empty()) continue;
    const std::vector<std::size_t> x_pos = positions_in(col_idx, window.x.start, window.x.end);
    if (x_pos.empty()) continue;
    std::vector<std::int64_t> local_rows(y_pos.size());
    std::vector<std::int64_t> local_cols(x_pos.size());
    for (std::size_t k = 0; k < y_pos.size(); ++k) local_rows[k] = row_idx[y_pos[k]] - window.y.start;
    for (std::size_t l = 0; l < x_pos.size(); ++l) local_cols[l] = col_idx[x_pos[l]] - window.x.start;

    std::shared_ptr<reader::ZORVReader> cr = ds_->chunk_reader(entry);
    std::int64_t bh = 1;
    std::int64_t bw = 1;
    if (const Json* block = core::record::find(cr->model_config(), "block_size")) {
      bh = core::to_int(block->at(0));
      bw = core::to_int(block->at(1));
    }
    const double t_val = chunk_t_val(*cr, t_idx, t_norm, window.time);
    core::HostArray buf;
    if (cr->backend() == "native") {
      buf = decode_grid_native(*cr, local_rows, local_cols, t_val, bh, bw);
    } else if (cr->backend() == "tcnn") {
      buf = decode_grid_tcnn(*cr, local_rows, local_cols, t_val, bh, bw);
    } else {
      throw core::RuntimeError("Unsupported viewer decode backend: " + core::quote(cr->backend()));
    }
    const std::size_t n_y = y_pos.size();
    const std::size_t n_x = x_pos.size();
    if (buf.shape() != core::HostArray::Shape{n_y, n_x, bands}) {
      throw core::ValueError("chunk " + core::quote(entry.file) + " decoded a grid of shape " +
                             core::shape_text(buf.shape()) + ", expected " +
                             core::shape_text({n_y, n_x, bands}));
    }
    std::span<float> values = buf.span<float>();

    if (t_idx) {
      const std::int64_t local_t = *t_idx - window.time.start;
      if (options.apply_mask && cr->mask_vol()) {
        try {
          if (auto mask = cr->get_mask_decimated(local_t, local_rows, local_cols)) {
            const auto flags = mask->span<std::uint8_t>();
            for (std::size_t p = 0; p < n_y * n_x; ++p) {
              if (flags[p] != 0) {
                std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(p * bands), bands,
                            std::numeric_limits<float>::quiet_NaN());
              }
            }
          }
        } catch (const std::exception&) {
          // A mask that cannot be read leaves the chunk unmasked.
        }
      }
      if (options.add_residuals && cr->has_residuals()) {
        try {
          if (auto res = cr->get_residual(local_t)) {
            const auto rv = res->span<const float>();
            const auto width = static_cast<std::size_t>(cr->width());
            for (std::size_t k = 0; k < n_y; ++k) {
              const auto r = static_cast<std::size_t>(local_rows[k]);
              for (std::size_t l = 0; l < n_x; ++l) {
                const auto c = static_cast<std::size_t>(local_cols[l]);
                const float* src = rv.data() + (r * width + c) * bands;
                float* dst = values.data() + (k * n_x + l) * bands;
                for (std::size_t b = 0; b < bands; ++b) dst[b] += src[b];
              }
            }
          }
        } catch (const std::exception&) {
          // Residuals that cannot be read leave the chunk uncorrected.
        }
      }
    }

    if (blending) {
      std::vector<std::int64_t> rows_g(n_y);
      std::vector<std::int64_t> cols_g(n_x);
      for (std::size_t k = 0; k < n_y; ++k) rows_g[k] = row_idx[y_pos[k]];
      for (std::size_t l = 0; l < n_x; ++l) cols_g[l] = col_idx[x_pos[l]];
      const std::vector<float> wy = dataset::feather_1d(rows_g, entry.bounds.y.start,
                                                        entry.bounds.y.end, window.y.start,
                                                        window.y.end);
      const std::vector<float> wx = dataset::feather_1d(cols_g, entry.bounds.x.start,
                                                        entry.bounds.x.end, window.x.start,
                                                        window.x.end);
      for (std::size_t k = 0; k < n_y; ++k) {
        for (std::size_t l = 0; l < n_x; ++l) {
          const float* v = values.data() + (k * n_x + l) * bands;
          bool finite = true;
          for (std::size_t b = 0; b < bands; ++b) finite = finite && std::isfinite(v[b]);
          const float w = finite ? wy[k] * wx[l] : 0.0f;
          const std::size_t p = y_pos[k] * n_cols + x_pos[l];
          float* a = acc.data() + p * bands;
          for (std::size_t b = 0; b < bands; ++b) a[b] += w * finite_or_bounded(v[b]);
          wsum[p] += w;
        }
      }
    } else {
      for (std::size_t k = 0; k < n_y; ++k) {
        for (std::size_t l = 0; l < n_x; ++l) {
          std::copy_n(values.data() + (k * n_x + l) * bands, bands,
                      out_v.data() + (y_pos[k] * n_cols + x_pos[l]) * bands);
        }
      }
    }

    if (!options.retain_readers) {
      if (auto released = ds_->release_chunk_reader(entry.id)) released->reset();
    }
  }

  if (blending) {
    for (std::size_t p = 0; p < n_rows * n_cols; ++p) {
      if (wsum[p] > 0.0f) {
        for (std::size_t b = 0; b < bands; ++b) out_v[p * bands + b] = acc[p * bands + b] / wsum[p];
      }
    }
  }
  return out;
}

}  // namespace zorvkit::viewer
