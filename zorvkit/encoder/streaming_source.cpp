/*
 * Supplies the default read that turns normalised frames back into float32 values in physical
 * units, using the source's own valid range.
 */
#include "zorvkit/encoder/streaming_source.hpp"

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/value_scale.hpp"

namespace zorvkit::encoder {

core::HostArray StreamingSource::read_samples(std::span<const std::int64_t> time_indices) {
  const core::HostArray pool = read_timesteps(time_indices);
  core::HostArray values = pool.dtype() == core::DType::f32 ? pool.copy() : pool.astype(core::DType::f32);
  const std::optional<std::pair<double, double>> range = valid_range();
  if (!range) throw core::ValueError("read_samples requires a valid range");
  const reader::ValueScale mapping = reader::ValueScale::from_band_range(range->first, range->second);
  // One range pair covers all bands, so every sample uses entry 0.
  for (float& v : values.span<float>()) v = mapping.physical(0, v);
  return values;
}

}  // namespace zorvkit::encoder
