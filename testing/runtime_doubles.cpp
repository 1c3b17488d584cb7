/*
 * Implements a trainer that records its calls, can fail on demand and does its arithmetic on an
 * engine runtime's CPU trainer, plus a runtime that hands such trainers out by device name. Logged
 * operations go through the shared control's `enter`, which appends the call and may throw before
 * arguments are validated or state changes, so a rejected call still shows in the log. Pool steps
 * run `selected_pool`, then `draw` or `strided_rows`, then `step_on`, which adds the chosen rows
 * to the newest log entry and trains the engine on copies of them. Importance draws also need a
 * cumulative table, built beforehand by an upload or a refresh.
 */
#include "testing/runtime_doubles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"

namespace zorvkit::testing {
namespace {

using core::RuntimeError;

// Held as a signed 64-bit value so that range checks compare signed with signed and a negative
// argument is not converted first.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Accepts `min` to 2^32 - 1, both ends included: 4294967295 passes, 4294967296 throws. Callers
// pass 1 for sizes and counts and 0 for start and stride. It has to run before the casts to
// unsigned, where -1 would turn into a huge value.
void check_device_u32(std::int64_t value, const char* name, std::int64_t min) {
  if (value < min || value > kU32Max) {
    throw RuntimeError(std::string(name) + " out of device range: " + std::to_string(value));
  }
}

double as_flag(bool value) { return value ? 1.0 : 0.0; }

}  // namespace

// Keeps one injection per operation: arming the same name again replaces both mode and message.
// The name is matched as plain text against what `enter` or `check_failure` receives.
void TrainerDoubleControl::fail(const std::string& op, FailMode mode, std::string message) {
  if (message.empty()) message = "injected " + op + " failure";
  failures_[op] = Injection{mode, std::move(message)};
}

std::vector<std::string> TrainerDoubleControl::ops() const {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.op);
  return out;
}

int TrainerDoubleControl::count(std::string_view op) const {
  return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [&](const TrainerCall& c) { return c.op == op; }));
}

// Searches from the newest entry backwards. The result refers into `calls`, so the next logged
// operation may invalidate it; copy what must survive.
const TrainerCall& TrainerDoubleControl::last(std::string_view op) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->op == op) return *it;
  }
  ADD_FAILURE() << "no call of " << op;
  // ADD_FAILURE does not stop the test, so a valid object has to be returned; the static empty
  // call outlives the function.
  static const TrainerCall kNone;
  return kNone;
}

void TrainerDoubleControl::enter(std::string op, std::vector<double> scalars,
                                 std::vector<std::uint32_t> words) {
  TrainerCall call;
  // Copied, not moved, because `check_failure` still needs the name after the record has gone into
  // the log.
  call.op = op;
  call.scalars = std::move(scalars);
  call.words = std::move(words);
  // Logging comes before the failure check, so an operation that fails by injection is counted as
  // called.
  calls.push_back(std::move(call));
  check_failure(op);
}

void TrainerDoubleControl::check_failure(std::string_view op) {
  const auto it = failures_.find(op);
  if (it == failures_.end()) return;
  // Copied out because erasing the entry below destroys the string it holds.
  const std::string message = it->second.message;
  if (it->second.mode == FailMode::kOnce) failures_.erase(it);
  throw RuntimeError(message);
}

// Construction is not written to `calls`; only `trainers_created` counts it. The engine runtime is
// kept by reference and used again later for decoders, so it must outlive this trainer.
TrainerDouble::TrainerDouble(std::shared_ptr<TrainerDoubleControl> control,
                             const native::Runtime& engine, const std::string& config_json)
    : control_(std::move(control)), engine_runtime_(engine), config_json_(config_json) {
  // Checked first, so an injected "create" failure leaves the counter and `latest` as they were.
  control_->check_failure("create");
  engine_ = engine_runtime_.create_trainer("cpu", config_json_);
  ++control_->trainers_created;
  control_->latest = this;
}

