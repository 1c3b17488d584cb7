/*
 * Checks the multiresolution hash grid from its lookup tables up to complete interpolation. Small
 * helpers build settings and pull registered buffers out as plain vectors, so tables and indices
 * can be compared with worked numbers. The batched forward is then held against a scalar loop that
 * reads the same table and layout one corner at a time, and interp is held against forward's
 * columns. Tests that need known or larger table values overwrite the parameter in place, with
 * gradient recording switched off, before they evaluate.
 */
#include "zorvkit/models/hash_grid_torch.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace zorvkit::models {
namespace {

// The aggregate is filled by position, so two swapped integers would still compile. hash is a
// base-2 logarithm: 10 caps a level at 1024 entries.
native::GridParams grid(int dims, int levels, int features, int hash, double base, double scale) {
  return native::GridParams{dims, levels, features, hash, base, scale};
}

torch::Tensor buffer(HashGridTorch& g, const std::string& name) {
  for (const auto& item : g.named_buffers()) {
    if (item.key() == name) return item.value();
  }
  ADD_FAILURE() << "no buffer " << name;
  return {};
}

template <typename T>
std::vector<T> values(const torch::Tensor& t) {
  // data_ptr walks memory in storage order, so a strided view has to be made contiguous first or
  // the wrong elements would be read.
  const auto c = t.contiguous();
  return std::vector<T>(c.data_ptr<T>(), c.data_ptr<T>() + c.numel());
}

class HashGridTorchTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tensor_threads(2); }
};

