/*
 * Tests the facade that makes a container of many chunks look like one reader. The fixtures write
 * small containers with hand-picked weights and bind a fake native runtime whose forward function
 * the tests can call themselves, so an expected pixel is recomputed from weights, feathering,
 * masks and residuals and compared with the facade's answer. One test runs the real CPU decoder
 * instead. A test that changes a fixture's chunks does so before write(), since the facade reads
 * the container from disk. Where two read paths must agree exactly, bytes are compared.
 */
#include "zorvkit/viewer/tile_mosaic.hpp"

#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_chunk_reader.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::viewer {

// Opens chunk_t_val to the tests. Without it, the step from a frame or a global time to a chunk's
// own time could be seen just through rendered values.
struct MultiChunkReaderShimTestPeer {
  static double chunk_t_val(const MultiChunkReaderShim& shim, const reader::ChunkReader& cr,
                            std::optional<std::int64_t> t_idx, std::optional<double> t_norm,
                            const reader::AxisRange& tb) {
    return shim.chunk_t_val(cr, t_idx, t_norm, tb);
  }
};

namespace {

using core::Json;
using testing::FakeNativeRuntime;
using testing::TestChunk;
using Peer = MultiChunkReaderShimTestPeer;

// Blocks are square, and the default of 1 gives a network that answers for single pixels.
Json network_config(int bands, int block = 1) {
  Json c = testing::tiny_config();
  c["n_bands"] = bands;
  c["block_size"] = {block, block};
  return c;
}

// n becomes a size, so it must not be negative; 0 gives an empty list.
std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// A chunk of one band whose fake network has the single weight 1.
TestChunk unit_chunk(reader::ChunkBounds core) {
  TestChunk c;
  c.core = core;
  c.model_config = network_config(1);
  c.weights = {1.0f};
  return c;
}

// Builds a new dataset on each call, so two facades opened on one path do not share a reader
// cache.
std::shared_ptr<dataset::ZORVDataset> open(const std::filesystem::path& path,
                                           const std::string& mode = "native_cpu") {
  return std::make_shared<dataset::ZORVDataset>(path, mode);
}

TEST(MultiChunkReaderShim, CompositeMetadataAndFrameTimes) {
  testing::TempDir dir;
  TestChunk chunk;
  chunk.core = {{0, 3}, {0, 2}, {0, 2}};
  chunk.model_config = network_config(1);
  chunk.weights = {1.0f};
  // The first case has no range of its own, so the first and last stamp span it: 0, 0.5, 1. The
  // second spans 40 days from 22 December, and its stamps lie 10, 20 and 30 days in: 0.25, 0.5,
  // 0.75. In the third the range has an offset and the stamps have none; in the fourth one stamp
  // is no date. Both give an empty list, not an error.
  const struct {
    std::vector<std::string> stamps;
    Json start, end;
    Json t_norms;
    Json shown_start;
  } cases[] = {
      {{"2020-01-01", "2020-01-11", "2020-01-21"}, nullptr, nullptr, Json::array({0.0, 0.5, 1.0}),
       "2020-01-01"},
      {{"2020-01-01T00:00:00Z", "2020-01-11T00:00:00Z", "2020-01-21T00:00:00Z"},
       "2019-12-22T00:00:00Z", "2020-01-31T00:00:00Z", Json::array({0.25, 0.5, 0.75}),
       "2019-12-22T00:00:00Z"},
      {{"2020-01-01", "2020-01-11", "2020-01-21"}, "2019-12-22Z", "2020-01-31Z", Json::array(),
       "2019-12-22Z"},
      {{"2020-01-01", "not a date", "2020-01-21"}, nullptr, nullptr, Json::array(), "2020-01-01"},
  };
  for (const auto& c : cases) {
    // Each pass writes over the same file and then opens it anew.
    testing::write_test_container(dir / "c.zorv",
                                  testing::test_meta(3, 2, 2, 1, c.stamps, c.start, c.end),
                                  reader::Manifest{}, {chunk});
    const MultiChunkReaderShim shim(open(dir / "c.zorv"));
    EXPECT_EQ(shim.dataset_meta()["t_norms"], c.t_norms) << c.stamps[1];
    // Without a stored start date the first stamp is shown, even where the frame times could not
    // be worked out.
    EXPECT_EQ(shim.dataset_meta()["global_start_date"], c.shown_start);
  }
  // With neither stamps nor a range there is nothing to fall back on: the date stays null and the
  // list of times empty.
  testing::write_test_container(dir / "c.zorv", testing::test_meta(3, 2, 2, 1), reader::Manifest{},
                                {chunk});
  const MultiChunkReaderShim shim(open(dir / "c.zorv"));
  const Json& dm = shim.dataset_meta();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dm.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys counts as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "shape", "height", "width", "n_bands", "dtype", "timestamps",
                      "global_start_date", "global_end_date", "crs", "transform", "trans_matrix",
                      "scale_factor", "data_range", "use_log", "block_size", "norm_mode",
                      "local_xyz_params", "local_planar_params", "bounds", "t_norms"}));
  EXPECT_EQ(dm["shape"], Json::array({3, 2, 2, 1}));
  EXPECT_TRUE(dm["global_start_date"].is_null());
  EXPECT_EQ(dm["t_norms"], Json::array());
  EXPECT_EQ(dm["transform"], dm["trans_matrix"]);
  EXPECT_EQ(shim.device(), "cpu");
  // The device name follows from the mode in which the dataset was opened.
  EXPECT_EQ(MultiChunkReaderShim(open(dir / "c.zorv", "native_wgpu")).device(), "gpu");
  EXPECT_EQ(MultiChunkReaderShim(open(dir / "c.zorv", "tcnn_cuda")).device(), "cuda");
  EXPECT_TRUE(MultiChunkReaderShim::is_composite);
}

// A 2 x 2 tiling of an 8 x 8 cube with overlap 2, of which chunk (1, 1) is
// missing (an all-nodata tile is never written): every chunk a fake network
// with its own weights, so each pixel's value is known.
class TiledRender : public ::testing::Test {
 protected:
  static constexpr std::int64_t kFrames = 2, kSize = 8;
  // Declared before bind_, which takes its address. Members are destroyed in reverse order, so the
  // binding ends while the runtime still exists.
  FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;
  std::vector<TestChunk> chunks_;

  // A chunk has a 4 x 4 core that starts at 4 times its row and column id. With overlap 2, clipped
  // at the image edge, the window is 6 x 6: chunk (0, 1) has core columns 4 to 7 and window
  // columns 2 to 7.
  void SetUp() override {
    const std::vector<std::vector<float>> weights = {
        {0.5f, 1.0f, -2.0f}, {-1.0f, 2.0f, 0.25f}, {2.0f, -0.5f, 1.5f}};
    const reader::ChunkId ids[] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    for (std::size_t k = 0; k < 3; ++k) {
      TestChunk c;
      c.id = ids[k];
      c.core = {{0, kFrames}, {4 * ids[k][1], 4 * ids[k][1] + 4}, {4 * ids[k][2], 4 * ids[k][2] + 4}};
      c.model_config = network_config(1);
      c.weights = weights[k];
      chunks_.push_back(c);
    }
  }

