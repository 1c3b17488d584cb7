/*
 * Pins the layout arithmetic to literal numbers, so a change in rounding, padding or component
 * order that would move stored weights fails a test. The grid tests call grid_layout directly with
 * parameters built by a small helper, and the decoder test does the same with decoder_layout. The
 * model tests start from one reference configuration, edit a fresh copy of it and pass it through
 * parsing and placement. Error cases check the exception type and, in several places, the message
 * text.
 */
#include "zorvkit/native/layout.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::native {
namespace {

using core::Json;

// Fills GridParams by position, so reordering its int fields would silently swap values in these
// tests.
GridParams grid(int dims, int levels, int features, int hash, double base, double scale) {
  return GridParams{dims, levels, features, hash, base, scale};
}

// This helper and the next two pull one field out of every level, so a single comparison covers
// the whole grid and also fails on a wrong number of levels.
std::vector<std::uint32_t> resolutions(const GridLayout& g) {
  std::vector<std::uint32_t> out;
  for (const auto& l : g.levels) out.push_back(l.resolution);
  return out;
}
std::vector<std::uint32_t> tables(const GridLayout& g) {
  std::vector<std::uint32_t> out;
  for (const auto& l : g.levels) out.push_back(l.table_size);
  return out;
}
std::vector<bool> hashed(const GridLayout& g) {
  std::vector<bool> out;
  for (const auto& l : g.levels) out.push_back(l.hashed);
  return out;
}

// Level 4 shows the padding (81 * 81 = 6561 becomes 6568). Level 9 is the last dense one, with 616
// * 616 = 379456 entries; level 10 would need 851929 and is capped at 2^19.
TEST(GridLayout, SpatialReferenceGrid) {
  const GridLayout g = grid_layout(grid(2, 16, 2, 19, 16, 1.5));
  EXPECT_EQ(resolutions(g), (std::vector<std::uint32_t>{16, 24, 36, 54, 81, 122, 183, 274, 411,
                                                        616, 923, 1384, 2076, 3114, 4671, 7007}));
  EXPECT_EQ(tables(g), (std::vector<std::uint32_t>{256, 576, 1296, 2920, 6568, 14888, 33496,
                                                   75080, 168928, 379456, 524288, 524288, 524288,
                                                   524288, 524288, 524288}));
  for (int l = 0; l < 16; ++l) EXPECT_EQ(g.levels[l].hashed, l >= 10) << l;
  // The ten dense tables hold 683464 entries and the six capped ones 3145728; their sum times 2
  // features gives this size.
  EXPECT_EQ(g.size, 7658384u);
  // Single precision gives 121.49998.. at level 5 where exact maths gives 121.5.
  EXPECT_EQ(g.levels[5].raw_scale, 121.499985f);
  // Both values round up to 122, so the resolutions above cannot reveal a change of precision.
  // Only an exact comparison of raw_scale does.
  EXPECT_NE(g.levels[5].raw_scale, 121.5f);
  EXPECT_EQ(g.levels[0].position_scale, 15.0f);
  EXPECT_EQ(g.output_width(), 32);
}

// The scale is the cube root of 2, so exact maths would give 32 at level 3. The float result lands
// just above it and ceil makes it 33, which changes the table size and the offsets of later
// levels.
TEST(GridLayout, CubeRootScaleRoundsUpAtLevelThree) {
  const GridLayout g = grid_layout(grid(2, 6, 2, 19, 16, 1.2599210498948732));
  EXPECT_EQ(resolutions(g), (std::vector<std::uint32_t>{16, 21, 26, 33, 41, 51}));
  EXPECT_EQ(g.levels[3].raw_scale, 32.000004f);
  // Widened to double so that the float's exact value is compared with the full literal.
  EXPECT_EQ(static_cast<double>(g.levels[3].position_scale), 31.000003814697266);
}

TEST(GridLayout, GeometryTable) {
  // An empty res, hashed or offsets list means that the field is not checked in that row. tables
  // and size are compared in every row, so an empty tables list really expects no levels.
  struct Case {
    const char* name;
    GridParams params;
    std::vector<std::uint32_t> res;
    std::vector<std::uint32_t> tables;
    std::vector<bool> hashed;
    std::vector<std::uint64_t> offsets;
    std::uint64_t size;
  };
  // Worked row, "three dims padded": 5^3 = 125 pads to 128 and stays dense, while 10^3 = 1000 is
  // capped at 256 and hashed. With 4 features, level 1 starts at 128 * 4 = 512 and the size is 512
  // + 256 * 4 = 1536.
  const std::vector<Case> cases = {
      {"spatio-temporal reference", grid(3, 16, 2, 19, 16, 1.5), {}, {4096, 13824, 46656, 157464,
       524288, 524288, 524288, 524288, 524288, 524288, 524288, 524288, 524288, 524288, 524288,
       524288}, {}, {}, 13026992},
      {"power of two", grid(2, 8, 2, 14, 16, 2.0), {16, 32, 64, 128, 256, 512, 1024, 2048},
       {256, 1024, 4096, 16384, 16384, 16384, 16384, 16384},
       {false, false, false, false, true, true, true, true}, {}, 174592},
      // Level 0: 9 vertices padded to 16, dense; level 2 hashed.
      {"small", grid(2, 3, 2, 6, 3, 2.0), {3, 6, 12}, {16, 40, 64}, {false, false, true},
       {0, 32, 112}, 240},
      // align8(9) = 16 = T_max: still dense. Level 1 (36 vertices) hashed.
      {"aligned equals max", grid(2, 2, 2, 4, 3, 2.0), {3, 6}, {16, 16}, {false, true}, {0, 32},
       64},
      {"tensor grid example", grid(2, 4, 2, 10, 16, 2.0), {16, 32, 64, 128},
       {256, 1024, 1024, 1024}, {false, false, true, true}, {0, 512, 2560, 4608}, 6656},
      {"three dims padded", grid(3, 2, 4, 8, 5, 2.0), {5, 10}, {128, 256}, {false, true},
       {0, 512}, 1536},
      {"deformation grid", grid(3, 4, 2, 14, 16, 1.5), {}, {4096, 13824, 16384, 16384}, {}, {},
       101376},
      {"no levels", grid(2, 0, 2, 19, 16, 1.5), {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GridLayout g = grid_layout(c.params);
    if (!c.res.empty()) {
      EXPECT_EQ(resolutions(g), c.res);
    }
    EXPECT_EQ(tables(g), c.tables);
    if (!c.hashed.empty()) {
      EXPECT_EQ(hashed(g), c.hashed);
    }
    for (std::size_t l = 0; l < c.offsets.size(); ++l) EXPECT_EQ(g.levels[l].offset, c.offsets[l]);
    EXPECT_EQ(g.size, c.size);
    EXPECT_EQ(grid_weight_count(c.params), c.size);
  }
}

// A plain 64-bit product would come out as 0 here, which would give an empty table marked dense.
TEST(GridLayout, HugeDenseCountSaturatesAndStaysHashed) {
  // 2^22 vertices per axis in 3 dimensions is 2^66 vertices: no wrap-around.
  const GridLayout g = grid_layout(grid(3, 1, 2, 19, 4194304, 2.0));
  EXPECT_EQ(g.levels[0].table_size, 524288u);
  EXPECT_TRUE(g.levels[0].hashed);
  // Only a lower bound is asserted, so this test does not depend on the exact ceiling.
  EXPECT_GT(g.levels[0].dense_size, 524288u);
}

TEST(GridLayout, RefusesParametersOutsideTheLimits) {
  struct Case {
    GridParams params;
    const char* message_start;
  };
  // The last two rows depend on which limit is hit first. The 40-level row keeps its tables small
  // enough to reach level 27, where 16 * 2^27 = 2^31. The 64-level row stops at level 0 already:
  // 4096^2 = 2^24 entries times 64 features is 2^30 floats, over the 2^28 bound.
  const std::vector<Case> cases = {
      {grid(2, 3, 2, 19, 16, 0.0), "xy_per_level_scale must be a finite number > 0"},
      {grid(2, 3, 2, 19, 16, -1.5), "xy_per_level_scale must be a finite number > 0"},
      {grid(2, 3, 2, 19, 0, 1.5), "xy_base_resolution must be a finite number > 0"},
      {grid(2, -1, 2, 19, 16, 1.5), "xy_n_levels must be between 0 and 128"},
      {grid(2, 3, 0, 19, 16, 1.5), "xy_features_per_level must be between 1 and 64"},
      {grid(2, 3, 2, 32, 16, 1.5), "xy_hash_size must be between 0 and 31"},
      {grid(8, 3, 2, 19, 16, 1.5), "xy grid dimensions must be between 1 and 7"},
      // Resolution overflows 32-bit vertex coordinates.
      {grid(2, 40, 2, 19, 16, 2.0), "xy grid level 27 has an unsupported resolution"},
      // 64 levels x 64 features x 2^30 entries: far past the weight bound.
      {grid(2, 64, 64, 30, 4096, 2.0), "xy grid exceeds the largest supported weight count"},
  };
  for (const auto& c : cases) {
    try {
      (void)grid_layout(c.params, "xy");
      ADD_FAILURE() << "accepted: " << c.message_start;
    } catch (const core::ValueError& e) {
      // rfind with position 0 matches only at the start of the string, so this is a prefix test
      // and the rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

TEST(DecoderLayout, MatrixSizes) {
  struct Case {
    // width is the number of neurons per hidden layer and hidden is the number of hidden layers.
    int in, width, hidden;
    int out;
    std::vector<std::pair<int, int>> shapes;
    std::uint64_t size;
  };
  // The fourth number is the unpadded output width, so 24 outputs need 32 rows: 64 * 64 + 64 * 64
  // + 32 * 64 = 10240. The last row has one hidden layer and so no square matrix: 64 * 16 + 16 *
  // 64 = 2048.
  const std::vector<Case> cases = {
      {64, 64, 2, 6, {{64, 64}, {64, 64}, {16, 64}}, 9216},
      {24, 64, 2, 6, {{64, 32}, {64, 64}, {16, 64}}, 7168},
      {64, 64, 2, 24, {{64, 64}, {64, 64}, {32, 64}}, 10240},
      {20, 64, 2, 3, {{64, 32}, {64, 64}, {16, 64}}, 7168},
      {8, 64, 1, 2, {{64, 16}, {16, 64}}, 2048},
  };
  for (const auto& c : cases) {
    const DecoderLayout d = decoder_layout(c.in, c.width, c.hidden, c.out);
    // ASSERT rather than EXPECT, because the loop below indexes matrices by the expected count.
    ASSERT_EQ(d.matrices.size(), c.shapes.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      EXPECT_EQ(d.matrices[i].rows, c.shapes[i].first);
      EXPECT_EQ(d.matrices[i].cols, c.shapes[i].second);
      // The expected offset is summed up again here, which proves that the matrices follow each
      // other without a gap.
      EXPECT_EQ(d.matrices[i].offset, offset);
      offset += d.matrices[i].size();
    }
    EXPECT_EQ(d.size, c.size);
  }
  // Covers zero and both sides of a multiple of 16, where a rounding mistake would show.
  EXPECT_EQ(pad16(0), 0);
  EXPECT_EQ(pad16(1), 16);
  EXPECT_EQ(pad16(16), 16);
  EXPECT_EQ(pad16(17), 32);
  EXPECT_THROW(decoder_layout(64, 64, 0, 6), core::ValueError);
  EXPECT_THROW(decoder_layout(64, 0, 2, 6), core::ValueError);
}

// Returns a new object on each call, so tests can edit their copy freely. Keys such as "type",
// "train_mode" and "spatial_dims" are not read by the parser; having them here shows that extra
// keys do no harm.
Json reference_config() {
  return Json{{"type", "HashField"},       {"train_mode", "native_cpu"},
              {"n_bands", 6},              {"xy_hash_size", 19},
              {"xy_base_resolution", 16},  {"xy_n_levels", 16},
              {"xy_per_level_scale", 1.5}, {"xy_features_per_level", 2},
              {"t_hash_size", 19},         {"t_base_resolution", 16},
              {"t_n_levels", 16},          {"t_per_level_scale", 1.5},
              {"t_features_per_level", 2}, {"spatial_scale", 1.0},
              {"decoder_hidden", 64},      {"n_hidden_layers", 2},
              {"spatial_dims", 2},         {"enable_deformation", false},
              {"ref_t_for_deformation", -1.0}, {"disable_temporal", false},
              {"block_size", {1, 1}},      {"temporal_mode", "hash3d"}};
}

// The phenology grid takes 13026992 floats, so the decoder starts at 7658384 + 13026992 =
// 20685376, and its 9216 floats bring the buffer to 20694592.
TEST(ModelLayout, Hash3dReferenceBuffer) {
  const ModelLayout m = model_layout(reference_config());
  ASSERT_EQ(m.components.size(), 3u);
  EXPECT_EQ(m.components[0].name, "spatial");
  EXPECT_EQ(m.components[1].name, "phenology");
  EXPECT_EQ(m.components[2].name, "decoder");
  EXPECT_EQ(m.components[0].offset, 0u);
  EXPECT_EQ(m.components[1].offset, 7658384u);
  EXPECT_EQ(m.components[2].offset, 20685376u);
  EXPECT_EQ(m.components[2].size, 9216u);
  EXPECT_EQ(m.weight_count, 20694592u);
  EXPECT_EQ(m.decoder.input_width, 64);
  EXPECT_EQ(m.find("phenology")->grid->params.dims, 3);
  EXPECT_EQ(m.find("code"), nullptr);
}

TEST(ModelLayout, ComponentsFollowTheTemporalSettings) {
  Json disabled = reference_config();
  disabled["disable_temporal"] = true;
  // Twelve levels of 2 features give 24 inputs, which makes the width and the padding to 32
  // columns visible in the decoder size.
  disabled["xy_n_levels"] = 12;
  disabled["temporal_mode"] = "latent";  // ignored when the temporal branch is off
  ModelLayout m = model_layout(disabled);
  ASSERT_EQ(m.components.size(), 2u);
  EXPECT_EQ(m.components[1].name, "decoder");
  EXPECT_EQ(m.components[1].offset, m.components[0].size);
  EXPECT_EQ(m.decoder.input_width, 24);
  EXPECT_EQ(m.decoder.size, 7168u);

  Json latent = reference_config();
  latent.erase("t_n_levels");  // the phenology grid is not read in latent mode
  latent["temporal_mode"] = "latent";
  // Both grids get the same shape, 4 levels of 2 features, because latent mode demands equal
  // output widths of 8.
  for (const char* prefix : {"code", "t1d"}) {
    const std::string p(prefix);
    latent[p + "_hash_size"] = 10;
    latent[p + "_base_resolution"] = 4;
    latent[p + "_n_levels"] = 4;
    latent[p + "_per_level_scale"] = 2.0;
    latent[p + "_features_per_level"] = 2;
  }
  m = model_layout(latent);
  ASSERT_EQ(m.components.size(), 4u);
  EXPECT_EQ(m.components[1].name, "code");
  EXPECT_EQ(m.components[2].name, "time");
  EXPECT_EQ(m.components[2].offset, m.components[1].offset + m.components[1].size);
  // Code and time features are multiplied, so they add one width, not two.
  EXPECT_EQ(m.decoder.input_width, 32 + 8);
  // Lowers the time width to 2 * 2 = 4 while code stays at 8, so parsing must refuse the pair.
  latent["t1d_n_levels"] = 2;
  try {
    (void)model_layout(latent);
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "latent mode: enc_code and enc_time must have equal output dims (8 vs 4)");
  }

  Json blocks = reference_config();
  blocks["block_size"] = {2, 2, 5};  // entries past the second are ignored
  const ModelConfig parsed = parse_model_config(blocks);
  // 6 bands times 2 * 2 pixels is 24 outputs, padded to 32 rows.
  EXPECT_EQ(parsed.output_dim(), 24);
  EXPECT_EQ(model_layout(parsed).decoder.padded_output_width, 32);
}

TEST(ModelLayout, ConfigurationErrors) {
  Json missing = reference_config();
  missing.erase("xy_n_levels");
  try {
    (void)parse_model_config(missing);
    ADD_FAILURE();
  } catch (const core::KeyError& e) {
    // The quotes are part of the message, since the key is passed through core::quote.
    EXPECT_STREQ(e.what(), "'xy_n_levels'");
  }
  Json fractional = reference_config();
  fractional["xy_base_resolution"] = 16.7;  // counts as 16
  EXPECT_EQ(model_layout(fractional).weight_count, 20694592u);

  EXPECT_THROW(parse_model_config(Json::array()), core::TypeError);
  Json bad_text = reference_config();
  bad_text["decoder_hidden"] = "wide";
  EXPECT_THROW(parse_model_config(bad_text), core::ValueError);
  // Each value is within its own limit; only the running total is too large. With 8 features,
  // levels 0 to 13 take about 140 million floats, and level 14 adds about 175 million, which
  // passes 2^28.
  Json huge = reference_config();
  huge["xy_hash_size"] = 31;
  huge["xy_features_per_level"] = 8;
  EXPECT_THROW(parse_model_config(huge), core::ValueError);
  // Parsing itself must throw here, although the layer limit is checked in decoder_layout, because
  // parse_model_config runs the whole layout before it returns.
  Json no_hidden = reference_config();
  no_hidden["n_hidden_layers"] = 0;
  EXPECT_THROW(parse_model_config(no_hidden), core::ValueError);
}

}  // namespace
}  // namespace zorvkit::native
