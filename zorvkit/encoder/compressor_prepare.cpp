// Native training data preparation: the kernels of prepare_internal.hpp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::encoder::detail {
namespace {

// Element access in float32: halves widen exactly and round back once.
inline float widen(float v) { return v; }
inline float widen(core::Half v) { return v.to_float(); }
template <class T>
inline T narrow(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return core::Half(v);
  }
}
template <class D, class S>
inline D convert(S v) {
  if constexpr (std::is_same_v<D, S>) {
    return v;
  } else {
    return narrow<D>(widen(v));
  }
}

// Total order on finite values that puts -0.0 below +0.0.
inline bool below(float a, float b) {
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

}  // namespace

int prep_thread_count(std::size_t pixel_rows) {
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned fallback = std::min(processors == 0 ? 1u : processors, 8u);
  const char* text = std::getenv("ZORVKIT_NATIVE_PREP_THREADS");
  const std::int64_t requested =
      core::to_int(core::Json(text != nullptr ? std::string(text) : std::to_string(fallback)));
  if (requested <= 0) {
    throw core::ValueError("ZORVKIT_NATIVE_PREP_THREADS must be positive");
  }
  const std::size_t per_million = std::max<std::size_t>(pixel_rows / 1000000, 1);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(requested), per_million));
}

std::vector<RowRange> prep_row_ranges(std::size_t pixel_rows, int workers) {
  const std::size_t k = static_cast<std::size_t>(std::max(workers, 1));
  const double step = static_cast<double>(pixel_rows) / static_cast<double>(k);
  std::vector<std::size_t> bounds(k + 1);
  for (std::size_t i = 0; i < k; ++i) {
    bounds[i] = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
  }
  bounds[k] = pixel_rows;
  std::vector<RowRange> ranges;
  ranges.reserve(k);
  for (std::size_t i = 0; i < k; ++i) ranges.emplace_back(bounds[i], bounds[i + 1]);
  return ranges;
}

template <class T>
BandExtremes<T> band_extremes(std::span<const T> values, std::size_t channels,
                              std::span<const std::uint8_t> valid, RowRange range) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> lo(channels, kInf);
  std::vector<float> hi(channels, -kInf);
  for (std::size_t row = range.first; row < range.second; ++row) {
    if (!valid.empty() && valid[row] == 0) continue;
    const T* r = values.data() + row * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = widen(r[c]);
      if (!std::isfinite(v)) continue;
      if (below(v, lo[c])) lo[c] = v;
      if (below(hi[c], v)) hi[c] = v;
    }
  }
  BandExtremes<T> out;
  out.min.reserve(channels);
  out.max.reserve(channels);
  // Every extreme is a T value or +-inf, so narrowing is exact.
  for (std::size_t c = 0; c < channels; ++c) {
    out.min.push_back(narrow<T>(lo[c]));
    out.max.push_back(narrow<T>(hi[c]));
  }
  return out;
}

template <class T>
void merge_band_extremes(BandExtremes<T>& into, const BandExtremes<T>& part) {
  for (std::size_t c = 0; c < into.min.size(); ++c) {
    if (below(widen(part.min[c]), widen(into.min[c]))) into.min[c] = part.min[c];
    if (below(widen(into.max[c]), widen(part.max[c]))) into.max[c] = part.max[c];
  }
}

template <class T>
void log1p_in_place(std::span<T> values) {
  for (T& v : values) {
    const T shifted = narrow<T>(1.0f + widen(v));
    v = narrow<T>(std::log(widen(shifted)));
  }
}

template <class T>
std::vector<T> band_denominators(std::span<const T> band_min, std::span<const T> band_max) {
  const float eps = widen(narrow<T>(static_cast<float>(1e-6)));
  std::vector<T> den(band_min.size());
  for (std::size_t c = 0; c < den.size(); ++c) {
    const T span = narrow<T>(widen(band_max[c]) - widen(band_min[c]));
    den[c] = narrow<T>(widen(span) + eps);
  }
  return den;
}

