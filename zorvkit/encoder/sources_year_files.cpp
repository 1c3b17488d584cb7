// DualVarMultibandSource: variables stored as multi-band year files.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/encoder/sources_internal.hpp"

namespace zorvkit::encoder {

namespace detail {

// Drops the directory part, splits the rest at dots and underscores, and returns the first token
// that is four digits starting with 20. "ndvi_2019_v2.tif" gives 2019; "s2_20190105.tif" gives
// nothing, because its date is one eight-character token.
std::optional<int> _year_from_name(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t start = 0;
  // Equality is allowed because `start` can land exactly on the end, where the token is empty and
  // matches nothing; the next step then passes the end and stops the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("._", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view token = name.substr(start, end - start);
    if (token.size() == 4 && token[0] == '2' && token[1] == '0' &&
        std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 2000 + (token[2] - '0') * 10 + (token[3] - '0');
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Entries of `dir` matching "*.tif" as a shell pattern would: case-sensitive,
// not descending, no name beginning with a dot. Sorted by name, so the later
// name wins a repeated year whatever order the file system lists them in.
std::vector<fs::path> tif_entries(const fs::path& dir) {
  return detail::list_entries(dir, [](const std::string& name) {
    // The length test must come before `compare`, since `name.size() - 4` would wrap for a shorter
    // name.
    return !name.empty() && name[0] != '.' && name.size() >= 4 &&
           name.compare(name.size() - 4, 4, ".tif") == 0;
  });
}

// The fallback applies only when the key is absent; a value that is present goes through
// `core::to_int`.
std::int64_t layout_int(const core::Json& layout, const char* key, std::int64_t fallback) {
  const auto it = layout.find(key);
  return it == layout.end() ? fallback : core::to_int(*it);
}

// Masks and scales one band of samples of type T into channel `ch` of `out`
// (rows x cols x C). The nodata comparison is made on the samples as read,
// in their stored type.
template <class T>
void weave(std::span<const T> values, const std::optional<core::Nodata>& nd, float scale, float* out,
           std::size_t ch, std::size_t C) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // A NaN nodata value needs no masking: a NaN sample stays NaN through the cast and the scaling
  // below.
  const bool mask = nd && !std::isnan(nd->value());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T v = values[i];
    const bool is_nodata = mask && core::is_nodata_sample(v, *nd);
    // Channels are interleaved per pixel, so with C = 3 and ch = 1 sample 2 lands at index 7. Each
    // channel fills only its own slots, and one call per channel completes the array.
    out[i * C + ch] = is_nodata ? kNaN : static_cast<float>(v) * scale;
  }
}

}  // namespace

// Settings are checked first, then the directories are listed, and last the header of one
// reference file supplies the grid, type and nodata for the whole cube.
DualVarMultibandSource::DualVarMultibandSource(std::filesystem::path root,
                                               const core::Json& layout)
    : root_(std::move(root)) {
  if (!layout.is_object()) throw core::TypeError("layout must be a dict");
  variables_ = core::record::require_key(layout, "variables");
  if (!variables_.is_array() || variables_.empty() ||
      !std::all_of(variables_.begin(), variables_.end(),
                   [](const core::Json& v) { return v.is_object(); })) {
    throw core::TypeError("variables must be a non-empty list of dicts");
  }
  bands_per_file_ = layout_int(layout, "bands_per_file", 1);
  step_days_ = layout_int(layout, "step_days", 5);
  if (bands_per_file_ < 1) throw core::ValueError("bands_per_file must be >= 1");
  if (step_days_ < 1) throw core::ValueError("step_days must be >= 1");
  // Scales are parsed in a separate pass so that a bad one fails before any directory is listed.
  // They keep the order of `variables_`, which is also the channel order.
  std::vector<double> scale_values;
  for (const core::Json& v : variables_) {
    const auto it = v.find("scale");
    scale_values.push_back(it == v.end() ? 1.0 : core::to_float(*it));
  }

  for (const core::Json& v : variables_) {
    const core::Json& subdir = core::record::require_key(v, "subdir");
    const fs::path dir = root_ / fs::path(core::to_text(subdir));
    std::map<int, fs::path> by_year;
    for (const fs::path& entry : tif_entries(dir)) {
      // Files without a recognisable year are skipped; they cause an error only when no dated file
      // remains.
      if (const auto year = detail::_year_from_name(entry.filename().string())) {
        by_year[*year] = entry;
      }
    }
    if (by_year.empty()) {
      throw core::FileNotFoundError("no dated .tif under " + (dir / "*.tif").string());
    }
    files_.push_back(std::move(by_year));
  }
  // Keeps the years that every variable has: {2018, 2019, 2020} and {2019, 2020, 2021} leave 2019
  // and 2020. The map iterates in key order, so `years_` is ascending, and with a single variable
  // all its years pass.
  for (const auto& entry : files_.front()) {
    const int year = entry.first;
    if (std::all_of(files_.begin() + 1, files_.end(),
                    [&](const auto& m) { return m.count(year) > 0; })) {
      years_.push_back(year);
    }
  }
  if (years_.empty()) throw core::FileNotFoundError("no common years across variables");

  C = static_cast<std::int64_t>(files_.size());
  // The first variable's earliest common year stands for all files here; `read_window` compares
  // the band count of each file it reads.
  const fs::path& reference = files_.front().at(years_.front());
  const detail::RasterMeta m = detail::_read_meta(reference);
  if (bands_per_file_ > m.band_count) {
    throw core::ValueError("bands_per_file exceeds the bands of " + reference.string());
  }
  // bands_per_file <= the band count (an int), so this cannot overflow; the
  // check keeps it so if the bound ever changes.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(years_.size()), bands_per_file_, &T)) {
    throw core::OverflowError("frame count overflows");
  }
  H = m.height;
  W = m.width;
  dtype = m.dtype;
  crs = m.crs;
  transform = m.transform;
  nodata = core::nodata_value(m.nodata);
  scales = std::move(scale_values);

