/*
 * Exercises the environment readers and the start check by setting real process variables through
 * ScopedEnv and comparing values, exception types and full messages. One name outside the settings
 * table shows the plain behaviour, and names from the table show the ranges and word lists. The
 * environment is shared by the whole process, so these cases must not run beside threads that read
 * or set the same variables.
 */
#include "zorvkit/core/env.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

using zorvkit::testing::expect_error;
using zorvkit::testing::ScopedEnv;

// Not in the settings table, so env_int and env_float apply no range and their messages say just
// "an integer" or "a number".
constexpr const char* kName = "ZORVKIT_ENV_TEST_SETTING";

TEST(EnvSwitch, ReadsTheOnAndOffWordsAndRefusesEveryOtherText) {
  // Each on or off word is paired with the opposite fallback, so a reader that merely returned the
  // fallback would fail. The unset and empty cases expect the fallback itself.
  const struct {
    std::optional<std::string> text;
    bool fallback;
    bool expected;
  } cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, true}, {"", true, true},
      {"1", false, true},           {" On ", false, true},      {"YES", false, true},
      {"true", false, true},        {"0", true, false},         {"off", true, false},
      {"No", true, false},          {"FALSE", true, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case has its own ScopedEnv that ends with the iteration.
    ScopedEnv env(kName, c.text);
    EXPECT_EQ(env_switch(kName, c.fallback), c.expected) << c.text.value_or("(unset)");
  }
  ScopedEnv env(kName, "bogus");
  expect_error<SettingError>(
      [] { env_switch(kName, false); },
      "ZORVKIT_ENV_TEST_SETTING must be one of 1, true, yes, on (on) or 0, false, no, off "
      "(off), got 'bogus'");
}

TEST(EnvNumbers, NameTheVariableOfATextThatIsNoNumber) {
  // The 20-digit text is well formed but exceeds the largest 64-bit integer, 9223372036854775807,
  // and must get the same message as a text that is no number. The empty text is set, so the
  // fallback "0" does not stand in for it.
  const struct {
    const char* text;
    const char* message;
    bool real;
  } cases[] = {
      {"abc", "ZORVKIT_ENV_TEST_SETTING must be an integer, got 'abc'", false},
      {"", "ZORVKIT_ENV_TEST_SETTING must be an integer, got ''", false},
      {"99999999999999999999", "ZORVKIT_ENV_TEST_SETTING must be an integer, got "
                               "'99999999999999999999'", false},
      {"1.5x", "ZORVKIT_ENV_TEST_SETTING must be a number, got '1.5x'", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kName, std::string(c.text));
    if (c.real) {
      expect_error<SettingError>([] { env_float(kName, "0"); }, c.message);
    } else {
      expect_error<SettingError>([] { env_int(kName, "0"); }, c.message);
    }
  }
  // Surrounding blanks are accepted by both readers, and the same text serves as integer and as
  // real number.
  ScopedEnv env(kName, " 12 ");
  EXPECT_EQ(env_int(kName, "0"), 12);
  EXPECT_EQ(env_float(kName, "0"), 12.0);
}

// An integer setting reads its text as every option does: in decimal, a
// leading zero included, and no other notation at all; a setting with a
// rule refuses the same texts in its own words.
TEST(EnvNumbers, IntegersAreReadAsTheOptionsReadThem) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;  // none: refused
  } cases[] = {
      {"010", 10},         {"08", 8},           {"+5", 5},           {"-0", 0},
      {"0x10", std::nullopt}, {"1_000", std::nullopt}, {"1e3", std::nullopt},
      {"0o7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Runs each text against a name without a rule and one whose rule demands at least 1.
    for (const char* name : {kName, "ZORVKIT_NATIVE_BATCH_CAP"}) {
      ScopedEnv env(name, std::string(c.text));
      const bool ranged = name != kName;
      // "-0" parses to 0, so the plain name accepts it while the ranged one refuses it. The eight
      // texts under two names thus give seven accepted readings and nine refusals.
      if (c.value && !(ranged && *c.value < 1)) {
        // The fallback "1" equals none of the expected values, so a reader that ignored the
        // variable would be noticed.
        EXPECT_EQ(env_int(name, "1"), *c.value) << name;
        continue;
      }
      expect_error<SettingError>([&] { env_int(name, "1"); },
                                 std::string(name) + " must be " +
                                     (ranged ? "a positive integer" : "an integer") + ", got '" +
                                     c.text + "'");
    }
  }
}

// The start check applies each setting's rule to what is set, and only for
// the programs asked for; the readers apply the same rule, so a value the
// start check lets through is one every path takes.
TEST(CheckEnvironment, RefusesByEachRuleOnlyInItsScope) {
  // The values sit on the edges of the rules: a fraction of 1 is allowed but 0 is not, while a
  // size of 0 MB is. "2.0" is refused because an integer setting takes no decimal point, even for
  // a whole value.
  const struct {
    const char* name;
    const char* value;
    bool refused;
  } cases[] = {
      {"ZORVKIT_NATIVE_BATCH_CAP", "256", false},
      {"ZORVKIT_NATIVE_BATCH_CAP", " 1 ", false},
      {"ZORVKIT_NATIVE_BATCH_CAP", "0", true},
      {"ZORVKIT_NATIVE_BATCH_CAP", "2.0", true},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "1", false},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "0", true},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "nan", true},
      {"ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "0", false},
      {"ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "inf", true},
      {"ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", "1e400", true},
      {"ZORVKIT_STREAM_THRESHOLD_GB", "0", false},
      {"ZORVKIT_STREAM_THRESHOLD_GB", "-0.5", true},
      {"ZORVKIT_CUDA_STREAM_TARGET_DTYPE", " F32 ", false},
      {"ZORVKIT_CUDA_STREAM_TARGET_DTYPE", "", false},
      {"ZORVKIT_CUDA_STREAM_TARGET_DTYPE", "double", true},
      {"ZORVKIT_NATIVE_STREAM_FP16_MIRROR", " AUTO ", false},
      {"ZORVKIT_NATIVE_STREAM_FP16_MIRROR", "force", true},
      {"ZORVKIT_NATIVE_WORKLOAD_CAP", "", false},
      {"ZORVKIT_WGPU_STREAM_ASYNC", "2", true},
  };
  for (const auto& c : cases) {
    // Only this variable is set by the test, yet the check covers every training setting, so the
    // others must be unset or valid in the environment the test runs in.
    ScopedEnv env(c.name, std::string(c.value));
    if (c.refused) {
      EXPECT_THROW(check_environment({EnvScope::kTraining}), SettingError) << c.name << "=" << c.value;
    } else {
      EXPECT_NO_THROW(check_environment({EnvScope::kTraining})) << c.name << "=" << c.value;
    }
    // Another program's setting is not its to judge.
    EXPECT_NO_THROW(check_environment({EnvScope::kViewer})) << c.name;
  }
  // The value 0 is below this setting's minimum of 1, but it matters only once the viewer scope is
  // asked for: the first check passes and the second one throws.
  ScopedEnv viewer("ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", "0");
  EXPECT_NO_THROW(check_environment({EnvScope::kTraining}));
  expect_error<SettingError>([] { check_environment({EnvScope::kTraining, EnvScope::kViewer}); },
                             "ZORVKIT_VIEWER_MAX_CACHED_CHUNKS must be a positive integer, got '0'");
}

}  // namespace
}  // namespace zorvkit::core
