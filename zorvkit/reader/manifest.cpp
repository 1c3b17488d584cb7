/*
 * Converts the manifest between JSON and plain records, and derives the window a chunk covers once
 * its halo is added. Reading goes from text to tree to records, each nested record parsed by its
 * own from_dict, and writing mirrors that path. The readers check kinds, keys and list lengths but
 * not ranges, so validate_manifest has to run against the cube before bounds are used as indexes.
 */
#include "zorvkit/reader/manifest.hpp"

#include <algorithm>
#include <map>

#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

using core::record::require_object;

const Json& require(const Json& d, const char* key) { return core::record::require_key(d, key); }

// A missing key and an explicit null both give the fallback; any other value must convert, or the
// conversion's error passes through.
std::int64_t int_or(const Json& d, const char* key, std::int64_t fallback) {
  auto it = d.find(key);
  return it == d.end() || it->is_null() ? fallback : core::to_int(*it);
}

// The kind is checked before the length, so a non-list is a TypeError and a list of the wrong
// length a ValueError.
const Json& require_list(const Json& v, const std::string& what, std::size_t length) {
  core::record::require_array(v, what);
  if (v.size() != length) {
    throw core::ValueError(what + " must hold " + std::to_string(length) + " values, not " +
                           std::to_string(v.size()));
  }
  return v;
}

// Calls `read` with each axis's value and name in kChunkAxes order, so the first bad axis is the
// one reported. Keys other than the three axes are ignored.
template <class T, class Read>
ByAxis<T> read_by_axis(const Json& d, const char* what, Read read) {
  if (!d.is_object()) {
    throw core::TypeError(std::string(what) + " must be a dict, not " +
                          core::quote(core::kind_name(d)));
  }
  ByAxis<T> out;
  for (std::string_view axis : kChunkAxes) {
    out.at(axis) = read(require(d, std::string(axis).c_str()), axis);
  }
  return out;
}

template <class T, class Write>
Json write_by_axis(const ByAxis<T>& values, Write write) {
  Json out = Json::object();
  // Keys are inserted in kChunkAxes order, which is the order the written text shows.
  for (std::string_view axis : kChunkAxes) out[std::string(axis)] = write(values.at(axis));
  return out;
}

}  // namespace

AxisChunking AxisChunking::from_dict(const Json& d) {
  require_object(d, "AxisChunking");
  AxisChunking out;
  out.n = core::to_int(require(d, "n"));
  // Taken by truth value, so this field need not be a JSON boolean.
  out.regular = core::truth(require(d, "regular"));
  out.size = core::to_int(require(d, "size"));
  return out;
}

Json AxisChunking::to_dict() const {
  Json out = Json::object();
  out["n"] = n;
  out["regular"] = regular;
  out["size"] = size;
  return out;
}

ChunkEntry ChunkEntry::from_dict(const Json& d) {
  require_object(d, "ChunkEntry");
  ChunkEntry out;
  const Json& id = require_list(require(d, "id"), "chunk id", 3);
  for (std::size_t i = 0; i < 3; ++i) out.id[i] = core::to_int(id[i]);
  // The axis name goes into the error text. Only the two-item form is checked here; a range such
  // as [5, 5] is still accepted and is left to validate_manifest.
  out.bounds = read_by_axis<AxisRange>(
      require(d, "bounds"), "chunk bounds", [](const Json& v, std::string_view axis) {
        const Json& r = require_list(v, "chunk bounds of " + core::quote(axis), 2);
        return AxisRange{core::to_int(r[0]), core::to_int(r[1])};
      });
  out.file = core::to_text(require(d, "file"));
  out.size_bytes = core::to_int(require(d, "size_bytes"));
  return out;
}

Json ChunkEntry::to_dict() const {
  Json out = Json::object();
  out["id"] = Json::array({id[0], id[1], id[2]});
  out["bounds"] = write_by_axis(bounds, [](const AxisRange& r) {
    return Json::array({r.start, r.end});
  });
  out["file"] = file;
  out["size_bytes"] = size_bytes;
  return out;
}

// Linear scan; if a name occurs twice, the first entry wins.
const ChunkEntry* Manifest::find(std::string_view file) const {
  for (const ChunkEntry& entry : chunks) {
    if (entry.file == file) return &entry;
  }
  return nullptr;
}

Manifest Manifest::from_dict(const Json& d) {
  require_object(d, "Manifest");
  Manifest out;
  out.chunk_grid = read_by_axis<AxisChunking>(
      require(d, "chunk_grid"), "chunk_grid",
      [](const Json& v, std::string_view) { return AxisChunking::from_dict(v); });
  // Unlike the overlaps below, "chunks" has no default: null is a TypeError, while an empty list
  // is valid and kept.
  const Json& chunks = require(d, "chunks");
  if (!chunks.is_array()) {
    throw core::TypeError("chunks must be a list, not " + core::quote(core::kind_name(chunks)));
  }
  out.chunks.reserve(chunks.size());
  for (const Json& entry : chunks) out.chunks.push_back(ChunkEntry::from_dict(entry));
  out.overlap = int_or(d, "overlap", 0);
  out.t_overlap = int_or(d, "t_overlap", 0);
  return out;
}

