#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "testing/expect_error.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend::detail {
namespace {

using testing::expect_error;

torch::Tensor rows(std::vector<float> values, std::int64_t cols) {
  const auto n = static_cast<std::int64_t>(values.size()) / cols;
  return torch::tensor(values).view({n, cols});
}

double loss_of(const std::string& type, const torch::Tensor& p, const torch::Tensor& y) {
  FitContext ctx;
  ctx.loss_type = type;
  std::ostringstream out;
  select_loss(ctx, out);
  return main_loss(ctx, p, y, 0, torch::Tensor()).item<double>();
}

TEST(FusedSteps, LossValues) {
  const float nan = NAN;
  EXPECT_DOUBLE_EQ(loss_of("MSE", rows({1, 3, 5, 5}, 2), rows({0, 1, nan, nan}, 2)), 1.25);
  EXPECT_DOUBLE_EQ(loss_of("MSE", rows({1, 3}, 2), rows({0, nan}, 2)), 1.0);
  EXPECT_NEAR(loss_of("MSE_REL", rows({0.05f}, 1), rows({0}, 1)), 1.0, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL", rows({2.1f}, 1), rows({2}, 1)), 0.0025, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL03", rows({0.03f}, 1), rows({0}, 1)), 1.0, 1e-6);
  // B3_03: column 2 has floor 0.03 only with three or more columns.
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", rows({0.05f, 0.05f}, 2), rows({0, 0}, 2)), 1.0, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", rows({0, 0, 0.03f}, 3), rows({0, 0, 0}, 3)), 1.0 / 3, 1e-6);
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", rows({0.03f, 0, 0}, 3), rows({0, 0, 0}, 3)), 0.36 / 3, 1e-6);
  EXPECT_NEAR(loss_of("L1", rows({1, 3}, 2), rows({0, 1}, 2)), 1.5, 1e-6);

  SAMLoss sam;
  const double capped = std::acos(static_cast<double>(0.9999999f));
  EXPECT_NEAR(sam.forward(rows({0, 0}, 2), rows({1, 2}, 2)).item<double>(), std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(sam.forward(rows({1, 2}, 2), rows({1, 2}, 2)).item<double>(), capped, 2e-5);
  EXPECT_NEAR(sam.forward(rows({1, 2}, 2), rows({-1, -2}, 2)).item<double>(), std::numbers::pi - capped, 2e-5);
  EXPECT_NEAR(loss_of("MSE_SAM", rows({1, 2}, 2), rows({1, 2}, 2)), 0.01 * capped, 1e-6);

  // LAI/FPAR: column 2 has no influence; one column is an index error.
  EXPECT_DOUBLE_EQ(loss_of("MSE_LAI_FPAR", rows({1, 1, 9}, 3), rows({0, 0, 0}, 3)), 6.0);
  FitContext lai;
  lai.loss_type = "MSE_LAI_FPAR";
  std::ostringstream out;
  select_loss(lai, out);
  EXPECT_THROW(main_loss(lai, rows({1}, 1), rows({0}, 1), 0, torch::Tensor()), core::IndexError);

  FitContext rr;
  rr.loss_type = "MSE_RRMSE";
  rr.rrmse_loss_weights = torch::tensor({1.0f, 3.0f});
  select_loss(rr, out);
  EXPECT_NEAR(main_loss(rr, rows({1, 1}, 2), rows({0, 0}, 2), 0, torch::Tensor()).item<double>(), 2.0, 1e-6);

  // No gradient reaches a prediction whose target is not finite; step and
  // coords change nothing.
  auto p = rows({1, 3}, 2).requires_grad_(true);
  FitContext mse;
  select_loss(mse, out);
  const auto a = main_loss(mse, p, rows({0, nan}, 2), 0, torch::Tensor());
  a.backward();
  EXPECT_EQ(p.grad()[0][1].item<float>(), 0.0f);
  const auto b = main_loss(mse, p, rows({0, nan}, 2), 77, torch::ones({1, 3}));
  EXPECT_EQ(a.item<float>(), b.item<float>());
}

TEST(FusedSteps, LossSelection) {
  struct Case {
    std::string type;
    std::string line;
    bool sam;
  };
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
  IntegerDraw draw() {
    return [this](std::int64_t low, std::int64_t high) {
      ranges.emplace_back(low, high);
      return values[next++ % values.size()];
    };
  }
};

