/*
 * Tests how a Zarr store is opened, sliced in time, read as normalised frames and described as
 * metadata, and how unusable stores are refused. Each test has the fixture generator write a small
 * store into a temporary directory, then opens it with ZarrVevaSource; several first damage or
 * rewrite its files through the helpers here. Expected samples are computed from the raw chunk
 * files, not through the source, so the reader is checked against independent bytes. That works
 * because the fixture stores one uncompressed chunk per frame. Edits to a store have to be
 * finished before the source is constructed, since metadata and coordinates are checked at that
 * point.
 */
#include "zorvkit/encoder/zarr_veva.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/loaders.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using testing::expect_error;
using testing::make_fixture;
using testing::TempDir;

// Puts the kind of fixture and the target path in front of the caller's options, so tests pass
// options only. Names have to differ within one TempDir, because each becomes a directory there.
std::string store(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
  const std::string path = (dir / name).string();
  args.insert(args.begin(), {"zarr", path});
  make_fixture(args);
  return path;
}

// The raw float32 values of frame t as the fixture wrote them.
std::vector<float> raw_frame(const std::string& path, const std::string& var, int t, std::size_t count) {
  // Reads chunk t of the time axis, which is a complete frame, as bare float32 bytes. The count
  // has to be rows times columns of the store; the caller supplies it because no metadata is
  // consulted here.
  std::ifstream in(fs::path(path) / var / (std::to_string(t) + ".0.0"), std::ios::binary);
  std::vector<float> v(count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
  return v;
}

TEST(ZarrVevaSource, VariableResolutionAndOpeningErrors) {
  TempDir dir;
  const std::string one = store(dir, "one.zarr", {"--variables", "precip", "--frames", "2"});
  const ZarrVevaSource source(one, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(source.variable(), "precip");
  EXPECT_EQ(source.n_timesteps(), 2);
  // No size was given, so these are the fixture's defaults, 3 rows and 4 columns. Other tests rely
  // on them, for example for chunks of 48 bytes: 12 float32 samples.
  EXPECT_EQ(source.height(), 3);
  EXPECT_EQ(source.width(), 4);
  EXPECT_EQ(source.n_bands(), 1);
  EXPECT_EQ(source.scale_factor(), 1.0);
  EXPECT_EQ(source.add_offset(), 0.0);

  const std::string two = store(dir, "two.zarr", {"--variables", "a,b"});
  expect_error<core::ValueError>([&] { ZarrVevaSource(two, std::nullopt, std::nullopt, std::nullopt); },
                                 "Zarr store contains 2 data variables ['a', 'b']; specify zarr_variable in the config.");
  expect_error<core::KeyError>([&] { ZarrVevaSource(two, "c", std::nullopt, std::nullopt); },
                               "Variable 'c' not in Zarr store; available: ['a', 'b']");
  // The time axis is an array of the store too, but coordinates do not count as data variables:
  // asking for one fails like an unknown name, and the list of available names leaves it out.
  expect_error<core::KeyError>([&] { ZarrVevaSource(two, "time", std::nullopt, std::nullopt); },
                               "Variable 'time' not in Zarr store; available: ['a', 'b']");
  EXPECT_EQ(ZarrVevaSource(two, "b", std::nullopt, std::nullopt).variable(), "b");

  const std::string loose = store(dir, "loose.zarr", {"--no-consolidated"});
  expect_error<core::ValueError>([&] { ZarrVevaSource(loose, std::nullopt, std::nullopt, std::nullopt); },
                                 "Zarr store '" + loose + "' has no consolidated metadata (.zmetadata)");
  const std::string noleap = store(dir, "noleap.zarr", {"--calendar", "noleap"});
  expect_error<core::ValueError>([&] { ZarrVevaSource(noleap, std::nullopt, std::nullopt, std::nullopt); },
                                 "unsupported calendar 'noleap' (standard, gregorian and proleptic_gregorian are supported)");
  // No message is given here, so only the type of the error is stated. A missing path is told
  // apart from a store that exists but cannot be used, which raises ValueError above.
  expect_error<core::FileNotFoundError>(
      [&] { ZarrVevaSource((dir / "missing.zarr").string(), std::nullopt, std::nullopt, std::nullopt); });
  // The last argument is the type of the normalised output. Values between 0 and 1 would not
  // survive in an integer type, so int16 is refused at construction, before any frame is read.
  expect_error<core::TypeError>([&] {
    ZarrVevaSource(one, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, core::DType::i16);
  });

  // Scale: the argument wins (also 0.0), else the attribute, else 1.0;
  // the offset comes from its attribute.
  const std::string packed = store(dir, "packed.zarr", {"--scale-factor", "0.5", "--add-offset", "3"});
  EXPECT_EQ(ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt).scale_factor(), 0.5);
  EXPECT_EQ(ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt).add_offset(), 3.0);
  // A scale of 0.0 has to count as given: testing the argument for truth instead of presence would
  // fall back to the attribute's 0.5.
  EXPECT_EQ(ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt, 0.0).scale_factor(), 0.0);
  // A given scale that is no finite number is refused as the argument; one
  // that is stands in for the attribute (whose refusals are below).
  const double inf = std::numeric_limits<double>::infinity();
  expect_error<core::ValueError>([&] { ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt, inf); },
                                 "scale_factor must be a finite number, got inf");
}

TEST(ZarrVevaSource, TimeSlices) {
  TempDir dir;
  const std::string daily = store(dir, "daily.zarr", {"--frames", "5", "--time-units", "days"});
  struct Case {
    std::optional<DateTime> start, end;
    std::vector<std::string> labels;
    // The dates the source reports for the slice. A bound that was given comes back unchanged,
    // even where no frame lies on it: the first case keeps 3 January although its last frame is 2
    // January. A bound left out becomes the label of the first or last frame, so the third case
    // ends on 5 January.
    DateTime kept_start, kept_end;
  };
  const Case cases[] = {
      {DateTime(2024, 1, 1), DateTime(2024, 1, 3), {"2024-01-01 00:00:00", "2024-01-02 00:00:00"},
       DateTime(2024, 1, 1), DateTime(2024, 1, 3)},
      {std::nullopt, DateTime(2024, 1, 2, 12), {"2024-01-01 00:00:00", "2024-01-02 00:00:00"}, DateTime(2024, 1, 1),
       DateTime(2024, 1, 2, 12)},
      {DateTime(2024, 1, 4), std::nullopt, {"2024-01-04 00:00:00", "2024-01-05 00:00:00"}, DateTime(2024, 1, 4),
       DateTime(2024, 1, 5)},
  };
  for (const auto& c : cases) {
    // A frame at the start is kept and a frame at the end is not: with an end of 3 January 00:00
    // the daily frame of that day is missing from the expected labels, while an end of 2 January
    // 12:00 still keeps the frame of 2 January 00:00.
    const ZarrVevaSource source(daily, std::nullopt, c.start, c.end);
    std::vector<std::string> labels;
    for (const auto& t : source.times()) labels.push_back(timestamp_text(t));
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(source.global_start_date(), c.kept_start);
    EXPECT_EQ(source.global_end_date(), c.kept_end);
  }
  // Half-hourly frames and an end of 2 January 00:00: the last frame kept
  // is 1 January 23:00, and 23:30 is dropped.
  const std::string half_hourly = store(dir, "hh.zarr", {"--frames", "60", "--step-hours", "0.5"});
  const ZarrVevaSource hh(half_hourly, std::nullopt, std::nullopt, DateTime(2024, 1, 2));
  // Frames 0 to 47 cover 1 January in half hours, and dropping 23:30 leaves 47. This fits a cut
  // one hour before the end with the cut itself included, so an end is not simply "every frame
  // before it" for steps shorter than an hour.
  EXPECT_EQ(hh.n_timesteps(), 47);
  EXPECT_EQ(timestamp_text(hh.times().back()), "2024-01-01 23:00:00");

  // The store covers five days from 1 January 2024, so a start after them or an end before them
  // leaves nothing. This is an error at construction, not a source with zero frames, and the bound
  // left out is printed as None.
  expect_error<core::ValueError>([&] { ZarrVevaSource(daily, std::nullopt, DateTime(2030, 1, 1), std::nullopt); },
                                 "Empty time slice for variable 't2m' between 2030-01-01 00:00:00 and None");
  expect_error<core::ValueError>([&] { ZarrVevaSource(daily, std::nullopt, std::nullopt, DateTime(2023, 1, 1)); },
                                 "Empty time slice for variable 't2m' between None and 2023-01-01 00:00:00");
}

