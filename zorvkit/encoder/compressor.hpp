// ZORVCompressor: the native-backend compressor, one object per trained cube
// or tile. It loads a cube, prepares the training arrays, builds the model
// configuration and its trainer (`FitRuntime`), trains, and writes the
// result.
//
// This header is the map of every member. The implementation is split by
// theme, one .cpp each (with its test file beside it):
//   compressor.cpp            construction, model building, the training
//                             entry, batch/buffer/worker sizing, machine
//                             queries
//   compressor_load.cpp       folder and Zarr loading
//   compressor_prepare.cpp    training data preparation
//   compressor_sampling.cpp   host batches, importance sampling, loss weights
//   compressor_train.cpp      the native training loops (`_fit_native`)
//   compressor_stream_train.cpp  streaming training (`_fit_native_streaming`)
//   compressor_quality.cpp    quality metrics
//   compressor_residuals.cpp  the residual track
//   compressor_save.cpp       chunk blobs and containers
//
// The state the themes share is public, under the names the rest of the
// toolkit uses (the tiled pipeline assigns `volume`, `nodata_mask_vol` and
// `meta_info` directly). What construction fixes is read through
// accessors. Helpers private to the themes are private members; tests reach
// them through `CompressorTestPeer<Tag>` (see the end of the class).
//
// Printed lines go to the stream given at construction (std::cout by
// default), one line at a time.
//
// Thread contract: one thread at a time. Training loops start their own
// worker threads and join them before they return; arrays handed to those
// threads are shared-ownership host arrays, never borrowed pointers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/encoder/model_evaluator.hpp"
#include "zorvkit/encoder/sampling.hpp"
#include "zorvkit/encoder/streaming_source.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/utils/grid_sizing.hpp"

