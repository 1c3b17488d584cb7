#include "zorvkit/core/integer_text.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace zorvkit::core {
namespace {

// A text means the decimal number it spells, or nothing: no base is
// guessed from a prefix or a leading zero, no separator or exponent is
// taken in an integer.
TEST(ReadDecimalInteger, TextsMeanTheirDecimalNumberOrNothing) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
    bool out_of_range = false;
  } cases[] = {
      {"010", 10},
      {"08", 8},
      {"020000", 20000},
      {"+5", 5},
      {"-0", 0},
      {"-12", -12},
      {" 12\t\n", 12},
      {"-9223372036854775808", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt, true},
      {"-9223372036854775809", std::nullopt, true},
      {"0x10", std::nullopt},
      {"0o7", std::nullopt},
      {"0b1", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    const IntegerText read = read_decimal_integer(c.text);
    EXPECT_EQ(read.value, c.value) << "'" << c.text << "'";
    EXPECT_EQ(read.out_of_range, c.out_of_range) << "'" << c.text << "'";
  }
}

// The unsigned reading spells numbers alike and reaches 2^64 - 1, which
// the signed one cannot hold.
TEST(ReadDecimalUnsigned, ReachesTheTopOfSixtyFourBits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {" +010 ", 10},
      {"9223372036854775808", std::uint64_t{1} << 63},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_decimal_unsigned(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
}  // namespace zorvkit::core
