// The dataset record of a container, stored as its `meta.json`, and the
// band, time and sensor records it nests.
//
// Records are plain mutable values, built by field (band, time and sensor
// records also with designated initialisers). Thread contract: no shared state; concurrent
// reads of one record are safe, a record being changed needs its owner.
//
// JSON-valued fields ("as read" fields and unconverted list copies) hold a
// core::Json value; null means the field is absent. They keep the JSON kind
// they were read with, so an integer fill value is written back as an
// integer.
//
// Every record's `release_json()` empties its JSON-valued fields (nested
// records' too) without allocating (core::json_release): the JSON
// library's own release of a tree allocates, and a release that fails to
// allocate ends the process. A Meta calls it when it ends, so that a
// file's records end without allocating wherever their end comes (a load
// cut short by memory, an unload); a band, time or sensor record's owner
// (a Meta) calls it for them. Assigning over a record leaves its old trees
// to the library's release: an owner that replaces one releases it first.
//
// Every `from_dict` takes a JSON object (anything else -> TypeError), builds
// a new record or throws (KeyError naming a missing required key,
// ValueError/TypeError from the value conversions, std::bad_alloc), never a
// partial record. Its trees are copied with core::json_copy, and what it
// had built when it throws is released without allocating, so that a
// meta.json read when memory runs out fails alone.
// Every `to_dict` returns a new object with keys in the fixed order below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/format/affine.hpp"
#include "zorvkit/format/format_version.hpp"

namespace zorvkit::format {

// One output band. Written keys: name, scale_factor, add_offset, then
// description, unit, valid_range, fill_value, center_wavelength,
// common_name when set. scale_factor/add_offset are carried, never applied.
struct BandInfo {
  std::string name{};
  core::Json description{};        // as read
  core::Json unit{};               // as read
  double scale_factor = 1.0;
  double add_offset = 0.0;
  core::Json valid_range{};        // array (elements as read) or null
  core::Json fill_value{};         // as read
  core::Json center_wavelength{};  // as read
  core::Json common_name{};        // as read

  static BandInfo from_dict(const core::Json& d);
  core::Json to_dict() const;
  void release_json() noexcept;
  bool operator==(const BandInfo&) const = default;
};

// The time axis. Written keys: calendar, then values, global_start,
// global_end, units, sensor_id when set.
struct TimeInfo {
  core::Json values{};  // array of time stamps (as read) or null
  std::string calendar = "gregorian";
  core::Json global_start{};  // as read
  core::Json global_end{};    // as read
  core::Json units{};         // as read
  // Per frame, the id of the acquiring sensor. When both lists are present
  // from_dict requires equal lengths: ValueError
  // "time.sensor_id length <n> != time.values length <m>".
  std::optional<std::vector<std::int64_t>> sensor_id{};

  static TimeInfo from_dict(const core::Json& d);
  core::Json to_dict() const;
  void release_json() noexcept;
  // Number of time stamps; ValueError
  // "TimeInfo.values not set; cannot infer frame count" when absent.
  std::int64_t n_frames() const;
  bool operator==(const TimeInfo&) const = default;
};

// One observing system. Written keys: id, name, bands, then platform,
// instrument, product, source_assets when set. from_dict without a "bands"
// key fails first with ValueError "sensors[].bands is required".
struct SensorInfo {
  std::int64_t id = 0;
  std::string name{};
  std::vector<std::string> bands{};  // canonical band names it really observed
  core::Json platform{};       // as read
  core::Json instrument{};     // as read
  core::Json product{};        // as read
  core::Json source_assets{};  // object or null

  static SensorInfo from_dict(const core::Json& d);
  core::Json to_dict() const;
  void release_json() noexcept;
  // True when `band_name` is one of `bands` (exact, case-sensitive).
  bool observes(std::string_view band_name) const;
  bool operator==(const SensorInfo&) const = default;
};

// The key among a Meta's `extras` under which a tiled run records, one per
// band, the factor it multiplied the samples its source read by (its
// data_scale): the container's values are those samples times it, a float
// container's included, whose bands keep their record defaults and whose
// residual track records no factor. No reader applies it (the decoded
// values already carry it); it says in what units a container compares
// with its input. A container without it records its units as before.
inline constexpr std::string_view kDataScaleKey = "data_scale";

// The dataset record. The toolkit's writers use axes {"time", "y", "x",
// "band"} with shape {T, H, W, C}; other axis names are carried unchanged.
struct Meta {
  Meta() = default;
  Meta(const Meta&) = default;
  Meta(Meta&&) noexcept = default;
  Meta& operator=(const Meta&) = default;
  Meta& operator=(Meta&&) noexcept = default;
  // Releases its trees without allocating (release_json).
  ~Meta();

  std::vector<std::int64_t> shape{};
  std::vector<std::string> axes{};
  std::string dtype{};
  std::vector<BandInfo> bands{};
  core::Json crs{};  // as read (text when the toolkit writes it) or null
  std::optional<Affine> transform{};
  std::string pixel_anchor = "upper_left";
  core::Json missing_fill{};  // as read (number) or null
  bool use_log = false;
  std::optional<TimeInfo> time{};
  // Absent and empty are different values: only a present list is written.
  std::optional<std::vector<SensorInfo>> sensors{};
  // Top-level keys the record does not know, in the order met; written after
  // all known keys, never replacing one already written.
  core::Json extras = core::Json::object();
  std::string format = std::string(FORMAT_NAME);
  std::string version = std::string(FORMAT_VERSION);

  // First sensor (in list order) whose id equals `sensor_id`, or nullptr.
  // The pointer is into `sensors` and valid while the record is unchanged.
  const SensorInfo* sensor_by_id(std::int64_t sensor_id) const;
  // One flag per band: does that sensor observe the band's name? Absent for
  // an unknown sensor.
  std::optional<std::vector<bool>> observed_band_mask(std::int64_t sensor_id) const;

  // Extents of the axes "band" / "time" (1 when the axis is missing) and
  // "y" / "x" (ValueError when missing); IndexError when `shape` is too
  // short for the axis position.
  std::int64_t n_bands() const;
  std::int64_t n_frames() const;
  std::int64_t height() const;
  std::int64_t width() const;

  // Requires "format" == FORMAT_NAME (ValueError "not a zorv meta
  // (format=<literal>)") and a version text beginning with "0.9"
  // (ValueError "unsupported meta version: '<v>' (this reader handles
  // 0.9.x)"), format first. Keeps the file's own version text.
  static Meta from_dict(const core::Json& d);
  core::Json to_dict() const;
  void release_json() noexcept;

  // Strict UTF-8 JSON text (bytes or text alike); ValueError for invalid
  // UTF-8 or invalid JSON (a leading byte-order mark included).
  static Meta from_json(std::string_view blob);
  // UTF-8 JSON text without trailing newline: indent >= 1 indents by that
  // many blanks per level, indent <= 0 breaks lines without indenting, no
  // indent writes one line.
  std::string to_json(std::optional<int> indent = 2) const;

  bool operator==(const Meta&) const = default;
};

}  // namespace zorvkit::format
