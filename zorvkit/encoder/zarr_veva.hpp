// ZarrVevaSource: one (time, rows, columns) variable of a Zarr store, read
// frame by frame through GDAL's multidimensional API without loading the
// cube. Frames come back scaled to physical units, clipped to the valid
// range and normalised to [0, 1] by it, then cast to the element type, so
// magnitudes beyond the half-precision range survive a half-precision cube.
//
// The store must carry consolidated metadata (.zmetadata). Time labels are
// decoded from the CF "units" attribute of the "time" coordinate
// ("<days|hours|minutes|seconds> since <date>[ <time>]") on the standard,
// gregorian or proleptic_gregorian calendar.
//
// Nodata: a stored sample equal to the array's "fill_value" or to one of the
// variable's CF "_FillValue" / "missing_value" attributes (compared in the
// stored type, before scale and offset) is read as NaN, like a stored NaN.
// Orientation: frames come north-up and west-left whatever the store's
// order: rows are reversed when the latitudes rise, columns when the
// longitudes fall, and the metadata describes the reversed grid.
// Longitudes advance with their steps taken modulo 360, so a grid across
// the antimeridian (170 .. 180, -179 .. -170) is one grid of 1-degree
// columns; its values are not wrapped, and its transform places the
// columns at 170 .. 190 east.
//
// Thread contract: one thread at a time (the streaming trainer reads frames
// on its frame-pool thread while nothing else uses the source). The store
// stays open for the source's life; nothing changes after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/streaming_source.hpp"

namespace zorvkit::encoder {

// The OGC WKT 1 text of EPSG 4326, which every Zarr store's metadata names.
extern const char* const kWgs84Wkt;

class ZarrVevaSource final : public StreamingSource {
 public:
  // Opens `zarr_path`, resolves the variable (none: the store's only data
  // variable), reads its scale and offset, and cuts the time axis to
  // [global_start_date, global_end_date - 1 hour]. Throws:
  //   TypeError when `dtype_np` is not a floating kind;
  //   FileNotFoundError / OSError when the store cannot be opened;
  //   ValueError when it has no consolidated metadata;
  //   KeyError "Variable 'c' not in Zarr store; available: ['a', 'b']";
  //   ValueError "Zarr store contains 2 data variables ['a', 'b']; specify
  //     zarr_variable in the config.";
  //   KeyError when the variable has no "time" coordinate, ValueError for
  //     undecodable time units or an unsupported calendar;
  //   ValueError "Empty time slice for variable 'x' between A and B";
  //   ValueError when the variable is not (time, rows, columns);
  //   ValueError "Zarr store 'P': 'KEY' ..." for a broken metadata entry (not
  //     JSON, an unknown dtype or compressor, a fill value that is no number,
  //     a first chunk of the wrong size, an array the store holds that
  //     .zmetadata does not list), for a scale_factor or add_offset
  //     attribute that is NaN or an infinity ("Zarr store 'P':
  //     'v/.zattrs' gives the scale_factor inf, which is not a finite
  //     number") and for a time label that is NaN or lies past the years a
  //     date holds (1e300 hours);
  //   ValueError "scale_factor must be a finite number, got inf" for a
  //     given scale that is not;
  //   ValueError "Zarr store 'P': the coordinate 'latitude' ..." for a
  //     spatial coordinate that is not finite or not strictly monotonic
  //     (longitudes: not even with their steps taken modulo 360, or going
  //     round the globe more than once), naming a coordinate chunk that is
  //     missing from the store when one is involved, and for coordinates
  //     whose pixel edges, and so the transform or the bounds, would not be
  //     finite.
  ZarrVevaSource(std::string zarr_path, std::optional<std::string> variable,
                 std::optional<core::DateTime> global_start_date, std::optional<core::DateTime> global_end_date,
                 std::optional<double> scale_factor = std::nullopt,
                 std::optional<std::pair<double, double>> valid_range = std::nullopt,
                 core::DType dtype_np = core::DType::f16);
  ~ZarrVevaSource() override;
  ZarrVevaSource(const ZarrVevaSource&) = delete;
  ZarrVevaSource& operator=(const ZarrVevaSource&) = delete;

