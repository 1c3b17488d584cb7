// Asserts that a call throws the toolkit error kind E and, when `message` is
// given, that the error text is exactly `message`.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zorvkit::testing {

template <class E>
void expect_error(const std::function<void()>& call, const std::string& message = {}) {
  try {
    call();
    ADD_FAILURE() << "expected an exception, none was thrown";
  } catch (const E& e) {
    if (!message.empty()) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace zorvkit::testing
