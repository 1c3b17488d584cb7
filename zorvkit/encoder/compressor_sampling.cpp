// Importance sampling and host batch assembly: the functions of
// sampling_internal.hpp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <ostream>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/sampling_internal.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::encoder::detail {
namespace {

// Draws samples in proportion to the model's error, assembles coordinate and target batches from
// flat sample indices, and derives per-output loss weights. Model errors become weights in
// importance_weights, then a two-level cumulative table in hierarchical_cdf_from_weights, then
// sorted draws in sample_hierarchical_cdf. The typed templates work on spans; wrappers that take
// HostArray check shapes, pick the template by dtype and are called in turn by the ZORVCompressor
// methods. Sample indices are checked against the tables before they are used, so the parallel
// loops can read without checks. Parallel pieces write to ranges that do not overlap, so they need
// no locks.
inline float widen(float v) { return v; }
inline float widen(core::Half v) { return v.to_float(); }

// Equal types pass straight through, so Half to Half is not taken through float and back. The last
// branch is reached for a Half result from a float source, where widen is the identity.
template <class D, class S>
inline D convert(S v) {
  if constexpr (std::is_same_v<D, S>) {
    return v;
  } else if constexpr (std::is_same_v<D, float>) {
    return widen(v);
  } else {
    return core::Half(widen(v));
  }
}

// Throws IndexError unless 0 <= g < limit; `what` names the table.
template <class I>
std::size_t checked_index(I g, std::size_t limit, const char* what) {
  // The sign has to be tested before the cast below: -1 would turn into 18446744073709551615 and
  // the message would report that number instead of -1. For unsigned index types the test is
  // compiled out.
  if constexpr (std::is_signed_v<I>) {
    if (g < 0) {
      throw core::IndexError("index " + std::to_string(g) + " is out of bounds for " + what +
                             " with " + std::to_string(limit) + " rows");
    }
  }
  const auto u = static_cast<std::uint64_t>(g);
  // With limit 0 this rejects any index, so an empty table needs no separate test.
  if (u >= limit) {
    throw core::IndexError("index " + std::to_string(u) + " is out of bounds for " + what +
                           " with " + std::to_string(limit) + " rows");
  }
  return static_cast<std::size_t>(u);
}

// The tables a flat sample index g reaches: row g of the values, cell
// g % S of the coordinates and frame g / S of the times.
struct SampleTables {
  // Rows counted in each table as passed in. cells may be smaller than spatial_size, which is why
  // an index that is valid for the values can still be out of bounds for the coordinates.
  std::size_t value_rows;
  std::size_t cells;
  std::size_t frames;
  // Divisor of the index split, so it must be at least 1. Both functions that build this struct
  // reject smaller values first.
  std::uint64_t spatial_size;

  template <class I>
  void check(I g) const {
    // The row is checked first, so a negative index is refused before it is divided. With
    // spatial_size 100, index 250 needs value row 250, cell 50 and frame 2 to exist.
    const std::size_t row = checked_index(g, value_rows, "values");
    checked_index(row % spatial_size, cells, "spatial_coords");
    checked_index(row / spatial_size, frames, "time_values");
  }
};

// Callers divide value counts by width to get row counts, so this has to run before that division.
void require_width(std::size_t width) {
  if (width == 0) throw core::ValueError("values must have at least one column");
}

}  // namespace

// Turns per-sample weights into an ImportanceSampler by running sums inside fixed-size blocks and
// a second running sum over the block totals. With a block size of 2, weights 1, 2, 3, 4 would
// give local_cdf 1, 3, 3, 7, block_totals 3, 7 and block_cdf 3, 10. The weights vector is reused
// as local_cdf, which is why it is taken by value.
ImportanceSampler hierarchical_cdf_from_weights(std::vector<float> weights, int workers) {
  if (weights.empty()) {
    throw core::ValueError("importance sampling needs at least one weighted sample");
  }
  // Tracked apart from largest because std::max(largest, w) keeps largest when w is NaN, so a NaN
  // after the first entry would go unnoticed.
  bool finite = true;
  float largest = weights.front();
  for (const float w : weights) {
    if (!std::isfinite(w)) finite = false;
    largest = std::max(largest, w);
  }
  // One bad weight, or no weight above zero, switches the whole set to uniform sampling. Written
  // as a negated comparison so that a NaN in largest counts as bad too.
  if (!finite || !(largest > 0.0f)) std::fill(weights.begin(), weights.end(), 1.0f);

  ImportanceSampler record;
  const std::size_t n = weights.size();
  // The block size comes from the record's own default, and sampling later reads the same field to
  // map a block back to its first entry.
  const std::size_t block = static_cast<std::size_t>(record.cdf_block_size);
  // Rounds up so that a partly filled last block is counted: 5 weights in blocks of 2 make 3
  // blocks.
  const std::size_t blocks = (n + block - 1) / block;
  record.block_totals.assign(blocks, 0.0);
  // Blocks are independent sequential sums, so they may run in any order.
  native::parallel_for(blocks, workers, [&](std::size_t b) {
    const std::size_t start = b * block;
    const std::size_t end = std::min(start + block, n);
    // The sum stays in float, so the block total equals the last local_cdf entry of the block
    // exactly. The first entry needs no write, since it is already its own running sum.
    float running = weights[start];
    for (std::size_t i = start + 1; i < end; ++i) {
      running = running + weights[i];
      weights[i] = running;
    }
    record.block_totals[b] = static_cast<double>(running);
  });
  record.block_cdf.resize(blocks);
  // Block totals are added in double and in block order, after the parallel loop has finished,
  // which keeps the sum independent of the thread count.
  double total = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    total += record.block_totals[b];
    record.block_cdf[b] = total;
  }
  record.local_cdf = std::move(weights);
  return record;
}

