/*
 * Turns JSON records of uncertain shape into the finished texts and rows of the viewer's dialogs.
 * get and has_key look into a record without throwing on a wrong type; plain_text, fmt and
 * human_bytes make text of what is found. gather_model_info combines the caller's metadata with
 * what read_container_metrics takes from the file, and cell, band_text and n_valid_text can render
 * the rows it returns, including the "_pre" record stored in them. initial_adapter works on the
 * result of adapter_entries and relies on its numbering by position. No mutable state is kept
 * between calls.
 */
#include "zorvkit/viewer/dialog_content.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::viewer {
namespace {

using core::Json;

constexpr const char* kMetricsSidecar = "metrics.json";
constexpr const char* kDash = "—";

// The entry `key` of an object; null for a missing key or a non-object.
Json get(const Json& object, std::string_view key) {
  // The result is a copy, so callers may keep it after the object is gone or changed.
  if (!object.is_object()) return Json();
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// Tells a stored null from a missing key, which get cannot: {"band": null} has the key, so
// band_text gives "None" for it and not "?".
bool has_key(const Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

// Bytes per sample of the source sample types; other names count 1.
std::int64_t item_size(const std::string& dtype) {
  // The length is written out, so adding a type means raising the 11 as well.
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 11> kSizes = {{
      {"uint8", 1}, {"int8", 1}, {"uint16", 2}, {"int16", 2}, {"float16", 2}, {"uint32", 4},
      {"int32", 4}, {"float32", 4}, {"uint64", 8}, {"int64", 8}, {"float64", 8}}};
  for (const auto& [name, size] : kSizes) {
    if (name == dtype) return size;
  }
  return 1;
}

// The shape's entries as integers; none when one does not convert.
std::optional<std::array<std::int64_t, 4>> dims_as_integers(const std::array<Json, 4>& dims) {
  std::array<std::int64_t, 4> out{};
  try {
    for (std::size_t i = 0; i < 4; ++i) out[i] = core::to_int(dims[i]);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  return out;
}

// T x H x W x C x item size, exactly; none when it leaves 128 bits (a shape
// no container can hold).
std::optional<core::detail::Int128> raw_bytes(const std::array<std::int64_t, 4>& dims,
                                              std::int64_t item) {
  core::detail::Int128 product = item;
  for (const std::int64_t d : dims) {
    // The product is kept in 128 bits because four dimensions of 2^20 already make 2^80, which 64
    // bits cannot hold.
    if (__builtin_mul_overflow(product, static_cast<core::detail::Int128>(d), &product)) {
      return std::nullopt;
    }
  }
  return product;
}

std::string mib_text(double bytes) { return core::format_fixed(bytes / 1048576.0, 1) + " MiB"; }

// The container block of the gathering: sample type, band rows and notes.
// Throws on every failure; what it gathered before stays in `info` and
// `dtype`.
void read_container_metrics(const std::string& path, ModelInfo& info,
                            std::optional<std::string>& dtype) {
  const reader::Container container = reader::Container::open(path);
  // Set before the sidecar is looked at, so a failure further down still leaves the sample type
  // for the raw size. An empty type leaves dtype unset, which the caller counts as 1 byte and
  // labels "uint8?".
  if (!container.meta().dtype.empty()) dtype = container.meta().dtype;
  if (!container.has_sidecar(kMetricsSidecar)) {
    info.notes.emplace_back("No per-band quality metrics (metrics.json) stored in this file.");
    return;
  }
  // The size is compared before read_sidecar runs, so an entry of 20 MiB is refused against the
  // limit of 16 without its content being read.
  const std::uint64_t size = container.sidecar_size(kMetricsSidecar);
  if (size > kMaxMetricsSidecarBytes) {
    throw core::ValueError("metrics.json holds " + mib_text(static_cast<double>(size)) +
                           ", more than the " +
                           std::to_string(kMaxMetricsSidecarBytes >> 20) + " MiB read here");
  }
  const Json m = core::json_loads(container.read_sidecar(kMetricsSidecar));
  if (!m.is_object()) throw core::TypeError("metrics.json does not hold a JSON object");
  // Stored before "pre_residual" is examined, so an error there keeps the rows. Without the key,
  // band_rows stays the empty list it starts as.
  if (has_key(m, "bands")) {
    if (!m["bands"].is_array()) throw core::TypeError("metrics.json: 'bands' is not a list");
    info.band_rows = m["bands"];
  }

  Json pre_list = Json::array();
  const Json pre = get(m, "pre_residual");
  // A missing, null or empty value counts as no pre-residual data; one with content must be an
  // object.
  if (core::truth(pre)) {
    if (!pre.is_object()) throw core::TypeError("metrics.json: 'pre_residual' is not an object");
    const Json bands = get(pre, "bands");
    if (!bands.is_null() && !bands.is_array()) {
      throw core::TypeError("metrics.json: 'pre_residual.bands' is not a list");
    }
    if (bands.is_array()) pre_list = bands;
  }
  // Band value -> record; a later record of the same band wins. A record
  // without "band" is filed under null, so it matches a row without one.
  std::vector<std::pair<Json, const Json*>> pre_by_band;
  for (std::size_t i = 0; i < pre_list.size(); ++i) {
    const Json& record = pre_list[i];
    if (!record.is_object()) {
      throw core::TypeError("pre-residual band record " + std::to_string(i) +
                            " of metrics.json is not an object");
    }
    const Json band = get(record, "band");
    auto it = std::find_if(pre_by_band.begin(), pre_by_band.end(),
                           [&](const auto& entry) { return entry.first == band; });
    if (it == pre_by_band.end()) {
      // The pointer leads into pre_list, which must not change until the rows below have been
      // matched.
      pre_by_band.emplace_back(band, &record);
    } else {
      it->second = &record;
    }
  }
  // Rows are completed one after the other in place, so when one of them throws, those before it
  // keep their "_pre". The keys are unique by now, so at most one record fits a row; an empty
  // record is not attached.
  for (std::size_t i = 0; i < info.band_rows.size(); ++i) {
    Json& row = info.band_rows[i];
    if (!row.is_object()) {
      throw core::TypeError("band record " + std::to_string(i) + " of metrics.json is not an object");
    }
    const Json band = get(row, "band");
    for (const auto& [key, record] : pre_by_band) {
      if (key == band && core::truth(*record)) row["_pre"] = *record;
    }
  }
  // Depends on the list and not on a match: the note also appears when no record names a band of
  // the rows.
  if (!pre_list.empty()) {
    info.notes.emplace_back(
        "Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before "
        "residuals).");
  }
  const Json unit = get(m, "unit");
  if (core::truth(unit)) {
    std::string note = "Metrics unit: " + plain_text(unit);
    const Json source = get(m, "source");
    if (core::truth(source)) note += " (source: " + plain_text(source) + ")";
    info.notes.push_back(std::move(note));
  }
}

}  // namespace

// Floats are taken out first, so that 1.0 keeps its fraction and is not confused with the integer
// 1.
std::string plain_text(const Json& value) {
  if (value.is_number_float()) return core::float_repr(value.get<double>());
  return core::to_text(value);
}

// The step is chosen before rounding: 1048575 divided once is 1023.999, still under 1024, so it
// prints as "1024.0 KB" and not "1.0 MB". A negative count is under 1024 at once and stays in "B".
std::string human_bytes(double n) {
  double v = n;
  for (const char* unit : {"B", "KB", "MB", "GB", "TB"}) {
    const bool last = std::string_view(unit) == "TB";
    if (v < 1024.0 || last) {
      if (std::string_view(unit) == "B") {
        // + 0.0 turns the -0.0 of a small negative count into 0.
        return core::format_fixed(std::trunc(v) + 0.0, 0) + " B";
      }
      return core::format_fixed(v, 1) + " " + unit;
    }
    v /= 1024.0;
  }
  return {};  // not reached: "TB" always returns
}

std::string fmt(const Json& v, int nd) {
  if (v.is_null()) return kDash;
  // Only these two error kinds mean that the value is no number, as for "n/a", and lead to the
  // plain text; another kind would reach the caller.
  try {
    return core::format_fixed(core::to_float(v), nd);
  } catch (const core::ValueError&) {
  } catch (const core::TypeError&) {
  }
  return plain_text(v);
}

std::string cell(const Json& b, std::string_view key, int nd) {
  std::string text = fmt(get(b, key), nd);
  const Json pre = get(b, "_pre");
  if (core::truth(pre)) {
    const Json pre_value = get(pre, key);
    // Tested here because fmt makes a dash of null, and the cell would read "0.5000 (—)".
    if (!pre_value.is_null()) text += " (" + fmt(pre_value, nd) + ")";
  }
  return text;
}

std::string band_text(const Json& b) {
  if (!has_key(b, "band")) return "?";
  return plain_text(b["band"]);
}

std::string n_valid_text(const Json& b) {
  const Json v = get(b, "n_valid");
  if (v.is_null()) return kDash;
  try {
    return core::format_thousands(core::to_int(v));
  } catch (const core::Error&) {
    return plain_text(v);
  }
}

// Fills the rows in the order the dialog shows them. The shape is checked first, since a wrong one
// throws before the file is touched. The container block comes before the raw size because that
// needs the sample type found there. Rows for the file size, CRS, raw size, ratio and scale factor
// are left out when their value is absent, so a row's position is not fixed; find it by its label.
ModelInfo gather_model_info(const std::optional<std::string>& loaded_path,
                            const ModelInfoSource& source) {
  const Json meta = core::truth(source.dataset_meta) ? source.dataset_meta : Json::object();
  Json shape = get(meta, "shape");
  // Missing, null and empty shapes all become four zeros; a non-empty value of another type, such
  // as "2x3", throws below.
  if (!core::truth(shape)) shape = Json::array({0, 0, 0, 0});
  if (!shape.is_array()) {
    throw core::TypeError("dataset_meta 'shape' must be a list, not " +
                          std::string(core::kind_name(shape)));
  }
  // A short shape is filled up with 0 and a long one cut after four entries: [2, 3] is shown as 2
  // × 3 × 0 × 0, and its zeros suppress the raw size further down.
  std::array<Json, 4> dims{0, 0, 0, 0};
  for (std::size_t i = 0; i < 4 && i < shape.size(); ++i) dims[i] = shape[i];

  ModelInfo info;
  const std::string file_name =
      loaded_path ? std::filesystem::path(*loaded_path).filename().string() : std::string();
  info.summary_rows.emplace_back("File", file_name);

  std::error_code ec;
  // With the error code, exists gives false on a failure instead of throwing, so a path that
  // cannot be examined counts as absent. A failure of the size query after that does throw, for
  // example when the file goes away between the two calls.
  const bool present = loaded_path && std::filesystem::exists(*loaded_path, ec);
  std::optional<std::uintmax_t> file_size;
  if (present) {
    file_size = std::filesystem::file_size(*loaded_path, ec);
    if (ec) throw core::OSError("cannot read the size of '" + *loaded_path + "': " + ec.message());
    info.summary_rows.emplace_back("File size", human_bytes(static_cast<double>(*file_size)));
  }
  info.summary_rows.emplace_back("Dimensions (T×H×W×C)", plain_text(dims[0]) + " × " +
                                                             plain_text(dims[1]) + " × " +
                                                             plain_text(dims[2]) + " × " +
                                                             plain_text(dims[3]));
  const Json crs = get(meta, "crs");
  if (core::truth(crs)) info.summary_rows.emplace_back("CRS", plain_text(crs));

  std::optional<std::string> dtype;
  if (present) {
    // info and dtype are filled by reference, so what was stored before the throw survives.
    // Exceptions outside core::Error are not turned into a note.
    try {
      read_container_metrics(*loaded_path, info, dtype);
    } catch (const core::Error& e) {
      info.notes.push_back(std::string("Could not read container metadata: ") + e.what());
    }
  }

  const auto ints = dims_as_integers(dims);
  // The file size is the divisor of the ratio, so 0 is ruled out, and ints is tested before it is
  // dereferenced.
  if (file_size && *file_size > 0 && ints &&
      std::none_of(ints->begin(), ints->end(), [](std::int64_t d) { return d == 0; })) {
    const std::int64_t item = dtype ? item_size(*dtype) : 1;
    const auto raw = raw_bytes(*ints, item);
    // A negative dimension can make the product negative, which has no meaning as a size. A 2 x 3
    // x 4 x 2 shape of uint16 gives 48 samples of 2 bytes, shown as "96 B (uint16)".
    if (raw && *raw > 0) {
      const double raw_value = static_cast<double>(*raw);
      info.summary_rows.emplace_back("Raw cube size", human_bytes(raw_value) + " (" +
                                                          dtype.value_or("uint8?") + ")");
      info.summary_rows.emplace_back(
          "Compression ratio",
          core::format_fixed(raw_value / static_cast<double>(*file_size), 1) + " : 1");
    }
  }

  info.summary_rows.emplace_back("Weight quantization", core::truth(source.quant_mode)
                                                            ? plain_text(source.quant_mode)
                                                            : std::string("(per-chunk)"));
  std::string residual = "no";
  // has_residuals alone decides between "yes" and "no"; residual_info adds details and is ignored
  // without it.
  if (source.has_residuals) {
    const Json ri = core::truth(source.residual_info) ? source.residual_info : Json::object();
    residual = "yes (dtype=" + (has_key(ri, "dtype") ? plain_text(ri["dtype"]) : std::string("?"));
    const Json scale = get(ri, "scale");
    // Compared with null and not by truth, so a scale of 0 is still shown.
    if (!scale.is_null()) residual += ", scale=" + plain_text(scale);
    residual += ")";
  }
  info.summary_rows.emplace_back("Residual correction", residual);
  const Json scale_factor = get(meta, "scale_factor");
  // A factor of 0 is shown too; only null or a missing key drops the row.
  if (!scale_factor.is_null()) info.summary_rows.emplace_back("Scale factor", plain_text(scale_factor));
  return info;
}

// Appends one element to each of the four lists per record, so they stay parallel and one position
// addresses the same adapter in all of them. A malformed record throws and no partial result is
// returned.
AdapterEntries adapter_entries(const Json& adapters) {
  AdapterEntries out;
  if (adapters.is_null()) return out;
  if (!adapters.is_array()) throw core::ValueError("the adapter list is not a list");
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const Json& r = adapters[i];
    if (!r.is_object() || !has_key(r, "index")) {
      throw core::ValueError("adapter record " + std::to_string(i) + " has no index");
    }
    std::int64_t index = 0;
    try {
      index = core::to_int(r["index"]);
    } catch (const core::Error&) {
      throw core::ValueError("adapter record " + std::to_string(i) + " has the index " +
                             plain_text(r["index"]) + ", which is no integer");
    }
    // initial_adapter uses an index directly as a position, which holds only with this numbering.
    // The size() - 1 in the message cannot wrap, since the loop runs with at least one record.
    if (index != static_cast<std::int64_t>(i)) {
      throw core::ValueError("adapter record " + std::to_string(i) + " has the index " +
                             std::to_string(index) + "; adapters must be numbered 0 to " +
                             std::to_string(adapters.size() - 1) + " in list order");
    }
    // A field the record lacks becomes empty text, giving a label like "[2] : llvmpipe (Cpu)".
    auto text = [&](const char* key) { return has_key(r, key) ? plain_text(r[key]) : std::string(); };
    const bool preferred = core::truth(get(r, "preferred"));
    const std::string suffix = preferred ? " [preferred]" : "";
    out.labels.push_back("[" + std::to_string(index) + "] " + text("backend") + ": " + text("name") +
                         " (" + text("device_type") + ")" + suffix);
    out.rows.push_back({plain_text(r["index"]), text("backend"), text("device_type"),
                        text("max_storage_buffers_per_shader_stage"), text("name") + suffix});
    out.preferred.push_back(preferred);
    std::string match = text("backend") + ": " + text("name");
    // tolower is undefined for negative values, which bytes beyond ASCII have where char is
    // signed; hence the cast.
    for (char& c : match) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.match_text.push_back(std::move(match));
  }
  return out;
}

std::size_t initial_adapter(const AdapterEntries& entries, std::optional<std::int64_t> index,
                            const std::optional<std::string>& filter) {
  // 0 is also the answer for an empty list, so check that there are entries before using it as a
  // position.
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < entries.preferred.size(); ++i) {
    if (entries.preferred[i]) {
      chosen = i;
      break;
    }
  }
  if (index) {
    // Entries are numbered by position, so the index is the position; an
    // index no entry has keeps the default and skips the filter.
    if (*index >= 0 && static_cast<std::size_t>(*index) < entries.labels.size()) {
      chosen = static_cast<std::size_t>(*index);
    }
  } else if (filter && !filter->empty()) {
    std::string needle = *filter;
    // Lowered the same way as match_text. The ": " between backend and name is part of that text,
    // so "vulkan: geforce" can match across both.
    for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < entries.match_text.size(); ++i) {
      if (entries.match_text[i].find(needle) != std::string::npos) {
        chosen = i;
        break;
      }
    }
  }
  return chosen;
}

