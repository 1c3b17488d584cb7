#include "zorvkit/encoder/zarr_veva.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>

#include <cpl_compressor.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/loaders.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"
#include "zorvkit/reader/value_scale.hpp"
#include "zorvkit/utils/time_axis.hpp"

namespace zorvkit::encoder {

const char* const kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

namespace {

// Owners of GDAL's multidimensional handles.
struct ArrayRelease {
  void operator()(GDALMDArrayHS* h) const { GDALMDArrayRelease(h); }
};
struct GroupRelease {
  void operator()(GDALGroupHS* h) const { GDALGroupRelease(h); }
};
struct AttributeRelease {
  void operator()(GDALAttributeHS* h) const { GDALAttributeRelease(h); }
};
struct TypeRelease {
  void operator()(GDALExtendedDataTypeHS* h) const { GDALExtendedDataTypeRelease(h); }
};
using ArrayPtr = std::unique_ptr<GDALMDArrayHS, ArrayRelease>;
using GroupPtr = std::unique_ptr<GDALGroupHS, GroupRelease>;
using AttributePtr = std::unique_ptr<GDALAttributeHS, AttributeRelease>;
using TypePtr = std::unique_ptr<GDALExtendedDataTypeHS, TypeRelease>;

// The dimensions of an array: name and size, in order.
struct Dim {
  std::string name;
  std::uint64_t size;
  std::string indexing_variable;  // empty when none
};

std::vector<Dim> dims_of(GDALMDArrayH array) {
  size_t count = 0;
  GDALDimensionH* dims = GDALMDArrayGetDimensions(array, &count);
  std::vector<Dim> out;
  for (size_t i = 0; i < count; ++i) {
    Dim d{GDALDimensionGetName(dims[i]), GDALDimensionGetSize(dims[i]), {}};
    if (GDALMDArrayH index = GDALDimensionGetIndexingVariable(dims[i])) {
      d.indexing_variable = GDALMDArrayGetName(index);
      GDALMDArrayRelease(index);
    }
    out.push_back(std::move(d));
  }
  GDALReleaseDimensions(dims, count);
  return out;
}

std::vector<std::string> array_names(GDALGroupH group) {
  std::vector<std::string> names;
  char** list = GDALGroupGetMDArrayNames(group, nullptr);
  for (char** p = list; p && *p; ++p) names.emplace_back(*p);
  CSLDestroy(list);
  return names;
}

ArrayPtr open_array(GDALGroupH group, const std::string& name) {
  return ArrayPtr(GDALGroupOpenMDArray(group, name.c_str(), nullptr));
}

// An attribute as text (numbers in their decimal form), or absent.
std::optional<std::string> attribute_text(GDALMDArrayH array, const char* name) {
  AttributePtr attr(GDALMDArrayGetAttribute(array, name));
  if (!attr) return std::nullopt;
  TypePtr type(GDALAttributeGetDataType(attr.get()));
  if (GDALExtendedDataTypeGetClass(type.get()) == GEDTC_NUMERIC) {
    const double v = GDALAttributeReadAsDouble(attr.get());
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return core::float_repr(v);
  }
  const char* text = GDALAttributeReadAsString(attr.get());
  if (!text) return std::nullopt;
  return std::string(text);
}

// float() of a number or of text spelling one (surrounding blanks allowed).
double text_to_float(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first != std::string::npos) {
    const std::string trimmed = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    char* end = nullptr;
    const double v = std::strtod(trimmed.c_str(), &end);
    if (end == trimmed.c_str() + trimmed.size()) return v;
  }
  throw core::ValueError("could not convert string to float: " + core::quote(text));
}

// A numeric attribute, or absent.
std::optional<double> attribute_double(GDALMDArrayH array, const char* name) {
  AttributePtr attr(GDALMDArrayGetAttribute(array, name));
  if (!attr) return std::nullopt;
  TypePtr type(GDALAttributeGetDataType(attr.get()));
  if (GDALExtendedDataTypeGetClass(type.get()) == GEDTC_NUMERIC) return GDALAttributeReadAsDouble(attr.get());
  const char* text = GDALAttributeReadAsString(attr.get());
  if (!text) return std::nullopt;
  return text_to_float(text);
}

// A byte count in GB with one decimal, for memory messages.
std::string gigabytes(double bytes) { return core::format_fixed(bytes / 1e9, 1) + " GB"; }

// Refuses an allocation that the machine cannot hold, before it is tried.
void check_memory(const std::string& store, const std::string& what, double bytes) {
  // Past this no machine holds the buffer, whatever it reports.
  constexpr double kNoMachine = 0x1p60;
  const std::optional<std::int64_t> available = core::available_memory_bytes();
  if (bytes > kNoMachine || (available && bytes > static_cast<double>(*available))) {
    throw core::ValueError("Zarr store " + core::quote(store) + ": " + what + " needs ~" + gigabytes(bytes) +
                           " of memory, more than the " +
                           (available ? gigabytes(static_cast<double>(*available)) : std::string("machine's")) +
                           " available");
  }
}

std::vector<double> read_doubles(GDALMDArrayH array, std::uint64_t count, core::GdalErrorScope& errors,
                                 const std::string& store, const std::string& what) {
  check_memory(store, "the " + what + " coordinate of " + std::to_string(count) + " values",
               static_cast<double>(count) * sizeof(double));
  std::vector<double> values(static_cast<std::size_t>(count));
  if (count == 0) return values;
  TypePtr f64(GDALExtendedDataTypeCreate(GDT_Float64));
  const GUInt64 start[1] = {0};
  const size_t n[1] = {static_cast<size_t>(count)};
  if (!GDALMDArrayRead(array, start, n, nullptr, nullptr, f64.get(), values.data(), values.data(),
                       values.size() * sizeof(double))) {
    errors.raise("cannot read the " + what + " coordinate");
  }
  return values;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + core::quote(names[i]);
  return text + "]";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads an unsigned decimal field of 1..max_digits digits at `pos`.
std::optional<int> read_number(const std::string& s, std::size_t& pos, std::size_t max_digits) {
  std::size_t start = pos;
  while (pos < s.size() && pos - start < max_digits && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos == start) return std::nullopt;
  return std::stoi(s.substr(start, pos - start));
}

struct TimeUnits {
  double seconds_per_unit;
  core::DateTime base;
};

// "<days|hours|minutes|seconds> since Y-M-D[( |T)H:M[:S[.f]]][Z| UTC]".
TimeUnits parse_time_units(const std::string& units) {
  const auto fail = [&]() -> TimeUnits { throw core::ValueError("unable to decode time units " + core::quote(units)); };
  std::istringstream in(units);
  std::string unit, since;
  in >> unit >> since;
  if (lower(since) != "since") return fail();
  static const std::map<std::string, double> kSeconds = {
      {"days", 86400.0}, {"day", 86400.0}, {"d", 86400.0}, {"hours", 3600.0}, {"hour", 3600.0}, {"h", 3600.0},
      {"minutes", 60.0}, {"minute", 60.0}, {"seconds", 1.0}, {"second", 1.0}, {"s", 1.0}};
  const auto it = kSeconds.find(lower(unit));
  if (it == kSeconds.end()) return fail();
  std::string rest;
  std::getline(in, rest);
  const auto first = rest.find_first_not_of(' ');
  if (first == std::string::npos) return fail();
  rest = rest.substr(first, rest.find_last_not_of(' ') - first + 1);
  for (std::string_view zone : {" UTC", "Z", " utc", "+00:00"}) {
    if (rest.ends_with(zone)) rest = rest.substr(0, rest.size() - zone.size());
  }
  std::size_t pos = 0;
  const auto y = read_number(rest, pos, 4);
  if (!y || pos >= rest.size() || rest[pos++] != '-') return fail();
  const auto mo = read_number(rest, pos, 2);
  if (!mo || pos >= rest.size() || rest[pos++] != '-') return fail();
  const auto d = read_number(rest, pos, 2);
  if (!d) return fail();
  int hh = 0, mm = 0, ss = 0, us = 0;
  if (pos < rest.size()) {
    if (rest[pos] != ' ' && rest[pos] != 'T') return fail();
    ++pos;
    const auto h = read_number(rest, pos, 2);
    if (!h || pos >= rest.size() || rest[pos++] != ':') return fail();
    const auto m = read_number(rest, pos, 2);
    if (!m) return fail();
    hh = *h;
    mm = *m;
    if (pos < rest.size()) {
      if (rest[pos++] != ':') return fail();
      const auto s = read_number(rest, pos, 2);
      if (!s) return fail();
      ss = *s;
      if (pos < rest.size()) {
        if (rest[pos++] != '.') return fail();
        std::string frac;
        while (pos < rest.size() && std::isdigit(static_cast<unsigned char>(rest[pos]))) frac += rest[pos++];
        if (frac.empty()) return fail();
        frac.append(6, '0');
        us = std::stoi(frac.substr(0, 6));
      }
    }
  }
  if (pos != rest.size()) return fail();
  return TimeUnits{it->second, core::DateTime(*y, *mo, *d, hh, mm, ss, us)};
}

core::DateTime truncate_seconds(const core::DateTime& t) {
  return t.with_time(t.hour(), t.minute(), t.second(), 0);
}

std::string date_or_none(const std::optional<core::DateTime>& d) { return d ? d->str() : core::kNoneLiteral; }

// --- Metadata checks ---------------------------------------------------------
// GDAL skips an array whose description it cannot use and reads a chunk
// longer than declared without a word, so the descriptions this source
// relies on are checked here first, each failure naming the store and key.

[[noreturn]] void store_error(const std::string& store, const std::string& key, const std::string& what) {
  throw core::ValueError("Zarr store " + core::quote(store) + ": " + core::quote(key) + " " + what);
}

// Metadata files are small; anything past this is no metadata file.
constexpr GIntBig kMaxMetadataBytes = GIntBig{1} << 28;

std::optional<std::string> read_store_file(const std::string& store, const std::string& key) {
  const std::string path = store + "/" + key;
  VSIStatBufL stat;
  if (VSIStatL(path.c_str(), &stat) != 0) return std::nullopt;
  GByte* bytes = nullptr;
  vsi_l_offset size = 0;
  if (!VSIIngestFile(nullptr, path.c_str(), &bytes, &size, kMaxMetadataBytes)) {
    store_error(store, key, "cannot be read");
  }
  const std::unique_ptr<GByte, decltype(&VSIFree)> owned(bytes, &VSIFree);
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(size));
}

// What is wrong with the text of a metadata file, or the empty text (the
// object read then in `value`).
std::string metadata_problem(const std::string& text, core::Json& value) {
  try {
    value = core::json_loads(text);
  } catch (const core::ValueError& e) {
    return std::string("is not valid JSON (") + e.what() + ")";
  }
  return value.is_object() ? std::string() : std::string("is not a JSON object");
}

core::Json parse_metadata(const std::string& store, const std::string& key, const std::string& text) {
  core::Json value;
  if (const std::string problem = metadata_problem(text, value); !problem.empty()) store_error(store, key, problem);
  return value;
}

// A Zarr v2 dtype: byte order, kind and size ("<f4": '<', 'f', 4).
struct SampleKind {
  char kind = 0;
  int size = 0;
};

std::optional<SampleKind> parse_dtype(const core::Json& dtype) {
  if (!dtype.is_string()) return std::nullopt;
  const std::string& text = dtype.get_ref<const std::string&>();
  if (text.size() < 3 || (text[0] != '<' && text[0] != '>' && text[0] != '|')) return std::nullopt;
  const std::string digits = text.substr(2);
  if (digits.empty() || digits.size() > 4 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const SampleKind k{text[1], std::stoi(digits)};
  const auto one_of = [&](std::initializer_list<int> sizes) {
    return std::find(sizes.begin(), sizes.end(), k.size) != sizes.end();
  };
  const bool known = (k.kind == 'b' && k.size == 1) || ((k.kind == 'i' || k.kind == 'u') && one_of({1, 2, 4, 8})) ||
                     (k.kind == 'f' && one_of({2, 4, 8})) || (k.kind == 'c' && one_of({8, 16})) ||
                     ((k.kind == 'S' || k.kind == 'U') && k.size > 0);
  if (!known) return std::nullopt;
  return k;
}

std::string decompressor_list() {
  std::string text;
  char** ids = CPLGetDecompressors();
  for (char** p = ids; p && *p; ++p) text += (text.empty() ? "" : ", ") + std::string(*p);
  CSLDestroy(ids);
  return text;
}

// A fill value of the JSON form (a number, "NaN", "Infinity", "-Infinity",
// or true/false for booleans) as a double; nullopt when it is no number.
std::optional<double> json_number(const core::Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (t == "Infinity") return std::numeric_limits<double>::infinity();
    if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// What is wrong with an array's fill_value for its dtype, or the empty text.
std::string fill_problem(const core::Json& a) {
  if (!a.contains("fill_value") || a["fill_value"].is_null()) return {};
  const core::Json& fill = a["fill_value"];
  const std::optional<SampleKind> kind = parse_dtype(a["dtype"]);
  if (!kind || kind->kind == 'c' || kind->kind == 'S' || kind->kind == 'U') return {};
  const std::optional<double> number = json_number(fill);
  const bool fits = number && (kind->kind == 'f' || (std::isfinite(*number) && *number == std::floor(*number)));
  if (fits && (kind->kind != 'b' || *number == 0.0 || *number == 1.0)) return {};
  return "gives the fill_value " + fill.dump() + ", which is not a " +
         (kind->kind == 'b' ? "boolean" : kind->kind == 'f' ? "number" : "whole number");
}

// What is wrong with an array description, or the empty text.
std::string array_problem(const core::Json& a) {
  const auto count_list = [](const core::Json& v, bool positive) {
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [&](const core::Json& e) {
      return e.is_number_integer() && e.get<std::int64_t>() >= (positive ? 1 : 0);
    });
  };
  if (!a.contains("zarr_format") || a["zarr_format"] != 2) return "does not declare zarr_format 2";
  if (!a.contains("shape") || !count_list(a["shape"], false)) return "has no shape of non-negative sizes";
  if (!a.contains("chunks") || !count_list(a["chunks"], true) || a["chunks"].size() != a["shape"].size()) {
    return "has no chunks of positive sizes, one per axis of the shape";
  }
  const core::Json dtype = a.contains("dtype") ? a["dtype"] : core::Json();
  if (!parse_dtype(dtype)) {
    return "declares the dtype " + (dtype.is_string() ? core::quote(dtype.get<std::string>()) : dtype.dump()) +
           ", which is no sample type a Zarr array can hold here (booleans |b1, integers of 1, 2, 4 or 8 bytes, "
           "floats of 2, 4 or 8 bytes, complex numbers, texts)";
  }
  const auto codec_problem = [](const core::Json& codec, const char* role) -> std::string {
    if (!codec.is_object() || !codec.contains("id") || !codec["id"].is_string()) {
      return std::string("has a ") + role + " without a text \"id\"";
    }
    const std::string id = codec["id"].get<std::string>();
    if (CPLGetDecompressor(id.c_str()) == nullptr) {
      return std::string("names the ") + role + " " + core::quote(id) +
             ", which this build cannot decode (it knows " + decompressor_list() + ")";
    }
    return {};
  };
  if (a.contains("compressor") && !a["compressor"].is_null()) {
    if (std::string p = codec_problem(a["compressor"], "compressor"); !p.empty()) return p;
  }
  if (a.contains("filters") && !a["filters"].is_null()) {
    if (!a["filters"].is_array()) return "has filters that are not a list";
    for (const core::Json& f : a["filters"]) {
      if (std::string p = codec_problem(f, "filter"); !p.empty()) return p;
    }
  }
  if (a.contains("order") && a["order"] != "C" && a["order"] != "F") {
    return "declares an order other than \"C\" or \"F\"";
  }
  if (const std::string p = fill_problem(a); !p.empty()) return p;
  return {};
}

// `v` as the stored type holds it, or nullopt when no stored sample can
// equal it (NaN, a fraction or an out-of-range value for integers).
std::optional<double> as_stored(double v, SampleKind k) {
  if (std::isnan(v)) return std::nullopt;
  if (k.kind == 'f') {
    if (k.size == 8 || std::isinf(v)) return v;
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
    const auto f = static_cast<float>(v);
    return k.size == 4 ? static_cast<double>(f) : static_cast<double>(static_cast<float>(core::Half(f)));
  }
  if (v != std::floor(v)) return std::nullopt;
  const int bits = 8 * k.size;
  const double lo = k.kind == 'u' || k.kind == 'b' ? 0.0 : -std::ldexp(1.0, bits - 1);
  const double hi = k.kind == 'b' ? 1.0 : (k.kind == 'u' ? std::ldexp(1.0, bits) : std::ldexp(1.0, bits - 1)) - 1.0;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The step from longitude `a` to longitude `b` taken modulo 360, in
// [-180, 180] (180 to -179 is one degree east), rounded once from its
// exact value: it is 0 only when both lie on one meridian, and its sign is
// the exact step's. b - a itself may overflow (1e308 to -1e308) or, for
// values far past one turn, round by more than 360 and turn the step
// round. So each value is first reduced modulo 360 (std::fmod is exact);
// the difference of the two, below 720 in size, is split into its rounded
// value and its rounding error (a two-sum, both exact), and only the
// rounded value is reduced again (std::remainder is exact too). The error
// is below half a unit of the rounded value, so it moves the step across
// no multiple of 360 except at a half turn, where it decides the side.
double meridian_step(double a, double b) {
  const double to = std::fmod(b, 360.0), from = -std::fmod(a, 360.0);
  const double rounded = to + from;
  const double from_part = rounded - to;
  const double error = (to - (rounded - from_part)) + (from - from_part);
  double step = std::remainder(rounded, 360.0);
  if (step == 180.0 && error > 0.0) step = -180.0;
  if (step == -180.0 && error < 0.0) step = 180.0;
  return step + error;
}

// One axis of the grid as read_timesteps serves it (longitudes west to
// east, latitudes north to south): the pixel size and the outer edges of
// its first and last pixel, which make the transform and the bounds.
struct AxisEdges {
  double pixel = 0.0;
  double first = 0.0;
  double last = 0.0;
};

// The edges of the served, non-empty axis `values` of coordinate `name`
// (a longitude axis advances modulo 360 when it `wraps`); a single value
// is a pixel of 0.25. Finite coordinates far enough apart still give
// edges past the range of a double (-1e308 and 1e308 are pixels of inf),
// and no reader can place a frame on such a grid: refused, naming the
// store and the coordinate.
AxisEdges axis_edges(const std::string& store, const std::string& name, const std::vector<double>& values,
                     bool wraps) {
  constexpr double kDefaultPixel = 0.25;
  AxisEdges e;
  e.pixel = values.size() < 2 ? kDefaultPixel
                              : std::fabs(wraps ? meridian_step(values[0], values[1]) : values[1] - values[0]);
  // Columns start half a pixel west of their first centre, rows half a
  // pixel north.
  const double half = name == "longitude" ? e.pixel / 2 : -(e.pixel / 2);
  e.first = values.front() - half;
  e.last = values.back() + half;
  if (!std::isfinite(e.pixel) || !std::isfinite(e.first) || !std::isfinite(e.last)) {
    throw core::ValueError("Zarr store " + core::quote(store) + ": the coordinate " + core::quote(name) +
                           " gives no finite grid: its pixels are " + core::float_repr(e.pixel) +
                           " wide, with outer edges at " + core::float_repr(e.first) + " and " +
                           core::float_repr(e.last) + "; coordinate values must leave their pixel edges finite");
  }
  return e;
}

// Which way a checked coordinate runs (neither with fewer than two
// values), and whether its longitudes advance only with their steps taken
// modulo 360 (a grid across the antimeridian, 170 .. 180, -179 .. -170).
struct CoordinateOrder {
  bool rising = false;
  bool falling = false;
  bool wraps = false;
};

// Refuses coordinate values that are not finite or do not advance in one
// direction: strictly monotonic, or, for longitudes (`modulo_360`), steps
// of one sign once each is taken modulo 360 and at most one turn of the
// globe in all (more would place two columns on one meridian). Values are
// never wrapped here: 170 .. 180, -179 .. -170 keeps its values, and the
// grid's columns run on to 190 east. `missing_chunk(i)` names the chunk
// holding index i when the store lacks it (a missing chunk reads as the
// fill value), else gives the empty text; a refusal names it only then.
CoordinateOrder check_coordinate(const std::string& store, const std::string& name, const std::vector<double>& values,
                                 bool modulo_360, const std::function<std::string(std::size_t)>& missing_chunk) {
  const std::string what = "Zarr store " + core::quote(store) + ": the coordinate " + core::quote(name);
  const auto cause = [&](std::initializer_list<std::size_t> indexes) -> std::string {
    for (const std::size_t i : indexes) {
      if (const std::string key = missing_chunk(i); !key.empty()) {
        return " (its chunk " + core::quote(key) + ", which holds index " + std::to_string(i) +
               ", is missing from the store and reads as the fill value)";
      }
    }
    return {};
  };
  const auto at = [&](std::size_t i) { return core::float_repr(values[i]) + " at index " + std::to_string(i); };
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw core::ValueError(what + " holds " + at(i) + "; coordinate values must be finite" + cause({i}));
    }
  }
  if (values.size() < 2) return {};
  const bool rising = values[1] > values[0];
  std::size_t turn = 1;
  while (turn < values.size() && (rising ? values[turn] > values[turn - 1] : values[turn] < values[turn - 1])) ++turn;
  if (turn == values.size()) return {.rising = rising, .falling = !rising};
  if (!modulo_360) {
    throw core::ValueError(what + " is not strictly monotonic: " + at(turn) + " follows " +
                           core::float_repr(values[turn - 1]) + cause({turn - 1, turn}));
  }
  const bool east = meridian_step(values[0], values[1]) > 0.0;
  double covered = 0.0;  // degrees from index 0, steps taken modulo 360
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double step = meridian_step(values[i - 1], values[i]);
    if (step == 0.0 || (step > 0.0) != east) {
      const bool same_meridian = step == 0.0 && values[i] != values[i - 1];
      throw core::ValueError(what + " is not strictly monotonic, even with its steps taken modulo 360: " + at(i) +
                             " follows " + core::float_repr(values[i - 1]) +
                             (same_meridian ? ", the same meridian" : "") + cause({i - 1, i}));
    }
    covered += std::fabs(step);
    if (covered > 360.0) {
      throw core::ValueError(what + " goes round the globe more than once: with its steps taken modulo 360, " + at(i) +
                             " lies " + core::float_repr(covered) + " degrees from " + core::float_repr(values[0]) +
                             " at index 0" + cause({i}));
    }
  }
  return {.rising = east, .falling = !east, .wraps = true};
}

