/*
 * Checks how a collection answers queries, from resolving times, bands and points to arrays, block
 * streams, .npy files and prefetch. The first tests use collections that hold a time axis and
 * bands but no members, so argument checks and output grids can be tested without image data. The
 * fixture tests bind a fake native runtime and write small chunked members to a temporary
 * directory. The later ones replace or damage a member's file while a collection has handles or
 * cached models of it, then compare its answers bit for bit with those of a fresh collection on
 * the same files. In those tests order matters: warm the collection, assert which handles are
 * open, replace the file, then query.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/viewer_containers.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/dataset/collection.hpp"
#include "zorvkit/dataset/collection_test_support.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::dataset {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_error;

// std::get throws std::bad_variant_access if the query answered with a stream, so a wrong result
// kind fails the test here. Several tests call this as a bare statement just to run a query to its
// end.
core::HostArray values_of(QueryResult result) { return std::get<core::HostArray>(std::move(result)); }

// Pulls blocks until next() returns an empty value and keeps them in stream order. The stream is
// destroyed on return, so the tests look at blocks that have outlived it.
std::vector<QueryBlock> drain(QueryResult result) {
  auto stream = std::get<std::unique_ptr<QueryBlockStream>>(std::move(result));
  std::vector<QueryBlock> blocks;
  while (auto b = stream->next()) blocks.push_back(std::move(*b));
  return blocks;
}

// Takes a flat x0, y0, x1, y1, ... list and shapes it as (N, 2).
core::HostArray points_of(std::vector<double> xy) {
  // The count has to be read before the next line moves xy away. Four numbers give n = 2.
  const std::size_t n = xy.size() / 2;
  return core::HostArray::from_vector({n, 2}, std::move(xy));
}

// A collection file with the given stamps and bands and no members.
std::unique_ptr<ZORVCollection> axis_collection(const fs::path& file,
                                                const std::vector<std::string>& stamps,
                                                CollectionOptions options = {}) {
  // The axis and the bands come from the file itself, which is what lets a collection without
  // members resolve selections and check queries.
  Json doc{{"format", "zorv_collection"},
           {"version", "1.0"},
           {"bands", Json::array({Json{{"name", "red"}}, Json{{"name", "nir"}}})},
           {"timestamps", stamps}};
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before load() opens it.
  std::ofstream(file) << core::json_dumps(doc);
  return ZORVCollection::load(file, std::move(options));
}

// Six daily stamps at indices 0 to 5 serve the time and band checks; separate collections cover
// stamps with times of day and an empty axis.
TEST(CollectionSelection, TimesBandsAndPointsResolveInOrder) {
  testing::TempDir dir;
  const std::vector<std::string> days = {"2020-01-01", "2020-01-02", "2020-01-03",
                                         "2020-01-04", "2020-01-05", "2020-01-06"};
  const auto coll = axis_collection(dir / "c.json", days);
  using V = std::vector<TimeValue>;
  using I = std::vector<std::int64_t>;
  // Asks for observed times (interpolate false) and expects plain indices back; std::get would
  // throw if a label were left unresolved.
  const auto indices = [&](const std::optional<TimeRequest>& t) {
    I out;
    for (const TimeValue& v : coll->resolve_times(t, false)) out.push_back(std::get<std::int64_t>(v));
    return out;
  };
  const TimeValue d1 = std::string("2020-01-02");
  const TimeValue d3 = std::string("2020-01-04");
  // A slice includes its stop. The labels stand at indices 1 and 3, and index 3 is part of the
  // answer, unlike in a Python slice; the integer form below behaves the same way.
  EXPECT_EQ(indices(TimeSlice{d1, d3, {}}), (I{1, 2, 3}));
  EXPECT_EQ(indices(TimeSlice{std::int64_t{1}, std::int64_t{3}, {}}), (I{1, 2, 3}));
  EXPECT_EQ(indices(TimeSlice{{}, {}, 2}), (I{0, 2, 4}));
  // With a negative step the result fits a stop moved one up, from 2 to 3, and then excluded: 5,
  // 4.
  EXPECT_EQ(indices(TimeSlice{std::int64_t{5}, std::int64_t{2}, -1}), (I{5, 4}));
  // An open start is not taken as the last frame when the step is negative. Starting from 5 gave
  // two frames above, while an open start gives none.
  EXPECT_EQ(indices(TimeSlice{{}, std::int64_t{2}, -1}), I{});
  EXPECT_EQ(indices(std::nullopt), (I{0, 1, 2, 3, 4, 5}));
  // A list keeps the caller's order and its duplicates, and may mix indices with labels: 2, the
  // label at index 1, then 2 again.
  EXPECT_EQ(indices(V{std::int64_t{2}, d1, std::int64_t{2}}), (I{2, 1, 2}));
  expect_error<core::ValueError>([&] { indices(TimeSlice{{}, {}, 0}); }, "slice step cannot be zero");
  expect_error<core::ValueError>([&] { coll->resolve_times(TimeSlice{}, true); },
                                 "slice time selection is only available for observed timestamps");
  // Negative indices are not counted from the end, so -1 is an error and not the last frame. The
  // valid range here is 0 to 5.
  expect_error<core::IndexError>([&] { indices(TimeValue{std::int64_t{-1}}); }, "time index -1 out of range");
  expect_error<core::IndexError>([&] { indices(TimeValue{std::int64_t{6}}); }, "time index 6 out of range");
  // 30 February is no calendar date, yet the answer is the same kind of error as for a missing
  // label, not a parse error.
  expect_error<core::KeyError>([&] { indices(TimeValue{std::string("2021-02-30")}); },
                               "timestamp '2021-02-30' is not in the observed time axis");
  // Interpolated selections pass through; their labels are their keys.
  const V interp = coll->resolve_times(std::nullopt, true);
  // With interpolation on, the label of index 1 is the text "1"; with it off, the next line gets
  // the observed stamp of that frame.
  EXPECT_EQ(coll->time_labels(interp, true), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(coll->time_labels(V{std::int64_t{1}}, false), (std::vector<std::string>{"2020-01-02"}));

  const auto stamped = axis_collection(dir / "s.json", {"2020-01-05T00:00:00Z", "2020-01-05T12:00:00Z",
                                                        "2020-01-07T10:30:00Z"});
  // The requested stamp equals the entry at index 1 exactly, yet 0 is expected because the entry
  // at index 0 has the same date and comes first.
  EXPECT_EQ(stamped->timestamp_index(std::string("2020-01-05T12:00:00Z")), 0);  // date test, first wins
  EXPECT_EQ(stamped->timestamp_index(std::string("2020-01-07")), 2);
  EXPECT_EQ(stamped->timestamp_index(std::string("2020-01-05T00:00:00+00:00")), 0);
  const core::IsoDateTime utc = core::parse_iso_datetime("2020-01-05T00:00:00+00:00");
  const core::IsoDateTime naive = core::parse_iso_datetime("2020-01-05T00:00:00");
  // A zero offset is written as Z, a time without an offset gets no suffix, and a nonzero offset
  // and the microseconds are kept as given.
  EXPECT_EQ(time_key(utc), "2020-01-05T00:00:00Z");
  EXPECT_EQ(time_key(naive), "2020-01-05T00:00:00");
  EXPECT_EQ(time_key(core::parse_iso_datetime("2020-01-05T00:00:00.250000-02:00")),
            "2020-01-05T00:00:00.250000-02:00");
  EXPECT_EQ(stamped->timestamp_index(utc), 0);

  const auto empty_axis = axis_collection(dir / "e.json", {});
  // With no stamps on the axis, an open request still resolves to one frame, index 0, and not to
  // an empty list.
  const V on_empty = empty_axis->resolve_times(std::nullopt, false);
  // ASSERT stops the test here if the size is wrong, since the next line reads element 0.
  ASSERT_EQ(on_empty.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(on_empty[0]), 0);

  EXPECT_EQ(coll->resolve_bands("nir"), (I{1}));
  // Names and indices may be mixed; order and duplicates are kept, as with times.
  EXPECT_EQ(coll->resolve_bands(Json::array({"nir", 0, "nir"})), (I{1, 0, 1}));
  // Null means all bands, while the empty array below means no band. Queries rely on this
  // difference to return arrays whose band axis has length 0.
  EXPECT_EQ(coll->resolve_bands(nullptr), (I{0, 1}));
  EXPECT_EQ(coll->resolve_bands(Json::array()), I{});
  expect_error<core::IndexError>([&] { coll->resolve_bands(2); }, "band index 2 out of range");
  expect_error<core::KeyError>([&] { coll->resolve_bands("swir"); },
                               "unknown band 'swir'; available bands: ['red', 'nir']");
  // Band names are compared with case, so "NIR" does not find "nir".
  EXPECT_THROW(coll->resolve_bands("NIR"), core::KeyError);

  // The second value tells a bare (x, y) pair from a list holding one pair. Both become shape (1,
  // 2), but a query for a bare pair later drops the point axis from its answer.
  const auto [one, single] = ZORVCollection::normalize_points(Json::array({10.0, 20.0}));
  EXPECT_TRUE(single);
  EXPECT_EQ(one.shape(), (core::HostArray::Shape{1, 2}));
  EXPECT_FALSE(ZORVCollection::normalize_points(Json::array({Json::array({1, 2})})).second);
  // An array with no rows is valid because its shape still shows two columns. An empty JSON list
  // shows no such shape and is refused below as a bad pair.
  EXPECT_EQ(ZORVCollection::normalize_points(core::HostArray(core::DType::f64, {0, 2})).first.shape(),
            (core::HostArray::Shape{0, 2}));
  expect_error<core::ValueError>([] { ZORVCollection::normalize_points(Json::array()); },
                                 "a point must be an (x, y) pair");
  expect_error<core::ValueError>(
      [] { ZORVCollection::normalize_points(Json::array({Json::array({1, 2, 3})})); },
      "points must have shape (N, 2)");
}

// Most requests in the table break one rule and some break several; the expected message then
// shows which check runs first.
TEST(CollectionSelection, QueryChecksArgumentsInOrder) {
  testing::TempDir dir;
  ScopedMachine machine(8 * kGib, 4);
  // This collection keeps the default mode and asks for 4 workers, which that mode refuses for
  // member queries. The refusal comes at the query, not when the collection is loaded.
  const auto gpu = axis_collection(dir / "g.json", {"2020-01-01"}, {.workers = 4});
  const auto cpu = axis_collection(dir / "c.json", {"2020-01-01"}, {.mode = "native_cpu"});
  const core::HostArray pts = points_of({1.0, 1.0});
  // The pointers are borrowed from the unique_ptrs above, which outlive the table.
  struct Case {
    ZORVCollection* coll;
    QueryRequest request;
    std::string message;
  };
  const std::array<double, 4> box{0, 0, 10, 10};
  // Two examples of the order: the request with points, stream, out and batch_size 0 is told of
  // the stream and out clash, so that check precedes the batch size. The box with batch_size 0
  // also lacks a resolution, yet hears of the batch size. NaN entries are there because NaN
  // compares false with every number, so a test such as "value <= 0" alone would let them pass.
  const std::vector<Case> cases = {
      {cpu.get(), {.batch_size = 0}, "provide exactly one of points= or bbox="},
      {cpu.get(), {.points = pts, .bbox = box}, "provide exactly one of points= or bbox="},
      {cpu.get(), {.points = pts, .batch_size = 0, .stream = true, .out = "x.npy"},
       "stream=True and out= cannot be used together"},
      {cpu.get(), {.bbox = box, .batch_size = 0}, "batch_size must be positive"},
      {gpu.get(), {.points = pts, .workers = 0}, "workers must be positive"},
      {gpu.get(), {.points = pts}, "parallel member queries currently require mode='native_cpu'"},
      {cpu.get(), {.points = pts, .resolution = 30.0}, "resolution and out_shape are only valid for bbox queries"},
      {cpu.get(), {.bbox = box, .resolution = 30.0, .out_shape = std::pair{5.0, 5.0}},
       "provide resolution or out_shape, not both"},
      {cpu.get(), {.bbox = std::array<double, 4>{0, 0, 0, 10}}, "bbox must be (west, south, east, north)"},
      {cpu.get(), {.bbox = std::array<double, 4>{0, NAN, 10, 10}}, "bbox must be (west, south, east, north)"},
      {cpu.get(), {.bbox = box}, "resolution is required for a collection without native resolution"},
      {cpu.get(), {.bbox = box, .resolution = -30.0}, "resolution must be positive"},
      {cpu.get(), {.bbox = box, .resolution = std::pair{30.0, 0.0}}, "resolution must be positive"},
      {cpu.get(), {.bbox = box, .resolution = NAN}, "resolution must be positive"},
      {cpu.get(), {.bbox = box, .out_shape = std::pair{0.5, 3.0}}, "out_shape must contain positive integers"},
      {cpu.get(), {.bbox = box, .out_shape = std::pair{2.0, 2.0}, .out = dir / "r.npz"},
       "the first collection release supports out= only for .npy files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error<core::ValueError>([&] { c.coll->query(c.request); }, c.message);
  }
  // The band's key error comes before the resolution check.
  EXPECT_THROW(cpu->query({.points = pts, .bands = "swir", .resolution = 30.0}), core::KeyError);
  // The request's own worker count overrides the 4 of the collection's options, so the same points
  // that were refused in the table are answered here.
  EXPECT_NO_THROW(gpu->query({.points = pts, .workers = 1}));
  // The last suffix decides. "result.npy.gz" ends in .gz, and std::filesystem treats ".npy" as a
  // file name without an extension, so both are refused.
  for (const char* name : {"result.npz", "result.npy.gz", "result", ".npy"}) {
    EXPECT_THROW(cpu->query({.points = pts, .out = dir / name}), core::ValueError) << name;
    // The refusal has to come before the output is created, or a failed query would leave a stray
    // file behind.
    EXPECT_FALSE(fs::exists(dir / name));
  }
}

// Works out pixel grids and block layouts on a collection with no members, so shapes, windows and
// bounds are checked and pixel values are not.
TEST(CollectionWindows, OutputGridsAndBlocks) {
  testing::TempDir dir;
  ScopedMachine machine(8 * kGib, 4);
  // The twenty stamps are equal, which the axis allows; they still count as 20 separate frames.
  const auto coll = axis_collection(dir / "c.json", std::vector<std::string>(20, "2020-01-01"));
  const std::array<double, 4> box{0, 0, 100, 50};
  struct Case {
    std::optional<ResolutionRequest> resolution;
    std::optional<std::pair<double, double>> out_shape;
    OutputGrid grid;
  };
  // Grids are height, width, x size, y size. At 30 the box of 100 by 50 needs 3.33 by 1.67 pixels,
  // rounded up to 4 by 2 with the pixel size kept, so the grid may reach past the box. The sign of
  // a resolution is dropped. An output shape is cut to whole numbers, 5.9 to 5, and the pixel size
  // follows from it: 100 / 10 and 50 / 5.
  const std::vector<Case> cases = {
      {30.0, std::nullopt, {2, 4, 30.0, 30.0}},
      {std::pair{30.0, -30.0}, std::nullopt, {2, 4, 30.0, 30.0}},
      {std::nullopt, std::pair{5.0, 10.0}, {5, 10, 10.0, 10.0}},
      {std::nullopt, std::pair{5.9, 10.0}, {5, 10, 10.0, 10.0}},
      {1000.0, std::nullopt, {1, 1, 1000.0, 1000.0}},
  };
  for (const Case& c : cases) {
    const OutputGrid g = coll->output_grid(box, c.resolution, c.out_shape);
    EXPECT_EQ(std::tie(g.height, g.width, g.xres, g.yres),
              std::tie(c.grid.height, c.grid.width, c.grid.xres, c.grid.yres));
  }
  // Block centres and bounds: (0, 0, 100, 50) at 30 gives 4 x 2 pixels.
  const auto blocks = drain(coll->query({.bbox = box, .time = TimeValue{std::int64_t{0}}, .bands = "red",
                                         .resolution = 30.0, .stream = true,
                                         .chunk_shape = {1, 1, 3}}));
  // Blocks of 1 frame, 1 row and 3 columns split the 4 columns into 3 + 1; over 2 rows and 1 frame
  // that makes 4 blocks.
  ASSERT_EQ(blocks.size(), 4u);
  // A window is column, row, width, height in pixels, and blocks run along a row before moving to
  // the next.
  EXPECT_EQ(blocks[0].window(), (std::array<std::int64_t, 4>{0, 0, 3, 1}));
  EXPECT_EQ(blocks[1].window(), (std::array<std::int64_t, 4>{3, 0, 1, 1}));
  // The block's one column starts at x = 3 * 30 = 90 and ends at the box's east edge, 100, not at
  // 120 where a full pixel would end.
  EXPECT_EQ(blocks[1].bbox(), (std::array<double, 4>{90.0, 20.0, 100.0, 50.0}));
  // The last row block reaches below the box's south edge.
  EXPECT_EQ(blocks[2].bbox(), (std::array<double, 4>{0.0, -10.0, 90.0, 20.0}));
  // Block data is laid out as frames, rows, columns, bands: here one row, the leftover column and
  // the one band asked for.
  EXPECT_EQ(blocks[3].data().shape(), (core::HostArray::Shape{1, 1, 1, 1}));
  // Window blocks carry a window and no point indices; point blocks do the reverse.
  EXPECT_FALSE(blocks[0].point_indices().has_value());
  EXPECT_EQ(*blocks[0].times(), (std::vector<std::string>{"2020-01-01"}));

  // 700 x 1000 over 20 times in (8, 512, 512) blocks: 3 x 2 x 2.
  const auto many = drain(coll->query({.bbox = std::array<double, 4>{0, 0, 1000, 700}, .bands = Json::array(),
                                       .out_shape = std::pair{700.0, 1000.0}, .stream = true}));
  EXPECT_EQ(many.size(), 12u);
  // The last block holds what remains on each axis: 20 - 16 = 4 frames, 700 - 512 = 188 rows and
  // 1000 - 512 = 488 columns. The band axis is 0 because an empty band list was asked for.
  EXPECT_EQ(many.back().data().shape(), (core::HostArray::Shape{4, 188, 488, 0}));
  // Zero chunk sizes behave as 1 on each axis, giving one block per frame and pixel: 20 frames
  // times 4 x 2 pixels.
  EXPECT_EQ(drain(coll->query({.bbox = box, .resolution = 30.0, .stream = true, .chunk_shape = {0, 0, 0}})).size(),
            20u * 8u);

  // Zero times: (0, H, W, C); one time: (H, W, C), on file (1, H, W, C).
  EXPECT_EQ(values_of(coll->query({.bbox = box, .time = std::vector<TimeValue>{}, .resolution = 30.0})).shape(),
            (core::HostArray::Shape{0, 2, 4, 2}));
  // The folder "deep" does not exist yet, so the query has to create it. The upper-case suffix is
  // accepted as .npy.
  const core::HostArray one =
      values_of(coll->query({.bbox = box, .time = TimeValue{std::int64_t{3}}, .resolution = 30.0,
                             .out = dir / "deep" / "one.NPY"}));
  EXPECT_EQ(one.shape(), (core::HostArray::Shape{2, 4, 2}));
  const auto file = core::NpyFile::open(dir / "deep" / "one.NPY");
  EXPECT_EQ(file->header().shape, (std::vector<std::uint64_t>{1, 2, 4, 2}));
  // The descriptor means little-endian 32-bit floats, the element type of the arrays returned in
  // memory.
  EXPECT_EQ(file->header().dtype.descr(), "<f4");
}

// Checks the guard directly with byte counts, then through queries whose size cannot be counted in
// 64 bits.
TEST(CollectionWindows, TheMemoryGuardNamesSizesAndLimit) {
  testing::TempDir dir;
  ScopedMachine machine(8 * kGib, 4);
  const auto coll = axis_collection(dir / "c.json", {"2020-01-01"}, {.memory_limit = 8 * kGib});
  // 12884901888 is 12 * 2^30, hence the 12.00 GiB in the message. The text is compared in full, so
  // a change of wording has to be made here as well.
  expect_error<QueryMemoryError>(
      [&] { coll->ensure_memory(12884901888); },
      "query output requires approximately 12.00 GiB, exceeding the configured 8.00 GiB memory limit; "
      "use stream=True, specify out='result.npy', reduce the spatial resolution, or query a shorter "
      "time range");
  // The limit itself is allowed and one byte more is refused.
  EXPECT_NO_THROW(coll->ensure_memory(8 * kGib));
  EXPECT_THROW(coll->ensure_memory(8 * kGib + 1), QueryMemoryError);
  // An output whose size is not known counts as too large.
  EXPECT_THROW(coll->ensure_memory(std::nullopt), QueryMemoryError);
  // A window past 64 bits: refused in memory, and before any file exists.
  const QueryRequest huge{.bbox = std::array<double, 4>{0, 0, 1e15, 1e15}, .resolution = 1e-3};
  // Each side has 1e15 / 1e-3 = 1e18 pixels, which still fits in 64 bits, but their product of
  // 1e36 does not. The size computation must notice this and not wrap round to a small number that
  // would pass the guard.
  EXPECT_THROW(coll->query(huge), core::OverflowError);
  QueryRequest to_file = huge;
  to_file.out = dir / "huge.npy";
  EXPECT_THROW(coll->query(to_file), core::OverflowError);
  EXPECT_FALSE(fs::exists(dir / "huge.npy"));
}

// Shared setup for tests that need real members. The fake runtime is bound for the whole life of a
// test, and the collections are locals of the test bodies, so they are destroyed before the
// runtime and the directory.
class CollectionQueryTest : public ::testing::Test {
 protected:
  testing::FakeNativeRuntime runtime_;
  // Must stay declared after runtime_: it is built with that object's address and, as members are
  // destroyed in reverse order, lets go of it before it dies.
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;
  ScopedMachine machine_{8 * kGib, 4};

  // 2 x 2 adjacent members of 4 x 4 pixels (40 x 40 units) over (0, 0, 80, 80).
  std::unique_ptr<ZORVCollection> four_members(CollectionOptions options = {.mode = "native_cpu"}) {
    // Row 0 is the northern one, with its top at y = 80; row 1 starts at 40. The last argument is
    // 1, 3, 5 and 7 for m00, m01, m10 and m11, so the members differ and a pixel taken from the
    // wrong one shows up.
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        const std::string name = "m" + std::to_string(r) + std::to_string(c) + ".zorv";
        write_chunked(dir_ / "m" / name, 40.0 * c, 80.0 - 40.0 * r,
                      1.0f + static_cast<float>(4 * r + 2 * c));
      }
    }
    // The collection starts without a file and gets its members from the folder scan below.
    auto coll = std::make_unique<ZORVCollection>(std::nullopt, std::move(options));
    coll->add(dir_ / "m");
    return coll;
  }
};

// Builds the expected pixels by reading each member directly, without the collection, and then
// holds the window up as the reference for the other ways of asking.
TEST_F(CollectionQueryTest, WindowsEqualEachMembersReadWithNodataAsNaN) {
  auto coll = four_members();
  const std::array<double, 4> all{0, 0, 80, 80};
  const core::HostArray window = values_of(coll->query({.bbox = all}));
  ASSERT_EQ(window.shape(), (core::HostArray::Shape{2, 8, 8, 2}));
  const auto w = window.span<const float>();
  for (const auto& m : coll->member_records()) {
    auto ds = std::make_shared<ZORVDataset>(m.href, "native_cpu");
    viewer::MultiChunkReaderShim shim(ds);
    // The ids are "m00" to "m11", so character 1 is the member's row and character 2 its column.
    // m01 therefore fills rows 0 to 3 and columns 4 to 7 of the window.
    const std::size_t r0 = m.id[1] == '1' ? 4 : 0;
    const std::size_t c0 = m.id[2] == '1' ? 4 : 0;
    for (std::int64_t t = 0; t < 2; ++t) {
      const core::HostArray frame = ds->read(t);
      const core::HostArray mask = shim.get_mask(t);
      const auto f = frame.span<const float>();
      const auto nodata = mask.span<const std::uint8_t>();
      for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 0; x < 4; ++x) {
          for (std::size_t b = 0; b < 2; ++b) {
            // Flat index into (2, 8, 8, 2). The member's own frame, 4 by 4 pixels, uses (y * 4 +
            // x) * 2 + b below.
            const float got = w[((static_cast<std::size_t>(t) * 8 + r0 + y) * 8 + c0 + x) * 2 + b];
            // A direct read leaves nodata pixels to the mask, while a window marks them as NaN, so
            // the mask has to be applied before comparing.
            const float want = nodata[y * 4 + x] != 0 ? NAN : f[(y * 4 + x) * 2 + b];
            if (std::isnan(want)) {
              EXPECT_TRUE(std::isnan(got));
            } else {
              // NaN is handled apart because it may have several bit patterns; ordinary values
              // must agree in every bit.
              EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << m.id << " " << t << " " << y << " " << x;
            }
          }
        }
      }
    }
  }
  // Workers 1 and 4, streams and files give the same bits.
  EXPECT_TRUE(same_bits(values_of(coll->query({.bbox = all, .workers = 1})), window));
  // Blocks of 3 by 3 do not line up with the 4-pixel members, so some blocks take pixels from
  // several members at once.
  EXPECT_TRUE(same_bits(values_of(coll->query({.bbox = all, .workers = 4, .chunk_shape = {1, 3, 3}})), window));
  const core::HostArray on_file = values_of(coll->query({.bbox = all, .out = dir_ / "w.npy"}));
  EXPECT_TRUE(same_bits(on_file, window));
  const auto read_back = core::NpyFile::open(dir_ / "w.npy");
  // Compares the payload on disk with the array in memory, so a result that is right only in the
  // returned array would not pass.
  EXPECT_EQ(std::memcmp(read_back->data().data(), window.bytes().data(), window.nbytes()), 0);
  // Starting from NaN makes a pixel that no block delivers stand out against a valid value in the
  // window.
  core::HostArray streamed = nan_array_like(window);
  std::int64_t run = -1;  // one frame per time run here
  for (const QueryBlock& b : drain(coll->query({.bbox = all, .stream = true, .chunk_shape = {1, 5, 5}}))) {
    const auto [col, row, bw, bh] = *b.window();
    // Each run of frames begins with the block at column 0, row 0, so counting those gives the
    // frame. Starting from -1 makes the first run 0.
    if (col == 0 && row == 0) ++run;
    const auto src = b.data().span<const float>();
    auto dst = streamed.span<float>();
    for (std::int64_t y = 0; y < bh; ++y) {
      // Block rows are bw pixels wide and window rows 8, so copying goes row by row with a
      // separate stride on each side.
      std::copy_n(src.data() + y * bw * 2, bw * 2,
                  dst.data() + ((run * 8 + row + y) * 8 + col) * 2);
    }
  }
  EXPECT_TRUE(same_bits(streamed, window));

  // Points at pixel centres answer the window's values.
  std::vector<double> centres;
  // Walks rows from the north and columns from the west, so that point p = y * 8 + x is also pixel
  // p of a window frame.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      centres.push_back(5.0 + 10.0 * x);
      centres.push_back(75.0 - 10.0 * y);
    }
  }
  const core::HostArray pts = values_of(coll->query({.points = points_of(centres)}));
  ASSERT_EQ(pts.shape(), (core::HostArray::Shape{64, 2, 2}));
  for (std::size_t p = 0; p < 64; ++p) {
    for (std::size_t t = 0; t < 2; ++t) {
      for (std::size_t b = 0; b < 2; ++b) {
        // Point answers are ordered point, frame, band, whereas the window has the frame first;
        // hence the two different index formulas.
        const float a = pts.span<const float>()[(p * 2 + t) * 2 + b];
        const float e = w[(t * 64 + p) * 2 + b];
        EXPECT_TRUE((std::isnan(a) && std::isnan(e)) || a == e);
      }
    }
  }
}

// At resolution 5 the box is 16 by 16 pixels: 2 frames * 256 * 2 bands * 4 bytes = 4096 bytes,
// eight times the tight limit.
TEST_F(CollectionQueryTest, AWindowAboveTheMemoryLimitGoesToTheFileInBlocks) {
  auto roomy = four_members();
  const QueryRequest fine{.bbox = std::array<double, 4>{0, 0, 80, 80}, .resolution = 5.0};
  const core::HostArray in_memory = values_of(roomy->query(fine));  // 4096 bytes
  ZORVCollection tight(std::nullopt, {.mode = "native_cpu", .memory_limit = 512});
  tight.add(dir_ / "m");
  // Shows that the limit does refuse the request in memory; without this the file query below
  // would prove nothing.
  EXPECT_THROW(tight.query(fine), QueryMemoryError);
  QueryRequest to_file = fine;
  to_file.out = dir_ / "big.npy";
  to_file.chunk_shape = {1, 4, 4};  // each block's 128 bytes pass the guard
  EXPECT_TRUE(same_bits(values_of(tight.query(to_file)), in_memory));
}

// Covers the routing of points to members, the shapes of point answers and the way points are cut
// into blocks.
TEST_F(CollectionQueryTest, PointsRouteToTheFirstMemberAndComeInBlocks) {
  auto coll = four_members();
  // West and south edges inside; east and north outside; (80, 80) uncovered.
  const core::HostArray pts = points_of({0.0, 0.0, 40.0, 40.0, 79.9, 79.9, 80.0, 80.0, -1.0, 5.0});
  // Members are numbered m00, m01, m10, m11. The corner (40, 40) touches all four, but it is an
  // east edge for m00 and m10 and a north edge for m11, so it belongs to m01, index 1. Points
  // outside the members get -1.
  EXPECT_EQ(coll->member_indices_for_points(pts), (std::vector<std::int64_t>{2, 1, 1, -1, -1}));
  const core::HostArray answer = values_of(coll->query({.points = pts, .time = TimeValue{std::int64_t{1}}}));
  EXPECT_EQ(answer.shape(), (core::HostArray::Shape{5, 2}));
  // Flat index 6 is point 3, band 0 in the (5, 2) answer: (80, 80), which no member covers and
  // which is therefore NaN.
  EXPECT_TRUE(std::isnan(answer.span<const float>()[6]));
  // A stream skips uncovered points and so may yield nothing, while an array answer keeps a NaN
  // row for them.
  EXPECT_TRUE(drain(coll->query({.points = points_of({-5.0, -5.0}), .stream = true})).empty());
  EXPECT_EQ(values_of(coll->query({.points = core::HostArray(core::DType::f64, {0, 2})})).shape(),
            (core::HostArray::Shape{0, 2, 2}));
  // A bare pair drops the point axis and a single time drops the frame axis, leaving the bands.
  // The two lines below keep the frame axis, then both.
  EXPECT_EQ(values_of(coll->query({.points = Json::array({5.0, 5.0}), .time = TimeValue{std::int64_t{0}}})).shape(),
            (core::HostArray::Shape{2}));
  EXPECT_EQ(values_of(coll->query({.points = Json::array({5.0, 5.0})})).shape(), (core::HostArray::Shape{2, 2}));
  EXPECT_EQ(values_of(coll->query({.points = Json::array({Json::array({5.0, 5.0})})})).shape(),
            (core::HostArray::Shape{1, 2, 2}));

  // Ten points of one member at batch size 4: blocks of 4, 4 and 2.
  std::vector<double> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(1.0 + i);
    ten.push_back(1.0);
  }
  std::vector<std::size_t> sizes;
  // One worker is asked for on purpose: batch_size cuts the points on that path, whereas several
  // workers give one block per member.
  const auto batches = drain(coll->query({.points = points_of(ten), .batch_size = 4, .workers = 1, .stream = true}));
  for (const QueryBlock& b : batches) {
    sizes.push_back(b.point_indices()->size());
    EXPECT_EQ(b.data().shape()[1], 2u);
    EXPECT_EQ(b.times(), batches[0].times());  // one labels object per query
    EXPECT_FALSE(b.window().has_value());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
  // Indices refer to positions in the caller's list, so a consumer can put the rows back whatever
  // member they came from.
  EXPECT_EQ(*batches[2].point_indices(), (std::vector<std::int64_t>{8, 9}));
  // Four workers: one block per member, whatever the batch size.
  ten[2] = 45.0;  // point 1 in the member east of the others
  const auto blocks = drain(coll->query({.points = points_of(ten), .batch_size = 4, .workers = 4, .stream = true}));
  ASSERT_EQ(blocks.size(), 2u);
  // Point 1 now lies in m11 and the other nine stay in m10. The sum is checked, not the order,
  // which leaves either block free to come first.
  EXPECT_EQ(blocks[0].point_indices()->size() + blocks[1].point_indices()->size(), 10u);
  // No band asked: blocks of no band, whatever the members hold.
  for (const QueryBlock& b :
       drain(coll->query({.points = points_of(ten), .bands = Json::array(), .stream = true}))) {
    EXPECT_EQ(b.data().shape()[2], 0u);
  }
  // A large point query goes to the file without a memory check.
  auto tight = std::make_unique<ZORVCollection>(std::nullopt, CollectionOptions{.mode = "native_cpu", .memory_limit = 64});
  tight->add(dir_ / "m");
  // Ten points * 2 frames * 2 bands * 4 bytes is 160 bytes, above the limit of 64.
  EXPECT_THROW(tight->query({.points = points_of(ten)}), QueryMemoryError);
  const core::HostArray on_file = values_of(tight->query({.points = points_of(ten), .out = dir_ / "p.npy"}));
  EXPECT_TRUE(same_bits(on_file, values_of(coll->query({.points = points_of(ten)}))));
}

// Uses the counts returned by prefetch and the cache counters to show which chunks were loaded,
// and that a later query finds them there.
TEST_F(CollectionQueryTest, PrefetchWarmsTheModelsALaterQueryUses) {
  auto coll = four_members();
  expect_error<core::ValueError>([&] { coll->prefetch({}); }, "provide exactly one of points= or bbox=");
  // The box also has no width, yet the message is about workers, so that check comes first.
  expect_error<core::ValueError>([&] { coll->prefetch({.bbox = std::array<double, 4>{0, 0, 0, 5}, .workers = 0}); },
                                 "workers must be positive");
  expect_error<core::ValueError>([&] { coll->prefetch({.bbox = std::array<double, 4>{5, 0, 5, 5}}); },
                                 "bbox must be (west, south, east, north)");
  EXPECT_EQ(coll->prefetch({.points = points_of({-5.0, -5.0})}), 0);
  EXPECT_EQ(coll->prefetch({.bbox = std::array<double, 4>{80, 0, 90, 10}}), 0);  // touches an edge only
  // The two calls above touched no member, so nothing may have been looked up in the cache.
  EXPECT_EQ(coll->cache_info()["misses"], 0);

  // The whole window at frame 0 touches every chunk of every member.
  const std::int64_t touched = coll->prefetch({.bbox = std::array<double, 4>{0, 0, 80, 80}});
  // Four members of 2 by 2 chunks give 16.
  EXPECT_EQ(touched, 16);
  EXPECT_EQ(coll->cache_info()["entries"], 16);
  const Json before = coll->cache_info();
  values_of(coll->query({.bbox = std::array<double, 4>{0, 0, 80, 80}, .workers = 4}));
  // The query covers both frames although the prefetch was made for frame 0. No new miss means
  // that a chunk's model serves both.
  EXPECT_EQ(coll->cache_info()["misses"], before["misses"]);  // a later query loads no reader

  // The collection has no members yet: the refusal depends on the mode and the worker count alone.
  auto gpu = std::make_unique<ZORVCollection>(std::nullopt, CollectionOptions{.workers = 2});
  expect_error<core::ValueError>([&] { gpu->prefetch({.points = points_of({1.0, 1.0})}); },
                                 "parallel model prefetch currently requires mode='native_cpu'");
  gpu->add(dir_ / "m");
  // One worker, one job per touched member, their counts summed; a point in
  // a halo touches its neighbour chunk too.
  EXPECT_EQ(gpu->prefetch({.points = points_of({5.0, 75.0, 45.0, 75.0}), .workers = 1}), 2);
  // The point is in m00 at column 1, row 1, the inner corner of its first 2 by 2 pixel chunk. It
  // therefore lies in the halo of the right, lower and diagonal neighbours as well, 4 chunks in
  // total.
  EXPECT_EQ(gpu->prefetch({.points = points_of({15.0, 65.0}), .workers = 1}), 4);
}

// Puts the container at `from` in the place of `member`, with the
// modification time `mtime`: its bytes written into the member's own file
// (same inode), or the file renamed over the member's name.
void replace_member(const fs::path& from, const fs::path& member, bool in_place,
                    fs::file_time_type mtime) {
  if (in_place) {
    std::ifstream in(from, std::ios::binary);
    // Truncating and rewriting keeps the file's inode, whereas the rename below puts another inode
    // under the same name. Both streams close at the end of this block, before the time is set.
    std::ofstream out(member, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  } else {
    fs::rename(from, member);
  }
  // Has to come last, since writing the bytes changes the modification time.
  fs::last_write_time(member, mtime);
}

// The risk tested is a mixed answer: one chunk of m00 is still in the model cache from the old
// file while the others would be read from the new one.
TEST_F(CollectionQueryTest, AMemberReplacedAfterItsHandleClosedAnswersWhollyFromTheNewFile) {
  // m00's four chunks, one point each, then a point of m01.
  const core::HostArray all_chunks = points_of({5.0, 75.0, 35.0, 75.0, 5.0, 45.0, 35.0, 45.0, 45.0, 75.0});
  struct Setting {
    std::string name;
    CollectionOptions options;
    // Points that, queried after m00's chunk 0, leave m00 without an open
    // handle.
    std::vector<double> others;
    std::int64_t workers;
  };
  const std::vector<Setting> settings = {
      {"max_open 1", {.mode = "native_cpu", .max_open = 1, .workers = 1}, {45.0, 75.0}, 1},
      // The GPU mode's two handles: the third member used closes the first.
      {"defaults", {}, {45.0, 75.0, 5.0, 35.0}, 1},
      // Several members on "zorv-query" threads: short-lived handles only.
      {"worker handles", {.mode = "native_cpu"}, {}, 4},
  };
  for (const Setting& setting : settings) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(setting.name + (in_place ? ", rewritten in place" : ", renamed over"));
      fs::remove_all(dir_ / "m");
      fs::remove_all(dir_ / "next");
      auto coll = four_members(setting.options);
      const fs::path member = coll->member_records()[0].href;
      const fs::path neighbour = coll->member_records()[1].href;
      const auto answer = [&](ZORVCollection& c) {
        return values_of(c.query({.points = all_chunks, .workers = setting.workers}));
      };
      // The old answer comes from a separate collection in its own scope, so neither the cache nor
      // the handles of coll are touched and the file is closed again before it is replaced.
      core::HostArray old_answer;
      {
        ZORVCollection fresh(std::nullopt, {.mode = setting.options.mode});
        fresh.add(std::vector<fs::path>{member, neighbour});
        old_answer = answer(fresh);
      }
      // Chunk 0 of m00 is decoded into the model cache (beside m01 on
      // workers), then m00's handle closes.
      std::vector<double> first = {5.0, 75.0};
      // A query on one member makes a single job on the collection's own handle. The second point
      // brings in m01, so that the work goes to worker threads.
      if (setting.workers > 1) first.insert(first.end(), {45.0, 75.0});
      values_of(coll->query({.points = points_of(first), .workers = setting.workers}));
      // Queries the points one at a time, so each opens its member in turn and pushes out the
      // handle used longest ago.
      for (std::size_t i = 0; i < setting.others.size(); i += 2) {
        values_of(coll->query({.points = points_of({setting.others[i], setting.others[i + 1]})}));
      }
      const std::vector<std::string> open = coll->open_dataset_keys();
      // Both conditions must hold or the test is pointless: m00 has no open handle, yet decoded
      // models of it may still be cached.
      ASSERT_EQ(std::count(open.begin(), open.end(), source_key(member)), 0);
      ASSERT_GT(coll->cache_info()["entries"].get<std::int64_t>(), 0);

      // Same grid, other models; the same size, and in place a later time
      // (the only sign of a rewrite that keeps the inode), renamed over the
      // same time (the inode tells).
      const fs::path next = write_chunked(dir_ / "next" / "m00.zorv", 0.0, 80.0, 20.0f);
      // Equal sizes make sure that the change cannot be noticed by file size.
      ASSERT_EQ(fs::file_size(next), fs::file_size(member));
      const fs::file_time_type was = fs::last_write_time(member);
      replace_member(next, member, in_place, in_place ? was + std::chrono::seconds(1) : was);

      ZORVCollection fresh(std::nullopt, {.mode = setting.options.mode});
      fresh.add(std::vector<fs::path>{member, neighbour});
      const core::HostArray new_answer = answer(fresh);
      ASSERT_EQ(new_answer.shape(), (core::HostArray::Shape{5, 2, 2}));
      // Every chunk of m00 answers differently in the two files.
      for (std::size_t p = 0; p < 4; ++p) {
        // A point has 2 frames * 2 bands = 4 values, so p * 4 is its first one. Only the four
        // points of m00 are compared; the fifth belongs to m01, which was not replaced.
        EXPECT_NE(new_answer.span<const float>()[p * 4], old_answer.span<const float>()[p * 4]) << p;
      }
      // A stale chunk 0 from the cache would make point 0 differ here.
      EXPECT_TRUE(same_bits(answer(*coll), new_answer));
    }
  }
}

// "2020-MM-01" for `n` months from month `first`.
std::vector<std::string> months(int n, int first = 1) {
  // Months below 10 need the leading zero to form a valid date. months(6, 2) gives February to
  // July, as many stamps as months(6) but shifted.
  std::vector<std::string> out;
  for (int m = first; m < first + n; ++m) {
    out.push_back("2020-" + std::string(m < 10 ? "0" : "") + std::to_string(m) + "-01");
  }
  return out;
}

// The (T, H, W, C) window a stream's blocks make, time runs in order.
core::HostArray assemble(const std::vector<QueryBlock>& blocks, const core::HostArray::Shape& shape) {
  // Pixels that no block covers stay NaN and so show up in a comparison.
  core::HostArray out = nan_array_like(core::HostArray(core::DType::f32, shape));
  const std::size_t h = shape[1], w = shape[2], c = shape[3];
  std::size_t run = 0, run_frames = 0;
  for (const QueryBlock& b : blocks) {
    const auto [col, row, bw, bh] = *b.window();
    const auto x0 = static_cast<std::size_t>(col), y0 = static_cast<std::size_t>(row);
    const auto bw_ = static_cast<std::size_t>(bw), bh_ = static_cast<std::size_t>(bh);
    // A block at column 0, row 0 opens a new time run, so the offset grows by the length of the
    // run before it. The very first block adds 0. This depends on that block coming first within
    // its run.
    if (x0 == 0 && y0 == 0) run += run_frames;
    run_frames = b.data().shape()[0];
    const auto src = b.data().span<const float>();
    auto dst = out.span<float>();
    for (std::size_t k = 0; k < run_frames; ++k) {
      for (std::size_t y = 0; y < bh_; ++y) {
        std::copy_n(src.data() + (k * bh_ + y) * bw_ * c, bw_ * c,
                    dst.data() + (((run + k) * h + y0 + y) * w + x0) * c);
      }
    }
  }
  return out;
}

// Rebuilds the exact text of the error raised when a query would read a member from two different
// files.
std::string changed_during_query(const ZORVCollection::Member& m) {
  return "member '" + m.id + "' (" + m.href +
         ") changed during the query: its file is no longer the one the query first read; query again";
}

// The new file can be opened but no longer fits what the collection recorded, so the query must
// fail and say which property differs.
TEST_F(CollectionQueryTest, AMemberReplacedByAnotherCubeIsRefusedNamingWhatDiffers) {
  // X of 6 frames and two bands beside B and C; X's 16 pixel centres.
  const std::vector<std::string> six = months(6);
  std::vector<double> xs;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) xs.insert(xs.end(), {5.0 + 10.0 * x, 35.0 - 10.0 * y});
  }
  const core::HostArray x_points = points_of(xs);
  const std::array<double, 4> window{0, 0, 120, 40};
  struct Kind {
    std::string name;
    Grid grid;
    std::string differs;
  };
  // A new frame count changes both the shape and the time axis, so both are named. Shifted dates
  // keep the shape and name the axis alone; a third band changes the shape and the band names.
  const std::vector<Kind> kinds = {
      {"4 frames", {.stamps = months(4)},
       "shape (4, 4, 4, 2), recorded (6, 4, 4, 2); time axis does not match the collection"},
      {"8 frames", {.stamps = months(8)},
       "shape (8, 4, 4, 2), recorded (6, 4, 4, 2); time axis does not match the collection"},
      {"other dates", {.stamps = months(6, 2)}, "time axis does not match the collection"},
      {"other bands", {.bands = {"red", "nir", "swir"}, .stamps = six},
       "shape (6, 4, 4, 3), recorded (6, 4, 4, 2); band names do not match the collection"},
  };
  struct Setting {
    std::string name;
    CollectionOptions options;
    std::int64_t workers;
  };
  const std::vector<Setting> settings = {
      {"max_open 1", {.mode = "native_cpu", .max_open = 1, .workers = 1}, 1},
      {"max_open 2", {.mode = "native_cpu", .max_open = 2, .workers = 1}, 1},
      {"defaults", {}, 1},  // "native_wgpu": two handles, one worker
      {"worker handles", {.mode = "native_cpu"}, 4},
  };
  for (const Setting& setting : settings) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(setting.name + ", " + kind.name);
      fs::remove_all(dir_ / "m");
      for (int i = 0; i < 3; ++i) {
        // The files are written in the order X, B, C, but the records below have X at index 2:
        // they follow the names, not the order of writing.
        write_chunked(dir_ / "m" / (std::string(1, "XBC"[i]) + ".zorv"),
                      Grid{.x0 = 40.0 * i, .y0 = 40.0, .stamps = six}, 1.0f + static_cast<float>(i));
      }
      ZORVCollection coll(std::nullopt, setting.options);
      coll.add(dir_ / "m");
      const ZORVCollection::Member& x = coll.member_records()[2];
      ASSERT_EQ(x.id, "X");
      // X's models enter the cache and its handle closes: X, B and C in
      // turn on one worker (beyond max_open), or together on workers.
      if (setting.workers > 1) {
        values_of(coll.query({.points = points_of({5.0, 5.0, 45.0, 5.0, 85.0, 5.0}),
                              .workers = setting.workers}));
      } else {
        // X comes first, so it is the one whose handle is closed once B and C have been opened
        // with a limit of one or two.
        for (const double cx : {5.0, 45.0, 85.0}) values_of(coll.query({.points = points_of({cx, 5.0})}));
      }
      ASSERT_GT(coll.cache_info()["entries"].get<std::int64_t>(), 0);
      const std::vector<std::string> open = coll.open_dataset_keys();
      ASSERT_EQ(std::count(open.begin(), open.end(), source_key(x.href)), 0);

      Grid grid = kind.grid;
      // Puts the new cube in the place of the old one, so that the difference in frames, dates or
      // bands is what gets it refused.
      grid.y0 = 40.0;
      fs::rename(write_chunked(dir_ / "next" / "X.zorv", grid, 20.0f), x.href);
      const std::string message =
          "member 'X' (" + x.href + ") changed on disk and no longer matches its record: " + kind.differs;
      // Refused each time: a refused file never passes as the file last
      // read under the path.
      expect_error<core::ZORVError>(
          [&] { coll.query({.points = x_points, .workers = setting.workers}); }, message);
      // Repeating the request as a window and then as a prefetch shows that the refusal is not
      // remembered as an accepted file.
      expect_error<core::ZORVError>(
          [&] { coll.query({.bbox = window, .workers = setting.workers}); }, message);
      expect_error<core::ZORVError>(
          [&] { coll.prefetch({.points = x_points, .workers = setting.workers}); }, message);
      const std::vector<std::string> after = coll.open_dataset_keys();
      // A refused file must not stay behind as an open handle that a later query could use.
      EXPECT_EQ(std::count(after.begin(), after.end(), source_key(x.href)), 0);
    }
  }
}

// A single window must not mix frames of two files: it either keeps to the file it began with or
// is refused.
TEST_F(CollectionQueryTest, AWindowReadsEachMemberFromOneFileAcrossItsBlocks) {
  // X and B side by side over two frames; one frame per time run, so the
  // window takes two blocks, and X's file is renamed over between them.
  const std::array<double, 4> window{0, 0, 80, 40};
  const core::HostArray::Shape shape{2, 4, 8, 2};
  struct Setting {
    std::string name;
    CollectionOptions options;
    bool refused;  // the second block reopens X
  };
  // The outcome depends on whether X's handle outlives the first block. Worker handles are
  // short-lived, and with one open handle B pushes X out, so both must reopen X and find another
  // file.
  const std::vector<Setting> settings = {
      {"worker handles", {.mode = "native_cpu"}, true},
      {"max_open 1", {.mode = "native_cpu", .max_open = 1, .workers = 1}, true},
      // X's handle stays open across the blocks: the old file throughout.
      {"open handles", {.mode = "native_cpu", .workers = 1}, false},
  };
  const auto window_of = [&](ZORVCollection& c) {
    return values_of(c.query({.bbox = window, .chunk_shape = {1, 512, 512}}));
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    fs::remove_all(dir_ / "m");
    write_chunked(dir_ / "m" / "X.zorv", 0.0, 40.0, 1.0f);
    write_chunked(dir_ / "m" / "B.zorv", 40.0, 40.0, 5.0f);
    ZORVCollection coll(std::nullopt, setting.options);
    coll.add(dir_ / "m");
    // A copy, not a reference, so the id and path stay at hand for the expected message. X is at
    // index 1, after B.
    const ZORVCollection::Member x = coll.member_records()[1];
    core::HostArray old_window;
    {
      ZORVCollection fresh(std::nullopt, {.mode = "native_cpu"});
      fresh.add(dir_ / "m");
      old_window = window_of(fresh);
    }
    auto stream = std::get<std::unique_ptr<QueryBlockStream>>(
        coll.query({.bbox = window, .stream = true, .chunk_shape = {1, 512, 512}}));
    std::vector<QueryBlock> blocks;
    // Takes exactly one block, frame 0, so that the rename below falls between the two blocks of
    // the query.
    blocks.push_back(*stream->next());
    fs::rename(write_chunked(dir_ / "next" / "X.zorv", 0.0, 40.0, 20.0f), x.href);
    if (setting.refused) {
      expect_error<core::ZORVError>([&] { stream->next(); }, changed_during_query(x));
    } else {
      while (auto b = stream->next()) blocks.push_back(std::move(*b));
      // Both frames must come from the old file, whose contents stay readable through the open
      // handle after the rename.
      EXPECT_TRUE(same_bits(assemble(blocks, shape), old_window));
    }
    ZORVCollection fresh(std::nullopt, {.mode = "native_cpu"});
    fresh.add(dir_ / "m");
    const core::HostArray new_window = window_of(fresh);
    // Makes sure the two files do give different windows; otherwise the comparisons could not tell
    // them apart.
    ASSERT_FALSE(same_bits(new_window, old_window));
    // The next window, past the handles still open, reads the new file.
    coll.close();
    EXPECT_TRUE(same_bits(window_of(coll), new_window));
  }
}

TEST_F(CollectionQueryTest, AHandleOfTheReplacedFileAndAWorkersOfTheNewMeetInOneWindow) {
  // X's handle opened before its file was renamed over reads the old file;
  // workers open the new one. The window (0, 20, 80, 80) in row blocks of
  // two: in "alone first" X's first block has X alone (the open handle),
  // its next X and B (workers); in "workers first" the other way round.
  struct Layout {
    std::string name;
    double x_top;
    double b_top;
    bool refused_once;
  };
  // Rows are 10 units, so the blocks cover y 80 to 60, 60 to 40 and 40 to 20. In the first layout
  // X spans the first two blocks and B the last two; in the second they change places, and X's
  // last block has X alone.
  const std::vector<Layout> layouts = {
      {"alone first", 80.0, 60.0, true},
      {"workers first", 60.0, 80.0, false},
  };
  const std::array<double, 4> window{0, 20, 80, 80};
  const auto window_of = [&](ZORVCollection& c) {
    return values_of(c.query({.bbox = window, .chunk_shape = {2, 2, 8}}));
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fs::remove_all(dir_ / "m");
    write_chunked(dir_ / "m" / "X.zorv", 0.0, layout.x_top, 1.0f);
    write_chunked(dir_ / "m" / "B.zorv", 40.0, layout.b_top, 5.0f);
    ZORVCollection coll(std::nullopt, {.mode = "native_cpu"});
    coll.add(dir_ / "m");
    const ZORVCollection::Member x = coll.member_records()[1];
    // One member's points: one job, on X's cached handle.
    values_of(coll.query({.points = points_of({5.0, layout.x_top - 5.0})}));
    // Confirms the starting point: X's old file is held open by the collection and B has not been
    // opened.
    ASSERT_EQ(coll.open_dataset_keys(), (std::vector<std::string>{source_key(x.href)}));
    fs::rename(write_chunked(dir_ / "next" / "X.zorv", 0.0, layout.x_top, 20.0f), x.href);
    ZORVCollection fresh(std::nullopt, {.mode = "native_cpu"});
    fresh.add(dir_ / "m");
    const core::HostArray new_window = window_of(fresh);
    if (layout.refused_once) {
      // The first block was read through the old handle and the second finds the new file, so the
      // query stops instead of joining the two.
      expect_error<core::ZORVError>([&] { window_of(coll); }, changed_during_query(x));
    }
    // Holds in both layouts: after a refusal, the next query reads the new file from the start,
    // and where workers met the new file first, the old open handle is not used for X's last
    // block.
    EXPECT_TRUE(same_bits(window_of(coll), new_window));
  }
}

TEST_F(CollectionQueryTest, AQueryFailingOnAMembersFileLeavesTheNextToTheFileOnDisk) {
  // X over (0, 40, 40, 80) beside B over (40, 20, 80, 60). X's handle is
  // opened by a point of its sound chunk (0, 0, 0); X's file then fails
  // its reads, and a sound X1 is renamed over it. The first query through
  // the handle reports the failure, the next reads X1.
  struct Damage {
    std::string name;
    bool before_open;  // damaged before its handle opens, or after
    std::function<void(const fs::path&)> apply;
    std::string says;  // the read error of the first damaged chunk
  };
  // The first damage hits the two right-hand chunks before the handle opens, and the sound chunk 0
  // still lets it open. The second cuts the file to half its size under a handle that is already
  // open.
  const std::vector<Damage> damages = {
      {"two damaged chunks", true,
       [](const fs::path& file) {
         testing::damage_chunk(file, "chunks/t0000_y0000_x0001.zorvc");
         testing::damage_chunk(file, "chunks/t0000_y0001_x0001.zorvc");
       },
       "CRC error"},
      {"truncated while open", false,
       [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); },
       "Premature end of file"},
  };
  std::vector<double> x_centres;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) x_centres.insert(x_centres.end(), {5.0 + 10.0 * x, 75.0 - 10.0 * y});
  }
  struct Request {
    std::string name;
    QueryRequest query;
  };
  // Over X and B the first row block holds X alone (X's handle), the next
  // X and B (workers' own handles when there are several).
  const std::vector<Request> requests = {
      {"X's points", {.points = points_of(x_centres)}},
      {"window over X", {.bbox = std::array<double, 4>{0, 40, 40, 80}}},
      {"window over X and B",
       {.bbox = std::array<double, 4>{0, 20, 80, 80}, .chunk_shape = {2, 2, 8}}},
  };
  for (const Damage& damage : damages) {
    for (const Request& request : requests) {
      // Repeating with 1 to 8 workers checks that the reported chunk does not depend on which
      // thread fails first.
      for (const std::int64_t workers : {1, 2, 4, 8}) {
        SCOPED_TRACE(damage.name + ", " + request.name + ", " + std::to_string(workers) + " workers");
        fs::remove_all(dir_ / "m");
        fs::remove_all(dir_ / "next");
        const fs::path x_file = write_chunked(dir_ / "m" / "X.zorv", 0.0, 80.0, 1.0f);
        write_chunked(dir_ / "m" / "B.zorv", 40.0, 60.0, 5.0f);
        if (damage.before_open) damage.apply(x_file);
        ZORVCollection coll(std::nullopt, {.mode = "native_cpu"});
        coll.add(dir_ / "m");
        const std::string x_href = coll.member_records()[1].href;
        const std::string x_key = source_key(x_href);
        // The point (5, 75) lies in the sound chunk, away from its inner edges, so this query
        // succeeds and leaves X's handle open.
        values_of(coll.query({.points = points_of({5.0, 75.0})}));
        ASSERT_EQ(coll.open_dataset_keys(), (std::vector<std::string>{x_key}));
        if (!damage.before_open) damage.apply(x_file);
        // After the rename the path leads to the sound X1, while the open handle still refers to
        // the damaged file.
        fs::rename(write_chunked(dir_ / "next" / "X.zorv", 0.0, 80.0, 20.0f), x_file);

        QueryRequest query = request.query;
        query.workers = workers;
        ZORVCollection fresh(std::nullopt, {.mode = "native_cpu"});
        fresh.add(dir_ / "m");
        const core::HostArray x1_answer = values_of(fresh.query(query));
        // The message names the right-hand chunk of the top row in each case, even when a second
        // chunk is damaged too.
        expect_error<core::ValueError>([&] { coll.query(query); },
                                       "member 'chunks/t0000_y0000_x0001.zorvc' of " +
                                           core::quote(x_href) + " is damaged: " + damage.says);
        const std::vector<std::string> open = coll.open_dataset_keys();
        // The handle that failed must be gone, or the next query would run into the damaged file
        // again.
        EXPECT_EQ(std::count(open.begin(), open.end(), x_key), 0);
        // An exception here is turned into a recorded failure, so the remaining combinations of
        // damage, request and workers still run.
        try {
          EXPECT_TRUE(same_bits(values_of(coll.query(query)), x1_answer));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the next query failed: " << e.what();
        }
      }
    }
  }
}

// Looks at the job list itself, before any model is loaded: which members get a job and what part
// of the request each receives.
TEST(CollectionPrefetch, JobsFollowMemberOrderAndClipTheWindow) {
  testing::TempDir dir;
  // Six one-pixel members side by side: member i covers (10 i, 0, 10 i + 10, 10).
  ZORVCollection row;
  for (int i = 0; i < 6; ++i) write_member(dir / "row" / ("m" + std::to_string(i) + ".zorv"), {.x0 = 10.0 * i});
  row.add(dir / "row");
  // Points 0 and 2 fall in member 5, point 1 in member 2, point 3 nowhere.
  const auto jobs = row.prefetch_jobs({.points = points_of({55.0, 5.0, 25.0, 5.0, 51.0, 1.0, -5.0, 5.0})});
  // Jobs come in member order, 2 before 5, although the first point lies in member 5. The point
  // outside the row gets no job.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].member, 2u);
  EXPECT_EQ(jobs[1].member, 5u);
  EXPECT_EQ(jobs[0].points->span<const double>()[0], 25.0);
  const auto five = jobs[1].points->span<const double>();
  // Points 0 and 2 keep the order in which they were asked for.
  EXPECT_EQ(std::vector<double>(five.begin(), five.end()), (std::vector<double>{55.0, 5.0, 51.0, 1.0}));

  // Pixels of 5: "a" covers (5, -5, 20, 5); "b" touches the window only at
  // its corner (10, 10), "c" only along its west edge.
  ZORVCollection window;
  write_member(dir / "win" / "a.zorv", {.x0 = 5.0, .y0 = 5.0, .res = 5.0, .height = 2, .width = 3});
  write_member(dir / "win" / "b.zorv", {.x0 = 10.0, .y0 = 15.0, .res = 5.0});
  write_member(dir / "win" / "c.zorv", {.x0 = -10.0, .y0 = 10.0, .res = 5.0, .height = 2, .width = 2});
  window.add(dir / "win");
  const auto clipped = window.prefetch_jobs({.bbox = std::array<double, 4>{0, 0, 10, 10}});
  // Sharing a corner or an edge is not enough; a member needs an overlap with some area to get a
  // job.
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].member, 0u);
  EXPECT_FALSE(clipped[0].points.has_value());
  // The overlap of (5, -5, 20, 5) with (0, 0, 10, 10) is (5, 0, 10, 5), so a job asks for no more
  // than the window and its member share.
  EXPECT_EQ(clipped[0].bbox, (std::array<double, 4>{5, 0, 10, 5}));
}

// Checks a blended instant against the two observed frames of the same point.
TEST_F(CollectionQueryTest, InterpolatedInstantsBlendTheirFrames) {
  auto coll = four_members();
  const core::HostArray pt = points_of({25.0, 55.0});  // inside a chunk without residuals
  const core::HostArray frames = values_of(coll->query({.points = pt}));
  // The requested instant is 15.5 days after the start of January, half of its 31 days, and so
  // each frame is expected to weigh one half.
  const core::HostArray mid = values_of(coll->query(
      {.points = pt, .time = TimeValue{std::string("2020-01-16T12:00:00Z")}, .interpolate = true}));
  ASSERT_EQ(mid.shape(), (core::HostArray::Shape{1, 2}));
  for (std::size_t b = 0; b < 2; ++b) {
    const float a = frames.span<const float>()[b];
    // The answer for one point holds two bands per frame, so the second frame starts at value 2.
    const float z = frames.span<const float>()[2 + b];
    // A small tolerance is allowed because the blend is a floating-point computation, unlike the
    // bit comparisons elsewhere.
    EXPECT_NEAR(mid.span<const float>()[b], 0.5f * (a + z), 1e-4f);
  }
  // A time before the axis begins is refused, not moved to the nearest frame.
  expect_error<core::ValueError>(
      [&] { coll->query({.points = pt, .time = TimeValue{std::string("2019-01-01T00:00:00Z")}, .interpolate = true}); },
      "interpolated time '2019-01-01T00:00:00Z' lies outside the time axis");
}

}  // namespace
}  // namespace zorvkit::dataset
