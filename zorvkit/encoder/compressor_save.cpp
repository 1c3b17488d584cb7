// Saving: packaging a trained model into its sections and records, then
// writing a single-chunk container (and its rectified sibling) or one chunk
// blob for the tiled pipeline.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_save_internal.hpp"
#include "zorvkit/format/affine.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"

namespace zorvkit::encoder {

namespace {

using core::Json;
namespace record = core::record;

bool is_sequence(const Json& v) { return v.is_array(); }

// One entry per band of a scale or offset setting: a list is used as it is,
// any other value converted once and repeated.
std::vector<double> per_band_numbers(const Json& value, std::int64_t bands) {
  // A list is returned at its own length, neither padded nor cut to bands, so the caller must test
  // the index before reading an entry.
  std::vector<double> out;
  if (value.is_array()) {
    for (const Json& v : value) out.push_back(core::to_float(v));
    return out;
  }
  // The clamp to 0 matters because a negative count cast to size_t would become a huge length;
  // with it, a negative count gives an empty vector.
  out.assign(static_cast<std::size_t>(std::max<std::int64_t>(bands, 0)), core::to_float(value));
  return out;
}

}  // namespace

// ---- Time text and names ---------------------------------------------------

std::string detail::isoize(const core::Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : core::to_text(value);
  // Only a "T" before the first blank counts as the date-time separator: a
  // trailing zone name such as "UTC" holds one too.
  const auto space = text.find(' ');
  // find returns npos when there is no "T", and npos is larger than any real position, so one
  // comparison covers both "no T at all" and "T only after the blank". "2024-01-01 06:30:00" has
  // its blank at 10 and no "T", becomes "2024-01-01T06:30:00" and leaves the function with a "Z"
  // at the end.
  if (space != std::string::npos && text.find('T') > space) text[space] = 'T';
  const bool zulu = !text.empty() && text.back() == 'Z';
  // The sign searches start past the ten characters of a YYYY-MM-DD date, because its hyphens at 4
  // and 7 must not pass for a zone offset. "2024-01-01T06:30:00-05:00" has a "-" at 19 and is
  // returned without a "Z". A shorter text is searched from its end, which finds nothing.
  const auto plus = text.find('+', 10 < text.size() ? 10 : text.size());
  const auto minus = text.find('-', 11 < text.size() ? 11 : text.size());
  if (zulu || plus != std::string::npos || minus != std::string::npos) return text;
  return text + "Z";
}

std::string detail::isoize(const core::DateTime& value) { return isoize(Json(value.str())); }

std::string detail::normalize_mask_mode(const std::string& mask_mode, std::ostream* warn) {
  if (mask_mode != "dynamic-xor") return mask_mode;
  if (warn != nullptr) {
    *warn << "Warning: 'dynamic-xor' is no longer supported, falling back to 'dynamic'.\n";
  }
  return "dynamic";
}

std::string detail::rectified_name(const std::string& filename) {
  constexpr std::string_view kSuffix = ".zorv";
  if (filename.size() >= kSuffix.size()) {
    // Only this copy of the last five characters is lowercased, so the stem keeps its letter case:
    // "Out.ZORV" becomes "Out-rectified.zorv". A folder in the name is part of the stem, which
    // puts the sibling beside the standard container.
    std::string tail = filename.substr(filename.size() - kSuffix.size());
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (tail == kSuffix) {
      return filename.substr(0, filename.size() - kSuffix.size()) + "-rectified.zorv";
    }
  }
  return filename + "-rectified.zorv";
}

// ---- Records -----------------------------------------------------------------

format::ChunkMeta detail::build_chunk_meta(const RecordSource& source,
                                           const core::Json& quant_info_dict, bool has_residuals,
                                           const std::optional<core::Json>& residual_info_dict) {
  const Json& meta_info = source.meta_info;
  const auto& start_date = source.global_start_date;
  const auto& end_date = source.global_end_date;
  format::ChunkMeta chunk;
  // A null configuration is stored as an empty object, so the record's model_config is an object
  // even when no model configuration was built.
  chunk.model_config = source.config.is_null() ? Json::object() : core::map_copy(source.config);
  chunk.quantization_info = format::QuantizationInfo::from_dict(quant_info_dict);
  chunk.has_residuals = has_residuals;

  // The time window only with both global dates: no fallback to the stamps.
  if (start_date && end_date) {
    // The frame count is the number of stamps, not a span worked out from the two dates; it is 0
    // when the stamps are absent or not a list.
    const Json* stamps = record::find(meta_info, "timestamps");
    chunk.train_time_range = format::TrainTimeRange{
        .start = detail::isoize(*start_date),
        .end = detail::isoize(*end_date),
        .n_frames = stamps != nullptr && stamps->is_array()
                        ? static_cast<std::int64_t>(stamps->size())
                        : 0};
  }

  const Json* n_bands_value = record::find(meta_info, "n_bands");
  const std::int64_t n_bands = n_bands_value != nullptr ? core::to_int(*n_bands_value) : 1;
  const Json* data_range = record::find_set(meta_info, "data_range");
  Json rows = Json::array();
  if (data_range == nullptr) {
    // Without a data range each band gets the pair [0, 1], so three bands give three equal rows
    // and zero bands give none.
    for (std::int64_t b = 0; b < n_bands; ++b) rows.push_back(Json::array({0.0, 1.0}));
  } else {
    record::require_array(*data_range, "data_range");
    // Two entries can mean one pair or two per-band pairs, and the first entry decides. With three
    // bands, [0, 255] is one pair and is repeated into three rows, while [[0, 255], [0, 100]] goes
    // to the other branch. The size test must come first, since it keeps an empty list from being
    // indexed.
    if (data_range->size() == 2 && !is_sequence((*data_range)[0])) {
      for (std::int64_t b = 0; b < n_bands; ++b) rows.push_back(core::list_copy(*data_range));
    } else {
      // Here the number of rows follows the list itself; n_bands plays no part.
      for (const Json& pair : *data_range) rows.push_back(core::list_copy(pair));
    }
  }
  chunk.train_data_range = std::move(rows);

  if (residual_info_dict) {
    chunk.residual_info = format::ResidualInfo::from_dict(*residual_info_dict);
  }

  Json extras = Json::object();
  for (const char* key : {"norm_mode", "local_xyz_params", "local_planar_params"}) {
    // A key that is not set is left out of the extras altogether instead of being written as null.
    if (const Json* v = record::find_set(meta_info, key)) extras[key] = *v;
  }
  // A tiled container's meta.json is built once for all chunks and keeps
  // use_log false, so a chunk trained in log space says so itself; readers
  // prefer the chunk's flag.
  if (const Json* log = record::find(meta_info, "use_log"); log != nullptr && core::truth(*log)) {
    // Only a true flag is written. A false or absent one leaves no key, so the chunk then says
    // nothing about log space.
    extras["use_log"] = true;
  }
  chunk.extras = std::move(extras);
  return chunk;
}

format::Meta detail::build_outer_meta(const RecordSource& source,
                                      const std::array<std::int64_t, 4>& pixel_shape,
                                      bool read_sensors) {
  const std::int64_t bands = pixel_shape[3];
  const Json& info = source.meta_info;
  const auto& start_date = source.global_start_date;
  const auto& end_date = source.global_end_date;
  // The result is a copy of the stored value, or the fallback when the key is not found. Callers
  // can therefore change what they get, as the band names below do, without touching the cube's
  // meta_info.
  const auto value_or = [&](const char* key, Json fallback) -> Json {
    const Json* v = record::find(info, key);
    return v != nullptr ? *v : std::move(fallback);
  };

  format::Meta meta;
  meta.shape.assign(pixel_shape.begin(), pixel_shape.end());
  // The axis names must stay in the order of pixel_shape, which is (T, H, W, C); the band count
  // above is read from index 3 for the same reason.
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = core::to_text(value_or("dtype", "uint8"));

  // A "bands" list takes precedence as a whole: names, scales, offsets and ranges are then not
  // consulted, and the number of band records is the length of the list.
  if (const Json* listed = record::find(info, "bands"); listed != nullptr && listed->is_array()) {
    for (const Json& entry : *listed) meta.bands.push_back(format::BandInfo::from_dict(entry));
  } else {
    Json names = value_or("band_names", Json());
    // An absent or empty name setting is replaced by numbered names counted from 1, so three bands
    // become B1, B2 and B3.
    if (!core::truth(names)) {
      names = Json::array();
      for (std::int64_t b = 1; b <= bands; ++b) names.push_back("B" + std::to_string(b));
    }
    record::require_array(names, "band_names");
    const std::vector<double> scales = per_band_numbers(value_or("scale_factor", 1.0), bands);
    const std::vector<double> offsets = per_band_numbers(value_or("add_offset", 0.0), bands);
    const Json ranges = value_or("data_range", Json());
    // This is the same one-pair test as in build_chunk_meta. The two have to agree, or the
    // training range of a chunk and the valid range of a band would read the same setting
    // differently.
    const bool one_pair = ranges.is_array() && ranges.size() == 2 && !is_sequence(ranges[0]);
    if (!ranges.is_null() && !one_pair) record::require_array(ranges, "data_range");
    // The band count from the pixel shape drives the loop. Surplus names, scales, offsets or
    // ranges are ignored, while a missing name or range raises IndexError below.
    for (std::int64_t i = 0; i < bands; ++i) {
      const auto u = static_cast<std::size_t>(i);
      if (u >= names.size()) {
        throw core::IndexError("band_names has " + std::to_string(names.size()) + " entries for " +
                               std::to_string(bands) + " bands");
      }
      format::BandInfo band;
      band.name = core::to_text(names[u]);
      // Scales and offsets are more lenient than names: a list that is too short is completed with
      // the neutral values 1 and 0. Scales of [0.5] for two bands give 0.5 and then 1.0.
      band.scale_factor = u < scales.size() ? scales[u] : 1.0;
      band.add_offset = u < offsets.size() ? offsets[u] : 0.0;
      if (one_pair) {
        band.valid_range = core::list_copy(ranges);
      } else if (!ranges.is_null()) {
        // Checked before the access, because indexing a const JSON array out of bounds is
        // undefined behaviour. With no data range at all, neither branch runs and valid_range
        // keeps its default.
        if (u >= ranges.size()) {
          throw core::IndexError("data_range has " + std::to_string(ranges.size()) +
                                 " entries for " + std::to_string(bands) + " bands");
        }
        band.valid_range = core::list_copy(ranges[u]);
      }
      meta.bands.push_back(std::move(band));
    }
  }

  if (const Json* crs = record::find(info, "crs"); crs != nullptr && core::truth(*crs)) {
    meta.crs = *crs;
  }
  // An unusable transform is stored as none rather than failing the save.
  if (const Json* t = record::find_set(info, "transform");
      t != nullptr && !(t->is_array() && t->empty())) {
    // Only core::Error is taken to mean an unusable transform; any other exception still ends the
    // save.
    try {
      meta.transform = format::coerce_affine(*t);
    } catch (const core::Error&) {
      meta.transform.reset();
    }
  }
  meta.pixel_anchor = core::to_text(value_or("pixel_anchor", "upper_left"));
  meta.missing_fill = value_or("missing_fill", Json());
  meta.use_log = core::truth(value_or("use_log", false));

  const Json stamps = value_or("timestamps", Json::array());
  // The time record exists only when there are stamps. Without them the calendar, the global dates
  // and the per-frame sensor ids are not written either, and meta.time stays unset.
  if (core::truth(stamps)) {
    record::require_array(stamps, "timestamps");
    format::TimeInfo time;
    time.values = Json::array();
    for (const Json& s : stamps) time.values.push_back(detail::isoize(s));
    time.calendar = core::to_text(value_or("calendar", "gregorian"));
    // Each global date is written on its own here, unlike the chunk record's time window, which
    // needs both.
    if (start_date) time.global_start = detail::isoize(*start_date);
    if (end_date) time.global_end = detail::isoize(*end_date);
    // With read_sensors false the pointer is null and the key is never looked up, so a malformed
    // sensor_id cannot fail such a save.
    const Json* ids = read_sensors ? record::find_set(info, "sensor_id") : nullptr;
    if (ids != nullptr) {
      record::require_array(*ids, "sensor_id");
      // meta.json readers refuse unequal lengths: never write such a record.
      if (ids->size() != stamps.size()) {
        throw core::ValueError("time.sensor_id length " + std::to_string(ids->size()) +
                               " != time.values length " + std::to_string(stamps.size()));
      }
      std::vector<std::int64_t> out;
      for (const Json& id : *ids) out.push_back(core::to_int(id));
      time.sensor_id = std::move(out);
    }
    meta.time = std::move(time);
  }

  // The sensor list does not depend on the time axis: it is stored even when there are no
  // timestamps.
  if (const Json* sensors = read_sensors ? record::find(info, "sensors") : nullptr;
      sensors != nullptr && core::truth(*sensors)) {
    record::require_array(*sensors, "sensors");
    std::vector<format::SensorInfo> out;
    for (const Json& s : *sensors) out.push_back(format::SensorInfo::from_dict(s));
    meta.sensors = std::move(out);
  }
  return meta;
}

std::array<std::int64_t, 4> detail::pixel_shape(const core::Json& meta_info) {
  std::array<std::int64_t, 4> shape{};
  // When original_shape is present it decides all four values, and timestamps, height, width and
  // n_bands are not read.
  if (const Json* original = record::find(meta_info, "original_shape")) {
    record::require_array(*original, "original_shape");
    if (original->size() != 4) {
      throw core::ValueError("original_shape must hold 4 values, got " +
                             std::to_string(original->size()));
    }
    for (std::size_t i = 0; i < 4; ++i) shape[i] = core::to_int((*original)[i]);
    return shape;
  }
  const Json* stamps = record::find(meta_info, "timestamps");
  shape[0] = stamps != nullptr && stamps->is_array() ? static_cast<std::int64_t>(stamps->size())
                                                     : 0;
  const Json* h = record::find(meta_info, "height");
  const Json* w = record::find(meta_info, "width");
  const Json* c = record::find(meta_info, "n_bands");
  shape[1] = h != nullptr ? core::to_int(*h) : 0;
  shape[2] = w != nullptr ? core::to_int(*w) : 0;
  // The band count falls back to 1, where the other axes fall back to 0. build_chunk_meta uses the
  // same default for n_bands, which keeps the two records in step.
  shape[3] = c != nullptr ? core::to_int(*c) : 1;
  return shape;
}

format::ChunkMeta ZORVCompressor::build_chunk_meta(
    const core::Json& quant_info_dict, bool has_residuals,
    const std::optional<core::Json>& residual_info_dict) const {
  const Json no_config;
  return detail::build_chunk_meta({meta_info, config ? *config : no_config, global_start_date_,
                                   global_end_date_},
                                  quant_info_dict, has_residuals, residual_info_dict);
}

format::Meta ZORVCompressor::build_outer_meta(
    const std::array<std::int64_t, 4>& pixel_shape) const {
  const Json no_config;
  return detail::build_outer_meta({meta_info, config ? *config : no_config, global_start_date_,
                                   global_end_date_},
                                  pixel_shape, /*read_sensors=*/true);
}

// ---- Sections and packaging -----------------------------------------------

std::string ZORVCompressor::build_mask_bytes(const std::string& mask_mode, std::int64_t frames,
                                             std::int64_t height, std::int64_t width) {
  // Without a cell mask the section is empty, even if a native pixel mask exists.
  if (!cpu_mask) return {};
  MaskSource source;
  // The spans only view the memory of the mask members, so those must stay alive and unchanged
  // until the call below returns.
  source.cell_validity = cpu_mask->span<std::uint8_t>();
  if (native_pixel_mask_) source.pixel_validity = native_pixel_mask_->span<std::uint8_t>();
  // The namespace qualifier is needed: inside the class the plain name would find this member
  // function and not the free function that builds the bytes.
  return encoder::build_mask_bytes(mask_mode, frames, height, width, source,
                                   config ? *config : Json(), *out_);
}

PackagingResult ZORVCompressor::build_v09_artifacts(int quantization_bit,
                                                    const std::string& mask_mode,
                                                    bool save_residuals,
                                                    const core::Json& residual_threshold,
                                                    const std::string& residual_dtype) {
  // The defaults go into the member itself, not into a local copy. They therefore reach the chunk
  // records, which copy the configuration later in this method, and they remain after the save.
  if (!config) config = Json::object();
  if (!config->contains("block_size")) (*config)["block_size"] = Json::array({1, 1});

  // The shape is settled once and then shared by the mask, the residuals and the dataset record,
  // so that all three describe the same cube.
  const std::array<std::int64_t, 4> shape = detail::pixel_shape(meta_info);
  const auto [frames, height, width, bands] = shape;

  *out_ << "Packaging ZORV assets...\n";
  // The weights come first because the scope below loads the model from their section and
  // quantization info, and both chunk records repeat that info.
  WeightsSection weights = build_weights_bytes(quantization_bit);
  std::string mask = build_mask_bytes(mask_mode, frames, height, width);

  std::string residual_bytes;
  std::optional<Json> residual_info;
  // These two stay null unless a branch fills them; finish_packaging leaves a null record out of
  // the extras.
  Json quality_std;
  Json quality_rect;
  {
    // Every measurement sees exactly what a reader decodes; the trainer is
    // back as the model when the scope closes, also on an error.
    auto scope = serialized_model(weights.section, weights.quantization_info);
    if (save_residuals) {
      ResidualSection section = build_residual_bytes(frames, height, width, bands,
                                                     residual_threshold, residual_dtype);
      residual_bytes = std::move(section.section);
      residual_info = std::move(section.residual_info);
    } else {
      // The check runs before the metrics, on the weights as decoded from the section, so a
      // failure there stops the save before anything is measured or written.
      check_decodes_finite(scope.weights());
      quality_std = compute_quality_metrics();
    }
  }

  PackagingResult result;
  result.meta = build_outer_meta(shape);
  // The standard record always says has_residuals false, even when residuals are saved, because
  // the standard container is written without a residual section.
  result.chunk_meta_std = build_chunk_meta(weights.quantization_info, false, std::nullopt);
  if (save_residuals) {
    result.chunk_meta_rect = build_chunk_meta(weights.quantization_info, true, residual_info);
    // With residuals, both quality records are taken from members after build_residual_bytes has
    // run, and compute_quality_metrics is not called here.
    quality_std = quality_metrics_base_;
    quality_rect = quality_metrics_resid_;
  }
  // The weights section may be moved only now: the scope that was given it has closed, and both
  // chunk records have been built.
  detail::finish_packaging(result, quality_std, quality_rect, std::move(weights.section),
                           std::move(mask), std::move(residual_bytes), residual_info);
  return result;
}

void detail::finish_packaging(PackagingResult& result, const Json& quality_std,
                              const Json& quality_rect, std::string weights_bytes,
                              std::string mask_bytes, std::string residual_bytes,
                              const std::optional<Json>& residual_info) {
  if (!quality_std.is_null()) result.chunk_meta_std.extras["quality_metrics"] = quality_std;
  // The rectified record needs its own quality record before it receives the standard one as the
  // "before" figure; without the first, neither is added.
  if (result.chunk_meta_rect && !quality_rect.is_null()) {
    result.chunk_meta_rect->extras["quality_metrics"] = quality_rect;
    if (!quality_std.is_null()) {
      result.chunk_meta_rect->extras["quality_metrics_pre_residual"] = quality_std;
    }
  }
  result.weights_bytes = std::move(weights_bytes);
  result.mask_bytes = std::move(mask_bytes);
  result.residual_bytes = std::move(residual_bytes);
  if (residual_info) {
    // This count later decides whether residuals are written at all. Without the key,
    // residual_outliers keeps the value it already had.
    if (const Json* count = record::find(*residual_info, "outlier_count")) {
      result.residual_outliers = core::to_int(*count);
    }
  }
}

// ---- Writing -------------------------------------------------------------------

void detail::write_v09_container(const std::filesystem::path& filename,
                                 const format::Meta& meta, const std::string& chunk_blob) {
  const std::int64_t frames = meta.n_frames();
  const std::int64_t height = meta.height();
  const std::int64_t width = meta.width();
  // The same member name goes into the manifest entry and the blob list. The two must match, as
  // the name is what ties the entry to its bytes.
  const std::string member = format::encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});

  reader::Manifest manifest;
  // One regular chunk spans each axis completely, so the chunk size equals the axis length. A cube
  // of 12 frames at 256 x 512 gets time bounds {0, 12}, y bounds {0, 256} and x bounds {0, 512}.
  manifest.chunk_grid.time = reader::AxisChunking{.n = 1, .regular = true, .size = frames};
  manifest.chunk_grid.y = reader::AxisChunking{.n = 1, .regular = true, .size = height};
  manifest.chunk_grid.x = reader::AxisChunking{.n = 1, .regular = true, .size = width};
  reader::ChunkEntry entry;
  entry.id = {0, 0, 0};
  entry.bounds.time = {0, frames};
  entry.bounds.y = {0, height};
  entry.bounds.x = {0, width};
  entry.file = member;
  // The size is that of the whole framed blob, chunk record included, not the sum of the raw
  // sections.
  entry.size_bytes = static_cast<std::int64_t>(chunk_blob.size());
  manifest.chunks.push_back(std::move(entry));

  const std::vector<reader::ChunkBlob> chunks{reader::ChunkBlob{member, chunk_blob}};
  reader::write_container(filename, meta, manifest, chunks);
}

