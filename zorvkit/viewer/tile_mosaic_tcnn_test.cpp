/*
 * Checks the tensor decode of "tcnn" chunks, from pixel coordinates up to the dataset's render.
 * The coordinate tests give spatial_coords a fake reader that carries a JSON meta and compare the
 * rows it returns with points worked out by hand. The decode tests go through the process-wide
 * slot that register_tensor_path fills, so they register first. One of them sets a real field
 * network against the native reader on the same weights; the others put a scripted network into
 * the fake reader, which records what it was asked and answers with known values.
 */
#include "zorvkit/viewer/tile_mosaic_tcnn.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_chunk_reader.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/models/hash_field_params.hpp"
#include "zorvkit/models/hash_field_torch.hpp"
#include "zorvkit/models/tensor_threads.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::viewer {

// Declared in zorvkit::viewer and not in the unnamed namespace below: a type in there would be a
// different one from any that the shim's header names. Its functions hand their arguments on
// unchanged, so what the tests compare is the shim's own result.
struct MultiChunkReaderShimTestPeer {
  static core::HostArray decode_grid_native(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                                            std::span<const std::int64_t> cols, double t_val,
                                            std::int64_t bh, std::int64_t bw) {
    return MultiChunkReaderShim::decode_grid_native(cr, rows, cols, t_val, bh, bw);
  }
  static core::HostArray decode_grid_tcnn(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                                          std::span<const std::int64_t> cols, double t_val,
                                          std::int64_t bh, std::int64_t bw) {
    return MultiChunkReaderShim::decode_grid_tcnn(cr, rows, cols, t_val, bh, bw);
  }
};