namespace zorvkit::encoder {

class ZORVDatasetLoader;  // encoder/loaders.hpp
namespace detail {
struct DecodeFaults;  // encoder/compressor_quality_internal.hpp
}  // namespace detail
struct CubeLoadState;     // encoder/cube_loads.hpp

// The settings of build_zorv_model. The thirteen grid and network sizes
// have no default: a designated initializer that leaves one out does not
// compile. Each keeps its kind (an integer stays an integer in the
// configuration). The optional switches keep the caller's JSON value and are
// converted as the configuration records them.
struct ModelOptions {
  utils::Number xy_hash_size;
  utils::Number xy_base_resolution;
  utils::Number xy_n_levels;
  utils::Number xy_per_level_scale;
  utils::Number xy_features_per_level;
  utils::Number t_hash_size;
  utils::Number t_base_resolution;
  utils::Number t_n_levels;
  utils::Number t_per_level_scale;
  utils::Number t_features_per_level;
  utils::Number spatial_scale;
  utils::Number decoder_hidden;
  utils::Number n_hidden_layers;
  core::Json enable_deformation = false;     // stored as its truth value
  core::Json ref_t_for_deformation = -1.0;   // stored as a float
  core::Json disable_temporal = false;       // stored as its truth value
  core::Json block_size = core::Json::array({1, 1});  // first two elements, as integers
  core::Json temporal_mode = "hash3d";       // stored unchanged
  // Latent temporal mode of the CUDA backend: accepted and ignored here.
  std::optional<core::Json> code_hash_size = std::nullopt;
  std::optional<core::Json> code_base_resolution = std::nullopt;
  std::optional<core::Json> code_n_levels = std::nullopt;
  std::optional<core::Json> code_per_level_scale = std::nullopt;
  std::optional<core::Json> code_features_per_level = std::nullopt;
  std::optional<core::Json> t1d_hash_size = std::nullopt;
  std::optional<core::Json> t1d_base_resolution = std::nullopt;
  std::optional<core::Json> t1d_n_levels = std::nullopt;
  std::optional<core::Json> t1d_per_level_scale = std::nullopt;
  std::optional<core::Json> t1d_features_per_level = std::nullopt;
};

// The fourteen settings that `fit` hands unchanged to the training loop,
// with their defaults. The loop checks them (positivity, ranges, loss type).
// Counts and the learning rate keep the kind they were given in: the loop
// uses the integer part of a count (0.9 is 0, so refused) and prints epochs
// and the learning rate as passed ("epochs=1.5").
struct FitSettings {
  utils::Number epochs = 100;
  utils::Number batch_size = 524288;
  utils::Number lr = 0.01;
  std::optional<utils::Number> lr_hash = std::nullopt;
  std::string loss_type = "mse";
  bool early_stop = true;
  std::int64_t early_stop_patience = 10;
  double early_stop_min_delta_rel = 1e-4;
  std::int64_t early_stop_warmup_epochs = 5;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  utils::Number imp_refresh_epochs = 5;
};

// The training arrays of an in-memory fit, as the training loops read
// them. The arrays share the compressor's buffers (copies of the handles),
// so a producer thread that holds them keeps them alive.
struct TrainArrays {
  core::HostArray values;           // cpu_values: one row per sample, one column per output
  core::HostArray valid_positions;  // flat indices of the valid samples, ascending (u32 or i64)
  core::HostArray spatial_coords;   // float32, one (x, y) row per cell
  core::HostArray time_values;      // float32, one time per frame
  std::int64_t spatial_size = 0;    // cells per frame
};

// The keyword arguments of resident-pool training, filled by the in-memory
// fit after its checks (epochs and batch size positive, imp_warmup_frac in
// [0, 1], imp_alpha >= 0, imp_refresh_epochs positive).
struct ResidentPoolArgs {
  std::int64_t epochs = 0;
  std::int64_t batch_size = 0;         // after device and workload sizing
  double lr = 0.0;                     // peak of the cosine schedule
  core::HostArray values;              // one target row per global sample index, training dtype
  core::HostArray valid_positions;     // u32 global sample indices of the valid samples, ascending
  core::HostArray spatial_coords;      // not read: the device derives coordinates from indices
  core::HostArray time_values;         // float32, one time per frame
  std::int64_t spatial_size = 0;       // cells per frame
  std::int64_t resident_capacity = 0;  // most samples of one pool
  bool early_stop = true;
  std::int64_t early_stop_patience = 10;
  double early_stop_min_delta_rel = 1e-4;
  std::int64_t early_stop_warmup_epochs = 5;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  std::int64_t imp_refresh_epochs = 5;
  std::int64_t pool_bytes_per_sample = 0;  // device bytes per pool entry, for the report
  std::optional<double> rrmse_scale;       // relative loss only
  bool rotate_pools = false;               // one shard resident at a time
};

namespace training {
struct StepBudget;
}

// load_dataset_folder's settings after the folder path.
struct FolderLoadOptions {
  std::string mode = "standard";  // "standard", "higlass" or "higlass_lai_fpar" (exact case)
  std::optional<std::string> tile_name = std::nullopt;
  std::int64_t expected_bands = 1;
  core::Json scale_factor = 0.1;  // a number; in the pair mode also [LAI scale, FPAR scale]
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
  bool p99_removal = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> year_range = std::nullopt;  // both years inclusive
};

// The Zarr loads' settings after the store path.
struct ZarrLoadOptions {
  std::optional<std::string> variable = std::nullopt;  // none: the store's only data variable
  std::optional<double> scale_factor = std::nullopt;  // none: the variable's own attribute, else 1.0
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
};

// What the batch sizing reads of a trainer; every field may be missing.
struct TrainerLimits {
  std::optional<std::string> device = std::nullopt;
  std::optional<std::int64_t> storage_limit_bytes = std::nullopt;
  std::optional<std::int64_t> training_scratch_bytes_per_query = std::nullopt;
  // The three figures of a live trainer.
  static TrainerLimits of(const FitRuntime& model);
};

// A sizing result: the batch and, only when it was reduced, why.
struct BatchSizing {
  std::int64_t batch_size = 0;
  std::optional<std::string> reason = std::nullopt;
  friend bool operator==(const BatchSizing&, const BatchSizing&) = default;
};

// The settings of save_zorv and save_chunk_blob.
struct SaveOptions {
  int quantization_bit = 16;          // 8, 16, anything else: float16 weights
  std::string mask_mode = "static";   // "no", "static", "dynamic" ("dynamic-xor" read as "dynamic")
  bool save_residuals = false;
  core::Json residual_threshold = 0.005;  // a number, or one per band
  std::string residual_dtype = "int16";
};

// Everything one save writes: the cube's record, the standard chunk record
// (no residuals) and, when residuals were asked for, the rectified one, the
// sections, and how many values the residual section stores.
struct PackagingResult {
  format::Meta meta;
  format::ChunkMeta chunk_meta_std;
  std::optional<format::ChunkMeta> chunk_meta_rect;
  std::string weights_bytes;
  std::string mask_bytes;
  std::string residual_bytes;
  std::int64_t residual_outliers = 0;
};

// What save_chunk_blob wrote: the cube's record, the chunk record framed
// into the blob, and the blob's size in bytes (the file's size).
struct ChunkBlobResult {
  format::Meta meta;
  format::ChunkMeta chunk_meta;
  std::int64_t n_bytes = 0;
};

class ZORVCompressor;

// What both compressors offer their callers (the tiled pipeline, the
// examples, the command line): the native class and the CUDA backend's
// class (fused_backend::ZORVCompressor) implement it. The operations keep
// the native class's contracts; the CUDA backend's own are in its header.
class Compressor {
 public:
  virtual ~Compressor() = default;

  virtual const std::string& train_mode() const = 0;
  virtual const std::string& train_backend() const = 0;

