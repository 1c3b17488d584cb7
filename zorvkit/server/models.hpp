// Request and response models of the HTTP API. `to_json` writes the fields
// in declaration order; a number that is not finite (a masked value) is
// written as null, so every answer is valid JSON. Values whose type the
// file decides (crs, band names, wavelengths) stay JSON values as read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::server::models {

struct HealthResponse {
  std::string status;
  std::string version;
  std::int64_t loaded_files = 0;
  core::Json to_json() const;
};

struct LoadFileRequest {
  std::string file_path;
  std::string mode = "native_wgpu";
  // ValueError "Missing body field: file_path" or "Invalid body field:
  // <name> must be a string" for a body that does not fit.
  static LoadFileRequest from_json(const core::Json& body);
};

struct BoundsInfo {
  double left = 0, bottom = 0, right = 0, top = 0;
  core::Json to_json() const;
};

struct TimestampInfo {
  std::int64_t index = 0;
  std::string datetime;
  double t_norm = 0;
  static TimestampInfo from_record(const core::Json& record);
  core::Json to_json() const;
};

struct LoadFileResponse {
  std::string file_id;
  core::Json file_path;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t n_bands = 0;
  std::int64_t n_timestamps = 0;
  core::Json crs;
  std::optional<BoundsInfo> bounds;
  core::Json resolution;
  core::Json band_names;
  bool has_residuals = false;
  bool has_mask = false;
  std::vector<TimestampInfo> timestamps;
  // From the file metadata record.
  static LoadFileResponse from_record(const std::string& file_id, const core::Json& record);
  core::Json to_json() const;
};

struct BandInfo {
  std::int64_t index = 0;
  core::Json name;
  core::Json wavelength;
  static BandInfo from_record(const core::Json& record);
  core::Json to_json() const;
};

struct TimeSeriesPoint {
  std::string t;
  std::int64_t t_index = 0;
  std::vector<double> values;
  core::Json to_json() const;
};

struct PixelSeriesResponse {
  std::string file_id;
  std::int64_t row = 0;
  std::int64_t col = 0;
  std::vector<TimeSeriesPoint> series;
  std::vector<BandInfo> bands;
  std::optional<std::vector<bool>> nan_mask;
  // From a pixel series record.
  static PixelSeriesResponse from_record(const std::string& file_id, std::int64_t row,
                                         std::int64_t col, const core::Json& record);
  core::Json to_json() const;
};

struct BandsResponse {
  std::string file_id;
  std::vector<BandInfo> bands;
  core::Json to_json() const;
};

struct TimestampsResponse {
  std::string file_id;
  std::vector<TimestampInfo> timestamps;
  core::Json global_start;
  core::Json global_end;
  core::Json to_json() const;
};

struct ErrorResponse {
  std::string detail;
  core::Json to_json() const;
};

}  // namespace zorvkit::server::models
