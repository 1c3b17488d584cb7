/*
 * Drives the adapter against a bound runtime whose trainers a test can replace with recording
 * doubles, then checks which device is in use, which runtime operations ran and with what
 * arguments. The usual path is to install a double, build the adapter, and then fail an operation
 * or switch off a capability through a shared control object, which acts on the trainer already
 * built. A runtime must be bound before the adapter is constructed, because construction creates
 * the trainer. Results are compared with a second adapter, the shared layout code or hand-computed
 * numbers, and private state is reached through a friend struct.
 */
#include "zorvkit/encoder/fit_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/runtime_doubles.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::encoder {

// Reaches the adapter's private helpers.
struct FitRuntimeTestPeer {
  static void set_trainer(FitRuntime& fit, std::string_view device) { fit.set_trainer(device); }
  // Calls the switch directly, without a failed operation before it, so its return value can be
  // checked apart from the repeat that a caller makes after true.
  static bool fallback_to_cpu(FitRuntime& fit, const std::exception& error) {
    return fit.fallback_to_cpu(error);
  }
  static std::int64_t grid_weight_count(const core::Json& config, std::string_view prefix,
                                        int dimensions) {
    return FitRuntime::grid_weight_count(config, prefix, dimensions);
  }
  // Borrowed pointer, owned by the adapter. Tests compare it by address to tell whether the
  // trainer object was replaced, so it must not be kept for use after a switch.
  static const native::RuntimeTrainer* trainer(const FitRuntime& fit) { return fit.trainer_.get(); }
  static bool has_decoder(const FitRuntime& fit) { return fit.inference_decoder_ != nullptr; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Peer = FitRuntimeTestPeer;
using zorvkit::testing::FailMode;
using zorvkit::testing::ScopedEnv;
using zorvkit::testing::TestRuntime;
using zorvkit::testing::TrainerCall;
using zorvkit::testing::TrainerDoubleControl;

// A small space-time model: 2 bands, 4 + 4 grid features, one hidden layer.
core::Json small_config(bool disable_temporal = false) {
  // Kept small enough that no level outgrows its table: the xy levels have 4 and 8 vertices per
  // axis, so 16 and 64 vertices, and the t levels have 2 and 4 per axis over three axes, so 8 and
  // 64, against a table limit of 2^6 = 64. Tests count on two outputs from n_bands, so changing it
  // means changing kTargets and the expected loss weight counts too.
  return core::Json{{"type", "HashField"},       {"n_bands", 2},
                    {"xy_n_levels", 2},          {"xy_features_per_level", 2},
                    {"xy_hash_size", 6},         {"xy_base_resolution", 4},
                    {"xy_per_level_scale", 2.0}, {"t_n_levels", 2},
                    {"t_features_per_level", 2}, {"t_hash_size", 6},
                    {"t_base_resolution", 2},    {"t_per_level_scale", 2.0},
                    {"spatial_scale", 1.0},      {"decoder_hidden", 16},
                    {"n_hidden_layers", 1},      {"disable_temporal", disable_temporal}};
}

// Four samples of (x, y, t) and their two targets.
const std::vector<float> kCoords = {0.1f, 0.2f, 0.0f, 0.7f, 0.4f, 0.5f,
                                    0.3f, 0.9f, 1.0f, 0.5f, 0.5f, 0.25f};
// Eight values are four rows of two, matching the four rows in kCoords and n_bands = 2. The three
// sizes must change together, or the runtime rejects the batch.
const std::vector<float> kTargets = {0.5f, -0.25f, 0.1f, 0.9f, 0.3f, 0.3f, -0.6f, 0.2f};

// Runs the action and returns the text of the error it throws, so one assertion can check both
// kind and message. Types derived from Error match as well; an exception of another type is not
// caught here and fails the test in the framework.
template <class Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  // A non-fatal failure is used because a function that returns a value cannot use the fatal
  // assertions. The empty string returned next also fails a comparison with an expected message.
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

// Every test runs against a TestRuntime: GPU doubles where a test installs
// them, the built-in runtime (real CPU trainer) everywhere else.
class FitRuntimeTest : public ::testing::Test {
 protected:
  // Must stay declared before the binding, which takes its address. Members are built in
  // declaration order and destroyed in reverse, so the runtime exists before it is bound and
  // outlives the binding.
  TestRuntime runtime_;
  native::ScopedRuntimeBinding binding_{&runtime_};

  // Installs the double before the adapter is built and hands back its control object. Tests keep
  // that handle to inject failures or change capabilities later, while the adapter already owns
  // the trainer.
  std::shared_ptr<TrainerDoubleControl> gpu(const std::string& device = "wgpu") {
    return runtime_.install_trainer_double(device);
  }
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(FitRuntimeTest, ConstructionChecksProfileThenDevice) {
  // This configuration is wrong in two ways and the device name "WGPU" is wrong as well. Getting
  // the capability error, with both profile issues listed, shows that the profile is judged before
  // the device.
  core::Json outside = small_config();
  outside["spatial_dims"] = 3;
  outside["enable_deformation"] = true;
  EXPECT_EQ(message_of<core::NativeCapabilityError>([&] { FitRuntime(outside, "WGPU"); }),
            "Native V1 cannot interpret spatial_dims=3, deformation network; this native-only "
            "build supports norm_mode=3 hash3d models only.");
  // Device names are compared exactly: a different case is refused, and the empty string does not
  // mean the default device.
  for (const char* device : {"WGPU", "gpu", "", "Cpu"}) {
    EXPECT_EQ(message_of<core::ValueError>([&] { FitRuntime(small_config(), device); }),
              "native training device must be 'cpu', 'wgpu', or 'cuda'")
        << device;
  }
  // A configuration that is not a JSON object is a type error, separate from the capability error
  // for an object with unsupported values.
  EXPECT_THROW(FitRuntime(core::Json::array(), "cpu"), core::TypeError);
}

// Pins how loosely typed configuration values are judged and in which order the issues are joined
// in the message: model type, then spatial_dims or norm_mode, then the deformation network, then
// temporal_mode.
TEST_F(FitRuntimeTest, ProfileCheckMessagesReachTheCaller) {
  const std::string tail = "; this native-only build supports norm_mode=3 hash3d models only.";
  struct Case {
    core::Json changes;
    std::string issues;  // empty: inside the profile, the adapter is built
  };
  // Notable rows: the string "false" for enable_deformation counts as enabled, a numeric type is
  // printed in quotes as '7', and norm_mode 2.0 keeps its decimal point in the message. A null
  // norm_mode, 3.0 and the string "3" are accepted, as is spatial_dims 2.0.
  const Case cases[] = {
      {{{"type", "MLP"}, {"spatial_dims", 3}}, "model type 'MLP', spatial_dims=3"},
      {{{"norm_mode", 2}, {"enable_deformation", true}, {"temporal_mode", "latent"}},
       "norm_mode=2, deformation network, temporal_mode='latent'"},
      {{{"type", 7}, {"norm_mode", 2.0}}, "model type '7', norm_mode=2.0"},
      {{{"enable_deformation", "false"}}, "deformation network"},
      {{{"norm_mode", nullptr}, {"spatial_dims", 2.0}}, ""},
      {{{"norm_mode", 3.0}}, ""},
      {{{"norm_mode", "3"}}, ""},
  };
  for (const Case& c : cases) {
    core::Json config = small_config();
    // The changes are laid over the small valid model, so an issue in the message can come only
    // from the keys the row names.
    for (const auto& item : c.changes.items()) config[item.key()] = item.value();
    SCOPED_TRACE(c.changes.dump());
    if (c.issues.empty()) {
      EXPECT_NO_THROW(FitRuntime(config, "cpu"));
    } else {
      EXPECT_EQ(message_of<core::NativeCapabilityError>([&] { FitRuntime(config, "cpu"); }),
                "Native V1 cannot interpret " + c.issues + tail);
    }
  }
}

// Uses the real CPU trainer and checks its size against the shared layout code rather than a fixed
// number. Initialising returns the weight count and leaves the step counter at 0; one training
// step moves it to 1.
TEST_F(FitRuntimeTest, CpuAdapterReportsItsModel) {
  FitRuntime fit(small_config());
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_EQ(fit.requested_device(), "cpu");
  EXPECT_EQ(fit.fallback_reason(), std::nullopt);
  EXPECT_EQ(fit.adapter_name(), "CPU");
  EXPECT_EQ(fit.output_dim(), 2);
  EXPECT_EQ(fit.weight_count(),
            static_cast<std::int64_t>(native::model_layout(small_config()).weight_count));
  EXPECT_EQ(fit.initialize_weights(), fit.weight_count());
  EXPECT_EQ(fit.step(), 0);
  EXPECT_GE(fit.train_step(kCoords, kTargets, 1e-2), 0.0);
  EXPECT_EQ(fit.step(), 1);
}

// A plain TEST without the fixture, so no TestRuntime is bound and the adapter uses the runtime
// bound by default.
TEST(FitRuntimeBuiltin, WgpuOnThisMachineEndsOnTheCpuTrainerWithTheReason) {
  std::string creation_error;
  try {
    // Asks the built-in runtime directly for the same device and model, to learn the exact text
    // the adapter should report as its fallback reason. The text depends on the build, so it
    // cannot be written into the test. When creation succeeds there is nothing to fall back from
    // and the test is skipped.
    native::builtin_runtime().create_trainer("wgpu", core::json_dumps(small_config()));
    GTEST_SKIP() << "this build has a WGPU trainer";
  } catch (const std::exception& error) {
    creation_error = error.what();
  }
  FitRuntime fit(small_config(), "wgpu");
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_EQ(fit.requested_device(), "wgpu");
  EXPECT_EQ(fit.fallback_reason(), creation_error);
  EXPECT_EQ(fit.adapter_name(), "CPU");
  EXPECT_EQ(fit.initialize_weights(42), fit.weight_count());
}

TEST_F(FitRuntimeTest, GpuTrainerThatCannotBeBuiltFallsBackAtConstruction) {
  // Sets up the two ways a GPU trainer can be unavailable: the wgpu class exists but creation
  // throws, and the cuda class is not there at all. In the first case the reason is the runtime's
  // own text, in the second it is the adapter's message naming the cuda device.
  gpu("wgpu")->fail("create", FailMode::kAlways, "no adapter with shader-f16");
  runtime_.remove_device("cuda");

  FitRuntime wgpu(small_config(), "wgpu");
  EXPECT_EQ(wgpu.device(), "cpu");
  EXPECT_EQ(wgpu.requested_device(), "wgpu");
  EXPECT_EQ(wgpu.fallback_reason(), "no adapter with shader-f16");

  FitRuntime cuda(small_config(), "cuda");
  EXPECT_EQ(cuda.device(), "cpu");
  EXPECT_EQ(cuda.adapter_name(), "CPU");
  EXPECT_THAT(*cuda.fallback_reason(), StartsWith("FitRuntime device='cuda'"));
}

TEST_F(FitRuntimeTest, MissingRuntimeOrCpuClassIsAnErrorNamingCpu) {
  {
    // Binds no runtime for this block only; the fixture's binding is in force again at the closing
    // brace, which the second half of the test needs.
    native::ScopedRuntimeBinding missing(nullptr);
    EXPECT_FALSE(HAS_NATIVE());
    // The message names cpu even when a GPU was requested. The GPU failure leads to an attempt at
    // the CPU trainer, and it is the failure of that second attempt that reaches the caller.
    for (const char* device : {"cpu", "wgpu", "cuda"}) {
      EXPECT_THAT(message_of<core::RuntimeError>([&] { FitRuntime(small_config(), device); }),
                  StartsWith("FitRuntime device='cpu'"))
          << device;
    }
  }
  // The same end state with a runtime present: wgpu creation throws, and then the CPU class needed
  // to replace it is missing.
  gpu("wgpu")->fail("create", FailMode::kAlways);
  runtime_.remove_device("cpu");
  EXPECT_THAT(message_of<core::RuntimeError>([&] { FitRuntime(small_config(), "wgpu"); }),
              StartsWith("FitRuntime device='cpu'"));
}

TEST_F(FitRuntimeTest, SetTrainerChangesNothingWhenTheTrainerCannotBeBuilt) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.forward(kCoords);  // the double evaluates itself: no decoder
  // Switching off the trainer's own evaluation makes the next forward build and cache a decoder.
  // The test needs one in place to show that a failed switch does not drop it.
  control->has_forward = false;
  fit.forward(kCoords);  // now a decoder is cached
  const native::RuntimeTrainer* before = Peer::trainer(fit);
  ASSERT_TRUE(Peer::has_decoder(fit));

  // The three calls fail at different points: an unknown device name, a device whose class is
  // missing, and a class whose creation throws. The first is a KeyError here, because the check
  // that gives a ValueError belongs to construction.
  EXPECT_THROW(Peer::set_trainer(fit, "tpu"), core::KeyError);
  runtime_.remove_device("cuda");
  EXPECT_THROW(Peer::set_trainer(fit, "cuda"), core::RuntimeError);
  auto cpu = runtime_.install_trainer_double("cpu");
  cpu->fail("create");
  EXPECT_THROW(Peer::set_trainer(fit, "cpu"), core::RuntimeError);

  EXPECT_EQ(fit.device(), "wgpu");
  // The same address shows that the old trainer object is still in use, not merely one of the same
  // device.
  EXPECT_EQ(Peer::trainer(fit), before);
  EXPECT_EQ(fit.output_dim(), 2);
  EXPECT_TRUE(Peer::has_decoder(fit));
}

// ---------------------------------------------------------------------------
// Run-time fallback

TEST_F(FitRuntimeTest, FailedGpuStepIsRepeatedOnceOnTheCpuTrainerWithTheSameWeights) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.initialize_weights(42);
  fit.train_step(kCoords, kTargets, 1e-2);  // weights differ from the seed's
  const std::vector<float> before = fit.weights();

  // A fresh CPU trainer given only the weights read before the failure serves as the expected
  // result. Equal loss and equal weights after the step show that the replacement trainer also
  // starts from those weights alone, without carrying over other training state from the GPU.
  FitRuntime reference(small_config(), "cpu");
  reference.load_weights(before);
  const double expected_loss = reference.train_step(kCoords, kTargets, 1e-2);

  // The failure is injected only after one good step and after the weights were read, so the state
  // handed to the CPU trainer is known and differs from the initial one.
  control->fail("train_step", FailMode::kAlways, "device lost");
  const double loss = fit.train_step(kCoords, kTargets, 1e-2);
  EXPECT_EQ(loss, expected_loss);
  EXPECT_EQ(fit.weights(), reference.weights());
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_EQ(fit.requested_device(), "wgpu");
  EXPECT_EQ(fit.fallback_reason(), "runtime WGPU failure: device lost");
  EXPECT_EQ(fit.adapter_name(), "CPU");
  EXPECT_EQ(control->count("train_step"), 2);  // before, and the failed one
  EXPECT_EQ(runtime_.created().back(), "trainer:cpu");
}

// Runs one failing training step under different conditions and checks the three possible
// outcomes: the step is repeated on the CPU, the step's own error passes through, or the error
// from building the CPU trainer passes through.
TEST_F(FitRuntimeTest, FallbackStateTable) {
  struct Case {
    const char* name;
    const char* requested;
    bool weights_unreadable;
    bool cpu_build_fails;
    bool expect_fallback;
    const char* device_after;
  };
  const Case cases[] = {
      {"cpu by request", "cpu", false, false, false, "cpu"},
      {"wgpu, weights readable", "wgpu", false, false, true, "cpu"},
      {"cuda, weights readable", "cuda", false, false, true, "cpu"},
      {"wgpu, weights unreadable", "wgpu", true, false, false, "wgpu"},
      {"wgpu, cpu trainer cannot be built", "wgpu", false, true, false, "wgpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A runtime per row, bound over the fixture's, so that a removed device or an injected failure
    // does not leak into the next row.
    TestRuntime runtime;
    native::ScopedRuntimeBinding bind(&runtime);
    auto control = runtime.install_trainer_double(c.requested);
    FitRuntime fit(small_config(), c.requested);
    fit.initialize_weights(7);
    control->fail("train_step", FailMode::kAlways, "step failed");
    // Unreadable weights rule out the switch, since a CPU trainer without them would go on from a
    // different model. The original step error is then rethrown.
    if (c.weights_unreadable) control->fail("weights", FailMode::kAlways);
    // Removed only now, after construction; the adapter already holds its GPU trainer, so the
    // missing class matters only when the fallback tries to build the CPU trainer.
    if (c.cpu_build_fails) runtime.remove_device("cpu");

    if (c.expect_fallback) {
      EXPECT_NO_THROW(fit.train_step(kCoords, kTargets, 1e-3));
      // The prefix says WGPU for a cuda trainer too. The text is fixed, so callers should read
      // requested_device to learn which device failed.
      EXPECT_EQ(fit.fallback_reason(), "runtime WGPU failure: step failed");
    } else if (c.cpu_build_fails) {
      // The switch's own error reaches the caller; the GPU trainer stays.
      EXPECT_THAT(message_of<core::RuntimeError>([&] { fit.train_step(kCoords, kTargets, 1e-3); }),
                  StartsWith("FitRuntime device='cpu'"));
      // The reason stays unset because it is recorded only when the CPU trainer is in place; a
      // failed switch leaves no trace in the adapter's state.
      EXPECT_EQ(fit.fallback_reason(), std::nullopt);
    } else {
      EXPECT_EQ(message_of<core::RuntimeError>([&] { fit.train_step(kCoords, kTargets, 1e-3); }),
                "step failed");
      EXPECT_EQ(control->count("train_step"), 1);  // no retry
      EXPECT_EQ(fit.fallback_reason(), std::nullopt);
    }
    EXPECT_EQ(fit.device(), c.device_after);
  }
}

TEST_F(FitRuntimeTest, NoSecondFallback) {
  gpu("wgpu")->fail("train_step", FailMode::kAlways, "first");
  // The CPU trainer is a double as well, so that its step can be made to fail after the first
  // switch has succeeded.
  auto cpu = runtime_.install_trainer_double("cpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.train_step(kCoords, kTargets, 1e-3);
  ASSERT_EQ(fit.device(), "cpu");

  // Failing a single time matters: a hidden repeat on the same trainer would succeed and swallow
  // the error. Seeing "second" at the caller shows that an error on the CPU trainer is not
  // retried.
  cpu->fail("train_step", FailMode::kOnce, "second");
  EXPECT_EQ(message_of<core::RuntimeError>([&] { fit.train_step(kCoords, kTargets, 1e-3); }),
            "second");
  // Called on an adapter already on the CPU, the switch reports false and keeps the first reason,
  // so the recorded text still tells why the GPU was left.
  EXPECT_FALSE(Peer::fallback_to_cpu(fit, core::RuntimeError("third")));
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_EQ(fit.fallback_reason(), "runtime WGPU failure: first");
}

TEST_F(FitRuntimeTest, BatchTheRuntimeRejectsFallsBackAndFailsAgainOnTheCpu) {
  gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  // The adapter checks no shapes, so the rejection by the GPU trainer looks like any other failure
  // and starts the switch. The CPU trainer rejects the batch again and that error reaches the
  // caller, but the adapter stays on the CPU: one malformed batch ends GPU training for this
  // object.
  const std::vector<float> bad_coords = {0.1f, 0.2f};  // not rows of three
  EXPECT_THROW(fit.train_step(bad_coords, kTargets, 1e-3), core::ValueError);
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_THAT(*fit.fallback_reason(), StartsWith("runtime WGPU failure: "));
}

TEST_F(FitRuntimeTest, ForwardFallsBackAndRepeatsOnTheCpu) {
  auto control = gpu("cuda");
  FitRuntime fit(small_config(), "cuda");
  fit.initialize_weights(3);
  // Taken from the GPU double before the failure. An exact match afterwards requires that the
  // weights were carried over and that both trainers evaluate alike.
  const std::vector<float> expected = fit.forward(kCoords);
  control->fail("forward", FailMode::kAlways, "kernel timeout");
  EXPECT_EQ(fit.forward(kCoords), expected);
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_EQ(fit.fallback_reason(), "runtime WGPU failure: kernel timeout");
}

TEST_F(FitRuntimeTest, InterruptionNeverFallsBack) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  // An interruption is not an ordinary error: only a core::Error or other
  // std::exception from the runtime starts the fallback.
  struct InterruptingRuntime final : native::Runtime {
    // Answering yes to both class queries lets construction get as far as create_trainer, where
    // the interruption is thrown, instead of stopping at the missing-class error.
    bool has_trainer_class(std::string_view) const override { return true; }
    bool has_decoder_class(std::string_view) const override { return true; }
    std::unique_ptr<native::RuntimeTrainer> create_trainer(std::string_view,
                                                           const std::string&) const override {
      throw core::Interrupted();
    }
    std::unique_ptr<native::RuntimeDecoder> create_decoder(std::string_view,
                                                           const std::string&) const override {
      throw core::Interrupted();
    }
  } interrupting;
  // Only adapters built from here on see this runtime. The earlier one owns its trainer already,
  // so its device must be unaffected.
  native::ScopedRuntimeBinding bind(&interrupting);
  EXPECT_THROW(FitRuntime(small_config(), "wgpu"), core::Interrupted);
  EXPECT_EQ(fit.device(), "wgpu");
}

// ---------------------------------------------------------------------------
// Streaming step

TEST_F(FitRuntimeTest, StreamingStepEnvironmentMatrix) {
  // A row gives a device, the two environment settings and which streaming operations the trainer
  // has, and names the one runtime operation that must result.
  struct Case {
    const char* device;
    std::optional<std::string> wgpu_async;
    std::optional<std::string> cuda_dtype;
    bool has_streaming;
    bool has_f16;
    const char* runtime_op;
  };
  // The wgpu rows stream unless the switch is off or the operation is missing. The cuda rows
  // ignore the wgpu switch, use half targets by default or for an empty setting, and accept " F32
  // " after trimming and lower-casing. Without the half operation they stream 32-bit floats;
  // without the float streaming operation they take the plain step, even if the half one exists.
  const Case cases[] = {
      {"wgpu", std::nullopt, std::nullopt, true, true, "train_step_streaming"},
      {"wgpu", "0", std::nullopt, true, true, "train_step"},
      // An on/off switch: every "off" word switches the streaming step off.
      {"wgpu", " 0", std::nullopt, true, true, "train_step"},
      {"wgpu", "false", std::nullopt, true, true, "train_step"},
      {"wgpu", "off", std::nullopt, true, true, "train_step"},
      {"wgpu", "on", std::nullopt, true, true, "train_step_streaming"},
      {"wgpu", std::nullopt, std::nullopt, false, true, "train_step"},
      {"cuda", std::nullopt, std::nullopt, true, true, "train_step_streaming_f16"},
      {"cuda", "0", "", true, true, "train_step_streaming_f16"},
      {"cuda", std::nullopt, "half", true, true, "train_step_streaming_f16"},
      {"cuda", std::nullopt, " F32 ", true, true, "train_step_streaming"},
      {"cuda", std::nullopt, "float32", true, true, "train_step_streaming"},
      {"cuda", std::nullopt, "OFF", true, true, "train_step_streaming"},
      {"cuda", std::nullopt, "0", true, true, "train_step_streaming"},
      {"cuda", std::nullopt, std::nullopt, true, false, "train_step_streaming"},
      {"cuda", std::nullopt, std::nullopt, false, true, "train_step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " async=" + c.wgpu_async.value_or("<unset>") +
                 " dtype=" + c.cuda_dtype.value_or("<unset>"));
    // Both variables are set or unset for the row, so values from the developer's shell cannot
    // change the result. They must stay in scope until the steps have run, because they are read
    // at each call and not at construction.
    ScopedEnv async("ZORVKIT_WGPU_STREAM_ASYNC", c.wgpu_async);
    ScopedEnv dtype("ZORVKIT_CUDA_STREAM_TARGET_DTYPE", c.cuda_dtype);
    TestRuntime runtime;
    native::ScopedRuntimeBinding bind(&runtime);
    auto control = runtime.install_trainer_double(c.device);
    control->has_train_step_streaming = c.has_streaming;
    control->has_train_step_streaming_f16 = c.has_f16;
    FitRuntime fit(small_config(), c.device);
    fit.initialize_weights(1);
    // Drops the record of the weight initialisation, so that the list compared below holds the
    // training step alone.
    control->calls.clear();

    const std::optional<double> loss = fit.train_step_streaming(kCoords, kTargets, 1e-3, false);
    EXPECT_THAT(control->ops(), ElementsAre(c.runtime_op));
    // Only the plain step reads the loss when it was not asked for.
    EXPECT_EQ(loss.has_value(), std::string(c.runtime_op) == "train_step");
    if (std::string(c.runtime_op) == "train_step_streaming_f16") {
      EXPECT_EQ(control->last("train_step_streaming_f16").words, pack_half_words(kTargets));
    }
    // With read_loss true a loss must come back whichever operation the row selects.
    EXPECT_TRUE(fit.train_step_streaming(kCoords, kTargets, 1e-3, true).has_value());
  }
}

// There is no separate streaming path to leave the loss unread here: it is returned although
// read_loss keeps its default of false. Half targets are accepted on the CPU trainer too.
TEST_F(FitRuntimeTest, StreamingStepOnTheCpuReadsTheLoss) {
  FitRuntime fit(small_config());
  fit.initialize_weights(1);
  EXPECT_TRUE(fit.train_step_streaming(kCoords, kTargets, 1e-3).has_value());
  std::vector<core::Half> half_targets;
  for (float v : kTargets) half_targets.emplace_back(v);
  EXPECT_TRUE(fit.train_step_streaming(kCoords, half_targets, 1e-3).has_value());
}

TEST_F(FitRuntimeTest, StreamingFailureFallsBackOnWgpuButNotOnCuda) {
  // With both variables unset, wgpu uses train_step_streaming and cuda uses
  // train_step_streaming_f16, which are the operations made to fail below. Another setting would
  // steer the steps around the injected failures.
  ScopedEnv async("ZORVKIT_WGPU_STREAM_ASYNC", std::nullopt);
  ScopedEnv dtype("ZORVKIT_CUDA_STREAM_TARGET_DTYPE", std::nullopt);
  gpu("wgpu")->fail("train_step_streaming", FailMode::kAlways, "queue lost");
  gpu("cuda")->fail("train_step_streaming_f16", FailMode::kAlways, "queue lost");

  FitRuntime wgpu(small_config(), "wgpu");
  const std::optional<double> loss = wgpu.train_step_streaming(kCoords, kTargets, 1e-3, false);
  EXPECT_TRUE(loss.has_value());  // the CPU trainer's plain step reads it
  EXPECT_EQ(wgpu.device(), "cpu");
  EXPECT_EQ(wgpu.fallback_reason(), "runtime WGPU failure: queue lost");

  FitRuntime cuda(small_config(), "cuda");
  // The runtime's error reaches the caller and the adapter stays on the GPU, so a caller streaming
  // on cuda has to handle the failure itself.
  EXPECT_THROW(cuda.train_step_streaming(kCoords, kTargets, 1e-3, true), core::RuntimeError);
  EXPECT_EQ(cuda.device(), "cuda");
  EXPECT_EQ(cuda.fallback_reason(), std::nullopt);
}

TEST_F(FitRuntimeTest, HalfTargetsReachTheCudaStepUnconverted) {
  ScopedEnv dtype("ZORVKIT_CUDA_STREAM_TARGET_DTYPE", std::nullopt);
  auto control = gpu("cuda");
  FitRuntime fit(small_config(), "cuda");
  std::vector<core::Half> half_targets;
  for (float v : kTargets) half_targets.emplace_back(v);
  fit.train_step_streaming(kCoords, half_targets, 1e-3, true);
  // The expected words are packed straight from the half values, so the bits given by the caller
  // must arrive unchanged in the recorded call.
  EXPECT_EQ(control->last("train_step_streaming_f16").words, pack_half_words(half_targets));
}

TEST(PackHalfWords, PacksEarlierHalfLowAndPadsOddCounts) {
  struct Case {
    std::vector<float> values;
    std::vector<std::uint32_t> words;
  };
  // Widens to an unsigned 32-bit value before the shift, since a high half may have its top bit
  // set: -0.0 is 0x8000, and shifted by 16 it becomes 0x80000000, which does not fit a signed int.
  const auto h = [](float v) { return std::uint32_t{core::float_to_half_bits(v)}; };
  // In the first row 1.0 is 0x3C00 and 2.0 is 0x4000, giving 0x40003C00, while 3.0 is 0x4200 with
  // a zero upper half. The fourth row uses 65504, the largest finite half, and -0.0, whose sign
  // bit must survive. Empty input gives no words at all, not a padded one.
  const Case cases[] = {
      {{1.0f, 2.0f, 3.0f}, {0x40003C00u, 0x00004200u}},
      {{}, {}},
      {{-2.0f}, {0x0000C000u}},
      // A (2, 2) array [[a, b], [c, d]] row by row: a | b << 16, c | d << 16.
      {{0.5f, 0.25f, 65504.0f, -0.0f}, {h(0.5f) | h(0.25f) << 16, h(65504.0f) | h(-0.0f) << 16}},
      // Ten halves give five words and no padding.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {h(1) | h(2) << 16, h(3) | h(4) << 16, h(5) | h(6) << 16, h(7) | h(8) << 16,
        h(9) | h(10) << 16}},
  };
  // Runs both overloads on the same values, so converting from floats while packing must agree
  // with converting first and packing afterwards.
  for (const Case& c : cases) {
    EXPECT_EQ(pack_half_words(c.values), c.words);
    std::vector<core::Half> halves;
    for (float v : c.values) halves.emplace_back(v);
    EXPECT_EQ(pack_half_words(halves), c.words);
  }
}

