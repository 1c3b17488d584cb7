// ZORVCollection: many ".zorv" containers of one region (one CRS, one pixel
// size, one band list, one observed time axis) read as one logical cube.
// Members are admitted from their metadata alone, kept sorted by id with an
// (N, 4) index of their footprints, saved to and loaded from a JSON
// collection file, and opened lazily as ZORVDatasets kept in a small
// least-recently-used cache. Every dataset the collection opens shares its
// one ChunkReaderPool of decoded chunk models.
//
// Thread contract: one caller thread at a time. The settings and the model
// cache are written only by the constructor; membership, index and the
// open-dataset cache change only through the caller's operations, which must
// not overlap a query or save of the same collection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/cache.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/format/meta.hpp"

namespace zorvkit::dataset {

inline constexpr std::string_view COLLECTION_FORMAT = "zorv_collection";
inline constexpr std::string_view COLLECTION_VERSION = "1.0";
inline constexpr std::int64_t kGib = 1073741824;

// The settings of a collection. `memory_limit` and `cache_limit` are null
// (the machine's default), an integer byte count or a size text such as
// "4 GiB"; `max_open` and `workers` absent take the mode's default.
struct CollectionOptions {
  std::string mode = "native_wgpu";
  core::Json memory_limit = nullptr;
  core::Json cache_limit = nullptr;
  std::optional<std::int64_t> max_open{};
  std::optional<std::int64_t> workers{};
};

// A byte count from a setting (see CollectionOptions): null gives a quarter
// of available_memory() within [256 MiB, 8 GiB]. TypeError "memory_limit
// must be a byte count or a string such as '4 GiB'" for a boolean;
// ValueError "memory_limit must be positive" for a count or a number below
// one byte; texts end in a unit ("kib", "mib", "gib", "kb", "mb", "gb",
// "b", any case, blanks ignored) after a decimal number (the float
// parser's error when it does not parse), or are a plain integer
// (ValueError "invalid memory_limit: " + the value's representation).
std::int64_t parse_memory_limit(const core::Json& value);
// Available physical memory for the defaults: core::available_memory_bytes,
// 4 GiB when the machine gives no answer.
std::int64_t available_memory();
// "1.50 GiB", "1.5 MiB", "1.0 KiB", "1023 B" (units of 1024).
std::string format_bytes(std::int64_t value);

// The sorted, de-duplicated candidate files of `items` (files, folders,
// wildcard patterns): patterns expand by glob(3) (a backslash is an
// ordinary character), a folder gives its "*.zorv" entries, other paths
// stay as given; only names whose last suffix is ".zorv" in any case are
// kept, made absolute with links resolved. Identical resolved paths are
// one candidate; the order is by the path with ASCII letters lower-cased,
// then by the exact text. Opens no file.
std::vector<std::filesystem::path> expand_member_paths(
    const std::vector<std::filesystem::path>& items);
// World footprint (west, south, east, north) of the raster's four corners.
// CoordinateError "collection members must contain a geospatial
// transform" without a transform.
std::array<double, 4> meta_bbox(const format::Meta& meta);
// Equal texts, or both parsing to equivalent CRSs; exactly one absent is
// different, both absent the same.
bool same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right);
// The "href" stored for a member at `path` in a file in folder `base`:
// relative below `base`, else the absolute path.
std::string serialize_href(const std::filesystem::path& path, const std::filesystem::path& base);

class ZORVCollection {
 public:
  // One member's record; replaced as a whole, never edited.
  struct Member {
    std::string id;
    std::string href;  // absolute path of the container
    std::array<double, 4> bbox{};
    std::vector<std::int64_t> shape;
    std::int64_t size_bytes = 0;
    std::int64_t modified_ns = 0;

    // {"id", "href", "bbox", "shape", "size_bytes", "modified_ns"}.
    core::Json to_dict() const;
  };

  // An empty collection, or the collection file at `path`. The settings are
  // resolved and checked first (memory_limit, cache_limit, then ValueError
  // "max_open must be positive" and "workers must be positive"), the model
  // cache is created, the file is read last. Errors of loading pass through;
  // no half-loaded collection exists.
  explicit ZORVCollection(std::optional<std::filesystem::path> path = std::nullopt,
                          CollectionOptions options = {});
  // The collection file at `path` (see the constructor).
  static std::unique_ptr<ZORVCollection> load(const std::filesystem::path& path,
                                              CollectionOptions options = {});
  ZORVCollection(const ZORVCollection&) = delete;
  ZORVCollection& operator=(const ZORVCollection&) = delete;
  // Closes (see close), swallowing its errors.
  ~ZORVCollection();