// Number of rows per forward pass when scoring samples: four times the batch size, held between
// 8192 and 65536. A batch size of 1000 gives 8192, 4096 gives 16384, and 16384 or more gives
// 65536. The lower limit also makes 0 usable, so the caller's slice loop always advances.
std::int64_t importance_evaluation_batch(std::int64_t batch_size) {
  constexpr std::int64_t kMin = 8192;
  constexpr std::int64_t kMax = 65536;
  if (batch_size >= kMax / 4) return kMax;  // also keeps 4 x batch_size from overflowing
  return std::clamp<std::int64_t>(batch_size * 4, kMin, kMax);
}

// Scores each position by the model's mean squared error there, raised to alpha. Entry i of the
// result belongs to positions[i], so indices drawn from these weights later refer to places in
// positions and not to value rows. Empty positions give an empty result without calling forward.
template <class V, class I>
std::vector<float> importance_weights(const ForwardFunction& forward, std::span<const V> values,
                                      std::size_t width, std::span<const I> positions,
                                      std::span<const float> spatial_coords,
                                      std::span<const float> time_values,
                                      std::int64_t spatial_size, std::int64_t batch_size,
                                      float alpha) {
  require_width(width);
  // Must come before the tables are built, because a negative size would wrap in the unsigned cast
  // and zero would be a division by zero.
  if (spatial_size < 1) throw core::ValueError("spatial_size must be >= 1");
  const SampleTables tables{values.size() / width, spatial_coords.size() / 2, time_values.size(),
                            static_cast<std::uint64_t>(spatial_size)};
  const std::size_t n = positions.size();
  const std::size_t slice = static_cast<std::size_t>(importance_evaluation_batch(batch_size));
  std::vector<float> weights(n);
  std::vector<float> coords;
  const auto s = static_cast<std::uint64_t>(spatial_size);
  for (std::size_t start = 0; start < n; start += slice) {
    const std::size_t end = std::min(start + slice, n);
    const std::size_t rows = end - start;
    // The buffer is reused between slices but resized each time, so a shorter last slice does not
    // carry rows of the one before it into forward.
    coords.resize(rows * 3);
    for (std::size_t i = 0; i < rows; ++i) {
      const I g = positions[start + i];
      tables.check(g);
      const auto u = static_cast<std::uint64_t>(g);
      const std::size_t cell = u % s;
      // Each model input row is the two spatial coordinates of the cell followed by the time of
      // the frame.
      coords[i * 3] = spatial_coords[cell * 2];
      coords[i * 3 + 1] = spatial_coords[cell * 2 + 1];
      coords[i * 3 + 2] = time_values[u / s];
    }
    const std::vector<float> prediction = forward(coords);
    // The loop below indexes prediction by row and output without further checks, so a model with
    // a different output width has to stop here.
    if (prediction.size() != rows * width) {
      throw core::ValueError("model forward returned " + std::to_string(prediction.size()) +
                             " values for " + std::to_string(rows) + " rows of " +
                             std::to_string(width) + " outputs");
    }
    const float columns = static_cast<float>(width);
    for (std::size_t i = 0; i < rows; ++i) {
      // The cast cannot go wrong at this point: the same position passed tables.check while the
      // coordinates were gathered.
      const V* target = values.data() + static_cast<std::size_t>(positions[start + i]) * width;
      const float* pred = prediction.data() + i * width;
      // Half targets are widened one at a time, so the error is computed in float for both value
      // types. Differences of 1 and 3 over two outputs sum to 10, give a mean of 5, and with alpha
      // 0.5 a weight of about 2.236.
      float sum = 0.0f;
      for (std::size_t o = 0; o < width; ++o) {
        const float d = pred[o] - widen(target[o]);
        sum = sum + d * d;
      }
      const float mse = sum / columns;
      // std::max keeps a NaN error NaN, so the uniform fallback sees it.
      weights[start + i] = std::pow(std::max(mse, 0.0f), alpha) + 1e-8f;
    }
  }
  return weights;
}

