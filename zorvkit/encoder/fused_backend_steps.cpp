// Step functions of the CUDA backend's training: losses and their
// selection, coprime-stride passes, the device gather and the postfix.
#include <cmath>
#include <numeric>

#include <ATen/autocast_mode.h>
#include <torch/nn/functional/loss.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/encoder/training_schedule.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend::detail {
namespace {

constexpr const char* kLossNames =
    "MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, MSE_SAM, MSE_LAI_FPAR";

torch::Tensor relative_mse(const torch::Tensor& preds, const torch::Tensor& targets,
                           const torch::Tensor& floor) {
  const auto scale = torch::maximum(targets.abs(), floor);
  return ((preds - targets) / scale).pow(2).mean();
}

// 128-bit intermediates of the pass arithmetic.
__extension__ typedef __int128 Wide;

std::int64_t default_draw(std::int64_t low, std::int64_t high) {
  return torch::randint(low, high, {1}, torch::TensorOptions().dtype(torch::kLong)).item<std::int64_t>();
}

constexpr std::int64_t kScaleGrowthInterval = 2000;

}  // namespace

double group_lr(const torch::optim::OptimizerParamGroup& group) {
  return static_cast<const torch::optim::AdamOptions&>(group.options()).lr();
}

void set_group_lr(torch::optim::OptimizerParamGroup& group, double lr) {
  static_cast<torch::optim::AdamOptions&>(group.options()).lr(lr);
}

bool GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return true;
  }
  bool finite = true;
  torch::NoGradGuard no_grad;
  for (auto& group : optimizer.param_groups()) {
    for (auto& p : group.params()) {
      if (!p.grad().defined()) continue;
      p.grad().div_(scale_);
      if (!torch::isfinite(p.grad()).all().item<bool>()) finite = false;
    }
  }
  if (!finite) {
    scale_ *= 0.5;
    finite_steps_ = 0;
    return false;
  }
  optimizer.step();
  if (++finite_steps_ == kScaleGrowthInterval) {
    scale_ *= 2.0;
    finite_steps_ = 0;
  }
  return true;
}

CosineSchedule::CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t t_max, double eta_min)
    : optimizer_(optimizer), t_max_(std::max<std::int64_t>(t_max, 1)), eta_min_(eta_min) {
  for (const auto& group : optimizer_.param_groups()) initial_.push_back(group_lr(group));
}

void CosineSchedule::step() {
  ++t_;
  auto& groups = optimizer_.param_groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    set_group_lr(groups[i], encoder::training::cosine_learning_rate(initial_[i], t_, t_max_, eta_min_));
  }
}

std::pair<torch::Tensor, torch::Tensor> train_step(FitContext& ctx, const torch::Tensor& coords,
                                                   const torch::Tensor& targets, std::int64_t step) {
  ctx.optimizer->zero_grad();
  torch::Tensor loss, loss_main;
  {
    MixedPrecisionRegion region(ctx.use_amp && ctx.mixed_precision_region);
    const auto coords_f32 = coords.to(torch::kFloat);
    const models::FieldOutput out = ctx.model->forward(coords_f32);
    const torch::Tensor& preds = out.output;
    loss_main = main_loss(ctx, preds.to(torch::kFloat), targets.to(torch::kFloat), step, coords_f32);
    torch::Tensor loss_anchor;
    const double ref_t = ctx.model->settings().ref_t_for_deformation;
    if (ref_t >= 0.0) {
      const auto t_batch = coords_f32.select(1, coords_f32.size(1) - 1);
      const auto is_ref = (t_batch - ref_t).abs() < 1e-5;
      if (is_ref.any().item<bool>()) {
        const auto diff = preds.index({is_ref}).to(torch::kFloat) - targets.index({is_ref}).to(torch::kFloat);
        loss_anchor = diff.pow(2).mean() * 1.0;
      }
    }
    loss = loss_main;
    if (out.offsets.has_value() && out.offsets->defined()) loss = loss + 1.0 * out.offsets->pow(2).mean();
    if (loss_anchor.defined()) loss = loss + loss_anchor;
  }
  ctx.scaler->scale(loss).backward();
  ctx.scaler->step(*ctx.optimizer);
  ctx.scheduler->step();
  return {loss.detach(), loss_main.detach()};
}

torch::Tensor SAMLoss::forward(const torch::Tensor& pred, const torch::Tensor& target) {
  const auto dot = (pred * target).sum(1);
  const auto norms = pred.norm(2, 1) * target.norm(2, 1);
  const auto cos_sim = (dot / (norms + 1e-8)).clamp(-0.9999999, 0.9999999);
  return torch::acos(cos_sim).mean();
}

torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets) {
  const auto finite = torch::isfinite(targets);
  const auto diff = torch::where(finite, preds - targets, torch::zeros_like(preds));
  const auto weight = finite.sum(1, true).to(preds.scalar_type()).clamp_min(1e-8);
  return (diff.pow(2).sum(1, true) / weight).mean();
}