TrainerDouble::~TrainerDouble() {
  // A replacement may be built before the old trainer is destroyed. `latest` then already points
  // to the new one and must not be cleared by the old one.
  if (control_->latest == this) control_->latest = nullptr;
}

std::int64_t TrainerDouble::output_dim() const { return engine_->output_dim(); }
std::int64_t TrainerDouble::weight_count() const { return engine_->weight_count(); }
std::int64_t TrainerDouble::step() const { return engine_->step(); }

// An absent figure differs from 0: nullopt means the trainer reports none, 0 means that no pool is
// resident.
std::optional<std::int64_t> TrainerDouble::resident_training_pool_count() const {
  if (!control_->report_pool_figures) return std::nullopt;
  return static_cast<std::int64_t>(pools_.size());
}

std::optional<std::int64_t> TrainerDouble::resident_training_pool_total() const {
  if (!control_->report_pool_figures) return std::nullopt;
  std::int64_t total = 0;
  for (const auto& pool : pools_) total += pool.size();
  return total;
}

std::int64_t TrainerDouble::initialize_weights(std::uint64_t seed) {
  // The log holds doubles, so a seed above 2^53 may be rounded there; the engine receives the
  // exact value.
  control_->enter("initialize_weights", {static_cast<double>(seed)});
  return engine_->initialize_weights(seed);
}

std::int64_t TrainerDouble::load_weights(std::span<const float> values) {
  control_->enter("load_weights", {static_cast<double>(values.size())});
  return engine_->load_weights(values);
}

std::vector<float> TrainerDouble::weights() const {
  control_->enter("weights");
  std::vector<float> out = engine_->weights();
  // With 10 engine weights, a size of 8 drops the last two and a size of 12 appends two zeros. The
  // engine's own weights are untouched.
  if (control_->weights_size) out.resize(*control_->weights_size, 0.0f);
  return out;
}

// Shared by `forward` and the distribution refresh, and logs nothing itself. An engine trainer
// without a forward pass is replaced by a decoder built anew for each call from the same
// configuration, so it always sees the current weights.
std::vector<float> TrainerDouble::predictions(std::span<const float> coords) const {
  if (engine_->has_forward()) return engine_->forward(coords);
  auto decoder = engine_runtime_.create_decoder("cpu", config_json_);
  // Reads the engine directly; this class's `weights()` would add a log entry and apply the
  // `weights_size` distortion.
  decoder->load_weights(engine_->weights());
  return decoder->forward(coords);
}

std::vector<float> TrainerDouble::forward(std::span<const float> coords) const {
  // A switched-off operation throws before `enter`, so it leaves no log entry and does not use up
  // an armed one-time failure. The other switchable operations keep the same order.
  if (!control_->has_forward) throw core::NotImplementedError("forward is switched off");
  // Logs the number of coordinate rows, not of values: 12 floats are logged as 4.
  control_->enter("forward", {static_cast<double>(coords.size() / 3)});
  return predictions(coords);
}

double TrainerDouble::mse_loss(std::span<const float> coords, std::span<const float> targets) {
  control_->enter("mse_loss");
  return engine_->mse_loss(coords, targets);
}

std::pair<double, std::vector<float>> TrainerDouble::loss_and_gradients(
    std::span<const float> coords, std::span<const float> targets) {
  control_->enter("loss_and_gradients");
  return engine_->loss_and_gradients(coords, targets);
}

double TrainerDouble::train_step(std::span<const float> coords, std::span<const float> targets,
                                 double learning_rate) {
  control_->enter("train_step", {learning_rate});
  return engine_->train_step(coords, targets, learning_rate);
}