// Draws sample_count entries with replacement: one uniform number picks the block, a second picks
// the place inside it. With block size 2, local_cdf 1, 3, 3, 7 and block_cdf 3, 10, the pair 0.5,
// 0.5 goes to 5, so block 1, then to 3.5 within that block, so entry 3. The result may hold
// duplicates and is in ascending order, not in draw order.
std::vector<std::int64_t> sample_hierarchical_cdf(const UniformSource& uniform,
                                                  const ImportanceSampler& sampler,
                                                  std::int64_t sample_count,
                                                  std::int64_t valid_count) {
  const auto& block_cdf = sampler.block_cdf;
  const auto& block_totals = sampler.block_totals;
  const auto& local_cdf = sampler.local_cdf;
  // Checked even when no samples are asked for, since block_cdf.back() is read below in either
  // case.
  if (block_cdf.empty()) {
    throw core::IndexError("importance sampler record has no blocks");
  }
  // Blocks are found through block_cdf but scaled by block_totals under the same index, so the two
  // must have equal length.
  if (block_totals.size() != block_cdf.size()) {
    throw core::ValueError("importance sampler record: block_cdf and block_totals differ in length");
  }
  if (sampler.cdf_block_size < 1) {
    throw core::ValueError("importance sampler record: cdf_block_size must be >= 1");
  }
  if (sample_count < 0) throw core::ValueError("sample_count must be >= 0");
  // The final clamp to valid_count - 1 would return -1 if valid_count were 0. With no samples to
  // draw the clamp is not reached, so any count is accepted.
  if (sample_count > 0 && valid_count < 1) {
    throw core::ValueError("valid_count must be >= 1 to draw samples");
  }
  const auto n = static_cast<std::size_t>(sample_count);
  const double total = block_cdf.back();

  // All block draws are taken in one call, then all place draws in a second call into the same
  // buffer. Interleaving them would give different samples for the same random stream.
  std::vector<double> u(n);
  uniform(u);
  // (block, place inside the block) per draw, in draw order.
  std::vector<std::pair<std::size_t, float>> draws(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = u[i] * total;
    // Finds the first block whose cumulative total is not below v. A block with zero total repeats
    // the previous value in block_cdf and is therefore passed over.
    const auto it = std::lower_bound(block_cdf.begin(), block_cdf.end(), v);
    // Only a NaN total or draw can run past the end; keep it inside.
    draws[i].first = std::min<std::size_t>(static_cast<std::size_t>(it - block_cdf.begin()),
                                           block_cdf.size() - 1);
  }
  uniform(u);
  for (std::size_t i = 0; i < n; ++i) {
    // Scales by the total of the chosen block alone, because local_cdf starts again from zero in
    // each block.
    draws[i].second = static_cast<float>(u[i] * block_totals[draws[i].first]);
  }
  // Ascending blocks, ascending draws inside each block: the result comes
  // out sorted and each block's searches run over ascending keys.
  // A NaN place (from a hand-made record) sorts last instead of breaking
  // the ordering std::sort relies on.
  std::sort(draws.begin(), draws.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (std::isnan(a.second)) return false;
    return std::isnan(b.second) || a.second < b.second;
  });

  const auto block_size = static_cast<std::size_t>(sampler.cdf_block_size);
  // A negative valid_count can get this far when no samples are wanted; raising it to 0 avoids a
  // huge value in the unsigned cast.
  const auto valid = static_cast<std::size_t>(std::max<std::int64_t>(valid_count, 0));
  const std::size_t searchable = std::min(valid, local_cdf.size());
  std::vector<std::int64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = draws[i].first;
    const std::size_t block_start = b * block_size;
    // Entries at or past valid_count are left out of the search. For a block that lies wholly
    // beyond it, the outer max makes the range empty instead of reversed.
    const std::size_t block_end = std::max(block_start, std::min(block_start + block_size, searchable));
    // Both iterators are held within local_cdf, so a record with more blocks than entries yields
    // an empty range and not an iterator past the end.
    const auto first = local_cdf.begin() + static_cast<std::ptrdiff_t>(std::min(block_start, local_cdf.size()));
    const auto last = local_cdf.begin() + static_cast<std::ptrdiff_t>(std::min(block_end, local_cdf.size()));
    const auto it = std::lower_bound(first, last, draws[i].second);
    const auto entry = static_cast<std::int64_t>(block_start) + (it - first);
    // A place above the last searched sum lands one past the range. With block size 4 and
    // valid_count 6, block 1 searches entries 4 and 5, can return 6, and is clamped to 5.
    order[i] = std::min(entry, valid_count - 1);
  }
  return order;
}

// Joins the blocks into one cumulative table by adding to each entry the total of all blocks
// before its own. With block size 2, local_cdf 1, 3, 3, 7 and block_cdf 3, 10 become 1, 3, 6, 10.
// Entries from valid_count on are dropped, and a count of zero or less gives an empty table.
std::vector<float> flatten_hierarchical_cdf(const ImportanceSampler& sampler,
                                            std::int64_t valid_count) {
  const std::size_t length =
      std::min(static_cast<std::size_t>(std::max<std::int64_t>(valid_count, 0)),
               sampler.local_cdf.size());
  std::vector<float> cdf(sampler.local_cdf.begin(),
                         sampler.local_cdf.begin() + static_cast<std::ptrdiff_t>(length));
  if (sampler.cdf_block_size < 1) {
    throw core::ValueError("importance sampler record: cdf_block_size must be >= 1");
  }
  const auto block_size = static_cast<std::size_t>(sampler.cdf_block_size);
  // Starts at 1 because nothing precedes block 0, whose local sums are already global.
  for (std::size_t b = 1; b < sampler.block_cdf.size(); ++b) {
    const std::size_t start = b * block_size;
    // For a block that begins past length, end comes out below start and the inner loop does
    // nothing.
    const std::size_t end = std::min(start + block_size, length);
    // The offset is narrowed to float before it is added, so the flat table is coarser than the
    // double block sums that sample_hierarchical_cdf searches.
    const float offset = static_cast<float>(sampler.block_cdf[b - 1]);
    for (std::size_t p = start; p < end; ++p) cdf[p] = cdf[p] + offset;
  }
  return cdf;
}

