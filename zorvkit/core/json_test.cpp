#include "zorvkit/core/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/allocation_peak.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

using zorvkit::testing::read_file;
using zorvkit::testing::testdata_dir;

// The golden texts were written once by Python's json module from the same
// fixture (testdata/core/make_json_golden.py); ours must match byte for byte,
// and reading a golden text back and writing it again must reproduce it.
TEST(JsonGolden, MatchesReferenceTexts) {
  const Json fixture = json_loads(read_file(testdata_dir() / "core" / "json_fixture.json"));
  const struct {
    const char* file;
    JsonDumpOptions options;
  } cases[] = {
      {"json_golden_indent2.json", {2, false}},
      {"json_golden_line.json", {-1, false}},
      {"json_golden_ascii_indent2.json", {2, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string golden = read_file(testdata_dir() / "core" / c.file);
    EXPECT_EQ(json_dumps(fixture, c.options), golden);
    EXPECT_EQ(json_dumps(json_loads(golden), c.options), golden);
  }
}

TEST(JsonWriter, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json value;
    int indent;
    bool ascii;
    const char* text;
  } cases[] = {
      {Json(1.0), -1, false, "1.0"},
      {Json(-0.0), -1, false, "-0.0"},
      {Json(1e16), -1, false, "1e+16"},
      {Json(1e15), -1, false, "1000000000000000.0"},
      {Json(1e-5), -1, false, "1e-05"},
      {Json(-inf), -1, false, "-Infinity"},
      {Json(std::numeric_limits<double>::quiet_NaN()), -1, false, "NaN"},
      {Json(std::numeric_limits<std::int64_t>::min()), -1, false, "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), -1, false, "18446744073709551615"},
      {Json(nullptr), 2, false, "null"},
      {Json::array(), 2, false, "[]"},
      {Json::object(), 2, false, "{}"},
      {Json::array({1, Json::object()}), -1, false, "[1, {}]"},
      {Json::object({{"b", 1}, {"a", Json::array({true})}}), 0, false,
       "{\n\"b\": 1,\n\"a\": [\ntrue\n]\n}"},
      {Json::object({{"k", Json::array({1, 2})}}), 4, false,
       "{\n    \"k\": [\n        1,\n        2\n    ]\n}"},
      // JSON's escapes only; DEL and non-ASCII pass through unless escaping.
      {Json("a\"\\/\x01\x1f\x7f\xc3\xa9"), -1, false, "\"a\\\"\\\\/\\u0001\\u001f\x7f\xc3\xa9\""},
      {Json("\x7f\xc3\xa9\xf0\x9f\x8c\x8d"), -1, true, "\"\\u007f\\u00e9\\ud83c\\udf0d\""},
      {Json::object({{"\xc3\xa9", 1}}), -1, true, "{\"\\u00e9\": 1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_dumps(c.value, {c.indent, c.ascii}), c.text);
  }
}

TEST(JsonWriter, RejectsInvalidUtf8) {
  const char* bad[] = {
      "\xff",              // never valid
      "a\x80",             // stray continuation byte
      "\xc0\x80",          // overlong NUL
      "\xe0\x80\xaf",      // overlong '/'
      "\xed\xa0\x80",      // encoded surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xe2\x82",          // cut short
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EXPECT_THROW(json_dumps(Json(s)), ValueError);
    EXPECT_THROW(json_dumps(Json(s), {-1, true}), ValueError);
    EXPECT_THROW(json_dumps(Json::object({{s, 1}})), ValueError);
  }
  try {
    json_dumps(Json("ab\xff"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "text is not valid UTF-8: byte 0xff at offset 2");
  }
}

// The bound of a value's text is its length, but that each finite float
// counts as 24 bytes; it is found without writing the text, and appending
// writes what json_dumps returns after what the string held.
TEST(JsonWriter, TextBoundIsTheLengthWithFloatsAtTheirLongest) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json value;
    std::size_t float_slack;  // 24 less the length of each finite float's text
  } cases[] = {
      {Json(nullptr), 0},
      {Json(std::numeric_limits<std::int64_t>::min()), 0},
      {Json("a\"\\\x01\x7f\xc3\xa9\t"), 0},
      {Json::array({true, Json::object(), Json::array({-inf, std::nan("")})}), 0},
      {Json::object({{"k\n", Json::array({1, "x"})}, {"e", Json::object({{"f", nullptr}})}}), 0},
      {Json::array({0.5, 1e-05, -2.2250738585072014e-308}), (24 - 3) + (24 - 5) + 0},
  };
  for (const auto& c : cases) {
    const std::string text = json_dumps(c.value);
    SCOPED_TRACE(text);
    EXPECT_EQ(json_text_bound(c.value), text.size() + c.float_slack);
    EXPECT_EQ(json_text_bound(c.value, {2, true}),
              json_dumps(c.value, {2, true}).size() + c.float_slack);
    std::string out = "x";
    json_dump_append(out, c.value);
    EXPECT_EQ(out, "x" + text);
  }
  Json large = Json::object();
  for (int k = 0; k < 1000; ++k) large["key" + std::to_string(k)] = Json::array({k, "v"});
  std::size_t bound = 0;
  {
    const testing::AllocationPeak peak;
    bound = json_text_bound(large);
    EXPECT_EQ(peak.peak_bytes(), 0);
  }
  EXPECT_EQ(bound, json_dumps(large).size());
  EXPECT_THROW(json_text_bound(Json::array({"ok", "\xff"})), ValueError);
}

// A tree released with json_release allocates nothing, so it can be
// released when memory has run out; and a tree the reader had half built
// when an allocation failed is released so too: the failure reaches the
// caller as std::bad_alloc instead of ending the process (the library's
// own release of an array or object allocates).
TEST(JsonRelease, ReleasesTreesWithoutAllocating) {
  std::string text = "{\"grid\": [";
  for (int row = 0; row < 200; ++row) {
    text += row == 0 ? "[" : ", [";
    for (int k = 0; k < 50; ++k) text += (k == 0 ? "" : ", ") + std::to_string(row * k);
    text += "]";
  }
  text += "], \"names\": {";
  for (int k = 0; k < 5000; ++k) {
    text += (k == 0 ? "\"" : ", \"") + std::string("name_") + std::to_string(k) + "\": [" +
            std::to_string(k) + ", {\"v\": \"" + std::string(20, 'a') + "\"}]";
  }
  text += "}}";
  Json tree = json_loads(text);
  ASSERT_EQ(tree["names"].size(), 5000u);
  {
    const testing::AllocationLimit exhausted(0);
    EXPECT_THROW(std::string(1 << 20, 'x'), std::bad_alloc);
    json_release(tree);
    EXPECT_EQ(exhausted.refused(), 1);
  }
  EXPECT_TRUE(tree.is_null());
  // Out of memory part-way through, at several points of the text.
  for (const std::int64_t room : {std::int64_t{4} << 10, std::int64_t{64} << 10,
                                  std::int64_t{512} << 10}) {
    SCOPED_TRACE(room);
    const testing::AllocationLimit limit(room);
    EXPECT_THROW(json_loads(text), std::bad_alloc);
    EXPECT_GE(limit.refused(), 1);
  }
  EXPECT_EQ(json_loads(text)["names"]["name_4999"][0], 4999);
}

// Under an allocation limit of every size up to 4 KiB, the reader gives
// what it gives without one, or std::bad_alloc, for texts read whole,
// malformed part-way and refused for stray text after a whole value (which
// the reader then releases: the library's release of it would allocate
// and end the process); with 4 KiB it never runs out on them.
TEST(JsonRelease, ReaderUnderEveryLimitAnswersOrRunsOut) {
  enum class Outcome { kValue, kRefused, kOutOfMemory };
  const auto read = [](std::string_view text, Json& out) {
    try {
      out = json_loads(text);
      return Outcome::kValue;
    } catch (const ValueError&) {
      return Outcome::kRefused;
    } catch (const std::bad_alloc&) {
      return Outcome::kOutOfMemory;
    }
  };
  const char* const texts[] = {
      "[1] x",
      "{\"k\": [1,2,3]} extra",
      "[[1, [2, {\"a\": [3, \"three\"]}]], {\"b\": {}}] ]",
      "{\"a\": {\"b\": {\"c\": [1, 2]}}} {\"d\": 4}",
      "[1, 2, {\"k\": [3, 4]}",
      "{\"k\": [1, {\"n\": tru}]}",
      "{\"k\": [1, {\"n\": null}], \"k\": \"repeated key, last value kept\"}",
      "[\"a text long enough to need an allocation of its own\", [[[]]], {}]",
  };
  constexpr std::int64_t kMostRoom = 4096;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Json want;
    const Outcome expected = read(text, want);
    ASSERT_NE(expected, Outcome::kOutOfMemory);
    for (std::int64_t room = 0; room <= kMostRoom; ++room) {
      Json got;
      Outcome outcome = Outcome::kOutOfMemory;
      {
        const testing::AllocationLimit limit(room);
        outcome = read(text, got);
      }
      if (outcome == Outcome::kOutOfMemory && room < kMostRoom) continue;
      ASSERT_EQ(outcome, expected) << room << " bytes of room";
      if (outcome == Outcome::kValue) {
        EXPECT_EQ(got, want) << room << " bytes of room";
      }
    }
  }
}

// A tree a JsonTree holds is released without allocating when it ends,
// when another replaces it and when it is cleared (an array or an object
// stays one, empty; anything else becomes null); moved or taken, the value
// goes whole and null is left.
TEST(JsonRelease, TreeOwnerReleasesWithoutAllocating) {
  const auto tree = [](int n) {
    Json t = Json::object();
    for (int k = 0; k < n; ++k) {
      t["key" + std::to_string(k)] = Json::array({k, Json::object({{"v", Json::array({k})}})});
    }
    return t;
  };
  std::optional<JsonTree> ending(tree(300));
  JsonTree replaced = tree(300);
  JsonTree replacement = tree(5);
  JsonTree cleared_object = tree(300);
  JsonTree cleared_array = Json::array({tree(3), tree(4)});
  JsonTree cleared_text = Json("text");
  {
    const testing::AllocationLimit exhausted(testing::kNoRoom);
    ending.reset();
    replaced = std::move(replacement);
    cleared_object.clear();
    cleared_array.clear();
    cleared_text.clear();
    EXPECT_EQ(exhausted.refused(), 0);
  }
  EXPECT_EQ(*replaced, tree(5));
  EXPECT_TRUE(replacement->is_null());
  EXPECT_EQ(*cleared_object, Json::object());
  EXPECT_EQ(*cleared_array, Json::array());
  EXPECT_TRUE(cleared_text->is_null());
  JsonTree taken = tree(2);
  const JsonTree copied = taken;
  EXPECT_EQ(taken.take(), tree(2));
  EXPECT_TRUE(taken->is_null());
  EXPECT_EQ(*copied, tree(2));
}

// An object made with room for its members takes them without growing:
// with a tree already in, members of short keys and scalar values are
// added while no allocation is admitted (growing would copy the tree).
TEST(JsonRelease, ObjectWithRoomNeverGrows) {
  Json object = json_object(4);
  object["tree"] = Json::array({Json::object({{"k", Json::array({1, 2})}}), "three"});
  {
    const testing::AllocationLimit exhausted(testing::kNoRoom);
    object["a"] = 1;
    object["b"] = true;
    object["c"] = nullptr;
    EXPECT_EQ(exhausted.refused(), 0);
  }
  EXPECT_EQ(json_dumps(object), "{\"tree\": [{\"k\": [1, 2]}, \"three\"], \"a\": 1, \"b\": true, \"c\": null}");
}

// A copy cut short by memory at any of its allocations, with nothing
// admitted after the first refused, throws std::bad_alloc and gives back
// every byte, its half-made tree released without allocating (the JSON
// library's copy releases one through its own release, which allocates and
// ends the process); so does a member that cannot be made for a tree
// json_set puts in (`object[key] = tree` makes the tree first and leaves
// it to the library), and an object json_set makes of a null value is
// whole or still null. With room, the copy equals its source, in order.
TEST(JsonRelease, CopyAndSetUnderEveryLimitFinishOrRunOut) {
  const Json source = json_loads(
      "{\"b\": [1, [2, {\"c\": [\"three\", {\"d\": []}]}], {}], \"a\": {\"e\": [[4, 5], "
      "[\"a text long enough to need an allocation of its own\"]], \"f\": null}, "
      "\"g\": [true, 6.5, {\"h\": {\"i\": [7]}}]}");
  const std::string key = "a member name too long to be held in place";
  const auto copy_and_set = [&] {
    const JsonTree copy = json_copy(source);
    if (*copy != source || json_dumps(*copy) != json_dumps(source)) {
      throw ValueError("the copy differs");
    }
    JsonTree object = json_object(1);
    json_set(*object, key, json_copy(source));
    if ((*object)[key] != source) throw ValueError("the member differs");
    JsonTree made;
    json_set(*made, key, json_copy(source));
    if (made->size() != 1 || (*made)[key] != source) throw ValueError("the made object differs");
  };
  const std::int64_t allocations = testing::count_allocations(copy_and_set);
  const testing::LimitSweep sweep = testing::sweep_allocation_limits(
      testing::spread_limits(allocations, 1000), testing::LimitKind::kAllocations, copy_and_set);
  EXPECT_EQ(sweep.failure, "");
  EXPECT_EQ(sweep.finished, 1);
  EXPECT_EQ(sweep.out_of_memory, allocations);
}

// Bytes from outside (a path on disk) become text the writer holds: each
// byte that begins no well-formed sequence is one U+FFFD, and every
// well-formed sequence around it is kept as it was.
TEST(JsonText, ReplacesEachInvalidByte) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/data/caf\xe9/a.zorv", "/data/caf" + r + "/a.zorv"},  // Latin-1
      {"caf\xc3\xa9 \xf0\x9f\x8c\x8d", "caf\xc3\xa9 \xf0\x9f\x8c\x8d"},  // valid: kept
      {"a\x80" "b", "a" + r + "b"},
      {"\xc0\x80", r + r},            // overlong NUL
      {"\xed\xa0\x80", r + r + r},   // encoded surrogate
      {"\xe2\x82", r + r},            // cut short at the end
      {"\xe2\x82\xc3\xa9", r + r + "\xc3\xa9"},  // cut short before a valid one
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string text = replace_invalid_utf8(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(json_loads(json_dumps(Json(text))), Json(text));
  }
}