void detail::write_saved_containers(const std::filesystem::path& filename,
                                    const PackagingResult& result, bool save_residuals,
                                    std::ostream& out) {
  out << "=== Saving Standard Version: " << filename.string() << " ===\n";
  // The standard container is written whatever the residual settings are, and it comes first, so
  // an error while writing the sibling happens after it is done.
  const std::string standard = format::write_chunk_bytes(result.chunk_meta_std,
                                                         result.weights_bytes, result.mask_bytes);
  write_v09_container(filename, result.meta, standard);

  // All three conditions are needed: residuals were requested, their record was built, and at
  // least one outlier was counted. write_chunk_blob applies the same test and has to be changed
  // together with this one.
  const bool rectified =
      save_residuals && result.chunk_meta_rect.has_value() && result.residual_outliers > 0;
  if (rectified) {
    const std::string name = rectified_name(filename.string());
    out << "=== Saving Rectified Version: " << name << " ===\n";
    // The sibling reuses the weights and mask bytes unchanged; it differs in its chunk record and
    // in the added residual section.
    const std::string blob =
        format::write_chunk_bytes(*result.chunk_meta_rect, result.weights_bytes,
                                  result.mask_bytes, result.residual_bytes);
    write_v09_container(name, result.meta, blob);
  } else if (save_residuals && result.chunk_meta_rect.has_value()) {
    out << "=== 0 outliers: skipping rectified version (residuals correct nothing) ===\n";
  }
  out << "All Versions Saved.\n";
}