// Splits the samples into nearly equal consecutive pieces and returns their edges, one more than
// there are pieces. Ten samples on four workers give a step of 2.5 and the edges 0, 2, 5, 7, 10. A
// worker count below 1 is treated as 1, and no samples give an empty list.
std::vector<std::size_t> gather_boundaries(std::size_t sample_count, std::int64_t workers) {
  // Limiting the pieces to the sample count keeps the step at 1 or more, so no piece is empty.
  const std::size_t pieces =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(workers, 1)), sample_count);
  if (pieces == 0) return {};
  const double step = static_cast<double>(sample_count) / static_cast<double>(pieces);
  std::vector<std::size_t> bounds(pieces + 1);
  for (std::size_t i = 0; i < pieces; ++i) {
    bounds[i] = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
  }
  // The last edge is set directly and not computed, so rounding in the step cannot drop the final
  // sample.
  bounds[pieces] = sample_count;
  return bounds;
}

// Writes the coordinates and targets of selected[i] to row i of both buffers, so the two stay
// aligned and a repeated index simply fills several rows. All checks run before the first write,
// which means a rejected batch leaves the buffers untouched. Buffers may be larger than the batch;
// their extra rows keep their old content.
template <class I, class V, class Tg>
void fill_stream_batch(std::span<const I> selected, std::span<const V> values, std::size_t width,
                       std::span<const float> spatial_coords, std::span<const float> time_values,
                       std::int64_t spatial_size, std::span<float> coords, std::span<Tg> targets,
                       std::int64_t workers) {
  require_width(width);
  if (spatial_size < 1) throw core::ValueError("spatial_size must be >= 1");
  const std::size_t n = selected.size();
  if (coords.size() / 3 < n) {
    throw core::ValueError("coords buffer holds " + std::to_string(coords.size() / 3) +
                           " rows, batch needs " + std::to_string(n));
  }
  if (targets.size() / width < n) {
    throw core::ValueError("targets buffer holds " + std::to_string(targets.size() / width) +
                           " rows of " + std::to_string(width) + ", batch needs " +
                           std::to_string(n));
  }
  const SampleTables tables{values.size() / width, spatial_coords.size() / 2, time_values.size(),
                            static_cast<std::uint64_t>(spatial_size)};
  // Checks the whole selection on the calling thread, so that gather has nothing left to reject
  // while it runs in parallel.
  for (const I g : selected) tables.check(g);

  const auto s = static_cast<std::uint64_t>(spatial_size);
  const auto gather = [&](std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) {
      const auto g = static_cast<std::uint64_t>(selected[i]);
      const std::size_t cell = g % s;
      coords[i * 3] = spatial_coords[cell * 2];
      coords[i * 3 + 1] = spatial_coords[cell * 2 + 1];
      coords[i * 3 + 2] = time_values[g / s];
      const V* in = values.data() + g * width;
      Tg* out = targets.data() + i * width;
      // With equal types a row is a plain copy; otherwise each value is converted. This is the
      // conversion that native_stream_values can avoid by supplying values already in half
      // precision.
      if constexpr (std::is_same_v<V, Tg>) {
        std::copy(in, in + width, out);
      } else {
        for (std::size_t o = 0; o < width; ++o) out[o] = convert<Tg>(in[o]);
      }
    }
  };
  const std::vector<std::size_t> bounds = gather_boundaries(n, workers);
  const std::size_t pieces = bounds.empty() ? 0 : bounds.size() - 1;
  // Covers a single piece and also an empty batch, where bounds is empty and gather(0, 0) does
  // nothing.
  if (pieces <= 1) {
    gather(0, n);
    return;
  }
  // Each piece owns the output rows between its two edges, and one thread is requested per piece.
  native::parallel_for(pieces, static_cast<int>(pieces),
                       [&](std::size_t i) { gather(bounds[i], bounds[i + 1]); });
}

