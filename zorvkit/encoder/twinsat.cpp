/*
 * Turns a folder tree of HLS L30 and S30 granules of one tile into a time series that is read
 * window by window. The factory converts the JSON arguments and builds the source; its constructor
 * scans the tree, keeps complete granules in time order and fixes the grid from the first one.
 * Each read then opens the band files of one granule, scales them to float32 and blanks pixels by
 * the Fmask file. The band table drives all of this: its row order is the channel order, and its
 * two asset columns say which file a sensor has for a channel.
 */
#include "zorvkit/encoder/twinsat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/sources_internal.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;

// A granule needs every band file and its quality file at this size or
// more; a smaller file is an interrupted download.
constexpr std::uintmax_t kMinAssetBytes = 50000;

// The member pointer picks the sensor's asset column, and bands without a file in it are left out.
// It reads TWINSAT_BANDS while the constants below are being initialized, so the table has to be
// defined before them.
std::vector<std::string> band_names_where(std::optional<std::string> TwinsatBand::*field) {
  std::vector<std::string> out;
  for (const TwinsatBand& b : TWINSAT_BANDS) {
    if (b.*field) out.push_back(b.name);
  }
  return out;
}

// `attr` selects the asset column by its name as text and has to agree with the column that
// `bands` was built from, or the names and the asset map would describe different sensors.
format::SensorInfo sensor(int id, const char* name, const std::vector<std::string>& bands,
                          const char* platform, const char* instrument, const char* product,
                          const char* attr) {
  format::SensorInfo s;
  s.id = id;
  s.name = name;
  s.bands = bands;
  s.platform = platform;
  s.instrument = instrument;
  s.product = product;
  s.source_assets = detail::_source_assets(attr);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::map<int, std::string> SENSOR_NAME = {{SENSOR_L30, "L30"}, {SENSOR_S30, "S30"}};

// Row order is the channel order of the arrays that read_window returns. The six bands both
// sensors have must stay first, because channel_availability marks indices 0 to 5 for L30. The
// same file name can mean different channels: B05 is nir_narrow for L30 but red_edge_1 for S30, so
// look files up through the sensor's column.
const std::vector<TwinsatBand> TWINSAT_BANDS = {
    {"blue", "blue", "B02", "B02", 490.0},
    {"green", "green", "B03", "B03", 560.0},
    {"red", "red", "B04", "B04", 665.0},
    {"nir_narrow", "nir", "B05", "B8A", 865.0},
    {"swir1", "swir16", "B06", "B11", 1610.0},
    {"swir2", "swir22", "B07", "B12", 2200.0},
    {"red_edge_1", "rededge", std::nullopt, "B05", 705.0},
    {"red_edge_2", "rededge", std::nullopt, "B06", 740.0},
    {"red_edge_3", "rededge", std::nullopt, "B07", 783.0},
    {"nir_broad", "nir08", std::nullopt, "B08", 842.0},
};

const std::vector<std::string> CANONICAL_BAND_NAMES = [] {
  std::vector<std::string> out;
  for (const TwinsatBand& b : TWINSAT_BANDS) out.push_back(b.name);
  return out;
}();
// Six names for L30 and ten for S30. Namespace-scope objects in one source file are initialized
// from top to bottom, so this has to stay below the band table and above TWINSAT_SENSORS.
const std::vector<std::string> L30_BAND_NAMES = band_names_where(&TwinsatBand::l30_asset);
const std::vector<std::string> S30_BAND_NAMES = band_names_where(&TwinsatBand::s30_asset);

const std::vector<format::SensorInfo> TWINSAT_SENSORS = {
    sensor(SENSOR_L30, "L30", L30_BAND_NAMES, "Landsat-8/9", "OLI", "HLS.L30", "l30_asset"),
    sensor(SENSOR_S30, "S30", S30_BAND_NAMES, "Sentinel-2", "MSI", "HLS.S30", "s30_asset"),
};

// Reads the name by fixed positions. In HLS.S30.T32TQM.2021185T101031.v2.0 the line is at 4, the
// tile T32TQM at 8, year and day at 15 and the time at 23, giving 4 July 2021, 10:10:31. Text
// after position 29 is not looked at. Malformed names end in ValueError, which the scan takes as
// "not a granule".
TwinsatGranuleId parse_twinsat_granule_id(std::string_view name) {
  // A path works as well as a bare name: trailing slashes go first, otherwise the part after the
  // last slash would be empty.
  std::string_view last = name;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  const std::size_t slash = last.find_last_of('/');
  if (slash != std::string_view::npos) last.remove_prefix(slash + 1);
  // It throws on each call; the declared return type only lets callers write `return reject()`.
  const auto reject = [&]() -> TwinsatGranuleId {
    throw core::ValueError("not an HLS granule id: " + std::string(name));
  };
  // "HLS." line "." tile "." YYYYDDD "T" HHMMSS, then "." or the end.
  if (last.size() < 29 || last.substr(0, 4) != "HLS." || last[7] != '.' || last[14] != '.' ||
      last[22] != 'T' || (last.size() > 29 && last[29] != '.')) {
    return reject();
  }
  const std::string_view line = last.substr(4, 3);
  if (line != "S30" && line != "L30") return reject();
  if (last[8] != 'T') return reject();
  for (std::size_t i = 9; i < 14; ++i) {
    const char c = last[i];
    if (!is_digit(c) && !(c >= 'A' && c <= 'Z')) return reject();
  }
  for (std::size_t i = 15; i < 29; ++i) {
    if (i != 22 && !is_digit(last[i])) return reject();
  }
  // Plain decimal reading without checks of its own. The loop above has already proved these
  // positions to be digits, and four digits at most cannot overflow an int.
  const auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (last[i] - '0');
    return v;
  };
  const int year = num(15, 4), doy = num(19, 3);
  if (doy < 1 || doy > 366) throw core::ValueError("day of year must be in 1..366");
  TwinsatGranuleId id;
  id.sensor_id = line == "S30" ? SENSOR_S30 : SENSOR_L30;
  id.tile = std::string(last.substr(8, 6));
  // Counting days from 1 January leaves leap years to the calendar: day 60 adds 59 days and is 29
  // February in 2020 but 1 March in 2021.
  try {
    id.acquired = core::DateTime(year, 1, 1, num(23, 2), num(25, 2), num(27, 2))
                      .plus_days(static_cast<std::int64_t>(doy - 1));
  } catch (const core::OverflowError& e) {
    // Day 366 of 9999 leaves the calendar: a bad name, like any other.
    throw core::ValueError(e.what());
  }
  return id;
}

