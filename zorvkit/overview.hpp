// The "overview.tif" preview sidecar of a container: a small float32
// GeoTIFF of one frame over the whole extent, baked into the container so
// that viewers show a first picture without decoding any chunk.
//
// Re-entrant; two bakes must not rewrite the same container at once.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zorvkit {

// Renders frame `t_idx` of the container at `path` with at most `max_dim`
// pixels on the longer side and rewrites the container with the preview
// (verbatim copy of every other member, then an atomic replace); prints
// "[overview] baked ..." when `verbose`. On failure the container is left
// exactly as it was and the error is raised.
//
// Not built yet: always NotImplementedError "the overview sidecar is not
// built yet", before touching the container.
bool bake_overview(const std::filesystem::path& path, std::int64_t max_dim = 2048,
                   std::int64_t t_idx = 0, bool verbose = true);

}  // namespace zorvkit
