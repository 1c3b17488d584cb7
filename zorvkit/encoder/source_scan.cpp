/*
 * Turns a path into a ProbeResult and prints such a record as text. probe() collects candidate
 * files in byte-wise name order, reads the header of the first one for size, bands, type, CRS and
 * bounds, then takes dates from the names and re-sorts files and dates together by date. The
 * header therefore belongs to the first file by name, which need not be frame 0 of the result.
 * Failures leave probe() as exceptions, so no half-filled record is returned.
 */
#include "zorvkit/encoder/source_scan.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/sources_internal.hpp"
#include "zorvkit/utils/time_axis.hpp"

namespace zorvkit::encoder {
namespace {

template <class T, class Fn>
std::string list_text(const std::vector<T>& items, Fn&& item_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += item_text(items[i]);
  }
  return out + "]";
}

std::string path_text(const std::filesystem::path& path) { return core::quote(path.string()); }

namespace fs = std::filesystem;

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ".tif" or ".tiff" in any case, the extension being the part from the
// name's last dot when that dot is neither its first nor its last character.
bool is_tif_name(const std::string& name) {
  // For "notes.tif.aux.xml" the last dot starts ".xml", so the name is refused; ".tif" is refused
  // because its dot is at index 0, while "._scene.tif" passes.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string ext = ascii_lower(name.substr(dot));
  return ext == ".tif" || ext == ".tiff";
}

// (left, bottom, right, top). Without rotation terms the edges come from
// the transform as they are; with rotation, the envelope of the corners.
std::array<double, 4> probe_bounds(const format::Affine& a, double width, double height) {
  // With origin (10, 50), pixels of 0.01 by -0.01 and 96 x 64 pixels this gives (10, 49.36, 10.96,
  // 50). The edges are not put in order, so a positive e() makes bottom greater than top.
  if (a.b() == 0.0 && a.d() == 0.0) {
    return {a.c(), a.f() + a.e() * height, a.c() + a.a() * width, a.f()};
  }
  double left = 0, bottom = 0, right = 0, top = 0;
  bool first = true;
  for (const auto& [col, row] : {std::pair{0.0, 0.0}, std::pair{width, 0.0},
                                 std::pair{0.0, height}, std::pair{width, height}}) {
    const auto [x, y] = a.map_pixel_to_world(col, row);
    // The first corner seeds all four edges; starting from the zeros would pull the point (0, 0)
    // into the envelope of a raster far from it.
    if (first) {
      left = right = x;
      bottom = top = y;
      first = false;
    }
    left = std::min(left, x);
    right = std::max(right, x);
    bottom = std::min(bottom, y);
    top = std::max(top, y);
  }
  return {left, bottom, right, top};
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    const std::string text = "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                             core::quote(path.string());
    if (ec == std::errc::no_such_file_or_directory) throw core::FileNotFoundError(text);
    throw core::OSError(text);
  }
  return size;
}

}  // namespace

