// NpySeriesSource: a frame-array folder of one NPY file per frame.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/encoder/sources_internal.hpp"
#include "zorvkit/format/affine.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFormat = "zorvkit-npy-series";

// weakly_canonical follows symlinks but accepts a path whose tail does not exist, so a missing
// frame reaches the regular-file check in the constructor and gets its message there.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::OSError("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The result refers into `meta` or to one static null, so `meta` must outlive it. A missing key
// and an explicit null look the same to the caller.
const core::Json& value_or_null(const core::Json& meta, const char* key) {
  static const core::Json kNull;
  const core::Json* v = core::record::find(meta, key);
  return v == nullptr ? kNull : *v;
}

// Numbers and booleans are never empty here: a 0 or false goes on to the caller's type check and
// is refused there.
bool absent_or_empty(const core::Json& v) {
  return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty());
}

// The frame's file after the checks shared by construction and reads.
std::shared_ptr<const core::NpyFile> open_frame(const fs::path& path, std::int64_t H,
                                                std::int64_t W, std::int64_t C,
                                                const std::string& dtype) {
  auto file = core::NpyFile::open(path);
  const core::NpyHeader& h = file->header();
  if (h.fortran_order) {
    throw core::ValueError(path.string() + ": column-major NPY frames are not supported");
  }
  const std::vector<std::uint64_t> want{static_cast<std::uint64_t>(H), static_cast<std::uint64_t>(W),
                                        static_cast<std::uint64_t>(C)};
  // The casts above wrap a negative size (-1 becomes 2^64 - 1), so the signs are tested as well as
  // the shapes.
  if (H < 0 || W < 0 || C < 0 || h.shape != want || h.dtype.name() != dtype) {
    throw core::ValueError(path.string() + ": array shape or dtype does not match metadata");
  }
  return file;
}

// A half-open slice [begin, end) of an axis of length n, as sequence slicing
// reads it: negative bounds count from the end, bounds clip to the axis and
// an end before the start is empty.
std::pair<std::int64_t, std::int64_t> slice_bounds(std::int64_t begin, std::int64_t end,
                                                   std::int64_t n) {
  // With n = 3, -1 becomes 2 and 13 becomes 3. A bound still negative after adding n, such as -5
  // giving -2, is clipped to 0.
  const auto norm = [n](std::int64_t v) {
    if (v < 0) v += n;
    return std::clamp<std::int64_t>(v, 0, n);
  };
  // Raising the end to the begin keeps end - begin from going negative, which read_window casts to
  // an unsigned size: [2, 1) becomes [2, 2).
  const std::int64_t b = norm(begin);
  return {b, std::max(b, norm(end))};
}

}  // namespace

