// The records of "manifest.json": how a container's cube is cut into chunks
// and where each chunk's blob lies.
//
// manifest.json is written in the JSON text form of meta.json (indent 2):
//   {"chunk_grid": {"time": {"n", "regular", "size"}, "y": {...}, "x": {...}},
//    "chunks": [{"id": [t, y, x], "bounds": {"time": [start, end], "y": [...],
//                "x": [...]}, "file": member name, "size_bytes": blob length}],
//    "overlap": spatial halo in pixels, "t_overlap": temporal halo in frames}
// Readers take a missing "overlap" or "t_overlap" as 0.
//
// Plain values: immutable once shared, any number of threads may read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::reader {

// One value per chunked axis, in the order "time", "y", "x".
template <class T>
struct ByAxis {
  T time{};
  T y{};
  T x{};

  // The value of the axis named `name`; KeyError for any other name.
  const T& at(std::string_view name) const {
    if (name == "time") return time;
    if (name == "y") return y;
    if (name == "x") return x;
    throw core::KeyError(core::quote(name));
  }
  T& at(std::string_view name) {
    return const_cast<T&>(static_cast<const ByAxis&>(*this).at(name));
  }
  bool operator==(const ByAxis&) const = default;
};

inline constexpr std::array<std::string_view, 3> kChunkAxes = {"time", "y", "x"};

// How one axis is cut: `n` chunks, the first `size` long. Every chunk but
// possibly the last has `size` elements; each entry's bounds are exact.
struct AxisChunking {
  std::int64_t n = 1;
  bool regular = true;
  std::int64_t size = 0;

  static AxisChunking from_dict(const core::Json& d);
  core::Json to_dict() const;
  bool operator==(const AxisChunking&) const = default;
};

// Half-open range [start, end) of frames, rows or columns.
struct AxisRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const AxisRange&) const = default;
};

using ChunkGrid = ByAxis<AxisChunking>;
// A chunk's own extent, without halo.
using ChunkBounds = ByAxis<AxisRange>;
// Index of a chunk along time, rows and columns; usable as a map key.
using ChunkId = std::array<std::int64_t, 3>;

struct ChunkEntry {
  ChunkId id{};
  ChunkBounds bounds{};
  std::string file;  // member name inside the container
  std::int64_t size_bytes = 0;

  static ChunkEntry from_dict(const core::Json& d);
  core::Json to_dict() const;
  bool operator==(const ChunkEntry&) const = default;
};

struct Manifest {
  ChunkGrid chunk_grid{};
  std::vector<ChunkEntry> chunks;
  std::int64_t overlap = 0;    // spatial halo in pixels
  std::int64_t t_overlap = 0;  // temporal halo in frames

  // The entry whose `file` is `file`, or nullptr. The pointer is into
  // `chunks` and valid while the manifest is unchanged.
  const ChunkEntry* find(std::string_view file) const;

  // Readers of the dictionary form: TypeError for a value of the wrong kind
  // (a non-object record, a non-list id or range), KeyError naming a missing
  // key, ValueError for an id that is not three indexes or a range that is
  // not two; the integer conversion's own errors pass through.
  static Manifest from_dict(const core::Json& d);
  core::Json to_dict() const;
  // UTF-8 JSON text; ValueError for text that is not valid JSON.
  static Manifest from_json(std::string_view text);
  std::string to_json(std::optional<int> indent = 2) const;

  bool operator==(const Manifest&) const = default;
};

// Extent of a cube along time, rows and columns (T, H, W).
using CubeExtent = ByAxis<std::int64_t>;

// The window a chunk is trained on: its core widened by `overlap` rows and
// columns on each side and, only when the time axis is cut into more than one
// segment, by `t_overlap` frames on each side, every range clamped to the
// cube. The tiled pipeline reads and trains exactly this window, and readers
// count a chunk's pixels, frames, mask and residuals from its start, so both
// sides must take it from here.
ChunkBounds chunk_window(const ChunkBounds& core, std::int64_t overlap, std::int64_t t_overlap,
                         std::int64_t time_segments, const CubeExtent& cube);

// The window of `entry` in a container described by `manifest` (its
// `overlap`, `t_overlap` and `chunk_grid.time.n` segments).
ChunkBounds chunk_window(const ChunkEntry& entry, const Manifest& manifest,
                         const CubeExtent& cube);

// Checks a manifest against the cube it describes, before any entry's
// bounds index anything. ValueError, first failure wins:
//   "manifest overlap must be >= 0", "manifest t_overlap must be >= 0",
//   "manifest entry 'F' has bounds outside the cube (T=5, H=64, W=96)"
//     (a range with start < 0, end > extent or end <= start),
//   "manifest entries 'F' and 'G' share the id [0, 0, 1]".
void validate_manifest(const Manifest& manifest, const CubeExtent& cube);

}  // namespace zorvkit::reader
