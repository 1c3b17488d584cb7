/*
 * Exercises the runtime's device-keyed trainer and decoder classes on a build with only the CPU
 * device: weights pass from a trainer to a decoder, and both must then give the same output. GPU
 * names are known but refuse creation, while unknown names are key errors. The last test binds a
 * null runtime for a scope and checks that the built-in one returns afterwards.
 */
#include "zorvkit/native/runtime.hpp"

#include <string>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/test_support_test.hpp"

namespace zorvkit::native {
namespace {

using testing::text;
using testing::tiny_config;

TEST(Runtime, BuiltInClassesByDevice) {
  // Must stop the test on failure, since the next line dereferences the pointer.
  ASSERT_TRUE(HAS_NATIVE());
  const Runtime& rt = *native_runtime();
  const std::string config = text(tiny_config());
  auto trainer = rt.create_trainer("cpu", config);
  EXPECT_EQ(trainer->output_dim(), 3);
  EXPECT_EQ(trainer->initialize_weights(42), trainer->weight_count());
  auto decoder = rt.create_decoder("cpu", config);
  // The decoder takes the trainer's weights, so the forward results below can be compared for
  // exact equality.
  EXPECT_EQ(decoder->load_weights(trainer->weights()), trainer->weight_count());
  const std::vector<float> c = {0.25f, 0.75f, 0.5f};
  EXPECT_EQ(decoder->forward(c), trainer->forward(c));
  EXPECT_FALSE(decoder->has_load_gpu_recipe());
  EXPECT_FALSE(decoder->adapter_name().has_value());
  EXPECT_FALSE(rt.wgpu_adapters_json().has_value());
  // The optional hooks are absent on this build, and refuse to be called.
  EXPECT_FALSE(rt.has_native_batch_gather());
  EXPECT_THROW((void)rt.create_native_batch_gather(4), core::NotImplementedError);
  EXPECT_FALSE(rt.has_native_residual_filter_1x1());
  EXPECT_THROW((void)rt.native_residual_filter_1x1({}, {}, {}), core::NotImplementedError);

  // The GPU classes exist but cannot be created on this build.
  const std::vector<std::pair<const char*, const char*>> gpu = {
      {"wgpu", "NativeWgpuTrainer is unavailable: this build of zorvkit has no WGPU device"},
      {"cuda", "NativeCudaTrainer is unavailable: this build of zorvkit has no CUDA device"}};
  for (const auto& [device, message] : gpu) {
    EXPECT_TRUE(rt.has_trainer_class(device));
    EXPECT_TRUE(rt.has_decoder_class(device));
    try {
      (void)rt.create_trainer(device, config);
      ADD_FAILURE() << device;
    } catch (const core::RuntimeError& e) {
      // rfind from position 0 can only match at index 0, so this is a prefix test and the text
      // after the prefix may vary.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
    EXPECT_THROW((void)rt.create_decoder(device, config), core::RuntimeError);
  }
  EXPECT_FALSE(rt.has_trainer_class("tpu"));
  EXPECT_THROW((void)rt.create_trainer("tpu", config), core::KeyError);
  // Device names are matched case-sensitively: "CPU" is as unknown as "tpu".
  EXPECT_THROW((void)rt.create_decoder("CPU", config), core::KeyError);
}

TEST(Runtime, TestsCanSimulateAMissingRuntime) {
  {
    ScopedRuntimeBinding missing(nullptr);
    EXPECT_FALSE(HAS_NATIVE());
    EXPECT_EQ(native_runtime(), nullptr);
  }
  EXPECT_TRUE(HAS_NATIVE());
  EXPECT_EQ(native_runtime(), &builtin_runtime());
}

}  // namespace
}  // namespace zorvkit::native