TEST(JsonReader, KeepsKindsAsWritten) {
  const Json v = json_loads(
      "[1, 1.0, -0, -0.0, 1e2, 18446744073709551615, -9223372036854775808, NaN, -Infinity, "
      "1e400, -1e-400, \"\\ud83c\\udf0d\\u00e9\\/\"]");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_unsigned());
  EXPECT_EQ(v[5].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v[6].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::isnan(v[7].get<double>()));
  EXPECT_EQ(v[8].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[9].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[10].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(v[10].get<double>()));
  EXPECT_EQ(v[11].get<std::string>(), "\xf0\x9f\x8c\x8d\xc3\xa9/");
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(json_dumps(json_loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");

  // Large objects take the indexed path: same rule.
  std::string text = "{";
  for (int k = 0; k < 100; ++k) text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
  text += "\"k5\": \"last\", \"k99\": null}";
  const Json v = json_loads(text);
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(std::next(v.begin(), 5).key(), "k5");
  EXPECT_EQ(v["k5"], "last");
  EXPECT_TRUE(v["k99"].is_null());
  EXPECT_EQ(std::prev(v.end()).key(), "k99");
}

TEST(JsonReader, MessageNamesProblemAndOffset) {
  try {
    json_loads("[1,\n 2 x");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Expecting ',' delimiter: line 2 column 4 (char 7)");
  }
}

TEST(JsonReader, RejectsHostileInput) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_NO_THROW(json_loads(deep_ok));
  std::string deep_objects;
  for (int k = 0; k < 600; ++k) deep_objects += "{\"a\":";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      // truncated
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  ", "Expecting value: line 1 column 3 (char 2)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"[1,", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\"", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {"{\"a\": ", "Expecting value: line 1 column 7 (char 6)"},
      {"{\"a\": 1", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"ab\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\u12", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      // trailing garbage
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"[1]]", "Extra data: line 1 column 4 (char 3)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"NaNx", "Extra data: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{,}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\xef\xbb\xbf{}", "Expecting value: line 1 column 1 (char 0)"},
      // nesting beyond the cap, without exhausting the stack
      {std::string(513, '[') + std::string(513, ']'),
       "Nesting deeper than 512 levels: line 1 column 513 (char 512)"},
      {std::string(1000000, '['), "Nesting deeper than 512 levels: line 1 column 513 (char 512)"},
      {deep_objects, "Nesting deeper than 512 levels: line 1 column 2561 (char 2560)"},
      // numbers out of range
      {"18446744073709551616", "Integer does not fit in 64 bits: line 1 column 1 (char 0)"},
      {"[-9223372036854775809]", "Integer does not fit in 64 bits: line 1 column 2 (char 1)"},
      {std::string(5000, '9'), "Integer does not fit in 64 bits: line 1 column 1 (char 0)"},
      // strings
      {"\"a\xff\"", "Invalid UTF-8 in string: line 1 column 3 (char 2)"},
      {"\"\xed\xa0\x80\"", "Invalid UTF-8 in string: line 1 column 2 (char 1)"},
      {"\"\xc3\"", "Invalid UTF-8 in string: line 1 column 2 (char 1)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\ud800\"", "Lone surrogate in \\u escape: line 1 column 2 (char 1)"},
      {"\"\\udc00\\ud800\"", "Lone surrogate in \\u escape: line 1 column 2 (char 1)"},
      {"\"\\ud800\\u0041\"", "Lone surrogate in \\u escape: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      json_loads(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(JsonReader, CustomDepthCap) {
  EXPECT_NO_THROW(json_loads("[{\"a\": 1}]", 2));
  EXPECT_THROW(json_loads("[{\"a\": []}]", 2), ValueError);
  EXPECT_NO_THROW(json_loads("7", 0));
  EXPECT_THROW(json_loads("[]", 0), ValueError);
}

}  // namespace
}  // namespace zorvkit::core