// Decides whether to keep a half-precision copy of the values. With "auto" the copy must fit the
// configured cap and, if the free memory is known, a quarter of it. For 100 million elements the
// copy takes 200,000,000 bytes: the default cap of 2048 MB admits it, 1,000,000,000 free bytes
// admit it too, and 600,000,000 do not. Any setting other than "auto" and the four "off" words
// forces the copy whatever its size.
bool fp16_mirror_wanted(std::size_t element_count,
                        const std::function<std::optional<std::int64_t>()>& available_memory) {
  const std::string setting = core::env_word("ZORVKIT_NATIVE_STREAM_FP16_MIRROR", "auto");
  // Returns before the size variable is read or the free memory is queried.
  if (setting == "0" || setting == "false" || setting == "no" || setting == "off") return false;
  const std::uint64_t mirror_bytes = static_cast<std::uint64_t>(element_count) * 2;
  // A finite size above 0 (the reader's rule).
  const double max_mb = core::env_float("ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "2048");
  // Both an absent callback and an empty answer mean the amount is unknown, which leaves the cap
  // as the sole limit.
  const std::optional<std::int64_t> available = available_memory ? available_memory() : std::nullopt;

  const double cap = max_mb * 1048576.0;
  // Exact comparison against the truncated cap; a cap past 2^64 admits all.
  bool within = cap >= 18446744073709551616.0 || mirror_bytes <= static_cast<std::uint64_t>(cap);
  if (available) {
    const std::int64_t quarter = *available / 4;
    // The sign is tested before the cast, since a negative amount would become a huge limit.
    within = within && quarter >= 0 && mirror_bytes <= static_cast<std::uint64_t>(quarter);
  }
  return setting == "auto" ? within : true;
}

namespace {

// (min, max) per row of the relative-loss range table.
std::vector<std::pair<double, double>> range_table(const core::Json& data_range) {
  // Accepts two forms: a list of pairs such as [[0, 1], [5, 9]], giving one range per entry, or a
  // flat [0, 1], giving a single range. A single entry that is not a plain pair makes the whole
  // input be read as the flat form.
  bool table = data_range.is_array() && !data_range.empty();
  if (table) {
    for (const auto& entry : data_range) {
      if (!entry.is_array() || entry.size() != 2 || entry[0].is_array() || entry[1].is_array()) {
        table = false;
        break;
      }
    }
  }
  std::vector<std::pair<double, double>> ranges;
  if (table) {
    for (const auto& entry : data_range) {
      ranges.emplace_back(core::to_float(entry[0]), core::to_float(entry[1]));
    }
    return ranges;
  }
  if (!data_range.is_array()) {
    throw core::TypeError(std::string("data_range must be a sequence, got ") +
                          core::kind_name(data_range));
  }
  // Catches the empty list as well. In a longer flat list, elements after the second are ignored.
  if (data_range.size() < 2) {
    throw core::IndexError("data_range needs a minimum and a maximum");
  }
  ranges.emplace_back(core::to_float(data_range[0]), core::to_float(data_range[1]));
  return ranges;
}

}  // namespace

namespace {

// The per-output minimum and span of the band-wise weights, after the
// checks every caller makes in this order.
struct OutputRanges {
  // Both vectors hold one entry per output column, with the band ranges already repeated to the
  // full width.
  std::vector<double> min;
  std::vector<double> scale;
};

OutputRanges output_ranges(std::size_t width, const core::Json& data_range, bool use_log) {
  if (use_log) throw core::ValueError("MSE_RRMSE is not supported together with use_log");
  require_width(width);
  const auto ranges = range_table(data_range);
  // The remainder is well defined because range_table either throws or returns at least one range.
  if (width % ranges.size() != 0) {
    throw core::ValueError("MSE_RRMSE output dimension does not match band data ranges");
  }
  OutputRanges out{std::vector<double>(width), std::vector<double>(width)};
  for (std::size_t o = 0; o < width; ++o) {
    // Bands repeat across the outputs: with 6 outputs and 2 ranges, outputs 0, 2 and 4 use the
    // first range and 1, 3 and 5 the second.
    const auto& [lo, hi] = ranges[o % ranges.size()];
    out.min[o] = lo;
    out.scale[o] = hi - lo;
  }
  return out;
}

// Cannot be mistaken for a real row, because row numbers stay below a row count that itself fits
// in std::size_t.
inline constexpr std::size_t kSkippedRow = std::numeric_limits<std::size_t>::max();

// The weights over the rows row_at(k), k in [0, count) (kSkippedRow: left
// out).
template <class V, class RowAt>
RrmseLossWeights weights_over_rows(std::span<const V> values, std::size_t width, std::size_t count,
                                   RowAt row_at, const OutputRanges& ranges, int workers) {
  // Chunks of one million samples; each chunk sums on its own and the
  // chunk sums are added in chunk order, so the result does not depend on
  // the number of threads.
  constexpr std::size_t kChunk = 1000000;
  // Rounds up: 2,500,000 rows make 3 chunks, the last holding 500,000. Zero rows make no chunks,
  // and all sums then stay at zero.
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<double> sums(chunks * width, 0.0);
  std::vector<std::uint64_t> counts(chunks * width, 0);
  native::parallel_for(chunks, workers, [&](std::size_t chunk) {
    // Each chunk has its own run of width slots in both arrays, so threads do not share a slot.
    double* sum = sums.data() + chunk * width;
    std::uint64_t* n = counts.data() + chunk * width;
    const std::size_t end = std::min(count, (chunk + 1) * kChunk);
    for (std::size_t k = chunk * kChunk; k < end; ++k) {
      const std::size_t r = row_at(k);
      if (r == kSkippedRow) continue;
      const V* row = values.data() + r * width;
      for (std::size_t o = 0; o < width; ++o) {
        const double v = static_cast<double>(widen(row[o]));
        // Skips the single value and not the row, so the counts can differ between outputs and are
        // kept per output.
        if (!std::isfinite(v)) continue;
        // Maps a scaled value back to its range, 0 to the minimum and 1 to the maximum. For a
        // range of 200 to 300, the value 0.5 becomes 250 and adds 62500 to the sum.
        const double physical = v * ranges.scale[o] + ranges.min[o];
        sum[o] += physical * physical;
        ++n[o];
      }
    }
  });

  RrmseLossWeights result;
  result.band_power.assign(width, 0.0);
  std::vector<double> raw(width);
  double raw_sum = 0.0;
  for (std::size_t o = 0; o < width; ++o) {
    double sum = 0.0;
    std::uint64_t n = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      sum += sums[c * width + o];
      n += counts[c * width + o];
    }
    // Mean square of the mapped values. The count is raised to 1 so that an output without finite
    // values divides zero by one, and the floor of 1e-4 keeps the division below finite.
    result.band_power[o] = std::max(sum / static_cast<double>(std::max<std::uint64_t>(n, 1)), 1e-4);
    // A squared error in scaled values times the squared span is the squared error in mapped
    // units; dividing by the band power makes it relative to the size of the signal.
    raw[o] = ranges.scale[o] * ranges.scale[o] / result.band_power[o];
    raw_sum += raw[o];
  }
  // Mean of the raw weights. Dividing by it makes the final weights average 1, and multiplying by
  // it recovers the raw ones: raw 1 and 3 give a scale of 2 and weights 0.5 and 1.5.
  result.relative_scale = raw_sum / static_cast<double>(width);
  // Reached, for example, when all spans are zero. A NaN from any output also ends up here,
  // because it carries through raw_sum.
  if (!std::isfinite(result.relative_scale) || result.relative_scale == 0.0) {
    throw core::ValueError("MSE_RRMSE band weights are undefined (zero or non-finite band ranges)");
  }
  result.weights.resize(width);
  for (std::size_t o = 0; o < width; ++o) {
    result.weights[o] = static_cast<float>(raw[o] / result.relative_scale);
  }
  return result;
}

}  // namespace

