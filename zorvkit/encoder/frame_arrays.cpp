/*
 * Converts a folder of TIFF rasters into one NPY array per file plus a JSON metadata file
 * describing the series. The first raster's signature becomes the reference, and each later one
 * must agree with it before its pixels are copied. Frames and metadata are written under hidden
 * ".part" names and renamed when complete, with a guard deleting the partial file on failure.
 * Metadata comes last, after the loop has handled each frame.
 */
#include "zorvkit/encoder/frame_arrays.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/encoder/sources_internal.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;

// Rows read and written per block: bounds the memory of one frame's copy.
constexpr std::int64_t kRowBlockBytes = 8 << 20;

// The header record plus the band names: all a frame is compared by.
struct Signature : detail::RasterMeta {
  std::vector<std::string> band_names;
};

// Bands are numbered from 1, and one without a description gets a positional name, so an
// undescribed third band becomes "B3". Names therefore compare equal across files that all lack
// descriptions.
Signature signature_of(const core::GdalRaster& raster) {
  Signature s;
  static_cast<detail::RasterMeta&>(s) = detail::raster_meta(raster);
  for (int b = 1; b <= s.band_count; ++b) {
    const std::string d = raster.band_info(b).description;
    s.band_names.push_back(d.empty() ? "B" + std::to_string(b) : d);
  }
  return s;
}

// Returns the differing field names joined by ", ", for example "width, crs". An empty result
// means the signatures agree, and the caller tests for exactly that.
std::string differing_fields(const Signature& a, const Signature& r) {
  std::vector<std::string> fields;
  if (a.height != r.height) fields.push_back("height");
  if (a.width != r.width) fields.push_back("width");
  if (a.band_count != r.band_count) fields.push_back("count");
  if (a.dtype != r.dtype) fields.push_back("dtype");
  if (a.crs != r.crs) fields.push_back("crs");
  if (a.transform != r.transform) fields.push_back("transform");
  if (a.band_names != r.band_names) fields.push_back("band_names");
  if (!_same_nodata(a.nodata, r.nodata)) fields.push_back("nodata");
  std::string out;
  for (const std::string& f : fields) out += (out.empty() ? "" : ", ") + f;
  return out;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True when the file at `path` reads as a row-major NPY array of `shape`
// and element type `dtype`; any failure to read it counts as a mismatch.
bool frame_matches(const fs::path& path, const std::vector<std::uint64_t>& shape,
                   const std::string& dtype) {
  try {
    const auto file = core::NpyFile::open(path);
    const core::NpyHeader& h = file->header();
    // Only the header is compared, not the samples, so a match says nothing about pixel values.
    return !h.fortran_order && h.shape == shape && h.dtype.name() == dtype;
  } catch (const core::Error&) {
    return false;
  }
}

// Writes all bands of `raster` as an (H, W, C) NPY file at `path`, a block
// of rows at a time, each block read band-first and interleaved per pixel.
void write_frame(const core::GdalRaster& raster, const Signature& s, const fs::path& path) {
  const core::NpyDtype type = core::NpyDtype::from_name(s.dtype);
  core::NpyWriter writer(path, type,
                         {static_cast<std::uint64_t>(s.height), static_cast<std::uint64_t>(s.width),
                          static_cast<std::uint64_t>(s.band_count)});
  std::vector<int> bands(static_cast<std::size_t>(s.band_count));
  for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = static_cast<int>(i) + 1;
  const std::int64_t row_bytes =
      std::max<std::int64_t>(1, s.width * s.band_count * static_cast<std::int64_t>(type.itemsize));
  // With 1000 columns, 4 bands and 4-byte samples a row takes 16000 bytes, giving blocks of 524
  // rows. The lower bound of 1 keeps the loop advancing when a single row exceeds the block size.
  const std::int64_t block = std::max<std::int64_t>(1, kRowBlockBytes / row_bytes);
  for (std::int64_t r = 0; r < s.height; r += block) {
    const std::int64_t rows = std::min(block, s.height - r);
    const core::RasterData data = raster.read_window(bands, core::RasterWindow{0, r, s.width, rows});
    core::visit_sample_type(data.type(), [&](auto zero) {
      using T = decltype(zero);
      const std::span<const T> src = data.values<T>();
      const std::size_t plane = static_cast<std::size_t>(rows * s.width);
      const std::size_t nb = static_cast<std::size_t>(s.band_count);
      std::vector<T> out(plane * nb);
      for (std::size_t b = 0; b < nb; ++b) {
        // Moves a sample from band-first to pixel-first order. With 6 pixels and 2 bands, pixel 4
        // of the second band goes from src[10] to out[9].
        for (std::size_t i = 0; i < plane; ++i) out[i * nb + b] = src[b * plane + i];
      }
      writer.write(std::as_bytes(std::span<const T>(out)));
      return 0;
    });
  }
  writer.close();
}

// Removes `path` when the conversion fails before `release`.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor, which
      // may be running while another exception unwinds.
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Takes the eight characters from offset 11 of the full string as the time of day, so the result
// looks like "2020-01-02T03:04:05".
std::string iso(const core::DateTime& d) { return d.date_str() + "T" + d.str().substr(11, 8); }

}  // namespace

// Integer alternatives are tried before the floating value because a double cannot hold every
// 64-bit integer: 9007199254740993 would become 9007199254740992. NaN has no JSON number form and
// is stored as a string; a missing value becomes null.
core::Json _json_nodata(const std::optional<core::Nodata>& value) {
  if (!value) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&value->integer())) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value->integer())) return *u;
  if (std::isnan(value->value())) return "NaN";
  return value->value();
}