std::optional<double> TrainerDouble::train_step_streaming(std::span<const float> coords,
                                                          std::span<const float> targets,
                                                          double learning_rate, bool read_loss) {
  if (!control_->has_train_step_streaming) {
    throw core::NotImplementedError("train_step_streaming is switched off");
  }
  control_->enter("train_step_streaming", {learning_rate, as_flag(read_loss)});
  const double loss = engine_->train_step(coords, targets, learning_rate);
  // The update has already happened; `read_loss` decides only whether the caller gets the loss.
  if (!read_loss) return std::nullopt;
  return loss;
}

std::optional<double> TrainerDouble::train_step_streaming_f16(
    std::span<const float> coords, std::span<const std::uint32_t> target_words,
    double learning_rate, bool read_loss) {
  if (!control_->has_train_step_streaming_f16) {
    throw core::NotImplementedError("train_step_streaming_f16 is switched off");
  }
  control_->enter("train_step_streaming_f16", {learning_rate, as_flag(read_loss)},
                  {target_words.begin(), target_words.end()});
  // Three coordinate rows with three outputs give n = 9 halves, which need (9 + 1) / 2 = 5 words.
  // The high half of the fifth word is then never read.
  const std::size_t n = coords.size() / 3 * static_cast<std::size_t>(output_dim());
  if (target_words.size() != (n + 1) / 2) {
    throw RuntimeError("train_step_streaming_f16: " + std::to_string(target_words.size()) +
                       " target words for " + std::to_string(n) + " half targets");
  }
  std::vector<float> targets(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Half 5 sits in word 2, shifted down by 16. For even halves the shift is 0 and the cast to 16
    // bits drops the upper neighbour.
    targets[i] =
        core::half_bits_to_float(static_cast<std::uint16_t>(target_words[i / 2] >> (16 * (i % 2))));
  }
  const double loss = engine_->train_step(coords, targets, learning_rate);
  if (!read_loss) return std::nullopt;
  return loss;
}

// A vector set by the test replaces the whole result, whatever its length, so the measured loss
// and time are then discarded.
std::vector<double> TrainerDouble::profile_values(double loss, double host_ms) const {
  if (control_->profile_values) return *control_->profile_values;
  std::vector<double> values(12, 0.0);
  values[0] = loss;
  values[11] = host_ms;
  return values;
}

std::vector<double> TrainerDouble::profile_train_step(std::span<const float> coords,
                                                      std::span<const float> targets,
                                                      double learning_rate) {
  control_->enter("profile_train_step", {learning_rate});
  // Started after `enter`, so the time covers the engine step without the logging.
  const auto start = std::chrono::steady_clock::now();
  const double loss = engine_->train_step(coords, targets, learning_rate);
  const std::chrono::duration<double, std::milli> host = std::chrono::steady_clock::now() - start;
  return profile_values(loss, host.count());
}

std::int64_t TrainerDouble::set_loss_weights(std::span<const float> weights) {
  if (!control_->has_set_loss_weights) {
    throw core::NotImplementedError("set_loss_weights is switched off");
  }
  // Serves only as a scratch holder while the floats are widened to doubles; `enter` builds the
  // record that reaches the log.
  TrainerCall call;
  call.op = "set_loss_weights";
  for (float w : weights) call.scalars.push_back(w);
  control_->enter(std::move(call.op), std::move(call.scalars));
  return engine_->set_loss_weights(weights);
}

// Leaves the selection alone: a second pool gets number 1 while steps keep using pool 0 until it
// is selected. Growing the vector may move the pools, so references from `selected_pool` must not
// be held across this call.
std::int64_t TrainerDouble::add_pool(Pool pool) {
  pools_.push_back(std::move(pool));
  return static_cast<std::int64_t>(pools_.size()) - 1;
}