  std::int64_t n_timesteps() const override { return n_; }
  std::int64_t height() const override { return h_; }
  std::int64_t width() const override { return w_; }
  std::int64_t n_bands() const override { return 1; }
  double scale_factor() const override { return scale_factor_; }
  std::optional<std::pair<double, double>> valid_range() const override { return valid_range_; }

  // Frames at slice positions `time_indices` (order and repeats kept) as a
  // (K, H, W, 1) array of the element type: clip(v * scale + offset, vmin,
  // vmax) normalised as every reader decodes the recorded range [[vmin,
  // vmax]] (reader::ValueScale), computed in float32; NaN stays NaN. Checks before reading, in this order: IndexError "time_indices out
  // of range [0, N)"; ValueError "read_timesteps requires valid_range to be
  // set (...)"; ValueError when the range is not finite or vmin > vmax, and
  // when the frames would need more memory than the machine has available.
  // A boolean variable holding a byte other than 0 or 1 is a ValueError.
  core::HostArray read_timesteps(std::span<const std::int64_t> time_indices) override;
  // The same frames before the normalisation: clip(v * scale + offset, vmin,
  // vmax) as float32, the same checks.
  core::HostArray read_samples(std::span<const std::int64_t> time_indices) override;

  // The fourteen-key metadata dictionary; reads coordinates and attributes,
  // never pixels. KeyError without "latitude" or "longitude" coordinates,
  // IndexError when one of them is empty.
  core::Json build_meta_info() const override;

  const std::string& variable() const { return variable_; }
  double add_offset() const { return add_offset_; }
  core::DType dtype_np() const { return dtype_np_; }
  const core::DateTime& global_start_date() const { return global_start_date_; }
  const core::DateTime& global_end_date() const { return global_end_date_; }
  // Time labels of the slice, in slice order.
  const std::vector<core::DateTime>& times() const { return times_; }

 private:
  struct Handles;
  // The frames as read_samples returns them, with the checks of
  // read_timesteps; the memory check counts `result_value_bytes` more per
  // value for the caller's converted copy.
  std::vector<float> read_clipped(std::span<const std::int64_t> time_indices,
                                  std::size_t result_value_bytes);

  std::string zarr_path_;
  core::DType dtype_np_;
  std::unique_ptr<Handles> handles_;
  std::string variable_;
  double add_offset_ = 0.0;
  double scale_factor_ = 1.0;
  std::string units_;
  std::string long_name_;
  // Store time index of each slice position.
  std::vector<std::int64_t> time_index_;
  std::vector<core::DateTime> times_;
  core::DateTime global_start_date_{1970, 1, 1};
  core::DateTime global_end_date_{1970, 1, 1};
  std::int64_t n_ = 0, h_ = 0, w_ = 0;
  std::optional<std::pair<double, double>> valid_range_;
  // Stored samples that mean nodata, each exact in the stored type.
  std::vector<double> nodata_values_;
  // The same nodata of 8-byte integer samples, exact in their stored type.
  std::vector<std::int64_t> nodata_int64_;
  std::vector<std::uint64_t> nodata_uint64_;
  // Samples wider than a float's 24-bit significand are read as doubles, and
  // 8-byte integers ('i' or 'u', else 0) in their stored type, so that the
  // nodata comparison stays exact.
  bool wide_samples_ = false;
  char wide_integers_ = 0;
  bool boolean_samples_ = false;
  // Rows reversed (latitudes rise) / columns reversed (longitudes fall).
  bool flip_rows_ = false, flip_cols_ = false;
  // The longitudes advance only with their steps taken modulo 360.
  bool lon_wraps_ = false;
};

}  // namespace zorvkit::encoder