// A JSON number as the 8-byte integer type T holds it, exactly (a double
// cannot tell INT64_MIN from INT64_MIN + 1), or nullopt when no sample of T
// can equal it.
template <class T>
std::optional<T> exact_integer(const core::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (std::is_unsigned_v<T> && i < 0) return std::nullopt;
    return static_cast<T>(i);
  }
  const std::optional<double> d = json_number(v);
  if (!d || !std::isfinite(*d) || *d != std::floor(*d)) return std::nullopt;
  // [-2^63, 2^63) or [0, 2^64): the doubles that convert without overflow.
  const double lo = std::is_unsigned_v<T> ? 0.0 : -0x1p63;
  const double hi = std::is_unsigned_v<T> ? 0x1p64 : 0x1p63;
  if (*d < lo || *d >= hi) return std::nullopt;
  return static_cast<T>(*d);
}

}  // namespace

struct ZarrVevaSource::Handles {
  GDALDatasetH dataset = nullptr;
  GroupPtr root;
  ArrayPtr array;
  ~Handles() {
    array.reset();
    root.reset();
    if (dataset) GDALClose(dataset);
  }
};

ZarrVevaSource::ZarrVevaSource(std::string zarr_path, std::optional<std::string> variable,
                               std::optional<core::DateTime> global_start_date,
                               std::optional<core::DateTime> global_end_date, std::optional<double> scale_factor,
                               std::optional<std::pair<double, double>> valid_range, core::DType dtype_np)
    : zarr_path_(std::move(zarr_path)), dtype_np_(dtype_np), handles_(std::make_unique<Handles>()) {
  if (!core::dtype_is_float(dtype_np)) {
    throw core::TypeError("dtype_np must be a floating type, not " + std::string(core::dtype_name(dtype_np)));
  }
  core::GdalErrorScope errors;
  VSIStatBufL stat;
  if (VSIStatL(zarr_path_.c_str(), &stat) != 0) {
    throw core::FileNotFoundError("No such file or directory: " + core::quote(zarr_path_));
  }
  // GDAL would also open a store without .zmetadata, reading every array's
  // metadata; this source is defined on consolidated stores only.
  if (VSIStatL((zarr_path_ + "/.zmetadata").c_str(), &stat) != 0) {
    throw core::ValueError("Zarr store " + core::quote(zarr_path_) +
                           " has no consolidated metadata (.zmetadata)");
  }
  const core::Json consolidated = parse_metadata(zarr_path_, ".zmetadata", *read_store_file(zarr_path_, ".zmetadata"));
  if (!consolidated.contains("metadata") || !consolidated["metadata"].is_object()) {
    store_error(zarr_path_, ".zmetadata", "holds no \"metadata\" object");
  }
  const core::Json& entries = consolidated["metadata"];
  const auto entry = [&](const std::string& key) -> const core::Json* {
    const auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    if (!it->is_object()) {
      store_error(zarr_path_, ".zmetadata", "holds an entry " + core::quote(key) + " that is not a JSON object");
    }
    return &*it;
  };
  // The arrays the consolidated metadata declares at the root, in its order.
  std::vector<std::string> declared;
  for (const auto& [key, value] : entries.items()) {
    constexpr std::string_view kSuffix = "/.zarray";
    if (key.size() > kSuffix.size() && key.ends_with(kSuffix)) {
      const std::string name = key.substr(0, key.size() - kSuffix.size());
      if (name.find('/') == std::string::npos) declared.push_back(name);
    }
  }
  const char* const drivers[] = {"Zarr", nullptr};
  handles_->dataset = GDALOpenEx(zarr_path_.c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, drivers, nullptr,
                                 nullptr);
  if (!handles_->dataset) errors.raise("cannot open Zarr store " + core::quote(zarr_path_));
  handles_->root.reset(GDALDatasetGetRootGroup(handles_->dataset));
  if (!handles_->root) errors.raise("Zarr store " + core::quote(zarr_path_) + " has no root group");
  GDALGroupH root = handles_->root.get();

  // Data variables: arrays that index no dimension and that no array names
  // in its "coordinates" attribute, in the store's order.
  const std::vector<std::string> names = array_names(root);
  std::set<std::string> coordinates;
  for (const auto& name : names) {
    ArrayPtr a = open_array(root, name);
    if (!a) continue;
    for (const Dim& d : dims_of(a.get())) {
      if (!d.indexing_variable.empty()) coordinates.insert(d.indexing_variable);
    }
    if (const auto coords = attribute_text(a.get(), "coordinates")) {
      std::istringstream words(*coords);
      for (std::string w; words >> w;) coordinates.insert(w);
    }
  }
  std::vector<std::string> data_variables;
  for (const auto& name : names) {
    if (!coordinates.contains(name)) data_variables.push_back(name);
  }
  // Arrays the metadata declares that GDAL did not list: it could not use
  // their description. One named, or one that may be the only data
  // variable (more than one axis), makes the store unusable as it is.
  for (const std::string& name : declared) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    const std::string key = name + "/.zarray";
    const core::Json& description = *entry(key);
    const bool wanted = variable ? *variable == name
                                 : description.contains("shape") && description["shape"].is_array() &&
                                       description["shape"].size() > 1;
    if (!wanted) continue;
    const std::string problem = array_problem(description);
    store_error(zarr_path_, key,
                problem.empty() ? "cannot be read" + (errors.last_message().empty() ? "" : ": " + errors.last_message())
                                : problem);
  }
  // Arrays stored beside the consolidated metadata that it does not declare:
  // GDAL never lists them. One named, or one that may be the only data
  // variable (broken, or of more than one axis), is reported with what is
  // wrong with it rather than as a missing variable.
  char** listing = VSIReadDir(zarr_path_.c_str());
  std::vector<std::string> stored;
  for (char** p = listing; p && *p; ++p) {
    if (**p != '.') stored.emplace_back(*p);
  }
  CSLDestroy(listing);
  std::sort(stored.begin(), stored.end());
  for (const std::string& name : stored) {
    if (std::find(declared.begin(), declared.end(), name) != declared.end()) continue;
    const std::string key = name + "/.zarray";
    const std::optional<std::string> text = read_store_file(zarr_path_, key);
    if (!text) continue;
    core::Json description;
    std::string problem = metadata_problem(*text, description);
    if (problem.empty()) problem = array_problem(description);
    const bool wanted = variable ? *variable == name
                                 : !problem.empty() || (description.contains("shape") &&
                                                        description["shape"].is_array() &&
                                                        description["shape"].size() > 1);
    if (!wanted) continue;
    store_error(zarr_path_, key,
                problem.empty() ? "describes an array that .zmetadata does not list"
                                : problem + ", and .zmetadata does not list the array " + core::quote(name));
  }
  if (variable) {
    if (std::find(data_variables.begin(), data_variables.end(), *variable) == data_variables.end()) {
      throw core::KeyError("Variable " + core::quote(*variable) + " not in Zarr store; available: " +
                           name_list(data_variables));
    }
    variable_ = *variable;
  } else if (data_variables.size() == 1) {
    variable_ = data_variables.front();
  } else {
    throw core::ValueError("Zarr store contains " + std::to_string(data_variables.size()) + " data variables " +
                           name_list(data_variables) + "; specify zarr_variable in the config.");
  }
  handles_->array = open_array(root, variable_);
  if (!handles_->array) errors.raise("cannot open variable " + core::quote(variable_));
  GDALMDArrayH array = handles_->array.get();

  // The descriptions this source reads: each must parse where it is stored
  // (a reader without the consolidated metadata reads the files) and be one
  // GDAL reads as declared.
  for (const std::string& name : {variable_, std::string("time"), std::string("latitude"), std::string("longitude")}) {
    for (const char* suffix : {"/.zarray", "/.zattrs"}) {
      const std::string key = name + suffix;
      if (const auto text = read_store_file(zarr_path_, key)) parse_metadata(zarr_path_, key, *text);
      const core::Json* description = entry(key);
      if (description && std::string_view(suffix) == "/.zarray") {
        if (const std::string problem = array_problem(*description); !problem.empty()) {
          store_error(zarr_path_, key, problem);
        }
      }
    }
  }
  const std::string array_key = variable_ + "/.zarray", attrs_key = variable_ + "/.zattrs";
  const core::Json* description = entry(array_key);
  if (!description) store_error(zarr_path_, ".zmetadata", "has no entry " + core::quote(array_key));
  const SampleKind kind = *parse_dtype((*description)["dtype"]);
  if (kind.kind != 'i' && kind.kind != 'u' && kind.kind != 'f' && kind.kind != 'b') {
    store_error(zarr_path_, array_key,
                "declares the dtype " + core::quote((*description)["dtype"].get<std::string>()) +
                    ", which holds no numbers: only boolean, integer and floating-point variables can be read");
  }
  wide_integers_ = (kind.kind == 'i' || kind.kind == 'u') && kind.size == 8 ? kind.kind : 0;
  wide_samples_ = kind.size >= 4 && !(kind.kind == 'f' && kind.size == 4) && wide_integers_ == 0;
  boolean_samples_ = kind.kind == 'b';
  // Uncompressed chunks hold exactly their values; GDAL reads a longer one
  // without a word, so a dtype the chunks do not match shows here.
  const bool raw_chunks = (!description->contains("compressor") || (*description)["compressor"].is_null()) &&
                          (!description->contains("filters") || (*description)["filters"].is_null());
  if (raw_chunks) {
    const std::string separator = description->contains("dimension_separator") &&
                                          (*description)["dimension_separator"] == "/"
                                      ? "/"
                                      : ".";
    std::string chunk_key = variable_ + "/";
    double values_per_chunk = 1.0;
    std::string sizes;
    for (std::size_t i = 0; i < (*description)["chunks"].size(); ++i) {
      chunk_key += (i ? separator : "") + std::string("0");
      const auto n = (*description)["chunks"][i].get<std::int64_t>();
      values_per_chunk *= static_cast<double>(n);
      sizes += (i ? " x " : "") + std::to_string(n);
    }
    VSIStatBufL chunk_stat;
    const double expected = values_per_chunk * kind.size;
    if (VSIStatL((zarr_path_ + "/" + chunk_key).c_str(), &chunk_stat) == 0 &&
        static_cast<double>(chunk_stat.st_size) != expected) {
      store_error(zarr_path_, chunk_key,
                  "holds " + std::to_string(chunk_stat.st_size) + " bytes, but " + core::quote(array_key) +
                      " declares uncompressed chunks of " + sizes + " values of " +
                      core::quote((*description)["dtype"].get<std::string>()) + " (" +
                      core::format_int(static_cast<std::int64_t>(expected)) + " bytes)");
    }
  }
  // Nodata in stored units: the array's fill value and the CF attributes.
  const auto add_nodata = [&](const core::Json& value, const std::string& key, const std::string& what) {
    const auto add_one = [&](const core::Json& v) {
      const std::optional<double> number = json_number(v);
      if (!number) store_error(zarr_path_, key, "gives " + what + " " + v.dump() + ", which is not a number");
      if (wide_integers_ == 'i') {
        if (const auto stored = exact_integer<std::int64_t>(v)) nodata_int64_.push_back(*stored);
      } else if (wide_integers_ == 'u') {
        if (const auto stored = exact_integer<std::uint64_t>(v)) nodata_uint64_.push_back(*stored);
      } else if (const auto stored = as_stored(*number, kind)) {
        nodata_values_.push_back(*stored);
      }
    };
    if (value.is_null()) return;
    if (value.is_array()) {
      for (const core::Json& v : value) add_one(v);
    } else {
      add_one(value);
    }
  };
  if (description->contains("fill_value")) add_nodata((*description)["fill_value"], array_key, "the fill_value");
  if (const core::Json* attrs = entry(attrs_key)) {
    for (const char* name : {"_FillValue", "missing_value"}) {
      if (attrs->contains(name)) add_nodata((*attrs)[name], attrs_key, std::string("the ") + name);
    }
  }

  // GDAL presents the CF packing attributes as the array's scale and offset.
  int has = 0;
  const double offset = GDALMDArrayGetOffsetEx(array, &has, nullptr);
  add_offset_ = has ? offset : attribute_double(array, "add_offset").value_or(0.0);
  const double stored_scale = GDALMDArrayGetScaleEx(array, &has, nullptr);
  const std::optional<double> attr_scale = has ? std::optional(stored_scale) : attribute_double(array, "scale_factor");
  scale_factor_ = scale_factor ? *scale_factor : attr_scale.value_or(1.0);
  // Every frame is v * scale + offset: a scale or offset that is NaN or an
  // infinity makes every value NaN or infinite, which training cannot fit
  // and meta.json cannot hold. Refused before a frame is read; a given
  // scale stands in for the attribute, so only the one used counts.
  const auto check_packing = [&](const char* name, double value, bool given) {
    if (std::isfinite(value)) return;
    if (given) throw core::ValueError(std::string(name) + " must be a finite number, got " + core::float_repr(value));
    store_error(zarr_path_, attrs_key,
                "gives the " + std::string(name) + " " + core::float_repr(value) + ", which is not a finite number");
  };
  check_packing("scale_factor", scale_factor_, scale_factor.has_value());
  check_packing("add_offset", add_offset_, false);
  const char* unit = GDALMDArrayGetUnit(array);
  units_ = unit && *unit ? std::string(unit) : attribute_text(array, "units").value_or("");
  long_name_ = attribute_text(array, "long_name").value_or("");

  // The time axis and its slice.
  const std::vector<Dim> dims = dims_of(array);
  const auto time_dim = std::find_if(dims.begin(), dims.end(), [](const Dim& d) { return d.name == "time"; });
  if (time_dim == dims.end()) throw core::KeyError("No coordinate named 'time' for variable " + core::quote(variable_));
  ArrayPtr time_array = open_array(root, time_dim->indexing_variable.empty() ? "time" : time_dim->indexing_variable);
  if (!time_array) throw core::KeyError("No coordinate named 'time' for variable " + core::quote(variable_));
  const char* time_unit_c = GDALMDArrayGetUnit(time_array.get());
  const std::string time_units =
      time_unit_c && *time_unit_c ? std::string(time_unit_c) : attribute_text(time_array.get(), "units").value_or("");
  const std::string calendar = attribute_text(time_array.get(), "calendar").value_or("standard");
  const std::string cal = lower(calendar);
  if (cal != "standard" && cal != "gregorian" && cal != "proleptic_gregorian") {
    throw core::ValueError("unsupported calendar " + core::quote(calendar) +
                           " (standard, gregorian and proleptic_gregorian are supported)");
  }
  const TimeUnits decoded = parse_time_units(time_units);
  const std::vector<double> offsets = read_doubles(time_array.get(), time_dim->size, errors, zarr_path_, "time");
  const std::optional<core::DateTime> last_kept =
      global_end_date ? std::optional(global_end_date->plus_days(-1.0 / 24.0)) : std::nullopt;
  const auto no_label = [&](std::size_t i, const std::string& why) {
    return core::ValueError("Zarr store " + core::quote(zarr_path_) + ": the time coordinate " +
                            core::quote(GDALMDArrayGetName(time_array.get())) + " holds " +
                            core::float_repr(offsets[i]) + " at index " + std::to_string(i) + why);
  };
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (!std::isfinite(offsets[i])) throw no_label(i, ", which is no time label");
    // A finite offset may still lie past the years a date holds (1e300
    // hours): the label is no date.
    core::DateTime label{1970, 1, 1};
    try {
      label = decoded.base.plus_days(offsets[i] * decoded.seconds_per_unit / 86400.0);
    } catch (const core::OverflowError&) {
      throw no_label(i, ", which as " + core::quote(time_units) + " is no date between the years 1 and 9999");
    }
    if (global_start_date && label < *global_start_date) continue;
    if (last_kept && label > *last_kept) continue;
    time_index_.push_back(static_cast<std::int64_t>(i));
    times_.push_back(label);
  }
  if (times_.empty()) {
    throw core::ValueError("Empty time slice for variable " + core::quote(variable_) + " between " +
                           date_or_none(global_start_date) + " and " + date_or_none(global_end_date));
  }
  global_start_date_ = global_start_date ? *global_start_date : truncate_seconds(times_.front());
  global_end_date_ = global_end_date ? *global_end_date : truncate_seconds(times_.back());

  if (dims.size() != 3 || dims[0].name != "time") {
    std::string shape;
    for (const Dim& d : dims) shape += (shape.empty() ? "" : ", ") + d.name;
    throw core::ValueError("Variable " + core::quote(variable_) + " must have the dimensions (time, rows, columns), not (" +
                           shape + ")");
  }
  n_ = static_cast<std::int64_t>(times_.size());
  h_ = static_cast<std::int64_t>(dims[1].size);
  w_ = static_cast<std::int64_t>(dims[2].size);
  valid_range_ = valid_range;

  // The spatial coordinates place every frame: a value that is not finite
  // or a repeat (a missing chunk reads as the fill value) would give a
  // georeference no reader can use, so they are checked before any frame is
  // read. Those of the row and column axes count, by name or as indexes.
  // Only longitudes advance modulo 360.
  struct Checked {
    CoordinateOrder order;
    std::vector<double> values;
  };
  const auto coordinate = [&](const std::string& name) -> Checked {
    ArrayPtr a = open_array(root, name);
    if (!a) return {};
    const std::vector<Dim> axis = dims_of(a.get());
    if (axis.size() != 1) return {};
    std::vector<double> values = read_doubles(a.get(), axis[0].size, errors, zarr_path_, name);
    const auto missing_chunk = [&](std::size_t i) -> std::string {
      size_t count = 0;
      GUInt64* block = GDALMDArrayGetBlockSize(a.get(), &count);
      const GUInt64 chunk = count == 1 && block[0] > 0 ? block[0] : 0;
      CPLFree(block);
      if (chunk == 0) return {};
      // A one-axis Zarr v2 chunk's key is its index, whatever the
      // dimension separator.
      const std::string key = name + "/" + std::to_string(i / chunk);
      VSIStatBufL chunk_stat;
      return VSIStatL((zarr_path_ + "/" + key).c_str(), &chunk_stat) == 0 ? std::string() : key;
    };
    const CoordinateOrder order = check_coordinate(zarr_path_, name, values, name == "longitude", missing_chunk);
    return {order, std::move(values)};
  };
  const Checked lat = coordinate("latitude"), lon = coordinate("longitude");
  for (const Dim& d : {dims[1], dims[2]}) {
    if (!d.indexing_variable.empty() && d.indexing_variable != "latitude" && d.indexing_variable != "longitude") {
      coordinate(d.indexing_variable);
    }
  }
  // Frames are served north-up and west-left: the first row the northernmost.
  flip_rows_ = lat.order.rising;
  flip_cols_ = lon.order.falling;
  lon_wraps_ = lon.order.wraps;
  // The transform and the bounds of build_meta_info come from the served
  // axes; edges that are not finite are refused here, before a frame is read.
  const auto served = [](std::vector<double> values, bool reversed) {
    if (reversed) std::reverse(values.begin(), values.end());
    return values;
  };
  if (!lon.values.empty()) axis_edges(zarr_path_, "longitude", served(lon.values, flip_cols_), lon_wraps_);
  if (!lat.values.empty()) axis_edges(zarr_path_, "latitude", served(lat.values, flip_rows_), false);
}

