#include "zorvkit/encoder/loaders.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/utils/time_axis.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::Half;
using core::Json;

// A HiGLASS year file holds one five-day step per band: 73 steps cover
// day offsets 0 to 360 of a year.
constexpr std::int64_t kBandsPerYear = 73;
constexpr std::int64_t kDaysPerStep = 5;
// The P99 cut samples about one element in a hundred; the fixed seed makes
// two loads of one folder cut alike.
constexpr double kP99SampleFraction = 0.01;
constexpr double kP99Quantile = 0.999;
constexpr std::uint64_t kP99Seed = 0;

// Arithmetic of the storage element type: every value is rounded to it once,
// as an array of that type would hold it.
template <class S>
struct Store;

template <>
struct Store<Half> {
  static Half from(double v) { return Half(v); }
  static double to(Half h) { return h.to_float(); }
  // The float product of two halves is exact (11 + 11 significant bits), so
  // this rounds once, to the nearest half.
  static Half mul(Half a, Half b) { return Half(a.to_float() * b.to_float()); }
};

template <>
struct Store<float> {
  static float from(double v) { return static_cast<float>(v); }
  static double to(float f) { return f; }
  static float mul(float a, float b) { return a * b; }
};

template <>
struct Store<double> {
  static double from(double v) { return v; }
  static double to(double d) { return d; }
  static double mul(double a, double b) { return a * b; }
};

// The precision a value of S is trained at: half for a half store, float32
// for the others (training is at most single precision, so a float64 past
// float32's range trains as an infinity would).
template <class S>
constexpr std::string_view trained_type() {
  return std::is_same_v<S, Half> ? "float16" : "float32";
}

template <class S>
float trained_value(double v) {
  if constexpr (std::is_same_v<S, Half>) {
    return Half(v).to_float();
  } else {
    return static_cast<float>(v);
  }
}

// scale_factor is held to the rule of the configuration's data_scale: each
// factor positive and finite, and so once the store's type holds it, since
// the samples are multiplied in that type (1e308 is an infinity in float32
// and would turn every sample into one, 1e-50 a zero). `given` is the
// value as the caller wrote it, for the message.
template <class S>
void check_scale_factor(const std::string& given, std::initializer_list<double> factors) {
  for (const double f : factors) {
    const float held = trained_value<S>(f);
    const bool positive = std::isfinite(f) && f > 0.0;
    if (positive && std::isfinite(held) && held > 0.0f) continue;
    std::string text = "scale_factor must be positive and finite, got " + given;
    if (positive) {
      text += " (" + core::float_repr(f) + " is " + core::float_repr(held) + " in " +
              std::string(trained_type<S>()) + ", the precision the samples are scaled at)";
    }
    throw core::ValueError(text);
  }
}

template <class F>
decltype(auto) visit_store(core::DType dtype, F&& fn) {
  switch (dtype) {
    case core::DType::f16: return fn(Half{});
    case core::DType::f64: return fn(double{});
    default: break;
  }
  return fn(float{});
}

template <class S>
S store_nan() {
  return Store<S>::from(std::numeric_limits<double>::quiet_NaN());
}

template <class S>
bool is_nan(S v) {
  return std::isnan(Store<S>::to(v));
}

void print_line(const std::string& line) { std::cout << line << "\n"; }

std::string shape4(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t c) {
  return "(" + std::to_string(n) + ", " + std::to_string(h) + ", " + std::to_string(w) + ", " + std::to_string(c) +
         ")";
}

