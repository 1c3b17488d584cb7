// What an input cube holds, learned before any pixel is read: `ProbeResult`
// and `probe`, which fills one from a GeoTIFF or a folder of GeoTIFFs using
// one file header and the file names.
//
// `ProbeResult` is a plain value (no open file, no checks when built), so a
// record may name files that do not exist, as the tiled pipeline's synthetic
// chunk records do. `probe` is re-entrant: it keeps no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/datetime.hpp"

namespace zorvkit::encoder {

// Metadata of an input dataset (single TIF or folder of TIFs).
// The thirteen fields in their fixed order; the first nine are required.
// Records made by `probe` keep T == input_files.size() == dates.size() >= 1,
// dates non-decreasing and at most one note.
struct ProbeResult {
  std::filesystem::path input_folder;
  std::vector<std::filesystem::path> input_files;  // frame order
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t T = 0;
  std::int64_t n_bands = 0;
  std::string dtype;                  // "uint8", "uint16", "int16", "float32", ...
  std::vector<core::DateTime> dates;  // one per frame, without time zone
  bool has_nodata = false;
  std::optional<std::string> crs;
  std::optional<std::array<double, 4>> bounds;  // left, bottom, right, top
  std::int64_t file_size_total = 0;             // bytes; 0 = not measured
  std::vector<std::string> notes;

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// The text form: "ProbeResult(input_folder='/d', input_files=['/d/a.tif'],
// H=64, W=96, T=1, n_bands=4, dtype='uint16', dates=['2020-01-01 10:30:00'],
// has_nodata=True, crs=None, bounds=(0.0, -64.0, 96.0, 0.0),
// file_size_total=0, notes=[])": every field as name=value in field order,
// texts, paths and date-times as quoted literals, floats in their shortest
// round-trip form.
std::string to_string(const ProbeResult& record);

// Inspect a single TIF or a folder of TIFs and return a ProbeResult.
//
// A folder is scanned for its top-level .tif and .tiff files (extension in
// any case, not recursively; dot-names are taken; links count by their
// target); files without a parseable date contribute a placeholder date, so
// that a single-frame file still works. Reads the header of the first file
// by name only, never a pixel, and prints nothing. Throws:
//   ValueError "<P>: expected .tif/.tiff" for a file of another extension;
//   FileNotFoundError "No .tif/.tiff files found in <P>" for a folder
//   without such files, "<P> not found" for anything else;
//   the raster layer's error for an unreadable first file, the date
//   parser's ValueError for a name whose digits form no date, and OSError
//   when a file cannot be sized.
// P is `input_path` made absolute with links and dot components resolved.
ProbeResult probe(const std::filesystem::path& input_path);


}  // namespace zorvkit::encoder