TEST(ZarrVevaSource, ReadTimestepsOrderChecksClipAndNormalise) {
  TempDir dir;
  // The samples run from -5 to 15 while the valid range is 0 to 10, so the clip can act at both
  // ends. The size is width x height, 3 columns by 2 rows, and the NaN position is frame, row,
  // column.
  const std::string path = store(dir, "s.zarr", {"--frames", "6", "--size", "3x2", "--low", "-5", "--high", "15",
                                                 "--nan-at", "2,1,1"});
  // The optional arguments are, in order, variable, start, end, scale factor, valid range and
  // output type. Float32 output is asked for here so that the results can be compared exactly.
  ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 10.0},
                        core::DType::f32);
  // Neither sorted nor unique: the block has to follow the request, so slots 0 and 2 both hold
  // frame 5 and slot 1 holds frame 2. Reading in file order without putting the frames back would
  // fail here.
  const std::vector<std::int64_t> order{5, 2, 5};
  const core::HostArray block = source.read_timesteps(order);
  // The axes are requested frames, rows, columns and bands, with one band at the end. A sample
  // therefore lies at slot * 6 + row * 3 + column in the flat span.
  EXPECT_EQ(block.shape(), (core::HostArray::Shape{3, 2, 3, 1}));
  const auto v = block.span<float>();
  // The samples before the normalisation, float32 whatever the source's type.
  const core::HostArray samples = source.read_samples(order);
  EXPECT_EQ(samples.shape(), block.shape());
  const auto u = samples.span<float>();
  for (std::size_t j = 0; j < 3; ++j) {
    const auto raw = raw_frame(path, "t2m", static_cast<int>(order[j]), 6);
    for (std::size_t p = 0; p < 6; ++p) {
      // NaN has to be handled apart, since it equals nothing, itself included, and the comparisons
      // below would fail. It passes through both the clip and the normalisation and does not
      // become a range endpoint.
      if (std::isnan(raw[p])) {
        EXPECT_TRUE(std::isnan(v[j * 6 + p]));
        EXPECT_TRUE(std::isnan(u[j * 6 + p]));
        continue;
      }
      // Divided by the width every reader multiplies [[0, 10]] by.
      const float clipped = std::clamp(raw[p], 0.0f, 10.0f);
      // The samples are already clipped, only not yet divided: a stored 15 gives 10 here and 1.0
      // in the normalised block, and a stored -5 gives 0 in both.
      EXPECT_EQ(u[j * 6 + p], clipped);
      EXPECT_EQ(v[j * 6 + p], (clipped - 0.0f) / 10.0f);
    }
  }
  // Slot 1 of the request holds frame 2, and row 1, column 1 of a frame 3 wide is offset 1 * 3 + 1
  // = 4. Naming the position makes sure the loop above met the NaN at all.
  EXPECT_TRUE(std::isnan(v[1 * 6 + 4]));  // frame 2, row 1, col 1

  // Index checks come first, then the range.
  const std::vector<std::int64_t> minus_one{-1}, past{6}, empty;
  // Indexes count from 0 and a negative one does not count from the end. The bound is the number
  // of frames, so with 6 frames index 6 is the first one refused.
  expect_error<core::IndexError>([&] { source.read_timesteps(minus_one); }, "time_indices out of range [0, 6)");
  expect_error<core::IndexError>([&] { source.read_timesteps(past); }, "time_indices out of range [0, 6)");
  // An empty request is valid and keeps the frame axes in its shape, so callers can rely on height
  // and width without a special case.
  EXPECT_EQ(source.read_timesteps(empty).shape(), (core::HostArray::Shape{0, 2, 3, 1}));
  ZarrVevaSource no_range(path, std::nullopt, std::nullopt, std::nullopt);
  expect_error<core::IndexError>([&] { no_range.read_timesteps(past); });
  // An empty request passes the index check, so the missing range is what gets reported; the range
  // is required even when no sample would be normalised.
  expect_error<core::ValueError>(
      [&] { no_range.read_timesteps(empty); },
      "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within fp16 "
      "range).");
  // A range whose lower end is above its upper end gets through the constructor and is refused
  // only on reading, so the error has to be expected around read_timesteps.
  ZarrVevaSource reversed(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{10.0, 0.0});
  expect_error<core::ValueError>([&] { reversed.read_timesteps(empty); });

  // Constant stored 1: vmax of [0, 1] gives 1; half precision keeps NaN and
  // rounds; scale 2 and offset apply before the clip.
  const std::string ones = store(dir, "ones.zarr", {"--frames", "1", "--size", "2x1", "--low", "1", "--high", "1",
                                                    "--nan-at", "0,0,1"});
  const std::vector<std::int64_t> first{0};
  ZarrVevaSource unit(ones, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0},
                      core::DType::f32);
  EXPECT_EQ(unit.read_timesteps(first).span<float>()[0], 1.0f);
  // The output type is left to its default, which the assertion below shows to be half precision.
  // The stored 1 times the scale 0.25 is 0.25, a value a half holds exactly, so the comparison can
  // be exact.
  ZarrVevaSource half(ones, std::nullopt, std::nullopt, std::nullopt, 0.25, std::pair{0.0, 1.0});
  const core::HostArray h = half.read_timesteps(first);
  EXPECT_EQ(h.dtype(), core::DType::f16);
  EXPECT_EQ(h.span<core::Half>()[0].to_float(), 0.25f);
  EXPECT_TRUE(std::isnan(h.span<core::Half>()[1].to_float()));
  // A range of zero width is accepted: 1 * 2 = 2 clips up to 3, and 3 - 3 = 0. The result has to
  // be 0 and not the NaN that a plain division of 0 by 0 would give.
  ZarrVevaSource flat(ones, std::nullopt, std::nullopt, std::nullopt, 2.0, std::pair{3.0, 3.0}, core::DType::f32);
  EXPECT_EQ(flat.read_timesteps(first).span<float>()[0], 0.0f);  // 2 clips up to vmin
}

