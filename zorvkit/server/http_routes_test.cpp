#include "zorvkit/server/http_routes.hpp"

#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::server {
namespace {

// A path matches its template whole: literal text byte for byte, and each
// parameter one non-empty segment, whatever bytes it holds.
TEST(PathTemplate, MatchesWholeSegmentsOnly) {
  const std::string id = "/api/v1/{file_id}";
  const struct {
    std::string pattern;
    std::string path;
    std::vector<std::string> params;  // {"-"}: no match
  } cases[] = {
      {"/api/v1/health", "/api/v1/health", {}},
      {"/api/v1/health", "/api/v1/health/", {"-"}},
      {"/api/v1/health", "/api/v1/Health", {"-"}},
      {"/api/v1/health", "/api/v1/healt", {"-"}},
      {"/openapi.json", "/openapiXjson", {"-"}},
      {id, "/api/v1/abc", {"abc"}},
      {id, "/api/v1/", {"-"}},
      {id, "/api/v1", {"-"}},
      {id, "/api/v1/abc/", {"-"}},
      {id, "/api/v1/a/b", {"-"}},
      // Any byte but '/' belongs to a segment: a decoded path may hold
      // spaces, NUL, braces and 8-bit bytes.
      {id, std::string("/api/v1/a b\0{}\xe9", 14), {std::string("a b\0{}\xe9", 6)}},
      {id + "/bands", "/api/v1/abc/bands", {"abc"}},
      {id + "/bands", "/api/v1//bands", {"-"}},
      {id + "/bands", "/api/v1/abc/bands/x", {"-"}},
      {id + "/bands", "/api/v1/abc/timestamps", {"-"}},
      {"/{a}/x/{b}", "/1/x/2", {"1", "2"}},
      {"/{a}/x/{b}", "/1/y/2", {"-"}},
      {"/{a}/{b}", "/1//2", {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.path);
    const PathTemplate t(c.pattern);
    std::vector<std::string> params{"stale"};
    const bool matched = t.match(c.path, params);
    if (c.params == std::vector<std::string>{"-"}) {
      EXPECT_FALSE(matched);
      EXPECT_TRUE(params.empty());
    } else {
      EXPECT_TRUE(matched);
      EXPECT_EQ(params, c.params);
    }
  }
}

TEST(PathTemplate, RefusesParametersThatAreNoWholeSegment) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"api/v1", "it must start with '/'"},
      {"", "it must start with '/'"},
      {"/a{id}", "a parameter must be a whole path segment"},
      {"/{id}.json", "a parameter must be a whole path segment"},
      {"/{id}{other}", "a parameter must be a whole path segment"},
      {"/{}", "a parameter needs a name"},
      {"/{id", "'{' opens a parameter that no '}' closes"},
      {"/id}", "'}' closes no parameter"},
      {"/{a/b}", "a parameter's name holds no '{' or '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::expect_error<core::ValueError>([&] { PathTemplate{c.text}; },
                                            std::string("invalid route path '") + c.text +
                                                "': " + c.why);
  }
}

// The walk takes no stack per byte: a segment of the longest request line
// matches, and fails to match, on a thread of a small stack (a recursive
// matcher would need some 2 MiB).
TEST(PathTemplate, LongSegmentsMatchOnASmallStack) {
  struct Job {
    std::string segment = std::string(8000, 'a');
    bool matched = false;
    bool refused = true;
  } job;
  const auto run = [](void* arg) -> void* {
    auto& j = *static_cast<Job*>(arg);
    std::vector<std::string> params;
    j.matched = PathTemplate("/api/v1/{file_id}/bands").match("/api/v1/" + j.segment + "/bands", params) &&
                params.size() == 1 && params[0] == j.segment;
    j.refused = PathTemplate("/api/v1/{file_id}/bands").match("/api/v1/" + j.segment + "/x", params);
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.matched);
  EXPECT_FALSE(job.refused);
}

}  // namespace
}  // namespace zorvkit::server
