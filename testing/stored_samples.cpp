/*
 * Reads one band through the GDAL raster layer and widens its samples to double.
 */
#include "testing/stored_samples.hpp"

#include "zorvkit/core/gdal_raster.hpp"

namespace zorvkit::testing {

std::vector<double> stored_samples(const std::filesystem::path& path, int band) {
  const core::GdalRaster raster(path);
  const std::vector<int> bands{band};
  const core::RasterData data = raster.read_bands(bands);
  // The lambda uses its argument only for its type, which selects the element type the samples are
  // read as.
  return core::visit_sample_type(data.type(), [&](auto zero) {
    using T = decltype(zero);
    const auto values = data.values<T>();
    std::vector<double> out;
    out.reserve(values.size());
    for (const T v : values) out.push_back(static_cast<double>(v));
    return out;
  });
}

}  // namespace zorvkit::testing
