/*
 * Checks the reader against small containers written to a temporary directory, with a fake native
 * runtime whose network is a linear formula, so decoded values can be recomputed in the test and
 * compared exactly. The fixture binds the fake runtime before each test body and hands out a
 * one-chunk container. Tests then load it in different decode modes and compare metadata, frame
 * times, pixel series, masks and residuals. The refusal tests assemble blobs and manifests that
 * disagree with each other and expect a given error, often down to its text. Two of them also
 * bound the memory used while the load is refused.
 */
#include "zorvkit/reader/reader.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/allocation_peak.hpp"
#include "testing/capture.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "testing/zero_frames.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/compression.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/utils/time_axis.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;
using testing::FakeNativeRuntime;
using testing::TestChunk;
using testing::write_test_container;

// Under FakeNativeRuntime only "n_bands" matters (the fake network's
// output count); the configuration must still pass the native profile.
Json config(int bands) {
  Json c = testing::tiny_config();
  c["n_bands"] = bands;
  return c;
}

// The gaps are uneven, 10 days and then 30. The middle frame therefore lies 10 days into a 40-day
// range, and a reader that ignored the stamps and spaced the frames evenly would give it a
// different time.
const std::vector<std::string> kStamps = {"2024-03-01T10:30:00Z", "2024-03-11T10:30:00Z",
                                          "2024-04-10T10:30:00Z"};

// A one-chunk container of a 3 x 4 x 5 x 2 cube whose fake network is
// out_b = s + b + x w[3b] + y w[3b+1] + t w[3b+2] (s the sum of w), halves
// exactly, with a dynamic mask and one residual.
struct SmallContainer {
  // The four sizes all differ, so a swapped axis changes a shape or an index and shows up in the
  // comparisons.
  static constexpr std::int64_t T = 3, H = 4, W = 5, C = 2;
  std::vector<float> weights = {0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f};
  // One byte per cell in frame, row, column order, 1 = valid. The reader's masks have the opposite
  // sense (1 = nodata), so the tests compare against the inverse.
  std::vector<std::uint8_t> validity = std::vector<std::uint8_t>(T * H * W, 1);

  // Builds the chunk from the current members, which are copied, so a test must edit `weights` or
  // `validity` before it calls this or `write`.
  TestChunk chunk() const {
    TestChunk c;
    c.core = {{0, T}, {0, H}, {0, W}};
    c.model_config = config(C);
    c.weights = weights;
    // One [low, high] pair per band: band 0 spans 0 to 10 and band 1 spans 5 to 6. `expected`
    // applies these same two ranges by hand, so the two places must change together.
    c.train_data_range = Json::array({Json::array({0, 10}), Json::array({5, 6})});
    c.validity = validity;
    // Frame 1, pixel (2, 3), band 1.
    c.residuals.indices = {((1 * H + 2) * W + 3) * C + 1};
    // The index above works out as ((4 + 2) * 5 + 3) * 2 + 1 = 67. It holds only for a 5-wide,
    // 2-band window, so tests that narrow the chunk drop the residual.
    c.residuals.values = {0.5f};
    return c;
  }

  // The stored value at (row, col, band) for time value t, masks and
  // residuals aside, as the reader must compute it.
  float expected(std::int64_t row, std::int64_t col, std::int64_t band, double t) const {
    // Network inputs are x, y, t, with x and y at pixel centres: column 3 of 5 gives 3.5 / 5 = 0.7
    // and row 2 of 4 gives 2.5 / 4 = 0.625. The division is done in double and only then narrowed,
    // because the tests compare results for exact equality.
    const std::vector<float> coords = {
        static_cast<float>((static_cast<double>(col) + 0.5) / W),
        static_cast<float>((static_cast<double>(row) + 0.5) / H), static_cast<float>(t)};
    // Worked for pixel (2, 3), band 0, t = 0: the weights sum to 2.5, x adds 0.7 * 0.5 = 0.35 and
    // y adds 0.625 * -1 = -0.625, so raw is 2.225 and the physical value is about 22.25 after the
    // 0 to 10 range.
    const float raw = FakeNativeRuntime::reference_forward(weights, coords, C)[band];
    return band == 0 ? raw * 10.0f + 0.0f : raw * 1.0f + 5.0f;
  }
};

// Shared set-up for the tests below. GoogleTest builds a new fixture for each test, so the
// runtime's counters and forced failures do not carry over from one test to the next.
class ZORVReaderTest : public ::testing::Test {
 protected:
  FakeNativeRuntime runtime_;
  // Declared after `runtime_` on purpose: members are destroyed in reverse order, so the binding
  // ends before the runtime it points to.
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;