  // Returns (volume, nodata_mask_vol), the arrays just stored. A sample no
  // trainer takes as a value (not finite at the element type's precision)
  // is missing in both; a scale factor not positive and finite in that
  // type is a ValueError before any file is looked for (loaders.hpp).
  virtual std::pair<core::HostArray, core::HostArray> load_dataset_folder(
      const std::filesystem::path& folder_path, const FolderLoadOptions& options = {}) = 0;
  virtual void load_dataset_zarr(const std::filesystem::path& zarr_path,
                                 const ZarrLoadOptions& options = {}) = 0;
  virtual void load_dataset_zarr_streaming(const std::filesystem::path& zarr_path,
                                           const ZarrLoadOptions& options = {}) = 0;
  // The tiled pipeline's hand-over of one slab: the cube (T, H, W, C), its
  // nodata mask (T, H, W; true = nodata), the geotransform list (none when
  // the slab has no transform) and the metadata that replaces meta_info.
  virtual void take_cube(core::HostArray volume, core::HostArray nodata_mask_vol,
                         std::optional<core::Json> trans_matrix, core::Json meta_info) = 0;

  virtual void prepare_training_data_optimized(
      const core::Json& use_log = false, const core::Json& norm_mode = 3,
      const core::Json& force_zero_training = false,
      const core::Json& block_size = core::Json::array({1, 1})) = 0;
  virtual void build_zorv_model(const ModelOptions& options) = 0;
  virtual bool fit(const FitSettings& settings = {},
                   std::optional<bool> force_zero_training = std::nullopt) = 0;

  // Whether build_zorv_model prints the line saying that the requested GPU
  // trainer fell back to the CPU trainer (on unless switched off); a run of
  // many chunks prints it once. The CUDA backend has no such line.
  virtual void set_fallback_line(bool print) { static_cast<void>(print); }
  // Why the last build_zorv_model put the CPU trainer in place of the
  // requested GPU trainer; nothing when it did not.
  virtual std::optional<std::string> trainer_fallback() const { return std::nullopt; }

  virtual ResidualOutliers compute_residuals(const core::Json& threshold = 0.005,
                                             const core::Json& batch_size = 1048576,
                                             const core::Json& quantize = "int8") = 0;
  virtual core::Json compute_quality_metrics(std::int64_t n_frames = 24,
                                             std::int64_t batch_size = 1048576) = 0;
  virtual void save_zorv(const std::filesystem::path& filename, const SaveOptions& options = {}) = 0;
  virtual ChunkBlobResult save_chunk_blob(const std::filesystem::path& filename,
                                          const SaveOptions& options = {}) = 0;

  // Where the saving steps' refusals (a valid value that decodes as NaN or
  // an infinity) place a pixel of the cube: a run over a window of its
  // source sets it so that they name the source's frame, row, column and
  // file; unset, they name the cube's own frame, row and column.
  void set_pixel_locator(PixelLocator locate) { pixel_locator_ = std::move(locate); }
  const PixelLocator& pixel_locator() const { return pixel_locator_; }

 private:
  PixelLocator pixel_locator_;
};

// Builds a compressor after resolving the train mode (ValueError for a mode
// that is not accepted, before anything is printed). "tcnn"/"tcnn_cuda" in
// any letter case ask for the CUDA backend: the factory installed with
// set_cuda_backend_factory builds it (with the train mode "tcnn_cuda");
// without one, MissingLibraryError.
std::unique_ptr<Compressor> make_compressor(
    std::optional<std::string> train_dtype = "auto",
    std::optional<core::DateTime> global_start_date = std::nullopt,
    std::optional<core::DateTime> global_end_date = std::nullopt,
    std::optional<std::string> train_mode = "native_wgpu", std::ostream& out = std::cout);

// The machine queries behind the sizing (core/machine). Replace them only
// while no other thread trains.
using core::AvailableMemoryQuery;
using core::ProcessorCountQuery;
using core::set_available_memory_query;
using core::set_processor_count_query;

// The one slot through which make_compressor reaches the CUDA backend
// (filled by fused_backend::register_backend in programs that link the
// tensor library). Returns the factory it replaced; an empty function
// empties the slot. Any thread.
using CudaBackendFactory = std::function<std::unique_ptr<Compressor>(
    std::optional<std::string> train_dtype, std::optional<core::DateTime> global_start_date,
    std::optional<core::DateTime> global_end_date, std::optional<std::string> train_mode,
    std::ostream& out)>;
CudaBackendFactory set_cuda_backend_factory(CudaBackendFactory factory);
// Whether this program can build the CUDA backend (a factory is installed);
// MissingLibraryError naming train_mode 'tcnn_cuda' and what it needs when
// not, so a configuration asking for it is refused before any input is read.
void require_cuda_backend();


class ZORVCompressor : public Compressor {
 public:
  // Resolves the train mode, checks the train type (exact case: "auto",
  // "float16" or "float32"; none is refused) before printing anything,
  // prints the train-type and train-mode lines and creates the loader.
  // ValueError for a bad mode or type; MissingLibraryError for "tcnn_cuda"
  // (use make_compressor, which resolves first).
  explicit ZORVCompressor(std::optional<std::string> train_dtype = "auto",
                          std::optional<core::DateTime> global_start_date = std::nullopt,
                          std::optional<core::DateTime> global_end_date = std::nullopt,
                          std::optional<std::string> train_mode = "native_wgpu",
                          std::ostream& out = std::cout);
  ZORVCompressor(const ZORVCompressor&) = delete;
  ZORVCompressor& operator=(const ZORVCompressor&) = delete;
  ~ZORVCompressor() override;