  const std::string& mode() const noexcept { return mode_; }
  std::int64_t memory_limit() const noexcept { return memory_limit_; }
  std::int64_t cache_limit() const noexcept { return cache_limit_; }
  std::int64_t max_open() const noexcept { return max_open_; }
  std::int64_t workers() const noexcept { return workers_; }
  // The collection file loaded or last saved.
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

  const std::optional<std::string>& crs() const noexcept { return crs_; }
  const std::optional<std::pair<double, double>>& resolution() const noexcept {
    return resolution_;
  }
  // The band records (each a BandInfo::to_dict mapping).
  const core::Json& bands() const noexcept { return bands_; }
  // The records' "name" texts; "B<position>" for a record without one.
  std::vector<std::string> band_names() const;
  std::vector<std::string> timestamps() const { return timestamps_; }

  // The member records in id order.
  const std::vector<Member>& member_records() const noexcept { return members_; }
  // A new list of the members' dictionaries, in id order.
  core::Json members() const;
  // (west, south, east, north) over all members; absent when empty.
  std::optional<std::array<double, 4>> bounds() const;
  // (N, 4) float64: row i is member i's footprint.
  const core::HostArray& bbox_index() const noexcept { return bbox_index_; }
  const std::shared_ptr<ChunkReaderPool>& reader_pool() const noexcept { return reader_pool_; }

  // Admits the container files of `paths` (see expand_member_paths) and
  // returns how many were added or refreshed. All or nothing: every
  // candidate is checked first, then all are committed. A file already a
  // member is refreshed (its open dataset and pooled models are dropped when
  // its size or modification time changed). Errors, in order:
  // FileNotFoundError "no .zorv files matched 'x'" (a list as "['a', 'b']");
  // FileNotFoundError naming a candidate that is not a regular file; the
  // container's errors; CoordinateError for a missing or rotated transform;
  // ValueError for a CRS, resolution, band name or time axis mismatch with
  // the shared axes, and for a duplicate member id.
  std::int64_t add(const std::filesystem::path& path);
  std::int64_t add(const std::vector<std::filesystem::path>& paths);

  // Removes the member whose id is `member`'s text or whose file has its
  // path key; false when none matches. Its open dataset is closed and its
  // models leave the pool; removing the last member clears the shared axes.
  // The file is untouched.
  bool remove(const std::filesystem::path& member);

  // Writes the collection file at `path` (else the file loaded or last
  // saved) atomically and returns its resolved path. ValueError "provide a
  // path the first time a collection is saved".
  std::filesystem::path save(std::optional<std::filesystem::path> path = std::nullopt);

  // The open dataset of `member`, opened on a miss (the least recently used
  // leave beyond max_open). Borrowed: the collection closes it.
  ZORVDataset& open_dataset(const Member& member);
  // Path keys of the open datasets, least recently used first.
  std::vector<std::string> open_dataset_keys() const;

  // Closes every open dataset, oldest first, then the model cache;
  // repeatable. Members and settings stay.
  void close();
  // The model cache's info(), unchanged.
  core::Json cache_info() const;
  // An eleven-line summary.
  std::string info() const;

 private:
  struct Staged;

  // add() of expanded, non-empty candidates.
  std::int64_t admit(const std::vector<std::filesystem::path>& candidates);

  void accept_metadata(const format::Meta& meta, const std::filesystem::path& path,
                       Staged& staged) const;
  void rebuild_index();
  void reset_axes();
  void load_into(const std::filesystem::path& path);
  // Closes and forgets the open dataset under `key`, if any, and drops the
  // file's models from the pool.
  void drop_source(const std::string& key);

  std::string mode_;
  std::int64_t memory_limit_ = 0;
  std::int64_t cache_limit_ = 0;
  std::int64_t max_open_ = 1;
  std::int64_t workers_ = 1;
  std::optional<std::filesystem::path> path_;
  std::vector<Member> members_;
  std::map<std::string, std::size_t> member_lookup_;  // path key -> position
  std::list<std::pair<std::string, std::unique_ptr<ZORVDataset>>> datasets_;
  std::shared_ptr<ChunkReaderPool> reader_pool_;
  std::optional<std::string> crs_;
  std::optional<std::pair<double, double>> resolution_;
  core::Json bands_ = core::Json::array();
  std::vector<std::string> timestamps_;
  core::HostArray bbox_index_;
};

}  // namespace zorvkit::dataset