std::string chunk_cache_prompt(const Json& cache_info) {
  std::int64_t resident = 0;
  std::int64_t resident_bytes = 0;
  std::string pool_text;
  if (!cache_info.is_null()) {
    // Gives a reference into the object passed in, which must outlive its use. A stored null
    // passes here and is left to the conversion.
    auto required = [](const Json& object, const char* key) -> const Json& {
      if (!has_key(object, key)) throw core::KeyError(core::quote(key));
      return object[key];
    };
    resident = core::to_int(required(cache_info, "entries"));
    resident_bytes = core::to_int(required(cache_info, "estimated_resident_bytes"));
    const Json pool = get(cache_info, "decoder_pool");
    // An absent, null or empty pool adds no line; one with content must have all five keys read
    // here.
    if (core::truth(pool)) {
      const std::string slots = plain_text(required(pool, "slots"));
      const std::string max_slots = plain_text(required(pool, "max_slots"));
      const double weights = core::to_float(required(pool, "resident_weight_bytes"));
      const std::string uploads = plain_text(required(pool, "uploads"));
      const std::string hits = plain_text(required(pool, "hits"));
      pool_text = "\nGPU slots: " + slots + "/" + max_slots + "; weights: " +
                  core::format_fixed(weights / 1048576.0, 1) + " MiB; uploads: " + uploads +
                  "; hits: " + hits + ".";
    }
  }
  // Exactly 0 bytes prints as "0 MiB", while a single byte goes through rounding and prints as
  // "0.0 MiB".
  const std::string size_text =
      resident_bytes != 0 ? mib_text(static_cast<double>(resident_bytes)) : std::string("0 MiB");
  // pool_text begins with its own newline, so a blank line separates it from the size; without a
  // pool the advice follows after that blank line.
  return "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: " +
         std::to_string(resident) + " model(s), estimated " + size_text + ".\n" + pool_text +
         "\nLower values reduce memory use; higher values make repeated pan/zoom faster.";
}

}  // namespace zorvkit::viewer
