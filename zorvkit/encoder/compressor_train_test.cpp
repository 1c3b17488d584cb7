#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "testing/runtime_doubles.hpp"
#include "testing/testing.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::encoder {
namespace {

using testing::prepared_tiny_compressor;
using testing::trained_compressor;

TEST(FitNativeEndToEnd, TrainsATinyCube) {
  testing::TrainedCompressor& t = trained_compressor();
  EXPECT_TRUE(t.fit_result);
  EXPECT_NE(t.fit_output.find(
                "Native Training Start: backend=native_cpu, epochs=3, LR=0.01, batch=256\n"),
            std::string::npos)
      << t.fit_output;
  EXPECT_EQ(t.compressor->model->step(), 2005);
  // Asks for more than a tenfold drop rather than a fixed loss: from an initial 0.5, a trained
  // error of 0.049 passes and 0.05 does not.
  EXPECT_LT(t.trained_mse * 10.0, t.initial_mse) << t.initial_mse << " -> " << t.trained_mse;
}

// Each case breaks one setting (or, to show that a setting passes, breaks
// a later one); the first failing check in the fixed order names the error.
TEST(FitNative, CheckOrderAndMessages) {
  std::ostringstream out;
  // One compressor serves the whole table, since a refused fit leaves its prepared data usable for
  // the next call.
  auto c = prepared_tiny_compressor(out);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(FitSettings&)> change;
    const char* message;
  };
  // The 0.9 cases pin that a fraction below one is refused like zero, which a plain test for
  // greater than 0 would let through. NaN is refused as a warm-up fraction but accepted as an
  // alpha, because a comparison such as alpha < 0 is false for NaN.
  const std::vector<Case> cases = {
      {"trailing space", [](FitSettings& s) { s.loss_type = "MSE "; },
       "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"},
      {"any case passes", [](FitSettings& s) { s.loss_type = "mse_rrmse", s.epochs = 0; },
       "epochs must be positive"},
      {"warm-up NaN", [nan](FitSettings& s) { s.imp_warmup_frac = nan; },
       "imp_warmup_frac must be between 0 and 1"},
      {"warm-up above 1", [](FitSettings& s) { s.imp_warmup_frac = 1.5; },
       "imp_warmup_frac must be between 0 and 1"},
      {"warm-up 0 and 1 pass", [](FitSettings& s) { s.imp_warmup_frac = 1.0, s.epochs = 0; },
       "epochs must be positive"},
      {"alpha negative, importance off", [](FitSettings& s) { s.imp_alpha = -0.5; },
       "imp_alpha must be non-negative"},
      {"alpha NaN passes", [nan](FitSettings& s) { s.imp_alpha = nan, s.epochs = 0; },
       "epochs must be positive"},
      {"refresh 0.9", [](FitSettings& s) { s.imp_refresh_epochs = 0.9; },
       "imp_refresh_epochs must be positive"},
      {"batch 0.9", [](FitSettings& s) { s.batch_size = 0.9; }, "batch_size must be positive"},
      {"epochs 0.9", [](FitSettings& s) { s.epochs = 0.9; }, "epochs must be positive"},
      {"warm-up before refresh", [nan](FitSettings& s) {
         // Both settings are bad here, so the message alone tells which one is looked at first.
         s.imp_refresh_epochs = 0, s.imp_warmup_frac = nan;
       }, "imp_warmup_frac must be between 0 and 1"},
  };
  for (const Case& k : cases) {
    FitSettings s;
    k.change(s);
    try {
      c->fit(s);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << k.what << ": no error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), k.message) << k.what;
    }
  }

  // A training that diverges stops at the first loss it reads back, naming
  // the settings to lower, instead of training on to the end.
  {
    FitSettings s;
    // 1e300 is far above the largest float, about 3.4e38, so float weights cannot stay finite
    // under such updates.
    s.lr = 1e300;
    try {
      c->fit(s);
      ADD_FAILURE() << "a diverging training ran to the end";
    } catch (const core::ValueError& e) {
      const std::string text = e.what();
      // Searching backwards from position 0 is a prefix test; the loss value printed after it is
      // left open.
      EXPECT_EQ(text.rfind("training diverged: the loss is ", 0), 0U) << text;
      EXPECT_NE(text.find("; lower train.lr and train.lr_hash, or train.spatial_scale"),
                std::string::npos)
          << text;
    }
    EXPECT_LT(c->model->step(), 2005);
  }

  // The second learning rate: one note when it differs, none when equal.
  out.str("");
  FitSettings s;
  // Zero epochs ends both calls at a check that comes after the note, so the note is tested
  // without any training.
  s.epochs = 0;
  s.lr_hash = 0.01;
  EXPECT_THROW(c->fit(s), core::ValueError);
  s.lr_hash = 0.02;
  EXPECT_THROW(c->fit(s), core::ValueError);
  // The stream holds the text of both calls, so this also proves that the first one, with lr_hash
  // equal to the default lr of 0.01, printed nothing.
  EXPECT_EQ(out.str(), "Native training uses one Adam learning rate; lr_hash is ignored.\n");

