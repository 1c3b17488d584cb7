/*
 * Packs a chunk's metadata and byte sections into one blob, unpacks it again, and translates
 * between chunk indices and file names. On writing, the metadata record becomes JSON text and each
 * section follows its own 32-bit length. On reading, a bounds-checked cursor walks the sections in
 * the same order; the metadata has to be decoded first, because its has_residuals flag decides
 * whether a residual section follows. The file name functions share one table of axis letters.
 */
#include "zorvkit/format/blob_codec.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/core/record_access.hpp"

namespace zorvkit::format {
namespace {

using core::Json;
using core::record::find;
using core::record::find_set;
using core::record::require_array;
using core::record::require_key;

// Scalar threshold, or one per band when given as an array.
std::variant<double, std::vector<double>> coerce_threshold(const Json& t) {
  // A lone number stays a scalar; an array gives a vector even when it has one element or none, so
  // the two forms stay distinct when written back.
  if (!t.is_array()) return core::to_float(t);
  std::vector<double> out;
  out.reserve(t.size());
  for (const Json& v : t) out.push_back(core::to_float(v));
  return out;
}

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Writes the lowest byte first, whatever the machine's byte order: 258 becomes 02 01 00 00. Bits
// above the 32nd are dropped silently, so callers must run check_u32_length on the part
// beforehand.
void append_u32(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void check_u32_length(std::string_view part, const char* what) {
  if (part.size() > kMaxU32) {
    throw core::ValueError(std::string(what) + " is " + std::to_string(part.size()) +
                           " bytes; a chunk blob part holds at most 4294967295 bytes");
  }
}

// Bounds-checked cursor over a blob. `need` compares against the bytes left,
// so no sum can overflow however large a declared length is.
class BlobCursor {
 public:
  explicit BlobCursor(std::string_view blob) : blob_(blob) {}

  // Relies on off_ never exceeding the blob size, which holds because the offset advances only
  // after this check has passed. With 10 bytes and an offset of 8, asking for 4 fails since only 2
  // are left.
  void need(std::uint64_t n_bytes, const char* what) const {
    if (n_bytes > blob_.size() - off_) {
      throw core::ValueError(std::string("chunk blob truncated reading ") + what + ": need " +
                             std::to_string(n_bytes) + " bytes at offset " +
                             std::to_string(off_) + ", but blob is " +
                             std::to_string(blob_.size()) + " bytes");
    }
  }

  std::uint32_t read_u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // The step through unsigned char matters: where char is signed, a byte such as 0xFF would
      // otherwise widen to a negative number and set all the higher bits.
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob_[off_ + i])) << (8 * i);
    }
    off_ += 4;
    return v;
  }

  // Returns a view into the blob, not a copy, so the result is valid only as long as the caller's
  // bytes are.
  std::string_view take(std::uint32_t n_bytes, const char* what) {
    need(n_bytes, what);
    const std::string_view part = blob_.substr(off_, n_bytes);
    off_ += n_bytes;
    return part;
  }

  std::size_t left() const { return blob_.size() - off_; }

 private:
  std::string_view blob_;
  std::size_t off_ = 0;
};

struct AxisPrefix {
  std::string_view axis;
  char prefix;
};

// Encoding looks up by axis name and decoding by letter, so both columns must stay free of
// duplicates. Letters must be lower-case a to z, or the decoder's token check refuses them.
constexpr std::array<AxisPrefix, 5> kAxisPrefix = {{
    {"time", 't'}, {"y", 'y'}, {"x", 'x'}, {"band", 'b'}, {"z", 'z'}}};

constexpr std::string_view kChunkDir = "chunks/";
constexpr std::string_view kChunkExt = ".zorvc";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

QuantizationInfo QuantizationInfo::from_dict(const Json& d) {
  core::record::require_object(d, "QuantizationInfo");
  QuantizationInfo q;
  // Set up before the first conversion, so the guard is in scope for every later step that can
  // throw.
  const core::ReleaseOnThrow release(q);
  q.mode = core::to_text(require_key(d, "mode"));
  if (const Json* v = find_set(d, "scales")) q.scales = core::list_copy(*v);
  if (const Json* v = find_set(d, "sizes")) q.sizes = core::list_copy(*v);
  if (const Json* v = find_set(d, "components")) q.components = core::list_copy(*v);
  if (const Json* v = find_set(d, "decoder_size")) q.decoder_size = core::to_int(*v);
  if (const Json* v = find_set(d, "decoder_name")) q.decoder_name = core::json_copy(*v);
  if (const Json* v = find_set(d, "scale")) q.scale = core::to_float(*v);
  return q;
}

