/*
 * Checks how the records are read, written and searched, using JSON built in the tests and one
 * golden text file. Each test makes its own input, from a literal, from the smallest accepted
 * object or from a record set up by fields, so none depends on another's result. Key order is
 * compared as a list of names, values by the records' own equality, and failures by error type
 * and, in many cases, by message. One test ends a fully filled record under an allocation limit.
 */
#include "zorvkit/format/meta.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/allocation_peak.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::format {
namespace {

using core::Json;
using testing::expect_error;

// Names in the order the object yields them, so that comparing with a Keys list checks the written
// order and not just which keys exist.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

using Keys = std::vector<std::string>;

// A Meta of the given shape, axes and sample type, the rest as defaults.
Meta cube_meta(std::vector<std::int64_t> shape, std::vector<std::string> axes, std::string dtype) {
  Meta meta;
  meta.shape = std::move(shape);
  meta.axes = std::move(axes);
  meta.dtype = std::move(dtype);
  return meta;
}

// The five keys Meta::from_dict cannot do without. Tests change, add or erase keys of this object,
// so an error they see comes from that change.
Json minimal_meta() {
  return Json{{"format", "zorv"}, {"version", "0.9"}, {"shape", {3, 100, 200, 4}},
              {"axes", {"time", "y", "x", "band"}}, {"dtype", "float32"}};
}

TEST(BandInfo, DefaultsAndKeyOrder) {
  const BandInfo only_name = BandInfo::from_dict(Json{{"name", "red"}});
  EXPECT_EQ(only_name, BandInfo{.name = "red"});
  EXPECT_EQ(keys_of(only_name.to_dict()), (Keys{"name", "scale_factor", "add_offset"}));

  // The known keys stand in the reverse of the written order, so the check on `out` fails if the
  // input order leaks through. The key "unknown" is dropped, as a band keeps no extras.
  const Json full = {{"common_name", "red"}, {"center_wavelength", 665},
                     {"fill_value", -9999},  {"valid_range", {0, 10000.5}},
                     {"unit", "1"},          {"description", "Red"},
                     {"add_offset", 0.5},    {"scale_factor", 1},
                     {"name", 5},            {"unknown", true}};
  const BandInfo band = BandInfo::from_dict(full);
  EXPECT_EQ(band.name, "5");
  const Json out = band.to_dict();
  EXPECT_EQ(keys_of(out), (Keys{"name", "scale_factor", "add_offset", "description", "unit",
                                "valid_range", "fill_value", "center_wavelength", "common_name"}));
  // Converted fields become floats; as-read fields keep their JSON kind.
  EXPECT_TRUE(out["scale_factor"].is_number_float());
  EXPECT_TRUE(out["fill_value"].is_number_integer());
  EXPECT_EQ(out["fill_value"], -9999);
  EXPECT_TRUE(out["center_wavelength"].is_number_integer());
  EXPECT_TRUE(out["valid_range"][0].is_number_integer());
  EXPECT_EQ(BandInfo::from_dict(out), band);

  EXPECT_EQ(BandInfo::from_dict(Json{{"name", "b"}, {"scale_factor", "0.0001"}}).scale_factor,
            0.0001);
}

TEST(BandInfo, ValidRangeNullMissingOrEmpty) {
  EXPECT_TRUE(BandInfo::from_dict(Json{{"name", "b"}, {"valid_range", nullptr}})
                  .valid_range.is_null());
  const BandInfo empty = BandInfo::from_dict(Json{{"name", "b"}, {"valid_range", Json::array()}});
  EXPECT_EQ(empty.to_dict()["valid_range"], Json::array());
}

TEST(BandInfo, RejectsBadInput) {
  // Anything but an object is refused before a key is looked up, so these are type errors and not
  // a missing name.
  expect_error<core::TypeError>([] { BandInfo::from_dict(Json::array()); });
  expect_error<core::TypeError>([] { BandInfo::from_dict(Json(nullptr)); });
  expect_error<core::TypeError>([] { BandInfo::from_dict(Json("red")); });
  expect_error<core::KeyError>([] { BandInfo::from_dict(Json{{"unit", "m"}}); }, "'name'");
  // A null scale is a type error, not a missing key.
  expect_error<core::TypeError>(
      [] { BandInfo::from_dict(Json{{"name", "b"}, {"scale_factor", nullptr}}); });
  // Text is a kind the conversion takes, so failing to parse it is a ValueError; a number where a
  // list belongs is a TypeError.
  expect_error<core::ValueError>(
      [] { BandInfo::from_dict(Json{{"name", "b"}, {"add_offset", "abc"}}); });
  expect_error<core::TypeError>(
      [] { BandInfo::from_dict(Json{{"name", "b"}, {"valid_range", 3}}); });
}

TEST(TimeInfo, EmptyObjectGivesDefaults) {
  const TimeInfo time = TimeInfo::from_dict(Json::object());
  EXPECT_EQ(time, TimeInfo{});
  EXPECT_EQ(time.to_dict(), (Json{{"calendar", "gregorian"}}));
  expect_error<core::ValueError>([&] { time.n_frames(); },
                                 "TimeInfo.values not set; cannot infer frame count");
  // An empty list is a known count of 0, unlike the absent list above, which throws.
  EXPECT_EQ(TimeInfo{.values = Json::array()}.n_frames(), 0);
  // A present calendar goes through the text conversion, null included.
  EXPECT_EQ(TimeInfo::from_dict(Json{{"calendar", nullptr}}).calendar, "None");
}

TEST(TimeInfo, AllKeysRoundTripInFixedOrder) {
  // The keys are again in reverse. Conversion cuts off the fraction of an id, so {1.0, 2.7} is
  // held as {1, 2}.
  const Json in = {{"sensor_id", {1.0, 2.7}},
                   {"units", "days"},
                   {"global_end", "2021-01-01"},
                   {"global_start", "2020-01-01"},
                   {"values", {"2020-01-01", "2020-02-01"}},
                   {"calendar", "julian"}};
  const TimeInfo time = TimeInfo::from_dict(in);
  EXPECT_EQ(time.sensor_id, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(time.n_frames(), 2);
  const Json out = time.to_dict();
  EXPECT_EQ(keys_of(out),
            (Keys{"calendar", "values", "global_start", "global_end", "units", "sensor_id"}));
  EXPECT_EQ(out["sensor_id"], (Json{1, 2}));
  EXPECT_EQ(TimeInfo::from_dict(out), time);
}

TEST(TimeInfo, SensorIdsMustMatchValues) {
  expect_error<core::ValueError>(
      [] { TimeInfo::from_dict(Json{{"values", {"a", "b", "c", "d"}}, {"sensor_id", {1, 1, 2}}}); },
      "time.sensor_id length 3 != time.values length 4");
  expect_error<core::ValueError>(
      [] { TimeInfo::from_dict(Json{{"values", {"a", "b", "c"}}, {"sensor_id", {1, 2}}}); },
      "time.sensor_id length 2 != time.values length 3");
  // With one of the two lists absent there is nothing to compare, so either may stand alone.
  EXPECT_NO_THROW(TimeInfo::from_dict(Json{{"values", {"a", "b", "c"}}}));
  EXPECT_NO_THROW(TimeInfo::from_dict(Json{{"sensor_id", {1, 2}}}));
  expect_error<core::ValueError>([] { TimeInfo::from_dict(Json{{"sensor_id", {1, "x"}}}); });
  expect_error<core::TypeError>([] { TimeInfo::from_dict(Json{{"sensor_id", 3}}); });
  expect_error<core::TypeError>([] { TimeInfo::from_dict(Json{{"values", true}}); });
}

TEST(SensorInfo, ReadsAndWritesInFixedOrder) {
  // Id, name and bands are converted to their field types: "7" becomes 7 and the band 1 becomes
  // "1". The object under source_assets stays as read.
  const Json in = {{"source_assets", {{"red", "B04"}}}, {"product", "L2"},
                   {"instrument", "MSI"},                {"platform", "S2A"},
                   {"bands", {1, "red"}},                {"name", "s2"},
                   {"id", "7"}};
  const SensorInfo sensor = SensorInfo::from_dict(in);
  EXPECT_EQ(sensor.id, 7);
  EXPECT_EQ(sensor.bands, (std::vector<std::string>{"1", "red"}));
  EXPECT_EQ(keys_of(sensor.to_dict()), (Keys{"id", "name", "bands", "platform", "instrument",
                                             "product", "source_assets"}));
  EXPECT_EQ(SensorInfo::from_dict(sensor.to_dict()), sensor);
  // The empty bands list is written although nothing was set, because a sensor without that key
  // could not be read back.
  EXPECT_EQ(keys_of(SensorInfo{.id = 1, .name = "x"}.to_dict()), (Keys{"id", "name", "bands"}));

  EXPECT_TRUE(sensor.observes("red"));
  EXPECT_FALSE(sensor.observes("Red"));
  EXPECT_FALSE(SensorInfo{}.observes("red"));
}

TEST(SensorInfo, RejectsBadInput) {
  // The bands check comes first, even when id and name are missing too.
  expect_error<core::ValueError>([] { SensorInfo::from_dict(Json::object()); },
                                 "sensors[].bands is required");
  expect_error<core::KeyError>(
      [] { SensorInfo::from_dict(Json{{"bands", Json::array()}, {"name", "n"}}); }, "'id'");
  // A null bands is present, so it is not reported as required; it fails as a value that is no
  // list.
  expect_error<core::TypeError>(
      [] { SensorInfo::from_dict(Json{{"bands", nullptr}, {"id", 1}, {"name", "n"}}); });
  expect_error<core::TypeError>(
      [] { SensorInfo::from_dict(Json{{"bands", 2}, {"id", 1}, {"name", "n"}}); });
  expect_error<core::TypeError>([] { SensorInfo::from_dict(Json::array()); });
}

TEST(Meta, DerivedSizes) {
  const Meta cube = cube_meta({3, 100, 200, 4}, {"time", "y", "x", "band"}, "f4");
  EXPECT_EQ(cube.n_frames(), 3);
  EXPECT_EQ(cube.height(), 100);
  EXPECT_EQ(cube.width(), 200);
  EXPECT_EQ(cube.n_bands(), 4);

  const Meta plane = cube_meta({100, 200}, {"y", "x"}, "f4");
  EXPECT_EQ(plane.n_frames(), 1);
  EXPECT_EQ(plane.n_bands(), 1);
  EXPECT_EQ(plane.height(), 100);
  EXPECT_EQ(plane.width(), 200);

  const Meta no_x = cube_meta({100, 4}, {"y", "band"}, "f4");
  // The missing x throws, yet band is still found at position 1 and gives 4.
  expect_error<core::ValueError>([&] { no_x.width(); });
  EXPECT_EQ(no_x.n_bands(), 4);
  const Meta short_shape = cube_meta({100}, {"y", "x"}, "f4");
  expect_error<core::IndexError>([&] { short_shape.width(); });
}

TEST(Meta, MinimalRecordWritesTheAlwaysKeys) {
  const Meta meta = cube_meta({3, 100, 200, 4}, {"time", "y", "x", "band"}, "f4");
  const Json out = meta.to_dict();
  // These eight keys appear even when nothing optional is set; crs, transform, missing_fill, time
  // and sensors are absent here and leave no key.
  EXPECT_EQ(keys_of(out), (Keys{"format", "version", "shape", "axes", "dtype", "bands",
                                "pixel_anchor", "use_log"}));
  EXPECT_EQ(out["format"], "zorv");
  EXPECT_EQ(out["version"], "0.9");
  EXPECT_EQ(out["bands"], Json::array());
  EXPECT_EQ(out["pixel_anchor"], "upper_left");
  EXPECT_EQ(out["use_log"], false);
  EXPECT_EQ(Meta::from_dict(out), meta);
}

TEST(Meta, FormatAndVersionChecks) {
  // Each row sets the two keys of an otherwise valid object. The row with format "other" and
  // version "1.0" is wrong in both and expects the format message, which fixes the order of the
  // checks.
  const struct {
    Json format;  // null: key missing
    Json version;
    const char* message;
  } rejected[] = {
      {nullptr, "0.9", "not a zorv meta (format=None)"},
      {"zorvx", "0.9", "not a zorv meta (format='zorvx')"},
      {1, "0.9", "not a zorv meta (format=1)"},
      {"other", "1.0", "not a zorv meta (format='other')"},
      {"zorv", nullptr, "unsupported meta version: '' (this reader handles 0.9.x)"},
      {"zorv", "0.8", "unsupported meta version: '0.8' (this reader handles 0.9.x)"},
      {"zorv", "1.0", "unsupported meta version: '1.0' (this reader handles 0.9.x)"},
      {"zorv", " 0.9", "unsupported meta version: ' 0.9' (this reader handles 0.9.x)"},
      {"zorv", "", "unsupported meta version: '' (this reader handles 0.9.x)"},
  };
  for (const auto& c : rejected) {
    Json d = minimal_meta();
    d.erase("format");
    d.erase("version");
    if (!c.format.is_null()) d["format"] = c.format;
    if (!c.version.is_null()) d["version"] = c.version;
    expect_error<core::ValueError>([&] { Meta::from_dict(d); }, c.message);
  }
  // Any text with the right beginning is accepted, "0.90" and "0.9rc" included. The last entry is
  // a JSON number, which is held and written back as the text "0.9".
  for (const Json& version : {Json("0.9"), Json("0.9.0"), Json("0.9.12"), Json("0.90"),
                              Json("0.9rc"), Json(0.9)}) {
    Json d = minimal_meta();
    d["version"] = version;
    const Meta meta = Meta::from_dict(d);
    EXPECT_EQ(meta.version, version.is_string() ? version.get<std::string>() : "0.9");
    EXPECT_TRUE(meta.to_dict()["version"].is_string());
  }
}

TEST(Meta, OptionalKeysNullMissingOrEmpty) {
  Json d = minimal_meta();
  d["sensors"] = nullptr;
  d["transform"] = nullptr;
  Meta meta = Meta::from_dict(d);
  EXPECT_FALSE(meta.sensors.has_value());
  EXPECT_FALSE(meta.transform.has_value());
  EXPECT_FALSE(meta.to_dict().contains("sensors"));
  EXPECT_EQ(meta.sensor_by_id(0), nullptr);

  // An empty list is a present value: it is kept and written, though looking up a sensor in it
  // still finds none.
  d["sensors"] = Json::array();
  meta = Meta::from_dict(d);
  ASSERT_TRUE(meta.sensors.has_value());
  EXPECT_EQ(meta.to_dict()["sensors"], Json::array());
  EXPECT_EQ(meta.sensor_by_id(0), nullptr);

  // The time key has no null form: its value goes straight to TimeInfo::from_dict, which wants an
  // object.
  d["time"] = nullptr;
  expect_error<core::TypeError>([&] { Meta::from_dict(d); });
}

TEST(Meta, KindsOfValuesAreKept) {
  Json d = minimal_meta();
  // The transform is read from six numbers in a row and written as an object with keys a to f, so
  // its form changes while its values do not.
  d["transform"] = {1, 2, 3, 4, 5, 6};
  d["missing_fill"] = -9999;
  d["use_log"] = "false";  // any non-empty text is true
  const Meta meta = Meta::from_dict(d);
  EXPECT_EQ(meta.transform, Affine(1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(meta.use_log);
  const Json out = meta.to_dict();
  EXPECT_EQ(out["transform"], (Json{{"a", 1.0}, {"b", 2.0}, {"c", 3.0},
                                    {"d", 4.0}, {"e", 5.0}, {"f", 6.0}}));
  EXPECT_TRUE(out["missing_fill"].is_number_integer());
  EXPECT_EQ(meta.to_json().find("-9999.0"), std::string::npos);
  d["use_log"] = 0;
  EXPECT_FALSE(Meta::from_dict(d).use_log);
}

TEST(Meta, ExtrasFollowKnownKeysAndNeverReplaceThem) {
  // Unknown keys are placed among the known ones, and the loop then fills in what minimal_meta has
  // and `d` lacks; the version stays "0.9.1".
  Json d = Json::object();
  d["format"] = "zorv";
  d["producer"] = "test";
  d["version"] = "0.9.1";
  d["extras"] = {{"x", 1}};
  // Held in a variable because items() refers to the object it walks; a temporary could end before
  // the loop does.
  const Json base = minimal_meta();
  for (const auto& [k, v] : base.items()) {
    if (!d.contains(k)) d[k] = v;
  }
  const Meta meta = Meta::from_dict(d);
  // A key that happens to be called "extras" is an unknown key like any other and is kept one
  // level down, not unpacked.
  EXPECT_EQ(meta.extras, (Json{{"producer", "test"}, {"extras", {{"x", 1}}}}));
  const Keys keys = keys_of(meta.to_dict());
  EXPECT_EQ(Keys(keys.end() - 2, keys.end()), (Keys{"producer", "extras"}));

  Meta edited = meta;
  // One extra clashes with a key already written and loses; the other names a field that is unset,
  // so it is written, and on rereading it becomes the field and leaves extras empty.
  edited.extras = {{"version", "9.9"}, {"crs", "EPSG:4326"}};
  const Json out = edited.to_dict();
  EXPECT_EQ(out["version"], "0.9.1");
  EXPECT_EQ(out["crs"], "EPSG:4326");
  const Meta reread = Meta::from_dict(out);
  EXPECT_EQ(reread.crs, "EPSG:4326");
  EXPECT_TRUE(reread.extras.empty());
}

TEST(Meta, SensorLookups) {
  Meta meta = cube_meta({1}, {"band"}, "f4");
  meta.bands = {BandInfo{.name = "B02"}, BandInfo{.name = "B03"}, BandInfo{.name = "B04"}};
  // Both sensors have id 1, so lookups have to settle on the first. It lists B04 before B02, and
  // the mask still follows the order of meta.bands: true, false, true.
  meta.sensors = {SensorInfo{.id = 1, .name = "first", .bands = {"B04", "B02"}},
                  SensorInfo{.id = 1, .name = "second", .bands = {"B03"}}};
  EXPECT_EQ(meta.sensor_by_id(1)->name, "first");
  EXPECT_EQ(meta.observed_band_mask(1), (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(meta.observed_band_mask(2).has_value());
  // Without bands the mask is present but empty, which differs from the absent mask of the unknown
  // sensor 2.
  meta.bands.clear();
  EXPECT_EQ(meta.observed_band_mask(1), std::vector<bool>{});
}

TEST(Meta, ReadingFailuresInOrder) {
  Json d = minimal_meta();
  d.erase("shape");
  expect_error<core::KeyError>([&] { Meta::from_dict(d); }, "'shape'");
  // A bad band entry is reported before the missing shape.
  d["bands"] = {{{"unit", "m"}}};
  // Nested records are built before shape is asked for, so of the two faults in this object the
  // band's is the one thrown.
  expect_error<core::KeyError>([&] { Meta::from_dict(d); }, "'name'");

  for (const char* key : {"bands", "shape", "axes"}) {
    for (const Json& bad : {Json(nullptr), Json(3)}) {
      Json e = minimal_meta();
      e[key] = bad;
      expect_error<core::TypeError>([&] { Meta::from_dict(e); });
    }
  }
  Json e = minimal_meta();
  e["sensors"] = 3;
  expect_error<core::TypeError>([&] { Meta::from_dict(e); });
  e = minimal_meta();
  e["shape"] = {1, "x"};
  expect_error<core::ValueError>([&] { Meta::from_dict(e); });
  expect_error<core::TypeError>([] { Meta::from_dict(Json::array()); });
}

TEST(Meta, JsonTextRoundTrip) {
  Meta meta = cube_meta({2, 10, 20, 2}, {"time", "y", "x", "band"}, "float32");
  meta.bands = {BandInfo{.name = "red", .unit = "1", .fill_value = -9999},
                BandInfo{.name = "nir", .valid_range = Json{0.0, 1.0}}};
  meta.crs = "EPSG:32633";
  meta.transform = Affine(10, 0, 500000, 0, -10, 4200000);
  meta.missing_fill = 0.5;
  meta.use_log = true;
  meta.time = TimeInfo{.values = Json{"2020-01-01", "2020-02-01"}, .sensor_id = {{1, 2}}};
  meta.sensors = {SensorInfo{.id = 1, .name = "a", .bands = {"red"}},
                  SensorInfo{.id = 2, .name = "b", .bands = {"red", "nir"}}};
  meta.extras = {{"note", "ünïcode"}};

  const std::string text = meta.to_json();
  // The default indent is 2, so the text opens with a brace, a line break and two blanks.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(Meta::from_json(text), meta);
  const std::string one_line = meta.to_json(std::nullopt);
  EXPECT_EQ(one_line.find('\n'), std::string::npos);
  EXPECT_EQ(Meta::from_json(one_line), meta);
  EXPECT_EQ(Meta::from_json(meta.to_json(0)), meta);

  // Cut-off text and a byte that cannot occur in UTF-8 fail while parsing, with a ValueError. The
  // array parses well and is refused by from_dict with a TypeError.
  expect_error<core::ValueError>([] { Meta::from_json("{\"format\": "); });
  expect_error<core::ValueError>([] { Meta::from_json("{\"format\": \"zo\xffrv\"}"); });
  expect_error<core::TypeError>([] { Meta::from_json("[1, 2]"); });
}

// The full record of the golden file, built by fields.
Meta golden_record() {
  Meta meta = cube_meta({2, 3, 4, 2}, {"time", "y", "x", "band"}, "float32");
  // The first band leaves out its description and the second has just a name and an offset, so the
  // text covers optional keys both present and absent.
  meta.bands = {BandInfo{.name = "red",
                         .unit = "1",
                         .scale_factor = 0.0001,
                         .valid_range = Json{0, 10000},
                         .fill_value = -9999,
                         .center_wavelength = 664.6,
                         .common_name = "red"},
                BandInfo{.name = "nir", .add_offset = -0.5}};
  meta.crs = "EPSG:32633";
  meta.transform = Affine(30, 0, 500000, 0, -30, 4200000);
  // Standard JSON has no literal for NaN, so this value also exercises how the text form writes it
  // and reads it back.
  meta.missing_fill = std::numeric_limits<double>::quiet_NaN();
  meta.use_log = true;
  meta.time = TimeInfo{.values = Json{"2020-01-01T10:30:00", "2020-01-17T10:30:00"},
                       .global_start = "2020-01-01",
                       .global_end = "2020-12-31",
                       .sensor_id = {{1, 2}}};
  meta.sensors = {
      SensorInfo{.id = 1, .name = "landsat", .bands = {"red"}, .platform = "L8"},
      SensorInfo{.id = 2,
                 .name = "sentinel",
                 .bands = {"red", "nir"},
                 .source_assets = Json{{"red", "B04"}, {"nir", "B8A"}}}};
  // The non-ASCII characters and the empty object have to survive the round trip through the
  // golden text.
  meta.extras = {{"producer", "zorvkit tests \u00e9\u4e2d"}, {"empty", Json::object()}};
  return meta;
}

TEST(Meta, WritesAndReadsTheGoldenText) {
  const std::string golden = testing::read_file(testing::testdata_dir() / "format/meta_golden.json");
  const Meta meta = golden_record();
  EXPECT_EQ(meta.to_json(), golden);

  Meta read = Meta::from_json(golden);
  // NaN never equals itself: check it, then compare the rest.
  ASSERT_TRUE(read.missing_fill.is_number_float());
  EXPECT_TRUE(std::isnan(read.missing_fill.get<double>()));
  // Text is comparable where NaN is not, so the fill value is covered here too.
  EXPECT_EQ(read.to_json(), golden);
  read.missing_fill = nullptr;
  Meta expected = meta;
  expected.missing_fill = nullptr;
  EXPECT_EQ(read, expected);
}

// Every JSON-valued field, a band's, the time axis' and a sensor's
// included, is released without allocating when the record ends: it ends
// when memory has run out, where the JSON library's release of one of its
// trees would allocate and end the process.
TEST(Meta, ReleasesItsTreesWithoutAllocating) {
  // An array within an object within an array, so that the release has several levels to take
  // apart.
  const Json tree = Json::array({Json::object({{"k", Json::array({1, "two"})}}), 3});
  std::optional<Meta> meta = golden_record();
  // The golden record leaves several JSON fields null, so each is given the tree. A JSON field
  // added to a record belongs in these lists and in its release_json.
  for (BandInfo& band : meta->bands) {
    for (Json* v : {&band.description, &band.unit, &band.valid_range, &band.fill_value,
                    &band.center_wavelength, &band.common_name}) {
      *v = tree;
    }
  }
  for (Json* v : {&meta->time->values, &meta->time->global_start, &meta->time->global_end,
                  &meta->time->units}) {
    *v = tree;
  }
  for (SensorInfo& sensor : *meta->sensors) {
    for (Json* v : {&sensor.platform, &sensor.instrument, &sensor.product, &sensor.source_assets}) {
      *v = tree;
    }
  }
  for (Json* v : {&meta->crs, &meta->missing_fill, &meta->extras}) *v = tree;
  {
    // The limit starts after the copies above, which do need memory, and covers little more than
    // the end of the record.
    const testing::AllocationLimit exhausted(testing::kNoRoom);
    meta.reset();
    // Zero refusals show that ending the record asked for no memory.
    EXPECT_EQ(exhausted.refused(), 0);
  }
}

TEST(Meta, ByteOrderMarkIsNotJson) {
  // The text is valid by itself, so the mark in front of it is the one thing that can make reading
  // fail.
  const std::string text = golden_record().to_json();
  expect_error<core::ValueError>([&] { Meta::from_json("\xEF\xBB\xBF" + text); });
}

}  // namespace
}  // namespace zorvkit::format