ChunkBlobResult detail::write_chunk_blob(const std::filesystem::path& filename,
                                         const PackagingResult& result, bool save_residuals,
                                         std::ostream& out) {
  const bool rectified =
      save_residuals && result.chunk_meta_rect.has_value() && result.residual_outliers > 0;
  // One blob is written here, not two, so the record and the residual bytes must be chosen by the
  // same flag. A record that announces residuals next to an empty section would contradict the
  // blob.
  const format::ChunkMeta& chosen = rectified ? *result.chunk_meta_rect : result.chunk_meta_std;
  if (!rectified && save_residuals && result.chunk_meta_rect.has_value()) {
    out << " -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n";
  }
  const std::string blob =
      format::write_chunk_bytes(chosen, result.weights_bytes, result.mask_bytes,
                                rectified ? std::string_view(result.residual_bytes)
                                          : std::string_view());

  // A staged blob is reused by a rerun of the tiled pipeline, so a blob cut
  // short must never look finished: write beside it, then rename.
  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  {
    // If the write throws, commit is not reached and the blob does not appear under its final
    // name. The inner scope ends the file object before the success line is printed.
    core::AtomicFile file(filename);
    file.write(blob, "cannot write chunk blob " + filename.string());
    file.commit();
  }
  // One MB here is 1024 x 1024 bytes, so a blob of 3145728 bytes is reported as 3.00 MB.
  out << " -> chunk blob written: " << filename.string() << "  ("
      << core::format_fixed(static_cast<double>(blob.size()) / 1024.0 / 1024.0, 2) << " MB)\n";
  // The returned chunk record is the one framed into the blob, so its has_residuals agrees with
  // the file even when zero outliers led to the standard record.
  return ChunkBlobResult{result.meta, chosen, static_cast<std::int64_t>(blob.size())};
}

