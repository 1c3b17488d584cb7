// Helpers of the data sources shared by their implementation files and
// tested directly; not part of the public interface.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/nodata.hpp"

namespace zorvkit::core {
class GdalRaster;
class RasterData;
}

namespace zorvkit::encoder::detail {

// The header record of one raster, read without pixels.
struct RasterMeta {
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t band_count = 0;
  std::string dtype;                 // band 1's sample type name
  std::optional<std::string> crs;    // "AUTH:CODE" when the CRS carries one, else WKT
  std::array<double, 6> transform{}; // a..f; the identity without a geotransform
  std::optional<core::Nodata> nodata;  // every band's (core::common_band_nodata)
};

// Opens `path`, reads its header record and closes it again; the raster
// layer's errors pass through.
RasterMeta _read_meta(const std::filesystem::path& path);
RasterMeta raster_meta(const core::GdalRaster& raster);

// Bands `bands` (numbered from 1) of `raster` over rows [r0, r1) and
// columns [c0, c1) as (bands, rows, cols) in the stored type, after the
// window check below.
core::RasterData read_checked(const core::GdalRaster& raster, std::span<const int> bands,
                              std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1);

// Bands `bands` (numbered from 1) of `raster` over rows [r0, r1) and
// columns [c0, c1) as a (rows, cols, bands) float32 array, each element
// converted from the stored type. The window is checked before anything is
// allocated: ValueError "window [r0:r1, c0:c1] outside raster of R x C:
// <path>". With `nodata`, the samples are compared with it in their stored
// type: a nodata sample becomes the nodata's nearest double in float32, and
// any other sample that would round onto that float (integers wider than
// 24 bits and float64 can) becomes the adjacent float on its own side
// (past an infinity, where there is none, the one on the other side), so a
// float32 comparison finds the nodata samples alone. A float64 beyond
// float32's range becomes an infinity, as any conversion gives.
core::HostArray read_window_f32(const core::GdalRaster& raster, std::span<const int> bands,
                                std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                std::int64_t c1, const std::optional<core::Nodata>& nodata = std::nullopt);
// Every band.
core::HostArray read_all_bands_f32(const core::GdalRaster& raster, std::int64_t r0,
                                   std::int64_t r1, std::int64_t c0, std::int64_t c1,
                                   const std::optional<core::Nodata>& nodata = std::nullopt);

// Entries directly in `dir` whose file names satisfy `keep`, sorted by
// name (byte-wise), so results never depend on the file system's listing
// order. A folder that cannot be listed has no entries.
std::vector<std::filesystem::path> list_entries(
    const std::filesystem::path& dir, const std::function<bool(const std::string&)>& keep);

// IndexError "time index <t> outside [0, <T>)" unless 0 <= t < T.
void check_time_index(std::int64_t t, std::int64_t T);

// ValueError "time zone offsets are not supported: '<text>'" when the clock
// part of an ISO text (after its "T" or blank) carries "Z", "+" or "-".
void refuse_time_zone(std::string_view text);

// A layout time bound: null -> absent; any other value in its text form,
// trimmed, every "Z" removed; with "T" an ISO date-time, with 10 characters
// "%Y-%m-%d", else "%Y-%m-%d %H:%M:%S". The parsers' ValueErrors pass
// through; a numeric UTC offset is refused (`refuse_time_zone`).
std::optional<core::DateTime> _parse_layout_datetime(const core::Json& value);

// A bound at exactly midnight widened to 23:59:59 of that day; any other
// value (and absence) unchanged.
std::optional<core::DateTime> _inclusive_end(const std::optional<core::DateTime>& value);

// The year of a year file: the first "_"- or "."-separated token of the
// file name made of four ASCII digits starting with "20"; absent otherwise.
std::optional<int> _year_from_name(std::string_view name);

}  // namespace zorvkit::encoder::detail
