/*
 * Pins the exact text and rounding of the formatting functions, chiefly at the points where a rule
 * changes: the switch to exponents, ties, carries, signed zeros and the ends of the number range.
 * Most tests compare strings, which also tells -0.0 from 0.0 where == would not. The rounding
 * table uses float_repr for that purpose, so a fault there can show up in both tests.
 */
#include "zorvkit/core/pyformat.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

TEST(PyFormat, FloatRepr) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},        {-0.0, "-0.0"},          {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},           {1e-05, "1e-05"},
      {0.0001, "0.0001"},  {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},     {1.5e16, "1.5e+16"},     {123456.789, "123456.789"},
      {-2.5e-7, "-2.5e-07"}, {1e300, "1e+300"},     {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text);
  EXPECT_EQ(float_repr(std::nan("")), "nan");
}

TEST(PyFormat, FixedAndGrouped) {
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");  // exact binary value is below the tie
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // exact tie: even
  EXPECT_EQ(format_fixed(-0.0, 1), "-0.0");
  EXPECT_EQ(format_int(-42), "-42");
  EXPECT_EQ(format_int(7, 4), "0007");
  EXPECT_EQ(format_int(-7, 3), "-07");  // the width counts the sign, as in "{:03d}"
  EXPECT_EQ(format_int(12345, 2), "12345");
  // The magnitude 2^63 does not fit in int64_t, so negating the value directly would overflow.
  EXPECT_EQ(format_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(-1234567), "-1,234,567");
  EXPECT_EQ(format_fixed_thousands(1234.5, 2), "1,234.50");
  // Rounding turns three integer digits into four, so the comma must be placed afterwards.
  EXPECT_EQ(format_fixed_thousands(-999.999, 2), "-1,000.00");
  EXPECT_EQ(format_general(100000.0), "100000");
  EXPECT_EQ(format_general(1e16), "1e+16");
  EXPECT_EQ(format_percent(0.1234, 1), "12.3%");
  EXPECT_EQ(format_exponent(0.0123456, 2), "1.23e-02");
  EXPECT_EQ(format_exponent(0.0, 2), "0.00e+00");
  EXPECT_EQ(format_exponent(-12345.0, 2), "-1.23e+04");
  EXPECT_EQ(format_exponent(1e100, 2), "1.00e+100");
  EXPECT_EQ(format_exponent(-std::numeric_limits<double>::infinity(), 2), "-inf");
  const std::vector<double> power = {1.0, 0.25, 1.23456, 12.0};
  // A whole number keeps its point, as in "1." and "12.", while 0.25 loses only its padding zeros.
  EXPECT_EQ(format_array(power, 4), "[1. 0.25 1.2346 12.]");
  const std::vector<float> weights = {0.5f, 1.5f};
  EXPECT_EQ(format_array(weights, 3), "[0.5 1.5]");
  EXPECT_EQ(format_array(std::span<const double>{}, 3), "[]");
}

TEST(PyFormat, RoundHalfEven) {
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
  // The kept digits are 12 and the dropped ones exactly 50: a tie, and 2 is even, so it goes down.
  EXPECT_EQ(round_half_even(1250.0, -2), 1200.0);
  // -0.0 equals 0.0 under ==, so the sign bit is checked by itself.
  EXPECT_TRUE(std::signbit(round_half_even(-0.4)));
}

// Python's round(x, n): the exact binary value rounded to n decimals, ties
// to even. From 10^23 on, powers of ten are inexact doubles, so dividing and
// multiplying back goes one ulp astray; the first rows catch that.
TEST(PyFormat, RoundHalfEvenMatchesPython) {
  const struct {
    double value;
    int ndigits;
    double rounded;
  } cases[] = {
      {9.409134798145579e+30, -29, 9.4e+30},
      {5.61357864778379e+26, -25, 5.6e+26},
      {3.4607791901815484e+27, -27, 3e+27},
      {1.5e+300, -300, 2e+300},
      {2500.0, -3, 2000.0},
      {3500.0, -3, 4000.0},
      {2500.0000000000005, -3, 3000.0},
      {-2500.0, -3, -2000.0},
      {-49.99, -2, -0.0},
      {50.0, -2, 0.0},
      {950.0, -2, 1000.0},
      {999.9, -1, 1000.0},
      {123.456, -400, 0.0},
      {0.5, 0, 0.0},
      {1.0000000000000002, 15, 1.0},
      {5e-324, 323, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(float_repr(c.value) + " " + std::to_string(c.ndigits));
    const double r = round_half_even(c.value, c.ndigits);
    EXPECT_EQ(float_repr(r), float_repr(c.rounded));  // also tells -0.0 from 0.0
  }
  // The 7 after the leading 1 rounds it up to 2e308, above the largest double of about 1.8e308.
  EXPECT_THROW(round_half_even(1.7e308, -308), OverflowError);
  EXPECT_EQ(round_half_even(-std::numeric_limits<double>::infinity(), -2),
            -std::numeric_limits<double>::infinity());
}

TEST(PyFormat, Quote) {
  EXPECT_EQ(quote("abc"), "'abc'");
  EXPECT_EQ(quote("it's"), "\"it's\"");
  // With both kinds of quote in the text, the single one is escaped and the double one stays as it
  // is.
  EXPECT_EQ(quote("a'b\"c"), "'a\\'b\"c'");
  // The result holds a backslash and the letter t, not a tab character.
  EXPECT_EQ(quote("tab\there"), "'tab\\there'");
  EXPECT_EQ(std::string(bool_literal(true)) + kNoneLiteral, "TrueNone");
}

}  // namespace
}  // namespace zorvkit::core
