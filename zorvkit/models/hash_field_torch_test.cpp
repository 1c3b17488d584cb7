/*
 * Checks a hash-grid field network on the tensor library against hand-written arithmetic, fixed
 * sizes and exact error messages. Two base settings, one per temporal mode, are varied by the
 * tests. The usual path is to draw a seeded flat buffer, import it, and compare the outputs or a
 * fresh export with what the buffer implies. Where a result is computed from the buffer, the
 * import must come before forward, since the grids start with random tables of their own. The
 * network's layout supplies the decoder offsets, so the reference decoder and the padding checks
 * follow it when sizes change.
 */
#include "zorvkit/models/hash_field_torch.hpp"

#include <torch/nn/modules/linear.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace zorvkit::models {
namespace {

// A small "hash3d" network: spatial 3 levels x 2 (width 6), spatio-temporal
// 2 levels x 2 (width 4): decoder input 10, padded to 16.
HashFieldParams small_params() {
  HashFieldParams p;
  p.n_output_dims = 3;
  p.xy_hash_size = 8;
  p.xy_base_resolution = 4;
  p.xy_n_levels = 3;
  p.xy_per_level_scale = 2.0;
  p.xy_features_per_level = 2;
  p.t_hash_size = 8;
  p.t_base_resolution = 4;
  p.t_n_levels = 2;
  p.t_per_level_scale = 2.0;
  p.t_features_per_level = 2;
  p.spatial_scale = 0.5;
  p.decoder_hidden = 16;
  p.n_hidden_layers = 2;
  return p;
}

// The code and time grids are multiplied element by element, so their widths must agree: 2 levels
// x 2 features = 4 for both. The decoder input therefore stays 6 + 4 = 10, as in the hash3d
// settings.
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

// Returns the names in iteration order, so comparing with a list pins the order of the keys as
// well as the set.
std::vector<std::string> keys(const core::Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Seeds the global generator, so random coordinates a test draws afterwards are repeatable too.
// The length comes from the network's layout, which the import demands exactly.
torch::Tensor random_buffer(const HashFieldTorch& net, std::uint64_t seed) {
  torch::manual_seed(seed);
  return torch::randn({static_cast<std::int64_t>(net.layout().weight_count)}) * 0.3;
}

// Joins the components in export order, which is also the order the import reads. cat allocates
// new storage, so the result is a snapshot that later imports cannot change.
torch::Tensor exported(HashFieldTorch& net) {
  std::vector<torch::Tensor> parts;
  for (const auto& c : net.export_weight_components().first) parts.push_back(c.detach());
  return torch::cat(parts);
}

// The decoder evaluated straight from its segment of the flat buffer: inputs
// padded with 1.0, row-major output-major matrices, ReLU between them.
torch::Tensor reference_decoder(const torch::Tensor& segment, const native::DecoderLayout& layout,
                                torch::Tensor h) {
  h = torch::cat({h, torch::ones({h.size(0), layout.padded_input_width - layout.input_width})}, 1);
  for (std::size_t i = 0; i < layout.matrices.size(); ++i) {
    const auto& m = layout.matrices[i];
    // Each stored matrix is (outputs, inputs) while h is (points, inputs), hence the transpose
    // before use. The view relies on rows being contiguous in the segment.
    h = h.matmul(segment.narrow(0, static_cast<std::int64_t>(m.offset), static_cast<std::int64_t>(m.size()))
                     .view({m.rows, m.cols})
                     .t());
    if (i + 1 < layout.matrices.size()) h = torch::relu(h);
  }
  // The last matrix has padded rows too, so only the leading columns are real outputs: 3 of 16 for
  // the small settings.
  return h.narrow(1, 0, layout.output_width);
}

class HashFieldTorchTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tensor_threads(2); }
};