  // Available physical memory in bytes (the replaceable query), or nullopt
  // when unknown.
  static std::optional<std::int64_t> available_memory_bytes();

  // `_format_mb`: whole mebibytes, ties to even, then " MB": 2,621,440 ->
  // "2 MB".
  static std::string format_mb(std::int64_t byte_count);
  static std::string format_mb(double byte_count);

  // ---- Fixed at construction ------------------------------------------
  const std::string& train_mode() const override { return train_mode_; }
  const std::string& train_backend() const override { return train_backend_; }  // "native"
  const std::string& native_device() const { return native_device_; }  // "cpu", "wgpu", "cuda"
  const std::string& device() const { return device_; }                // "cpu" on this backend
  const std::optional<core::DateTime>& global_start_date() const { return global_start_date_; }
  const std::optional<core::DateTime>& global_end_date() const { return global_end_date_; }
  const std::string& train_dtype_str() const { return train_dtype_str_; }  // "float16"/"float32"
  bool use_amp() const { return use_amp_; }                                // always false
  core::DType dtype_np() const { return dtype_np_; }                       // f16 or f32
  int bytes_per_pixel() const { return bytes_per_pixel_; }                 // 2 or 4
  const std::shared_ptr<ZORVDatasetLoader>& loader() const { return loader_; }
  std::ostream& out() const { return *out_; }

  // ---- State shared by the themes ---------------------------------------
  // Per-cube metadata, insertion-ordered (a JSON object).
  core::Json meta_info = core::Json::object();
  // The trainer built by build_zorv_model; null before.
  std::unique_ptr<FitRuntime> model;
  // Preparation results (null until prepared): targets, one row per frame
  // and cell; trainable-cell mask (booleans); cell-centre coordinates (S, 2
  // or 3 floats); one normalised time per frame.
  std::optional<core::HostArray> time_lut;
  std::optional<core::HostArray> xyz_cache;
  std::optional<core::HostArray> cpu_values;
  // The samples as loaded (physical, before the logarithm, nodata 0) in the
  // layout of cpu_values, float32; set for a single-precision cube. The
  // residual scan and the quality figures compare the decoded model with
  // these, so that they measure what a reader decodes against the data.
  std::optional<core::HostArray> cpu_samples;
  std::optional<core::HostArray> cpu_mask;
  // The on-disk cube of a streaming load; null for an in-memory cube.
  std::shared_ptr<StreamingSource> streaming_source;
  // The in-memory cube (T, H, W, C) and its nodata mask (T, H, W; true =
  // nodata), set by the loaders or the tiled pipeline; preparation consumes
  // them (null afterwards).
  std::optional<core::HostArray> volume;
  std::optional<core::HostArray> nodata_mask_vol;
  // The six-number geotransform list of the last load that had one.
  std::optional<core::Json> trans_matrix;
  // Per-band [minimum, maximum] used for normalisation, in band order.
  std::optional<std::vector<std::array<double, 2>>> channel_ranges;
  // Set by load_dataset_zarr (the cube holds float32 samples clipped to the
  // valid range in channel_ranges); cleared by every other load.
  // Preparation then normalises over those ranges instead of the cube's own
  // extremes. (The CUDA backend's load leaves its values normalised.)
  bool volume_prenormalized = false;
  // Set by build_zorv_model: the 22-key model configuration, and why the
  // requested GPU trainer was replaced by the CPU trainer (if it was).
  std::optional<core::Json> config;
  std::optional<std::string> native_fallback_reason;

  // ---- Model building and training (compressor.cpp) ---------------------
  // Prints the banner and the spatial-dims line, builds `config` (22 keys),
  // replaces `config`, then `model` (a FitRuntime on native_device(), seed
  // 42 weights) and `native_fallback_reason`, prints the ready line (and the
  // fallback line, unless set_fallback_line(false)). Errors leave the state the
  // model-building rules give: KeyError "n_bands" and conversion errors
  // before `config` changes; ValueError "native training integration
  // currently requires cords_norm_mode=3" likewise; NativeCapabilityError
  // and trainer construction errors after `config` was replaced, with
  // `model` unchanged.
  void build_zorv_model(const ModelOptions& options) override;
  void set_fallback_line(bool print) override { print_fallback_line_ = print; }
  std::optional<std::string> trainer_fallback() const override {
    if (native_fallback_reason && !native_fallback_reason->empty()) return native_fallback_reason;
    return std::nullopt;
  }

  // RuntimeError "Build the Native model before fit()." without a model;
  // otherwise the training loop's result (false when no valid pixel
  // exists). `force_zero_training` is accepted for the CUDA backend's
  // interface and not used.
  bool fit(const FitSettings& settings = {},
           std::optional<bool> force_zero_training = std::nullopt) override;