  // Missing trainer and missing training data are runtime errors.
  ZORVCompressor bare("float32", std::nullopt, std::nullopt, "native_cpu", out);
  EXPECT_THROW(bare.fit(), core::RuntimeError);
  // Removing the mask alone makes the data count as unprepared, although the values are not
  // touched here.
  c->cpu_mask.reset();
  try {
    c->fit();
    ADD_FAILURE() << "no error without training data";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Prepare in-memory training data before native fit().");
  }
}

TEST(FitNative, NoValidPixelSkipsTrainingAndKeepsTheLossWeights) {
  std::ostringstream out;
  auto c = prepared_tiny_compressor(out);
  *c->cpu_mask = core::HostArray(core::DType::boolean, c->cpu_mask->shape());
  out.str("");
  FitSettings s;
  // This loss prints a line of its own, so the exact match on the warning below shows that the
  // pixel check comes before it.
  s.loss_type = "MSE_RRMSE";
  EXPECT_FALSE(c->fit(s));
  EXPECT_EQ(out.str(), "Warning: No valid pixels found! Skipping training.\n");
  EXPECT_EQ(c->model->step(), 0);
}

// Stops after the banner and the loss line: a setting of the pipeline set-up
// fails before any thread starts.
TEST(FitNative, RelativeLossLineThenBufferSettingFailsBeforeAnyThread) {
  std::ostringstream out;
  auto c = prepared_tiny_compressor(out);
  // 1 is a well-formed integer just under the minimum of 2, so the range is tested and not the
  // parsing.
  testing::ScopedEnv buffers("ZORVKIT_NATIVE_STREAM_BUFFERS", "1");
  out.str("");
  FitSettings s;
  s.loss_type = "mse_rrmse";
  s.batch_size = 64;
  try {
    c->fit(s);
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "ZORVKIT_NATIVE_STREAM_BUFFERS must be an integer of at least 2, got '1'");
  }
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("Native loss: band-wise relative MSE (power=[", 0), 0u) << text;
  EXPECT_NE(text.find(", weights=["), std::string::npos) << text;
  // epochs=100 is the default here, while batch=64 shows an explicit size reaching the banner
  // unchanged.
  EXPECT_NE(text.find("Native Training Start: backend=native_cpu, epochs=100, LR=0.01, "
                      "batch=64\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(c->model->step(), 0);
}

TEST(FitNative, PreparedLayoutMustMatchTheModel) {
  std::ostringstream out;
  auto c = prepared_tiny_compressor(out);
  // Only the recorded layout is altered; the arrays still fit the model, so the error must come
  // from comparing the two block sizes.
  c->meta_info["block_size"] = {1, 2};
  try {
    c->fit();
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "meta_info block_size [1, 2] does not match the model configuration's "
                 "block_size [1, 1]");
  }
  // Without the key the first mismatch is gone, and the next error has to come from the values,
  // now reshaped to a single column.
  c->meta_info.erase("block_size");
  *c->cpu_values = c->cpu_values->reshape({c->cpu_values->size() / 1, 1});
  EXPECT_THROW(c->fit(), core::ValueError);
}

TEST(FitNative, WgpuBatchSizingLine) {
  testing::TestRuntime runtime;
  auto gpu = runtime.install_trainer_double("wgpu");
  // 2147483648 bytes are the 2048 MB of the message. 75% of that is 1610612736 bytes, which at a
  // cap of 196608 makes 8192 bytes per query. The cap is the smallest of the three sizes, below
  // the requested 524288 and the performance maximum of 262144, so it wins.
  gpu->storage_limit_bytes = 2147483648;
  native::ScopedRuntimeBinding bind(&runtime);
  std::ostringstream out;
  auto c = prepared_tiny_compressor(out, "native_wgpu");
  testing::ScopedEnv buffers("ZORVKIT_NATIVE_STREAM_BUFFERS", "1");
  out.str("");
  EXPECT_THROW(c->fit(), core::ValueError);  // stops before training a batch this large
  EXPECT_EQ(out.str().rfind("Native batch size auto-adjusted to 196608 (requested 524288; auto "
                            "WGPU cap=196608 from storage limit 2048 MB at 75%, performance "
                            "max=262144).\n",
                            0),
            0u)
      << out.str();
}

