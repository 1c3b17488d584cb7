#include <gtest/gtest.h>

#include <torch/nn/modules/linear.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/torch/fused_environment.hpp"
#include "testing/torch/trained_fused.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/encoder/fused_backend_train_internal.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend::detail {
namespace {

using core::Json;
using testing::expect_error;
using testing::ScopedEnv;

constexpr std::int64_t kGiB64 = std::int64_t{1} << 30;

// A compressor on the CPU environment with only what the inputs phase reads.
struct Bare {
  testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
  std::ostringstream out;
  std::unique_ptr<ZORVCompressor> comp;

  Bare() {
    testing::ScopedBackendEnvironment scope(cpu);
    comp = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, "tcnn", out);
    out.str("");
  }
  void frames(std::int64_t t, std::int64_t h, std::int64_t w) {
    Json stamps = Json::array();
    for (std::int64_t i = 0; i < t; ++i) stamps.push_back("2020-01-01");
    comp->meta_info = Json{{"timestamps", stamps}, {"height", h}, {"width", w}, {"n_bands", 1}};
  }
};

TEST(FusedFitInputs, BatchRounding) {
  struct Case {
    std::int64_t batch;
    const char* loss;
    std::int64_t expect;
    const char* line;
  };
  const Case cases[] = {
      {524288, "S2_SR", 524288, ""},
      {1001, "S2_SR", 1000, "Warning: Batch size adjusted to 1000 for S2_SR mode.\n"},
      {1001, "MSE", 1001, ""},
      {1000002, "s2_sr", 1000002, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(adjusted_batch_size(c.batch, c.loss, out), c.expect) << c.batch << c.loss;
    EXPECT_EQ(out.str(), c.line);
  }
  std::ostringstream out;
  expect_error<core::ValueError>([&] { adjusted_batch_size(0, "MSE", out); }, "batch_size must be positive");
  expect_error<core::ValueError>([&] { adjusted_batch_size(3, "S2_SR", out); },
                                 "batch_size must be at least 4 for S2_SR");
}

TEST(FusedFitInputs, CountAndReport) {
  // Two chunks of 4 and 1 entries: the flag in the short last chunk counts.
  std::ostringstream out;
  auto mask = torch::zeros({5}, torch::kBool);
  mask[4] = true;
  EXPECT_EQ(count_valid_positions(mask, out, 4), 1);
  EXPECT_EQ(out.str(), "Counting valid pixels in chunks (Total: 5)...\n");

  Bare b;
  b.frames(2, 2, 2);
  b.comp->cpu_mask = torch::tensor({1, 0, 1, 0, 0, 0, 1, 0}).to(torch::kBool);
  FitArgs args;
  const auto in = training_inputs(*b.comp, args, b.out, 4);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->total_pixels, 8);
  EXPECT_EQ(in->spatial_size, 4);
  EXPECT_EQ(in->num_valid_pixels, 3);
  EXPECT_EQ(b.out.str(),
            "Counting valid pixels in chunks (Total: 8)...\nTotal Pixels: 8\nValid Pixels: 3 (Ratio: 37.50%)\n");

  // No true flag: the warning, no report.
  b.out.str("");
  b.comp->cpu_mask = torch::zeros({8}, torch::kBool);
  EXPECT_FALSE(training_inputs(*b.comp, args, b.out));
  EXPECT_EQ(b.out.str(), "Counting valid pixels in chunks (Total: 8)...\nWarning: No valid pixels found! Skipping training.\n");

  // Nodata trained as zeros, or a streaming source: every position counts.
  b.out.str("");
  args.force_zero_training = true;
  EXPECT_EQ(training_inputs(*b.comp, args, b.out)->num_valid_pixels, 8);
  EXPECT_EQ(b.out.str(), "Total Pixels: 8\nValid Pixels: 8 (Ratio: 100.00%)\n");
  b.out.str("");
  args.force_zero_training = false;
  b.comp->streaming_source = std::make_shared<testing::CubeSource>(2, 2, 2, 1, std::vector<float>(8, 0.5f),
                                                                   std::make_pair(0.0, 1.0));
  EXPECT_EQ(training_inputs(*b.comp, args, b.out)->num_valid_pixels, 8);
  EXPECT_EQ(b.out.str().find("Counting"), std::string::npos);

  b.comp->meta_info.erase("height");
  EXPECT_THROW(training_inputs(*b.comp, args, b.out), core::KeyError);
}