// The fused layout has no biases and pads both ends: input 20 becomes 32 columns, and output 3
// becomes 16 rows in the buffer, while the module itself keeps just 3 rows. The total is 64*32 +
// 64*64 + 16*64 = 7168. Note that build_mlp takes the output width before the layer count and
// decoder_layout takes them the other way round.
TEST_F(HashFieldTorchTest, MlpTransferKeepsTheFusedLayout) {
  auto seq = build_mlp(20, 64, 3, 2);
  const auto layout = native::decoder_layout(20, 64, 2, 3);
  std::vector<std::vector<std::int64_t>> shapes;
  for (const auto& p : seq->parameters()) shapes.push_back(p.sizes().vec());
  EXPECT_EQ(shapes, (std::vector<std::vector<std::int64_t>>{{64, 32}, {64, 64}, {3, 64}}));
  EXPECT_EQ(build_mlp(32, 64, 3, 2)->parameters().front().size(1), 32);

  const auto flat = flatten_mlp_to_tcnn(seq, layout).detach();
  ASSERT_EQ(flat.numel(), 7168);
  const auto last = flat.narrow(0, 64 * 32 + 64 * 64, 16 * 64).view({16, 64});
  EXPECT_TRUE(last.narrow(0, 3, 13).eq(0).all().item<bool>());

  // Padding rows of the buffer have no effect on import.
  auto noisy = flat.clone();
  // The three real rows end at 2048 + 4096 + 192 = 6336; the remaining 13 * 64 = 832 floats are
  // padding. Exporting the imported copy must give zeros there again, not 99.
  noisy.narrow(0, 64 * 32 + 64 * 64 + 3 * 64, 13 * 64).fill_(99.0f);
  auto other = build_mlp(20, 64, 3, 2);
  EXPECT_EQ(load_mlp_from_flat(other, noisy, layout), 7168);
  EXPECT_TRUE(torch::equal(flatten_mlp_to_tcnn(other, layout).detach(), flat));
}

TEST_F(HashFieldTorchTest, DecoderSegmentSizes) {
  struct Case {
    const char* name;
    int xy_levels;
    bool disable_temporal;
    std::int64_t bands;
    std::vector<std::int64_t> block;
    std::int64_t input_dim;
    std::int64_t decoder_floats;
  };
  // Worked sizes with hidden width 64 and two features per level. Case one: input 32 + 32 = 64, 6
  // outputs padded to 16, so 4096 + 4096 + 1024 = 9216. Case two: input 24 padded to 32, so 2048 +
  // 4096 + 1024 = 7168. Case three: 6 * 4 = 24 outputs padded to 32, so 4096 + 4096 + 2048 =
  // 10240.
  const std::vector<Case> cases = {
      {"hash3d, 6 bands", 16, false, 6, {1, 1}, 64, 9216},
      {"temporal off, 12 spatial levels", 12, true, 6, {1, 1}, 24, 7168},
      {"6 bands in 2x2 blocks", 16, false, 6, {2, 2}, 64, 10240},
  };
  for (const auto& c : cases) {
    HashFieldParams p = small_params();
    p.xy_n_levels = c.xy_levels;
    p.xy_base_resolution = 16;
    p.xy_per_level_scale = 1.5;
    p.t_n_levels = 16;
    p.t_base_resolution = 16;
    p.t_per_level_scale = 1.5;
    p.n_output_dims = c.bands;
    p.block_size = c.block;
    p.disable_temporal = c.disable_temporal;
    p.decoder_hidden = 64;
    HashFieldTorch net(p);
    EXPECT_EQ(net.decoder_input_dim(), c.input_dim) << c.name;
    const auto [components, names] = net.export_weight_components();
    // The decoder has to be the last component, because the size check below takes the back of the
    // list.
    EXPECT_EQ(names.back(), "decoder");
    EXPECT_EQ(components.back().numel(), c.decoder_floats) << c.name;
  }
}