std::int64_t TrainerDouble::upload_training_pool(std::span<const float> coords,
                                                 std::span<const float> targets) {
  control_->enter("upload_training_pool", {static_cast<double>(coords.size() / 3)});
  const std::size_t q = static_cast<std::size_t>(output_dim());
  // The remainder test is needed because the division rounds down: 7 coordinate values would
  // otherwise count as 2 rows. Two empty spans pass and create an empty pool, which is refused
  // only when a step or refresh uses it.
  if (coords.size() % 3 != 0 || targets.size() != coords.size() / 3 * q) {
    throw RuntimeError("upload_training_pool: " + std::to_string(coords.size()) +
                       " coordinate values and " + std::to_string(targets.size()) +
                       " targets do not form rows of 3 and " + std::to_string(q));
  }
  Pool pool;
  pool.coords.assign(coords.begin(), coords.end());
  pool.targets.assign(targets.begin(), targets.end());
  return add_pool(std::move(pool));
}

std::int64_t TrainerDouble::append_indexed_training_pool(
    std::span<const std::uint32_t> indices, std::span<const std::uint32_t> target_words,
    bool targets_f16, std::span<const float> times, std::int64_t spatial_size,
    std::int64_t grid_width) {
  control_->enter("append_indexed_training_pool",
                  {static_cast<double>(indices.size()), as_flag(targets_f16),
                   static_cast<double>(spatial_size), static_cast<double>(grid_width)},
                  {target_words.begin(), target_words.end()});
  // Both sizes must be at least 1 before the remainder and divisions below, which would otherwise
  // divide by zero.
  check_device_u32(spatial_size, "spatial_size", 1);
  check_device_u32(grid_width, "grid_width", 1);
  if (spatial_size % grid_width != 0) {
    throw RuntimeError("spatial_size " + std::to_string(spatial_size) +
                       " is not a whole number of rows of " + std::to_string(grid_width));
  }
  const std::size_t q = static_cast<std::size_t>(output_dim());
  const std::size_t n_targets = indices.size() * q;
  // Five indices with three outputs make 15 targets: 8 words when packed as halves, 15 words when
  // each holds a full float.
  const std::size_t expected_words = targets_f16 ? (n_targets + 1) / 2 : n_targets;
  if (target_words.size() != expected_words) {
    throw RuntimeError("append_indexed_training_pool: " + std::to_string(target_words.size()) +
                       " target words, expected " + std::to_string(expected_words));
  }
  const auto rows = static_cast<std::uint64_t>(spatial_size / grid_width);
  const float width_f = static_cast<float>(grid_width);
  const float rows_f = static_cast<float>(rows);
  // Filled locally and added only at the end, so an index outside the given frames throws without
  // leaving a partial pool behind.
  Pool pool;
  pool.coords.reserve(indices.size() * 3);
  for (std::uint32_t g : indices) {
    // With spatial_size 12, grid_width 4 and g = 30: frame 2, cell 6, column 2, row 1. There are 3
    // rows, so x = 2.5 / 4 = 0.625, y = 1.5 / 3 = 0.5 and t = times[2].
    const std::uint64_t frame = g / static_cast<std::uint64_t>(spatial_size);
    const std::uint64_t cell = g % static_cast<std::uint64_t>(spatial_size);
    if (frame >= times.size()) {
      throw RuntimeError("sample index " + std::to_string(g) + " lies in frame " +
                         std::to_string(frame) + " but only " + std::to_string(times.size()) +
                         " frame times were given");
    }
    const std::uint64_t column = cell % static_cast<std::uint64_t>(grid_width);
    const std::uint64_t row = cell / static_cast<std::uint64_t>(grid_width);
    pool.coords.push_back((static_cast<float>(column) + 0.5f) / width_f);
    pool.coords.push_back((static_cast<float>(row) + 0.5f) / rows_f);
    pool.coords.push_back(times[frame]);
  }
  pool.targets.resize(n_targets);
  for (std::size_t i = 0; i < n_targets; ++i) {
    // Unpacked words carry a float's bit pattern, not a number to convert, hence the bit cast.
    pool.targets[i] = targets_f16 ? core::half_bits_to_float(static_cast<std::uint16_t>(
                                        target_words[i / 2] >> (16 * (i % 2))))
                                  : std::bit_cast<float>(target_words[i]);
  }
  return add_pool(std::move(pool));
}