ZarrVevaSource::~ZarrVevaSource() {
  core::GdalErrorScope errors;
  handles_.reset();
}

std::vector<float> ZarrVevaSource::read_clipped(std::span<const std::int64_t> time_indices,
                                                std::size_t result_value_bytes) {
  for (std::int64_t i : time_indices) {
    if (i < 0 || i >= n_) {
      throw core::IndexError("time_indices out of range [0, " + std::to_string(n_) + ")");
    }
  }
  if (!valid_range_) {
    throw core::ValueError(
        "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within fp16 "
        "range).");
  }
  const auto [vmin, vmax] = *valid_range_;
  if (!std::isfinite(vmin) || !std::isfinite(vmax) || vmin > vmax) {
    throw core::ValueError("valid_range must hold two finite bounds with vmin <= vmax, got (" + core::float_repr(vmin) +
                           ", " + core::float_repr(vmax) + ")");
  }
  // The frames are normalised over the valid range (read_timesteps).
  detail::check_band_width("variable " + core::quote(variable_) + " of Zarr store " + core::quote(zarr_path_), vmin,
                           vmax, "its valid_range, over which it is normalised");
  const std::size_t k = time_indices.size();
  const std::size_t plane = static_cast<std::size_t>(h_ * w_);

  // The distinct store frames in store order, read in one request per
  // contiguous run (GDAL reads a box of the array per request).
  std::vector<std::int64_t> wanted;
  for (std::int64_t i : time_indices) wanted.push_back(time_index_[static_cast<std::size_t>(i)]);
  std::vector<std::int64_t> distinct = wanted;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Frames as read, the requested frames and the converted block.
  const double frame_values = static_cast<double>(h_) * static_cast<double>(w_);
  check_memory(zarr_path_,
               "reading " + std::to_string(k) + " frames of " + std::to_string(h_) + " x " + std::to_string(w_) +
                   " of variable " + core::quote(variable_),
               frame_values * (static_cast<double>(distinct.size()) * sizeof(float) +
                               static_cast<double>(k) * static_cast<double>(sizeof(float) + result_value_bytes)));
  std::vector<float> values(k * plane);
  std::vector<float> frames(distinct.size() * plane);
  {
    core::GdalErrorScope errors;
    const auto fail = [&] {
      errors.raise("cannot read frames of variable " + core::quote(variable_) + " of Zarr store " +
                   core::quote(zarr_path_));
    };
    const auto is_nodata = [&](double v) {
      return std::find(nodata_values_.begin(), nodata_values_.end(), v) != nodata_values_.end();
    };
    TypePtr f32(GDALExtendedDataTypeCreate(GDT_Float32));
    // Wide samples go through a bounded buffer of their own width (8-byte
    // integers in their stored type, the others as doubles), a piece of a
    // run at a time, so the comparison with the nodata values stays exact.
    constexpr std::size_t kPieceValues = std::size_t{1} << 22;
    const auto read_wide = [&](auto zero, GDALDataType gdal_type, const auto& nodata, std::size_t run_start,
                               std::size_t run_end) {
      using T = decltype(zero);
      TypePtr type(GDALExtendedDataTypeCreate(gdal_type));
      std::vector<T> piece;
      const std::size_t per_piece = std::max<std::size_t>(1, kPieceValues / std::max<std::size_t>(1, plane));
      for (std::size_t f = run_start; f < run_end; f += per_piece) {
        const std::size_t n = std::min(per_piece, run_end - f);
        piece.resize(n * plane);
        const GUInt64 start[3] = {static_cast<GUInt64>(distinct[f]), 0, 0};
        const size_t count[3] = {n, static_cast<size_t>(h_), static_cast<size_t>(w_)};
        if (!GDALMDArrayRead(handles_->array.get(), start, count, nullptr, nullptr, type.get(), piece.data(),
                             piece.data(), piece.size() * sizeof(T))) {
          fail();
        }
        float* out = frames.data() + f * plane;
        constexpr double kFloatMax = std::numeric_limits<float>::max();
        for (std::size_t i = 0; i < piece.size(); ++i) {
          const T v = piece[i];
          if (std::find(nodata.begin(), nodata.end(), v) != nodata.end()) {
            out[i] = std::numeric_limits<float>::quiet_NaN();
          } else if constexpr (std::is_floating_point_v<T>) {
            out[i] = v > kFloatMax    ? std::numeric_limits<float>::infinity()
                     : v < -kFloatMax ? -std::numeric_limits<float>::infinity()
                                      : static_cast<float>(v);
          } else {
            out[i] = static_cast<float>(v);  // every 8-byte integer is within float's range
          }
        }
      }
    };
    std::size_t run_start = 0;
    while (run_start < distinct.size()) {
      std::size_t run_end = run_start + 1;
      while (run_end < distinct.size() && distinct[run_end] == distinct[run_end - 1] + 1) ++run_end;
      float* dst = frames.data() + run_start * plane;
      if (wide_integers_ == 'i') {
        read_wide(std::int64_t{}, GDT_Int64, nodata_int64_, run_start, run_end);
      } else if (wide_integers_ == 'u') {
        read_wide(std::uint64_t{}, GDT_UInt64, nodata_uint64_, run_start, run_end);
      } else if (wide_samples_) {
        read_wide(double{}, GDT_Float64, nodata_values_, run_start, run_end);
      } else {
        const GUInt64 start[3] = {static_cast<GUInt64>(distinct[run_start]), 0, 0};
        const size_t count[3] = {run_end - run_start, static_cast<size_t>(h_), static_cast<size_t>(w_)};
        if (!GDALMDArrayRead(handles_->array.get(), start, count, nullptr, nullptr, f32.get(), dst, frames.data(),
                             frames.size() * sizeof(float))) {
          fail();
        }
        const bool check = boolean_samples_ || !nodata_values_.empty();
        for (float* v = dst; check && v != dst + (run_end - run_start) * plane; ++v) {
          if (boolean_samples_ && *v != 0.0f && *v != 1.0f && !is_nodata(*v)) {
            store_error(zarr_path_, variable_ + "/.zarray",
                        "declares booleans (|b1), but a chunk holds the byte " + core::float_repr(*v));
          }
          if (is_nodata(*v)) *v = std::numeric_limits<float>::quiet_NaN();
        }
      }
      run_start = run_end;
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    const auto pos = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), wanted[j]) -
                                              distinct.begin());
    std::copy_n(frames.data() + pos * plane, plane, values.data() + j * plane);
  }
  frames = {};
  if (flip_rows_ || flip_cols_) {
    const auto width = static_cast<std::size_t>(w_), height = static_cast<std::size_t>(h_);
    for (std::size_t j = 0; j < k; ++j) {
      float* frame = values.data() + j * plane;
      if (flip_rows_) {
        for (std::size_t r = 0; r < height / 2; ++r) {
          std::swap_ranges(frame + r * width, frame + (r + 1) * width, frame + (height - 1 - r) * width);
        }
      }
      if (flip_cols_) {
        for (std::size_t r = 0; r < height; ++r) std::reverse(frame + r * width, frame + (r + 1) * width);
      }
    }
  }

  if (scale_factor_ != 1.0 || add_offset_ != 0.0) {
    const auto scale = static_cast<float>(scale_factor_);
    const auto offset = static_cast<float>(add_offset_);
    for (float& v : values) v = v * scale + offset;
  }
  const auto lo = static_cast<float>(vmin), hi = static_cast<float>(vmax);
  for (float& v : values) {
    if (static_cast<double>(v) < vmin) v = lo;
    if (static_cast<double>(v) > vmax) v = hi;
  }
  return values;
}

