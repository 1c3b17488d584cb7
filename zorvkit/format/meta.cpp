/*
 * Turns a parsed JSON object into the dataset record with its nested band, time and sensor
 * records, and writes them back with a fixed key order. Meta::from_json parses the text and hands
 * the tree to Meta::from_dict, which checks format and version, has the nested records read
 * themselves and collects unknown keys in extras. Writing goes the other way through the to_dict
 * methods. A key looked up with find_set counts as absent when null, while find passes the null on
 * to the conversion, so the choice between them decides whether null is an error.
 */
#include "zorvkit/format/meta.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/core/record_access.hpp"

namespace zorvkit::format {
namespace {

using core::Json;
using core::record::find;
using core::record::find_set;
using core::record::require_array;
using core::record::require_key;

// Adds `key` when the as-read value is set (null means absent).
void put_if_set(Json& out, const char* key, const Json& value) {
  if (!value.is_null()) out[key] = value;
}

// A value as the format error message shows it: text quoted, numbers in
// their decimal form, a missing or null value as None.
std::string literal(const Json* value) {
  if (value == nullptr || value->is_null()) return core::kNoneLiteral;
  if (value->is_string()) return core::quote(value->get_ref<const std::string&>());
  if (value->is_number_float()) return core::float_repr(value->get<double>());
  return core::to_text(*value);
}

// The keys Meta::from_dict reads into fields; any other top-level key goes to extras. A new field
// needs its key here too, or its value would be kept twice. The size has to match: with 12 names
// the last element would be a null pointer that is_meta_key compares as text.
constexpr std::array<const char*, 13> kMetaKeys = {
    "format", "version", "shape", "axes", "dtype", "bands", "crs",
    "transform", "pixel_anchor", "missing_fill", "use_log", "time", "sensors"};

bool is_meta_key(const std::string& key) {
  return std::any_of(kMetaKeys.begin(), kMetaKeys.end(),
                     [&](const char* k) { return key == k; });
}

// Finds the axis by name and returns the shape element at the same position. With axes {time, y,
// x, band} and shape {3, 100, 200, 4}, "x" is at position 2 and gives 200. When a name occurs
// twice the first position counts. `accessor` just labels the error messages.
std::int64_t axis_extent(const Meta& meta, std::string_view axis, bool required,
                         const char* accessor) {
  const auto it = std::find(meta.axes.begin(), meta.axes.end(), axis);
  if (it == meta.axes.end()) {
    // A record without this axis has one layer along it, so a {y, x} plane has one band and one
    // frame.
    if (!required) return 1;
    throw core::ValueError(std::string(accessor) + ": axes have no " +
                           core::quote(std::string(axis)) + " axis");
  }
  const auto pos = static_cast<std::size_t>(it - meta.axes.begin());
  // Reading does not compare the lengths of shape and axes, so the position is checked here: axes
  // {y, x} with shape {100} put "x" at position 1 of a one-element shape.
  if (pos >= meta.shape.size()) {
    throw core::IndexError(std::string(accessor) + ": shape has no element at position " +
                           std::to_string(pos) + " of axis " + core::quote(std::string(axis)));
  }
  return meta.shape[pos];
}

}  // namespace

BandInfo BandInfo::from_dict(const Json& d) {
  core::record::require_object(d, "BandInfo");
  BandInfo band;
  // Declared after the record, so it is destroyed first and can still reach the record when a
  // conversion below throws.
  const core::ReleaseOnThrow release(band);
  band.name = core::to_text(require_key(d, "name"));
  if (const Json* v = find_set(d, "description")) band.description = core::json_copy(*v);
  if (const Json* v = find_set(d, "unit")) band.unit = core::json_copy(*v);
  // A null scale or offset is a type error, not a missing key.
  if (const Json* v = find(d, "scale_factor")) band.scale_factor = core::to_float(*v);
  if (const Json* v = find(d, "add_offset")) band.add_offset = core::to_float(*v);
  if (const Json* v = find_set(d, "valid_range")) band.valid_range = core::list_copy(*v);
  if (const Json* v = find_set(d, "fill_value")) band.fill_value = core::json_copy(*v);
  if (const Json* v = find_set(d, "center_wavelength")) {
    band.center_wavelength = core::json_copy(*v);
  }
  if (const Json* v = find_set(d, "common_name")) band.common_name = core::json_copy(*v);
  return band;
}

Json BandInfo::to_dict() const {
  Json out = Json::object();
  out["name"] = name;
  out["scale_factor"] = scale_factor;
  out["add_offset"] = add_offset;
  put_if_set(out, "description", description);
  put_if_set(out, "unit", unit);
  put_if_set(out, "valid_range", valid_range);
  put_if_set(out, "fill_value", fill_value);
  put_if_set(out, "center_wavelength", center_wavelength);
  put_if_set(out, "common_name", common_name);
  return out;
}

// A JSON field added to the record has to join this list, or its tree is left to the library's
// allocating release.
void BandInfo::release_json() noexcept {
  for (Json* v : {&description, &unit, &valid_range, &fill_value, &center_wavelength, &common_name}) {
    core::json_release(*v);
  }
}

TimeInfo TimeInfo::from_dict(const Json& d) {
  core::record::require_object(d, "TimeInfo");
  TimeInfo time;
  const core::ReleaseOnThrow release(time);
  if (const Json* v = find_set(d, "values")) time.values = core::list_copy(*v);
  if (const Json* v = find_set(d, "sensor_id")) {
    // Filled as a local list and moved in at the end, so the optional is set only once each id has
    // converted. Fractions are cut off: 2.7 becomes 2.
    std::vector<std::int64_t> ids;
    for (const Json& id : require_array(*v, "time.sensor_id")) ids.push_back(core::to_int(id));
    time.sensor_id = std::move(ids);
  }
  // Compared only when both lists are present, since either may stand alone. Four values with
  // three ids throw, as one frame would have no sensor.
  if (!time.values.is_null() && time.sensor_id &&
      time.sensor_id->size() != time.values.size()) {
    throw core::ValueError("time.sensor_id length " + std::to_string(time.sensor_id->size()) +
                           " != time.values length " + std::to_string(time.values.size()));
  }
  // Looked up with find, so an explicit null becomes the text "None" and not the default calendar.
  if (const Json* v = find(d, "calendar")) time.calendar = core::to_text(*v);
  if (const Json* v = find_set(d, "global_start")) time.global_start = core::json_copy(*v);
  if (const Json* v = find_set(d, "global_end")) time.global_end = core::json_copy(*v);
  if (const Json* v = find_set(d, "units")) time.units = core::json_copy(*v);
  return time;
}

Json TimeInfo::to_dict() const {
  Json out = Json::object();
  out["calendar"] = calendar;
  put_if_set(out, "values", values);
  put_if_set(out, "global_start", global_start);
  put_if_set(out, "global_end", global_end);
  put_if_set(out, "units", units);
  if (sensor_id) out["sensor_id"] = *sensor_id;
  return out;
}

void TimeInfo::release_json() noexcept {
  for (Json* v : {&values, &global_start, &global_end, &units}) core::json_release(*v);
}

std::int64_t TimeInfo::n_frames() const {
  if (values.is_null()) throw core::ValueError("TimeInfo.values not set; cannot infer frame count");
  return static_cast<std::int64_t>(values.size());
}

SensorInfo SensorInfo::from_dict(const Json& d) {
  core::record::require_object(d, "SensorInfo");
  // Looked up before any other key, so an object lacking bands, id and name reports the bands. A
  // null passes this test and fails later in require_array with a TypeError.
  const Json* bands = find(d, "bands");
  if (bands == nullptr) throw core::ValueError("sensors[].bands is required");
  SensorInfo sensor;
  const core::ReleaseOnThrow release(sensor);
  sensor.id = core::to_int(require_key(d, "id"));
  sensor.name = core::to_text(require_key(d, "name"));
  for (const Json& b : require_array(*bands, "sensors[].bands")) {
    sensor.bands.push_back(core::to_text(b));
  }
  if (const Json* v = find_set(d, "platform")) sensor.platform = core::json_copy(*v);
  if (const Json* v = find_set(d, "instrument")) sensor.instrument = core::json_copy(*v);
  if (const Json* v = find_set(d, "product")) sensor.product = core::json_copy(*v);
  if (const Json* v = find_set(d, "source_assets")) sensor.source_assets = core::map_copy(*v);
  return sensor;
}

Json SensorInfo::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["bands"] = bands;
  put_if_set(out, "platform", platform);
  put_if_set(out, "instrument", instrument);
  put_if_set(out, "product", product);
  put_if_set(out, "source_assets", source_assets);
  return out;
}

