/*
 * Writes GeoTIFF exports and makes the small decisions around them. For a raw export, a crop
 * becomes a RawRegion and a moved transform; write_raw_frame then pulls one strip of rows at a
 * time from a window source, reorders it to band-major and hands it to the writer, which is
 * committed only after the last strip. with_nodata can wrap that source so that marked pixels
 * arrive as NaN. A picture goes out in one piece through write_visual. Both paths take their
 * creation options from a GeoTiffProfile. The entry parsers answer bad text with an empty optional
 * instead of an exception.
 */
#include "zorvkit/viewer/export_files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::viewer::exports {
namespace {

// For all-blank text first is the end and last the beginning, so the comparison yields an empty
// string instead of a reversed range. The unsigned char parameter keeps std::isspace defined for
// bytes above 127.
std::string trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

core::GeoTiffOptions GeoTiffProfile::options(std::vector<std::string> band_descriptions) const {
  core::GeoTiffOptions o;
  o.crs = core::crs_text(crs);
  o.transform = transform;
  o.nodata = nodata;
  o.lzw = compress == "lzw";
  o.predictor = predictor;
  o.bigtiff = bigtiff.has_value();
  // The profile names every creation option; the driver keeps its own
  // defaults for the rest (no INTERLEAVE).
  o.driver_layout = true;
  o.band_descriptions = std::move(band_descriptions);
  return o;
}

GeoTiffProfile raw_profile(std::int64_t width, std::int64_t height, std::int64_t count, const core::Json& crs,
                           const format::Affine& transform) {
  GeoTiffProfile p;
  p.dtype = "float32";
  p.nodata = std::numeric_limits<double>::quiet_NaN();
  p.width = width;
  p.height = height;
  p.count = count;
  p.crs = crs;
  p.transform = transform;
  p.predictor = 2;
  return p;
}

GeoTiffProfile visual_profile(std::int64_t width, std::int64_t height, std::int64_t count, const core::Json& crs,
                              const format::Affine& transform) {
  GeoTiffProfile p;
  p.dtype = "uint8";
  p.width = width;
  p.height = height;
  p.count = count;
  p.crs = crs;
  p.transform = transform;
  p.bigtiff = "yes";
  return p;
}

// Only a missing entry throws; a null one is returned as it is. The result refers into meta, which
// must outlive it.
const core::Json& meta_crs(const core::Json& meta) {
  if (!meta.is_object() || !meta.contains("crs")) throw core::KeyError("'crs'");
  return meta.at("crs");
}

format::Affine source_transform(const core::Json& dataset_meta) {
  if (!dataset_meta.is_object() || !dataset_meta.contains("transform") || dataset_meta.at("transform").is_null()) {
    throw core::ValueError("the container has no transform; GeoTIFF exports need one");
  }
  return format::Affine::from_iterable(dataset_meta.at("transform"));
}

// Only the corner moves; pixel size and rotation stay. With a = 2, b = 0.5, c = 100, d = 0.25, e =
// -2, f = 300 and pixel (10, 20), the corner becomes 20 + 10 + 100 = 130 and 2.5 - 40 + 300 =
// 262.5.
format::Affine crop_transform(const format::Affine& s, std::int64_t left, std::int64_t top) {
  const auto l = static_cast<double>(left), t = static_cast<double>(top);
  return format::Affine(s.a(), s.b(), s.a() * l + s.b() * t + s.c(), s.d(), s.e(), s.d() * l + s.e() * t + s.f());
}

format::Affine picture_transform(const format::Affine& s, const Region& extent, std::array<std::int64_t, 2> dims) {
  const format::Affine moved = crop_transform(s, extent[0], extent[1]);
  const std::int64_t region_w = extent[2] - extent[0], region_h = extent[3] - extent[1];
  // A map size of zero would divide by zero below, so it gets the unscaled transform, as equal
  // sizes do.
  if (dims[0] <= 0 || dims[1] <= 0 || (dims[0] == region_w && dims[1] == region_h)) return moved;
  const double sx = static_cast<double>(region_w) / static_cast<double>(dims[0]);
  const double sy = static_cast<double>(region_h) / static_cast<double>(dims[1]);
  // The column steps a and d take the horizontal factor, the row steps b and e the vertical one. A
  // region 3200 wide drawn on 1600 columns gives sx = 2, so 30-unit pixels become 60; the corner
  // is not scaled.
  return format::Affine(s.a() * sx, s.b() * sy, moved.c(), s.d() * sx, s.e() * sy, moved.f());
}

std::size_t nearest_observation(std::span<const core::DateTime> obs, const core::DateTime& current) {
  if (obs.empty()) throw core::ValueError("there is no observation date");
  std::size_t best = 0;
  double best_gap = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const double gap = std::abs(seconds_between(obs[i], current));
    // The strict comparison keeps the lower position on a tie: 2 March lies one day from both 1
    // and 3 March, and whichever comes first in obs wins.
    if (gap < best_gap) {
      best_gap = gap;
      best = i;
    }
  }
  return best;
}