TEST_F(HashFieldTorchTest, ConstructionAndConfigParams) {
  {
    HashFieldTorch net(small_params());
    EXPECT_EQ(keys(net.config_params()),
              (std::vector<std::string>{"n_output_dims", "n_bands", "block_size", "block_pixels",
                                        "decoder_output_dim", "xy_hash_size", "xy_base_resolution",
                                        "xy_n_levels", "xy_per_level_scale", "xy_features_per_level",
                                        "t_hash_size", "t_base_resolution", "t_n_levels",
                                        "t_per_level_scale", "t_features_per_level", "spatial_scale",
                                        "decoder_hidden", "n_hidden_layers", "spatial_dims",
                                        "disable_temporal", "temporal_mode"}));
    EXPECT_EQ(net.config_params()["block_size"], core::Json::array({1, 1}));
    // The temporal mode decides which grids exist; the unused ones stay null, so code that touches
    // them must test first.
    EXPECT_TRUE(net.enc_phenology && !net.enc_code && !net.enc_time && !net.enc_deform);
    EXPECT_EQ(net.enc_phenology->dim(), 3);
    EXPECT_FALSE(net.deformation_spatial_scale());
  }
  {
    HashFieldParams p = small_params();
    p.n_output_dims = 4;
    p.block_size = {2, 3, 5};  // entries past the second are ignored
    HashFieldTorch net(p);
    EXPECT_EQ(net.block_pixels(), 6);
    EXPECT_EQ(net.decoder_output_dim(), 24);
    EXPECT_EQ(net.config_params()["block_size"], core::Json::array({2, 3}));
    EXPECT_EQ(net.config_params()["decoder_output_dim"], 24);
  }
  {
    HashFieldTorch net(latent_params());
    // The tensor network keeps the 21 base keys also in the latent layout.
    EXPECT_EQ(net.config_params().size(), 21u);
    // The time grid adds no width, since it scales the code features instead of being appended to
    // them.
    EXPECT_EQ(net.decoder_input_dim(), 6 + 4);
    EXPECT_TRUE(net.enc_code && net.enc_time && !net.enc_phenology);
  }
  {
    HashFieldParams p = latent_params();
    p.disable_temporal = true;
    HashFieldTorch net(p);
    // disable_temporal wins over the latent mode: neither the code nor the time grid is exported,
    // and the decoder sees the spatial width alone.
    EXPECT_EQ(net.export_weight_components().second, (std::vector<std::string>{"spatial", "decoder"}));
    EXPECT_EQ(net.decoder_input_dim(), 6);
  }
  {
    HashFieldParams p = small_params();
    p.enable_deformation = true;
    HashFieldTorch net(p);
    ASSERT_TRUE(net.enc_deform);
    EXPECT_EQ(net.enc_deform->dim(), 3);
    EXPECT_EQ(net.enc_deform->n_params(), 101376);
    EXPECT_EQ(net.net_deform->parameters().front().sizes().vec(), (std::vector<std::int64_t>{64, 16}));
    EXPECT_EQ(net.deformation_spatial_scale(), 0.1);
    // Deformation settings do not appear in the exported configuration: the count equals that of a
    // network without deformation.
    EXPECT_EQ(net.config_params().size(), 21u);
  }
}

TEST_F(HashFieldTorchTest, InvalidSettings) {
  struct Case {
    const char* name;
    HashFieldParams params;
    const char* message;  // exact, or nullptr
  };
  std::vector<Case> cases;
  // Each case is pushed with valid settings and then broken in one place through cases.back(),
  // which must follow its own push_back.
  cases.push_back({"short block_size", small_params(), "block_size must have two entries (bh, bw)"});
  cases.back().params.block_size = {2};
  cases.push_back({"latent widths differ", latent_params(),
                   "latent mode: enc_code and enc_time must have equal output dims"});
  // Three time levels x 2 features give width 6 against 4 for the code grid, so the product could
  // not be formed.
  cases.back().params.t1d_n_levels = 3;
  cases.push_back({"latent setting unset", latent_params(), "temporal_mode 'latent' needs t1d_hash_size"});
  cases.back().params.t1d_hash_size.reset();
  cases.push_back({"no hidden layer", small_params(), nullptr});
  cases.back().params.n_hidden_layers = 0;
  for (const auto& c : cases) {
    try {
      HashFieldTorch net(c.params);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const core::ValueError& e) {
      // A null message means that just the exception type is checked. Another exception type is
      // not caught here and fails the test.
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
    }
  }
}