  // Writes the container to a fixed name inside the temporary directory, so a second call in the
  // same test targets the same path.
  std::filesystem::path write(const SmallContainer& small, const format::Meta& meta) {
    const auto path = dir_ / "cube.zorv";
    Manifest layout;
    write_test_container(path, meta, layout, {small.chunk()});
    return path;
  }
  // The usual metadata: a cube of the chunk's own size with the three stamps, so the chunk's
  // window is the whole cube.
  std::filesystem::path write(const SmallContainer& small) {
    return write(small, testing::test_meta(SmallContainer::T, SmallContainer::H,
                                           SmallContainer::W, SmallContainer::C, kStamps));
  }
};

// Walks through the states in which nothing is loaded: freshly constructed, after a missing file,
// after a mode that cannot build its network and after a container with the wrong number of
// chunks.
TEST_F(ZORVReaderTest, OpensNothingUntilLoadedAndRefusesWhatItCannotRead) {
  ZORVReader reader("native_cpu");
  EXPECT_EQ(reader.mode(), "native_cpu");
  EXPECT_EQ(reader.device(), "cpu");
  EXPECT_EQ(reader.backend(), "native");
  EXPECT_EQ(reader.model(), nullptr);
  EXPECT_TRUE(reader.dataset_meta().empty());
  // No load has happened, so this is the device the mode asks for, not one that was found to work.
  EXPECT_EQ(ZORVReader("native_wgpu").device(), "wgpu");
  EXPECT_EQ(ZORVReader().mode(), "native_wgpu");
  EXPECT_THROW(ZORVReader("gpu"), core::ValueError);
  EXPECT_THROW(reader.load(dir_ / "missing.zorv"), core::FileNotFoundError);
  // With nothing loaded this is an error. An absent result is kept for a loaded chunk that stores
  // no mask.
  EXPECT_THROW(reader.get_mask(0), core::RuntimeError);

  const auto path = write(SmallContainer{});
  ZORVReader tcnn("tcnn_cuda");
  EXPECT_EQ(tcnn.backend(), "tcnn");
  // Holds only while the test program has no tensor model loader installed; with one, this load
  // would go on to build a network.
  EXPECT_THROW(tcnn.load(path), core::MissingLibraryError);
  EXPECT_FALSE(tcnn.loaded());

  // A container of two chunks is a dataset's to read.
  Manifest layout;
  // The window is split by columns into widths 2 and 3. The validity bytes and the residual index
  // were laid out for 5 columns and would not fit either half, so both are cleared.
  TestChunk left = SmallContainer{}.chunk();
  left.core.x = {0, 2};
  left.validity.clear();
  left.residuals = {};
  TestChunk right = left;
  right.id = {0, 0, 1};
  right.core.x = {2, 5};
  write_test_container(dir_ / "two.zorv", testing::test_meta(3, 4, 5, 2), layout, {left, right});
  EXPECT_THROW(reader.load(dir_ / "two.zorv"), core::ValueError);
}

// Pins both the key names and their order, then the value of most keys for a window that covers
// the whole cube.
TEST_F(ZORVReaderTest, DatasetMetaHoldsEveryKeyItsCallersRead) {
  SmallContainer small;
  ZORVReader reader("native_cpu");
  reader.load(write(small));
  const Json& dm = reader.dataset_meta();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dm.items()) keys.push_back(key);
  // Compared as an ordered list, so moving a key fails as surely as losing one.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "shape", "height", "width", "n_bands", "transform", "crs", "timestamps",
                      "t_norms", "global_start_date", "global_end_date", "band_names",
                      "band_wavelengths", "source_path", "norm_mode", "local_xyz_params",
                      "local_planar_params", "data_range", "use_log", "block_size"}));
  EXPECT_EQ(dm["shape"], Json::array({3, 4, 5, 2}));
  // The window starts at row 0 and column 0, so the transform's origin carries no window offset
  // here.
  EXPECT_EQ(dm["transform"], Json::array({10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0}));
  EXPECT_EQ(dm["crs"], "EPSG:32633");
  EXPECT_EQ(dm["timestamps"], Json(kStamps));
  EXPECT_EQ(dm["t_norms"].size(), dm["timestamps"].size());
  EXPECT_EQ(dm["global_start_date"], kStamps.front());
  EXPECT_EQ(dm["global_end_date"], kStamps.back());
  EXPECT_EQ(dm["band_names"], Json::array({"B1", "B2"}));
  EXPECT_EQ(dm["band_wavelengths"], Json::array({0.5, 0.6}));
  EXPECT_EQ(dm["source_path"], (dir_ / "cube.zorv").string());
  EXPECT_EQ(dm["norm_mode"], 3);
  EXPECT_TRUE(dm["local_xyz_params"].is_null());
  EXPECT_EQ(dm["data_range"], small.chunk().train_data_range);
  EXPECT_EQ(dm["use_log"], false);
  EXPECT_EQ(reader.model_config()["n_bands"], 2);
  EXPECT_TRUE(reader.has_residuals());
  ASSERT_TRUE(reader.mask_vol().has_value());

  // The chunk's own log flag wins over meta.json's.
  format::Meta meta = testing::test_meta(3, 4, 5, 2, kStamps);
  // The two sources are set to disagree, meta.json true and the chunk false, so the result shows
  // which one was read.
  meta.use_log = true;
  TestChunk chunk = small.chunk();
  chunk.extras["use_log"] = false;
  write_test_container(dir_ / "log.zorv", meta, Manifest{}, {chunk});
  reader.load(dir_ / "log.zorv");
  EXPECT_EQ(reader.dataset_meta()["use_log"], false);
  // With the key gone from the extras the reader falls back to meta.json's true. An explicit false
  // and a missing key must therefore stay distinguishable.
  chunk.extras.erase("use_log");
  write_test_container(dir_ / "log.zorv", meta, Manifest{}, {chunk});
  reader.load(dir_ / "log.zorv");
  EXPECT_EQ(reader.dataset_meta()["use_log"], true);
}

