#include "zorvkit/server/services/file_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/allocation_peak.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/open_watch.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/file_descriptor.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/server/models.hpp"
#include "zorvkit/server/test_containers_test.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::server::services {
namespace {

using core::Json;
namespace fs = std::filesystem;

TEST(FileId, CanonicalVersion4Text) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string id = new_file_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(ExtractMetadata, RecordFromReaderMetadata) {
  const Json base = {{"shape", {5, 4, 3, 2}}};
  {
    const Json r = extract_metadata(base, "/d/x.zorv", true, false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds",
                        "resolution", "band_names", "has_residuals", "has_mask", "timestamps",
                        "global_start_date", "global_end_date", "bands"}));
    EXPECT_EQ(r["height"], 4);
    EXPECT_EQ(r["width"], 3);
    EXPECT_EQ(r["n_timestamps"], 5);
    EXPECT_EQ(r["n_bands"], 1);  // no n_bands: one band record
    EXPECT_EQ(r["bands"], Json::array({{{"index", 0}, {"name", nullptr}, {"wavelength", nullptr}}}));
    EXPECT_TRUE(r["bounds"].is_null());
    EXPECT_TRUE(r["resolution"].is_null());
    EXPECT_TRUE(r["band_names"].is_null());
    EXPECT_TRUE(r["crs"].is_null());
    EXPECT_EQ(r["has_residuals"], true);
    EXPECT_EQ(r["has_mask"], false);
  }
  // Transform a=2, c=10, e=-2, f=100 over W=3, H=4.
  Json m = base;
  m["transform"] = {2, 0, 10, 0, -2, 100};
  m["n_bands"] = 4;
  m["band_names"] = {"red", "nir"};
  m["band_wavelengths"] = {0.66, 0.84, 1.6};
  m["timestamps"] = {"2020-01-01", "2020-02-01", "2020-03-01"};
  m["t_norms"] = {0.0, 0.5};
  // A path's bytes that are not UTF-8 (Latin-1 "café") as JSON holds them.
  EXPECT_EQ(extract_metadata(base, "/d/caf\xe9/x.zorv", false, false)["file_path"],
            "/d/caf\xef\xbf\xbd/x.zorv");
  const Json r = extract_metadata(m, "p", false, true);
  EXPECT_EQ(r["bounds"], Json({{"left", 10.0}, {"bottom", 92.0}, {"right", 16.0}, {"top", 100.0}}));
  EXPECT_EQ(r["resolution"], Json({2.0, 2.0}));
  EXPECT_EQ(r["bands"][1], Json({{"index", 1}, {"name", "nir"}, {"wavelength", 0.84}}));
  EXPECT_EQ(r["bands"][2], Json({{"index", 2}, {"name", nullptr}, {"wavelength", 1.6}}));
  EXPECT_EQ(r["bands"][3]["wavelength"], nullptr);
  // Stamps and t_norms pair up to the shorter list; no t_norms: none.
  EXPECT_EQ(r["timestamps"], Json::array({{{"index", 0}, {"datetime", "2020-01-01"}, {"t_norm", 0.0}},
                                          {{"index", 1}, {"datetime", "2020-02-01"}, {"t_norm", 0.5}}}));
  m.erase("t_norms");
  EXPECT_EQ(extract_metadata(m, "p", false, false)["timestamps"], Json::array());
  EXPECT_EQ(extract_metadata(m, "p", false, false)["n_timestamps"], 5);

  EXPECT_THROW(extract_metadata(Json::object(), "p", false, false), core::KeyError);
  EXPECT_THROW(extract_metadata(Json{{"shape", {1, 2}}}, "p", false, false), core::IndexError);
  EXPECT_THROW(extract_metadata(Json{{"shape", {1, 2, 3}}, {"n_bands", "x"}}, "p", false, false),
               core::TypeError);
}