  // Takes chunks_ as they stand, so a mask or residuals must be added first. The grid is declared
  // as 2 x 2 although just three chunks are written, which is how the fourth comes to be missing.
  std::filesystem::path write() {
    reader::Manifest layout;
    layout.chunk_grid.y.n = 2;
    layout.chunk_grid.x.n = 2;
    layout.overlap = 2;
    const auto path = dir_ / "tiled.zorv";
    testing::write_test_container(path, testing::test_meta(kFrames, kSize, kSize, 1), layout,
                                  chunks_);
    return path;
  }

  // The fake network of chunk k at its window-local pixel (row, col), frame t.
  float value(std::size_t k, std::int64_t row, std::int64_t col, std::int64_t t) const {
    // x comes before y, both as pixel centres over the 6-pixel window: pixel (3, 4) gives 4.5 / 6
    // = 0.75 and 3.5 / 6. The two frames have the times 0 and 1, so t can be used as it is. With
    // another window size or frame count these numbers would no longer fit.
    const std::vector<float> coords = {static_cast<float>((col + 0.5) / 6.0),
                                       static_cast<float>((row + 0.5) / 6.0),
                                       static_cast<float>(t)};
    return FakeNativeRuntime::reference_forward(chunks_[k].weights, coords, 1)[0];
  }
};

TEST_F(TiledRender, FeatherBlendsOverlapsAndLeavesUncoveredPixelsNaN) {
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  const auto all = iota(kSize);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  RenderOptions options;
  options.after_chunk = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  const core::HostArray frame = shim.render_decimated_window(std::nullopt, 1, all, all, options);
  ASSERT_EQ(frame.shape(), (core::HostArray::Shape{8, 8, 1}));
  // One call per chunk with a share: the three written chunks.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  const auto v = frame.span<const float>();
  // There is one band, so the index needs no band term.
  const auto at = [&](std::int64_t r, std::int64_t c) { return v[r * kSize + c]; };

  // Global (3, 4). Chunk (0,0), window [0,6) x [0,6): row in the core (1),
  // column 4 in its right halo (6-4)/(6-4+1) = 2/3. Chunk (0,1), window
  // [0,6) x [2,8): in its core (1). Chunk (1,0), window [2,8) x [0,6): row 3
  // in its top halo (3-2+1)/(4-2+1) = 2/3, column 4 in its right halo 2/3.
  const float third2 = 2.0f / 3.0f;
  const float w00 = 1.0f * third2, w01 = 1.0f * 1.0f, w10 = third2 * third2;
  // Summed in float and in the order of the chunks, so that rounding stays close enough to the
  // render's for EXPECT_FLOAT_EQ. The weights are 2/3, 1 and 4/9, together 19/9; dividing by their
  // sum makes the blend an average.
  float acc = 0.0f, wsum = 0.0f;
  acc += w00 * value(0, 3, 4, 1);
  wsum += w00;
  acc += w01 * value(1, 3, 2, 1);
  wsum += w01;
  acc += w10 * value(2, 1, 4, 1);
  wsum += w10;
  EXPECT_FLOAT_EQ(at(3, 4), acc / wsum);
  // Inside one core only: that chunk's value.
  EXPECT_FLOAT_EQ(at(0, 0), value(0, 0, 0, 1));
  // Only the missing chunk (1, 1) covers rows and columns 6 and 7.
  for (std::int64_t r = 6; r < 8; ++r) {
    // The windows of the three written chunks end at row 6 or at column 6, so nothing contributes
    // here and there is no weight to divide by; NaN marks that.
    for (std::int64_t c = 6; c < 8; ++c) EXPECT_TRUE(std::isnan(at(r, c))) << r << "," << c;
  }
  EXPECT_FALSE(std::isnan(at(5, 5)));  // halos of all three reach it
}

TEST_F(TiledRender, MasksResidualsAndReaderRetention) {
  // Chunk (0, 1) masks window pixel (3, 2) = global (3, 4) in frame 1 and
  // stores a residual at window pixel (1, 3) = global (1, 5), frame 1.
  TestChunk& right = chunks_[1];
  // One entry per frame and window pixel, 2 * 6 * 6 = 72 in all; 1 is valid and 0 is masked.
  right.validity.assign(kFrames * 6 * 6, 1);
  // (1 * 6 + 3) * 6 + 2 = 56 is frame 1, window row 3, window column 2. The window starts at
  // column 2, so this is global column 4.
  right.validity[(1 * 6 + 3) * 6 + 2] = 0;
  // Positions count single values, and with one band that equals the cell: (1 * 6 + 1) * 6 + 3 =
  // 45.
  right.residuals.indices = {(1 * 6 + 1) * 6 + 3};
  right.residuals.values = {4.0f};
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  // Gives a 3 x 3 output in the order asked for: entry 0 is pixel (3, 4) and entry 4 is pixel (1,
  // 5), while row -1 and column 8 lie outside the image.
  const std::vector<std::int64_t> rows = {3, 1, -1}, cols = {4, 5, 8};
  const core::HostArray out = shim.render_decimated_window(std::nullopt, 1, rows, cols);
  const auto v = out.span<const float>();
  // (3, 4) without chunk (0, 1): the two other chunks' blend.
  const float third2 = 2.0f / 3.0f;
  float acc = 0.0f, wsum = 0.0f;
  // The masked chunk drops out of the weights as well as the values, so the divisor is 2/3 + 4/9 =
  // 10/9. If its weight stayed in, the result would be pulled towards 0.
  acc += third2 * value(0, 3, 4, 1);
  wsum += third2;
  acc += third2 * third2 * value(2, 1, 4, 1);
  wsum += third2 * third2;
  EXPECT_FLOAT_EQ(v[0], acc / wsum);
  // (1, 5): chunk (0,0)'s halo (1/3) and chunk (0,1)'s core with its residual.
  const auto residual = ds->chunk_reader(ds->manifest().chunks[1])->get_residual(1);
  ASSERT_TRUE(residual.has_value());
  // Read back from the container, because storage may change the value slightly; the expected sum
  // then uses what the render adds.
  const float res = residual->span<const float>()[1 * 6 + 3];
  EXPECT_NEAR(res, 4.0f, 1e-3);
  // Column 5 lies in the right halo of chunk (0, 0): (6 - 5) / (6 - 4 + 1) = 1/3. Chunk (1, 0)
  // starts at row 2 and has no share in row 1.
  const float w_left = 1.0f * (1.0f / 3.0f);
  acc = 0.0f;
  wsum = 0.0f;
  acc += w_left * value(0, 1, 5, 1);
  wsum += w_left;
  // A residual belongs to its chunk: it is added before the weight is applied, not to the finished
  // blend.
  acc += 1.0f * (value(1, 1, 3, 1) + res);
  wsum += 1.0f;
  EXPECT_FLOAT_EQ(v[1 * 3 + 1], acc / wsum);
  // Indices outside the image are NaN.
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_TRUE(std::isnan(v[2 * 3 * 1 + 0]));

  // Frame 0 has neither mask nor residual there.
  const core::HostArray f0 = shim.render_decimated_window(std::nullopt, 0, rows, cols);
  EXPECT_FALSE(std::isnan(f0.span<const float>()[0]));

  // retain_readers false: every rendered chunk leaves the cache.
  EXPECT_FALSE(ds->cached_chunk_ids().empty());
  // The test's own reference keeps the reader alive after it leaves the cache, so the check below
  // shows that eviction unloads it and does not merely drop a pointer.
  const auto held = ds->chunk_reader(ds->manifest().chunks[0]);
  shim.render_decimated_window(std::nullopt, 1, rows, cols, {.retain_readers = false});
  EXPECT_TRUE(ds->cached_chunk_ids().empty());
  EXPECT_FALSE(held->loaded());

  // A frame outside every chunk: all NaN, no reader fetched.
  const core::HostArray none = shim.render_decimated_window(std::nullopt, 5, rows, cols);
  for (const float x : none.span<const float>()) EXPECT_TRUE(std::isnan(x));
  EXPECT_TRUE(ds->cached_chunk_ids().empty());
  // Empty index lists: (0, 0, B).
  const std::vector<std::int64_t> empty;
  // An empty row list makes both axes 0, although three columns were asked for.
  EXPECT_EQ(shim.render_decimated_window(std::nullopt, 0, empty, cols).shape(),
            (core::HostArray::Shape{0, 0, 1}));
}

