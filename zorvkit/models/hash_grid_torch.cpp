#include "zorvkit/models/hash_grid_torch.hpp"

#include <torch/nn/init.h>

#include <string>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::models {
namespace {

constexpr std::int64_t kLow32 = 0xFFFFFFFFLL;

torch::Tensor long_tensor(const std::vector<std::int64_t>& values) {
  return torch::tensor(values, torch::kLong).reshape({static_cast<std::int64_t>(values.size())});
}

// Multilinear weight of every corner: the product over d of frac_d where bit
// d of the corner is set, else 1 - frac_d. `frac` (..., D) gives (..., 2^D, 1).
torch::Tensor corner_weights(const torch::Tensor& frac, const torch::Tensor& corner_mask) {
  const auto f = frac.unsqueeze(-2);
  return torch::where(corner_mask, f, 1.0 - f).prod(-1, /*keepdim=*/true);
}

// XOR over d of the low 32 bits of c_d * prime_d, for vertices (..., D).
// Products are formed in 64 bits and cut to 32: unsigned wrap-around
// arithmetic, negative vertex coordinates included. The result lies in
// [0, 2^32) and still has to be reduced modulo the table size.
torch::Tensor vertex_hash(const torch::Tensor& c) {
  const auto cl = c.to(torch::kLong);
  const std::int64_t dims = cl.size(-1);
  if (dims > native::kMaxGridDims) {
    throw core::IndexError("the vertex hash serves at most " +
                           std::to_string(native::kMaxGridDims) + " dimensions");
  }
  auto h = torch::bitwise_and(cl.select(-1, 0) * std::int64_t{native::kHashPrimes[0]}, kLow32);
  for (std::int64_t d = 1; d < dims; ++d) {
    h = torch::bitwise_xor(
        h, torch::bitwise_and(cl.select(-1, d) * std::int64_t{native::kHashPrimes[d]}, kLow32));
  }
  return h;
}

}  // namespace

HashGridTorch::HashGridTorch(const native::GridParams& params)
    : layout_(native::grid_layout(params)) {
  const int L = layout_.params.n_levels;
  const int D = layout_.params.dims;
  const int F = layout_.params.features_per_level;
  std::vector<float> scales;
  std::vector<std::int64_t> resolutions, sizes, offsets;
  std::vector<std::uint8_t> hashed;
  for (const native::LevelGeometry& level : layout_.levels) {
    scales.push_back(level.position_scale);
    resolutions.push_back(level.resolution);
    sizes.push_back(level.table_size);
    offsets.push_back(static_cast<std::int64_t>(level.offset));
    hashed.push_back(level.hashed ? 1 : 0);
  }
  level_scales_ = register_buffer(
      "level_scales", torch::tensor(scales, torch::kFloat).reshape({L}));
  resolutions_ = register_buffer("resolutions", long_tensor(resolutions));
  level_sizes_ = register_buffer("level_sizes", long_tensor(sizes));
  level_is_hashed_ = register_buffer(
      "level_is_hashed",
      torch::tensor(std::vector<std::int64_t>(hashed.begin(), hashed.end()), torch::kLong)
          .reshape({L})
          .to(torch::kBool));
  level_base_offsets_ = register_buffer("level_base_offsets", long_tensor(offsets));
  // Corner k takes vertex floor + bit d of k along dimension d: dimension 0
  // changes fastest, the visiting order of the stored tables' trainer.
  const std::int64_t corners = std::int64_t{1} << D;
  auto corner_offsets = torch::empty({corners, D}, torch::kLong);
  auto acc = corner_offsets.accessor<std::int64_t, 2>();
  for (std::int64_t k = 0; k < corners; ++k) {
    for (int d = 0; d < D; ++d) acc[k][d] = (k >> d) & 1;
  }
  corner_offsets_ = register_buffer("corner_offsets", corner_offsets);
  corner_mask_ = register_buffer("corner_mask", corner_offsets.to(torch::kBool));
  feature_offsets_ = register_buffer("feature_offsets", torch::arange(F, torch::kLong));
  auto table = torch::zeros({static_cast<std::int64_t>(layout_.size)}, torch::kFloat);
  {
    torch::NoGradGuard no_grad;
    table.uniform_(-1e-4, 1e-4);
  }
  hash_table_ = register_parameter("hash_table", table);
}

