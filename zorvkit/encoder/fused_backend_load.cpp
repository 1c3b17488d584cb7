// Loading a cube into the CUDA backend's compressor: folders and streaming
// Zarr stores as the native class loads them, and Zarr stores read whole
// into the training layout.
#include <cstddef>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/cube_loads.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_internal.hpp"
#include "zorvkit/encoder/loaders.hpp"
#include "zorvkit/encoder/zarr_veva.hpp"

namespace zorvkit::fused_backend {

// The loaders in cube_loads.hpp work on the compressor through this bundle. It is filled by
// position, so the order here must follow the declaration of CubeLoadState.
encoder::CubeLoadState ZORVCompressor::load_state() {
  return {*out_,           *loader_,     global_start_date_,    global_end_date_, dtype_np_, meta_info, volume,
          nodata_mask_vol, trans_matrix, volume_prenormalized, streaming_source, *this};
}

std::pair<core::HostArray, core::HostArray> ZORVCompressor::load_dataset_folder(
    const std::filesystem::path& folder_path, const encoder::FolderLoadOptions& options) {
  return encoder::load_folder_cube(load_state(), folder_path, options);
}

void ZORVCompressor::load_dataset_zarr_streaming(const std::filesystem::path& zarr_path,
                                                 const encoder::ZarrLoadOptions& options) {
  // Kept for the comparison after the load, since open_streaming_cube puts the new source into
  // streaming_source through the state. If the open throws, the comparison is not reached and the
  // pool stays.
  const auto previous = streaming_source;
  encoder::open_streaming_cube(load_state(), zarr_path, options);
  // A pool belongs to the source it was read from.
  if (streaming_source != previous) drop_streaming_pool();
}

// Data, time indices and use count describe the same pool, so they are cleared together.
void ZORVCompressor::drop_streaming_pool() {
  streaming_pool_data.reset();
  streaming_pool_time_indices.clear();
  streaming_pool_uses = 0;
}

void ZORVCompressor::take_cube(core::HostArray cube, core::HostArray nodata_mask,
                               std::optional<core::Json> transform, core::Json metadata) {
  encoder::take_cube_into(load_state(), std::move(cube), std::move(nodata_mask),
                          std::move(transform), std::move(metadata));
}

// Reads the whole store into locals first and assigns members only once the cube, mask and
// metadata exist. An exception from the source or the read therefore leaves the earlier cube and
// metadata as they were.
void ZORVCompressor::load_dataset_zarr(const std::filesystem::path& zarr_path,
                                       const encoder::ZarrLoadOptions& options) {
  std::ostream& os = out();
  os << ">>> Using Zarr In-Memory Loader (variable=" << encoder::variable_repr(options.variable)
     << ") <<<\n";
  if (!options.valid_range) {
    throw core::ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and "
        "normalisation endpoints).");
  }
  encoder::ZarrVevaSource source(zarr_path.string(), options.variable, global_start_date_,
                                 global_end_date_, options.scale_factor, options.valid_range,
                                 dtype_np_);
  const std::int64_t T = source.n_timesteps(), H = source.height(), W = source.width(),
                     C = source.n_bands();
  // Multiplied as doubles, so a huge shape cannot overflow an integer here. The unit is 10^9
  // bytes: 10 x 100 x 200 x 1 values of 2 bytes are 400000 bytes, printed as 0.0.
  const double gigabytes = static_cast<double>(T) * static_cast<double>(H) *
                           static_cast<double>(W) * static_cast<double>(C) *
                           static_cast<double>(core::dtype_size(dtype_np_)) / 1e9;
  os << "  Loading full volume into RAM: (" << T << ", " << H << ", " << W << ", " << C << ") "
     << core::dtype_name(dtype_np_) << " ~" << core::format_fixed(gigabytes, 1)
     << " GB, normalised to [0, 1] by valid_range\n";
  std::vector<std::int64_t> indices(static_cast<std::size_t>(T));
  for (std::int64_t t = 0; t < T; ++t) indices[static_cast<std::size_t>(t)] = t;
  // The source returns one contiguous (T, H, W, C) buffer; the training
  // rows (T*H*W, C) are the same bytes, so the tensor wraps it as it is and
  // the cube exists once in host memory.
  const core::HostArray cube = source.read_timesteps(indices);
  // The tensor keeps the buffer alive, so the values outlive the local cube.
  torch::Tensor values = detail::host_tensor_over(cube, {T * H * W, C});
  torch::Tensor mask = torch::ones({T * H * W}, torch::TensorOptions().dtype(torch::kBool));
  const auto [vmin, vmax] = *options.valid_range;
  // One physical-unit range serves all C bands, because the source normalised them with the same
  // valid_range.
  std::vector<std::array<double, 2>> ranges(static_cast<std::size_t>(C), {vmin, vmax});
  core::Json loaded = source.build_meta_info();

  cpu_values = std::move(values);
  cpu_mask = std::move(mask);
  channel_ranges = std::move(ranges);
  // Merged before the assignments below, so that scale_factor, data_range and use_log from this
  // load win over merged entries. Keys the source does not supply survive from before.
  encoder::merge_into(meta_info, loaded);
  if (meta_info.contains("trans_matrix")) trans_matrix = meta_info["trans_matrix"];
  meta_info["scale_factor"] = source.scale_factor();
  core::Json data_range = core::Json::array();
  for (const auto& r : *channel_ranges) data_range.push_back(core::Json::array({r[0], r[1]}));
  meta_info["data_range"] = std::move(data_range);
  meta_info["use_log"] = false;
  // The training rows now live in cpu_values and cpu_mask, so the cube form of an earlier load is
  // released. The flag records that the values are already in [0, 1] and must not be normalised
  // again.
  volume.reset();
  nodata_mask_vol.reset();
  volume_prenormalized = true;
  encoder::place_pixels_in(*this, zarr_path);
}

}  // namespace zorvkit::fused_backend
