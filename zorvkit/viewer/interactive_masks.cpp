// Pixel grids, valid-pixel indices and the mask controls of the viewer.
#include "zorvkit/viewer/interactive_masks.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

namespace masks {

// Position k equals i x width + j throughout. A 2 x 3 frame gives rows 0 0 0 1 1 1 and cols 0 1 2
// 0 1 2. The product must not be negative, since it is cast to an unsigned size.
FlatGrids flat_grids(std::int64_t height, std::int64_t width) {
  FlatGrids g;
  const auto n = static_cast<std::size_t>(height * width);
  g.rows.resize(n);
  g.cols.resize(n);
  std::size_t k = 0;
  for (std::int64_t i = 0; i < height; ++i) {
    for (std::int64_t j = 0; j < width; ++j, ++k) {
      g.rows[k] = i;
      g.cols[k] = j;
    }
  }
  return g;
}

// The flag {1, 0, 5} gives {0, 2} for true and {1} for false. The two callers pass opposite values
// because their arrays have opposite meanings: update_mask_indices reads flags that mark missing
// pixels, apply_external_mask_indices reads flags that mark valid ones.
std::vector<std::int64_t> positions_where(std::span<const std::uint8_t> flags, bool value) {
  std::vector<std::int64_t> out;
  for (std::size_t p = 0; p < flags.size(); ++p) {
    if ((flags[p] != 0) == value) out.push_back(static_cast<std::int64_t>(p));
  }
  return out;
}

// The result has one value per position, in the order of the positions. With grid {7, 8, 9},
// positions {2, 0} give {9, 7}.
std::vector<std::int64_t> gather(const std::vector<std::int64_t>& grid, const std::vector<std::int64_t>& at) {
  std::vector<std::int64_t> out(at.size());
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (at[k] < 0 || static_cast<std::size_t>(at[k]) >= grid.size()) {
      throw core::IndexError("index " + std::to_string(at[k]) + " is out of bounds for size " +
                             std::to_string(grid.size()));
    }
    out[k] = grid[static_cast<std::size_t>(at[k])];
  }
  return out;
}

std::string large_frame_line(std::int64_t height, std::int64_t width, std::int64_t max_render_dim) {
  // Both sides become doubles before the multiplication, so the product cannot overflow an
  // integer. A 12000 x 10000 frame gives 120 and prints as "120M px".
  const double megapixels = static_cast<double>(height) * static_cast<double>(width) / 1'000'000.0;
  return "Large frame " + std::to_string(height) + "x" + std::to_string(width) + " (" +
         core::format_fixed(megapixels, 0) + "M px): coords built per-render at <= " +
         std::to_string(max_render_dim) + "px/side.";
}

std::string mask_note(const std::string& file_name, std::size_t masked, std::size_t pixels) {
  const std::string lead = "mask " + file_name + " masks ";
  // Zero is tested before the full count, so an array of no pixels reads "no pixel" and not "all 0
  // pixels".
  if (masked == 0) return lead + "no pixel";
  if (masked == pixels) return lead + "all " + std::to_string(pixels) + " pixels";
  return lead + std::to_string(masked) + " of " + std::to_string(pixels) + " pixels";
}

core::HostArray read_external_mask(const std::filesystem::path& path, std::int64_t height, std::int64_t width) {
  const core::GdalRaster raster(path);
  const core::RasterData band = raster.read_band_resampled(1, height, width);
  const std::optional<double> nodata = raster.band_info(1).nodata;
  // Without a declared nodata value 0 is the invalid one, so a plain 0/1 mask works: its zeros are
  // masked and its ones are kept.
  const double invalid = nodata.value_or(0.0);
  std::vector<std::uint8_t> valid(static_cast<std::size_t>(height * width));
  // The argument only carries the sample type: T is deduced from it and its value is never read.
  core::visit_sample_type(band.type(), [&](auto zero) {
    using T = decltype(zero);
    const auto values = band.values<T>();
    // NaN equals nothing, the nodata NaN included: it is tested on its own,
    // so a NaN pixel is invalid whatever the file declares.
    for (std::size_t p = 0; p < valid.size(); ++p) {
      const auto value = static_cast<double>(values[p]);
      // With nodata 255, the values 0, 255 and 7 give true, false and true. When the declared
      // nodata is NaN the inequality holds for every value, so the NaN test alone decides.
      valid[p] = !std::isnan(value) && value != invalid;
    }
  });
  return core::HostArray::from_bools({static_cast<std::size_t>(height), static_cast<std::size_t>(width)},
                                     std::move(valid));
}

}  // namespace masks

std::tuple<core::Json, std::optional<std::vector<std::int64_t>>, std::optional<std::vector<std::int64_t>>,
           std::int64_t, std::int64_t, std::int64_t>