TEST(FusedFitBudget, StepPlans) {
  struct Case {
    std::int64_t valid, batch, epochs;
    std::int64_t pass_steps, passes, es_steps, steps;
    std::optional<std::int64_t> minimum;
  };
  const Case cases[] = {
      {999999, 524288, 100, 2, 11, 22, 2200, 21},
      {1000000, 524288, 100, 2, 1, 2, 200, std::nullopt},
      {300000, 524288, 100, 1, 21, 21, 2100, 21},
      {10000000, 524288, 100, 20, 1, 20, 2000, std::nullopt},
      {300000, 524288, 1, 1, 2005, 2005, 2005, 2005},
      {300000, 524288, 2005, 1, 1, 1, 2005, 1},
      {300000, 524288, 0, 1, 2005, 2005, 0, 2005},
  };
  for (const Case& c : cases) {
    const StepPlan p = plan_steps(c.valid, c.batch, c.epochs, false, 0.5, 0.125);
    EXPECT_EQ(p.pass_steps_per_epoch, c.pass_steps) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.passes_per_epoch, c.passes) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.es_steps_per_epoch, c.es_steps) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.steps, c.steps) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.minimum_steps_per_epoch, c.minimum) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.importance_extra_steps, 0);
    EXPECT_EQ(p.t_max, std::max<std::int64_t>(1, c.steps));
  }

  const StepPlan imp = plan_steps(300000, 524288, 100, true, 0.5, 0.125);
  EXPECT_EQ(imp.imp_warmup_steps, 1050);
  EXPECT_EQ(imp.importance_extra_steps, 131);
  EXPECT_EQ(imp.optimizer_steps, 2231);
  EXPECT_EQ(imp.t_max, 2231);
  EXPECT_EQ(total_steps_line(imp, 524288),
            "Total Steps: 2100 uniform + 131 importance (Batch Size: 524288, 21 complete pass(es)/epoch)");
  EXPECT_EQ(plan_steps(300000, 524288, 100, true, 1.0, 0.125).importance_extra_steps, 0);

  // The setting: read at every call, refused by its rule whatever the run
  // would do with it; a fraction handed to the plan is checked only where
  // importance sampling uses it.
  {
    ScopedEnv env("ZORVKIT_IMPORTANCE_EXTRA_FRAC", std::nullopt);
    EXPECT_EQ(importance_extra_frac_setting(), 0.125);
  }
  for (const char* text : {"-1", "abc", "inf", "nan"}) {
    ScopedEnv env("ZORVKIT_IMPORTANCE_EXTRA_FRAC", text);
    expect_error<core::SettingError>(
        [] { importance_extra_frac_setting(); },
        std::string("ZORVKIT_IMPORTANCE_EXTRA_FRAC must be a finite number of at least 0, got '") +
            text + "'");
  }
  EXPECT_EQ(plan_steps(300000, 524288, 100, false, 0.5, -1.0).optimizer_steps, 2100);
  expect_error<core::ValueError>([] { plan_steps(300000, 524288, 100, true, 0.5, -1.0); },
                                 "ZORVKIT_IMPORTANCE_EXTRA_FRAC must be non-negative");
  for (const double frac : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(plan_steps(300000, 524288, 100, false, 0.5, frac).optimizer_steps, 2100);
    expect_error<core::ValueError>([frac] { plan_steps(300000, 524288, 100, true, 0.5, frac); },
                                   "ZORVKIT_IMPORTANCE_EXTRA_FRAC must be a finite number");
  }
}

