#include "zorvkit/core/half.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace zorvkit::core {
namespace {

struct HalfCase {
  double value;
  std::uint16_t bits;
};

TEST(Half, RoundsToNearestEven) {
  const HalfCase cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3c00},
      {-2.0, 0xc000},
      {65504.0, 0x7bff},           // largest finite
      {65519.99, 0x7bff},          // still rounds down
      {65520.0, 0x7c00},           // tie goes to even: infinity
      {1e9, 0x7c00},
      {5.960464477539063e-08, 0x0001},  // smallest subnormal
      {2.9802322387695312e-08, 0x0000},  // exactly half of it: ties to even (0)
      {2.98023224e-08 * 1.0000001, 0x0001},
      {1.0009765625, 0x3c01},      // 1 + 2^-10
      {1.00048828125, 0x3c00},     // halfway 1 and 1+2^-10: even is 1.0
      {1.00146484375, 0x3c02},     // halfway between 0x3c01 and 0x3c02: even
      {6.097555160522461e-05, 0x03ff},  // largest subnormal
      {6.103515625e-05, 0x0400},   // smallest normal
      {0.1, 0x2e66},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_to_half_bits(c.value), c.bits) << c.value;
  }
}

TEST(Half, NonFiniteValues) {
  EXPECT_EQ(float_to_half_bits(std::numeric_limits<float>::infinity()), 0x7c00);
  EXPECT_EQ(float_to_half_bits(-std::numeric_limits<float>::infinity()), 0xfc00);
  const std::uint16_t nan = float_to_half_bits(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(half_bits_to_float(nan)));
}

TEST(Half, EveryHalfRoundTrips) {
  for (std::uint32_t b = 0; b <= 0xffff; ++b) {
    const auto bits = static_cast<std::uint16_t>(b);
    const float f = half_bits_to_float(bits);
    if (std::isnan(f)) continue;
    EXPECT_EQ(float_to_half_bits(f), bits) << std::hex << b;
  }
}

}  // namespace
}  // namespace zorvkit::core
