// Importance sampling and host batch assembly of the native training loops:
// the hierarchical sampling distribution, weighted drawing and flattening,
// batch gathering, the half-precision target mirror decision and the band
// weights of the relative loss. Not part of the public API; the training
// loops reach these through the compressor.
//
// Thread contract: every function is re-entrant; the records they return
// are immutable values that any number of threads may read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/sampling.hpp"

namespace zorvkit::encoder::detail {

using encoder::ImportanceSampler;
using encoder::kCdfBlockSize;
using encoder::RrmseLossWeights;

// The record of `weights` (consumed): when any weight is not finite or the
// largest is not above 0, every weight becomes 1; then each block's weights
// are replaced by their inclusive running sum, accumulated sequentially in
// float32. Throws ValueError for no weights.
ImportanceSampler hierarchical_cdf_from_weights(std::vector<float> weights, int workers = 1);

// Rows per model evaluation of the sampler: 4 x batch_size clamped to
// [8192, 65536].
std::int64_t importance_evaluation_batch(std::int64_t batch_size);

// N rows of (x, y, t) -> N x output-width predictions, row-major.
using ForwardFunction = std::function<std::vector<float>(std::span<const float> coords)>;

// Per-entry weights max(mse, 0)^alpha + 1e-8 (float32; power first) of the
// model behind `forward` over `positions`, one evaluation slice after the
// other. `values` is row-major with `width` columns. Throws IndexError for a
// position outside `values` or a cell or frame outside the tables, ValueError
// when `forward` does not return rows of exactly `width` outputs.
template <class V, class I>
std::vector<float> importance_weights(const ForwardFunction& forward, std::span<const V> values,
                                      std::size_t width, std::span<const I> positions,
                                      std::span<const float> spatial_coords,
                                      std::span<const float> time_values,
                                      std::int64_t spatial_size, std::int64_t batch_size,
                                      float alpha);

// Fills `out` with independent uniform doubles in [0, 1).
using UniformSource = std::function<void(std::span<double> out)>;

// `sample_count` entry indices drawn with replacement in proportion to the
// weights behind `sampler`, in ascending order. Takes exactly two requests
// of `sample_count` numbers from `uniform`: block stage first, then the
// place inside the block. Never reads past local_cdf. Throws IndexError for
// a record without blocks, ValueError for parts of inconsistent lengths or
// a valid_count below 1 with draws asked for.
std::vector<std::int64_t> sample_hierarchical_cdf(const UniformSource& uniform,
                                                  const ImportanceSampler& sampler,
                                                  std::int64_t sample_count,
                                                  std::int64_t valid_count);

// One float32 running sum over all entries: entry p of block b >= 1 is
// r32(local_cdf[p] + r32(block_cdf[b - 1])). Not normalised.
std::vector<float> flatten_hierarchical_cdf(const ImportanceSampler& sampler,
                                            std::int64_t valid_count);

// Pieces of the gather: boundary i = floor(i * (n / workers)) in double,
// the last exactly n. `workers` is clamped to [1, n] first (0 pieces for n = 0).
std::vector<std::size_t> gather_boundaries(std::size_t sample_count, std::int64_t workers);

// Fills batch rows 0 .. n-1 of `coords` (x, y, t; 3 floats a row) and
// `targets` (`width` values a row) from the flat sample indices `selected`
// (frame = g / spatial_size, cell = g % spatial_size). Every index is
// checked before anything is written: IndexError for a negative index or one
// outside `values`, `time_values` or `spatial_coords` (2 floats a cell).
// ValueError for spatial_size < 1 or buffers shorter than n rows. Pieces run
// on up to `workers` threads; when one fails, the first failure in piece
// order is rethrown after every piece has finished. Rows past n are left as
// they were. Float32 -> half rounds to nearest even.
template <class I, class V, class Tg>
void fill_stream_batch(std::span<const I> selected, std::span<const V> values, std::size_t width,
                       std::span<const float> spatial_coords, std::span<const float> time_values,
                       std::int64_t spatial_size, std::span<float> coords, std::span<Tg> targets,
                       std::int64_t workers);

// Whether to build the half-precision mirror of `element_count` values, per
// ZORVKIT_NATIVE_STREAM_FP16_MIRROR ("auto" by default; "0", "false", "no",
// "off": never; "1", "true", "yes", "on": always) and, under "auto", the
// budget of ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB (default 2048) and a
// quarter of `available_memory()`. Throws SettingError naming the variable
// for another word, or a size that is not a finite number above 0.
bool fp16_mirror_wanted(std::size_t element_count,
                        const std::function<std::optional<std::int64_t>()>& available_memory);

// The per-output loss weights of the band-wise relative MSE over the rows
// `positions` of `values` (row-major, `width` outputs a row). `data_range`
// is a list of [min, max] pairs (output o uses pair o mod count) or a value
// whose first two entries are numbers. A non-finite value is left out of its
// output's power. Throws ValueError for use_log, an output width that is not
// a multiple of the pair count, or raw weights whose mean is 0 or not finite;
// IndexError for a position outside `values`.
template <class V, class I>
RrmseLossWeights rrmse_loss_weights(std::span<const V> values, std::size_t width,
                                    std::span<const I> positions, const core::Json& data_range,
                                    bool use_log, int workers = 1);
// The same over the rows whose `valid_rows` entry is true (nullopt: every
// row), so that no index table is built; ValueError when the mask length
// differs from the row count. Instantiated for float and core::Half.
template <class V>
RrmseLossWeights rrmse_loss_weights(std::span<const V> values, std::size_t width,
                                    std::optional<std::span<const bool>> valid_rows,
                                    const core::Json& data_range, bool use_log, int workers = 1);

// ---- Array-level entry points used by the training loops -------------------
//
// Index arrays may be int64, int32 or uint32; value arrays float32 or
// float16 (TypeError otherwise). Shapes are checked (ValueError).

// Gather one host batch into reusable output buffers: `coords` (n x 3
// float32) and `targets` (n x K, float32 or float16) receive the rows of
// `selected` (1-D) from `values` (rows x K), `spatial_coords` (S x 2
// float32) and `time_values` (1-D float32). The pieces run on
// native::parallel_for with at most `workers` threads.
void fill_native_stream_batch(const core::HostArray& selected, const core::HostArray& values,
                              const core::HostArray& spatial_coords,
                              const core::HostArray& time_values, std::int64_t spatial_size,
                              core::HostArray& coords, core::HostArray& targets,
                              std::int64_t workers = 1);

// The importance sampler record over `valid_positions` from the model
// behind `forward` (one call per evaluation slice, in slice order).
// ValueError for no positions.
ImportanceSampler native_importance_sampler(const ForwardFunction& forward,
                                            const core::HostArray& values,
                                            const core::HostArray& valid_positions,
                                            const core::HostArray& spatial_coords,
                                            const core::HostArray& time_values,
                                            std::int64_t spatial_size, std::int64_t batch_size,
                                            float alpha);

// sample_hierarchical_cdf with the toolkit's generator: two requests of
// `sample_count` uniform() draws each.
std::vector<std::int64_t> sample_hierarchical_cdf(core::Random& rng,
                                                  const ImportanceSampler& sampler,
                                                  std::int64_t sample_count,
                                                  std::int64_t valid_count);

// Band weights of the relative loss over the rows `valid_positions` of the
// 2-D `values` (IndexError for fewer than two axes).
RrmseLossWeights native_rrmse_loss_weights(const core::HostArray& values,
                                           const core::HostArray& valid_positions,
                                           const core::Json& data_range, bool use_log);

}  // namespace zorvkit::encoder::detail
