// The per-axis, per-slab, per-chunk and per-container operations of a tiled
// encoding run: axis tiling, slab reading and prefetch, per-chunk parameters
// and training, band and sensor records, and the metrics sidecar. Free
// functions; each states its own thread contract.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::encoder {
class DataSource;
}

namespace zorvkit::tiled {

// Cuts [0, length) into consecutive half-open tiles of `tile_size`. A final
// remainder below `merge_threshold` x `tile_size` (product in double, strict
// comparison) is folded into the tile before it; otherwise it is a tile of
// its own. `length` <= 0 gives no tile; `tile_size` <= 0 or >= `length` one
// tile. Pure; re-entrant.
std::vector<std::pair<std::int64_t, std::int64_t>> _split_axis(std::int64_t length,
                                                               std::int64_t tile_size,
                                                               double merge_threshold = 0.1);

// A valid sample a slab cannot hold as read: stored at the sample type's
// largest finite magnitude (an infinity replaced, or a value beyond the
// type's range) or left infinite. The first one of a band, in source
// coordinates, with how many the band has in the slab.
struct SampleEscape {
  std::int64_t band = 0;
  std::int64_t t = 0, row = 0, col = 0;
  float raw = 0.0f;      // as the source delivered it, before data_scale
  float stored = 0.0f;   // as the slab holds it
  std::optional<std::filesystem::path> file;  // the frame's file, when it has one
  std::int64_t count = 0;
};

// "a sample of inf (stored as 3.4028235e+38) in /in/a.tif (frame 2, row 5,
// column 7)": what `escape` names as a likely cause.
std::string escape_text(const SampleEscape& escape);

// A chunk's slab: `vol` (T, h, w, C) in physical units, f16 or f32, and
// `mask` (T, h, w) of booleans, true = nodata; `escapes`: at most one entry
// a band, in band order; `extremes`: each band's valid sample of the
// largest magnitude (count 1), for bands with a valid sample.
struct ChunkSlab {
  core::HostArray vol;
  core::HostArray mask;
  std::vector<SampleEscape> escapes;
  std::vector<SampleEscape> extremes;
};

// Reads frames [t0, t1), rows [r0, r1), columns [c0, c1) of `src` frame by
// frame into a new slab. Per frame: a pixel whose raw bands all equal the
// source's nodata (compared in float32; NaN matches nothing) is masked and
// keeps its values; values are multiplied by `data_scale` (one factor or
// one per band); values outside the inclusive `valid_range` become NaN; the
// frame is stored in `dtype`. With `widen_unheld`, a half slab becomes a
// single-precision one (its frames read so far widened exactly) at the
// first frame with a valid finite value that half precision does not hold
// to its own relative precision (nonzero and below 2^-14, or beyond 65504
// in magnitude): a band of values near 1e-10 or 1e6 would otherwise train
// on zeros or on 65504. Then NaN decides: with the source's
// `keep_channel_nan` a pixel all NaN is masked and NaN stays; otherwise a
// pixel with any NaN is masked, NaN becomes 0 and +-infinity the type's
// largest finite value of that sign. A non-empty `progress_label` draws a
// bar "Reading <name> <label>" over the frames on the calling thread.
//
// Everything is checked before the first read: ValueError for a window
// outside the source ("window [0:5, 0:40, 0:60] outside source of 4 x 40 x
// 48"), a `valid_range` of other than two numbers, a `data_scale` of
// neither 1 nor C entries ("data_scale has 3 values for 4 bands"), a
// `dtype` other than f16/f32; OverflowError for a slab beyond the address
// space. A window of another shape than asked is a ValueError. Errors of
// the source's reads propagate unchanged. A stop request is honoured before
// each frame (RuntimeError "slab read stopped"). Never closes the source.
ChunkSlab _read_chunk_volume(encoder::DataSource& src, std::int64_t t0, std::int64_t t1,
                             std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                             const std::optional<std::vector<double>>& data_scale,
                             const std::optional<std::vector<double>>& valid_range,
                             const std::optional<std::string>& progress_label = std::nullopt,
                             core::DType dtype = core::DType::f16, std::stop_token stop = {},
                             bool widen_unheld = false);

// One chunk read job: the chunk id (opaque to the stream, handed back with
// its slab) and the slab extent t0, t1, r0, r1, c0, c1, halo included.
struct SlabJob {
  std::vector<std::int64_t> id;
  std::array<std::int64_t, 6> extent{};
};

struct SlabItem {
  std::vector<std::int64_t> id;
  core::HostArray vol;
  core::HostArray mask;
  std::vector<SampleEscape> escapes;
  std::vector<SampleEscape> extremes;
};

// "chunk [3, 0, 12]": the progress label of a chunk's slab read.
std::string chunk_label(const std::vector<std::int64_t>& id);

// A strictly ordered stream of the slabs of `jobs`. Enabled, one worker
// thread (started at the first `next`) reads the slab of job k + 1 while the
// caller holds item k, never more than one ahead; disabled, each slab is
// read on the caller's thread during its `next`. A half slab whose values
// half precision does not hold is read at single precision
// (`_read_chunk_volume`'s `widen_unheld`). Once started the stream
// owns the source's end of life: on the end, on a read error and on
// `close` it stops and joins its worker, then closes the source exactly
// once. A close before the first `next` starts nothing and leaves the
// source open. A read error reaches the caller at the `next` of that item,
// after the source was closed. A close while a read runs asks it to stop
// at its next frame, waits for it and discards its slab.
//
// Thread contract: `next` and `close` from one thread at a time; the source
// must not be read by anyone else while the stream runs. The source must
// outlive the stream.
class SlabStream {
 public:
  SlabStream(std::vector<SlabJob> jobs, encoder::DataSource& src,
             std::optional<std::vector<double>> data_scale,
             std::optional<std::vector<double>> valid_range, bool enabled, core::DType dtype);
  SlabStream(SlabStream&&) noexcept;
  SlabStream& operator=(SlabStream&&) = delete;
  ~SlabStream();

