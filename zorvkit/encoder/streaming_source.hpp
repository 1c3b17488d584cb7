// A cube that stays on disk and is read frame by frame: what the compressor
// keeps as `streaming_source` for out-of-core training, and what data
// preparation, the streaming training loop and the streaming residual and
// quality passes read. `ZarrVevaSource` (a Zarr store) is the toolkit's
// source; tests may stand in their own.
//
// Thread contract: one thread at a time. The compressor shares ownership of
// the source with the loop thread that reads it, so the source outlives
// every read in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::encoder {

class StreamingSource {
 public:
  virtual ~StreamingSource() = default;

  // Frames T of the time slice, rows H, columns W and bands C.
  virtual std::int64_t n_timesteps() const = 0;
  virtual std::int64_t height() const = 0;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t n_bands() const = 0;
  // The resolved storage-to-physical scale.
  virtual double scale_factor() const = 0;
  // (vmin, vmax) in physical units, or nullopt when none was given.
  virtual std::optional<std::pair<double, double>> valid_range() const = 0;
  // Frames `time_indices` as a (K, H, W, C) array in the source's sample
  // type, values normalised to [0, 1] by the valid range; NaN stays NaN.
  // IndexError for an index outside [0, T), ValueError without a valid
  // range.
  virtual core::HostArray read_timesteps(std::span<const std::int64_t> time_indices) = 0;
  // The same frames as float32 values in physical units, before the
  // normalisation: what the residual scan and the quality passes compare the
  // decoded model with. This default maps read_timesteps' values back as
  // every reader decodes the range [[vmin, vmax]] (reader::ValueScale); a
  // source that holds its samples returns them. The errors of
  // read_timesteps.
  virtual core::HostArray read_samples(std::span<const std::int64_t> time_indices);
  // A new per-cube metadata dictionary; reads no pixel.
  virtual core::Json build_meta_info() const = 0;
};

}  // namespace zorvkit::encoder
