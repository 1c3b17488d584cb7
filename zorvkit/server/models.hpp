// Request and response models of the HTTP API.
//
// A response model holds views of what it answers from (the file metadata
// record the registry stores, a decoded pixel series), never copies, and
// writes its JSON text in one go. `text_bound()` tells, before a render
// starts, how long that text can be (the text of every value it carries,
// exact but that a float counts at its longest, core::json_text_bound);
// `text()` writes into a string reserved at that bound, which therefore
// never grows (a text of half a mapped allocation or more is given room of
// one, http_server.hpp's kMappedAllocationBytes, so that it leaves the
// process once written). So a render holds its answer's text and nothing else of its
// size: no tree of the record is copied, and none is left half built when
// an allocation fails. The text is what core::json_dumps writes for the
// model's fields in declaration order; a number that is not finite (a
// masked value) is written as null, so every answer is valid JSON. Values
// whose type the file decides (crs, band names, wavelengths, global dates)
// are written as read.
//
// Thread contract: a model only reads what it views, which must outlive
// it and not change meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/server/services/file_registry.hpp"

namespace zorvkit::server::models {

struct HealthResponse {
  std::string status;
  std::string version;
  std::int64_t loaded_files = 0;
  std::string text() const;
};

struct LoadFileRequest {
  std::string file_path;
  std::string mode = "native_wgpu";
  // ValueError "Missing body field: file_path" or "Invalid body field:
  // <name> must be a string" for a body that does not fit.
  static LoadFileRequest from_json(const core::Json& body);
};

// The answer to a load: file_id, then file_path, width, height, n_bands,
// n_timestamps, crs, bounds ({left, bottom, right, top} or null),
// resolution, band_names, has_residuals, has_mask and timestamps
// ([{index, datetime, t_norm}]) of `record`.
struct LoadFileResponse {
  const std::string& file_id;
  const core::Json& record;
  std::int64_t text_bound() const;
  std::string text() const;
};

// {file_id, bands: [{index, name, wavelength}]} of every band record.
struct BandsResponse {
  const std::string& file_id;
  const core::Json& record;
  std::int64_t text_bound() const;
  std::string text() const;
};

// {file_id, timestamps: [{index, datetime, t_norm}], global_start,
// global_end} of `record` (the record's global_start_date and
// global_end_date, null where it has none).
struct TimestampsResponse {
  const std::string& file_id;
  const core::Json& record;
  std::int64_t text_bound() const;
  std::string text() const;
};

// {file_id, row, col, series: [{t, t_index, values}], bands, nan_mask}: one
// point per timestamp record of `record`, the values of the bands at
// `band_indices` (checked against the record; none: every band) in that
// order, null where the frame is masked or the value is not finite;
// `bands` the band records of those positions; nan_mask one flag per frame
// of `mask` when masking read one, else null.
struct PixelSeriesResponse {
  const std::string& file_id;
  std::int64_t row = 0;
  std::int64_t col = 0;
  const core::Json& record;
  const std::optional<std::vector<std::int64_t>>& band_indices;
  // The (T, C) float32 series and the (T) flags (true = nodata); text()
  // needs them, text_bound() does not.
  const core::HostArray* series = nullptr;
  const std::optional<core::HostArray>* mask = nullptr;

  std::int64_t text_bound() const;
  // IndexError for a band position outside the series' columns or a
  // series shorter than the timestamp records; RenderAbandoned as soon as
  // `abandoned` says so (asked once per date).
  std::string text(const services::AbandonCheck& abandoned = {}) const;
};

// {detail}.
struct ErrorResponse {
  std::string_view detail;
  std::string text() const;
};

}  // namespace zorvkit::server::models