std::string raw_frame_name(const core::DateTime& date, bool cropped) {
  return "Raw_" + date.strftime("%Y%m%d") + (cropped ? "_Crop" : "_Full") + ".tif";
}

std::string visual_name(const std::string& mode, const std::optional<core::DateTime>& date) {
  if (!date) return "output.tif";
  return "ZORV_" + mode + "_" + date->strftime("%Y%m%d") + ".tif";
}

std::vector<std::string> series_names(std::span<const core::DateTime> obs, bool cropped) {
  std::map<std::string, int> per_day;
  // Days are counted before any name is built, so the first frame of a repeated day also gets its
  // time.
  for (const auto& d : obs) ++per_day[d.strftime("%Y%m%d")];
  std::vector<std::string> names;
  for (const auto& d : obs) {
    const std::string day = d.strftime("%Y%m%d");
    const std::string stamp = per_day[day] > 1 ? d.strftime("%Y%m%dT%H%M%S") : day;
    names.push_back("ZORV_Raw_" + stamp + (cropped ? "_Crop" : "_Full") + ".tif");
  }
  return names;
}

RawRegion raw_region(std::int64_t H, std::int64_t W, const std::optional<Region>& cropped) {
  if (!cropped) return {0, 0, H, W};
  // Turns the bounds into offsets and sizes with the row first: (10, 20, 110, 70) becomes row 20,
  // column 10, 50 rows, 100 columns.
  const auto [left, top, right, bottom] = *cropped;
  return {top, left, bottom - top, right - left};
}

