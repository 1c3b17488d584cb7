// The granule source: one MGRS tile of Harmonized Landsat and Sentinel-2
// (HLS) granule folders, of the Landsat-derived "HLS.L30" and the
// Sentinel-2-derived "HLS.S30" lines, as one data source of ten canonical
// reflectance bands. Every complete granule folder is one frame; a band the
// granule's sensor does not observe, a fill value and a pixel the quality
// layer ("Fmask") flags are NaN.
//
// The tables are immutable after static initialisation and the functions
// are re-entrant. A `TwinsatTileSource` keeps no file open and is read by
// one thread at a time, like every source.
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
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/meta.hpp"

namespace zorvkit::encoder {

inline constexpr int SENSOR_L30 = 0;
inline constexpr int SENSOR_S30 = 1;
// Bits 0 to 3 of an Fmask code mark the pixel unusable.
inline constexpr int FMASK_INVALID_BITS = 15;
// The fill value of band files that declare no nodata value.
inline constexpr int TWINSAT_FILL = -9999;
// Stored band value to reflectance.
inline constexpr double TWINSAT_SCALE = 0.0001;
// The granule id grammar.
inline constexpr const char* GRANULE_RE =
    R"(^HLS\.(S30|L30)\.(T[0-9A-Z]{5})\.(\d{7}T\d{6})(?:\.|$))";

// One canonical band: its asset code in each product line (absent where the
// line does not observe it) and its centre wavelength in nanometres.
struct TwinsatBand {
  std::string name;
  std::string common_name;
  std::optional<std::string> l30_asset;
  std::optional<std::string> s30_asset;
  double center_wavelength = 0.0;
  std::string unit = "1";

  friend bool operator==(const TwinsatBand&, const TwinsatBand&) = default;
};

extern const std::map<int, std::string> SENSOR_NAME;
// Channel order: the six bands both lines observe, then the four red-edge
// and broad-NIR bands only Sentinel-2 has. "B05"-"B07" name different bands
// in the two lines, so an asset code is always taken from the granule's own
// line.
extern const std::vector<TwinsatBand> TWINSAT_BANDS;
extern const std::vector<std::string> CANONICAL_BAND_NAMES;
extern const std::vector<std::string> L30_BAND_NAMES;
extern const std::vector<std::string> S30_BAND_NAMES;
extern const std::vector<format::SensorInfo> TWINSAT_SENSORS;

struct TwinsatGranuleId {
  int sensor_id = SENSOR_L30;
  std::string tile;           // "T" and five digits or capitals
  core::DateTime acquired{1, 1, 1};  // UTC as written, to the second
  bool operator==(const TwinsatGranuleId&) const = default;
};

// Parses the last component of `name` (a trailing separator ignored).
// Throws ValueError "not an HLS granule id: <name>" outside the grammar (ASCII
// digits only), and the date-time range error for a day of year or a clock
// the calendar does not have (day 366 of a common year is 1 January next).
TwinsatGranuleId parse_twinsat_granule_id(std::string_view name);

// Ten flags: the channels granules of `sensor_id` observe. ValueError
// "unknown HLS sensor_id=<id>" for another id.
std::array<bool, 10> channel_availability(std::int64_t sensor_id);

// One granule folder found by the scan.
struct TwinsatGranule {
  std::filesystem::path dir;
  int sensor_id = SENSOR_L30;
  std::string tile;
  core::DateTime acquired{1, 1, 1};
};

namespace detail {
// True when `granule_dir` holds "Fmask" and every band asset of the sensor
// (the L30 list for any id but S30), each file at least 50,000 bytes.
bool _granule_complete(const std::filesystem::path& granule_dir, std::int64_t sensor_id);
// Why `granule_dir` is not complete ("B05 missing in <dir>", "<file> has
// 812 bytes, under 50,000"), or none when it is.
std::optional<std::string> _granule_gap(const std::filesystem::path& granule_dir,
                                        std::int64_t sensor_id);
// The first file (by name) directly in `granule_dir` whose name ends in
// "." + asset + ".tif" (case-sensitive). FileNotFoundError
// "<asset> not found in <dir>".
std::filesystem::path _asset_path(const std::filesystem::path& granule_dir, std::string_view asset);
// Canonical band name -> asset code of one line ("l30_asset" or "s30_asset").
core::Json _source_assets(std::string_view attr);
}  // namespace detail

struct TwinsatOptions {
  std::optional<std::int64_t> year{};
  std::optional<core::DateTime> start{};  // both bounds included
  std::optional<core::DateTime> end{};
  // row0, row1, col0, col1 of the tile grid.
  std::optional<std::vector<std::int64_t>> spatial_window{};
};

class TwinsatTileSource : public DataSource {
 public:
  using Options = TwinsatOptions;

  // One HLS MGRS tile, L30+S30 granules mapped to canonical 10 bands.
  // Throws, in this order: ValueError "spatial_window must be [row0, row1,
  // col0, col1]"; FileNotFoundError "no HLS L30/S30 granules under <root>";
  // ValueError "TwinsatTileSource requires one MGRS tile, found ['A', 'B']";
  // the B02 lookup and raster errors; ValueError "spatial_window (r0, r1,
  // c0, c1) outside HxW".
  TwinsatTileSource(std::filesystem::path root, const Options& options = {});

  std::string_view name() const override { return "twinsat"; }
  std::string_view class_name() const override { return "TwinsatTileSource"; }

  // Granule folders below `root` (never `root` itself; linked folders are
  // not entered, unreadable ones skipped), filtered by year and time bounds
  // and completeness, ordered by (acquired, sensor id), ties by path. Each
  // folder skipped as incomplete adds its reason to `skipped` when given.
  static std::vector<TwinsatGranule> _scan_granules(const std::filesystem::path& root,
                                                    std::optional<std::int64_t> year,
                                                    std::optional<core::DateTime> start = {},
                                                    std::optional<core::DateTime> end = {},
                                                    std::vector<std::string>* skipped = nullptr);

  // Reflectance of frame t over the source's rows [r0, r1) and columns
  // [c0, c1). IndexError "time index t outside [0, T)" and ValueError
  // "window (r0, r1, c0, c1) outside HxW" before any file is opened; an
  // empty window opens no file. A band or Fmask raster whose size differs
  // from the tile grid is a ValueError naming the file.
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;

  const std::filesystem::path& root() const { return root_; }
  const std::string& tile() const { return tile_; }
  const std::vector<TwinsatGranule>& granules() const { return granules_; }
  std::int64_t row0() const { return row0_; }
  std::int64_t col0() const { return col0_; }

 private:
  std::filesystem::path root_;
  std::optional<std::int64_t> year_;
  std::optional<core::DateTime> start_, end_;
  std::string tile_;
  std::vector<TwinsatGranule> granules_;
  std::int64_t row0_ = 0, col0_ = 0;
  std::int64_t grid_height_ = 0, grid_width_ = 0;
};

// The granule source over `root` with the layout's `year` and
// `spatial_window` as given (null when absent; numbers converted to
// integers, other kinds a TypeError naming the argument) and the time
// bounds already resolved. Source selection calls it for "twinsat".
std::unique_ptr<DataSource> make_twinsat_tile_source(const std::filesystem::path& root,
                                                     const core::Json& year,
                                                     std::optional<core::DateTime> start,
                                                     std::optional<core::DateTime> end,
                                                     const core::Json& spatial_window);

}  // namespace zorvkit::encoder
