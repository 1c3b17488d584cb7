/*
 * Checks YAML reading and writing from both ends: tables of small texts with the value or error
 * each must give, then documents that are written and read back. Reading runs under the default
 * limits, and many failures are matched on their message, so the wording and the 1-based positions
 * are pinned as well. The write cases judge yaml_dumps through yaml_loads, so a change in how
 * plain scalars resolve can fail them too.
 */
#include "zorvkit/core/yaml.hpp"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

using testing::expect_error;

TEST(YamlRead, CoreSchemaKinds) {
  const struct {
    const char* text;
    Json expected;
  } cases[] = {
      {"a: 3", 3},
      {"a: -0x1F", "-0x1F"},  // hex takes no sign in the core schema
      // Integers are decimal only: other bases stay text, a leading zero
      // is decimal.
      {"a: 0x1F", "0x1F"},
      {"a: 0o17", "0o17"},
      {"a: 0418", 418},
      {"a: 010", 10},
      {"a: +5", 5},
      {"a: 1_000", "1_000"},
      {"a: 1e3", 1000.0},
      {"a: 2.0", 2.0},
      {"a: 1e-05", 1e-05},
      {"a: .5", 0.5},
      {"a: true", true},
      {"a: False", false},
      {"a: yes", "yes"},
      {"a: on", "on"},
      {"a: ~", nullptr},
      {"a:", nullptr},
      {"a: Null", nullptr},
      {"a: '3'", "3"},
      {"a: \"true\"", "true"},
      {"a: 'null'", "null"},
      {"a: 2024-01-01", "2024-01-01"},
      {"a: !!str 12", "12"},
      {"a: !!float 2", 2.0},
      {"a: [1, 'x', 2.5]", Json::array({1, "x", 2.5})},
  };
  for (const auto& c : cases) {
    const Json doc = yaml_loads(c.text);
    ASSERT_TRUE(doc.is_object()) << c.text;
    EXPECT_EQ(doc["a"], c.expected) << c.text;
    // Json compares numbers by value across kinds, so an integer 1000 would equal the 1000.0
    // expected for "1e3". Only the type check tells them apart.
    EXPECT_EQ(doc["a"].type(), c.expected.type()) << c.text;
  }
  EXPECT_TRUE(std::isinf(yaml_loads("a: -.inf")["a"].get<double>()));
  // NaN is unequal to itself, so it cannot go through the table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(yaml_loads("a: .NaN")["a"].get<double>()));
  // Neither text opens a document: Builder::run meets the end of the stream first and returns its
  // default Json, which is null.
  EXPECT_TRUE(yaml_loads("").is_null());
  EXPECT_TRUE(yaml_loads("# only a comment\n").is_null());
}

