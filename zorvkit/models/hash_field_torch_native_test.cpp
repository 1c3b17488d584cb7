// HashFieldTorch against the native CPU decoder: the same flat weight buffer
// must give the same outputs on both.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/json.hpp"
#include "zorvkit/models/hash_field_torch.hpp"
#include "zorvkit/models/tensor_threads.hpp"
#include "zorvkit/native/runtime_eval.hpp"

namespace zorvkit::models {
namespace {

// Hashed and dense levels in both grids; decoder input 16 + 12 = 28,
// padded to 32.
HashFieldParams params(bool disable_temporal, std::int64_t block) {
  HashFieldParams p;
  p.n_output_dims = 3;
  p.xy_hash_size = 10;
  p.xy_base_resolution = 8;
  p.xy_n_levels = 8;
  p.xy_per_level_scale = 1.5;
  p.xy_features_per_level = 2;
  p.t_hash_size = 10;
  p.t_base_resolution = 4;
  p.t_n_levels = 6;
  p.t_per_level_scale = 1.5;
  p.t_features_per_level = 2;
  p.spatial_scale = 0.5;
  p.decoder_hidden = 32;
  p.n_hidden_layers = 2;
  p.disable_temporal = disable_temporal;
  // The decoder predicts a whole block at once, so a 2x2 block needs 3 * 2 * 2 = 12 outputs where
  // a 1x1 block needs 3.
  p.block_size = {block, block};
  return p;
}

TEST(HashFieldTorchNative, SameBufferGivesTheSameOutputs) {
  set_tensor_threads(2);
  for (const bool disable_temporal : {false, true}) {
    for (const std::int64_t block : {1, 2}) {
      const std::string name = std::string(disable_temporal ? "temporal off" : "hash3d") + ", block " +
                               std::to_string(block) + "x" + std::to_string(block);
      HashFieldTorch net(params(disable_temporal, block));
      // The four combinations seed with 10, 11, 20 and 21, so each gets its own repeatable
      // weights, and the coordinates drawn further down follow from the same seed.
      torch::manual_seed(block * 10 + disable_temporal);
      const auto buffer = torch::randn({static_cast<std::int64_t>(net.layout().weight_count)}) * 0.5;
      net.load_weights_from_flat_buffer(buffer);

      // The native side is configured from the network's own exported settings. The count check
      // that follows must hold before the raw floats are handed over, because both sides find
      // their weights by position.
      native::RuntimeEval decoder(core::json_dumps(net.config_params()));
      decoder.set_thread_count(2);
      ASSERT_EQ(decoder.weight_count(), buffer.numel()) << name;
      decoder.load_weights(std::span<const float>(buffer.data_ptr<float>(), static_cast<std::size_t>(buffer.numel())));

      const auto coords = torch::rand({512, 3});
      const std::vector<float> expected =
          decoder.forward(std::span<const float>(coords.data_ptr<float>(), 512 * 3));
      torch::NoGradGuard no_grad;
      const auto out = net.forward(coords).output.contiguous();
      ASSERT_EQ(out.numel(), static_cast<std::int64_t>(expected.size())) << name;
      // from_blob neither copies nor checks the length, so the size assertion has to come first
      // and expected must outlive this view. The const_cast only satisfies the signature; the view
      // is just read.
      const auto reference = torch::from_blob(const_cast<float*>(expected.data()), out.sizes(), torch::kFloat);
      // Rules out a hollow match: two outputs near zero would pass the 1e-5 comparison whatever
      // the code did.
      EXPECT_GT(reference.abs().max().item<float>(), 0.1f) << name;
      EXPECT_LE((out - reference).abs().max().item<float>(), 1e-5f) << name;
    }
  }
}

}  // namespace
}  // namespace zorvkit::models
