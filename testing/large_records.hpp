// meta.json records far larger than the toolkit writes, for the tests and
// benchmarks that load such files: a reader keeps whatever meta.json holds
// in the records it does not interpret (global dates, band descriptions,
// sensors' source assets, keys the record does not know), so a file's
// records may be of any size.
//
// Header-only: the benchmarks include it without the test-support library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "zorvkit/core/json.hpp"
#include "zorvkit/format/meta.hpp"

namespace zorvkit::testing {

// A map of `keys` distinct keys of seven characters ("k000000", ...; more
// from a million on), each holding its number.
inline core::Json key_map(std::size_t keys) {
  core::Json map = core::Json::object();
  auto& members = map.get_ref<core::Json::object_t&>();
  members.reserve(keys);
  for (std::size_t k = 0; k < keys; ++k) {
    const std::string n = std::to_string(k);
    // Distinct keys: appended without the map's search for each.
    members.emplace_back("k" + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n, k);
  }
  return map;
}

// The kinds of large record a file may hold.
enum class LargeRecord {
  kTimeMaps,      // the global start and end dates, each a map of `size` keys
  kExtras,        // a key the record does not know holding a map of `size`
                  // objects (of kExtraObjectMembers members), and every band's
                  // description a map of `size` / 4 keys
  kSourceAssets,  // one sensor observing every band, with `size` source assets
};

// The members of each object of the kExtras record.
inline constexpr std::size_t kExtraObjectMembers = 8;

// Adds the record `kind` of `size` entries to `meta` (which holds its bands).
inline void add_large_record(format::Meta& meta, LargeRecord kind, std::size_t size) {
  switch (kind) {
    case LargeRecord::kTimeMaps:
      if (!meta.time) meta.time = format::TimeInfo{};
      meta.time->global_start = key_map(size);
      meta.time->global_end = key_map(size);
      return;
    case LargeRecord::kExtras: {
      core::Json objects = key_map(size);
      for (auto& [key, value] : objects.items()) value = key_map(kExtraObjectMembers);
      meta.extras["catalogue"] = std::move(objects);
      for (format::BandInfo& band : meta.bands) band.description = key_map(size / 4);
      return;
    }
    case LargeRecord::kSourceAssets: {
      format::SensorInfo sensor;
      sensor.name = "sensor";
      for (const format::BandInfo& band : meta.bands) sensor.bands.push_back(band.name);
      sensor.source_assets = key_map(size);
      meta.sensors = std::vector<format::SensorInfo>{std::move(sensor)};
      return;
    }
  }
}

}  // namespace zorvkit::testing