TEST(ZarrVevaSource, MetaInfo) {
  TempDir dir;
  const std::string path = store(dir, "m.zarr", {"--frames", "3", "--size", "2x3", "--step-hours", "6",
                                                 "--units", "K", "--long-name", "Air temperature"});
  const ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0});
  // The capture has to be in place before build_meta_info runs, or a warning printed by that call
  // would escape the check below.
  testing::CaptureStream out(std::cout);
  const core::Json meta = source.build_meta_info();
  EXPECT_EQ(out.str(), "");  // no clamping warning
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  // The keys are compared as a list, so their order is fixed along with their names. A new or
  // moved key has to be entered here at the same position.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamps", "t_norms", "crs", "transform", "trans_matrix", "width",
                                            "height", "n_bands", "bounds", "scale_factor", "source_units",
                                            "source_long_name", "source_variable", "source_zarr_path"}));
  EXPECT_EQ(meta["timestamps"], core::Json::array({"2024-01-01 00:00:00", "2024-01-01 06:00:00", "2024-01-01 12:00:00"}));
  // Each value is the share of the time span that has passed: 0, 6 and 12 hours out of 12 give 0,
  // 0.5 and 1.
  EXPECT_EQ(meta["t_norms"], core::Json::array({0.0, 0.5, 1.0}));
  // The coordinates are pixel centres, and the origin lies half a pixel of 0.25 outside the first
  // ones: 10 - 0.125 = 9.875 and 50 + 0.125 = 50.125. The row step is negative because rows run
  // southwards.
  EXPECT_EQ(meta["transform"], core::Json::array({0.25, 0.0, 9.875, 0.0, -0.25, 50.125}));
  EXPECT_EQ(meta["trans_matrix"], meta["transform"]);
  // West, south, east and north edges: 9.875 + 2 * 0.25 = 10.375 is the east one, and 50.125 - 3 *
  // 0.25 = 49.375 the south one.
  EXPECT_EQ(meta["bounds"], core::Json::array({9.875, 49.375, 10.375, 50.125}));
  EXPECT_EQ(meta["crs"], kWgs84Wkt);
  EXPECT_EQ(meta["width"], 2);
  EXPECT_EQ(meta["height"], 3);
  EXPECT_EQ(meta["source_units"], "K");
  EXPECT_EQ(meta["source_long_name"], "Air temperature");
  EXPECT_EQ(meta["source_variable"], "t2m");
  EXPECT_EQ(meta["source_zarr_path"], path);

  // A single longitude: its pixel size defaults to 0.25.
  const std::string single = store(dir, "r.zarr", {"--frames", "1", "--size", "1x3"});
  const core::Json r = ZarrVevaSource(single, std::nullopt, std::nullopt, std::nullopt).build_meta_info();
  EXPECT_EQ(r["transform"], core::Json::array({0.25, 0.0, 9.875, 0.0, -0.25, 50.125}));
  EXPECT_EQ(r["bounds"], core::Json::array({9.875, 49.375, 10.125, 50.125}));
  // With one frame the time span is zero, and the single value has to be 0 and not the result of
  // dividing by that span.
  EXPECT_EQ(r["t_norms"], core::Json::array({0.0}));
  EXPECT_EQ(r["source_units"], "");
}

// Stored samples of frame t as doubles, for the fixture's sample types.
std::vector<double> stored_frame(const std::string& path, const std::string& var, int t, std::size_t count,
                                 const std::string& type) {
  std::ifstream in(fs::path(path) / var / (std::to_string(t) + ".0.0"), std::ios::binary);
  std::vector<double> out(count);
  const auto read = [&]<class T>(T) {
    std::vector<T> v(count);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
    // Widening to double rounds large 8-byte integers, for example INT64_MIN + 1 to -2^63. The
    // expected values stay correct because such samples are either listed as nodata or lie so far
    // outside the range that the clamp gives the same endpoint.
    std::copy(v.begin(), v.end(), out.begin());
  };
  // A type without a branch of its own is read as float32, so a new fixture type of another width
  // needs one here, or the samples come out as unrelated numbers.
  if (type == "Int16") read(std::int16_t{});
  else if (type == "Int64") read(std::int64_t{});
  else if (type == "UInt64") read(std::uint64_t{});
  else if (type == "Float64") read(double{});
  else read(float{});
  return out;
}

