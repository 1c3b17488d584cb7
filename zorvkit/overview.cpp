#include "zorvkit/overview.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/spread.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/overview_internal.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit {

namespace fs = std::filesystem;

namespace detail {
namespace {

void check_max_dim(std::int64_t max_dim) {
  if (max_dim <= 0) throw core::ValueError("max_dim must be positive");
}

std::string shape_text(std::int64_t a, std::int64_t b, std::int64_t c) {
  return std::to_string(a) + " x " + std::to_string(b) + " x " + std::to_string(c);
}

}  // namespace

OverviewGrid overview_grid(std::int64_t height, std::int64_t width, std::int64_t max_dim,
                           const std::optional<format::Affine>& transform) {
  check_max_dim(max_dim);
  if (height <= 0 || width <= 0) {
    throw core::ValueError("cannot render an overview of an empty image (" + std::to_string(height) +
                           " x " + std::to_string(width) + ")");
  }
  // Integer ceilings: the same as ceilings of the float divisions for every
  // real image size, without their rounding near 2^53.
  const std::int64_t longest = std::max(height, width);
  OverviewGrid g;
  g.stride = std::max<std::int64_t>(1, longest / max_dim + (longest % max_dim != 0));
  g.oh = height / g.stride + (height % g.stride != 0);
  g.ow = width / g.stride + (width % g.stride != 0);
  g.rows = core::spread(g.oh, 0, height - 1);
  g.cols = core::spread(g.ow, 0, width - 1);
  if (transform) {
    const format::Affine& t = *transform;
    const double fx = static_cast<double>(width) / static_cast<double>(g.ow);
    const double fy = static_cast<double>(height) / static_cast<double>(g.oh);
    g.transform = format::Affine(t.a() * fx, t.b(), t.c(), t.d(), t.e() * fy, t.f());
  }
  return g;
}

std::string _overview_tif_bytes(const core::HostArray& arr, const format::Affine& transform,
                                const std::optional<std::string>& crs) {
  if (arr.ndim() != 3) {
    throw core::ValueError("overview array must have 3 axes, got " + std::to_string(arr.ndim()));
  }
  const auto oh = static_cast<std::int64_t>(arr.dim(0));
  const auto ow = static_cast<std::int64_t>(arr.dim(1));
  const auto bands = static_cast<std::int64_t>(arr.dim(2));
  // Converted first, so a float64 value beyond float32's range becomes an
  // infinity and then the extreme finite float32 like any other.
  const core::HostArray f32 = arr.dtype() == core::DType::f32 ? arr : arr.astype(core::DType::f32);
  const auto src = f32.span<const float>();
  core::RasterData data(core::SampleType::kFloat32, bands, oh, ow);
  auto dst = data.values<float>();
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::size_t plane = static_cast<std::size_t>(oh * ow);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < static_cast<std::size_t>(bands); ++c) {
      float v = src[p * static_cast<std::size_t>(bands) + c];
      if (std::isnan(v)) v = 0.0f;
      else if (std::isinf(v)) v = v > 0 ? kMax : -kMax;
      dst[c * plane + p] = v;
    }
  }
  core::GeoTiffOptions options;
  options.crs = crs;
  options.transform = transform;
  options.deflate = true;
  options.driver_layout = true;
  return core::encode_geotiff(data, options);
}

std::string bake_line(const core::HostArray::Shape& shape, std::size_t sidecar_bytes, const fs::path& path) {
  return "[overview] baked " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + "x" +
         std::to_string(shape[2]) + " -> " + std::string(SIDECAR_NAME) + " (" +
         core::format_fixed(static_cast<double>(sidecar_bytes) / 1024.0, 0) + " KB) into " +
         path.filename().string() + "\n";
}

}  // namespace detail

