// An independent decode of a one-chunk native container in double
// precision: the stored weights through the toolkit's one dequantization,
// the grid geometry and decoder matrices of the one layout function, and
// then every coordinate, interpolation weight, sum, product and
// denormalisation in double, summed in its own order. It stands for any
// conforming reader whose float32 evaluation differs from the toolkit's own
// decoder, so a test can check that a container's error bound does not hold
// for that decoder alone.
//
// Supports what the native profile trains with one-pixel blocks:
// coordinate mode 3, the spatial grid and an optional spatio-temporal grid
// (no latent mode). Thread contract: immutable after construction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/residual_section.hpp"

namespace zorvkit::testing {

class DoubleChunkDecoder {
 public:
  // Reads the only chunk of the container at `path`. NotImplementedError
  // for a chunk outside the supported set; errors of reading pass through.
  explicit DoubleChunkDecoder(const std::filesystem::path& path);

  std::int64_t frames() const { return frames_; }
  std::int64_t height() const { return height_; }
  std::int64_t width() const { return width_; }
  std::int64_t bands() const { return bands_; }

  // The value of every band of pixel (row, col) at chunk frame t, physical
  // units: the stored model, plus the stored corrections when asked.
  std::vector<double> pixel(std::int64_t t, std::int64_t row, std::int64_t col,
                            bool add_residuals = true) const;

 private:
  std::vector<double> grid_features(const native::GridLayout& grid, std::uint64_t offset,
                                    const std::vector<double>& point) const;

  std::int64_t frames_ = 0, height_ = 0, width_ = 0, bands_ = 0;
  std::vector<float> weights_;
  native::ModelConfig config_;
  native::ModelLayout layout_;
  std::vector<double> low_, high_;
  bool use_log_ = false;
  std::vector<double> frame_times_;
  std::optional<reader::ResidualTrack> residuals_;
  std::vector<double> band_scales_;  // value mode "native"; empty otherwise
};

}  // namespace zorvkit::testing
