// The viewer's export files without Tk: the raw and visual GeoTIFF
// profiles, the frame chosen for the current date, proposed file names,
// the transforms of a crop and of a rendered picture, the raw frame written
// in row strips, and the checks of the GIF dialog's entries. The viewer's
// commands (interactive_export.cpp) ask the user and report; everything
// they write goes through here.
//
// Thread contract: re-entrant; `write_raw_frame` calls its window source on
// the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/format/affine.hpp"

namespace zorvkit::viewer::exports {

// (left, top, right, bottom) full-resolution pixel bounds.
using Region = std::array<std::int64_t, 4>;

// The GTiff description of an export file, with the ten keys of its
// profile. `predictor` is set for the raw profile, `bigtiff` for the
// visual one.
struct GeoTiffProfile {
  std::string driver = "GTiff";
  std::string dtype;                // "float32" or "uint8"
  std::optional<double> nodata;     // NaN for raw files, none for visual ones
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t count = 0;
  core::Json crs;                   // the metadata's entry, unchanged
  format::Affine transform{1, 0, 0, 0, 1, 0};
  std::string compress = "lzw";
  std::optional<int> predictor;     // raw: 2
  std::optional<std::string> bigtiff;  // visual: "yes"

  // The writer's options: COMPRESS=LZW plus PREDICTOR or BIGTIFF and
  // nothing else; the CRS through core::crs_text.
  core::GeoTiffOptions options(std::vector<std::string> band_descriptions = {}) const;
};

GeoTiffProfile raw_profile(std::int64_t width, std::int64_t height, std::int64_t count, const core::Json& crs,
                           const format::Affine& transform);
GeoTiffProfile visual_profile(std::int64_t width, std::int64_t height, std::int64_t count, const core::Json& crs,
                              const format::Affine& transform);

// The `crs` entry of `meta`; KeyError "'crs'" when it has none.
const core::Json& meta_crs(const core::Json& meta);
// The container's transform from `dataset_meta["transform"]` (six numbers,
// a to f). ValueError "the container has no transform; GeoTIFF exports
// need one" when it is absent or null; Affine::from_iterable's errors for
// other values.
format::Affine source_transform(const core::Json& dataset_meta);
// `s` moved to pixel (left, top): c' = a·left + b·top + c, f' = d·left +
// e·top + f.
format::Affine crop_transform(const format::Affine& s, std::int64_t left, std::int64_t top);
// The transform of a rendered picture whose map part of `dims` (width,
// height) pixels shows `extent`: the pixel size scaled by the extent over
// the map's size and the corner at the extent's corner; a colour bar east
// of the map lies beyond the map's columns. Equal sizes give
// crop_transform(s, left, top).
format::Affine picture_transform(const format::Affine& s, const Region& extent, std::array<std::int64_t, 2> dims);

// The position in `obs` nearest in time to `current` (the lowest among
// equal distances). ValueError for no observation.
std::size_t nearest_observation(std::span<const core::DateTime> obs, const core::DateTime& current);

// "Raw_" + %Y%m%d + "_Crop"/"_Full" + ".tif".
std::string raw_frame_name(const core::DateTime& date, bool cropped);
// "ZORV_" + mode + "_" + %Y%m%d + ".tif", or "output.tif" without a date.
std::string visual_name(const std::string& mode, const std::optional<core::DateTime>& date);
// "ZORV_Raw_" + date + "_Crop"/"_Full" + ".tif" per observation, the date
// as %Y%m%d, or as %Y%m%dT%H%M%S for a calendar date that occurs more than
// once, so no frame of a run overwrites another.
std::vector<std::string> series_names(std::span<const core::DateTime> obs, bool cropped);

// The region a raw frame covers: the crop, or the whole H x W image.
struct RawRegion {
  std::int64_t row_off = 0, col_off = 0, height = 0, width = 0;
};
RawRegion raw_region(std::int64_t H, std::int64_t W, const std::optional<Region>& cropped);

// A window of decoded values: (height, width, bands) or (height, width)
// float32 at (row_off, col_off) of the full image.
using WindowSource = std::function<core::HostArray(std::int64_t row_off, std::int64_t col_off, std::int64_t height,
                                                   std::int64_t width)>;
// `source` with NaN, the raw files' nodata, at every pixel that `nodata`
// marks: an H x W boolean frame of the full image (true = nodata), indexed
// at the window's own rows and columns. The windows become float32.
// ValueError when a window reaches past the mask or `nodata` is no 2-D
// boolean array.
WindowSource with_nodata(WindowSource source, core::HostArray nodata);

// Told the rows [first, last] (1-based, of `region.height`) before each strip.
using StripProgress = std::function<void(std::int64_t first, std::int64_t last, std::int64_t height)>;

// Largest strip a raw export decodes at once.
inline constexpr std::int64_t kRawStripBytes = 64LL << 20;

// Writes the raw frame of `region` to `path` as a float32 GeoTIFF of the
// raw profile (crs, transform of the region), in strips of at most
// `strip_bytes` of values with `bands_hint` bands a pixel, descriptions
// "Band_1".."Band_C" when `describe`. The band count is the first strip's.
// The file appears whole or not at all. ValueError for an empty region or a
// strip of another shape; errors of the source and the writer pass through.
void write_raw_frame(const std::filesystem::path& path, const RawRegion& region, std::int64_t bands_hint,
                     const WindowSource& source, const core::Json& crs, const format::Affine& transform,
                     bool describe, const StripProgress& progress = {}, std::int64_t strip_bytes = kRawStripBytes);

// Writes an 8-bit picture ((h, w, 3) RGB or (h, w) grey) with the visual
// profile; the file appears whole or not at all.
void write_visual(const std::filesystem::path& path, const core::HostArray& picture, const core::Json& crs,
                  const format::Affine& transform);

// The GIF dialog's entries. Interval: a whole decimal number above 0,
// blanks around it ignored; none otherwise. Scale: a decimal number from
// 0.1 to 1.0, blanks ignored; none otherwise (NaN included).
std::optional<std::int64_t> parse_interval(const std::string& text);
std::optional<double> parse_scale(const std::string& text);
// "Current Mode: M", "\nRGB Bands: [0, 3, 2]" in the RGB mode, and
// "\nCrop Region: Active" with a crop.
std::string gif_info_text(const std::string& mode, const std::optional<std::vector<std::int64_t>>& bands_idx,
                          bool cropped);
// A frame side times `scale`, cut toward zero, at least 1.
std::int64_t scaled_side(std::int64_t side, double scale);

}  // namespace zorvkit::viewer::exports