// Chunk (0, 1) stores two corrections in frame 1 whose position stream is
// damaged: the render goes on without them, as if residuals were off, and
// says so once for the chunk however often the frame is read.
TEST_F(TiledRender, DamagedResidualSectionRendersUncorrectedAndWarnsOnce) {
  TestChunk& right = chunks_[1];
  // Positions 45 and 62, in ascending order. It takes two of them, since a single position has no
  // order that could be damaged.
  right.residuals.indices = {(1 * 6 + 1) * 6 + 3, (1 * 6 + 4) * 6 + 2};
  right.residuals.values = {4.0f, -2.0f};
  right.edit_residuals = [](std::string& section) { testing::repeat_residual_position(section, 1); };
  const auto path = write();
  auto ds = open(path);
  MultiChunkReaderShim shim(ds);
  const auto all = iota(kSize);
  // Capturing starts before the first render, so a second warning from one of the reads below
  // would show up in the final comparison.
  testing::CaptureStream out(std::cout);
  const core::HostArray plain =
      shim.render_decimated_window(std::nullopt, 1, all, all, {.add_residuals = false});
  const core::HostArray first = shim.render_decimated_window(std::nullopt, 1, all, all);
  const core::HostArray again = shim.render_decimated_window(std::nullopt, 1, all, all);
  // The dataset's own read meets the damaged section as well and must not add another warning.
  ds->read(1);
  // Bytes are compared and not floats, because the uncovered corner is NaN and NaN does not equal
  // itself.
  EXPECT_EQ(std::memcmp(first.bytes().data(), plain.bytes().data(), plain.nbytes()), 0);
  EXPECT_EQ(std::memcmp(again.bytes().data(), plain.bytes().data(), plain.nbytes()), 0);
  ASSERT_EQ(ds->warnings().size(), 1u);
  const std::string& warning = ds->warnings()[0];
  // With 0 as its start, rfind can match just at the very beginning, so this is a prefix test; the
  // cause follows after the prefix.
  EXPECT_EQ(warning.rfind(core::quote(path.string()) + ", chunk 'chunks/t0000_y0000_x0001.zorvc': "
                          "residual section unreadable, its values are shown without corrections: ", 0),
            0u)
      << warning;
  EXPECT_NE(warning.find("frame 1: positions do not ascend"), std::string::npos) << warning;
  EXPECT_EQ(out.str(), "Warning: " + warning + "\n");
}

// Reads the values of a "tcnn" chunk as zeros, so that a fake reader renders.
core::HostArray zero_grid(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                          std::span<const std::int64_t> cols, double, std::int64_t, std::int64_t) {
  // The new array's initial zeros are the result, so no network is needed. Time value and block
  // size are ignored.
  return core::HostArray(core::DType::f32,
                         {rows.size(), cols.size(), static_cast<std::size_t>(cr.bands())});
}

// A chunk whose mask and residual queries both fail renders unmasked and
// uncorrected, with one warning for each section.
TEST(MultiChunkReaderShim, RenderWarnsOnceForEachUnreadableSection) {
  testing::TempDir dir;
  testing::write_test_container(dir / "m.zorv", testing::test_meta(2, 2, 2, 1), reader::Manifest{},
                                {unit_chunk({{0, 2}, {0, 2}, {0, 2}})});
  // Hands out a new fake reader for whatever chunk is asked for, so the container on disk supplies
  // the layout and none of the values.
  const reader::ChunkReaderFactory failing = [](const reader::Container&, const reader::ChunkEntry&,
                                                const reader::ChunkBounds&) {
    auto fake = std::make_shared<testing::FakeChunkReader>("tcnn", 2, 2, 2, 1);
    // Both frames are filled in so that their use would be visible: the mask would turn a pixel
    // into NaN and the residuals would add 1 to the zeros. fail_queries makes asking for either of
    // them fail with its text.
    fake->mask_frame = {0, 1, 0, 0};
    fake->residual_frame = {1.0f, 1.0f, 1.0f, 1.0f};
    fake->fail_queries = "section unreadable";
    return std::shared_ptr<reader::ChunkReader>(std::move(fake));
  };
  // The slot is shared by the whole process, so the decoder installed before is kept and put back.
  const auto before = dataset::set_tensor_grid_decoder(&zero_grid);
  auto ds = std::make_shared<dataset::ZORVDataset>(dir / "m.zorv", "native_cpu", 9, nullptr, failing);
  MultiChunkReaderShim shim(ds);
  const std::vector<std::int64_t> idx = {0, 1};
  testing::CaptureStream out(std::cout);
  // Frame 0 comes twice: neither a new frame nor a repeated one may warn again.
  for (std::int64_t t : {0, 1, 0}) {
    const core::HostArray frame = shim.render_decimated_window(std::nullopt, t, idx, idx);
    for (const float v : frame.span<const float>()) EXPECT_EQ(v, 0.0f) << "frame " << t;
  }
  // Put back ahead of the ASSERT below, which leaves the function on failure and would then keep
  // zero_grid installed for later tests.
  dataset::set_tensor_grid_decoder(before);
  ASSERT_EQ(ds->warnings().size(), 2u);
  // The mask's warning comes first and the residuals' second, and both are tied to the chunk, not
  // to a frame.
  EXPECT_NE(ds->warnings()[0].find(": nodata mask unreadable, its values are shown unmasked: "
                                   "section unreadable"),
            std::string::npos)
      << ds->warnings()[0];
  EXPECT_NE(ds->warnings()[1].find(": residual section unreadable, its values are shown without "
                                   "corrections: section unreadable"),
            std::string::npos)
      << ds->warnings()[1];
  EXPECT_EQ(out.str(), "Warning: " + ds->warnings()[0] + "\nWarning: " + ds->warnings()[1] + "\n");
}

