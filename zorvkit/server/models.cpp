#include "zorvkit/server/models.hpp"

#include <cmath>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::server::models {

using core::Json;

namespace {

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

Json key_or_null(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

}  // namespace

Json HealthResponse::to_json() const {
  return Json{{"status", status}, {"version", version}, {"loaded_files", loaded_files}};
}

LoadFileRequest LoadFileRequest::from_json(const Json& body) {
  if (!body.is_object()) throw core::ValueError("Invalid body: expected a JSON object");
  LoadFileRequest request;
  const auto path = body.find("file_path");
  if (path == body.end()) throw core::ValueError("Missing body field: file_path");
  if (!path->is_string()) throw core::ValueError("Invalid body field: file_path must be a string");
  request.file_path = path->get<std::string>();
  const auto mode = body.find("mode");
  if (mode != body.end()) {
    if (!mode->is_string()) throw core::ValueError("Invalid body field: mode must be a string");
    request.mode = mode->get<std::string>();
  }
  return request;
}

Json BoundsInfo::to_json() const {
  return Json{{"left", number_or_null(left)},
              {"bottom", number_or_null(bottom)},
              {"right", number_or_null(right)},
              {"top", number_or_null(top)}};
}

TimestampInfo TimestampInfo::from_record(const Json& record) {
  return TimestampInfo{record.at("index").get<std::int64_t>(),
                       record.at("datetime").get<std::string>(),
                       record.at("t_norm").get<double>()};
}

Json TimestampInfo::to_json() const {
  return Json{{"index", index}, {"datetime", datetime}, {"t_norm", number_or_null(t_norm)}};
}

LoadFileResponse LoadFileResponse::from_record(const std::string& file_id, const Json& record) {
  LoadFileResponse r;
  r.file_id = file_id;
  r.file_path = record.at("file_path");
  r.width = record.at("width").get<std::int64_t>();
  r.height = record.at("height").get<std::int64_t>();
  r.n_bands = record.at("n_bands").get<std::int64_t>();
  r.n_timestamps = record.at("n_timestamps").get<std::int64_t>();
  r.crs = record.at("crs");
  const Json& bounds = record.at("bounds");
  if (bounds.is_object() && !bounds.empty()) {
    r.bounds = BoundsInfo{bounds.at("left").get<double>(), bounds.at("bottom").get<double>(),
                          bounds.at("right").get<double>(), bounds.at("top").get<double>()};
  }
  r.resolution = record.at("resolution");
  r.band_names = record.at("band_names");
  r.has_residuals = record.at("has_residuals").get<bool>();
  r.has_mask = record.at("has_mask").get<bool>();
  for (const Json& t : record.at("timestamps")) r.timestamps.push_back(TimestampInfo::from_record(t));
  return r;
}

Json LoadFileResponse::to_json() const {
  Json out = Json::object();
  out["file_id"] = file_id;
  out["file_path"] = file_path;
  out["width"] = width;
  out["height"] = height;
  out["n_bands"] = n_bands;
  out["n_timestamps"] = n_timestamps;
  out["crs"] = crs;
  out["bounds"] = bounds ? bounds->to_json() : Json();
  out["resolution"] = resolution;
  out["band_names"] = band_names;
  out["has_residuals"] = has_residuals;
  out["has_mask"] = has_mask;
  out["timestamps"] = list_json(timestamps);
  return out;
}

BandInfo BandInfo::from_record(const Json& record) {
  return BandInfo{record.at("index").get<std::int64_t>(), key_or_null(record, "name"),
                  key_or_null(record, "wavelength")};
}

Json BandInfo::to_json() const {
  const Json w = wavelength.is_number_float() ? number_or_null(wavelength.get<double>()) : wavelength;
  return Json{{"index", index}, {"name", name}, {"wavelength", w}};
}

Json TimeSeriesPoint::to_json() const {
  Json v = Json::array();
  for (const double x : values) v.push_back(number_or_null(x));
  return Json{{"t", t}, {"t_index", t_index}, {"values", std::move(v)}};
}

PixelSeriesResponse PixelSeriesResponse::from_record(const std::string& file_id, std::int64_t row,
                                                     std::int64_t col, const Json& record) {
  PixelSeriesResponse r;
  r.file_id = file_id;
  r.row = row;
  r.col = col;
  for (const Json& p : record.at("series")) {
    TimeSeriesPoint point{p.at("t").get<std::string>(), p.at("t_index").get<std::int64_t>(), {}};
    for (const Json& v : p.at("values")) point.values.push_back(v.get<double>());
    r.series.push_back(std::move(point));
  }
  for (const Json& b : record.at("bands")) r.bands.push_back(BandInfo::from_record(b));
  const auto mask = record.find("nan_mask");
  if (mask != record.end() && !mask->is_null()) {
    r.nan_mask.emplace();
    for (const Json& f : *mask) r.nan_mask->push_back(f.get<bool>());
  }
  return r;
}

Json PixelSeriesResponse::to_json() const {
  Json out = Json::object();
  out["file_id"] = file_id;
  out["row"] = row;
  out["col"] = col;
  out["series"] = list_json(series);
  out["bands"] = list_json(bands);
  out["nan_mask"] = nan_mask ? Json(*nan_mask) : Json();
  return out;
}

Json BandsResponse::to_json() const {
  return Json{{"file_id", file_id}, {"bands", list_json(bands)}};
}

Json TimestampsResponse::to_json() const {
  return Json{{"file_id", file_id},
              {"timestamps", list_json(timestamps)},
              {"global_start", global_start},
              {"global_end", global_end}};
}

Json ErrorResponse::to_json() const { return Json{{"detail", detail}}; }

}  // namespace zorvkit::server::models