ProbeResult probe(const std::filesystem::path& input_path) {
  std::error_code ec;
  // Resolving first makes the paths in messages and in the record absolute. weakly_canonical
  // accepts a path whose tail does not exist, so a missing input reaches the "not found" branch
  // below.
  const fs::path P = fs::weakly_canonical(fs::absolute(input_path));
  ProbeResult r;
  std::vector<fs::path> files;
  if (fs::is_regular_file(P, ec)) {
    if (!is_tif_name(P.filename().string())) {
      throw core::ValueError(P.string() + ": expected .tif/.tiff");
    }
    files.push_back(P);
    r.input_folder = P.parent_path();
  } else if (fs::is_directory(P, ec)) {
    fs::directory_iterator it(P, ec);
    if (ec) throw core::OSError(P.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw core::OSError(P.string() + ": " + ec.message());
      std::error_code type_ec;
      // Links count by their target; a dangling link is not a file.
      if (fs::is_regular_file(it->path(), type_ec) && is_tif_name(it->path().filename().string())) {
        files.push_back(it->path());
      }
    }
    if (files.empty()) throw core::FileNotFoundError("No .tif/.tiff files found in " + P.string());
    // Byte-wise name order (char_traits<char> compares as unsigned char).
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    r.input_folder = P;
  } else {
    throw core::FileNotFoundError(P.string() + " not found");
  }

  {
    const core::GdalRaster raster(files.front());
    const detail::RasterMeta m = detail::raster_meta(raster);
    r.H = m.height;
    r.W = m.width;
    r.n_bands = m.band_count;
    r.dtype = m.dtype;
    if (m.crs && !m.crs->empty()) r.crs = m.crs;
    if (raster.header().has_transform) {
      r.bounds = probe_bounds(raster.header().transform, static_cast<double>(m.width),
                              static_cast<double>(m.height));
    }
    r.has_nodata = m.nodata.has_value();
  }
  std::vector<std::optional<core::DateTime>> found;
  std::size_t n = 0;
  for (const fs::path& f : files) {
    try {
      // found runs parallel to files in name order and holds an empty optional for a name without
      // a date. An impossible date ends the probe, with the path put before the parser's message.
      found.push_back(utils::extract_date_from_filename(f.filename().string()));
    } catch (const core::ValueError& e) {
      throw core::ValueError(f.string() + ": the date in the file name is impossible (" +
                             e.what() + ")");
    }
    if (found.back()) ++n;
  }
  std::vector<core::DateTime> dates;
  if (n == 0) {
    // With no dates at all the files stay in byte-wise name order, so "B.tif" precedes "a.tif";
    // the branch below orders equal dates by lower-cased name instead.
    dates.assign(files.size(), core::DateTime(2025, 1, 1));
    r.notes.push_back("No dates parseable from filenames; using placeholder 2025-01-01.");
  } else {
    if (n < files.size()) {
      r.notes.push_back("Only " + std::to_string(n) + "/" + std::to_string(files.size()) +
                        " files had parseable dates; missing ones reuse the previous file's date.");
    }
    // Starting from the first date found gives leading undated files a date too: for "a.tif" and
    // "b_2020-02-02.tif" both frames get 2020-02-02. The search cannot fail because n > 0 here,
    // which makes the double dereference valid.
    core::DateTime running = **std::find_if(found.begin(), found.end(),
                                            [](const auto& d) { return d.has_value(); });
    for (const auto& d : found) {
      if (d) running = *d;
      dates.push_back(running);
    }
    // Sorting indices lets one permutation reorder files and dates alike and still lead back to
    // found. The name parts of the key settle equal dates, as std::sort does not keep the order of
    // equal elements.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::tuple<core::DateTime, std::string, std::string>> keys;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string name = files[i].filename().string();
      keys.emplace_back(dates[i], ascii_lower(name), name);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<fs::path> sorted_files;
    std::vector<core::DateTime> sorted_dates;
    for (std::size_t i : order) {
      sorted_files.push_back(files[i]);
      sorted_dates.push_back(dates[i]);
    }
    files = std::move(sorted_files);
    dates = std::move(sorted_dates);
    // Two frames of one date decode as one instant; worth a word, not a
    // refusal (a folder may hold two products of a day on purpose).
    for (std::size_t i = 1; i < files.size(); ++i) {
      // files and dates are already reordered but found is not, hence the lookup through order.
      // Both dates must come from names, so a frame that borrowed its neighbour's date raises no
      // warning.
      if (found[order[i]] && found[order[i - 1]] && dates[i] == dates[i - 1]) {
        r.notes.push_back("Warning: " + files[i - 1].filename().string() + " and " +
                          files[i].filename().string() + " have the same date " +
                          dates[i].date_str() + ".");
      }
    }
  }

  std::uintmax_t total = 0;
  // The sizes must be summed before files is moved into the record on the next line.
  for (const fs::path& f : files) total += size_of(f);
  r.input_files = std::move(files);
  r.T = static_cast<std::int64_t>(r.input_files.size());
  r.dates = std::move(dates);
  r.file_size_total = static_cast<std::int64_t>(total);
  return r;
}

std::string to_string(const ProbeResult& r) {
  std::string out = "ProbeResult(input_folder=" + path_text(r.input_folder);
  out += ", input_files=" + list_text(r.input_files, path_text);
  out += ", H=" + core::format_int(r.H);
  out += ", W=" + core::format_int(r.W);
  out += ", T=" + core::format_int(r.T);
  out += ", n_bands=" + core::format_int(r.n_bands);
  out += ", dtype=" + core::quote(r.dtype);
  out += ", dates=" +
         list_text(r.dates, [](const core::DateTime& d) { return core::quote(d.str()); });
  out += std::string(", has_nodata=") + core::bool_literal(r.has_nodata);
  // An absent CRS prints as a bare None, a present one in quotes.
  out += ", crs=" + (r.crs ? core::quote(*r.crs) : std::string(core::kNoneLiteral));
  out += ", bounds=";
  if (r.bounds) {
    const auto& b = *r.bounds;
    out += "(" + core::float_repr(b[0]) + ", " + core::float_repr(b[1]) + ", " +
           core::float_repr(b[2]) + ", " + core::float_repr(b[3]) + ")";
  } else {
    out += core::kNoneLiteral;
  }
  out += ", file_size_total=" + core::format_int(r.file_size_total);
  out += ", notes=" + list_text(r.notes, [](const std::string& n) { return core::quote(n); });
  return out + ")";
}

}  // namespace zorvkit::encoder
