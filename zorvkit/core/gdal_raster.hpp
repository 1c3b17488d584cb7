// The toolkit's one raster layer over GDAL: opening GeoTIFFs (and any other
// raster GDAL reads) from files or from bytes in memory, their header, band
// reads as (bands, rows, cols) arrays in the stored sample type, and a small
// GeoTIFF writer to a file or to bytes.
//
// GDAL reports failures through a global error state. Every call here runs
// under a `GdalErrorScope`, which pushes a quiet handler for the calling
// thread only (CPLPushErrorHandlerEx keeps one handler stack per thread), so
// nothing is printed by GDAL and its failures become the toolkit's errors.
// Code that calls GDAL directly (the multidimensional Zarr reader) uses the
// same scope.
//
// Thread contract: a `GdalRaster` is used by one thread at a time; separate
// objects may be used on separate threads at once. The free functions are
// re-entrant.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/nodata.hpp"
#include "zorvkit/format/affine.hpp"

namespace zorvkit::core {

class AtomicFile;

// Sample types of raster bands, named as the array library names them. A
// band's signed bytes are int8 whether GDAL types them Int8 (GDAL 3.7 on)
// or as a Byte band flagged PIXELTYPE=SIGNEDBYTE (before it); the writer
// writes int8 in the form of the GDAL it is built with.
enum class SampleType { kUInt8, kInt8, kUInt16, kInt16, kUInt32, kInt32, kUInt64, kInt64, kFloat32, kFloat64 };

// "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
// "float32", "float64".
std::string_view sample_type_name(SampleType type);
std::size_t sample_type_size(SampleType type);
// Reads a type name in either spelling, case-insensitively: the names above or
// GDAL's ("Byte", "Int8", "UInt16", "Int16", "UInt32", "Int32", "UInt64",
// "Int64", "Float32", "Float64"). Throws ValueError "unknown sample type 'x'".
SampleType parse_sample_type(std::string_view name);

// Calls `fn(T{})` with the C++ element type of `type` and returns its result.
template <class F>
decltype(auto) visit_sample_type(SampleType type, F&& fn) {
  switch (type) {
    case SampleType::kUInt8: return fn(std::uint8_t{});
    case SampleType::kInt8: return fn(std::int8_t{});
    case SampleType::kUInt16: return fn(std::uint16_t{});
    case SampleType::kInt16: return fn(std::int16_t{});
    case SampleType::kUInt32: return fn(std::uint32_t{});
    case SampleType::kInt32: return fn(std::int32_t{});
    case SampleType::kUInt64: return fn(std::uint64_t{});
    case SampleType::kInt64: return fn(std::int64_t{});
    case SampleType::kFloat32: return fn(float{});
    case SampleType::kFloat64: break;
  }
  return fn(double{});
}

template <class T>
constexpr SampleType sample_type_of();

// (bands, rows, cols) samples of one sample type, row-major, owned. Sizes are
// checked against overflow before the buffer is allocated.
class RasterData {
 public:
  // Zero-filled. Throws ValueError for a negative size, OverflowError when
  // the byte size does not fit in memory addresses.
  RasterData(SampleType type, std::int64_t bands, std::int64_t rows, std::int64_t cols);

  SampleType type() const { return type_; }
  std::int64_t bands() const { return bands_; }
  std::int64_t rows() const { return rows_; }
  std::int64_t cols() const { return cols_; }
  std::size_t element_count() const { return bytes_.size() / sample_type_size(type_); }

  std::span<std::byte> bytes() { return bytes_; }
  std::span<const std::byte> bytes() const { return bytes_; }
  // Typed view of every sample, band after band. Throws TypeError when T is
  // not the element type of `type()`.
  template <class T>
  std::span<T> values() {
    check_type(sample_type_of<T>());
    return {reinterpret_cast<T*>(bytes_.data()), element_count()};
  }
  template <class T>
  std::span<const T> values() const {
    check_type(sample_type_of<T>());
    return {reinterpret_cast<const T*>(bytes_.data()), element_count()};
  }

 private:
  void check_type(SampleType wanted) const;

