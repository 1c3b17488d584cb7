// The samples of a GeoTIFF band as the file holds them, read through the
// raster layer in their stored type: what a loader must deliver for them.
#pragma once

#include <filesystem>
#include <vector>

namespace zorvkit::testing {

// Band `band` (from 1) of the raster at `path`, row-major, each sample as
// a double (exact for every type up to 32 bits).
std::vector<double> stored_samples(const std::filesystem::path& path, int band);

}  // namespace zorvkit::testing