// Index i stands for row i of TWINSAT_BANDS, so a change to the table's order or length has to be
// carried over here. The array starts out all false, which leaves channels 6 to 9 off for L30.
std::array<bool, 10> channel_availability(std::int64_t sensor_id) {
  std::array<bool, 10> out{};
  if (sensor_id == SENSOR_S30) {
    out.fill(true);
  } else if (sensor_id == SENSOR_L30) {
    for (std::size_t i = 0; i < 6; ++i) out[i] = true;
  } else {
    throw core::ValueError("unknown HLS sensor_id=" + core::format_int(sensor_id));
  }
  return out;
}

namespace detail {

namespace {

// Files directly in `dir` whose names end in "." + asset + ".tif", by name.
std::vector<fs::path> asset_matches(const fs::path& dir, std::string_view asset) {
  // The leading dot makes the asset a whole name part, so asking for B05 does not match a file
  // ending in "xB05.tif".
  const std::string suffix = "." + std::string(asset) + ".tif";
  return list_entries(dir, [&](const std::string& name) {
    // The length test has to come first: the sizes are unsigned, and the subtraction would wrap
    // for a name shorter than the suffix.
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

}  // namespace

// Returns the first problem found as text, or nullopt for a complete granule. Fmask is checked
// before the bands, and bands the sensor lacks are not asked for. A sensor id other than S30 uses
// the L30 column.
std::optional<std::string> _granule_gap(const fs::path& granule_dir, std::int64_t sensor_id) {
  std::vector<std::string> needed{"Fmask"};
  for (const TwinsatBand& b : TWINSAT_BANDS) {
    const auto& asset = sensor_id == SENSOR_S30 ? b.s30_asset : b.l30_asset;
    if (asset) needed.push_back(*asset);
  }
  for (const std::string& asset : needed) {
    const std::vector<fs::path> matches = asset_matches(granule_dir, asset);
    if (matches.empty()) return asset + " missing in " + granule_dir.string();
    // The size test looks at the first match, the same file _asset_path hands out for reading. A
    // file of 49,999 bytes is reported, one of 50,000 passes.
    if (fs::file_size(matches.front()) < kMinAssetBytes) {
      return matches.front().string() + " has " + std::to_string(fs::file_size(matches.front())) +
             " bytes, under 50,000";
    }
  }
  return std::nullopt;
}

bool _granule_complete(const fs::path& granule_dir, std::int64_t sensor_id) {
  return !_granule_gap(granule_dir, sensor_id);
}

fs::path _asset_path(const fs::path& granule_dir, std::string_view asset) {
  const std::vector<fs::path> matches = asset_matches(granule_dir, asset);
  if (matches.empty()) {
    throw core::FileNotFoundError(std::string(asset) + " not found in " + granule_dir.string());
  }
  return matches.front();
}

// Maps band names to file names and leaves out bands without a file, so the L30 map has no
// red_edge_1. An `attr` other than "s30_asset" selects the L30 column.
core::Json _source_assets(std::string_view attr) {
  core::Json out = core::Json::object();
  for (const TwinsatBand& b : TWINSAT_BANDS) {
    const auto& asset = attr == "s30_asset" ? b.s30_asset : b.l30_asset;
    if (asset) out[b.name] = *asset;
  }
  return out;
}

}  // namespace detail

// Collects candidates by name prefix, then narrows them by type, parsed name, date and
// completeness, the check that searches the folder coming last. Texts about incomplete granules go
// to `skipped` when it is given. An unreadable root gives an empty list, not an exception.
std::vector<TwinsatGranule> TwinsatTileSource::_scan_granules(const fs::path& root,
                                                              std::optional<std::int64_t> year,
                                                              std::optional<core::DateTime> start,
                                                              std::optional<core::DateTime> end,
                                                              std::vector<std::string>* skipped) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // Linked folders are not entered (no follow_directory_symlink), and a
  // folder that cannot be read is skipped rather than ending the scan.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (!ec) {
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) {
        ec.clear();
        continue;
      }
      if (it->path().filename().string().rfind("HLS.", 0) == 0) candidates.push_back(it->path());
    }
  }
  // Directory iteration has no defined order. Sorting by path here, with the stable sort below,
  // gives granules of equal time and sensor the same order on each run.
  std::sort(candidates.begin(), candidates.end());
  std::vector<TwinsatGranule> out;
  for (const fs::path& dir : candidates) {
    std::error_code type_ec;
    // Band files can begin with "HLS." as well, so the candidates include plain files, which drop
    // out here.
    if (!fs::is_directory(dir, type_ec)) continue;
    TwinsatGranuleId id;
    try {
      id = parse_twinsat_granule_id(dir.filename().string());
    } catch (const core::ValueError&) {
      continue;
    }
    // The date filters run before the completeness check, so granules outside the range are not
    // reported as skipped. `start` and `end` are both inclusive.
    if (year && id.acquired.year() != *year) continue;
    if (start && id.acquired < *start) continue;
    if (end && id.acquired > *end) continue;
    if (const auto gap = detail::_granule_gap(dir, id.sensor_id)) {
      if (skipped != nullptr) skipped->push_back(*gap);
      continue;
    }
    out.push_back({dir, id.sensor_id, id.tile, id.acquired});
  }
  // This order becomes the time axis: index t of read_window, `dates` and `sensor_ids` all follow
  // it. At equal times the lower sensor id comes first.
  std::stable_sort(out.begin(), out.end(), [](const TwinsatGranule& a, const TwinsatGranule& b) {
    if (a.acquired != b.acquired) return a.acquired < b.acquired;
    return a.sensor_id < b.sensor_id;
  });
  return out;
}

