// The folder and streaming Zarr loads shared by both compressors: each
// works on the compressor state it touches, handed over as references, so
// that the native class and the CUDA backend's class load alike (the same
// printed lines, the same meta_info).
//
// Thread contract: the caller's thread; the referenced state belongs to one
// compressor.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/streaming_source.hpp"

namespace zorvkit::encoder {

class ZORVDatasetLoader;

// The compressor state a load reads (settings) and replaces (the rest).
struct CubeLoadState {
  std::ostream& out;
  ZORVDatasetLoader& loader;
  const std::optional<core::DateTime>& global_start_date;
  const std::optional<core::DateTime>& global_end_date;
  core::DType dtype_np;
  core::Json& meta_info;
  std::optional<core::HostArray>& volume;
  std::optional<core::HostArray>& nodata_mask_vol;
  std::optional<core::Json>& trans_matrix;
  bool& volume_prenormalized;
  std::shared_ptr<StreamingSource>& streaming_source;
  // Whose pixel locator a load sets: a folder's frames name their files.
  Compressor& owner;
};

// Loads a dated GeoTIFF folder in the loader mode of `options`: stores the
// cube and its nodata mask, merges the loader's metadata (and copies its
// trans_matrix), records `scale_factor`, and places the cube's pixels in
// their files (Compressor::set_pixel_locator); returns (volume, nodata
// mask).
std::pair<core::HostArray, core::HostArray> load_folder_cube(
    const CubeLoadState& state, const std::filesystem::path& folder_path,
    const FolderLoadOptions& options);

// Opens a Zarr store as the streaming source without reading pixels,
// merges its metadata, prints its sizes, unsets the in-memory cube and
// places the pixels in the store (place_pixels_in).
void open_streaming_cube(const CubeLoadState& state, const std::filesystem::path& zarr_path,
                         const ZarrLoadOptions& options);

// The tiled pipeline's hand-over: stores the slab, its nodata mask, its
// geotransform (none unsets it) and its metadata (replacing meta_info);
// the cube is not pre-normalised and its pixels are placed nowhere until
// the caller sets a locator.
void take_cube_into(const CubeLoadState& state, core::HostArray volume, core::HostArray nodata_mask_vol,
                    std::optional<core::Json> trans_matrix, core::Json meta_info);

// Places every pixel of `owner`'s cube in `file` at its own frame, row and
// column (a Zarr store, whose frames are one array's).
void place_pixels_in(Compressor& owner, const std::filesystem::path& file);

// Keys of `loaded` replace keys of the same name; other keys stay.
void merge_into(core::Json& meta_info, const core::Json& loaded);

// The variable as the loaders' banners print it: quoted, or None.
std::string variable_repr(const std::optional<std::string>& variable);

}  // namespace zorvkit::encoder
