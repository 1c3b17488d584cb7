/*
 * Builds reader test containers from values the test picks, passing them through the real section
 * encoders, chunk codec and container writer. A chunk description becomes one blob: weights, mask
 * and optional residuals are encoded in turn, and a record describing them is framed with the
 * sections. The container writer repeats this per chunk, working out each window from the manifest
 * before encoding and recording the blob's size after. Two fixtures build on these steps: one
 * fills the records with nested JSON, the other swaps a chunk's weights section for a zstd frame
 * of zeros.
 */
#include "testing/chunk_containers.hpp"

#include <algorithm>
#include <span>
#include <sstream>
#include <string_view>

#include "testing/stream_claims.hpp"
#include "testing/tiny_config.hpp"
#include "testing/zero_frames.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compression.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::testing {

using core::Json;

format::Meta test_meta(std::int64_t frames, std::int64_t height, std::int64_t width,
                       std::int64_t bands, const std::vector<std::string>& stamps,
                       const Json& global_start, const Json& global_end) {
  format::Meta meta;
  meta.shape = {frames, height, width, bands};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  for (std::int64_t b = 0; b < bands; ++b) {
    format::BandInfo band;
    band.name = "B" + std::to_string(b + 1);
    // Wavelengths rise by 0.1 per band: B1 gets 0.5, B2 0.6, B3 0.7.
    band.center_wavelength = 0.5 + 0.1 * static_cast<double>(b);
    meta.bands.push_back(band);
  }
  meta.crs = "EPSG:32633";
  meta.transform = format::Affine(10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0);
  // One stamp or one global date is enough to create the time record. With none of them
  // `meta.time` stays unset, so a caller that dereferences it must pass at least one.
  if (!stamps.empty() || !global_start.is_null() || !global_end.is_null()) {
    format::TimeInfo time;
    if (!stamps.empty()) time.values = Json(stamps);
    time.global_start = global_start;
    time.global_end = global_end;
    meta.time = time;
  }
  return meta;
}

// `window` rather than the chunk's core sets the frame, row and column counts handed to the mask
// and residual encoders, so validity and residual indices must be laid out for the window.
std::string test_chunk_blob(const TestChunk& chunk, const reader::ChunkBounds& window,
                            std::int64_t bands) {
  // Handed to each encoder as its output stream; nothing here reads it back.
  std::ostringstream sink;
  const std::int64_t frames = window.time.end - window.time.start;
  const std::int64_t height = window.y.end - window.y.start;
  const std::int64_t width = window.x.end - window.x.start;

  // A weights section holds exactly the layout's weights: the few a test
  // gives come first, zeros after them.
  const native::ModelLayout layout = native::model_layout(chunk.model_config);
  // Checked before the resize below, which would otherwise silently cut off the surplus weights.
  if (chunk.weights.size() > layout.weight_count) {
    throw core::ValueError("a test chunk holds more weights than its layout");
  }
  std::vector<float> flat = chunk.weights;
  flat.resize(static_cast<std::size_t>(layout.weight_count), 0.0f);
  std::vector<encoder::WeightComponent> components;
  // The 8 and 16 bit paths split the flat weights into the layout's components. Any other value
  // keeps them as a single component named "weights".
  if (chunk.quantization_bit == 8 || chunk.quantization_bit == 16) {
    components = encoder::weight_components(flat, layout);
  } else {
    components.push_back({"weights", flat});
  }
  const encoder::WeightsSection weights =
      encoder::build_weights_bytes(components, chunk.quantization_bit, sink);

  encoder::MaskSource source;
  if (!chunk.validity.empty()) {
    // The encoder takes the cell validity as the sign that a mask exists and
    // prefers the pixel validity when both are given.
    source.cell_validity = std::span<const std::uint8_t>(chunk.validity);
    source.pixel_validity = source.cell_validity;
  }
  // Without validity the mode is forced to "no", whatever `mask_mode` says.
  std::string mask =
      encoder::build_mask_bytes(chunk.validity.empty() ? "no" : chunk.mask_mode, frames, height,
                                width, source, chunk.model_config, sink);
  // Runs even when the chunk has no validity, on whatever the encoder returned for mode "no";
  // `edit_residuals` below is called only when residuals exist.
  if (chunk.edit_mask) chunk.edit_mask(mask);

  format::ChunkMeta record;
  record.model_config = chunk.model_config;
  record.quantization_info = format::QuantizationInfo::from_dict(weights.quantization_info);
  record.train_data_range = chunk.train_data_range;
  record.train_time_range = chunk.train_time_range;
  record.extras = chunk.extras;
  std::string residual_section;
  if (!chunk.residuals.indices.empty()) {
    encoder::ResidualRequest request;
    request.frames = frames;
    request.height = height;
    request.width = width;
    request.bands = bands;
    request.residual_threshold = 0.0;
    request.residual_dtype = "int16";
    // The encoder fetches its outliers through this callback, which ignores its arguments and
    // returns the test's list, so no network has to be run to find them.
    const encoder::ResidualSection res = encoder::build_residual_bytes(
        request, Json(), chunk.model_config,
        [&](const Json&, const std::string&) { return chunk.residuals; }, nullptr, sink);
    record.has_residuals = true;
    record.residual_info = format::ResidualInfo::from_dict(res.residual_info);
    residual_section = res.section;
    if (chunk.edit_residuals) chunk.edit_residuals(residual_section);
  }
  return format::write_chunk_bytes(record, weights.section, mask, residual_section);
}

