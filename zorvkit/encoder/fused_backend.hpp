// fused_backend: the CUDA backend's compressor, one object per trained cube
// or tile, on the tensor library and tiny-cuda-nn. make_compressor returns
// it for the train mode "tcnn_cuda" once register_backend() has run (in
// programs that link the tensor library).
//
// Everything the backend needs of the machine (the tiny-cuda-nn probe, CUDA,
// the tensor device, device memory, the network factory) goes through one
// seam, BackendEnvironment. The production environment refuses construction
// on machines without tiny-cuda-nn or CUDA; tests install an environment
// that keeps tensors on the CPU and builds the network on stand-in modules.
//
// This header is the map of every member; the implementation is split by
// theme, one .cpp each (with its test file beside it):
//   fused_backend.cpp       environment, train-mode resolution,
//                           construction, model building, registration
//   fused_backend_load.cpp  folder, in-memory and streaming Zarr loading,
//                           the tiled pipeline's hand-over
//   fused_backend_prepare.cpp  training data preparation
//   fused_backend_blocks.cpp   the block reshape and its spill file
//   fused_backend_save.cpp     sections, records, packaging and saving
//   fused_backend_residuals.cpp  quality pass and residual scan
//
// Printed lines go to the stream given at construction (std::cout by
// default), one line at a time.
//
// Thread contract: one thread at a time per compressor. The environment is
// replaced only while no compressor works.
#pragma once

#include <torch/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/streaming_source.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::encoder {
struct CubeLoadState;
}

namespace zorvkit::fused_backend {

// Free and total memory of the current device, in bytes.
struct DeviceMemory {
  std::int64_t free_bytes = 0;
  std::int64_t total_bytes = 0;
};

// The backend's only view of the machine.
struct BackendEnvironment {
  // Whether tiny-cuda-nn's bindings can be loaded; may throw (see
  // _has_tinycudann).
  std::function<bool()> has_tinycudann;
  std::function<bool()> cuda_available;
  // Where tensors and the network live.
  torch::Device device = torch::Device(torch::kCPU);
  std::function<DeviceMemory()> memory_info;
  // Returns cached, unused device memory to the device.
  std::function<void()> release_cached_memory;
  // Whether the device has a mixed-precision (autocast) region.
  bool mixed_precision_region = false;
  // Builds a network on the device.
  std::function<std::shared_ptr<models::HashField>(const models::HashFieldParams&)> make_network;
  // Called with a name and a byte count before each large allocation the
  // training guards against running out of memory; empty: nothing is called.
  std::function<void(const std::string& name, std::int64_t bytes)> allocation_hook;
};

// The environment of a real machine: tiny-cuda-nn probed through
// models::tcnn_bindings(), the tensor library's CUDA availability and
// device, half-precision autocast, HashField on the real bindings. This
// build has no CUDA tensor library: its memory query and cache release
// raise RuntimeError (never reached, since CUDA is never available).
std::shared_ptr<const BackendEnvironment> production_environment();
// The environment in force (the production one until replaced).
std::shared_ptr<const BackendEnvironment> backend_environment();
// Installs `env` (null: the production one) and returns the one replaced.
std::shared_ptr<const BackendEnvironment> set_backend_environment(
    std::shared_ptr<const BackendEnvironment> env);

// Fills make_compressor's CUDA slot with this backend and the reader's
// tensor model loader (mode "tcnn_cuda": the chunk's HashField through the
// environment in force, its weights from the flat buffer). Idempotent, any
// thread.
void register_backend();

// True when the environment's probe says tiny-cuda-nn can be loaded; false
// when the probe fails with any std::exception. Anything else thrown (a
// core::Interrupted) passes through. Probes at every call.
bool _has_tinycudann();

// Unset or "" mean "tcnn_cuda"; the text is lower-cased (blanks kept) and
// "tcnn" becomes "tcnn_cuda". ValueError "fused backend only supports
// train_mode='tcnn_cuda'" for anything else; then MissingLibraryError
// without tiny-cuda-nn; then RuntimeError without CUDA.
std::string _resolve_train_mode(const std::optional<std::string>& train_mode = "tcnn_cuda");

// The settings of ZORVCompressor::fit, with its defaults.
struct FitArgs {
  std::int64_t epochs = 100;  // with early stopping, the most trained
  std::int64_t batch_size = 524288;
  double lr = 0.01;                // the decoder's rate when lr_hash differs
  std::optional<double> lr_hash;   // the hash grids' rate; unset: lr
  std::string loss_type = "MSE";   // compared exactly
  bool force_zero_training = false;  // every position counts as valid
  bool early_stop = false;
  std::int64_t early_stop_patience = 8;
  double early_stop_min_delta_rel = 0.005;
  std::int64_t early_stop_warmup_epochs = 20;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.5;
  double imp_alpha = 1.0;
  double imp_refresh_epochs = 3;
};

class ZORVCompressor : public encoder::Compressor {
 public:
  // Resolves the train mode (its errors end construction before anything
  // is printed), fixes backend "tcnn" and device "cuda", the train type
  // ("float32": single precision; any other text, "auto" included, or none:
  // half precision with mixed precision), prints the type and mode lines and
  // creates the folder loader. The environment in force is kept for the
  // compressor's life.
  explicit ZORVCompressor(std::optional<std::string> train_dtype = "auto",
                          std::optional<core::DateTime> global_start_date = std::nullopt,
                          std::optional<core::DateTime> global_end_date = std::nullopt,
                          std::optional<std::string> train_mode = "tcnn_cuda",
                          std::ostream& out = std::cout);
  ZORVCompressor(const ZORVCompressor&) = delete;
  ZORVCompressor& operator=(const ZORVCompressor&) = delete;
  ~ZORVCompressor() override;

