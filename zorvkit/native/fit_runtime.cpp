/*
 * Trains the network held by field_ on the CPU, with weights, gradient and the two Adam moments
 * side by side in one buffer. A training step checks the batch, counts its finite targets, runs
 * forward and backward in chunks of items, then hands the finished gradient to Adam. Decoder
 * gradients are gathered per item and merged afterwards, while grid gradients wait in chunk
 * buffers until the item pass is over. Loading or initialising weights also clears the optimizer,
 * because moments belong to the weights they were gathered on. The pool and profiling operations
 * throw.
 */
#include "zorvkit/native/fit_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/loss/mse.hpp"
#include "zorvkit/native/optimizer/adam.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::native {
namespace {

// Per-item decoder gradients of one chunk stay below this many floats, so
// a wide decoder trains in shorter chunks instead of using more memory.
constexpr std::size_t kPartialBudget = std::size_t{1} << 24;
// Caps a chunk at 64 * 1024 = 65,536 points. The cap applies to decoders of up to 262,144 weights;
// one of 1,000,000 weights gets 16,777,216 / 1,000,000 = 16 items, or 16,384 points.
constexpr std::size_t kMaxItemsPerChunk = 64;
// Element-wise passes (zeroing, Adam, initialisation) work in these ranges.
constexpr std::size_t kRange = std::size_t{1} << 16;

// Working memory one thread reuses from item to item, so whatever an item accumulates into must be
// cleared when the item starts.
struct TrainScratch {
  Field::Block block;
  std::vector<float> lanes;
};

// The i-th output of SplitMix64 seeded with `seed`, as a fraction in [0, 1)
// from its top 24 bits (exact in float).
inline float splitmix_fraction(std::uint64_t seed, std::uint64_t i) {
  // Output i is computed straight from the seed and i, with no running state, so ranges can be
  // filled in any order by any thread.
  std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The shift leaves at most 2^24 - 1, so the fraction stays below 1 and callers' 2 * f - 1 lies
  // in [-1, 1).
  return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

// Cuts [begin, end) at multiples of kRange from begin, whatever the thread count. For 0 to 150,000
// that gives three ranges: 0 to 65,536, then to 131,072, then to 150,000. The ranges do not
// overlap, so fn may write its own elements without locking.
void parallel_ranges(std::size_t begin, std::size_t end, int threads,
                     const std::function<void(std::size_t, std::size_t)>& fn) {
  if (end <= begin) return;
  const std::size_t items = (end - begin + kRange - 1) / kRange;
  parallel_for(items, threads, [&](std::size_t i) {
    const std::size_t b = begin + i * kRange;
    fn(b, std::min(end, b + kRange));
  });
}

// Being noreturn, this lets the members below that have a return type end without a return
// statement.
[[noreturn]] void no_pools() {
  throw core::RuntimeError(
      "resident training pools need a WGPU or CUDA trainer; the CPU trainer has none");
}
[[noreturn]] void no_profiling() {
  throw core::RuntimeError(
      "per-pass profiling needs a WGPU or CUDA trainer; the CPU trainer does not profile");
}

}  // namespace

// Members are built in declaration order: field_ parses and checks the configuration first, and
// the sizes of count_, state_ and loss_weights_ are then read from it. Moving field_ below them in
// the class would read an unbuilt object.
FitRuntime::FitRuntime(const std::string& config_json)
    : field_(parse_native_config_text(config_json)),
      count_(field_.weight_count()),
      state_(4 * field_.weight_count()),
      loss_weights_(static_cast<std::size_t>(field_.output_dim()), 1.0f),
      threads_(default_thread_count()) {}

// The moments, the step count and the beta powers describe the same history and must be reset
// together. The powers restart at 1.0, that is beta^0, because train_step multiplies them before
// use. The gradient needs no clearing here, since evaluate zeroes it before adding to it.
void FitRuntime::reset_optimizer() {
  std::memset(moment1(), 0, count_ * sizeof(float));
  std::memset(moment2(), 0, count_ * sizeof(float));
  step_ = 0;
  beta1_power_ = 1.0;
  beta2_power_ = 1.0;
}

std::int64_t FitRuntime::initialize_weights(std::uint64_t seed) {
  float* w = weights_ptr();
  for (const ComponentLayout& c : field_.layout().components) {
    if (c.grid) {
      parallel_ranges(c.offset, c.offset + c.size, threads_, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          // The index i is the position in the whole buffer, not in the component, so two tables
          // do not repeat the same sequence.
          w[i] = (2.0f * splitmix_fraction(seed, i) - 1.0f) * 1e-4f;
        }
      });
      continue;
    }
    for (const MatrixLayout& m : field_.layout().decoder.matrices) {
      // The bound shrinks as the matrix grows: 64 rows and 32 columns give sqrt(6 / 96) = 0.25.
      const float bound = static_cast<float>(std::sqrt(6.0 / (m.rows + m.cols)));
      const std::size_t begin = c.offset + m.offset;
      for (std::size_t i = begin; i < begin + m.size(); ++i) {
        w[i] = (2.0f * splitmix_fraction(seed, i) - 1.0f) * bound;
      }
    }
  }
  reset_optimizer();
  return weight_count();
}