TEST_F(TiledRender, ChunkTimeValues) {
  // Container range 2020-01-01 to 2020-01-11, the chunk trained over
  // 2020-01-03 to 2020-01-07.
  TestChunk chunk = chunks_[0];
  // Three frames over the whole image, in place of the fixture's two frames and quarter image.
  chunk.core = {{0, 3}, {0, 8}, {0, 8}};
  chunk.train_time_range = format::TrainTimeRange{"2020-01-03T00:00:00Z", "2020-01-07T00:00:00Z", 3};
  const auto path = dir_ / "dates.zorv";
  testing::write_test_container(
      path,
      testing::test_meta(3, 8, 8, 1, {"2020-01-03Z", "2020-01-05Z", "2020-01-07Z"},
                         "2020-01-01T00:00Z", "2020-01-11T00:00Z"),
      reader::Manifest{}, {chunk});
  auto ds = open(path);
  const MultiChunkReaderShim shim(ds);
  const auto cr = ds->chunk_reader(ds->manifest().chunks[0]);
  const reader::AxisRange tb{0, 3};
  // Global time t lies 10 * t days after 1 January, and the chunk's own time is the days since 3
  // January over 4: 0.5 is 6 January, so 3 / 4 = 0.75. Times outside the chunk's training range
  // are not clamped: 0 gives -2 / 4 = -0.5 and 1 gives 8 / 4 = 2.
  const struct {
    double t_norm;
    double expected;
  } by_time[] = {{0.2, 0.0}, {0.5, 0.75}, {0.6, 1.0}, {0.0, -0.5}, {1.0, 2.0}};
  for (const auto& c : by_time) {
    EXPECT_DOUBLE_EQ(Peer::chunk_t_val(shim, *cr, std::nullopt, c.t_norm, tb), c.expected)
        << c.t_norm;
  }
  // By frame index: the chunk's own t_norms, then linear beyond them.
  EXPECT_EQ(Peer::chunk_t_val(shim, *cr, 1, 0.9, tb), 0.5);
  // Three frames make steps of 1/2, so frame 4 gives 4 / 2 = 2. The check before this one passes
  // an index and a time together, and there the index wins: 0.9 would have given 7 / 4 = 1.75.
  EXPECT_EQ(Peer::chunk_t_val(shim, *cr, 4, std::nullopt, tb), 2.0);
  // With neither an index nor a time the result is 0, not an error.
  EXPECT_EQ(Peer::chunk_t_val(shim, *cr, std::nullopt, std::nullopt, tb), 0.0);

  // Dates without an offset across a daylight-saving change (2021-03-14 in
  // the zone below) are read as UTC: a local-time reading would make the
  // chunk's span an hour short and 0.5 land below 0.75.
  chunk.train_time_range =
      format::TrainTimeRange{"2021-03-12T00:00:00", "2021-03-16T00:00:00", 3};
  const auto naive = dir_ / "naive.zorv";
  testing::write_test_container(
      naive,
      testing::test_meta(3, 8, 8, 1,
                         {"2021-03-12T00:00:00", "2021-03-14T00:00:00", "2021-03-16T00:00:00"},
                         "2021-03-10T00:00:00", "2021-03-20T00:00:00"),
      reader::Manifest{}, {chunk});
  // Global 0.5 is 15 March, which is 3 of the chunk's 4 days after its start, so 0.75 must come
  // out in both zones.
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0"}) {
    testing::ScopedEnv tz("TZ", std::string(zone));
    // The C library takes up a changed TZ at tzset. The scoped setting lasts for one pass, so the
    // tzset after the loop is needed to pick up the value in force outside it.
    tzset();
    // Opened inside the loop, so that the dates are read again under each zone.
    auto naive_ds = open(naive);
    const MultiChunkReaderShim naive_shim(naive_ds);
    const auto naive_cr = naive_ds->chunk_reader(naive_ds->manifest().chunks[0]);
    EXPECT_DOUBLE_EQ(Peer::chunk_t_val(naive_shim, *naive_cr, std::nullopt, 0.5, tb), 0.75)
        << zone;
  }
  tzset();
}

