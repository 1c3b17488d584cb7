/*
 * Checks the value conversions mainly through tables of inputs and expected results. Accepted
 * values are compared directly, while refused ones go through raised(), which turns the exception
 * into a Kind that a table row can name. A few messages are then checked word for word, and the
 * copy test changes each copy to see that its source stays as it was.
 */
#include "zorvkit/core/record_values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

enum class Kind { kNone, kValue, kType, kOverflow };

// Runs `fn` and reports which error kind it raised (kNone when it returned).
template <typename Fn>
Kind raised(Fn&& fn) {
  // Exceptions of other types are not caught here, so they escape and fail the test instead of
  // being reported as kNone.
  try {
    fn();
  } catch (const OverflowError&) {
    return Kind::kOverflow;
  } catch (const ValueError&) {
    return Kind::kValue;
  } catch (const TypeError&) {
    return Kind::kType;
  }
  return Kind::kNone;
}

TEST(RecordValues, ToInt) {
  // The rows reach both ends of int64: -2^63 is accepted as an integer, a float and text. kMax is
  // passed as uint64 to take the unsigned branch, and 9.2e18 lies just under the limit of about
  // 9.223e18.
  const struct {
    Json value;
    std::int64_t expected;
  } ok[] = {
      {Json(5), 5},
      {Json(kMin), kMin},
      {Json(static_cast<std::uint64_t>(kMax)), kMax},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(-0.0), 0},
      {Json(9.2e18), 9200000000000000000},
      {Json(-9223372036854775808.0), kMin},
      {Json(true), 1},
      {Json(false), 0},
      {Json(" 42 "), 42},
      {Json("\t-0012\n"), -12},
      {Json("+7"), 7},
      {Json("1_000"), 1000},
      {Json("-9223372036854775808"), kMin},
  };
  for (const auto& c : ok) {
    // The trace names the row when a check fails, as the loop gives each row the same source line.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(to_int(c.value), c.expected);
  }

  // Every float that does not fit must raise before any cast happens.
  const struct {
    Json value;
    Kind kind;
  } bad[] = {
      {Json(kNaN), Kind::kValue},
      {Json(kInf), Kind::kOverflow},
      {Json(-kInf), Kind::kOverflow},
      {Json(9223372036854775808.0), Kind::kOverflow},
      {Json(-9.3e18), Kind::kOverflow},
      {Json(1e300), Kind::kOverflow},
      {Json(std::numeric_limits<std::uint64_t>::max()), Kind::kOverflow},
      {Json("9223372036854775808"), Kind::kOverflow},
      {Json(""), Kind::kValue},
      {Json(" "), Kind::kValue},
      {Json("1.5"), Kind::kValue},
      {Json("1e3"), Kind::kValue},
      {Json("0x10"), Kind::kValue},
      {Json("- 1"), Kind::kValue},
      {Json("+"), Kind::kValue},
      {Json("1__0"), Kind::kValue},
      {Json("_1"), Kind::kValue},
      {Json("1_"), Kind::kValue},
      {Json(nullptr), Kind::kType},
      {Json::array({1}), Kind::kType},
      {Json::object({{"a", 1}}), Kind::kType},
  };
  // The float rows include the first value past the top, 2^63, and -9.3e18 beyond the bottom. The
  // text rows include numbers valid elsewhere, such as "1.5", "1e3" and "0x10", which integer text
  // does not accept.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(raised([&] { to_int(c.value); }), c.kind);
  }
  try {
    to_int(Json(" 1.5"));
    // Reached only when no exception came; without it a conversion that returned would pass
    // unnoticed.
    FAIL();
  } catch (const ValueError& e) {
    // The leading space in the message shows that the original text is quoted, not the stripped
    // one.
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: ' 1.5'");
  }
  try {
    to_int(Json(kNaN));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float NaN to integer");
  }
}