TEST(ZarrVevaSource, FillValuesAndCfMissingValuesReadAsNodata) {
  TempDir dir;
  // Nodata is decided on the stored value, before scaling: the packed case marks the stored
  // -32767, not 0.01 * -32767 + 250. Its neighbour -32766 is ordinary data, becomes about -77.66
  // and clips to the lower end, 260, which normalises to 0.
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::string> args;  // fixture options beside the common ones
    // The fixture's default latitudes fall and its longitudes rise, so frames are served as stored
    // and these positions hold for both. An entry is needed for each sample that reads as NaN; any
    // other sample is compared as a number.
    std::vector<std::array<int, 3>> nodata;  // t, row, col read as NaN
    // The fill value has to be compared in the type of the samples. A float32 sample written as
    // 1e+20 widens to a slightly different double, and 2^53 + 1 = 9007199254740993 becomes
    // 9007199254740992 as a double, which would also mark the neighbour that is data.
    std::pair<double, double> range;
  };
  // Each store writes its nodata samples with --value-at; a sample that only
  // looks like one (a near miss, or a value below the range) stays data.
  const Case cases[] = {
      {"fill_value", "Float32", {"--low", "255", "--high", "285", "--fill-value", "-9999", "--value-at", "0,1,2,-9999,1,0,0,-9998"}, {{0, 1, 2}},
       {260.0, 280.0}},
      {"_FillValue of packed int16", "Int16",
       {"--scale-factor", "0.01", "--add-offset", "250", "--low", "1000", "--high", "3000", "--fill-attr", "-32767",
        "--value-at", "1,2,3,-32767,0,0,0,-32766"},
       {{1, 2, 3}}, {260.0, 280.0}},
      {"missing_value list and fill_value", "Int16",
       {"--low", "10", "--high", "90", "--fill-value", "-1", "--missing-value", "-2,-3", "--value-at",
        "0,0,1,-1,0,0,2,-2,2,1,1,-3,1,1,1,-4"},
       {{0, 0, 1}, {0, 0, 2}, {2, 1, 1}}, {0.0, 100.0}},
      {"scalar missing_value of a float64 store", "Float64",
       {"--missing-value", "1e+20", "--value-at", "2,2,0,1e+20"}, {{2, 2, 0}}, {0.0, 1.0}},
      {"fill_value of a float32 that is no double", "Float32",
       {"--fill-value", "1e+20", "--value-at", "0,2,3,1e+20"}, {{0, 2, 3}}, {0.0, 1.0}},
      // 8-byte integers: their neighbours round to the fill value as doubles.
      {"INT64_MIN fill_value beside INT64_MIN + 1 and + 512", "Int64",
       {"--low", "10", "--high", "90", "--fill-value", "-9223372036854775808", "--value-at",
        "0,0,0,-9223372036854775808,0,0,1,-9223372036854775807,1,2,3,-9223372036854775296"},
       {{0, 0, 0}}, {0.0, 100.0}},
      {"UINT64_MAX fill_value and a _FillValue past 2^53", "UInt64",
       {"--low", "10", "--high", "90", "--fill-value", "18446744073709551615", "--fill-attr", "9007199254740993",
        "--value-at",
        "0,0,0,18446744073709551615,0,0,1,18446744073709551614,1,1,1,9007199254740993,1,1,2,9007199254740992,"
        "2,0,3,9007199254740994"},
       {{0, 0, 0}, {1, 1, 1}}, {0.0, 100.0}},
  };
  constexpr std::size_t kPlane = 3 * 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--frames", "3", "--size", "4x3", "--type", c.type};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case is a reference into the array, so subtracting the array's start gives its index and
    // with it a distinct store name. Copying the case in the loop would break this.
    const std::string path = store(dir, "s" + std::to_string(&c - cases) + ".zarr", args);
    ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.range, core::DType::f32);
    const std::vector<std::int64_t> all{0, 1, 2};
    const core::HostArray block = source.read_timesteps(all);
    const auto v = block.span<float>();
    // Scale and offset are narrowed to float32 before use, as is the range. The expected values
    // are compared for equality, so they have to go through the same precision and not be computed
    // in double.
    const auto scale = static_cast<float>(source.scale_factor()), offset = static_cast<float>(source.add_offset());
    const auto lo = static_cast<float>(c.range.first), hi = static_cast<float>(c.range.second);
    for (int t = 0; t < 3; ++t) {
      const std::vector<double> raw = stored_frame(path, "t2m", t, kPlane, c.type);
      for (std::size_t p = 0; p < kPlane; ++p) {
        // Turns the flat position back into row and column of a frame 4 wide: position 6 is row 1,
        // column 2.
        const std::array<int, 3> at{t, static_cast<int>(p / 4), static_cast<int>(p % 4)};
        const float got = v[static_cast<std::size_t>(t) * kPlane + p];
        if (std::find(c.nodata.begin(), c.nodata.end(), at) != c.nodata.end()) {
          EXPECT_TRUE(std::isnan(got)) << t << " " << p;
          continue;
        }
        float physical = static_cast<float>(raw[p]);
        // Multiply first, then add, both in float32: another order or precision could round the
        // last bit differently. A stored 2000 with scale 0.01 and offset 250 is about 270, the
        // middle of 260 to 280, and normalises to about 0.5.
        if (scale != 1.0f || offset != 0.0f) physical = physical * scale + offset;
        const float expected = (std::clamp(physical, lo, hi) - lo) / (hi - lo);
        EXPECT_EQ(got, expected) << t << " " << p << " raw " << raw[p];
      }
    }
  }
}

TEST(ZarrVevaSource, FramesAreServedNorthUpWhateverTheCoordinateOrder) {
  TempDir dir;
  struct Case {
    // Each text is a start and a step for the fixture, so "40,1" with 3 rows means latitudes 40,
    // 41 and 42.
    std::string lat, lon;
    bool rows_reversed, cols_reversed;
  };
  // 4 x 3 frames: latitudes 40, 41, 42 rising or 42, 41, 40 falling;
  // longitudes 10..13 rising or 13..10 falling.
  const Case cases[] = {{"42,-1", "10,1", false, false},
                        {"40,1", "10,1", true, false},
                        {"42,-1", "13,-1", false, true},
                        {"40,1", "13,-1", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lat + " / " + c.lon);
    const std::string path = store(dir, "o" + std::to_string(&c - cases) + ".zarr",
                                   {"--frames", "2", "--size", "4x3", "--lat", c.lat, "--lon", c.lon});
    ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0},
                          core::DType::f32);
    // The frames are asked for in reverse, so turning rows and columns is tested together with the
    // order of the request and each slot has to be turned from its own frame.
    const std::vector<std::int64_t> frames{1, 0};
    const core::HostArray block = source.read_timesteps(frames);
    const auto v = block.span<float>();
    for (std::size_t j = 0; j < 2; ++j) {
      const std::vector<float> raw = raw_frame(path, "t2m", static_cast<int>(frames[j]), 12);
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 4; ++col) {
          // Finds the stored sample that belongs at a served position. With both axes reversed,
          // served row 0, column 0 comes from stored row 2, column 3, which is offset 2 * 4 + 3 =
          // 11.
          const std::size_t sr = c.rows_reversed ? 2 - r : r, sc = c.cols_reversed ? 3 - col : col;
          // With a range of 0 to 1 the normalisation leaves samples inside it unchanged, so the
          // served value can be compared with the raw one directly.
          EXPECT_EQ(v[j * 12 + r * 4 + col], raw[sr * 4 + sc]) << r << " " << col;
        }
      }
    }
    // Every store describes the same grid: the first row at 42, the first
    // column at 10, edges half a pixel out.
    const core::Json meta = source.build_meta_info();
    EXPECT_EQ(meta["transform"], core::Json::array({1.0, 0.0, 9.5, 0.0, -1.0, 42.5}));
    EXPECT_EQ(meta["bounds"], core::Json::array({9.5, 39.5, 13.5, 42.5}));
  }
}

// Rewrites the metadata entry `key` of a store, in its file and in the
// consolidated metadata alike.
void edit_metadata(const std::string& path, const std::string& key, const std::function<void(core::Json&)>& edit) {
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return core::json_loads(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  const auto write = [](const fs::path& file, const core::Json& value) {
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before anything reads the file again.
    std::ofstream(file) << core::json_dumps(value);
  };
  core::Json entry = read(fs::path(path) / key);
  edit(entry);
  write(fs::path(path) / key, entry);
  core::Json consolidated = read(fs::path(path) / ".zmetadata");
  // The edited entry replaces the consolidated one as a whole, and assigning by key also creates
  // it if absent. A key dropped by unconsolidate would therefore return, so edits to that key
  // belong before the drop.
  consolidated["metadata"][key] = entry;
  write(fs::path(path) / ".zmetadata", consolidated);
}

// Opening for writing truncates, so the bytes replace the former content entirely and the file can
// get shorter. Binary mode keeps each byte as given.
void write_bytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

void write_doubles(const fs::path& file, const std::vector<double>& values) {
  // Writes eight bytes per value in the host's byte order, with no header. The number of values
  // has to fill the chunk that the array's metadata declares.
  write_bytes(file, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double)));
}

