// Loading a cube into the compressor: GeoTIFF folders and Zarr stores.
#include "zorvkit/encoder/compressor.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit::encoder {

// The folder loader is not part of this build yet: the compressor holds no
// loader and the loading methods say so.
std::shared_ptr<ZORVDatasetLoader> ZORVCompressor::make_dataset_loader(core::DType /*dtype*/) {
  return nullptr;
}

std::pair<core::HostArray, core::HostArray> ZORVCompressor::load_dataset_folder(
    const std::filesystem::path& /*folder_path*/, const FolderLoadOptions& /*options*/) {
  throw core::NotImplementedError("load_dataset_folder: folder loading is not available yet");
}

std::pair<core::HostArray, core::HostArray> ZORVCompressor::load_dataset_zarr(
    const std::filesystem::path& /*zarr_path*/, const ZarrLoadOptions& /*options*/) {
  throw core::NotImplementedError("load_dataset_zarr: Zarr loading is not available yet");
}

void ZORVCompressor::load_dataset_zarr_streaming(const std::filesystem::path& /*zarr_path*/,
                                                 const ZarrLoadOptions& /*options*/) {
  throw core::NotImplementedError(
      "load_dataset_zarr_streaming: Zarr streaming is not available yet");
}

}  // namespace zorvkit::encoder