core::HostArray ZarrVevaSource::read_samples(std::span<const std::int64_t> time_indices) {
  std::vector<float> values = read_clipped(time_indices, 0);
  const std::size_t k = time_indices.size();
  return core::HostArray::from_vector(
      {k, static_cast<std::size_t>(h_), static_cast<std::size_t>(w_), 1}, std::move(values));
}

core::HostArray ZarrVevaSource::read_timesteps(std::span<const std::int64_t> time_indices) {
  std::vector<float> values = read_clipped(time_indices, core::dtype_size(dtype_np_));
  const std::size_t k = time_indices.size();
  // The normalisation every reader decodes the recorded range [[vmin,
  // vmax]] with; vmax maps to 1.
  const auto [vmin, vmax] = *valid_range_;
  const reader::ValueScale mapping =
      reader::ValueScale::from_band_range(vmin, vmax);
  for (float& v : values) v = mapping.normalised(0, v);

  const core::HostArray::Shape shape{k, static_cast<std::size_t>(h_), static_cast<std::size_t>(w_), 1};
  if (dtype_np_ == core::DType::f32) return core::HostArray::from_vector(shape, std::move(values));
  core::HostArray out(dtype_np_, shape);
  if (dtype_np_ == core::DType::f16) {
    auto halves = out.span<core::Half>();
    core::floats_to_half_bits(values, std::span<std::uint16_t>(reinterpret_cast<std::uint16_t*>(halves.data()), halves.size()));
  } else {
    auto doubles = out.span<double>();
    std::copy(values.begin(), values.end(), doubles.begin());
  }
  return out;
}

