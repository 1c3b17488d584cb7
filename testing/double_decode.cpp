/*
 * Splits the work into a constructor that does all the reading and a const pixel() that does the
 * arithmetic. The constructor takes shape, frame times and value ranges from a loaded reader, then
 * opens the container itself for weights, model layout and residual track. pixel() turns a pixel
 * centre into coordinates, has grid_features() interpolate each grid, runs the decoder matrices on
 * the joined features, and maps the outputs to physical units before it adds corrections.
 */
#include "testing/double_decode.hpp"

#include <algorithm>
#include <cmath>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::testing {

DoubleChunkDecoder::DoubleChunkDecoder(const std::filesystem::path& path) {
  // The toolkit's reader resolves what the chunk's metadata says (window
  // size, ranges, log flag, frame times); the values are computed here.
  reader::ZORVReader chunk("native_cpu");
  chunk.load(path);
  const core::Json& meta = chunk.dataset_meta();
  // A missing norm_mode reads as null, which is not 3, so such a chunk is refused as well.
  if (meta.value("norm_mode", core::Json(nullptr)) != core::Json(3)) {
    throw core::NotImplementedError("the double decode reads coordinate mode 3 only");
  }
  frames_ = chunk.frames();
  height_ = chunk.height();
  width_ = chunk.width();
  bands_ = chunk.bands();
  for (std::int64_t t = 0; t < frames_; ++t) frame_times_.push_back(chunk.frame_time(t));
  use_log_ = meta.contains("use_log") && core::truth(meta["use_log"]);
  const core::Json& range = meta.at("data_range");
  for (std::int64_t b = 0; b < bands_; ++b) {
    // data_range is either one [low, high] pair shared by the bands or a list with a pair for each
    // band; an array as first element tells the second form.
    const core::Json& pair = range[0].is_array() ? range[static_cast<std::size_t>(b)] : range;
    low_.push_back(core::to_float(pair[0]));
    high_.push_back(core::to_float(pair[1]));
  }

  const reader::Container container = reader::Container::open(path);
  const reader::ChunkEntry& entry = container.manifest().chunks.at(0);
  const format::ChunkSections sections = format::read_chunk_bytes(container.read_chunk(entry.file));
  weights_ = reader::decode_weights_from_raw(reader::fast_decompress(sections.weights_bytes),
                                             sections.chunk_meta.quantization_info.to_dict());
  config_ = native::parse_model_config(sections.chunk_meta.model_config);
  // A model that puts out a block of pixels per evaluation has more outputs than bands, so
  // comparing the two numbers rules it out.
  if (config_.temporal == native::TemporalLayout::kLatent || config_.output_dim() != bands_) {
    throw core::NotImplementedError("the double decode reads one-pixel hash-grid models only");
  }
  layout_ = native::model_layout(config_);
  if (sections.chunk_meta.has_residuals && sections.chunk_meta.residual_info) {
    const format::ResidualInfo& info = *sections.chunk_meta.residual_info;
    residuals_.emplace(sections.residual_bytes, info);
    // Outside "native" mode band_scales_ stays empty, which tells pixel() to use the scale of the
    // frame instead.
    if (info.value_mode == "native") band_scales_ = info.band_scales.value_or(std::vector<double>{});
  }
}

std::vector<double> DoubleChunkDecoder::grid_features(const native::GridLayout& grid,
                                                      std::uint64_t offset,
                                                      const std::vector<double>& point) const {
  const int dims = grid.params.dims;
  const int features = grid.params.features_per_level;
  std::vector<double> out;
  for (const native::LevelGeometry& level : grid.levels) {
    std::vector<double> frac(static_cast<std::size_t>(dims));
    std::vector<std::int64_t> cell(static_cast<std::size_t>(dims));
    for (int d = 0; d < dims; ++d) {
      // Floor, unlike a cast, rounds down below zero too, so frac stays in [0, 1). A coordinate of
      // 0.3 at scale 10 gives p = 3.5, hence cell 3 and frac 0.5.
      const double p = point[static_cast<std::size_t>(d)] * static_cast<double>(level.position_scale) + 0.5;
      cell[static_cast<std::size_t>(d)] = static_cast<std::int64_t>(std::floor(p));
      frac[static_cast<std::size_t>(d)] = p - std::floor(p);
    }
    std::vector<double> sum(static_cast<std::size_t>(features), 0.0);
    // Bit d of corner picks the upper neighbour on axis d. In two dimensions with frac (0.25,
    // 0.5), corner 1 is up on the first axis only and weighs 0.25 * 0.5 = 0.125; the weights of
    // the four corners sum to 1.
    for (int corner = 0; corner < (1 << dims); ++corner) {
      double weight = 1.0;
      std::uint32_t hash = 0;
      std::int64_t dense = 0;
      std::int64_t stride = 1;
      for (int d = 0; d < dims; ++d) {
        const bool up = ((corner >> d) & 1) != 0;
        const double f = frac[static_cast<std::size_t>(d)];
        weight *= up ? f : 1.0 - f;
        const std::int64_t v = cell[static_cast<std::size_t>(d)] + (up ? 1 : 0);
        // The product wraps modulo 2^32 by unsigned arithmetic; the hash depends on that wrap, so
        // the type must stay 32 bits wide.
        hash ^= static_cast<std::uint32_t>(v) * native::kHashPrimes[d];
        dense += v * stride;
        stride *= level.resolution;
      }
      const auto size = static_cast<std::int64_t>(level.table_size);
      // The mask keeps the low bits of the hash, which reaches the whole table only when its size
      // is a power of two. The dense index is wrapped instead, and since % keeps the sign, the
      // second step lifts a negative remainder: -1 in a table of 100 becomes 99.
      const std::uint64_t entry =
          level.hashed ? (hash & (level.table_size - 1))
                       : static_cast<std::uint64_t>(((dense % size) + size) % size);
      for (int f = 0; f < features; ++f) {
        sum[static_cast<std::size_t>(f)] +=
            weight * static_cast<double>(weights_[offset + level.offset + entry * features + f]);
      }
    }
    out.insert(out.end(), sum.begin(), sum.end());
  }
  return out;
}

