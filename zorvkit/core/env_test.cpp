#include "zorvkit/core/env.hpp"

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

constexpr const char* kName = "ZORVKIT_ENV_TEST_SETTING";

TEST(EnvSwitch, ReadsTheOnAndOffWordsAndRefusesEveryOtherText) {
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
  ScopedEnv env(kName, " 12 ");
  EXPECT_EQ(env_int(kName, "0"), 12);
  EXPECT_EQ(env_float(kName, "0"), 12.0);
}

}  // namespace
}  // namespace zorvkit::core