// Drops the entry `key` from the consolidated metadata only.
void unconsolidate(const std::string& path, const std::string& key) {
  const fs::path file = fs::path(path) / ".zmetadata";
  std::ifstream in(file);
  core::Json consolidated =
      core::json_loads(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  // The array's own metadata file stays in place, which leaves the store inconsistent: the array
  // exists on disk but is not listed.
  consolidated["metadata"].erase(key);
  // The file is parsed completely before this line, which has to be so, because opening it for
  // writing empties it.
  std::ofstream(file) << core::json_dumps(consolidated);
}

TEST(ZarrVevaSource, BrokenStoresNameTheStoreAndTheKey) {
  TempDir dir;
  struct Case {
    std::string name;
    // Runs on a complete and valid store and receives its path. Each case damages one thing, so
    // the message can be tied to that cause.
    std::function<void(const std::string&)> breakage;
    // Compared as the beginning of the error only. Some entries stop in mid-sentence, as after "it
    // knows " or "more than the ", because what follows is left open.
    std::string message;  // after "Zarr store '<path>': "
    // Set where opening succeeds and the fault appears only once samples are decoded; the frames
    // are then read as well.
    bool at_read = false;
  };
  // Returns an edit for edit_metadata. It keeps only the pointer, which is enough because the
  // callers pass string literals.
  const auto dtype = [](const char* d) { return [d](core::Json& a) { a["dtype"] = d; }; };
  const auto packing = [](const char* name, double v) { return [name, v](core::Json& a) { a[name] = v; }; };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"truncated .zarray", [](const std::string& p) { write_bytes(fs::path(p) / "t2m/.zarray", "{\"chunks\": [1, 3"); },
       "'t2m/.zarray' is not valid JSON (Expecting ',' delimiter: line 1 column 17 (char 16))"},
      {"truncated .zmetadata", [](const std::string& p) { write_bytes(fs::path(p) / ".zmetadata", "{\"metadata\": {"); },
       "'.zmetadata' is not valid JSON (Expecting property name enclosed in double quotes: line 1 column 15 (char 14))"},
      {"unknown compressor",
       [](const std::string& p) {
         edit_metadata(p, "t2m/.zarray", [](core::Json& a) { a["compressor"] = core::Json{{"id", "nosuch"}}; });
       },
       "'t2m/.zarray' names the compressor 'nosuch', which this build cannot decode (it knows "},
      {"dtype no reader knows", [&](const std::string& p) { edit_metadata(p, "t2m/.zarray", dtype("<i3")); },
       "'t2m/.zarray' declares the dtype '<i3', which is no sample type a Zarr array can hold here"},
      {"text dtype", [&](const std::string& p) { edit_metadata(p, "t2m/.zarray", dtype("<U1")); },
       "'t2m/.zarray' declares the dtype '<U1', which holds no numbers: only boolean, integer and floating-point "
       "variables can be read"},
      {"booleans over float chunks", [](const std::string& p) {
         // The fill value changes along with the type so that it fits a boolean, leaving the chunk
         // size as the fault: 12 values of one byte need 12 bytes, while the file still holds 12
         // float32 samples, 48 bytes.
         edit_metadata(p, "t2m/.zarray", [](core::Json& a) { a["dtype"] = "|b1", a["fill_value"] = false; });
       },
       "'t2m/0.0.0' holds 48 bytes, but 't2m/.zarray' declares uncompressed chunks of 1 x 3 x 4 values of '|b1' "
       "(12 bytes)"},
      {"float64 over float32 chunks", [&](const std::string& p) { edit_metadata(p, "t2m/.zarray", dtype("<f8")); },
       "'t2m/0.0.0' holds 48 bytes, but 't2m/.zarray' declares uncompressed chunks of 1 x 3 x 4 values of '<f8' "
       "(96 bytes)"},
      {"booleans that are no booleans",
       [&](const std::string& p) {
         edit_metadata(p, "t2m/.zarray", [](core::Json& a) { a["dtype"] = "|b1", a["fill_value"] = false; });
         for (const char* chunk : {"t2m/0.0.0", "t2m/1.0.0", "t2m/2.0.0"}) {
           // Eleven bytes of 1 and one of 2 make exactly the 12 bytes declared, so the size check
           // passes and the value 2 is what gets refused. All three frames are rewritten, as the
           // other chunks would still hold 48 bytes.
           write_bytes(fs::path(p) / chunk, std::string(11, '\1') + std::string(1, '\2'));
         }
       },
       "'t2m/.zarray' declares booleans (|b1), but a chunk holds the byte 2.0", true},
      {"fill value that is no number",
       [](const std::string& p) { edit_metadata(p, "t2m/.zarray", [](core::Json& a) { a["fill_value"] = "abc"; }); },
       "'t2m/.zarray' gives the fill_value \"abc\", which is not a number"},
      {"_FillValue that is no number",
       [](const std::string& p) { edit_metadata(p, "t2m/.zattrs", [](core::Json& a) { a["_FillValue"] = "x"; }); },
       "'t2m/.zattrs' gives the _FillValue \"x\", which is not a number"},
      {"NaN time label",
       [](const std::string& p) {
         // One label for each of the three frames, with the fault in the middle, so the reported
         // index has to be that of the bad label and not of the first one.
         const double times[3] = {0.0, std::nan(""), 48.0};
         write_bytes(fs::path(p) / "time/0", std::string(reinterpret_cast<const char*>(times), sizeof(times)));
       },
       "the time coordinate 'time' holds nan at index 1, which is no time label"},
      {"time label past the years of a date",
       [](const std::string& p) { write_doubles(fs::path(p) / "time/0", {0.0, 1e300, 48.0}); },
       "the time coordinate 'time' holds 1e+300 at index 1, which as 'hours since 2024-01-01 00:00:00' is no date "
       "between the years 1 and 9999"},
      // v * scale + offset is no number for any v: nothing to train on,
      // and a meta.json that is no JSON.
      {"infinite scale_factor",
       [&](const std::string& p) { edit_metadata(p, "t2m/.zattrs", packing("scale_factor", kInf)); },
       "'t2m/.zattrs' gives the scale_factor inf, which is not a finite number"},
      {"NaN scale_factor",
       [&](const std::string& p) { edit_metadata(p, "t2m/.zattrs", packing("scale_factor", std::nan(""))); },
       "'t2m/.zattrs' gives the scale_factor nan, which is not a finite number"},
      {"NaN add_offset",
       [&](const std::string& p) { edit_metadata(p, "t2m/.zattrs", packing("add_offset", std::nan(""))); },
       "'t2m/.zattrs' gives the add_offset nan, which is not a finite number"},
      // A coordinate chunk missing from the store reads as the fill value
      // (0 for null), and a repeated value places two rows at one latitude:
      // either gives a georeference no reader can use.
      {"missing latitude chunk, fill_value null",
       [](const std::string& p) { fs::remove(fs::path(p) / "latitude/0"); },
       "the coordinate 'latitude' is not strictly monotonic: 0.0 at index 1 follows 0.0 (its chunk 'latitude/0', "
       "which holds index 0, is missing from the store and reads as the fill value)"},
      {"missing longitude chunk, fill_value null",
       [](const std::string& p) { fs::remove(fs::path(p) / "longitude/0"); },
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: 0.0 at index 1 "
       "follows 0.0 (its chunk 'longitude/0', which holds index 0, is missing from the store and reads as the fill "
       "value)"},
      {"missing latitude chunk, fill_value NaN",
       [](const std::string& p) {
         // Zarr metadata spells this fill value as the text "NaN". The absent chunk then reads as
         // NaN throughout, so the finite check reports index 0, whereas with null it reads as
         // zeros and the repeat is found at index 1.
         edit_metadata(p, "latitude/.zarray", [](core::Json& a) { a["fill_value"] = "NaN"; });
         fs::remove(fs::path(p) / "latitude/0");
       },
       "the coordinate 'latitude' holds nan at index 0; coordinate values must be finite (its chunk 'latitude/0', "
       "which holds index 0, is missing from the store and reads as the fill value)"},
      {"missing longitude chunk, fill_value NaN",
       [](const std::string& p) {
         // The same for longitudes: the finite check has to come before steps are taken modulo
         // 360, since a NaN has no direction.
         edit_metadata(p, "longitude/.zarray", [](core::Json& a) { a["fill_value"] = "NaN"; });
         fs::remove(fs::path(p) / "longitude/0");
       },
       "the coordinate 'longitude' holds nan at index 0; coordinate values must be finite (its chunk "
       "'longitude/0', which holds index 0, is missing from the store and reads as the fill value)"},
      {"repeated latitude", [](const std::string& p) { write_doubles(fs::path(p) / "latitude/0", {50.0, 49.75, 49.75}); },
       "the coordinate 'latitude' is not strictly monotonic: 49.75 at index 2 follows 49.75"},
      {"longitudes turning back",
       [](const std::string& p) { write_doubles(fs::path(p) / "longitude/0", {10.0, 10.25, 10.5, 10.25}); },
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: 10.25 at index 3 "
       "follows 10.5"},
      {"infinite longitude",
       [](const std::string& p) {
         // Four values, matching the default width, so the infinite one is the only fault and the
         // chunk keeps its declared size.
         write_doubles(fs::path(p) / "longitude/0", {10.0, 10.25, std::numeric_limits<double>::infinity(), 10.75});
       },
       "the coordinate 'longitude' holds inf at index 2"},
      // GDAL lists only the arrays the consolidated metadata declares.
      {"array missing from .zmetadata, truncated .zarray",
       [](const std::string& p) {
         // Two faults at once: the listing lacks the array and the array's own file is cut short.
         // The expected message names both, so that mending one does not hide the other.
         unconsolidate(p, "t2m/.zarray");
         write_bytes(fs::path(p) / "t2m/.zarray", "{\"chunks\": [1, 3");
       },
       "'t2m/.zarray' is not valid JSON (Expecting ',' delimiter: line 1 column 17 (char 16)), and .zmetadata does "
       "not list the array 't2m'"},
      {"array missing from .zmetadata", [](const std::string& p) { unconsolidate(p, "t2m/.zarray"); },
       "'t2m/.zarray' describes an array that .zmetadata does not list"},
      {"huge declared time axis",
       [](const std::string& p) {
         // 2^50 labels of 8 bytes are 2^53 bytes, about 9007199.3 GB. The variable's time axis is
         // enlarged in the same way below, so that both lengths agree and the size is the fault
         // reported.
         edit_metadata(p, "time/.zarray", [](core::Json& a) { a["shape"] = {std::int64_t{1} << 50}; });
         edit_metadata(p, "t2m/.zarray", [](core::Json& a) { a["shape"] = {std::int64_t{1} << 50, 3, 4}; });
       },
       "the time coordinate of 1125899906842624 values needs ~9007199.3 GB of memory, more than the "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = store(dir, "b" + std::to_string(&c - cases) + ".zarr", {"--frames", "3"});
    c.breakage(path);
    // The same error whether the variable is named or found as the only one.
    const std::optional<std::string> names[] = {std::nullopt, "t2m"};
    for (const std::optional<std::string>& variable : names) {
      // Stays empty if nothing is thrown, so the comparison below fails for a store that is
      // wrongly accepted.
      std::string message;
      try {
        ZarrVevaSource source(path, variable, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0});
        const std::vector<std::int64_t> all{0, 1, 2};
        if (c.at_read) source.read_timesteps(all);
      } catch (const core::ValueError& e) {
        message = e.what();
      }
      const std::string prefix = "Zarr store " + core::quote(path) + ": ";
      // Only as many characters are compared as the case states. The streamed flag tells on
      // failure whether the variable was named.
      EXPECT_EQ(message.substr(0, prefix.size() + c.message.size()), prefix + c.message) << variable.has_value();
    }
  }
}