template <class T>
void normalize_rows(std::span<T> values, std::size_t channels, std::span<const std::uint8_t> valid,
                    std::span<const T> band_min, std::span<const T> band_den, RowRange range) {
  const T zero = narrow<T>(0.0f);
  const T nan = narrow<T>(std::numeric_limits<float>::quiet_NaN());
  for (std::size_t row = range.first; row < range.second; ++row) {
    T* r = values.data() + row * channels;
    if (!valid.empty() && valid[row] == 0) {
      std::fill(r, r + channels, zero);
      continue;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = widen(r[c]);
      if (!std::isfinite(v)) {
        r[c] = nan;
        continue;
      }
      const T shifted = narrow<T>(v - widen(band_min[c]));
      r[c] = narrow<T>(widen(shifted) / widen(band_den[c]));
    }
  }
}

template <class S, class D>
void block_layout(std::span<const S> src, const BlockGeometry& g, std::span<D> dst, int workers) {
  const std::size_t wc = g.cell_cols();
  const std::size_t hc = g.cell_rows();
  const std::size_t k = g.outputs();
  const std::size_t c = g.channels;
  // One item per (frame, cell row): it writes whole rows of `dst` that no
  // other item touches, padding included.
  native::parallel_for(g.frames * hc, workers, [&](std::size_t item) {
    const std::size_t t = item / hc;
    const std::size_t r = item % hc;
    D* out = dst.data() + (t * hc + r) * wc * k;
    std::fill(out, out + wc * k, convert<D>(S{}));
    for (std::size_t i = 0; i < g.block_h; ++i) {
      const std::size_t y = r * g.block_h + i;
      if (y >= g.height) break;
      const S* in = src.data() + ((t * g.height + y) * g.width) * c;
      for (std::size_t x = 0; x < g.width; ++x) {
        const std::size_t cell = x / g.block_w;
        const std::size_t j = x % g.block_w;
        D* o = out + cell * k + (i * g.block_w + j) * c;
        for (std::size_t b = 0; b < c; ++b) o[b] = convert<D>(in[x * c + b]);
      }
    }
  });
}

std::vector<std::uint8_t> block_mask(std::span<const std::uint8_t> pixel_valid,
                                     const BlockGeometry& g) {
  const std::size_t wc = g.cell_cols();
  const std::size_t hc = g.cell_rows();
  std::vector<std::uint8_t> cells(g.samples(), 0);
  for (std::size_t t = 0; t < g.frames; ++t) {
    for (std::size_t y = 0; y < g.height; ++y) {
      const std::uint8_t* in = pixel_valid.data() + (t * g.height + y) * g.width;
      std::uint8_t* out = cells.data() + (t * hc + y / g.block_h) * wc;
      for (std::size_t x = 0; x < g.width; ++x) {
        if (in[x] != 0) out[x / g.block_w] = 1;
      }
    }
  }
  return cells;
}

std::vector<float> cell_centres(std::size_t cell_rows, std::size_t cell_cols) {
  std::vector<float> table(cell_rows * cell_cols * 2);
  const float fw = static_cast<float>(cell_cols);
  const float fh = static_cast<float>(cell_rows);
  for (std::size_t r = 0; r < cell_rows; ++r) {
    const float y = (static_cast<float>(r) + 0.5f) / fh;
    for (std::size_t c = 0; c < cell_cols; ++c) {
      table[(r * cell_cols + c) * 2] = (static_cast<float>(c) + 0.5f) / fw;
      table[(r * cell_cols + c) * 2 + 1] = y;
    }
  }
  return table;
}

std::pair<float, float> log_range_bounds(double vmin, double vmax) {
  return {std::log(1.0f + static_cast<float>(vmin)), std::log(1.0f + static_cast<float>(vmax))};
}