// Scans the disk during construction and throws when no complete granule is left, when several
// tiles turn up or when the window does not fit. A window narrows H, W and the transform, so
// callers see it as the whole raster.
TwinsatTileSource::TwinsatTileSource(fs::path root, const Options& options)
    : root_(std::move(root)), year_(options.year), start_(options.start), end_(options.end) {
  keep_channel_nan = true;
  C = static_cast<std::int64_t>(TWINSAT_BANDS.size());
  // Checked before the scan, and needed by the w[0] to w[3] accesses further down.
  if (options.spatial_window && options.spatial_window->size() != 4) {
    throw core::ValueError("spatial_window must be [row0, row1, col0, col1]");
  }
  std::vector<std::string> skipped;
  granules_ = _scan_granules(root_, year_, start_, end_, &skipped);
  // The message counts the incomplete folders and quotes the first gap, which tells a tree without
  // matches from one with broken downloads.
  if (granules_.empty()) {
    std::string why;
    if (!skipped.empty()) {
      why = " (" + std::to_string(skipped.size()) + " granule folder" +
            (skipped.size() == 1 ? "" : "s") +
            " skipped as incomplete: an asset missing or under 50,000 bytes; first: " +
            skipped.front() + ")";
    }
    throw core::FileNotFoundError("no HLS L30/S30 granules under " + root_.string() + why);
  }
  // One grid, taken from the first granule, serves all dates, so granules of different tiles
  // cannot share a source.
  std::set<std::string> tiles;
  for (const TwinsatGranule& g : granules_) tiles.insert(g.tile);
  if (tiles.size() != 1) {
    std::string list = "[";
    for (const std::string& t : tiles) list += (list.size() > 1 ? ", " : "") + core::quote(t);
    throw core::ValueError("TwinsatTileSource requires one MGRS tile, found " + list + "]");
  }
  // B02 is in both asset columns, so it exists whichever sensor comes first, and the scan has
  // already found it in this granule.
  const core::GdalRaster grid(detail::_asset_path(granules_.front().dir, "B02"));
  const detail::RasterMeta m = detail::raster_meta(grid);
  dtype = m.dtype;
  crs = m.crs;
  // read_window replaces fill values by NaN, so its output carries no separate nodata value.
  nodata = std::nullopt;
  grid_height_ = m.height;
  grid_width_ = m.width;
  std::int64_t r0 = 0, r1 = m.height, c0 = 0, c1 = m.width;
  if (options.spatial_window) {
    const auto& w = *options.spatial_window;
    r0 = w[0];
    r1 = w[1];
    c0 = w[2];
    c1 = w[3];
    // Ranges are half-open and must hold at least one row and one column; read_window, by
    // contrast, accepts empty ranges.
    if (!(0 <= r0 && r0 < r1 && r1 <= m.height && 0 <= c0 && c0 < c1 && c1 <= m.width)) {
      throw core::ValueError("spatial_window (" + core::format_int(r0) + ", " + core::format_int(r1) +
                             ", " + core::format_int(c0) + ", " + core::format_int(c1) +
                             ") outside " + core::format_int(m.height) + "x" +
                             core::format_int(m.width));
    }
  }
  // Keeps the window's corner for read_window to add back. A window [100, 300, 50, 150] gives H =
  // 200 and W = 100, and reading rows 0 to 200 then fetches file rows 100 to 300. grid_height_ and
  // grid_width_ stay at the full file size, which check_grid compares against.
  row0_ = r0;
  col0_ = c0;
  H = r1 - r0;
  W = c1 - c0;
  std::array<double, 6> t = m.transform;
  // The transform has to follow the corner, or pixel (0, 0) would be placed at the corner of the
  // full tile. The column offset is passed first, then the row.
  if (row0_ != 0 || col0_ != 0) {
    const format::Affine moved = format::Affine(t[0], t[1], t[2], t[3], t[4], t[5])
                                     .translate_pixel(static_cast<double>(col0_),
                                                      static_cast<double>(row0_));
    t = moved.to_list();
  }
  transform = t;
  T = static_cast<std::int64_t>(granules_.size());
  std::vector<core::DateTime> acquired;
  std::vector<std::int64_t> ids;
  for (const TwinsatGranule& g : granules_) {
    acquired.push_back(g.acquired);
    ids.push_back(g.sensor_id);
  }
  dates = std::move(acquired);
  sensor_ids = std::move(ids);
  band_names = CANONICAL_BAND_NAMES;
  scales = std::vector<double>(static_cast<std::size_t>(C), TWINSAT_SCALE);
  sensors = TWINSAT_SENSORS;
  tile_ = *tiles.begin();
}