// The real CPU decoder, 2 x 2 blocks on a 5 x 7 grid, int8 weights, a
// dynamic mask and residuals: the facade's frame decode and the reader's
// pixel series give the same bits at every pixel of every frame.
TEST(MultiChunkReaderShimNative, PixelSeriesEqualTheFrameDecode) {
  constexpr std::int64_t T = 3, H = 5, W = 7, C = 2;
  TestChunk chunk;
  chunk.core = {{0, T}, {0, H}, {0, W}};
  chunk.model_config = network_config(C, 2);
  // Supplies a weight list that fits the configuration. Nothing is fitted: these are the initial
  // weights for seed 7.
  encoder::FitRuntime trainer(chunk.model_config, "cpu");
  trainer.initialize_weights(7);
  chunk.weights = trainer.weights();
  chunk.quantization_bit = 8;
  // Two different ranges, together with use_log below, take both decode paths through the
  // conversion to physical units as well.
  chunk.train_data_range = Json::array({Json::array({0.0, 100.0}), Json::array({-1.0, 1.0})});
  chunk.extras["use_log"] = true;
  chunk.validity.assign(T * H * W, 1);
  // (1 * 5 + 4) * 7 + 6 = 69 is frame 1 at the last pixel of the grid, which lies in a partial
  // block. The mask has no band axis, so it hides both bands.
  chunk.validity[(1 * H + 4) * W + 6] = 0;
  chunk.validity[(2 * H + 0) * W + 3] = 0;
  // Residual positions do count bands: ((0 * 5 + 2) * 7 + 5) * 2 + 0 = 38 and ((2 * 5 + 4) * 7 +
  // 6) * 2 + 1 = 209.
  chunk.residuals.indices = {((0 * H + 2) * W + 5) * C + 0, ((2 * H + 4) * W + 6) * C + 1};
  chunk.residuals.values = {1.5f, -0.25f};
  testing::TempDir dir;
  const auto path = dir / "blocks.zorv";
  testing::write_test_container(
      path, testing::test_meta(T, H, W, C, {"2021-06-01Z", "2021-06-05Z", "2021-06-30Z"}),
      reader::Manifest{}, {chunk});

  // One path is a plain reader on the file, the other goes through dataset and facade. With a
  // single chunk, the blend must leave the bits of the values alone.
  reader::ZORVReader single("native_cpu");
  single.load(path);
  MultiChunkReaderShim shim(open(path));
  const auto rows = iota(H), cols = iota(W);
  for (std::int64_t t = 0; t < T; ++t) {
    const core::HostArray frame = shim.render_decimated_window(std::nullopt, t, rows, cols);
    const auto f = frame.span<const float>();
    for (std::int64_t r = 0; r < H; ++r) {
      for (std::int64_t c = 0; c < W; ++c) {
        const core::HostArray series = single.reconstruct_pixel_series(r, c, true);
        const auto s = series.span<const float>();
        // The series is laid out by frame and the frame by pixel, so the same two band values
        // start at t * C in one and at (r * W + c) * C in the other. Comparing bytes lets masked
        // NaN values match.
        EXPECT_EQ(std::memcmp(&s[t * C], &f[(r * W + c) * C], C * sizeof(float)), 0)
            << "frame " << t << " pixel " << r << "," << c;
      }
    }
  }
  const core::HostArray masked = single.reconstruct_pixel_series(4, 6, true);
  // Equality alone would also hold if both paths ignored the mask, so the masked frame is checked
  // for NaN and a frame with a residual at the same pixel for a number.
  EXPECT_TRUE(std::isnan(masked.span<const float>()[1 * C]));
  EXPECT_FALSE(std::isnan(masked.span<const float>()[2 * C]));
}

// A 2 x 2 tiling in two time segments of a 6 x 8 x 8 x 2 cube, overlap 2
// and t_overlap 1, every chunk a fake network with its own weights, a
// dynamic mask and residuals over its window: every stored value is known,
// so each read can be checked at every pixel of each segment's first and
// last frame.
class TiledSegments : public ::testing::Test {
 protected:
  static constexpr std::int64_t kT = 6, kH = 8, kW = 8, kC = 2;
  FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;
  reader::Manifest layout_;
  std::vector<TestChunk> chunks_;
  std::vector<reader::ChunkBounds> windows_;

  void SetUp() override {
    layout_.chunk_grid.time.n = 2;
    layout_.chunk_grid.y.n = 2;
    layout_.chunk_grid.x.n = 2;
    layout_.overlap = 2;
    layout_.t_overlap = 1;
    // k ends up as 4s + 2i + j, so chunks_ and windows_ share one index in the order time, row,
    // column.
    int k = 0;
    for (std::int64_t s = 0; s < 2; ++s) {
      for (std::int64_t i = 0; i < 2; ++i) {
        for (std::int64_t j = 0; j < 2; ++j, ++k) {
          TestChunk c;
          c.id = {s, i, j};
          c.core = {{3 * s, 3 * s + 3}, {4 * i, 4 * i + 4}, {4 * j, 4 * j + 4}};
          c.model_config = network_config(kC);
          c.weights = {0.5f + 0.25f * k, 1.0f - 0.125f * k, 0.75f * k - 1.0f};
          // With a time overlap of 1 the windows hold four frames, [0, 4) and [2, 6), and 6 x 6
          // pixels, so neighbours share frames as well as pixels.
          const reader::ChunkBounds w =
              reader::chunk_window(c.core, 2, 1, 2, reader::CubeExtent{kT, kH, kW});
          const std::int64_t tw = w.time.end - w.time.start, hw = w.y.end - w.y.start,
                             ww = w.x.end - w.x.start;
          c.validity.assign(static_cast<std::size_t>(tw * hw * ww), 1);
          for (std::int64_t t = 0; t < tw; ++t) {
            for (std::int64_t y = 0; y < hw; ++y) {
              for (std::int64_t x = 0; x < ww; ++x) {
                const std::int64_t cell = (t * hw + y) * ww + x;
                // The window-local position and k both enter the pattern, so neighbouring chunks
                // can disagree on a pixel they share, and a mask taken from the wrong chunk shows
                // up.
                if ((t + 3 * y + 5 * x + k) % 7 == 0) c.validity[static_cast<std::size_t>(cell)] = 0;
                if ((11 * t + 5 * y + 3 * x + k) % 9 == 0) {
                  // At most one of the two bands is corrected in a cell, and the loop order makes
                  // the positions ascend.
                  c.residuals.indices.push_back(cell * kC + (y + x) % 2);
                  // The value depends on k alone, so a wrong residual tells which chunk it came
                  // from: 2.5 means chunk 2.
                  c.residuals.values.push_back(0.5f + static_cast<float>(k));
                }
              }
            }
          }
          chunks_.push_back(std::move(c));
          windows_.push_back(w);
        }
      }
    }
  }

  std::filesystem::path write() {
    const auto path = dir_ / "segments.zorv";
    testing::write_test_container(path, testing::test_meta(kT, kH, kW, kC), layout_, chunks_);
    return path;
  }