// ---------------------------------------------------------------------------
// Capabilities

TEST_F(FitRuntimeTest, CapabilitiesTakeDefaultsOnlyWhereTheTrainerReportsNone) {
  auto control = gpu("wgpu");
  // Makes the double report no pool figures, so the two pool counts below come from the adapter's
  // defaults and not from a trainer that happens to have no pools.
  control->report_pool_figures = false;
  FitRuntime fit(small_config(), "wgpu");
  // The one integer default that is not zero: a trainer that does not report the figure is taken
  // to keep its weights in a single buffer.
  EXPECT_EQ(fit.weight_buffer_count(), 1);
  EXPECT_EQ(fit.storage_limit_bytes(), 0);
  EXPECT_EQ(fit.training_scratch_bytes_per_query(), 0);
  EXPECT_EQ(fit.fused_mlp_min_batch(), 0);
  EXPECT_EQ(fit.resident_training_pool_count(), 0);
  EXPECT_EQ(fit.resident_training_pool_total(), 0);
  EXPECT_FALSE(fit.cooperative_matrix_enabled());
  EXPECT_FALSE(fit.fused_mlp_enabled());
  EXPECT_EQ(fit.adapter_name(), "Test GPU adapter");

  // Read live at every access.
  control->weight_buffer_count = 3;
  control->storage_limit_bytes = std::int64_t{1} << 30;
  control->training_scratch_bytes_per_query = 512;
  control->fused_mlp_min_batch = 4096;
  control->cooperative_matrix_enabled = true;
  control->fused_mlp_enabled = true;
  control->adapter_name = "Other";
  EXPECT_EQ(fit.weight_buffer_count(), 3);
  EXPECT_EQ(fit.storage_limit_bytes(), std::int64_t{1} << 30);
  EXPECT_EQ(fit.training_scratch_bytes_per_query(), 512);
  EXPECT_EQ(fit.fused_mlp_min_batch(), 4096);
  EXPECT_TRUE(fit.cooperative_matrix_enabled());
  EXPECT_TRUE(fit.fused_mlp_enabled());
  EXPECT_EQ(fit.adapter_name(), "Other");

  // The name has no default on a GPU trainer, unlike the figures above, so its absence is an error
  // for the caller.
  control->adapter_name.reset();
  EXPECT_THROW(fit.adapter_name(), core::RuntimeError);
}

