// The state of one `encode_tiled` run and its five stages, each a free
// function over the run: set-up, scales and chunk grid, chunk jobs, the
// training loop, assembly. One run is used by one thread (the caller's);
// the slab stream's worker touches only the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/affine.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled::detail {

using Bounds = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What the later stages read of the source, copied at set-up: once the
// slab stream runs, only its worker touches the source object.
struct SourceInfo {
  std::string name;
  std::string dtype;
  std::optional<std::string> crs;
  std::optional<std::vector<std::int64_t>> sensor_ids;
  std::optional<std::vector<format::SensorInfo>> sensors;
  std::optional<double> nodata;  // stored units, as the source declares it
};

// How a selected chunk is settled before any slab is read.
enum class ChunkAction { reuse, train };

// One selected chunk, in job order (time segment, tile row, tile column).
struct ChunkJob {
  reader::ChunkId id{};
  reader::ChunkBounds core{};
  // Halo window: frames, rows, columns, half-open.
  std::int64_t tsh = 0, teh = 0, rs_h = 0, re_h = 0, cs_h = 0, ce_h = 0;
  std::string file;  // member name inside the container
  std::filesystem::path blob_path;
  ChunkAction action = ChunkAction::train;
  std::int64_t staged_size = 0;  // size of a reused blob
  // Why a staged blob is not reused (printed at the chunk's turn), if any.
  std::optional<std::string> retrain_note;
};

// One reused or trained chunk, as assembly needs it.
struct ChunkRecord {
  reader::ChunkId id{};
  reader::ChunkBounds bounds{};
  std::string file;
  std::int64_t size_bytes = 0;
  std::filesystem::path blob_path;
};

// The advisory lock of a staging directory: held from before the first
// staged blob is looked at until the run ends, so that two runs on one
// output never train into the same directory. The lock file names the
// holder's process; the kernel releases the lock when the process dies.
class StagingLock {
 public:
  // Takes the lock of `parts_dir` without waiting. RuntimeError "another
  // run is writing '<parts_dir>' (pid N)" when another process holds it;
  // OSError when the lock file cannot be created.
  explicit StagingLock(const std::filesystem::path& parts_dir);
  ~StagingLock();
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;

 private:
  int fd_ = -1;
};

// Names of the run's own files inside the staging directory; neither parses
// as a chunk blob name.
inline constexpr std::string_view kLockName = "run.lock";
inline constexpr std::string_view kFingerprintName = "run.fingerprint";

struct TiledRun {
  TiledRun(const EncodeTiledOptions& options, std::ostream& out, const EncodeTiledHooks& hooks)
      : opt(options), out(out), hooks(hooks) {}

  const EncodeTiledOptions& opt;
  std::ostream& out;
  const EncodeTiledHooks& hooks;

  // Set-up.
  std::filesystem::path in_path;
  std::filesystem::path out_path;
  std::int64_t xy_tile_size = 0;
  std::unique_ptr<encoder::DataSource> src;
  SourceInfo info;
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::optional<format::Affine> affine;
  std::optional<std::set<std::pair<std::int64_t, std::int64_t>>> only_set;
  std::vector<core::DateTime> dates;
  core::DateTime g_start{1970, 1, 1};
  core::DateTime g_end{1970, 1, 2};

  // Scales and grid. `data_scale`: one factor, or one per band.
  std::vector<double> data_scale;
  std::vector<std::string> band_names;
  std::vector<double> band_scales;
  std::string src_dtype_str;
  Bounds row_bounds, col_bounds, t_bounds;

  // Jobs, loop and assembly.
  std::filesystem::path parts_dir;
  bool created_parts_dir = false;
  std::unique_ptr<StagingLock> lock;
  std::vector<ChunkJob> jobs;
  std::vector<ChunkRecord> records;
  std::int64_t nodata_chunks = 0;  // selected chunks skipped as all nodata
  bool fallback_line_printed = false;  // see TrainChunkArgs
  std::chrono::steady_clock::time_point t0_all{};
  core::DType read_dtype = core::DType::f16;
  // The first sample of each band the slabs could not hold, with the run's
  // count (see SampleEscape).
  std::vector<SampleEscape> escapes;

