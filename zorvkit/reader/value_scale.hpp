// The mapping between a band's values and the normalised values its network
// learns, as a container records it ("data_range", "use_log") and every
// reader decodes it: a normalised value v stands for v * scale + offset,
// multiplied then added in float32, then expm1 when "use_log". Training
// normalises through the inverse of the same float32 numbers, so a value the
// network learns decodes to the value it was taught, whatever the band's
// width (a width of 1e-10 as well as one of 1e6). The writer's accuracy
// passes decode through `physical` too, so the figures a run reports are the
// values every reader gets.
//
// Immutable once built; re-entrant.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::reader {

struct ValueScale {
  std::vector<float> scale;
  std::vector<float> offset;
  bool use_log = false;

  // From a "data_range": one [low, high] pair per band when it holds `bands`
  // elements whose first is a list (each bound rounded to float32, the width
  // high - low taken in float32; TypeError for an entry that is not a list,
  // IndexError for one of fewer than two items); exactly two numbers (one
  // range for all bands, the width taken in double and rounded to float32);
  // anything else leaves values unchanged (no scale).
  static ValueScale from_data_range(const core::Json& data_range, std::int64_t bands,
                                    bool use_log);
  // One band recorded as "data_range" [[low, high]].
  static ValueScale from_band_range(double low, double high);
  // Appends a band of range [low, high] as a per-band "data_range" entry
  // gives it: each bound rounded to float32, the width taken in float32
  // (band_width).
  void add_band(double low, double high);
  // The width a per-band "data_range" entry [low, high] decodes with: the
  // bounds rounded to float32, the difference taken in float32. Not finite
  // for a range float32 cannot span (-3e38 .. 3e38, or a bound past
  // 3.4e38), with which every value decodes as NaN.
  static float band_width(double low, double high);
  // From a chunk's dataset_meta: its "data_range" (absent: none) and
  // "use_log" (absent: false).
  static ValueScale from_dataset_meta(const core::Json& dataset_meta, std::int64_t bands);

  // The value a normalised `v` of band `band` decodes to.
  float physical(std::size_t band, float v) const {
    if (!scale.empty()) v = v * scale[band] + offset[band];
    if (use_log) v = std::expm1(v);
    return v;
  }

  // What training divides band `band`'s values by (with a scale): its
  // width. A band of width 0 decodes every v to its offset; it divides by
  // 1e-6 instead, so its one value trains as 0.
  float divisor(std::size_t band) const {
    constexpr float kEmptyWidth = 1e-6f;
    return scale[band] != 0.0f ? scale[band] : kEmptyWidth;
  }

  // The normalised value training gives `x` of band `band`, x already in
  // log space when "use_log": (x - offset) / divisor in float32, x unchanged
  // without a scale.
  float normalised(std::size_t band, float x) const {
    if (scale.empty()) return x;
    return (x - offset[band]) / divisor(band);
  }
};

}  // namespace zorvkit::reader