// ---------------------------------------------------------------------------
// Loss weights

TEST_F(FitRuntimeTest, LossWeightBranches) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");

  // The length is compared with output_dim(), which is 2 for this model, and the message gives
  // both numbers.
  const std::vector<float> five(5, 1.0f);
  EXPECT_EQ(message_of<core::ValueError>([&] { fit.set_loss_weights(five); }),
            "loss weights have 5 values, expected 2");

  const std::vector<float> weighted = {2.0f, 0.5f};
  EXPECT_EQ(fit.set_loss_weights(weighted), 2);
  EXPECT_THAT(control->last("set_loss_weights").scalars, ElementsAre(2.0, 0.5));

  control->has_set_loss_weights = false;
  control->calls.clear();
  // The second value rounds to exactly 1.0f, as neighbouring floats near 1 are about 1.2e-7 apart
  // and 1e-9 is far below that. The adapter then answers with the count itself, without calling
  // the trainer.
  const std::vector<float> ones = {1.0f, static_cast<float>(1.0 + 1e-9)};
  EXPECT_EQ(fit.set_loss_weights(ones), 2);
  EXPECT_EQ(control->count("set_loss_weights"), 0);
  // NaN is listed because it compares false with everything: a test for a difference above some
  // tolerance would let it pass as one.
  for (float bad : {1.5f, std::numeric_limits<float>::quiet_NaN()}) {
    const std::vector<float> values = {1.0f, bad};
    EXPECT_EQ(message_of<core::RuntimeError>([&] { fit.set_loss_weights(values); }),
              "weighted Native loss requires a rebuilt zorvkit._native extension");
  }
}

