#include "zorvkit/core/local_time.hpp"

#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

TEST(LocalTime, ConvertsBothWaysInTheProcessZone) {
  // A POSIX rule needs no zone database: UTC+1, daylight saving (UTC+2)
  // from the last Sunday of March 02:00 to the last Sunday of October 03:00.
  zorvkit::testing::ScopedEnv tz("TZ", std::string("CET-1CEST,M3.5.0,M10.5.0/3"));
  tzset();
  struct Case {
    DateTime local;
    double seconds;
  };
  const Case cases[] = {
      {DateTime(2020, 1, 1), 1577833200.0},                  // winter: UTC+1
      {DateTime(2020, 6, 1, 12, 0, 0, 250000), 1591005600.25},  // summer: UTC+2
      {DateTime(1969, 12, 31, 23, 0, 0), -7200.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(local_timestamp(c.local), c.seconds) << c.local.str();
    EXPECT_EQ(from_local_timestamp(c.seconds), c.local) << c.local.str();
  }
  // Microseconds round half to even; a fraction that rounds to a whole
  // second carries.
  EXPECT_EQ(from_local_timestamp(1577833200.9999996), DateTime(2020, 1, 1, 0, 0, 1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double bad : {nan, std::numeric_limits<double>::infinity(), 1e13, -1e12}) {
    EXPECT_THROW(from_local_timestamp(bad), ValueError) << bad;
  }
  tzset();
}

}  // namespace
}  // namespace zorvkit::core
