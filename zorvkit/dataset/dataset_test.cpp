/*
 * Checks the dataset end to end over small containers written to a temporary directory: the
 * blending ramp, opening and manifest checks, chunk windows, the reader cache, and window, frame
 * and series reads. The early cache tests and the read test go through real readers bound to a
 * fake native runtime. The later ones pass a factory as the constructor's last argument, so fakes
 * stand in for readers and their reset counters show what the cache did. Cache checks depend on
 * call order, because each access changes which reader is evicted next.
 */
#include "zorvkit/dataset/dataset.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_chunk_reader.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::dataset {
namespace {

using core::Json;

// The ramp's step is 1 / (overlap + 1), so the first widened position already has a weight above
// zero: position 2 gives 1/3, position 8 gives (10 - 8) / 3 = 2/3. Position 10 is the exclusive
// end and gives 0.
TEST(Feather1d, RampsFallTowardsTheWindowEdges) {
  // Core [4, 8) widened by 2 to [2, 10): ramps 1/3, 2/3 before, 2/3, 1/3 after.
  const std::vector<std::int64_t> positions = {1, 2, 3, 4, 7, 8, 9, 10};
  // Compared exactly, not within a tolerance, so the weights have to come out as the same float
  // divisions as written here.
  const std::vector<float> expected = {0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f, 1.0f,
                                       2.0f / 3.0f, 1.0f / 3.0f, 0.0f};
  // Arguments after the positions are core start, core end, window start and window end.
  EXPECT_EQ(feather_1d(positions, 4, 8, 2, 10), expected);
  // Clamped at the image edge: no ramp on that side.
  const std::vector<std::int64_t> edge = {0, 3, 4};
  // Core and window both start at 0, so position 0 keeps full weight; at the far side position 4
  // gives (6 - 4) / 3 = 2/3.
  EXPECT_EQ(feather_1d(edge, 0, 4, 0, 6), (std::vector<float>{1.0f, 1.0f, 2.0f / 3.0f}));
}

// Gives each test its own directory and a runtime binding. Containers are written by the tests
// themselves, since their grids and shapes differ.
class ZORVDatasetTest : public ::testing::Test {
 protected:
  testing::FakeNativeRuntime runtime_;
  // Must stay declared after runtime_: members are destroyed in reverse order, so the binding ends
  // before the runtime it points to.
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;

  // A one-band chunk with a single weight; enough for loading and reading, while the core bounds
  // are what the tests vary.
  static testing::TestChunk chunk(reader::ChunkId id, reader::ChunkBounds core) {
    testing::TestChunk c;
    c.id = id;
    c.core = core;
    c.model_config = testing::tiny_config();
    c.model_config["n_bands"] = 1;
    c.weights = {1.0f};
    return c;
  }