void repeat_residual_position(std::string& section, std::int64_t frame) {
  bool found = false;
  // Visits the section frame by frame and leaves the streams of other frames as they are. `found`
  // tells a missing frame apart from an edited one.
  restream_residual_section(section, [&](std::int64_t f, ResidualStreams& streams) {
    if (f != frame) return;
    found = true;
    std::string deltas = reader::fast_decompress(streams.positions);
    if (deltas.size() < 8) throw core::ValueError("the residual frame holds fewer than two values");
    // Deltas take 4 bytes each, so bytes 4 to 7 are the second. Positions 0, 5, 17 have steps 5
    // and 12; with the 5 zeroed they decode as 0, 0, 12, so later positions shift as well.
    std::fill_n(deltas.begin() + 4, 4, '\0');  // the second delta
    streams.positions = encoder::fast_compress(deltas);
  });
  if (!found) throw core::ValueError("no such residual frame");
}

void write_test_container(const std::filesystem::path& path, const format::Meta& meta,
                          const reader::Manifest& layout, const std::vector<TestChunk>& chunks) {
  reader::Manifest manifest = layout;
  // Only the grid and overlaps of `layout` are kept; entries are added again below, in the order
  // of `chunks`.
  manifest.chunks.clear();
  const reader::CubeExtent cube{meta.n_frames(), meta.height(), meta.width()};
  std::vector<reader::ChunkBlob> blobs;
  for (const TestChunk& chunk : chunks) {
    const std::string name = format::encode_chunk_filename(
        {chunk.id[0], chunk.id[1], chunk.id[2]}, {"time", "y", "x"});
    // The size starts at 0 because the window needs an entry before the blob exists. It is filled
    // in before the entry is copied into the manifest.
    reader::ChunkEntry entry{chunk.id, chunk.core, name, 0};
    const reader::ChunkBounds window = reader::chunk_window(entry, manifest, cube);
    std::string blob = test_chunk_blob(chunk, window, meta.n_bands());
    entry.size_bytes = static_cast<std::int64_t>(blob.size());
    manifest.chunks.push_back(entry);
    // The blob carries the same name as its manifest entry, which ties the two together.
    blobs.push_back({name, std::move(blob)});
  }
  reader::write_container(path, meta, manifest, blobs);
}

namespace {

// A map of `keys` entries "<prefix><k>", each an object holding a list.
Json tree_map(const std::string& prefix, std::size_t keys) {
  Json map = core::json_object(keys);
  auto& members = map.get_ref<Json::object_t&>();
  for (std::size_t k = 0; k < keys; ++k) {
    const auto v = static_cast<std::int64_t>(k);
    // Appends straight to the member list; the counter keeps the keys distinct. For prefix
    // "extra_" and k = 1 the entry is "extra_1": {"value": 1, "tags": [1, "extra_", {}]}.
    members.emplace_back(prefix + std::to_string(k),
                         Json{{"value", v}, {"tags", Json::array({v, prefix, Json::object()})}});
  }
  return map;
}

}  // namespace

