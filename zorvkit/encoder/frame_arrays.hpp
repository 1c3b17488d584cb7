// Frame-array folders: a dated GeoTIFF series written as one (H, W, C) NPY
// file per frame plus "metadata.json" (shape, sample type, georeferencing,
// nodata, band names and the ordered, dated frames), which `NpySeriesSource`
// reads back. Re-entrant; two conversions into one folder at once are not
// coordinated.
#pragma once

#include <filesystem>
#include <optional>

#include "zorvkit/core/json.hpp"
#include "zorvkit/core/nodata.hpp"

namespace zorvkit::encoder {

inline constexpr const char* METADATA_FILENAME = "metadata.json";
// Version of the frame-array layout alone (not of the container format).
inline constexpr int FORMAT_VERSION = 1;

// null for none, the text "NaN" for NaN, the number otherwise: an 8-byte
// integer band's value as that integer, exactly.
core::Json _json_nodata(const std::optional<core::Nodata>& value);

// Both none, both NaN, or numerically equal (core::same_nodata: a declared
// 8-byte integer exactly).
bool _same_nodata(const std::optional<core::Nodata>& left, const std::optional<core::Nodata>& right);

// Converts the series `probe` finds at `input_folder` (a folder or one
// GeoTIFF) into `output_folder` (created with its parents), frame by frame
// in probe order, printing "[tif2npy] t/T written: name.npy" (or "skipped"
// for a matching frame file kept without `overwrite`) and finally
// "[tif2npy] dataset ready: <metadata path>". Returns the absolute metadata
// path. Throws ValueError "input and output folders must be different",
// "input TIFF filenames do not map to unique NPY filenames",
// "<src>: all bands must use the same dtype", "<src>: metadata differs from
// the first TIFF: <fields>", "<src>: nodata must be finite or NaN";
// FileExistsError "<frame> exists but does not match the source; use
// --overwrite"; and the probe's, GDAL's and the file system's errors.
// Frames and metadata appear under their final names by one rename each; a
// failed run removes its own temporary file, and metadata.json is removed
// before the first existing frame file is replaced, so a failed rewrite
// never leaves old metadata over new frames.
std::filesystem::path convert_tif_folder_to_npy(const std::filesystem::path& input_folder,
                                                const std::filesystem::path& output_folder,
                                                bool overwrite = false);

}  // namespace zorvkit::encoder