std::vector<double> DoubleChunkDecoder::pixel(std::int64_t t, std::int64_t row, std::int64_t col,
                                              bool add_residuals) const {
  // Samples lie at pixel centres: in a width of 4, column 0 gives 0.125 and column 3 gives 0.875.
  const double x = std::clamp((static_cast<double>(col) + 0.5) / static_cast<double>(width_), 0.0, 1.0);
  const double y = std::clamp((static_cast<double>(row) + 0.5) / static_cast<double>(height_), 0.0, 1.0);
  const double time = frame_times_.at(static_cast<std::size_t>(t));

  const native::ComponentLayout& spatial = layout_.components.front();
  std::vector<double> input = grid_features(*spatial.grid, spatial.offset, {x, y});
  // These features must follow the spatial ones, since the matrix columns are matched by position.
  // Only x and y are scaled; time is passed as it is.
  if (const native::ComponentLayout* phenology = layout_.find("phenology")) {
    const double s = config_.spatial_scale;
    const std::vector<double> more = grid_features(*phenology->grid, phenology->offset, {x * s, y * s, time});
    input.insert(input.end(), more.begin(), more.end());
  }
  const native::DecoderLayout& mlp = layout_.decoder;
  input.resize(static_cast<std::size_t>(mlp.padded_input_width), 1.0);  // the first layer's bias
  const std::uint64_t base = layout_.decoder_component().offset;
  for (std::size_t m = 0; m < mlp.matrices.size(); ++m) {
    const native::MatrixLayout& matrix = mlp.matrices[m];
    const bool last = m + 1 == mlp.matrices.size();
    // Rows of the last matrix beyond output_width are not evaluated.
    const int rows = last ? mlp.output_width : matrix.rows;
    std::vector<double> next(static_cast<std::size_t>(rows), 0.0);
    for (int r = 0; r < rows; ++r) {
      double acc = 0.0;
      for (int k = 0; k < matrix.cols; ++k) {
        acc += static_cast<double>(weights_[base + matrix.offset + static_cast<std::uint64_t>(r) * matrix.cols + k]) *
               input[static_cast<std::size_t>(k)];
      }
      // Hidden layers clip negative sums to zero; the last layer stays linear.
      next[static_cast<std::size_t>(r)] = last ? acc : std::max(acc, 0.0);
    }
    input = std::move(next);
  }

  std::vector<double> values(static_cast<std::size_t>(bands_));
  for (std::int64_t b = 0; b < bands_; ++b) {
    const auto i = static_cast<std::size_t>(b);
    // With a range of 2 to 10, an output of 0.5 becomes 6. With use_log_ the range is in log1p
    // units, so expm1 must come after this step.
    double v = input[i] * (high_[i] - low_[i]) + low_[i];
    if (use_log_) v = std::expm1(v);
    values[i] = v;
  }
  if (add_residuals && residuals_) {
    const reader::ResidualFrame frame = residuals_->frame(static_cast<std::size_t>(t));
    // Positions index the flattened row, column, band order. With width 10 and 3 bands, pixel (2,
    // 4) starts at 72 and owns positions 72 to 74.
    const std::int64_t first = (row * width_ + col) * bands_;
    for (std::size_t k = 0; k < frame.positions.size(); ++k) {
      const std::int64_t p = frame.positions[k];
      if (p < first || p >= first + bands_) continue;
      const auto b = static_cast<std::size_t>(p - first);
      const double step = band_scales_.empty() ? static_cast<double>(frame.frame_scale) : band_scales_.at(b);
      values[b] += static_cast<double>(frame.stored[k]) * step;
    }
  }
  return values;
}

}  // namespace zorvkit::testing