// The length is checked before anything is written, so a refused call leaves weights and optimizer
// as they were. The reset means that saving and reloading weights in mid-training does not resume
// the old Adam state.
std::int64_t FitRuntime::load_weights(std::span<const float> values) {
  if (values.size() != count_) {
    throw core::ValueError("FitRuntime.load_weights expected " + std::to_string(count_) +
                           " weights, got " + std::to_string(values.size()));
  }
  if (!values.empty()) std::memcpy(weights_ptr(), values.data(), values.size_bytes());
  reset_optimizer();
  return weight_count();
}

std::vector<float> FitRuntime::weights() const {
  return std::vector<float>(weights_ptr(), weights_ptr() + count_);
}

// A view into the live buffer, not a copy: later training or loading shows through it, and it must
// not outlive the trainer. weights() returns an independent copy.
std::span<const float> FitRuntime::weight_view() const { return {weights_ptr(), count_}; }

std::vector<float> FitRuntime::forward(std::span<const float> coords) const {
  const std::size_t n = check_coords(coords);
  std::vector<float> out(n * static_cast<std::size_t>(output_dim()));
  field_.forward(weights_ptr(), coords, out, threads_);
  return out;
}

// Targets are checked for length alone; non-finite values are allowed and are dropped later from
// loss and gradient.
std::size_t FitRuntime::checked_rows(std::span<const float> coords,
                                     std::span<const float> targets) const {
  const std::size_t n = check_coords(coords);
  const std::size_t q = static_cast<std::size_t>(output_dim());
  if (targets.size() != n * q) {
    throw core::ValueError("targets must hold " + std::to_string(n) + " rows of " +
                           std::to_string(q) + " values, got " + std::to_string(targets.size()) +
                           " values");
  }
  return n;
}

