// The source base, the GeoTIFF sources, the raster reads they share, source
// selection and the probe record of a source.
#include "zorvkit/encoder/sources.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/sources_internal.hpp"
#include "zorvkit/encoder/twinsat.hpp"

namespace zorvkit::encoder {

namespace detail {

RasterMeta raster_meta(const core::GdalRaster& raster) {
  const core::RasterHeader& h = raster.header();
  RasterMeta m;
  m.height = h.height;
  m.width = h.width;
  m.band_count = h.band_count;
  m.dtype = std::string(h.sample_type_name());
  m.crs = core::raster_crs_text(raster);
  m.transform = h.transform.to_list();
  m.nodata = core::common_band_nodata(raster);
  return m;
}

RasterMeta _read_meta(const std::filesystem::path& path) {
  const core::GdalRaster raster(path);
  return raster_meta(raster);
}

core::RasterData read_checked(const core::GdalRaster& raster, std::span<const int> bands,
                              std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) {
  const core::RasterHeader& h = raster.header();
  // Rows and columns are half-open ranges. Requiring r0 <= r1 <= height also bounds r0, and lets
  // the differences below serve as sizes without a sign check. A range that ends where it starts
  // passes.
  if (r0 < 0 || c0 < 0 || r1 < r0 || c1 < c0 || r1 > h.height || c1 > h.width) {
    throw core::ValueError("window [" + core::format_int(r0) + ":" + core::format_int(r1) + ", " +
                           core::format_int(c0) + ":" + core::format_int(c1) +
                           "] outside raster of " + core::format_int(h.height) + " x " +
                           core::format_int(h.width) + ": " + raster.path().string());
  }
  if (r1 == r0 || c1 == c0 || bands.empty()) {
    // GDAL refuses empty requests; an empty window reads nothing.
    return core::RasterData(h.sample_type, static_cast<std::int64_t>(bands.size()), r1 - r0,
                            c1 - c0);
  }
  // The raster layer takes column before row and sizes instead of ends: rows [10:20) and columns
  // [5:9) become {5, 10, 4, 10}.
  return raster.read_window(bands, core::RasterWindow{c0, r0, c1 - c0, r1 - r0});
}

core::HostArray read_window_f32(const core::GdalRaster& raster, std::span<const int> bands,
                                std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                std::int64_t c1, const std::optional<core::Nodata>& nodata) {
  const core::RasterData block = read_checked(raster, bands, r0, r1, c0, c1);
  const std::size_t rows = static_cast<std::size_t>(r1 - r0);
  const std::size_t cols = static_cast<std::size_t>(c1 - c0);
  const std::size_t nb = bands.size();
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {rows, cols, nb});
  const std::size_t plane = rows * cols;
  float* dst = out.span<float>().data();
  core::visit_sample_type(block.type(), [&](auto zero) {
    using T = decltype(zero);
    const std::span<const T> src = block.values<T>();
    // (bands, rows, cols) -> (rows, cols, bands), value by value.
    for (std::size_t b = 0; b < nb; ++b) {
      const T* plane_src = src.data() + b * plane;
      // With 2 rows, 3 columns and 2 bands, plane is 6; for b = 1 and i = 4 (row 1, column 1) the
      // sample at source index 10 goes to dst[9].
      for (std::size_t i = 0; i < plane; ++i) dst[i * nb + b] = static_cast<float>(plane_src[i]);
    }
    // Integers wider than float's significand and float64 samples can round
    // onto the nodata value: they are compared with it in their stored type
    // (`NodataFloat32`), so that only the nodata samples compare equal to it
    // in float32.
    if constexpr (core::kRoundsOntoNodataFloat<T>) {
      // A float keeps 24 significant bits, so the int32 sample 16777217 becomes 16777216 and would
      // look like a nodata value of 16777216. NaN needs no second pass, since it compares equal to
      // nothing. The return leaves the lambda, not the function.
      if (!nodata || std::isnan(nodata->value())) return;
      const core::NodataFloat32<T> apart(*nodata);
      for (std::size_t b = 0; b < nb; ++b) {
        const T* plane_src = src.data() + b * plane;
        for (std::size_t i = 0; i < plane; ++i) apart.keep_apart(plane_src[i], dst[i * nb + b]);
      }
    }
  });
  return out;
}

core::HostArray read_all_bands_f32(const core::GdalRaster& raster, std::int64_t r0,
                                   std::int64_t r1, std::int64_t c0, std::int64_t c1,
                                   const std::optional<core::Nodata>& nodata) {
  std::vector<int> bands(static_cast<std::size_t>(raster.header().band_count));
  for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = static_cast<int>(i) + 1;
  return read_window_f32(raster, bands, r0, r1, c0, c1, nodata);
}

// keep sees the bare name and the entry's type is not tested, so a directory with a matching name
// is listed too. A folder that cannot be opened gives an empty list instead of an exception.
std::vector<std::filesystem::path> list_entries(
    const std::filesystem::path& dir, const std::function<bool(const std::string&)>& keep) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (keep(it->path().filename().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

void check_time_index(std::int64_t t, std::int64_t T) {
  // With T == 0 each index is refused. The check has to come before t is used as a vector index or
  // band number.
  if (t < 0 || t >= T) {
    throw core::IndexError("time index " + core::format_int(t) + " outside [0, " +
                           core::format_int(T) + ")");
  }
}

void refuse_time_zone(std::string_view text) {
  // The search for a sign starts at the clock part, since the dashes of the date would match as
  // well. In "2020-01-01T10:30:00+02:00" it starts at index 10 and finds the plus; a bare
  // ten-character date has no clock and nothing to refuse.
  std::size_t clock = text.find('T');
  if (clock == std::string_view::npos && text.size() > 10) clock = 10;
  if (clock == std::string_view::npos) return;
  if (text.find_first_of("Z+-", clock) != std::string_view::npos) {
    throw core::ValueError("time zone offsets are not supported: " + core::quote(text));
  }
}

std::optional<core::DateTime> _parse_layout_datetime(const core::Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = value.is_string() ? value.get<std::string>() : core::json_dumps(value);
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  // Each 'Z' is dropped before the offset check and the length test, so "2020-01-01T10:30:00Z" is
  // accepted and "2020-01-01Z" shrinks to ten characters and parses as a plain date. A numeric
  // offset after a 'T' still throws.
  std::erase(text, 'Z');
  if (text.find('T') != std::string::npos) {
    refuse_time_zone(text);
    return core::DateTime::fromisoformat(text);
  }
  if (text.size() == 10) return core::DateTime::strptime(text, "%Y-%m-%d");
  return core::DateTime::strptime(text, "%Y-%m-%d %H:%M:%S");
}

// An end at exactly midnight is taken to mean the whole day: 2020-03-31 00:00:00 becomes
// 2020-03-31 23:59:59. A midnight written out in full cannot be told from a bare date and is moved
// as well.
std::optional<core::DateTime> _inclusive_end(const std::optional<core::DateTime>& value) {
  if (!value) return std::nullopt;
  const core::DateTime& v = *value;
  if (v.hour() == 0 && v.minute() == 0 && v.second() == 0 && v.microsecond() == 0) {
    return v.with_time(23, 59, 59, 0);
  }
  return v;
}

}  // namespace detail

DataSource::DataSource() = default;

DataSource::~DataSource() { close(); }

core::HostArray DataSource::read_window(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                        std::int64_t) {
  throw core::NotImplementedError("");
}

core::HostArray DataSource::read_full(std::int64_t t) { return read_window(t, 0, H, 0, W); }

std::optional<std::filesystem::path> DataSource::sample_file(std::int64_t t, std::int64_t) const {
  if (t < 0 || t >= T) return std::nullopt;
  // One file per frame is recognised by the list being as long as T; a lone file holds all the
  // frames. Other combinations give no answer, because no file can then be matched to a frame.
  std::vector<std::filesystem::path> listed = files();
  if (static_cast<std::int64_t>(listed.size()) == T) return std::move(listed[static_cast<std::size_t>(t)]);
  if (listed.size() == 1) return std::move(listed.front());
  return std::nullopt;
}

core::GdalRaster& DataSource::_ds(const std::filesystem::path& path) {
  const std::string key = path.string();
  auto it = handles_.find(key);
  if (it == handles_.end()) {
    // The raster is opened before the map is touched, so a failing open throws without leaving an
    // empty entry behind. The returned reference stays valid while other files are added and ends
    // with close().
    auto raster = std::make_unique<core::GdalRaster>(path);
    it = handles_.emplace(key, std::move(raster)).first;
  }
  return *it->second;
}

void DataSource::close() noexcept {
  // Each handle's destructor closes its dataset and swallows a failed
  // close, so one bad handle never keeps the others open.
  std::map<std::string, std::unique_ptr<core::GdalRaster>> handles;
  // handles_ is empty before the first handle is destroyed, so a second close() finds nothing to
  // do and a later _ds() opens the file afresh.
  handles.swap(handles_);
  handles.clear();
}

std::string sample_place(const std::optional<std::filesystem::path>& file, std::int64_t t, std::int64_t row,
                         std::int64_t col) {
  return (file ? "in " + file->string() + " " : std::string()) + "(frame " + std::to_string(t) + ", row " +
         std::to_string(row) + ", column " + std::to_string(col) + ")";
}

std::string to_string(const DataSource& s) {
  return std::string(s.class_name()) + "(T=" + core::format_int(s.T) +
         ", H=" + core::format_int(s.H) + ", W=" + core::format_int(s.W) +
         ", C=" + core::format_int(s.C) + ", dtype=" + s.dtype + ")";
}

FolderSeriesSource::FolderSeriesSource(std::vector<std::filesystem::path> files,
                                       std::vector<core::DateTime> dates, std::int64_t H_,
                                       std::int64_t W_, std::int64_t C_, std::string dtype_,
                                       std::optional<std::string> crs_,
                                       std::optional<std::array<double, 6>> transform_,
                                       std::optional<core::Nodata> nodata_)
    : files_(std::move(files)), declared_nodata_(nodata_) {
  this->dates = std::move(dates);
  // The count comes from files_, because the parameter has been moved from by now. dates is stored
  // as given, so the caller must pass one per file.
  T = static_cast<std::int64_t>(files_.size());
  H = H_;
  W = W_;
  C = C_;
  dtype = std::move(dtype_);
  crs = std::move(crs_);
  transform = transform_;
  // Both forms of nodata are kept: the declared one goes to the pixel reads, where it can be
  // compared in the stored type, and this value is what the base exposes.
  nodata = core::nodata_value(nodata_);
}

core::HostArray FolderSeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                std::int64_t c0, std::int64_t c1) {
  detail::check_time_index(t, T);
  // The frame's file is opened for this one read and not through _ds(), so a long series does not
  // pile up open files.
  const core::GdalRaster raster(files_[static_cast<std::size_t>(t)]);
  return detail::read_all_bands_f32(raster, r0, r1, c0, c1, declared_nodata_);
}

namespace {

// Header values shared by the two single-file sources.
void take_header(DataSource& s, const detail::RasterMeta& m) {
  s.H = m.height;
  s.W = m.width;
  s.dtype = m.dtype;
  s.crs = m.crs;
  s.transform = m.transform;
  s.nodata = core::nodata_value(m.nodata);
}

}  // namespace

SingleImageSource::SingleImageSource(std::filesystem::path path,
                                     std::optional<std::vector<core::DateTime>> dates_)
    : path_(std::move(path)) {
  const detail::RasterMeta m = detail::_read_meta(path_);
  take_header(*this, m);
  declared_nodata_ = m.nodata;
  C = m.band_count;
  T = 1;
  dates = std::move(dates_);
}

core::HostArray SingleImageSource::read_window(std::int64_t, std::int64_t r0, std::int64_t r1,
                                               std::int64_t c0, std::int64_t c1) {
  const core::GdalRaster raster(path_);
  return detail::read_all_bands_f32(raster, r0, r1, c0, c1, declared_nodata_);
}

MultibandTimeSource::MultibandTimeSource(std::filesystem::path path,
                                         std::optional<std::vector<core::DateTime>> dates_)
    : path_(std::move(path)) {
  const detail::RasterMeta m = detail::_read_meta(path_);
  take_header(*this, m);
  declared_nodata_ = m.nodata;
  // Bands become time steps: a 12-band file gives T = 12 frames of one channel each.
  C = 1;
  T = m.band_count;
  dates = std::move(dates_);
}

core::HostArray MultibandTimeSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                 std::int64_t c0, std::int64_t c1) {
  detail::check_time_index(t, T);
  // Frame 0 is band 1. The span below covers this local int, which outlives the call. _ds() keeps
  // the file open between frames, as they all come from the same dataset.
  const int band = static_cast<int>(t) + 1;
  return detail::read_window_f32(_ds(path_), std::span<const int>(&band, 1), r0, r1, c0, c1,
                                 declared_nodata_);
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const core::Json& layout_value(const core::Json& layout, const char* key) {
  // A shared null lets the function return a reference for an absent key, so absent and null look
  // alike to callers. Otherwise the reference points into layout, which must outlive it.
  static const core::Json kNull;
  const auto it = layout.find(key);
  return it == layout.end() ? kNull : *it;
}

bool missing(const core::Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

std::optional<core::DateTime> layout_bound(const core::Json& layout, const char* key,
                                           const char* fallback) {
  // An empty or null first key falls through to the second: {"start": "", "start_date":
  // "2020-01-01"} yields 2020-01-01. A first key with unreadable text throws and does not fall
  // through.
  const core::Json& v = layout_value(layout, key);
  if (!missing(v)) return detail::_parse_layout_datetime(v);
  const core::Json& w = layout_value(layout, fallback);
  if (!missing(w)) return detail::_parse_layout_datetime(w);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<DataSource> open_source(const std::filesystem::path& input_path,
                                        const OpenSourceOptions& options) {
  if (options.layout && !options.layout->is_object()) {
    throw core::TypeError("layout must be a dict");
  }
  // given keeps the caller's spelling for error messages; mode is the lower-cased form the
  // branches compare. An unset mode and an empty one both mean "auto".
  const std::string given = options.dataset_mode.value_or("");
  const std::string mode = given.empty() ? "auto" : lower(given);
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(input_path, ec);

  if (mode == "npy") {
    if (!is_dir) throw core::ValueError("dataset_mode='npy' requires an NPY dataset directory");
    return std::make_unique<NpySeriesSource>(input_path);
  }
  if (mode == "twinsat") {
    const core::Json layout =
        options.layout && !options.layout->empty() ? *options.layout : core::Json::object();
    // Dates given in the options win over the layout, which is not even parsed for a bound that is
    // set. The end is widened after that choice, so a midnight end from either place covers its
    // whole day.
    std::optional<core::DateTime> start = options.global_start_date;
    if (!start) start = layout_bound(layout, "start", "start_date");
    std::optional<core::DateTime> end = options.global_end_date;
    if (!end) end = layout_bound(layout, "end", "end_date");
    end = detail::_inclusive_end(end);
    return make_twinsat_tile_source(input_path, layout_value(layout, "year"), start, end,
                                    layout_value(layout, "spatial_window"));
  }
  if (mode == "dual_var_multiband" || mode == "higlass" || mode == "higlass_lai_fpar") {
    if (!options.layout) {
      throw core::ValueError("dataset_mode=" + core::quote(given) + " requires a 'layout' dict");
    }
    return std::make_unique<DualVarMultibandSource>(input_path, *options.layout);
  }
  if (mode == "auto" || mode == "standard" || mode == "folder" || mode == "single" ||
      mode == "multiband_time") {
    // For a folder the dates come from the file names, and options.dates and bands_as_time have no
    // effect. Mode "folder" with the path of a single file also works: probe() then gives a
    // one-frame series.
    if (is_dir || mode == "folder") {
      ProbeResult p = probe(input_path);
      // This is frame 0 by date, while p's size and type were read from the first file by name.
      // The loop below makes the two agree, because it refuses a folder whose files differ in
      // them.
      const detail::RasterMeta m = detail::_read_meta(p.input_files.front());
      // Every frame must be read the same way as the first: a larger frame
      // would be cropped and another sample type scaled by the first one's
      // factor.
      for (std::size_t i = 1; i < p.input_files.size(); ++i) {
        const detail::RasterMeta other = detail::_read_meta(p.input_files[i]);
        std::string how;
        if (other.height != m.height || other.width != m.width) {
          how = core::format_int(other.height) + " x " + core::format_int(other.width) +
                " pixels against " + core::format_int(m.height) + " x " +
                core::format_int(m.width);
        } else if (other.band_count != m.band_count) {
          how = core::format_int(other.band_count) + " bands against " +
                core::format_int(m.band_count);
        } else if (other.dtype != m.dtype) {
          how = "sample type " + other.dtype + " against " + m.dtype;
        } else if (!core::same_nodata(other.nodata, m.nodata)) {
          // The first file's nodata masks every frame: another value would
          // be trained as data.
          how = "nodata " + core::nodata_text(other.nodata) + " against " + core::nodata_text(m.nodata);
        }
        if (!how.empty()) {
          throw core::ValueError(p.input_files[i].string() + " differs from " +
                                 p.input_files.front().string() + ": " + how +
                                 "; every file of a folder must have the same size, band count, "
                                 "sample type and nodata");
        }
      }
      return std::make_unique<FolderSeriesSource>(std::move(p.input_files), std::move(p.dates),
                                                  p.H, p.W, p.n_bands, p.dtype, m.crs,
                                                  m.transform, m.nodata);
    }
    if (options.bands_as_time || mode == "multiband_time") {
      return std::make_unique<MultibandTimeSource>(input_path, options.dates);
    }
    return std::make_unique<SingleImageSource>(input_path, options.dates);
  }
  throw core::ValueError("unknown dataset_mode: " + core::quote(given));
}

// Describes an existing source in the form probe() gives. bounds, file_size_total and notes keep
// their defaults, so the size of 0 means not measured.
ProbeResult source_to_probe(const DataSource& src, const std::filesystem::path& input_path) {
  ProbeResult r;
  r.input_folder = input_path;
  r.input_files = src.files();
  if (r.input_files.empty()) r.input_files = {input_path};
  r.H = src.H;
  r.W = src.W;
  r.T = src.T;
  r.n_bands = src.C;
  r.dtype = src.dtype;
  if (src.dates && !src.dates->empty()) {
    r.dates = *src.dates;
  } else {
    // At least one date is made even for T == 0, with the same placeholder day that probe() uses.
    r.dates.assign(static_cast<std::size_t>(std::max<std::int64_t>(src.T, 1)),
                   core::DateTime(2025, 1, 1));
  }
  r.has_nodata = false;
  r.crs = src.crs;
  return r;
}

}  // namespace zorvkit::encoder
