// Whole-cube loading of GeoTIFF folders: `ZORVDatasetLoader` reads a folder
// of dated single-time-step files ("standard"), a folder of HiGLASS year
// files ("higlass") or the LAI and FPAR year files of one HiGLASS tile
// ("higlass_lai_fpar") into memory and returns the loaded-cube triple.
//
// Progress and decisions go to standard output as single lines; progress
// bars go to standard error.
//
// Thread contract: the loader holds only its element type and is immutable;
// each call runs on the caller's thread, keeps its state in locals and may
// run beside other calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::encoder {

// (vmin, vmax) in physical units.
using ValidRange = std::pair<double, double>;

// The file behind band `band` of frame `frame` of a loaded cube.
using FrameFiles = std::function<std::filesystem::path(std::size_t frame, std::size_t band)>;

// The loaded cube, its mask and metadata, and where its samples come from.
struct LoadedCube {
  // (N, H, W, C) in the loader's element type, physical units, NaN where a
  // value is missing or was removed. A value that is not finite at the
  // precision it trains at (float16 in a half loader, float32 otherwise:
  // an infinity, a float64 past float32's range, a product of the scale
  // factor past it) is missing, and the load says how many and names the
  // file of the first.
  core::HostArray volume;
  // (N, H, W) booleans, true = nodata.
  core::HostArray nodata_mask;
  // timestamps, t_norms, crs, transform, width, height, n_bands,
  // trans_matrix and, when an extent was found, bounds.
  core::Json meta_info;
  // The file of each frame and band (frames and bands of `volume`).
  FrameFiles file_of = {};
};

// "%Y-%m-%d %H:%M:%S" of a date-time (fractions of a second dropped).
std::string timestamp_text(const core::DateTime& dt);

// Settings of the three loading operations after their paths. Every
// scale factor must be positive and finite, also once the loader's element
// type (float16, else float32) holds it: ValueError "scale_factor must be
// positive and finite, got 0.0" before anything is read otherwise.
struct LoadFolderOptions {
  std::int64_t expected_bands = 1;
  double scale_factor = 0.1;
  std::optional<ValidRange> valid_range = std::nullopt;
  bool p99_removal = false;
  std::optional<core::DateTime> global_start_date = std::nullopt;
  std::optional<core::DateTime> global_end_date = std::nullopt;
};

struct LoadHiGlassOptions {
  double scale_factor = 1.0;
  std::optional<ValidRange> valid_range = std::nullopt;
  // Accepted; the P99 cut is applied to standard folders only.
  bool p99_removal = false;
  std::optional<core::DateTime> global_start_date = std::nullopt;
  std::optional<core::DateTime> global_end_date = std::nullopt;
};

// One factor for both variables, or a list whose first two elements are
// the LAI and the FPAR factor.
using PairScaleFactor = std::variant<double, std::vector<double>>;

struct LoadPairOptions {
  PairScaleFactor scale_factor = 1.0;
  std::optional<ValidRange> valid_range = std::nullopt;
  // Accepted; the P99 cut is applied to standard folders only.
  bool p99_removal = false;
  std::optional<core::DateTime> global_start_date = std::nullopt;
  std::optional<core::DateTime> global_end_date = std::nullopt;
  // (first year, last year), both inclusive.
  std::optional<std::pair<int, int>> year_range = std::nullopt;
};

class ZORVDatasetLoader {
 public:
  // `dtype` must be a floating kind (the volume holds NaN): TypeError
  // otherwise.
  explicit ZORVDatasetLoader(core::DType dtype = core::DType::f16);

  core::DType dtype_np() const { return dtype_np_; }

  // Dated GeoTIFFs under `folder_path` and its sub-folders. Throws
  // ValueError "No valid files found with format *_DYYYYMMDD_*.tif" when no
  // file is dated within the global range; errors of the reference file
  // propagate; a file that fails in the reading loop is reported and its
  // frame is NaN.
  LoadedCube load_folder(const std::filesystem::path& folder_path, const LoadFolderOptions& options = {}) const;

  // "HiGLASS_*.tif" year files directly in `folder_path`, 73 five-day
  // frames a year. Throws ValueError "No 'HiGLASS_*.tif' files found.";
  // raster errors and a file of another size propagate.
  LoadedCube load_folder_HiGLASS(const std::filesystem::path& folder_path, const LoadHiGlassOptions& options = {}) const;

  // LAI and FPAR year files of `tile_name` under folder_path/LAI and
  // folder_path/FPAR, paired by year; band 0 LAI, band 1 FPAR.
  LoadedCube load_folder_HiGLASS_LAI_FPAR(const std::filesystem::path& folder_path, const std::string& tile_name,
                                          const LoadPairOptions& options = {}) const;

 private:
  core::DType dtype_np_;
};

}  // namespace zorvkit::encoder
