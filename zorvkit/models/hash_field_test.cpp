#include "zorvkit/models/hash_field.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/torch/tcnn_stand_in.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/models/hash_field_torch.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace zorvkit::models {
namespace {

using zorvkit::testing::TcnnStandIn;

// The expected strings and sizes in the tests follow from these numbers. Three levels of 2
// features give 6 spatial columns and two levels of 2 give 4 spatio-temporal ones, so the decoder
// takes 10 inputs; 2 bands times a 2 by 1 block give 4 outputs.
HashFieldParams small_params() {
  HashFieldParams p;
  p.n_output_dims = 2;
  p.xy_hash_size = 8;
  p.xy_base_resolution = 4;
  p.xy_n_levels = 3;
  p.xy_per_level_scale = 2.0;
  p.xy_features_per_level = 2;
  p.t_hash_size = 8;
  p.t_base_resolution = 4;
  p.t_n_levels = 2;
  p.t_per_level_scale = 1.5;
  p.t_features_per_level = 2;
  p.spatial_scale = 0.5;
  p.decoder_hidden = 16;
  p.n_hidden_layers = 2;
  p.block_size = {2, 1};
  return p;
}

// Code and time grids both come out 2 x 2 = 4 columns wide, as the latent layout requires. The t_
// settings inherited from small_params stay set, but no three-input grid is built from them here.
HashFieldParams latent_params() {
  HashFieldParams p = small_params();
  p.temporal_mode = "latent";
  p.code_hash_size = 8;
  p.code_base_resolution = 4;
  p.code_n_levels = 2;
  p.code_per_level_scale = 2.0;
  p.code_features_per_level = 2;
  p.t1d_hash_size = 6;
  p.t1d_base_resolution = 8;
  p.t1d_n_levels = 2;
  p.t1d_per_level_scale = 1.5;
  p.t1d_features_per_level = 2;
  return p;
}

// The temporal mode keeps its "hash3d" default, yet disable_temporal wins: the decoder sees the 6
// spatial columns only.
HashFieldParams disabled_params() {
  HashFieldParams p = small_params();
  p.disable_temporal = true;
  return p;
}

class HashFieldTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tensor_threads(2); }
  std::shared_ptr<TcnnStandIn> bindings_ = std::make_shared<TcnnStandIn>();
};

TEST_F(HashFieldTest, WithoutTinyCudaNnConstructionIsAMissingLibraryError) {
  // The expected error depends on no bindings being registered in this process, so that
  // precondition is asserted first.
  ASSERT_EQ(tcnn_bindings(), nullptr);
  try {
    HashField net(small_params());
    FAIL() << "no error";
  } catch (const core::MissingLibraryError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("HashField"), std::string::npos);
    EXPECT_NE(message.find("tinycudann"), std::string::npos);
    EXPECT_NE(message.find("HashFieldTorch"), std::string::npos);
  }
}

