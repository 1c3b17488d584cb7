// A multi-chunk container opened for reading: its Meta, its manifest and
// one chunk reader per chunk id, each loaded over the chunk's window on
// first use and kept in a cache of at most `max_cached_readers` readers,
// the least recently used leaving first. Full-resolution reads (`extract`,
// `read`, `series`) and the decimated render share one routing, decode and
// feather-stitching path, so a window read equals the render of the same
// pixels without masks bit for bit.
//
// A pooled dataset (one given a ChunkReaderPool) keeps no readers of its
// own: it loads them into the pool under the source key of its path, where
// datasets of other threads find them, and uses each one under its pool
// entry's mutex. Opened by path, it reads its file through one descriptor
// and records that file (device, inode, size, modification time) in the
// pool before it serves anything (ChunkReaderPool::bind_source): a file
// replaced under the path since the pool's models were loaded has them
// dropped, and a dataset whose file was replaced while it was open reads
// its own file's readers outside the pool.
//
// Thread contract: one thread at a time (the open container is one libzip
// handle). Chunk readers are handed out as shared pointers, so a reader
// released from the cache stays valid for whoever still holds it.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/file_descriptor.hpp"
#include "zorvkit/dataset/cache.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/chunk_reader.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/reader/runtime_eval.hpp"

namespace zorvkit::dataset {

// Flags of render_window.
struct RenderOptions {
  bool apply_mask = true;      // apply each chunk's nodata mask
  bool add_residuals = true;   // add each chunk's residual corrections
  bool retain_readers = true;  // keep chunk readers cached after use
  // Called after each chunk's share is decoded (and masked and corrected)
  // with (chunks done, chunks with a share in this render); may run GUI
  // events. An exception it throws ends the render and passes through.
  std::function<void(std::int64_t done, std::int64_t total)> after_chunk{};
};

// A pixel window of one frame: first column, first row, width, height.
struct Window {
  std::int64_t col_off = 0;
  std::int64_t row_off = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// A requested time: a frame index, or, when interpolating, a fractional
// frame position (a number), a stamp text or a date-time (an instant).
using TimeValue = std::variant<std::int64_t, double, std::string, core::IsoDateTime>;
// One time (the answer drops its time axis) or a list of them.
using TimeSelection = std::variant<TimeValue, std::vector<TimeValue>>;

class ZORVDataset {
 public:
  // Judges the file a pooled dataset opened by path is about to read: its
  // Meta and the identity of the file behind its descriptor. It runs once
  // the container's metadata and manifest are read, before the pool
  // records the file (ChunkReaderPool::bind_source) and before any chunk
  // is read; what it throws ends the construction and leaves the pool as
  // it was.
  using FileCheck = std::function<void(const format::Meta& meta, const core::FileIdentity& file)>;

  // Opens the container and checks its manifest against the cube
  // (reader::validate_manifest). The mode is checked as ZORVReader checks
  // it; `decoder_pool` serves the chunk readers in "native_wgpu".
  // `factory` builds the chunk readers; by default a ZORVReader of the
  // dataset's mode and pool loaded over the chunk's window. With
  // `reader_pool` the readers live in that shared cache (and
  // `max_cached_readers` bounds nothing), the file is opened as
  // core::open_regular_or_raise opens it (see the class comment) and
  // `check_file` judges it. ValueError "max_cached_readers must be >= 1";
  // FileNotFoundError for a missing file; errors of opening and of
  // `check_file` pass through.
  explicit ZORVDataset(const std::filesystem::path& path, std::string mode = "native_wgpu",
                       std::int64_t max_cached_readers = 9,
                       std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool = nullptr,
                       reader::ChunkReaderFactory factory = {},
                       std::shared_ptr<ChunkReaderPool> reader_pool = nullptr,
                       const FileCheck& check_file = {});
  // The dataset of a container already open (Container::open over a
  // descriptor, say); its path is the container's. Errors as above, the
  // mode checked after the container was opened. With `reader_pool` its
  // file is not known: its readers are pooled under the path alone.
  explicit ZORVDataset(reader::Container container, std::string mode = "native_wgpu",
                       std::int64_t max_cached_readers = 9,
                       std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool = nullptr,
                       reader::ChunkReaderFactory factory = {},
                       std::shared_ptr<ChunkReaderPool> reader_pool = nullptr);
  ZORVDataset(const ZORVDataset&) = delete;
  ZORVDataset& operator=(const ZORVDataset&) = delete;
  ~ZORVDataset();