  // ---- Loading (compressor_load.cpp) -----------------------------------
  // Returns (volume, nodata_mask_vol), the arrays just stored.
  std::pair<core::HostArray, core::HostArray> load_dataset_folder(
      const std::filesystem::path& folder_path, const FolderLoadOptions& options = {}) override;
  // Stores the cube as `volume` (float32 samples clipped to the valid
  // range) and its non-finite flags as `nodata_mask_vol`.
  void load_dataset_zarr(const std::filesystem::path& zarr_path,
                         const ZarrLoadOptions& options = {}) override;
  void load_dataset_zarr_streaming(const std::filesystem::path& zarr_path,
                                   const ZarrLoadOptions& options = {}) override;
  void take_cube(core::HostArray volume, core::HostArray nodata_mask_vol,
                 std::optional<core::Json> trans_matrix, core::Json meta_info) override;

  // ---- Preparation (compressor_prepare.cpp) -----------------------------
  // Turns the loaded cube (or the streaming source's shape) into the
  // training arrays. `meta_info["norm_mode"]` receives `norm_mode` as passed
  // before any check; `block_size` takes its first two entries as integers
  // (IndexError with fewer). `use_log` and `force_zero_training` are truth
  // values. Errors: the conversions' own; ValueError "native training
  // integration currently requires cords_norm_mode=3"; RuntimeError "native
  // data preparation requires an in-memory volume and mask"; ValueError for
  // a cube without four axes, a nodata mask of another pixel count, a block
  // dimension below 1, `t_norms` of another length than the frames (all
  // before anything changes), ZORVKIT_NATIVE_PREP_THREADS not a positive
  // integer; KeyError "t_norms"; for a streaming source ValueError "native
  // streaming requires input_valid_range". The in-memory pass consumes
  // `volume` and `nodata_mask_vol` and normalises the cube's storage in
  // place.
  void prepare_training_data_optimized(const core::Json& use_log = false,
                                       const core::Json& norm_mode = 3,
                                       const core::Json& force_zero_training = false,
                                       const core::Json& block_size = core::Json::array({1, 1})) override;

  // ---- Quality and residuals (compressor_quality.cpp, compressor_residuals.cpp)
  // What evaluates the current model: the trainer (`model`), or, while a
  // stored-model scope is open, the decoder over the stored weights; null
  // without a model. The accuracy passes and residual scans decode through
  // it alone.
  ModelEvaluator* evaluator() const;

  // The open stored-model scope (see serialized_model).
  class SerializedModel;

  // Per-band physical accuracy of evaluator() on a sample of frames and
  // cells: null without a model or when nothing finite was measured. With a
  // streaming source, every cell of the chosen frames read again from it
  // (at most 65536 per decoder call): ValueError "data_range must hold one
  // [min, max] pair per band" before the first read, "batch_size must be
  // positive" after it; null when nothing was measured. Prints nothing.
  core::Json compute_quality_metrics(std::int64_t n_frames = 24,
                                     std::int64_t batch_size = 1048576) override;

  // The residual track of evaluator(): every valid value whose physical
  // |target - prediction| reaches its band's threshold (a number, or one per
  // band), as flat positions over the unpadded cube and corrections; from
  // the streaming source when one is set, else from the prepared arrays.
  // Leaves the "model" and "residual" accuracy records of a completed scan.
  // RuntimeError "Build and train the Native model before computing
  // residuals." without a model; a `quantize` other than "int8" only prints
  // a notice. `batch_size` (at most 65536 is used) is truncated toward zero.
  ResidualOutliers compute_residuals(const core::Json& threshold = 0.005,
                                     const core::Json& batch_size = 1048576,
                                     const core::Json& quantize = "int8") override;

  // Frames read from the streaming source at a time by the streaming scans
  // (24 when unset; at least 1 is used), and frames per chunk of streaming
  // training (24 when unset; must be positive there).
  std::optional<std::int64_t> streaming_chunk_size;
  // Tuning of streaming training, set by a caller before fit: chunks per
  // pool (32 when unset) and passes over a pool's samples before the next
  // pool (16 when unset). fit refuses values of 0 or less (ValueError
  // "native streaming pool settings must be positive").
  std::optional<std::int64_t> streaming_chunks_in_pool;
  std::optional<std::int64_t> streaming_pool_refresh_every;

  // ---- Saving (compressor_save.cpp) ---------------------------------------
  // Packages the trained model (sections, stored-model accuracy or
  // residual track, records) and writes a single-chunk container at
  // `filename` and, when residuals were asked for and a value escaped, the
  // "-rectified" sibling. Nothing is caught: errors of packaging, framing,
  // the container writer or the file system reach the caller (a complete
  // standard container stays when the rectified one fails). A rectified
  // sibling of an earlier save is never deleted.
  void save_zorv(const std::filesystem::path& filename, const SaveOptions& options = {}) override;
  // Packages the trained model and writes one chunk blob at `filename`
  // (parents created; written to a temporary file and renamed, so a blob is
  // complete or absent). The blob carries the residual section only when a
  // value escaped.
  ChunkBlobResult save_chunk_blob(const std::filesystem::path& filename,
                                  const SaveOptions& options = {}) override;


