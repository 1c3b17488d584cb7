// zorvkit-fixtures: writes small, deterministic test inputs at run time, so
// that no raster data needs to live in the repository.
//
//   zorvkit-fixtures dated DIR [options]     dated GeoTIFF folder
//   zorvkit-fixtures higlass DIR [options]   HiGLASS year files
//   zorvkit-fixtures lai-fpar ROOT [options] LAI/FPAR tile tree
//   zorvkit-fixtures zarr STORE [options]    Zarr v2 store, CF time axis
//   zorvkit-fixtures single FILE [options]   one multi-band GeoTIFF
//   zorvkit-fixtures npy DIR [options]       frame-array folder (NPY frames)
//   zorvkit-fixtures year-files ROOT [opts]  variables of multi-band year files
//   zorvkit-fixtures granules DIR [options]  HLS L30/S30 granule folders
//
// Every value is a smooth function of position, band and frame whose phases
// come from --seed, so two runs with the same options write the same bytes.
// Prints each file or store written, one per line. Exit status 1 with one
// "error: ..." line on bad options or a failed write.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/integer_text.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/format/affine.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::DateTime;
using zorvkit::core::Json;
using zorvkit::core::RasterData;
using zorvkit::core::SampleType;
using zorvkit::core::ValueError;

// Options every GeoTIFF layout shares.
struct RasterOptions {
  // Width comes first, so the default is 32 columns by 24 rows. Rasters are built the other way
  // round, rows before columns.
  std::string size = "32x24";
  std::string type = "UInt16";
  std::string nodata;  // "" = none declared; "nan" for float types
  std::string crs = "EPSG:4326";
  // X then Y. tiff_options checks for two entries before indexing them.
  std::vector<double> origin{10.0, 50.0};
  // Used for both axes. The row step is its negative, so a positive value gives a north-up raster.
  double pixel = 0.01;
  std::uint64_t seed = 0;
  // Without this flag, and with no nodata declared, the patch is still drawn and holds zeros.
  bool no_patch = false;
};

// Field order matters: parse_size fills this by position, width first.
struct Size {
  std::int64_t width, height;
};

// Splits at the first 'x' and requires each half to be consumed whole. "32x24x2" splits into "32"
// and "24x2"; the second parse stops after 2 of 4 characters, so the text is rejected. The 100000
// cap per side keeps a frame at 10^10 pixels or fewer, well inside the 64-bit index arithmetic
// used later.
Size parse_size(const std::string& text) {
  const auto x = text.find('x');
  // std::stoll throws on empty, non-numeric or overflowing halves. The empty handler drops that
  // exception so that all malformed sizes end in the same ValueError below.
  try {
    if (x != std::string::npos) {
      std::size_t used_w = 0, used_h = 0;
      const long long w = std::stoll(text.substr(0, x), &used_w);
      const long long h = std::stoll(text.substr(x + 1), &used_h);
      if (used_w == x && used_h == text.size() - x - 1 && w > 0 && h > 0 && w <= 100000 && h <= 100000) {
        return {w, h};
      }
    }
  } catch (const std::exception&) {
  }
  throw ValueError("--size must be WxH with positive integers, got '" + text + "'");
}

