#include "zorvkit/reader/value_scale.hpp"

#include <algorithm>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::reader {

ValueScale ValueScale::from_data_range(const core::Json& range, std::int64_t bands, bool use_log) {
  ValueScale values;
  values.use_log = use_log;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(bands, 0));
  if (!range.is_array() || range.empty()) return values;
  if (range.size() == n && range[0].is_array()) {
    for (const core::Json& pair : range) {
      core::record::require_array(pair, "data_range entry");
      if (pair.size() < 2) throw core::IndexError("data_range entry holds fewer than 2 values");
      const auto low = static_cast<float>(core::to_float(pair[0]));
      const auto high = static_cast<float>(core::to_float(pair[1]));
      values.scale.push_back(high - low);
      values.offset.push_back(low);
    }
  } else if (range.size() == 2) {
    const double low = core::to_float(range[0]);
    const double high = core::to_float(range[1]);
    values.scale.assign(n, static_cast<float>(high - low));
    values.offset.assign(n, static_cast<float>(low));
  }
  return values;
}

ValueScale ValueScale::from_band_range(double low, double high) {
  return from_data_range(core::Json::array({core::Json::array({low, high})}), 1, false);
}

ValueScale ValueScale::from_dataset_meta(const core::Json& meta, std::int64_t bands) {
  const core::Json* use_log = core::record::find(meta, "use_log");
  const core::Json* range = core::record::find(meta, "data_range");
  return from_data_range(range != nullptr ? *range : core::Json(nullptr), bands,
                         use_log != nullptr && core::truth(*use_log));
}

}  // namespace zorvkit::reader