// Converts the first `keep` bands of `raw` (bands, rows, cols) to the storage
// type. Nodata is tested on the raw values in their stored type: after a
// cast to half precision a uint16 nodata of 65535 would equal every value
// from 65520 up, and as doubles INT64_MIN + 1 would equal INT64_MIN.
template <class S>
std::vector<S> convert_bands(const core::RasterData& raw, std::int64_t keep,
                             const std::optional<core::Nodata>& nodata) {
  const std::size_t count = static_cast<std::size_t>(keep * raw.rows() * raw.cols());
  std::vector<S> out(count);
  core::visit_sample_type(raw.type(), [&](auto tag) {
    using T = decltype(tag);
    const auto in = raw.values<T>();
    for (std::size_t i = 0; i < count; ++i) {
      const bool masked = nodata && core::is_nodata_sample(in[i], *nodata);
      out[i] = masked ? store_nan<S>() : Store<S>::from(static_cast<double>(in[i]));
    }
    return 0;
  });
  return out;
}

[[noreturn]] void throw_shape_mismatch(std::int64_t rows, std::int64_t cols, std::int64_t c, std::int64_t h,
                                       std::int64_t w) {
  throw core::ValueError("could not broadcast input array from shape (" + std::to_string(rows) + ", " +
                         std::to_string(cols) + ", " + std::to_string(c) + ") into shape (" + std::to_string(h) +
                         ", " + std::to_string(w) + ", " + std::to_string(c) + ")");
}

// min_lon, max_lon, min_lat, max_lat.
struct Extent {
  double min_lon, max_lon, min_lat, max_lat;
};

Json transform_list(const format::Affine& t) {
  Json list = Json::array();
  for (double v : t.to_list()) list.push_back(v);
  return list;
}

Json timestamps_json(const std::vector<core::DateTime>& dates) {
  Json list = Json::array();
  for (const auto& d : dates) list.push_back(timestamp_text(d));
  return list;
}

Json t_norms_json(const std::vector<core::DateTime>& dates, const std::optional<core::DateTime>& start,
                  const std::optional<core::DateTime>& end) {
  Json list = Json::array();
  for (const auto& d : dates) list.push_back(utils::normalize_time(d, start, end));
  return list;
}

enum class Layout { kStandard, kHiGlass, kPair };

// numpy's "linear" percentile of sorted finite-or-infinite values.
double linear_percentile(std::vector<double>& values, double quantile) {
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  const double virtual_index = n * quantile + (1.0 + quantile * (1.0 - 1.0 - 1.0)) - 1.0;
  const double clipped = std::clamp(virtual_index, 0.0, n - 1.0);
  const auto lo = static_cast<std::size_t>(std::floor(clipped));
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const double gamma = clipped - static_cast<double>(lo);
  const double a = values[lo], b = values[hi];
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

using FileOf = FrameFiles;

// Turns every value the trainers would take as missing (one that is not
// finite at the precision it trains at: an infinity in the file, a float64
// past float32's range, a product of scale_factor past it) into NaN, so
// that the nodata mask records it: kept valid, its pixel would decode as
// whatever the model guessed there. Says how many and names the first.
template <class S>
void mask_untrainable(std::span<S> values, std::size_t h, std::size_t w, std::size_t c,
                      const FileOf& file_of) {
  std::size_t count = 0, first = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double d = Store<S>::to(values[i]);
    // A stored half or float widens exactly, so this is the trained value.
    if (std::isnan(d) || std::isfinite(static_cast<float>(d))) continue;
    if (count++ == 0) first = i;
    values[i] = store_nan<S>();
  }
  if (count == 0) return;
  const std::size_t pixel = first / c, frame = pixel / (h * w);
  const auto at = [](std::size_t i) { return static_cast<std::int64_t>(i); };
  print_line("Masking " + std::to_string(count) + (count == 1 ? " sample" : " samples") + " not finite in " +
             std::string(trained_type<S>()) + " (an infinity, or past its range) as missing: the first " +
             sample_place(file_of(frame, first % c), at(frame), at(pixel % (h * w) / w), at(pixel % w)));
}

