// The workload cap of the native training loops, with the environment
// switch apart from the sizing, so that a plan can say what the cap would
// do without it being set. Not public API; re-entrant.
#pragma once

#include <cstdint>

#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::encoder::detail {

// Whether ZORVKIT_NATIVE_WORKLOAD_CAP is switched on (core::env_switch: a
// text that is neither an on nor an off word is a SettingError); read at
// every call.
bool workload_cap_enabled();

// The batch the cap gives: at least `min_steps` steps for `epochs` over
// `sample_count` samples, the cap a multiple of 1024; the batch unchanged
// (no reason) when the cap does not reduce it or a count is not positive.
BatchSizing workload_capped_batch(std::int64_t batch_size, std::int64_t sample_count,
                                  std::int64_t epochs, std::int64_t min_steps = 2005);

}  // namespace zorvkit::encoder::detail
