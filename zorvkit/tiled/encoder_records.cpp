/*
 * Builds the band and sensor records that build_meta stores in a container's metadata. Bands come
 * from a fixed table when the source has one particular name, and otherwise from the run's own
 * band names. Sensors are copied from the source as they stand, or reported as absent.
 */
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/encoder/twinsat.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {

std::vector<format::BandInfo> _band_info_from_source(const encoder::DataSource& src,
                                                     const std::vector<std::string>& band_names,
                                                     std::int64_t n_bands) {
  std::vector<format::BandInfo> bands;
  // The granule source's bands are the fixed table, whatever names the run
  // derived; the comparison is exact (case-sensitive).
  if (src.name() == "twinsat") {
    bands.reserve(encoder::TWINSAT_BANDS.size());
    for (const encoder::TwinsatBand& record : encoder::TWINSAT_BANDS) {
      format::BandInfo band;
      band.name = record.name;
      band.common_name = record.common_name;
      band.unit = record.unit;
      band.center_wavelength = record.center_wavelength;
      band.scale_factor = encoder::TWINSAT_SCALE;
      bands.push_back(std::move(band));
    }
    return bands;
  }
  // The sign is tested first because a negative count cast to unsigned would look huge and throw;
  // zero or less gives an empty list instead. Four bands with two names throw, while three bands
  // with four names use the first three.
  if (n_bands > 0 && static_cast<std::uint64_t>(n_bands) > band_names.size()) {
    throw core::IndexError("band_names has " + std::to_string(band_names.size()) +
                           " entries for " + std::to_string(n_bands) + " bands");
  }
  for (std::int64_t i = 0; i < n_bands; ++i) {
    format::BandInfo band;
    band.name = band_names[static_cast<std::size_t>(i)];
    bands.push_back(std::move(band));
  }
  return bands;
}

std::optional<std::vector<format::SensorInfo>> _sensors_from_source(
    const encoder::DataSource& src) {
  // An empty list and a missing one both become nullopt, so the metadata has a single form for no
  // sensors.
  if (!src.sensors || src.sensors->empty()) return std::nullopt;
  return *src.sensors;
}

}  // namespace zorvkit::tiled