// Checks which range the frame times are normalized over. The chunk's recorded training range
// comes first, then the global dates, and a missing global end is filled in by the first or last
// stamp.
TEST_F(ZORVReaderTest, FrameTimesAreTheWritersOverTheRangeItTrainedOn) {
  using core::DateTime;
  const DateTime first(2024, 3, 1, 10, 30), mid(2024, 3, 11, 10, 30), last(2024, 4, 10, 10, 30);
  const DateTime start(2024, 1, 1), end(2024, 12, 31);
  // `lo` and `hi` are the range the reader should settle on for the row. In "start only" the range
  // runs from the global start to the last stamp, and in "end only" from the first stamp to the
  // global end.
  const struct {
    const char* name;
    Json global_start;
    Json global_end;
    std::optional<format::TrainTimeRange> train_range;
    DateTime lo;
    DateTime hi;
  } cases[] = {
      {"no global dates", nullptr, nullptr, std::nullopt, first, last},
      {"both", "2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z",
       format::TrainTimeRange{"2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z", 3}, start, end},
      {"start only", "2024-01-01T00:00:00Z", nullptr, std::nullopt, start, last},
      {"end only", nullptr, "2024-12-31Z", std::nullopt, first, end},
      {"the chunk's range wins", "2020-01-01Z", "2030-01-01Z",
       format::TrainTimeRange{"2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z", 3}, start, end},
  };
  for (const auto& c : cases) {
    SmallContainer small;
    TestChunk chunk = small.chunk();
    chunk.train_time_range = c.train_range;
    write_test_container(dir_ / "t.zorv",
                         testing::test_meta(3, 4, 5, 2, kStamps, c.global_start, c.global_end),
                         Manifest{}, {chunk});
    ZORVReader reader("native_cpu");
    reader.load(dir_ / "t.zorv");
    const Json& t_norms = reader.dataset_meta()["t_norms"];
    ASSERT_EQ(t_norms.size(), 3u) << c.name;
    const DateTime stamps[] = {first, mid, last};
    for (std::size_t t = 0; t < 3; ++t) {
      // What the compressor's time table holds for the frame.
      const double expected = utils::normalize_time(stamps[t], c.lo, c.hi);
      // Exact equality of doubles: the reader has to arrive at the very value normalize_time
      // gives, since a slightly different time is a different network input.
      EXPECT_EQ(t_norms[t].get<double>(), expected) << c.name << " frame " << t;
      EXPECT_EQ(reader.frame_time(static_cast<std::int64_t>(t)), expected) << c.name;
    }
  }

  // Without stamps frames are spaced evenly and extrapolate linearly.
  write_test_container(dir_ / "plain.zorv", testing::test_meta(3, 4, 5, 2), Manifest{},
                       {SmallContainer{}.chunk()});
  ZORVReader reader("native_cpu");
  reader.load(dir_ / "plain.zorv");
  // No stamps means an empty list, so frame_time uses t / max(1, frames - 1). With 3 frames that
  // is t / 2: frame 1 gives 0.5, frame 3 gives 1.5 and frame -1 gives -0.5, without clamping to
  // the window.
  EXPECT_EQ(reader.dataset_meta()["t_norms"], Json::array());
  EXPECT_EQ(reader.frame_time(1), 0.5);
  EXPECT_EQ(reader.frame_time(3), 1.5);
  EXPECT_EQ(reader.frame_time(-1), -0.5);

  // Stamps without an offset against dates with one cannot be compared.
  write_test_container(dir_ / "mixed.zorv",
                       testing::test_meta(3, 4, 5, 2, {"2024-03-01", "2024-03-02", "2024-03-03"},
                                          "2024-01-01Z", "2024-12-31Z"),
                       Manifest{}, {SmallContainer{}.chunk()});
  reader.load(dir_ / "mixed.zorv");
  // The load still succeeds and the raw stamps are kept. Only the normalized list is emptied,
  // which puts frame_time back on even spacing.
  EXPECT_EQ(reader.dataset_meta()["t_norms"], Json::array());
  EXPECT_EQ(reader.dataset_meta()["timestamps"].size(), 3u);
}