  const std::string& mode() const noexcept { return mode_; }
  std::int64_t max_cached_readers() const noexcept { return max_cached_readers_; }
  // RuntimeError "dataset is closed" after close().
  const format::Meta& meta() const;
  const reader::Manifest& manifest() const;
  const reader::Container& container() const;

  std::int64_t n_bands() const;
  std::int64_t height() const;
  std::int64_t width() const;
  std::int64_t n_timestamps() const;  // Meta.n_frames

  // The window `entry`'s chunk was trained on (reader::chunk_window).
  reader::ChunkBounds chunk_window(const reader::ChunkEntry& entry) const;

  // The entry's chunk reader, loaded on first use and cached by chunk id.
  // When the cache is full the least recently used reader leaves it first;
  // it is reset only when nobody else holds it. Errors of loading pass
  // through and cache nothing. A pooled dataset's reader comes from the
  // pool and is shared: use it through chunk_reader_lease instead when
  // other threads read the same container.
  std::shared_ptr<reader::ChunkReader> chunk_reader(const reader::ChunkEntry& entry);
  // The pooled reader of `entry` with its mutex; a lease without a mutex
  // for a dataset without pool.
  ChunkReaderPool::Lease chunk_reader_lease(const reader::ChunkEntry& entry);
  // Removes the reader of `id` from the cache and returns it (null when
  // none is cached, and always for a pooled dataset); the caller resets it
  // when it wants the model freed.
  std::shared_ptr<reader::ChunkReader> release_chunk_reader(const reader::ChunkId& id);
  // Ids of the cached readers, in id order (none for a pooled dataset).
  std::vector<reader::ChunkId> cached_chunk_ids() const;

  // {"entries": cached readers, "estimated_resident_bytes": what they hold
  // decoded (each reader's resident_bytes: host weights, mask, residual
  // track), "decoder_pool": the decoder pool's cache_info(), null without a
  // pool}. A pooled dataset caches no reader of its own: 0 and 0.
  core::Json chunk_reader_cache_info() const;
  // Sets the reader cache's capacity and releases the least recently used
  // readers beyond it at once (resetting only those nobody else holds, as
  // eviction does); returns how many left the cache. ValueError
  // "max_cached_readers must be >= 1".
  std::int64_t set_max_cached_readers(std::int64_t n);

  const std::shared_ptr<ChunkReaderPool>& reader_pool() const noexcept { return reader_pool_; }
  // The pool's key of this dataset's file (source_key of its path).
  const std::string& source() const noexcept { return source_; }
  // The file this dataset reads, when it was opened by path into a pool.
  const std::optional<core::FileIdentity>& file() const noexcept { return file_; }

  // Values of the global pixels rows x cols at one frame: float32 (R, C, B),
  // NaN where no chunk supplies a value, (0, 0, B) when either list is
  // empty. Chunks are routed by their core's time bounds when `t_idx` is
  // given (and then get their mask and residuals at the window-local
  // frame); without it every chunk decodes at its time for `t_norm` and no
  // mask or residual is applied. Each chunk decodes the requested pixels of
  // its window; where windows overlap the values are feather-blended (a
  // non-finite value weighs nothing), else the later chunk wins. Mask and
  // residual failures leave a chunk unmasked or uncorrected and are
  // reported (see warnings()); every other error passes through with no
  // partial result.
  core::HostArray render_window(std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
                                std::span<const std::int64_t> row_idx,
                                std::span<const std::int64_t> col_idx,
                                const RenderOptions& options = {});