void detail::save_zorv(const std::filesystem::path& filename, const SaveOptions& options,
                       const Packager& package, std::ostream& out) {
  // The mode is normalised before packaging, so the packager never receives "dynamic-xor" from
  // here, and the warning comes out ahead of the packaging lines.
  const std::string mask_mode = normalize_mask_mode(options.mask_mode, &out);
  const PackagingResult result =
      package(options.quantization_bit, mask_mode, options.save_residuals,
              options.residual_threshold, options.residual_dtype);
  write_saved_containers(filename, result, options.save_residuals, out);
}

ChunkBlobResult detail::save_chunk_blob(const std::filesystem::path& filename,
                                        const SaveOptions& options, const Packager& package,
                                        std::ostream& out) {
  // The replacement is silent here, yet the packager still receives the normalised mode.
  const std::string mask_mode = normalize_mask_mode(options.mask_mode, nullptr);
  const PackagingResult result =
      package(options.quantization_bit, mask_mode, options.save_residuals,
              options.residual_threshold, options.residual_dtype);
  return write_chunk_blob(filename, result, options.save_residuals, out);
}

void ZORVCompressor::save_zorv(const std::filesystem::path& filename,
                               const SaveOptions& options) {
  // The generic lambda passes the five Packager arguments through in order, so its call must keep
  // matching the parameters of build_v09_artifacts. Capturing this is enough because the packager
  // runs before save_zorv returns.
  detail::save_zorv(
      filename, options,
      [this](const auto&... settings) { return build_v09_artifacts(settings...); }, *out_);
}

ChunkBlobResult ZORVCompressor::save_chunk_blob(const std::filesystem::path& filename,
                                                const SaveOptions& options) {
  return detail::save_chunk_blob(
      filename, options,
      [this](const auto&... settings) { return build_v09_artifacts(settings...); }, *out_);
}

}  // namespace zorvkit::encoder