 private:
  template <class Tag>
  friend struct CompressorTestPeer;
  friend std::unique_ptr<Compressor> make_compressor(std::optional<std::string>,
                                                     std::optional<core::DateTime>,
                                                     std::optional<core::DateTime>,
                                                     std::optional<std::string>,
                                                     std::ostream&);

  // ---- compressor.cpp ----------------------------------------------------
  // None or "" -> "native_wgpu"; lower-cased (blanks kept); "tcnn" ->
  // "tcnn_cuda"; anything else outside the four modes is ValueError
  // "train_mode must be one of: native_cpu, native_wgpu, native_cuda,
  // tcnn_cuda".
  static std::string resolve_train_mode(const std::optional<std::string>& train_mode);

  // Batch sizing of the training loops (environment read at every call).
  // native_training_batch_size: ValueError "batch_size must be positive"; the
  // ZORVKIT_NATIVE_BATCH_CAP override on every device; on "wgpu" the
  // portable cap 8192 without a storage limit, else the automatic cap from
  // ZORVKIT_NATIVE_BATCH_FRACTION of the limit and ZORVKIT_NATIVE_BATCH_MAX
  // (each refused by its rule, a SettingError naming it).
  static BatchSizing native_training_batch_size(const TrainerLimits& model,
                                                std::int64_t requested_batch_size);
  // Off unless ZORVKIT_NATIVE_WORKLOAD_CAP is 1/true/yes/on (other words
  // than those and 0/false/no/off are a SettingError); then at least
  // `min_steps` steps for `epochs` over `sample_count` samples.
  static BatchSizing native_workload_batch_size(std::int64_t batch_size,
                                                std::int64_t sample_count, std::int64_t epochs,
                                                std::int64_t min_steps = 2005);
  // The training loops' use of it: the batch size to train with, after the
  // "Native batch size workload-adjusted to ..." line when the cap applies.
  static std::int64_t apply_native_workload_cap(std::int64_t batch_size, std::int64_t sample_count,
                                                std::int64_t epochs, std::ostream& out);
  // `value` rounded down to a multiple of `multiple`, never below
  // min(value, multiple); 1 for value <= 0. The double form truncates
  // toward zero first (NaN ValueError, infinity OverflowError).
  static std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple);
  static std::int64_t floor_multiple(double value, double multiple);
  // Host batches kept ahead of the trainer: ZORVKIT_NATIVE_STREAM_BUFFERS,
  // default 3, an integer of at least 2 (else the reader's SettingError
  // naming it).
  static std::int64_t native_stream_buffer_count();
  // Batch-gathering workers: ZORVKIT_NATIVE_STREAM_PREP_THREADS, default
  // min(logical processors, 4), a positive integer (else the reader's
  // SettingError naming it).
  static std::int64_t native_stream_prep_threads();

  // ---- compressor_load.cpp ------------------------------------------------
  // The state the shared folder and streaming loads work on.
  CubeLoadState load_state();
  // The folder loader for `dtype` (f16 or f32).
  static std::shared_ptr<ZORVDatasetLoader> make_dataset_loader(core::DType dtype);

  // ---- compressor_prepare.cpp --------------------------------------------
  // The preparation proper: the norm-mode check, then the streaming branch
  // when `streaming_source` is set, else the in-memory one.
  void prepare_training_data_native(bool use_log, const core::Json& norm_mode,
                                    bool force_zero_training,
                                    std::pair<std::int64_t, std::int64_t> block_size);
  // A pool of frames read from `streaming_source` (K, H, W, C) in training
  // layout as float32: re-normalised into log space when meta_info
  // "use_log" is true, laid out in the blocks of config "block_size"
  // ([1, 1] when missing). A float32 pool is changed in place and, for 1 x 1
  // blocks, returned itself. Re-entrant while the compressor is not changed.
  core::HostArray transform_native_streaming_pool(const core::HostArray& pool) const;
  // The samples of frames `frames` of `streaming_source` as float32 in the
  // same layout, not normalised (StreamingSource::read_samples): what the
  // streaming residual scan and quality pass compare the decoded model with.
  core::HostArray native_streaming_samples(std::span<const std::int64_t> frames) const;