void SensorInfo::release_json() noexcept {
  for (Json* v : {&platform, &instrument, &product, &source_assets}) core::json_release(*v);
}

bool SensorInfo::observes(std::string_view band_name) const {
  return std::find(bands.begin(), bands.end(), band_name) != bands.end();
}

const SensorInfo* Meta::sensor_by_id(std::int64_t sensor_id) const {
  if (!sensors) return nullptr;
  // Ids are not checked for uniqueness, so with two sensors of id 1 the earlier one is returned.
  for (const SensorInfo& s : *sensors) {
    if (s.id == sensor_id) return &s;
  }
  return nullptr;
}

std::optional<std::vector<bool>> Meta::observed_band_mask(std::int64_t sensor_id) const {
  const SensorInfo* sensor = sensor_by_id(sensor_id);
  if (sensor == nullptr) return std::nullopt;
  // The mask follows the order of the record's bands, not the sensor's: bands B02, B03, B04 and a
  // sensor observing B04, B02 give true, false, true. A name the sensor lists but the record lacks
  // is ignored.
  const std::unordered_set<std::string> observed(sensor->bands.begin(), sensor->bands.end());
  std::vector<bool> mask;
  mask.reserve(bands.size());
  for (const BandInfo& b : bands) mask.push_back(observed.count(b.name) > 0);
  return mask;
}