  // The chunk whose core holds (t, y, x): later chunks win, as in the reads.
  std::size_t owner(std::int64_t t, std::int64_t y, std::int64_t x) const {
    // Starts as chunks_.size(), meaning none. The cores tile the cube, so a point inside it has an
    // owner, and the calls below use the result as an index without a check.
    std::size_t found = chunks_.size();
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      const auto& b = chunks_[k].core;
      if (t >= b.time.start && t < b.time.end && y >= b.y.start && y < b.y.end &&
          x >= b.x.start && x < b.x.end) {
        found = k;
      }
    }
    return found;
  }

  // Window-local cell of (t, y, x) in chunk k.
  std::int64_t cell(std::size_t k, std::int64_t t, std::int64_t y, std::int64_t x) const {
    // The point must lie in window k, which is not checked. For chunk 7 with window [2, 6) x [2,
    // 8) x [2, 8), the point (3, 5, 4) gives (1 * 6 + 3) * 6 + 2 = 56.
    const auto& w = windows_[k];
    return ((t - w.time.start) * (w.y.end - w.y.start) + (y - w.y.start)) * (w.x.end - w.x.start) +
           (x - w.x.start);
  }

  bool masked(std::size_t k, std::int64_t t, std::int64_t y, std::int64_t x) const {
    return chunks_[k].validity[static_cast<std::size_t>(cell(k, t, y, x))] == 0;
  }

  float residual(std::size_t k, std::int64_t t, std::int64_t y, std::int64_t x, std::int64_t b) const {
    // Cells have no band, so the cell is multiplied by kC to reach the stored position. A position
    // that is not in the list has no correction, hence the 0 at the end.
    const std::int64_t flat = cell(k, t, y, x) * kC + b;
    const auto& r = chunks_[k].residuals;
    for (std::size_t i = 0; i < r.indices.size(); ++i) {
      if (r.indices[i] == flat) return r.values[i];
    }
    return 0.0f;
  }

  // The blended value of (t, y, x) band b with residuals, no mask: every
  // chunk whose core time holds t and whose window holds the pixel, at its
  // window-local pixel and frame (frame time lt / 3 over 4 window frames).
  float expected(std::int64_t t, std::int64_t y, std::int64_t x, std::int64_t b) const {
    double acc = 0.0, wsum = 0.0;
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      const auto& c = chunks_[k].core;
      const auto& w = windows_[k];
      // Time is tested against the core but space against the window: frames that two segments
      // share are not blended, pixels that neighbouring tiles share are.
      if (t < c.time.start || t >= c.time.end || y < w.y.start || y >= w.y.end ||
          x < w.x.start || x >= w.x.end) {
        continue;
      }
      // Coordinates are local to the window: frame 3 in chunk 4, whose window starts at frame 2,
      // has the time (3 - 2) / 3 = 1/3.
      const std::vector<float> coords = {
          static_cast<float>((static_cast<double>(x - w.x.start) + 0.5) / 6.0),
          static_cast<float>((static_cast<double>(y - w.y.start) + 0.5) / 6.0),
          static_cast<float>(static_cast<double>(t - w.time.start) / 3.0)};
      const float v = FakeNativeRuntime::reference_forward(chunks_[k].weights, coords, kC)[b] +
                      residual(k, t, y, x, b);
      const std::int64_t py[] = {y}, px[] = {x};
      // The weight is the product of a row and a column factor, each 1 inside the core and falling
      // off through the halo; one-element lists are passed because feather_1d works on positions
      // in bulk.
      const double weight = dataset::feather_1d(py, c.y.start, c.y.end, w.y.start, w.y.end)[0] *
                            dataset::feather_1d(px, c.x.start, c.x.end, w.x.start, w.x.end)[0];
      acc += weight * v;
      wsum += weight;
    }
    // A point of the image lies in some core with weight 1, so the sum is not 0 there. Outside the
    // image this would divide 0 by 0.
    return static_cast<float>(acc / wsum);
  }
};

TEST_F(TiledSegments, ReadsAndCompositesAgreeWithTheStoredChunks) {
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  ASSERT_TRUE(shim.mask_vol().has_value());
  EXPECT_FALSE(shim.mask_is_static());
  EXPECT_TRUE(shim.has_residuals());
  const auto rows = iota(kH), cols = iota(kW);
  const std::size_t bytes = static_cast<std::size_t>(kH * kW * kC) * sizeof(float);

  std::vector<core::HostArray> series;
  // Read once for each pixel and kept in row order, so that series[y * kW + x] serves all the
  // frames below.
  for (std::int64_t y = 0; y < kH; ++y) {
    for (std::int64_t x = 0; x < kW; ++x) series.push_back(shim.reconstruct_pixel_series(y, x));
  }
  // Frame 2 is the last of segment 0 and frame 3 the first of segment 1, though the windows of
  // both segments hold both frames; this is where a wrong choice of segment would show.
  for (const std::int64_t t : {0, 2, 3, 5}) {
    SCOPED_TRACE("frame " + std::to_string(t));
    const core::HostArray frame = ds->read(t);
    // The dataset's read does not apply the mask, so the render has to leave it out too; with it,
    // masked pixels would be dropped from the blend and the bytes would differ.
    const core::HostArray render = shim.render_decimated_window(
        std::nullopt, t, rows, cols, {.apply_mask = false});
    ASSERT_EQ(frame.shape(), (core::HostArray::Shape{kH, kW, kC}));
    EXPECT_EQ(std::memcmp(frame.span<const float>().data(), render.span<const float>().data(), bytes), 0);
    const core::HostArray window = shim.reconstruct_window(t, std::nullopt, 0, 0, kH, kW);
    EXPECT_EQ(std::memcmp(frame.span<const float>().data(), window.span<const float>().data(), bytes), 0);

    const core::HostArray mask = shim.get_mask(t);
    const core::HostArray decimated = shim.get_mask_decimated(t, rows, cols);
    const std::optional<core::HostArray> res = shim.get_residual(t);
    ASSERT_TRUE(res.has_value());
    const core::HostArray masked_render = shim.render_decimated_window(std::nullopt, t, rows, cols);
    const auto f = frame.span<const float>();
    const auto m = mask.span<const std::uint8_t>();
    const auto d = decimated.span<const std::uint8_t>();
    const auto r = res->span<const float>();
    for (std::int64_t y = 0; y < kH; ++y) {
      for (std::int64_t x = 0; x < kW; ++x) {
        // Mask and residual frames take a pixel from the one chunk whose core holds it, while
        // values are blended from the windows that reach it. That is why owner serves the first
        // two and expected the last.
        const std::size_t k = owner(t, y, x);
        const std::size_t p = static_cast<std::size_t>(y * kW + x);
        // In the composite mask, nonzero means nodata, the reverse of the stored validity.
        EXPECT_EQ(m[p] != 0, masked(k, t, y, x)) << y << "," << x;
        EXPECT_EQ(d[p], m[p]) << y << "," << x;
        const core::HostArray flags = shim.get_pixel_mask_series(y, x);
        EXPECT_EQ(flags.span<const std::uint8_t>()[static_cast<std::size_t>(t)], m[p]);
        const auto s = series[p].span<const float>();
        EXPECT_EQ(std::memcmp(&s[static_cast<std::size_t>(t * kC)], &f[p * kC], kC * sizeof(float)), 0)
            << y << "," << x;
        for (std::int64_t b = 0; b < kC; ++b) {
          EXPECT_NEAR(r[p * kC + b], residual(k, t, y, x, b), 1e-3) << y << "," << x;
          // Wider than the tolerance for the residuals above, as a blended value carries the
          // storage error of its residuals and the rounding of the blend on top.
          EXPECT_NEAR(f[p * kC + b], expected(t, y, x, b), 2e-3) << y << "," << x << " band " << b;
        }
      }
    }
  }
}

