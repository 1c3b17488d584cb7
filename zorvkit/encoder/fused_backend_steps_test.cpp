/*
 * Exercises the steps of a fused fit one at a time, on the CPU: loss choice and values, index
 * passes, batch gathering, one training step, band weights, the two samplers and the producer
 * thread. Nearly everything passes through a FitContext, which select_loss or setup_losses must
 * prepare before main_loss or train_step can use it. HostRows and Streamed build a compressor with
 * host rows or a streaming source and point the context at it. Their data encodes its own
 * position, so a drawn target tells which row, cell and time it must belong to. Scripted draws and
 * fixed seeds are used where a check needs exact results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend::detail {
namespace {

using core::Json;
using testing::expect_error;

// The row count follows from the length, so values must hold a multiple of cols. Five values with
// cols 2 would give n = 2, and view would then throw because four elements are not five.
torch::Tensor rows(std::vector<float> values, std::int64_t cols) {
  const auto n = static_cast<std::int64_t>(values.size()) / cols;
  return torch::tensor(values).view({n, cols});
}

// Runs a loss the way a fit does: select_loss fills the context from the name, then main_loss uses
// what it stored. Step 0 and an undefined coords tensor are enough for these losses. No band
// weights are set here, so MSE_RRMSE needs a context of its own.
double loss_of(const std::string& type, const torch::Tensor& p, const torch::Tensor& y) {
  FitContext ctx;
  ctx.loss_type = type;
  std::ostringstream out;
  select_loss(ctx, out);
  return main_loss(ctx, p, y, 0, torch::Tensor()).item<double>();
}

TEST(FusedSteps, LossValues) {
  const float nan = NAN;
  // The mean is taken per row over the finite targets, then over all rows. Row 0 gives (1 + 4) / 2
  // = 2.5 and the all-NaN row gives 0, hence 1.25. A plain mean over the two finite elements would
  // be 2.5.
  EXPECT_DOUBLE_EQ(loss_of("MSE", rows({1, 3, 5, 5}, 2), rows({0, 1, nan, nan}, 2)), 1.25);
  // The divisor within a row is the count of finite targets: 1 / 1 = 1.0, not 1 / 2.
  EXPECT_DOUBLE_EQ(loss_of("MSE", rows({1, 3}, 2), rows({0, nan}, 2)), 1.0);
  // The error is divided by the target's size, with a floor of 0.05 so that a zero target does not
  // divide by zero: (0.05 / 0.05)^2 = 1. In the next check the target is above the floor: (0.1 /
  // 2)^2 = 0.0025.
  EXPECT_NEAR(loss_of("MSE_REL", rows({0.05f}, 1), rows({0}, 1)), 1.0, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL", rows({2.1f}, 1), rows({2}, 1)), 0.0025, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL03", rows({0.03f}, 1), rows({0}, 1)), 1.0, 1e-6);
  // B3_03: column 2 has floor 0.03 only with three or more columns.
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", rows({0.05f, 0.05f}, 2), rows({0, 0}, 2)), 1.0, 1e-6);
  // With three columns the last one has error 0.03 over floor 0.03, which is 1, averaged over the
  // three columns. The same error in column 0 meets floor 0.05 instead: (0.03 / 0.05)^2 = 0.36.
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", rows({0, 0, 0.03f}, 3), rows({0, 0, 0}, 3)), 1.0 / 3, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", rows({0.03f, 0, 0}, 3), rows({0, 0, 0}, 3)), 0.36 / 3, 1e-6);
  EXPECT_NEAR(loss_of("L1", rows({1, 3}, 2), rows({0, 1}, 2)), 1.5, 1e-6);

  SAMLoss sam;
  // The cosine is held just inside 1 before acos, so equal vectors give a small angle of about
  // 4.9e-4 and not 0. The bound has to be rounded to float first: acos of the double 0.9999999 is
  // about 4e-5 smaller, which is more than the tolerance of 2e-5 below.
  const double capped = std::acos(static_cast<double>(0.9999999f));
  // A zero prediction has no direction; it must count as orthogonal (cosine 0) and not turn into
  // NaN.
  EXPECT_NEAR(sam.forward(rows({0, 0}, 2), rows({1, 2}, 2)).item<double>(), std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(sam.forward(rows({1, 2}, 2), rows({1, 2}, 2)).item<double>(), capped, 2e-5);
  EXPECT_NEAR(sam.forward(rows({1, 2}, 2), rows({-1, -2}, 2)).item<double>(), std::numbers::pi - capped, 2e-5);
  // The squared error is zero here, so what remains is the angle term with its factor of 0.01.
  EXPECT_NEAR(loss_of("MSE_SAM", rows({1, 2}, 2), rows({1, 2}, 2)), 0.01 * capped, 1e-6);

  // LAI/FPAR: column 2 has no influence; one column is an index error.
  EXPECT_DOUBLE_EQ(loss_of("MSE_LAI_FPAR", rows({1, 1, 9}, 3), rows({0, 0, 0}, 3)), 6.0);
  FitContext lai;
  lai.loss_type = "MSE_LAI_FPAR";
  std::ostringstream out;
  // Selection stays outside EXPECT_THROW, which shows that the name is accepted and that the
  // column count is first noticed when the loss is computed.
  select_loss(lai, out);
  EXPECT_THROW(main_loss(lai, rows({1}, 1), rows({0}, 1), 0, torch::Tensor()), core::IndexError);

  FitContext rr;
  rr.loss_type = "MSE_RRMSE";
  // Each squared error is 1, so the weighted mean is (1 * 1 + 3 * 1) / 2 = 2.
  rr.rrmse_loss_weights = torch::tensor({1.0f, 3.0f});
  select_loss(rr, out);
  EXPECT_NEAR(main_loss(rr, rows({1, 1}, 2), rows({0, 0}, 2), 0, torch::Tensor()).item<double>(), 2.0, 1e-6);

  // No gradient reaches a prediction whose target is not finite; step and
  // coords change nothing.
  auto p = rows({1, 3}, 2).requires_grad_(true);
  // loss_type keeps its default, which must name a selectable loss; main_loss throws when none was
  // selected.
  FitContext mse;
  select_loss(mse, out);
  const auto a = main_loss(mse, p, rows({0, nan}, 2), 0, torch::Tensor());
  a.backward();
  // Exactly zero is required. Multiplying a NaN error by a zero mask would still give a NaN
  // gradient, so the target has to be replaced before the arithmetic.
  EXPECT_EQ(p.grad()[0][1].item<float>(), 0.0f);
  const auto b = main_loss(mse, p, rows({0, nan}, 2), 77, torch::ones({1, 3}));
  EXPECT_EQ(a.item<float>(), b.item<float>());
}

// Checks the three effects of select_loss side by side: the printed line, the SAM criterion and
// the loss function. The last two are decided separately, as the SAM_X row shows.
TEST(FusedSteps, LossSelection) {
  struct Case {
    std::string type;
    std::string line;
    bool sam;
  };
  // Names are matched exactly, so lower case or a trailing space selects nothing and prints
  // nothing. The SAM criterion appears for MSE_SAM and also for SAM_X, which selects no loss, so
  // it does not depend on a full match.
  const Case cases[] = {
      {"MSE", "Using MSE Loss.\n", false},
      {"MSE_REL", "Using relative MSE Loss.\n", false},
      {"MSE_REL03", "Using relative MSE Loss (min scale 0.03).\n", false},
      {"MSE_REL_B3_03", "Using relative MSE Loss (B3 min scale 0.03, others 0.05).\n", false},
      {"MSE_RRMSE", "Using global band-wise RRMSE Loss.\n", false},
      {"L1", "Using L1 Loss.\n", false},
      {"MSE_SAM", "Using MSE_SAM Loss.\n", true},
      {"MSE_LAI_FPAR", "Using MSE_LAI_FPAR Loss.\n", false},
      {"mse", "", false},
      {"MSE ", "", false},
      {"SAM_X", "", true},
  };
  for (const auto& c : cases) {
    FitContext ctx;
    ctx.loss_type = c.type;
    std::ostringstream out;
    select_loss(ctx, out);
    EXPECT_EQ(out.str(), c.line) << c.type;
    EXPECT_EQ(ctx.criterion_sam != nullptr, c.sam) << c.type;
    EXPECT_EQ(static_cast<bool>(ctx.compute_loss), !c.line.empty()) << c.type;
  }
  // An unknown name passes through select_loss silently and is reported at the first main_loss
  // call, with the accepted names in the message.
  FitContext none;
  none.loss_type = "mse";
  std::ostringstream out;
  select_loss(none, out);
  expect_error<core::RuntimeError>(
      [&] { main_loss(none, rows({1}, 1), rows({0}, 1), 0, torch::Tensor()); },
      "loss_type 'mse' selects no loss; expected one of: MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, "
      "MSE_RRMSE, L1, MSE_SAM, MSE_LAI_FPAR");
}

// A scripted integer draw: returns the listed values in turn and records
// each range it was asked for.
struct Script {
  explicit Script(std::vector<std::int64_t> v) : values(std::move(v)) {}
  std::vector<std::int64_t> values;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::size_t next = 0;
  // The returned function points back at this Script, so the Script must outlive it and stay in
  // place. Several calls to draw() share one position in the list.
  IntegerDraw draw() {
    return [this](std::int64_t low, std::int64_t high) {
      ranges.emplace_back(low, high);
      // The list starts again when it runs out, so it must not be empty. The value is returned
      // even if it lies outside the requested range; the test has to script sensible numbers.
      return values[next++ % values.size()];
    };
  }
};

TEST(FusedSteps, CoprimeStridesAndPasses) {
  // Up to n = 2 the stride can only be 1, and it must be returned without using up a random
  // number.
  for (std::int64_t n : {0, 1, 2}) {
    Script s{{5}};
    EXPECT_EQ(rand_coprime_stride(n, s.draw()), 1);
    EXPECT_TRUE(s.ranges.empty());
  }
  // The range is [2, 4) with the upper end excluded. The draw of 2 shares a factor with 4 and is
  // rejected, then 3 is accepted.
  Script four{{2, 3}};
  EXPECT_EQ(rand_coprime_stride(4, four.draw()), 3);
  EXPECT_EQ(four.ranges.front(), (std::pair<std::int64_t, std::int64_t>{2, 4}));
  // A draw that never yields a coprime value must not loop forever. After 128 attempts the stride
  // falls back to 1, which is coprime to every n and so still reaches each position once.
  Script rejected{{2}};
  EXPECT_EQ(rand_coprime_stride(4, rejected.draw()), 1);
  EXPECT_EQ(rejected.ranges.size(), 128u);
  for (int i = 0; i < 20; ++i) {
    const auto s8 = rand_coprime_stride(8);
    // The coprime values in [2, 8) are 3, 5 and 7. The fallback of 1 is left out because it would
    // take 128 rejections in a row, each with probability one half.
    EXPECT_TRUE(s8 == 3 || s8 == 5 || s8 == 7) << s8;
    const auto s3 = rand_coprime_stride(3);
    EXPECT_TRUE(s3 == 1 || s3 == 2) << s3;
  }

  // n 10, batches of 4: 4, 4, 2, then a new pass; each position once per
  // pass.
  Script script{{7, 3, 2, 9}};
  // Each pass draws its offset first and its stride second. The first pass gives 7, 0, 3, 6, 9, 2,
  // 5, 8, 1, 4, where the second entry is (7 + 3) mod 10 = 0. The second pass takes offset 2 and
  // stride 9 and runs 2, 1, 0, 9 and so on down to 3.
  StridedPass pass;
  std::vector<std::int64_t> seen;
  std::vector<std::int64_t> sizes;
  for (int b = 0; b < 6; ++b) {
    const auto batch = pass.next(10, 4, script.draw());
    sizes.push_back(batch.numel());
    for (std::int64_t i = 0; i < batch.numel(); ++i) seen.push_back(batch[i].item<std::int64_t>());
  }
  // The short batch at the end of a pass is not topped up from the next one; otherwise a position
  // could occur twice within a batch.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 4, 2, 4, 4, 2}));
  EXPECT_EQ(seen.front(), 7);  // offset 7, stride 3
  EXPECT_EQ(seen[1], 0);
  // With batches of 4, 4 and 2, a pass ends after ten entries, so the cuts at 0 and 10 fall on
  // pass boundaries.
  for (std::size_t start : {std::size_t{0}, std::size_t{10}}) {
    std::vector<std::int64_t> one(seen.begin() + static_cast<std::ptrdiff_t>(start),
                                  seen.begin() + static_cast<std::ptrdiff_t>(start + 10));
    std::sort(one.begin(), one.end());
    for (std::int64_t i = 0; i < 10; ++i) EXPECT_EQ(one[static_cast<std::size_t>(i)], i);
  }
  // A pass at a size where 64-bit products would overflow stays in range.
  StridedPass huge;
  // Neither n nor the draws fit in 32 bits. Both offset and stride are n - 1, and a stride of n -
  // 1 equals a step of -1 modulo n, so the batch should hold n - 1, n - 2 and n - 3.
  const std::int64_t n = std::int64_t{4000000000};
  Script big{{n - 1, n - 1}};
  const auto far = huge.next(n, 3, big.draw());
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_GE(far[i].item<std::int64_t>(), 0);
    EXPECT_LT(far[i].item<std::int64_t>(), n);
  }
}

TEST(FusedSteps, DeviceGatherAndPostfix) {
  FitContext ctx;
  ctx.spatial_size = 3;
  // Six rows stand for two frames of three cells, stored frame by frame. Flat index g therefore
  // means cell g mod 3 at time g / 3, and its first value is 2g.
  ctx.gpu_all_values = torch::arange(12, torch::kFloat).view({6, 2}).to(torch::kHalf);
  ctx.gpu_xyz_cache = torch::tensor({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}).view({3, 2});
  ctx.gpu_time_lut = torch::tensor({0.0f, 1.0f});
  // Indices 1 and 4 are both cell 1, in frames 0 and 1. The coordinates must agree in the spatial
  // columns and differ in the last one, which holds the time.
  const auto [coords, targets] = gpu_batch(ctx, torch::tensor({1, 4}, torch::kLong));
  EXPECT_EQ(coords.sizes(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(torch::equal(coords[0].narrow(0, 0, 2), coords[1].narrow(0, 0, 2)));
  EXPECT_EQ(coords[0][2].item<float>(), 0.0f);
  EXPECT_EQ(coords[1][2].item<float>(), 1.0f);
  // The gathered targets stay in half precision; gathering does not convert them.
  EXPECT_EQ(targets.scalar_type(), torch::kHalf);
  EXPECT_EQ(targets[1][0].item<float>(), 8.0f);
  // An empty index still gives two defined tensors with the right column count, so later steps can
  // concatenate or measure them.
  const auto [none_coords, none_targets] = gpu_batch(ctx, torch::empty({0}, torch::kLong));
  EXPECT_EQ(none_coords.sizes(), (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(none_targets.size(0), 0);
  EXPECT_THROW(gpu_batch(FitContext{}, torch::tensor({0}, torch::kLong)), core::RuntimeError);

  using Postfix = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(progress_postfix(ctx, torch::tensor(0.00123), torch::tensor(0.000456), 0.01),
            (Postfix{{"loss", "1.23e-03"}, {"mse", "4.56e-04"}, {"lr", "1.00e-02"}}));
  // Setting a band scale changes the display: loss now shows the main loss instead of the total of
  // 9.0, and the percentage is 100 * sqrt(0.0004) = 2.00 at scale 1.
  ctx.rrmse_scale = 1.0;
  EXPECT_EQ(progress_postfix(ctx, torch::tensor(9.0), torch::tensor(0.0004), 0.01),
            (Postfix{{"loss", "4.00e-04"}, {"rrmse", "2.00%"}}));
  // A negative main loss is raised to zero before the square root. NaN must survive that clamp, or
  // a diverged fit would be shown as 0.00%.
  EXPECT_EQ(progress_postfix(ctx, torch::tensor(9.0), torch::tensor(-0.5), 0.01)[1].second, "0.00%");
  EXPECT_EQ(progress_postfix(ctx, torch::tensor(9.0), torch::tensor(NAN), 0.01)[1].second, "nan%");
}

// ---- Training step -----------------------------------------------------------

std::shared_ptr<models::HashField> tiny_network(double ref_t, bool deformation = false) {
  models::HashFieldParams p;
  p.n_output_dims = 2;
  p.xy_hash_size = 6;
  p.xy_base_resolution = 3;
  p.xy_n_levels = 3;
  p.xy_per_level_scale = 2.0;
  p.xy_features_per_level = 2;
  p.t_hash_size = 7;
  p.t_base_resolution = 2;
  p.t_n_levels = 3;
  p.t_per_level_scale = 2.5;
  p.t_features_per_level = 2;
  p.spatial_scale = 0.5;
  p.decoder_hidden = 16;
  p.n_hidden_layers = 2;
  // A reference time of -1 matches no row in these tests, whose times are 0 or later, and so means
  // no anchor term.
  p.ref_t_for_deformation = ref_t;
  p.enable_deformation = deformation;
  // Seeding directly before construction makes two networks with the same arguments start with
  // equal parameters. The comparisons with by_hand and before depend on it.
  torch::manual_seed(7);
  return testing::cpu_backend_environment().env->make_network(p);
}

FitContext training_context(std::shared_ptr<models::HashField> model, bool use_amp,
                            const std::string& loss = "MSE") {
  FitContext ctx;
  ctx.loss_type = loss;
  std::ostringstream out;
  select_loss(ctx, out);
  // From here the parameter is empty after the move, so the optimizer must take its parameters
  // from ctx.model. The schedule needs the optimizer in turn, which fixes the order of the
  // remaining lines.
  ctx.model = std::move(model);
  ctx.use_amp = use_amp;
  ctx.optimizer = std::make_shared<torch::optim::Adam>(ctx.model->parameters(), torch::optim::AdamOptions(0.01));
  ctx.scaler = std::make_shared<GradScaler>(use_amp);
  ctx.scheduler = std::make_shared<CosineSchedule>(*ctx.optimizer, 10);
  return ctx;
}

// Compares exactly, without tolerance. A NaN weight counts as a difference, so a step that ruins
// the weights cannot pass as one that left them alone.
bool same_parameters(models::HashField& a, models::HashField& b) {
  const auto pa = a.parameters(), pb = b.parameters();
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!torch::equal(pa[i], pb[i])) return false;
  }
  return true;
}

TEST(FusedSteps, TrainingStep) {
  // Columns are x, y and time. The times 0, 0.5 and 1e-5 are chosen for the anchor checks: one at
  // time 0, one far away and one right at the edge of the selection distance.
  const auto coords = torch::tensor({0.1f, 0.2f, 0.0f, 0.7f, 0.4f, 0.5f, 0.3f, 0.9f, 0.00001f}).view({3, 3});
  const auto targets = torch::tensor({0.5f, 0.2f, 0.1f, 0.9f, 0.3f, 0.3f}).view({3, 2});
  {
    // No anchor, no deformation: the total is the main loss; results
    // carry no gradient; the schedule advanced once.
    auto ctx = training_context(tiny_network(-1.0), false);
    const auto [total, main] = train_step(ctx, coords, targets, 0);
    EXPECT_EQ(total.item<float>(), main.item<float>());
    EXPECT_FALSE(total.requires_grad() || main.requires_grad());
    EXPECT_EQ(ctx.scheduler->steps_taken(), 1);
    // After one of ten steps the rate has moved along a half cosine from 0.01 towards 1e-4: 1e-4 +
    // 0.0099 * 0.97553, about 0.009758.
    EXPECT_NEAR(group_lr(ctx.optimizer->param_groups()[0]),
                1e-4 + (0.01 - 1e-4) * (1 + std::cos(std::numbers::pi / 10)) / 2, 1e-12);
  }
  {
    // Anchor at time 0: row 0 is selected, row 2 (exactly 1e-5 away) is
    // not; the anchor takes its columns unmasked, a NaN target included.
    for (const std::int64_t row : {0, 2}) {
      auto ctx = training_context(tiny_network(0.0), false);
      // The clone is needed because copying a tensor handle shares its storage, and the NaN would
      // otherwise reach the later blocks. The NaN works as a tracer: the main loss masks it, so
      // the total turns NaN exactly when the anchor has picked that row.
      auto nan_targets = targets.clone();
      nan_targets[row][1] = NAN;
      const auto [total, main] = train_step(ctx, coords, nan_targets, 0);
      EXPECT_TRUE(std::isfinite(main.item<float>()));
      EXPECT_EQ(std::isnan(total.item<float>()), row == 0) << row;
      if (row == 2) {
        // With the NaN in the unselected row, the anchor still comes from row 0 and adds a
        // positive amount.
        EXPECT_GT(total.item<float>(), main.item<float>());
      }
    }
    auto far = training_context(tiny_network(0.25), false);  // no row at that time
    const auto [far_total, far_main] = train_step(far, coords, targets, 0);
    EXPECT_EQ(far_total.item<float>(), far_main.item<float>());
  }
  {
    // With deformation the offset term is added.
    auto ctx = training_context(tiny_network(-1.0, true), false);
    const auto [total, main] = train_step(ctx, coords, targets, 0);
    // Greater or equal, so the check also holds when the offset term is zero on a fresh network.
    EXPECT_GE(total.item<float>(), main.item<float>());
  }
  {
    // Scaler off: one step equals a hand-written forward, loss, backward
    // and Adam step.
    auto ctx = training_context(tiny_network(-1.0), false);
    auto by_hand = tiny_network(-1.0);
    // Equal starting weights are a precondition; without them the comparison after the step would
    // say nothing about train_step.
    ASSERT_TRUE(same_parameters(*ctx.model, *by_hand));
    torch::optim::Adam adam(by_hand->parameters(), torch::optim::AdamOptions(0.01));
    adam.zero_grad();
    criterion_mse(by_hand->forward(coords).output.to(torch::kFloat), targets).backward();
    adam.step();
    train_step(ctx, coords, targets, 0);
    EXPECT_TRUE(same_parameters(*ctx.model, *by_hand));
  }
  {
    // Scaler on: a non-finite gradient leaves the weights, halves the
    // scale and still advances the schedule.
    auto ctx = training_context(tiny_network(-1.0), true, "MSE_REL");
    auto before = tiny_network(-1.0);
    auto inf_targets = targets.clone();
    inf_targets[1][0] = INFINITY;
    train_step(ctx, coords, inf_targets, 0);
    EXPECT_TRUE(same_parameters(*ctx.model, *before));
    // The scale starts at 65536 and is halved once. The skipped optimizer step must still count in
    // the schedule, so that the learning rate follows the number of calls.
    EXPECT_EQ(ctx.scaler->scale(), 32768.0);
    EXPECT_EQ(ctx.scheduler->steps_taken(), 1);
    train_step(ctx, coords, targets, 1);
    EXPECT_FALSE(same_parameters(*ctx.model, *before));
    // A good step changes the weights but does not raise the scale straight away.
    EXPECT_EQ(ctx.scaler->scale(), 32768.0);
  }
}


// ---- Loss setup and band-wise weights --------------------------------------------

std::vector<double> doubles_of(const torch::Tensor& t) {
  // The raw pointer below needs CPU memory without gaps, hence contiguous. d keeps that memory
  // alive while the vector copies it, and the two pointers select the range constructor.
  const auto d = t.to(torch::kDouble).contiguous();
  return {d.data_ptr<double>(), d.data_ptr<double>() + d.numel()};
}

// A compressor on the CPU environment whose host rows are set by the test:
// `frames` x `cells` rows of `values` (row-major, `width` a row), cells
// with D coordinate columns, times 0, 1, 2, ... / 10.
struct HostRows {
  // Member order matters. The environment is installed before the compressor is built and removed
  // after it is gone, and out must exist before it is handed to the compressor.
  testing::ScopedBackendEnvironment scope;
  std::ostringstream out;
  ZORVCompressor comp;
  FitContext ctx;

  explicit HostRows(const testing::CpuEnvironmentOptions& options = {})
      : scope(testing::cpu_backend_environment(options)), comp("float32", std::nullopt, std::nullopt, "tcnn", out) {
    // The context points into this object, so a HostRows must not be copied or moved; helpers pass
    // it by reference.
    ctx.self = &comp;
    // Drops whatever the constructor printed, so that the tests can compare the text from its
    // start.
    out.str("");
  }

  void set_rows(std::int64_t frames, std::int64_t cells, std::int64_t width, std::vector<float> values,
                std::vector<int> valid = {}, std::int64_t d = 2) {
    const std::int64_t n = frames * cells;
    comp.cpu_values = torch::tensor(values).view({n, width});
    // Without a mask all rows are valid. Otherwise valid needs one entry per row, frames times
    // cells of them.
    comp.cpu_mask = valid.empty() ? torch::ones({n}, torch::kBool) : torch::tensor(valid).to(torch::kBool);
    // Each cell gets coordinates that no other cell has, so comparing a coordinate row identifies
    // the cell.
    comp.xyz_cache = torch::arange(cells * d, torch::kFloat).view({cells, d}) / 100.0;
    comp.time_lut = torch::arange(frames, torch::kFloat) / 10.0;
    ctx.total_pixels = n;
    ctx.spatial_size = cells;
  }
};

TEST(FusedSteps, BandWeights) {
  // Two rows of two outputs over one flat range [0, 2]: output powers are
  // the means of (2v)^2 over the valid rows.
  HostRows h;
  h.set_rows(1, 2, 2, {0.5f, 1.0f, 0.25f, NAN}, {1, 1});
  h.comp.meta_info["data_range"] = Json::array({0.0, 2.0});
  h.ctx.loss_type = "MSE_RRMSE";
  rrmse_band_weights(h.ctx, false, h.out);
  const double p0 = (1.0 + 0.25) / 2, p1 = 4.0;  // the NaN is left out of output 1
  // A raw weight is span squared over power: 4 / 0.625 = 6.4 and 4 / 4 = 1. The scale is their
  // mean, 3.7, and the stored weights are divided by it, about 1.730 and 0.270, so they average 1.
  const double raw0 = 4 / p0, raw1 = 4 / p1;
  ASSERT_TRUE(h.ctx.rrmse_scale);
  EXPECT_NEAR(*h.ctx.rrmse_scale, (raw0 + raw1) / 2, 1e-9);
  EXPECT_EQ(h.ctx.rrmse_loss_weights.scalar_type(), torch::kFloat);
  const auto w = doubles_of(h.ctx.rrmse_loss_weights);
  EXPECT_NEAR(w[0], raw0 / *h.ctx.rrmse_scale, 1e-6);
  EXPECT_NEAR(w[1], raw1 / *h.ctx.rrmse_scale, 1e-6);
  // rfind with start 0 and result 0 means that the text begins with this string; the rounded
  // weights after it are not compared.
  EXPECT_EQ(h.out.str().rfind("TCNN loss: global band-wise relative MSE (power=[0.625 4.], weights=[", 0), 0u)
      << h.out.str();

  // 2 x 2 blocks of two bands (eight outputs): output j takes band j mod 2
  // and every output gets its own power.
  HostRows b;
  std::vector<float> v(8);
  for (std::size_t j = 0; j < 8; ++j) v[j] = 0.1f * static_cast<float>(j + 1);
  b.set_rows(1, 1, 8, v);
  b.comp.meta_info["data_range"] = Json::parse("[[0, 1], [0, 10]]");
  b.ctx.loss_type = "MSE_RRMSE";
  rrmse_band_weights(b.ctx, false, b.out);
  const auto bw = doubles_of(b.ctx.rrmse_loss_weights);
  // Eight different weights show that outputs sharing a band do not share a power.
  EXPECT_EQ(std::set<double>(bw.begin(), bw.end()).size(), 8u);
  // span^2 / (v * span)^2 = 1 / v^2, whatever the band.
  EXPECT_NEAR(bw[0] / bw[1], (0.2 * 0.2) / (0.1 * 0.1), 1e-4);

  // Masked rows count only with force_zero_training; all rows masked
  // leaves power 1e-4 and weights proportional to span^2.
  HostRows m;
  m.set_rows(1, 2, 2, {1.0f, 1.0f, 0.5f, 0.5f}, {0, 0});
  m.comp.meta_info["data_range"] = Json::parse("[[0, 1], [0, 3]]");
  m.ctx.loss_type = "MSE_RRMSE";
  rrmse_band_weights(m.ctx, false, m.out);
  // With no row counted, the power is held at 1e-4 so that the division stays finite. The ratio of
  // the weights is then 3^2 / 1^2 = 9.
  EXPECT_NE(m.out.str().find("power=[0.0001 0.0001]"), std::string::npos) << m.out.str();
  const auto mw = doubles_of(m.ctx.rrmse_loss_weights);
  EXPECT_NEAR(mw[1] / mw[0], 9.0, 1e-5);
  rrmse_band_weights(m.ctx, true, m.out);
  // Now both rows count despite the mask. Band 0 gives (1 + 0.25) / 2 = 0.625, and band 1 with
  // span 3 gives (9 + 2.25) / 2 = 5.625.
  EXPECT_NE(m.out.str().find("power=[0.625 5.625]"), std::string::npos) << m.out.str();

  // The checks in order: no rows, then use_log, then the range count.
  HostRows e;
  // All three problems are present from the start and removed one at a time, which pins the order
  // of the checks. Three outputs over two ranges fail because the output count is not a multiple
  // of the range count.
  e.ctx.loss_type = "MSE_RRMSE";
  e.comp.meta_info["use_log"] = true;
  e.comp.meta_info["data_range"] = Json::parse("[[0, 1], [0, 1]]");
  expect_error<core::ValueError>([&] { rrmse_band_weights(e.ctx, false, e.out); },
                                 "TCNN MSE_RRMSE requires materialized CPU training values");
  e.set_rows(1, 1, 3, {0.1f, 0.2f, 0.3f});
  expect_error<core::ValueError>([&] { rrmse_band_weights(e.ctx, false, e.out); },
                                 "MSE_RRMSE is not supported together with use_log");
  e.comp.meta_info["use_log"] = false;
  expect_error<core::ValueError>([&] { rrmse_band_weights(e.ctx, false, e.out); },
                                 "MSE_RRMSE output dimension does not match band data ranges");
  EXPECT_FALSE(e.ctx.rrmse_scale || e.ctx.rrmse_loss_weights.defined());

  // Another loss type: both unset, nothing printed.
  h.out.str("");
  // This context still holds weights from the first block, so the call must clear them and not
  // merely skip the work.
  h.ctx.loss_type = "MSE";
  rrmse_band_weights(h.ctx, false, h.out);
  EXPECT_FALSE(h.ctx.rrmse_scale || h.ctx.rrmse_loss_weights.defined());
  EXPECT_EQ(h.out.str(), "");
}

TEST(FusedSteps, LossSetupPicksTheSampler) {
  for (const bool streaming : {false, true}) {
    HostRows h;
    h.set_rows(2, 2, 1, {0.1f, 0.2f, 0.3f, 0.4f});
    h.comp.meta_info["data_range"] = Json::array({0.0, 1.0});
    auto source = std::make_shared<testing::CubeSource>(2, 1, 2, 1, std::vector<float>(4, 0.5f), std::pair{0.0, 1.0});
    // Host rows are present in both rounds, since the band weights are computed from them.
    // Attaching the source is what switches the sampler.
    if (streaming) h.comp.streaming_source = source;
    h.ctx.loss_type = "MSE_RRMSE";
    setup_losses(h.ctx, false);
    // setup_losses takes no stream; its text arrives here because the compressor was built with
    // this one.
    const std::string text = h.out.str();
    EXPECT_LT(text.find("TCNN loss: global band-wise"), text.find("Using global band-wise RRMSE Loss."));
    EXPECT_TRUE(torch::equal(h.ctx.cpu_time_lut, h.comp.time_lut));
    const auto [coords, targets] = h.ctx.sampler_func(3);
    EXPECT_EQ(coords.size(0), 3);
    // The side effects tell which sampler ran: the streaming one reads the source once to fill its
    // pool, the standard one builds its index of valid rows in std_state.
    EXPECT_EQ(source->reads.size(), streaming ? 1u : 0u);
    EXPECT_EQ(h.ctx.std_state.pos.defined(), !streaming);
  }
}

// ---- Samplers ------------------------------------------------------------------

// Every row of a super batch is one flat sample g: its target encodes g
// (value g / 100), its coordinates are xyz row g % cells and time g / cells.
void expect_rows_consistent(const HostRows& h, const SuperBatch& batch, std::int64_t d) {
  const auto& [coords, targets] = batch;
  ASSERT_EQ(coords.size(1), d + 1);
  for (std::int64_t i = 0; i < coords.size(0); ++i) {
    // Rounding is needed because g / 100 is stored as a float and times 100 may land just below
    // the whole number.
    const auto g = static_cast<std::int64_t>(std::lround(targets[i][0].item<double>() * 100));
    EXPECT_TRUE(h.comp.cpu_mask[g].item<bool>()) << g;
    EXPECT_TRUE(torch::equal(coords[i].narrow(0, 0, d), h.comp.xyz_cache[g % h.ctx.spatial_size]));
    EXPECT_FLOAT_EQ(coords[i][d].item<float>(), h.comp.time_lut[g / h.ctx.spatial_size].item<float>());
  }
}

std::vector<std::int64_t> sample_ids(const SuperBatch& batch) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < batch.second.size(0); ++i) {
    ids.push_back(std::lround(batch.second[i][0].item<double>() * 100));
  }
  return ids;
}

HostRows& numbered_rows(HostRows& h, std::int64_t d, std::vector<int> valid) {
  std::vector<float> values(6);
  for (std::size_t g = 0; g < 6; ++g) values[g] = static_cast<float>(g) / 100.0f;
  h.set_rows(2, 3, 1, values, std::move(valid), d);
  // setup_losses would normally copy the time table into the context. The sampler tests skip it,
  // so the table is set by hand.
  h.ctx.cpu_time_lut = h.comp.time_lut;
  return h;
}

TEST(FusedSteps, StandardSampler) {
  // 2147483647 is the largest 32-bit integer, so the wider type starts with the next count.
  EXPECT_EQ(valid_index_type(2147483647), torch::kInt);
  EXPECT_EQ(valid_index_type(2147483648), torch::kLong);

  for (const std::int64_t d : {2, 3}) {
    // Five valid rows of six: size >= n returns whole passes, each valid
    // row once; size 2 gives 2, 2, 1 and then a new pass.
    HostRows h;
    numbered_rows(h, d, {1, 1, 0, 1, 1, 1});
    // Asking for 9 with five valid rows gives five, not nine. The pass is used up by this call,
    // and the smaller calls below begin a new one.
    const SuperBatch whole = prepare_super_batch_standard(h.ctx, 9);
    EXPECT_EQ(h.ctx.std_state.pos.scalar_type(), torch::kInt);
    EXPECT_EQ(h.ctx.std_state.n, 5);
    expect_rows_consistent(h, whole, d);
    auto ids = sample_ids(whole);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 3, 4, 5}));
    std::vector<std::int64_t> sizes, seen;
    for (int call = 0; call < 4; ++call) {
      const SuperBatch b = prepare_super_batch_standard(h.ctx, 2);
      expect_rows_consistent(h, b, d);
      sizes.push_back(b.first.size(0));
      for (auto g : sample_ids(b)) seen.push_back(g);
    }
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{2, 2, 1, 2}));
    // Only the first three calls form one pass, so the sort stops after five ids; the last two
    // belong to the next pass.
    std::sort(seen.begin(), seen.begin() + 5);
    EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + 5), (std::vector<std::int64_t>{0, 1, 3, 4, 5}));
  }

  // No valid row: the empty pair, on the strided path and on draws with
  // replacement alike.
  for (const bool failing_index : {false, true}) {
    testing::CpuEnvironmentOptions options;
    // The named allocation is made to fail while the index is built, which forces the path that
    // draws with replacement.
    if (failing_index) options.bad_alloc_on_allocation = "valid_index";
    HostRows none(options);
    numbered_rows(none, 2, {0, 0, 0, 0, 0, 0});
    const SuperBatch b = prepare_super_batch_standard(none.ctx, 4);
    // Both tensors are undefined, not merely of length zero; the caller uses that to recognise
    // that there was nothing to draw.
    EXPECT_FALSE(b.first.defined() || b.second.defined());
    EXPECT_EQ(none.ctx.std_state.fallback, failing_index);
  }

  // A failing index build (host or tensor-library allocation) switches to
  // draws with replacement: only valid rows, duplicates kept, n unchanged.
  for (const bool device_error : {false, true}) {
    testing::CpuEnvironmentOptions options;
    (device_error ? options.oom_on_allocation : options.bad_alloc_on_allocation) = "valid_index";
    HostRows h(options);
    numbered_rows(h, 2, {0, 1, 0, 0, 1, 0});
    // Draws fall on all six rows and the masked ones are dropped afterwards. Two of six rows are
    // valid, so about 21 of 64 draws remain, and with two possible ids duplicates are certain.
    const SuperBatch b = prepare_super_batch_standard(h.ctx, 64);
    EXPECT_TRUE(h.ctx.std_state.fallback);
    EXPECT_FALSE(h.ctx.std_state.pos.defined());
    EXPECT_EQ(h.ctx.std_state.n, 0);
    expect_rows_consistent(h, b, 2);
    EXPECT_LT(b.first.size(0), 64);
    const auto ids = sample_ids(b);
    EXPECT_LT(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  }
}

// A source whose next `failures` reads fail.
class FailingSource final : public encoder::StreamingSource {
 public:
  FailingSource(std::shared_ptr<testing::CubeSource> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}
  std::int64_t n_timesteps() const override { return inner_->n_timesteps(); }
  std::int64_t height() const override { return inner_->height(); }
  std::int64_t width() const override { return inner_->width(); }
  std::int64_t n_bands() const override { return inner_->n_bands(); }
  double scale_factor() const override { return 1.0; }
  std::optional<std::pair<double, double>> valid_range() const override { return inner_->valid_range(); }
  core::HostArray read_timesteps(std::span<const std::int64_t> t) override {
    // A failed read never reaches the inner source, so that source's list of reads counts
    // successful ones only. With failures 1, the first call throws and the following ones pass
    // through.
    if (failures_-- > 0) throw core::OSError("store unreachable");
    return inner_->read_timesteps(t);
  }
  core::Json build_meta_info() const override { return inner_->build_meta_info(); }

 private:
  std::shared_ptr<testing::CubeSource> inner_;
  int failures_;
};

struct Streamed {
  HostRows h;
  std::shared_ptr<testing::CubeSource> source;

  // T frames of H x W cells, one band; value of frame f, cell c: f + c / 100.
  Streamed(std::int64_t t, std::int64_t height, std::int64_t width) {
    std::vector<float> v;
    for (std::int64_t f = 0; f < t; ++f) {
      for (std::int64_t c = 0; c < height * width; ++c) v.push_back(static_cast<float>(f) + static_cast<float>(c) / 100.0f);
    }
    source = std::make_shared<testing::CubeSource>(t, height, width, 1, std::move(v), std::pair{0.0, 1.0});
    h.comp.streaming_source = source;
    h.comp.xyz_cache = torch::arange(height * width * 2, torch::kFloat).view({height * width, 2}) / 100.0;
    // At least one time entry is created, so that a source without frames still has a usable
    // table.
    h.ctx.cpu_time_lut = torch::arange(std::max<std::int64_t>(t, 1), torch::kFloat) / 1000.0;
  }
};

std::vector<std::int64_t> ascending(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(FusedSteps, PoolSampler) {
  // The pools: whole chunks in random order; frames past the last whole
  // chunk never read.
  struct Case {
    std::int64_t n, chunks_in_pool;
    std::vector<std::vector<std::int64_t>> allowed_runs;  // the runs of one chunk
    // How many chunks the pool should hold: the requested number, or fewer if the source has fewer
    // whole chunks.
    std::size_t runs;
  };
  // The default chunk is 24 frames. 100 frames hold four whole chunks, so 96 to 99 are left out
  // and the request for 32 chunks yields 4. A source of 10 frames is shorter than a chunk and is
  // taken whole. With 48 frames and a pool of one chunk, either half may come up.
  const std::vector<Case> cases = {
      {100, 32, {ascending(0, 24), ascending(24, 48), ascending(48, 72), ascending(72, 96)}, 4},
      {10, 32, {ascending(0, 10)}, 1},
      {48, 1, {ascending(0, 24), ascending(24, 48)}, 1},
  };
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      Streamed s(c.n, 1, 1);
      s.h.comp.streaming_chunks_in_pool = c.chunks_in_pool;
      refresh_streaming_pool(s.h.ctx);
      // The whole pool is fetched in one read, and the recorded frame order must match the order
      // of that read.
      ASSERT_EQ(s.source->reads.size(), 1u);
      const auto& frames = s.source->reads[0];
      EXPECT_EQ(s.h.comp.streaming_pool_time_indices, frames);
      const std::size_t run = c.allowed_runs[0].size();
      ASSERT_EQ(frames.size(), run * c.runs) << c.n;
      std::set<std::int64_t> starts;
      for (std::size_t r = 0; r < c.runs; ++r) {
        const std::vector<std::int64_t> got(frames.begin() + r * run, frames.begin() + (r + 1) * run);
        EXPECT_NE(std::find(c.allowed_runs.begin(), c.allowed_runs.end(), got), c.allowed_runs.end()) << c.n;
        // Chunks do not overlap, so the first frame identifies a chunk. As many different starts
        // as runs means that no chunk was picked twice.
        starts.insert(got[0]);
      }
      EXPECT_EQ(starts.size(), c.runs);
    }
  }

  // Refresh cadence with the defaults: reads on calls 1, 17 and 33.
  {
    Streamed s(30, 1, 2);
    std::vector<int> read_on;
    for (int call = 1; call <= 40; ++call) {
      // A refresh shows up as growth in the list of reads during the call. The pool serves 16
      // calls, so the third read comes on call 1 + 2 * 16 = 33.
      const std::size_t before = s.source->reads.size();
      prepare_super_batch_streaming(s.h.ctx, 4);
      if (s.source->reads.size() > before) read_on.push_back(call);
      if (call == 16) {
        EXPECT_EQ(s.h.comp.streaming_pool_uses, 16);
      }
      if (call == 17) {
        // The refresh resets the count, and the call that triggered it already counts as the first
        // use.
        EXPECT_EQ(s.h.comp.streaming_pool_uses, 1);
      }
    }
    EXPECT_EQ(read_on, (std::vector<int>{1, 17, 33}));
  }

  // A pool set by hand: (2, 2, 3, 1) frames standing for source frames 48
  // and 0. Each sample's coordinates and time follow from its pool cell;
  // size above the pool gives pool-size samples; size 0 none.
  {
    Streamed s(60, 2, 3);
    std::vector<float> pool(12);
    // Each value is its own flat pool position, frame * 6 + y * 3 + x. The single NaN at 7 can
    // still be traced back because no other cell has one.
    for (std::size_t f = 0; f < 12; ++f) pool[f] = static_cast<float>(f);
    pool[7] = NAN;  // k 1, y 0, x 1
    s.h.comp.streaming_pool_data = core::HostArray::from_vector<float>({2, 2, 3, 1}, std::move(pool));
    s.h.comp.streaming_pool_time_indices = {48, 0};
    const auto [coords, targets] = prepare_super_batch_streaming(s.h.ctx, 500);
    EXPECT_TRUE(s.source->reads.empty());
    ASSERT_EQ(coords.size(0), 12);
    EXPECT_EQ(targets.sizes(), (std::vector<std::int64_t>{12, 1}));
    for (std::int64_t i = 0; i < 12; ++i) {
      const double v = targets[i][0].item<double>();
      const std::int64_t flat = std::isnan(v) ? 7 : static_cast<std::int64_t>(v);
      const std::int64_t k = flat / 6, cell = flat % 6;
      EXPECT_TRUE(torch::equal(coords[i].narrow(0, 0, 2), s.h.comp.xyz_cache[cell]));
      // The time comes from the source frame recorded for the pool slot, not from the slot number:
      // slot 0 stands for frame 48 and so for 0.048.
      EXPECT_FLOAT_EQ(coords[i][2].item<float>(), (k == 0 ? 48.0f : 0.0f) / 1000.0f);
    }
    const auto [zero_coords, zero_targets] = prepare_super_batch_streaming(s.h.ctx, 0);
    // A request for nothing still returns defined tensors with their column counts, unlike the
    // undefined pair that an empty pool gives.
    EXPECT_EQ(zero_coords.sizes(), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(zero_targets.sizes(), (std::vector<std::int64_t>{0, 1}));
  }

  // A NaN cell is drawn like any other; an empty pool gives the empty pair
  // and leaves the count.
  {
    Streamed s(1, 1, 1);
    s.h.comp.streaming_pool_data = core::HostArray::from_vector<float>({1, 1, 1, 1}, {NAN});
    s.h.comp.streaming_pool_time_indices = {0};
    const auto [coords, targets] = prepare_super_batch_streaming(s.h.ctx, 2);
    EXPECT_TRUE(std::isnan(targets[0][0].item<float>()));
    EXPECT_TRUE(torch::isfinite(coords).all().item<bool>());
    Streamed empty(0, 1, 1);
    const SuperBatch none = prepare_super_batch_streaming(empty.h.ctx, 4);
    EXPECT_FALSE(none.first.defined());
    EXPECT_EQ(empty.h.comp.streaming_pool_uses, 0);
  }

  // Settings below 1 fail before any read; a failing read leaves the pool
  // as it was and the next call reads again.
  {
    Streamed s(30, 1, 2);
    s.h.comp.streaming_chunk_size = 0;
    expect_error<core::ValueError>([&] { prepare_super_batch_streaming(s.h.ctx, 4); },
                                   "streaming pool settings must be positive");
    EXPECT_TRUE(s.source->reads.empty());
    s.h.comp.streaming_chunk_size.reset();
    prepare_super_batch_streaming(s.h.ctx, 4);
    const auto frames = s.h.comp.streaming_pool_time_indices;
    // A count of 16 marks the pool as used up, so the next call has to refresh it.
    s.h.comp.streaming_pool_uses = 16;
    s.h.comp.streaming_source = std::make_shared<FailingSource>(s.source, 1);
    EXPECT_THROW(prepare_super_batch_streaming(s.h.ctx, 4), core::OSError);
    EXPECT_EQ(s.h.comp.streaming_pool_time_indices, frames);
    // The pool and its count may change only once the read has succeeded. The count stays at 16,
    // and so the following call tries the refresh again.
    EXPECT_EQ(s.h.comp.streaming_pool_uses, 16);
    prepare_super_batch_streaming(s.h.ctx, 4);
    // One read filled the pool at first and one came from the retry; the failed attempt was
    // stopped in the wrapper.
    EXPECT_EQ(s.source->reads.size(), 2u);
    EXPECT_EQ(s.h.comp.streaming_pool_uses, 1);
  }
}

// ---- Producer --------------------------------------------------------------------

TEST(FusedSteps, Producer) {
  // The size is 50 batches with a lower bound of 4194304: 524288 * 50 = 26214400, while 65536 * 50
  // = 3276800 falls below the bound. 100001 * 50 = 5000050 is rounded down to 5000048.
  for (const auto& [batch, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {524288, 26214400}, {65536, 4194304}, {100001, 5000048}}) {
    EXPECT_EQ(super_batch_size_for(batch), expected) << batch;
  }

  // Errors reach the consumer after one line: a failing sampler, and one
  // that only ever finds nothing (empty pairs are never queued).
  struct Case {
    std::function<SuperBatch()> draw;
    std::string message;
  };
  const std::vector<Case> failures = {
      {[]() -> SuperBatch { throw core::ValueError("bad draw"); }, "bad draw"},
      {[] { return SuperBatch{}; }, "the streaming sampler found nothing to draw in 1000 attempts"},
  };
  for (const auto& c : failures) {
    FitContext ctx;
    ctx.sampler_func = [&c](std::int64_t) { return c.draw(); };
    // The producer is called directly on this thread, so the queue and the stop event that
    // ProducerThread would create are made by hand. Nothing takes from the queue meanwhile, so the
    // error and the end marker must both fit or the call would block.
    ctx.data_queue = std::make_shared<core::BoundedQueue<SuperBatchItem>>(kSuperBatchQueueDepth);
    ctx.stop_event = std::make_shared<core::StopEvent>();
    std::ostringstream out;
    producer(ctx, out);
    EXPECT_EQ(out.str(), "Producer Thread Error: " + c.message + "\n");
    try {
      take_super_batch(ctx);
      ADD_FAILURE() << "no error delivered";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_THROW(take_super_batch(ctx), core::RuntimeError);  // the end marker
  }

  // A full queue holds the producer in its put; stopping drains it and
  // the producer ends.
  {
    FitContext ctx;
    // Counted on the producer's thread and polled here, hence atomic. It is declared before the
    // thread object so that it outlives it.
    std::atomic<int> calls{0};
    ctx.sampler_func = [&calls](std::int64_t size) {
      ++calls;
      return SuperBatch{torch::zeros({size, 3}), torch::zeros({size, 1})};
    };
    ctx.super_batch_size = 2;
    std::ostringstream out;
    ProducerThread thread(ctx, out);
    while (calls.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The fourth draw starts only after the third put has returned, so three super batches are
    // queued by now, and that is the full depth.
    EXPECT_EQ(ctx.data_queue->size(), kSuperBatchQueueDepth);
    const auto [coords, targets] = take_super_batch(ctx);
    EXPECT_EQ(coords.size(0), 2);
    thread.stop();
    const int after = calls.load();
    // Taking one frees a slot, which lets the fourth in and a fifth be drawn. Draining on stop can
    // release one more draw, which makes six at most.
    EXPECT_LE(after, 6);
    EXPECT_EQ(ctx.data_queue->size(), 0u);
    EXPECT_EQ(out.str(), "");
  }

  // Two runs seeded alike deliver the same super batches.
  std::vector<torch::Tensor> runs[2];
  for (auto& run : runs) {
    HostRows h;
    numbered_rows(h, 2, {1, 1, 1, 0, 1, 1});
    h.ctx.sampler_func = [&h](std::int64_t size) { return prepare_super_batch_standard(h.ctx, size); };
    h.ctx.super_batch_size = 3;
    // The producer draws as soon as its thread starts, so the seed has to be set before that line.
    // The thread object is declared last and is destroyed first, which ends the drawing before h
    // goes away and before the next round seeds again.
    torch::manual_seed(11);
    ProducerThread thread(h.ctx, h.out);
    // With five valid rows and size 3, the batches hold 3, 2, 3 and 2 rows, so the comparison also
    // covers the start of a second pass.
    for (int i = 0; i < 4; ++i) run.push_back(take_super_batch(h.ctx).second);
  }
  for (std::size_t i = 0; i < runs[0].size(); ++i) EXPECT_TRUE(torch::equal(runs[0][i], runs[1][i])) << i;
}

}  // namespace
}  // namespace zorvkit::fused_backend::detail