// Follows one pixel, (2, 3), through every accessor: it has a residual in frame 1 and is nodata in
// frame 2. The later parts repeat the mask queries with a static mask and with none.
TEST_F(ZORVReaderTest, PixelSeriesMasksAndResiduals) {
  SmallContainer small;
  // Pixel (2, 3) is nodata in frame 2; pixel (0, 0) in every frame.
  auto cell = [](std::int64_t t, std::int64_t r, std::int64_t c) {
    return static_cast<std::size_t>((t * SmallContainer::H + r) * SmallContainer::W + c);
  };
  small.validity[cell(2, 2, 3)] = 0;
  for (std::int64_t t = 0; t < 3; ++t) small.validity[cell(t, 0, 0)] = 0;
  ZORVReader reader("native_cpu");
  reader.load(write(small));

  const core::HostArray series = reader.reconstruct_pixel_series(2, 3, true);
  ASSERT_EQ(series.shape(), (core::HostArray::Shape{3, 2}));
  // Values are laid out as frame * 2 + band, so v[3] is frame 1 band 1, and v[4] and v[5] are the
  // two bands of the masked frame 2.
  const auto v = series.span<const float>();
  // Stops before frame 2, whose values are NaN and would compare unequal to anything.
  for (std::int64_t t = 0; t < 2; ++t) {
    EXPECT_EQ(v[t * 2], small.expected(2, 3, 0, reader.frame_time(t)));
  }
  EXPECT_EQ(v[1], small.expected(2, 3, 1, reader.frame_time(0)));
  // The stored residual, int16-quantized, in frame 1 band 1.
  EXPECT_NEAR(v[3], small.expected(2, 3, 1, reader.frame_time(1)) + 0.5f, 1e-4);
  EXPECT_TRUE(std::isnan(v[4]) && std::isnan(v[5]));
  // With mask and residuals both off the series is the plain network output: frame 1 band 1
  // matches exactly, and masked frame 2 has a number again.
  const core::HostArray bare_series = reader.reconstruct_pixel_series(2, 3, false, false);
  const auto bare = bare_series.span<const float>();
  EXPECT_EQ(bare[3], small.expected(2, 3, 1, reader.frame_time(1)));
  EXPECT_EQ(bare[4], small.expected(2, 3, 0, reader.frame_time(2)));

  const core::HostArray flag_series = reader.get_pixel_mask_series(2, 3);
  const auto flags = flag_series.span<const std::uint8_t>();
  EXPECT_EQ(std::vector<std::uint8_t>(flags.begin(), flags.end()),
            (std::vector<std::uint8_t>{0, 0, 1}));
  for (std::int64_t t = 0; t < 3; ++t) {
    const auto mask = reader.get_mask(t);
    ASSERT_TRUE(mask.has_value());
    const auto m = mask->span<const std::uint8_t>();
    for (std::int64_t p = 0; p < SmallContainer::H * SmallContainer::W; ++p) {
      EXPECT_EQ(m[p], small.validity[t * SmallContainer::H * SmallContainer::W + p] ? 0 : 1);
    }
  }
  // Out of order and with column 3 repeated, so the result must follow the request and not the
  // grid. In frame 2, row 2 reads 1, 0, 1 because (2, 3) is nodata, and row 0 reads 0, 1, 0
  // because (0, 0) is.
  const std::vector<std::int64_t> rows = {2, 0}, cols = {3, 0, 3};
  const auto dec = reader.get_mask_decimated(2, rows, cols);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->shape(), (core::HostArray::Shape{2, 3}));
  const auto d = dec->span<const std::uint8_t>();
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()),
            (std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0}));

  // A loaded chunk with residuals still answers absent for a frame that has none, not an array of
  // zeros.
  EXPECT_FALSE(reader.get_residual(0).has_value());
  const auto res = reader.get_residual(1);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->shape(), (core::HostArray::Shape{4, 5, 2}));
  const auto r = res->span<const float>();
  EXPECT_NEAR(r[(2 * 5 + 3) * 2 + 1], 0.5f, 1e-4);
  EXPECT_EQ(r[(2 * 5 + 3) * 2], 0.0f);
  // Added in place at requested pixels: the stored correction lands at
  // every occurrence of its pixel (the list above asks column 3 twice),
  // nothing elsewhere.
  std::vector<float> added(rows.size() * cols.size() * 2, 1.0f);
  // The buffer starts at 1 to show that values are added and not overwritten. Its layout is (row
  // position * 3 + column position) * 2 + band, so pixel (2, 3) in band 1 is element 1 for the
  // first request of column 3 and element 5 for the second.
  reader.add_residual(1, rows, cols, added);
  EXPECT_EQ(added, (std::vector<float>{1, 1 + r[(2 * 5 + 3) * 2 + 1], 1, 1, 1, 1 + r[(2 * 5 + 3) * 2 + 1],
                                       1, 1, 1, 1, 1, 1}));
  const std::vector<std::int64_t> once = {0, 3};
  std::vector<float> single(rows.size() * once.size() * 2, 1.0f);
  // Here column 3 is at position 1 of two, so the correction lands on element (0 * 2 + 1) * 2 + 1
  // = 3.
  reader.add_residual(1, rows, once, single);
  EXPECT_EQ(single, (std::vector<float>{1, 1, 1, 1 + r[(2 * 5 + 3) * 2 + 1], 1, 1, 1, 1}));
  // Column 5 is the first one past the 5-wide window.
  EXPECT_THROW(reader.add_residual(1, rows, std::vector<std::int64_t>{5}, single), core::IndexError);

  // A static mask answers every frame with the AND over frames.
  SmallContainer stat;
  // Pixel (1, 1) is nodata in all three frames and pixel (3, 4) only in frame 0. Combined over
  // frames the first stays nodata and the second counts as valid, even when frame 2 is asked for.
  for (std::int64_t t = 0; t < 3; ++t) stat.validity[cell(t, 1, 1)] = 0;
  stat.validity[cell(0, 3, 4)] = 0;
  TestChunk chunk = stat.chunk();
  chunk.mask_mode = "static";
  write_test_container(dir_ / "static.zorv", testing::test_meta(3, 4, 5, 2), Manifest{}, {chunk});
  reader.load(dir_ / "static.zorv");
  EXPECT_TRUE(reader.mask_vol()->is_static());
  const core::HostArray mask2 = *reader.get_mask(2);
  const auto m2 = mask2.span<const std::uint8_t>();
  EXPECT_EQ(m2[1 * 5 + 1], 1);
  EXPECT_EQ(m2[3 * 5 + 4], 0);

  // Without a mask: no frames, an all-false series, and apply_mask changes nothing.
  chunk.validity.clear();
  write_test_container(dir_ / "nomask.zorv", testing::test_meta(3, 4, 5, 2), Manifest{}, {chunk});
  reader.load(dir_ / "nomask.zorv");
  EXPECT_FALSE(reader.mask_vol().has_value());
  EXPECT_FALSE(reader.get_mask(0).has_value());
  EXPECT_FALSE(reader.get_mask_decimated(0, rows, cols).has_value());
  const core::HostArray none_series = reader.get_pixel_mask_series(0, 0);
  const auto none = none_series.span<const std::uint8_t>();
  EXPECT_EQ(std::vector<std::uint8_t>(none.begin(), none.end()),
            (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_FALSE(std::isnan(reader.reconstruct_pixel_series(0, 0, true).span<const float>()[0]));
}

// Uses the first index past each end (row 4, column 5, frame 3) and negative ones, then checks
// that no network run was spent on them.
TEST_F(ZORVReaderTest, IndicesAreCheckedBeforeAnythingIsDecoded) {
  ZORVReader reader("native_cpu");
  reader.load(write(SmallContainer{}));
  // Taken after the load, so only forward passes caused by the refused calls could change it.
  const auto forwards = runtime_.counters().forwards_cpu;
  EXPECT_THROW(reader.reconstruct_pixel_series(4, 0, true), core::IndexError);
  EXPECT_THROW(reader.reconstruct_pixel_series(0, -1, true), core::IndexError);
  EXPECT_THROW(reader.get_pixel_mask_series(0, 5), core::IndexError);
  EXPECT_THROW(reader.get_mask(3), core::IndexError);
  EXPECT_THROW(reader.get_residual(-1), core::IndexError);
  // One good row beside a bad one: the whole list has to be checked, not just its first entry.
  const std::vector<std::int64_t> bad = {0, 4}, good = {0};
  EXPECT_THROW(reader.get_mask_decimated(0, bad, good), core::IndexError);
  EXPECT_EQ(runtime_.counters().forwards_cpu, forwards);
  reader.reset();
  EXPECT_FALSE(reader.loaded());
  // The pixel is inside the old grid, so the error comes from the empty reader and not from the
  // index check.
  EXPECT_THROW(reader.reconstruct_pixel_series(0, 0, true), core::RuntimeError);
}

// Each case makes the blob, the manifest or the recorded time range disagree with the window, and
// expects a ValueError and, where checked, an empty reader.
TEST_F(ZORVReaderTest, ChunksThatDoNotFitTheirWindowAreRefused) {
  SmallContainer small;
  // The blob's mask and residuals describe a 4 x 4 window, the cube is 4 x 5.
  TestChunk chunk = small.chunk();
  // 3 frames of 4 x 4 is 48 cells. The residual is dropped as well, so the mask is the only thing
  // left that can disagree with the window.
  chunk.validity.assign(3 * 4 * 4, 1);
  chunk.residuals = {};
  const ChunkBounds narrow{{0, 3}, {0, 4}, {0, 4}};
  Manifest manifest;
  // The manifest claims 5 columns while the blob is built for `narrow`. The two are passed to
  // write_container separately so that they can differ.
  manifest.chunks.push_back({{0, 0, 0}, {{0, 3}, {0, 4}, {0, 5}}, "chunks/c.zorvc", 0});
  write_container(dir_ / "bad.zorv", testing::test_meta(3, 4, 5, 2), manifest,
                  std::vector<ChunkBlob>{{"chunks/c.zorvc", testing::test_chunk_blob(chunk, narrow, 2)}});
  ZORVReader reader("native_cpu");
  try {
    reader.load(dir_ / "bad.zorv");
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "chunk 'chunks/c.zorvc' does not fit its window: mask 4 x 4, window 4 x 5");
  }
  EXPECT_FALSE(reader.loaded());

  // Bounds past the cube are refused before they index anything.
  manifest.chunks[0].bounds.x = {0, 6};
  write_container(dir_ / "bounds.zorv", testing::test_meta(3, 4, 5, 2), manifest,
                  std::vector<ChunkBlob>{{"chunks/c.zorvc", testing::test_chunk_blob(chunk, narrow, 2)}});
  EXPECT_THROW(reader.load(dir_ / "bounds.zorv"), core::ValueError);

  // A time axis trained over another number of frames than the window's;
  // 0 is what a writer without stamps records and is read as unknown.
  TestChunk timed = small.chunk();
  // Four recorded frames against a window of three. The stamps are otherwise valid, so the count
  // alone causes the refusal.
  timed.train_time_range =
      format::TrainTimeRange{"2024-03-01T10:30:00Z", "2024-04-10T10:30:00Z", 4};
  write_test_container(dir_ / "frames.zorv", testing::test_meta(3, 4, 5, 2, kStamps), Manifest{},
                       {timed});
  testing::expect_error<core::ValueError>(
      [&] { reader.load(dir_ / "frames.zorv"); },
      "chunk 'chunks/t0000_y0000_x0000.zorvc' does not fit its window: train_time_range of 4 "
      "frames, window 3");
  EXPECT_FALSE(reader.loaded());
  // With the count at 0 the comparison is skipped, and the same chunk, otherwise unchanged, loads.
  timed.train_time_range->n_frames = 0;
  write_test_container(dir_ / "frames.zorv", testing::test_meta(3, 4, 5, 2, kStamps), Manifest{},
                       {timed});
  reader.load(dir_ / "frames.zorv");
  EXPECT_TRUE(reader.loaded());
}