// The constructor checks metadata.json field by field, fills the source from it, then opens the
// first frame alone. Later frames are checked against the metadata when read_window opens them.
// The root is resolved first because frame paths are compared with it.
NpySeriesSource::NpySeriesSource(const std::filesystem::path& root) : root_(resolved(root)) {
  const fs::path meta_path = root_ / "metadata.json";
  const std::string label = meta_path.string();
  // With an error code the file tests report a filesystem error as "not a regular file", so it
  // ends in FileNotFoundError instead of a filesystem exception.
  std::error_code ec;
  if (!fs::is_regular_file(meta_path, ec)) {
    throw core::FileNotFoundError("NPY dataset metadata not found: " + label);
  }
  core::Json meta;
  try {
    meta = core::json_loads(read_text(meta_path));
  } catch (const core::ValueError& e) {
    throw core::ValueError(label + ": not readable as JSON (" + e.what() + ")");
  }
  if (!meta.is_object()) throw core::TypeError(label + ": metadata must be a JSON object");

  const core::Json& format = value_or_null(meta, "format");
  if (!format.is_string() || format.get_ref<const std::string&>() != kFormat) {
    throw core::ValueError(label + ": unsupported NPY dataset format");
  }
  const core::Json* version = core::record::find(meta, "format_version");
  // An absent version counts as 0 and is refused. to_int lets 1, 1.0 and the text "1" pass.
  if ((version == nullptr ? 0 : core::to_int(*version)) != 1) {
    throw core::ValueError(label + ": unsupported format_version");
  }
  const core::Json& layout = value_or_null(meta, "layout");
  if (!layout.is_string() || layout.get_ref<const std::string&>() != "HWC") {
    throw core::ValueError(label + ": layout must be HWC");
  }
  const core::Json& shape = value_or_null(meta, "shape");
  if (!shape.is_array() || shape.size() != 4) {
    throw core::ValueError(label + ": shape must be [T, H, W, C]");
  }
  T = core::to_int(shape[0]);
  H = core::to_int(shape[1]);
  W = core::to_int(shape[2]);
  C = core::to_int(shape[3]);
  dtype = core::to_text(core::record::require_key(meta, "dtype"));

  const core::Json& crs_value = value_or_null(meta, "crs");
  if (!crs_value.is_null() && !crs_value.is_string()) {
    throw core::TypeError(label + ": crs must be a text or null");
  }
  if (crs_value.is_string()) crs = crs_value.get<std::string>();
  const core::Json& transform_value = value_or_null(meta, "transform");
  if (!transform_value.is_null()) {
    if (!transform_value.is_array() || transform_value.size() != 6 ||
        !std::all_of(transform_value.begin(), transform_value.end(),
                     [](const core::Json& v) { return v.is_number(); })) {
      throw core::TypeError(label + ": transform must be null or six numbers");
    }
    std::array<double, 6> coefficients{};
    for (std::size_t i = 0; i < 6; ++i) coefficients[i] = transform_value[i].get<double>();
    // The text form reads NaN, Infinity and a number past a double's range
    // (1e400) as numbers; the grid is checked as a GeoTIFF's is.
    core::check_finite_grid(label, "transform", coefficients, format::Affine::from_iterable(core::Json(coefficients)),
                            W, H);
    transform = coefficients;
  }
  // A text other than "NaN" would mask nothing, silently: refused.
  const core::Json& nodata_value = value_or_null(meta, "nodata");
  if (nodata_value.is_string() && nodata_value.get_ref<const std::string&>() == "NaN") {
    nodata = std::numeric_limits<double>::quiet_NaN();
  } else if (nodata_value.is_number()) {
    nodata = nodata_value.get<double>();
  } else if (!nodata_value.is_null()) {
    throw core::ValueError(label + ": nodata must be a number, null or 'NaN'");
  }
  // An 8-byte integer frame's nodata is the integer written, which not
  // every double holds (INT64_MAX would read as 2^63).
  if (nodata) {
    // The double is the starting value. An integer written for an 8-byte integer frame replaces it
    // below, while one written as 5.0 is not an integer in JSON and stays a double.
    declared_nodata_ = *nodata;
    if ((dtype == "int64" || dtype == "uint64") && nodata_value.is_number_integer()) {
      // The two branches cover both ends of the range: values above INT64_MAX fit only uint64_t,
      // negative ones only int64_t.
      declared_nodata_ = nodata_value.is_number_unsigned()
                             ? core::Nodata::of_integer(nodata_value.get<std::uint64_t>())
                             : core::Nodata::of_integer(nodata_value.get<std::int64_t>());
    }
  }
  const core::Json& names = value_or_null(meta, "band_names");
  std::vector<std::string> band_list;
  if (!absent_or_empty(names)) {
    if (!names.is_array() || !std::all_of(names.begin(), names.end(),
                                          [](const core::Json& v) { return v.is_string(); })) {
      throw core::TypeError(label + ": band_names must be a list of texts");
    }
    for (const core::Json& n : names) band_list.push_back(n.get<std::string>());
  }
  // Absent names give a list that is set but empty, not an unset one.
  band_names = std::move(band_list);

  const core::Json& frames_value = value_or_null(meta, "frames");
  // Absent frames become an empty list, so they meet the count check below: with shape[0] = 5 the
  // count is wrong, with 0 the "no frames" error follows.
  const core::Json frames = absent_or_empty(frames_value) ? core::Json::array() : frames_value;
  if (!frames.is_array()) throw core::TypeError(label + ": frames must be a list");
  if (static_cast<std::int64_t>(frames.size()) != T) {
    throw core::ValueError(label + ": frame count does not match shape[0]");
  }
  std::vector<core::DateTime> frame_dates;
  for (const core::Json& frame : frames) {
    if (!frame.is_object()) throw core::TypeError(label + ": every frame must be an object");
    // Joining an absolute path to root_ yields that absolute path, so an absolute entry is
    // accepted when it lies directly in the root.
    const fs::path path =
        resolved(root_ / fs::path(core::to_text(core::record::require_key(frame, "file"))));
    // Containment by resolved path components, never by text prefix.
    if (path.parent_path() != root_ || !fs::is_regular_file(path, ec)) {
      throw core::FileNotFoundError("invalid or missing NPY frame: " + path.string());
    }
    files_.push_back(path);
    const core::Json& date = core::record::require_key(frame, "date");
    const std::string frame_label = label + ": frame " + path.filename().string();
    if (!date.is_string()) throw core::TypeError(frame_label + ": date must be a text");
    const std::string& text = date.get_ref<const std::string&>();
    try {
      // Runs ahead of the parse so that a text with a time zone gets its own message and not "bad
      // date".
      detail::refuse_time_zone(text);
    } catch (const core::ValueError& e) {
      throw core::ValueError(frame_label + ": " + e.what());
    }
    try {
      // Files and dates are appended once per frame in list order, so index t means the same frame
      // in both.
      frame_dates.push_back(core::DateTime::fromisoformat(text));
    } catch (const core::ValueError& e) {
      throw core::ValueError(frame_label + ": bad date " + core::quote(text) + " (" + e.what() + ")");
    }
  }
  dates = std::move(frame_dates);
  // The count check has passed, so this is the case T = 0. It must come before front(), which is
  // undefined on an empty vector.
  if (files_.empty()) throw core::IndexError(label + ": no frames");
  // The returned file is dropped; the call is made for its checks.
  open_frame(files_.front(), H, W, C, dtype);
}

