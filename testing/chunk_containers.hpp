// Writing containers of chunks with known contents, for the reader tests:
// the chunks go through the toolkit's own section encoders, the chunk codec
// and the container writer, so a test controls every stored value without
// running a compressor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/manifest.hpp"

namespace zorvkit::testing {

// One chunk: its core in the cube, its network, and optional mask and
// residuals over its window (the reader's chunk_window of the manifest).
struct TestChunk {
  reader::ChunkId id{};
  reader::ChunkBounds core{};
  core::Json model_config;
  // The leading flat weights: the chunk stores them zero-padded to the
  // configuration's layout (which FakeNativeRuntime's network does not
  // notice), as float16 (quantization_bit 0) or through the layout's int8 /
  // int16 quantization (8, 16).
  std::vector<float> weights;
  int quantization_bit = 0;
  core::Json train_data_range = core::Json::array();
  core::Json extras = core::Json{{"norm_mode", 3}};
  std::optional<format::TrainTimeRange> train_time_range{};
  // Validity of the window's pixels, frames x rows x columns (1 = valid);
  // empty: the chunk stores no mask.
  std::vector<std::uint8_t> validity{};
  std::string mask_mode = "dynamic";
  // Applied to the packed mask section before the blob is framed (see
  // restream_mask_section).
  std::function<void(std::string& section)> edit_mask{};
  // Residuals stored for the window: flat ((t * H + y) * W + x) * C + c
  // indices and values in physical units; empty: no residual section.
  encoder::ResidualOutliers residuals{};
  // Applied to the packed residual section before the blob is framed, to
  // store a damaged one (see repeat_residual_position) or streams written
  // otherwise (see restream_residual_section).
  std::function<void(std::string& section)> edit_residuals{};
};

// Damages frame `frame` of a packed residual section the way a corrupted
// position stream would: its second position repeats the first (a delta of
// 0), so a reader refuses that frame ("positions do not ascend") while the
// header and every other frame stay readable. The frame must hold at least
// two stored values (ValueError otherwise).
void repeat_residual_position(std::string& section, std::int64_t frame);

// A Meta of a T x H x W x C float32 cube with the given time values (none
// when empty) and global dates (null: absent).
format::Meta test_meta(std::int64_t frames, std::int64_t height, std::int64_t width,
                       std::int64_t bands, const std::vector<std::string>& stamps = {},
                       const core::Json& global_start = nullptr,
                       const core::Json& global_end = nullptr);

// The chunk's blob (chunk record and sections).
std::string test_chunk_blob(const TestChunk& chunk, const reader::ChunkBounds& window,
                            std::int64_t bands);

// Writes a container with `meta`, the manifest's chunk grid and overlaps
// from `layout` (its chunks are ignored) and one entry per chunk.
void write_test_container(const std::filesystem::path& path, const format::Meta& meta,
                          const reader::Manifest& layout, const std::vector<TestChunk>& chunks);

// How large the trees of write_record_container are.
struct RecordSizes {
  std::size_t date_keys = 4;         // keys of the global start and end dates, maps
  std::size_t extras = 4;            // meta.json's extra keys, each an object
  std::size_t description_keys = 4;  // keys of each band's description
  std::size_t source_assets = 4;     // entries of each sensor's source_assets
};

// A container of two chunks side by side over a 3 x 4 x 8 x 2 cube whose
// records hold a tree wherever the format takes a value as read: bands
// with descriptions (maps of `description_keys` objects), units, valid
// ranges, fill values, wavelengths and common names; dated time values
// with sensor ids, units and global dates that are maps; two sensors
// with platforms and source_assets (objects); the crs as an object;
// `extras` extra keys; and in each chunk's record an int8 quantization
// (scales, sizes and components), train data ranges, a train time range,
// residual info and extras holding a tree, beside a mask and residuals.
// Its model configuration is testing::tiny_config for two bands, which
// the fake native runtime decodes.
void write_record_container(const std::filesystem::path& path, const RecordSizes& sizes = {});

// A one-chunk container of a 2 x 4 x 4 x 1 cube (the tiny configuration,
// float16 weights) whose weights section is one zstd frame of `inflated`
// zero bytes, its size recorded in the frame header unless `record_size`
// is false. The layout takes a few kilobytes; the file stays small
// whatever `inflated` is.
void write_oversized_weights_container(const std::filesystem::path& path, std::uint64_t inflated,
                                       bool record_size = true);

}  // namespace zorvkit::testing