// Averages over the rows listed in positions. A row listed twice counts twice, and an empty list
// is accepted: every band power then sits at its floor.
template <class V, class I>
RrmseLossWeights rrmse_loss_weights(std::span<const V> values, std::size_t width,
                                    std::span<const I> positions, const core::Json& data_range,
                                    bool use_log, int workers) {
  const OutputRanges ranges = output_ranges(width, data_range, use_log);
  const std::size_t rows = values.size() / width;
  // Needed before the parallel sum, which reads the rows without checking them.
  for (const I g : positions) checked_index(g, rows, "values");
  return weights_over_rows(
      values, width, positions.size(),
      [positions](std::size_t k) { return static_cast<std::size_t>(positions[k]); }, ranges, workers);
}

// Averages over all rows, or over those whose mask entry is true when a mask is given. The mask
// needs exactly one entry per value row.
template <class V>
RrmseLossWeights rrmse_loss_weights(std::span<const V> values, std::size_t width,
                                    std::optional<std::span<const bool>> valid_rows,
                                    const core::Json& data_range, bool use_log, int workers) {
  const OutputRanges ranges = output_ranges(width, data_range, use_log);
  const std::size_t rows = values.size() / width;
  if (!valid_rows) {
    return weights_over_rows(values, width, rows, [](std::size_t k) { return k; }, ranges, workers);
  }
  if (valid_rows->size() != rows) {
    throw core::ValueError("the validity mask has " + std::to_string(valid_rows->size()) +
                           " entries for " + std::to_string(rows) + " rows");
  }
  const std::span<const bool> mask = *valid_rows;
  // Masked rows still take up their place in the chunks, so the chunk edges do not depend on the
  // mask.
  return weights_over_rows(
      values, width, rows, [mask](std::size_t k) { return mask[k] ? k : kSkippedRow; }, ranges,
      workers);
}

// The template bodies live in a .cpp, so other translation units can link only to the type
// combinations instantiated explicitly.
template RrmseLossWeights rrmse_loss_weights<float>(std::span<const float>, std::size_t,
                                                    std::optional<std::span<const bool>>,
                                                    const core::Json&, bool, int);
template RrmseLossWeights rrmse_loss_weights<core::Half>(std::span<const core::Half>, std::size_t,
                                                         std::optional<std::span<const bool>>,
                                                         const core::Json&, bool, int);

// Instantiates the index-based templates for one pair of value and index type, with both target
// types for fill_stream_batch. A new dtype in with_indices or with_values needs matching lines
// below if other translation units call these templates directly.
#define ZORV_SAMPLING_FOR_VALUES_AND_INDEX(V, I)                                                   \
  template std::vector<float> importance_weights<V, I>(                                           \
      const ForwardFunction&, std::span<const V>, std::size_t, std::span<const I>,                \
      std::span<const float>, std::span<const float>, std::int64_t, std::int64_t, float);         \
  template RrmseLossWeights rrmse_loss_weights<V, I>(std::span<const V>, std::size_t,             \
                                                     std::span<const I>, const core::Json&, bool, \
                                                     int);                                        \
  template void fill_stream_batch<I, V, float>(                                                   \
      std::span<const I>, std::span<const V>, std::size_t, std::span<const float>,                \
      std::span<const float>, std::int64_t, std::span<float>, std::span<float>, std::int64_t);    \
  template void fill_stream_batch<I, V, core::Half>(                                              \
      std::span<const I>, std::span<const V>, std::size_t, std::span<const float>,                \
      std::span<const float>, std::int64_t, std::span<float>, std::span<core::Half>,              \
      std::int64_t);
ZORV_SAMPLING_FOR_VALUES_AND_INDEX(float, std::int64_t)
ZORV_SAMPLING_FOR_VALUES_AND_INDEX(float, std::int32_t)
ZORV_SAMPLING_FOR_VALUES_AND_INDEX(float, std::uint32_t)
ZORV_SAMPLING_FOR_VALUES_AND_INDEX(core::Half, std::int64_t)
ZORV_SAMPLING_FOR_VALUES_AND_INDEX(core::Half, std::int32_t)
ZORV_SAMPLING_FOR_VALUES_AND_INDEX(core::Half, std::uint32_t)

#undef ZORV_SAMPLING_FOR_VALUES_AND_INDEX