// Makes two passes over the batch. The first counts finite targets, because the scale of each
// gradient depends on the total; the second computes loss and gradient chunk by chunk. Bad input
// throws before grad() is touched, and without with_gradient grad() keeps its old content.
double FitRuntime::evaluate(std::span<const float> coords, std::span<const float> targets,
                            bool with_gradient, std::int64_t* n_finite_out) {
  const std::size_t n = checked_rows(coords, targets);
  const int q = static_cast<int>(output_dim());
  const std::size_t rows = (n + kItemPoints - 1) / kItemPoints;
  std::vector<std::int64_t> finite(rows, 0);
  parallel_for(rows, threads_, [&](std::size_t i) {
    // Counts are per target value, not per row. With 2,500 rows and q = 3 there are three items,
    // and the last covers values 6,144 to 7,500.
    const std::size_t b = i * kItemPoints * q;
    const std::size_t e = std::min(n * q, b + kItemPoints * q);
    finite[i] = count_finite(targets.data() + b, e - b);
  });
  std::int64_t n_finite = 0;
  for (auto f : finite) n_finite += f;
  *n_finite_out = n_finite;
  if (with_gradient) {
    float* g = grad();
    parallel_ranges(0, count_, threads_, [&](std::size_t b, std::size_t e) {
      std::memset(g + b, 0, (e - b) * sizeof(float));
    });
  }
  // Leaving after the gradient was zeroed gives callers a zero gradient, and it keeps the
  // divisions by n_finite below away from zero.
  if (n_finite == 0) return 0.0;

  std::vector<float> coef(static_cast<std::size_t>(q));
  for (int o = 0; o < q; ++o) {
    // The derivative of weight * residual^2 / n_finite has the factor 2 * weight / n_finite. A
    // weight of 0.5 with 120 finite targets gives 1 / 120. The count is that of the whole batch,
    // so chunk gradients can simply be added.
    coef[o] = static_cast<float>(2.0 * loss_weights_[o] / static_cast<double>(n_finite));
  }
  const Mlp& mlp = field_.mlp();
  const std::size_t msize = mlp.size();
  const std::size_t items_per_chunk =
      std::clamp<std::size_t>(kPartialBudget / std::max<std::size_t>(msize, 1), 1,
                              kMaxItemsPerChunk);
  const std::size_t chunk_points = items_per_chunk * kItemPoints;
  const int in_rows = mlp.input_width();
  const float* w = weights_ptr();
  const float* dec_w = w + field_.decoder_offset();

  // Chunk buffers: coordinates structure-of-arrays, grid-feature gradients
  // and per-item decoder gradients.
  // Kept between steps: fresh pages would cost more than the work.
  std::vector<float>& soa = chunk_coords_;
  std::vector<float>& gin = chunk_feature_grad_;
  std::vector<float>& partial = item_decoder_grad_;
  if (with_gradient) {
    // Rows are chunk_points apart even when the last chunk is shorter, so offsets stay the same.
    // Old values are not cleared: each chunk overwrites the parts that it reads afterwards.
    soa.resize(5 * chunk_points);
    gin.resize(static_cast<std::size_t>(in_rows) * chunk_points);
    partial.resize(items_per_chunk * msize);
  }
  std::vector<double> item_loss(items_per_chunk);
  double loss_sum = 0.0;

  for (std::size_t start = 0; start < n; start += chunk_points) {
    const std::size_t cn = std::min(chunk_points, n - start);
    const std::size_t items = (cn + kItemPoints - 1) / kItemPoints;
    parallel_for(items, threads_, [&](std::size_t item) {
      TrainScratch& scratch = core::thread_scratch<TrainScratch>();
      Field::Block& b = scratch.block;
      field_.prepare(b);
      // backward adds into these lanes block after block, so they must start at zero for each
      // item; reduce_lanes then folds them into the item's own slot of partial.
      if (with_gradient) scratch.lanes.assign(8 * msize, 0.0f);
      double sum = 0.0;
      const std::size_t item_end = std::min(cn, (item + 1) * kItemPoints);
      for (std::size_t local = item * kItemPoints; local < item_end; local += kBlock) {
        const int m = static_cast<int>(std::min<std::size_t>(kBlock, item_end - local));
        // p indexes the whole batch and local the current chunk. Inputs are read at p, chunk
        // buffers are written at local; mixing them up breaks from the second chunk on.
        const std::size_t p = start + local;
        field_.load_rows(coords.data() + 3 * p, m, b);
        field_.forward_block(w, b);
        sum += mse_block(b.out.data(), targets.data() + p * q, m, q, loss_weights_, coef,
                         b.dout.data());
        if (!with_gradient) continue;
        mlp.backward(dec_w, b.features.data(), b.hidden.data(), b.dout.data(),
                     scratch.lanes.data(), b.dh.data(), b.dx.data());
        // The order of these rows is a contract with xy and xyt below, which pick them by number.
        const float* src[5] = {b.x, b.y, b.t, b.sx, b.sy};
        for (int a = 0; a < 5; ++a) {
          std::memcpy(soa.data() + a * chunk_points + local, src[a], m * sizeof(float));
        }
        for (int r = 0; r < in_rows; ++r) {
          std::memcpy(gin.data() + r * chunk_points + local, b.dx.data() + r * kBlock,
                      m * sizeof(float));
        }
      }
      item_loss[item] = sum;
      if (with_gradient) mlp.reduce_lanes(scratch.lanes.data(), partial.data() + item * msize);
    });
    // Adding in item order after the parallel part keeps the rounding of the sum independent of
    // which thread finished first.
    for (std::size_t i = 0; i < items; ++i) loss_sum += item_loss[i];
    if (!with_gradient) continue;

    // Decoder gradient: items added in item order.
    float* gdec = grad() + field_.decoder_offset();
    // Threads split the weights, not the items, so no two threads write the same element and each
    // weight still receives its items in order. The sum runs on across chunks.
    parallel_ranges(0, msize, threads_, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = 0; i < items; ++i) {
        const float* pi = partial.data() + i * msize;
        for (std::size_t k = b; k < e; ++k) gdec[k] += pi[k];
      }
    });

    // Grid gradients: each level has one owner that applies the chunk's
    // samples in order. Spatio-temporal levels (8 corners) go first.
    struct LevelTask {
      const HashGrid* grid;
      int level;
      std::size_t row;
      std::uint64_t offset;
      bool temporal;
    };
    // Each task's row is where its level starts in the concatenated features, spatial levels
    // first. With a spatial width of 16 and 4 features per level, spatio-temporal level 1 starts
    // at row 16 + 4 = 20.
    std::vector<LevelTask> tasks;
    const HashGrid& sp = field_.spatial();
    if (field_.phenology()) {
      const HashGrid& ph = *field_.phenology();
      for (int l = ph.n_levels() - 1; l >= 0; --l) {
        tasks.push_back({&ph, l,
                         static_cast<std::size_t>(sp.output_width() + l * ph.features()),
                         field_.phenology_offset(), true});
      }
    }
    for (int l = sp.n_levels() - 1; l >= 0; --l) {
      tasks.push_back({&sp, l, static_cast<std::size_t>(l * sp.features()),
                       field_.spatial_offset(), false});
    }
    const float* xy[2] = {soa.data(), soa.data() + chunk_points};
    // Rows 3, 4 and 2 are scaled x, scaled y and t: the spatio-temporal grid takes scaled
    // positions, the spatial grid raw ones.
    const float* xyt[3] = {soa.data() + 3 * chunk_points, soa.data() + 4 * chunk_points,
                           soa.data() + 2 * chunk_points};
    parallel_for(tasks.size(), threads_, [&](std::size_t i) {
      const LevelTask& t = tasks[i];
      t.grid->backprop_level(t.level, t.temporal ? xyt : xy, static_cast<int>(cn),
                             gin.data() + t.row * chunk_points, chunk_points, grad() + t.offset);
    });
  }
  return loss_sum / static_cast<double>(n_finite);
}

