// Data sources: every file input layout read as one cube of T frames of
// H x W pixels with C channels, through one primitive, `read_window`.
//
// `DataSource` is the base and is itself usable (an empty cube whose reads
// raise a not-implemented error). Each layout is one subclass: a dated
// GeoTIFF folder (`FolderSeriesSource`), one GeoTIFF as one frame
// (`SingleImageSource`) or as one band per frame (`MultibandTimeSource`), a
// frame-array folder (`NpySeriesSource`) and multi-variable year files
// (`DualVarMultibandSource`); the granule source lives in `twinsat`.
// `open_source` picks the source for an input and its dataset mode.
//
// Windows are (rows, cols, C) float32 arrays holding the stored samples,
// unless a source sets `scales` (its windows are then in physical units).
// In a GeoTIFF or frame-array source's windows only the nodata samples
// equal the nodata value in float32: the samples are compared with it in
// their stored type, and a wider integer or a float64 that would round onto
// it is the float next to it on its own side instead.
// No source clips or pads a window to the raster except the frame-array
// source, which slices.
//
// Thread contract: a source is read by one thread at a time (its handle
// cache is unguarded); `close` must not overlap a read. Sources own their
// raster handles; `close` releases them and the destructor runs `close`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/nodata.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/format/meta.hpp"

namespace zorvkit::core {
class GdalRaster;
}

namespace zorvkit::encoder {

class DataSource {
 public:
  DataSource();
  virtual ~DataSource();
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // The cube's attributes; a subclass constructor replaces the defaults.
  std::int64_t T = 0;
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t C = 0;
  // Name of the stored sample type ("uint16", ...); windows are float32.
  std::string dtype = "float32";
  std::optional<std::string> crs;
  // a, b, c, d, e, f in the order of `Affine`.
  std::optional<std::array<double, 6>> transform;
  // The stored value marking a missing sample (NaN possible); an 8-byte
  // integer as its nearest double.
  std::optional<double> nodata;
  std::optional<std::vector<core::DateTime>> dates;
  std::optional<std::vector<std::int64_t>> sensor_ids;
  // True: a NaN marks only its own channel as unobserved.
  bool keep_channel_nan = false;
  std::optional<std::vector<std::string>> band_names;
  // Per channel, the factor windows are already multiplied by.
  std::optional<std::vector<double>> scales;
  std::optional<std::vector<format::SensorInfo>> sensors;

  // Short name of the layout: "source" here, "folder", "single", "npy",
  // "multiband_time", "dual_var_multiband", "twinsat" in the subclasses.
  virtual std::string_view name() const { return "source"; }
  // The class name the text form starts with.
  virtual std::string_view class_name() const { return "DataSource"; }
  // The files of the frames, where the source has them: one a frame
  // (folder and frame-array sources), or the one file every frame comes
  // from (a single image, a band stack); empty otherwise.
  virtual std::vector<std::filesystem::path> files() const { return {}; }
  // The file channel `channel` of frame `t` is read from, for messages that
  // name a sample: here the frame's file where files() holds one a frame,
  // else the one file every frame comes from; none where the source has no
  // such file or `t` lies outside [0, T).
  virtual std::optional<std::filesystem::path> sample_file(std::int64_t t, std::int64_t channel) const;

  // Frame t over rows [r0, r1) and columns [c0, c1): a (r1-r0, c1-c0, C)
  // float32 array, new or (frame-array source) a view the caller may keep.
  // The base raises NotImplementedError without a message.
  virtual core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                      std::int64_t c0, std::int64_t c1);
  // read_window(t, 0, H, 0, W).
  core::HostArray read_full(std::int64_t t);

  // Closes every cached raster handle (a failing close is ignored) and
  // empties the cache. The source stays usable: a later read reopens.
  // Virtual so that test doubles can count closes.
  virtual void close() noexcept;

 protected:
  // The open handle of `path` from the handle cache (keyed by the path's
  // text, never normalised), opened on first use. A failed open caches
  // nothing and passes the raster layer's error on.
  core::GdalRaster& _ds(const std::filesystem::path& path);

 private:
  std::map<std::string, std::unique_ptr<core::GdalRaster>> handles_;
};

// "FolderSeriesSource(T=5, H=64, W=96, C=4, dtype=uint16)".
std::string to_string(const DataSource& source);

// Where a sample sits, as every message about one names it: "in /in/a.tif
// (frame 2, row 5, column 7)", or "(frame 2, row 5, column 7)" without a
// file.
std::string sample_place(const std::optional<std::filesystem::path>& file, std::int64_t t, std::int64_t row,
                         std::int64_t col);

// A folder of dated GeoTIFFs, one frame per file, each band a channel.
// Opens no file when built; each window opens, reads and closes its file.
class FolderSeriesSource : public DataSource {
 public:
  FolderSeriesSource(std::vector<std::filesystem::path> files,
                     std::vector<core::DateTime> dates, std::int64_t H, std::int64_t W,
                     std::int64_t C, std::string dtype, std::optional<std::string> crs,
                     std::optional<std::array<double, 6>> transform,
                     std::optional<core::Nodata> nodata = std::nullopt);

  std::string_view name() const override { return "folder"; }
  std::string_view class_name() const override { return "FolderSeriesSource"; }
  std::vector<std::filesystem::path> files() const override { return files_; }
  // IndexError "time index t outside [0, T)" before any file is opened.
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;