// The closing sequence every layout runs after its reading loop: scale
// (HiGLASS), the values no trainer takes, range mask, P99 cut (standard),
// nodata mask and the extent. Removed values become NaN; nothing is clipped.
template <class S>
core::HostArray finish_cube(core::HostArray& volume, Layout layout, double higlass_scale,
                            const std::optional<ValidRange>& valid_range, bool p99_removal,
                            const std::optional<Extent>& extent, const FileOf& file_of, Json& meta_info) {
  const std::size_t n = volume.dim(0), h = volume.dim(1), w = volume.dim(2), c = volume.dim(3);
  auto values = volume.span<S>();
  const std::size_t frame_size = h * w * c;

  if (layout == Layout::kHiGlass && higlass_scale != 1.0) {
    print_line("Applying Scale Factor: " + core::float_repr(higlass_scale));
    const S factor = Store<S>::from(higlass_scale);
    for (S& v : values) v = Store<S>::mul(v, factor);
  }
  mask_untrainable<S>(values, h, w, c, file_of);

  if (valid_range) {
    const auto [vmin, vmax] = *valid_range;
    if (layout != Layout::kPair) {
      print_line("Masking values outside range [" + core::float_repr(vmin) + ", " + core::float_repr(vmax) + "]...");
    }
    core::ProgressBar bar(layout == Layout::kPair ? "Range-mask (per frame)" : "Masking Outliers",
                          static_cast<std::int64_t>(n));
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t i = t * frame_size; i < (t + 1) * frame_size; ++i) {
        const double v = Store<S>::to(values[i]);
        if (v < vmin || v > vmax) values[i] = store_nan<S>();
      }
      bar.update();
    }
  }

  if (layout == Layout::kStandard && p99_removal) {
    print_line("Calculating P99...");
    core::Random rng(kP99Seed);
    std::vector<double> sample;
    bool drawn = false;
    for (const S& v : values) {
      if (rng.uniform() < kP99SampleFraction) {
        drawn = true;
        const double d = Store<S>::to(v);
        if (!std::isnan(d)) sample.push_back(d);
      }
    }
    // An empty sample (a tiny volume) leaves the volume as it is.
    if (drawn) {
      const double p99 =
          sample.empty() ? std::numeric_limits<double>::quiet_NaN() : linear_percentile(sample, kP99Quantile);
      print_line("P99 Threshold: " + core::float_repr(p99));
      for (S& v : values) {
        if (Store<S>::to(v) > p99) v = store_nan<S>();
      }
    }
  }

  print_line(layout == Layout::kPair ? "Generating Union Mask..." : "Generating NoData mask...");
  core::HostArray mask(core::DType::boolean, {n, h, w});
  auto mask_values = mask.span<std::uint8_t>();
  {
    core::ProgressBar bar("Computing Mask", static_cast<std::int64_t>(n));
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t p = 0; p < h * w; ++p) {
        const S* px = values.data() + (t * h * w + p) * c;
        bool any_nan = false, all_zero = true;
        for (std::size_t b = 0; b < c; ++b) {
          const double v = Store<S>::to(px[b]);
          any_nan = any_nan || std::isnan(v);
          all_zero = all_zero && v == 0.0;
        }
        mask_values[t * h * w + p] = (any_nan || (layout == Layout::kStandard && all_zero && c > 0)) ? 1 : 0;
      }
      bar.update();
    }
  }

  if (extent) {
    meta_info["bounds"] = Json::array({extent->min_lon, extent->min_lat, extent->max_lon, extent->max_lat});
    if (layout != Layout::kPair) {
      print_line("Geographic Extent: lon[" + core::float_repr(extent->min_lon) + ", " +
                 core::float_repr(extent->max_lon) + "], lat[" + core::float_repr(extent->min_lat) + ", " +
                 core::float_repr(extent->max_lat) + "]");
    }
  }
  return mask;
}