TEST(BuildPixelSeries, BandSelectionMaskAndShortSeries) {
  Json meta = {{"shape", {3, 2, 2, 3}}, {"n_bands", 3},
               {"timestamps", {"a", "b", "c"}}, {"t_norms", {0.0, 0.5, 1.0}}};
  const Json record = extract_metadata(meta, "p", false, true);
  core::HostArray series(core::DType::f32, {3, 3});
  auto v = series.span<float>();
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  core::HostArray mask(core::DType::boolean, {3});
  mask.span<std::uint8_t>()[1] = 1;

  const Json picked = build_pixel_series(record, series, std::nullopt, std::vector<std::int64_t>{2, 0, 2});
  EXPECT_EQ(picked["series"][1], Json({{"t", "b"}, {"t_index", 1}, {"values", {5.0, 3.0, 5.0}}}));
  EXPECT_EQ(picked["bands"][0]["index"], 2);
  EXPECT_EQ(picked["bands"][1]["index"], 0);
  EXPECT_FALSE(picked.contains("nan_mask"));

  const Json none = build_pixel_series(record, series, std::nullopt, std::vector<std::int64_t>{});
  EXPECT_EQ(none["series"][0]["values"], Json::array());
  EXPECT_EQ(none["bands"], Json::array());

  const Json masked = build_pixel_series(record, series, mask, std::nullopt);
  EXPECT_EQ(masked["nan_mask"], Json({false, true, false}));
  EXPECT_TRUE(std::isnan(masked["series"][1]["values"][0].get<double>()));
  EXPECT_EQ(masked["series"][2]["values"], Json({6.0, 7.0, 8.0}));
  EXPECT_EQ(masked["bands"].size(), 3u);

  core::HostArray short_series(core::DType::f32, {2, 3});
  EXPECT_THROW(build_pixel_series(record, short_series, std::nullopt, std::nullopt), core::IndexError);
  EXPECT_THROW(build_pixel_series(record, series, std::nullopt, std::vector<std::int64_t>{3}),
               core::IndexError);

  // A render asks once per date whether to give up, and gives up at once.
  for (const int after : {0, 2}) {
    int asked = 0;
    const AbandonCheck abandoned = [&asked, after] { return asked++ >= after; };
    EXPECT_THROW(build_pixel_series(record, series, mask, std::nullopt, abandoned),
                 RenderAbandoned);
    EXPECT_EQ(asked, after + 1);
  }
  // (NaN is unequal to itself: compared as text.)
  EXPECT_EQ(core::json_dumps(build_pixel_series(record, series, mask, std::nullopt,
                                                [] { return false; })),
            core::json_dumps(masked));

  // Cut short by memory at any allocation, nothing admitted after it, a
  // series throws std::bad_alloc and gives back all it took, what it had
  // built released without allocating (the JSON library's release of a
  // half-built series or of a copy of the bands would end the process).
  const auto build = [&] {
    const core::JsonTree series_picked =
        build_pixel_series(record, series, mask, std::vector<std::int64_t>{2, 0});
    const core::JsonTree series_all = build_pixel_series(record, series, mask, std::nullopt);
  };
  const std::int64_t allocations = testing::count_allocations(build);
  const testing::LimitSweep sweep = testing::sweep_allocation_limits(
      testing::spread_limits(allocations, 1000), testing::LimitKind::kAllocations, build);
  EXPECT_EQ(sweep.failure, "");
  EXPECT_EQ(sweep.finished, 1);
  EXPECT_EQ(sweep.out_of_memory, allocations);
}

class Registry : public ::testing::Test {
 protected:
  testing::FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;
};

