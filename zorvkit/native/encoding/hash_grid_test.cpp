#include "zorvkit/native/encoding/hash_grid.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/native/test_support_test.hpp"

namespace zorvkit::native {
namespace {

// A one-level grid whose entry e holds the value e, so that a point sitting
// exactly on a vertex reads back that vertex's entry. Base resolution 1025
// gives s = 1024, a power of two: x = (v - 0.5) / 1024 lands on vertex v.
float entry_at(int dims, double base, int hash, const std::vector<int>& vertex, float s) {
  const GridLayout layout = grid_layout(GridParams{dims, 1, 1, hash, base, 2.0});
  EXPECT_EQ(layout.levels[0].position_scale, s);
  std::vector<float> table(layout.size);
  for (std::size_t e = 0; e < table.size(); ++e) table[e] = static_cast<float>(e);
  std::vector<std::vector<float>> in(dims, std::vector<float>(1));
  std::vector<const float*> ptrs;
  for (int d = 0; d < dims; ++d) {
    in[d][0] = (static_cast<float>(vertex[d]) - 0.5f) / s;
    ptrs.push_back(in[d].data());
  }
  float out = -1;
  HashGrid(layout).encode(ptrs.data(), 1, table.data(), &out, 1, 0, 1);
  return out;
}

TEST(HashGrid, WorkedEntries) {
  struct Case {
    int dims;
    double base;
    int hash;
    std::vector<int> vertex;
    float scale;
    float entry;
  };
  const std::vector<Case> cases = {
      {2, 1025, 19, {3, 5}, 1024, 352374},
      {3, 1025, 19, {3, 5, 7}, 1024, 329061},
      {2, 1025, 19, {0, 1}, 1024, 489905},
      {2, 1025, 19, {-1, 0}, 1024, 524287},
      // Dense: r = 17, T = 296 (289 vertices padded): 3 + 5 * 17.
      {2, 17, 9, {3, 5}, 16, 88},
      // Upper edge of a dense level wraps: (16, 0) is the entry of (0, 1)
      // on a 16 x 16 level; (0, 16) wraps to 0.
      {2, 16, 8, {16, 0}, 15, 16},
      {2, 16, 8, {0, 16}, 15, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_at(c.dims, c.base, c.hash, c.vertex, c.scale), c.entry)
        << c.vertex[0] << "," << c.vertex[1];
  }
}

TEST(HashGrid, MatchesTheScalarReference) {
  for (const GridParams& p : {GridParams{2, 3, 2, 6, 3, 2.0}, GridParams{3, 3, 2, 7, 2, 2.5},
                              GridParams{2, 2, 4, 5, 4, 1.5}, GridParams{2, 2, 3, 5, 4, 1.5}}) {
    const GridLayout layout = grid_layout(p);
    const HashGrid grid(layout);
    const std::vector<float> table = testing::uniform(layout.size, -1, 1, 7);
    // Points inside and outside [0, 1], negatives included.
    const int n = 150;
    std::vector<std::vector<float>> in(p.dims);
    std::vector<const float*> ptrs;
    for (int d = 0; d < p.dims; ++d) {
      in[d] = testing::uniform(n, -0.3f, 1.3f, 11 + d);
      ptrs.push_back(in[d].data());
    }
    const int width = grid.output_width();
    std::vector<float> out(static_cast<std::size_t>(width) * n);
    grid.encode(ptrs.data(), n, table.data(), out.data(), n, 0, grid.n_levels());
    for (int s = 0; s < n; ++s) {
      std::vector<float> x;
      for (int d = 0; d < p.dims; ++d) x.push_back(in[d][s]);
      const auto ref = testing::reference_grid(layout, table.data(), x);
      for (int r = 0; r < width; ++r) ASSERT_EQ(out[r * n + s], ref[r]) << "point " << s;
    }
  }
}

}  // namespace
}  // namespace zorvkit::native
