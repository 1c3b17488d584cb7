/*
 * Moves rasters between GDAL and RasterData, a buffer holding samples of one type with the bands
 * one after another. Reading opens a dataset, from a path or from bytes held under /vsimem/, fills
 * the header at once and then serves band windows from it. Writing passes through create_geotiff,
 * write_strip and close_geotiff in that order, whether the target is a file that is committed at
 * the end or an in-memory one whose bytes are returned. GDAL failures are collected by a
 * GdalErrorScope on the stack and turned into exceptions, while the kTypes table ties sample
 * types, names, GDAL types and byte sizes together for both directions.
 */
#include "zorvkit/core/gdal_raster.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_version.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/integer_text.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

// The one parse of a CRS text that came from a file or a user. The
// limitations forbid reading a file or a URL named by the text; WKT,
// PROJJSON, "AUTH:CODE" and PROJ strings still parse.
OGRErr parse_crs_text(const std::string& text, OGRSpatialReference& srs) {
  return srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS);
}

}  // namespace

// A later failure replaces the message, but the count keeps growing. That lets write_strip and
// close_geotiff detect a failure by comparing the count before and after a GDAL call, even when
// the call returns success or nothing at all.
void gdal_error_scope_record(GdalErrorScope* scope, int error_class, const char* msg) {
  // Warnings and debug output are dropped; only failures become messages.
  if (error_class >= CE_Failure) {
    // A null message becomes an empty text, because building a std::string from a null pointer is
    // undefined.
    scope->last_message_ = msg ? msg : "";
    ++scope->failures_;
  }
}

namespace {

namespace fs = std::filesystem;

// GDAL calls the handler on top of its stack, so with nested scopes a failure lands in the
// innermost one. The user data is the scope pointer that the GdalErrorScope constructor pushed.
void CPL_STDCALL quiet_handler(CPLErr error_class, CPLErrorNum, const char* msg) {
  auto* scope = static_cast<GdalErrorScope*>(CPLGetErrorHandlerUserData());
  if (scope) gdal_error_scope_record(scope, static_cast<int>(error_class), msg);
}

// One line of the table that maps between sample types, their two accepted names and GDAL. The
// size is in bytes per sample, and buffer and plane sizes are computed from it, so it must agree
// with the GDAL type.
struct TypeRow {
  SampleType type;
  const char* name;
  const char* gdal_name;
  GDALDataType gdal;
  std::size_t size;
};

// GDAL has an Int8 data type since 3.7. Before it (Debian 12 ships 3.6),
// signed bytes are Byte bands flagged PIXELTYPE=SIGNEDBYTE, whose bytes are
// the two's-complement samples: int8 is then written and read as Byte
// (`band_sample_type` tells the two apart). 64-bit integers exist since
// GDAL 3.5.
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
constexpr GDALDataType kGdalInt8 = GDT_Int8;
#else
// With this value two rows of kTypes share GDT_Byte, so code that goes from a GDAL type back to a
// sample type needs the PIXELTYPE flag as well.
constexpr GDALDataType kGdalInt8 = GDT_Byte;
#endif

// uint8 comes before int8, so that a plain Byte band maps to uint8.
constexpr TypeRow kTypes[] = {
    {SampleType::kUInt8, "uint8", "Byte", GDT_Byte, 1},
    {SampleType::kInt8, "int8", "Int8", kGdalInt8, 1},
    {SampleType::kUInt16, "uint16", "UInt16", GDT_UInt16, 2},
    {SampleType::kInt16, "int16", "Int16", GDT_Int16, 2},
    {SampleType::kUInt32, "uint32", "UInt32", GDT_UInt32, 4},
    {SampleType::kInt32, "int32", "Int32", GDT_Int32, 4},
    {SampleType::kUInt64, "uint64", "UInt64", GDT_UInt64, 8},
    {SampleType::kInt64, "int64", "Int64", GDT_Int64, 8},
    {SampleType::kFloat32, "float32", "Float32", GDT_Float32, 4},
    {SampleType::kFloat64, "float64", "Float64", GDT_Float64, 8},
};

// A value without a row falls back to index 8, the float32 row, counted from uint8 at 0. Inserting
// or moving rows in kTypes changes what that index means.
const TypeRow& row_of(SampleType type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row;
  }
  return kTypes[8];
}

// The sample type a GDAL band type of `file` is read as; complex types are
// refused, naming the file.
SampleType from_gdal_type(GDALDataType type, std::string_view file) {
  // The first match wins. Where int8 also maps to GDT_Byte, the uint8 row is met first, and the
  // signed case has to be settled in band_sample_type before this is called.
  for (const auto& row : kTypes) {
    if (row.gdal == type) return row.type;
  }
  throw ValueError(std::string(file) + ": unsupported raster sample type '" + GDALGetDataTypeName(type) + "'");
}