double FitRuntime::mse_loss(std::span<const float> coords, std::span<const float> targets) {
  std::int64_t n_finite = 0;
  return evaluate(coords, targets, false, &n_finite);
}

std::pair<double, std::vector<float>> FitRuntime::loss_and_gradients(
    std::span<const float> coords, std::span<const float> targets) {
  std::int64_t n_finite = 0;
  const double loss = evaluate(coords, targets, true, &n_finite);
  // Copies the gradient out, because the next call with a gradient overwrites the buffer. Weights,
  // moments and step count stay unchanged.
  return {loss, std::vector<float>(grad(), grad() + count_)};
}

double FitRuntime::train_step(std::span<const float> coords, std::span<const float> targets,
                              double learning_rate) {
  if (!std::isfinite(learning_rate)) throw core::ValueError("learning_rate must be finite");
  std::int64_t n_finite = 0;
  const double loss = evaluate(coords, targets, true, &n_finite);
  // Must come before the step is counted: even with a zero gradient, Adam would decay the moments
  // and move the weights by what earlier steps left in them.
  if (n_finite == 0) return loss;
  ++step_;
  // The powers hold beta^step and so must advance once per update, before adam_step reads them.
  // With 0.9 they are 0.9 at step 1 and 0.81 at step 2.
  beta1_power_ *= kAdamBeta1;
  beta2_power_ *= kAdamBeta2;
  const AdamStep s = adam_step(beta1_power_, beta2_power_, learning_rate);
  float* w = weights_ptr();
  float* m = moment1();
  float* v = moment2();
  const float* g = grad();
  parallel_ranges(0, count_, threads_, [&](std::size_t b, std::size_t e) {
    adam_update(s, w, m, v, g, b, e);
  });
  return loss;
}

