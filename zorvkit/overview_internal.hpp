// Parts of the overview module that only the module and its tests use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/format/affine.hpp"

namespace zorvkit::detail {

// The decimated pixel grid of a preview of an H x W image.
struct OverviewGrid {
  std::int64_t stride = 1;  // max(1, ceil(max(H, W) / max_dim))
  std::int64_t oh = 0;      // ceil(H / stride)
  std::int64_t ow = 0;      // ceil(W / stride)
  // oh rows spread evenly over [0, H - 1] (spacing (H - 1) / (oh - 1),
  // halves to even, the last exactly H - 1; {0} when oh is 1); columns
  // likewise.
  std::vector<std::int64_t> rows, cols;
  // (a * (W / ow), b, c, d, e * (H / oh), f) of the image's transform, the
  // factor computed first; the identity when the image has none.
  format::Affine transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
};

// ValueError "max_dim must be positive"; ValueError "cannot render an
// overview of an empty image (H x W)" when H or W is not positive.
OverviewGrid overview_grid(std::int64_t height, std::int64_t width, std::int64_t max_dim,
                           const std::optional<format::Affine>& transform);

// The sidecar GeoTIFF of a (oh, ow, C) preview: float32, NaN stored as 0.0,
// +inf and -inf as the largest finite float32 and its negative, band k + 1
// holding channel k, DEFLATE and no other layout option, no nodata value,
// the transform's geotransform and, when `crs` is given, its spatial
// reference. ValueError "overview array must have 3 axes, got N" before
// anything is made; ValueError "invalid CRS '...'" for a CRS text GDAL
// does not read; OSError when GDAL fails.
std::string _overview_tif_bytes(const core::HostArray& arr, const format::Affine& transform,
                                const std::optional<std::string>& crs);

// "[overview] baked OHxOWxC -> overview.tif (N KB) into NAME\n": N is the
// sidecar's size / 1024 with no decimals (halves to even), NAME the last
// component of `path`.
std::string bake_line(const core::HostArray::Shape& shape, std::size_t sidecar_bytes,
                      const std::filesystem::path& path);

}  // namespace zorvkit::detail