// The capacity of seven covers mode plus the six optional keys; a new key here needs a larger
// number. Unset fields are left out instead of being written as null.
Json QuantizationInfo::to_dict() const {
  // A reader makes this form of the record from the file's lists to decode
  // its weights: made of copies that an error releases without allocating.
  core::JsonTree out = core::json_object(7);
  (*out)["mode"] = mode;
  if (!scales.is_null()) core::json_set(*out, "scales", core::json_copy(scales));
  if (!sizes.is_null()) core::json_set(*out, "sizes", core::json_copy(sizes));
  if (!components.is_null()) core::json_set(*out, "components", core::json_copy(components));
  // Tests whether a value is present, not whether it is non-zero, so a stored 0 is still written.
  if (decoder_size) (*out)["decoder_size"] = *decoder_size;
  if (!decoder_name.is_null()) core::json_set(*out, "decoder_name", core::json_copy(decoder_name));
  if (scale) (*out)["scale"] = *scale;
  return out.take();
}

void QuantizationInfo::release_json() noexcept {
  for (Json* v : {&scales, &sizes, &components, &decoder_name}) core::json_release(*v);
}

ResidualInfo ResidualInfo::from_dict(const Json& d) {
  core::record::require_object(d, "ResidualInfo");
  ResidualInfo r;
  const Json* band_scales = find(d, "band_scales");
  // Fields whose key is not found keep the defaults of a fresh ResidualInfo, so no key is required
  // here.
  if (const Json* v = find(d, "dtype")) r.dtype = core::to_text(*v);
  if (const Json* v = find(d, "threshold")) r.threshold = coerce_threshold(*v);
  if (const Json* v = find(d, "scale")) r.scale = core::to_float(*v);
  if (const Json* v = find(d, "main_codec")) r.main_codec = core::to_text(*v);
  if (const Json* v = find(d, "outlier_layout")) r.outlier_layout = core::to_text(*v);
  if (const Json* v = find(d, "outlier_count")) r.outlier_count = core::to_int(*v);
  if (const Json* v = find(d, "outlier_value_scale")) r.outlier_value_scale = core::to_float(*v);
  if (const Json* v = find(d, "outlier_vals_codec")) r.outlier_vals_codec = core::to_text(*v);
  if (const Json* v = find(d, "value_mode")) r.value_mode = core::to_text(*v);
  // Anything but an array leaves band_scales unset without an error. That includes the null that
  // to_dict writes for an unset list, so the unset state survives a round trip.
  if (band_scales != nullptr && band_scales->is_array()) {
    std::vector<double> scales;
    scales.reserve(band_scales->size());
    for (const Json& v : *band_scales) scales.push_back(core::to_float(v));
    r.band_scales = std::move(scales);
  }
  return r;
}

Json ResidualInfo::to_dict() const {
  Json out = Json::object();
  out["dtype"] = dtype;
  // Yields a plain number or an array, the same two forms that coerce_threshold tells apart.
  out["threshold"] = std::visit([](const auto& t) { return Json(t); }, threshold);
  out["scale"] = scale;
  out["main_codec"] = main_codec;
  out["outlier_layout"] = outlier_layout;
  out["outlier_count"] = outlier_count;
  out["outlier_value_scale"] = outlier_value_scale;
  out["outlier_vals_codec"] = outlier_vals_codec;
  out["value_mode"] = value_mode;
  out["band_scales"] = band_scales ? Json(*band_scales) : Json(nullptr);
  return out;
}

TrainTimeRange TrainTimeRange::from_dict(const Json& d) {
  core::record::require_object(d, "TrainTimeRange");
  TrainTimeRange r;
  // The keys are read one after another, so when several are missing the error concerns the first
  // of them.
  r.start = core::to_text(require_key(d, "start"));
  r.end = core::to_text(require_key(d, "end"));
  r.n_frames = core::to_int(require_key(d, "n_frames"));
  return r;
}

Json TrainTimeRange::to_dict() const {
  Json out = Json::object();
  out["start"] = start;
  out["end"] = end;
  out["n_frames"] = n_frames;
  return out;
}

