#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include <torch/optim/adam.h>

#include "testing/capture.hpp"
#include "testing/cube_source.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/torch/fused_environment.hpp"
#include "testing/torch/trained_fused.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/encoder/fused_backend_train_internal.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend::detail {
namespace {

using testing::ScopedEnv;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `wanted` appear in `text` as whole lines, in this order.
bool lines_in_order(const std::string& text, const std::vector<std::string>& wanted) {
  const auto lines = lines_of(text);
  auto at = lines.begin();
  for (const auto& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

bool has_line(const std::string& text, const std::string& line) { return lines_in_order(text, {line}); }

std::vector<std::int64_t> longs(const torch::Tensor& t) {
  const auto l = t.to(torch::kLong).contiguous();
  return {l.data_ptr<std::int64_t>(), l.data_ptr<std::int64_t>() + l.numel()};
}

TEST(FusedLoops, PassBatchesCoverEveryValidSampleOncePerPass) {
  const auto valid_pos = torch::tensor({1, 3, 4, 8, 9, 12, 15}, torch::kInt);
  StridedPass pass;
  for (int p = 0; p < 2; ++p) {
    std::multiset<std::int64_t> seen;
    std::vector<std::int64_t> sizes;
    while (seen.size() < 7) {
      const auto batch = longs(pass_batch(valid_pos, pass, 3));
      sizes.push_back(static_cast<std::int64_t>(batch.size()));
      seen.insert(batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 3, 1})) << "pass " << p;
    EXPECT_EQ(seen, (std::multiset<std::int64_t>{1, 3, 4, 8, 9, 12, 15})) << "pass " << p;
  }
}

TEST(FusedLoops, CdfPositions) {
  const auto cdf = torch::tensor({1.0f, 2.0f, 2.0f, 3.0f});
  // Left side: a value equal to a sum takes that entry; past the last sum
  // the last sample is taken.
  EXPECT_EQ(longs(cdf_positions(cdf, torch::tensor({0.5f, 1.0f, 2.0f, 2.5f, 3.5f}))),
            (std::vector<std::int64_t>{0, 0, 1, 3, 3}));
  const auto drawn = longs(draw_from_cdf(cdf, 50));
  EXPECT_EQ(drawn.size(), 50u);
  for (std::int64_t k : drawn) EXPECT_NE(k, 2);  // weight 0: never drawn
}

TEST(FusedLoops, ImportanceWeights) {
  testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
  std::ostringstream out;
  auto comp = testing::prepared_fused_compressor(out, cpu);
  auto& model = *comp->model;
  // Five samples from both frames; their targets are the prediction plus
  // known offsets, so the errors are known.
  const auto idx = torch::tensor({0, 5, 64, 70, 130}, torch::kLong);
  FitContext tables;
  tables.gpu_all_values = comp->cpu_values;
  tables.gpu_xyz_cache = comp->xyz_cache;
  tables.gpu_time_lut = comp->time_lut;
  tables.spatial_size = 64;
  const auto coords = gpu_batch(tables, idx).first;
  torch::Tensor pred;
  {
    torch::NoGradGuard no_grad;
    pred = model.forward(coords).output.to(torch::kFloat);
  }
  const float nan = NAN;
  const auto offsets = torch::tensor({0.0f, 0.0f, 0.0f,     // exact: error 0
                                      0.1f, 0.1f, 0.1f,     // 0.01
                                      0.2f, nan, 0.2f,      // NaN left out: 0.04
                                      nan, nan, nan,        // no finite target: 0
                                      0.3f, 0.0f, 0.0f})    // 0.03
                           .view({5, 3});
  auto values = torch::zeros({384, 3});
  values.index_put_({idx}, pred + offsets);
  const float errors[] = {0.0f, 0.01f, 0.04f, 0.0f, 0.03f};

  model.eval();
  // Chunks of two: the last chunk holds one sample.
  const auto w1 = comp->importance_weights(idx, values, comp->xyz_cache, comp->time_lut, 64, 2, 1.0);
  EXPECT_TRUE(model.is_training());
  ASSERT_EQ(w1.numel(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w1[i].item<float>(), errors[i] + 1e-8f, 1e-6f) << i;
  EXPECT_EQ(w1[0].item<float>(), 1e-8f);
  const auto w0 = comp->importance_weights(idx, values, comp->xyz_cache, comp->time_lut, 64, 4, 0.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w0[i].item<float>(), 1.0f + 1e-8f) << i;
}

// A fresh compressor of the shared cube with its own environment, and the
// lines its fit prints.
struct FitCase {
  testing::CpuBackendEnvironment cpu;
  std::ostringstream out;
  std::unique_ptr<ZORVCompressor> comp;
  bool result = false;

  // Device memory roomy enough that importance sampling stays in memory.
  static testing::CpuEnvironmentOptions roomy() {
    testing::CpuEnvironmentOptions options;
    options.free_bytes = std::int64_t{8} << 30;
    return options;
  }
  // Seeded before the network is built and again before fit, so two runs
  // draw alike.
  explicit FitCase(const testing::CpuEnvironmentOptions& options = roomy(), std::uint64_t seed = 11)
      : cpu(testing::cpu_backend_environment(options)), seed_(seed) {
    torch::manual_seed(seed);
    comp = testing::prepared_fused_compressor(out, cpu);
    out.str("");
  }
  FitCase& fit(const FitArgs& args) {
    testing::CaptureStream bars(std::cerr);
    torch::manual_seed(seed_);
    result = comp->fit(args);
    return *this;
  }
  std::string text() const { return out.str(); }

 private:
  std::uint64_t seed_;
};

FitArgs small_batch() { return testing::tiny_fused_fit_args(); }

TEST(SlowFusedInMemory, TrainsWithTheDefaultsButSmallBatches) {
  for (const char* dtype : {"float32", "float16"}) {
    const auto& t = testing::trained_fused(dtype);
    EXPECT_TRUE(t.fit_result) << dtype;
    EXPECT_TRUE(lines_in_order(t.fit_output, {"Training Start: epochs=100, LR=0.01 (Device: cuda)",
                                              "Counting valid pixels in chunks (Total: 384)...",
                                              "Total Pixels: 384", "Valid Pixels: 376 (Ratio: 97.92%)",
                                              "Total Steps: 2400 uniform + 0 importance (Batch Size: 64, 4 complete "
                                              "pass(es)/epoch)",
                                              "Using MSE Loss.",
                                              "  [router] in-memory cutoff 2.0 GB  (this chunk 0.00 GB)",
                                              "[Mode: In-Memory] Loading all data to device (cuda)...",
                                              "  [sampling] without-replacement over 376 valid pixels (CPU index 0 MB, "
                                              "strided, ~2 MB/step to device)",
                                              "Training Done."}))
        << dtype << "\n"
        << t.fit_output;
    EXPECT_LT(t.trained_mse * 10.0, t.initial_mse) << dtype;
  }
}

// Forwards of one in-memory run of the shared cube with importance: 2400
// uniform steps, the corrections, and 6 forwards per weight refresh.
std::int64_t expected_forwards(std::int64_t corrections) { return 2400 + corrections + 17 * 6; }

TEST(SlowFusedInMemory, ImportanceCorrectionsAndRepeatability) {
  FitArgs args = small_batch();
  args.importance_sampling = true;
  FitCase a, b;
  a.fit(args);
  b.fit(args);
  EXPECT_TRUE(a.result);
  EXPECT_TRUE(has_line(a.text(), "Total Steps: 2400 uniform + 150 importance (Batch Size: 64, 4 complete pass(es)/epoch)"));
  EXPECT_TRUE(has_line(a.text(), "  [importance] ON: uniform warmup 1200 steps (50%), then +12.5% error^1.0 "
                                 "correction steps; refresh every 72 uniform steps"))
      << a.text();
  // Refreshes at uniform steps 1200, 1272, ..., 2352; a correction after
  // every eighth uniform step from 1200 on.
  EXPECT_EQ(a.cpu.log->forwards.load(), expected_forwards(150));
  // One seed, one thread: the same weights.
  EXPECT_TRUE(torch::equal(a.comp->model->params(), b.comp->model->params()));

  ScopedEnv every_step("ZORVKIT_IMPORTANCE_EXTRA_FRAC", "2");
  FitCase c;
  c.fit(args);
  EXPECT_EQ(c.cpu.log->forwards.load(), expected_forwards(1200));  // one per uniform step
}

TEST(SlowFusedInMemory, HostAndDeviceMemoryShortfalls) {
  FitArgs args = small_batch();
  args.importance_sampling = true;
  {
    testing::CpuEnvironmentOptions options = FitCase::roomy();
    options.bad_alloc_on_allocation = "valid_pos";
    FitCase run(options);
    run.fit(args);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(lines_in_order(run.text(), {"  [sampling] index array too large for RAM -> with-replacement random",
                                            "Training Done."}));
    EXPECT_EQ(run.text().find("[importance] ON"), std::string::npos);
    EXPECT_EQ(run.cpu.log->forwards.load(), 2400);
  }
  {
    testing::CpuEnvironmentOptions options = FitCase::roomy();
    options.oom_on_allocation = "importance";
    FitCase run(options);
    run.fit(args);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(lines_in_order(run.text(), {"  [importance] index/weights don't fit VRAM -> uniform sampling",
                                            "Training Done."}));
    EXPECT_EQ(run.text().find("OOM in in-memory mode"), std::string::npos);
  }
}

// The streaming loop alone, on a hand-made plan, with a sampler that
// hands out pools of `pool_rows` random rows.
struct StreamHarness {
  testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
  std::ostringstream out;
  std::unique_ptr<ZORVCompressor> comp;
  FitRun run;

  StreamHarness(const FitArgs& args, const StepPlan& plan, std::int64_t batch, std::int64_t pool_rows) {
    comp = testing::prepared_fused_compressor(out, cpu);
    auto ctx = std::make_shared<FitContext>();
    ctx->self = comp.get();
    ctx->model = comp->model;
    ctx->optimizer = std::make_shared<torch::optim::Adam>(comp->model->parameters(), torch::optim::AdamOptions(0.01));
    ctx->scaler = std::make_shared<GradScaler>(false);
    ctx->scheduler = std::make_shared<CosineSchedule>(*ctx->optimizer, plan.t_max);
    select_loss(*ctx, out);
    ctx->sampler_func = [pool_rows](std::int64_t) {
      return SuperBatch{torch::rand({pool_rows, 3}), torch::rand({pool_rows, 3})};
    };
    run.args = args;
    run.inputs.batch_size = batch;
    run.plan = plan;
    run.early_stop = std::make_unique<EarlyStopState>(args, plan.es_steps_per_epoch, torch::kCPU);
    run.ctx = std::move(ctx);
    out.str("");
  }
};

StepPlan stream_plan(std::int64_t steps, std::int64_t warmup, double frac, std::int64_t per_epoch) {
  StepPlan plan;
  plan.steps = steps;
  plan.es_steps_per_epoch = per_epoch;
  plan.imp_warmup_steps = warmup;
  plan.importance_extra_frac = frac;
  plan.optimizer_steps = steps + static_cast<std::int64_t>(static_cast<double>(steps - warmup) * frac);
  plan.t_max = std::max<std::int64_t>(1, plan.optimizer_steps);
  return plan;
}

TEST(FusedStreamingLoop, PerPoolImportance) {
  // Pools of 100 rows, batches of 25: 4 uniform steps per pool; pools begin
  // at uniform steps 0, 4, ..., 36. A pool that begins at or after the
  // warm-up costs 4 error forwards and, at a fraction of 0.5, carries a
  // correction after every second uniform step.
  struct Case {
    std::int64_t warmup;
    std::int64_t forwards;
  };
  for (const Case& c : {Case{20, 40 + 5 * 4 + 10}, Case{21, 40 + 4 * 4 + 8}, Case{40, 40}}) {
    FitArgs args;
    args.importance_sampling = true;
    StreamHarness h(args, stream_plan(40, c.warmup, 0.5, 40), 25, 100);
    const std::int64_t before = h.cpu.log->forwards.load();
    {
      testing::CaptureStream bars(std::cerr);
      train_streaming(*h.comp, h.run);
    }
    EXPECT_EQ(h.cpu.log->forwards.load() - before, c.forwards) << "warm-up " << c.warmup;
    EXPECT_TRUE(lines_in_order(h.out.str(), {"[Mode: Threaded Streaming] Double-Buffering Enabled.",
                                             " -> Super Batch Size: 4194304",
                                             "  [importance] ON (streaming, per-pool): uniform warmup " +
                                                 std::to_string(c.warmup) +
                                                 " steps (50%), then error^1.0 correction within each pool "
                                                 "(+50.0% steps)"}))
        << h.out.str();
  }
}

TEST(FusedStreamingLoop, EarlyStopEndsTheLoop) {
  FitArgs args;
  args.early_stop = true;
  args.early_stop_warmup_epochs = 0;
  args.early_stop_patience = 1;
  args.early_stop_min_delta_rel = 1.0;  // nothing improves: the first epoch stops
  StreamHarness h(args, stream_plan(400, 400, 0.0, 4), 25, 100);
  testing::CaptureStream bars(std::cerr);
  train_streaming(*h.comp, h.run);
  EXPECT_EQ(h.run.early_stop->stopped_at(), 1);
  EXPECT_EQ(h.cpu.log->forwards.load(), 4);
  EXPECT_NE(bars.str().find("Training (Stream)  [early stop @ epoch 1 ema="), std::string::npos);
}

// A compressor whose data come from a streaming source over the shared cube
// (values scaled into [0, 1]).
std::unique_ptr<ZORVCompressor> streaming_compressor(std::ostringstream& out, const testing::CpuBackendEnvironment& env,
                                                     bool readable = true) {
  std::vector<float> values;
  for (std::size_t t = 0; t < testing::kTinyFrames; ++t) {
    for (std::size_t r = 0; r < testing::kTinyRows; ++r) {
      for (std::size_t col = 0; col < testing::kTinyCols; ++col) {
        for (std::size_t b = 0; b < testing::kTinyBands; ++b) {
          values.push_back((testing::tiny_cube_value(t, r, col, b) - 500.0f) / 1500.0f);
        }
      }
    }
  }
  testing::ScopedBackendEnvironment scope(env);
  auto c = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, "tcnn_cuda", out);
  const auto source = std::make_shared<testing::CubeSource>(6, 8, 8, 3, values, std::pair{0.0, 1.0});
  c->streaming_source = source;
  c->meta_info = source->build_meta_info();
  c->prepare_training_data_optimized();
  c->build_zorv_model(testing::tiny_model_options());
  // Without a valid range the source refuses every read.
  if (!readable) c->streaming_source = std::make_shared<testing::CubeSource>(6, 8, 8, 3, values, std::nullopt);
  out.str("");
  return c;
}

TEST(SlowFusedStreaming, FromASourceAndRepeatable) {
  std::vector<torch::Tensor> weights;
  for (int run = 0; run < 2; ++run) {
    testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
    std::ostringstream out;
    torch::manual_seed(5);
    auto c = streaming_compressor(out, cpu);
    torch::manual_seed(6);
    testing::CaptureStream bars(std::cerr);
    EXPECT_TRUE(c->fit(small_batch()));
    EXPECT_TRUE(lines_in_order(out.str(), {"Total Pixels: 384", "Valid Pixels: 384 (Ratio: 100.00%)",
                                           "Force Streaming Mode: zarr_streaming source detected.",
                                           "[Mode: Threaded Streaming] Double-Buffering Enabled.",
                                           " -> Super Batch Size: 4194304", "Training Done."}))
        << out.str();
    EXPECT_EQ(out.str().find("Counting"), std::string::npos);
    weights.push_back(c->model->params().clone());
  }
  EXPECT_TRUE(torch::equal(weights[0], weights[1]));
}

TEST(SlowFusedStreaming, EndsAndFailures) {
  {
    // Forced by a cutoff of 0; no step to train, one super batch waited for.
    ScopedEnv cutoff("ZORVKIT_STREAM_THRESHOLD_GB", "0");
    FitArgs args = small_batch();
    args.epochs = 0;
    FitCase run;
    run.fit(args);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(lines_in_order(run.text(), {"  [router] in-memory cutoff 0.0 GB  (this chunk 0.00 GB)",
                                            "[Mode: Threaded Streaming] Double-Buffering Enabled.",
                                            "Training Done."}))
        << run.text();
    EXPECT_EQ(run.cpu.log->forwards.load(), 0);
  }
  {
    // A failing read leaves fit with its error after the producer's line.
    testing::CpuBackendEnvironment cpu = testing::cpu_backend_environment();
    std::ostringstream out;
    auto c = streaming_compressor(out, cpu, false);
    testing::CaptureStream bars(std::cerr);
    FitArgs args = small_batch();
    EXPECT_THROW(c->fit(args), core::ValueError);
    EXPECT_NE(out.str().find("Producer Thread Error: read_timesteps requires valid_range"), std::string::npos)
        << out.str();
  }
  {
    // Device memory runs out at the 50th forward (uniform step 50): the run
    // goes on streaming with the early-stop state it had. Nothing improves;
    // eight in-memory epochs of 6 steps used 8 of the patience of 10, so
    // the second streamed epoch stops.
    testing::CpuEnvironmentOptions options = FitCase::roomy();
    options.oom_on_forward = 50;
    FitCase run(options);
    FitArgs args = small_batch();
    args.epochs = 400;
    args.early_stop = true;
    args.early_stop_warmup_epochs = 0;
    args.early_stop_patience = 10;
    args.early_stop_min_delta_rel = 1.0;
    run.fit(args);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(lines_in_order(run.text(), {"[Mode: In-Memory] Loading all data to device (cuda)...",
                                            "OOM in in-memory mode! Falling back to Streaming...",
                                            "[Mode: Threaded Streaming] Double-Buffering Enabled.",
                                            " -> Super Batch Size: 4194304",
                                            "Training Done (early stopped at epoch 2 of 400)."}))
        << run.text();
    EXPECT_EQ(run.cpu.log->releases.load(), 2);  // the prologue's and the fallback's
  }
}

}  // namespace
}  // namespace zorvkit::fused_backend::detail