  // The window of one frame, (height, width, C) float32 in physical units,
  // residuals added and no mask applied (callers mask through the composite
  // masks); NaN outside the image and where no chunk supplies a value. With
  // `bands`, only those bands in that order (IndexError for a band outside
  // the container's). ValueError for a negative width or height.
  core::HostArray extract(const Window& window, std::optional<std::int64_t> t_idx,
                          std::optional<double> t_norm = std::nullopt,
                          std::span<const std::int64_t> bands = {});
  // Frame `time` as (H, W, C) float32: extract over the whole image.
  // IndexError for a frame outside [0, n_timestamps).
  core::HostArray read(std::int64_t time);
  // Pixel (row, col) over all frames, (T, C) float32, residuals added and
  // no mask applied; each covering chunk decodes its frames in one call.
  // IndexError for a pixel outside the image.
  core::HostArray series(std::int64_t row, std::int64_t col);

  // Values at world points: `points` is (k, 2) float64 (x, y in the CRS),
  // each mapped through the inverse transform to the pixel it falls in
  // (floored, clamped into the raster). Every value is the full-resolution
  // value `read` gives (residuals added, halos feathered) and NaN where the
  // nodata mask of the chunk owning that pixel and frame is set. `time`:
  // absent for every frame; frame indices without `interpolate`; with it
  // instants (texts, date-times) or fractional frame positions (numbers),
  // each decoded at its normalised time in the segment that holds it, its
  // residuals blended linearly between the two frames around it (nodata in
  // either gives NaN). `bands`: positions (all when empty). Result float32
  // (k, T, C), or (k, C) for one time given alone. ValueError "points must
  // have shape (N, 2)" (float64) and for non-finite coordinates;
  // CoordinateError "dataset has no transform; world coordinates
  // unavailable"; IndexError for a frame or band outside the cube;
  // ValueError "interpolated time 'X' lies outside the time axis".
  core::HostArray query(const core::HostArray& points, const std::optional<TimeSelection>& time,
                        std::span<const std::int64_t> bands, bool interpolate);
  // Loads into the reader cache (or pool) the chunk readers the same query
  // would decode, halo neighbours included, without decoding a value;
  // returns how many distinct chunks were touched. `bbox` is (west, south,
  // east, north) in the CRS.
  std::int64_t prefetch(const core::HostArray& points, const std::optional<TimeSelection>& time,
                        bool interpolate);
  std::int64_t prefetch(const std::array<double, 4>& bbox, const std::optional<TimeSelection>& time,
                        bool interpolate);

  // What the renders of this dataset could not apply, in the order raised:
  // one message for each chunk and section ("nodata mask", "residual
  // section") whose reading failed, naming the container, the chunk and the
  // error. Each is also printed as one "Warning: " line on standard output
  // when it is first raised; a caller that must not pass such a read as
  // complete (a check of the decoded values) looks here.
  const std::vector<std::string>& warnings() const noexcept { return warnings_; }

  // Resets every cached reader (a pooled dataset's readers stay in the
  // pool untouched) and closes the container; idempotent.
  void close();
  bool closed() const noexcept { return !container_.has_value(); }

 private:
  struct CachedReader {
    std::shared_ptr<reader::ChunkReader> reader;
    std::uint64_t last_use = 0;
  };

  struct TimeSample;
  struct PointPixels;

  struct Opened;
  static Opened open_checked(const std::filesystem::path& path, const std::string& mode,
                             std::int64_t max_cached_readers, bool pooled);
  ZORVDataset(Opened opened, std::string mode, std::int64_t max_cached_readers,
              std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool,
              reader::ChunkReaderFactory factory,
              // A reference: the path constructor reads it while opening.
              std::shared_ptr<ChunkReaderPool>&& reader_pool, const FileCheck& check_file);

  const reader::Container& open_container() const;
  // Validates the manifest against the cube, keeps `container` and builds
  // the default factory.
  void adopt(reader::Container container);
  std::vector<TimeSample> time_samples(const std::optional<TimeSelection>& time,
                                       bool interpolate) const;
  PointPixels pixels_of(const core::HostArray& points) const;
  // Loads the readers of the chunks whose window meets rows x cols (the
  // inclusive pixel ranges [r0, r1] x [c0, c1], or the pixels of `pixels`)
  // at one of `samples`' frames; returns their count.
  std::int64_t touch_chunks(const std::optional<PointPixels>& pixels, std::int64_t r0,
                            std::int64_t r1, std::int64_t c0, std::int64_t c1,
                            const std::vector<TimeSample>& samples);
  void evict_least_recent();
  // Records and prints the warning for `section` of `entry`'s chunk, once
  // per chunk and section.
  void warn_unreadable(const reader::ChunkEntry& entry, const std::string& section,
                       const std::string& effect, const std::exception& error);

