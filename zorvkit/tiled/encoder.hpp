// The tiled encoding pipeline: `encode_tiled` turns any input that
// `encoder::open_source` reads into one multi-chunk ".zorv" container. The
// cube is cut into time segments and spatial tiles; each chunk's slab (its
// core widened by the halo) is read on a worker thread while the previous
// chunk trains, each chunk trains one compressor on the calling thread, and
// every finished chunk blob is staged in "<output>.parts" so that a stopped
// run resumes from it. Assembly writes the container in one step
// (temporary file, then rename), so a failure never damages the previous
// container at the output path.
//
// Thread contract: `encode_tiled` runs on the caller's thread (the slab
// reader is its only other thread, always joined before it returns). Two
// runs must not share an output path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/zip_archive.hpp"

namespace zorvkit::tiled {

// The settings of one run, with their defaults. `core::Json` holds the
// settings that take several kinds of value (null = none).
struct EncodeTiledOptions {
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  // Spatial tile edge in pixels; <= 0: one tile over each spatial axis.
  std::int64_t xy_tile_size = 12288;
  // Spatial halo in pixels; ValueError "overlap must be >= 0" when negative.
  std::int64_t overlap = 0;
  // Temporal halo in frames (only with more than one time segment);
  // ValueError "t_overlap must be >= 0" when negative.
  std::int64_t t_overlap = 0;
  // Decoder pixel block (rows, columns).
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
  // Model and training settings that win over the per-chunk planner; its
  // "band_names" entry names the bands. A JSON object.
  std::optional<core::Json> params_override{};
  std::optional<double> gpu_mem_gb{};
  // Tile subset: entries that are lists of two integers (tile row, tile
  // column) select a tile; other entries never match. A JSON array; an
  // empty one selects nothing.
  std::optional<core::Json> only_tiles{};
  // Reuse chunk blobs staged by an earlier run.
  bool skip_existing = true;
  bool save_residuals = false;
  // One number, or one per band.
  core::Json residual_threshold = 0.005;
  std::string residual_dtype = "int16";
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  // Frames per time segment; <= 0: one segment.
  std::int64_t t_tile_size = -1;
  bool bands_as_time = false;
  std::optional<std::string> dataset_mode{};
  // Layout record of the compound and granule layouts (a JSON object).
  std::optional<core::Json> layout{};
  // Stored-to-physical multiplier: null (derived), a number, or one number
  // per band.
  core::Json data_scale{};
  // Null, or [low, high] in physical units; values outside become nodata.
  core::Json valid_range{};
  std::optional<core::DateTime> global_start_date{};
  std::optional<core::DateTime> global_end_date{};
  // When set (zero included), replaces `xy_tile_size`.
  std::optional<std::int64_t> tile_size{};
  std::int64_t cords_norm_mode = 3;
  // Bake the "overview.tif" preview into a container of several chunks.
  bool bake_preview = true;
  std::int64_t preview_max_dim = 2048;
  // Read the next chunk's slab on a worker thread while a chunk trains.
  bool prefetch_chunks = true;

  // Builds the options from keyword arguments (a JSON object), applying
  // the entry's type rules: integer settings take any number (truncated by
  // core::to_int); boolean settings take the truth of any value; the
  // others must be of their kind, else TypeError naming the setting
  // ("xy_tile_size must be int, not NoneType"). `block_size` is a list of
  // two integers; the dates are ISO-8601 text. `input_path` and
  // `output_path` are required (TypeError "encode_tiled() missing 1
  // required positional argument: 'input_path'"); an unknown name is a
  // TypeError "encode_tiled() got an unexpected keyword argument 'x'".
  static EncodeTiledOptions from_kwargs(const core::Json& kwargs);
};

// The arguments of one chunk's training (tiled/encoder_internal.hpp).
struct TrainChunkArgs;

// Test seams, empty by default (the real operation runs).
struct EncodeTiledHooks {
  // Stands in for the chunk training: gets the chunk's arguments (it may
  // take the slab over), writes the blob at `args.blob_path` (complete or
  // absent) and returns its size in bytes.
  std::function<std::int64_t(TrainChunkArgs& args)> train_chunk;
  // Called with a chunk's id after its record was appended (reused or
  // trained). What it throws ends the run like any failure.
  std::function<void(const reader::ChunkId&)> after_chunk;
  // Replaces the preview bake: (container path, max_dim).
  std::function<void(const std::filesystem::path&, std::int64_t)> bake;
  // Handed to the container writer.
  reader::ArchiveHooks archive;
};

// Runs the whole pipeline and returns the written container's path (the
// output path made absolute, symbolic links resolved). Progress lines go to
// `out`. Errors: TypeError / ValueError for bad settings ("overlap must be
// >= 0", "t_overlap must be >= 0", "input has no frames: <path>", list
// lengths that do not fit the bands); OSError "<path> is a directory" for
// an output naming a directory; the errors of opening and reading the
// input, of training and of writing, unchanged. After a failure the staged
// blobs stay for the next run and the previous container is untouched;
// `core::Interrupted` passes through.
std::filesystem::path encode_tiled(const EncodeTiledOptions& options, std::ostream& out = std::cout,
                                   const EncodeTiledHooks& hooks = {});

}  // namespace zorvkit::tiled