ZORVInteractiveViewer::prepare_spatial_coords() {
  // Changes no member: load_model stores what is returned. The metadata goes into the tuple as a
  // copy, so load_model may move it into meta without touching the facade's own.
  MultiChunkReaderShim* facade = reader->facade();
  if (facade == nullptr || facade->dataset_meta().is_null()) {
    throw core::RuntimeError("No dataset metadata available.");
  }
  const core::Json& dm = facade->dataset_meta();
  if (!dm.contains("shape")) throw core::KeyError(core::quote("shape"));
  const core::Json& shape = dm["shape"];
  if (!shape.is_array()) throw core::TypeError("cannot unpack non-iterable shape");
  if (shape.size() < 4) {
    throw core::ValueError("not enough values to unpack (expected 4, got " + std::to_string(shape.size()) + ")");
  }
  if (shape.size() > 4) throw core::ValueError("too many values to unpack (expected 4)");
  // The axes are time, height, width and bands, and the first is not needed here. A shape of [12,
  // 512, 256, 4] gives h = 512, w = 256 and c = 4.
  const auto h = shape[1].get<std::int64_t>();
  const auto w = shape[2].get<std::int64_t>();
  const auto c = shape[3].get<std::int64_t>();
  const std::string mode = facade->mode();
  // These modes get no frame-wide grids at any size, and they return before the large-frame line
  // can be printed.
  if (mode == "native_wgpu" || mode == "native_cuda" || mode == "native_cpu") {
    return {dm, std::nullopt, std::nullopt, h, w, c};
  }
  // Keeps the two 64-bit values per pixel within bounds. A frame of exactly the limit still gets
  // its grids.
  if (h * w > full_coord_pixel_limit) {
    std::cout << masks::large_frame_line(h, w, max_render_dim) << std::endl;
    return {dm, std::nullopt, std::nullopt, h, w, c};
  }
  masks::FlatGrids grids = masks::flat_grids(h, w);
  return {dm, std::move(grids.rows), std::move(grids.cols), h, w, c};
}

void ZORVInteractiveViewer::update_mask_indices(std::int64_t t_idx) {
  MultiChunkReaderShim* facade = reader->facade();
  if (facade == nullptr || !facade->mask_vol()) return;
  const core::HostArray nodata = facade->get_mask(t_idx);
  // The facade's mask is true where data is missing, so the positions of its false flags are the
  // valid ones.
  valid_indices = masks::positions_where(nodata.span<const std::uint8_t>(), false);
  // Testing the rows is enough for both grids, because prepare_spatial_coords returns either both
  // or neither. Without them only valid_indices is updated.
  if (full_flat_rows) {
    active_flat_rows = masks::gather(*full_flat_rows, *valid_indices);
    active_flat_cols = masks::gather(*full_flat_cols, *valid_indices);
  }
  has_mask = true;
}

void ZORVInteractiveViewer::apply_external_mask_indices() {
  // An external mask is true where the pixel is valid, the reverse of the facade's mask, hence the
  // opposite flag. external_mask_bool must hold a mask; both callers make sure of that.
  valid_indices = masks::positions_where(external_mask_bool->span<const std::uint8_t>(), true);
  if (full_flat_rows) {
    active_flat_rows = masks::gather(*full_flat_rows, *valid_indices);
    active_flat_cols = masks::gather(*full_flat_cols, *valid_indices);
  }
}

void ZORVInteractiveViewer::precompute_coords() {
  // Every open file is served by the composite facade, whose chunks have
  // coordinate spaces of their own: no frame-wide coordinates exist, so
  // the cache stays empty whatever the active grids hold.
  cached_spatial_coords.reset();
}

void ZORVInteractiveViewer::load_mask() {
  if (!is_loaded) return;
  FileDialog dialog;
  dialog.file_type = FileType{"GeoTIFF", {"*.tif", "*.tiff"}};
  const std::optional<std::string> path = prompts->ask_open_filename(dialog);
  if (!path || path->empty()) return;
  try {
    // Read at the size of the frame, so the array has one flag per pixel and render_image_fast can
    // index it by row x W + column. A file that cannot be read throws before the assignment, which
    // leaves an earlier mask in force.
    external_mask_bool = masks::read_external_mask(*path, H, W);
    has_mask = true;
    const auto flags = external_mask_bool->span<const std::uint8_t>();
    // The zeros of the array are the invalid pixels, which is the count mask_note expects.
    const auto masked = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), std::uint8_t{0}));
    show_file_title(masks::mask_note(std::filesystem::path(*path).filename().string(), masked, flags.size()));
    if (apply_mask->get_bool()) {
      apply_external_mask_indices();
    } else {
      // With the switch off the mask is kept but not applied. on_apply_mask_changed takes it up
      // when the switch is turned on.
      valid_indices.reset();
      active_flat_rows = full_flat_rows;
      active_flat_cols = full_flat_cols;
    }
    precompute_coords();
    // The slider has not moved, and on_slider_change ignores a time within ten seconds of the last
    // one drawn. Without this line the frame would not be redrawn with the new mask.
    last_rendered_ts = -1.0;
    on_slider_change(root.call({time_slider, "get"}));
    std::cout << "External Mask Loaded: " << *path << std::endl;
  } catch (const std::exception& e) {
    prompts->show_error("Mask Error", e.what());
  }
}

void ZORVInteractiveViewer::on_apply_mask_changed() {
  if (!is_loaded) return;
  if (apply_mask->get_bool()) {
    // The facade is composite: its own masks are applied by the renderer,
    // so only an external mask decides the indices.
    if (external_mask_bool) {
      apply_external_mask_indices();
      has_mask = true;
    }
  } else {
    active_flat_rows = full_flat_rows;
    active_flat_cols = full_flat_cols;
    valid_indices.reset();
  }
  precompute_coords();
  // The bounds come from a sample that leaves masked pixels out, so a change of the switch makes
  // the old ones stale. The next composite computes new ones.
  global_vmax.reset();
  global_vmin.reset();
  last_rendered_ts = -1.0;
  on_slider_change(root.call({time_slider, "get"}));
}

}  // namespace zorvkit::viewer