ChunkMeta ChunkMeta::from_dict(const Json& d) {
  core::record::require_object(d, "ChunkMeta");
  // As Meta::from_dict: trees are copied into the record as it is built,
  // which ends without allocating when an error leaves it part-made.
  ChunkMeta m;
  // The optional parts are decoded before the required keys, so a malformed residual_info is
  // reported ahead of a missing model_config.
  if (const Json* v = find_set(d, "residual_info")) m.residual_info = ResidualInfo::from_dict(*v);
  if (const Json* v = find_set(d, "train_time_range")) {
    m.train_time_range = TrainTimeRange::from_dict(*v);
  }
  m.extras = core::json_object(d.size());  // never grows: core::json_object says why
  auto& extras = m.extras.get_ref<Json::object_t&>();
  for (const auto& [key, value] : d.items()) {
    // Unknown keys are kept in extras so that rewriting the record does not lose them. This list
    // must name each key that has its own member; otherwise the value would be held twice.
    if (key != "model_config" && key != "quantization_info" && key != "train_data_range" &&
        key != "train_time_range" && key != "has_residuals" && key != "residual_info") {
      // The slot joins the record as null and is filled afterwards, so whatever has been copied so
      // far belongs to m, whose destructor releases it if a later step throws.
      Json& slot = extras.emplace_back(key, nullptr).second;  // distinct keys: appended
      slot = core::json_copy(value);
    }
  }
  m.model_config = core::map_copy(require_key(d, "model_config"));
  m.quantization_info = QuantizationInfo::from_dict(require_key(d, "quantization_info"));
  const Json& rows = require_array(require_key(d, "train_data_range"), "train_data_range");
  // Needs train_data_range to be an array already in a fresh ChunkMeta, since get_ref throws on a
  // different JSON type.
  auto& ranges = m.train_data_range.get_ref<Json::array_t&>();
  ranges.reserve(rows.size());  // room first: a row copied whole is never left to the library
  for (const Json& row : rows) ranges.push_back(core::list_copy(row));
  if (const Json* v = find(d, "has_residuals")) m.has_residuals = core::truth(*v);
  return m;
}