TEST_F(Registry, LoadsTiledContainersThroughTheFacade) {
  test::write_tiled(dir_ / "tiled.zorv");
  FileRegistry registry;
  const std::string id = registry.load(dir_ / "tiled.zorv", "native_cpu");
  const auto meta = registry.get_metadata(id);
  EXPECT_EQ((*meta)["file_path"], (dir_ / "tiled.zorv").string());
  EXPECT_EQ((*meta)["height"], test::kSide);
  EXPECT_EQ((*meta)["n_bands"], test::kBands);
  EXPECT_EQ((*meta)["has_mask"], true);
  EXPECT_EQ((*meta)["has_residuals"], true);
  EXPECT_EQ((*meta)["band_names"], Json({"B1", "B2"}));
  EXPECT_EQ((*meta)["timestamps"].size(), 3u);

  // The series is the facade's, NaN where the composite mask is set.
  viewer::MultiChunkReaderShim shim(
      std::make_shared<dataset::ZORVDataset>(dir_ / "tiled.zorv", "native_cpu"));
  for (const auto& [row, col] : {std::pair{3, 4}, {5, 5}, {0, 7}}) {
    const core::HostArray expected = shim.reconstruct_pixel_series(row, col);
    const core::HostArray flags = shim.get_pixel_mask_series(row, col);
    const Json got = registry.pixel_series(id, row, col, std::nullopt, true);
    const Json unmasked = registry.pixel_series(id, row, col, std::nullopt, false);
    EXPECT_FALSE(unmasked.contains("nan_mask"));
    for (std::size_t t = 0; t < 3; ++t) {
      const bool nodata = flags.span<const std::uint8_t>()[t] != 0;
      EXPECT_EQ(got["nan_mask"][t], nodata);
      for (std::size_t b = 0; b < 2; ++b) {
        const double want = expected.span<const float>()[t * 2 + b];
        EXPECT_EQ(unmasked["series"][t]["values"][b].get<double>(), want);
        const double value = got["series"][t]["values"][b].get<double>();
        if (nodata) {
          EXPECT_TRUE(std::isnan(value));
        } else {
          EXPECT_EQ(value, want);
        }
      }
    }
  }
  // A read given up is counted, and leaves the file's readers to the next.
  EXPECT_THROW(registry.pixel_series(id, 3, 4, std::nullopt, true, [] { return true; }),
               RenderAbandoned);
  EXPECT_EQ(registry.abandoned_renders(), 1);
  EXPECT_EQ(registry.pixel_series(id, 3, 4, std::nullopt, false)["series"].size(), 3u);
}

TEST_F(Registry, LoadUnloadLimitAndFailedLoads) {
  test::write_single(dir_ / "one.zorv");
  FileRegistry registry(2);
  const std::string a = registry.load(dir_ / "one.zorv", "native_cpu");
  const std::string b = registry.load(dir_ / "one.zorv", "native_cpu");
  EXPECT_NE(a, b);
  EXPECT_EQ(registry.loaded_count(), 2);
  EXPECT_THROW(registry.load(dir_ / "one.zorv", "native_cpu"), RegistryFullError);
  EXPECT_TRUE(registry.unload(a));
  EXPECT_FALSE(registry.unload(a));
  EXPECT_FALSE(registry.is_loaded(a));
  EXPECT_TRUE(registry.is_loaded(b));
  EXPECT_THROW(registry.get_metadata(a), core::KeyError);
  EXPECT_THROW(registry.pixel_series(a, 0, 0), core::KeyError);
  EXPECT_EQ((*registry.get_metadata(b))["has_mask"], false);
  EXPECT_FALSE(registry.pixel_series(b, 1, 1).contains("nan_mask"));

  // Failed loads keep nothing and give their slot back.
  EXPECT_THROW(registry.load(dir_ / "missing.zorv", "native_cpu"), core::FileNotFoundError);
  EXPECT_THROW(registry.load(dir_ / "one.zorv", "bogus"), core::ValueError);
  testing::TempDir other;
  std::ofstream(other / "junk.zorv") << "not a container";
  EXPECT_ANY_THROW(registry.load(other / "junk.zorv", "native_cpu"));
  EXPECT_EQ(registry.loaded_count(), 1);
  // So does a load whose answer cannot be made: its error passes on. An
  // answer that is made sees the id the load returns and the record it
  // keeps, before the file counts as loaded.
  testing::expect_error<core::ValueError>(
      [&] {
        registry.load(dir_ / "one.zorv", "native_cpu",
                      [](const std::string&, const Json&) { throw core::ValueError("no answer"); });
      },
      "no answer");
  EXPECT_EQ(registry.loaded_count(), 1);
  std::string answered;
  Json answered_record;
  const std::string c = registry.load(
      dir_ / "one.zorv", "native_cpu", [&](const std::string& id, const Json& record) {
        EXPECT_FALSE(registry.is_loaded(id));
        EXPECT_EQ(registry.loaded_count(), 1);
        answered = id;
        answered_record = record;
      });
  EXPECT_EQ(answered, c);
  EXPECT_EQ(answered_record, *registry.get_metadata(c));
  EXPECT_EQ(registry.unload_all(), 2);
  EXPECT_EQ(registry.unload_all(), 0);
}