namespace {

// Compares the size of the whole file, not of the window: a raster of another size could still
// contain the window but would show other ground.
void check_grid(const core::GdalRaster& raster, std::int64_t height, std::int64_t width) {
  const auto& h = raster.header();
  if (h.height != height || h.width != width) {
    throw core::ValueError(raster.path().string() + ": raster size " + core::format_int(h.height) +
                           "x" + core::format_int(h.width) + " differs from the tile grid " +
                           core::format_int(height) + "x" + core::format_int(width));
  }
}

}  // namespace

// Returns rows x cols x channels as float32, with the channels of a pixel side by side.
// Coordinates are relative to the source's own window. Band files are opened anew on each call.
core::HostArray TwinsatTileSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                               std::int64_t c0, std::int64_t c1) {
  detail::check_time_index(t, T);
  if (!(0 <= r0 && r0 <= r1 && r1 <= H && 0 <= c0 && c0 <= c1 && c1 <= W)) {
    throw core::ValueError("window (" + core::format_int(r0) + ", " + core::format_int(r1) + ", " +
                           core::format_int(c0) + ", " + core::format_int(c1) + ") outside " +
                           core::format_int(H) + "x" + core::format_int(W));
  }
  const auto rows = static_cast<std::size_t>(r1 - r0);
  const auto cols = static_cast<std::size_t>(c1 - c0);
  const auto nc = static_cast<std::size_t>(C);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {rows, cols, nc});
  const std::span<float> dst = out.span<float>();
  // Bands the sensor lacks are skipped below and keep this NaN, as channels 6 to 9 do for L30.
  std::fill(dst.begin(), dst.end(), kNaN);
  // An empty window returns before any file is opened.
  if (rows == 0 || cols == 0) return out;

  const TwinsatGranule& g = granules_[static_cast<std::size_t>(t)];
  const std::int64_t wr0 = row0_ + r0, wr1 = row0_ + r1, wc0 = col0_ + c0, wc1 = col0_ + c1;
  const int band1 = 1;
  const std::span<const int> first_band(&band1, 1);
  const std::size_t n = rows * cols;
  const float scale = static_cast<float>(TWINSAT_SCALE);
  for (std::size_t ch = 0; ch < nc; ++ch) {
    const TwinsatBand& b = TWINSAT_BANDS[ch];
    const auto& asset = g.sensor_id == SENSOR_S30 ? b.s30_asset : b.l30_asset;
    if (!asset) continue;
    const core::GdalRaster raster(detail::_asset_path(g.dir, *asset));
    check_grid(raster, grid_height_, grid_width_);
    const core::HostArray values = detail::read_window_f32(raster, first_band, wr0, wr1, wc0, wc1);
    // The file's own nodata value wins over TWINSAT_FILL. It is narrowed to float32 because the
    // samples it is compared with are float32.
    const float fill = static_cast<float>(raster.header().nodata.value_or(TWINSAT_FILL));
    const std::span<const float> v = values.span<const float>();
    for (std::size_t i = 0; i < n; ++i) {
      // Scaled by multiplying with float32(0.0001), as the product defines
      // reflectance; a division by 10000 differs in the last bit for some
      // values.
      const float x = v[i];
      // The fill test uses the stored value, before scaling. With ten channels, pixel 3 of channel
      // 2 lands at index 32.
      dst[i * nc + ch] = (!std::isfinite(x) || x == fill) ? kNaN : x * scale;
    }
  }

  // The mask comes after the bands because it overwrites: run earlier, its NaNs would be replaced
  // by band values.
  const core::GdalRaster fmask(detail::_asset_path(g.dir, "Fmask"));
  check_grid(fmask, grid_height_, grid_width_);
  const core::RasterData codes = detail::read_checked(fmask, first_band, wr0, wr1, wc0, wc1);
  // The code type is known only at run time, so the lambda is instantiated for the type at hand;
  // its T is that sample type and hides the member T, the number of dates.
  core::visit_sample_type(codes.type(), [&](auto zero) {
    using T = decltype(zero);
    const std::span<const T> q = codes.values<T>();
    for (std::size_t i = 0; i < n; ++i) {
      bool blank = false;
      if constexpr (std::is_integral_v<T>) {
        // Integer codes wrap to 16 bits, as the flags are defined on them.
        blank = q[i] == static_cast<T>(255) || (static_cast<std::uint16_t>(q[i]) & FMASK_INVALID_BITS) != 0;
      } else {
        const double c = static_cast<double>(q[i]);
        // The range tests have to precede the cast, since converting a NaN or a value outside 0 to
        // 65535 to uint16 is undefined in C++. Such codes blank the pixel.
        blank = !std::isfinite(c) || c < 0.0 || c > 65535.0 || c == 255.0 ||
                (static_cast<std::uint16_t>(c) & FMASK_INVALID_BITS) != 0;
      }
      // Blanks all channels of the pixel: with ten channels, pixel 3 covers indices 30 to 39.
      if (blank) std::fill(dst.begin() + static_cast<std::ptrdiff_t>(i * nc),
                           dst.begin() + static_cast<std::ptrdiff_t>((i + 1) * nc), kNaN);
    }
    return 0;
  });
  return out;
}

