// Chunk records and the ".zorvc" chunk blob: the ChunkMeta record as
// one-line JSON text, then the weights section, the nodata-mask section and,
// exactly when the record's `has_residuals` is true, the residual section.
// Each part is preceded by its byte length as an unsigned 32-bit
// little-endian integer; nothing else is stored.
//
// Byte strings are std::string (owned) and std::string_view (borrowed).
// Records are plain mutable values; every function here is re-entrant and
// keeps no state, so any number of threads may call them at once.
//
// JSON-valued fields hold core::Json (null = absent) and keep the JSON kind
// they were read with: list copies keep their elements unconverted. A
// record's `release_json()` empties them without allocating; a ChunkMeta
// calls it when it ends (for its quantization record too), and a
// `from_dict` that throws releases so what it had built (format/meta.hpp
// says why). Assigning over a record leaves its old trees to the JSON
// library's release: an owner that replaces one releases it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::format {

// Recipe for dequantizing the weights section. Written keys: mode, then
// scales, sizes, components, decoder_size, decoder_name, scale when set.
struct QuantizationInfo {
  std::string mode{};
  core::Json scales{};      // array (elements as read) or null
  core::Json sizes{};       // array (elements as read) or null
  core::Json components{};  // array (elements as read) or null
  std::optional<std::int64_t> decoder_size{};
  core::Json decoder_name{};  // as read
  std::optional<double> scale{};

  static QuantizationInfo from_dict(const core::Json& d);
  // Made by core::json_copy: a to_dict cut short by memory releases what it
  // made without allocating (readers make it to decode the weights).
  core::Json to_dict() const;
  void release_json() noexcept;
  bool operator==(const QuantizationInfo&) const = default;
};

// Recipe for decoding the residual section. Every field has a default;
// to_dict always writes all ten keys (an absent band_scales as null).
struct ResidualInfo {
  std::string dtype = "int16";
  // Scalar threshold, or one per band.
  std::variant<double, std::vector<double>> threshold = 0.005;
  double scale = 1.0;
  std::string main_codec = "zstd";
  std::string outlier_layout = "chunked_v1";
  std::int64_t outlier_count = 0;
  double outlier_value_scale = 1.0;
  std::string outlier_vals_codec = "lzma";
  std::string value_mode = "perframe_int16";
  std::optional<std::vector<double>> band_scales{};

  // A present key counts whatever its value (null under "scale" is a type
  // error, not the default). A "band_scales" that is not an array is absent.
  static ResidualInfo from_dict(const core::Json& d);
  core::Json to_dict() const;
  bool operator==(const ResidualInfo&) const = default;
};

// Time window the chunk's temporal grid was trained against; start and end
// are carried as text, never parsed here.
struct TrainTimeRange {
  std::string start{};
  std::string end{};
  std::int64_t n_frames = 0;

  static TrainTimeRange from_dict(const core::Json& d);
  core::Json to_dict() const;
  bool operator==(const TrainTimeRange&) const = default;
};

// The record at the head of every chunk blob. Written keys: model_config,
// quantization_info, train_data_range, has_residuals, then train_time_range
// and residual_info when set, then the extras in their order, each only when
// the output does not hold its key yet.
struct ChunkMeta {
  ChunkMeta() = default;
  ChunkMeta(const ChunkMeta&) = default;
  ChunkMeta(ChunkMeta&&) noexcept = default;
  ChunkMeta& operator=(const ChunkMeta&) = default;
  ChunkMeta& operator=(ChunkMeta&&) noexcept = default;
  // Releases its trees without allocating (release_json): a chunk's
  // record ends without allocating wherever its end comes.
  ~ChunkMeta();

  core::Json model_config = core::Json::object();
  QuantizationInfo quantization_info;
  // One row [low, high] per band; rows and elements as read.
  core::Json train_data_range = core::Json::array();
  std::optional<TrainTimeRange> train_time_range{};
  // Alone decides whether the blob carries a residual section.
  bool has_residuals = false;
  std::optional<ResidualInfo> residual_info{};
  // Every other top-level entry ("extras" included), in input order.
  core::Json extras = core::Json::object();

  // Reads residual_info and train_time_range before the required keys
  // model_config, quantization_info, train_data_range (KeyError naming the
  // first missing one).
  static ChunkMeta from_dict(const core::Json& d);
  core::Json to_dict() const;
  void release_json() noexcept;
  bool operator==(const ChunkMeta&) const = default;
};

// A parsed chunk blob; every section is an owned copy.
struct ChunkSections {
  ChunkMeta chunk_meta;
  std::string weights_bytes{};
  std::string mask_bytes{};
  std::string residual_bytes{};  // empty when the blob has none
};

// Frames a chunk. `residual_bytes` is written (with its length field, even
// when empty) only when `chunk_meta.has_residuals` is true, and ignored
// otherwise. ValueError when the JSON text or a section is 2^32 bytes or
// longer; errors of `chunk_meta.to_dict()` pass through. Allocates the blob
// once at its final size.
std::string write_chunk_bytes(const ChunkMeta& chunk_meta, std::string_view weights_bytes,
                              std::string_view mask_bytes, std::string_view residual_bytes = {});

// Parses one whole blob, reading it in place and copying each section once.
// Every length is checked against the bytes left before anything is copied
// (ValueError "chunk blob truncated reading <field>: need <n> bytes at
// offset <off>, but blob is <size> bytes"); leftover bytes fail with
// ValueError "chunk blob has <k> trailing bytes after declared sections".
// The JSON text is decoded (ValueError for invalid UTF-8 or JSON, errors of
// ChunkMeta::from_dict unchanged) before any later field is checked; a
// non-empty `origin` ("'x.zorv': member 'chunks/...'") prefixes the JSON
// error with where the blob came from.
ChunkSections read_chunk_bytes(std::string_view blob, std::string_view origin = {});

// ZIP member name of a chunk, e.g. {0, 3, 12} over {"time", "y", "x"} ->
// "chunks/t0000_y0003_x0012.zorvc". Indexes are zero-padded to at least
// `width` digits (a minus sign counts) and never cut. Axes must be among
// "time", "y", "x", "band", "z". ValueError for unequal lengths (checked
// first), an unknown axis, or a negative width. The result is a member name
// inside the container, always with "/" as separator, not a filesystem path.
std::string encode_chunk_filename(const std::vector<std::int64_t>& chunk_id,
                                  const std::vector<std::string>& axes, int width = 4);

// Axis names and indexes of a chunk member name; only the part after the
// last "/" is examined (no other separator is recognised). ValueError for a
// name not ending in ".zorvc", a malformed token, an unknown axis prefix or
// an index beyond the 64-bit range.
std::pair<std::vector<std::string>, std::vector<std::int64_t>> decode_chunk_filename(
    std::string_view path);

}  // namespace zorvkit::format
