// ZORVCollection: many ".zorv" containers of one region (one CRS, one pixel
// size, one band list, one observed time axis) read as one logical cube.
// Members are admitted from their metadata alone, kept sorted by id with an
// (N, 4) index of their footprints, saved to and loaded from a JSON
// collection file, and opened lazily as ZORVDatasets kept in a small
// least-recently-used cache. Every dataset the collection opens shares its
// one ChunkReaderPool of decoded chunk models.
//
// Queries and prefetches route points and windows to members (the first in
// id order whose footprint holds a point), ask their datasets on the
// caller's thread or on "zorv-query" / "zorv-prefetch" workers in the
// "native_cpu" mode, and deliver values in memory, into an NPY file or as a
// stream of blocks.
//
// A member's file may be replaced while the collection is open. A file
// opened anew for a member (a miss of the open-dataset cache, a worker's or
// a prefetch's short-lived handle) that is not the file last read under
// its path is compared with the member's record (cube shape, time axis,
// bands, CRS, pixel size, footprint) from its metadata and refused when it
// differs; and one query reads each member from one file, or fails.
//
// Thread contract: one caller thread at a time. The settings and the model
// cache are written only by the constructor; membership, index and the
// open-dataset cache change only through the caller's operations, which must
// not overlap a query or save of the same collection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/file_descriptor.hpp"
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

// A slice of the observed time axis: start and stop are frame indices or
// stamps (the stop included), the step defaults to 1.
struct TimeSlice {
  std::optional<TimeValue> start{};
  std::optional<TimeValue> stop{};
  std::optional<std::int64_t> step{};
};
using TimeRequest = std::variant<TimeValue, std::vector<TimeValue>, TimeSlice>;
// One pixel size for both axes, or an (x, y) pair.
using ResolutionRequest = std::variant<double, std::pair<double, double>>;
// Points: a (N, 2) or (2) array, or their JSON form ([x, y] or [[x, y], ...]).
using PointsInput = std::variant<core::HostArray, core::Json>;

// The arguments of ZORVCollection::query, by name.
struct QueryRequest {
  std::optional<PointsInput> points{};
  std::optional<std::array<double, 4>> bbox{};  // west, south, east, north
  std::optional<TimeRequest> time{};            // absent: every observed frame
  core::Json bands = nullptr;                 // null, a name, an index or a list
  bool interpolate = false;
  std::optional<ResolutionRequest> resolution{};
  std::optional<std::pair<double, double>> out_shape{};  // height, width
  std::int64_t batch_size = 4096;
  std::optional<std::int64_t> workers{};
  bool stream = false;
  std::optional<std::filesystem::path> out{};
  std::array<double, 3> chunk_shape{8, 512, 512};
};

// One delivered piece of a query; immutable. Point blocks carry the
// positions of their points in the query; window blocks their place in
// the output grid and their bounds. Every block of one query shares one
// labels object.
class QueryBlock {
 public:
  QueryBlock(core::HostArray data, std::shared_ptr<const std::vector<std::string>> times,
             std::optional<std::vector<std::int64_t>> point_indices,
             std::optional<std::array<std::int64_t, 4>> window,
             std::optional<std::array<double, 4>> bbox)
      : data_(std::move(data)),
        times_(std::move(times)),
        point_indices_(std::move(point_indices)),
        window_(window),
        bbox_(bbox) {}

  // (k, T, C) for points, (t, h, w, C) for windows; float32.
  const core::HostArray& data() const noexcept { return data_; }
  const std::shared_ptr<const std::vector<std::string>>& times() const noexcept { return times_; }
  const std::optional<std::vector<std::int64_t>>& point_indices() const noexcept {
    return point_indices_;
  }
  // (col_off, row_off, width, height).
  const std::optional<std::array<std::int64_t, 4>>& window() const noexcept { return window_; }
  const std::optional<std::array<double, 4>>& bbox() const noexcept { return bbox_; }

 private:
  core::HostArray data_;
  std::shared_ptr<const std::vector<std::string>> times_;
  std::optional<std::vector<std::int64_t>> point_indices_{};
  std::optional<std::array<std::int64_t, 4>> window_{};
  std::optional<std::array<double, 4>> bbox_{};
};

// A lazily produced sequence of blocks: each next() computes one block
// (nullopt at the end). close() stops it (cancelling member jobs not
// started and joining the workers); the destructor closes. The collection
// must outlive the stream and stay unchanged while it runs. One thread at a
// time.
class QueryBlockStream {
 public:
  using Producer = std::function<std::optional<QueryBlock>()>;
  QueryBlockStream(Producer next, std::function<void()> close)
      : next_(std::move(next)), close_(std::move(close)) {}
  ~QueryBlockStream() { close(); }
  QueryBlockStream(const QueryBlockStream&) = delete;
  QueryBlockStream& operator=(const QueryBlockStream&) = delete;