std::int64_t Meta::n_bands() const { return axis_extent(*this, "band", false, "n_bands"); }
std::int64_t Meta::n_frames() const { return axis_extent(*this, "time", false, "n_frames"); }
std::int64_t Meta::height() const { return axis_extent(*this, "y", true, "height"); }
std::int64_t Meta::width() const { return axis_extent(*this, "x", true, "width"); }

Meta Meta::from_dict(const Json& d) {
  core::record::require_object(d, "Meta");

  const Json* format = find(d, "format");
  if (format == nullptr || !format->is_string() ||
      format->get_ref<const std::string&>() != FORMAT_NAME) {
    throw core::ValueError("not a " + std::string(FORMAT_NAME) + " meta (format=" +
                           literal(format) + ")");
  }

  const Json* version_value = find(d, "version");
  // A JSON number 0.9 becomes the text "0.9" and is accepted; a missing key becomes empty text and
  // is rejected below.
  std::string version = version_value ? core::to_text(*version_value) : std::string();
  // A plain prefix test: "0.9.12", "0.90" and "0.9rc" pass, " 0.9" with its leading blank does
  // not.
  if (!version.starts_with("0.9")) {
    throw core::ValueError("unsupported meta version: " + core::quote(version) +
                           " (this reader handles 0.9.x)");
  }

  // Every tree is copied into the record as it is built (core::json_copy),
  // and a record an error (memory that ran out among them) leaves part-made
  // ends without allocating (~Meta). Each nested record is built whole by
  // its own from_dict and moved into a list that already has room, so that
  // appending it cannot fail.
  Meta meta;
  if (const Json* v = find(d, "bands")) {
    const Json& list = require_array(*v, "bands");
    meta.bands.reserve(list.size());
    for (const Json& b : list) meta.bands.push_back(BandInfo::from_dict(b));
  }
  // A null time is a TypeError from TimeInfo::from_dict, whereas a null sensors or transform
  // counts as absent.
  if (const Json* v = find(d, "time")) meta.time = TimeInfo::from_dict(*v);
  if (const Json* v = find_set(d, "sensors")) {
    const Json& list = require_array(*v, "sensors");
    // Set before the loop, so an empty array gives a present, empty list that to_dict writes
    // again.
    std::vector<SensorInfo>& sensors = meta.sensors.emplace();
    sensors.reserve(list.size());
    for (const Json& s : list) sensors.push_back(SensorInfo::from_dict(s));
  }
  if (const Json* v = find_set(d, "transform")) meta.transform = coerce_affine(*v);
  meta.extras = core::json_object(d.size());  // never grows: core::json_object says why
  auto& extras = meta.extras.get_ref<Json::object_t&>();
  for (const auto& [key, value] : d.items()) {
    if (is_meta_key(key)) continue;
    // The file's keys are distinct: each extra is appended, never looked
    // up, and filled once it is in (`slot = copy` in one expression would
    // make the copy first and leave it to the library when the slot
    // cannot be made).
    Json& slot = extras.emplace_back(key, nullptr).second;
    slot = core::json_copy(value);
  }

  for (const Json& v : require_array(require_key(d, "shape"), "shape")) {
    meta.shape.push_back(core::to_int(v));
  }
  for (const Json& v : require_array(require_key(d, "axes"), "axes")) {
    meta.axes.push_back(core::to_text(v));
  }
  meta.dtype = core::to_text(require_key(d, "dtype"));
  if (const Json* v = find_set(d, "crs")) meta.crs = core::json_copy(*v);
  if (const Json* v = find(d, "pixel_anchor")) meta.pixel_anchor = core::to_text(*v);
  if (const Json* v = find_set(d, "missing_fill")) meta.missing_fill = core::json_copy(*v);
  // Truth goes by emptiness or zero, not by wording: the text "false" gives true and the number 0
  // gives false.
  if (const Json* v = find(d, "use_log")) meta.use_log = core::truth(*v);
  meta.format = format->get<std::string>();
  meta.version = std::move(version);
  return meta;
}