TEST(RecordValues, ToFloat) {
  // Two rows lose the exact value without an error: 2^64 - 1 rounds to 2^64, and "1e400" becomes
  // infinity.
  const struct {
    Json value;
    double expected;
  } ok[] = {
      {Json(3), 3.0},
      {Json(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0},
      {Json(2.5), 2.5},
      {Json(-kInf), -kInf},
      {Json(true), 1.0},
      {Json(false), 0.0},
      {Json(" 1.5 "), 1.5},
      {Json("0.9"), 0.9},
      {Json("1e3"), 1000.0},
      {Json("+1E-2"), 0.01},
      {Json(".5"), 0.5},
      {Json("5."), 5.0},
      {Json("-0"), -0.0},
      {Json("1e400"), kInf},
      {Json("-Infinity"), -kInf},
      {Json(" inf\n"), kInf},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.value.dump());
    const double got = to_float(c.value);
    EXPECT_EQ(got, c.expected);
    // -0.0 and 0.0 compare equal, so the sign of "-0" needs a check of its own.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
  }
  // NaN is unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(to_float(Json(kNaN))));
  EXPECT_TRUE(std::isnan(to_float(Json("NaN"))));

  // The text rows break different rules: "1e" lacks exponent digits, "e5" lacks digits before the
  // exponent, "." has none at all, and "infinit" is a mere prefix of an accepted word.
  const struct {
    Json value;
    Kind kind;
  } bad[] = {
      {Json(""), Kind::kValue},     {Json("abc"), Kind::kValue},  {Json("1.5.2"), Kind::kValue},
      {Json("1e"), Kind::kValue},   {Json("e5"), Kind::kValue},   {Json("."), Kind::kValue},
      {Json("1 2"), Kind::kValue},  {Json("0x1p3"), Kind::kValue}, {Json("infinit"), Kind::kValue},
      {Json(nullptr), Kind::kType}, {Json::array(), Kind::kType}, {Json::object(), Kind::kType},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(raised([&] { to_float(c.value); }), c.kind);
  }
  try {
    to_float(Json("abc"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
}

TEST(RecordValues, ToText) {
  // A whole float keeps its point, so 1.0 gives "1.0" and stays distinct from the integer text
  // "1".
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json("abc"), "abc"},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(0.9), "0.9"},
      {Json(1.0), "1.0"},
      {Json(1e16), "1e+16"},
      {Json(true), "True"},
      {Json(nullptr), "None"},
      {Json::array({1, "a"}), "[1, \"a\"]"},
      {Json::object({{"a", 1.0}}), "{\"a\": 1.0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.value), c.text);
  // Never fails, even on bytes that are not UTF-8.
  EXPECT_EQ(to_text(Json("a\xff")), "a\xff");
  // Inside an array the bytes must pass through a JSON writer, whereas the bare string above is
  // returned as it is. The resulting text is not checked, just that nothing is thrown.
  EXPECT_NO_THROW(to_text(Json::array({"a\xff"})));
}

TEST(RecordValues, Truth) {
  // Text is judged by length and containers by size, not by content: "0", " ", [0] and an object
  // holding a null are all true.
  const struct {
    Json value;
    bool truth;
  } cases[] = {
      {Json(false), false},
      {Json(nullptr), false},
      {Json(0), false},
      {Json(static_cast<std::uint64_t>(0)), false},
      {Json(0.0), false},
      {Json(-0.0), false},
      {Json(""), false},
      {Json::array(), false},
      {Json::object(), false},
      {Json(true), true},
      {Json(-1), true},
      {Json(0.5), true},
      {Json(kNaN), true},
      {Json("0"), true},
      {Json(" "), true},
      {Json::array({0}), true},
      {Json::object({{"a", nullptr}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(truth(c.value), c.truth);
  }
}

TEST(RecordValues, ListAndMapCopy) {
  const Json list = Json::array({"1", 2.0, nullptr, Json::array()});
  Json list2 = list_copy(list);
  EXPECT_EQ(list2, list);
  // Equality alone would not prove the kinds were kept, because the JSON library compares numbers
  // across kinds and takes 2 and 2.0 as equal.
  EXPECT_TRUE(list2[0].is_string());
  EXPECT_TRUE(list2[1].is_number_float());
  // Writing to the copy and reading the source shows that the two do not share elements.
  list2[0] = 5;
  EXPECT_EQ(list[0], "1");

  const Json map = Json::object({{"z", 1}, {"a", "x"}, {"m", 2.5}});
  Json map2 = map_copy(map);
  EXPECT_EQ(map2, map);
  // "z" was inserted first; an object sorted by key would begin with "a".
  EXPECT_EQ(map2.begin().key(), "z");
  map2["z"] = 0;
  EXPECT_EQ(map["z"], 1);

  // An empty object is refused too: having no elements does not make it pass for a list.
  for (const Json& v : {Json(nullptr), Json("ab"), Json(1), Json::object()}) {
    EXPECT_THROW(list_copy(v), TypeError);
  }
  for (const Json& v : {Json(nullptr), Json("ab"), Json::array()}) {
    EXPECT_THROW(map_copy(v), TypeError);
  }
}

}  // namespace
}  // namespace zorvkit::core