WindowSource with_nodata(WindowSource source, core::HostArray nodata) {
  if (nodata.dtype() != core::DType::boolean || nodata.ndim() != 2) {
    throw core::ValueError("a nodata mask must be a 2-D boolean array, not " +
                           std::string(core::dtype_name(nodata.dtype())) + " " + core::shape_text(nodata.shape()));
  }
  return [source = std::move(source), nodata = std::move(nodata)](std::int64_t row_off, std::int64_t col_off,
                                                                  std::int64_t height, std::int64_t width) {
    const auto mask_h = static_cast<std::int64_t>(nodata.dim(0)), mask_w = static_cast<std::int64_t>(nodata.dim(1));
    // The window is checked before the source runs, since flag indexes the mask without any check
    // of its own.
    if (row_off < 0 || col_off < 0 || height < 0 || width < 0 || row_off + height > mask_h ||
        col_off + width > mask_w) {
      throw core::ValueError("the window of " + std::to_string(height) + " x " + std::to_string(width) +
                             " pixels at (" + std::to_string(row_off) + ", " + std::to_string(col_off) +
                             ") reaches past the nodata mask " + core::shape_text(nodata.shape()));
    }
    core::HostArray window = source(row_off, col_off, height, width);
    const auto flags = nodata.span<const std::uint8_t>();
    const auto flag = [&](std::int64_t r, std::int64_t c) {
      // Window positions become full-image ones: with a mask 5 wide and a window at (1, 1), its
      // pixel (0, 1) reads flag (1 + 0) * 5 + 1 + 1 = 7.
      return flags[static_cast<std::size_t>((row_off + r) * mask_w + col_off + c)] != 0;
    };
    bool any = false;
    for (std::int64_t r = 0; r < height && !any; ++r) {
      for (std::int64_t c = 0; c < width && !any; ++c) any = flag(r, c);
    }
    // Nothing masked here: the window goes on as the source made it.
    if (!any) return window;
    // A fresh buffer: the source may hand out a view of values it keeps.
    core::HostArray out = window.dtype() == core::DType::f32 ? window.copy() : window.astype(core::DType::f32);
    // A window of another shape is left for the writer to refuse.
    if (out.ndim() < 2 || out.dim(0) != static_cast<std::size_t>(height) ||
        out.dim(1) != static_cast<std::size_t>(width)) {
      return out;
    }
    // Values per pixel. A marked pixel was found, so height * width is not zero here. A 4 x 4 x 2
    // window gives 32 / 16 = 2, and each band of a marked pixel becomes NaN.
    const std::size_t depth = out.ndim() == 2 ? 1 : out.size() / static_cast<std::size_t>(height * width);
    auto values = out.span<float>();
    for (std::int64_t r = 0; r < height; ++r) {
      for (std::int64_t c = 0; c < width; ++c) {
        if (!flag(r, c)) continue;
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r * width + c) * depth),
                    depth, std::numeric_limits<float>::quiet_NaN());
      }
    }
    return out;
  };
}

void write_raw_frame(const std::filesystem::path& path, const RawRegion& region, std::int64_t bands_hint,
                     const WindowSource& source, const core::Json& crs, const format::Affine& transform,
                     bool describe, const StripProgress& progress, std::int64_t strip_bytes) {
  // A zero width would also make row_bytes zero and the division below undefined.
  if (region.height <= 0 || region.width <= 0) {
    throw core::ValueError("the region to export is empty (" + std::to_string(region.height) + " x " +
                           std::to_string(region.width) + " pixels)");
  }
  // Rows per strip so that a strip's float32 values stay within the bound;
  // at least one row, however wide.
  const std::int64_t row_bytes = 4 * region.width * std::max<std::int64_t>(bands_hint, 1);
  // With 100 columns, 3 bands and 8400 bytes, a row takes 1200 bytes and a strip 7 rows.
  // bands_hint only sets this size; the file's band count comes from the data.
  const std::int64_t strip_rows = std::clamp<std::int64_t>(strip_bytes / row_bytes, 1, region.height);
  std::unique_ptr<core::GeoTiffWriter> writer;
  std::int64_t bands = 0;
  for (std::int64_t r0 = 0; r0 < region.height; r0 += strip_rows) {
    const std::int64_t n = std::min(strip_rows, region.height - r0);
    if (progress) progress(r0 + 1, r0 + n, region.height);
    // The source counts rows in the full image, the writer and progress within the region, so
    // row_off is added only here.
    const core::HostArray window = source(region.row_off + r0, region.col_off, n, region.width).astype(core::DType::f32);
    // A rank other than 2 or 3 gives 0 bands and is refused; testing c first keeps dim(1) from
    // being asked of a 1-D window.
    const std::size_t c = window.ndim() == 2 ? 1 : (window.ndim() == 3 ? window.dim(2) : 0);
    if (c == 0 || window.dim(0) != static_cast<std::size_t>(n) ||
        window.dim(1) != static_cast<std::size_t>(region.width) || (writer && static_cast<std::int64_t>(c) != bands)) {
      throw core::ValueError("the decoded window has shape " + core::shape_text(window.shape()) + ", not (" +
                             std::to_string(n) + ", " + std::to_string(region.width) + ", bands)");
    }
    // The writer is opened after the first strip is decoded because only that strip tells the band
    // count. A source that fails on its first window therefore never reaches the writer.
    if (!writer) {
      bands = static_cast<std::int64_t>(c);
      std::vector<std::string> names;
      if (describe) {
        for (std::int64_t k = 1; k <= bands; ++k) names.push_back("Band_" + std::to_string(k));
      }
      const GeoTiffProfile profile = raw_profile(region.width, region.height, bands, crs, transform);
      writer = std::make_unique<core::GeoTiffWriter>(path, core::SampleType::kFloat32, bands, region.height,
                                                     region.width, profile.options(std::move(names)));
    }
    // Pixel-interleaved (rows, cols, bands) to band-major (bands, rows, cols).
    core::RasterData strip(core::SampleType::kFloat32, bands, n, region.width);
    const auto src = window.span<const float>();
    auto dst = strip.values<float>();
    const std::size_t plane = static_cast<std::size_t>(n * region.width);
    for (std::size_t p = 0; p < plane; ++p) {
      // With 3 bands and 700 pixels in the strip, band 1 of pixel 2 moves from src[7] to dst[702].
      for (std::size_t k = 0; k < c; ++k) dst[k * plane + p] = src[p * c + k];
    }
    writer->write_rows(r0, strip);
  }
  writer->commit();
}

