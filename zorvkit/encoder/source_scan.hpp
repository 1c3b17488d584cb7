// What an input cube holds, learned before any pixel is read.
//
// `ProbeResult` is a plain value (no open file, no checks when built), so a
// record may name files that do not exist, as the tiled pipeline's synthetic
// chunk records do.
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


}  // namespace zorvkit::encoder