// Also covers the state before the first upload and after a clear, where the selection is 0 but no
// pool exists. The reference holds only until pools are added or cleared.
TrainerDouble::Pool& TrainerDouble::selected_pool(const char* op) {
  if (selected_ < 0 || selected_ >= static_cast<std::int64_t>(pools_.size())) {
    throw RuntimeError(std::string(op) + ": no training pool is resident");
  }
  return pools_[static_cast<std::size_t>(selected_)];
}

// Compares as signed values, so a negative index is refused before the cast to an unsigned
// position.
const TrainerDouble::Pool& TrainerDouble::pool_at(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(pools_.size())) {
    throw RuntimeError("no training pool " + std::to_string(index) + " (" +
                       std::to_string(pools_.size()) + " resident)");
  }
  return pools_[static_cast<std::size_t>(index)];
}

const std::vector<float>& TrainerDouble::pool_coords(std::int64_t index) const {
  return pool_at(index).coords;
}
const std::vector<float>& TrainerDouble::pool_targets(std::int64_t index) const {
  return pool_at(index).targets;
}

std::int64_t TrainerDouble::select_training_pool(std::int64_t index) {
  control_->enter("select_training_pool", {static_cast<double>(index)});
  (void)pool_at(index);
  // Reached only for an index `pool_at` accepted, so a refused selection keeps the previous one.
  selected_ = index;
  return index;
}

std::int64_t TrainerDouble::update_training_pool_cdf(std::span<const float> values) {
  control_->enter("update_training_pool_cdf", {static_cast<double>(values.size())});
  Pool& pool = selected_pool("update_training_pool_cdf");
  if (static_cast<std::int64_t>(values.size()) != pool.size()) {
    throw RuntimeError("update_training_pool_cdf: " + std::to_string(values.size()) +
                       " values for a pool of " + std::to_string(pool.size()));
  }
  // Starting from 0 also rejects a negative first value.
  double previous = 0;
  for (float v : values) {
    // The finiteness test is needed for NaN, which compares false with `<` and would pass the
    // order check. Equal neighbours are allowed and mean that the later sample is never drawn.
    if (!std::isfinite(v) || v < previous) {
      throw RuntimeError("update_training_pool_cdf: values must be finite and non-decreasing");
    }
    previous = v;
  }
  // `previous` now holds the last value, the divisor below. An empty table for an empty pool
  // passes the size check and is stopped here.
  if (values.empty() || previous <= 0) {
    throw RuntimeError("update_training_pool_cdf: the last value must be above 0");
  }
  pool.cdf.resize(values.size());
  // Scales the table to end at 1: {1, 1, 4} becomes {0.25, 0.25, 1}. The old table is overwritten
  // only after all checks, so a rejected upload leaves it in force.
  for (std::size_t i = 0; i < values.size(); ++i) pool.cdf[i] = values[i] / previous;
  return pool.size();
}

// Builds a snapshot from the current weights. Later training steps do not update it, so the draw
// weights stay the same until the next refresh or upload.
std::int64_t TrainerDouble::refresh_training_pool_cdf() {
  control_->enter("refresh_training_pool_cdf");
  Pool& pool = selected_pool("refresh_training_pool_cdf");
  if (pool.size() == 0) throw RuntimeError("refresh_training_pool_cdf: the pool is empty");
  // Uses `predictions`, not `forward`, so the refresh works with forward switched off and logs
  // only itself.
  const std::vector<float> out = predictions(pool.coords);
  const std::size_t q = static_cast<std::size_t>(output_dim());
  pool.cdf.assign(static_cast<std::size_t>(pool.size()), 0.0);
  double total = 0;
  for (std::size_t s = 0; s < pool.cdf.size(); ++s) {
    double error = 0;
    for (std::size_t k = 0; k < q; ++k) {
      const double d = double(out[s * q + k]) - double(pool.targets[s * q + k]);
      // A non-finite difference adds nothing; one NaN would otherwise spread through the running
      // total into every later entry.
      if (std::isfinite(d)) error += d * d;
    }
    // A floor keeps every sample drawable once it is fitted exactly.
    total += std::pow(error / double(q) + 1e-12, importance_alpha_);
    // Stores the running sum, not the sample's own weight. With exponent 1 and mean squared errors
    // of 1 and 3, the entries are about 1 and 4, and 0.25 and 1 after the division.
    pool.cdf[s] = total;
  }
  for (double& c : pool.cdf) c /= total;
  return pool.size();
}

