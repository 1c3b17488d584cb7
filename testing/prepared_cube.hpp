// A small prepared cube (the arrays the in-memory preparation leaves) and a
// decoder whose outputs are a smooth function of the coordinates, for the
// accuracy pass and residual scan tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/encoder/compressor_residuals_internal.hpp"
#include "zorvkit/encoder/model_evaluator.hpp"

namespace zorvkit::testing {

// A decoder whose outputs are a smooth function of the coordinates, so
// every cell and slot gets a distinct prediction.
class SmoothModel final : public encoder::ModelEvaluator {
 public:
  explicit SmoothModel(std::size_t width) : width_(width) {}
  std::vector<float> forward(std::span<const float> coords) override {
    ++calls;
    rows.push_back(coords.size() / 3);
    std::vector<float> out;
    for (std::size_t i = 0; i < coords.size() / 3; ++i) {
      for (std::size_t j = 0; j < width_; ++j) {
        out.push_back(0.5f + 0.4f * std::sin(3.1f * coords[3 * i] + 1.7f * coords[3 * i + 1] +
                                             2.3f * coords[3 * i + 2] + 0.9f * float(j)));
      }
    }
    return out;
  }
  int calls = 0;
  std::vector<std::size_t> rows;

 private:
  std::size_t width_;
};

// A small prepared cube: T frames of an H x W raster with C bands in blocks
// of bh x bw; by default with nodata pixels (every pixel p with p % 7 == 3)
// and one NaN value (band 1 of the second row, or the first band when C = 1).
struct PreparedCube {
  std::int64_t t, h, w, c, bh, bw;
  std::int64_t gh() const { return (h + bh - 1) / bh; }
  std::int64_t gw() const { return (w + bw - 1) / bw; }
  std::int64_t cells() const { return gh() * gw(); }
  std::int64_t width() const { return bh * bw * c; }
  std::vector<float> values;
  std::vector<std::uint8_t> cell_mask, pixel_mask;
  std::vector<float> xy, times;

  PreparedCube(std::int64_t t_, std::int64_t h_, std::int64_t w_, std::int64_t c_,
               std::int64_t bh_, std::int64_t bw_, bool gaps = true)
      : t(t_), h(h_), w(w_), c(c_), bh(bh_), bw(bw_) {
    pixel_mask.assign(static_cast<std::size_t>(t * h * w), 1);
    for (std::size_t p = 0; gaps && p < pixel_mask.size(); ++p) pixel_mask[p] = (p % 7 == 3) ? 0 : 1;
    values.assign(static_cast<std::size_t>(t * cells() * width()), 0.0f);
    cell_mask.assign(static_cast<std::size_t>(t * cells()), 0);
    for (std::int64_t f = 0; f < t; ++f) {
      for (std::int64_t cell = 0; cell < cells(); ++cell) {
        for (std::int64_t s = 0; s < bh * bw; ++s) {
          const std::int64_t y = (cell / gw()) * bh + s / bw;
          const std::int64_t x = (cell % gw()) * bw + s % bw;
          if (y >= h || x >= w) continue;
          const std::int64_t p = (f * h + y) * w + x;
          if (pixel_mask[static_cast<std::size_t>(p)]) {
            cell_mask[static_cast<std::size_t>(f * cells() + cell)] = 1;
          }
          for (std::int64_t b = 0; b < c; ++b) {
            values[static_cast<std::size_t>((f * cells() + cell) * width() + s * c + b)] =
                0.1f * float((p * 13 + b * 5) % 9);
          }
        }
      }
    }
    if (gaps) values[static_cast<std::size_t>(width() + 1)] = std::numeric_limits<float>::quiet_NaN();
    for (std::int64_t cell = 0; cell < cells(); ++cell) {
      xy.push_back((float(cell % gw()) + 0.5f) / float(gw()));
      xy.push_back((float(cell / gw()) + 0.5f) / float(gh()));
    }
    for (std::int64_t f = 0; f < t; ++f) times.push_back(float(f) / float(t));
    core::Json ranges = core::Json::array();
    for (std::int64_t b = 0; b < c; ++b) {
      ranges.push_back(core::Json::array({-1.0 + double(b), 3.5 + 2.0 * double(b)}));
    }
    data_range = ranges;
  }
  core::Json data_range;
  // Slot `col`'s band range as float32, the reference decoding's numbers.
  float offset(std::size_t col) const { return -1.0f + float(col % std::size_t(c)); }
  float scale(std::size_t col) const {
    return (3.5f + 2.0f * float(col % std::size_t(c))) - offset(col);
  }

  // The decoding of this cube's range, with or without the logarithm.
  encoder::detail::OutputDenorm denorm(bool use_log) const {
    return encoder::detail::output_denorm(
        core::Json{{"data_range", data_range}, {"use_log", use_log}}, c, bh * bw);
  }

  encoder::detail::QualityInputs inputs(bool use_log) const {
    encoder::detail::QualityInputs in;
    in.n_bands = c;
    in.block_factor = bh * bw;
    in.denorm = denorm(use_log);
    in.values = encoder::detail::ValueRows{std::span<const float>(values), width()};
    in.valid_mask = cell_mask;
    in.spatial_coords = xy;
    in.time_values = times;
    in.frame_count = t;
    in.spatial_size = cells();
    return in;
  }

  // The slot mapping of this cube, with its pixel mask or by geometry alone.
  encoder::detail::SlotMapper mapper(bool with_mask = true) const {
    return [this, with_mask](std::span<const std::int64_t> f, std::span<const std::int64_t> cl) {
      std::optional<std::span<const std::uint8_t>> mask;
      if (with_mask) mask = std::span<const std::uint8_t>(pixel_mask);
      return encoder::detail::block_slot_info(
          f, cl, encoder::detail::SlotGeometry{bh, bw, h, w, gw()}, mask);
    };
  }

  encoder::detail::InMemoryScanInputs scan_inputs(std::vector<float> thresholds, bool use_log,
                                                  bool one_pixel) const {
    encoder::detail::InMemoryScanInputs in;
    const encoder::detail::QualityInputs q = inputs(use_log);
    in.n_bands = c;
    in.block_factor = q.block_factor;
    in.denorm = q.denorm;
    in.thresholds = std::move(thresholds);
    in.values = q.values;
    in.valid_mask = cell_mask;
    in.spatial_coords = xy;
    in.time_values = times;
    in.frame_count = t;
    in.spatial_size = cells();
    in.original_total_pixels = t * h * w;
    in.one_pixel = one_pixel;
    return in;
  }

  // Frames of the cube in the training layout, as a streamed pool.
  core::HostArray pool(std::span<const std::int64_t> frames) const {
    std::vector<float> out;
    const auto row = static_cast<std::size_t>(cells() * width());
    for (std::int64_t f : frames) {
      const auto* first = values.data() + static_cast<std::size_t>(f) * row;
      out.insert(out.end(), first, first + row);
    }
    return core::HostArray::from_vector<float>({frames.size(), static_cast<std::size_t>(cells()), static_cast<std::size_t>(width())}, std::move(out));
  }
};

}  // namespace zorvkit::testing