TEST_F(HashFieldTorchTest, ForwardComposesGridsAndPaddedDecoder) {
  for (const auto& p : {small_params(), latent_params()}) {
    HashFieldTorch net(p);
    const auto buffer = random_buffer(net, 3);
    net.load_weights_from_flat_buffer(buffer);
    torch::NoGradGuard no_grad;
    const auto x = torch::rand({32, 3});
    const auto xy = x.narrow(1, 0, 2).contiguous();
    torch::Tensor features;
    if (p.temporal_mode == "latent") {
      // The time grid is two-dimensional but is fed (t, 0), so its second coordinate stays
      // constant for all points.
      const auto t2 = torch::stack({x.select(1, 2), torch::zeros({32})}, 1);
      features = torch::cat({net.enc_spatial->forward(xy), net.enc_code->forward(xy) * net.enc_time->forward(t2)}, 1);
    } else {
      // The clone is needed because mul_ writes through the narrowed view and would otherwise
      // alter x before forward sees it. Only x and y are scaled; t keeps its range.
      auto coarse = x.clone();
      coarse.narrow(1, 0, 2).mul_(p.spatial_scale);
      features = torch::cat({net.enc_spatial->forward(xy), net.enc_phenology->forward(coarse)}, 1);
    }
    const auto& dec = net.layout().decoder_component();
    const auto expected = reference_decoder(
        buffer.narrow(0, static_cast<std::int64_t>(dec.offset), static_cast<std::int64_t>(dec.size)),
        net.layout().decoder, features);
    const auto result = net.forward(x);
    EXPECT_FALSE(result.offsets.has_value());
    EXPECT_TRUE(torch::allclose(result.output, expected, 1e-5, 1e-6)) << p.temporal_mode;
  }
}

TEST_F(HashFieldTorchTest, CoordinateForms) {
  HashFieldTorch net(small_params());
  net.load_weights_from_flat_buffer(random_buffer(net, 5));
  torch::NoGradGuard no_grad;
  const auto xyt = torch::rand({16, 3});
  const auto z = torch::rand({16, 1}) * 100;
  // With four or five columns time sits in the fourth, after z. z and the fifth column must be
  // ignored, and values up to 100 make a leak visible under the exact comparison.
  const auto four = torch::cat({xyt.narrow(1, 0, 2), z, xyt.narrow(1, 2, 1)}, 1);
  const auto five = torch::cat({four, z}, 1);
  const auto out = net.forward(xyt).output;
  EXPECT_TRUE(torch::equal(net.forward(four).output, out));
  EXPECT_TRUE(torch::equal(net.forward(five).output, out));
  const auto x64 = xyt.to(torch::kDouble);
  // Double input must act as if rounded to float before anything is computed, so the results are
  // equal and not merely close.
  EXPECT_TRUE(torch::equal(net.forward(x64).output, net.forward(x64.to(torch::kFloat)).output));
  EXPECT_THROW(net.forward(torch::rand({4, 2})), core::ValueError);
}

TEST_F(HashFieldTorchTest, SpatialScaleAndTimeReachOnlyTheirBranches) {
  torch::NoGradGuard no_grad;
  const auto x = torch::rand({16, 3});
  auto at_t = [&x](float t) {
    auto y = x.clone();
    y.select(1, 2).fill_(t);
    return y;
  };
  HashFieldParams off = small_params();
  off.disable_temporal = true;
  HashFieldTorch net_off(off);
  net_off.load_weights_from_flat_buffer(random_buffer(net_off, 9));
  EXPECT_TRUE(torch::equal(net_off.forward(at_t(0.1f)).output, net_off.forward(at_t(0.9f)).output));

  for (const auto& base : {small_params(), latent_params()}) {
    HashFieldParams scaled = base;
    scaled.spatial_scale = 3.0;
    HashFieldTorch a(base), b(scaled);
    const auto buffer = random_buffer(a, 11);
    // One buffer fits both networks because spatial_scale changes where the grid is sampled, not
    // how many weights there are.
    a.load_weights_from_flat_buffer(buffer);
    b.load_weights_from_flat_buffer(buffer);
    const bool same = torch::equal(a.forward(x).output, b.forward(x).output);
    // The scale reaches only the x and y of the hash3d spatio-temporal grid. The latent mode has
    // no such grid, so 0.5 and 3.0 must give identical outputs there and different ones otherwise.
    EXPECT_EQ(same, base.temporal_mode == "latent") << base.temporal_mode;
  }
}

