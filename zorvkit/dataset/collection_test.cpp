/*
 * Checks how a collection of .zorv files chooses its limits, admits and removes members, saves and
 * loads its JSON file, and manages open datasets and loaded chunk models. The first cases need no
 * files; the later ones generate small members in a temporary folder, and the last group reads
 * chunked members through a fake native runtime. The first admitted member binds resolution, CRS,
 * bands and time axis for the members that follow, and that state is released when the last one is
 * removed. Datasets opened by a collection share its reader pool, so the pool's entries and
 * counters show when models are loaded, reused or dropped.
 */
#include "zorvkit/dataset/collection.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <cpl_conv.h>

#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/dataset/collection_test_support.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::dataset {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_error;

// Reads bytes without newline translation, so a saved file can be compared exactly with a stored
// one. A file that cannot be opened gives an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders come first because opening an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the caller can load the
// file straight away.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The limits are derived, not fixed. In these rows the memory limit is a quarter of the machine's
// memory, held between 256 MiB and 8 GiB: 8 GiB gives 2 GiB, 64 GiB gives 8 GiB instead of 16, and
// 512 MiB gives 256 MiB instead of 128. Unknown memory gives 1 GiB.
TEST(CollectionSettings, DefaultsFollowModeMemoryAndProcessors) {
  struct Case {
    std::string mode;
    std::optional<std::int64_t> memory;
    unsigned processors;
    std::int64_t memory_limit, cache_limit, max_open, workers;
  };
  // In the native_cpu rows the worker count is the processor count held between 1 and 4, so 16
  // processors give 4, 2 give 2, and an unknown count of 0 still gives 1. The two GPU rows get one
  // worker despite 16 processors, and native_wgpu also keeps fewer files open, 2 instead of 8.
  const std::vector<Case> cases = {
      {"native_wgpu", 8 * kGib, 16, 2147483648, 1073741824, 2, 1},
      {"native_cpu", 8 * kGib, 16, 2147483648, 2147483648, 8, 4},
      {"native_cpu", 8 * kGib, 2, 2147483648, 2147483648, 8, 2},
      {"native_cpu", 8 * kGib, 0, 2147483648, 2147483648, 8, 1},
      {"tcnn_cuda", 64 * kGib, 16, 8589934592, 4294967296, 8, 1},
      {"native_cpu", 512 * 1048576LL, 4, 268435456, 1073741824, 8, 4},
      {"native_cpu", std::nullopt, 4, 1073741824, 1073741824, 8, 4},
  };
  for (const Case& c : cases) {
    // The fake machine must be in place before the collection is built, because the constructor
    // derives its defaults from it.
    ScopedMachine machine(c.memory, c.processors);
    const ZORVCollection coll(std::nullopt, {.mode = c.mode});
    SCOPED_TRACE(c.mode + " " + std::to_string(c.memory.value_or(-1)));
    EXPECT_EQ(coll.memory_limit(), c.memory_limit);
    EXPECT_EQ(coll.cache_limit(), c.cache_limit);
    EXPECT_EQ(coll.max_open(), c.max_open);
    EXPECT_EQ(coll.workers(), c.workers);
    EXPECT_EQ(coll.reader_pool()->cache_limit(), c.cache_limit);
  }
  // A GPU mode with several workers is accepted here; queries judge it.
  EXPECT_EQ(ZORVCollection(std::nullopt, {.workers = 4}).workers(), 4);

  using Opts = CollectionOptions;
  // Zero is rejected, not read as "no limit" or "use the default"; the default comes from leaving
  // the option out.
  expect_error<core::ValueError>([] { ZORVCollection(std::nullopt, Opts{.max_open = 0}); },
                                 "max_open must be positive");
  expect_error<core::ValueError>([] { ZORVCollection(std::nullopt, Opts{.workers = 0}); },
                                 "workers must be positive");
  // With two bad options the memory limit is reported, which fixes the order of the checks.
  expect_error<core::ValueError>(
      [] { ZORVCollection(std::nullopt, Opts{.memory_limit = 0, .max_open = 0}); },
      "memory_limit must be positive");
  // The text of cache_limit is read by the same rules as memory_limit, and the error carries the
  // same wording, including the name memory_limit.
  expect_error<core::ValueError>(
      [] { ZORVCollection(std::nullopt, Opts{.cache_limit = "plenty"}); },
      "invalid memory_limit: 'plenty'");
}

