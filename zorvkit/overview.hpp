// The "overview.tif" preview sidecar of a container: one frame of the whole
// extent, decimated to at most `max_dim` pixels a side, decoded from the
// stored neural fields and kept as a float32 DEFLATE GeoTIFF inside the
// container, so that viewers show a first picture without decoding a chunk.
//
// Sidecar form: C float32 bands in channel order, the preview's
// geotransform and the container's CRS, no nodata value. NaN (pixels no
// chunk covers or a nodata mask removes) is stored as 0.0 and infinities as
// the extreme finite float32 values, so NaN never comes back from a sidecar.
//
// Thread contract: re-entrant; two bakes or strips must not rewrite the same
// container at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/format/affine.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit {

namespace dataset {
class ZORVDataset;
}

// Name of the sidecar member, compared as a whole, case-sensitive text:
// "Overview.tif" or "previews/overview.tif" are other members.
inline constexpr std::string_view SIDECAR_NAME = "overview.tif";

// A preview: (oh, ow, C) float32 values and the transform of the preview's
// own pixel grid.
struct OverviewImage {
  core::HostArray array;
  format::Affine transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
};

// Frame `t_idx` of the open dataset `ds` over its whole extent, with at most
// `max_dim` pixels a side: the decimated grid of overview_grid decoded
// through a MultiChunkReaderShim with masks and residuals applied, each
// chunk reader released as soon as its share is rendered. NaN where no
// chunk covers a pixel or a mask removes it; a frame outside every chunk's
// time range is all NaN. The caller owns and closes `ds`.
// ValueError "max_dim must be positive" before `ds` is read; ValueError
// "cannot render an overview of an empty image (H x W)"; errors of decoding
// pass through.
OverviewImage render_overview(dataset::ZORVDataset& ds, std::int64_t max_dim = 2048,
                              std::int64_t t_idx = 0);

// The sidecar of `container` as a float32 (rows, cols, bands) array and the
// stored geotransform (the identity when it has none); absent when the
// container holds no "overview.tif". The bytes are opened as GeoTIFF only.
// ValueError "overview.tif holds R x C x B values, more than the image's
// H x W x N" for a sidecar larger than the container's image (checked
// before anything is allocated); OSError for bytes GDAL cannot read;
// errors of the container pass through.
std::optional<OverviewImage> read_overview(const reader::Container& container);

// Renders frame `t_idx` of the container at `path` (render_overview, the
// dataset closed before the archive is touched), encodes it and rewrites the
// container with the sidecar as its last member (reader::put_sidecar: every
// other member copied verbatim, an existing sidecar replaced, one atomic
// rename, the file's permission bits kept). Prints "[overview] baked
// OHxOWxC -> overview.tif (N KB) into NAME" to `out` when `verbose`. Returns
// true; every failure is raised and leaves the container as it was, with no
// temporary file. `hooks` reach the archive writer (tests fail it half-way).
bool bake_overview(const std::filesystem::path& path, std::int64_t max_dim = 2048,
                   std::int64_t t_idx = 0, bool verbose = true, std::ostream& out = std::cout,
                   const reader::ArchiveHooks& hooks = {});

// Removes every "overview.tif" member of the container at `path` the same
// way. Returns true when one was removed ("[overview] removed overview.tif
// from NAME"), false without writing anything when there was none
// ("[overview] no overview.tif in NAME"); lines only when `verbose`.
bool strip_overview(const std::filesystem::path& path, bool verbose = true,
                    std::ostream& out = std::cout, const reader::ArchiveHooks& hooks = {});

}  // namespace zorvkit