TEST(YamlRead, HostileAndMalformedInput) {
  // The depth cases fail at column 65 because stack_ also holds the document node: at the 65th "["
  // its size is 1 + 64 = 65, over the limit of 64. The 500000 brackets give the same message, as
  // reading stops at that same event.
  const struct {
    // A std::string, not a C string, so that the case starting with a NUL byte keeps its three
    // bytes.
    std::string text;
    std::string message;  // empty: a parse error at line 2, column 1
    // Set where the rest of the message is the parser library's own wording.
    bool prefix_only = false;
  } cases[] = {
      {"a: 1\na: 2\n", "cfg: duplicate key 'a' at line 2, column 1"},
      {"a: 1\n---\nb: 2\n", "cfg: holds 2 YAML documents, expected one"},
      {"a: !custom 1\n", "cfg: unsupported tag '!custom' at line 1, column 4"},
      {"a: !!int x\n", "cfg: value 'x' does not match its tag 'tag:yaml.org,2002:int' at line 1, column 4"},
      {"? [1, 2]\n: x\n", "cfg: mapping keys must be scalars, at line 1, column 3"},
      {"a: 99999999999999999999\n", "cfg: integer '99999999999999999999' out of the 64-bit range at line 1, column 4"},
      {"a: [1, 2\n", ""},  // parse error: line and column given
      // A stray comma after a node once made the parse loop forever.
      {", ", "cfg: line 1, column 1: ", true},
      {"[a, b]\n, ", "cfg: line 2, column 1: ", true},
      {std::string("\0, ", 3), "cfg: line 1, column 1: ", true},
      {"a: b\n\xff: c\n", "cfg: line 2, column 1: invalid UTF-8"},
      {"a: \xc3\x28\n", "cfg: line 1, column 4: invalid UTF-8"},
      {"a: *nowhere\n", "cfg: unknown alias 'nowhere' at line 1, column 4"},
      {std::string(65, '[') + std::string(65, ']'),
       "cfg: line 1, column 65: nesting deeper than 64 levels"},
      {std::string(500000, '['), "cfg: line 1, column 65: nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    try {
      yaml_loads(c.text, "cfg");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValueError& e) {
      if (c.message.empty()) {
        EXPECT_EQ(std::string(e.what()).rfind("cfg: line 2, column 1: ", 0), 0U) << e.what();
      } else if (c.prefix_only) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();
      } else {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(YamlRead, LimitsBoundDepthAliasesAndSize) {
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "[";
  for (int i = 0; i < 65; ++i) deep += "]";
  expect_error<ValueError>([&] { yaml_loads(deep, "cfg"); });
  // The deepest nesting allowed: at the 64th "[" stack_ holds 64 nodes, which is not over the
  // limit.
  std::string ok;
  for (int i = 0; i < 64; ++i) ok += "[";
  for (int i = 0; i < 64; ++i) ok += "]";
  EXPECT_NO_THROW(yaml_loads(ok));

  // Nine levels of ten aliases each expand to 10^9 nodes; the parsed graph
  // shares them, and the reader stops at the node limit.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // A list counts itself plus its expanded items: a is 11 nodes, b 1 + 10 * 11 = 111, c 1111, d
  // 11111. The total is 12351 once e's list has opened, and seven aliases of d bring it to 90128.
  // The eighth would pass 100000, so it is refused before its copy is made and the later levels
  // are never reached.
  for (char level = 'b'; level <= 'j'; ++level) {
    const char prev = static_cast<char>(level - 1);
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + prev;
    bomb += "]\n";
  }
  expect_error<ValueError>([&] { yaml_loads(bomb, "cfg"); },
                           "cfg: more than 100000 nodes after alias expansion");

  testing::TempDir dir;
  const auto big = dir / "big.yaml";
  {
    // Closed at the end of this block, so the whole text is written out before yaml_load_file
    // opens it.
    std::ofstream out(big);
    const std::string line = "# " + std::string(1022, 'x') + "\n";
    for (int i = 0; i < 2048; ++i) out << line;  // 2 MiB
  }
  // The loader reads at most 1048577 bytes, one past the limit, and that extra byte is what makes
  // yaml_loads refuse the text.
  expect_error<ValueError>([&] { yaml_load_file(big); },
                           big.string() + ": larger than 1048576 bytes");
  expect_error<FileNotFoundError>([&] { yaml_load_file(dir / "missing.yaml"); });
}

TEST(YamlWrite, KeysAndTextsReadBackAsWritten) {
  std::string controls;
  // Cycles through bytes 1 to 31, every control character below space except NUL. At 300 bytes the
  // text is also past the 200 under which needs_explicit_key answers without measuring the written
  // form.
  for (int i = 0; i < 300; ++i) controls += static_cast<char>(1 + i % 31);
  const std::vector<std::string> texts = {
      "", "null", "~", "yes", "12", "1e3", ".nan", "- dash", "? question", ": colon",
      "#hash", "a #b", "a: b", " leading", "trailing ", "'single", "\"double", "back\\slash",
      "line\nbreak", "tab\there", "\r", "\x7f", "caf\xc3\xa9", "\xc2\x85", "\xe2\x80\xa8",
      "\xef\xbb\xbf", "\xf0\x9f\x8c\x8d", std::string("nul\0byte", 8), "*star", "&amp",
      "!bang", "%pct", "@at", "`tick", "{brace}", "[bracket]", "|", ">", std::string(600, '\t'),
      controls, std::string(2000, 'k'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Puts the text in each role emit handles differently: key, value, list item and key of a map
    // inside a list. No entry of texts may be "list", which would collide with the second key.
    const Json doc = {{text, text}, {"list", Json::array({text, Json{{text, 1}}})}};
    std::string dumped;
    ASSERT_NO_THROW(dumped = yaml_dumps(doc));
    try {
      EXPECT_EQ(yaml_loads(dumped), doc) << dumped;
    } catch (const ValueError& e) {
      // Caught here so that the loop goes on to the remaining texts and the refused output is
      // shown.
      ADD_FAILURE() << e.what() << "\n" << dumped;
    }
  }
  // Two invalid texts would be written alike and collide as keys.
  expect_error<ValueError>([] { yaml_dumps(Json{{"a\xff", 1}}); });
  // The line before tests a key, this one a value: emit calls check_text separately for each.
  // "\xc3" opens a two-byte sequence that never ends.
  expect_error<ValueError>([] { yaml_dumps(Json{{"a", "\xc3"}}); });
}

TEST(YamlWrite, BlockStyleRoundTripsKinds) {
  Json doc = Json::object();
  doc["section"] = {{"text", "2024-01-01"},
                    {"word", "yes"},
                    {"number_text", "12"},
                    {"int", 7},
                    {"real", 2.0},
                    {"small", 1e-05},
                    {"flag", false},
                    {"none", nullptr},
                    {"list", Json::array({0, 1})},
                    {"empty", Json::object()}};
  doc["specials"] = Json::array({std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()});
  const std::string text = yaml_dumps(doc);
  // Pins the layout exactly, including keys in insertion order. 2.0 must keep its ".0", since a
  // plain "2" would read back as an integer, and the quotes keep "12" a text.
  EXPECT_EQ(text,
            "section:\n"
            "  text: \"2024-01-01\"\n"
            "  word: \"yes\"\n"
            "  number_text: \"12\"\n"
            "  int: 7\n"
            "  real: 2.0\n"
            "  small: 1e-05\n"
            "  flag: false\n"
            "  none: null\n"
            "  list:\n"
            "    - 0\n"
            "    - 1\n"
            "  empty: {}\n"
            "specials:\n"
            "  - .inf\n"
            "  - -.inf\n");
  const Json back = yaml_loads(text);
  EXPECT_EQ(back, doc);
  // The equality above would also hold if 2.0 came back as the integer 2, so the kinds are checked
  // on their own.
  EXPECT_TRUE(back["section"]["real"].is_number_float());
  EXPECT_TRUE(back["section"]["list"][0].is_number_integer());
  EXPECT_TRUE(std::isnan(yaml_loads(yaml_dumps(Json{{"v", NAN}}))["v"].get<double>()));
}

}  // namespace
}  // namespace zorvkit::core