// A machine whose device figures and query count the test controls.
struct Machine {
  bool cuda = true;
  std::int64_t free_bytes = 8 * kGiB64;
  std::int64_t total_bytes = 24 * kGiB64;
  std::shared_ptr<int> queries = std::make_shared<int>(0);

  BackendEnvironment env() const {
    BackendEnvironment e;
    e.cuda_available = [c = cuda] { return c; };
    e.memory_info = [f = free_bytes, t = total_bytes, q = queries] {
      ++*q;
      return DeviceMemory{f, t};
    };
    return e;
  }
};

TEST(FusedFitRouting, Cutoff) {
  struct Case {
    std::optional<std::string> text;
    bool cuda;
    std::int64_t total;
    double cutoff;
  };
  const Case cases[] = {
      {"4", true, 24 * kGiB64, 4.0},
      {"1e1", false, 0, 10.0},
      {std::nullopt, true, 24 * kGiB64, 12.0},
      {std::nullopt, true, 3 * kGiB64, 2.0},
      {std::nullopt, false, 0, 6.0},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ZORVKIT_STREAM_THRESHOLD_GB", c.text);
    Machine m;
    m.cuda = c.cuda;
    m.total_bytes = c.total;
    EXPECT_EQ(stream_cutoff_gb(m.env()), c.cutoff) << c.text.value_or("unset");
  }
  ScopedEnv empty("ZORVKIT_STREAM_THRESHOLD_GB", "");
  EXPECT_THROW(stream_cutoff_gb(Machine{}.env()), core::ValueError);
}

TEST(FusedFitRouting, Decisions) {
  ScopedEnv cutoff("ZORVKIT_STREAM_THRESHOLD_GB", "1");
  const auto route = [](const RoutingInputs& in, const Machine& m, std::string* lines = nullptr) {
    std::ostringstream out;
    const bool streaming = route_training(in, m.env(), out);
    if (lines) *lines = out.str();
    return streaming;
  };
  RoutingInputs in;
  in.total_pixels = kGiB64 / 4;  // 1 GiB at 4 bytes per value and one band
  in.n_bands = 1;
  in.bytes_per_pixel = 4;
  in.num_valid_pixels = 1;
  in.loss_type = "MSE";
  std::string lines;
  EXPECT_FALSE(route(in, Machine{}, &lines));
  EXPECT_EQ(lines, "  [router] in-memory cutoff 1.0 GB  (this chunk 1.00 GB)\n");
  in.cpu_values_bytes = kGiB64 + 1;  // the materialised tensor counts instead
  EXPECT_TRUE(route(in, Machine{}));
  in.cpu_values_bytes.reset();
  in.n_bands.reset();
  EXPECT_THROW(route(in, Machine{}), core::KeyError);
  in.n_bands = 1;

  in.loss_type = "S2_SR";
  in.streaming_source = true;
  EXPECT_TRUE(route(in, Machine{}, &lines));
  EXPECT_EQ(lines,
            "  [router] in-memory cutoff 1.0 GB  (this chunk 1.00 GB)\n"
            "Force Streaming Mode for S2_SR to ensure structured batch sampling.\n"
            "Force Streaming Mode: zarr_streaming source detected.\n");
  in.loss_type = "s2_sr";
  in.streaming_source = false;
  EXPECT_FALSE(route(in, Machine{}));

  // Importance footprint: values + one byte per position + 16 per valid
  // sample + 1 GiB against 90 % of the free memory.
  in.importance_sampling = true;
  in.total_pixels = 1001;
  in.num_valid_pixels = 100;
  const std::int64_t peak = 4004 + 1001 + 1600 + kGiB64;
  Machine tight;
  tight.free_bytes = peak / 9 * 10;  // 0.9 x free == peak, exactly
  ASSERT_EQ(static_cast<double>(peak), 0.9 * static_cast<double>(tight.free_bytes));
  EXPECT_FALSE(route(in, tight));
  EXPECT_EQ(*tight.queries, 1);
  tight.free_bytes -= 10;
  EXPECT_TRUE(route(in, tight, &lines));
  EXPECT_NE(lines.find("  [importance] Full-GPU footprint ~1.0 GB > 1.0 GB free -> routing to streaming "
                       "(per-pool importance, works at any size)\n"),
            std::string::npos);
  Machine counted;
  in.streaming_source = true;  // already streaming: no query
  EXPECT_TRUE(route(in, counted));
  EXPECT_EQ(*counted.queries, 0);
}