TEST(FusedSteps, CoprimeStridesAndPasses) {
  for (std::int64_t n : {0, 1, 2}) {
    Script s{{5}};
    EXPECT_EQ(rand_coprime_stride(n, s.draw()), 1);
    EXPECT_TRUE(s.ranges.empty());
  }
  Script four{{2, 3}};
  EXPECT_EQ(rand_coprime_stride(4, four.draw()), 3);
  EXPECT_EQ(four.ranges.front(), (std::pair<std::int64_t, std::int64_t>{2, 4}));
  Script rejected{{2}};
  EXPECT_EQ(rand_coprime_stride(4, rejected.draw()), 1);
  EXPECT_EQ(rejected.ranges.size(), 128u);
  for (int i = 0; i < 20; ++i) {
    const auto s8 = rand_coprime_stride(8);
    EXPECT_TRUE(s8 == 3 || s8 == 5 || s8 == 7) << s8;
    const auto s3 = rand_coprime_stride(3);
    EXPECT_TRUE(s3 == 1 || s3 == 2) << s3;
  }

  // n 10, batches of 4: 4, 4, 2, then a new pass; each position once per
  // pass.
  Script script{{7, 3, 2, 9}};
  StridedPass pass;
  std::vector<std::int64_t> seen;
  std::vector<std::int64_t> sizes;
  for (int b = 0; b < 6; ++b) {
    const auto batch = pass.next(10, 4, script.draw());
    sizes.push_back(batch.numel());
    for (std::int64_t i = 0; i < batch.numel(); ++i) seen.push_back(batch[i].item<std::int64_t>());
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 4, 2, 4, 4, 2}));
  EXPECT_EQ(seen.front(), 7);  // offset 7, stride 3
  EXPECT_EQ(seen[1], 0);
  for (std::size_t start : {std::size_t{0}, std::size_t{10}}) {
    std::vector<std::int64_t> one(seen.begin() + static_cast<std::ptrdiff_t>(start),
                                  seen.begin() + static_cast<std::ptrdiff_t>(start + 10));
    std::sort(one.begin(), one.end());
    for (std::int64_t i = 0; i < 10; ++i) EXPECT_EQ(one[static_cast<std::size_t>(i)], i);
  }
  // A pass at a size where 64-bit products would overflow stays in range.
  StridedPass huge;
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
  ctx.gpu_all_values = torch::arange(12, torch::kFloat).view({6, 2}).to(torch::kHalf);
  ctx.gpu_xyz_cache = torch::tensor({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}).view({3, 2});
  ctx.gpu_time_lut = torch::tensor({0.0f, 1.0f});
  const auto [coords, targets] = gpu_batch(ctx, torch::tensor({1, 4}, torch::kLong));
  EXPECT_EQ(coords.sizes(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(torch::equal(coords[0].narrow(0, 0, 2), coords[1].narrow(0, 0, 2)));
  EXPECT_EQ(coords[0][2].item<float>(), 0.0f);
  EXPECT_EQ(coords[1][2].item<float>(), 1.0f);
  EXPECT_EQ(targets.scalar_type(), torch::kHalf);
  EXPECT_EQ(targets[1][0].item<float>(), 8.0f);
  const auto [none_coords, none_targets] = gpu_batch(ctx, torch::empty({0}, torch::kLong));
  EXPECT_EQ(none_coords.sizes(), (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(none_targets.size(0), 0);
  EXPECT_THROW(gpu_batch(FitContext{}, torch::tensor({0}, torch::kLong)), core::RuntimeError);

  using Postfix = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(progress_postfix(ctx, torch::tensor(0.00123), torch::tensor(0.000456), 0.01),
            (Postfix{{"loss", "1.23e-03"}, {"mse", "4.56e-04"}, {"lr", "1.00e-02"}}));
  ctx.rrmse_scale = 1.0;
  EXPECT_EQ(progress_postfix(ctx, torch::tensor(9.0), torch::tensor(0.0004), 0.01),
            (Postfix{{"loss", "4.00e-04"}, {"rrmse", "2.00%"}}));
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
  p.ref_t_for_deformation = ref_t;
  p.enable_deformation = deformation;
  torch::manual_seed(7);
  return testing::cpu_backend_environment().env->make_network(p);
}

FitContext training_context(std::shared_ptr<models::HashField> model, bool use_amp,
                            const std::string& loss = "MSE") {
  FitContext ctx;
  ctx.loss_type = loss;
  std::ostringstream out;
  select_loss(ctx, out);
  ctx.model = std::move(model);
  ctx.use_amp = use_amp;
  ctx.optimizer = std::make_shared<torch::optim::Adam>(ctx.model->parameters(), torch::optim::AdamOptions(0.01));
  ctx.scaler = std::make_shared<GradScaler>(use_amp);
  ctx.scheduler = std::make_shared<CosineSchedule>(*ctx.optimizer, 10);
  return ctx;
}

bool same_parameters(models::HashField& a, models::HashField& b) {
  const auto pa = a.parameters(), pb = b.parameters();
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!torch::equal(pa[i], pb[i])) return false;
  }
  return true;
}

TEST(FusedSteps, TrainingStep) {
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
    EXPECT_NEAR(group_lr(ctx.optimizer->param_groups()[0]),
                1e-4 + (0.01 - 1e-4) * (1 + std::cos(std::numbers::pi / 10)) / 2, 1e-12);
  }
  {
    // Anchor at time 0: row 0 is selected, row 2 (exactly 1e-5 away) is
    // not; the anchor takes its columns unmasked, a NaN target included.
    for (const std::int64_t row : {0, 2}) {
      auto ctx = training_context(tiny_network(0.0), false);
      auto nan_targets = targets.clone();
      nan_targets[row][1] = NAN;
      const auto [total, main] = train_step(ctx, coords, nan_targets, 0);
      EXPECT_TRUE(std::isfinite(main.item<float>()));
      EXPECT_EQ(std::isnan(total.item<float>()), row == 0) << row;
      if (row == 2) {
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
    EXPECT_GE(total.item<float>(), main.item<float>());
  }
  {
    // Scaler off: one step equals a hand-written forward, loss, backward
    // and Adam step.
    auto ctx = training_context(tiny_network(-1.0), false);
    auto by_hand = tiny_network(-1.0);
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
    EXPECT_EQ(ctx.scaler->scale(), 32768.0);
    EXPECT_EQ(ctx.scheduler->steps_taken(), 1);
    train_step(ctx, coords, targets, 1);
    EXPECT_FALSE(same_parameters(*ctx.model, *before));
    EXPECT_EQ(ctx.scaler->scale(), 32768.0);
  }
}

}  // namespace
}  // namespace zorvkit::fused_backend::detail