// Takes effect at the next refresh; tables already built keep their old weighting. An exponent of
// 0 gives each sample the same weight. The value belongs to the trainer, not to a pool, and
// survives a clear.
void TrainerDouble::set_training_pool_importance_alpha(double alpha) {
  control_->enter("set_training_pool_importance_alpha", {alpha});
  importance_alpha_ = alpha;
}

void TrainerDouble::clear_training_pools() {
  if (!control_->has_clear_training_pools) {
    throw core::NotImplementedError("clear_training_pools is switched off");
  }
  control_->enter("clear_training_pools");
  pools_.clear();
  // Numbering restarts with the next pool, so the selection must return to 0 for that pool to be
  // usable at once. The random generator is not reset.
  selected_ = 0;
}

// Draws with replacement, so a row may occur several times and the batch may be larger than the
// pool. Uniform and importance draws advance the same generator, so adding a draw of either kind
// changes those that follow.
std::vector<std::int64_t> TrainerDouble::draw(Pool& pool, std::int64_t batch_size,
                                              bool importance) {
  check_device_u32(batch_size, "batch_size", 1);
  if (pool.size() == 0) throw RuntimeError("the selected training pool is empty");
  if (importance && pool.cdf.empty()) {
    throw RuntimeError("importance draw before the pool's distribution was built");
  }
  std::vector<std::int64_t> rows(static_cast<std::size_t>(batch_size));
  if (importance) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (auto& row : rows) {
      // Finds the first entry strictly above the random number. With {0.25, 0.25, 1}, 0.1 gives
      // row 0 and 0.25 gives row 2; row 1 has zero width and is skipped.
      const auto it = std::upper_bound(pool.cdf.begin(), pool.cdf.end(), uniform(rng_));
      // Keeps the row inside the pool should no entry lie above the random number.
      row = std::min<std::int64_t>(it - pool.cdf.begin(), pool.size() - 1);
    }
  } else {
    // Both bounds are inclusive, hence size - 1; the empty-pool check above keeps the range valid.
    std::uniform_int_distribution<std::int64_t> uniform(0, pool.size() - 1);
    for (auto& row : rows) row = uniform(rng_);
  }
  return rows;
}

// Gathers the rows into one contiguous batch in the given order, repeats included. Row indices are
// not checked here; `draw` and `strided_rows` keep them below the pool size.
double TrainerDouble::step_on(const Pool& pool, std::span<const std::int64_t> rows,
                              double learning_rate) {
  const std::size_t q = static_cast<std::size_t>(output_dim());
  std::vector<float> coords;
  std::vector<float> targets;
  coords.reserve(rows.size() * 3);
  targets.reserve(rows.size() * q);
  for (std::int64_t r : rows) {
    const auto s = static_cast<std::size_t>(r);
    // Row 2 takes coordinates 6 to 8 and, with two outputs, targets 4 and 5.
    coords.insert(coords.end(), pool.coords.begin() + s * 3, pool.coords.begin() + s * 3 + 3);
    targets.insert(targets.end(), pool.targets.begin() + s * q, pool.targets.begin() + (s + 1) * q);
  }
  // Relies on the caller having just called `enter`, with nothing logged since; otherwise the rows
  // would land on another operation's record. They are stored before the engine step, so they
  // remain in the log if that step throws.
  control_->calls.back().rows.assign(rows.begin(), rows.end());
  return engine_->train_step(coords, targets, learning_rate);
}