// The sample type of `band` of `file`: the one place that decides it for
// headers, band details, reads and writes. A Byte band flagged PIXELTYPE=SIGNEDBYTE
// holds int8 samples (GDAL reports its range as -128..127 and its nodata
// in it), whichever GDAL wrote it; read as uint8, -1 would be 255 and a
// nodata of -128 would match no sample.
SampleType band_sample_type(GDALRasterBandH band, std::string_view file) {
  const GDALDataType type = GDALGetRasterDataType(band);
  if (type == GDT_Byte) {
    const char* pixel_type = GDALGetMetadataItem(band, "PIXELTYPE", "IMAGE_STRUCTURE");
    if (pixel_type && EQUAL(pixel_type, "SIGNEDBYTE")) return SampleType::kInt8;
  }
  return from_gdal_type(type, file);
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a holds. The casts to unsigned char matter because std::tolower is undefined for negative values
// other than EOF, which a plain char above 127 could give.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// 8-byte integer bands keep their nodata as an integer, set through its own
// call: the double form is written as a float text that GDAL reads back cut
// at the decimal point (-9.2e18 as -9).
CPLErr set_band_nodata(GDALRasterBandH band, const Nodata& nodata) {
  // The choice follows the band's type in the file, not the type the nodata was given in. If the
  // nodata yields no sample of the 8-byte integer type, control falls through to the double form
  // at the end.
  const GDALDataType type = GDALGetRasterDataType(band);
  if (type == GDT_Int64) {
    if (const auto sample = nodata_sample<std::int64_t>(nodata)) {
      return GDALSetRasterNoDataValueAsInt64(band, *sample);
    }
  }
  if (type == GDT_UInt64) {
    if (const auto sample = nodata_sample<std::uint64_t>(nodata)) {
      return GDALSetRasterNoDataValueAsUInt64(band, *sample);
    }
  }
  return GDALSetRasterNoDataValue(band, nodata.value());
}

// Counterpart of set_band_nodata: 8-byte integer bands are asked through their own getters, so
// 9223372036854775807 comes back exactly, where a double would hold 9223372036854775808. The
// result is empty when the band declares no nodata.
std::optional<Nodata> band_nodata_of(GDALRasterBandH band) {
  int has = 0;
  const GDALDataType type = GDALGetRasterDataType(band);
  if (type == GDT_Int64) {
    const std::int64_t value = GDALGetRasterNoDataValueAsInt64(band, &has);
    return has ? std::optional<Nodata>(Nodata::of_integer(value)) : std::nullopt;
  }
  if (type == GDT_UInt64) {
    const std::uint64_t value = GDALGetRasterNoDataValueAsUInt64(band, &has);
    return has ? std::optional<Nodata>(Nodata::of_integer(value)) : std::nullopt;
  }
  const double value = GDALGetRasterNoDataValue(band, &has);
  if (!has) return std::nullopt;
  return value;
}

// The spatial reference belongs to the dataset and must not be freed here. The WKT text is
// allocated for the caller and is freed with CPLFree on the failure path too, where a null pointer
// is accepted.
std::optional<std::string> crs_wkt_of(GDALDatasetH ds) {
  OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
  if (!srs) return std::nullopt;
  char* wkt = nullptr;
  if (OSRExportToWkt(srs, &wkt) != OGRERR_NONE || !wkt) {
    CPLFree(wkt);
    return std::nullopt;
  }
  std::string text(wkt);
  CPLFree(wkt);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string path_text(const fs::path& path) { return path.string(); }

// Owns a GDALDatasetH made by a writer.
struct DatasetCloser {
  // Closing a dataset also flushes its pending blocks, so letting this pointer go out of scope may
  // still write. A failure at that point raises nothing, which is why the normal path goes through
  // close_geotiff.
  void operator()(void* ds) const {
    if (ds) GDALClose(static_cast<GDALDatasetH>(ds));
  }
};
using DatasetPtr = std::unique_ptr<void, DatasetCloser>;

// Creates a GeoTIFF of the given size at `gdal_path` (a file or /vsimem/
// path) with everything `options` puts beside the samples; the samples are
// written afterwards, strip by strip.
DatasetPtr create_geotiff(const std::string& gdal_path, SampleType type, std::int64_t bands, std::int64_t rows,
                          std::int64_t cols, const GeoTiffOptions& options, GdalErrorScope& errors) {
  // The options and sizes are checked before GDALCreate is called, so a bad argument throws before
  // GDAL touches the path.
  if (!options.band_descriptions.empty() && static_cast<std::int64_t>(options.band_descriptions.size()) != bands) {
    throw ValueError("band_descriptions holds " + std::to_string(options.band_descriptions.size()) +
                     " names for " + std::to_string(bands) + " bands");
  }
  if (bands < 1 || rows < 1 || cols < 1) {
    throw ValueError("a GeoTIFF needs at least one band, row and column");
  }
  // GDAL takes sizes and band numbers as int. This check is what makes the int casts below, and
  // those in write_strip, lossless.
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  if (bands > kIntMax || rows > kIntMax || cols > kIntMax) {
    throw OverflowError("raster too large for GDAL");
  }
  if (options.predictor && (*options.predictor < 1 || *options.predictor > 3)) {
    throw ValueError("predictor must be 1, 2 or 3");
  }
  std::string crs_wkt;
  if (options.crs) {
    OGRSpatialReference srs;
    const OGRErr err = parse_crs_text(*options.crs, srs);
    // The text is exported only after a successful parse, and an empty export counts as an invalid
    // CRS too. GDAL allocates the buffer, so it is copied and freed before anything can throw on
    // the parse result.
    char* wkt = nullptr;
    if (err == OGRERR_NONE) srs.exportToWkt(&wkt);
    if (wkt) crs_wkt = wkt;
    CPLFree(wkt);
    if (err != OGRERR_NONE || crs_wkt.empty()) throw ValueError("invalid CRS " + quote(*options.crs));
  }
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (!driver) throw MissingLibraryError("GDAL has no GTiff driver");
  const TypeRow& row = row_of(type);
  // A GDAL string list that each CSLSetNameValue call may reallocate, hence the reassignments. It
  // is owned here, so an exit before the CSLDestroy after GDALCreate has to free it itself, as the
  // LERC check does.
  char** create_options = nullptr;
  if (type == SampleType::kInt8 && row.gdal == GDT_Byte) {
    // Needed just where int8 has no GDAL type of its own. Without the flag the band would read
    // back as uint8, and -1 would become 255.
    create_options = CSLSetNameValue(create_options, "PIXELTYPE", "SIGNEDBYTE");
  }
  if (options.lerc_max_z_error) {
    // The comparison is negated so that NaN is refused too, since NaN >= 0.0 is false. Infinity
    // passes that test and is caught by isfinite.
    if (!(*options.lerc_max_z_error >= 0.0) || !std::isfinite(*options.lerc_max_z_error)) {
      CSLDestroy(create_options);
      throw ValueError("lerc_max_z_error must be a finite number >= 0");
    }
    // The compression choices are exclusive and ranked: a LERC error bound beats deflate, and
    // deflate beats lzw, when several are set.
    create_options = CSLSetNameValue(create_options, "COMPRESS", "LERC_ZSTD");
    create_options = CSLSetNameValue(create_options, "MAX_Z_ERROR",
                                     core::float_repr(*options.lerc_max_z_error).c_str());
  } else if (options.deflate) {
    create_options = CSLSetNameValue(create_options, "COMPRESS", "DEFLATE");
    // The default predictor is 3, the floating-point one, for float32 and float64, and 2,
    // horizontal differencing, for integers. It is left out when the caller asks for the driver's
    // own layout or names a predictor, which is set further down.
    if (!options.driver_layout && !options.predictor) {
      const bool is_float = type == SampleType::kFloat32 || type == SampleType::kFloat64;
      create_options = CSLSetNameValue(create_options, "PREDICTOR", is_float ? "3" : "2");
    }
  } else if (options.lzw) {
    create_options = CSLSetNameValue(create_options, "COMPRESS", "LZW");
  }
  if (options.predictor) {
    create_options = CSLSetNameValue(create_options, "PREDICTOR", std::to_string(*options.predictor).c_str());
  }
  if (options.bigtiff) create_options = CSLSetNameValue(create_options, "BIGTIFF", "YES");
  // write_strip hands over one whole band after another, which suits a file that stores each band
  // in blocks of its own. With driver_layout the driver's default interleaving stands.
  if (bands > 1 && !options.driver_layout) create_options = CSLSetNameValue(create_options, "INTERLEAVE", "BAND");
  DatasetPtr ds(GDALCreate(driver, gdal_path.c_str(), static_cast<int>(cols), static_cast<int>(rows),
                           static_cast<int>(bands), row.gdal, create_options));
  CSLDestroy(create_options);
  // The handle is used unchecked from here on, so this relies on raise throwing and not returning.
  if (!ds) errors.raise("cannot create GeoTIFF '" + gdal_path + "'");
  auto* handle = static_cast<GDALDatasetH>(ds.get());
  if (options.transform) {
    auto gt = options.transform->to_gdal();
    if (GDALSetGeoTransform(handle, gt.data()) != CE_None) errors.raise("cannot set the transform");
  }
  if (!crs_wkt.empty() && GDALSetProjection(handle, crs_wkt.c_str()) != CE_None) {
    errors.raise("cannot set the CRS");
  }
  for (std::int64_t b = 0; b < bands; ++b) {
    // GDAL numbers bands from 1, while band_descriptions is indexed from 0.
    GDALRasterBandH band = GDALGetRasterBand(handle, static_cast<int>(b + 1));
    if (options.nodata && set_band_nodata(band, *options.nodata) != CE_None) {
      errors.raise("cannot set the nodata value");
    }
    if (!options.band_descriptions.empty()) {
      GDALSetDescription(band, options.band_descriptions[static_cast<std::size_t>(b)].c_str());
    }
  }
  return ds;
}

// Writes the (bands, rows, cols) `strip` at row `row_off` of every band.
void write_strip(void* ds, std::int64_t row_off, const RasterData& strip, GdalErrorScope& errors) {
  auto* handle = static_cast<GDALDatasetH>(ds);
  // The sizes come from the open dataset and not from the caller, so each strip is checked against
  // the file as it was really created.
  const std::int64_t bands = GDALGetRasterCount(handle);
  const std::int64_t rows = GDALGetRasterYSize(handle), cols = GDALGetRasterXSize(handle);
  const TypeRow& row = row_of(strip.type());
  // The last row is tested by subtraction so that row_off + strip.rows() cannot overflow. In a
  // file of 100 rows a strip of 30 fits at row 70 (70 > 70 is false) and is refused at 71. A strip
  // taller than the file makes the difference negative, which any row_off >= 0 exceeds. The type
  // must equal that of band 1, so GDAL is not left to convert samples silently.
  if (strip.bands() != bands || strip.cols() != cols || row_off < 0 || row_off > rows - strip.rows() ||
      strip.type() != band_sample_type(GDALGetRasterBand(handle, 1), GDALGetDescription(handle))) {
    throw ValueError("a strip of " + std::to_string(strip.bands()) + " x " + std::to_string(strip.rows()) + " x " +
                     std::to_string(strip.cols()) + " " + std::string(row.name) + " at row " +
                     std::to_string(row_off) + " does not fit the GeoTIFF of " + std::to_string(bands) + " x " +
                     std::to_string(rows) + " x " + std::to_string(cols));
  }
  if (strip.rows() == 0) return;
  // Bytes of one band within the strip; band b starts at b * plane. A float32 strip of 10 rows by
  // 20 columns has a plane of 800 bytes, so its third band starts at byte 1600.
  const std::size_t plane = static_cast<std::size_t>(strip.rows() * strip.cols()) * row.size;
  // GDAL may report a failed block flush only through the handler.
  const int failures_before = errors.failure_count();
  for (std::int64_t b = 0; b < bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(handle, static_cast<int>(b + 1));
    // GDALRasterIO takes a non-const buffer for both directions; with GF_Write it reads from the
    // buffer, so the caller's const data stays as it is.
    auto* src = const_cast<std::byte*>(strip.bytes().data() + static_cast<std::size_t>(b) * plane);
    if (GDALRasterIO(band, GF_Write, 0, static_cast<int>(row_off), static_cast<int>(cols),
                     static_cast<int>(strip.rows()), src, static_cast<int>(cols), static_cast<int>(strip.rows()),
                     row.gdal, 0, 0) != CE_None ||
        errors.failure_count() != failures_before) {
      errors.raise("cannot write band " + std::to_string(b + 1));
    }
  }
}

// Closing writes the remaining blocks; GDAL reports a failure there only
// through the error handler.
void close_geotiff(DatasetPtr ds, const std::string& gdal_path, GdalErrorScope& errors) {
  // Takes the dataset by value and releases it before closing, so the deleter cannot close it a
  // second time. The count is taken first because the scope may already hold failures from earlier
  // calls.
  const int failures_before = errors.failure_count();
  GDALClose(static_cast<GDALDatasetH>(ds.release()));
  if (errors.failure_count() != failures_before) errors.raise("cannot finish GeoTIFF '" + gdal_path + "'");
}

// Runs the three writing steps with the whole raster as a single strip at row 0. If a step throws,
// the DatasetPtr still closes the dataset during unwinding.
void write_geotiff_to(const std::string& gdal_path, const RasterData& data, const GeoTiffOptions& options,
                      GdalErrorScope& errors) {
  DatasetPtr ds = create_geotiff(gdal_path, data.type(), data.bands(), data.rows(), data.cols(), options, errors);
  write_strip(ds.get(), 0, data, errors);
  close_geotiff(std::move(ds), gdal_path, errors);
}

}  // namespace

std::string_view sample_type_name(SampleType type) { return row_of(type).name; }
std::size_t sample_type_size(SampleType type) { return row_of(type).size; }

// Accepts either spelling in any letter case, so "UINT8" and "byte" both give uint8. Names are
// matched whole, without trimming.
SampleType parse_sample_type(std::string_view name) {
  for (const auto& row : kTypes) {
    if (iequals(name, row.name) || iequals(name, row.gdal_name)) return row.type;
  }
  throw ValueError("unknown sample type " + quote(name));
}

// Allocates a zero-filled buffer of bands x rows x cols samples. A size of zero is valid and gives
// an empty buffer; negative sizes are refused before the casts to an unsigned type.
RasterData::RasterData(SampleType type, std::int64_t bands, std::int64_t rows, std::int64_t cols)
    : type_(type), bands_(bands), rows_(rows), cols_(cols) {
  if (bands < 0 || rows < 0 || cols < 0) throw ValueError("raster sizes must be >= 0");
  // Kept to the ptrdiff_t range so that differences between pointers into the buffer remain
  // representable.
  const std::size_t limit = std::numeric_limits<std::ptrdiff_t>::max();
  std::size_t total = sample_type_size(type);
  for (std::int64_t n : {bands, rows, cols}) {
    // The test divides before multiplying, so the product itself cannot wrap. With 8-byte samples
    // and 2^40 bands the total is 2^43; for another 2^40 rows the limit allows just under 2^23, so
    // it throws. A zero size skips the division and makes the total 0.
    if (n != 0 && total > limit / static_cast<std::size_t>(n)) throw OverflowError("raster too large for memory");
    total *= static_cast<std::size_t>(n);
  }
  bytes_.assign(total, std::byte{0});
}

// The match must be exact: int8 and uint8 are both one byte wide, yet one is not accepted for the
// other.
void RasterData::check_type(SampleType wanted) const {
  if (wanted != type_) {
    throw TypeError(std::string("raster holds ") + std::string(sample_type_name(type_)) + ", not " +
                    std::string(sample_type_name(wanted)));
  }
}

// Registration comes first, so constructing a scope is enough preparation for the GDAL calls that
// follow. GDAL keeps this object's address until the destructor pops the handler, and its handler
// stack belongs to the thread, so scopes must end on the thread that made them, in reverse order.
GdalErrorScope::GdalErrorScope() {
  ensure_gdal_registered();
  CPLPushErrorHandlerEx(quiet_handler, this);
}

GdalErrorScope::~GdalErrorScope() { CPLPopErrorHandler(); }

// Adds the last recorded GDAL failure after a colon, or returns the bare context when GDAL
// reported nothing.
std::string GdalErrorScope::message(std::string_view context) const {
  std::string text(context);
  if (!last_message_.empty()) text += ": " + last_message_;
  return text;
}

void ensure_gdal_registered() {
  static std::once_flag once;
  // call_once makes a second thread wait until the first has finished, so no caller goes on with
  // half the drivers registered. The option is set before any dataset is opened through a scope.
  std::call_once(once, [] {
    // No sidecar files (.aux.xml) are read or written beside the rasters.
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    GDALAllRegister();
  });
}

GdalRaster::GdalRaster(const fs::path& path) : path_(path) {
  GdalErrorScope errors;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFoundError("No such file or directory: " + quote(path_text(path)));
  // GDAL reports a file it may not read as one of an unknown format; the
  // reason (permission denied, say) is what the user must hear.
  if (fs::is_regular_file(path, ec)) {
    const int fd = ::open(path_text(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // errno is saved before the message is built, because the allocations and calls in between
      // may overwrite it.
      const int err = errno;
      const std::string message = "cannot read " + quote(path_text(path)) + ": " + std::strerror(err);
      if (err == EACCES || err == EPERM) throw PermissionError(message);
      throw OSError(message);
    }
    ::close(fd);
  }
  // No driver list is passed, so any registered raster driver may claim the file; from_bytes
  // restricts this to one.
  dataset_ = GDALOpenEx(path_text(path).c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (!dataset_) errors.raise(quote(path_text(path)) + " not recognized as a supported file format");
  read_header();
}

// Copies the bytes into a uniquely named /vsimem/ file and opens that with the named driver. The
// given name is kept as the path and used in messages. The local raster owns the memory file and
// the dataset, so its destructor cleans both up if a later step throws.
GdalRaster GdalRaster::from_bytes(std::string_view bytes, const std::string& driver, const std::string& name) {
  GdalErrorScope errors;
  if (!GDALGetDriverByName(driver.c_str())) throw MissingLibraryError("GDAL has no " + driver + " driver");
  static std::atomic<std::uint64_t> counter{0};
  GdalRaster raster;
  raster.path_ = name;
  raster.memory_file_ = "/vsimem/zorvkit_read_" + std::to_string(counter.fetch_add(1));
  // The in-memory file takes ownership of its copy and frees it on unlink.
  auto* copy = static_cast<GByte*>(VSIMalloc(std::max<std::size_t>(bytes.size(), 1)));
  if (!copy) throw OverflowError("raster bytes too large for memory");
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(copy));
  VSILFILE* file = VSIFileFromMemBuffer(raster.memory_file_.c_str(), copy, bytes.size(), TRUE);
  if (!file) {
    // Ownership passes to the memory file only on success, so here the copy must be freed by hand.
    // Clearing the name keeps the destructor from unlinking a file that was not made.
    VSIFree(copy);
    raster.memory_file_.clear();
    errors.raise("cannot hold " + quote(name) + " in memory");
  }
  // This closes just the file handle; the in-memory file stays until release unlinks it.
  VSIFCloseL(file);
  const char* const drivers[] = {driver.c_str(), nullptr};
  raster.dataset_ =
      GDALOpenEx(raster.memory_file_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  if (!raster.dataset_) errors.raise(quote(name) + " not recognized as a " + driver + " file");
  raster.read_header();
  return raster;
}

void check_finite_grid(std::string_view label, std::string_view name, std::span<const double, 6> terms,
                       const format::Affine& transform, std::int64_t width, std::int64_t height) {
  // Builds the start of the error text on demand, so a valid grid costs no formatting.
  const auto what = [&] {
    std::string text = std::string(label) + ": the " + std::string(name) + " [";
    for (std::size_t i = 0; i < terms.size(); ++i) text += (i ? ", " : "") + float_repr(terms[i]);
    return text + "] gives no finite grid";
  };
  if (!std::all_of(terms.begin(), terms.end(), [](double v) { return std::isfinite(v); })) {
    throw ValueError(what() + "; every term of a " + std::string(name) + " must be finite");
  }
  const auto w = static_cast<double>(width), h = static_cast<double>(height);
  // Finite terms can still overflow at a far corner: a pixel width of 1e308 and 10 columns put the
  // right edge past the largest double, at infinity. Corner (0, 0) needs no test because it maps
  // to the two offset terms, which were checked above.
  for (const auto& [col, row] : {std::pair{w, 0.0}, std::pair{0.0, h}, std::pair{w, h}}) {
    const auto [x, y] = transform.map_pixel_to_world(col, row);
    if (std::isfinite(x) && std::isfinite(y)) continue;
    throw ValueError(what() + ": pixel corner (" + format_int(static_cast<std::int64_t>(col)) + ", " +
                     format_int(static_cast<std::int64_t>(row)) + ") lies at (" + float_repr(x) + ", " +
                     float_repr(y) + "); the terms must leave every corner of the raster finite");
  }
}

// Fills the header once, right after opening, and later reads rely on it for sizes and band count.
// On failure it releases the dataset itself, because the destructor does not run for an object
// whose constructor throws.
void GdalRaster::read_header() {
  auto* ds = static_cast<GDALDatasetH>(dataset_);
  try {
    header_.width = GDALGetRasterXSize(ds);
    header_.height = GDALGetRasterYSize(ds);
    header_.band_count = GDALGetRasterCount(ds);
    // The header's sample type and nodata describe band 1 alone; other bands may differ, which
    // read_window and common_band_nodata check. A dataset without bands keeps the header's
    // defaults.
    if (header_.band_count > 0) {
      GDALRasterBandH band1 = GDALGetRasterBand(ds, 1);
      header_.sample_type = band_sample_type(band1, path_text(path_));
      header_.nodata = nodata_value(band_nodata_of(band1));
    }
    header_.crs_wkt = crs_wkt_of(ds);
    // Starts as the identity grid, where column 3, row 5 lies at (3, 5). A file without a
    // geotransform keeps that grid and is told apart by has_transform.
    std::array<double, 6> gt{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    header_.has_transform = GDALGetGeoTransform(ds, gt.data()) == CE_None;
    header_.transform = format::Affine::from_gdal(Json(gt));
    check_finite_grid(path_text(path_), "geotransform", gt, header_.transform, header_.width, header_.height);
    // The bounds come from two opposite pixel corners and are not sorted. With origin (100, 200),
    // pixels of 10 by -10 and a raster 5 wide and 4 high, the far corner is (150, 160), giving
    // left 100, bottom 160, right 150 and top 200.
    const auto [right, bottom] = header_.transform.map_pixel_to_world(static_cast<double>(header_.width),
                                                                      static_cast<double>(header_.height));
    header_.bounds = RasterBounds{header_.transform.c(), bottom, right, header_.transform.f()};
  } catch (...) {
    release();
    throw;
  }
}

void GdalRaster::release() noexcept {
  // The dataset is closed before the memory file is unlinked, since it reads from that file. Both
  // members are emptied as they are used, so a second call does nothing; from_bytes depends on
  // that when read_header throws and the destructor runs afterwards.
  if (dataset_) GDALClose(static_cast<GDALDatasetH>(std::exchange(dataset_, nullptr)));
  if (!memory_file_.empty()) VSIUnlink(std::exchange(memory_file_, std::string()).c_str());
}

namespace {

// Nodata values a sidecar "<file>.aux.xml" declares, by band number. GDAL
// reads no sidecar here (PAM is off), but other readers apply them, and
// one band's value may differ from another's (a GeoTIFF tag holds one).
// An 8-byte integer band's text is read as a decimal integer, exactly (a
// double would round INT64_MAX to 2^63); any other text, as a number.
std::map<int, Nodata> sidecar_nodata(const GdalRaster& raster) {
  // A sidecar past this size is no band description.
  constexpr vsi_l_offset kMaxSidecarBytes = vsi_l_offset{1} << 24;
  std::map<int, Nodata> out;
  const std::string aux = path_text(raster.path()) + ".aux.xml";
  VSIStatBufL stat;
  // A missing sidecar, or one above 2^24 bytes (16 MiB), gives an empty map, and the bands' own
  // nodata then applies.
  if (VSIStatL(aux.c_str(), &stat) != 0 || static_cast<vsi_l_offset>(stat.st_size) > kMaxSidecarBytes) return out;
  auto* ds = static_cast<GDALDatasetH>(raster.handle());
  CPLXMLNode* root = CPLParseXMLFile(aux.c_str());
  // The leading "=" makes GDAL match the root element itself instead of searching among its
  // children.
  const CPLXMLNode* pam = root ? CPLGetXMLNode(root, "=PAMDataset") : nullptr;
  for (const CPLXMLNode* n = pam ? pam->psChild : nullptr; n; n = n->psNext) {
    if (n->eType != CXT_Element || !EQUAL(n->pszValue, "PAMRasterBand")) continue;
    const char* band = CPLGetXMLValue(n, "band", nullptr);
    const char* value = CPLGetXMLValue(n, "NoDataValue", nullptr);
    if (!band || !value) continue;
    // Text that is no number gives 0, which is outside 1..band_count. Such an entry is treated as
    // having an unknown type, and common_band_nodata does not look it up.
    const int number = std::atoi(band);
    const GDALDataType type = number >= 1 && number <= raster.header().band_count
                                  ? GDALGetRasterDataType(GDALGetRasterBand(ds, number))
                                  : GDT_Unknown;
    if (type == GDT_Int64) {
      // The continue matters: without it the double parse below would replace the exact value with
      // a rounded one. Text that the integer parser does not accept falls through to that double
      // parse.
      if (const auto exact = read_decimal_integer(value).value) {
        out.insert_or_assign(number, Nodata::of_integer(*exact));
        continue;
      }
    } else if (type == GDT_UInt64) {
      if (const auto exact = read_decimal_unsigned(value)) {
        out.insert_or_assign(number, Nodata::of_integer(*exact));
        continue;
      }
    }
    // The whole text must be a number: "12abc" stops before its end and is dropped, and so is a
    // text with no digits. If a band is listed twice, the last usable value wins.
    char* end = nullptr;
    const double v = CPLStrtod(value, &end);
    if (end != value && *end == '\0') out.insert_or_assign(number, Nodata(v));
  }
  // The band and value pointers point into this tree, so it is freed only after the loop.
  if (root) CPLDestroyXMLNode(root);
  return out;
}

}  // namespace

// Compares each band with band 1 and returns the shared nodata, or nothing if the file has no
// bands. If the file's tag says 0 for two bands and a sidecar gives -1 for band 2, the comparison
// is 0 against -1 and it throws.
std::optional<Nodata> common_band_nodata(const GdalRaster& raster) {
  if (raster.header().band_count < 1) return std::nullopt;
  GdalErrorScope errors;
  const std::map<int, Nodata> sidecar = sidecar_nodata(raster);
  auto* ds = static_cast<GDALDatasetH>(raster.handle());
  // A sidecar value takes precedence over the one stored in the file, band by band.
  const auto declared = [&](int band) -> std::optional<Nodata> {
    if (const auto it = sidecar.find(band); it != sidecar.end()) return it->second;
    return band_nodata_of(GDALGetRasterBand(ds, band));
  };
  const std::optional<Nodata> first = declared(1);
  for (int band = 2; band <= raster.header().band_count; ++band) {
    const std::optional<Nodata> other = declared(band);
    if (!same_nodata(other, first)) {
      throw ValueError(raster.path().string() + ": band 1 declares nodata " + nodata_text(first) + " and band " +
                       std::to_string(band) + " declares nodata " + nodata_text(other) +
                       "; every band of a file must declare the same nodata");
    }
  }
  return first;
}

std::optional<std::string> raster_crs_text(const GdalRaster& raster) {
  GdalErrorScope errors;
  OGRSpatialReferenceH srs = GDALGetSpatialRef(static_cast<GDALDatasetH>(raster.handle()));
  if (!srs) return std::nullopt;
  // A null key asks for the authority of the CRS as a whole, not of a part such as its datum. With
  // both name and code present the result is short, like "EPSG:4326"; otherwise the WKT from the
  // header is returned.
  const char* authority = OSRGetAuthorityName(srs, nullptr);
  const char* code = OSRGetAuthorityCode(srs, nullptr);
  if (authority && code && *authority && *code) return std::string(authority) + ":" + code;
  return raster.header().crs_wkt;
}

// A moved-from raster holds neither a dataset nor a memory file, so nothing happens for it, not
// even the set-up of an error scope.
GdalRaster::~GdalRaster() {
  if (dataset_ || !memory_file_.empty()) {
    GdalErrorScope errors;
    release();
  }
}

// The handle and the memory file name are exchanged for empty values, because exactly one object
// may release them; a plain move leaves the source string unspecified. The header is copied, so
// the source keeps its header but has no dataset to read from.
GdalRaster::GdalRaster(GdalRaster&& other) noexcept
    : path_(std::move(other.path_)),
      dataset_(std::exchange(other.dataset_, nullptr)),
      header_(other.header_),
      memory_file_(std::exchange(other.memory_file_, std::string())) {}

GdalRaster& GdalRaster::operator=(GdalRaster&& other) noexcept {
  if (this != &other) {
    // The present dataset and memory file are released before the new ones are taken over, or they
    // would leak. The self-assignment test keeps this from destroying the very handle being
    // assigned.
    release();
    path_ = std::move(other.path_);
    dataset_ = std::exchange(other.dataset_, nullptr);
    header_ = other.header_;
    memory_file_ = std::exchange(other.memory_file_, std::string());
  }
  return *this;
}

BandInfo GdalRaster::band_info(int band) const {
  if (band < 1 || band > header_.band_count) {
    throw IndexError("band index " + std::to_string(band) + " out of range (1.." +
                     std::to_string(header_.band_count) + ")");
  }
  GdalErrorScope errors;
  GDALRasterBandH h = GDALGetRasterBand(static_cast<GDALDatasetH>(dataset_), band);
  BandInfo info;
  info.sample_type = band_sample_type(h, path_text(path_));
  info.nodata = nodata_value(band_nodata_of(h));
  info.description = GDALGetDescription(h);
  // Each getter sets this flag anew, so it is tested straight after its own call. Scale and offset
  // stay unset when the band declares none, which keeps that apart from a declared 1 or 0.
  int has = 0;
  const double scale = GDALGetRasterScale(h, &has);
  if (has) info.scale = scale;
  const double offset = GDALGetRasterOffset(h, &has);
  if (has) info.offset = offset;
  return info;
}

RasterData GdalRaster::read_bands(std::span<const int> bands) const {
  return read_window(bands, RasterWindow{0, 0, header_.width, header_.height});
}

// Lists bands 1 to band_count and reads them at full extent. Since read_window needs one common
// sample type, a file with mixed types throws here.
RasterData GdalRaster::read_all() const {
  std::vector<int> bands(static_cast<std::size_t>(header_.band_count));
  for (int b = 0; b < header_.band_count; ++b) bands[static_cast<std::size_t>(b)] = b + 1;
  return read_bands(bands);
}

// Scales the whole band to the requested size, up or down. Nearest neighbour picks existing
// samples and does not blend them, so nodata and class codes survive unchanged.
RasterData GdalRaster::read_band_resampled(int band, std::int64_t rows, std::int64_t cols) const {
  if (band < 1 || band > header_.band_count) {
    throw IndexError("band index " + std::to_string(band) + " out of range (1.." +
                     std::to_string(header_.band_count) + ")");
  }
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  if (rows <= 0 || cols <= 0 || rows > kIntMax || cols > kIntMax) {
    throw ValueError("resampled size must be positive and fit GDAL's int, got " + std::to_string(rows) +
                     " x " + std::to_string(cols));
  }
  GdalErrorScope errors;
  GDALRasterBandH h = GDALGetRasterBand(static_cast<GDALDatasetH>(dataset_), band);
  const SampleType type = band_sample_type(h, path_text(path_));
  RasterData out(type, 1, rows, cols);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = GRIORA_NearestNeighbour;
  // The buffer uses the band's own GDAL type, so a flagged Byte band fills an int8 buffer with its
  // bytes as they are. GDAL takes the width before the height, the reverse of this method's
  // arguments.
  if (GDALRasterIOEx(h, GF_Read, 0, 0, static_cast<int>(header_.width), static_cast<int>(header_.height),
                     out.bytes().data(), static_cast<int>(cols), static_cast<int>(rows), GDALGetRasterDataType(h),
                     0, 0, &extra) != CE_None) {
    errors.raise("Read failed for band " + std::to_string(band) + " of " + quote(path_text(path_)));
  }
  return out;
}

// Planes follow the order of the band list: {3, 1} puts band 3 in the first plane and band 1 in
// the second, and a repeated band is read twice. Bands are numbered from 1.
RasterData GdalRaster::read_window(std::span<const int> bands, const RasterWindow& w) const {
  for (int b : bands) {
    if (b < 1 || b > header_.band_count) {
      throw IndexError("band index " + std::to_string(b) + " out of range (1.." +
                       std::to_string(header_.band_count) + ")");
    }
  }
  // Written with subtractions so that offset plus size cannot overflow. In a raster 100 wide, 30
  // columns fit at offset 70 and are refused at 71. An empty window may sit exactly on the far
  // edge.
  if (w.col_off < 0 || w.row_off < 0 || w.cols < 0 || w.rows < 0 || w.col_off > header_.width - w.cols ||
      w.row_off > header_.height - w.rows) {
    throw ValueError("window (col_off=" + std::to_string(w.col_off) + ", row_off=" + std::to_string(w.row_off) +
                     ", cols=" + std::to_string(w.cols) + ", rows=" + std::to_string(w.rows) +
                     ") leaves the raster of " + std::to_string(header_.width) + " x " +
                     std::to_string(header_.height) + " pixels");
  }
  GdalErrorScope errors;
  auto* ds = static_cast<GDALDatasetH>(dataset_);
  // RasterData holds one sample type, so the first listed band sets it and the loop below demands
  // the same of the others. An empty list takes the header's type, so that the empty result still
  // has one.
  const SampleType type = bands.empty() ? header_.sample_type
                                        : band_sample_type(GDALGetRasterBand(ds, bands[0]), path_text(path_));
  for (int b : bands) {
    if (band_sample_type(GDALGetRasterBand(ds, b), path_text(path_)) != type) {
      throw ValueError("bands of " + quote(path_text(path_)) + " differ in sample type");
    }
  }
  RasterData out(type, static_cast<std::int64_t>(bands.size()), w.rows, w.cols);
  // Covers an empty band list as well as a window without rows or columns, so GDAL is not asked
  // for a zero-sized read.
  if (out.element_count() == 0) return out;
  // This product cannot overflow, because the RasterData constructor has already checked the
  // larger size that includes the bands.
  const std::size_t plane = static_cast<std::size_t>(w.rows * w.cols) * sample_type_size(type);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    GDALRasterBandH band = GDALGetRasterBand(ds, bands[i]);
    // Read in the band's own data type, so that GDAL converts nothing: a
    // flagged Byte band's bytes are its int8 samples as they stand, where a
    // request for Int8 would clamp 128..255 to 127.
    if (GDALRasterIO(band, GF_Read, static_cast<int>(w.col_off), static_cast<int>(w.row_off),
                     static_cast<int>(w.cols), static_cast<int>(w.rows), out.bytes().data() + i * plane,
                     static_cast<int>(w.cols), static_cast<int>(w.rows), GDALGetRasterDataType(band), 0,
                     0) != CE_None) {
      errors.raise("Read failed for band " + std::to_string(bands[i]) + " of " + quote(path_text(path_)));
    }
  }
  return out;
}

GeoTiffWriter::GeoTiffWriter(const fs::path& path, SampleType type, std::int64_t bands, std::int64_t rows,
                             std::int64_t cols, const GeoTiffOptions& options)
    : file_(std::make_unique<AtomicFile>(path)) {
  GdalErrorScope errors;
  // The dataset is created at the atomic file's temporary path. Ownership moves to the raw member
  // only after create_geotiff has succeeded; if it throws, the DatasetPtr inside it closes what
  // was opened.
  dataset_ = create_geotiff(path_text(file_->temp_path()), type, bands, rows, cols, options, errors).release();
}

// Reached with an open dataset when commit was not called or a write threw. The dataset is closed
// in the body, before the file_ member is destroyed, and file_ is not committed.
GeoTiffWriter::~GeoTiffWriter() {
  if (dataset_) {
    GdalErrorScope errors;
    GDALClose(static_cast<GDALDatasetH>(std::exchange(dataset_, nullptr)));
  }
}

// May be called repeatedly, with each strip naming its own first row. Calling it after commit
// throws, because commit gives up the dataset.
void GeoTiffWriter::write_rows(std::int64_t row_off, const RasterData& strip) {
  if (!dataset_) throw RuntimeError("the GeoTIFF writer is closed");
  GdalErrorScope errors;
  write_strip(dataset_, row_off, strip, errors);
}

void GeoTiffWriter::commit() {
  if (!dataset_) throw RuntimeError("the GeoTIFF writer is closed");
  {
    GdalErrorScope errors;
    // The member is emptied before the close, so neither the destructor nor a second commit can
    // close the dataset again, even if the close reports a failure.
    close_geotiff(DatasetPtr(std::exchange(dataset_, nullptr)), path_text(file_->temp_path()), errors);
  }
  // Must come after the close, which writes the last blocks. If the close throws, this line is not
  // reached and an incomplete file is not committed.
  file_->commit();
}

// If any step throws, the writer is destroyed without its commit having succeeded.
void write_geotiff(const fs::path& path, const RasterData& data, const GeoTiffOptions& options) {
  GeoTiffWriter writer(path, data.type(), data.bands(), data.rows(), data.cols(), options);
  writer.write_rows(0, data);
  writer.commit();
}

std::optional<std::string> crs_text(const Json& crs) {
  if (crs.is_null()) return std::nullopt;
  // A string is taken by value and not dumped, since dump would wrap it in JSON quotes that a CRS
  // parser would not expect.
  if (crs.is_string()) return crs.get<std::string>();
  // A structured CRS (PROJJSON) goes to GDAL as its JSON text.
  return crs.dump();
}

std::map<std::string, std::string> GdalRaster::metadata(const std::string& domain) const {
  GdalErrorScope errors;
  std::map<std::string, std::string> out;
  // The list belongs to the dataset and is not freed here. An empty domain name is passed as null,
  // which selects GDAL's default domain.
  char** items = GDALGetMetadata(static_cast<GDALDatasetH>(dataset_), domain.empty() ? nullptr : domain.c_str());
  for (char** item = items; item && *item; ++item) {
    char* key = nullptr;
    // Splits a NAME=VALUE entry. The key is a fresh allocation that must be freed in each round,
    // while the value points into the entry. An entry that yields no key is skipped.
    const char* value = CPLParseNameValue(*item, &key);
    if (key) out[key] = value ? value : "";
    CPLFree(key);
  }
  return out;
}

std::string encode_geotiff(const RasterData& data, const GeoTiffOptions& options) {
  GdalErrorScope errors;
  // The counter gives concurrent calls separate names, and the prefix differs from the one in
  // from_bytes, which has a counter of its own.
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = "/vsimem/zorvkit_encode_" + std::to_string(counter.fetch_add(1)) + ".tif";
  // Removes the in-memory file on each way out, including a throw while writing. It refers to
  // name, which is declared earlier and so outlives it.
  struct Unlink {
    const std::string& name;
    ~Unlink() { VSIUnlink(name.c_str()); }
  } unlink{name};
  write_geotiff_to(name, data, options, errors);
  vsi_l_offset length = 0;
  // FALSE leaves the buffer with the in-memory file. The return statement copies the bytes before
  // the guard unlinks that file; the pointer would dangle afterwards.
  GByte* buffer = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
  if (!buffer) errors.raise("cannot read back the encoded GeoTIFF");
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Compares what the texts mean, so different spellings of one CRS can match. A text that does not
// parse gives false, even against itself, and exceptions give false too because the function is
// noexcept.
bool crs_equivalent(const std::string& a, const std::string& b) noexcept {
  try {
    GdalErrorScope errors;
    OGRSpatialReference left;
    OGRSpatialReference right;
    if (parse_crs_text(a, left) != OGRERR_NONE || parse_crs_text(b, right) != OGRERR_NONE) {
      return false;
    }
    return left.IsSame(&right) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace zorvkit::core