std::vector<double> FitRuntime::profile_train_step(std::span<const float>, std::span<const float>,
                                                   double) {
  no_profiling();
}

// Everything is checked before the copy, so a refused call keeps the old weights. Zero and
// negative values are accepted. An output with weight 0 adds nothing to the loss, yet its finite
// targets still count in the divisor. The Adam state is not reset.
std::int64_t FitRuntime::set_loss_weights(std::span<const float> weights) {
  if (weights.size() != loss_weights_.size()) {
    throw core::ValueError("loss weights have " + std::to_string(weights.size()) +
                           " values, expected " + std::to_string(loss_weights_.size()));
  }
  for (float v : weights) {
    if (!std::isfinite(v)) throw core::ValueError("loss weights must be finite");
  }
  std::copy(weights.begin(), weights.end(), loss_weights_.begin());
  return static_cast<std::int64_t>(weights.size());
}

// The pool operations from here on refuse before looking at their arguments, so even an empty pool
// or a batch size of zero gets the same error.
std::int64_t FitRuntime::upload_training_pool(std::span<const float>, std::span<const float>) {
  no_pools();
}
std::int64_t FitRuntime::append_indexed_training_pool(std::span<const std::uint32_t>,
                                                      std::span<const std::uint32_t>, bool,
                                                      std::span<const float>, std::int64_t,
                                                      std::int64_t) {
  no_pools();
}
std::int64_t FitRuntime::select_training_pool(std::int64_t) { no_pools(); }
std::int64_t FitRuntime::update_training_pool_cdf(std::span<const float>) { no_pools(); }
std::int64_t FitRuntime::refresh_training_pool_cdf() { no_pools(); }
void FitRuntime::set_training_pool_importance_alpha(double) { no_pools(); }
double FitRuntime::train_step_from_pool(std::int64_t, double, bool) { no_pools(); }
void FitRuntime::train_step_from_pool_async(std::int64_t, double, bool) { no_pools(); }
double FitRuntime::train_step_from_pool_range(std::int64_t, std::int64_t, std::int64_t, double) {
  no_pools();
}
void FitRuntime::train_step_from_pool_range_async(std::int64_t, std::int64_t, std::int64_t,
                                                  double) {
  no_pools();
}
std::vector<double> FitRuntime::profile_train_step_from_pool(std::int64_t, double, bool) {
  no_pools();
}

void FitRuntime::set_thread_count(int threads) {
  if (threads < 1) throw core::ValueError("thread count must be >= 1");
  threads_ = threads;
}

}  // namespace zorvkit::native