// A load cut short by memory at any of its allocations, with nothing
// admitted after the first that fails, throws std::bad_alloc, keeps
// nothing and gives back every byte it took; what it had built (the
// container's meta.json with a tree in every record, the chunk records,
// the facade's and the first reader's metadata, the file's record) is
// released without allocating, where the JSON library's release of a
// half-made copy or of a record cut short would end the process. With
// room for all of it, it loads.
TEST_F(Registry, LoadCutShortByMemoryAtAnyAllocationFailsAlone) {
  testing::write_record_container(dir_ / "records.zorv");
  FileRegistry registry;
  const std::int64_t allocations = testing::count_allocations([&] { registry.load(dir_ / "records.zorv", "native_cpu"); });
  ASSERT_EQ(registry.unload_all(), 1);
  const testing::LimitSweep sweep = testing::sweep_allocation_limits(
      testing::spread_limits(allocations, 4000), testing::LimitKind::kAllocations,
      [&] { registry.load(dir_ / "records.zorv", "native_cpu"); },
      [&] {
        if (registry.loaded_count() != 0) throw core::RuntimeError("a failed load kept its file");
      },
      [&] { registry.unload_all(); });
  EXPECT_EQ(sweep.failure, "");
  EXPECT_GT(sweep.finished, 0);
  EXPECT_GT(sweep.out_of_memory, allocations / 2);
}

// Reads of a loaded file cut short by memory at any allocation, nothing
// admitted after the one refused: a file's first read, which opens a
// reader over it (its chunks' records, models and sections), and a later
// one, each with the answers the routes render from it (the pixel series,
// the file's bands and dates) and the series the library builds as a tree,
// either finish or throw std::bad_alloc. A release on the way that
// allocates (the JSON library's own, of a copy of a chunk's data range or
// of a series half built, say) would end the process instead. The bytes
// live are not compared: a decode thread makes its scratch on its first
// decode, whichever attempt that falls in.
TEST_F(Registry, ReadsCutShortByMemoryAtAnyAllocationFailAlone) {
  testing::write_record_container(dir_ / "records.zorv");
  FileRegistry registry;
  std::string id;
  const std::optional<std::vector<std::int64_t>> every_band;
  const auto read = [&] {
    const PixelSeriesRead r = registry.read_pixel_series(id, 2, 5, true);
    const models::PixelSeriesResponse series{.file_id = id, .row = 2, .col = 5, .record = *r.metadata,
                                             .band_indices = every_band, .series = &r.series,
                                             .mask = &r.mask};
    const std::string texts[] = {series.text(), models::BandsResponse{id, *r.metadata}.text(),
                                 models::TimestampsResponse{id, *r.metadata}.text()};
    if (texts[0].empty() || texts[1].empty() || texts[2].empty()) throw core::RuntimeError("no answer");
    // The library's series, built as a tree: a band picked, every band, the mask.
    for (const auto& bands : {std::optional<std::vector<std::int64_t>>{{0}}, every_band}) {
      const core::JsonTree built = registry.pixel_series(id, 2, 5, bands, true);
      if ((*built)["bands"].empty()) throw core::RuntimeError("no series");
    }
  };
  const auto load = [&] { id = registry.load(dir_ / "records.zorv", "native_cpu"); };
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "a file's first read" : "a later read");
    load();
    if (!first) read();
    const std::int64_t allocations = testing::count_allocations(read);
    if (first) registry.unload_all();
    const testing::LimitSweep sweep = testing::sweep_allocation_limits(
        testing::spread_limits(allocations, 3000), testing::LimitKind::kAllocations, read,
        [&] { if (first) load(); }, [&] { if (first) registry.unload_all(); }, static_cast<std::size_t>(-1),
        /*same_bytes=*/false);
    EXPECT_EQ(sweep.failure, "");
    EXPECT_GT(sweep.finished, 0);
    EXPECT_GT(sweep.out_of_memory, 0);
    registry.unload_all();
  }
}