  // ---- compressor_sampling.cpp --------------------------------------------
  // Gather one host batch into reusable output buffers: rows i < n of
  // `coords` (n x 3 float32: x, y, t) and `targets` (n x K, float32 or
  // float16) from the flat sample indices `selected` (frame g / S, cell
  // g % S). Every index is checked before anything is written (IndexError,
  // negative ones included); pieces run on up to `workers` threads and the
  // first failure in piece order is rethrown after all have finished.
  static void fill_native_stream_batch(const core::HostArray& selected,
                                       const core::HostArray& values,
                                       const core::HostArray& spatial_coords,
                                       const core::HostArray& time_values,
                                       std::int64_t spatial_size, core::HostArray& coords,
                                       core::HostArray& targets, std::int64_t workers = 1);
  // The importance sampler record over `valid_positions` from `model`'s
  // current error on each sample (weight max(mse, 0)^alpha + 1e-8).
  // RuntimeError without a model; ValueError for no positions.
  ImportanceSampler native_importance_sampler(const core::HostArray& values,
                                              const core::HostArray& valid_positions,
                                              const core::HostArray& spatial_coords,
                                              const core::HostArray& time_values,
                                              std::int64_t spatial_size, std::int64_t batch_size,
                                              float alpha) const;
  // `sample_count` record entries drawn in proportion to their weights, in
  // ascending order; takes exactly two requests of `sample_count` numbers
  // from `rng`.
  static std::vector<std::int64_t> sample_hierarchical_cdf(core::Random& rng,
                                                           const ImportanceSampler& sampler,
                                                           std::int64_t sample_count,
                                                           std::int64_t valid_count);
  // One float32 running sum over all entries of the record.
  static std::vector<float> flatten_hierarchical_cdf(const ImportanceSampler& sampler,
                                                     std::int64_t valid_count);
  // The array batches are gathered from: `values`, or its float16 mirror
  // (one line printed) when `target_dtype` is float16, `values` is not, and
  // ZORVKIT_NATIVE_STREAM_FP16_MIRROR / _MAX_MB and the available memory
  // allow it.
  core::HostArray native_stream_values(const core::HostArray& values,
                                       core::DType target_dtype) const;
  // Per-output weights of the band-wise relative MSE over the rows
  // `valid_positions` of `values` with the per-band `data_range`.
  static RrmseLossWeights native_rrmse_loss_weights(const core::HostArray& values,
                                                    const core::HostArray& valid_positions,
                                                    const core::Json& data_range,
                                                    bool use_log = false);

  // ---- compressor_train.cpp -------------------------------------------
  // The native training loop (`_fit_native`): checks the settings, weights
  // the loss, sizes the batch and the step budget, then trains from
  // resident pools when admitted, else from host batches; a streamed cube
  // goes to fit_native_streaming.
  bool fit_native(const FitSettings& settings);
  // ValueError when the prepared values or block layout do not match the
  // model (output count, block_size).
  void check_training_layout(const core::HostArray& values) const;
  // The same contract for `columns` values per sample; `what` opens the
  // message ("cpu_values has").
  void check_output_layout(std::int64_t columns, const std::string& what) const;
  // Resident-pool admission: the routine's result when admitted and it
  // completed; nullopt for the host-batch path (refused, or the routine
  // failed with a RuntimeError: pools cleared, one line printed).
  std::optional<bool> try_resident_pools(const FitSettings& settings, const TrainArrays& arrays,
                                         std::uint64_t mask_count, std::int64_t batch_size,
                                         std::optional<double> rrmse_scale);
  // `_fit_native_resident_pools` (compressor_resident.cpp): trains from
  // device-resident pools of the valid samples; true when at least one
  // optimizer step was issued. Pools stay on the device afterwards.
  // ValueError "batch_size and resident_capacity must be positive" and the
  // ZORVKIT_IMPORTANCE_EXTRA_FRAC errors before anything is printed; an
  // empty valid set is a ValueError; errors of the trainer's pool
  // operations (RuntimeError on a trainer without pools) pass through.
  bool fit_native_resident_pools(ResidentPoolArgs args);
  // `_fit_native_streaming` (compressor_stream_train.cpp): trains from
  // pools of frames of `streaming_source` read on a loader thread, each
  // pool from host batches gathered on a producer thread or, on a GPU
  // trainer with room, from a subset uploaded once. True when at least one
  // step was completed. Errors before anything starts: the checks'
  // ValueErrors; RuntimeError "streaming training data are not prepared"
  // without xyz_cache or time_lut; ValueError for tables of the wrong
  // length or a layout other than the model's. Errors of the loader, the
  // producer and the trainer reach the caller unchanged after both threads
  // have been stopped and joined.
  bool fit_native_streaming(const FitSettings& settings);
  // The host-batch path: prefetch pipeline and step loop.
  bool fit_native_host_batches(const FitSettings& settings, const TrainArrays& arrays,
                               std::int64_t batch_size, const training::StepBudget& budget,
                               std::optional<double> rrmse_scale);

  // ---- compressor_save.cpp -----------------------------------------------
  // Sections, stored-model accuracy (quality pass or residual scan inside
  // the stored-model scope) and the records of one save; writes nothing.
  PackagingResult build_v09_artifacts(int quantization_bit, const std::string& mask_mode,
                                      bool save_residuals, const core::Json& residual_threshold,
                                      const std::string& residual_dtype);
  // The chunk record of the trained model.
  format::ChunkMeta build_chunk_meta(const core::Json& quant_info_dict, bool has_residuals,
                                     const std::optional<core::Json>& residual_info_dict) const;
  // The cube's dataset record for a (T, H, W, C) pixel shape.
  format::Meta build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const;
  // The nodata mask section of an N x H x W cube; empty without a mask.
  std::string build_mask_bytes(const std::string& mask_mode, std::int64_t frames,
                               std::int64_t height, std::int64_t width);