  // The next item in job order, or nothing after the last one (and after a
  // close). Throws the error of the item's read.
  std::optional<SlabItem> next();
  void close() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

SlabStream _prefetch_chunk_volumes(std::vector<SlabJob> jobs, encoder::DataSource& src,
                                   std::optional<std::vector<double>> data_scale,
                                   std::optional<std::vector<double>> valid_range,
                                   bool enabled = true, core::DType dtype = core::DType::f16);

// ---- Per-chunk parameters (encoder_params.cpp) -----------------------------

// The fourteen model keys. An override holding every one of them (presence
// decides, null values included) is a complete model setting for a chunk and
// the planner is not consulted.
inline constexpr std::array<std::string_view, 14> _MODEL_KEYS{
    "xy_hash_size",      "xy_base_resolution",   "xy_n_levels",
    "xy_per_level_scale", "xy_features_per_level", "t_hash_size",
    "t_base_resolution", "t_n_levels",           "t_per_level_scale",
    "t_features_per_level", "spatial_scale",     "decoder_hidden",
    "n_hidden_layers",   "disable_temporal"};

// The ten keys of the latent temporal mode, copied from the override only
// when its "temporal_mode" is "latent".
inline constexpr std::array<std::string_view, 10> _LATENT_MODEL_KEYS{
    "code_hash_size",       "code_base_resolution",    "code_n_levels",
    "code_per_level_scale", "code_features_per_level", "t1d_hash_size",
    "t1d_base_resolution",  "t1d_n_levels",            "t1d_per_level_scale",
    "t1d_features_per_level"};

// The sixteen training options and their defaults, in order (an ordered
// JSON object): lr_hash 0.005, train_loss_type "MSE", batch_size 524288,
// use_log false, force_zero_training false, train_dtype "auto", train_mode
// "native_wgpu", early_stop true, early_stop_patience 8,
// early_stop_min_delta_rel 0.005, early_stop_warmup_epochs 20,
// early_stop_ema_alpha 0.3, importance_sampling false, imp_warmup_frac 0.4,
// imp_alpha 0.5, imp_refresh_epochs 3. Immutable after static
// initialisation.
extern const core::Json _TRAIN_OPT_DEFAULTS;

// A new object with exactly the keys of _TRAIN_OPT_DEFAULTS in its order,
// each `have`'s value when `have` holds the key (whatever the value, null
// included), else the default. Other keys of `have` are dropped. A `have`
// that is null counts as empty; TypeError for another non-object. Pure.
core::Json _resolve_train_opts(const core::Json& have);

// What one chunk trains with. Values stay as found (JSON) until the model
// build and `fit` convert them.
struct ChunkModelParams {
  core::Json model_params;  // _MODEL_KEYS in order, then the extra settings
  core::Json epochs;
  core::Json lr;
  core::Json train_opts;    // _resolve_train_opts of the override
};

// The model settings, epochs, learning rate and training options of a chunk
// of `Tseg` frames, `h` x `w` pixels and `n_bands` bands. An override with
// all of _MODEL_KEYS is used as it stands (epochs default 30, lr 0.01);
// otherwise `encoder::estimate_params` plans a synthetic one-chunk probe
// (`gpu_mem_gb`, `block_size` as its block-size override) and override keys
// among _MODEL_KEYS replace the plan's (epochs and lr: override, else plan,
// else 30 / 0.01). Always added: "enable_deformation" (truth value, default
// false), "ref_t_for_deformation" (float, numeric text parsed, default
// -1.0), and in latent mode "temporal_mode" "latent" with the latent keys
// the override holds. `model_params` never holds "block_size"; every result
// is new. A null or empty override counts as {}.
// Errors: the float conversion's (ValueError for "abc"), the planner's,
// KeyError for a plan without one of _MODEL_KEYS (core::record::require_key).
// Pure; re-entrant.
ChunkModelParams _resolve_chunk_model_params(
    std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t n_bands,
    const core::Json& params_override, std::optional<double> gpu_mem_gb,
    std::optional<std::pair<std::int64_t, std::int64_t>> block_size);

// ---- Per-chunk training (encoder_chunks.cpp) ------------------------------

// The arguments of one chunk's training, in their documented order; the
// last six have defaults.
struct TrainChunkArgs {
  core::HostArray vol;                  // (Tseg, h, w, C), f16 or f32, physical units
  core::HostArray mask;                 // (Tseg, h, w) booleans, true = nodata
  std::vector<core::DateTime> dates_seg;  // one per frame
  core::DateTime seg_start{1970, 1, 1};   // the compressor's global start
  core::DateTime seg_end{1970, 1, 1};     // the compressor's global end
  core::Json model_params = core::Json::object();  // build_zorv_model keywords
  core::Json epochs = 30;
  core::Json lr = 0.01;
  int quantization_bit = 16;
  std::string mask_mode = "static";
  bool save_residuals = false;
  core::Json residual_threshold = 0.005;  // one value or one per band
  std::string residual_dtype = "int16";
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
  std::optional<std::array<double, 6>> transform_list;  // a..f of the halo window
  std::optional<std::string> crs;
  std::vector<std::string> band_names;
  std::filesystem::path blob_path;
  core::Json cords_norm_mode = 3;
  std::optional<core::Json> train_opts = std::nullopt;
  std::optional<std::vector<double>> band_scales = std::nullopt;
  std::optional<std::string> src_dtype = std::nullopt;
  std::optional<std::vector<std::int64_t>> sensor_ids = std::nullopt;
  std::optional<std::vector<format::SensorInfo>> sensors = std::nullopt;
  // The run's record that the line of a GPU trainer's CPU fallback was
  // printed (not owned; none: every chunk prints it). While false the
  // chunk prints the line and sets it; once true the chunk stays silent.
  bool* fallback_line_printed = nullptr;
  // Where a pixel of the slab lies in the source (see
  // encoder::Compressor::set_pixel_locator); none: the slab's own frame, row
  // and column.
  encoder::PixelLocator locate_pixel = {};
};

// The sixteen-key meta_info handed to a chunk's compressor, in order:
// n_bands, shape, height, width, trans_matrix, transform, crs, timestamps
// ("%Y-%m-%d %H:%M:%S"), sensor_id, t_norms ((d - seg_start) seconds over
// max(seg_end - seg_start seconds, 1.0), unclamped), bounds (null),
// band_names, sensors (to_dict of each), data_scale (1.0), band_scales,
// src_dtype. Shape from `args.vol` (ValueError unless four axes). Pure.
core::Json _chunk_meta_info(const TrainChunkArgs& args);

// Trains one compressor on the slab and writes its chunk blob to
// `args.blob_path` (complete or absent); returns the blob's size in bytes as
// the file system reports it. Options are _TRAIN_OPT_DEFAULTS overlaid with
// `train_opts`. On the native backend an `lr_hash` option that differs from
// `lr` prints "Native mode: using one Adam learning rate (lr_hash ignored)."
// to `out` and `fit` gets `lr`. Errors of the compressor's construction
// ("tcnn_cuda": MissingLibraryError), preparation, model build ("block_size"
// in model_params: TypeError "build_zorv_model() got multiple values for
// keyword argument 'block_size'"), training and saving propagate unchanged;
// the compressor is released on return and on error. Takes the slab over:
// preparation normalises the buffer of `vol` in place (no second copy of
// the slab), so pass `vol.copy()` to keep the values. Otherwise reads only
// its arguments and writes only its blob: independent of any other chunk.
std::int64_t _train_chunk(TrainChunkArgs args, std::ostream& out = std::cout);

// ---- Band and sensor records (encoder_records.cpp) -------------------------

// One BandInfo per output band: the ten granule table records (scale
// TWINSAT_SCALE) when `src.name()` is exactly "twinsat", else `n_bands`
// records named by `band_names` (IndexError "band_names has 2 entries for 4
// bands" when shorter; later entries ignored). Reads only metadata; valid
// after the source was closed.
std::vector<format::BandInfo> _band_info_from_source(const encoder::DataSource& src,
                                                     const std::vector<std::string>& band_names,
                                                     std::int64_t n_bands);

// The source's sensor records in its order, or nullopt when it declares none
// or an empty list (never an empty list).
std::optional<std::vector<format::SensorInfo>> _sensors_from_source(
    const encoder::DataSource& src);

// ---- Metrics sidecar (encoder_metrics.cpp) ---------------------------------

// Folds the `key` records ("quality_metrics" or
// "quality_metrics_pre_residual") of the chunks' extras into one per-band
// summary {"source", "bands"}; nullopt when no chunk contributed. Unparseable
// blobs are skipped. A band's count is its own "n_valid", else the
// record's; the record's "n_valid" is required either way. KeyError for a
// record without "bands" or "n_valid", or a counted band without "mae" or
// "max"; ValueError "<member>: quality record has 5 bands, expected 4" for
// a record with more bands than the first. Band names beyond `band_names`
// are "B<index + 1>". Pure.
std::optional<core::Json> _aggregate_metrics_key(std::span<const reader::ChunkBlob> payload,
                                                 const std::vector<std::string>& band_names,
                                                 std::string_view key);

// {"metrics.json": the document's bytes} (indent 2, ASCII escapes, no
// trailing newline), or an empty map when no chunk carries delivered
// metrics. Pure.
reader::Sidecars _aggregate_metrics_sidecar(std::span<const reader::ChunkBlob> payload,
                                            const std::vector<std::string>& band_names);

}  // namespace zorvkit::tiled
