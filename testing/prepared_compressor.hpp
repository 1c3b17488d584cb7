// A compressor holding a PreparedCube as the in-memory preparation leaves it
// (arrays, metadata, pixel mask) and a tiny CPU trainer, optionally trained
// for the minimum 2005 steps on the cube's valid samples. Also the test peer
// through which the accuracy and residual tests reach the compressor's
// private saving helpers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/prepared_cube.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::testing {
struct PreparedCompressorTag;
}  // namespace zorvkit::testing

namespace zorvkit::encoder {

template <>
struct CompressorTestPeer<testing::PreparedCompressorTag> {
  static void set_pixel_mask(ZORVCompressor& c, std::optional<core::HostArray> mask) {
    c.native_pixel_mask_ = std::move(mask);
  }
  static WeightsSection weights(ZORVCompressor& c, int bit) { return c.build_weights_bytes(bit); }
  static ZORVCompressor::SerializedModel scope(ZORVCompressor& c, std::string_view bytes,
                                               const core::Json& info) {
    return c.serialized_model(bytes, info);
  }
  static const core::Json& base(const ZORVCompressor& c) { return c.quality_metrics_base_; }
  static const core::Json& resid(const ZORVCompressor& c) { return c.quality_metrics_resid_; }
  static ResidualSection residual_bytes(ZORVCompressor& c, std::int64_t t, std::int64_t h,
                                        std::int64_t w, std::int64_t bands,
                                        const core::Json& threshold, const std::string& dtype) {
    return c.build_residual_bytes(t, h, w, bands, threshold, dtype);
  }
  static std::pair<std::vector<std::uint8_t>, std::vector<std::int64_t>> slots(
      const ZORVCompressor& c, std::span<const std::int64_t> f, std::span<const std::int64_t> s) {
    return c.native_block_slot_info(f, s);
  }
};

}  // namespace zorvkit::encoder

namespace zorvkit::testing {

using PreparedPeer = encoder::CompressorTestPeer<PreparedCompressorTag>;

// The tiny model (testing/trained_compressor.hpp) in blocks of bh x bw.
inline encoder::ModelOptions tiny_model_options(std::int64_t bh, std::int64_t bw) {
  encoder::ModelOptions options = tiny_model_options();
  options.block_size = core::Json::array({bh, bw});
  return options;
}

// Copies the cube's arrays and metadata into `c` (as the in-memory
// preparation would leave them).
inline void install_cube(encoder::ZORVCompressor& c, const PreparedCube& cube, bool use_log) {
  core::Json ranges = core::Json::array();
  for (std::int64_t b = 0; b < cube.c; ++b) {
    ranges.push_back(core::Json::array({-1.0 + double(b), 3.5 + 2.0 * double(b)}));
  }
  core::Json stamps = core::Json::array();
  for (std::int64_t f = 0; f < cube.t; ++f) stamps.push_back("2020-01-0" + std::to_string(f + 1));
  c.meta_info["n_bands"] = cube.c;
  c.meta_info["data_range"] = ranges;
  c.meta_info["timestamps"] = stamps;
  c.meta_info["height"] = cube.gh();
  c.meta_info["width"] = cube.gw();
  c.meta_info["original_shape"] = core::Json::array({cube.t, cube.h, cube.w, cube.c});
  c.meta_info["use_log"] = use_log;
  const auto rows = static_cast<std::size_t>(cube.t * cube.cells());
  c.cpu_values = core::HostArray::from_vector<float>(
      {rows, static_cast<std::size_t>(cube.width())}, cube.values);
  c.cpu_mask = core::HostArray::from_bools({rows}, cube.cell_mask);
  c.xyz_cache = core::HostArray::from_vector<float>({static_cast<std::size_t>(cube.cells()), 2},
                                                    cube.xy);
  c.time_lut = core::HostArray::from_vector<float>({static_cast<std::size_t>(cube.t)}, cube.times);
  PreparedPeer::set_pixel_mask(
      c, core::HostArray::from_bools({static_cast<std::size_t>(cube.t),
                                      static_cast<std::size_t>(cube.h),
                                      static_cast<std::size_t>(cube.w)},
                                     cube.pixel_mask));
}

// A CPU compressor with the cube installed and a tiny model of the cube's
// block size; `train` runs 2005 steps of 64 valid samples (non-finite
// targets as 0) in a fixed stride order.
inline std::unique_ptr<encoder::ZORVCompressor> prepared_compressor(const PreparedCube& cube,
                                                                    bool train, std::ostream& log) {
  auto c = std::make_unique<encoder::ZORVCompressor>("float32", std::nullopt, std::nullopt, "native_cpu", log);
  c->meta_info["n_bands"] = cube.c;
  c->build_zorv_model(tiny_model_options(cube.bh, cube.bw));
  install_cube(*c, cube, false);
  if (!train) return c;
  std::vector<std::int64_t> valid;
  for (std::size_t g = 0; g < cube.cell_mask.size(); ++g) {
    if (cube.cell_mask[g]) valid.push_back(static_cast<std::int64_t>(g));
  }
  const std::size_t width = static_cast<std::size_t>(cube.width());
  constexpr std::size_t kBatch = 64;
  std::vector<float> coords(kBatch * 3), targets(kBatch * width);
  for (std::size_t step = 0; step < 2005; ++step) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      const auto g = static_cast<std::size_t>(valid[(step * kBatch + i * 7) % valid.size()]);
      const std::size_t cell = g % static_cast<std::size_t>(cube.cells());
      const std::size_t frame = g / static_cast<std::size_t>(cube.cells());
      coords[3 * i] = cube.xy[2 * cell];
      coords[3 * i + 1] = cube.xy[2 * cell + 1];
      coords[3 * i + 2] = cube.times[frame];
      for (std::size_t j = 0; j < width; ++j) {
        const float v = cube.values[g * width + j];
        targets[i * width + j] = std::isfinite(v) ? v : 0.0f;
      }
    }
    c->model->train_step(coords, targets, 0.01);
  }
  return c;
}

}  // namespace zorvkit::testing