namespace {

// Calls f with a typed span of an index array.
template <class F>
decltype(auto) with_indices(const core::HostArray& a, F&& f) {
  // The callback is compiled for all three index types, and each must return the same type because
  // decltype(auto) deduces a single one. The throwing default has no part in that deduction.
  switch (a.dtype()) {
    case core::DType::i64: return f(a.span<std::int64_t>());
    case core::DType::i32: return f(a.span<std::int32_t>());
    case core::DType::u32: return f(a.span<std::uint32_t>());
    default:
      throw core::TypeError("sample indices must be integers, got " +
                            std::string(core::dtype_name(a.dtype())));
  }
}

// Calls f with a typed span of a float32 or float16 value array.
template <class F>
decltype(auto) with_values(const core::HostArray& a, const char* what, F&& f) {
  // Nested inside with_indices this gives six combinations of index and value type, chosen at run
  // time.
  switch (a.dtype()) {
    case core::DType::f32: return f(a.span<float>());
    case core::DType::f16: return f(a.span<core::Half>());
    default:
      throw core::TypeError(std::string(what) + " must be float32 or float16, got " +
                            std::string(core::dtype_name(a.dtype())));
  }
}

// Checks shape and dtype, then returns a typed view of the array's data. A columns value of 0
// means the column count is not checked, as for the one-dimensional times.
std::span<const float> float_table(const core::HostArray& a, const char* what,
                                   std::size_t dims, std::size_t columns) {
  // The ndim test comes first, so dim(1) is read only once the array is known to have the expected
  // dimensions.
  if (a.ndim() != dims || (columns != 0 && a.dim(1) != columns)) {
    throw core::ValueError(std::string(what) + " must have shape " +
                           (dims == 1 ? std::string("(n,)") : "(n, " + std::to_string(columns) + ")") +
                           ", got " + core::shape_text(a.shape()));
  }
  if (a.dtype() != core::DType::f32) {
    throw core::TypeError(std::string(what) + " must be float32, got " +
                          std::string(core::dtype_name(a.dtype())));
  }
  return a.span<float>();
}

// Returns the row width of a two-dimensional array. This width is later the divisor that turns a
// flat value count into rows.
std::size_t matrix_columns(const core::HostArray& a, const char* what) {
  if (a.ndim() != 2) {
    throw core::IndexError(std::string(what) + " must be two-dimensional, got shape " +
                           core::shape_text(a.shape()));
  }
  return a.dim(1);
}

void require_vector(const core::HostArray& a, const char* what) {
  if (a.ndim() != 1) {
    throw core::ValueError(std::string(what) + " must be one-dimensional, got shape " +
                           core::shape_text(a.shape()));
  }
}

}  // namespace

// Checks the shapes, then turns the dtypes of selected, values and targets into template arguments
// for fill_stream_batch. The buffers in coords and targets belong to the caller and are written in
// place.
void fill_native_stream_batch(const core::HostArray& selected, const core::HostArray& values,
                              const core::HostArray& spatial_coords,
                              const core::HostArray& time_values, std::int64_t spatial_size,
                              core::HostArray& coords, core::HostArray& targets,
                              std::int64_t workers) {
  require_vector(selected, "selected");
  const std::size_t width = matrix_columns(values, "values");
  const auto spatial = float_table(spatial_coords, "spatial_coords", 2, 2);
  const auto times = float_table(time_values, "time_values", 1, 0);
  // Called for its checks alone; the result is a read-only view, so the writable one is taken
  // separately below.
  float_table(coords, "coords", 2, 3);
  if (matrix_columns(targets, "targets") != width) {
    throw core::ValueError("targets rows hold " + std::to_string(targets.dim(1)) +
                           " values, values rows " + std::to_string(width));
  }
  std::span<float> coord_out = coords.span<float>();
  with_indices(selected, [&](auto idx) {
    with_values(values, "values", [&](auto vals) {
      using V = typename decltype(vals)::value_type;
      using I = typename decltype(idx)::value_type;
      // Takes the target type from its argument, which adds a third dtype choice inside the two
      // outer callbacks.
      const auto run = [&](auto out) {
        using Tg = typename decltype(out)::value_type;
        fill_stream_batch<std::remove_const_t<I>, std::remove_const_t<V>, Tg>(
            idx, vals, width, spatial, times, spatial_size, coord_out, out, workers);
      };
      switch (targets.dtype()) {
        case core::DType::f32: run(targets.span<float>()); break;
        case core::DType::f16: run(targets.span<core::Half>()); break;
        default:
          throw core::TypeError("targets must be float32 or float16, got " +
                                std::string(core::dtype_name(targets.dtype())));
      }
    });
  });
}

// Chains importance_weights and hierarchical_cdf_from_weights. Forward runs slice by slice on the
// calling thread; the default thread count applies to the block sums. Empty valid_positions
// produce no weights, and the second step then throws ValueError.
ImportanceSampler native_importance_sampler(const ForwardFunction& forward,
                                            const core::HostArray& values,
                                            const core::HostArray& valid_positions,
                                            const core::HostArray& spatial_coords,
                                            const core::HostArray& time_values,
                                            std::int64_t spatial_size, std::int64_t batch_size,
                                            float alpha) {
  require_vector(valid_positions, "valid_positions");
  const std::size_t width = matrix_columns(values, "values");
  const auto spatial = float_table(spatial_coords, "spatial_coords", 2, 2);
  const auto times = float_table(time_values, "time_values", 1, 0);
  std::vector<float> weights = with_indices(valid_positions, [&](auto idx) {
    return with_values(values, "values", [&](auto vals) {
      using V = std::remove_const_t<typename decltype(vals)::value_type>;
      using I = std::remove_const_t<typename decltype(idx)::value_type>;
      return importance_weights<V, I>(forward, vals, width, idx, spatial, times, spatial_size,
                                      batch_size, alpha);
    });
  });
  return hierarchical_cdf_from_weights(std::move(weights), native::default_thread_count());
}