TEST(FusedFitPrologue, OptimiserGroupsAndBanner) {
  testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
  std::ostringstream out;
  auto comp = testing::prepared_fused_compressor(out, cpu);
  const auto& model = *comp->model;
  struct Case {
    std::optional<double> lr_hash;
    std::size_t groups;
    const char* banner;
  };
  const Case cases[] = {
      {std::nullopt, 1, "Training Start: epochs=100, LR=0.01 (Device: cuda)\n"},
      {0.01, 1, "Training Start: epochs=100, LR=0.01 (Device: cuda)\n"},
      {0.005, 2, "Training Start: epochs=100, LR_hash=0.005 / LR_mlp=0.01 (Device: cuda)\n"},
  };
  for (const Case& c : cases) {
    FitArgs args;
    args.lr_hash = c.lr_hash;
    std::ostringstream banner;
    const auto opt = build_optimizer(*comp, args, banner);
    EXPECT_EQ(banner.str(), c.banner);
    ASSERT_EQ(opt->param_groups().size(), c.groups);
    if (c.groups == 2) {
      EXPECT_EQ(group_lr(opt->param_groups()[0]), 0.005);
      EXPECT_EQ(group_lr(opt->param_groups()[1]), 0.01);
      ASSERT_EQ(opt->param_groups()[0].params().size(), 2u);  // enc_spatial, enc_phenology
      EXPECT_TRUE(opt->param_groups()[0].params()[0].is_same(model.enc_spatial->params()));
      EXPECT_TRUE(opt->param_groups()[0].params()[1].is_same(model.enc_phenology->params()));
      ASSERT_EQ(opt->param_groups()[1].params().size(), 1u);
      EXPECT_TRUE(opt->param_groups()[1].params()[0].is_same(model.decoder->params()));
    } else {
      EXPECT_EQ(opt->param_groups()[0].params().size(), comp->model->parameters().size());
    }
  }

  // A latent network without deformation: spatial, code and time grids.
  encoder::ModelOptions latent = testing::tiny_model_options();
  latent.temporal_mode = "latent";
  latent.code_hash_size = 6;
  latent.code_base_resolution = 3;
  latent.code_n_levels = 2;
  latent.code_per_level_scale = 2.0;
  latent.code_features_per_level = 2;
  latent.t1d_hash_size = 5;
  latent.t1d_base_resolution = 2;
  latent.t1d_n_levels = 2;
  latent.t1d_per_level_scale = 2.0;
  latent.t1d_features_per_level = 2;
  comp->build_zorv_model(latent);
  const auto [hash, mlp] = comp->split_optimizer_params();
  ASSERT_EQ(hash.size(), 3u);
  EXPECT_TRUE(hash[0].is_same(comp->model->enc_spatial->params()));
  EXPECT_TRUE(hash[1].is_same(comp->model->enc_code->params()));
  EXPECT_TRUE(hash[2].is_same(comp->model->enc_time->params()));
  ASSERT_EQ(mlp.size(), 1u);

  // A plain module contributes all its tensors, in order; none for null.
  auto linear = std::make_shared<torch::nn::LinearImpl>(3, 2);
  const auto plain = ZORVCompressor::trainable_params(linear);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_TRUE(plain[0].is_same(linear->weight));
  EXPECT_TRUE(plain[1].is_same(linear->bias));
  EXPECT_TRUE(ZORVCompressor::trainable_params(nullptr).empty());
}