// Loads of containers whose records are large, each kind in its own
// file (global dates that are maps of 80,000 keys; 40,000 extra keys of
// meta.json beside band descriptions of 10,000 keys; 20,000 source assets
// per sensor), under a limit at rooms spread over the load's whole peak
// and a little past it, with nothing admitted after the first allocation
// refused, each in a child of its own: every load either loads or throws
// std::bad_alloc, and gives back every byte it took.
TEST_F(Registry, SlowLargeRecordsLoadOrRunOutAtEveryRoom) {
  const struct {
    const char* file;
    testing::RecordSizes sizes;
  } files[] = {
      {"dates.zorv", {.date_keys = 80000}},
      {"extras.zorv", {.extras = 40000, .description_keys = 10000}},
      {"assets.zorv", {.source_assets = 20000}},
  };
  FileRegistry registry;
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const fs::path path = dir_ / f.file;
    testing::write_record_container(path, f.sizes);
    std::int64_t peak = 0;
    {
      const testing::AllocationPeak heap;
      registry.load(path, "native_cpu");
      peak = heap.peak_bytes();
    }
    ASSERT_EQ(registry.unload_all(), 1);
    const testing::LimitSweep sweep = testing::sweep_allocation_limits(
        testing::spread_limits(peak + peak / 20, 16), testing::LimitKind::kBytes,
        [&] { registry.load(path, "native_cpu"); }, {}, [&] { registry.unload_all(); }, 1);
    EXPECT_EQ(sweep.failure, "");
    EXPECT_GT(sweep.finished, 0);
    EXPECT_GT(sweep.out_of_memory, 0);
    std::printf("%s: peak %lld bytes; %lld rooms loaded, %lld ran out, %lld failed\n", f.file,
                static_cast<long long>(peak), static_cast<long long>(sweep.finished),
                static_cast<long long>(sweep.out_of_memory), static_cast<long long>(sweep.failed));
  }
}

// An unload gives back what its file held without allocating: the
// record, each facade's metadata, the container's meta and every chunk
// reader's records are trees released so, and nothing else on the way
// needs room. So an unload when memory has run out returns, where the JSON
// library's release of the file's trees (global dates, band descriptions,
// source assets, extras, chunk records) would end the process.
TEST_F(Registry, UnloadsWhenMemoryHasRunOut) {
  testing::write_record_container(dir_ / "records.zorv", {.date_keys = 3000,
                                                          .extras = 300,
                                                          .description_keys = 300,
                                                          .source_assets = 300});
  FileRegistry registry;
  const std::string id = registry.load(dir_ / "records.zorv", "native_cpu");
  EXPECT_EQ((*registry.get_metadata(id))["global_end_date"].size(), 3000u);
  // Every chunk's reader built (dates that are maps give no time stamp
  // records, so no series points).
  for (const auto& [row, col] : {std::pair{1, 1}, {1, 6}}) {
    EXPECT_EQ(registry.pixel_series(id, row, col)["series"].size(), 0u);
  }
  {
    const testing::AllocationLimit exhausted(testing::kNoRoom);
    EXPECT_TRUE(registry.unload(id));
    EXPECT_EQ(exhausted.refused(), 0);
  }
  EXPECT_FALSE(registry.is_loaded(id));
  EXPECT_EQ(registry.loaded_count(), 0);
}