  SampleType type_;
  std::int64_t bands_, rows_, cols_;
  std::vector<std::byte> bytes_;
};

// Edges of a raster's extent in the units of its CRS.
struct RasterBounds {
  double left = 0.0, bottom = 0.0, right = 0.0, top = 0.0;
  bool operator==(const RasterBounds&) const = default;
};

// What a raster file says about itself, read once when it is opened.
struct RasterHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int band_count = 0;
  // Sample type of band 1 (float32 for a raster without bands).
  SampleType sample_type = SampleType::kFloat32;
  // The CRS as WKT; absent when the file has none.
  std::optional<std::string> crs_wkt;
  // The pixel-to-world transform, through `Affine::from_gdal`; the identity
  // (GDAL's default geotransform) when the file has none. Its terms and the
  // raster's corners are finite (a raster is refused otherwise).
  format::Affine transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
  bool has_transform = false;
  // Band 1's declared nodata value: a number, NaN, or absent; an 8-byte
  // integer as its nearest double (`common_band_nodata` has it exactly).
  std::optional<double> nodata;
  // left = c, top = f, and (right, bottom) the world position of pixel
  // corner (width, height).
  RasterBounds bounds;

  std::string_view sample_type_name() const { return core::sample_type_name(sample_type); }
};

// Per-band details beyond the header.
struct BandInfo {
  SampleType sample_type = SampleType::kFloat32;
  // As the header's: an 8-byte integer as its nearest double.
  std::optional<double> nodata;
  std::string description;
  std::optional<double> scale;
  std::optional<double> offset;
};

// A pixel window: column and row offsets and sizes.
struct RasterWindow {
  std::int64_t col_off = 0, row_off = 0, cols = 0, rows = 0;
};

// Pushes a quiet GDAL error handler for the calling thread while alive and
// records the last failure message. Not copyable; lives on one thread.
class GdalErrorScope {
 public:
  GdalErrorScope();
  ~GdalErrorScope();
  GdalErrorScope(const GdalErrorScope&) = delete;
  GdalErrorScope& operator=(const GdalErrorScope&) = delete;

  // Text of the last failure GDAL reported under this scope; empty if none.
  const std::string& last_message() const { return last_message_; }
  // Number of failures GDAL reported under this scope.
  int failure_count() const { return failures_; }
  // Throws E with `context` followed by ": " and the last failure message
  // (just `context` when GDAL gave none).
  template <class E = OSError>
  [[noreturn]] void raise(std::string_view context) const {
    throw E(message(context));
  }
  std::string message(std::string_view context) const;

 private:
  friend void gdal_error_scope_record(GdalErrorScope* scope, int error_class, const char* msg);
  std::string last_message_;
  int failures_ = 0;
};

// Refuses a pixel-to-world transform on which no reader can place a raster
// of `width` x `height` pixels: a term that is NaN or an infinity places no
// pixel, and finite terms far enough apart still put a corner of the raster
// past the range of a double (a pixel of 1e308 over two columns). Such a
// transform, or the bounds made from it, would reach meta.json and the
// server's answers as NaN or Infinity, which JSON has no word for. Every
// loader checks its input's transform here when it opens the input, so that
// all refuse alike, naming the file. ValueError "<label>: the <name> [t0,
// ..., t5] gives no finite grid; every term of a <name> must be finite", or
// "...: pixel corner (W, 0) lies at (inf, 50.0); the terms must leave every
// corner of the raster finite". `terms` are the transform's terms in the
// order the file writes them (quoted in the message), `transform` the same
// grid. Re-entrant.
void check_finite_grid(std::string_view label, std::string_view name, std::span<const double, 6> terms,
                       const format::Affine& transform, std::int64_t width, std::int64_t height);

// Registers GDAL's drivers once per process; every function here calls it.
void ensure_gdal_registered();