  std::vector<core::DateTime> frame_dates;
  frame_dates.reserve(static_cast<std::size_t>(T));
  for (int year : years_) {
    // Counting restarts on 1 January of each year, so the gap across a year boundary can differ
    // from `step_days_`. With 73 bands and a step of 5, the last band of 2019 falls 360 days in,
    // on 27 December.
    const core::DateTime jan1(year, 1, 1);
    for (std::int64_t b = 0; b < bands_per_file_; ++b) {
      std::int64_t days = 0;
      if (__builtin_mul_overflow(b, step_days_, &days)) {
        throw core::OverflowError("date value out of range");
      }
      frame_dates.push_back(jan1.plus_days(days));
    }
  }
  dates = std::move(frame_dates);
}

std::optional<std::filesystem::path> DualVarMultibandSource::sample_file(std::int64_t t,
                                                                         std::int64_t channel) const {
  // Out-of-range arguments give nullopt, unlike `read_window`, which passes its time index to
  // `check_time_index`.
  if (t < 0 || t >= T || channel < 0 || channel >= C) return std::nullopt;
  const int year = years_[static_cast<std::size_t>(t / bands_per_file_)];
  return files_[static_cast<std::size_t>(channel)].at(year);
}

core::HostArray DualVarMultibandSource::read_window(std::int64_t t, std::int64_t r0,
                                                    std::int64_t r1, std::int64_t c0,
                                                    std::int64_t c1) {
  detail::check_time_index(t, T);
  const int year = years_[static_cast<std::size_t>(t / bands_per_file_)];
  // Raster bands are numbered from 1. With 73 bands per file, t = 80 selects the second year (80 /
  // 73 = 1) and band 8 (80 % 73 = 7, plus 1).
  const int band = static_cast<int>(t % bands_per_file_) + 1;
  const std::size_t nc = files_.size();
  std::vector<core::RasterData> blocks;
  std::vector<std::optional<core::Nodata>> nds;
  // Every file's window is read (and checked) before the output exists.
  for (std::size_t i = 0; i < nc; ++i) {
    core::GdalRaster& raster = _ds(files_[i].at(year));
    // The constructor checked the band count of the reference file only, so another year or
    // variable may still hold fewer bands.
    if (band > raster.header().band_count) {
      throw core::ValueError(files_[i].at(year).string() + ": frame " + std::to_string(t) +
                             " needs band " + std::to_string(band) + ", but the file has " +
                             std::to_string(raster.header().band_count) + " bands (" +
                             std::to_string(bands_per_file_) + " per year file expected)");
    }
    blocks.push_back(detail::read_checked(raster, std::span<const int>(&band, 1), r0, r1, c0, c1));
    nds.push_back(core::common_band_nodata(raster));
  }
  // The row and column ends are exclusive: r0 = 10 and r1 = 14 give four rows.
  const std::size_t rows = static_cast<std::size_t>(r1 - r0);
  const std::size_t cols = static_cast<std::size_t>(c1 - c0);
  core::HostArray out(core::DType::f32, {rows, cols, nc});
  float* dst = out.span<float>().data();
  for (std::size_t i = 0; i < nc; ++i) {
    const float scale = static_cast<float>((*scales)[i]);
    // Files may differ in sample type, so the type is resolved per block. The lambda's argument
    // serves only to carry that type, and its local `T` hides the frame count of the same name.
    core::visit_sample_type(blocks[i].type(), [&](auto zero) {
      using T = decltype(zero);
      weave<T>(blocks[i].values<T>(), nds[i], scale, dst, i, nc);
    });
  }
  return out;
}

}  // namespace zorvkit::encoder