namespace {

using core::Json;
using Peer = MultiChunkReaderShimTestPeer;

// n must not be negative, since the cast to size_t would turn -1 into a huge length; 0 gives an
// empty list.
std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// A one-band-per-pixel "tcnn" reader of a 1 x 4 x 4 chunk with `meta`.
testing::FakeChunkReader reader_with(const Json& meta) {
  testing::FakeChunkReader cr("tcnn", 1, 4, 4, 1);
  cr.set_dataset_meta(meta);
  return cr;
}

// Point k is (rows[k], cols[k]), so both lists need the same length. The result has one row per
// point and two or three columns, depending on the meta's mode.
torch::Tensor coords(const Json& meta, std::vector<std::int64_t> rows, std::vector<std::int64_t> cols) {
  const testing::FakeChunkReader cr = reader_with(meta);
  return spatial_coords(cr, torch::tensor(rows, torch::kInt64), torch::tensor(cols, torch::kInt64));
}

// A transform whose pixel (0, 0) is centred on (0°, 0°), one degree per
// pixel, north up.
Json degree_grid() { return Json::array({1.0, 0.0, -0.5, 0.0, -1.0, 0.5}); }

// Results with exact float32 values, or that must come from the same arithmetic, use torch::equal.
// The rest get a relative tolerance of 0 and an absolute one of 1e-6, because a relative one
// allows nothing where the expected value is 0.
TEST(TensorPathCoordinates, ModesMapPixelCentres) {
  // Mode 0 at (0°, 0°): the sphere's x axis.
  const torch::Tensor at_origin = coords({{"norm_mode", 0}, {"transform", degree_grid()}}, {0}, {0});
  ASSERT_EQ(at_origin.sizes(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(at_origin.dtype(), torch::kFloat32);
  // The pixel centre gives longitude 1 * 0.5 - 0.5 = 0 and latitude -1 * 0.5 + 0.5 = 0, hence the
  // point (1, 0, 0), which (v + 1) / 2 maps to (1, 0.5, 0.5).
  EXPECT_TRUE(torch::equal(at_origin, torch::tensor({{1.0f, 0.5f, 0.5f}})));
  // 90°E on the equator and the north pole (row -90: latitude 90).
  const torch::Tensor axes =
      coords({{"norm_mode", 0}, {"transform", degree_grid()}}, {0, -90}, {90, 0});
  // The cosine of 90° does not come out as exactly 0 in floating point, so these columns can miss
  // 0.5 by a rounding error.
  EXPECT_TRUE(torch::allclose(axes, torch::tensor({{0.5f, 1.0f, 0.5f}, {0.5f, 0.5f, 1.0f}}), 0.0, 1e-6));

  // Mode 3: pixel centres over the grid, clamped; "transform" never read.
  const Json grid = {{"norm_mode", 3}, {"shape", {1, 2, 4, 1}}};
  // The column's coordinate comes first: pixel (1, 3) of the 2 x 4 grid gives 3.5 / 4 = 0.875 and
  // 1.5 / 2 = 0.75. Pixel (2, 4) would give 1.125 and 1.25, pixel (-1, -1) would give -0.125 and
  // -0.25, and the clamp brings them to 1 and 0.
  EXPECT_TRUE(torch::equal(coords(grid, {0, 1, 2, -1}, {0, 3, 4, -1}),
                           torch::tensor({{0.125f, 0.25f}, {0.875f, 0.75f}, {1.0f, 1.0f}, {0.0f, 0.0f}})));
  // A mode stored as the JSON number 3.0 selects the same mapping as the integer 3.
  EXPECT_TRUE(torch::equal(coords({{"norm_mode", 3.0}, {"shape", {1, 2, 4, 1}}}, {1}, {3}),
                           torch::tensor({{0.875f, 0.75f}})));

  // Mode 2: a = 1, c = 10 and lon_min 10, lon_span 2: longitude 10.5 is
  // x = 0.25, below and beyond the span clamp; absent "norm_mode" is 2.
  const Json planar_params = {{"lon_min", 10.0}, {"lon_span", 2.0}, {"lat_min", 0.0}, {"lat_span", 10.0}};
  Json planar = {{"norm_mode", 2},
                 {"transform", {1.0, 0.0, 10.0, 0.0, -1.0, 5.0}},
                 {"local_planar_params", planar_params}};
  const torch::Tensor expected_planar = torch::tensor({{0.25f, 0.45f}, {0.0f, 0.0f}, {1.0f, 1.0f}});
  // Pixel (0, 0) has latitude 5 - 0.5 = 4.5, which over a span of 10 is 0.45. Pixel (7, -2) lies
  // at 8.5° and -2.5°, below both minima; pixel (-9, 5) lies at 15.5° and 13.5°, past both spans.
  EXPECT_TRUE(torch::allclose(coords(planar, {0, 7, -9}, {0, -2, 5}), expected_planar, 0.0, 1e-6));
  planar.erase("norm_mode");
  EXPECT_TRUE(torch::allclose(coords(planar, {0, 7, -9}, {0, -2, 5}), expected_planar, 0.0, 1e-6));
  // A chunk of 0.04 degrees at (10°E, 50°N): the map coordinates need
  // double precision (a step of 4e-6 at 50 in single, 1e-4 of the span).
  const Json far = {{"norm_mode", 2},
                    {"transform", {0.01, 0.0, 10.0, 0.0, -0.01, 50.0}},
                    {"local_planar_params",
                     {{"lon_min", 10.005}, {"lon_span", 0.030001}, {"lat_min", 49.965},
                      {"lat_span", 0.030001}}}};
  // Column k is centred k hundredths of a degree past lon_min, so column 1 gives 0.01 / 0.030001,
  // written here as 1/3 times 0.03 / 0.030001. The expected values stay in double until the
  // comparison, so that their own rounding uses up little of the tolerance.
  const torch::Tensor expected_far =
      torch::tensor({{0.0, 1.0}, {1.0 / 3.0, 2.0 / 3.0}, {1.0, 0.0}}, torch::kFloat64) * (0.03 / 0.030001);
  EXPECT_TRUE(torch::allclose(coords(far, {0, 1, 3}, {0, 1, 3}), expected_far.to(torch::kFloat32), 0.0, 1e-6));

  // The sphere's variants against mode 0 over a few pixels; the rotation
  // terms b and d of the transform play no part.
  const std::vector<std::int64_t> rows = {0, 3, 40, -17}, cols = {0, 25, -60, 170};
  const Json transform = {0.5, 0.0, -20.0, 0.0, -0.75, 30.0};
  const torch::Tensor sphere = coords({{"norm_mode", 0}, {"transform", transform}}, rows, cols);
  const Json unit_box = {{"x_min", -1.0}, {"x_span", 2.0}, {"y_min", -1.0},
                         {"y_span", 2.0}, {"z_min", -1.0}, {"z_span", 2.0}};
  // unit_box gives (v - (-1)) / 2, the same mapping as mode 0, so equality can be asked of it too.
  // The entries cover an unknown mode on either side, mode 1 with its parameters absent, null and
  // neutral, and rotation terms other than 0.
  const std::vector<Json> like_mode_0 = {
      {{"norm_mode", 4}, {"transform", transform}},
      {{"norm_mode", -1}, {"transform", transform}},
      {{"norm_mode", 1}, {"transform", transform}},
      {{"norm_mode", 1}, {"transform", transform}, {"local_xyz_params", nullptr}},
      {{"norm_mode", 1}, {"transform", transform}, {"local_xyz_params", unit_box}},
      {{"norm_mode", 0}, {"transform", {0.5, 3.0, -20.0, -2.0, -0.75, 30.0}}},
  };
  for (const Json& meta : like_mode_0) {
    EXPECT_TRUE(torch::equal(coords(meta, rows, cols), sphere)) << meta.dump();
  }
  // A box that is not the unit one rescales and clamps.
  Json half_box = unit_box;
  // The box now spans x from 0 to 0.5 while y and z stay as they were, so just the first column
  // should differ from mode 0.
  half_box["x_min"] = 0.0;
  half_box["x_span"] = 0.5;
  const torch::Tensor boxed =
      coords({{"norm_mode", 1}, {"transform", degree_grid()}, {"local_xyz_params", half_box}}, {0, 0},
             {0, 60});
  EXPECT_EQ(boxed[0][0].item<float>(), 1.0f);           // x = 1 lies past the box: clamped
  EXPECT_NEAR(boxed[1][0].item<float>(), 1.0f, 1e-6f);  // x = 0.5 at 60°E: 0.5 / 0.5
  // y = sin 60° = sqrt(3) / 2, and (y + 1) / 2 = sqrt(3) / 4 + 0.5, about 0.933.
  EXPECT_NEAR(boxed[1][1].item<float>(), std::sqrt(3.0f) / 4.0f + 0.5f, 1e-6f);

  // No points: an empty block of the mode's width; any index type.
  EXPECT_EQ(coords(grid, {}, {}).sizes(), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(coords({{"norm_mode", 0}, {"transform", degree_grid()}}, {}, {}).sizes(),
            (std::vector<std::int64_t>{0, 3}));
  const testing::FakeChunkReader cr = reader_with(grid);
  const torch::Tensor narrow = spatial_coords(cr, torch::tensor({1}, torch::kInt32), torch::tensor({3}, torch::kInt16));
  EXPECT_EQ(narrow.dtype(), torch::kFloat32);
  EXPECT_TRUE(torch::equal(narrow, torch::tensor({{0.875f, 0.75f}})));
}

// Pins down which error wins when several settings are missing, as well as its text.
TEST(TensorPathCoordinates, MissingSettingsAreRefused) {
  const std::string no_transform = "GeoTransform is required for tcnn norm_mode 0, 1, or 2";
  const std::string no_planar = "local_planar_params are required for norm_mode=2";
  const Json planar_params = {{"lon_min", 0.0}, {"lon_span", 1.0}, {"lat_min", 0.0}, {"lat_span", 1.0}};
  // The transform is looked for first: mode 2 without planar parameters, and the empty meta that
  // counts as mode 2, still report the transform. A null transform counts as absent.
  for (const Json& meta : {Json{{"norm_mode", 0}}, Json{{"norm_mode", 1}, {"transform", nullptr}},
                           Json{{"norm_mode", 2}}, Json::object(),
                           Json{{"norm_mode", 2}, {"local_planar_params", planar_params}}}) {
    testing::expect_error<core::RuntimeError>([&] { coords(meta, {0}, {0}); }, no_transform);
  }
  // With a transform present the next check is reached; null parameters count as absent here too.
  for (const Json& meta : {Json{{"norm_mode", 2}, {"transform", degree_grid()}},
                           Json{{"transform", degree_grid()}, {"local_planar_params", nullptr}}}) {
    testing::expect_error<core::RuntimeError>([&] { coords(meta, {0}, {0}); }, no_planar);
  }
  EXPECT_THROW(coords({{"norm_mode", 3}}, {0}, {0}), core::KeyError);
  EXPECT_THROW(coords({{"norm_mode", 0}, {"transform", {1.0, 0.0, 0.0}}}, {0}, {0}), core::IndexError);
  // A parameter block that exists but lacks a key ends in KeyError, not in the message for a
  // missing block.
  EXPECT_THROW(coords({{"transform", degree_grid()}, {"local_planar_params", {{"lon_min", 0.0}}}}, {0}, {0}),
               core::KeyError);
}

// HashFieldTorch settings small enough for a quick decode: hashed and dense
// levels in both grids.
models::HashFieldParams field_params(std::int64_t bands, std::int64_t block) {
  // n_output_dims takes the bands alone; the block goes into block_size. The spatial levels start
  // at 4 and double, giving 4, 8, 16 and 32; the time levels are 2, 4 and 8.
  models::HashFieldParams p;
  p.n_output_dims = bands;
  p.xy_hash_size = 8;
  p.xy_base_resolution = 4;
  p.xy_n_levels = 4;
  p.xy_per_level_scale = 2.0;
  p.xy_features_per_level = 2;
  p.t_hash_size = 8;
  p.t_base_resolution = 2;
  p.t_n_levels = 3;
  p.t_per_level_scale = 2.0;
  p.t_features_per_level = 2;
  p.spatial_scale = 0.5;
  p.decoder_hidden = 16;
  p.n_hidden_layers = 2;
  p.block_size = {block, block};
  return p;
}

// The same stored weights decoded by the native reader and, through the
// registered tensor path, by a CPU HashFieldTorch standing in for a "tcnn"
// chunk's network: per pixel and with 2 x 2 blocks, through the facade's
// grid decoders and through the dataset's render.
TEST(TensorPathDecode, MatchesTheNativeDecode) {
  models::set_tensor_threads(2);
  register_tensor_path();
  constexpr std::int64_t T = 3, H = 5, W = 7, C = 2;
  // With 2 x 2 blocks the 5 x 7 grid needs 3 x 4 of them, and the last row and column of blocks
  // hang over the edge, so the second pass covers partial blocks as well.
  for (const std::int64_t block : {1, 2}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const models::HashFieldParams params = field_params(C, block);
    auto net = std::make_shared<models::HashFieldTorch>(params);
    // Seeded after the network is built, so numbers that its constructor may draw do not shift the
    // weights drawn below.
    torch::manual_seed(11 + block);
    const auto n_weights = static_cast<std::int64_t>(net->layout().weight_count);
    const torch::Tensor drawn = (torch::randn({n_weights}) * 0.5).contiguous();
    // Stored as float16: the network gets exactly what the reader decodes.
    std::vector<float> weights(static_cast<std::size_t>(n_weights));
    for (std::size_t i = 0; i < weights.size(); ++i) {
      weights[i] = core::Half(drawn.data_ptr<float>()[i]).to_float();
    }
    net->load_weights_from_flat_buffer(torch::tensor(weights));

    testing::TestChunk chunk;
    chunk.core = {{0, T}, {0, H}, {0, W}};
    chunk.model_config = models::config_params(params, false);
    chunk.model_config["type"] = "HashField";
    chunk.weights = weights;
    chunk.train_data_range = Json::array({Json::array({0.0, 1.0}), Json::array({0.0, 1.0})});
    testing::TempDir dir;
    const auto path = dir / "chunk.zorv";
    testing::write_test_container(path, testing::test_meta(T, H, W, C), reader::Manifest{}, {chunk});

    reader::ZORVReader native("native_cpu");
    native.load(path);
    auto tensor = std::make_shared<testing::FakeChunkReader>("tcnn", T, H, W, C);
    // The fake reader takes meta and configuration from the container just loaded, so both sides
    // map pixels to coordinates and values to units by the same settings.
    tensor->set_dataset_meta(native.dataset_meta());
    tensor->set_model_config(native.model_config());
    tensor->tensor_module = std::make_shared<FieldNetworkModel<models::HashFieldTorch>>(net);

    // Out of order and with row 2 twice, since a decode that sorts or merges rows would put values
    // in the wrong place. With blocks of 2, row 4 is the first sub-row of the partial block row 2.
    const std::vector<std::int64_t> rows = {4, 0, 2, 2, 3, 1}, cols = iota(W);
    const core::HostArray expected = Peer::decode_grid_native(native, rows, cols, 0.4, block, block);
    const core::HostArray got = Peer::decode_grid_tcnn(*tensor, rows, cols, 0.4, block, block);
    // Asserted, not just expected, because the loop below indexes g by the size of e.
    ASSERT_EQ(got.shape(), expected.shape());
    const auto e = expected.span<const float>(), g = got.span<const float>();
    float spread = 0.0f;
    for (std::size_t i = 0; i < e.size(); ++i) {
      EXPECT_NEAR(g[i], e[i], 1e-5f) << "value " << i;
      spread = std::max(spread, std::abs(e[i] - e[0]));
    }
    EXPECT_GT(spread, 1e-3f);  // a field that varies, not a constant

    const auto all_rows = iota(H);
    dataset::ZORVDataset native_ds(path, "native_cpu");
    // This dataset takes its layout from the same container but gets the fake reader from the
    // factory for the file's one chunk, so the two renders differ in the decoder alone.
    dataset::ZORVDataset tensor_ds(path, "native_cpu", 9, nullptr,
                                   [&](const reader::Container&, const reader::ChunkEntry&,
                                       const reader::ChunkBounds&) {
                                     return std::shared_ptr<reader::ChunkReader>(tensor);
                                   });
    for (const std::int64_t t : {0, 2}) {
      const core::HostArray want = native_ds.render_window(std::nullopt, t, all_rows, cols);
      const core::HostArray have = tensor_ds.render_window(std::nullopt, t, all_rows, cols);
      const auto w = want.span<const float>(), h = have.span<const float>();
      ASSERT_EQ(w.size(), h.size());
      for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(h[i], w[i], 1e-5f) << "frame " << t;
    }
  }
}

// Answers every query with its block row's positions, so a test sees which
// output each pixel keeps; records the batches it was called with.
class ScriptedModel : public TensorFieldModel {
 public:
  // output_dim should be block rows times block columns times bands, for example 2 x 2 x 3 = 12.
  // One test passes a width that does not fit, to provoke the refusal.
  explicit ScriptedModel(std::int64_t output_dim) : output_dim_(output_dim) {}
  void eval() override { evaluating = true; }
  models::FieldOutput forward(const torch::Tensor& input) override {
    // A copy, because the tensor handed in may share memory with a buffer that the caller goes on
    // to use.
    last_input = input.clone();
    batches.push_back(input.size(0));
    widths.push_back(input.size(1));
    // The time is the last column, however many spatial ones precede it. The flag is combined over
    // the calls, so one wrong batch keeps it false; grad_off below works the same way.
    time_ok = time_ok && torch::all(input.select(1, input.size(1) - 1) == expected_time).item<bool>();
    grad_off = grad_off && !torch::GradMode::is_enabled();
    // Position p answers p / 100, so a result of 0.06 can be traced back to position 6.
    const torch::Tensor row = torch::arange(output_dim_, torch::kFloat32) / 100.0f;
    // expand repeats the one row without copying it, which keeps an answer to 2^21 queries small.
    return {row.expand({input.size(0), output_dim_}), std::nullopt};
  }

  bool evaluating = false;
  bool grad_off = true;
  bool time_ok = true;
  float expected_time = 0.0f;
  torch::Tensor last_input;
  std::vector<std::int64_t> batches;
  std::vector<std::int64_t> widths;

 private:
  std::int64_t output_dim_;
};

// Two grids at the limit: 2 x 1,048,576 pixels are exactly 2^21 queries and fit one call, while
// one pixel more needs a second call with a single query.
TEST(TensorPathDecode, BatchesOfAtMostTwoMillionQueries) {
  register_tensor_path();
  struct Case {
    std::int64_t n_y, n_x;
    std::vector<std::int64_t> calls;
  };
  // 2,097,153 = 3 x 699,051.
  for (const Case& c : {Case{2, 1048576, {2097152}}, Case{3, 699051, {2097152, 1}}}) {
    testing::FakeChunkReader cr("tcnn", 1, c.n_y, c.n_x, 1);
    cr.set_dataset_meta({{"norm_mode", 3}, {"n_bands", 1}, {"shape", {1, c.n_y, c.n_x, 1}}});
    auto model = std::make_shared<ScriptedModel>(1);
    model->expected_time = 1.7f;  // outside [0, 1]: passed unclipped
    cr.tensor_module = model;
    const core::HostArray out = dataset::decode_chunk_grid(cr, iota(c.n_y), iota(c.n_x), 1.7);
    EXPECT_EQ(model->batches, c.calls) << c.n_y * c.n_x;
    // Mode 3 gives two spatial columns, and the time makes three.
    EXPECT_EQ(model->widths, std::vector<std::int64_t>(c.calls.size(), 3));
    EXPECT_TRUE(model->evaluating && model->grad_off && model->time_ok);
    EXPECT_EQ(out.shape(), (core::HostArray::Shape{static_cast<std::size_t>(c.n_y),
                                                   static_cast<std::size_t>(c.n_x), 1}));
  }
}

TEST(TensorPathDecode, BlocksPickThePixelAndGoToPhysicalUnits) {
  register_tensor_path();
  // 2 x 2 blocks of 3 bands: a pixel at sub-row 1, sub-column 0 keeps
  // positions 6, 7 and 8 of its block's row; at (1, 1), 9, 10 and 11.
  testing::FakeChunkReader cr("tcnn", 1, 4, 4, 3);
  Json meta = {{"norm_mode", 3},
               {"n_bands", 3},
               {"shape", {1, 4, 4, 3}},
               {"data_range", {{0, 100}, {5.0, 6.0}, {-1.0, 1.0}}}};
  cr.set_dataset_meta(meta);
  cr.set_model_config({{"block_size", {2, 2}}});
  auto model = std::make_shared<ScriptedModel>(12);
  cr.tensor_module = model;
  // Pixel (3, 2) is at sub-row 1, sub-column 0 of its block, so its band 0 sits at (1 * 2 + 0) * 3
  // = 6. Column 1 comes second though it lies further left, which shows that results follow the
  // order asked for.
  const std::int64_t rows[] = {3}, cols[] = {2, 1};
  const core::HostArray out = dataset::decode_chunk_grid(cr, rows, cols, 0.0);
  const auto v = out.span<const float>();
  ASSERT_EQ(v.size(), 6u);
  // A value is lo + p / 100 * (hi - lo) with its band's range: 0.06 * 100 = 6, 5 + 0.07 = 5.07 and
  // -1 + 0.08 * 2 = -0.84, then 9, 5.10 and -0.78 for positions 9 to 11.
  const float expected[] = {6.0f, 5.07f, -0.84f, 9.0f, 5.10f, -0.78f};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(v[i], expected[i], 1e-5f) << i;

  // One range for every band, then expm1: 0.25 over [0, 2] is e^0.5 - 1.
  meta["data_range"] = {0, 2};
  meta["use_log"] = true;
  cr.set_dataset_meta(meta);
  const std::int64_t one[] = {0};
  const core::HostArray logged = dataset::decode_chunk_grid(cr, one, one, 0.0);
  EXPECT_NEAR(logged.span<const float>()[0], std::expm1(0.0f), 1e-7f);
  // Pixel (0, 0) proves little, as 0 stays 0 under both the scaling and expm1; pixel (1, 1) gives
  // a value that moves.
  const std::int64_t sub_1_1[] = {1};
  const core::HostArray logged_11 = dataset::decode_chunk_grid(cr, sub_1_1, sub_1_1, 0.0);
  // 0.09 * 2 = 0.18 goes through expm1 last and gives about 0.197. With expm1 before the scaling
  // it would be 2 * expm1(0.09), about 0.188.
  EXPECT_NEAR(logged_11.span<const float>()[0], std::expm1(0.18f), 1e-6f);  // position 9
}

// A block model of another mode is queried at spatial_coords of its block
// indices: local (5, 3) with 2 x 2 blocks reaches it as (2, 1). "shape" is
// still required.
TEST(TensorPathDecode, BlocksOfOtherModesUseBlockIndices) {
  register_tensor_path();
  testing::FakeChunkReader cr("tcnn", 1, 8, 8, 1);
  Json meta = {{"norm_mode", 2},
               {"n_bands", 1},
               {"shape", {1, 8, 8, 1}},
               {"transform", {1.0, 0.0, 0.0, 0.0, -1.0, 8.0}},
               {"local_planar_params", {{"lon_min", 0.0}, {"lon_span", 8.0}, {"lat_min", 0.0}, {"lat_span", 8.0}}}};
  cr.set_dataset_meta(meta);
  cr.set_model_config({{"block_size", {2, 2}}});
  auto model = std::make_shared<ScriptedModel>(4);
  cr.tensor_module = model;
  const std::int64_t row[] = {5}, col[] = {3};
  dataset::decode_chunk_grid(cr, row, col, 0.5);
  const torch::Tensor blocks = spatial_coords(cr, torch::tensor({2}), torch::tensor({1}));
  EXPECT_TRUE(torch::equal(model->last_input, torch::cat({blocks, torch::tensor({{0.5f}})}, -1)));
  // Block (2, 1) is placed as if it were pixel (2, 1): longitude 1.5 / 8 = 0.1875 and latitude (8
  // - 2.5) / 8 = 0.6875. The indices are not scaled back up by the block size.
  EXPECT_TRUE(torch::allclose(blocks, torch::tensor({{0.1875f, 0.6875f}})));

  meta.erase("shape");
  cr.set_dataset_meta(meta);
  EXPECT_THROW(dataset::decode_chunk_grid(cr, row, col, 0.5), core::KeyError);
}

TEST(TensorPathDecode, RefusalsAndTheMissingLibrary) {
  register_tensor_path();
  testing::FakeChunkReader cr("tcnn", 1, 2, 2, 1);
  cr.set_dataset_meta({{"norm_mode", 3}, {"n_bands", 1}, {"shape", {1, 2, 2, 1}}});
  const std::int64_t one[] = {0};
  testing::expect_error<core::RuntimeError>([&] { dataset::decode_chunk_grid(cr, one, one, 0.0); },
                                            "no chunk is loaded");
  // A network whose output rows do not fit is refused, not broadcast.
  cr.tensor_module = std::make_shared<ScriptedModel>(2);
  // One band and a 1 x 1 block need one value per query, and this network returns two.
  EXPECT_THROW(dataset::decode_chunk_grid(cr, one, one, 0.0), core::ValueError);

  // Without the tensor path the toolkit's own error, whatever the chunk
  // lacks.
  const dataset::TensorGridDecoder installed = dataset::set_tensor_grid_decoder(nullptr);
  EXPECT_NE(installed, nullptr);
  // bare has neither "n_bands" nor a network, so the order of the checks shows: the absent decoder
  // is reported first, and once it is back, "n_bands" is missed before the network.
  testing::FakeChunkReader bare("tcnn", 1, 2, 2, 1);
  testing::expect_error<core::MissingLibraryError>(
      [&] { dataset::decode_chunk_grid(bare, one, one, 0.0); },
      "decoding tcnn chunks needs the tensor library, which this build does not include");
  // The slot is shared by the whole process, so the decoder that the exchange returned is put back
  // for whatever runs next.
  dataset::set_tensor_grid_decoder(installed);
  EXPECT_THROW(dataset::decode_chunk_grid(bare, one, one, 0.0), core::KeyError);  // no "n_bands"
}

}  // namespace
}  // namespace zorvkit::viewer
