// The viewer module's helpers: dates, devices, GDAL_DATA, cache sizes.
#include "zorvkit/viewer/interactive.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/env.hpp"
#include "testing/testing.hpp"

namespace zorvkit::viewer {
namespace {

using zorvkit::testing::ScopedEnv;
using zorvkit::testing::TempDir;

// The offset is dropped, not applied: 12:30 at +02:00 stays 12:30 and does not become 10:30. A
// bare date means midnight, fractions of a second are kept, and a date with slashes throws.
TEST(NaiveIso, ReadsEveryFormOfOneInstantAlike) {
  const core::DateTime expected = core::DateTime::fromisoformat("2021-06-01T12:30:00");
  for (const char* text : {"2021-06-01 12:30:00", "2021-06-01T12:30:00", "2021-06-01T12:30:00Z",
                           "2021-06-01T12:30:00+02:00", "2021-06-01T12:30:00-05:00"}) {
    EXPECT_EQ(naive_iso(text).str(), expected.str()) << text;
  }
  EXPECT_EQ(naive_iso("2021-06-01").str(), core::DateTime::fromisoformat("2021-06-01T00:00:00").str());
  EXPECT_EQ(naive_iso("2021-06-01T12:30:00.250Z").str(),
            core::DateTime::fromisoformat("2021-06-01T12:30:00.250").str());
  EXPECT_THROW(naive_iso("01/06/2021"), core::ValueError);
}

TEST(DisplayDevice, KeepsTextAndWritesOtherValuesAsText) {
  // A JSON string must come out without its quotes, and the number 0 as the text "0", not as a
  // missing device.
  EXPECT_EQ(display_device(std::string("cpu")), "cpu");
  EXPECT_EQ(display_device(core::Json(0)), "0");
  EXPECT_EQ(display_device(core::Json("gpu")), "gpu");
  EXPECT_EQ(viewer_default_mode(), "native_wgpu");
}

// Each case builds a fresh prefix, applies the rule, then checks both the returned path and the
// variable itself. Library/share/gdal goes before share/gdal, and a value already set to some
// other path wins over both.
TEST(GdalDataRule, TakesTheFirstCandidateHoldingTheMarkerFile) {
  enum Marker { kNone, kFile, kDir };
  struct Case {
    const char* name;
    std::optional<std::string> gdal_data;
    Marker library;  // Library/share/gdal
    Marker share;    // share/gdal
    const char* expected;  // relative to the prefix, "" = unchanged
  };
  const Case cases[] = {
      {"both hold it", std::nullopt, kFile, kFile, "Library/share/gdal"},
      {"only share", std::nullopt, kNone, kFile, "share/gdal"},
      {"directory named like the marker", std::nullopt, kDir, kFile, "share/gdal"},
      {"neither", std::nullopt, kNone, kNone, ""},
      {"empty counts as unset", std::string(), kNone, kFile, "share/gdal"},
      {"set elsewhere is kept", std::string("/no/such/gdal"), kFile, kFile, ""},
  };
  for (const Case& c : cases) {
    TempDir prefix;
    // The directory is created even for kNone, so those cases show that the marker file decides,
    // not the directory. kDir gives the marker's name to a directory, which must not count.
    auto place = [&](const std::filesystem::path& dir, Marker m) {
      std::filesystem::create_directories(dir);
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the rule looks for it.
      if (m == kFile) std::ofstream(dir / "gdalvrt.xsd") << "<xs/>";
      if (m == kDir) std::filesystem::create_directories(dir / "gdalvrt.xsd");
    };
    place(prefix.path() / "Library" / "share" / "gdal", c.library);
    place(prefix.path() / "share" / "gdal", c.share);
    ScopedEnv env("GDAL_DATA", c.gdal_data);
    const auto chosen = apply_gdal_data_rule(prefix.path());
    const auto now = core::env_get("GDAL_DATA");
    // An empty expectation means no choice was made, and the variable must then be just as the
    // case set it, including unset.
    if (std::string(c.expected).empty()) {
      EXPECT_FALSE(chosen.has_value()) << c.name;
      EXPECT_EQ(now, c.gdal_data) << c.name;
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.name;
      EXPECT_EQ(*chosen, prefix.path() / c.expected) << c.name;
      EXPECT_EQ(now, (prefix.path() / c.expected).string()) << c.name;
    }
  }
}

TEST(CacheSizeFromEnv, ReadsPositiveDecimalIntegersAndRefusesTheRest) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  };
  // An unset variable gives the fallback 9, and blanks around the number are ignored.
  const Case cases[] = {{std::nullopt, 9}, {"1", 1}, {" 12 ", 12}};
  for (const Case& c : cases) {
    ScopedEnv env("ZORVKIT_VIEWER_WGPU_SLOTS", c.value);
    EXPECT_EQ(cache_size_from_env("ZORVKIT_VIEWER_WGPU_SLOTS", 9), c.expected) << c.value.value_or("unset");
  }
  // A cache of no reader is refused, not raised to one behind the user's back.
  for (const char* bad : {"", "2.5", "abc", "0", "-3"}) {
    ScopedEnv env("ZORVKIT_VIEWER_WGPU_SLOTS", std::string(bad));
    EXPECT_THROW(cache_size_from_env("ZORVKIT_VIEWER_WGPU_SLOTS", 9), core::ValueError) << bad;
  }
  // The message must name the variable and quote the refused text, so that a user can find the
  // setting.
  ScopedEnv env("ZORVKIT_VIEWER_WGPU_SLOTS", std::string("abc"));
  zorvkit::testing::expect_error<core::ValueError>(
      [] { cache_size_from_env("ZORVKIT_VIEWER_WGPU_SLOTS", 9); },
      "ZORVKIT_VIEWER_WGPU_SLOTS must be a positive integer, got 'abc'");
  // This value is all digits but exceeds the 64-bit maximum of 9223372036854775807, so it tests
  // overflow, not syntax. It replaces the "abc" set just above, whose scope is still open.
  ScopedEnv huge("ZORVKIT_VIEWER_WGPU_SLOTS", std::string("99999999999999999999"));
  EXPECT_THROW(cache_size_from_env("ZORVKIT_VIEWER_WGPU_SLOTS", 9), core::SettingError);
}

}  // namespace
}  // namespace zorvkit::viewer