LogRenormalizer::LogRenormalizer(double vmin, double vmax)
    : scale_(static_cast<float>(vmax - vmin + 1e-6)), vmin_(static_cast<float>(vmin)) {
  std::tie(log_min_, log_max_) = log_range_bounds(vmin, vmax);
  log_divisor_ = static_cast<float>(static_cast<double>(log_max_ - log_min_) + 1e-6);
}

void LogRenormalizer::apply(std::span<float> values) const {
  for (float& v : values) {
    float x = v * scale_;
    x = x + vmin_;
    x = std::log(1.0f + x);
    x = x - log_min_;
    v = x / log_divisor_;
  }
}

std::pair<std::size_t, std::size_t> checked_block(std::int64_t block_h, std::int64_t block_w) {
  if (block_h < 1 || block_w < 1) {
    throw core::ValueError("block_size entries must be >= 1, got (" + std::to_string(block_h) +
                           ", " + std::to_string(block_w) + ")");
  }
  return {static_cast<std::size_t>(block_h), static_cast<std::size_t>(block_w)};
}

core::HostArray transform_streaming_pool(const core::HostArray& pool,
                                         const std::optional<std::pair<double, double>>& valid_range,
                                         bool use_log,
                                         std::pair<std::int64_t, std::int64_t> block_size,
                                         int workers) {
  core::HostArray values =
      pool.dtype() == core::DType::f32 ? pool : pool.astype(core::DType::f32);
  if (use_log) {
    if (!valid_range) throw core::ValueError("native streaming requires input_valid_range");
    const LogRenormalizer log(valid_range->first, valid_range->second);
    const std::span<float> all = values.span<float>();
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    native::parallel_for((all.size() + kPiece - 1) / kPiece, workers, [&](std::size_t i) {
      const std::size_t start = i * kPiece;
      log.apply(all.subspan(start, std::min(kPiece, all.size() - start)));
    });
  }
  if (block_size.first == 1 && block_size.second == 1) return values;
  const auto [bh, bw] = checked_block(block_size.first, block_size.second);
  if (values.ndim() != 4) {
    throw core::ValueError("a streamed pool must have 4 axes (frames, rows, columns, bands), got " +
                           core::shape_text(values.shape()));
  }
  const BlockGeometry g{values.dim(0), values.dim(1), values.dim(2), values.dim(3), bh, bw};
  core::HostArray out = core::HostArray::uninitialized(
      core::DType::f32, {g.frames, g.cell_rows(), g.cell_cols(), g.outputs()});
  block_layout<float, float>(values.span<float>(), g, out.span<float>(), workers);
  return out;
}

#define ZORV_PREP_INSTANTIATE(T)                                                                  \
  template BandExtremes<T> band_extremes<T>(std::span<const T>, std::size_t,                     \
                                            std::span<const std::uint8_t>, RowRange);            \
  template void merge_band_extremes<T>(BandExtremes<T>&, const BandExtremes<T>&);                \
  template void log1p_in_place<T>(std::span<T>);                                                 \
  template void normalize_rows<T>(std::span<T>, std::size_t, std::span<const std::uint8_t>,     \
                                  std::span<const T>, std::span<const T>, RowRange);             \
  template std::vector<T> band_denominators<T>(std::span<const T>, std::span<const T>);
ZORV_PREP_INSTANTIATE(float)
ZORV_PREP_INSTANTIATE(core::Half)
#undef ZORV_PREP_INSTANTIATE

template void block_layout<float, float>(std::span<const float>, const BlockGeometry&,
                                         std::span<float>, int);
template void block_layout<float, core::Half>(std::span<const float>, const BlockGeometry&,
                                              std::span<core::Half>, int);
template void block_layout<core::Half, float>(std::span<const core::Half>, const BlockGeometry&,
                                              std::span<float>, int);
template void block_layout<core::Half, core::Half>(std::span<const core::Half>,
                                                   const BlockGeometry&, std::span<core::Half>,
                                                   int);

}  // namespace zorvkit::encoder::detail