bool _same_nodata(const std::optional<core::Nodata>& left, const std::optional<core::Nodata>& right) {
  return core::same_nodata(left, right);
}

fs::path convert_tif_folder_to_npy(const fs::path& input_folder, const fs::path& output_folder,
                                   bool overwrite) {
  // Both paths are resolved before comparison so that relative parts or symlinks cannot hide that
  // they are the same folder. The weak form also accepts an output folder that does not exist yet.
  const fs::path input = fs::weakly_canonical(fs::absolute(input_folder));
  const fs::path output = fs::weakly_canonical(fs::absolute(output_folder));
  if (input == output) throw core::ValueError("input and output folders must be different");
  const ProbeResult p = probe(input);
  fs::create_directories(output);

  std::vector<std::string> names;
  std::set<std::string> lowered;
  for (const fs::path& f : p.input_files) {
    names.push_back(f.stem().string() + ".npy");
    lowered.insert(lower(names.back()));
  }
  // "a.tif" and "a.tiff" both give "a.npy", and "A.tif" would collide with it on a
  // case-insensitive file system. Either case leaves the set smaller than the list.
  if (lowered.size() != names.size()) {
    throw core::ValueError("input TIFF filenames do not map to unique NPY filenames");
  }

  const fs::path meta_path = output / METADATA_FILENAME;
  bool meta_removed = false;
  std::optional<Signature> reference;
  core::Json frames = core::Json::array();
  const std::size_t total = p.input_files.size();
  for (std::size_t t = 0; t < total; ++t) {
    const fs::path& src = p.input_files[t];
    const fs::path out_path = output / names[t];
    const fs::path temp_path = output / ("." + names[t] + ".part");
    const core::GdalRaster raster(src);
    const Signature s = signature_of(raster);
    // An NPY array has a single element type, so mixed band types cannot be stored in one frame.
    for (int b = 2; b <= s.band_count; ++b) {
      if (raster.band_info(b).sample_type != raster.header().sample_type) {
        throw core::ValueError(src.string() + ": all bands must use the same dtype");
      }
    }
    // The infinity check is needed only here, since later files must have the same nodata as the
    // reference.
    if (!reference) {
      // JSON has no infinity: refused before any frame is written.
      if (s.nodata && std::isinf(s.nodata->value())) {
        throw core::ValueError(src.string() + ": nodata must be finite or NaN");
      }
      reference = s;
    } else if (const std::string diff = differing_fields(s, *reference); !diff.empty()) {
      throw core::ValueError(src.string() + ": metadata differs from the first TIFF: " + diff);
    }
    const std::vector<std::uint64_t> shape{static_cast<std::uint64_t>(s.height),
                                           static_cast<std::uint64_t>(s.width),
                                           static_cast<std::uint64_t>(s.band_count)};
    std::error_code ec;
    const bool exists = fs::exists(out_path, ec);
    std::string action = "written";
    // Without overwrite, a matching frame is kept, which lets an interrupted run resume; a
    // mismatch stops the run instead of replacing the file.
    if (!overwrite && exists) {
      if (!frame_matches(out_path, shape, s.dtype)) {
        throw core::FileExistsError(out_path.string() +
                                    " exists but does not match the source; use --overwrite");
      }
      action = "skipped";
    } else {
      fs::remove(temp_path);
      TempFile guard(temp_path);
      write_frame(raster, s, temp_path);
      // Runs after the new frame is fully written but before it replaces the old one, so a failed
      // first write leaves the existing metadata in place.
      if (exists && !meta_removed) {
        // Old metadata must not describe frames this run replaces.
        fs::remove(meta_path);
        meta_removed = true;
      }
      fs::rename(temp_path, out_path);
      guard.release();
    }
    // Skipped frames are recorded too, so the metadata lists the whole series in input order.
    core::Json record = core::Json::object();
    record["file"] = names[t];
    record["date"] = iso(p.dates[t]);
    record["source_file"] = src.filename().string();
    frames.push_back(std::move(record));
    std::cout << "[tif2npy] " << (t + 1) << "/" << total << " " << action << ": " << names[t]
              << std::endl;
  }

  const Signature& r = *reference;
  core::Json meta = core::Json::object();
  meta["format"] = "zorvkit-npy-series";
  meta["format_version"] = FORMAT_VERSION;
  meta["layout"] = "HWC";
  // The series shape puts the frame count first: 12 files of 100 x 200 pixels with 4 bands give
  // [12, 100, 200, 4]. The count must be read before frames is moved into meta below.
  meta["shape"] = core::Json::array({static_cast<std::int64_t>(frames.size()), r.height, r.width, r.band_count});
  meta["dtype"] = r.dtype;
  meta["crs"] = r.crs ? core::Json(*r.crs) : core::Json(nullptr);
  meta["transform"] = r.transform;
  meta["nodata"] = _json_nodata(r.nodata);
  meta["band_names"] = r.band_names;
  meta["frames"] = std::move(frames);
  const std::string text = core::json_dumps(meta, {.indent = 2}) + "\n";
  const fs::path temp_meta = output / (std::string(".") + METADATA_FILENAME + ".part");
  {
    // Declared before the stream so that it is destroyed after it: on failure the file is closed
    // before being removed.
    TempFile guard(temp_meta);
    std::ofstream out(temp_meta, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer and records any failure in the stream state, so the check must
    // follow it to catch late write errors such as a full disk.
    out.close();
    if (!out) throw core::OSError("cannot write " + temp_meta.string());
    fs::rename(temp_meta, meta_path);
    guard.release();
  }
  std::cout << "[tif2npy] dataset ready: " << meta_path.string() << std::endl;
  return meta_path;
}

}  // namespace zorvkit::encoder
