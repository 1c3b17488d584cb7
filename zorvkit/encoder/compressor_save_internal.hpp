// The saving theme's pieces that both compressors (the native class and the
// CUDA backend's) share and tests call alone: the records built from
// explicit state, the pixel-shape and mask-mode rules, the time-text rule,
// the rectified sibling's name, and the writing step that follows
// packaging.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "zorvkit/core/datetime.hpp"

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::encoder::detail {

// The time text of a record: text kept as it is, other values in their text
// form; the first blank becomes "T" when there is no "T", and "Z" is
// appended unless the text ends in "Z" or carries an offset ("+" at index 10
// or later, "-" at index 11 or later).
std::string isoize(const core::Json& value);
std::string isoize(const core::DateTime& value);

// What the records are built from: the cube's meta_info, the model
// configuration (null when none was built) and the global dates. Borrowed.
struct RecordSource {
  const core::Json& meta_info;
  const core::Json& config;
  const std::optional<core::DateTime>& global_start_date;
  const std::optional<core::DateTime>& global_end_date;
};

// The chunk record of a trained model: a copy of the configuration, the
// quantization recipe, the training data range (one pair per band; [0, 1]
// each without "data_range"), the time window (only with both global
// dates) and the extras "norm_mode", "local_xyz_params",
// "local_planar_params" and a true "use_log". Errors of the records and the
// conversions pass through.
format::ChunkMeta build_chunk_meta(const RecordSource& source, const core::Json& quant_info_dict,
                                   bool has_residuals,
                                   const std::optional<core::Json>& residual_info_dict);

// The cube's dataset record for a (T, H, W, C) pixel shape: bands from
// "bands" (a list of band records) or from names, scales, offsets and data
// ranges; crs, transform (none when unusable), pixel anchor, missing fill,
// use_log and the time axis. With `read_sensors` false the "sensors" and
// "sensor_id" entries are not read (no sensor list, no per-frame ids).
// IndexError for too few names or ranges.
format::Meta build_outer_meta(const RecordSource& source,
                              const std::array<std::int64_t, 4>& pixel_shape, bool read_sensors);

// (T, H, W, C) of the unpadded cube: "original_shape" when present
// (ValueError unless it holds four values), else the number of "timestamps"
// (0 when absent), "height" (0), "width" (0) and "n_bands" (1).
std::array<std::int64_t, 4> pixel_shape(const core::Json& meta_info);

// "dynamic-xor" (exact case) becomes "dynamic", with the warning line on
// `warn` when given; every other mode is returned unchanged.
std::string normalize_mask_mode(const std::string& mask_mode, std::ostream* warn);

// "out.zorv" (any letter case of the suffix) -> "out-rectified.zorv";
// any other name gets "-rectified.zorv" appended.
std::string rectified_name(const std::string& filename);

// The last packaging step of both compressors: the quality records into the
// chunk records (the standard one's also as the rectified record's
// "quality_metrics_pre_residual"; a null record is left out), the three
// sections and the residual record's "outlier_count" into `result`.
void finish_packaging(PackagingResult& result, const core::Json& quality_std,
                      const core::Json& quality_rect, std::string weights_bytes,
                      std::string mask_bytes, std::string residual_bytes,
                      const std::optional<core::Json>& residual_info);

// The part of save_zorv after packaging: writes the standard container and,
// when a value escaped, the rectified sibling, with their lines.
void write_saved_containers(const std::filesystem::path& filename, const PackagingResult& result,
                            bool save_residuals, std::ostream& out);

// The part of save_chunk_blob after packaging: chooses the record, frames
// the blob, writes it atomically (parent folders created) and prints the
// blob line.
ChunkBlobResult write_chunk_blob(const std::filesystem::path& filename,
                                 const PackagingResult& result, bool save_residuals,
                                 std::ostream& out);

// A compressor's packaging step, given the save's settings (mask mode
// already normalised).
using Packager = std::function<PackagingResult(int quantization_bit, const std::string& mask_mode,
                                               bool save_residuals,
                                               const core::Json& residual_threshold,
                                               const std::string& residual_dtype)>;

// save_zorv of both compressors: the mask mode normalised (with the
// warning line), packaging, then write_saved_containers.
void save_zorv(const std::filesystem::path& filename, const SaveOptions& options,
               const Packager& package, std::ostream& out);
// save_chunk_blob of both compressors: the mask mode normalised (no
// warning), packaging, then write_chunk_blob.
ChunkBlobResult save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options,
                                const Packager& package, std::ostream& out);

// The single-chunk container around one framed blob.
void write_v09_container(const std::filesystem::path& filename, const format::Meta& meta,
                         const std::string& chunk_blob);

}  // namespace zorvkit::encoder::detail