TEST_F(HashFieldTorchTest, DeformationOffsetsAndReferenceTime) {
  HashFieldParams p = small_params();
  p.disable_temporal = true;
  p.enable_deformation = true;
  p.ref_t_for_deformation = 0.5;
  HashFieldTorch net(p);
  {
    torch::NoGradGuard no_grad;
    // Replaces the initial table, whose values lie within 1e-4 of zero, so that offsets are
    // clearly nonzero. The guard is required: an in-place write to a trainable leaf throws while
    // gradients are recorded.
    net.enc_deform->params().uniform_(-1.0, 1.0);
  }
  torch::NoGradGuard no_grad;
  auto x = torch::rand({8, 3});
  x.select(1, 2).fill_(0.2f);
  // Point 0 sits exactly at the reference time and must not move at all. Point 1 is about 2e-6
  // away and must move, which bounds how wide the zeroing around the reference time may be.
  x[0][2] = 0.5f;
  x[1][2] = 0.5f + 2e-6f;
  const auto result = net.forward(x);
  ASSERT_TRUE(result.offsets.has_value());
  const auto& offsets = *result.offsets;
  EXPECT_EQ(offsets.sizes(), (std::vector<std::int64_t>{8, 2}));
  EXPECT_TRUE(offsets[0].eq(0).all().item<bool>());
  EXPECT_TRUE(offsets[1].ne(0).any().item<bool>());
  // Without temporal encoding t still moves the output, through the offsets.
  auto later = x.clone();
  later.select(1, 2).fill_(0.9f);
  EXPECT_FALSE(torch::equal(net.forward(later).output, result.output));
}

TEST_F(HashFieldTorchTest, ImportExportRoundTrip) {
  for (const auto& p : {small_params(), latent_params()}) {
    HashFieldTorch a(p), b(p);
    const auto buffer = random_buffer(a, 13);
    a.load_weights_from_flat_buffer(buffer);
    const auto out = exported(a);
    // Equal except the decoder's padding rows, which export as zeros.
    const auto& dec = a.layout().decoder;
    const auto& last = dec.matrices.back();
    // Padding starts after the real output rows of the last matrix. For the small settings that is
    // 3 * 16 = 48 floats into the matrix, and it runs for 13 * 16 = 208.
    const std::int64_t pad_start = static_cast<std::int64_t>(a.layout().decoder_component().offset + last.offset) +
                                   dec.output_width * last.cols;
    const std::int64_t pad_len = (dec.padded_output_width - dec.output_width) * last.cols;
    auto expected = buffer.clone();
    expected.narrow(0, pad_start, pad_len).zero_();
    EXPECT_TRUE(torch::equal(out, expected)) << p.temporal_mode;

    // The first export has already zeroed the padding, so a second pass must reproduce it bit for
    // bit.
    b.load_weights_from_flat_buffer(out);
    EXPECT_TRUE(torch::equal(exported(b), out));
  }
  // Half precision in: the same values as its float32 copy.
  HashFieldTorch a(small_params()), b(small_params());
  const auto half = random_buffer(a, 17).to(torch::kHalf);
  a.load_weights_from_flat_buffer(half);
  b.load_weights_from_flat_buffer(half.to(torch::kFloat));
  EXPECT_TRUE(torch::equal(exported(a), exported(b)));
}

TEST_F(HashFieldTorchTest, ImportChecksLengthBeforeCopying) {
  HashFieldTorch net(small_params());
  const auto n = static_cast<std::int64_t>(net.layout().weight_count);
  const auto before = exported(net);
  struct Case {
    std::int64_t length;
    std::string message;
  };
  // One short, one long and one empty buffer, so both directions of the length check are covered
  // at their nearest miss.
  const std::vector<Case> cases = {
      {n - 1, "Buffer too small: need " + std::to_string(n) + ", got " + std::to_string(n - 1)},
      {n + 1, "Buffer too large: need " + std::to_string(n) + ", got " + std::to_string(n + 1)},
      {0, "Buffer too small: need " + std::to_string(n) + ", got 0"},
  };
  for (const auto& c : cases) {
    try {
      net.load_weights_from_flat_buffer(torch::ones({c.length}));
      ADD_FAILURE() << "no error for " << c.length;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The rejected buffers hold ones, so even a partial copy made before the check would show up
    // against the snapshot.
    EXPECT_TRUE(torch::equal(exported(net), before));
  }
  // The element count is right here but the shape is not: the buffer must be one-dimensional.
  EXPECT_THROW(net.load_weights_from_flat_buffer(torch::ones({1, n})), core::ValueError);
}

}  // namespace
}  // namespace zorvkit::models