// A fused gather stand-in: the runtime's NativeBatchGather contract,
// written out row by row.
class StandInGather final : public native::NativeBatchGather {
 public:
  // The counter belongs to the test, so the count outlives the gather objects that the runtime
  // creates and destroys.
  explicit StandInGather(int* fills) : fills_(fills) {}
  void fill(std::span<const std::uint32_t> valid, std::span<const float> values,
            std::int64_t columns, std::span<const float> spatial, std::span<const float> times,
            std::int64_t spatial_size, std::uint64_t start, std::uint64_t stride,
            std::uint64_t offset, std::span<float> coords, std::span<float> targets) override {
    ++*fills_;
    const std::size_t width = static_cast<std::size_t>(columns);
    const std::size_t cells = static_cast<std::size_t>(spatial_size);
    for (std::size_t i = 0; i < coords.size() / 3; ++i) {
      // Walks the valid list by a fixed stride and wraps at its end. With 5 valid pixels, offset
      // 1, start 0 and stride 2, the positions are 1, 3, 0, 2, 4: each once, as 2 and 5 share no
      // factor.
      const std::size_t g = valid[(offset + (start + i) * stride) % valid.size()];
      // A global index counts cells within a frame first, then frames. With 4 cells per frame,
      // index 9 is cell 1 of frame 2 and takes spatial[2], spatial[3] and times[2].
      coords[3 * i] = spatial[2 * (g % cells)];
      coords[3 * i + 1] = spatial[2 * (g % cells) + 1];
      coords[3 * i + 2] = times[g / cells];
      for (std::size_t o = 0; o < width; ++o) targets[i * width + o] = values[g * width + o];
    }
  }

 private:
  int* fills_;
};

// With the GPU double: the resident path is admitted, its first upload
// fails with a runtime error, the pools are cleared and host batches train
// through the runtime's fused gather; a step failure injected once moves
// training to the CPU trainer, and training completes.
TEST(FitNativeEndToEnd, ResidentFallbackFusedGatherThenCpuFallback) {
  testing::TestRuntime runtime;
  auto gpu = runtime.install_trainer_double("wgpu");
  gpu->storage_limit_bytes = 2147483648;
  int fills = 0;
  runtime.set_batch_gather([&fills](std::int64_t) { return std::make_unique<StandInGather>(&fills); });
  // The runtime and its binding are declared before the compressor, so they are destroyed after it
  // and its trainer.
  native::ScopedRuntimeBinding bind(&runtime);
  testing::ScopedEnv fused("ZORVKIT_NATIVE_FUSED_GATHER", "1");
  testing::ScopedEnv workers("ZORVKIT_NATIVE_STREAM_PREP_THREADS", "2");
  std::ostringstream out;
  auto c = prepared_tiny_compressor(out, "native_wgpu");
  // A failed GPU start would fall back to the CPU quietly, and the injected failures below would
  // then test nothing.
  ASSERT_EQ(c->model->device(), "wgpu");
  gpu->fail("append_indexed_training_pool");
  gpu->fail("train_step_streaming");
  out.str("");
  FitSettings s;
  s.epochs = 3;
  s.batch_size = 64;
  EXPECT_TRUE(c->fit(s));
  const std::string text = out.str();
  EXPECT_NE(text.find("Native resident GPU pool unavailable; using CPU batches: "
                      "injected append_indexed_training_pool failure\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Native fused host gather: 2 workers\n"), std::string::npos) << text;
  // One gather per step, the failed one included: the CPU trainer repeats that step with the batch
  // already gathered.
  EXPECT_EQ(fills, 2005);
  bool cleared = false;
  for (const auto& call : gpu->calls) cleared = cleared || call.op == "clear_training_pools";
  EXPECT_TRUE(cleared);
  EXPECT_EQ(c->model->device(), "cpu");
  ASSERT_TRUE(c->model->fallback_reason().has_value());
  EXPECT_EQ(c->model->fallback_reason()->rfind("runtime WGPU failure: ", 0), 0u);
}

// Two trainings in one process, the first compressor (and its arrays)
// released in between: the producer of the first never outlives it. The
// second draws its batches by importance once warmed up.
TEST(FitNativeEndToEnd, SecondTrainingAfterTheFirstCompressorIsGone) {
  std::ostringstream out;
  FitSettings s;
  s.epochs = 1;
  s.batch_size = 64;
  // Early stopping is switched off so that the step count below is fixed.
  s.early_stop = false;
  {
    auto first = prepared_tiny_compressor(out);
    EXPECT_TRUE(first->fit(s));
  }
  auto second = prepared_tiny_compressor(out);
  out.str("");
  s.importance_sampling = true;
  s.imp_alpha = 0.5;
  EXPECT_TRUE(second->fit(s));
  EXPECT_EQ(second->model->step(), 2005);
  // The warm-up of 200 steps leaves 1805 of the 2005 steps to importance draws. The refresh
  // interval, 5 times 2005, is longer than the run.
  EXPECT_NE(out.str().find("Native importance sampling: warmup=200 steps, error^0.5, "
                           "refresh=10025 steps\n"),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace zorvkit::encoder