TEST_F(FitRuntimeTest, LossWeightsAreAppliedAgainAfterARuntimeFallback) {
  auto control = gpu("wgpu");
  // A double on the CPU side records what the fallback does to the new trainer, in order. The loss
  // weights must be in place before the repeated step, or that step would train on an unweighted
  // loss.
  auto cpu = runtime_.install_trainer_double("cpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.initialize_weights(5);
  const std::vector<float> weighted = {3.0f, 0.25f};
  fit.set_loss_weights(weighted);

  control->fail("train_step", FailMode::kAlways);
  fit.train_step(kCoords, kTargets, 1e-3);
  ASSERT_EQ(fit.device(), "cpu");
  // The new trainer got the weights, then the loss weights, then the step.
  EXPECT_THAT(cpu->ops(), ElementsAre("load_weights", "set_loss_weights", "train_step"));
  EXPECT_THAT(cpu->last("set_loss_weights").scalars, ElementsAre(3.0, 0.25));
}

TEST_F(FitRuntimeTest, FallbackRefusedWhenTheCpuTrainerCannotWeightTheLoss) {
  auto control = gpu("wgpu");
  auto cpu = runtime_.install_trainer_double("cpu");
  // The CPU trainer can be built and loaded but cannot take weights of 3.0 and 0.25, so the switch
  // has to be given up at its last stage.
  cpu->has_set_loss_weights = false;
  FitRuntime fit(small_config(), "wgpu");
  const std::vector<float> weighted = {3.0f, 0.25f};
  fit.set_loss_weights(weighted);
  control->fail("train_step", FailMode::kAlways);
  // The caller sees why the switch failed, not the step's own error. The refusal comes before the
  // adapter changes, so it keeps its GPU trainer and does not repeat the step with a different
  // loss.
  EXPECT_EQ(message_of<core::RuntimeError>([&] { fit.train_step(kCoords, kTargets, 1e-3); }),
            "weighted Native loss requires a rebuilt zorvkit._native extension");
  EXPECT_EQ(fit.device(), "wgpu");
  EXPECT_EQ(fit.fallback_reason(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Profiled steps

const std::vector<std::string> kStepProfileKeys = {"loss",
                                                   "resident_sample_ms",
                                                   "backward_ms",
                                                   "forward_ms",
                                                   "hash_forward_ms",
                                                   "mlp_forward_ms",
                                                   "loss_ms",
                                                   "mlp_input_gradient_ms",
                                                   "hash_gradient_ms",
                                                   "mlp_gradient_ms",
                                                   "adam_ms",
                                                   "gpu_total_ms",
                                                   "host_total_ms"};
// The same thirteen names as for the step record, with the last two swapped: here the total is
// appended after the values that came from the runtime.
const std::vector<std::string> kPoolProfileKeys = {"loss",
                                                   "resident_sample_ms",
                                                   "backward_ms",
                                                   "forward_ms",
                                                   "hash_forward_ms",
                                                   "mlp_forward_ms",
                                                   "loss_ms",
                                                   "mlp_input_gradient_ms",
                                                   "hash_gradient_ms",
                                                   "mlp_gradient_ms",
                                                   "adam_ms",
                                                   "host_total_ms",
                                                   "gpu_total_ms"};

// Returns the keys in the record's own iteration order, so comparing the result with a list checks
// the order as well as the names.
std::vector<std::string> keys_of(const core::Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// loss, resident 0.25, backward 3.0, forward 1.0, ..., mlp_gradient 0.5,
// adam 0.25, host 9.0 (and extra values where a case asks).
std::vector<double> profile_values(std::size_t n) {
  // The four summed entries give 0.25 + 3.0 + 0.5 + 0.25 = 4.0. The forward time of 1.0 and the
  // 7.0 entries are parts that must stay out of the total, and adding one of them would show.
  // These values are exact in binary, so the sum can be compared without a tolerance.
  std::vector<double> values = {0.125, 0.25, 3.0, 1.0,  7.0, 7.0,  7.0,
                                7.0,   7.0,  0.5, 0.25, 9.0, 11.0, 12.0};
  // Keeps the first n values. Sizes up to 14 make sense here; a larger one would add zeros at the
  // end.
  values.resize(n);
  return values;
}

TEST_F(FitRuntimeTest, ProfileTrainStepRecord) {
  FitRuntime cpu_fit(small_config());
  EXPECT_EQ(
      message_of<core::RuntimeError>([&] { cpu_fit.profile_train_step(kCoords, kTargets, 1e-3); }),
      "GPU profiling requires device='wgpu' or device='cuda'");

  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  control->profile_values = profile_values(12);
  const core::Json record = fit.profile_train_step(kCoords, kTargets, 1e-3);
  EXPECT_EQ(keys_of(record), kStepProfileKeys);
  EXPECT_EQ(record["gpu_total_ms"].get<double>(), 4.0);
  EXPECT_EQ(record["host_total_ms"].get<double>(), 9.0);
  EXPECT_EQ(record["loss"].get<double>(), 0.125);

  // One value short is refused outright here, whereas the pool version accepts a short result and
  // fails only when an entry of the sum is missing.
  control->profile_values = profile_values(11);
  EXPECT_THROW(fit.profile_train_step(kCoords, kTargets, 1e-3), core::ValueError);

  // After a fallback the adapter is on the CPU and refuses to profile.
  control->fail("train_step", FailMode::kAlways);
  fit.train_step(kCoords, kTargets, 1e-3);
  EXPECT_THROW(fit.profile_train_step(kCoords, kTargets, 1e-3), core::RuntimeError);
}

TEST_F(FitRuntimeTest, ProfilePoolStepRecord) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.upload_training_pool(kCoords, kTargets);
  // Twelve values fill the record exactly; with fourteen the surplus 11.0 and 12.0 must leave
  // neither a key nor a change in the total.
  for (std::size_t n : {12u, 14u}) {
    control->profile_values = profile_values(n);
    const core::Json record = fit.profile_train_step_from_pool(2, 1e-3);
    EXPECT_EQ(keys_of(record), kPoolProfileKeys) << n;
    EXPECT_EQ(record["gpu_total_ms"].get<double>(), 4.0);
  }
  EXPECT_EQ(control->last("profile_train_step_from_pool").scalars,
            (std::vector<double>{2, 1e-3, 0}));
  // Ten values end with mlp_gradient_ms, so adam_ms is the first summed entry that is missing and
  // the one the error names.
  control->profile_values = profile_values(10);
  EXPECT_EQ(message_of<core::KeyError>([&] { fit.profile_train_step_from_pool(2, 1e-3); }),
            "'adam_ms'");
  // With the loss alone, the first entry of the sum is already missing, so the error names
  // resident_sample_ms.
  control->profile_values = profile_values(1);
  EXPECT_EQ(message_of<core::KeyError>([&] { fit.profile_train_step_from_pool(2, 1e-3); }),
            "'resident_sample_ms'");
}

// ---------------------------------------------------------------------------
// Evaluation and the cached decoder

TEST_F(FitRuntimeTest, DecoderIsBuiltOncePerWeightState) {
  auto control = gpu("wgpu");
  // Without an evaluation of its own the trainer cannot answer forward, which forces the adapter
  // onto its cached decoder.
  control->has_forward = false;
  FitRuntime fit(small_config(), "wgpu");
  fit.initialize_weights(9);
  fit.upload_training_pool(kCoords, kTargets);
  const auto decoders = [&] {
    int n = 0;
    // The runtime logs trainers and decoders in one list. Searching at position 0 only makes rfind
    // a prefix test, and the true results add up as ones.
    for (const auto& name : runtime_.created()) n += name.rfind("decoder:", 0) == 0;
    return n;
  };

  const std::vector<float> first = fit.forward(kCoords);
  fit.forward(kCoords);
  EXPECT_EQ(decoders(), 1);
  fit.profile_train_step_from_pool(2, 1e-3);  // keeps the decoder
  EXPECT_EQ(fit.forward(kCoords), first);
  EXPECT_EQ(decoders(), 1);
  // A training step changes the weights, so the cached decoder must go. The next forward differs
  // from the first result and brings the decoder count to 2; a stale decoder would repeat the old
  // output.
  fit.train_step_from_pool(4, 1e-2);
  EXPECT_NE(fit.forward(kCoords), first);
  EXPECT_EQ(decoders(), 2);
  EXPECT_EQ(runtime_.created().back(), "decoder:wgpu");

  // After a fallback to a CPU trainer without its own evaluation, the
  // decoder is of the CPU class and sees the weights carried over.
  runtime_.install_trainer_double("cpu")->has_forward = false;
  const std::vector<float> before = fit.forward(kCoords);
  control->fail("train_step", FailMode::kAlways);
  // With a learning rate of 0.0 the step repeated on the CPU leaves the weights as they were. The
  // outputs can therefore be compared exactly with those of the GPU decoder before the failure.
  ASSERT_NO_THROW(fit.train_step(kCoords, kTargets, 0.0));
  EXPECT_EQ(fit.device(), "cpu");
  EXPECT_EQ(fit.forward(kCoords), before);
  EXPECT_EQ(runtime_.created().back(), "decoder:cpu");
}

TEST_F(FitRuntimeTest, DiagnosticsPassThrough) {
  FitRuntime fit(small_config());
  fit.initialize_weights(11);
  const double loss = fit.mse_loss(kCoords, kTargets);
  const auto [loss2, gradients] = fit.loss_and_gradients(kCoords, kTargets);
  // Both diagnostics evaluate the same weights, so the losses must match exactly. There is one
  // gradient per weight, and the step counter stays at 0 because neither call updates anything.
  EXPECT_EQ(loss, loss2);
  EXPECT_EQ(static_cast<std::int64_t>(gradients.size()), fit.weight_count());
  EXPECT_EQ(fit.step(), 0);
}

TEST_F(FitRuntimeTest, InitializeWeightsPassesSeed42ByDefault) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.initialize_weights();
  EXPECT_EQ(control->last("initialize_weights").scalars, std::vector<double>{42});
}

// ---------------------------------------------------------------------------
// Weight layout

TEST(FitRuntimeGrid, WeightCountFollowsTheSharedGeometry) {
  struct Case {
    core::Json config;
    const char* prefix;
    int dims;
    std::int64_t count;
  };
  // A count is features per level times the sum of the table sizes. In the second row that is 2 *
  // 128 = 256, since the limit of 2^19 is not reached; in the third 16.7 is cut to 16 and gives
  // the first row's result; with no levels the sum is empty and the count is 0.
  const Case cases[] = {
      // Levels of 16, 32, 64 vertices per axis: 256, 1024, 4096 entries,
      // tables capped at 2^10: 2 * (256 + 1024 + 1024).
      {{{"xy_n_levels", 3},
        {"xy_features_per_level", 2},
        {"xy_hash_size", 10},
        {"xy_base_resolution", 16},
        {"xy_per_level_scale", 2.0}},
       "xy",
       2,
       4608},
      // 5^3 = 125 vertices aligned to 128.
      {{{"t_n_levels", 1},
        {"t_features_per_level", 2},
        {"t_hash_size", 19},
        {"t_base_resolution", 5},
        {"t_per_level_scale", 2.0}},
       "t",
       3,
       256},
      // A fractional base resolution counts as its whole part.
      {{{"xy_n_levels", 3},
        {"xy_features_per_level", 2},
        {"xy_hash_size", 10},
        {"xy_base_resolution", 16.7},
        {"xy_per_level_scale", 2.0}},
       "xy",
       2,
       4608},
      {{{"xy_n_levels", 0},
        {"xy_features_per_level", 2},
        {"xy_hash_size", 10},
        {"xy_base_resolution", 16},
        {"xy_per_level_scale", 2.0}},
       "xy",
       2,
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Peer::grid_weight_count(c.config, c.prefix, c.dims), c.count) << c.config.dump();
  }
  // A missing geometry key is an error naming the key, with no default put in its place, because a
  // guessed value would shift the component boundaries without notice.
  core::Json missing = cases[0].config;
  missing.erase("xy_n_levels");
  EXPECT_EQ(message_of<core::KeyError>([&] { Peer::grid_weight_count(missing, "xy", 2); }),
            "'xy_n_levels'");
}

TEST_F(FitRuntimeTest, ExportedComponentsConcatenateToTheFlatBuffer) {
  // With the temporal grid disabled the phenology part is absent, and the decoder must follow the
  // spatial part directly.
  for (bool disable_temporal : {false, true}) {
    SCOPED_TRACE(disable_temporal);
    const core::Json config = small_config(disable_temporal);
    FitRuntime fit(config);
    fit.initialize_weights(13);
    const ExportedComponents parts = fit.export_weight_components();
    const native::ModelLayout layout = native::model_layout(config);

    std::vector<std::string> expected_names;
    std::vector<float> joined;
    for (std::size_t i = 0; i < parts.arrays.size(); ++i) {
      EXPECT_EQ(parts.arrays[i].size(), layout.components[i].size);
      joined.insert(joined.end(), parts.arrays[i].begin(), parts.arrays[i].end());
    }
    for (const auto& component : layout.components) expected_names.push_back(component.name);
    EXPECT_EQ(parts.names, expected_names);
    EXPECT_EQ(parts.names.back(), "decoder");
    // Joining the parts in order has to restore the trainer's buffer exactly, so no value is lost,
    // repeated or moved across a boundary.
    EXPECT_EQ(joined, fit.weights());
  }
}

TEST_F(FitRuntimeTest, ExportRefusesABufferThatDisagreesWithWeightCount) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  // Ten values are too few. One value more than the count is the subtler case: every grid could
  // still be cut from it and the decoder would just come out one too long, so only comparing the
  // lengths catches it.
  for (std::size_t size : {std::size_t{10}, static_cast<std::size_t>(fit.weight_count()) + 1}) {
    control->weights_size = size;
    EXPECT_THAT(message_of<core::RuntimeError>([&] { fit.export_weight_components(); }),
                HasSubstr("expected weight_count"));
  }
}

TEST_F(FitRuntimeTest, LoadWeightsHandsTheVectorToTheTrainer) {
  FitRuntime fit(small_config());
  fit.initialize_weights(2);
  std::vector<float> values = fit.weights();
  values[0] = 0.5f;
  EXPECT_EQ(fit.load_weights(values), fit.weight_count());
  EXPECT_EQ(fit.weights()[0], 0.5f);
  // One value short is rejected by the trainer and not by the adapter, which passes the length on
  // as it is.
  values.pop_back();
  EXPECT_THROW(fit.load_weights(values), core::ValueError);
}

// ---------------------------------------------------------------------------
// Resident pools

TEST_F(FitRuntimeTest, PoolsNeedAGpuTrainer) {
  FitRuntime fit(small_config());
  // A single float is also no valid row of coordinates. Getting the device message shows that the
  // device is checked before the arguments are looked at.
  const std::vector<float> invalid = {1.0f};
  EXPECT_EQ(message_of<core::RuntimeError>([&] { fit.upload_training_pool(invalid, invalid); }),
            "resident training pools require device='wgpu' or device='cuda'");
  EXPECT_NO_THROW(fit.clear_training_pools());
}

TEST_F(FitRuntimeTest, IndexedPoolPacksTargetsAndGeneratesCellCentres) {
  auto control = gpu("cuda");
  FitRuntime fit(small_config(), "cuda");
  // Two frames of a 3 x 2 cell grid (3 columns); samples 1 and 4 of frame 0, 2 of frame 1.
  const std::vector<std::uint32_t> indices = {1, 4, 8};
  const std::vector<float> targets = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const std::vector<float> times = {0.0f, 0.75f};

  // The name must match exactly. Short forms and other cases, such as those accepted in the
  // streaming environment variable, are refused here, and the count below shows that the runtime
  // is not called.
  for (const char* bad : {"f16", "half", "float64", "FLOAT16"}) {
    EXPECT_EQ(message_of<core::ValueError>(
                  [&] { fit.append_indexed_training_pool(indices, targets, times, 6, 3, bad); }),
              "target_dtype must be 'float16' or 'float32'");
  }
  EXPECT_EQ(control->count("append_indexed_training_pool"), 0);

  EXPECT_EQ(fit.append_indexed_training_pool(indices, targets, times, 6, 3, "float16"), 0);
  EXPECT_EQ(control->last("append_indexed_training_pool").words, pack_half_words(targets));
  // The second pool gets number 1. The same six targets now take six words, one bit pattern each,
  // where the half form takes three.
  EXPECT_EQ(fit.append_indexed_training_pool(indices, targets, times, 6, 3, "float32"), 1);
  const TrainerCall& f32 = control->last("append_indexed_training_pool");
  EXPECT_EQ(f32.scalars[1], 0.0);  // targets_f16 false
  EXPECT_EQ(f32.words.size(), 6u);
  EXPECT_EQ(f32.words[2], 0x40400000u);  // 3.0f

  // Fatal on purpose, since the pointer is dereferenced on the next line.
  ASSERT_NE(control->latest, nullptr);
  const auto& double_trainer = *control->latest;
  // Index g splits into frame g / 6 and cell g % 6; the cell has column cell % 3 and row cell / 3
  // on a grid of 6 / 3 = 2 rows. The centre is ((column + 0.5) / 3, (row + 0.5) / 2, time of the
  // frame). For g = 8 that is frame 1, cell 2, column 2, row 0, hence (2.5 / 3, 0.25, 0.75).
  const float third = (1.0f + 0.5f) / 3.0f;
  EXPECT_THAT(double_trainer.pool_coords(0),
              ElementsAre((1.0f + 0.5f) / 3.0f, 0.25f, 0.0f,     // g 1: column 1, row 0
                          third, 0.75f, 0.0f,                    // g 4: column 1, row 1
                          (2.0f + 0.5f) / 3.0f, 0.25f, 0.75f));  // g 8: frame 1, cell 2
  // Pool 0 was sent as halves, yet the targets compare equal, because small whole numbers have an
  // exact half representation.
  EXPECT_EQ(double_trainer.pool_targets(0), targets);
  EXPECT_EQ(fit.resident_training_pool_count(), 2);
  EXPECT_EQ(fit.resident_training_pool_total(), 6);

  // Cleared pools restart at number 0.
  fit.clear_training_pools();
  EXPECT_EQ(fit.resident_training_pool_count(), 0);
  EXPECT_EQ(fit.append_indexed_training_pool(indices, targets, times, 6, 3, "float16"), 0);
  const std::vector<std::uint32_t> empty_indices;
  const std::vector<float> empty_targets;
  // An empty pool is accepted, takes the next number like any other, and packs to no words rather
  // than to a padding word.
  EXPECT_EQ(fit.append_indexed_training_pool(empty_indices, empty_targets, times, 6, 3, "float16"),
            1);
  EXPECT_TRUE(control->last("append_indexed_training_pool").words.empty());
}

TEST_F(FitRuntimeTest, PoolStepsForwardTheirArgumentsAndDropTheDecoder) {
  auto control = gpu("wgpu");
  control->has_forward = false;
  FitRuntime fit(small_config(), "wgpu");
  fit.initialize_weights(4);
  EXPECT_EQ(fit.upload_training_pool(kCoords, kTargets), 0);  // usable without selecting
  fit.set_training_pool_importance_alpha(0.5);

  struct Case {
    const char* op;
    std::function<void()> call;
    std::vector<double> scalars;
  };
  // The scalars are listed in call order, with the importance flag last as 0 or 1. The range row
  // starts at 3 with stride 3 over four samples, so it visits 3, 6, 9 and 12 modulo 4, which is 3,
  // 2, 1, 0.
  const Case cases[] = {
      {"train_step_from_pool",
       [&] { EXPECT_GE(fit.train_step_from_pool(3, 1e-3), 0.0); },
       {3, 1e-3, 0}},
      {"train_step_from_pool_async",
       [&] { fit.train_step_from_pool_async(2, 1e-3); },
       {2, 1e-3, 0}},
      {"train_step_from_pool_range",
       [&] { EXPECT_GE(fit.train_step_from_pool_range(3, 3, 4, 1e-3), 0.0); },
       {3, 3, 4, 1e-3}},
      {"train_step_from_pool_range_async",
       [&] { fit.train_step_from_pool_range_async(1, 1, 2, 1e-3); },
       {1, 1, 2, 1e-3}},
      {"train_step_from_pool",
       [&] {
         // Importance sampling needs a distribution first; without this refresh the step is a
         // runtime error. It runs before the step so that the step is still the last recorded
         // call.
         fit.refresh_training_pool_cdf();
         fit.train_step_from_pool(2, 1e-3, true);
       },
       {2, 1e-3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Builds the decoder anew in every round, as the previous step dropped it; otherwise the check
    // after the call would hold without proving anything.
    fit.forward(kCoords);
    ASSERT_TRUE(Peer::has_decoder(fit));
    c.call();
    EXPECT_EQ(control->calls.back().op, c.op);
    EXPECT_EQ(control->calls.back().scalars, c.scalars);
    EXPECT_FALSE(Peer::has_decoder(fit));
  }
  // Range steps take (start + j * stride) mod pool size.
  EXPECT_THAT(control->last("train_step_from_pool_range").rows, ElementsAre(3, 2, 1, 0));
  // An uploaded distribution with all its weight on sample 2.
  const std::vector<float> cdf = {0.0f, 0.0f, 0.5f, 0.5f};
  // The values are cumulative: only entry 2 rises above the one before it, from 0.0 to 0.5, so
  // each draw lands on sample 2. The last value is 0.5, so the distribution need not end at 1. The
  // call returns the number of samples.
  EXPECT_EQ(fit.update_training_pool_cdf(cdf), 4);
  fit.train_step_from_pool(3, 1e-3, true);
  EXPECT_THAT(control->last("train_step_from_pool").rows, ElementsAre(2, 2, 2));
  EXPECT_EQ(fit.select_training_pool(0), 0);
}

TEST_F(FitRuntimeTest, PoolFailuresPassThroughWithoutFallback) {
  gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  EXPECT_THROW(fit.train_step_from_pool(4, 1e-3), core::RuntimeError);  // no pool yet
  // Pool 2 does not exist, but the number is inside the 32-bit range, so the adapter lets it
  // through and the runtime is the one to refuse it. That gives a RuntimeError and not the
  // ValueError of a range check.
  EXPECT_THROW(fit.select_training_pool(2), core::RuntimeError);
  fit.upload_training_pool(kCoords, kTargets);
  EXPECT_THROW(fit.train_step_from_pool(2, 1e-3, true), core::RuntimeError);  // no distribution
  EXPECT_EQ(fit.device(), "wgpu");
  EXPECT_EQ(fit.fallback_reason(), std::nullopt);
}

TEST_F(FitRuntimeTest, PoolArgumentsAreRangeCheckedBeforeNarrowing) {
  auto control = gpu("wgpu");
  FitRuntime fit(small_config(), "wgpu");
  fit.upload_training_pool(kCoords, kTargets);
  // Forgets the upload, so that an empty list at the end proves that none of the rejected calls
  // reached the trainer.
  control->calls.clear();
  // The first value outside the range. Cut to 32 bits it would become 0, and -1 would become
  // 4294967295, so without the check the runtime would quietly work with a different number.
  const std::int64_t too_big = std::int64_t{1} << 32;
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"batch_size must be between 0 and 4294967295, got -1",
       [&] { fit.train_step_from_pool(-1, 1e-3); }},
      {"batch_size must be between 0 and 4294967295, got 4294967296",
       [&] { fit.train_step_from_pool_async(too_big, 1e-3); }},
      {"start must be between 0 and 4294967295, got -3",
       [&] { fit.train_step_from_pool_range(-3, 1, 2, 1e-3); }},
      {"stride must be between 0 and 4294967295, got 4294967296",
       [&] { fit.train_step_from_pool_range_async(0, too_big, 2, 1e-3); }},
      {"index must be between 0 and 4294967295, got -1", [&] { fit.select_training_pool(-1); }},
      {"batch_size must be between 0 and 4294967295, got -2",
       [&] { fit.profile_train_step_from_pool(-2, 1e-3); }},
      {"grid_width must be between 0 and 4294967295, got -1",
       [&] {
         // The pool is empty and still refused, so the grid width is checked even when there is no
         // index to place on the grid.
         const std::vector<std::uint32_t> none;
         const std::vector<float> times = {0.0f};
         fit.append_indexed_training_pool(none, std::span<const float>(), times, 4, -1, "float32");
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<core::ValueError>(c.call), c.message);
  }
  EXPECT_TRUE(control->calls.empty());
}

}  // namespace
}  // namespace zorvkit::encoder