TEST(ZarrVevaSource, HugeFramesAreRefusedBeforeTheyAreAllocated) {
  TempDir dir;
  const std::string path = store(dir, "h.zarr", {"--frames", "2"});
  // 2^21 x 2^21 pixels a frame; the chunks are absent and read as fill.
  // Coordinates would be read in full and checked when the store opens, so
  // the huge axes have none.
  for (const char* axis : {"latitude", "longitude"}) {
    // Both metadata entries and the directory have to go, so that neither the listing nor the disk
    // still shows a coordinate whose length contradicts the new shape.
    unconsolidate(path, std::string(axis) + "/.zarray");
    unconsolidate(path, std::string(axis) + "/.zattrs");
    fs::remove_all(fs::path(path) / axis);
  }
  // The dimensions get names without a coordinate array, because latitude and longitude no longer
  // exist and would have the old lengths if they did.
  edit_metadata(path, "t2m/.zattrs", [](core::Json& a) { a["_ARRAY_DIMENSIONS"] = {"time", "row", "col"}; });
  edit_metadata(path, "t2m/.zarray", [](core::Json& a) {
    // Two frames of 2^42 float32 samples take 2^45 bytes, about 35 TB, for the samples alone.
    a["shape"] = {2, std::int64_t{1} << 21, std::int64_t{1} << 21};
    a["chunks"] = {1, 1024, 1024};
  });
  // The old chunks hold 12 samples each and would contradict the declared 1024 x 1024, so they are
  // removed. An absent chunk is legal in Zarr and stands for the fill value.
  for (const char* chunk : {"t2m/0.0.0", "t2m/1.0.0"}) fs::remove(fs::path(path) / chunk);
  // Opening has to succeed, since the shape alone costs no memory. The refusal belongs to
  // read_timesteps, where the number of frames is known.
  ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0});
  EXPECT_EQ(source.height(), std::int64_t{1} << 21);
  const std::vector<std::int64_t> all{0, 1};
  std::string message;
  try {
    source.read_timesteps(all);
  } catch (const core::ValueError& e) {
    message = e.what();
  }
  // Searches for the part of the message that is certain and stops before the amount of memory,
  // which the test leaves open.
  EXPECT_NE(message.find("Zarr store " + core::quote(path) + ": reading 2 frames of 2097152 x 2097152 of variable "
                         "'t2m' needs ~"),
            std::string::npos)
      << message;
}