  std::string mode_;
  std::int64_t max_cached_readers_ = 9;
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool_;
  reader::ChunkReaderFactory factory_;
  std::shared_ptr<ChunkReaderPool> reader_pool_;
  std::string source_;
  // The file read, when opened by path into a pool.
  std::optional<core::FileIdentity> file_;
  std::optional<reader::Container> container_;
  std::map<reader::ChunkId, CachedReader> readers_;
  std::uint64_t use_clock_ = 0;
  std::set<std::pair<reader::ChunkId, std::string>> warned_sections_;
  std::vector<std::string> warnings_;
};

// The dataset of the container at `path` in the default mode ("native_wgpu",
// which runs on the CPU without a GPU), without a decoder pool.
std::unique_ptr<ZORVDataset> open(const std::filesystem::path& path);

// The time value at which chunk reader `cr` decodes global frame `t_idx`
// (its window-local frame t_idx - tb.start, `tb` being the window's frame
// range), or else the container-normalised time `t_norm` mapped from the
// container's global date range onto the chunk's; 0 without either. Dates
// without an offset are read as UTC. Errors of parsing dates pass through.
double chunk_time_value(const format::Meta& meta, const reader::ChunkReader& cr,
                        std::optional<std::int64_t> t_idx, std::optional<double> t_norm,
                        const reader::AxisRange& tb);

// (n_y, n_x, B) physical values of a chunk's window-local grid rows x cols
// at time `t_val`, by the chunk's backend: the native decoder, or the
// tensor path for "tcnn" (decode_tensor_grid). The block size is the model
// configuration's "block_size", (1, 1) when absent or null.
core::HostArray decode_chunk_grid(reader::ChunkReader& cr, std::span<const std::int64_t> local_rows,
                                  std::span<const std::int64_t> local_cols, double t_val);

// The tensor path: (n_y, n_x, B) physical values of a "tcnn" chunk's grid
// rows x cols at time `t_val` for block size (bh, bw). It lives in the
// tensor library, which this library does not link; that library installs
// it (viewer::register_tensor_path) and every "tcnn" decode goes through
// this one slot.
using TensorGridDecoder = core::HostArray (*)(reader::ChunkReader& cr,
                                              std::span<const std::int64_t> local_rows,
                                              std::span<const std::int64_t> local_cols,
                                              double t_val, std::int64_t bh, std::int64_t bw);

// Installs the tensor path (null removes it); returns the one it replaces.
// Safe to call from any thread.
TensorGridDecoder set_tensor_grid_decoder(TensorGridDecoder decoder) noexcept;

// A "tcnn" chunk's grid through the installed tensor path. Without one
// (builds without the tensor library): MissingLibraryError "decoding tcnn
// chunks needs the tensor library, which this build does not include",
// before anything of the chunk is read.
core::HostArray decode_tensor_grid(reader::ChunkReader& cr, std::span<const std::int64_t> local_rows,
                                   std::span<const std::int64_t> local_cols, double t_val,
                                   std::int64_t bh, std::int64_t bw);

// Blending weights of the positions (global indices) of a chunk whose core
// [core_start, core_end) was widened to [ext_start, ext_end): 1 inside the
// core; in the halo a linear ramp that falls towards the window's edge,
// (p - ext_start + 1) / (core_start - ext_start + 1) before the core and
// (ext_end - p) / (ext_end - core_end + 1) after it, so two neighbours'
// ramps over a shared halo stay positive and symmetric; 0 outside the
// window.
std::vector<float> feather_1d(std::span<const std::int64_t> positions, std::int64_t core_start,
                              std::int64_t core_end, std::int64_t ext_start,
                              std::int64_t ext_end);

}  // namespace zorvkit::dataset