bool hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// Every "*.tif" (case-sensitive) in `root` and its sub-folders, names starting
// with a dot skipped, sorted so that equal dates resolve alike everywhere.
std::vector<fs::path> find_tifs_recursive(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    if (hidden(name)) {
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (!is_dir && name.ends_with(".tif")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entries directly in `dir` whose names start with `prefix` and end in
// ".tif", names starting with a dot skipped; sorted.
std::vector<fs::path> list_tifs(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (hidden(name) || !name.starts_with(prefix) || !name.ends_with(".tif")) continue;
    if (name.size() < prefix.size() + 4) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> split_underscore(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find('_', start);
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// A whole field read as a base-10 integer (surrounding blanks and a sign
// allowed); absent when it is not one.
std::optional<long long> parse_int_field(std::string text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  std::size_t pos = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (pos == text.size()) return std::nullopt;
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  long long value = 0;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return text[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The 73 five-day dates of a year; years outside 1..9999 are DateTime's
// ValueError.
std::vector<core::DateTime> year_dates(long long year) {
  if (year < 1 || year > 9999) throw core::ValueError("year " + std::to_string(year) + " is out of range");
  const core::DateTime first(static_cast<int>(year), 1, 1);
  std::vector<core::DateTime> dates;
  for (std::int64_t b = 0; b < kBandsPerYear; ++b) dates.push_back(first.plus_days(b * kDaysPerStep));
  return dates;
}

// Georeference entries of a HiGLASS reference file, in the order the two
// HiGLASS layouts write them.
void put_reference(const core::RasterHeader& h, Json& meta_info) {
  meta_info["crs"] = h.crs_wkt ? *h.crs_wkt : std::string("EPSG:4326");
  meta_info["transform"] = transform_list(h.transform);
  meta_info["width"] = h.width;
  meta_info["height"] = h.height;
  meta_info["trans_matrix"] = transform_list(h.transform);
}

// put_reference of the raster at `path`; returns its (height, width).
std::pair<std::int64_t, std::int64_t> put_reference_of(const fs::path& path, Json& meta_info) {
  const core::GdalRaster reference(path);
  put_reference(reference.header(), meta_info);
  return {reference.header().height, reference.header().width};
}

// "timestamps" and "t_norms" of sorted dates, normalised over the global
// range where one is given and over the dates' own ends otherwise.
void put_dates(const std::vector<core::DateTime>& dates,
               const std::optional<core::DateTime>& global_start,
               const std::optional<core::DateTime>& global_end, Json& meta_info) {
  const auto start = global_start ? global_start : std::optional(dates.front());
  const auto end = global_end ? global_end : std::optional(dates.back());
  meta_info["timestamps"] = timestamps_json(dates);
  meta_info["t_norms"] = t_norms_json(dates, start, end);
}

void check_size(const core::RasterData& raw, std::int64_t h, std::int64_t w, std::int64_t c) {
  if (raw.rows() != h || raw.cols() != w) throw_shape_mismatch(raw.rows(), raw.cols(), c, h, w);
}

std::vector<int> band_list(std::int64_t count) {
  std::vector<int> bands;
  for (std::int64_t b = 1; b <= count; ++b) bands.push_back(static_cast<int>(b));
  return bands;
}

struct Record {
  fs::path path;
  core::DateTime date;
};

template <class S>
LoadedCube load_standard(core::DType dtype, const fs::path& folder_path,
                         const LoadFolderOptions& o) {
  check_scale_factor<S>(core::float_repr(o.scale_factor), {o.scale_factor});
  Json meta_info = Json::object();
  print_line("Scanning folder: " + folder_path.string() + "...");
  std::vector<Record> records;
  for (const auto& path : find_tifs_recursive(folder_path)) {
    const auto date = utils::extract_date_from_filename(path.filename().string());
    if (!date) continue;
    if (o.global_start_date && *date < *o.global_start_date) continue;
    if (o.global_end_date && *date > *o.global_end_date) continue;
    records.push_back({path, *date});
  }
  if (records.empty()) throw core::ValueError("No valid files found with format *_DYYYYMMDD_*.tif");
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.date < b.date; });
  print_line("Found " + std::to_string(records.size()) + " valid timestamps.");

  // Without a global date the range is that of the files kept, so frames of
  // any year spread over [0, 1] instead of clamping to a fixed year.
  std::vector<core::DateTime> dates;
  for (const auto& r : records) dates.push_back(r.date);
  put_dates(dates, o.global_start_date, o.global_end_date, meta_info);

  if (o.expected_bands < 1) throw core::ValueError("expected_bands must be >= 1");
  std::int64_t H = 0, W = 0;
  {
    const core::GdalRaster reference(records.front().path);
    const auto& h = reference.header();
    meta_info["crs"] = h.crs_wkt ? *h.crs_wkt : std::string();
    meta_info["transform"] = transform_list(h.transform);
    meta_info["width"] = h.width;
    meta_info["height"] = h.height;
    meta_info["n_bands"] = o.expected_bands;
    meta_info["trans_matrix"] = transform_list(h.transform);
    H = h.height;
    W = h.width;
  }
  const auto N = static_cast<std::int64_t>(records.size());
  const std::int64_t C = o.expected_bands;
  print_line("Allocating Memory: " + shape4(N, H, W, C));
  core::HostArray volume(dtype, {static_cast<std::size_t>(N), static_cast<std::size_t>(H),
                                 static_cast<std::size_t>(W), static_cast<std::size_t>(C)});
  auto values = volume.span<S>();
  const std::size_t frame_size = static_cast<std::size_t>(H * W * C);
  const std::vector<int> bands = band_list(C);

  std::optional<Extent> extent;
  {
    core::ProgressBar bar("Loading Tiffs", N);
    for (std::size_t i = 0; i < records.size(); ++i) {
      try {
        const core::GdalRaster raster(records[i].path);
        const core::RasterData raw = raster.read_bands(bands);
        const std::vector<S> converted = convert_bands<S>(raw, C, core::common_band_nodata(raster));
        const core::RasterBounds& b = raster.header().bounds;
        if (!extent) {
          extent = Extent{b.left, b.right, b.bottom, b.top};
        } else {
          extent->min_lon = std::min(extent->min_lon, b.left);
          extent->max_lon = std::max(extent->max_lon, b.right);
          extent->min_lat = std::min(extent->min_lat, b.bottom);
          extent->max_lat = std::max(extent->max_lat, b.top);
        }
        check_size(raw, H, W, C);
        // (bands, rows, cols) -> (rows, cols, bands)
        S* frame = values.data() + i * frame_size;
        const std::size_t plane = static_cast<std::size_t>(H * W);
        for (std::size_t band = 0; band < static_cast<std::size_t>(C); ++band) {
          for (std::size_t p = 0; p < plane; ++p) frame[p * static_cast<std::size_t>(C) + band] = converted[band * plane + p];
        }
      } catch (const core::Error& e) {
        print_line("\n[Critical] Could not open file: " + records[i].path.string() + " (" + e.what() + ")");
        std::fill(values.begin() + static_cast<std::ptrdiff_t>(i * frame_size),
                  values.begin() + static_cast<std::ptrdiff_t>((i + 1) * frame_size), store_nan<S>());
      }
      bar.update();
    }
  }

  if (o.scale_factor != 1.0) {
    const S factor = Store<S>::from(o.scale_factor);
    for (S& v : values) v = Store<S>::mul(v, factor);
  }
  std::vector<fs::path> paths;
  for (const auto& record : records) paths.push_back(record.path);
  FileOf file_of = [paths = std::move(paths)](std::size_t frame, std::size_t) { return paths.at(frame); };
  core::HostArray mask =
      finish_cube<S>(volume, Layout::kStandard, 1.0, o.valid_range, o.p99_removal, extent, file_of, meta_info);
  return LoadedCube{std::move(volume), std::move(mask), std::move(meta_info), std::move(file_of)};
}

struct YearFile {
  fs::path path;
  long long year;
};

template <class S>
LoadedCube load_higlass(core::DType dtype, const fs::path& folder_path, const LoadHiGlassOptions& o) {
  check_scale_factor<S>(core::float_repr(o.scale_factor), {o.scale_factor});
  Json meta_info = Json::object();
  print_line("Scanning HiGLASS folder: " + folder_path.string() + "...");
  const auto matches = list_tifs(folder_path, "HiGLASS_");
  if (matches.empty()) throw core::ValueError("No 'HiGLASS_*.tif' files found.");
  std::vector<YearFile> files;
  for (const auto& path : matches) {
    const std::string name = path.filename().string();
    const auto parts = split_underscore(name);
    const auto year = parts.size() > 3 ? parse_int_field(parts[3]) : std::nullopt;
    if (!year) {
      print_line("Skipping invalid filename: " + name);
      continue;
    }
    files.push_back({path, *year});
  }
  std::stable_sort(files.begin(), files.end(), [](const YearFile& a, const YearFile& b) { return a.year < b.year; });
  print_line("Found " + std::to_string(files.size()) + " HiGLASS year-files.");
  if (files.empty()) throw core::IndexError("list index out of range");

  std::vector<core::DateTime> dates;
  for (const auto& f : files) {
    const auto year = year_dates(f.year);
    dates.insert(dates.end(), year.begin(), year.end());
  }
  const auto [H, W] = put_reference_of(files.front().path, meta_info);
  put_dates(dates, o.global_start_date, o.global_end_date, meta_info);
  meta_info["n_bands"] = 1;

  const auto N = static_cast<std::int64_t>(dates.size());
  print_line("Allocating Memory for HiGLASS: " + shape4(N, H, W, 1));
  core::HostArray volume(dtype, {static_cast<std::size_t>(N), static_cast<std::size_t>(H),
                                 static_cast<std::size_t>(W), 1});
  auto values = volume.span<S>();
  const std::size_t plane = static_cast<std::size_t>(H * W);
  std::optional<Extent> extent;
  {
    core::ProgressBar bar("Loading HiGLASS Years", static_cast<std::int64_t>(files.size()));
    for (std::size_t k = 0; k < files.size(); ++k) {
      const core::GdalRaster raster(files[k].path);
      const core::RasterData raw = raster.read_all();
      const std::int64_t kept = std::min<std::int64_t>(raw.bands(), kBandsPerYear);
      const std::vector<S> converted = convert_bands<S>(raw, kept, core::common_band_nodata(raster));
      if (!extent) {
        const auto& b = raster.header().bounds;
        extent = Extent{b.left, b.right, b.bottom, b.top};
      }
      check_size(raw, H, W, 1);
      // Year k owns frames 73k .. 73k+72 whatever its band count, so frames
      // stay on their dates; steps a short file lacks are missing (NaN).
      S* year_frames = values.data() + k * static_cast<std::size_t>(kBandsPerYear) * plane;
      std::copy(converted.begin(), converted.end(), year_frames);
      std::fill(year_frames + static_cast<std::size_t>(kept) * plane,
                year_frames + static_cast<std::size_t>(kBandsPerYear) * plane, store_nan<S>());
      bar.update();
    }
  }
  std::vector<fs::path> paths;
  for (const auto& f : files) paths.push_back(f.path);
  FileOf file_of = [paths = std::move(paths)](std::size_t frame, std::size_t) {
    return paths.at(frame / static_cast<std::size_t>(kBandsPerYear));
  };
  core::HostArray mask =
      finish_cube<S>(volume, Layout::kHiGlass, o.scale_factor, o.valid_range, false, extent, file_of, meta_info);
  return LoadedCube{std::move(volume), std::move(mask), std::move(meta_info), std::move(file_of)};
}

// Year to file of the "*.tif" entries directly in `dir`: the year is the
// first "_"-separated part of four digits starting with "19" or "20". Of
// several files of one year the last in name order wins.
std::map<int, fs::path> files_with_year(const fs::path& dir) {
  std::map<int, fs::path> out;
  for (const auto& path : list_tifs(dir, "")) {
    for (const auto& part : split_underscore(path.filename().string())) {
      const bool digits = part.size() == 4 && std::all_of(part.begin(), part.end(), [](char ch) {
                            return ch >= '0' && ch <= '9';
                          });
      if (digits && (part.starts_with("19") || part.starts_with("20"))) {
        out[std::stoi(part)] = path;
        break;
      }
    }
  }
  return out;
}

template <class S>
LoadedCube load_pair(core::DType dtype, const fs::path& folder_path, const std::string& tile_name,
                     const LoadPairOptions& o) {
  Json meta_info = Json::object();
  print_line("Scanning HiGLASS Pair (LAI + FPAR) for Tile: " + tile_name + "...");
  double s_lai = 1.0, s_fpar = 1.0;
  if (const auto* list = std::get_if<std::vector<double>>(&o.scale_factor)) {
    if (list->size() < 2) throw core::ValueError("scale_factor list must have at least 2 elements [scale_lai, scale_fpar].");
    s_lai = (*list)[0];
    s_fpar = (*list)[1];
    std::string given;
    for (const double f : *list) given += (given.empty() ? "[" : ", ") + core::float_repr(f);
    check_scale_factor<S>(given + "]", {s_lai, s_fpar});
    print_line(" -> Using separate scale factors: LAI=" + core::float_repr(s_lai) + ", FPAR=" + core::float_repr(s_fpar));
  } else {
    s_lai = s_fpar = std::get<double>(o.scale_factor);
    check_scale_factor<S>(core::float_repr(s_lai), {s_lai});
    print_line(" -> Using unified scale factor: " + core::float_repr(s_lai));
  }
  const fs::path lai_dir = folder_path / "LAI" / tile_name;
  const fs::path fpar_dir = folder_path / "FPAR" / tile_name;
  std::error_code ec;
  if (!fs::exists(lai_dir, ec)) throw core::FileNotFoundError("LAI directory not found: " + lai_dir.string());
  if (!fs::exists(fpar_dir, ec)) throw core::FileNotFoundError("FPAR directory not found: " + fpar_dir.string());
  const auto lai_map = files_with_year(lai_dir);
  const auto fpar_map = files_with_year(fpar_dir);
  std::vector<int> years;
  for (const auto& [year, path] : lai_map) {
    if (fpar_map.contains(year)) years.push_back(year);
  }
  if (years.empty()) throw core::ValueError("No matching years found between LAI and FPAR for tile " + tile_name + ".");
  if (o.year_range) {
    const int first = o.year_range->first;
    const int last = o.year_range->second;
    std::erase_if(years, [&](int y) { return y < first || y > last; });
    if (years.empty()) {
      throw core::ValueError("year_range=(" + std::to_string(first) + ", " + std::to_string(last) +
                             ") excludes all years on disk.");
    }
  }
  std::string year_list;
  for (int y : years) year_list += (year_list.empty() ? "" : ", ") + std::to_string(y);
  print_line("Found " + std::to_string(years.size()) + " matched years: [" + year_list + "]");

  std::vector<core::DateTime> dates;
  for (int y : years) {
    const auto year = year_dates(y);
    dates.insert(dates.end(), year.begin(), year.end());
  }
  const auto [H, W] = put_reference_of(lai_map.at(years.front()), meta_info);
  put_dates(dates, o.global_start_date, o.global_end_date, meta_info);
  meta_info["n_bands"] = 2;

  const auto N = static_cast<std::int64_t>(dates.size());
  print_line("Allocating Memory: " + shape4(N, H, W, 2));
  core::HostArray volume(dtype, {static_cast<std::size_t>(N), static_cast<std::size_t>(H),
                                 static_cast<std::size_t>(W), 2});
  auto values = volume.span<S>();
  const std::size_t plane = static_cast<std::size_t>(H * W);
  std::optional<Extent> extent;
  {
    core::ProgressBar bar("Loading Tile " + tile_name, static_cast<std::int64_t>(years.size()));
    for (std::size_t k = 0; k < years.size(); ++k) {
      const core::GdalRaster lai(lai_map.at(years[k]));
      const core::RasterData lai_raw = lai.read_all();
      if (!extent) {
        const auto& b = lai.header().bounds;
        extent = Extent{b.left, b.right, b.bottom, b.top};
      }
      const core::GdalRaster fpar(fpar_map.at(years[k]));
      const core::RasterData fpar_raw = fpar.read_all();
      const std::int64_t rows = std::min({lai_raw.bands(), fpar_raw.bands(), kBandsPerYear});
      check_size(lai_raw, H, W, 2);
      check_size(fpar_raw, H, W, 2);
      const std::size_t first_frame = k * static_cast<std::size_t>(kBandsPerYear);
      using NodataScale = std::pair<std::optional<core::Nodata>, double>;
      const std::array<std::pair<const core::RasterData*, NodataScale>, 2> variables{
          {{&lai_raw, {core::common_band_nodata(lai), s_lai}}, {&fpar_raw, {core::common_band_nodata(fpar), s_fpar}}}};
      for (std::size_t channel = 0; channel < 2; ++channel) {
        const auto& [raw, nodata_scale] = variables[channel];
        const std::vector<S> converted = convert_bands<S>(*raw, rows, nodata_scale.first);
        const S factor = Store<S>::from(nodata_scale.second);
        for (std::size_t f = 0; f < static_cast<std::size_t>(kBandsPerYear); ++f) {
          S* frame = values.data() + (first_frame + f) * plane * 2;
          for (std::size_t p = 0; p < plane; ++p) {
            // Steps a short year lacks are missing (NaN), not zero.
            frame[p * 2 + channel] = f < static_cast<std::size_t>(rows)
                                         ? Store<S>::mul(converted[f * plane + p], factor)
                                         : store_nan<S>();
          }
        }
      }
      bar.update();
    }
  }
  FileOf file_of = [years, lai_map, fpar_map](std::size_t frame, std::size_t band) {
    const int year = years.at(frame / static_cast<std::size_t>(kBandsPerYear));
    return band == 0 ? lai_map.at(year) : fpar_map.at(year);
  };
  core::HostArray mask =
      finish_cube<S>(volume, Layout::kPair, 1.0, o.valid_range, false, extent, file_of, meta_info);
  return LoadedCube{std::move(volume), std::move(mask), std::move(meta_info), std::move(file_of)};
}

}  // namespace

std::string timestamp_text(const core::DateTime& dt) { return dt.str().substr(0, 19); }

ZORVDatasetLoader::ZORVDatasetLoader(core::DType dtype) : dtype_np_(dtype) {
  if (!core::dtype_is_float(dtype)) {
    throw core::TypeError("loader element type must be a floating type, not " + std::string(core::dtype_name(dtype)));
  }
}

LoadedCube ZORVDatasetLoader::load_folder(const fs::path& folder_path, const LoadFolderOptions& options) const {
  return visit_store(dtype_np_, [&](auto tag) { return load_standard<decltype(tag)>(dtype_np_, folder_path, options); });
}

LoadedCube ZORVDatasetLoader::load_folder_HiGLASS(const fs::path& folder_path, const LoadHiGlassOptions& options) const {
  return visit_store(dtype_np_, [&](auto tag) { return load_higlass<decltype(tag)>(dtype_np_, folder_path, options); });
}

LoadedCube ZORVDatasetLoader::load_folder_HiGLASS_LAI_FPAR(const fs::path& folder_path, const std::string& tile_name,
                                                           const LoadPairOptions& options) const {
  return visit_store(dtype_np_,
                     [&](auto tag) { return load_pair<decltype(tag)>(dtype_np_, folder_path, tile_name, options); });
}

}  // namespace zorvkit::encoder