double TrainerDouble::train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                           bool importance) {
  control_->enter("train_step_from_pool",
                  {static_cast<double>(batch_size), learning_rate, as_flag(importance)}, {});
  Pool& pool = selected_pool("train_step_from_pool");
  return step_on(pool, draw(pool, batch_size, importance), learning_rate);
}

// Runs the whole step before returning and drops the loss, so errors surface from this call and
// the weights are already updated afterwards.
void TrainerDouble::train_step_from_pool_async(std::int64_t batch_size, double learning_rate,
                                               bool importance) {
  control_->enter("train_step_from_pool_async",
                  {static_cast<double>(batch_size), learning_rate, as_flag(importance)}, {});
  Pool& pool = selected_pool("train_step_from_pool_async");
  (void)step_on(pool, draw(pool, batch_size, importance), learning_rate);
}

namespace {

// Computes the rows without the random generator. Start 3, stride 4 and batch 4 on a pool of 5
// give 3, 2, 1, 0. A stride of 0 repeats the start row, and a batch larger than the pool wraps
// around.
std::vector<std::int64_t> strided_rows(std::int64_t start, std::int64_t stride,
                                       std::int64_t batch_size, std::int64_t pool_size) {
  check_device_u32(start, "start", 0);
  check_device_u32(stride, "stride", 0);
  check_device_u32(batch_size, "batch_size", 1);
  // Must come before the remainders below, which divide by the pool size.
  if (pool_size == 0) throw RuntimeError("the selected training pool is empty");
  // All operands are below 2^32, so the products stay within 64 bits.
  const auto n = static_cast<std::uint64_t>(pool_size);
  std::vector<std::int64_t> rows(static_cast<std::size_t>(batch_size));
  for (std::size_t j = 0; j < rows.size(); ++j) {
    // The product is reduced before the start is added, so the sum stays far below the 64-bit
    // limit; the outer remainder brings it back into the pool.
    rows[j] = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(start) + (j * static_cast<std::uint64_t>(stride)) % n) % n);
  }
  return rows;
}

}  // namespace

// Needs no cumulative table and leaves the generator untouched, so range steps between random
// steps do not change later draws.
double TrainerDouble::train_step_from_pool_range(std::int64_t start, std::int64_t stride,
                                                 std::int64_t batch_size, double learning_rate) {
  control_->enter("train_step_from_pool_range",
                  {static_cast<double>(start), static_cast<double>(stride),
                   static_cast<double>(batch_size), learning_rate},
                  {});
  Pool& pool = selected_pool("train_step_from_pool_range");
  return step_on(pool, strided_rows(start, stride, batch_size, pool.size()), learning_rate);
}

void TrainerDouble::train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                                     std::int64_t batch_size,
                                                     double learning_rate) {
  control_->enter("train_step_from_pool_range_async",
                  {static_cast<double>(start), static_cast<double>(stride),
                   static_cast<double>(batch_size), learning_rate},
                  {});
  Pool& pool = selected_pool("train_step_from_pool_range_async");
  (void)step_on(pool, strided_rows(start, stride, batch_size, pool.size()), learning_rate);
}

std::vector<double> TrainerDouble::profile_train_step_from_pool(std::int64_t batch_size,
                                                                double learning_rate,
                                                                bool importance) {
  control_->enter("profile_train_step_from_pool",
                  {static_cast<double>(batch_size), learning_rate, as_flag(importance)}, {});
  // Unlike `profile_train_step`, the time here includes choosing the rows and copying the batch.
  const auto start = std::chrono::steady_clock::now();
  Pool& pool = selected_pool("profile_train_step_from_pool");
  const double loss = step_on(pool, draw(pool, batch_size, importance), learning_rate);
  const std::chrono::duration<double, std::milli> host = std::chrono::steady_clock::now() - start;
  return profile_values(loss, host.count());
}

