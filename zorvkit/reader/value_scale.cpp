/*
 * Turns a recorded data range into the parallel scale and offset vectors that the header's inline
 * methods index by band. Per-band pairs and from_band_range both go through add_band, so they
 * round alike, while one range shared by all bands is filled in directly. Empty vectors mean that
 * no scaling is applied.
 */
#include "zorvkit/reader/value_scale.hpp"

#include <algorithm>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::reader {

ValueScale ValueScale::from_data_range(const core::Json& range, std::int64_t bands, bool use_log) {
  ValueScale values;
  values.use_log = use_log;
  // A negative count becomes 0 before the unsigned conversion; cast as it stands, it would ask
  // assign for a huge vector.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(bands, 0));
  if (!range.is_array() || range.empty()) return values;
  // The pair form is tested first: with two bands, [[0, 1], [2, 3]] is read as pairs, while [0,
  // 10] fails the is_array test and becomes the shared range.
  if (range.size() == n && range[0].is_array()) {
    for (const core::Json& pair : range) {
      core::record::require_array(pair, "data_range entry");
      if (pair.size() < 2) throw core::IndexError("data_range entry holds fewer than 2 values");
      values.add_band(core::to_float(pair[0]), core::to_float(pair[1]));
    }
  } else if (range.size() == 2) {
    const double low = core::to_float(range[0]);
    const double high = core::to_float(range[1]);
    values.scale.assign(n, static_cast<float>(high - low));
    values.offset.assign(n, static_cast<float>(low));
  }
  return values;
}

float ValueScale::band_width(double low, double high) {
  return static_cast<float>(high) - static_cast<float>(low);
}

void ValueScale::add_band(double low, double high) {
  scale.push_back(band_width(low, high));
  offset.push_back(static_cast<float>(low));
}

ValueScale ValueScale::from_band_range(double low, double high) {
  ValueScale values;
  values.add_band(low, high);
  return values;
}

ValueScale ValueScale::from_dataset_meta(const core::Json& meta, std::int64_t bands) {
  // Read in place: a copy of the range would be a tree for the JSON
  // library to release, which allocates, on every decode.
  static const core::Json kNoRange;
  const core::Json* use_log = core::record::find(meta, "use_log");
  const core::Json* range = core::record::find(meta, "data_range");
  return from_data_range(range != nullptr ? *range : kNoRange, bands,
                         use_log != nullptr && core::truth(*use_log));
}

}  // namespace zorvkit::reader