  // One frame of 2 x 6 pixels in three chunks of 2 x 2.
  std::filesystem::path write_three_columns() {
    reader::Manifest layout;
    // The grid count has to match the three cores listed below, which split columns 0 to 6 without
    // gaps or overlap.
    layout.chunk_grid.x.n = 3;
    const auto path = dir_ / "three.zorv";
    testing::write_test_container(path, testing::test_meta(1, 2, 6, 1), layout,
                                  {chunk({0, 0, 0}, {{0, 1}, {0, 2}, {0, 2}}),
                                   chunk({0, 0, 1}, {{0, 1}, {0, 2}, {2, 4}}),
                                   chunk({0, 0, 2}, {{0, 1}, {0, 2}, {4, 6}})});
    return path;
  }
};

TEST_F(ZORVDatasetTest, ChunkReadersAreLoadedOverTheirWindowsAndCachedById) {
  reader::Manifest layout;
  layout.chunk_grid.x.n = 2;
  layout.overlap = 1;
  const auto path = dir_ / "two.zorv";
  testing::write_test_container(path, testing::test_meta(2, 3, 6, 1), layout,
                                {chunk({0, 0, 0}, {{0, 2}, {0, 3}, {0, 3}}),
                                 chunk({0, 0, 1}, {{0, 2}, {0, 3}, {3, 6}})});
  ZORVDataset ds(path, "native_cpu");
  EXPECT_EQ(ds.n_timestamps(), 2);
  EXPECT_EQ(ds.width(), 6);
  // A reference into the dataset's own manifest, so it is valid no longer than ds.
  const reader::ChunkEntry& right = ds.manifest().chunks[1];
  // The core columns [3, 6) widen by the overlap of 1 to [2, 7) and are cut at the width, giving
  // [2, 6). Rows are cut back to the cube in the same way.
  EXPECT_EQ(ds.chunk_window(right), (reader::ChunkBounds{{0, 2}, {0, 3}, {2, 6}}));

  const auto reader = ds.chunk_reader(right);
  // Frames, rows, columns, bands: the reader sees its window of 6 - 2 = 4 columns, not the cube's
  // 6.
  EXPECT_EQ(reader->dataset_meta()["shape"], Json::array({2, 3, 4, 1}));
  // The window's transform: the container's shifted to column 2.
  EXPECT_EQ(reader->dataset_meta()["transform"][2], 500020.0);
  // Equality of shared pointers compares addresses, so this proves a cache hit and not an equal
  // second load.
  EXPECT_EQ(ds.chunk_reader(right), reader);
  EXPECT_EQ(ds.cached_chunk_ids(), (std::vector<reader::ChunkId>{{0, 0, 1}}));
  // Releasing removes the entry and hands it to the caller; an id that is no longer cached gives
  // null.
  EXPECT_EQ(ds.release_chunk_reader({0, 0, 1}), reader);
  EXPECT_EQ(ds.release_chunk_reader({0, 0, 1}), nullptr);
  EXPECT_TRUE(reader->loaded());  // released, not reset: the holder decides

  // Loaded again so that close has a cached reader to deal with. The second close must do nothing,
  // and later access must throw.
  ds.chunk_reader(right);
  ds.close();
  ds.close();
  EXPECT_TRUE(ds.closed());
  EXPECT_THROW(ds.meta(), core::RuntimeError);
  EXPECT_THROW(ds.chunk_reader(right), core::RuntimeError);
}

TEST_F(ZORVDatasetTest, OpeningChecksModeFileAndManifest) {
  EXPECT_THROW(ZORVDataset(dir_ / "missing.zorv", "native_cpu"), core::FileNotFoundError);
  const auto path = dir_ / "one.zorv";
  testing::write_test_container(path, testing::test_meta(2, 3, 6, 1), reader::Manifest{},
                                {chunk({0, 0, 0}, {{0, 2}, {0, 3}, {0, 6}})});
  // The container is valid at this point, so the unknown mode alone causes the error.
  EXPECT_THROW(ZORVDataset(path, "fast"), core::ValueError);
  // Bounds written for a wider cube than meta.json describes.
  testing::write_test_container(path, testing::test_meta(2, 3, 5, 1), reader::Manifest{},
                                {chunk({0, 0, 0}, {{0, 2}, {0, 3}, {0, 6}})});
  // The chunk's columns end at 6 while the cube is 5 wide.
  EXPECT_THROW(ZORVDataset(path, "native_cpu"), core::ValueError);
  // The free function must refuse the same files as the constructor.
  EXPECT_THROW(open(path), core::ValueError);
  EXPECT_THROW(open(dir_ / "missing.zorv"), core::FileNotFoundError);

  testing::write_test_container(path, testing::test_meta(2, 3, 6, 1), reader::Manifest{},
                                {chunk({0, 0, 0}, {{0, 2}, {0, 3}, {0, 6}})});
  const auto opened = open(path);
  // No mode was passed, so this fixes the default of open.
  EXPECT_EQ(opened->mode(), "native_wgpu");
  EXPECT_EQ(opened->width(), 6);
}

TEST_F(ZORVDatasetTest, OpeningRefusesManifestsThatDoNotFitTheCube) {
  // Two entries of a 2 x 3 x 6 cube; the blobs are never read, as the
  // manifest is checked before it indexes anything.
  const auto manifest = [] {
    reader::Manifest m;
    m.chunk_grid.x.n = 2;
    m.chunks = {{{0, 0, 0}, {{0, 2}, {0, 3}, {0, 3}}, "a.zorvc", 1},
                {{0, 0, 1}, {{0, 2}, {0, 3}, {3, 6}}, "b.zorvc", 1}};
    return m;
  };
  const std::vector<reader::ChunkBlob> blobs = {{"a.zorvc", "x"}, {"b.zorvc", "x"}};
  const struct {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(reader::Manifest&);
    const char* message;
  } cases[] = {
      {[](reader::Manifest& m) { m.chunks[1].bounds.y.end = 4; },
       "manifest entry 'b.zorvc' has bounds outside the cube (T=2, H=3, W=6)"},
      {[](reader::Manifest& m) { m.chunks[1].id = {0, 0, 0}; },
       "manifest entries 'a.zorvc' and 'b.zorvc' share the id [0, 0, 0]"},
      {[](reader::Manifest& m) { m.overlap = -1; }, "manifest overlap must be >= 0"},
      {[](reader::Manifest& m) { m.t_overlap = -1; }, "manifest t_overlap must be >= 0"},
  };
  // Counts factory calls. It must still be 0 after the loop, which shows that a refused manifest
  // never gets as far as building a reader.
  int built = 0;
  const reader::ChunkReaderFactory factory = [&](const reader::Container&, const reader::ChunkEntry&,
                                                 const reader::ChunkBounds&) {
    ++built;
    return std::shared_ptr<reader::ChunkReader>();
  };
  const auto path = dir_ / "bad.zorv";
  for (const auto& c : cases) {
    // A fresh manifest per case, so one case's damage does not carry over and mask the next
    // message.
    reader::Manifest m = manifest();
    c.change(m);
    // Writing has to accept the bad manifest, as the error is expected from the constructor alone.
    reader::write_container(path, testing::test_meta(2, 3, 6, 1), m, blobs);
    testing::expect_error<core::ValueError>(
        [&] { ZORVDataset(path, "native_cpu", 9, nullptr, factory); }, c.message);
  }
  EXPECT_EQ(built, 0);
}

TEST_F(ZORVDatasetTest, ReaderCacheKeepsTheMostRecentlyUsed) {
  const auto path = write_three_columns();
  testing::expect_error<core::ValueError>([&] { ZORVDataset(path, "native_cpu", 0); },
                                          "max_cached_readers must be >= 1");
  ZORVDataset ds(path, "native_cpu", 2);
  const auto& entries = ds.manifest().chunks;
  // Kept in a variable so the reader outlives its eviction further down.
  const auto first = ds.chunk_reader(entries[0]);
  ds.chunk_reader(entries[1]);
  ds.chunk_reader(entries[0]);  // now chunk 1 is the least recently used
  const auto third = ds.chunk_reader(entries[2]);
  EXPECT_EQ(ds.cached_chunk_ids(), (std::vector<reader::ChunkId>{{0, 0, 0}, {0, 0, 2}}));
  // Chunk 0 leaves next, but it is still held here: evicted, not reset.
  ds.chunk_reader(entries[1]);
  // Chunk 2 was used before chunk 1, yet chunk 1 is listed first. Together with the previous list
  // this rules out an order by use; ids come out sorted.
  EXPECT_EQ(ds.cached_chunk_ids(), (std::vector<reader::ChunkId>{{0, 0, 1}, {0, 0, 2}}));
  EXPECT_TRUE(first->loaded());
  // Chunk 2 survived both evictions, so the same object comes back.
  EXPECT_EQ(ds.chunk_reader(entries[2]), third);
}

TEST_F(ZORVDatasetTest, ExtractReadAndSeriesChecks) {
  const auto path = dir_ / "one.zorv";
  testing::write_test_container(path, testing::test_meta(2, 3, 4, 1), reader::Manifest{},
                                {chunk({0, 0, 0}, {{0, 2}, {0, 3}, {0, 4}})});
  ZORVDataset ds(path, "native_cpu");
  const std::int64_t band0[] = {0}, band1[] = {1};
  // The window is 3 columns wide and 2 rows high, starting at row 1, column 1; the result's shape
  // puts rows first.
  const core::HostArray w = ds.extract(Window{1, 1, 3, 2}, 1, std::nullopt, band0);
  EXPECT_EQ(w.shape(), (core::HostArray::Shape{2, 3, 1}));
  const core::HostArray frame = ds.read(1);
  // Frames are row-major with 4 columns and one band, so row 1, column 1 is value 5.
  EXPECT_EQ(w.span<const float>()[0], frame.span<const float>()[1 * 4 + 1]);
  const core::HostArray s = ds.series(2, 3);
  EXPECT_EQ(s.shape(), (core::HostArray::Shape{2, 1}));
  // A series takes row, then column: its second value is frame 1 at row 2, column 3, which is
  // value 11 of that frame.
  EXPECT_EQ(s.span<const float>()[1], frame.span<const float>()[2 * 4 + 3]);
  // The cube has one band, so index 1 is already out of range.
  EXPECT_THROW(ds.extract(Window{0, 0, 1, 1}, 0, std::nullopt, band1), core::IndexError);
  EXPECT_THROW(ds.extract(Window{0, 0, -1, 1}, 0), core::ValueError);
  // Sizes past 64 bits are refused before anything is allocated.
  const std::int64_t big = std::int64_t{1} << 32;
  // 2^32 x 2^32 is 2^64 pixels, one more than an unsigned 64-bit count can hold.
  EXPECT_THROW(ds.extract(Window{0, 0, big, big}, 0), core::OverflowError);
  // Here the size is tiny, but start plus size passes the largest 64-bit integer.
  EXPECT_THROW(ds.extract(Window{std::numeric_limits<std::int64_t>::max(), 0, 1, 1}, 0),
               core::OverflowError);
  EXPECT_THROW(ds.read(2), core::IndexError);
  EXPECT_THROW(ds.series(3, 0), core::IndexError);
}

// Chunk readers from a factory of fakes: the cache's resets, the tensor
// path's refusal and "tcnn" series through their readers, without decoding
// anything.
TEST_F(ZORVDatasetTest, FactoryReadersAreResetOnlyWhenNobodyHoldsThem) {
  const auto path = write_three_columns();
  // Shares each fake's counter, so resets can still be read after the reader itself is gone.
  // Indices follow build order.
  std::vector<std::shared_ptr<int>> resets;
  const reader::ChunkReaderFactory factory = [&](const reader::Container&, const reader::ChunkEntry&,
                                                 const reader::ChunkBounds& window) {
    auto fake = std::make_shared<testing::FakeChunkReader>(
        "tcnn", window.time.end - window.time.start, window.y.end - window.y.start,
        window.x.end - window.x.start, 1);
    resets.push_back(fake->resets);
    return std::shared_ptr<reader::ChunkReader>(std::move(fake));
  };
  ZORVDataset ds(path, "native_cpu", 1, nullptr, factory);
  const auto& entries = ds.manifest().chunks;
  // The returned pointer is dropped at once, leaving the cache as sole owner.
  ds.chunk_reader(entries[0]);
  const auto held = ds.chunk_reader(entries[1]);  // evicts chunk 0, which nobody holds
  EXPECT_EQ(*resets[0], 1);
  ds.chunk_reader(entries[2]);  // evicts chunk 1, still held here
  EXPECT_EQ(*resets[1], 0);
  EXPECT_TRUE(held->loaded());
  // Chunk 2 is the one reader still cached and nobody else holds it, so closing resets it.
  ds.close();
  EXPECT_EQ(*resets[2], 1);

  ZORVDataset tensor(path, "native_cpu", 9, nullptr, factory);
  const std::int64_t all[] = {0, 1};
  const std::string missing =
      "decoding tcnn chunks needs the tensor library, which this build does not include";
  // Opening succeeded with these chunks; the refusal comes when a window is rendered.
  testing::expect_error<core::MissingLibraryError>(
      [&] { tensor.render_window(std::nullopt, 0, all, all); }, missing);
  // A "tcnn" chunk's pixel series is its reader's own (the fake's zeros).
  const core::HostArray series = tensor.series(0, 0);
  EXPECT_EQ(series.shape()[0], static_cast<std::size_t>(tensor.n_timestamps()));
  EXPECT_EQ(series.span<const float>()[0], 0.0f);
}

TEST_F(ZORVDatasetTest, CacheFiguresAndCapacityChanges) {
  const auto path = write_three_columns();
  std::vector<std::shared_ptr<int>> resets;
  const reader::ChunkReaderFactory factory = [&](const reader::Container&, const reader::ChunkEntry& entry,
                                                 const reader::ChunkBounds&) {
    auto fake = std::make_shared<testing::FakeChunkReader>("native", 1, 2, 2, 1);
    // 1000, 2000 and 3000 bytes for the three columns, so the total of 6000 below shows that no
    // reader is missed or counted twice.
    fake->resident = 1000 * (entry.id[2] + 1);
    resets.push_back(fake->resets);
    return std::shared_ptr<reader::ChunkReader>(std::move(fake));
  };
  ZORVDataset ds(path, "native_cpu", 9, nullptr, factory);
  EXPECT_EQ(ds.chunk_reader_cache_info(),
            (Json{{"entries", 0}, {"estimated_resident_bytes", 0}, {"decoder_pool", nullptr}}));
  const auto& entries = ds.manifest().chunks;
  ds.chunk_reader(entries[0]);
  const auto held = ds.chunk_reader(entries[1]);
  ds.chunk_reader(entries[2]);
  ds.chunk_reader(entries[0]);  // chunk 1, then chunk 2, are now the least recent
  EXPECT_EQ(ds.chunk_reader_cache_info()["entries"], 3);
  EXPECT_EQ(ds.chunk_reader_cache_info()["estimated_resident_bytes"], 6000);

  testing::expect_error<core::ValueError>([&] { ds.set_max_cached_readers(0); },
                                          "max_cached_readers must be >= 1");
  // The refused value must leave the old capacity in place.
  EXPECT_EQ(ds.max_cached_readers(), 9);
  // The result is the number of readers dropped: chunks 1 and 2 go, and chunk 0 stays as the most
  // recently used.
  EXPECT_EQ(ds.set_max_cached_readers(1), 2);
  EXPECT_EQ(ds.cached_chunk_ids(), (std::vector<reader::ChunkId>{{0, 0, 0}}));
  EXPECT_EQ(*resets[1], 0);  // still held here: released, not reset
  EXPECT_TRUE(held->loaded());
  EXPECT_EQ(*resets[2], 1);
  EXPECT_EQ(ds.set_max_cached_readers(1), 0);
  ds.chunk_reader(entries[2]);  // the new capacity also bounds later loads
  EXPECT_EQ(ds.cached_chunk_ids(), (std::vector<reader::ChunkId>{{0, 0, 2}}));
  // Raising the limit drops nothing.
  EXPECT_EQ(ds.set_max_cached_readers(5), 0);

  auto pool = std::make_shared<reader::NativeWgpuDecoderPool>(3);
  ZORVDataset pooled(path, "native_wgpu", 9, pool, factory);
  // With a pool given, its own figures are passed through in place of null.
  EXPECT_EQ(pooled.chunk_reader_cache_info()["decoder_pool"], pool->cache_info());
  EXPECT_EQ(pooled.chunk_reader_cache_info()["decoder_pool"]["max_slots"], 3);
}
}  // namespace
}  // namespace zorvkit::dataset
