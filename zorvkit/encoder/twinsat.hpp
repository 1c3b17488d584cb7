// The granule source: one MGRS tile of Harmonized Landsat and Sentinel-2
// granule folders as one data source.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/sources.hpp"

namespace zorvkit::encoder {

// The granule source over `root` with the layout's `year` and
// `spatial_window` as given (null when absent) and the time bounds already
// resolved (both ends included). Source selection calls it for the
// "twinsat" mode.
std::unique_ptr<DataSource> make_twinsat_tile_source(const std::filesystem::path& root,
                                                     const core::Json& year,
                                                     std::optional<core::DateTime> start,
                                                     std::optional<core::DateTime> end,
                                                     const core::Json& spatial_window);

}  // namespace zorvkit::encoder