// The size checks must run on what a section declares, before its contents are expanded. The
// second part checks how a damaged chunk record is reported.
TEST_F(ZORVReaderTest, HostileChunksAreRefusedBeforeTheyAllocate) {
  // Two frames of 30,000 x 30,000 would take 1.8 GB once inflated; the
  // window is 10 x 12, so the mask is refused from its header.
  TestChunk chunk;
  chunk.core = {{0, 2}, {0, 10}, {0, 12}};
  chunk.model_config = config(1);
  chunk.weights = {0.5f, -1.0f, 2.0f};
  const std::string plain = testing::test_chunk_blob(chunk, chunk.core, 1);
  // The ordinary blob is taken apart so that only its mask section is exchanged. Record and
  // weights stay valid, and the refusal can come only from the mask.
  format::ChunkSections sections = format::read_chunk_bytes(plain);
  const std::string hostile =
      format::write_chunk_bytes(sections.chunk_meta, sections.weights_bytes,
                                testing::vast_mask_section(2, 30000, 30000));
  Manifest manifest;
  manifest.chunks.push_back({{0, 0, 0}, chunk.core, "chunks/c.zorvc", 0});
  write_container(dir_ / "mask.zorv", testing::test_meta(2, 10, 12, 1), manifest,
                  std::vector<ChunkBlob>{{"chunks/c.zorvc", hostile}});
  ZORVReader reader("native_cpu");
  {
    // Starts after the container has been written, so the peak covers the load alone. The 64 MiB
    // bound is far under the 1.8 GB the inflated mask would need.
    const testing::AllocationPeak peak;
    testing::expect_error<core::ValueError>(
        [&] { reader.load(dir_ / "mask.zorv"); },
        "chunk 'chunks/c.zorvc' does not fit its window: mask 30000 x 30000, window 10 x 12");
    EXPECT_LT(peak.peak_bytes(), std::int64_t{64} << 20);
  }

  // A chunk record that is not JSON names the container and its member.
  std::string broken = plain;
  // One byte is replaced by another, so the length prefix still matches and the failure is the
  // JSON parser's, at character 0 of the record.
  broken[4] = 'x';  // the record's opening brace, after its u32 length
  write_container(dir_ / "record.zorv", testing::test_meta(2, 10, 12, 1), manifest,
                  std::vector<ChunkBlob>{{"chunks/c.zorvc", broken}});
  testing::expect_error<core::ValueError>(
      [&] { reader.load(dir_ / "record.zorv"); },
      core::quote((dir_ / "record.zorv").string()) +
          ": member 'chunks/c.zorvc': Expecting value: line 1 column 1 (char 0)");
  EXPECT_FALSE(reader.loaded());
}