// An open raster, read-only; closed by the destructor.
class GdalRaster {
 public:
  // Throws FileNotFoundError "No such file or directory: 'path'" when the
  // path does not exist, OSError with GDAL's message when GDAL cannot open it.
  // ValueError beginning "path: " for a band 1 of a sample type this layer
  // does not read ("unsupported raster sample type 'CInt16'") and for a
  // geotransform that gives no finite grid (a term NaN or an infinity, or
  // a corner of the raster past the range of a double).
  explicit GdalRaster(const std::filesystem::path& path);
  // Opens `bytes` (copied into an in-memory file that lives as long as the
  // raster) read-only with the one GDAL driver `driver` (e.g. "GTiff"), so
  // bytes of another format are refused rather than sniffed: a format such
  // as VRT could otherwise make GDAL read local files or URLs. `name` stands
  // for the raster in messages and as `path()`. OSError with GDAL's message
  // when the driver cannot open the bytes, MissingLibraryError when GDAL has
  // no such driver, ValueError beginning "name: " as for a file.
  static GdalRaster from_bytes(std::string_view bytes, const std::string& driver,
                               const std::string& name);
  ~GdalRaster();
  GdalRaster(GdalRaster&& other) noexcept;
  GdalRaster& operator=(GdalRaster&& other) noexcept;
  GdalRaster(const GdalRaster&) = delete;
  GdalRaster& operator=(const GdalRaster&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const RasterHeader& header() const { return header_; }
  // Throws IndexError when `band` is not in 1..band_count, ValueError
  // naming the file for a sample type this layer does not read.
  BandInfo band_info(int band) const;

  // Bands (numbered from 1, in the order given) as one (bands, rows, cols)
  // array in band 1's sample type. Throws IndexError for a band outside the
  // file, ValueError when the bands differ in sample type or the window
  // leaves the raster, OSError when GDAL fails to read.
  RasterData read_bands(std::span<const int> bands) const;
  RasterData read_window(std::span<const int> bands, const RasterWindow& window) const;
  // Every band.
  RasterData read_all() const;
  // Band `band` over the whole raster, resampled by nearest neighbour to
  // `rows` x `cols` (GDAL's GRIORA_NearestNeighbour) in the band's own
  // sample type: only that many samples are ever held, whatever the file's
  // size. IndexError for a band outside the file, ValueError for a size
  // that is not positive or exceeds GDAL's int range, OSError when GDAL
  // fails to read.
  RasterData read_band_resampled(int band, std::int64_t rows, std::int64_t cols) const;

  // The metadata items of `domain` ("" is the default domain, for example
  // "IMAGE_STRUCTURE" holds COMPRESSION and PREDICTOR) as a key-value map.
  std::map<std::string, std::string> metadata(const std::string& domain = "") const;

  // The GDALDatasetH, for GDAL calls this layer does not wrap.
  void* handle() const { return dataset_; }

 private:
  GdalRaster() = default;
  // Fills `header_` from the open dataset; closes it on failure.
  void read_header();
  // Closes the dataset, then releases the in-memory file (if any).
  void release() noexcept;

  std::filesystem::path path_;
  void* dataset_ = nullptr;
  RasterHeader header_;
  // The /vsimem/ file behind a raster opened from bytes; empty otherwise.
  std::string memory_file_;
};

// The nodata value every band of `raster` declares: a band's own, or the
// one a sidecar "<file>.aux.xml" gives it (GDAL reads no sidecar here, but
// other readers apply it). An 8-byte integer band's value is its integer,
// exactly (GDAL's integer nodata calls; a sidecar's text read as a decimal
// integer, or as a number when it is none). One value masks all of a
// pixel's bands, and a container keeps one nodata, so bands that declare
// different values are a ValueError naming the file, the bands and their
// values.
std::optional<Nodata> common_band_nodata(const GdalRaster& raster);

// The raster's CRS as "AUTH:CODE" when the CRS itself carries an authority
// and a code (no lookup against a database), else as WKT; absent when the
// raster has no CRS. The one CRS text of the probe, the data sources and the
// frame arrays; GDAL reads either form back.
std::optional<std::string> raster_crs_text(const GdalRaster& raster);

// A CRS as the metadata of a container stores it, as the text the writer
// takes: null gives none, a text is used as it is, a structured CRS
// (PROJJSON) becomes its JSON text.
std::optional<std::string> crs_text(const Json& crs);

// True when both CRS texts parse (without file or network access, as the
// writer parses them) to CRSs GDAL deems the same; any failure is false.
bool crs_equivalent(const std::string& a, const std::string& b) noexcept;

// What the GeoTIFF writer puts beside the samples.
struct GeoTiffOptions {
  // Any CRS text GDAL reads ("EPSG:4326", WKT, PROJ strings); absent
  // writes no CRS. It is parsed without file or network access: a CRS text
  // comes from files the toolkit reads and must not make GDAL open others.
  std::optional<std::string> crs;
  std::optional<format::Affine> transform;
  // Written on every band; 8-byte integer bands keep an integer exactly.
  std::optional<Nodata> nodata;
  // DEFLATE compression (with a predictor suited to the sample type unless
  // `driver_layout`).
  bool deflate = false;
  // Leaves the predictor and the interleaving to the GTiff driver's
  // defaults: COMPRESS is then the only layout option written (the overview
  // sidecar's fixed form). Otherwise DEFLATE gets a predictor and several
  // bands are interleaved by band.
  bool driver_layout = false;
  // LZW compression (when neither DEFLATE nor LERC is asked for).
  bool lzw = false;
  // PREDICTOR written as given (1, 2 or 3, on any sample type), in place of
  // the one DEFLATE would choose.
  std::optional<int> predictor;
  // The BigTIFF layout, whatever the size.
  bool bigtiff = false;
  // LERC_ZSTD compression with this largest absolute error per sample
  // (0 is lossless); takes the place of DEFLATE when both are set.
  std::optional<double> lerc_max_z_error;
  // One per band, or empty.
  std::vector<std::string> band_descriptions;
};

// A GeoTIFF written in row strips: created at an AtomicFile temporary beside
// `path` with everything `options` puts beside the samples, filled by
// `write_rows`, and moved over `path` by `commit`. Destroyed without a
// successful commit, it leaves no file (and an existing one unchanged).
// One thread at a time.
class GeoTiffWriter {
 public:
  // Errors as write_geotiff's.
  GeoTiffWriter(const std::filesystem::path& path, SampleType type, std::int64_t bands, std::int64_t rows,
                std::int64_t cols, const GeoTiffOptions& options = {});
  ~GeoTiffWriter();
  GeoTiffWriter(const GeoTiffWriter&) = delete;
  GeoTiffWriter& operator=(const GeoTiffWriter&) = delete;