Json Manifest::to_dict() const {
  Json out = Json::object();
  out["chunk_grid"] = write_by_axis(chunk_grid, [](const AxisChunking& a) { return a.to_dict(); });
  Json list = Json::array();
  for (const ChunkEntry& entry : chunks) list.push_back(entry.to_dict());
  out["chunks"] = std::move(list);
  // Both overlaps are written even when 0, although readers would accept their absence.
  out["overlap"] = overlap;
  out["t_overlap"] = t_overlap;
  return out;
}

Manifest Manifest::from_json(std::string_view text) {
  // The tree lives only for this call; from_dict copies what it needs into the records, so the
  // result does not refer to it.
  const core::JsonTree document = core::json_loads(text);
  return from_dict(*document);
}

std::string Manifest::to_json(std::optional<int> indent) const {
  core::JsonDumpOptions options;
  // An empty optional is passed on as -1, asking for text without indentation.
  options.indent = indent ? *indent : -1;
  return core::json_dumps(to_dict(), options);
}

ChunkBounds chunk_window(const ChunkBounds& core, std::int64_t overlap, std::int64_t t_overlap,
                         std::int64_t time_segments, const CubeExtent& cube) {
  // The halo is measured against the room left on each side, never added
  // to an edge first: start - halo and end + halo stay inside 64 bits for
  // any value a manifest or meta.json may declare.
  const auto widen = [](const AxisRange& r, std::int64_t halo, std::int64_t extent) {
    // A negative halo counts as 0, so the window never shrinks below the core on that account.
    const std::int64_t h = std::max<std::int64_t>(halo, 0);
    // The halo is cut to the room before the range: start 10 with halo 2 gives 8, start 1 with
    // halo 2 gives 0. A start at or below 0 is left for the clamp in the return.
    const std::int64_t start = r.start <= 0 ? r.start : r.start - std::min(h, r.start);
    std::int64_t end = r.end;
    if (r.end >= extent) {
      end = extent;
    } else if (r.end >= 0) {
      // Reached only for 0 <= end < extent, so the subtraction cannot overflow: end 20 with halo 2
      // and extent 21 gives 21. A negative end matches neither branch and stays as it is.
      end = r.end + std::min(h, extent - r.end);
    }
    return AxisRange{std::max<std::int64_t>(0, start), end};
  };
  ChunkBounds window;
  // With a single segment the core's frames are passed through unchanged, whatever t_overlap says.
  window.time = time_segments > 1 ? widen(core.time, t_overlap, cube.time) : core.time;
  window.y = widen(core.y, overlap, cube.y);
  window.x = widen(core.x, overlap, cube.x);
  return window;
}

// The segment count is the one declared in chunk_grid, not counted from the entries.
ChunkBounds chunk_window(const ChunkEntry& entry, const Manifest& manifest,
                         const CubeExtent& cube) {
  return chunk_window(entry.bounds, manifest.overlap, manifest.t_overlap,
                      manifest.chunk_grid.time.n, cube);
}

void validate_manifest(const Manifest& manifest, const CubeExtent& cube) {
  if (manifest.overlap < 0) throw core::ValueError("manifest overlap must be >= 0");
  if (manifest.t_overlap < 0) throw core::ValueError("manifest t_overlap must be >= 0");
  // Maps each id to the first entry that has it, so the error can name both files. The pointers
  // lead into manifest.chunks, which does not change during the check.
  std::map<ChunkId, const ChunkEntry*> seen;
  for (const ChunkEntry& entry : manifest.chunks) {
    for (std::string_view axis : kChunkAxes) {
      const AxisRange& r = entry.bounds.at(axis);
      // What passes satisfies 0 <= start < end <= extent, so empty ranges are refused too.
      if (r.start < 0 || r.end > cube.at(axis) || r.end <= r.start) {
        throw core::ValueError("manifest entry " + core::quote(entry.file) +
                               " has bounds outside the cube (T=" + std::to_string(cube.time) +
                               ", H=" + std::to_string(cube.y) +
                               ", W=" + std::to_string(cube.x) + ")");
      }
    }
    // emplace leaves an existing key alone, so on a duplicate `it` leads to the earlier entry.
    // Bounds are checked first, so an entry with both faults is reported for its bounds.
    const auto [it, inserted] = seen.emplace(entry.id, &entry);
    if (!inserted) {
      throw core::ValueError("manifest entries " + core::quote(it->second->file) + " and " +
                             core::quote(entry.file) + " share the id [" +
                             std::to_string(entry.id[0]) + ", " + std::to_string(entry.id[1]) +
                             ", " + std::to_string(entry.id[2]) + "]");
    }
  }
}

}  // namespace zorvkit::reader