// Units with an "i" are powers of 1024 and the others powers of 1000, so "4 GiB" is 4294967296 but
// "4GB" is 4000000000. Letter case and surrounding spaces do not matter, and fractions are allowed
// with a unit: 1.5 x 1073741824 = 1610612736.
TEST(CollectionSettings, MemoryLimitsParseAndFormat) {
  const std::vector<std::pair<Json, std::int64_t>> good = {
      {"4 GiB", 4294967296}, {"4GB", 4000000000}, {" 1.5 gib ", 1610612736}, {"0.5 KiB", 512},
      {"100 b", 100},        {"512", 512},        {512, 512},                 {"1e3 kb", 1000000}};
  for (const auto& [value, bytes] : good) EXPECT_EQ(parse_memory_limit(value), bytes) << value;

  const std::string positive = "memory_limit must be positive";
  // The check applies to the whole number of bytes, after the unit is applied: "1e-9 b" is greater
  // than zero as written but comes to 0 bytes, so it is refused like "0".
  for (const Json& value : {Json("0"), Json("-1 GiB"), Json(0), Json("1e-9 b")}) {
    expect_error<core::ValueError>([&] { parse_memory_limit(value); }, positive);
  }
  expect_error<core::ValueError>([] { parse_memory_limit("plenty"); },
                                 "invalid memory_limit: 'plenty'");
  // Without a unit the text must be a whole number of bytes, so "512" passes and "1.5" does not.
  expect_error<core::ValueError>([] { parse_memory_limit("1.5"); }, "invalid memory_limit: '1.5'");
  // TB is not a known unit. The final "b" is taken as the byte unit, and the remaining lower-cased
  // "2t" then fails as a number, which is why the message shows that fragment.
  expect_error<core::ValueError>([] { parse_memory_limit("2 TB"); },
                                 "could not convert string to float: '2t'");
  // A JSON boolean is refused by type and does not count as the integer 1.
  expect_error<core::TypeError>([] { parse_memory_limit(true); },
                                "memory_limit must be a byte count or a string such as '4 GiB'");
  // Values that parse as numbers can still have no byte count: NaN is a value error, while
  // infinity and 1e30, which is beyond a 64-bit integer, are overflows.
  EXPECT_THROW(parse_memory_limit("nan b"), core::ValueError);
  EXPECT_THROW(parse_memory_limit("inf gib"), core::OverflowError);
  EXPECT_THROW(parse_memory_limit("1e30 b"), core::OverflowError);

  // Sizes below 1024, negative ones included, are shown as plain bytes. KiB and MiB get one
  // decimal and GiB two, so 1536 is "1.5 KiB" but 1610612736 is "1.50 GiB". The info() text tested
  // further down depends on this format.
  const std::vector<std::pair<std::int64_t, std::string>> shown = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KiB"},       {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"}, {kGib, "1.00 GiB"},     {1610612736, "1.50 GiB"}, {-5, "-5 B"}};
  for (const auto& [bytes, text] : shown) EXPECT_EQ(format_bytes(bytes), text);
}

// Gives each test its own folder and a machine with 8 GiB and 4 processors. The exact limits
// expected from info() depend on these two numbers.
class CollectionTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Pinned, so the defaults do not follow the machine.
  ScopedMachine machine_{8 * kGib, 4};
};

// add() accepts a folder, a glob pattern, a single path or a list of paths, and returns how many
// candidates it took. An input that yields no candidate is an error, not a count of 0.
TEST_F(CollectionTest, AdmissionExpandsFoldersPatternsAndPaths) {
  const fs::path folder = dir_ / "in";
  write_member(folder / "a.zorv");
  write_member(folder / "B.ZORV", {.x0 = 10.0});
  write_file(folder / "notes.txt", "x");
  ZORVCollection coll;
  EXPECT_EQ(coll.add(folder), 1);  // the folder's "*.zorv" entries: exact case
  EXPECT_EQ(coll.add(folder / "B.ZORV"), 1);  // named: the suffix test ignores case
  EXPECT_EQ(coll.member_records().size(), 2u);

  const std::string pattern = (folder / "*.nothing").string();
  expect_error<core::FileNotFoundError>([&] { coll.add(pattern); },
                                        "no .zorv files matched " + core::quote(pattern));
  expect_error<core::FileNotFoundError>([&] { coll.add(std::vector<fs::path>{}); },
                                        "no .zorv files matched []");
  // A file named directly must still have the .zorv suffix; otherwise it is filtered out and the
  // list counts as matching nothing. The message then shows the whole list as given.
  expect_error<core::FileNotFoundError>(
      [&] { coll.add(std::vector<fs::path>{folder / "notes.txt"}); },
      "no .zorv files matched [" + core::quote((folder / "notes.txt").string()) + "]");
  // A missing file with the right suffix gets past the filter and fails later, so the message is
  // its resolved absolute path and not the "no .zorv files matched" text.
  expect_error<core::FileNotFoundError>([&] { coll.add(folder / "missing.zorv"); },
                                        (fs::canonical(folder) / "missing.zorv").string());
  // "[" makes a pattern even when a file of exactly that name exists.
  write_member(folder / "c[1].zorv", {.x0 = 20.0});
  EXPECT_THROW(coll.add(folder / "c[1].zorv"), core::FileNotFoundError);
  // A pattern matching a folder named like a member makes a candidate that
  // is not a regular file.
  fs::create_directories(dir_ / "d.zorv");
  EXPECT_THROW(coll.add((dir_ / "d*").string()), core::FileNotFoundError);

  // One file named three ways is one candidate.
  fs::create_symlink(folder / "a.zorv", dir_ / "link.zorv");
  const fs::path relative = (folder / "a.zorv").lexically_relative(fs::current_path());
  // The three spellings resolve to a.zorv, which is a member already from the folder added above.
  // The call therefore counts one refreshed candidate and the collection stays at two members,
  // with no extra one for the link's name.
  EXPECT_EQ(coll.add(std::vector<fs::path>{relative, folder / "a.zorv", dir_ / "link.zorv"}), 1);
  EXPECT_EQ(coll.member_records().size(), 2u);
}