  // Writes the (bands, rows, cols) `strip` at row `row_off` of every band.
  // ValueError when it does not fit the file (bands, columns, sample type,
  // rows past the end); OSError when GDAL fails, also when it reports the
  // failure only through its error handler.
  void write_rows(std::int64_t row_off, const RasterData& strip);
  // Closes the file (OSError for a failure GDAL reports while flushing)
  // and renames it over the target. RuntimeError after a commit.
  void commit();

 private:
  std::unique_ptr<AtomicFile> file_;
  void* dataset_ = nullptr;
};

// Writes `data` as a GeoTIFF at `path`, all at once: a failure leaves no file
// (and an existing file unchanged). Throws ValueError for a CRS GDAL cannot
// read or a band description count that differs from the band count, OSError
// when GDAL fails, FileNotFoundError when the directory does not exist.
void write_geotiff(const std::filesystem::path& path, const RasterData& data, const GeoTiffOptions& options = {});
// The same GeoTIFF as bytes, built in an in-memory file of its own (a name
// unique to the call) that is closed before its bytes are taken and released
// on every path.
std::string encode_geotiff(const RasterData& data, const GeoTiffOptions& options = {});

template <class T>
constexpr SampleType sample_type_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return SampleType::kUInt8;
  else if constexpr (std::is_same_v<T, std::int8_t>) return SampleType::kInt8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return SampleType::kUInt16;
  else if constexpr (std::is_same_v<T, std::int16_t>) return SampleType::kInt16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return SampleType::kUInt32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleType::kInt32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return SampleType::kUInt64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return SampleType::kInt64;
  else if constexpr (std::is_same_v<T, float>) return SampleType::kFloat32;
  else {
    static_assert(std::is_same_v<T, double>, "not a raster sample type");
    return SampleType::kFloat64;
  }
}

}  // namespace zorvkit::core