TEST_F(TiledSegments, CompositeEdgeCases) {
  // Chunk (0, 0, 1) stores no mask and no residual; its core overlaps
  // nothing, but its window covers chunk (0, 0, 0)'s right halo.
  chunks_[1].validity.clear();
  chunks_[1].residuals = {};
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  const auto rows = iota(kH), cols = iota(kW);

  // A frame outside every chunk: get_mask all nodata, decimated all valid,
  // no residual, and no reader fetched.
  const core::HostArray none = shim.get_mask(kT);
  for (const auto v : none.span<const std::uint8_t>()) EXPECT_EQ(v, 1);
  const core::HostArray none_d = shim.get_mask_decimated(kT, rows, cols);
  for (const auto v : none_d.span<const std::uint8_t>()) EXPECT_EQ(v, 0);
  EXPECT_FALSE(shim.get_residual(-1).has_value());
  EXPECT_TRUE(ds->cached_chunk_ids().empty());
  // No frame: all valid, nothing read.
  EXPECT_EQ(shim.get_mask_decimated(std::nullopt, rows, cols).shape(),
            (core::HostArray::Shape{kH, kW}));
  EXPECT_TRUE(ds->cached_chunk_ids().empty());

  // The maskless chunk's core is valid in get_mask and zero in the residual
  // frame; the decimated mask keeps what no mask frame wrote (false).
  const core::HostArray mask = shim.get_mask(0);
  const core::HostArray decimated = shim.get_mask_decimated(0, rows, cols);
  const auto res = shim.get_residual(0);
  // Other chunks do store residuals in this frame, so a frame comes back, and the core without any
  // is zero in it. When no chunk covers the frame, as above, there is no array at all.
  ASSERT_TRUE(res.has_value());
  for (std::int64_t y = 0; y < 4; ++y) {
    for (std::int64_t x = 4; x < 8; ++x) {
      const auto p = static_cast<std::size_t>(y * kW + x);
      EXPECT_EQ(mask.span<const std::uint8_t>()[p], 0);
      EXPECT_EQ(decimated.span<const std::uint8_t>()[p], 0);
      EXPECT_EQ(res->span<const float>()[p * kC], 0.0f);
    }
  }
  // Pixel (0, 5) belongs to the cleared chunk in frames 0 to 2. From frame 3 on its owner is a
  // chunk with a mask, so the loop stops before that.
  const core::HostArray flags = shim.get_pixel_mask_series(0, 5);
  for (std::int64_t t = 0; t < 3; ++t) EXPECT_EQ(flags.span<const std::uint8_t>()[t], 0);
  // Outside the image: every frame nodata.
  const core::HostArray outside = shim.get_pixel_mask_series(kH, 0);
  // A pixel outside the image is answered with nodata here, while reconstruct_pixel_series throws
  // IndexError for one.
  for (const auto v : outside.span<const std::uint8_t>()) EXPECT_EQ(v, 1);
}

TEST_F(TiledSegments, WindowFrameAndBandSelection) {
  auto ds = open(write());
  MultiChunkReaderShim shim(ds);
  // No extent: (0, 0, C) zeros, nothing read.
  EXPECT_EQ(shim.reconstruct_window().shape(), (core::HostArray::Shape{0, 0, kC}));
  EXPECT_EQ(shim.reconstruct_window(0, std::nullopt, 0, 0, 5, -1).shape(),
            (core::HostArray::Shape{0, 0, kC}));
  // A height or width that is not positive, like the -1 above, empties both axes and not just its
  // own, and no reader is opened for it.
  EXPECT_TRUE(ds->cached_chunk_ids().empty());

  // The numbers after the frame are row 1, column 2, height 2 and width 3; a seventh argument
  // picks a band.
  const core::HostArray full = shim.reconstruct_window(4, std::nullopt, 1, 2, 2, 3);
  const core::HostArray band1 = shim.reconstruct_window(4, std::nullopt, 1, 2, 2, 3, 1);
  ASSERT_EQ(band1.shape(), (core::HostArray::Shape{2, 3, 1}));
  for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(band1.span<const float>()[p], full.span<const float>()[p * kC + 1]);
  // Band 7 does not exist. The window then comes back with no bands, while
  // reconstruct_single_frame below throws IndexError for the same band.
  EXPECT_EQ(shim.reconstruct_window(4, std::nullopt, 1, 2, 2, 3, 7).shape(),
            (core::HostArray::Shape{2, 3, 0}));
  // The window sits at row 1, column 2 of the frame.
  const core::HostArray frame = shim.reconstruct_single_frame(4);
  EXPECT_EQ(frame.shape(), (core::HostArray::Shape{kH, kW, kC}));
  // (1 * 8 + 2) * 2 = 20 is the place of row 1, column 2, band 0 in the full frame.
  EXPECT_EQ(full.span<const float>()[0], frame.span<const float>()[(1 * kW + 2) * kC]);
  const core::HostArray plane = shim.reconstruct_single_frame(4, 1);
  // A chosen band loses its axis here, whereas reconstruct_window keeps it with size 1.
  ASSERT_EQ(plane.shape(), (core::HostArray::Shape{kH, kW}));
  EXPECT_EQ(plane.span<const float>()[1 * kW + 2], frame.span<const float>()[(1 * kW + 2) * kC + 1]);
  EXPECT_THROW(shim.reconstruct_single_frame(4, 7), core::IndexError);
  EXPECT_THROW(shim.reconstruct_single_frame(kT), core::IndexError);
  EXPECT_THROW(shim.reconstruct_pixel_series(0, kW), core::IndexError);
  // Outside the image a window is NaN.
  const core::HostArray edge = shim.reconstruct_window(0, std::nullopt, kH - 1, 0, 2, 1);
  // The window is two rows of one pixel. Row 7 is the last one inside the image; row 8, whose
  // values begin at index kC, is outside.
  EXPECT_FALSE(std::isnan(edge.span<const float>()[0]));
  EXPECT_TRUE(std::isnan(edge.span<const float>()[kC]));
}

