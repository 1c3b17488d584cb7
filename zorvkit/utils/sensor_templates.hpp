// The observing systems the toolkit knows by name, and starter YAML
// configuration files for them. SENSOR_CONFIGS is a compile-time constant;
// generate_config_template is re-entrant (it writes only its own file).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace zorvkit::utils {

struct SensorConfig {
  int n_bands;
  std::span<const std::string_view> bands;  // band names in band order
  int resolution;                           // nominal ground resolution
};

struct SensorEntry {
  std::string_view key;
  SensorConfig config;
};

namespace detail {
inline constexpr std::string_view kSentinel2Bands[] = {"B02", "B03", "B04", "B05", "B06",
                                                       "B07", "B08", "B8A", "B11", "B12"};
inline constexpr std::string_view kSevenBands[] = {"B1", "B2", "B3", "B4", "B5", "B6", "B7"};
inline constexpr std::string_view kHiglassBands[] = {"LAI"};
}  // namespace detail

// Ordered table; "sentinel2" first, and the fallback for unknown names.
inline constexpr std::array<SensorEntry, 4> SENSOR_CONFIGS{{
    {"sentinel2", {10, detail::kSentinel2Bands, 10}},
    {"landsat", {7, detail::kSevenBands, 30}},
    {"modis", {7, detail::kSevenBands, 500}},
    {"higlass", {1, detail::kHiglassBands, 500}},
}};

// Writes a starter configuration for `sensor` to `output_path` as block-style
// YAML (sections project, paths, data, training, output, keys in a fixed
// order, dates as quoted text) and prints "Config template saved to
// <output_path>". The sensor is looked up case-sensitively; an unknown one
// takes the "sentinel2" band count, while the project name still shows the
// upper-cased argument. Missing parent directories are created; an
// existing file is replaced. Throws core::OSError (FileNotFoundError where
// it applies) when a directory cannot be created or the file cannot be
// written; nothing is printed then.
void generate_config_template(std::string_view sensor, const std::string& output_path);

}  // namespace zorvkit::utils