void write_record_container(const std::filesystem::path& path, const RecordSizes& sizes) {
  constexpr std::int64_t kFrames = 3, kHeight = 4, kWidth = 8, kBands = 2;
  // The three stamps, one per frame, also guarantee that `meta.time` is set, which the
  // dereferences below rely on.
  format::Meta meta = test_meta(kFrames, kHeight, kWidth, kBands,
                                {"2021-01-01", "2021-01-11", "2021-01-21"},
                                tree_map("start_", sizes.date_keys),
                                tree_map("end_", sizes.date_keys));
  for (format::BandInfo& band : meta.bands) {
    band.description = tree_map(band.name + "_", sizes.description_keys);
    band.unit = Json{{"symbol", "1"}, {"scale", Json::array({1, 10000})}};
    band.valid_range = Json::array({Json::array({0, 1}), 10000});
    band.fill_value = Json::array({-9999, Json{{"as", "int16"}}});
    band.center_wavelength = Json{{"um", 0.665}, {"fwhm", Json::array({0.03})}};
    band.common_name = Json::array({"red", Json{{"alias", "r"}}});
  }
  // One id per frame, each matching a sensor declared below.
  meta.time->sensor_id = std::vector<std::int64_t>{1, 2, 1};
  meta.time->units = Json{{"days", Json::array({1, "since", Json{{"epoch", "2000-01-01"}}})}};
  meta.sensors = std::vector<format::SensorInfo>{
      {.id = 1, .name = "first", .bands = {"B1", "B2"},
       .platform = Json{{"name", "sat-1"}, {"ids", Json::array({1, 2})}},
       .source_assets = tree_map("asset_", sizes.source_assets)},
      {.id = 2, .name = "second", .bands = {"B2"}, .product = Json::array({Json{{"level", 2}}}),
       .source_assets = tree_map("other_", sizes.source_assets)}};
  meta.crs = Json{{"type", "ProjectedCRS"}, {"id", Json{{"authority", "EPSG"}, {"code", 32633}}}};
  meta.missing_fill = -9999;
  meta.extras = tree_map("extra_", sizes.extras);

  reader::Manifest layout;
  layout.chunk_grid.x.n = 2;
  std::vector<TestChunk> chunks;
  for (std::int64_t k = 0; k < 2; ++k) {
    TestChunk c;
    c.id = {0, 0, k};
    // The cores split the 8 columns in half: x 0 to 4 for k = 0 and 4 to 8 for k = 1.
    c.core = {{0, kFrames}, {0, kHeight}, {4 * k, 4 * k + 4}};
    c.model_config = tiny_config();
    c.model_config["n_bands"] = kBands;
    c.weights = {0.5f, -0.25f * static_cast<float>(k + 1), 1.0f};
    c.quantization_bit = 8;
    c.train_data_range = Json::array({Json::array({0.0, 1.0}), Json::array({-1.0, 2.0})});
    c.train_time_range = format::TrainTimeRange{"2021-01-01", "2021-01-21", kFrames};
    c.extras = Json{{"norm_mode", 3},
                    {"local_xyz_params", Json{{"origin", Json::array({0, 0, 0})}}},
                    {"history", tree_map("step_", 3)}};
    // 3 x 4 x 4 = 48 pixels, the size of the core. An overlap added to `layout` that widens the
    // window would need a larger mask here.
    c.validity.assign(static_cast<std::size_t>(kFrames * kHeight * 4), 1);
    c.validity[static_cast<std::size_t>(k + 1)] = 0;
    // With 4 columns and 2 bands, index 17 is pixel 8, band 1: row 2, column 0. A frame holds 32
    // values, so all three residuals lie in frame 0.
    c.residuals.indices = {0, 5, 17};
    c.residuals.values = {0.125f, -0.25f, 0.5f};
    chunks.push_back(std::move(c));
  }
  write_test_container(path, meta, layout, chunks);
}

void write_oversized_weights_container(const std::filesystem::path& path, std::uint64_t inflated,
                                       bool record_size) {
  TestChunk chunk;
  chunk.core = {{0, 2}, {0, 4}, {0, 4}};
  chunk.model_config = tiny_config();
  chunk.model_config["n_bands"] = 1;
  chunk.weights = {0.5f};
  // Encodes an ordinary chunk first and splits it again, so that the record and mask placed beside
  // the replaced weights are well formed.
  const format::ChunkSections sections =
      format::read_chunk_bytes(test_chunk_blob(chunk, chunk.core, 1));
  const std::string blob = format::write_chunk_bytes(
      sections.chunk_meta, zero_zstd_frame(inflated, record_size), sections.mask_bytes);
  reader::Manifest manifest;
  const std::string name = format::encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
  // Records the size of the blob actually written, not the inflated size, so the manifest agrees
  // with the file.
  manifest.chunks.push_back({{0, 0, 0}, chunk.core, name, static_cast<std::int64_t>(blob.size())});
  reader::write_container(path, test_meta(2, 4, 4, 1), manifest,
                          std::vector<reader::ChunkBlob>{{name, blob}});
}

}  // namespace zorvkit::testing