TEST_F(HashGridTorchTest, LevelTablesFollowTheLayout) {
  // Resolutions double from 16 and the scales are one less. 16*16 = 256 and 32*32 = 1024 still fit
  // the cap of 1024 and stay dense; 64*64 does not and is hashed. Offsets count floats, with two
  // features per entry: 512, then 512 + 2048 = 2560, then 4608, ending at 6656.
  HashGridTorch g(grid(2, 4, 2, 10, 16, 2.0));
  EXPECT_EQ(values<float>(buffer(g, "level_scales")), (std::vector<float>{15, 31, 63, 127}));
  EXPECT_EQ(values<std::int64_t>(buffer(g, "resolutions")), (std::vector<std::int64_t>{16, 32, 64, 128}));
  EXPECT_EQ(values<std::int64_t>(buffer(g, "level_sizes")), (std::vector<std::int64_t>{256, 1024, 1024, 1024}));
  EXPECT_EQ(values<bool>(buffer(g, "level_is_hashed")), (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(values<std::int64_t>(buffer(g, "level_base_offsets")),
            (std::vector<std::int64_t>{0, 512, 2560, 4608}));
  EXPECT_EQ(g.n_params(), 6656);
  EXPECT_EQ(g.params().numel(), 6656);
  EXPECT_EQ(g.output_dim(), 8);
  // The lookup tables are state, not trainable weights.
  EXPECT_EQ(g.parameters().size(), 1u);

  // In three dimensions 5*5*5 = 125 vertices round up to 128 entries, while the next level, with
  // resolution 10, exceeds the cap of 256 and is hashed.
  HashGridTorch g3(grid(3, 2, 4, 8, 5, 2.0));
  EXPECT_EQ(values<std::int64_t>(buffer(g3, "corner_offsets")),
            (std::vector<std::int64_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0,
                                       0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(values<std::int64_t>(buffer(g3, "level_sizes")), (std::vector<std::int64_t>{128, 256}));
  EXPECT_EQ(values<bool>(buffer(g3, "level_is_hashed")), (std::vector<bool>{false, true}));
}

TEST_F(HashGridTorchTest, InitialTableIsSmallAndSharedByParams) {
  HashGridTorch g(grid(2, 4, 2, 10, 16, 2.0));
  EXPECT_LE(g.params().abs().max().item<float>(), 1e-4f);
  EXPECT_TRUE(g.params().requires_grad());
  EXPECT_TRUE(g.params().is_same(g.params()));
}

TEST_F(HashGridTorchTest, InvalidSettingsAreValueErrors) {
  // The layout is computed in the constructor's initializer list, so a zero or negative scale or
  // too many dimensions throws before a table is allocated.
  EXPECT_THROW(HashGridTorch(grid(2, 2, 2, 10, 16, 0.0)), core::ValueError);
  EXPECT_THROW(HashGridTorch(grid(2, 2, 2, 10, 16, -1.5)), core::ValueError);
  EXPECT_THROW(HashGridTorch(grid(8, 2, 2, 10, 16, 1.5)), core::ValueError);
}

TEST_F(HashGridTorchTest, WorkedHashAndDenseIndices) {
  struct Case {
    std::vector<std::int64_t> vertex;
    bool hashed;
    std::int64_t table_or_res;
    std::int64_t entry;
  };
  const std::int64_t t19 = std::int64_t{1} << 19;
  const std::vector<Case> cases = {
      {{3, 5}, true, t19, 352374},
      {{3, 5, 7}, true, t19, 329061},
      {{0, 1}, true, t19, 489905},
      {{-1, 0}, true, t19, 524287},
      {{3, 5}, false, 17, 88},
  };
  for (const auto& c : cases) {
    const auto v = torch::tensor(c.vertex, torch::kLong).reshape({1, -1});
    // The second number is a table size when hashed and a resolution when dense: 3 + 5*17 = 88.
    // Vertex -1 lands on the top entry, 2^19 - 1, because negative products wrap as unsigned
    // 32-bit values.
    const auto entry = c.hashed ? HashGridTorch::hash_index(v, c.table_or_res)
                                : HashGridTorch::ravel_index(v, c.table_or_res) % 296;
    EXPECT_EQ(entry.item<std::int64_t>(), c.entry) << c.vertex.size() << " dims";
  }
  // Raw hashes before the modulus.
  EXPECT_EQ(HashGridTorch::hash_index(torch::tensor({3, 5}).reshape({1, 2}), std::int64_t{1} << 32)
                .item<std::int64_t>(),
            387276918);
  // A modulus of 2^32 leaves the hash whole. Reducing 1191511397 modulo 2^19 gives 329061, the
  // entry listed above for the same vertex.
  EXPECT_EQ(HashGridTorch::hash_index(torch::tensor({3, 5, 7}).reshape({1, 3}), std::int64_t{1} << 32)
                .item<std::int64_t>(),
            1191511397);
}

// One dense level, s = 15, R = 16, T = 256, one feature whose table holds
// each entry's own index: the output is the blend of the entry numbers read.
TEST_F(HashGridTorchTest, UpperEdgeWrapsOnDenseLevel) {
  HashGridTorch g(grid(2, 1, 1, 8, 16, 2.0));
  {
    torch::NoGradGuard no_grad;
    g.params().copy_(torch::arange(256, torch::kFloat));
  }
  // Coordinate 1 scales to 15.5 and coordinate 0 to 0.5, so every fraction is 0.5 and each corner
  // weighs 0.25. Linear index 256 wraps to entry 0.
  const auto out = g.forward(torch::tensor({1.0f, 0.0f, 0.0f, 1.0f}).reshape({2, 2}));
  // (1, 0): corners (15,0) (16,0) (15,1) (16,1) read entries 15, 16, 31, 32.
  EXPECT_FLOAT_EQ(out[0][0].item<float>(), (15 + 16 + 31 + 32) / 4.0f);
  // (0, 1): corners (0,15) (1,15) (0,16) (1,16): entries 240, 241, 0, 1.
  EXPECT_FLOAT_EQ(out[1][0].item<float>(), (240 + 241 + 0 + 1) / 4.0f);
}

// Scalar evaluation of one level of one point, in the stored tables' order.
std::vector<float> reference_level(const native::GridLayout& layout, const std::vector<float>& table,
                                   const float* x, int level) {
  const auto& geo = layout.levels[static_cast<std::size_t>(level)];
  const int D = layout.params.dims;
  const int F = layout.params.features_per_level;
  std::vector<float> out(static_cast<std::size_t>(F), 0.0f);
  for (int k = 0; k < (1 << D); ++k) {
    float w = 1.0f;
    std::uint32_t h = 0;
    std::int64_t dense = 0, stride = 1;
    for (int d = 0; d < D; ++d) {
      const float scaled = x[d] * geo.position_scale + 0.5f;
      const float fl = std::floor(scaled);
      const float frac = scaled - fl;
      const std::int64_t v = static_cast<std::int64_t>(fl) + ((k >> d) & 1);
      w *= ((k >> d) & 1) ? frac : 1.0f - frac;
      // Unsigned 32-bit multiplication wraps by itself, which matches the explicit masking to the
      // low 32 bits in the tensor code.
      h ^= static_cast<std::uint32_t>(v) * native::kHashPrimes[d];
      dense += v * stride;
      stride *= geo.resolution;
    }
    const std::int64_t T = geo.table_size;
    // The % operator keeps the sign of a negative index, so T is added and reduced again: with T =
    // 256, index -1 becomes 255, as torch::remainder gives directly.
    const std::int64_t entry = geo.hashed ? h % T : ((dense % T) + T) % T;
    for (int f = 0; f < F; ++f) {
      out[static_cast<std::size_t>(f)] +=
          w * table[static_cast<std::size_t>(geo.offset + static_cast<std::uint64_t>(entry * F + f))];
    }
  }
  return out;
}

TEST_F(HashGridTorchTest, ForwardMatchesScalarReference) {
  for (const auto& params : {grid(2, 4, 2, 10, 16, 2.0), grid(3, 3, 2, 9, 5, 1.5)}) {
    torch::manual_seed(7);
    HashGridTorch g(params);
    {
      torch::NoGradGuard no_grad;
      // Values up to 1 make a wrong entry or weight exceed the 1e-6 tolerance by far; the tiny
      // initial values could hide one.
      g.params().uniform_(-1.0, 1.0);
    }
    // Outside [0, 1] too: nothing is clamped.
    const auto coords = torch::rand({64, params.dims}) * 1.4 - 0.2;
    // The coordinates run from -0.2 to 1.2. At scale 15 that reaches vertices from -3 to 19, so
    // both negative and overshooting indices are exercised.
    const auto out = g.forward(coords);
    ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{64, g.output_dim()}));
    const auto table = values<float>(g.params().detach());
    const auto xs = values<float>(coords);
    for (std::int64_t n = 0; n < 64; ++n) {
      for (int l = 0; l < params.n_levels; ++l) {
        const auto ref = reference_level(g.layout(), table, &xs[static_cast<std::size_t>(n * params.dims)], l);
        for (int f = 0; f < params.features_per_level; ++f) {
          EXPECT_NEAR(out[n][l * params.features_per_level + f].item<float>(), ref[static_cast<std::size_t>(f)], 1e-6)
              << "dims " << params.dims << " point " << n << " level " << l;
        }
      }
    }
    for (int l = 0; l < params.n_levels; ++l) {
      const auto cols = out.narrow(1, l * params.features_per_level, params.features_per_level);
      EXPECT_TRUE(torch::allclose(g.interp(coords, l), cols, 0, 1e-6)) << "level " << l;
    }
  }
}

TEST_F(HashGridTorchTest, GradientsReachEveryBlendWeight) {
  HashGridTorch g(grid(2, 3, 2, 8, 4, 2.0));
  const auto coords = torch::rand({10, 2});
  g.forward(coords).sum().backward();
  // Each output is a blend whose weights sum to 1.
  EXPECT_NEAR(g.params().grad().sum().item<float>(), 10 * 3 * 2, 1e-4);
}

TEST_F(HashGridTorchTest, EmptyBatchAndNoLevels) {
  HashGridTorch g(grid(2, 4, 2, 10, 16, 2.0));
  // forward spells out both output sizes, since an inferred dimension would be ambiguous when
  // there are no elements.
  EXPECT_EQ(g.forward(torch::zeros({0, 2})).sizes(), (std::vector<std::int64_t>{0, 8}));
  // Zero levels is a valid setting: the table is empty and each point gets a row of width 0.
  HashGridTorch none(grid(2, 0, 2, 10, 16, 2.0));
  EXPECT_EQ(none.n_params(), 0);
  EXPECT_EQ(none.output_dim(), 0);
  EXPECT_EQ(none.forward(torch::rand({3, 2})).sizes(), (std::vector<std::int64_t>{3, 0}));
}

}  // namespace
}  // namespace zorvkit::models