  // ---- Fixed at construction ------------------------------------------
  const std::string& train_mode() const override { return train_mode_; }        // "tcnn_cuda"
  const std::string& train_backend() const override { return train_backend_; }  // "tcnn"
  const std::string& device() const { return device_; }                         // "cuda"
  const std::optional<core::DateTime>& global_start_date() const { return global_start_date_; }
  const std::optional<core::DateTime>& global_end_date() const { return global_end_date_; }
  // The train type as passed ("auto" read as "float16"; none as "None").
  const std::string& train_dtype_str() const { return train_dtype_str_; }
  bool use_amp() const { return use_amp_; }
  core::DType dtype_np() const { return dtype_np_; }                // f16 or f32
  torch::ScalarType dtype_torch() const { return dtype_torch_; }    // kHalf or kFloat
  int bytes_per_pixel() const { return bytes_per_pixel_; }          // 2 or 4
  const std::shared_ptr<encoder::ZORVDatasetLoader>& loader() const { return loader_; }
  const BackendEnvironment& environment() const { return *env_; }
  std::ostream& out() const { return *out_; }

  // ---- State shared by the steps --------------------------------------
  core::Json meta_info = core::Json::object();
  // The network of build_zorv_model, on the environment's device.
  std::shared_ptr<models::HashField> model;
  // Undefined tensors mean unset. time_lut: one normalised time per frame
  // on the device; xyz_cache: one coordinate row per cell (host).
  torch::Tensor time_lut;
  torch::Tensor xyz_cache;
  // Host training tensors: (rows, outputs) targets in dtype_torch(), one
  // flag per row (true = valid).
  torch::Tensor cpu_values;
  torch::Tensor cpu_mask;
  std::shared_ptr<encoder::StreamingSource> streaming_source;
  std::optional<core::HostArray> volume;           // (T, H, W, C)
  std::optional<core::HostArray> nodata_mask_vol;  // (T, H, W), true = nodata
  std::optional<core::Json> trans_matrix;
  std::optional<std::vector<std::array<double, 2>>> channel_ranges;
  // The twenty-key model configuration of build_zorv_model.
  std::optional<core::Json> config;
  // Set by load_dataset_zarr (cpu_values already normalised by the valid
  // range); cleared by every other load and the hand-over.
  bool volume_prenormalized = false;