void select_loss(FitContext& ctx, std::ostream& out) {
  ctx.criterion_sam = ctx.loss_type.find("SAM") != std::string::npos ? std::make_shared<SAMLoss>() : nullptr;
  ctx.compute_loss = nullptr;
  const std::string& t = ctx.loss_type;
  using T = const torch::Tensor&;
  if (t == "MSE") {
    out << "Using MSE Loss.\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) { return criterion_mse(p, y); };
  } else if (t == "MSE_REL" || t == "MSE_REL03") {
    const double floor = t == "MSE_REL" ? 0.05 : 0.03;
    out << (t == "MSE_REL" ? "Using relative MSE Loss.\n" : "Using relative MSE Loss (min scale 0.03).\n");
    ctx.compute_loss = [floor](T p, T y, std::int64_t, T) {
      return relative_mse(p, y, torch::full({}, floor, y.options()));
    };
  } else if (t == "MSE_REL_B3_03") {
    out << "Using relative MSE Loss (B3 min scale 0.03, others 0.05).\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) {
      auto floors = torch::full({y.size(1)}, 0.05, y.options());
      if (y.size(1) > 2) floors[2] = 0.03;
      return relative_mse(p, y, floors.unsqueeze(0));
    };
  } else if (t == "MSE_RRMSE") {
    out << "Using global band-wise RRMSE Loss.\n";
    const torch::Tensor weights = ctx.rrmse_loss_weights;
    ctx.compute_loss = [weights](T p, T y, std::int64_t, T) {
      return ((p - y).pow(2) * weights.unsqueeze(0)).mean();
    };
  } else if (t == "L1") {
    out << "Using L1 Loss.\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) { return torch::nn::functional::l1_loss(p, y); };
  } else if (t == "MSE_SAM") {
    out << "Using MSE_SAM Loss.\n";
    const auto sam = ctx.criterion_sam;
    ctx.compute_loss = [sam](T p, T y, std::int64_t, T) { return criterion_mse(p, y) + 0.01 * sam->forward(p, y); };
  } else if (t == "MSE_LAI_FPAR") {
    out << "Using MSE_LAI_FPAR Loss.\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) {
      if (p.size(1) < 2) {
        throw core::IndexError("MSE_LAI_FPAR needs two output columns, got " + std::to_string(p.size(1)));
      }
      return criterion_mse(p.narrow(1, 0, 1), y.narrow(1, 0, 1)) +
             5.0 * criterion_mse(p.narrow(1, 1, 1), y.narrow(1, 1, 1));
    };
  }
}

torch::Tensor main_loss(const FitContext& ctx, const torch::Tensor& preds, const torch::Tensor& targets,
                        std::int64_t step, const torch::Tensor& coords) {
  if (!ctx.compute_loss) {
    throw core::RuntimeError("loss_type '" + ctx.loss_type + "' selects no loss; expected one of: " + kLossNames);
  }
  return ctx.compute_loss(preds, targets, step, coords);
}

std::int64_t rand_coprime_stride(std::int64_t n, const IntegerDraw& draw) {
  if (n <= 2) return 1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    const std::int64_t s = draw ? draw(n / 4 + 1, n) : default_draw(n / 4 + 1, n);
    if (std::gcd(s, n) == 1) return s;
  }
  return 1;
}

torch::Tensor StridedPass::next(std::int64_t n, std::int64_t batch, const IntegerDraw& draw) {
  if (n <= 0) throw core::ValueError("a strided pass needs at least one position");
  if (!opened || cursor >= n) {
    cursor = 0;
    offset = draw ? draw(0, n) : default_draw(0, n);
    stride = rand_coprime_stride(n, draw);
    opened = true;
  }
  const std::int64_t take = std::min(batch, n - cursor);
  std::vector<std::int64_t> positions(static_cast<std::size_t>(std::max<std::int64_t>(take, 0)));
  for (std::int64_t i = 0; i < take; ++i) {
    // 128-bit products keep the pass a permutation for any n.
    const Wide k = cursor + i;
    positions[static_cast<std::size_t>(i)] = static_cast<std::int64_t>((static_cast<Wide>(offset) + k * stride) % n);
  }
  cursor += take;
  return torch::tensor(positions, torch::TensorOptions().dtype(torch::kLong));
}

std::pair<torch::Tensor, torch::Tensor> gpu_batch(const FitContext& ctx, const torch::Tensor& indices) {
  if (!ctx.gpu_all_values.defined() || !ctx.gpu_xyz_cache.defined() || !ctx.gpu_time_lut.defined()) {
    throw core::RuntimeError("gpu_batch needs the device tables of in-memory training");
  }
  const auto targets = ctx.gpu_all_values.index_select(0, indices);
  const auto frame = torch::div(indices, ctx.spatial_size, "floor");
  const auto cell = torch::remainder(indices, ctx.spatial_size);
  const auto spatial = ctx.gpu_xyz_cache.index_select(0, cell).to(torch::kFloat);
  const auto t = ctx.gpu_time_lut.index_select(0, frame).to(torch::kFloat).unsqueeze(1);
  return {torch::cat({spatial, t}, 1), targets};
}

std::vector<std::pair<std::string, std::string>> progress_postfix(const FitContext& ctx,
                                                                  const torch::Tensor& loss_total,
                                                                  const torch::Tensor& loss_main,
                                                                  double current_lr) {
  const double main_value = loss_main.item<double>();
  if (ctx.rrmse_scale) {
    const double product = main_value * *ctx.rrmse_scale;
    const double shown = 0.0 > product ? 0.0 : product;  // a NaN product passes through
    return {{"loss", core::format_exponent(main_value, 2)},
            {"rrmse", core::format_fixed(100.0 * std::sqrt(shown), 2) + "%"}};
  }
  return {{"loss", core::format_exponent(loss_total.item<double>(), 2)},
          {"mse", core::format_exponent(main_value, 2)},
          {"lr", core::format_exponent(current_lr, 2)}};
}

}  // namespace zorvkit::fused_backend::detail