core::Json ZarrVevaSource::build_meta_info() const {
  core::GdalErrorScope errors;
  GDALGroupH root = handles_->root.get();
  const auto axis = [&](const char* name) {
    ArrayPtr a = open_array(root, name);
    if (!a) throw core::KeyError(std::string("No coordinate named '") + name + "' in Zarr store " + core::quote(zarr_path_));
    const std::vector<Dim> dims = dims_of(a.get());
    const std::uint64_t n = dims.empty() ? 0 : dims[0].size;
    std::vector<double> values = read_doubles(a.get(), n, errors, zarr_path_, name);
    if (values.empty()) throw core::IndexError(std::string("index 0 is out of bounds for axis 0 with size 0 (") + name + ")");
    return values;
  };
  std::vector<double> lon = axis("longitude");
  std::vector<double> lat = axis("latitude");
  // The grid as read_timesteps serves it.
  if (flip_cols_) std::reverse(lon.begin(), lon.end());
  if (flip_rows_) std::reverse(lat.begin(), lat.end());
  // Across the antimeridian the first step may be the wrapping one (180 to
  // -179): its width is the step taken modulo 360, never 359 degrees.
  const AxisEdges x = axis_edges(zarr_path_, "longitude", lon, lon_wraps_);
  const AxisEdges y = axis_edges(zarr_path_, "latitude", lat, false);

  core::Json meta = core::Json::object();
  core::Json timestamps = core::Json::array(), t_norms = core::Json::array();
  for (const auto& t : times_) {
    timestamps.push_back(timestamp_text(t));
    t_norms.push_back(utils::normalize_time(t, global_start_date_, global_end_date_));
  }
  const core::Json transform = core::Json::array({x.pixel, 0.0, x.first, 0.0, -y.pixel, y.first});
  meta["timestamps"] = std::move(timestamps);
  meta["t_norms"] = std::move(t_norms);
  meta["crs"] = kWgs84Wkt;
  meta["transform"] = transform;
  meta["trans_matrix"] = transform;
  meta["width"] = w_;
  meta["height"] = h_;
  meta["n_bands"] = 1;
  meta["bounds"] = core::Json::array({x.first, y.last, x.last, y.first});
  meta["scale_factor"] = scale_factor_;
  meta["source_units"] = units_;
  meta["source_long_name"] = long_name_;
  meta["source_variable"] = variable_;
  meta["source_zarr_path"] = zarr_path_;
  return meta;
}

}  // namespace zorvkit::encoder
