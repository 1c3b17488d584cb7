#include "zorvkit/core/pyformat.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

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
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(-1234567), "-1,234,567");
  EXPECT_EQ(format_fixed_thousands(1234.5, 2), "1,234.50");
  EXPECT_EQ(format_fixed_thousands(-999.999, 2), "-1,000.00");
  EXPECT_EQ(format_general(100000.0), "100000");
  EXPECT_EQ(format_general(1e16), "1e+16");
  EXPECT_EQ(format_percent(0.1234, 1), "12.3%");
}

TEST(PyFormat, RoundHalfEven) {
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
  EXPECT_EQ(round_half_even(1250.0, -2), 1200.0);
  EXPECT_TRUE(std::signbit(round_half_even(-0.4)));
}

TEST(PyFormat, Quote) {
  EXPECT_EQ(quote("abc"), "'abc'");
  EXPECT_EQ(quote("it's"), "\"it's\"");
  EXPECT_EQ(quote("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quote("tab\there"), "'tab\\there'");
  EXPECT_EQ(std::string(bool_literal(true)) + kNoneLiteral, "TrueNone");
}

}  // namespace
}  // namespace zorvkit::core