 private:
  std::vector<std::filesystem::path> files_;
  // The nodata as declared (`nodata` is its nearest double).
  std::optional<core::Nodata> declared_nodata_;
};

// One GeoTIFF as one frame (T = 1) whose bands are the channels. Every t
// reads the one frame; each window opens and closes the file.
class SingleImageSource : public DataSource {
 public:
  explicit SingleImageSource(std::filesystem::path path,
                             std::optional<std::vector<core::DateTime>> dates = std::nullopt);

  std::string_view name() const override { return "single"; }
  std::string_view class_name() const override { return "SingleImageSource"; }
  std::vector<std::filesystem::path> files() const override { return {path_}; }
  const std::filesystem::path& path() const { return path_; }
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;

 private:
  std::filesystem::path path_;
  // The nodata as declared (`nodata` is its nearest double).
  std::optional<core::Nodata> declared_nodata_;
};

// One GeoTIFF whose bands are the frames (T = band count, C = 1), read
// through one cached handle.
class MultibandTimeSource : public DataSource {
 public:
  explicit MultibandTimeSource(std::filesystem::path path,
                               std::optional<std::vector<core::DateTime>> dates = std::nullopt);

  std::string_view name() const override { return "multiband_time"; }
  std::string_view class_name() const override { return "MultibandTimeSource"; }
  std::vector<std::filesystem::path> files() const override { return {path_}; }
  const std::filesystem::path& path() const { return path_; }
  // IndexError "time index t outside [0, T)" before the file is opened.
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;

 private:
  std::filesystem::path path_;
  // The nodata as declared (`nodata` is its nearest double).
  std::optional<core::Nodata> declared_nodata_;
};

// A frame-array folder: "metadata.json" and one (H, W, C) NPY file per
// frame, validated when built; frames are mapped read-only per read.
class NpySeriesSource : public DataSource {
 public:
  explicit NpySeriesSource(const std::filesystem::path& root);

  std::string_view name() const override { return "npy"; }
  std::string_view class_name() const override { return "NpySeriesSource"; }
  std::vector<std::filesystem::path> files() const override { return files_; }
  const std::filesystem::path& root() const { return root_; }
  // Rows and columns are sliced like half-open ranges (clipped, negative
  // bounds from the far edge). A float32 frame's window of whole rows is a
  // view of the mapping; every other window is a new array.
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> files_;
  // The nodata as declared (`nodata` is its nearest double).
  std::optional<core::Nodata> declared_nodata_;
};

// N variables, each a stack of multi-band year files, one channel per
// variable, scaled to physical units with each file's nodata as NaN.
class DualVarMultibandSource : public DataSource {
 public:
  DualVarMultibandSource(std::filesystem::path root, const core::Json& layout);

  std::string_view name() const override { return "dual_var_multiband"; }
  std::string_view class_name() const override { return "DualVarMultibandSource"; }
  const std::filesystem::path& root() const { return root_; }
  std::int64_t bands_per_file() const { return bands_per_file_; }
  std::int64_t step_days() const { return step_days_; }
  const std::vector<int>& years() const { return years_; }
  // Per variable: year -> year file, every year found (not only common ones).
  const std::vector<std::map<int, std::filesystem::path>>& year_files() const { return files_; }
  // The year file of variable `channel` that holds frame `t`.
  std::optional<std::filesystem::path> sample_file(std::int64_t t, std::int64_t channel) const override;
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;

 private:
  std::filesystem::path root_;
  core::Json variables_;
  std::int64_t bands_per_file_ = 1;
  std::int64_t step_days_ = 5;
  std::vector<int> years_;
  std::vector<std::map<int, std::filesystem::path>> files_;
};

struct OpenSourceOptions {
  // Compared lower-cased; absent or empty means "auto".
  std::optional<std::string> dataset_mode{};
  bool bands_as_time = false;
  // A JSON object (TypeError "layout must be a dict" otherwise).
  std::optional<core::Json> layout{};
  // Handed to the single-file sources only.
  std::optional<std::vector<core::DateTime>> dates{};
  // Bound the granule source only.
  std::optional<core::DateTime> global_start_date{};
  std::optional<core::DateTime> global_end_date{};
};

// The source for `input_path` (taken as given, not made absolute) and its
// dataset mode: "npy"; "twinsat"; "dual_var_multiband", "higlass",
// "higlass_lai_fpar"; "auto", "standard", "folder", "single",
// "multiband_time". Reads no pixels. Throws ValueError
// "unknown dataset_mode: '<mode>'",
// "dataset_mode='npy' requires an NPY dataset directory",
// "dataset_mode='<mode>' requires a 'layout' dict", the layout time errors,
// and whatever the probe and the constructors raise.
std::unique_ptr<DataSource> open_source(const std::filesystem::path& input_path,
                                        const OpenSourceOptions& options = {});

// A probe record from a source's attributes alone, for layouts `probe`
// cannot scan: files (or `input_path` alone), sizes, dtype, crs, dates (or
// max(T, 1) placeholders of 2025-01-01), no nodata, bounds or size.
ProbeResult source_to_probe(const DataSource& src, const std::filesystem::path& input_path);

}  // namespace zorvkit::encoder
