#include "zorvkit/core/machine.hpp"

#include <gtest/gtest.h>

namespace zorvkit::core {
namespace {

TEST(Machine, InjectedQueriesAnswerUntilRestored) {
  // The machine's own answers: some memory is always available to a running
  // test, and at least one processor is reported.
  ASSERT_TRUE(available_memory_bytes().has_value());
  EXPECT_GT(*available_memory_bytes(), 0);
  const unsigned own = processor_count();

  auto memory = set_available_memory_query([] { return std::optional<std::int64_t>(); });
  auto processors = set_processor_count_query([] { return 3u; });
  EXPECT_FALSE(available_memory_bytes().has_value());
  EXPECT_EQ(processor_count(), 3u);
  set_available_memory_query(std::move(memory));
  set_processor_count_query(std::move(processors));
  EXPECT_TRUE(available_memory_bytes().has_value());
  EXPECT_EQ(processor_count(), own);
}

}  // namespace
}  // namespace zorvkit::core