void write_visual(const std::filesystem::path& path, const core::HostArray& picture, const core::Json& crs,
                  const format::Affine& transform) {
  if (picture.ndim() != 2 && !(picture.ndim() == 3 && picture.dim(2) == 3)) {
    throw core::ValueError("a picture must be (rows, cols) or (rows, cols, 3), not " +
                           core::shape_text(picture.shape()));
  }
  const auto h = static_cast<std::int64_t>(picture.dim(0)), w = static_cast<std::int64_t>(picture.dim(1));
  const std::int64_t count = picture.ndim() == 3 ? 3 : 1;
  core::RasterData bands(core::SampleType::kUInt8, count, h, w);
  const core::HostArray bytes = picture.astype(core::DType::u8);
  const auto src = bytes.span<const std::uint8_t>();
  auto dst = bands.values<std::uint8_t>();
  const auto plane = static_cast<std::size_t>(h * w);
  const auto c = static_cast<std::size_t>(count);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t k = 0; k < c; ++k) dst[k * plane + p] = src[p * c + k];
  }
  core::write_geotiff(path, bands, visual_profile(w, h, count, crs, transform).options());
}

std::optional<std::int64_t> parse_interval(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  std::size_t digits_from = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // strtoll alone would read "250.5" as 250, so everything after an optional sign must be digits.
  // A lone sign is refused here, while "-20" passes and fails the range test below.
  if (digits_from == t.size() ||
      !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(digits_from), t.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it, so an old value must be reset first. An
  // overflowing entry returns the largest long long, which the test against zero alone would
  // accept.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE || value <= 0) return std::nullopt;
  return value;
}

std::optional<double> parse_scale(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // Comparing end with the text's end refuses trailing characters, as in "0.5x". NaN needs its own
  // test because both range comparisons are false for it.
  if (end != t.c_str() + t.size() || std::isnan(value) || value < 0.1 || value > 1.0) return std::nullopt;
  return value;
}

std::string gif_info_text(const std::string& mode, const std::optional<std::vector<std::int64_t>>& bands_idx,
                          bool cropped) {
  std::string text = "Current Mode: " + mode;
  if (mode == "RGB") {
    text += "\nRGB Bands: ";
    if (!bands_idx) {
      text += "None";
    } else {
      text += "[";
      for (std::size_t i = 0; i < bands_idx->size(); ++i) text += (i ? ", " : "") + std::to_string((*bands_idx)[i]);
      text += "]";
    }
  }
  if (cropped) text += "\nCrop Region: Active";
  return text;
}

std::int64_t scaled_side(std::int64_t side, double scale) {
  // 1599 * 0.5 = 799.5 gives 799, while 3 * 0.1 is cut to 0 and raised to 1, so a tiny frame keeps
  // a side.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(side) * scale));
}

}  // namespace zorvkit::viewer::exports