TEST_F(CollectionTest, AdmissionChecksTheSharedAxes) {
  // Error messages start with the resolved path, so the expected text must be resolved too or a
  // symlinked temporary folder would break the comparison.
  const auto msg = [](const fs::path& p, const std::string& rest) {
    return fs::weakly_canonical(p).string() + rest;
  };
  {
    ZORVCollection coll;
    // Rotation has a tolerance: a term of 1e-9 is refused here, while 1e-13 passes as rounding
    // noise in the last step of this block.
    const fs::path rotated = write_member(dir_ / "r.zorv", {.b = 1e-9});
    expect_error<core::CoordinateError>(
        [&] { coll.add(rotated); }, msg(rotated, ": rotated transforms are not supported in collections"));
    EXPECT_FALSE(coll.crs().has_value());  // the first member's failure sets no axes
    expect_error<core::CoordinateError>(
        [&] { coll.add(write_member(dir_ / "n.zorv", {.transform = false})); },
        "collection members must contain a geospatial transform");
    // The same collection has just refused two members. It can still bind a resolution of 30,
    // which shows that neither failure left axes behind.
    EXPECT_EQ(coll.add(write_member(dir_ / "a.zorv", {.res = 30.0, .b = 1e-13})), 1);
    EXPECT_EQ(coll.resolution(), std::make_pair(30.0, 30.0));
  }

  struct Case {
    const char* name;
    Grid grid;
    std::string error;  // empty: admitted
  };
  OGRSpatialReference srs;
  srs.importFromEPSG(32633);
  char* wkt = nullptr;
  // exportToWkt allocates the buffer and hands it to the caller, so the text is copied into a
  // string before CPLFree releases it.
  srs.exportToWkt(&wkt);
  const std::string wkt_text = wkt;
  CPLFree(wkt);
  // The cases are compared with a base member of resolution 10 in EPSG:32633. Resolution may
  // differ by rounding: 5e-13 is admitted and 1e-11 is not. A CRS is compared by meaning, so the
  // WKT form of the same system matches although its text differs, while text that cannot be
  // parsed is a mismatch. Band order counts.
  const std::vector<Case> cases = {
      {"south_up", {.x0 = 10.0, .south_up = true}, ""},
      {"nearly_same_res", {.x0 = 10.0, .res = 10.0 + 5e-13}, ""},
      {"other_res", {.res = 30.0}, ": resolution (30.0, 30.0) does not match (10.0, 10.0)"},
      {"res_beyond_tolerance", {.res = 10.0 + 1e-11}, ": resolution (10.00000000001, 10.00000000001) does not match (10.0, 10.0)"},
      {"wkt_of_same_crs", {.x0 = 10.0, .crs = wkt_text}, ""},
      {"unparsable_crs", {.crs = "a"}, ": CRS 'a' does not match collection CRS 'EPSG:32633'"},
      {"no_crs", {.crs = nullptr}, ": CRS None does not match collection CRS 'EPSG:32633'"},
      {"bands_reordered", {.bands = {"nir", "red"}}, ": band names do not match the collection"},
      {"other_notation", {.stamps = {"2020-01-01T00:00:00Z", "2020-02-01"}}, ": time axis does not match the collection"},
      {"no_time", {.stamps = {}}, ": time axis does not match the collection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collection for each case keeps an admitted member from influencing the next one. The
    // base and the candidate have different file names, so a duplicate id cannot hide the error
    // under test.
    ZORVCollection coll;
    coll.add(write_member(dir_ / "base" / "base.zorv"));
    const fs::path path = write_member(dir_ / c.name / "m.zorv", c.grid);
    if (c.error.empty()) {
      EXPECT_EQ(coll.add(path), 1);
    } else {
      expect_error<core::ValueError>([&] { coll.add(path); }, msg(path, c.error));
      EXPECT_EQ(coll.member_records().size(), 1u);
    }
  }

  // The first member without a CRS or time axis binds those too.
  ZORVCollection bare;
  bare.add(write_member(dir_ / "bare" / "x.zorv", {.crs = nullptr, .stamps = {}}));
  const fs::path with_crs = write_member(dir_ / "bare2" / "y.zorv", {.crs = "a", .stamps = {}});
  expect_error<core::ValueError>([&] { bare.add(with_crs); },
                                 msg(with_crs, ": CRS 'a' does not match collection CRS None"));
  // Height is not a shared axis: this member is taller than the first and is still admitted.
  Grid more_frames{.height = 2, .crs = nullptr, .stamps = {}};
  EXPECT_EQ(bare.add(write_member(dir_ / "bare3" / "z.zorv", more_frames)), 1);
}

// add() either takes the whole list or leaves members, axes and index as they were. The id is the
// file name without its suffix, so two files of the same name in different folders collide.
TEST_F(CollectionTest, AdmissionIsAllOrNothingAndRefreshesMembers) {
  ZORVCollection coll;
  const fs::path a = write_member(dir_ / "one" / "a.zorv");
  // Same stem in two folders: the one sorting first is taken, the second is
  // a duplicate id, and the call adds neither.
  const fs::path a2 = write_member(dir_ / "two" / "a.zorv", {.x0 = 10.0});
  expect_error<core::ValueError>(
      [&] { coll.add(std::vector<fs::path>{a2, a}); },
      "duplicate member id 'a'; rename one file or remove the old member");
  EXPECT_TRUE(coll.member_records().empty());
  EXPECT_FALSE(coll.crs().has_value());

  // A failing third candidate changes nothing either.
  const fs::path b = write_member(dir_ / "one" / "b.zorv", {.x0 = 10.0});
  const fs::path c = write_member(dir_ / "one" / "c.zorv", {.res = 30.0});
  // The first two files are valid and the third has another resolution, so the failure comes after
  // work has been done that must not show in the collection.
  EXPECT_THROW(coll.add(std::vector<fs::path>{a, b, c}), core::ValueError);
  EXPECT_TRUE(coll.member_records().empty());
  // An empty index still has four columns, so code that reads the shape needs no special case.
  EXPECT_EQ(coll.bbox_index().shape(), (core::HostArray::Shape{0, 4}));

  EXPECT_EQ(coll.add(std::vector<fs::path>{a, b}), 2);
  // Re-adding a rewritten member refreshes its record in place.
  write_member(a, {.x0 = -10.0, .height = 3, .width = 2});
  EXPECT_EQ(coll.add(a), 1);
  ASSERT_EQ(coll.member_records().size(), 2u);
  const auto& rec = coll.member_records()[0];
  EXPECT_EQ(rec.id, "a");
  EXPECT_EQ(rec.href, fs::canonical(a).string());
  // The box is min x, min y, max x, max y. With cells of 10 and the top edge at 10, x runs from
  // -10 to -10 + 2 x 10 = 10, and y goes down to 10 - 3 x 10 = -20.
  EXPECT_EQ(rec.bbox, (std::array<double, 4>{-10.0, -20.0, 10.0, 10.0}));
  EXPECT_EQ(rec.shape, (std::vector<std::int64_t>{2, 3, 2, 2}));
  EXPECT_EQ(rec.size_bytes, static_cast<std::int64_t>(fs::file_size(a)));
  EXPECT_GT(rec.modified_ns, 0);
}

TEST_F(CollectionTest, IndexOrdersByIdAndRemovesByIdOrPath) {
  ZORVCollection coll;
  EXPECT_EQ(coll.members(), Json::array());
  EXPECT_FALSE(coll.bounds().has_value());
  // The files are given in an order that matches neither the ids nor the paths' final order in the
  // index, so the sort cannot pass by luck.
  coll.add(std::vector<fs::path>{write_member(dir_ / "x" / "b.zorv", {.x0 = 0.0, .y0 = 10.0, .res = 1.0, .height = 10, .width = 10}),
                                 write_member(dir_ / "y" / "a.zorv", {.x0 = 5.0, .y0 = 8.0, .res = 1.0, .height = 13, .width = 15}),
                                 write_member(dir_ / "z" / "B.zorv", {.x0 = 0.0, .y0 = 0.0, .res = 1.0, .height = 10, .width = 10})});
  std::vector<std::string> ids;
  for (const auto& m : coll.member_records()) ids.push_back(m.id);
  // Ids are compared by character code, so the capital "B" comes before "a".
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(coll.bbox_index().shape(), (core::HostArray::Shape{3, 4}));
  const auto rows = coll.bbox_index().span<const double>();
  // Rows follow the member order, so a row number can be used to find its member. Row "a", for
  // example, is 5, 8 - 13 = -5, 5 + 15 = 20, 8.
  EXPECT_EQ(std::vector<double>(rows.begin(), rows.end()),
            (std::vector<double>{0, -10, 10, 0, 5, -5, 20, 8, 0, 0, 10, 10}));
  EXPECT_EQ(coll.bounds(), (std::array<double, 4>{0.0, -10.0, 20.0, 10.0}));

  // members() hands out a separate copy, so editing the returned JSON must not reach the
  // collection's records.
  Json listed = coll.members();
  listed[0]["bbox"][0] = 99.0;
  listed[0]["id"] = "changed";
  EXPECT_EQ(coll.members()[0]["id"], "B");
  EXPECT_EQ(coll.members()[0]["bbox"][0], 0.0);
  EXPECT_EQ(coll.members()[0].size(), 6u);

  EXPECT_TRUE(coll.remove("B"));
  // The bounds are recomputed from the two members left: "a" supplies -5 and 20, "b" supplies 0
  // and 10.
  EXPECT_EQ(coll.bounds(), (std::array<double, 4>{0.0, -5.0, 20.0, 10.0}));
  EXPECT_FALSE(coll.remove("B"));
  EXPECT_FALSE(coll.remove("unknown"));
  EXPECT_FALSE(coll.remove(dir_ / "Y" / "a.zorv"));  // letter case counts on Linux
  // A relative path is resolved before it is matched with the stored absolute href.
  EXPECT_TRUE(coll.remove(fs::canonical(dir_ / "y" / "a.zorv").lexically_relative(fs::current_path())));
  EXPECT_TRUE(coll.crs().has_value());  // a member remains
  // Removing the last member releases the CRS, resolution, bands and time axis as well as emptying
  // the index. Otherwise a collection that is now empty would still refuse members with other
  // axes.
  EXPECT_TRUE(coll.remove(fs::canonical(dir_ / "x" / "b.zorv")));
  EXPECT_EQ(coll.bbox_index().shape(), (core::HostArray::Shape{0, 4}));
  EXPECT_FALSE(coll.crs().has_value());
  EXPECT_FALSE(coll.resolution().has_value());
  EXPECT_TRUE(coll.band_names().empty());
  EXPECT_TRUE(coll.timestamps().empty());
  // The axes are free again.
  EXPECT_EQ(coll.add(write_member(dir_ / "w" / "w.zorv", {.res = 30.0, .crs = "EPSG:4326", .bands = {"x"}})), 1);
}

TEST_F(CollectionTest, FileRoundTripsAndWritesHrefsRelativeBelowItsFolder) {
  ZORVCollection empty;
  // The "sub" folder does not exist yet, so save() has to create it. The result is compared byte
  // for byte, so a change in key order or spacing also fails here.
  const fs::path empty_file = empty.save(dir_ / "sub" / "empty.json");
  EXPECT_EQ(read_file(empty_file), read_file(testing::testdata_dir() / "dataset" / "empty_collection.json"));
  EXPECT_EQ(ZORVCollection(empty_file).bbox_index().shape(), (core::HostArray::Shape{0, 4}));
  expect_error<core::ValueError>([] { ZORVCollection().save(); },
                                 "provide a path the first time a collection is saved");

  const fs::path root = dir_ / "proj";
  ZORVCollection coll;
  coll.add(std::vector<fs::path>{write_member(root / "beside.zorv"),
                                 write_member(root / "deep" / "below.zorv", {.x0 = 10.0}),
                                 write_member(root / "..data" / "dots.zorv", {.x0 = 20.0}),
                                 write_member(dir_ / "other" / "sibling.zorv", {.x0 = 30.0})});
  const fs::path file = coll.save(root / "coll.json");
  EXPECT_EQ(coll.path(), fs::canonical(file));
  const Json doc = core::json_loads(read_file(file));
  std::vector<std::string> hrefs;
  for (const Json& m : doc["members"]) hrefs.push_back(m["href"]);
  // Members below the collection's folder get a relative href, and the one outside keeps its
  // absolute path. "..data" is an ordinary folder name, so a test for a leading ".." alone would
  // wrongly treat it as outside. The order is by id: below, beside, dots, sibling.
  EXPECT_EQ(hrefs, (std::vector<std::string>{"deep/below.zorv", "beside.zorv", "..data/dots.zorv",
                                             fs::canonical(dir_ / "other" / "sibling.zorv").string()}));
  EXPECT_EQ(doc["bounds"], Json::array({0.0, 0.0, 40.0, 10.0}));
  EXPECT_EQ(coll.members()[1]["href"], fs::canonical(root / "beside.zorv").string());  // memory keeps absolute

  const auto loaded = ZORVCollection::load(file);
  EXPECT_EQ(loaded->members(), coll.members());
  EXPECT_EQ(loaded->crs(), coll.crs());
  EXPECT_EQ(loaded->resolution(), coll.resolution());
  EXPECT_EQ(loaded->bands(), coll.bands());
  EXPECT_EQ(loaded->timestamps(), coll.timestamps());
  EXPECT_EQ(loaded->bounds(), coll.bounds());

  // Moving the folder with its members keeps the relative ones valid; a
  // deleted member still loads; save() writes back to the loaded file.
  fs::rename(root, dir_ / "moved");
  fs::remove(dir_ / "moved" / "beside.zorv");
  auto moved = ZORVCollection::load(dir_ / "moved" / "coll.json");
  EXPECT_EQ(moved->members()[0]["href"], fs::canonical(dir_ / "moved" / "deep" / "below.zorv").string());
  // The path is put together from the folder because canonical() fails on a file that does not
  // exist, and this one has just been deleted.
  EXPECT_EQ(moved->members()[1]["href"], (fs::canonical(dir_ / "moved") / "beside.zorv").string());
  EXPECT_TRUE(moved->remove("beside"));
  EXPECT_EQ(moved->save(), fs::canonical(dir_ / "moved" / "coll.json"));
  EXPECT_EQ(ZORVCollection::load(dir_ / "moved" / "coll.json")->members().size(), 3u);

  EXPECT_EQ(serialize_href("/a/b/c.zorv", "/a/b"), "c.zorv");
  EXPECT_EQ(serialize_href("/a/c.zorv", "/a/b"), "/a/c.zorv");
  EXPECT_EQ(serialize_href("/a/b/..x/c.zorv", "/a/b"), "..x/c.zorv");
}

TEST_F(CollectionTest, LoadingChecksFormatVersionAndMembers) {
  const fs::path file = dir_ / "c.json";
  const std::string where = fs::weakly_canonical(file).string();
  // A null argument leaves the key out, which lets the table cover a missing format or version as
  // well as a wrong one.
  const auto doc_with = [](const Json& format, const Json& version) {
    Json d = Json::object();
    if (!format.is_null()) d["format"] = format;
    if (!version.is_null()) d["version"] = version;
    return d;
  };
  struct Case {
    Json doc;
    std::string error;  // empty: loads
  };
  const std::string unsupported = "unsupported ZORV collection version: ";
  // Versions count as text beginning with "1.", so "1.7" and the number 1.5 load, while "10.0" and
  // the bare integer 1 do not. The format is checked before the version: the document with no
  // format and version "2.0" reports the format. Shape errors name the file and the member's
  // position counted from 0.
  const std::vector<Case> cases = {
      {doc_with("zorv_collection", "1.7"), ""},
      {doc_with("zorv_collection", 1.5), ""},
      {doc_with("zorv_collection", "2.0"), unsupported + "'2.0'"},
      {doc_with("zorv_collection", "10.0"), unsupported + "'10.0'"},
      {doc_with("zorv_collection", 1), unsupported + "'1'"},
      {doc_with("zorv_collection", nullptr), unsupported + "''"},
      {doc_with(nullptr, "2.0"), "not a ZORV collection: " + where},
      {doc_with("ZORV_Collection", "1.0"), "not a ZORV collection: " + where},
      {Json::array(), where + ": a collection file must hold a JSON object"},
      {Json{{"format", "zorv_collection"}, {"version", "1.0"}, {"members", Json::array({1})}},
       where + ": member 0 must be a JSON object"},
      {Json{{"format", "zorv_collection"},
            {"version", "1.0"},
            {"members", Json::array({Json{{"id", "a"}, {"href", "a.zorv"}, {"bbox", {0, 0, 1}}, {"shape", {1}}}})}},
       where + ": member 0: bbox must hold 4 numbers"},
      {Json{{"format", "zorv_collection"}, {"version", "1.0"}, {"resolution", {1.0}}},
       where + ": resolution must hold 2 numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::json_dumps(c.doc));
    write_file(file, core::json_dumps(c.doc));
    if (c.error.empty()) {
      EXPECT_NO_THROW(ZORVCollection::load(file));
    } else {
      expect_error<core::ValueError>([&] { ZORVCollection::load(file); }, c.error);
    }
  }
  EXPECT_THROW(ZORVCollection::load(dir_ / "missing.json"), core::FileNotFoundError);
  write_file(file, R"({"format": "zorv_collection", "version": "1.0",
    "members": [{"id": "a", "href": "a.zorv", "bbox": [0, 0, 1, 1]}]})");  // no "shape"
  // A required member key that is absent raises KeyError, unlike a key whose value has the wrong
  // shape, which gives a ValueError.
  EXPECT_THROW(ZORVCollection::load(file), core::KeyError);

  // Optional keys may be missing; "bounds" is recomputed; an absolute href
  // keeps its ".." and a backslash is a name character.
  write_file(file, R"({"format": "zorv_collection", "version": "1.0", "bounds": [9, 9, 9, 9],
    "bands": [{"name": "red"}, {"scale_factor": 1.0}, {"name": "nir"}],
    "members": [{"id": "z", "href": "/data/../x//./z.zorv", "bbox": [1, 2, 3, 4], "shape": [1, 2]},
                {"id": "y", "href": "a\\b.zorv", "bbox": [0, 0, 1, 1], "shape": [1]}]})");
  const auto coll = ZORVCollection::load(file);
  // The stored 9s are ignored: the union of (1, 2, 3, 4) and (0, 0, 1, 1) is (0, 0, 3, 4).
  EXPECT_EQ(coll->bounds(), (std::array<double, 4>{0.0, 0.0, 3.0, 4.0}));
  // A band without a name is called after its position counted from 1, so the second becomes "B2".
  EXPECT_EQ(coll->band_names(), (std::vector<std::string>{"red", "B2", "nir"}));
  EXPECT_FALSE(coll->crs().has_value());
  EXPECT_FALSE(coll->resolution().has_value());
  // Loading sorts by id too, so "z" is at index 1 although the file lists it first. Doubled
  // slashes and "." are removed, but ".." stays because dropping it could change the target when a
  // folder is a symlink.
  EXPECT_EQ(coll->member_records()[1].href, "/data/../x/z.zorv");
  EXPECT_EQ(coll->member_records()[1].size_bytes, 0);
  EXPECT_EQ(coll->member_records()[0].href, (fs::canonical(dir_.path()) / "a\\b.zorv").string());
}