// An 8-byte integer type's nodata is read as an integer, exactly, when the
// text is one; any other is a double.
std::optional<zorvkit::core::Nodata> parse_nodata(const std::string& text,
                                                  SampleType type = SampleType::kFloat32) {
  // No value means none is declared, which differs from declaring 0.
  if (text.empty() || text == "none") return std::nullopt;
  if (text == "nan" || text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // A double cannot hold all 8-byte integers: 9007199254740993 (2^53 + 1) would turn into
  // 9007199254740992. Text that is no plain integer, such as "1e3", falls through to the double
  // parse.
  if (type == SampleType::kInt64) {
    if (const auto exact = zorvkit::core::read_decimal_integer(text).value) {
      return zorvkit::core::Nodata::of_integer(*exact);
    }
  } else if (type == SampleType::kUInt64) {
    if (const auto exact = zorvkit::core::read_decimal_unsigned(text)) return zorvkit::core::Nodata::of_integer(*exact);
  }
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // std::stod stops quietly at the first character it cannot use, so "12abc" would pass as 12
    // without this length check.
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw ValueError("--nodata must be a number, nan or none, got '" + text + "'");
}

// Phases of the smooth field, one set per band, drawn from the seed.
struct Field {
  // Parallel vectors indexed by band: fx and fy are the wave counts across the width and height,
  // phase shifts both waves, and drift is the shift per frame in cycles.
  std::vector<double> fx, fy, phase, drift;

  // The four draws of a band are taken together, so band 0 has the same parameters whether one
  // band or ten are asked for. Reordering the draws, or adding one, changes the values of the
  // generated files.
  Field(std::uint64_t seed, std::int64_t bands) {
    zorvkit::core::Random rng(seed);
    for (std::int64_t b = 0; b < bands; ++b) {
      fx.push_back(0.5 + 1.5 * rng.uniform());
      fy.push_back(0.5 + 1.5 * rng.uniform());
      phase.push_back(rng.uniform());
      drift.push_back(0.03 + 0.05 * rng.uniform());
    }
  }

  // A value in (0.05, 0.95) that changes smoothly with position and frame.
  double at(std::int64_t band, std::int64_t frame, std::int64_t row, std::int64_t col, Size size) const {
    const auto b = static_cast<std::size_t>(band);
    // Positions are taken at pixel centres and scaled to the frame, so the pattern stretches with
    // the size instead of repeating. With 32 columns, column 0 gives u = 0.5 / 32 = 0.015625.
    const double u = (static_cast<double>(col) + 0.5) / static_cast<double>(size.width);
    const double v = (static_cast<double>(row) + 0.5) / static_cast<double>(size.height);
    const double t = static_cast<double>(frame);
    const double two_pi = 2.0 * std::numbers::pi;
    // The drift enters the two waves with opposite signs, so from frame to frame the column wave
    // moves towards lower columns and the row wave towards higher rows.
    const double value = 0.5 + 0.25 * std::sin(two_pi * (fx[b] * u + phase[b] + drift[b] * t)) +
                         0.2 * std::cos(two_pi * (fy[b] * v + 0.5 * phase[b] - drift[b] * t));
    // The amplitudes 0.25 and 0.2 sum to 0.45, so the value already lies within 0.05 to 0.95
    // around the centre 0.5; the clamp removes what floating-point rounding may add at the ends.
    return std::clamp(value, 0.05, 0.95);
  }
};

// Maps a field value in (0, 1) to the sample range used for `type`, or
// linearly onto [LO, HI] when `range` holds them (rounded for integer
// types); the default ranges stay clear of 0 and of the types' extremes so
// those can serve as nodata values.
double to_sample(SampleType type, double unit, const std::vector<double>& range) {
  // Any length other than two means no range was given. With LO = 0 and HI = 10000, a unit value
  // of 0.5 becomes 5000. LO and HI have to lie within what the sample type holds, because
  // make_raster casts the result straight to it.
  if (range.size() == 2) {
    const double v = range[0] + unit * (range[1] - range[0]);
    const bool real = type == SampleType::kFloat32 || type == SampleType::kFloat64;
    return real ? v : std::round(v);
  }
  // Since Field::at yields 0.05 to 0.95, the ranges actually reached are narrower than the
  // constants suggest: UInt16 samples run from 100 + 450 = 550 to 100 + 8550 = 8650, and Int16
  // samples from -550 to 7550, which leaves -9999 free.
  switch (type) {
    case SampleType::kUInt8: return std::round(1.0 + unit * 250.0);
    case SampleType::kInt8: return std::round(-100.0 + unit * 200.0);
    case SampleType::kUInt16:
    case SampleType::kUInt32:
    case SampleType::kUInt64: return std::round(100.0 + unit * 9000.0);
    case SampleType::kInt16:
    case SampleType::kInt32:
    case SampleType::kInt64: return std::round(-1000.0 + unit * 9000.0);
    case SampleType::kFloat32:
    case SampleType::kFloat64: break;
  }
  // Float samples are the field value itself, unscaled.
  return unit;
}

// A (bands, rows, cols) raster of the field for frames first_frame.. (one
// frame per band when `frames_as_bands`, else every band at `first_frame`),
// with a nodata patch that moves with the frame.
RasterData make_raster(SampleType type, std::int64_t bands, Size size, const Field& field, std::int64_t first_frame,
                       bool frames_as_bands, const std::optional<zorvkit::core::Nodata>& nodata, bool patch,
                       const std::vector<double>& range = {}) {
  // Rows go before columns here, the reverse of Size.
  RasterData data(type, bands, size.height, size.width);
  // The visitor is called with a tag whose type is the C++ sample type, so one body serves all
  // sample types. It sets the pixels through `data`, which it captures by reference.
  zorvkit::core::visit_sample_type(type, [&](auto tag) {
    using T = decltype(tag);
    // The patch holds the declared value itself: one the samples cannot hold
    // (-9999 in Byte samples, NaN in integers) would make a file whose patch
    // is no nodata at all, and converting it is undefined.
    T patch_value{};
    // Without a declared nodata value the patch keeps T{}, that is 0. With --no-patch the fit
    // check is skipped as well, so a nodata value the samples cannot hold does not stop the run
    // here.
    if (patch && nodata) {
      const std::optional<T> sample = zorvkit::core::nodata_sample<T>(*nodata);
      if (!sample) {
        throw ValueError("--nodata " + zorvkit::core::format_general(nodata->value()) + " does not fit " +
                         std::string(zorvkit::core::sample_type_name(type)) +
                         " samples; give one that does, --no-nodata or --no-patch");
      }
      patch_value = *sample;
    }
    auto values = data.values<T>();
    // A sixth of each side by integer division, and at least one pixel so that tiny frames still
    // get a patch. A 32x24 frame gets 5 columns by 4 rows.
    const std::int64_t pw = std::max<std::int64_t>(1, size.width / 6), ph = std::max<std::int64_t>(1, size.height / 6);
    for (std::int64_t b = 0; b < bands; ++b) {
      // With frames_as_bands, band b shows frame first_frame + b of field band 0, so a Field built
      // for one band is enough. Otherwise the frame is fixed and the Field needs `bands` sets of
      // phases.
      const std::int64_t frame = frames_as_bands ? first_frame + b : first_frame;
      const std::int64_t field_band = frames_as_bands ? 0 : b;
      // The patch moves 3 columns and 2 rows per frame and wraps before it would leave the frame.
      // At 32x24 the column is frame * 3 % 27: 0 for frame 0, 3 for frame 1, 24 for frame 8 and 0
      // again for frame 9. The inner max avoids a modulo by zero when the patch is as wide as the
      // frame, as with a width of 1.
      const std::int64_t px = (frame * 3) % std::max<std::int64_t>(1, size.width - pw);
      const std::int64_t py = (frame * 2) % std::max<std::int64_t>(1, size.height - ph);
      for (std::int64_t r = 0; r < size.height; ++r) {
        for (std::int64_t c = 0; c < size.width; ++c) {
          const double v = to_sample(type, field.at(field_band, frame, r, c, size), range);
          const bool in_patch = patch && r >= py && r < py + ph && c >= px && c < px + pw;
          // Bands are stored one after another, each row by row. At 32x24, band 1, row 2, column 3
          // is element (24 + 2) * 32 + 3 = 835. OneSample::apply and the NPY writer index the same
          // layout.
          values[static_cast<std::size_t>((b * size.height + r) * size.width + c)] =
              in_patch ? patch_value : static_cast<T>(v);
        }
      }
    }
    // The visitor has to return something; the call above discards it.
    return 0;
  });
  return data;
}

// Turns the shared options into what write_geotiff takes. Band descriptions and the rotated
// transform are set afterwards by the callers that want them.
zorvkit::core::GeoTiffOptions tiff_options(const RasterOptions& o,
                                            const std::optional<zorvkit::core::Nodata>& nodata) {
  zorvkit::core::GeoTiffOptions options;
  // An empty CRS and the word "none" both leave the option unset. The --no-crs flags work by
  // writing "none" here.
  if (!o.crs.empty() && o.crs != "none") options.crs = o.crs;
  if (o.origin.size() != 2) throw ValueError("--origin must be X,Y");
  // The coefficients are in the order x = a * col + b * row + c, y = d * col + e * row + f. With
  // the defaults, the corner at column 1, row 1 is (10.01, 49.99), and the lower edge of 24 rows
  // is at y = 49.76.
  options.transform = zorvkit::format::Affine(o.pixel, 0.0, o.origin[0], 0.0, -o.pixel, o.origin[1]);
  options.nodata = nodata;
  return options;
}

// The options are bound to `o` by reference and filled in during parsing, so `o` has to outlive
// the parse. capture_default_str reads the current values for the help text, so a subcommand with
// other defaults has to set them before this call.
void add_raster_options(CLI::App* cmd, RasterOptions& o) {
  cmd->add_option("--size", o.size, "frame size WxH")->capture_default_str();
  cmd->add_option("--type", o.type, "sample type: UInt8, UInt16, Int16, Float32, ...")->capture_default_str();
  cmd->add_option("--nodata", o.nodata, "declared nodata value (a number, nan, or none)");
  cmd->add_option("--crs", o.crs, "CRS text GDAL reads, or none")->capture_default_str();
  cmd->add_option("--origin", o.origin, "X,Y of the upper-left corner")->delimiter(',')->expected(2);
  cmd->add_option("--pixel", o.pixel, "pixel size in CRS units")->capture_default_str();
  cmd->add_option("--seed", o.seed, "seed of the field phases")->capture_default_str();
  cmd->add_flag("--no-patch", o.no_patch, "write no nodata patch");
}

// Creates missing parents too, and accepts a folder that already exists. Files already in it stay,
// apart from those overwritten by name.
void ensure_dir(const fs::path& dir) { fs::create_directories(dir); }

// An integer spelled in decimal digits, exactly (8-byte samples are not all
// doubles), or nullopt.
template <class T>
std::optional<T> exact_integer(const std::string& text) {
  // std::from_chars accepts no leading space and no '+', and reports a value out of range for T as
  // an error. For an 8-bit unsigned T, "255" is read, while "300" and "12.0" both give nullopt:
  // the first overflows, the second leaves ".0" unread.
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Samples set by hand: --sample-at T,ROW,COL,BAND with --sample VALUE (a
// number, inf or -inf; integers as spelled, exactly), for inputs with odd
// values. Both repeat: the k-th group of --sample-at takes the k-th value.
struct OneSample {
  // A flat list: group k occupies entries 4k to 4k + 3.
  std::vector<std::int64_t> at;  // empty: none
  // Kept as text so that integers past 2^53 reach the sample without passing through a double.
  std::vector<std::string> value;

  void add_to(CLI::App* cmd) {
    // The delimiter splits "1,2,3,0" into four entries, and repeated options append to the same
    // vector. That is why groups are recovered by counting in fours.
    cmd->add_option("--sample-at", at, "T,ROW,COL,BAND of the sample --sample sets; repeatable")->delimiter(',');
    cmd->add_option("--sample", value, "value of that sample: a number, inf or -inf; repeatable");
  }

  // Whether every --sample-at is a group of four with one --sample.
  void check() const {
    // Both tests are needed before the lists are walked together: the loops run over `value` and
    // read four entries of `at` for each.
    if (at.size() % 4 != 0) throw ValueError("--sample-at takes groups of T,ROW,COL,BAND");
    if (value.size() != at.size() / 4) throw ValueError("each --sample-at needs one --sample");
  }

  // Writes the values into frame `frame` of a (bands, rows, cols) raster.
  void apply(RasterData& data, std::int64_t frame) const {
    // Callers run this for each frame after make_raster, so hand-set samples win over the field
    // and the nodata patch.
    if (at.empty()) return;
    check();
    for (std::size_t k = 0; k < value.size(); ++k) {
      const std::string& text = value[k];
      std::size_t used = 0;
      // The text is parsed before the frame is compared, so a malformed value stops the run at the
      // first frame written, whichever frame it was meant for.
      const double v = std::stod(text, &used);
      if (used != text.size()) throw ValueError("--sample must be a number, inf or -inf, got '" + text + "'");
      const std::int64_t* p = at.data() + 4 * k;
      // Groups for other frames are skipped before the bounds test, so row, column and band are
      // checked when their own frame comes up. A T that no frame has matches nothing and changes
      // nothing.
      if (p[0] != frame) continue;
      if (p[1] < 0 || p[1] >= data.rows() || p[2] < 0 || p[2] >= data.cols() || p[3] < 0 || p[3] >= data.bands()) {
        throw ValueError("--sample-at lies outside the frame");
      }
      zorvkit::core::visit_sample_type(data.type(), [&](auto tag) {
        using T = decltype(tag);
        // An integer as spelled, exactly; else the number, when T holds it.
        std::optional<T> sample;
        // Exact reading is tried first for integer samples. A spelling such as "1e3" fails it and
        // is then taken from the double, giving 1000. If the type cannot hold the number either
        // way, `sample` stays empty and the error below names the type.
        if constexpr (std::is_integral_v<T>) sample = exact_integer<T>(text);
        if (!sample) sample = zorvkit::core::nodata_sample<T>(v);
        if (!sample) {
          throw ValueError("--sample " + text + " does not fit " +
                           std::string(zorvkit::core::sample_type_name(data.type())) + " samples");
        }
        // The group is ordered T, ROW, COL, BAND while the raster is ordered band, row, column,
        // hence p[3] first.
        data.values<T>()[static_cast<std::size_t>((p[3] * data.rows() + p[1]) * data.cols() + p[2])] = *sample;
        return 0;
      });
    }
  }
};

// Gives eight digits, such as 20240117, so that names sort by date.
std::string date_digits(const DateTime& d) {
  return zorvkit::core::format_int(d.year(), 4) + zorvkit::core::format_int(d.month(), 2) +
         zorvkit::core::format_int(d.day(), 2);
}

// --- dated GeoTIFF folder -------------------------------------------------

struct DatedOptions {
  RasterOptions raster;
  std::string dir;
  std::int64_t frames = 5;
  std::int64_t bands = 1;
  std::string start = "2024-01-01";
  std::int64_t step_days = 16;
  std::string prefix = "frame";
  bool no_crs = false;
  // Copied unchanged into the options of each file.
  std::vector<std::string> descriptions;  // one per band, or none
  std::vector<double> range;              // LO, HI of the samples, or none
  OneSample sample;
};

// Taken by value because the CRS may be replaced below.
void write_dated(DatedOptions o) {
  // The flag wins over any --crs given.
  if (o.no_crs) o.raster.crs = "none";
  const Size size = parse_size(o.raster.size);
  const SampleType type = zorvkit::core::parse_sample_type(o.raster.type);
  // The sample type has to be known first, since it decides whether the nodata text is read as an
  // exact integer.
  const auto nodata = parse_nodata(o.raster.nodata, type);
  if (o.frames < 1 || o.bands < 1) throw ValueError("--frames and --bands must be >= 1");
  const DateTime start = DateTime::strptime(o.start, "%Y-%m-%d");
  // One Field serves all the frames, so successive files show the same pattern drifting rather
  // than unrelated ones.
  const Field field(o.raster.seed, o.bands);
  ensure_dir(o.dir);
  for (std::int64_t t = 0; t < o.frames; ++t) {
    // With the defaults the five files are dated 2024-01-01, 01-17, 02-02, 02-18 and 03-05.
    const DateTime date = start.plus_days(t * o.step_days);
    // The date is the one part of the name that changes between frames, for example
    // frame_D20240117_.tif, so a step of 0 days would write one file over and over.
    const fs::path path = fs::path(o.dir) / (o.prefix + "_D" + date_digits(date) + "_.tif");
    RasterData data =
        make_raster(type, o.bands, size, field, t, false, nodata, !o.raster.no_patch, o.range);
    o.sample.apply(data, t);
    auto options = tiff_options(o.raster, nodata);
    options.band_descriptions = o.descriptions;
    zorvkit::core::write_geotiff(path, data, options);
    // Printed after the write returns, so a path on standard output stands for a finished file.
    std::cout << path.string() << "\n";
  }
}

// --- HiGLASS year files -----------------------------------------------------

struct YearFileOptions {
  RasterOptions raster;
  // The order counts: a year's position, not its number, sets the frames it shows and which file
  // is the last.
  std::vector<int> years{2019, 2020};
  // 73 bands of five days make 365 days.
  std::int64_t bands = 73;
  std::int64_t last_bands = 0;  // 0: same as --bands
};

// "HiGLASS_<product>_<tile>_<year>_v1.tif": the year is the fourth field.
fs::path year_file_name(const std::string& product, const std::string& tile, int year) {
  // The result is a bare file name; the caller joins it to the folder.
  return "HiGLASS_" + product + "_" + tile + "_" + std::to_string(year) + "_v1.tif";
}

// Writes one file per year, each band being one time step. seed_offset gives two products written
// with the same --seed different fields.
void write_year_files(const fs::path& dir, const std::string& product, const std::string& tile,
                      const YearFileOptions& o, std::uint64_t seed_offset) {
  const Size size = parse_size(o.raster.size);
  const SampleType type = zorvkit::core::parse_sample_type(o.raster.type);
  const auto nodata = parse_nodata(o.raster.nodata, type);
  // One set of phases is enough, because make_raster is called with frames as bands.
  const Field field(o.raster.seed + seed_offset, 1);
  ensure_dir(dir);
  for (std::size_t i = 0; i < o.years.size(); ++i) {
    // Last by position in the list, so with years given as 2020,2019 it is the 2019 file that
    // takes last_bands.
    const bool last = i + 1 == o.years.size();
    const std::int64_t bands = last && o.last_bands > 0 ? o.last_bands : o.bands;
    if (bands < 1) throw ValueError("--bands must be >= 1");
    // Year i starts at frame 73 * i whatever the band count is. With the default 73 bands the
    // second file carries on where the first ended, at frame 73; with fewer bands there is a gap
    // between them.
    const RasterData data =
        make_raster(type, bands, size, field, static_cast<std::int64_t>(i) * 73, true, nodata, !o.raster.no_patch);
    const fs::path path = dir / year_file_name(product, tile, o.years[i]);
    zorvkit::core::write_geotiff(path, data, tiff_options(o.raster, nodata));
    std::cout << path.string() << "\n";
  }
}

// --- Zarr v2 store ----------------------------------------------------------

struct ZarrOptions {
  std::string store;
  // Zero is allowed and gives a store with metadata and axes but no time or variable chunks.
  std::int64_t frames = 3;
  std::string size = "4x3";
  std::string start = "2024-01-01T00:00:00";
  // May be fractional; it is converted to time_units before it is stored.
  double step_hours = 24.0;
  std::string time_units = "hours";
  std::string calendar = "proleptic_gregorian";
  std::vector<std::string> variables{"t2m"};
  std::string type = "Float32";
  std::optional<double> scale_factor;
  std::optional<double> add_offset;
  std::string units;
  std::string long_name;
  // START,STEP. With the default size of three rows the latitudes are 50, 49.75 and 49.5.
  std::vector<double> lat{50.0, -0.25};
  std::vector<double> lon{10.0, 0.25};
  // Bounds of the stored numbers, before a reader applies scale_factor and add_offset.
  double low = 0.0, high = 1.0;
  std::vector<std::int64_t> nan_at;  // t,row,col
  std::optional<std::string> fill_value;   // .zarray fill_value: a number, NaN or null
  std::optional<std::string> fill_attr;    // CF _FillValue attribute
  std::vector<double> missing_value;       // CF missing_value: one value, or a list
  // Held as text, including the three positions, because the value in each group may be an integer
  // too large for a double.
  std::vector<std::string> value_at;       // t,row,col,value groups: stored samples
  bool no_consolidated = false;
  std::uint64_t seed = 0;
};

// Zarr v2 type strings in NumPy notation: '|' for one-byte types, where byte order has no meaning,
// '<' for little-endian, then the kind and the size in bytes.
std::string zarr_dtype(SampleType type) {
  switch (type) {
    case SampleType::kUInt8: return "|u1";
    case SampleType::kInt8: return "|i1";
    case SampleType::kUInt16: return "<u2";
    case SampleType::kInt16: return "<i2";
    case SampleType::kUInt32: return "<u4";
    case SampleType::kInt32: return "<i4";
    case SampleType::kUInt64: return "<u8";
    case SampleType::kInt64: return "<i8";
    case SampleType::kFloat32: return "<f4";
    case SampleType::kFloat64: break;
  }
  return "<f8";
}

// Builds the .zarray metadata. Compressor and filters are null and the order is row-major, so a
// chunk file is the plain bytes of its samples. Code that writes chunks relies on this; setting a
// compressor here would make those files unreadable.
Json zarray(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& chunks, const std::string& dtype,
            const Json& fill) {
  Json a = Json::object();
  a["chunks"] = chunks;
  a["compressor"] = nullptr;
  a["dtype"] = dtype;
  a["fill_value"] = fill;
  a["filters"] = nullptr;
  a["order"] = "C";
  a["shape"] = shape;
  a["zarr_format"] = 2;
  return a;
}

void write_text(const fs::path& path, const std::string& text) {
  // Binary mode keeps "\n" as one byte on every platform, which identical output needs. A failed
  // open also leaves the stream in an error state, so the single test after the write covers both.
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw zorvkit::core::OSError("cannot write " + path.string());
}

template <class T>
void write_values(const fs::path& path, const std::vector<T>& values) {
  // Zarr "<" types are little-endian, as is every machine this runs on.
  static_assert(std::endian::native == std::endian::little);
  std::ofstream out(path, std::ios::binary);
  // The count is in bytes, not elements. The values go out exactly as they lie in memory.
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  if (!out) throw zorvkit::core::OSError("cannot write " + path.string());
}

// A stored sample as JSON: an integer for integer types, as writers put it.
Json json_sample(const std::string& text, bool is_float, const std::string& option = "--fill-value") {
  if (!is_float) {
    // Signed is tried before unsigned, so the unsigned form is used for values above the signed
    // maximum, such as 18446744073709551615.
    if (const auto i = exact_integer<std::int64_t>(text)) return Json(*i);
    if (const auto u = exact_integer<std::uint64_t>(text)) return Json(*u);
  }
  std::size_t used = 0;
  double v = 0.0;
  // A failed parse leaves `used` at 0, and the test below turns that into an error naming the
  // option.
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
  }
  if (used == 0 || used != text.size()) throw ValueError(option + " must be a number, NaN or null, got '" + text + "'");
  // A whole number in another spelling, such as "1e3", still becomes the JSON integer 1000 for
  // integer types. One with a fraction stays a double.
  if (!is_float && v == std::floor(v)) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

// Writes group metadata, then the time axis, the two space axes and the variables with their
// chunks. The .zmetadata comes last because it repeats metadata collected along the way.
void write_zarr(const ZarrOptions& o) {
  const Size size = parse_size(o.size);
  const SampleType type = zorvkit::core::parse_sample_type(o.type);
  if (o.frames < 0) throw ValueError("--frames must be >= 0");
  if (o.lat.size() != 2 || o.lon.size() != 2) throw ValueError("--lat and --lon must be START,STEP");
  if (o.value_at.size() % 4 != 0) throw ValueError("--value-at takes groups of T,ROW,COL,VALUE");
  // These checks, and the parse of the start time after them, come before any folder is created,
  // so an option rejected here leaves nothing on disk.
  if (o.time_units != "days" && o.time_units != "hours" && o.time_units != "minutes" && o.time_units != "seconds") {
    throw ValueError("--time-units must be days, hours, minutes or seconds");
  }
  const DateTime start = DateTime::strptime(o.start, "%Y-%m-%dT%H:%M:%S");
  const fs::path root(o.store);
  fs::create_directories(root);
  Json consolidated = Json::object();
  // Writes one metadata file and remembers it under the same key for .zmetadata. Metadata written
  // any other way would be missing from the consolidated copy. It also creates the array's folder,
  // so it has to run before that array's chunks are written.
  auto put = [&](const std::string& key, const Json& value) {
    const fs::path path = root / key;
    fs::create_directories(path.parent_path());
    write_text(path, zorvkit::core::json_dumps(value, {.indent = 2}));
    consolidated[key] = value;
  };
  put(".zgroup", Json{{"zarr_format", 2}});
  put(".zattrs", Json::object());

  // Time: float64 offsets from the start in the chosen unit.
  const double per_hour = o.time_units == "days" ? 1.0 / 24.0
                          : o.time_units == "hours" ? 1.0
                          : o.time_units == "minutes" ? 60.0
                                                      : 3600.0;
  std::vector<double> times;
  // With a step of 6 hours in minutes, frame 2 is stored as 2 * 6 * 60 = 720. With the default 24
  // hours in days, the values are 0, 1, 2.
  for (std::int64_t t = 0; t < o.frames; ++t) times.push_back(static_cast<double>(t) * o.step_hours * per_hour);
  // The whole axis is one chunk. The max keeps the chunk length at 1 when there are no frames,
  // since a chunk length of 0 is no usable grid.
  put("time/.zarray", zarray({o.frames}, {std::max<std::int64_t>(1, o.frames)}, "<f8", nullptr));
  put("time/.zattrs", Json{{"_ARRAY_DIMENSIONS", {"time"}},
                           {"units", o.time_units + " since " + start.str()},
                           {"calendar", o.calendar}});
  // An empty axis has no chunk, so no file is written for it.
  if (o.frames > 0) write_values(root / "time" / "0", times);

  // Writes an evenly spaced coordinate as a single chunk. parse_size guarantees n >= 1, so the
  // empty case that time has does not arise here.
  auto axis = [&](const std::string& name, const std::vector<double>& start_step, std::int64_t n) {
    std::vector<double> values;
    // Each value is computed from the index rather than by adding the step repeatedly, so rounding
    // does not build up along the axis.
    for (std::int64_t i = 0; i < n; ++i) values.push_back(start_step[0] + start_step[1] * static_cast<double>(i));
    put(name + "/.zarray", zarray({n}, {n}, "<f8", nullptr));
    put(name + "/.zattrs", Json{{"_ARRAY_DIMENSIONS", {name}}});
    write_values(root / name / "0", values);
  };
  // Latitude runs along rows and longitude along columns, matching the (time, latitude, longitude)
  // shape of the variables.
  axis("latitude", o.lat, size.height);
  axis("longitude", o.lon, size.width);

  for (std::size_t v = 0; v < o.variables.size(); ++v) {
    const std::string& name = o.variables[v];
    const bool is_float = type == SampleType::kFloat32 || type == SampleType::kFloat64;
    // Zarr v2 spells a NaN fill as the string "NaN", as JSON has no such number. Null means that
    // no fill value is defined.
    Json fill = is_float ? Json("NaN") : Json(nullptr);
    if (o.fill_value) {
      // The two special spellings are handled here, before json_sample, which reads numbers.
      fill = *o.fill_value == "null" ? Json(nullptr)
             : *o.fill_value == "NaN" ? Json("NaN")
                                      : json_sample(*o.fill_value, is_float);
    }
    // One chunk holds one whole time step, so the chunk file names below need only the frame index
    // to vary.
    put(name + "/.zarray", zarray({o.frames, size.height, size.width}, {1, size.height, size.width},
                                  zarr_dtype(type), fill));
    // _ARRAY_DIMENSIONS is the attribute by which xarray finds dimension names in a Zarr v2 array.
    // They match the folder names of the coordinate arrays above.
    Json attrs{{"_ARRAY_DIMENSIONS", {"time", "latitude", "longitude"}}};
    const auto sample = [&](double v) {
      return !is_float && v == std::floor(v) ? Json(static_cast<std::int64_t>(v)) : Json(v);
    };
    if (o.fill_attr) attrs["_FillValue"] = json_sample(*o.fill_attr, is_float, "--fill-attr");
    // A single value is written as a plain number and several as a JSON list; with none the
    // attribute is left out.
    if (o.missing_value.size() == 1) attrs["missing_value"] = sample(o.missing_value.front());
    if (o.missing_value.size() > 1) {
      Json list = Json::array();
      for (double v : o.missing_value) list.push_back(sample(v));
      attrs["missing_value"] = std::move(list);
    }
    // Scale and offset are written as attributes and nothing more: the samples below are not
    // divided or shifted. With --low 0, --high 100 and a scale of 0.1, a reader that applies it
    // sees 0 to 10.
    if (o.scale_factor) attrs["scale_factor"] = *o.scale_factor;
    if (o.add_offset) attrs["add_offset"] = *o.add_offset;
    if (!o.units.empty()) attrs["units"] = o.units;
    if (!o.long_name.empty()) attrs["long_name"] = o.long_name;
    put(name + "/.zattrs", attrs);
    // Variables differ by seed, so the second variable at --seed 0 has the same phases as the
    // first at --seed 1.
    const Field field(o.seed + v, 1);
    for (std::int64_t t = 0; t < o.frames; ++t) {
      // A one-band raster serves as the typed buffer for a single chunk.
      RasterData frame(type, 1, size.height, size.width);
      zorvkit::core::visit_sample_type(type, [&](auto tag) {
        using T = decltype(tag);
        auto values = frame.values<T>();
        for (std::int64_t r = 0; r < size.height; ++r) {
          for (std::int64_t c = 0; c < size.width; ++c) {
            const double unit = field.at(0, t, r, c, size);
            // As the field stays within 0.05 to 0.95, --low 0 and --high 100 give values between 5
            // and 95; the bounds themselves are not reached.
            double value = o.low + unit * (o.high - o.low);
            if (!is_float) value = std::round(value);
            if (o.nan_at.size() == 3 && o.nan_at[0] == t && o.nan_at[1] == r && o.nan_at[2] == c) {
              value = std::numeric_limits<double>::quiet_NaN();
            }
            // Stays empty for float types, and for integer text that exact_integer does not
            // accept; the double is used then.
            std::optional<T> exact;
            // All groups are tried without stopping, so the last one naming a pixel wins. `exact`
            // and `value` are both assigned on a match, which keeps them from the same group. A
            // --value-at sample also overrides --nan-at.
            for (std::size_t i = 0; i + 3 < o.value_at.size(); i += 4) {
              if (std::stod(o.value_at[i]) == static_cast<double>(t) &&
                  std::stod(o.value_at[i + 1]) == static_cast<double>(r) &&
                  std::stod(o.value_at[i + 2]) == static_cast<double>(c)) {
                // Integers as spelled: past 2^53 a double would round them.
                if constexpr (std::is_integral_v<T>) exact = exact_integer<T>(o.value_at[i + 3]);
                value = std::stod(o.value_at[i + 3]);
              }
            }
            // The exact integer takes precedence over the double parsed from the same text.
            values[static_cast<std::size_t>(r * size.width + c)] = exact ? *exact : static_cast<T>(value);
          }
        }
        return 0;
      });
      // Zarr v2 joins the chunk's grid indices with dots: frame 2 is "2.0.0", as there is a single
      // chunk along each space axis.
      std::ofstream out(root / name / (std::to_string(t) + ".0.0"), std::ios::binary);
      // Raw row-major samples, as the metadata from zarray() declares.
      out.write(reinterpret_cast<const char*>(frame.bytes().data()), static_cast<std::streamsize>(frame.bytes().size()));
      if (!out) throw zorvkit::core::OSError("cannot write a chunk of " + name);
    }
  }
  // Without this file a reader has to open the .zarray and .zattrs files one by one, which is the
  // case --no-consolidated provides.
  if (!o.no_consolidated) {
    write_text(root / ".zmetadata",
               zorvkit::core::json_dumps(Json{{"metadata", consolidated}, {"zarr_consolidated_format", 1}}, {.indent = 2}));
  }
  // A store is reported once, by its root folder, not chunk by chunk.
  std::cout << root.string() << "\n";
}

// --- one multi-band GeoTIFF -------------------------------------------------

struct SingleOptions {
  RasterOptions raster;
  std::string file;
  std::int64_t bands = 3;
  bool no_crs = false;
  bool no_nodata = false;
  bool rotate = false;
};

// Taken by value because --no-crs replaces the CRS below.
void write_single(SingleOptions o) {
  const Size size = parse_size(o.raster.size);
  const SampleType type = zorvkit::core::parse_sample_type(o.raster.type);
  if (o.bands < 1) throw ValueError("--bands must be >= 1");
  // The flag overrides --nodata, including the default -9999 that main sets. With --type UInt8
  // that default does not fit the samples and make_raster rejects it, unless --no-nodata or
  // --no-patch is given.
  const auto nodata = o.no_nodata ? std::nullopt : parse_nodata(o.raster.nodata, type);
  if (o.no_crs) o.raster.crs = "none";
  const Field field(o.raster.seed, o.bands);
  // The nodata patch (top-left) holds the declared value, or 0 without one.
  const RasterData data = make_raster(type, o.bands, size, field, 0, false, nodata, !o.raster.no_patch);
  auto options = tiff_options(o.raster, nodata);
  // Replaces the north-up transform from tiff_options, which has already checked that the origin
  // has two entries. With the default pixel of 0.01 the cross terms are 0.002 and 0.001, so one
  // row down from the origin is (10.002, 49.99).
  if (o.rotate) {
    // A small rotation: both cross terms set.
    options.transform = zorvkit::format::Affine(o.raster.pixel, 0.2 * o.raster.pixel, o.raster.origin[0],
                                                0.1 * o.raster.pixel, -o.raster.pixel, o.raster.origin[1]);
  }
  // A bare file name has an empty parent path, and there is no folder to create for it.
  if (fs::path(o.file).has_parent_path()) ensure_dir(fs::path(o.file).parent_path());
  zorvkit::core::write_geotiff(o.file, data, options);
  std::cout << o.file << "\n";
}

// --- frame-array folder -----------------------------------------------------

struct NpyOptions {
  RasterOptions raster;
  std::string dir;
  std::int64_t frames = 5;
  std::int64_t bands = 2;
  std::string start = "2024-01-01";
  std::int64_t step_days = 16;
  std::vector<double> range;  // LO, HI of the samples, or none
  OneSample sample;
};

// "frame_YYYYMMDD.npy" frames and metadata.json in the frame-array layout:
// shape [T, H, W, C], "HWC", one record per frame. Integer frames hold the
// type's largest value at pixel (0, 0), band 0.
void write_npy_folder(const NpyOptions& o) {
  const Size size = parse_size(o.raster.size);
  const SampleType type = zorvkit::core::parse_sample_type(o.raster.type);
  // Rejected before any folder or file is made.
  if (type != SampleType::kUInt16 && type != SampleType::kFloat32) {
    throw ValueError("--type must be UInt16 or Float32");
  }
  if (o.frames < 1 || o.bands < 1) throw ValueError("--frames and --bands must be >= 1");
  const auto nodata = parse_nodata(o.raster.nodata, type);
  const DateTime start = DateTime::strptime(o.start, "%Y-%m-%d");
  const Field field(o.raster.seed, o.bands);
  const std::string dtype(zorvkit::core::sample_type_name(type));
  ensure_dir(o.dir);
  Json frames = Json::array();
  for (std::int64_t t = 0; t < o.frames; ++t) {
    // Frames get a fixed time of day. It shows up in the metadata record; the file name carries
    // the date alone.
    const DateTime date = start.plus_days(t * o.step_days).with_time(10, 30, 0);
    const std::string stem = "frame_" + date_digits(date);
    RasterData bands = make_raster(type, o.bands, size, field, t, false, nodata, !o.raster.no_patch, o.range);
    o.sample.apply(bands, t);
    const fs::path path = fs::path(o.dir) / (stem + ".npy");
    // The shape is rows, columns, bands for a single frame. Time is not part of the file: it comes
    // from the list of frames in metadata.json.
    zorvkit::core::NpyWriter writer(path, zorvkit::core::NpyDtype::from_name(dtype),
                                    {static_cast<std::uint64_t>(size.height), static_cast<std::uint64_t>(size.width),
                                     static_cast<std::uint64_t>(o.bands)});
    zorvkit::core::visit_sample_type(type, [&](auto tag) {
      using T = decltype(tag);
      const auto values = bands.values<T>();
      // One interleaved row. It is reused for all rows, so the reordering needs no second copy of
      // the frame.
      std::vector<T> row(static_cast<std::size_t>(size.width * o.bands));
      for (std::int64_t r = 0; r < size.height; ++r) {
        for (std::int64_t c = 0; c < size.width; ++c) {
          for (std::int64_t b = 0; b < o.bands; ++b) {
            // Read from the band-by-band raster, written interleaved: with two bands, column 1,
            // band 1 comes from element 1 * height * width + r * width + 1 and goes to position 1
            // * 2 + 1 = 3 of the row.
            T v = values[static_cast<std::size_t>((b * size.height + r) * size.width + c)];
            if constexpr (std::is_integral_v<T>) {
              // Set last, so it overrides the field, the nodata patch, which covers this pixel in
              // frame 0, and any --sample-at for it. For UInt16 the value is 65535.
              if (r == 0 && c == 0 && b == 0) v = std::numeric_limits<T>::max();
            }
            row[static_cast<std::size_t>(c * o.bands + b)] = v;
          }
        }
        // Rows have to be written in order, as the writer is given no position.
        writer.write(std::as_bytes(std::span<const T>(row)));
      }
      return 0;
    });
    // The file is finished before its record is added and its path printed.
    writer.close();
    Json record = Json::object();
    record["file"] = stem + ".npy";
    // Skips the ten characters of the date and the separator, then joins date and time with 'T',
    // for example 2024-01-01T10:30:00.
    record["date"] = date.date_str() + "T" + date.str().substr(11);
    // A name for the record alone; no such GeoTIFF is written here.
    record["source_file"] = stem + ".tif";
    frames.push_back(record);
    std::cout << path.string() << "\n";
  }
  Json meta = Json::object();
  meta["format"] = "zorvkit-npy-series";
  meta["format_version"] = 1;
  meta["layout"] = "HWC";
  // The time dimension is put in front of the per-frame shape given to NpyWriter, so the two have
  // to change together.
  meta["shape"] = Json::array({o.frames, size.height, size.width, o.bands});
  meta["dtype"] = dtype;
  meta["crs"] = o.raster.crs.empty() || o.raster.crs == "none" ? Json(nullptr) : Json(o.raster.crs);
  // The same six coefficients, in the same order, as in tiff_options.
  meta["transform"] = Json::array({o.raster.pixel, 0.0, o.raster.origin[0], 0.0, -o.raster.pixel, o.raster.origin[1]});
  // Three cases: null when none is declared, the string "NaN" because JSON has no NaN number, and
  // otherwise the number itself.
  if (!nodata) {
    meta["nodata"] = nullptr;
  } else if (std::isnan(nodata->value())) {
    meta["nodata"] = "NaN";
  } else {
    meta["nodata"] = nodata->value();
  }
  Json names = Json::array();
  for (std::int64_t b = 0; b < o.bands; ++b) names.push_back("B" + std::to_string(b + 1));
  meta["band_names"] = names;
  meta["frames"] = frames;
  const fs::path meta_path = fs::path(o.dir) / "metadata.json";
  // Written after all the frames, so a run that fails midway does not leave new metadata listing
  // frames that were never written.
  write_text(meta_path, zorvkit::core::json_dumps(meta, {.indent = 2}) + "\n");
  std::cout << meta_path.string() << "\n";
}

// --- variables of multi-band year files -------------------------------------

struct VariableYearOptions {
  // Its nodata member is not read here; the vector below takes its place.
  RasterOptions raster;
  std::string root;
  std::vector<std::string> variables{"LAI", "FPAR"};
  // Each entry is itself a comma-separated list, so the default is one entry naming two years.
  std::vector<std::string> years{"2019,2020"};  // one list per variable, or one for all
  std::vector<std::string> nodata;              // one per variable, or one for all
  std::int64_t bands_per_file = 3;
  // Cast to the sample type when stored. The default 250 fits the UInt8 samples that main chooses
  // for this layout.
  std::int64_t marker = 250;
  OneSample sample;  // T is the frame of the year-file cube, BAND the variable
};

// ROOT/<variable>/<variable>_<year>.tif, each of --bands-per-file bands; the
// top-left patch holds the file's nodata value (or 0 without one) and the
// last pixel of the first row holds --marker in every band. A --sample-at
// T,ROW,COL,BAND lands in the file of variable BAND and year T /
// bands-per-file, band T % bands-per-file, where the cube reads frame T.
void write_variable_years(VariableYearOptions o) {
  const Size size = parse_size(o.raster.size);
  const SampleType type = zorvkit::core::parse_sample_type(o.raster.type);
  if (o.bands_per_file < 1) throw ValueError("--bands-per-file must be >= 1");
  // Checked up front because the loop further down reads four entries of `at` for each value,
  // before apply gets to run its own check.
  o.sample.check();
  const std::size_t n = o.variables.size();
  // Picks the entry for variable i from a list that holds either one shared value or one per
  // variable. Two years lists for three variables are an error rather than being padded out.
  const auto per_variable = [n](const std::vector<std::string>& values, const char* what, std::size_t i) {
    if (values.size() != 1 && values.size() != n) {
      throw ValueError(std::string(what) + " must be given once or once per variable");
    }
    return values.size() == 1 ? values[0] : values[i];
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<int> years;
    std::stringstream list(per_variable(o.years, "--years", i));
    for (std::string item; std::getline(list, item, ',');) years.push_back(std::stoi(item));
    // No --nodata at all means none for any variable. A single variable can also opt out with the
    // word "none".
    const auto nodata = o.nodata.empty() ? std::nullopt : parse_nodata(per_variable(o.nodata, "--nodata", i), type);
    // Offsetting the seed by the variable's index gives each one its own field.
    const Field field(o.raster.seed + i, 1);
    const fs::path dir = fs::path(o.root) / o.variables[i];
    ensure_dir(dir);
    for (std::size_t y = 0; y < years.size(); ++y) {
      RasterData data = make_raster(type, o.bands_per_file, size, field, static_cast<std::int64_t>(y) * 73, true,
                                    nodata, !o.raster.no_patch);
      zorvkit::core::visit_sample_type(type, [&](auto tag) {
        using T = decltype(tag);
        auto values = data.values<T>();
        for (std::int64_t b = 0; b < o.bands_per_file; ++b) {
          // Element width - 1 of each band: at 32x24, band 1 gives 768 + 31 = 799. This runs after
          // make_raster, so the marker also replaces a patch pixel there.
          values[static_cast<std::size_t>(b * size.height * size.width + size.width - 1)] = static_cast<T>(o.marker);
        }
        return 0;
      });
      // Holds the samples meant for this one file, with their positions rewritten to match it.
      OneSample in_file;
      for (std::size_t k = 0; k < o.sample.value.size(); ++k) {
        const std::int64_t* p = o.sample.at.data() + 4 * k;
        // With three bands per file, T = 4 belongs to the second year, since 4 / 3 = 1, and to
        // band 4 % 3 = 1. The year is the position in this variable's own list, not the calendar
        // year.
        if (p[3] != static_cast<std::int64_t>(i) || p[0] / o.bands_per_file != static_cast<std::int64_t>(y)) continue;
        // The frame is set to 0 to match the apply call below, and the band within the file takes
        // the place of the variable index.
        in_file.at.insert(in_file.at.end(), {0, p[1], p[2], p[0] % o.bands_per_file});
        in_file.value.push_back(o.sample.value[k]);
      }
      // Applied last, so a sample can replace the marker as well as the field and the patch.
      in_file.apply(data, 0);
      const fs::path path = dir / (o.variables[i] + "_" + std::to_string(years[y]) + ".tif");
      zorvkit::core::write_geotiff(path, data, tiff_options(o.raster, nodata));
      std::cout << path.string() << "\n";
    }
  }
}

// --- HLS granule folders ----------------------------------------------------

struct GranuleOptions {
  std::string dir;
  std::string tile = "T33UUP";
  std::int64_t l30 = 2;
  // Counted separately from l30; either may be 0.
  std::int64_t s30 = 2;
  std::string size = "224x224";
  std::string nodata = "-9999";  // "none" or a number
  bool nested = false;
  // Empty: no extra granule is written.
  std::string other_tile;
  std::uint64_t seed = 0;
};

// "HLS.<line>.<tile>.<YYYYDDD>T<HHMMSS>.v2.0" folders holding
// "<folder>.<asset>.tif": Int16 bands (UTM 33N, 30 m, uncompressed), a Byte
// Fmask. Row 0 of Fmask holds the codes 255, 1, 2, 4, 8, 16, 32, 64, 128, 240
// in columns 0-9; every band holds 10000 at (1, 0), -9999 at (2, 0) and 0 at
// (3, 0). L30 granule i is acquired on day 32 + 8 i of 2024, S30 granule j
// on day 32 + 5 j, both at 10:15:00, so the first two share a time.
void write_granules(const GranuleOptions& o) {
  const Size size = parse_size(o.size);
  if (o.l30 < 0 || o.s30 < 0) throw ValueError("--l30 and --s30 must be >= 0");
  // No sample type is passed, so the text is read as a double.
  const auto nodata = parse_nodata(o.nodata);
  const std::vector<std::string> l30_assets{"B01", "B02", "B03", "B04", "B05", "B06", "B07", "B09", "B10", "B11"};
  const std::vector<std::string> s30_assets{"B02", "B03", "B04", "B05", "B06", "B07", "B08", "B8A", "B11", "B12"};
  // Writes one granule folder. `line` selects the asset list, `day` is the day of the year and
  // also the frame number of the field, and `seed` is the base to which each asset adds its index.
  auto write_one = [&](const std::string& line, const std::string& tile, std::int64_t day, std::uint64_t seed) {
    // Day 32 of an L30 granule gives HLS.L30.T33UUP.2024032T101500.v2.0 with the default tile. The
    // same string starts the name of each file inside the folder.
    const std::string folder_name = "HLS." + line + "." + tile + ".2024" + zorvkit::core::format_int(day, 3) +
                                    "T101500.v2.0";
    fs::path folder = fs::path(o.dir);
    if (o.nested) folder /= "2024";
    folder /= folder_name;
    ensure_dir(folder);
    zorvkit::core::GeoTiffOptions options;
    options.crs = "EPSG:32633";
    options.transform = zorvkit::format::Affine(30.0, 0.0, 300000.0, 0.0, -30.0, 5900040.0);
    const auto& assets = line == "L30" ? l30_assets : s30_assets;
    for (std::size_t a = 0; a < assets.size(); ++a) {
      const Field field(seed + a, 1);
      // Made without nodata or patch, so the fixed pixels below are the ones set by hand and the
      // rest is the plain field.
      RasterData data = make_raster(SampleType::kInt16, 1, size, field, day, false, std::nullopt, false);
      auto values = data.values<std::int16_t>();
      const auto put = [&](std::int64_t r, std::int64_t c, std::int16_t v) {
        // Positions outside the frame are dropped, so a raster with fewer than four rows simply
        // lacks some of the marks.
        if (r < size.height && c < size.width) values[static_cast<std::size_t>(r * size.width + c)] = v;
      };
      put(1, 0, 10000);
      // Written whatever --nodata says, so with another value, or none, this pixel is an ordinary
      // sample of -9999.
      put(2, 0, -9999);
      put(3, 0, 0);
      // Set here rather than with the other options because the Fmask file reuses the same object
      // and has to go without a nodata value.
      options.nodata = nodata;
      zorvkit::core::write_geotiff(folder / (folder_name + "." + assets[a] + ".tif"), data, options);
    }
    RasterData fmask(SampleType::kUInt8, 1, size.height, size.width);
    const std::uint8_t codes[] = {255, 1, 2, 4, 8, 16, 32, 64, 128, 240};
    auto q = fmask.values<std::uint8_t>();
    // Stops at the frame's width, so a raster narrower than ten columns holds the first codes of
    // the list.
    for (std::int64_t c = 0; c < 10 && c < size.width; ++c) q[static_cast<std::size_t>(c)] = codes[c];
    options.nodata = std::nullopt;
    zorvkit::core::write_geotiff(folder / (folder_name + ".Fmask.tif"), fmask, options);
    std::cout << folder.string() << "\n";
  };
  // Days 32, 40, 48 and so on. Seeds step by 100 so that the ten seeds used inside one granule,
  // base + 0 to base + 9, do not run into those of the next.
  for (std::int64_t i = 0; i < o.l30; ++i) write_one("L30", o.tile, 32 + 8 * i, o.seed + 100 * i);
  // Days 32, 37, 42 and so on. The extra 1000 gives the S30 granule of day 32 another field than
  // the L30 granule of the same time.
  for (std::int64_t j = 0; j < o.s30; ++j) write_one("S30", o.tile, 32 + 5 * j, o.seed + 1000 + 100 * j);
  // Day 40 is also the day of the second L30 granule, so by default this one shares its time but
  // not its tile.
  if (!o.other_tile.empty()) write_one("S30", o.other_tile, 40, o.seed + 5000);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes small deterministic test inputs (GeoTIFF folders, year files, Zarr stores)."};
  // A run without a subcommand is a parse error and not an empty success.
  app.require_subcommand(1);

  // The options objects are locals of main, as parsing writes into them through the references
  // bound below.
  DatedOptions dated;
  auto* dated_cmd = app.add_subcommand("dated", "a folder of dated single-time-step GeoTIFFs");
  dated_cmd->add_option("dir", dated.dir, "output folder")->required();
  add_raster_options(dated_cmd, dated.raster);
  dated_cmd->add_option("--frames", dated.frames, "number of files")->capture_default_str();
  dated_cmd->add_option("--bands", dated.bands, "bands per file")->capture_default_str();
  dated_cmd->add_option("--start", dated.start, "date of the first file, YYYY-MM-DD")->capture_default_str();
  dated_cmd->add_option("--step-days", dated.step_days, "days between files")->capture_default_str();
  dated_cmd->add_option("--prefix", dated.prefix, "file name prefix")->capture_default_str();
  dated_cmd->add_flag("--no-crs", dated.no_crs, "write no CRS");
  dated_cmd->add_option("--descriptions", dated.descriptions, "band descriptions, one per band")->delimiter(',');
  dated_cmd->add_option("--range", dated.range, "LO HI: samples spread over [LO, HI] instead of the type's range")
      ->expected(2);
  dated.sample.add_to(dated_cmd);

  std::string higlass_dir, higlass_product = "LAI", higlass_tile = "n042e117";
  YearFileOptions higlass;
  auto* higlass_cmd = app.add_subcommand("higlass", "HiGLASS year files (73 five-day bands a year)");
  higlass_cmd->add_option("dir", higlass_dir, "output folder")->required();
  add_raster_options(higlass_cmd, higlass.raster);
  higlass_cmd->add_option("--years", higlass.years, "years, in the order written")->delimiter(',');
  higlass_cmd->add_option("--bands", higlass.bands, "bands per year file")->capture_default_str();
  higlass_cmd->add_option("--last-bands", higlass.last_bands, "bands of the last year file (0: --bands)");
  higlass_cmd->add_option("--product", higlass_product, "product field of the names")->capture_default_str();
  higlass_cmd->add_option("--tile", higlass_tile, "tile field of the names")->capture_default_str();

  std::string pair_root, pair_tile = "n042e117";
  // The command line fills `lai` alone; `fpar` gets its raster options and years from it after
  // parsing.
  YearFileOptions lai, fpar;
  // Kept apart from the shared years until the FPAR list has been copied.
  std::vector<int> lai_only, fpar_only;
  std::int64_t lai_bands = 73, fpar_bands = 73;
  auto* pair_cmd = app.add_subcommand("lai-fpar", "LAI and FPAR year files of one tile: ROOT/{LAI,FPAR}/TILE/");
  pair_cmd->add_option("root", pair_root, "root folder of the tile tree")->required();
  add_raster_options(pair_cmd, lai.raster);
  pair_cmd->add_option("--tile", pair_tile, "tile directory name")->capture_default_str();
  pair_cmd->add_option("--years", lai.years, "years present in both products")->delimiter(',');
  pair_cmd->add_option("--lai-only", lai_only, "further years with an LAI file only")->delimiter(',');
  pair_cmd->add_option("--fpar-only", fpar_only, "further years with an FPAR file only")->delimiter(',');
  pair_cmd->add_option("--lai-bands", lai_bands, "bands per LAI file")->capture_default_str();
  pair_cmd->add_option("--fpar-bands", fpar_bands, "bands per FPAR file")->capture_default_str();
  pair_cmd->add_option("--last-bands", lai.last_bands, "bands of the last paired LAI file (0: --lai-bands)");

  ZarrOptions zarr;
  auto* zarr_cmd = app.add_subcommand("zarr", "a Zarr v2 store: (time, latitude, longitude) variables, CF time");
  zarr_cmd->add_option("store", zarr.store, "output store folder")->required();
  zarr_cmd->add_option("--frames", zarr.frames, "number of time steps")->capture_default_str();
  zarr_cmd->add_option("--size", zarr.size, "frame size WxH")->capture_default_str();
  zarr_cmd->add_option("--start", zarr.start, "first time label, YYYY-MM-DDTHH:MM:SS")->capture_default_str();
  zarr_cmd->add_option("--step-hours", zarr.step_hours, "hours between time labels")->capture_default_str();
  zarr_cmd->add_option("--time-units", zarr.time_units, "days, hours, minutes or seconds")->capture_default_str();
  zarr_cmd->add_option("--calendar", zarr.calendar, "CF calendar attribute")->capture_default_str();
  zarr_cmd->add_option("--variables", zarr.variables, "data variable names")->delimiter(',');
  zarr_cmd->add_option("--type", zarr.type, "sample type of the variables")->capture_default_str();
  zarr_cmd->add_option("--scale-factor", zarr.scale_factor, "scale_factor attribute");
  zarr_cmd->add_option("--add-offset", zarr.add_offset, "add_offset attribute");
  zarr_cmd->add_option("--units", zarr.units, "units attribute");
  zarr_cmd->add_option("--long-name", zarr.long_name, "long_name attribute");
  zarr_cmd->add_option("--lat", zarr.lat, "START,STEP of the latitudes")->delimiter(',')->expected(2);
  zarr_cmd->add_option("--lon", zarr.lon, "START,STEP of the longitudes")->delimiter(',')->expected(2);
  zarr_cmd->add_option("--low", zarr.low, "lowest stored value")->capture_default_str();
  zarr_cmd->add_option("--high", zarr.high, "highest stored value")->capture_default_str();
  zarr_cmd->add_option("--nan-at", zarr.nan_at, "T,ROW,COL of one NaN value")->delimiter(',')->expected(3);
  zarr_cmd->add_option("--fill-value", zarr.fill_value, "the arrays' fill_value: a number, NaN or null "
                                                        "(default: NaN for floats, null for integers)");
  zarr_cmd->add_option("--fill-attr", zarr.fill_attr, "_FillValue attribute of the variables (stored units)");
  zarr_cmd->add_option("--missing-value", zarr.missing_value,
                       "missing_value attribute (stored units): one value, or a list")->delimiter(',');
  zarr_cmd->add_option("--value-at", zarr.value_at, "T,ROW,COL,VALUE: a stored sample; repeatable")->delimiter(',');
  zarr_cmd->add_flag("--no-consolidated", zarr.no_consolidated, "write no .zmetadata");
  zarr_cmd->add_option("--seed", zarr.seed, "seed of the field phases")->capture_default_str();

  SingleOptions single;
  // Set before add_raster_options, which records the current values as the defaults shown in the
  // help.
  single.raster.type = "Int16";
  single.raster.nodata = "-9999";
  auto* single_cmd = app.add_subcommand("single", "one multi-band GeoTIFF");
  single_cmd->add_option("file", single.file, "output file")->required();
  add_raster_options(single_cmd, single.raster);
  single_cmd->add_option("--bands", single.bands, "number of bands")->capture_default_str();
  single_cmd->add_flag("--no-crs", single.no_crs, "write no CRS");
  single_cmd->add_flag("--no-nodata", single.no_nodata, "declare no nodata value");
  single_cmd->add_flag("--rotate", single.rotate, "a transform with rotation terms");

  NpyOptions npy;
  auto* npy_cmd = app.add_subcommand("npy", "a frame-array folder: NPY frames and metadata.json");
  npy_cmd->add_option("dir", npy.dir, "output folder")->required();
  add_raster_options(npy_cmd, npy.raster);
  npy_cmd->add_option("--frames", npy.frames, "number of frames")->capture_default_str();
  npy_cmd->add_option("--bands", npy.bands, "bands per frame")->capture_default_str();
  npy_cmd->add_option("--start", npy.start, "date of the first frame, YYYY-MM-DD")->capture_default_str();
  npy_cmd->add_option("--step-days", npy.step_days, "days between frames")->capture_default_str();
  npy_cmd->add_option("--range", npy.range, "LO HI: samples spread over [LO, HI] instead of the type's range")
      ->expected(2);
  npy.sample.add_to(npy_cmd);

  VariableYearOptions years;
  years.raster.type = "UInt8";
  auto* years_cmd = app.add_subcommand("year-files", "variables of multi-band year files: ROOT/<var>/<var>_<year>.tif");
  years_cmd->add_option("root", years.root, "root folder")->required();
  add_raster_options(years_cmd, years.raster);
  years_cmd->add_option("--variables", years.variables, "variable names (sub-folders)")->delimiter(',');
  // No delimiter is set, so "2019,2020" arrives as one string and write_variable_years splits it.
  // Splitting here would lose which years belong to which variable.
  years_cmd->add_option("--years", years.years, "comma-separated years; repeat once per variable");
  years_cmd->add_option("--bands-per-file", years.bands_per_file, "bands per year file")->capture_default_str();
  years_cmd->add_option("--marker", years.marker, "value of the last pixel of the first row")->capture_default_str();
  years.sample.add_to(years_cmd);
  // Per-variable nodata replaces the shared --nodata of the raster options.
  years_cmd->remove_option(years_cmd->get_option("--nodata"));
  // The shared option has to be removed first, since CLI11 refuses two options of the same name in
  // one subcommand.
  years_cmd->add_option("--nodata", years.nodata, "nodata value or none; repeat once per variable");

  GranuleOptions granules;
  auto* granules_cmd = app.add_subcommand("granules", "HLS L30/S30 granule folders of one MGRS tile");
  granules_cmd->add_option("dir", granules.dir, "output folder")->required();
  granules_cmd->add_option("--tile", granules.tile, "MGRS tile id")->capture_default_str();
  granules_cmd->add_option("--l30", granules.l30, "number of L30 granules")->capture_default_str();
  granules_cmd->add_option("--s30", granules.s30, "number of S30 granules")->capture_default_str();
  granules_cmd->add_option("--size", granules.size, "raster size WxH")->capture_default_str();
  granules_cmd->add_option("--nodata", granules.nodata, "declared nodata of the bands: a number or none")
      ->capture_default_str();
  granules_cmd->add_flag("--nested", granules.nested, "put the granules in a year sub-folder");
  granules_cmd->add_option("--other-tile", granules.other_tile, "add one S30 granule of this tile");
  granules_cmd->add_option("--seed", granules.seed, "seed of the field phases")->capture_default_str();

  // CLI11 reports --help through the same exception type as a bad option. app.exit prints the
  // fitting text and returns the exit status, which is 0 for help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    // A subcommand converts to true when it was given on the command line.
    if (*dated_cmd) write_dated(dated);
    if (*higlass_cmd) write_year_files(higlass_dir, higlass_product, higlass_tile, higlass, 0);
    if (*pair_cmd) {
      // The copies have to come before lai.years is extended below, or the LAI-only years would
      // get FPAR files too. Further years are appended, so a shared year has the same position in
      // both lists and starts at the same frame in both products.
      fpar.raster = lai.raster;
      fpar.years = lai.years;
      fpar.years.insert(fpar.years.end(), fpar_only.begin(), fpar_only.end());
      fpar.bands = fpar_bands;
      lai.years.insert(lai.years.end(), lai_only.begin(), lai_only.end());
      lai.bands = lai_bands;
      const fs::path root(pair_root);
      write_year_files(root / "LAI" / pair_tile, "LAI", pair_tile, lai, 0);
      // The seed offset keeps FPAR from being a copy of LAI, which has the same raster options.
      write_year_files(root / "FPAR" / pair_tile, "FPAR", pair_tile, fpar, 1000);
    }
    if (*zarr_cmd) write_zarr(zarr);
    if (*single_cmd) write_single(single);
    if (*npy_cmd) write_npy_folder(npy);
    if (*years_cmd) write_variable_years(years);
    if (*granules_cmd) write_granules(granules);
  } catch (const std::exception& e) {
    // Catches library exceptions such as those of std::stod and std::filesystem as well as
    // ValueError. Files finished before the failure stay on disk, and their paths have already
    // been printed.
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