TEST_F(HashFieldTest, FactoriesAreCalledInComponentOrder) {
  struct Case {
    const char* name;
    HashFieldParams params;
    std::vector<std::string> calls;  // factory, inputs, outputs, configuration
  };
  // Each expected line reads factory, inputs, outputs, configuration. An encoding is recorded with
  // 0 outputs because its width follows from levels times features.
  const std::string spatial =
      R"(Encoding 2 0 {"otype": "HashGrid", "n_levels": 3, "n_features_per_level": 2, "log2_hashmap_size": 8, "base_resolution": 4, "per_level_scale": 2.0})";
  const std::string decoder_tail =
      R"({"otype": "FullyFusedMLP", "activation": "ReLU", "output_activation": "None", "n_neurons": 16, "n_hidden_layers": 2})";
  // With the temporal branch off, the deformation calls stand out: its grid gives 4 x 2 = 8
  // columns to a network with 2 outputs, and both come before the spatial grid.
  HashFieldParams deform = disabled_params();
  deform.enable_deformation = true;
  const std::vector<Case> cases = {
      {"hash3d", small_params(),
       {spatial,
        R"(Encoding 3 0 {"otype": "HashGrid", "n_levels": 2, "n_features_per_level": 2, "log2_hashmap_size": 8, "base_resolution": 4, "per_level_scale": 1.5})",
        "Network 10 4 " + decoder_tail}},
      {"latent", latent_params(),
       {spatial,
        R"(Encoding 2 0 {"otype": "HashGrid", "n_levels": 2, "n_features_per_level": 2, "log2_hashmap_size": 8, "base_resolution": 4, "per_level_scale": 2.0})",
        R"(Encoding 2 0 {"otype": "HashGrid", "n_levels": 2, "n_features_per_level": 2, "log2_hashmap_size": 6, "base_resolution": 8, "per_level_scale": 1.5})",
        "Network 10 4 " + decoder_tail}},
      {"deformation, temporal off", deform,
       {R"(Encoding 3 0 {"otype": "HashGrid", "n_levels": 4, "n_features_per_level": 2, "log2_hashmap_size": 14, "base_resolution": 16, "per_level_scale": 1.5})",
        R"(Network 8 2 {"otype": "FullyFusedMLP", "activation": "ReLU", "output_activation": "None", "n_neurons": 64, "n_hidden_layers": 1})",
        spatial, "Network 6 4 " + decoder_tail}},
  };
  for (const auto& c : cases) {
    auto bindings = std::make_shared<TcnnStandIn>();
    HashField net(c.params, bindings);
    std::vector<std::string> calls;
    for (const auto& call : bindings->calls()) {
      calls.push_back(call.factory + " " + std::to_string(call.n_input_dims) + " " +
                      std::to_string(call.n_output_dims) + " " + core::json_dumps(call.config));
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST_F(HashFieldTest, ConfigParamsAndLatentWidthCheck) {
  HashField plain(small_params(), bindings_);
  EXPECT_EQ(plain.config_params().size(), 21u);
  EXPECT_EQ(plain.config_params()["block_pixels"], 2);
  EXPECT_EQ(plain.decoder_output_dim(), 4);

  HashField latent(latent_params(), bindings_);
  const auto& config = latent.config_params();
  // The 21 common keys plus the ten code_ and t1d_ settings.
  EXPECT_EQ(config.size(), 31u);
  EXPECT_EQ(config["code_n_levels"], 2);
  EXPECT_EQ(config["t1d_per_level_scale"], 1.5);

  HashFieldParams mismatch = latent_params();
  // Three time levels of 2 features make 6 columns against the code grid's 4, the pair quoted in
  // the message.
  mismatch.t1d_n_levels = 3;
  try {
    HashField net(mismatch, bindings_);
    FAIL() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "latent mode: enc_code and enc_time must have equal output dims (4 vs 6)");
  }
}

TEST_F(HashFieldTest, AgreesWithHashFieldTorchOnTheSameBuffer) {
  for (const auto& p : {small_params(), latent_params(), disabled_params()}) {
    HashField field(p, bindings_);
    HashFieldTorch twin(p);
    // Seeding after both constructors makes the buffer, the coordinates and the samples drawn by
    // verify_against_tcnn repeatable, whatever random numbers initialisation used.
    torch::manual_seed(21);
    const auto buffer = torch::randn({static_cast<std::int64_t>(twin.layout().weight_count)}) * 0.3;
    ::testing::internal::CaptureStdout();
    field.load_weights_from_flat_buffer(buffer);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Weights loaded successfully. Total params: " + std::to_string(buffer.numel()) + "\n");
    twin.load_weights_from_flat_buffer(buffer);
    EXPECT_TRUE(torch::equal(field.params(), buffer)) << p.temporal_mode;

    torch::NoGradGuard no_grad;
    const auto x = torch::rand({64, 3});
    const auto a = field.forward(x);
    const auto b = twin.forward(x);
    EXPECT_FALSE(a.offsets.has_value());
    // The two networks reach the result through different grid code, so rounding may differ and a
    // small bound replaces exact equality.
    EXPECT_LE((a.output - b.output).abs().max().item<float>(), 1e-5) << p.temporal_mode;

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(twin.verify_against_tcnn(field));
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[Verify\] MAE=\d+\.\d{6}  MaxErr=\d+\.\d{6}  \(PASS\)\n)")))
        << line;
  }
}

TEST_F(HashFieldTest, VerifyFailsOnNaNAndAtTheTolerance) {
  HashField field(disabled_params(), bindings_);
  HashFieldTorch twin(disabled_params());
  auto buffer = torch::zeros({static_cast<std::int64_t>(twin.layout().weight_count)});
  twin.load_weights_from_flat_buffer(buffer);
  // The twin copied the zeros when it loaded them, so overwriting the buffer now changes only what
  // the reference network receives.
  buffer.fill_(std::numeric_limits<float>::quiet_NaN());
  ::testing::internal::CaptureStdout();
  field.load_weights_from_flat_buffer(buffer);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  // A NaN mean compares false with any tolerance, so the result is a failure rather than an
  // accidental pass.
  EXPECT_FALSE(twin.verify_against_tcnn(field, 20));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Verify] MAE=nan  MaxErr=nan  (FAIL)\n");

  // Both networks output exactly 0: MAE 0 is not below a tolerance of 0.
  ::testing::internal::CaptureStdout();
  field.load_weights_from_flat_buffer(torch::zeros_like(buffer));
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(twin.verify_against_tcnn(field, 20, 0.0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Verify] MAE=0.000000  MaxErr=0.000000  (FAIL)\n");
}

TEST_F(HashFieldTest, LoadChecksLengthAndLeavesDeformationOut) {
  HashFieldParams p = small_params();
  p.enable_deformation = true;
  HashField field(p, bindings_);
  const auto before = field.params();
  const auto n = before.numel();
  // The deformation branch is not part of the buffer.
  EXPECT_EQ(n, static_cast<std::int64_t>(native::model_layout(layout_config(p)).weight_count));
  // One float short and five too many: both directions must be rejected before any weight changes,
  // and without the success line.
  for (const std::int64_t length : {n - 1, n + 5}) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(field.load_weights_from_flat_buffer(torch::ones({length})), core::ValueError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(torch::equal(field.params(), before));
  }
  try {
    field.load_weights_from_flat_buffer(torch::ones({n - 1}));
  } catch (const core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Buffer too small: need " + std::to_string(n) + ", got " + std::to_string(n - 1));
  }
}

TEST_F(HashFieldTest, DeformationAnchorAndCoordinateForms) {
  HashFieldParams p = small_params();
  p.enable_deformation = true;
  p.ref_t_for_deformation = 0.25;
  HashField field(p, bindings_);
  {
    torch::NoGradGuard no_grad;
    // Random table values give the deformation network non-constant input, so offsets away from
    // the anchor can be seen to differ from zero.
    field.enc_deform->params().uniform_(-1.0, 1.0);
  }
  torch::NoGradGuard no_grad;
  auto x = torch::rand({6, 3});
  // Only row 0 is placed on the anchor time; 0.25 is exact in 32-bit floats.
  x[0][2] = 0.25f;
  const auto r3 = field.forward(x);
  ASSERT_TRUE(r3.offsets.has_value());
  EXPECT_TRUE((*r3.offsets)[0].eq(0).all().item<bool>());
  EXPECT_TRUE((*r3.offsets).narrow(0, 1, 5).ne(0).any().item<bool>());
  // Inserts a z column of 7.0 before t. It must have no effect, and widening to double and back
  // loses nothing, so outputs and offsets can be compared exactly.
  const auto four = torch::cat({x.narrow(1, 0, 2), torch::full({6, 1}, 7.0f), x.narrow(1, 2, 1)}, 1);
  const auto r4 = field.forward(four.to(torch::kDouble));
  EXPECT_TRUE(torch::equal(r4.output, r3.output));
  EXPECT_TRUE(torch::equal(*r4.offsets, *r3.offsets));
}

}  // namespace
}  // namespace zorvkit::models