TEST(FusedFitPrologue, NothingToTrainReleasesTheCacheOnceAndKeepsTheWeights) {
  for (const bool cuda : {true, false}) {
    testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
    // CUDA stays available for construction; the flag decides what fit sees.
    auto flag = std::make_shared<bool>(true);
    auto env = std::make_shared<BackendEnvironment>(*cpu.env);
    env->cuda_available = [flag] { return *flag; };
    cpu.env = env;
    std::ostringstream out;
    auto comp = testing::prepared_fused_compressor(out, cpu);
    *flag = cuda;
    comp->cpu_mask.zero_();
    const auto before = comp->model->params().clone();
    out.str("");
    EXPECT_FALSE(comp->fit(FitArgs{}));
    EXPECT_EQ(cpu.log->releases.load(), cuda ? 1 : 0);
    EXPECT_TRUE(torch::equal(before, comp->model->params()));
    EXPECT_EQ(out.str(),
              "Training Start: epochs=100, LR=0.01 (Device: cuda)\n"
              "Counting valid pixels in chunks (Total: 384)...\n"
              "Warning: No valid pixels found! Skipping training.\n");
  }
}

TEST(FusedFitEarlyStop, StateBannerAndEndLine) {
  FitArgs args;
  args.early_stop = true;
  EarlyStopState state(args, 3, torch::kCPU);
  std::ostringstream sink;
  core::ProgressBar bar("Training (In-Memory)", 1000, sink);
  std::int64_t stopped = 0;
  for (std::int64_t n = 1; n <= 300 && stopped == 0; ++n) {
    if (state.update(torch::tensor(0.0015f), n, bar, "Training (In-Memory)")) stopped = n;
  }
  EXPECT_EQ(stopped, 81);  // the end of epoch 27
  EXPECT_EQ(state.stopped_at(), 27);
  EXPECT_EQ(bar.label(), "Training (In-Memory)  [early stop @ epoch 27 ema=1.500e-03]");
  EXPECT_EQ(end_of_fit_line(args, state.stopped_at()), "Training Done (early stopped at epoch 27 of 100).");
  EXPECT_EQ(early_stop_banner(args, 22),
            "Early stop ON: patience=8 epochs, min_delta_rel=0.005, ema_alpha=0.3, warmup=20 epochs "
            "(1 epoch = 22 steps).");

  // Off: nothing accumulates and the end line is plain.
  FitArgs off;
  EarlyStopState quiet(off, 1, torch::kCPU);
  for (std::int64_t n = 1; n <= 100; ++n) EXPECT_FALSE(quiet.update(torch::tensor(1.0f), n, bar, "x"));
  EXPECT_EQ(quiet.pending_steps(), 0);
  EXPECT_EQ(end_of_fit_line(off, std::nullopt), "Training Done.");

  // The sum divides by the steps accumulated, not the epoch length: a step
  // skipped before a boundary leaves its epoch's losses to the next mean.
  args.early_stop_warmup_epochs = 0;
  args.early_stop_ema_alpha = 1.0;
  EarlyStopState carry(args, 2, torch::kCPU);
  EXPECT_FALSE(carry.update(torch::tensor(1.0f), 1, bar, "x"));
  EXPECT_FALSE(carry.update(torch::tensor(4.0f), 3, bar, "x"));  // step 2 skipped
  EXPECT_FALSE(carry.update(torch::tensor(7.0f), 4, bar, "x"));
  EXPECT_DOUBLE_EQ(*carry.ema(), 4.0);
}

}  // namespace
}  // namespace zorvkit::fused_backend::detail