torch::Tensor HashGridTorch::hash_index(const torch::Tensor& c, std::int64_t table_size) {
  return torch::remainder(vertex_hash(c), table_size);
}

torch::Tensor HashGridTorch::ravel_index(const torch::Tensor& c, std::int64_t n_verts) {
  const auto cl = c.to(torch::kLong);
  auto idx = cl.select(-1, 0).clone();
  std::int64_t stride = 1;
  for (std::int64_t d = 1; d < cl.size(-1); ++d) {
    stride *= n_verts;
    idx = idx + cl.select(-1, d) * stride;
  }
  return idx;
}

torch::Tensor HashGridTorch::forward(const torch::Tensor& coords) {
  const std::int64_t n = coords.size(0);
  const std::int64_t L = n_levels();
  const std::int64_t D = dim();
  const std::int64_t F = n_features_per_level();
  const std::int64_t K = std::int64_t{1} << D;
  // x * s_l rounded to float, then + 0.5: two operations, never fused.
  const auto scaled = coords.unsqueeze(1) * level_scales_.view({1, L, 1}) + 0.5;  // (N, L, D)
  const auto floor = scaled.floor();
  const auto frac = scaled - floor;
  const auto corners = floor.to(torch::kLong).unsqueeze(2) + corner_offsets_.view({1, 1, K, D});
  const auto weights = corner_weights(frac, corner_mask_.view({1, 1, K, D}));  // (N, L, K, 1)

  // Both indices for every level; each level keeps the one it uses.
  const auto sizes = level_sizes_.view({1, L, 1});
  auto dense = corners.select(-1, 0).clone();
  auto stride = torch::ones({1, L, 1}, resolutions_.options());
  for (std::int64_t d = 1; d < D; ++d) {
    stride = stride * resolutions_.view({1, L, 1});
    dense = dense + corners.select(-1, d) * stride;
  }
  dense = torch::remainder(dense, sizes);
  const auto h = torch::remainder(vertex_hash(corners), sizes);
  const auto idx = torch::where(level_is_hashed_.view({1, L, 1}), h, dense);  // (N, L, K)

  const auto param_idx =
      (idx * F + level_base_offsets_.view({1, L, 1})).unsqueeze(-1) + feature_offsets_;
  const auto values = hash_table_.index_select(0, param_idx.reshape({-1})).view({n, L, K, F});
  return (values * weights).sum(2).reshape({n, L * F});
}

torch::Tensor HashGridTorch::interp(const torch::Tensor& coords, int level) {
  if (level < 0 || level >= n_levels()) {
    throw core::IndexError("level " + std::to_string(level) + " out of range");
  }
  const native::LevelGeometry& geo = layout_.levels[static_cast<std::size_t>(level)];
  const std::int64_t n = coords.size(0);
  const std::int64_t F = n_features_per_level();
  const auto scaled = coords * geo.position_scale + 0.5;  // (N, D)
  const auto floor = scaled.floor();
  const auto frac = scaled - floor;
  const auto corners = floor.to(torch::kLong).unsqueeze(1) + corner_offsets_.unsqueeze(0);
  const auto weights = corner_weights(frac, corner_mask_.unsqueeze(0));  // (N, K, 1)
  const std::int64_t table_size = geo.table_size;
  const auto idx = geo.hashed ? hash_index(corners, table_size)
                              : torch::remainder(ravel_index(corners, geo.resolution), table_size);
  const auto param_idx =
      (idx * F + static_cast<std::int64_t>(geo.offset)).unsqueeze(-1) + feature_offsets_;
  const auto values =
      hash_table_.index_select(0, param_idx.reshape({-1})).view({n, param_idx.size(1), F});
  return (values * weights).sum(1);
}

}  // namespace zorvkit::models