// Adapts a Random to the UniformSource form. The generator advances by two numbers per sample,
// first all block draws and then all place draws.
std::vector<std::int64_t> sample_hierarchical_cdf(core::Random& rng,
                                                  const ImportanceSampler& sampler,
                                                  std::int64_t sample_count,
                                                  std::int64_t valid_count) {
  return sample_hierarchical_cdf(
      [&rng](std::span<double> out) {
        for (double& v : out) v = rng.uniform();
      },
      sampler, sample_count, valid_count);
}

// Picks the position-based rrmse_loss_weights by dtype. The use_log test is repeated from
// output_ranges so that it is reported ahead of any complaint about shapes or dtypes.
RrmseLossWeights native_rrmse_loss_weights(const core::HostArray& values,
                                           const core::HostArray& valid_positions,
                                           const core::Json& data_range, bool use_log) {
  if (use_log) throw core::ValueError("MSE_RRMSE is not supported together with use_log");
  const std::size_t width = matrix_columns(values, "values");
  return with_indices(valid_positions, [&](auto idx) {
    return with_values(values, "values", [&](auto vals) {
      using V = std::remove_const_t<typename decltype(vals)::value_type>;
      using I = std::remove_const_t<typename decltype(idx)::value_type>;
      return rrmse_loss_weights<V, I>(vals, width, idx, data_range, use_log,
                                      native::default_thread_count());
    });
  });
}

}  // namespace zorvkit::encoder::detail

namespace zorvkit::encoder {

void ZORVCompressor::fill_native_stream_batch(const core::HostArray& selected,
                                              const core::HostArray& values,
                                              const core::HostArray& spatial_coords,
                                              const core::HostArray& time_values,
                                              std::int64_t spatial_size, core::HostArray& coords,
                                              core::HostArray& targets, std::int64_t workers) {
  detail::fill_native_stream_batch(selected, values, spatial_coords, time_values, spatial_size,
                                   coords, targets, workers);
}

ImportanceSampler ZORVCompressor::native_importance_sampler(
    const core::HostArray& values, const core::HostArray& valid_positions,
    const core::HostArray& spatial_coords, const core::HostArray& time_values,
    std::int64_t spatial_size, std::int64_t batch_size, float alpha) const {
  // Comes before any array check, since the reference taken next requires a model.
  if (!model) throw core::RuntimeError("importance sampling needs a model: call build_zorv_model first");
  FitRuntime& trainer = *model;
  // Capturing the model by reference is enough, because importance_weights makes all its forward
  // calls before it returns.
  return detail::native_importance_sampler(
      [&trainer](std::span<const float> coords) { return trainer.forward(coords); }, values,
      valid_positions, spatial_coords, time_values, spatial_size, batch_size, alpha);
}

std::vector<std::int64_t> ZORVCompressor::sample_hierarchical_cdf(core::Random& rng,
                                                                  const ImportanceSampler& sampler,
                                                                  std::int64_t sample_count,
                                                                  std::int64_t valid_count) {
  return detail::sample_hierarchical_cdf(rng, sampler, sample_count, valid_count);
}

std::vector<float> ZORVCompressor::flatten_hierarchical_cdf(const ImportanceSampler& sampler,
                                                            std::int64_t valid_count) {
  return detail::flatten_hierarchical_cdf(sampler, valid_count);
}

// Returns the values to gather batches from: a half-precision copy when the targets are f16, the
// source is not, and fp16_mirror_wanted agrees; otherwise the input. Either result works with
// fill_stream_batch, so a declined copy costs time per batch but does not stop the run.
core::HostArray ZORVCompressor::native_stream_values(const core::HostArray& values,
                                                     core::DType target_dtype) const {
  if (target_dtype != core::DType::f16 || values.dtype() == core::DType::f16) return values;
  if (!detail::fp16_mirror_wanted(values.size(), [] { return available_memory_bytes(); })) {
    return values;
  }
  // Declared outside the try block so that it outlives it. Failures other than std::bad_alloc are
  // passed on to the caller.
  core::HostArray mirror;
  try {
    mirror = values.astype(core::DType::f16);
  } catch (const std::bad_alloc&) {
    // Without the mirror each batch is converted as it is gathered.
    return values;
  }
  out() << "Native CUDA host target mirror: FP16 "
        << format_mb(static_cast<std::int64_t>(mirror.nbytes()))
        << " (avoids per-batch FP32 conversion)\n";
  return mirror;
}

RrmseLossWeights ZORVCompressor::native_rrmse_loss_weights(const core::HostArray& values,
                                                           const core::HostArray& valid_positions,
                                                           const core::Json& data_range,
                                                           bool use_log) {
  return detail::native_rrmse_loss_weights(values, valid_positions, data_range, use_log);
}

}  // namespace zorvkit::encoder
