// The decoder adapter over the runtime this build ships: a CPU decoder, and
// WGPU and CUDA classes whose creation fails on a machine without them.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/runtime_eval.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

// Two bands give two outputs per query point, and the size check in the first test rests on that.
// The weight count isn't written here because model_layout derives it from these fields.
const Json kTinyConfig = {{"type", "HashField"},          {"n_bands", 2},
                          {"xy_hash_size", 6},            {"xy_base_resolution", 3},
                          {"xy_n_levels", 2},             {"xy_per_level_scale", 2.0},
                          {"xy_features_per_level", 2},   {"t_hash_size", 6},
                          {"t_base_resolution", 2},       {"t_n_levels", 2},
                          {"t_per_level_scale", 2.0},     {"t_features_per_level", 2},
                          {"spatial_scale", 0.5},         {"decoder_hidden", 16},
                          {"n_hidden_layers", 1},         {"block_size", {1, 1}}};

// Takes the length from the layout so that the network fits the config, and draws from a fixed
// seed so that repeated runs load the same values.
FloatWeights tiny_weights() {
  const auto count = native::model_layout(kTinyConfig).weight_count;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  auto w = std::make_shared<std::vector<float>>(count);
  for (auto& v : *w) v = dist(rng);
  return w;
}

const std::vector<float> kCoords = {0.1f, 0.2f, 0.3f, 0.9f, 0.8f, 0.7f, 0.5f, 0.25f, 0.0f};

// Compares bit patterns, not values: 0.0 and -0.0 differ here, and NaNs with the same bits match.
// The size test must come first because memcmp reads a.size() floats from both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(BuiltinRuntime, WgpuReadersServeFromTheCpuHere) {
  ASSERT_TRUE(HAS_NATIVE());
  const FloatWeights weights = tiny_weights();
  RuntimeEval cpu(kTinyConfig, "cpu");
  cpu.load_weights(weights);
  const std::vector<float> expected = cpu.forward(kCoords);
  // Nine coordinates are three points of three values, and two bands per point make six outputs.
  ASSERT_EQ(expected.size(), 6u);

  // Without a pool the WGPU decoder is created in the constructor, so the move to the CPU already
  // shows before weights are loaded.
  RuntimeEval direct(kTinyConfig, "wgpu");
  EXPECT_EQ(direct.device(), "cpu");
  EXPECT_TRUE(direct.fallback_reason().has_value());
  direct.load_weights(weights);
  EXPECT_TRUE(same_bits(direct.forward(kCoords), expected));

  // A pooled reader falls back at its first load; the pool stays empty.
  auto pool = std::make_shared<NativeWgpuDecoderPool>(2);
  RuntimeEval pooled(kTinyConfig, "wgpu", pool);
  // Creation of a WGPU decoder has not been tried yet, so the reader still reports the requested
  // device.
  EXPECT_EQ(pooled.device(), "wgpu");
  EXPECT_EQ(pooled.out_dim(), 2);
  EXPECT_EQ(pooled.load_weights(weights), static_cast<std::int64_t>(weights->size()));
  EXPECT_EQ(pooled.device(), "cpu");
  EXPECT_TRUE(pooled.fallback_reason().has_value());
  EXPECT_FALSE(pooled.uses_shared_wgpu_pool());
  EXPECT_TRUE(same_bits(pooled.forward(kCoords), expected));
  const Json info = pool->cache_info();
  EXPECT_EQ(info["slots"], 0);
  EXPECT_EQ(info["uploads"], 0);
  EXPECT_EQ(info["decoder_rebuilds"], 0);

  // A window equals the same points queried one by one.
  const std::vector<float> window = cpu.forward_window(1, 2, 4.0, 8.0, 2, 4, 0.5);
  // Sample centres, x running fastest: x is (1 + 0.5) / 4 = 0.375 and then 0.625, y is (2 + 0.5) /
  // 8 = 0.3125 and then 0.4375. These fractions are exact in float, which lets the comparison be
  // bitwise.
  const std::vector<float> points = {0.375f, 0.3125f, 0.5f, 0.625f, 0.3125f, 0.5f,
                                     0.375f, 0.4375f, 0.5f, 0.625f, 0.4375f, 0.5f};
  EXPECT_TRUE(same_bits(window, cpu.forward(points)));

  // CUDA has no CPU fallback, so the creation error leaves the constructor.
  EXPECT_THROW(RuntimeEval(kTinyConfig, "cuda"), core::RuntimeError);
  EXPECT_EQ(list_wgpu_adapters(), Json::array());
}

// Packed weights reach a decoder without a recipe upload as the reader
// stack's float32 decoding: the same network as loading those floats.
TEST(BuiltinRuntime, PackedWeightsDecodeToTheSameNetwork) {
  const auto count = native::model_layout(kTinyConfig).weight_count;
  std::mt19937 rng(5);
  // The int8 mode stores one byte per weight, so the buffer length equals the weight count.
  std::string raw(count, '\0');
  for (auto& c : raw) c = static_cast<char>(rng() & 0xff);
  const Json info = {{"mode", "int8"}, {"scale", 127.0}};
  const auto packed = std::make_shared<const PackedWeights>(
      packed_weights(std::make_shared<const std::string>(raw), info));

  RuntimeEval from_packed(kTinyConfig, "cpu");
  EXPECT_EQ(from_packed.load_weights(packed), static_cast<std::int64_t>(count));
  RuntimeEval from_floats(kTinyConfig, "cpu");
  // Decoding the same record by hand leaves the upload path as the only difference between the two
  // readers.
  from_floats.load_weights(std::make_shared<const std::vector<float>>(packed->decode()));
  EXPECT_TRUE(same_bits(from_packed.forward(kCoords), from_floats.forward(kCoords)));
}

}  // namespace
}  // namespace zorvkit::reader