  std::optional<QueryBlock> next();
  void close() noexcept;

 private:
  Producer next_;
  std::function<void()> close_;
  bool done_ = false;
};

// The answer of a query: values (in memory, or a view of the NPY file's
// mapping with `out`) or a block stream.
using QueryResult = std::variant<core::HostArray, std::unique_ptr<QueryBlockStream>>;
using QueryMemoryError = core::QueryMemoryError;

// The arguments of ZORVCollection::prefetch, by name.
struct PrefetchRequest {
  std::optional<PointsInput> points{};
  std::optional<std::array<double, 4>> bbox{};
  std::optional<TimeSelection> time = TimeValue{std::int64_t{0}};
  bool interpolate = false;
  std::optional<std::int64_t> workers{};
};

// The canonical text of a time value: texts unchanged; date-times in ISO
// form with "+00:00" written "Z"; numbers in their ordinary text form.
std::string time_key(const TimeValue& value);

// The output grid of a window query.
struct OutputGrid {
  std::int64_t height = 0;
  std::int64_t width = 0;
  double xres = 0.0;
  double yres = 0.0;
};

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
  // leave beyond max_open). Borrowed: the collection closes it. A hit checks
  // nothing. On a miss a file that is not the one the model cache last
  // recorded for the path is compared with the member's record first:
  // ZORVError "member 'id' (href) changed on disk and no longer matches its
  // record: " + what differs ("shape (4, 4, 4, 2), recorded (6, 4, 4, 2)",
  // "time axis does not match the collection", ...; "; " between them).
  ZORVDataset& open_dataset(const Member& member);
  // Path keys of the open datasets, least recently used first.
  std::vector<std::string> open_dataset_keys() const;

  // ---- collection_query.cpp ------------------------------------------------
  // Values at points or over a window; see QueryRequest. Argument checks in
  // this order: "provide exactly one of points= or bbox="; "stream=True and
  // out= cannot be used together"; "batch_size must be positive"; "workers
  // must be positive"; "parallel member queries currently require
  // mode='native_cpu'"; the time selection; the band selection; then the
  // point or window query's own. In memory a result above memory_limit is a
  // QueryMemoryError; `out` (an ".npy" path) gets the NPY file, NaN where no
  // member answers; `stream` a QueryBlockStream. Every member is read from
  // one file for the whole query (all blocks of a window): a member whose
  // file is replaced between two of its reads fails the query with
  // ZORVError "member 'id' (href) changed during the query: its file is no
  // longer the one the query first read; query again", and a member file
  // that no longer matches its record fails it as open_dataset does. A
  // query that fails on a member's file (a damaged or truncated chunk, a
  // vanished or replaced file) closes that member's open dataset once its
  // reads have stopped, so the next query opens the file now under the
  // path; the failing query reports its own error.
  QueryResult query(const QueryRequest& request);

  // The selection steps of query (public for their callers' tests).
  std::vector<TimeValue> resolve_times(const std::optional<TimeRequest>& time,
                                       bool interpolate) const;
  std::int64_t timestamp_index(const TimeValue& value) const;
  std::vector<std::string> time_labels(const std::vector<TimeValue>& values,
                                       bool interpolate) const;
  std::vector<std::int64_t> resolve_bands(const core::Json& bands) const;
  // (N, 2) float64 and whether one bare pair was given.
  static std::pair<core::HostArray, bool> normalize_points(const PointsInput& points);
  // Per point the position of the first member in id order whose box holds
  // it (west and south edges inside), or -1.
  std::vector<std::int64_t> member_indices_for_points(const core::HostArray& points) const;
  OutputGrid output_grid(const std::array<double, 4>& bbox,
                         const std::optional<ResolutionRequest>& resolution,
                         const std::optional<std::pair<double, double>>& out_shape) const;
  // QueryMemoryError when `bytes` (absent: past 64 bits) exceeds the limit.
  void ensure_memory(std::optional<std::int64_t> bytes) const;

  // ---- collection_prefetch.cpp ---------------------------------------------
  // One member's share of a prefetch: the member's position and either its
  // routed points ((k, 2), in the caller's order) or the window clipped to
  // its footprint.
  struct PrefetchJob {
    std::size_t member = 0;
    std::optional<core::HostArray> points;
    std::array<double, 4> bbox{};
  };
  // The jobs of `request` in run order: members ascending, a member only
  // with at least one point or a window overlap of positive area. ValueError
  // "provide exactly one of points= or bbox=" and "bbox must be (west,
  // south, east, north)"; errors of normalize_points pass through.
  std::vector<PrefetchJob> prefetch_jobs(const PrefetchRequest& request) const;
  // Loads into the model cache the chunk models a later query of these
  // points or this window needs, and returns how many member chunks were
  // touched. Errors: "provide exactly one of points= or bbox="; "workers
  // must be positive"; "parallel model prefetch currently requires
  // mode='native_cpu'"; "bbox must be (west, south, east, north)"; a
  // member file that no longer matches its record as in open_dataset.
  std::int64_t prefetch(const PrefetchRequest& request);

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

  struct PointJob;

  // The file each member was first read from in one query, by path key,
  // and the members whose read failed, shared by the query's blocks and
  // workers; safe from any thread.
  class QueryFiles {
   public:
    // The file the query first read under `key`, if any.
    std::optional<core::FileIdentity> first(const std::string& key) const;
    // Records `file` as the query's file of `key` when it has none; true
    // when `file` is that file. A false answer leaves `key` among failed().
    bool claim(const std::string& key, const core::FileIdentity& file);
    // Records that a read of the member under `key` failed.
    void fail(const std::string& key);
    // The keys whose read failed or whose file claim() refused.
    std::vector<std::string> failed() const;

   private:
    mutable std::mutex lock_;
    std::map<std::string, core::FileIdentity> first_;
    std::set<std::string> failed_;
  };

  // "member 'id' (href)", as messages name a member.
  static std::string member_text(const Member& member);
  // What differs between the cube of `meta` and `member`'s record and the
  // shared axes, each as a phrase; empty when nothing does.
  std::vector<std::string> record_differences(const Member& member,
                                              const format::Meta& meta) const;
  // A new dataset of `member` over the shared model cache: its file checked
  // against the record unless the cache recorded that file last for the
  // path, and claimed in `files` (when given). Safe from worker threads.
  std::unique_ptr<ZORVDataset> open_member(const Member& member, QueryFiles* files) const;
  // open_dataset within a query: a hit whose file is not the one `files`
  // holds for the member is closed and the member opened anew.
  ZORVDataset& open_cached(const Member& member, QueryFiles* files);
  // Closes and forgets the open dataset under `key`, if any.
  void close_open_dataset(const std::string& key);

  // One member's (k, T, C) values at `points`, read through its open
  // dataset (`shared_handle`, the caller's thread only) or a dataset of its
  // own; a failure is recorded in `files` (QueryFiles::fail) and passes
  // through.
  core::HostArray query_member_points(const Member& member, const core::HostArray& points,
                                      const std::vector<TimeValue>& times,
                                      const std::vector<std::int64_t>& bands, bool interpolate,
                                      bool shared_handle, QueryFiles& files);
  std::unique_ptr<QueryBlockStream> iter_point_blocks(const core::HostArray& points,
                                                      const std::vector<TimeValue>& times,
                                                      const std::vector<std::int64_t>& bands,
                                                      bool interpolate, std::int64_t batch_size,
                                                      std::int64_t workers,
                                                      std::shared_ptr<QueryFiles> files);
  // `files`: the window's when the query is one block of a window, else
  // null (a point query of its own).
  QueryResult query_points(const PointsInput& points, const std::vector<TimeValue>& times,
                           const std::vector<std::int64_t>& bands, bool interpolate,
                           std::int64_t batch_size, std::int64_t workers, bool stream,
                           const std::optional<std::filesystem::path>& out,
                           std::shared_ptr<QueryFiles> files);
  std::unique_ptr<QueryBlockStream> iter_window_blocks(const std::array<double, 4>& bbox,
                                                       const std::vector<TimeValue>& times,
                                                       const std::vector<std::int64_t>& bands,
                                                       bool interpolate, const OutputGrid& grid,
                                                       const std::array<double, 3>& chunk_shape,
                                                       std::int64_t workers);
  QueryResult query_bbox(const std::array<double, 4>& bbox, const std::vector<TimeValue>& times,
                         const std::vector<std::int64_t>& bands, bool interpolate,
                         const std::optional<ResolutionRequest>& resolution,
                         const std::optional<std::pair<double, double>>& out_shape, bool stream,
                         const std::optional<std::filesystem::path>& out,
                         const std::array<double, 3>& chunk_shape, std::int64_t workers);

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