// A file loaded through its descriptor is read through it alone: the name
// replaced by junk before the load, and facades opened later for parallel
// reads, still read the file that was opened. Parallel reads of one file
// answer what serial reads do, and an unload during them ends them cleanly.
TEST_F(Registry, ReadsOfOneFileGoThroughItsDescriptorInParallel) {
  test::write_tiled(dir_ / "a.zorv");
  auto file = std::make_shared<const core::UniqueFd>(core::open_read_only(dir_ / "a.zorv"));
  ASSERT_TRUE(*file);
  std::ofstream(dir_ / "junk") << "not a container";
  fs::rename(dir_ / "junk", dir_ / "a.zorv");

  FileRegistry registry;
  const std::string id = registry.load(file, dir_ / "a.zorv", "native_cpu");
  EXPECT_EQ((*registry.get_metadata(id))["file_path"], (dir_ / "a.zorv").string());
  std::vector<std::string> serial;
  for (std::int64_t p = 0; p < test::kSide * test::kSide; ++p) {
    serial.push_back(core::json_dumps(registry.pixel_series(id, p / test::kSide, p % test::kSide)));
  }
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int k = 0; k < 4; ++k) {
      readers.emplace_back([&, k] {
        for (std::size_t i = 0; i < serial.size(); ++i) {
          const std::size_t p = (i * 7 + static_cast<std::size_t>(k) * 16) % serial.size();
          const auto row = static_cast<std::int64_t>(p) / test::kSide;
          const auto col = static_cast<std::int64_t>(p) % test::kSide;
          if (core::json_dumps(registry.pixel_series(id, row, col)) != serial[p]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);

  // Readers running while the file is unloaded finish their read or find
  // the id gone; none sees a reset facade.
  std::atomic<int> ended{0};
  std::atomic<int> reads{0};
  {
    std::vector<std::jthread> readers;
    for (int k = 0; k < 4; ++k) {
      readers.emplace_back([&] {
        try {
          for (int i = 0;; ++i) {
            registry.pixel_series(id, i % test::kSide, 3);
            ++reads;
          }
        } catch (const core::KeyError&) {
          ++ended;
        }
      });
    }
    while (reads.load() < 8) std::this_thread::yield();
    EXPECT_TRUE(registry.unload(id));
  }
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(registry.loaded_count(), 0);
}

// Every answer about a loaded file comes from the bytes that were loaded:
// a file changed in place is refused by every reading call, naming the
// file, while a name moved to another inode (or a link count changed)
// leaves the loaded inode served as before.
TEST_F(Registry, ServesOnlyTheBytesItLoaded) {
  test::write_single(dir_ / "other.zorv");
  const std::string other = testing::read_file(dir_ / "other.zorv");
  const struct {
    const char* name;
    void (*change)(const fs::path& file, const std::string& other);
    bool served;
  } cases[] = {
      {"overwritten in place by another container",
       [](const fs::path& f, const std::string& o) {
         std::ofstream(f, std::ios::binary | std::ios::trunc) << o;
       },
       false},
      {"one byte changed in place, size kept",
       [](const fs::path& f, const std::string&) {
         const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         struct stat st{};
         ASSERT_EQ(::fstat(fd, &st), 0);
         char c = 0;
         ASSERT_EQ(::pread(fd, &c, 1, st.st_size / 2), 1);
         c = static_cast<char>(~c);
         ASSERT_EQ(::pwrite(fd, &c, 1, st.st_size / 2), 1);
         // The clock may not have ticked since the load; a later time is
         // what a write at any later moment leaves.
         st.st_mtim.tv_sec += 1;
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       false},
      {"truncated", [](const fs::path& f, const std::string&) { fs::resize_file(f, 100); }, false},
      {"replaced by rename",
       [](const fs::path& f, const std::string& o) {
         std::ofstream(f.string() + ".new", std::ios::binary) << o;
         fs::rename(f.string() + ".new", f);
       },
       true},
      {"removed", [](const fs::path& f, const std::string&) { fs::remove(f); }, true},
      {"hard link added and removed",
       [](const fs::path& f, const std::string&) {
         fs::create_hard_link(f, f.string() + ".link");
         fs::remove(f.string() + ".link");
       },
       true},
  };
  FileRegistry registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "loaded.zorv";
    test::write_tiled(file);
    const std::string id = registry.load(file, "native_cpu");
    const std::string before = core::json_dumps(registry.pixel_series(id, 3, 4));
    const std::string record = core::json_dumps(*registry.get_metadata(id));
    c.change(file, other);
    if (c.served) {
      EXPECT_EQ(core::json_dumps(registry.pixel_series(id, 3, 4)), before);
      EXPECT_EQ(core::json_dumps(*registry.get_metadata(id)), record);
    } else {
      const std::string message =
          "File changed since it was loaded: '" + file.string() + "'. Load it again.";
      testing::expect_error<FileChangedError>([&] { registry.get_metadata(id); }, message);
      testing::expect_error<FileChangedError>([&] { registry.pixel_series(id, 3, 4); }, message);
      EXPECT_TRUE(registry.is_loaded(id));
    }
    EXPECT_TRUE(registry.unload(id));
    fs::remove(file);
  }
}

// A load by name opens only a regular file for reading: a FIFO, also one a
// link leads to, is met as a path only, so its writer is never released.
TEST_F(Registry, LoadByNameNeverOpensAFifoForReading) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.zorv").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "pipe.zorv", dir_ / "link.zorv");
  testing::OpenWatch watch(dir_ / "pipe.zorv");
  FileRegistry registry;
  for (const char* name : {"pipe.zorv", "link.zorv"}) {
    testing::expect_error<core::OSError>([&] { registry.load(dir_ / name, "native_cpu"); },
                                         "Not a regular file: '" + (dir_ / name).string() + "'");
    EXPECT_FALSE(watch.opened()) << name;
  }
  EXPECT_EQ(registry.loaded_count(), 0);
}

}  // namespace
}  // namespace zorvkit::server::services