  // ---- State private to the themes ---------------------------------------
  // Validity of every unpadded pixel (T, H, W booleans), set by in-memory
  // preparation; read by the mask blob and the residual scan.
  std::optional<core::HostArray> native_pixel_mask_;
  // Quality records of the last residual scan (null when none): the model
  // alone, and the model with escaping samples restored.
  core::Json quality_metrics_base_;
  core::Json quality_metrics_resid_;

  // ---- compressor_quality.cpp ---------------------------------------------
  // Opens the stored-model scope over one chunk's weights section (one zstd
  // frame) and its quantization recipe: releases the trainer's device
  // training pools, decodes the weights, builds a decoder from `config` on
  // the trainer's current device and loads it with the decoded buffer
  // (shared, not copied). RuntimeError without a model; errors of every
  // step pass through, and evaluator() stays as it was.
  SerializedModel serialized_model(std::string_view weights_bytes,
                                   const core::Json& quantization_info);
  // The total-count accuracy record (null when count <= 0).
  static core::Json finalize_host_metrics(std::span<const double> sse,
                                          std::span<const double> sae,
                                          std::span<const double> max_error, std::int64_t count,
                                          const std::string& source);
  // The passes behind compute_quality_metrics. With `faults`, the valid
  // values decoding as NaN or an infinity are counted there; `every_cell`
  // lifts the per-frame sample cap of the in-memory pass.
  core::Json compute_quality_metrics_native(std::int64_t n_frames, std::int64_t batch_size,
                                            detail::DecodeFaults* faults = nullptr,
                                            bool every_cell = false);
  core::Json compute_quality_metrics_native_streaming(std::int64_t n_frames,
                                                      std::int64_t batch_size,
                                                      detail::DecodeFaults* faults = nullptr);
  // Refuses a stored network some valid value of the cube decodes from as
  // NaN or an infinity (detail::refuse_non_finite_decodes). When the bound
  // of the network's outputs from `stored_weights` decodes finite, nothing
  // can; otherwise every valid pixel of every frame is decoded to find out.
  void check_decodes_finite(std::span<const float> stored_weights);
  // (valid slot flags, pixel indices), (N, block_factor) row-major, for N
  // samples given by frame and block-grid cell.
  std::pair<std::vector<std::uint8_t>, std::vector<std::int64_t>> native_block_slot_info(
      std::span<const std::int64_t> frame_indices,
      std::span<const std::int64_t> block_spatial_indices) const;
  // The trainer's weights cut by the model layout, quantized and compressed.
  WeightsSection build_weights_bytes(int quantization_bit);

  // ---- compressor_residuals.cpp -------------------------------------------
  // The residual section of the unpadded T x H x W x C grid, from a scan of
  // evaluator(); folds the stored values' error into quality_metrics_resid_.
  ResidualSection build_residual_bytes(std::int64_t frames, std::int64_t height,
                                       std::int64_t width, std::int64_t bands,
                                       const core::Json& residual_threshold,
                                       const std::string& residual_dtype);
  ResidualOutliers compute_residuals_native(const core::Json& threshold,
                                            const core::Json& batch_size);
  ResidualOutliers compute_residuals_native_streaming(const core::Json& threshold,
                                                      const core::Json& batch_size);

  // The decoder of an open stored-model scope, or null.
  ModelEvaluator* stored_model_ = nullptr;

  std::ostream* out_;
  std::string train_mode_;
  std::string train_backend_;
  std::string native_device_;
  std::string device_;
  std::optional<core::DateTime> global_start_date_;
  std::optional<core::DateTime> global_end_date_;
  std::string train_dtype_str_;
  bool use_amp_ = false;
  core::DType dtype_np_ = core::DType::f32;
  int bytes_per_pixel_ = 4;
  std::shared_ptr<ZORVDatasetLoader> loader_;
  bool print_fallback_line_ = true;
};

// While it lives, the compressor's evaluator() is a decoder over exactly the
// stored weights; its destruction puts back what was there before (the
// trainer), also while an error propagates. The trainer keeps its weights
// and optimizer state. Not copyable or movable; destroy it before the
// compressor.
class ZORVCompressor::SerializedModel {
 public:
  SerializedModel(const SerializedModel&) = delete;
  SerializedModel& operator=(const SerializedModel&) = delete;
  ~SerializedModel();

 private:
  friend class ZORVCompressor;
  SerializedModel(ZORVCompressor& owner, std::string_view weights_bytes,
                  const core::Json& quantization_info);
  // The stored weights as every reader decodes them.
  std::span<const float> weights() const { return *flat_; }

  ZORVCompressor& owner_;
  ModelEvaluator* previous_;
  std::shared_ptr<const std::vector<float>> flat_;
  std::unique_ptr<ModelEvaluator> decoder_;
};

// Tests of a theme reach private members through their own specialisation,
// keyed by a tag type from the test file's anonymous namespace, so test
// files never define the same class twice:
//   namespace { struct LoadTag; }
//   template <> struct CompressorTestPeer<LoadTag> { ... };
template <class Tag>
struct CompressorTestPeer;

}  // namespace zorvkit::encoder