namespace {

// JSON null means no year filter; other values that are not numbers raise TypeError.
std::optional<std::int64_t> year_argument(const core::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) {
    throw core::TypeError(std::string("year must be an integer, not '") + core::kind_name(v) + "'");
  }
  return core::to_int(v);
}

// Checks the element types but not the length; the constructor demands exactly four values.
std::optional<std::vector<std::int64_t>> window_argument(const core::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) {
    throw core::TypeError(std::string("spatial_window must be a list of integers, not '") +
                          core::kind_name(v) + "'");
  }
  std::vector<std::int64_t> out;
  for (const core::Json& e : v) {
    if (!e.is_number()) {
      throw core::TypeError(std::string("spatial_window values must be integers, not '") +
                            core::kind_name(e) + "'");
    }
    out.push_back(core::to_int(e));
  }
  return out;
}

}  // namespace

// Bad argument types throw before the disk is touched. The scan runs inside make_unique, so errors
// about missing granules, mixed tiles or the window surface from this call, and the caller owns
// the result.
std::unique_ptr<DataSource> make_twinsat_tile_source(const fs::path& root, const core::Json& year,
                                                     std::optional<core::DateTime> start,
                                                     std::optional<core::DateTime> end,
                                                     const core::Json& spatial_window) {
  TwinsatTileSource::Options options;
  options.year = year_argument(year);
  options.start = start;
  options.end = end;
  options.spatial_window = window_argument(spatial_window);
  return std::make_unique<TwinsatTileSource>(root, options);
}

}  // namespace zorvkit::encoder