  // The streaming pool sampler's settings, looked up at each use; unset:
  // 32 chunks in a pool, 24 frames a chunk, a new pool every 16 draws.
  std::optional<std::int64_t> streaming_chunks_in_pool;
  std::optional<std::int64_t> streaming_chunk_size;
  std::optional<std::int64_t> streaming_pool_refresh_every;
  // Its pool: (P, H, W, C) frames as the source read them, the source
  // frame of each pool frame, and the draws taken from this pool. Kept
  // across fit calls; dropped when a streaming source is loaded.
  std::optional<core::HostArray> streaming_pool_data;
  std::vector<std::int64_t> streaming_pool_time_indices;
  std::int64_t streaming_pool_uses = 0;
  void drop_streaming_pool();

  // ---- fused_backend_load.cpp -------------------------------------------
  // As the native class: the same lines and meta_info.
  std::pair<core::HostArray, core::HostArray> load_dataset_folder(
      const std::filesystem::path& folder_path,
      const encoder::FolderLoadOptions& options = {}) override;
  // Reads the whole time range, normalised to [0, 1] by the valid range, as
  // cpu_values (T*H*W, C) sharing the source's buffer; cpu_mask all true;
  // channel_ranges the valid range per band; unsets volume. ValueError
  // "load_dataset_zarr requires input_valid_range (...)" after the banner
  // without a range; the source's errors pass through; nothing changes
  // before the read has succeeded.
  void load_dataset_zarr(const std::filesystem::path& zarr_path,
                         const encoder::ZarrLoadOptions& options = {}) override;
  void load_dataset_zarr_streaming(const std::filesystem::path& zarr_path,
                                   const encoder::ZarrLoadOptions& options = {}) override;
  void take_cube(core::HostArray volume, core::HostArray nodata_mask_vol,
                 std::optional<core::Json> trans_matrix, core::Json meta_info) override;

  // ---- fused_backend.cpp ---------------------------------------------------
  // Prints the banner and the spatial-dims line, builds the network through
  // the environment and the twenty-key configuration, then replaces `model`
  // and `config`. KeyError "n_bands" after the banner; conversion and
  // network errors likewise leave both unchanged.
  void build_zorv_model(const encoder::ModelOptions& options) override;

  // ---- fused_backend_prepare.cpp -------------------------------------------
  // Turns what a load left into cpu_values, cpu_mask, time_lut (on the
  // environment's device) and xyz_cache, with their meta_info records.
  // Records `norm_mode` first; ValueError "norm_mode must be 0, 1, 2 or 3";
  // `block_size` by its first two entries as integers (each >= 1). Paths:
  // a streaming source (ranges from its valid range; blocks and use_log
  // refused), a load_dataset_zarr cube (Steps 1 and 2 skipped), else the
  // volume, whose storage the rows take over (zeroing, mask negation and
  // the log transform work in place; RuntimeError "no cube is loaded: load
  // a dataset before preparing it" after the Step 1 line without one).
  // Nothing is rolled back on an error.
  void prepare_training_data_optimized(
      const core::Json& use_log = false, const core::Json& norm_mode = 3,
      const core::Json& force_zero_training = false,
      const core::Json& block_size = core::Json::array({1, 1})) override;

  // ---- fused_backend_blocks.cpp -------------------------------------------
  // `_apply_block_reshape`: per-pixel rows and mask become blocks of bh x bw
  // pixels (zero padding at the bottom and right); meta_info gets
  // original_shape, padded_shape and the block grid as height and width.
  // The output lives in memory, or in a spill file when the memory plan
  // says so (block_mmap_path; the file goes when the values are released).
  void apply_block_reshape(std::pair<std::int64_t, std::int64_t> block_size);
  // The spill file of the last disk-backed reshape.
  std::optional<std::filesystem::path> block_mmap_path;