// Replaces the values of the one-axis coordinate `name` (as many as the
// fixture wrote) by `values`, stored in chunks of `chunk` values, the last
// one padded as Zarr pads it.
void set_coordinate(const std::string& path, const std::string& name, const std::vector<double>& values,
                    std::size_t chunk) {
  // Only the chunk length is changed and the declared shape stays, so the number of values has to
  // equal the length the fixture gave the axis.
  edit_metadata(path, name + "/.zarray", [&](core::Json& a) { a["chunks"] = {chunk}; });
  // Runs once for each chunk begun: 12 values in chunks of 4 write files 0, 1 and 2. The chunk
  // length has to be at least 1, as with 0 the product would never reach the number of values.
  for (std::size_t k = 0; k * chunk < values.size(); ++k) {
    // Starts as a full chunk of zeros, so a short last part is already padded: 5 values in chunks
    // of 4 leave one value and three zeros in file 1.
    std::vector<double> part(chunk, 0.0);
    const std::size_t end = std::min(values.size(), (k + 1) * chunk);
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(k * chunk),
              values.begin() + static_cast<std::ptrdiff_t>(end), part.begin());
    write_doubles(fs::path(path) / name / std::to_string(k), part);
  }
}

// `n` longitudes from `first` in steps of `step`, as written.
std::vector<double> steps(double first, double step, int n) {
  std::vector<double> v;
  // Each value is computed from the first one and not from its predecessor, so rounding does not
  // add up along a long axis.
  for (int i = 0; i < n; ++i) v.push_back(first + step * i);
  return v;
}

// The same, as a store of the -180 .. 180 convention writes them: in
// (-180, 180].
std::vector<double> wrapped(double first, double step, int n) {
  std::vector<double> v = steps(first, step, n);
  // Shifts by one turn at most, so the input has to lie in (-540, 540]. 180 stays, 181 becomes
  // -179 and -180 becomes 180.
  for (double& x : v) x = x > 180.0 ? x - 360.0 : x <= -180.0 ? x + 360.0 : x;
  return v;
}

// Longitudes advance with their steps taken modulo 360 and are never
// wrapped: a grid across the antimeridian keeps its values, its columns
// run on past 180 east, and every value is served where the column order
// puts it. Grids that need no wrap read as they always did.
TEST(ZarrVevaSource, LongitudesAdvanceModulo360AcrossTheAntimeridian) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<double> lon;
    std::string lat;  // START,STEP of the fixture
    int rows;
    bool rows_reversed, cols_reversed;
    // The edges are the stored values of the outer columns moved by half a pixel, so west can be
    // greater than east: for 170 to -170 they are 169.5 and -169.5, not 190.5. The transform alone
    // places the last columns past 180.
    double px, west, east;  // pixel width; outer edges of the first and last column served
    double north, south;    // outer edges of the first and last row served
  };
  // Values 170 to 179 followed by -180, written out because wrapped() would give 180 there. The
  // step from 179 to -180 is +1 modulo 360, so the only wrap is at the last step.
  std::vector<double> before_180 = steps(170.0, 1.0, 10);
  before_180.push_back(-180.0);
  const Case cases[] = {
      // 170, 171, ..., 180, -179, ..., -170: columns at 170 .. 190 east.
      {"across the antimeridian", wrapped(170.0, 1.0, 21), "50,-1", 2, false, false, 1.0, 169.5, -169.5, 50.5, 48.5},
      {"across the antimeridian, falling", wrapped(-170.0, -1.0, 21), "50,-1", 2, false, true, 1.0, 169.5, -169.5,
       50.5, 48.5},
      {"across the antimeridian, latitudes rising", wrapped(170.0, 1.0, 21), "49,1", 2, true, false, 1.0, 169.5,
       -169.5, 50.5, 48.5},
      {"wrapping at the first step", wrapped(180.0, 1.0, 11), "50,-1", 2, false, false, 1.0, 179.5, -169.5, 50.5,
       48.5},
      {"wrapping at the first step, falling", wrapped(-179.0, -1.0, 11), "50,-1", 2, false, true, 1.0, 170.5, -178.5,
       50.5, 48.5},
      {"wrapping at the last step", before_180, "50,-1", 2, false, false, 1.0, 169.5, -179.5, 50.5, 48.5},
      {"a quarter degree across the antimeridian", {179.5, 179.75, -180.0, -179.75}, "50,-1", 2, false, false, 0.25,
       179.375, -179.625, 50.5, 48.5},
      {"0 .. 360 across Greenwich", {350.0, 355.0, 0.0, 5.0, 10.0}, "50,-1", 2, false, false, 5.0, 347.5, 12.5, 50.5,
       48.5},
      {"one turn in four steps", {90.0, 180.0, -90.0, 0.0}, "50,-1", 2, false, false, 90.0, 45.0, 45.0, 50.5, 48.5},
      {"0 .. 359", steps(0.0, 1.0, 360), "50,-1", 2, false, false, 1.0, -0.5, 359.5, 50.5, 48.5},
      {"-180 .. 179", steps(-180.0, 1.0, 360), "50,-1", 2, false, false, 1.0, -180.5, 179.5, 50.5, 48.5},
      {"359 .. 0", steps(359.0, -1.0, 360), "50,-1", 2, false, true, 1.0, -0.5, 359.5, 50.5, 48.5},
      {"one column", {180.0}, "50,-1", 2, false, false, 0.25, 179.875, 180.125, 50.5, 48.5},
      {"one row across the antimeridian", wrapped(170.0, 1.0, 21), "50,-1", 1, false, false, 1.0, 169.5, -169.5,
       50.125, 49.875},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = static_cast<int>(c.lon.size());
    const std::string path = store(dir, "w" + std::to_string(&c - cases) + ".zarr",
                                   {"--frames", "2", "--size", std::to_string(w) + "x" + std::to_string(c.rows),
                                    "--lat", c.lat});
    // Replaces the longitudes after the fixture has made an axis of the same length, all in one
    // chunk. This has to happen before the source opens the store, which reads the coordinates.
    set_coordinate(path, "longitude", c.lon, c.lon.size());
    ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0},
                          core::DType::f32);
    const std::vector<std::int64_t> frames{1, 0};
    const core::HostArray block = source.read_timesteps(frames);
    const auto v = block.span<float>();
    const std::size_t plane = c.lon.size() * static_cast<std::size_t>(c.rows);
    for (std::size_t j = 0; j < 2; ++j) {
      const std::vector<float> raw = raw_frame(path, "t2m", static_cast<int>(frames[j]), plane);
      for (std::size_t r = 0; r < static_cast<std::size_t>(c.rows); ++r) {
        for (std::size_t col = 0; col < c.lon.size(); ++col) {
          const std::size_t sr = c.rows_reversed ? c.rows - 1 - r : r;
          // Depends on the direction of the columns only: crossing the antimeridian does not roll
          // the samples. In the first case the column at 170 stays first and the one at -170 last.
          const std::size_t sc = c.cols_reversed ? c.lon.size() - 1 - col : col;
          // Stops at the first mismatch, since one wrongly placed column would otherwise report up
          // to 1440 samples in the widest cases.
          ASSERT_EQ(v[j * plane + r * c.lon.size() + col], raw[sr * c.lon.size() + sc])
              << r << " " << col;
        }
      }
    }
    const core::Json meta = source.build_meta_info();
    // A single row has no neighbour to measure a step from, so its height defaults to 0.25 and its
    // edges are 50.125 and 49.875.
    const double py = c.rows > 1 ? 1.0 : 0.25;
    EXPECT_EQ(meta["transform"], core::Json::array({c.px, 0.0, c.west, 0.0, -py, c.north}));
    EXPECT_EQ(meta["bounds"], core::Json::array({c.west, c.south, c.east, c.north}));
  }
}