// The stored weights must inflate to exactly the size implied by the configuration and
// quantization. Too much is refused at the limit, and too little once the inflated size is known.
TEST_F(ZORVReaderTest, WeightsSectionsInflateToTheSizeTheirRecordImplies) {
  // The tiny configuration with one band holds 1536 weights, 768 of them
  // the decoder's: 3072 bytes as float16, 768 + 2 x 768 with int8 grids,
  // 2 x 1536 with int16 grids.
  const std::uint64_t k512MiB = std::uint64_t{512} << 20;
  const std::string member = "member 'chunks/t0000_y0000_x0000.zorvc': weights section is invalid: ";
  const auto path = dir_ / "w.zorv";
  const auto origin = core::quote(path.string()) + ": " + member;
  {
    // A few kilobytes that inflate to 512 MiB, whether the frame declares
    // its size or not, are refused before the reader allocates for them.
    for (const bool record_size : {true, false}) {
      SCOPED_TRACE(record_size);
      testing::write_oversized_weights_container(path, k512MiB, record_size);
      EXPECT_LT(std::filesystem::file_size(path), 64u << 10);
      ZORVReader reader("native_cpu");
      const testing::AllocationPeak peak;
      testing::expect_error<core::ValueError>(
          [&] { reader.load(path); },
          origin + (record_size ? "zstd frame declares 536870912 bytes, over the limit of 3072 bytes"
                                : "zstd frame decompresses to more than the limit of 3072 bytes"));
      EXPECT_LT(peak.peak_bytes(), std::int64_t{64} << 20);
      EXPECT_FALSE(reader.loaded());
    }
  }

  // Every mode loads at exactly its size and is refused one weight off it.
  struct Case {
    int quantization_bit;
    std::int64_t delta;  // bytes added to the stored payload
    std::string why;     // empty: loads
  };
  // A delta is one weight at its stored width: 2 bytes for float16 or int16 and 1 byte for int8.
  // Growing the int8 payload from 2304 to 2305 is caught by the declared size, while cutting 3072
  // to 3070 is noticed only by the final count.
  const Case cases[] = {
      {0, 0, ""},
      {8, 0, ""},
      {16, 0, ""},
      {0, -2, "zstd frame holds 3070 bytes, expected 3072"},
      {8, 1, "zstd frame declares 2305 bytes, over the limit of 2304 bytes"},
      {16, -2, "zstd frame holds 3070 bytes, expected 3072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quantization_bit) + " " + std::to_string(c.delta));
    TestChunk chunk;
    chunk.core = {{0, 2}, {0, 4}, {0, 4}};
    chunk.model_config = config(1);
    chunk.weights = {0.5f, -1.0f, 2.0f};
    chunk.quantization_bit = c.quantization_bit;
    std::filesystem::remove(path);
    write_test_container(path, testing::test_meta(2, 4, 4, 1), Manifest{}, {chunk});
    if (c.delta != 0) {
      // Re-frame the chunk with its payload cut or grown.
      std::optional<Container> container = Container::open(path);
      // A copy, not a reference: `file` below points into it and is still used after the container
      // has been closed.
      const Manifest manifest = container->manifest();
      const std::string& file = manifest.chunks.front().file;
      const format::ChunkSections sections = format::read_chunk_bytes(container->read_chunk(file));
      // Closes the container before the same path is written again.
      container.reset();
      std::string raw = fast_decompress(sections.weights_bytes);
      // The sum is done in signed arithmetic because delta may be negative. A grown payload is
      // padded with a zero byte.
      raw.resize(static_cast<std::size_t>(static_cast<std::int64_t>(raw.size()) + c.delta), '\0');
      // Record and mask go back unchanged, so the record still implies the old size and only the
      // weights section breaks the rule.
      const std::string blob = format::write_chunk_bytes(
          sections.chunk_meta, encoder::fast_compress(raw), sections.mask_bytes);
      write_container(path, testing::test_meta(2, 4, 4, 1), manifest,
                      std::vector<ChunkBlob>{{file, blob}});
    }
    ZORVReader reader("native_cpu");
    if (c.why.empty()) {
      reader.load(path);
      EXPECT_TRUE(reader.loaded());
    } else {
      testing::expect_error<core::ValueError>([&] { reader.load(path); }, origin + c.why);
    }
  }
}

// The CPU result is the reference for both a working WGPU decoder and one that cannot be created.
TEST_F(ZORVReaderTest, WgpuReadersUploadPackedWeightsAndFallBackToTheCpu) {
  SmallContainer small;
  const auto path = write(small);
  ZORVReader cpu("native_cpu");
  cpu.load(path);
  const auto expected = cpu.reconstruct_pixel_series(1, 2, true);

  ZORVReader gpu("native_wgpu");
  gpu.load(path);
  EXPECT_EQ(gpu.device(), "wgpu");
  // Two readers have loaded the container by now, and just one upload is expected between them.
  EXPECT_EQ(runtime_.counters().recipe_uploads, 1);
  const auto on_gpu = gpu.reconstruct_pixel_series(1, 2, true);
  EXPECT_EQ(std::vector<float>(on_gpu.span<const float>().begin(), on_gpu.span<const float>().end()),
            std::vector<float>(expected.span<const float>().begin(),
                               expected.span<const float>().end()));

  // Set only after the first WGPU reader has loaded, so it affects the decoder the next reader
  // tries to create.
  runtime_.fail_always(FakeNativeRuntime::Op::kCreateWgpu);
  ZORVReader fallback("native_wgpu");
  fallback.load(path);
  EXPECT_EQ(fallback.device(), "cpu");
  // The load succeeds in spite of the failure, so the reason kept on the model is how a caller can
  // learn that the CPU was substituted.
  ASSERT_TRUE(fallback.model()->fallback_reason().has_value());
  const auto on_cpu = fallback.reconstruct_pixel_series(1, 2, true);
  EXPECT_EQ(std::vector<float>(on_cpu.span<const float>().begin(), on_cpu.span<const float>().end()),
            std::vector<float>(expected.span<const float>().begin(),
                               expected.span<const float>().end()));
}

// A chunk prepared ahead of time must give the same metadata and pixel values as one that
// load_chunk reads itself.
TEST_F(ZORVReaderTest, PreparedChunksLoadThroughTheSamePath) {
  const auto path = write(SmallContainer{});
  const Container container = Container::open(path);
  const ChunkEntry& entry = container.manifest().chunks.front();
  const ChunkBounds window{{0, 3}, {0, 4}, {0, 5}};
  ZORVReader direct("native_cpu");
  direct.load_chunk(container, entry, window);
  const core::HostArray expected = direct.reconstruct_pixel_series(2, 3, true);
  const auto want = expected.span<const float>();

  // The unquantized form is paired with the CPU mode and the quantized one with WGPU. Both are
  // held to the series of the directly loaded CPU reader.
  for (const bool quantized : {false, true}) {
    std::optional<PreparedChunk> prepared =
        prepare_chunk(container.read_chunk(entry.file), std::int64_t{1} << 30, quantized);
    ASSERT_TRUE(prepared.has_value());
    ZORVReader reader(quantized ? "native_wgpu" : "native_cpu");
    // The prepared chunk is moved into the reader, so each pass of the loop prepares its own.
    reader.load_chunk(container, entry, window, std::move(prepared));
    EXPECT_EQ(reader.dataset_meta(), direct.dataset_meta());
    const core::HostArray got = reader.reconstruct_pixel_series(2, 3, true);
    const auto have = got.span<const float>();
    EXPECT_EQ(std::vector<float>(have.begin(), have.end()), std::vector<float>(want.begin(), want.end()));
  }
}

}  // namespace
}  // namespace zorvkit::reader