  std::int64_t n_t() const { return static_cast<std::int64_t>(t_bounds.size()); }
};

// Stage 1: paths, checks, the source, extent, transform, tile subset, dates.
void set_up(TiledRun& run);
// Stage 2: read multiplier, band names and scales, tile bounds, summary.
void resolve_scales_and_grid(TiledRun& run);
// Stage 3: staging directory, job list with the reuse decisions, slab type.
void plan_chunk_jobs(TiledRun& run);
// Stage 4: the slab stream and the training loop over the jobs.
void train_chunks(TiledRun& run);
// Stage 5: the container, quality lines, staging removal and preview.
void assemble(TiledRun& run);
// Without residuals: one "[encode_tiled]   warning <band>: ..." line for
// each band whose slabs held a sample they could not hold as read.
std::string escape_warnings(const TiledRun& run);

// Creates `dir` with its missing parents (an existing directory is fine);
// OSError "cannot create directory '<dir>': <reason>" otherwise.
void make_dirs(const std::filesystem::path& dir);
// The staging directory of an output: its file name plus ".parts".
std::filesystem::path staging_dir(const std::filesystem::path& out_path);
// Removes the chunk blobs, the run's lock and fingerprint, and the
// temporary files their writers leave when killed (core::atomic_temp_target)
// from `parts_dir` (following no link), then the directory if it is empty.
// Never fails: anything else stays.
void remove_staging(const std::filesystem::path& parts_dir) noexcept;
// Removes the chunk blobs and the blob writers' temporary files from
// `parts_dir` (following no link) and returns how many blobs went; the
// run's own files and anything else stay. OSError "cannot remove '<path>':
// <reason>" (or "cannot list ...") when one cannot be removed: a blob must
// never outlive the fingerprint of its run.
std::int64_t remove_staged_blobs(const std::filesystem::path& parts_dir);
// The run fingerprint: the JSON text of the resolved training and output
// settings, the environment settings that shape a chunk's training (batch,
// steps, sampling, precision), the chunk grid and the input (names, sizes
// and modification times of its files; of a Zarr store its metadata
// files). Staged blobs are reused only by a run of the same fingerprint.
std::string run_fingerprint(const TiledRun& run);
// What differs between a staged fingerprint and this run's, for the user:
// "NAME (was unset, now '1')" per environment setting, the name of each
// setting, "chunk grid", "input path", "input files". Empty when either
// text is not a fingerprint this version wrote.
std::vector<std::string> fingerprint_differences(std::string_view staged, std::string_view now);
// After a failed run: a staging directory the run created that holds no
// blob (only the run's own files, or nothing) is removed. Never fails.
void clean_up_failed_run(TiledRun& run) noexcept;
// Removes the container writer's temporary files of `out_path` left by a
// killed run, of either level (core::atomic_temp_target: "." + file name +
// ".XXXXXX.zorv" beside it, and that name + ".XXXXXX"). Call only under the
// lock.
void remove_stale_temporaries(const std::filesystem::path& out_path) noexcept;
// Why the blob `bytes` staged for `job` must not be reused, or nothing
// when it parses and its record matches the job (bands, block, time
// window, the model keys this run gives the chunk, and the mask's size and
// frames, read from its header and held against the job's window before
// any mask frame is inflated).
std::optional<std::string> staged_blob_problem(const TiledRun& run, const ChunkJob& job,
                                               std::string_view bytes);

// The "[encode_tiled]   quality <band>: RMSE=... PSNR=...dB n=... (<source>)"
// lines of a metrics.json document's delivered bands, each ending in "\n".
std::string quality_lines(const std::string& metrics_json);
// "[0, 1, 2]".
std::string id_text(const reader::ChunkId& id);
// Bytes as "3.4" (MiB, one decimal).
std::string mb_text(std::int64_t bytes);

}  // namespace zorvkit::tiled::detail