// A coordinate that does not advance in one direction, even with its steps
// taken modulo 360 where it is a longitude, is refused when the store
// opens, with its real cause: a chunk is blamed only when one is missing.
// Latitudes are never wrapped.
TEST(ZarrVevaSource, CoordinatesThatDoNotAdvanceAreRefusedWithTheirCause) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string axis;
    // A longitude step is taken the shorter way round: 179 to -179 is +2 and back again is -2, a
    // change of direction, while 180 to -180 is 0. The steps also have to stay within one turn: 0,
    // 120, -120, 0, 120 advances by 120 each time, but adds up to 480.
    std::vector<double> values;
    std::size_t chunk;          // values per coordinate chunk
    std::optional<int> remove;  // a chunk to take from the store
    std::string message;        // after "Zarr store '<path>': "
  };
  // The extreme values in the cases have reasons of their own. From -5e-324 to 180 is slightly
  // more than 180 degrees eastwards, so the shorter way is west, although the difference rounds to
  // exactly 180. Latitudes 1.7e308 and 1e308 lie 0.7e308 apart, so an edge at 2.05e308 exceeds the
  // largest double, about 1.8e308.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"the antimeridian twice", "longitude", {179.0, 180.0, -180.0, -179.0}, 4, std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: -180.0 at index "
       "2 follows 180.0, the same meridian"},
      {"a zigzag across the antimeridian", "longitude", {179.0, -179.0, 179.0, -179.0}, 4, std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: 179.0 at index "
       "2 follows -179.0"},
      {"turning back past the antimeridian", "longitude", {179.0, 180.0, -179.0, 180.0}, 4, std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: 180.0 at index "
       "3 follows -179.0"},
      {"round the globe twice", "longitude", {0.0, 120.0, -120.0, 0.0, 120.0}, 5, std::nullopt,
       "the coordinate 'longitude' goes round the globe more than once: with its steps taken modulo 360, 120.0 at "
       "index 4 lies 480.0 degrees from 0.0 at index 0"},
      {"NaN written beside the antimeridian", "longitude", {179.0, 180.0, nan, -179.0}, 4, std::nullopt,
       "the coordinate 'longitude' holds nan at index 2; coordinate values must be finite"},
      // Steps are exact modulo 360, however large the values: 1e308 to
      // -1e308 overflows as a difference, and a difference of values far
      // past a turn rounds by many turns (the rounded differences of the
      // second store give steps of -48, -16 and -40 degrees, the exact ones
      // -48, 88 and -40).
      {"a difference past the range of a double", "longitude", {10.0, 5.0, 1e308, -1e308}, 4, std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: -1e+308 at "
       "index 3 follows 1e+308"},
      {"differences that round by many turns", "longitude", {4.08e-312, -1.617e211, -1.39e208, 2.71e-312}, 4,
       std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: -1.39e+208 at "
       "index 2 follows -1.617e+211"},
      {"differences that round by many turns, steps -96 and 64", "longitude",
       {4.08e-312, -1.619e211, -1.389e208, 2.71e-312}, 4, std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: -1.389e+208 at "
       "index 2 follows -1.619e+211"},
      // From -5e-324 to 180 is a hair less than half a turn west.
      {"a half turn decided by the rounding error", "longitude", {-5e-324, 180.0, -179.0}, 3, std::nullopt,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: -179.0 at index "
       "2 follows 180.0"},
      // Monotonic, but the transform and the bounds would not be finite.
      {"pixels wider than a double", "longitude", {-1e308, 1e308}, 2, std::nullopt,
       "the coordinate 'longitude' gives no finite grid: its pixels are inf wide, with outer edges at -inf and inf; "
       "coordinate values must leave their pixel edges finite"},
      {"an edge past the range of a double", "latitude", {1.7e308, 1e308}, 2, std::nullopt,
       "the coordinate 'latitude' gives no finite grid: its pixels are 6.999999999999999e+307 wide, with outer edges "
       "at inf and 6.5e+307; coordinate values must leave their pixel edges finite"},
      {"latitudes past the pole", "latitude", {89.0, 90.0, -89.0}, 3, std::nullopt,
       "the coordinate 'latitude' is not strictly monotonic: -89.0 at index 2 follows 90.0"},
      // Chunks of 4: the second, indexes 4 to 7, reads as 0.
      {"a missing chunk across the antimeridian", "longitude", wrapped(174.0, 1.0, 12), 4, 1,
       "the coordinate 'longitude' is not strictly monotonic, even with its steps taken modulo 360: 0.0 at index 4 "
       "follows 177.0 (its chunk 'longitude/1', which holds index 4, is missing from the store and reads as the fill "
       "value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool lon = c.axis == "longitude";
    const std::size_t n = c.values.size();
    // The size is width x height, so the tested axis comes first for longitudes and second for
    // latitudes. The other axis gets two values and keeps the fixture's valid coordinate, which
    // leaves one possible cause for the refusal.
    const std::string size = lon ? std::to_string(n) + "x2" : "2x" + std::to_string(n);
    const std::string path = store(dir, "d" + std::to_string(&c - cases) + ".zarr", {"--frames", "1", "--size", size});
    set_coordinate(path, c.axis, c.values, c.chunk);
    // Has to follow set_coordinate, which writes every chunk of the axis. With chunk 1 gone,
    // indexes 4 to 7 read as 0, and the step from 177 to 0 goes west where the earlier ones went
    // east.
    if (c.remove) fs::remove(fs::path(path) / c.axis / std::to_string(*c.remove));
    // Construction alone has to fail, with no frame read, so a bad grid is reported before any
    // work on the samples begins.
    expect_error<core::ValueError>(
        [&] { ZarrVevaSource(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0}); },
        "Zarr store " + core::quote(path) + ": " + c.message);
  }
}

}  // namespace
}  // namespace zorvkit::encoder