// Members with chunks, for the open-dataset cache and the model cache.
class CollectionDatasetsTest : public CollectionTest {
 protected:
  // Must be declared before the binding: members are destroyed in reverse order, so the binding is
  // gone before the runtime it points to.
  testing::FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
};

TEST_F(CollectionDatasetsTest, OpenDatasetsStayWithinMaxOpenLeastRecentFirst) {
  const fs::path a = write_chunked(dir_ / "m" / "A.zorv", 0.0);
  const fs::path b = write_chunked(dir_ / "m" / "B.zorv", 40.0);
  const fs::path c = write_chunked(dir_ / "m" / "C.zorv", 80.0);
  const auto key = [](const fs::path& p) { return source_key(fs::canonical(p)); };
  {
    ZORVCollection coll(std::nullopt, {.mode = "native_cpu", .max_open = 2});
    coll.add(dir_ / "m");
    const auto& m = coll.member_records();
    ZORVDataset& first = coll.open_dataset(m[0]);
    coll.open_dataset(m[1]);
    // The hit also makes A the most recently used. Opening C with room for two therefore closes B
    // and leaves A open, where eviction by opening order would have closed A.
    EXPECT_EQ(&coll.open_dataset(m[0]), &first);  // a hit opens nothing
    coll.open_dataset(m[2]);
    EXPECT_EQ(coll.open_dataset_keys(), (std::vector<std::string>{key(a), key(c)}));
    EXPECT_FALSE(first.closed());
    EXPECT_EQ(first.reader_pool(), coll.reader_pool());
    // Removing a member closes its handle and drops its models.
    first.chunk_reader(first.manifest().chunks[0]);
    EXPECT_TRUE(coll.remove("A"));
    EXPECT_EQ(coll.open_dataset_keys(), (std::vector<std::string>{key(c)}));
    EXPECT_EQ(coll.cache_info()["entries"], 0);
  }
  ZORVCollection one(std::nullopt, {.mode = "native_cpu", .max_open = 1});
  one.add(std::vector<fs::path>{a, b});
  one.open_dataset(one.member_records()[0]);
  one.open_dataset(one.member_records()[1]);
  EXPECT_EQ(one.open_dataset_keys(), (std::vector<std::string>{key(b)}));
  one.close();
  // A second close() must do nothing harmful.
  one.close();
  EXPECT_TRUE(one.open_dataset_keys().empty());
  EXPECT_EQ(one.member_records().size(), 2u);  // members stay

  // Leaving the scope by an error closes every handle and the model cache.
  std::shared_ptr<ChunkReaderPool> pool;
  try {
    ZORVCollection coll(std::nullopt, {.mode = "native_cpu"});
    coll.add(a);
    pool = coll.reader_pool();
    ZORVDataset& ds = coll.open_dataset(coll.member_records()[0]);
    ds.chunk_reader(ds.manifest().chunks[0]);
    EXPECT_EQ(pool->info()["entries"], 1);
    throw core::RuntimeError("inside");
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
  EXPECT_EQ(pool->info()["entries"], 0);
}

TEST_F(CollectionDatasetsTest, InfoSummarisesTheCollection) {
  const ZORVCollection empty;
  // With no mode given, the limits equal those of native_wgpu on an 8 GiB machine. Values that are
  // not set print as None, and the band list is left blank.
  EXPECT_EQ(empty.info(),
            "ZORVCollection: <unsaved>\n"
            "  members:       0\n"
            "  bounds:        None\n"
            "  crs:           None\n"
            "  resolution:    None\n"
            "  bands:         \n"
            "  timestamps:    0\n"
            "  memory limit:  2.00 GiB\n"
            "  model cache:   0 B/1.00 GiB\n"
            "  open files:    0/2\n"
            "  workers:       1");
  // Lowering the memory limit does not shrink the model cache limit, which stays at 2.00 GiB in
  // the text below.
  ZORVCollection coll(std::nullopt, {.mode = "native_cpu", .memory_limit = "1.5 MiB"});
  for (const char* name : {"a", "b", "c"}) write_chunked(dir_ / "m" / (std::string(name) + ".zorv"));
  coll.add(dir_ / "m");
  // Opening a dataset loads no model, so info() reports three open files and still 0 B of model
  // cache.
  for (const auto& m : coll.member_records()) coll.open_dataset(m);
  const fs::path file = coll.save(dir_ / "c.json");
  EXPECT_EQ(coll.info(),
            "ZORVCollection: " + file.string() + "\n"
            "  members:       3\n"
            "  bounds:        (0.0, 0.0, 40.0, 40.0)\n"
            "  crs:           EPSG:32633\n"
            "  resolution:    (10.0, 10.0)\n"
            "  bands:         red, nir\n"
            "  timestamps:    2\n"
            "  memory limit:  1.5 MiB\n"
            "  model cache:   0 B/2.00 GiB\n"
            "  open files:    3/8\n"
            "  workers:       4");
}

TEST_F(CollectionDatasetsTest, PooledDatasetsShareOneModelAcrossThreads) {
  const fs::path path = write_chunked(dir_ / "m.zorv");
  const std::string key = source_key(path);
  ZORVDataset plain(path, "native_cpu");
  std::vector<core::HostArray> expected;
  for (std::int64_t t = 0; t < 2; ++t) expected.push_back(plain.read(t));
  // Taken after the reference reads, so that uploads made by the plain dataset are not counted
  // against the pool.
  const auto uploads_before = runtime_.counters().uploads_cpu;

  auto pool = std::make_shared<ChunkReaderPool>(kGib);
  // One slot per thread, sized before the threads start. Each thread writes its own element, so no
  // lock is needed and the vector does not move.
  std::vector<std::string> failures(8);
  {
    // The jthreads join when this scope ends, so the failures and counters below are read after
    // the work has finished.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      threads.emplace_back([&, i] {
        ZORVDataset ds(path, "native_cpu", 9, nullptr, {}, pool);
        for (std::int64_t t = 0; t < 2; ++t) {
          const core::HostArray got = ds.read(t);
          const auto want = expected[static_cast<std::size_t>(t)].bytes();
          if (got.nbytes() != want.size() || std::memcmp(got.bytes().data(), want.data(), want.size()) != 0) {
            failures[i] = "frame " + std::to_string(t) + " differs";
          }
        }
        // With a shared pool the dataset keeps no models of its own.
        EXPECT_TRUE(ds.cached_chunk_ids().empty());
        ds.close();
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // Each of the four models was loaded once, whichever thread came first.
  EXPECT_EQ(runtime_.counters().uploads_cpu - uploads_before, 4);
  const Json info = pool->info();
  EXPECT_EQ(info["entries"], 4);
  EXPECT_EQ(info["misses"], 4);
  // 8 threads x 2 frames x 4 chunks makes 64 lookups; 4 are misses and the other 60 are hits.
  EXPECT_EQ(info["hits"], 8 * 2 * 4 - 4);

  // A model with a mask and residuals weighs more than one without.
  ZORVDataset ds(path, "native_cpu", 9, nullptr, {}, pool);
  const auto held = ds.chunk_reader(ds.manifest().chunks[0]);
  const std::int64_t masked = held->resident_bytes();
  const std::int64_t bare = ds.chunk_reader(ds.manifest().chunks[1])->resident_bytes();
  EXPECT_GT(bare, 0);
  EXPECT_GT(masked, bare);

  // A budget of two bare models: loading a third evicts the oldest.
  auto small = std::make_shared<ChunkReaderPool>(2 * bare);
  ZORVDataset tight(path, "native_cpu", 9, nullptr, {}, small);
  for (std::size_t i = 1; i < 4; ++i) tight.chunk_reader(tight.manifest().chunks[i]);
  EXPECT_FALSE(small->contains(key, {0, 0, 1}));
  EXPECT_TRUE(small->contains(key, {0, 1, 0}));
  EXPECT_TRUE(small->contains(key, {0, 1, 1}));
  EXPECT_EQ(small->info()["evictions"], 1);

  pool->invalidate_source(key);
  EXPECT_EQ(pool->info()["entries"], 0);
  // The reader held across close() of its dataset and its pool stays valid.
  ds.close();
  pool->close();
  EXPECT_TRUE(held->loaded());
  EXPECT_EQ(held->reconstruct_pixel_series(0, 0, false, true).shape(), (core::HostArray::Shape{2, 2}));
}

// The same path can stand for two different files over time. The tests read each file once without
// a pool to get reference frames, then check that pooled datasets return the same bits for their
// own file.
TEST_F(CollectionDatasetsTest, DatasetsOfAFileAndItsReplacementNeverShareModels) {
  const fs::path path = write_chunked(dir_ / "m.zorv", 0.0, 40.0, 1.0f);
  const auto frame = [](ZORVDataset& ds) { return ds.read(0); };
  ZORVDataset plain_old(path, "native_cpu");
  const core::HostArray old_frame = frame(plain_old);
  auto pool = std::make_shared<ChunkReaderPool>(kGib);
  ZORVDataset open_old(path, "native_cpu", 9, nullptr, {}, pool);
  open_old.chunk_reader(open_old.manifest().chunks[0]);
  ASSERT_EQ(pool->info()["entries"], 1);

  // Renamed over: the open dataset still reads the old file.
  fs::rename(write_chunked(dir_ / "next" / "m.zorv", 0.0, 40.0, 20.0f), path);
  ZORVDataset plain_new(path, "native_cpu");
  const core::HostArray new_frame = frame(plain_new);
  // The two files must give different frames, or the comparisons below could not tell a mixed-up
  // model from a correct one.
  ASSERT_FALSE(same_bits(old_frame, new_frame));

  // Opening the new file drops the old one's model before anything is read.
  ZORVDataset open_new(path, "native_cpu", 9, nullptr, {}, pool);
  EXPECT_EQ(pool->info()["entries"], 0);
  EXPECT_TRUE(same_bits(frame(open_new), new_frame));
  // The old file's dataset gets models of its own file, which the pool does
  // not keep in place of the new file's.
  EXPECT_TRUE(same_bits(frame(open_old), old_frame));
  EXPECT_TRUE(same_bits(frame(open_new), new_frame));
  // The four entries belong to the new file; the old dataset's read in between has neither added
  // to them nor replaced them.
  EXPECT_EQ(pool->info()["entries"], 4);

  // Another dataset of the same file keeps the models.
  const Json before = pool->info();
  ZORVDataset again(path, "native_cpu", 9, nullptr, {}, pool);
  EXPECT_TRUE(same_bits(frame(again), new_frame));
  // An unchanged miss count shows that the extra dataset read its frame entirely from models
  // already in the pool.
  EXPECT_EQ(pool->info()["misses"], before["misses"]);
}

}  // namespace
}  // namespace zorvkit::dataset