Json Meta::to_dict() const {
  Json out = Json::object();
  out["format"] = format;
  out["version"] = version;
  out["shape"] = shape;
  out["axes"] = axes;
  out["dtype"] = dtype;
  Json band_list = Json::array();
  for (const BandInfo& b : bands) band_list.push_back(b.to_dict());
  out["bands"] = std::move(band_list);
  out["pixel_anchor"] = pixel_anchor;
  out["use_log"] = use_log;
  put_if_set(out, "crs", crs);
  if (transform) out["transform"] = transform->to_object();
  put_if_set(out, "missing_fill", missing_fill);
  if (time) out["time"] = time->to_dict();
  if (sensors) {
    Json sensor_list = Json::array();
    for (const SensorInfo& s : *sensors) sensor_list.push_back(s.to_dict());
    out["sensors"] = std::move(sensor_list);
  }
  // Extras come last and fill gaps only: with extras {version: 9.9, crs: EPSG:4326} on a record
  // without crs, the version already written stays and crs is added. On rereading, that crs lands
  // in the field, not in extras.
  for (const auto& [key, value] : extras.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

// Runs before the members' own destructors, which then find the trees already emptied.
Meta::~Meta() { release_json(); }

void Meta::release_json() noexcept {
  for (BandInfo& band : bands) band.release_json();
  if (time) time->release_json();
  if (sensors) {
    for (SensorInfo& sensor : *sensors) sensor.release_json();
  }
  for (Json* v : {&crs, &missing_fill, &extras}) core::json_release(*v);
}

Meta Meta::from_json(std::string_view blob) {
  const core::JsonTree document = core::json_loads(blob);
  return from_dict(*document);
}

std::string Meta::to_json(std::optional<int> indent) const {
  core::JsonDumpOptions options;
  // A missing indent becomes -1, which means one line; a negative one is raised to 0, which breaks
  // lines without indenting. So 2 stays 2 and -3 acts as 0.
  options.indent = indent ? std::max(*indent, 0) : -1;
  return core::json_dumps(to_dict(), options);
}

}  // namespace zorvkit::format