OverviewImage render_overview(dataset::ZORVDataset& ds, std::int64_t max_dim, std::int64_t t_idx) {
  detail::check_max_dim(max_dim);
  const detail::OverviewGrid grid = detail::overview_grid(ds.height(), ds.width(), max_dim, ds.meta().transform);
  // The facade borrows the caller's dataset: an owner-less handle, so
  // dropping the facade never closes it.
  viewer::MultiChunkReaderShim shim(std::shared_ptr<dataset::ZORVDataset>(std::shared_ptr<void>(), &ds));
  core::HostArray values =
      shim.render_decimated_window(std::nullopt, t_idx, grid.rows, grid.cols,
                                   {.apply_mask = true, .add_residuals = true, .retain_readers = false});
  if (values.dtype() != core::DType::f32) values = values.astype(core::DType::f32);
  return OverviewImage{std::move(values), grid.transform};
}

std::optional<OverviewImage> read_overview(const reader::Container& container) {
  if (!container.has_sidecar(SIDECAR_NAME)) return std::nullopt;
  const std::string bytes = container.read_sidecar(SIDECAR_NAME);
  // GeoTIFF only: the bytes come from a file, and a sniffed format such as
  // VRT could make GDAL read other files or URLs.
  const core::GdalRaster raster = core::GdalRaster::from_bytes(bytes, "GTiff", std::string(SIDECAR_NAME));
  const core::RasterHeader& h = raster.header();
  const format::Meta& meta = container.meta();
  // A sidecar never holds more values than the image it previews; a larger
  // one is refused before its samples are allocated. GDAL's sizes are ints,
  // so the file's product fits 128 bits exactly, as does the image's.
  using core::detail::Int128;
  const std::int64_t image_bands = meta.n_bands();
  const Int128 held = Int128{h.height} * h.width * h.band_count;
  const Int128 image = Int128{core::detail::checked_mul(meta.height(), meta.width(), "image size")} * image_bands;
  if (held > image) {
    throw core::ValueError(std::string(SIDECAR_NAME) + " holds " +
                           detail::shape_text(h.height, h.width, h.band_count) + " values, more than the image's " +
                           detail::shape_text(meta.height(), meta.width(), image_bands));
  }
  const core::RasterData data = raster.read_all();
  const std::size_t rows = static_cast<std::size_t>(h.height), cols = static_cast<std::size_t>(h.width);
  const std::size_t bands = static_cast<std::size_t>(h.band_count), plane = rows * cols;
  std::vector<float> values(plane * bands);
  core::visit_sample_type(data.type(), [&](auto zero) {
    using T = decltype(zero);
    const auto src = data.values<T>();
    for (std::size_t c = 0; c < bands; ++c) {
      for (std::size_t p = 0; p < plane; ++p) values[p * bands + c] = static_cast<float>(src[c * plane + p]);
    }
  });
  return OverviewImage{core::HostArray::from_vector(core::HostArray::Shape{rows, cols, bands}, std::move(values)),
                       h.transform};
}

bool bake_overview(const fs::path& path, std::int64_t max_dim, std::int64_t t_idx, bool verbose,
                   std::ostream& out, const reader::ArchiveHooks& hooks) {
  OverviewImage preview;
  std::optional<std::string> crs;
  {
    const auto ds = dataset::open(path);
    // Closed on every path before the archive is rewritten, so the dataset's
    // hold on the file never overlaps the rename.
    try {
      crs = core::crs_text(ds->meta().crs);
      preview = render_overview(*ds, max_dim, t_idx);
    } catch (...) {
      try {
        ds->close();
      } catch (const core::Error&) {
        // The failure that brought us here is the one to report.
      }
      throw;
    }
    ds->close();
  }
  const std::string bytes = detail::_overview_tif_bytes(preview.array, preview.transform, crs);
  reader::put_sidecar(path, SIDECAR_NAME, bytes, hooks);
  if (verbose) out << detail::bake_line(preview.array.shape(), bytes.size(), path);
  return true;
}

bool strip_overview(const fs::path& path, bool verbose, std::ostream& out, const reader::ArchiveHooks& hooks) {
  const bool removed = reader::remove_sidecar(path, SIDECAR_NAME, hooks);
  if (verbose) {
    if (removed) {
      out << "[overview] removed " << SIDECAR_NAME << " from " << path.filename().string() << "\n";
    } else {
      out << "[overview] no " << SIDECAR_NAME << " in " << path.filename().string() << "\n";
    }
  }
  return removed;
}

}  // namespace zorvkit