  // ---- fused_backend_train.cpp, fused_backend_loops.cpp -------------------
  // Trains `model` in place after prepare_training_data_optimized and
  // build_zorv_model: optimiser, budget, routing, then the in-memory loop
  // (falling back to streaming when device memory runs out) or the
  // streaming loop. False, untrained, when there is no valid position;
  // true after the end-of-fit line. Printed lines go to out(), progress
  // bars to standard error. Errors: ValueError for a batch size below 1 (or
  // below 4 with "S2_SR") and for bad ZORVKIT_IMPORTANCE_EXTRA_FRAC or
  // ZORVKIT_STREAM_THRESHOLD_GB text, KeyError for missing meta_info
  // entries, and whatever a step raises.
  bool fit(const FitArgs& args);
  // The interface's settings by name, with force_zero_training (unset:
  // false) in FitArgs.
  bool fit(const encoder::FitSettings& settings = {},
           std::optional<bool> force_zero_training = std::nullopt) override;
  // A tiny-cuda-nn module's flat parameter alone, else every parameter of
  // `module` in order (none for a null module).
  static std::vector<torch::Tensor> trainable_params(const std::shared_ptr<torch::nn::Module>& module);
  // (hash-grid, decoder) parameters of `model`: enc_spatial, enc_phenology,
  // enc_code, enc_time, enc_deform; then decoder, net_deform (the ones the
  // network has).
  std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> split_optimizer_params() const;
  // One weight per entry of `valid_pos_gpu`: the mean squared error over
  // the finite targets of its row, raised to `alpha`, plus 1e-8; one
  // gradient-free forward per `batch` samples in evaluation mode, training
  // mode afterwards (also when the pass fails).
  torch::Tensor importance_weights(const torch::Tensor& valid_pos_gpu, const torch::Tensor& values,
                                   const torch::Tensor& xyz, const torch::Tensor& time_lut,
                                   std::int64_t spatial_size, std::int64_t batch, double alpha);

  // ---- fused_backend_save.cpp ----------------------------------------------
  // `_build_weights_bytes`: the network's components in buffer order
  // ("spatial", then "phenology", or "code" and "time" when config says
  // temporal_mode "latent", none when it disables the temporal grid, then
  // "decoder"), each copied once to host float32, through
  // encoder::build_weights_bytes. RuntimeError without a network or a
  // module the layout needs.
  encoder::WeightsSection build_weights_bytes(int quantization_bit);
  // `_build_mask_bytes`: encoder::build_mask_bytes over cpu_mask (cells of
  // the block size of config); " -> Mask (Real): None" and empty for mode
  // "no" or without cpu_mask.
  std::string build_mask_bytes(const std::string& mask_mode, std::int64_t frames,
                               std::int64_t height, std::int64_t width);
  // `_build_v09_artifacts`: refuses a network with the deformation branch
  // (ValueError "a network with the deformation branch cannot be saved: the
  // chunk format does not store it", before anything changes), merges the
  // network's config_params into config (and [1, 1] as block_size when
  // missing), prints "Packaging ZORV assets...", builds the weights, mask
  // and (with save_residuals) residual sections, the outer Meta and the
  // standard and rectified chunk records with their quality metrics: the
  // residual scan's with residuals, else compute_quality_metrics(). Both
  // passes run with the weights the section stores (as a reader decodes
  // them) in the network, the trained ones put back afterwards, also on an
  // error. Writes nothing.
  encoder::PackagingResult build_v09_artifacts(int quantization_bit, const std::string& mask_mode,
                                               bool save_residuals = false,
                                               const core::Json& residual_threshold = 0.005,
                                               const std::string& residual_dtype = "int16");
  // `_build_outer_meta`: the cube's dataset record; "sensors" and
  // "sensor_id" of meta_info are not read.
  format::Meta build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const;
  // `_build_chunk_meta`, the native class's rule over this compressor's
  // state.
  format::ChunkMeta build_chunk_meta(const core::Json& quant_info_dict, bool has_residuals,
                                     const std::optional<core::Json>& residual_info_dict) const;
  // As the native class: the container (and, when a value escaped, its
  // "-rectified" sibling), or one chunk blob written atomically.
  void save_zorv(const std::filesystem::path& filename,
                 const encoder::SaveOptions& options = {}) override;
  encoder::ChunkBlobResult save_chunk_blob(const std::filesystem::path& filename,
                                           const encoder::SaveOptions& options = {}) override;