Json ChunkMeta::to_dict() const {
  Json out = Json::object();
  out["model_config"] = model_config;
  out["quantization_info"] = quantization_info.to_dict();
  out["train_data_range"] = train_data_range;
  out["has_residuals"] = has_residuals;
  if (train_time_range) out["train_time_range"] = train_time_range->to_dict();
  if (residual_info) out["residual_info"] = residual_info->to_dict();
  for (const auto& [key, value] : extras.items()) {
    // Members win over extras: an extra called "model_config" is skipped and cannot overwrite the
    // real one.
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

ChunkMeta::~ChunkMeta() { release_json(); }

void ChunkMeta::release_json() noexcept {
  quantization_info.release_json();
  for (Json* v : {&model_config, &train_data_range, &extras}) core::json_release(*v);
}

// The has_residuals flag alone decides whether the residual section is written; when it is false,
// residual_bytes is ignored, even if not empty. Lengths are checked before any byte is appended,
// because append_u32 would cut a larger value.
std::string write_chunk_bytes(const ChunkMeta& chunk_meta, std::string_view weights_bytes,
                              std::string_view mask_bytes, std::string_view residual_bytes) {
  const std::string json = core::json_dumps(chunk_meta.to_dict());
  check_u32_length(json, "chunk_meta_json");
  check_u32_length(weights_bytes, "weights_bytes");
  check_u32_length(mask_bytes, "mask_bytes");
  const bool with_residuals = chunk_meta.has_residuals;
  if (with_residuals) check_u32_length(residual_bytes, "residual_bytes");

  // Each part is below 2^32 bytes, so the total cannot overflow a 64-bit size.
  std::size_t total = 12 + json.size() + weights_bytes.size() + mask_bytes.size();
  // The 12 above is three 4-byte lengths, and the residual section adds a fourth. Parts of 100, 50
  // and 10 bytes need 172 bytes; 20 residual bytes raise that to 196.
  if (with_residuals) total += 4 + residual_bytes.size();
  std::string blob;
  blob.reserve(total);
  append_u32(blob, json.size());
  blob.append(json);
  append_u32(blob, weights_bytes.size());
  blob.append(weights_bytes);
  append_u32(blob, mask_bytes.size());
  blob.append(mask_bytes);
  if (with_residuals) {
    append_u32(blob, residual_bytes.size());
    blob.append(residual_bytes);
  }
  return blob;
}

// Any truncation, bad record or leftover byte throws, so a caller gets either all sections or
// none.
ChunkSections read_chunk_bytes(std::string_view blob, std::string_view origin) {
  BlobCursor cur(blob);
  const std::uint32_t meta_len = cur.read_u32("chunk_meta_len");
  const std::string_view meta_json = cur.take(meta_len, "chunk_meta_json");
  core::JsonTree record;
  try {
    record = core::json_loads(meta_json);
  } catch (const core::ValueError& e) {
    // The origin is added only to JSON parsing errors; errors from the cursor or from building the
    // record pass through without it.
    if (origin.empty()) throw;
    throw core::ValueError(std::string(origin) + ": " + e.what());
  }
  // Must come before the length reads below finish, as the test for a residual section uses the
  // decoded flag and not the number of bytes left.
  ChunkSections out{ChunkMeta::from_dict(*record), {}, {}, {}};
  const std::uint32_t weights_len = cur.read_u32("weights_len");
  // Copied into an owned string, so the result does not depend on the blob's lifetime.
  out.weights_bytes = std::string(cur.take(weights_len, "weights_bytes"));
  const std::uint32_t mask_len = cur.read_u32("mask_len");
  out.mask_bytes = std::string(cur.take(mask_len, "mask_bytes"));
  if (out.chunk_meta.has_residuals) {
    const std::uint32_t residual_len = cur.read_u32("residual_len");
    out.residual_bytes = std::string(cur.take(residual_len, "residual_bytes"));
  }
  // Also catches a flag that disagrees with the contents: a residual section behind has_residuals
  // = false shows up here as trailing bytes.
  if (cur.left() != 0) {
    throw core::ValueError("chunk blob has " + std::to_string(cur.left()) +
                           " trailing bytes after declared sections");
  }
  return out;
}

// Pairs each index with the axis at the same position. Indices {2, 0, 1} for time, y and x at
// width 3 give "chunks/t002_y000_x001.zorvc". The width is a minimum, so 12345 at width 3 keeps
// all its digits.
std::string encode_chunk_filename(const std::vector<std::int64_t>& chunk_id,
                                  const std::vector<std::string>& axes, int width) {
  if (chunk_id.size() != axes.size()) {
    throw core::ValueError("chunk_id length " + std::to_string(chunk_id.size()) +
                           " != axes length " + std::to_string(axes.size()));
  }
  if (width < 0) throw core::ValueError("width must be >= 0");
  std::string name(kChunkDir);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const AxisPrefix* entry = nullptr;
    for (const AxisPrefix& p : kAxisPrefix) {
      if (p.axis == axes[i]) entry = &p;
    }
    if (entry == nullptr) {
      throw core::ValueError("axis " + core::quote(axes[i]) +
                             " has no reserved chunk-filename prefix; declare one in "
                             "zorvkit.format.blob_codec._AXIS_PREFIX");
    }
    if (i > 0) name.push_back('_');
    name.push_back(entry->prefix);
    // Sign-aware zero padding: -5 at width 4 is "-005".
    name += fmt::format("{:0{}d}", chunk_id[i], width);
  }
  name.append(kChunkExt);
  return name;
}

// Drops everything up to the last slash, then reads the stem token by token:
// "chunks/t002_y000.zorvc" gives the axes time and y with the indices 2 and 0. The directory
// itself is not checked.
std::pair<std::vector<std::string>, std::vector<std::int64_t>> decode_chunk_filename(
    std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.ends_with(kChunkExt)) {
    throw core::ValueError("not a chunk filename: " + core::quote(path));
  }
  // The suffix check above guarantees that this subtraction cannot wrap around.
  const std::string_view stem = name.substr(0, name.size() - kChunkExt.size());

  std::pair<std::vector<std::string>, std::vector<std::int64_t>> out;
  std::size_t start = 0;
  while (true) {
    const auto sep = stem.find('_', start);
    const std::string_view token =
        stem.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);

    // Needs a letter and at least one digit, which also refuses the empty tokens made by a
    // doubled, leading or trailing underscore.
    bool well_formed = token.size() >= 2 && token[0] >= 'a' && token[0] <= 'z';
    for (std::size_t k = 1; k < token.size() && well_formed; ++k) {
      well_formed = is_ascii_digit(token[k]);
    }
    if (!well_formed) {
      throw core::ValueError("malformed chunk filename token: " + core::quote(token) + " in " +
                             core::quote(path));
    }
    const AxisPrefix* entry = nullptr;
    for (const AxisPrefix& p : kAxisPrefix) {
      if (p.prefix == token[0]) entry = &p;
    }
    // A well-formed token can still carry a letter missing from the table, such as "q1", and gets
    // its own message.
    if (entry == nullptr) {
      throw core::ValueError("unknown axis prefix " + core::quote(token.substr(0, 1)) + " in " +
                             core::quote(path));
    }
    std::uint64_t index = 0;
    for (std::size_t k = 1; k < token.size(); ++k) {
      const auto digit = static_cast<std::uint64_t>(token[k] - '0');
      // Tests before multiplying, so index * 10 + digit never passes the signed 64-bit maximum,
      // 9223372036854775807. At index 922337203685477580 a digit of 7 is accepted and gives
      // exactly that maximum, while 8 lowers the limit to 922337203685477579 and throws.
      if (index > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) /
                      10) {
        throw core::ValueError("chunk filename index out of range: " + core::quote(token) +
                               " in " + core::quote(path));
      }
      index = index * 10 + digit;
    }
    // Axes come back in token order, and a repeated letter yields its axis twice.
    out.first.emplace_back(entry->axis);
    out.second.push_back(static_cast<std::int64_t>(index));

    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

}  // namespace zorvkit::format