TEST(MultiChunkReaderShim, FlagScanSentinelsAndRefusals) {
  FakeNativeRuntime runtime;
  native::ScopedRuntimeBinding bind(&runtime);
  testing::TempDir dir;
  reader::Manifest layout;
  layout.chunk_grid.x.n = 2;
  // An empty mask_mode makes a chunk without a mask. Otherwise one cell is set to nodata, so that
  // the mask is not all valid.
  auto chunk = [](reader::ChunkId id, std::int64_t x0, const std::string& mask_mode) {
    TestChunk c;
    c.id = id;
    c.core = {{0, 2}, {0, 2}, {x0, x0 + 2}};
    c.model_config = network_config(1);
    c.weights = {1.0f};
    if (!mask_mode.empty()) {
      c.validity.assign(2 * 2 * 2, 1);
      c.validity[0] = 0;
      c.mask_mode = mask_mode;
    }
    return c;
  };
  // The composite counts as static when there is a mask and no chunk has a dynamic one; chunks
  // without a mask do not matter. The mixed pair is tried in both orders, so neither the first nor
  // the last chunk may decide alone.
  const struct {
    std::string left, right;
    bool has_mask, is_static;
  } cases[] = {
      {"", "", false, false},
      {"static", "", true, true},
      {"static", "dynamic", true, false},
      {"dynamic", "static", true, false},
  };
  for (const auto& c : cases) {
    testing::write_test_container(dir / "f.zorv", testing::test_meta(2, 2, 4, 1), layout,
                                  {chunk({0, 0, 0}, 0, c.left), chunk({0, 0, 1}, 2, c.right)});
    auto ds = open(dir / "f.zorv");
    const MultiChunkReaderShim shim(ds);
    EXPECT_EQ(shim.mask_vol().has_value(), c.has_mask) << c.left << "/" << c.right;
    EXPECT_EQ(shim.mask_is_static(), c.is_static) << c.left << "/" << c.right;
    // The flags are found without leaving a chunk reader in the cache, so building the facade
    // decodes nothing ahead of time.
    EXPECT_TRUE(ds->cached_chunk_ids().empty());
  }

  // Chunks whose flags cannot be read are skipped: the facade is still built.
  reader::Manifest broken;
  // The name matches the blob's and 7 is the length of "garbage", so the entry itself is
  // consistent and just the chunk's content cannot be parsed.
  broken.chunks.push_back(reader::ChunkEntry{{0, 0, 0}, {{0, 2}, {0, 2}, {0, 4}}, "chunk.bin", 7});
  const reader::ChunkBlob garbage{"chunk.bin", "garbage"};
  reader::write_container(dir / "broken.zorv", testing::test_meta(2, 2, 4, 1), broken,
                          std::span<const reader::ChunkBlob>(&garbage, 1));
  MultiChunkReaderShim shim(open(dir / "broken.zorv"));
  // Nothing could be learned from the chunk, so the answers are those of a container without
  // residuals, mask or quantization.
  EXPECT_FALSE(shim.has_residuals());
  EXPECT_FALSE(shim.mask_vol().has_value());
  EXPECT_FALSE(shim.mask_is_static());
  EXPECT_FALSE(shim.quant_mode().has_value());

  EXPECT_EQ(CompositeMaskSentinel{}.text(), "<composite-mask>");
  // Code that handles the model like a network may call eval() and look at its parameters, of
  // which there are none; calling the model itself is refused below.
  EXPECT_TRUE(static_cast<bool>(shim.model().eval()));
  EXPECT_TRUE(shim.model().parameters().empty());
  testing::expect_error<core::NotImplementedError>(
      [&] { shim.model()(1, 2.0); },
      "MultiChunkReaderShim.model is not directly callable. Use shim.reconstruct_window(...) for "
      "batched inference.");
  testing::expect_error<core::NotImplementedError>(
      [&] { shim.coords_from_rowcol(3, 4); },
      "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord spaces. "
      "Use reconstruct_window() instead.");

  // reset closes the dataset, and again without failing.
  shim.reset();
  EXPECT_TRUE(shim.ds().closed());
  shim.reset();
}

TEST(MultiChunkReaderShim, LonLatToRowCol) {
  FakeNativeRuntime runtime;
  native::ScopedRuntimeBinding bind(&runtime);
  testing::TempDir dir;
  const TestChunk chunk = unit_chunk({{0, 1}, {0, 2}, {0, 2}});
  format::Meta meta = testing::test_meta(1, 2, 2, 1);
  meta.transform = format::Affine(0.5, 7.0, 100.0, 9.0, -0.5, 50.0);  // b and d unused
  testing::write_test_container(dir / "t.zorv", meta, reader::Manifest{}, {chunk});
  const MultiChunkReaderShim shim(open(dir / "t.zorv"));
  // The column is (lon - 100) / 0.5 and the row (lat - 50) / -0.5, rounded to the nearest integer
  // with halves going to the even one: 2.5 gives 2, 3.5 gives 4 and -0.5 gives 0. The result is
  // not limited to the image, as (4, 4) lies outside its 2 x 2 pixels.
  const struct {
    double lon, lat;
    std::int64_t row, col;
  } cases[] = {{101.25, 48.75, 2, 2}, {101.75, 48.25, 4, 4}, {100.2, 49.9, 0, 0}, {99.75, 50.25, 0, 0}};
  for (const auto& c : cases) {
    // The arguments go longitude first, but the result goes row first.
    EXPECT_EQ(shim.lonlat_to_rowcol(c.lon, c.lat), std::make_pair(c.row, c.col)) << c.lon;
  }
  meta.transform.reset();
  testing::write_test_container(dir / "t.zorv", meta, reader::Manifest{}, {chunk});
  const MultiChunkReaderShim bare(open(dir / "t.zorv"));
  testing::expect_error<core::ValueError>([&] { bare.lonlat_to_rowcol(0.0, 0.0); },
                                          "dataset has no transform; lonlat unavailable");
}

// The mask queries treat an unreadable section differently from the render: the render turns it
// into a warning and goes on, while these hand the chunk's error to the caller.
TEST(MultiChunkReaderShim, CompositeMasksPassChunkErrorsThrough) {
  FakeNativeRuntime runtime;
  native::ScopedRuntimeBinding bind(&runtime);
  testing::TempDir dir;
  const TestChunk chunk = unit_chunk({{0, 2}, {0, 2}, {0, 2}});
  testing::write_test_container(dir / "m.zorv", testing::test_meta(2, 2, 2, 1), reader::Manifest{},
                                {chunk});
  const reader::ChunkReaderFactory failing = [](const reader::Container&, const reader::ChunkEntry&,
                                                const reader::ChunkBounds&) {
    auto fake = std::make_shared<testing::FakeChunkReader>("native", 2, 2, 2, 1);
    fake->mask_frame = {0, 1, 0, 0};
    // This text must arrive unchanged from all three queries, without a prefix for the chunk or
    // the file.
    fake->fail_queries = "mask section unreadable";
    return std::shared_ptr<reader::ChunkReader>(std::move(fake));
  };
  MultiChunkReaderShim shim(
      std::make_shared<dataset::ZORVDataset>(dir / "m.zorv", "native_cpu", 9, nullptr, failing));
  const std::vector<std::int64_t> idx = {0, 1};
  testing::expect_error<core::RuntimeError>([&] { shim.get_mask(0); }, "mask section unreadable");
  testing::expect_error<core::RuntimeError>([&] { shim.get_mask_decimated(0, idx, idx); },
                                            "mask section unreadable");
  testing::expect_error<core::RuntimeError>([&] { shim.get_pixel_mask_series(1, 1); },
                                            "mask section unreadable");
}

}  // namespace
}  // namespace zorvkit::viewer