// The time index must lie in [0, T), but rows and columns are sliced and clipped, so a window past
// the edge comes back smaller or empty. The result is float32 in row, column, band order, either a
// view of the file or a converted copy.
core::HostArray NpySeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                             std::int64_t c0, std::int64_t c1) {
  detail::check_time_index(t, T);
  const auto file = open_frame(files_[static_cast<std::size_t>(t)], H, W, C, dtype);
  const auto [rb, re] = slice_bounds(r0, r1, H);
  const auto [cb, ce] = slice_bounds(c0, c1, W);
  const auto rows = static_cast<std::size_t>(re - rb);
  const auto cols = static_cast<std::size_t>(ce - cb);
  const auto nc = static_cast<std::size_t>(C);
  const core::NpyDtype& type = file->header().dtype;
  const std::size_t row_elems = static_cast<std::size_t>(W) * nc;
  const std::size_t count = rows * cols * nc;
  // Only full-width rows lie back to back in the file, so a narrower window has to be copied.
  // Empty windows also take the copying path, which then yields an array of the right shape
  // without elements.
  if (type == core::NpyDtype::from_name("float32") && cb == 0 && ce == W && count > 0) {
    // Whole rows of a native float32 frame: hand out the mapping itself.
    std::shared_ptr<std::byte> base = file->data_owner();
    // The aliasing constructor shares ownership with `base`, so the mapping lives as long as the
    // view. With W = 4, C = 2 and rb = 1 the view starts 1 * 8 * 4 = 32 bytes in, 4 being the size
    // of a float32.
    std::shared_ptr<std::byte> start(base, base.get() + static_cast<std::size_t>(rb) * row_elems * 4);
    return core::HostArray::view_of(core::DType::f32, {rows, cols, nc}, std::move(start), count);
  }
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {rows, cols, nc});
  float* dst = out.span<float>().data();
  const std::byte* src = file->data().data();
  for (std::size_t r = 0; r < rows; ++r) {
    // Elements before the window's part of the row, times the item size. For uint16 with W = 4, C
    // = 2, rb = 2, cb = 1 the first row starts at (2 * 8 + 1 * 2) * 2 = 36 bytes.
    const std::size_t offset = ((static_cast<std::size_t>(rb) + r) * row_elems +
                                static_cast<std::size_t>(cb) * nc) * type.itemsize;
    // The conversion gets declared_nodata_ and not `nodata`, because the double may already have
    // rounded an 8-byte integer.
    core::npy_to_float32(type, src + offset, dst + r * cols * nc, cols * nc, declared_nodata_);
  }
  return out;
}

}  // namespace zorvkit::encoder