TestRuntime::TestRuntime(const native::Runtime& engine) : engine_(engine) {}

// Each call makes a fresh control, even for a device that already has one. Trainers built earlier
// keep sharing the old control, so the newly returned one does not steer them.
std::shared_ptr<TrainerDoubleControl> TestRuntime::install_trainer_double(
    const std::string& device) {
  auto control = std::make_shared<TrainerDoubleControl>();
  doubles_[device] = control;
  // Needed because removal is looked up before the doubles; a device left in the set would stay
  // unavailable.
  removed_.erase(device);
  return control;
}

// Dropping the double is not enough, since the engine may serve the same name, such as "cpu"; the
// removed set blocks that too. Trainers already built live on with their own share of the control.
void TestRuntime::remove_device(const std::string& device) {
  doubles_.erase(device);
  removed_.insert(device);
}

bool TestRuntime::has_trainer_class(std::string_view device) const {
  if (removed_.contains(device)) return false;
  return doubles_.contains(device) || engine_.has_trainer_class(device);
}

// Says yes for an installed device even if the engine has no decoder for it, matching
// `create_decoder`, which serves a CPU one.
bool TestRuntime::has_decoder_class(std::string_view device) const {
  if (removed_.contains(device)) return false;
  return doubles_.contains(device) || engine_.has_decoder_class(device);
}

std::unique_ptr<native::RuntimeTrainer> TestRuntime::create_trainer(
    std::string_view device, const std::string& config_json) const {
  // Recorded before the lookup, so refused requests appear in `created()` as well.
  created_.push_back("trainer:" + std::string(device));
  if (removed_.contains(device))
    throw core::KeyError("no trainer class for " + std::string(device));
  if (const auto it = doubles_.find(device); it != doubles_.end()) {
    // Passes the engine, not this runtime. A double installed as "cpu" therefore gets the engine's
    // CPU trainer inside and does not build another double without end.
    return std::make_unique<TrainerDouble>(it->second, engine_, config_json);
  }
  return engine_.create_trainer(device, config_json);
}

std::unique_ptr<native::RuntimeDecoder> TestRuntime::create_decoder(
    std::string_view device, const std::string& config_json) const {
  created_.push_back("decoder:" + std::string(device));
  if (removed_.contains(device))
    throw core::KeyError("no decoder class for " + std::string(device));
  // Asks the engine for "cpu" whatever the installed name is; other devices go through under their
  // own name.
  if (doubles_.contains(device)) return engine_.create_decoder("cpu", config_json);
  return engine_.create_decoder(device, config_json);
}

// Tests the same hook as `create_native_batch_gather`, so the answer and the creation agree; a set
// hook counts even if the engine has no batch gather.
bool TestRuntime::has_native_batch_gather() const {
  return batch_gather_ ? true : engine_.has_native_batch_gather();
}

std::unique_ptr<native::NativeBatchGather> TestRuntime::create_native_batch_gather(
    std::int64_t workers) const {
  if (batch_gather_) return batch_gather_(workers);
  return engine_.create_native_batch_gather(workers);
}

bool TestRuntime::has_native_residual_filter_1x1() const {
  return residual_filter_ ? true : engine_.has_native_residual_filter_1x1();
}

// A hook replaces the engine's filter entirely: it gets the three spans as passed in, and its
// result is returned unchanged.
native::ResidualFilterResult TestRuntime::native_residual_filter_1x1(
    std::span<const std::int64_t> global_indices, std::span<const float> difference,
    std::span<const float> thresholds) const {
  if (residual_filter_) return residual_filter_(global_indices, difference, thresholds);
  return engine_.native_residual_filter_1x1(global_indices, difference, thresholds);
}

}  // namespace zorvkit::testing