  // ---- fused_backend_residuals.cpp -------------------------------------------
  // The residual scan of the network in memory: every valid value
  // of the prepared cube in windows of `batch_size` positions, physical
  // target minus prediction; values at or above their band's threshold (a
  // number, or one per band: encoder::residual_thresholds) are returned as
  // flat indices pixel * C + band over the unpadded grid, strictly
  // increasing without blocks (block rows: every unpadded slot of a valid
  // block, unsorted). Sets quality_metrics_base ("model") and
  // quality_metrics_resid ("residual"), null when nothing valid was seen.
  // `quantize` is only shown. ValueError "batch_size must be positive" for
  // 0 (a negative one scans nothing); RuntimeError without a network or
  // prepared arrays; KeyError for a missing meta_info entry.
  encoder::ResidualOutliers compute_residuals(const core::Json& threshold = 0.005,
                                              const core::Json& batch_size = 1048576,
                                              const core::Json& quantize = "int8") override;
  // The sampled per-band accuracy of the trained network: every valid cell
  // of min(n_frames, T) evenly spaced frames (padding slots of edge blocks
  // left out), source "sampled(<k>f)"; null without a network or when
  // nothing was counted. ValueError for a negative n_frames, "batch_size
  // must be positive" for 0 once a frame is sampled.
  core::Json compute_quality_metrics(std::int64_t n_frames = 24,
                                     std::int64_t batch_size = 1048576) override;
  // `_build_residual_bytes`: NotImplementedError for a streaming source
  // (before anything is printed), the scan with the threshold unchanged,
  // the value mode chosen after it, the "chunked_v1" section and its
  // ten-key record. The scan's records are left as they are.
  encoder::ResidualSection build_residual_bytes(std::int64_t frames, std::int64_t height,
                                                std::int64_t width, std::int64_t bands,
                                                const core::Json& residual_threshold,
                                                const std::string& residual_dtype);
  // The records of the last residual scan.
  core::Json quality_metrics_base;
  core::Json quality_metrics_resid;

 private:
  encoder::CubeLoadState load_state();
  // compute_quality_metrics, counting the valid values the network decodes
  // as NaN or an infinity in `faults` when given.
  core::Json quality_pass(std::int64_t n_frames, std::int64_t batch_size,
                          encoder::detail::DecodeFaults* faults);
  // As the native class's: refuses stored weights (`stored_weights`, in the
  // network now) from which a valid value of the prepared cube decodes as
  // NaN or an infinity, decoding every frame only when the bound of the
  // network's outputs leaves room for one.
  void check_decodes_finite(std::span<const float> stored_weights);

  // Tells the spill files of compressors alive at once apart.
  std::uint64_t identity_;

  std::shared_ptr<const BackendEnvironment> env_;
  std::ostream* out_;
  std::string train_mode_;
  std::string train_backend_;
  std::string device_;
  std::optional<core::DateTime> global_start_date_;
  std::optional<core::DateTime> global_end_date_;
  std::string train_dtype_str_;
  bool use_amp_ = true;
  core::DType dtype_np_ = core::DType::f16;
  torch::ScalarType dtype_torch_ = torch::kHalf;
  int bytes_per_pixel_ = 2;
  std::shared_ptr<encoder::ZORVDatasetLoader> loader_;
};

}  // namespace zorvkit::fused_backend
