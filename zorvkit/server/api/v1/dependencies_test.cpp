/*
 * Tests the request checks of the version-1 API by calling them directly on hand-built requests,
 * with no server running. Refusals are collected through one helper that turns the thrown
 * HttpError into a value, so that status, detail and headers can be compared in full. The limiter
 * tests share a hand-driven clock, which makes the sliding window and its rounding exact. The file
 * checks load a small generated file into a real registry on top of a fake native runtime.
 */
#include "zorvkit/server/api/v1/dependencies.hpp"

#include <gtest/gtest.h>

#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/server/test_containers_test.hpp"

namespace zorvkit::server::api::v1 {
namespace {

// Runs `f` and hands back a copy of the HttpError it throws. An exception of another type is not
// caught here and fails the calling test by itself.
HttpError caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpError& e) {
    return e;
  }
  // Without a throw the test is marked failed but goes on. Status 0 matches no expected status, so
  // the caller's comparisons fail too.
  ADD_FAILURE() << "no HttpError";
  return HttpError(0, "");
}

TEST(VerifyApiKey, IdentityAndRefusals) {
  ServerConfig open;
  EXPECT_EQ(verify_api_key(open, std::nullopt), "lpd-txc");
  // With no keys configured a presented key changes nothing, so these callers share one identity
  // and, from the same address, one rate budget.
  EXPECT_EQ(verify_api_key(open, "anything"), "lpd-txc");

  ServerConfig keyed;
  keyed.api_keys.add("Key-A");
  EXPECT_EQ(verify_api_key(keyed, "Key-A"), "Key-A");
  const HttpError missing = caught([&] { verify_api_key(keyed, std::nullopt); });
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.detail, "Missing API key. Provide X-API-Key header.");
  // Keys are compared with case: "key-a" is not "Key-A" and gets 403, not 401, because a key was
  // presented.
  const HttpError wrong = caught([&] { verify_api_key(keyed, "key-a"); });
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.detail, "Invalid API key.");
  EXPECT_TRUE(wrong.headers.empty());

  httplib::Request empty_header;
  // An empty header counts as no key at all, hence 401 and not the 403 of a wrong key.
  empty_header.set_header("X-API-Key", "");
  EXPECT_EQ(api_key_header(empty_header), std::nullopt);
  EXPECT_EQ(caught([&] { verify_api_key(keyed, api_key_header(empty_header)); }).status, 401);
}

TEST(GetClientIp, PeerAndTrustedProxyHeaders) {
  const struct {
    bool trust;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;
    std::string expected;
  } cases[] = {
      {false, {{"X-Forwarded-For", "10.0.0.1"}, {"X-Real-IP", "10.0.0.3"}}, "192.0.2.7", "192.0.2.7"},
      {true, {{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}}, "192.0.2.7", "10.0.0.1"},
      {true, {{"X-Forwarded-For", "10.0.0.1"}, {"X-Real-IP", "10.0.0.3"}}, "192.0.2.7", "10.0.0.1"},
      {true, {{"X-Real-IP", " 10.0.0.3"}}, "192.0.2.7", " 10.0.0.3"},
      {true, {{"X-Forwarded-For", ""}, {"X-Real-IP", "10.0.0.3"}}, "", "10.0.0.3"},
      {true, {{"X-Forwarded-For", ", 1.2.3.4"}, {"X-Real-IP", "10.0.0.3"}}, "192.0.2.7", ""},
      {true, {}, "", "unknown"},
      {false, {{"X-Forwarded-For", "10.0.0.1"}, {"REMOTE_ADDR", "10.9.9.9"}}, "", "unknown"},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    config.trust_proxy_headers = c.trust;
    httplib::Request req;
    for (const auto& [name, value] : c.headers) req.set_header(name, value);
    req.remote_addr = c.peer;
    EXPECT_EQ(get_client_ip(config, req), c.expected) << c.trust << " " << c.peer;
  }
}

// A clock that moves only when a test sets `now`. The function it hands out captures `this`, so
// the object must outlive the limiter and stay in place; the tests declare it first for that
// reason.
class ManualClock {
 public:
  double now = 0.0;
  RateLimiter::Clock clock() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, SlidingWindowWorkedExample) {
  ManualClock t;
  RateLimiter limiter(3, 60, t.clock());
  for (const double at : {0.0, 10.0, 20.5}) {
    t.now = at;
    EXPECT_TRUE(limiter.is_allowed("k", "ip").first);
  }
  // At 30.0 the oldest time is 0.0, so the wait is trunc(0 + 60 - 30) + 1 = 31. At 60.0 that time
  // is exactly one window old and drops out, leaving 10.0 and 20.5 and room for one. At 60.5 the
  // oldest is 10.0: trunc(10 + 60 - 60.5) + 1 = 10.
  const struct {
    double at;
    bool admitted;
    std::int64_t remaining, retry_after;
  } steps[] = {{30.0, false, 0, 31}, {60.0, true, 0, 0}, {60.5, false, 0, 10}};
  for (const auto& s : steps) {
    t.now = s.at;
    const auto [admitted, info] = limiter.is_allowed("k", "ip");
    EXPECT_EQ(admitted, s.admitted) << s.at;
    EXPECT_EQ(info.limit, 3);
    EXPECT_EQ(info.remaining, s.remaining) << s.at;
    EXPECT_EQ(info.retry_after, s.retry_after) << s.at;
  }
}

TEST(RateLimiter, BucketsRefusalsClockAndCleanup) {
  ManualClock t;
  RateLimiter limiter(2, 10, t.clock());
  const auto first = limiter.is_allowed("k", "a");
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.second.remaining, 1);
  EXPECT_EQ(first.second.retry_after, 0);
  EXPECT_TRUE(limiter.is_allowed("k", "a").first);
  // Separate budgets per key and per address.
  EXPECT_TRUE(limiter.is_allowed("k", "b").first);
  EXPECT_TRUE(limiter.is_allowed("j", "a").first);
  // Refusals record nothing: the next admission is not pushed out.
  for (double at : {1.0, 5.0, 9.9}) {
    t.now = at;
    const auto refused = limiter.is_allowed("k", "a");
    EXPECT_FALSE(refused.first);
    // The wait shrinks from 10 at 1.0 to 1 at 9.9, where trunc(0.1) + 1 still gives a full second,
    // so a refusal does not tell the client to retry after 0 seconds.
    EXPECT_GE(refused.second.retry_after, 1);
    EXPECT_LE(refused.second.retry_after, 11);
  }
  t.now = 10.0;  // the times at 0.0 are exactly one window old: no longer counted
  EXPECT_TRUE(limiter.is_allowed("k", "a").first);
  EXPECT_TRUE(limiter.is_allowed("k", "a").first);

  // The clock set back: recorded times keep counting, retry_after grows.
  t.now = 5.0;
  EXPECT_TRUE(limiter.is_allowed("k", "b").first);
  t.now = 5.0;
  const auto back = limiter.is_allowed("k", "a");
  EXPECT_FALSE(back.first);
  EXPECT_EQ(back.second.retry_after, 16);  // trunc(10 + 10 - 5) + 1

  // At 5.0 the window starts at -5.0, so the three buckets all still hold counted times.
  EXPECT_EQ(limiter.cleanup(), 0);
  t.now = 20.5;  // every bucket's newest time (10.0, 5.0, 0.0) is older than 10.5
  EXPECT_EQ(limiter.cleanup(), 3);
  EXPECT_EQ(limiter.bucket_count(), 0u);
}

TEST(RateLimitDependency, OffTouchesNothingAndRefusalCarriesHeaders) {
  ManualClock t;
  RateLimiter limiter(1, 60, t.clock());
  ServerConfig config;
  httplib::Request req;
  req.remote_addr = "127.0.0.1";
  config.rate_limit_enabled = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate_limit_dependency(config, limiter, req, "k"), "k");
  EXPECT_EQ(limiter.bucket_count(), 0u);
  config.rate_limit_enabled = true;
  EXPECT_EQ(rate_limit_dependency(config, limiter, req, "k"), "k");
  // The one admission was at 0.0, so the wait is trunc(0 + 60 - 29.5) + 1 = 31, the same number in
  // the detail and in "Retry-After".
  t.now = 29.5;
  const HttpError e = caught([&] { rate_limit_dependency(config, limiter, req, "k"); });
  EXPECT_EQ(e.status, 429);
  EXPECT_EQ(e.detail, "Rate limit exceeded. Retry after 31 seconds.");
  EXPECT_EQ(e.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"X-RateLimit-Limit", "1"},
                           {"X-RateLimit-Remaining", "0"},
                           {"Retry-After", "31"}}));
}

TEST(RequestChecks, FileIdAndPixelCoordinates) {
  // Locals are destroyed in reverse order: the registry goes first, then the directory, the
  // binding and the runtime it points to. Keep the declarations in this order.
  testing::FakeNativeRuntime runtime;
  native::ScopedRuntimeBinding bind(&runtime);
  testing::TempDir dir;
  test::write_single(dir / "wide.zorv", 100, 200, 1);
  services::FileRegistry registry;
  const std::string id = registry.load(dir / "wide.zorv", "native_cpu");

  EXPECT_EQ(get_file_id_or_404(registry, id), id);
  // An empty or path-like id is treated as just another unknown id and is repeated unchanged in
  // the detail.
  for (const std::string& unknown : {std::string("abc"), std::string(), std::string("../x")}) {
    const HttpError e = caught([&] { get_file_id_or_404(registry, unknown); });
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.detail, "No loaded file found with ID: " + unknown +
                            ". Load the file first using POST /api/v1/load.");
  }

  // The last pixel of a raster 100 high and 200 wide: indices are 0-based, so 99 and 199 are still
  // inside.
  EXPECT_EQ(validate_pixel_coords(registry, id, 99, 199), std::make_pair(std::int64_t{99}, std::int64_t{199}));
  // The bounds in the text are inclusive. When both coordinates are outside, one answer names
  // both, row first, joined by "; ".
  const struct {
    std::int64_t row, col;
    std::string detail;
  } cases[] = {
      {100, 0, "Invalid coordinates: row=100 is outside bounds [0, 99]. Dataset dimensions: "
               "height=100, width=200"},
      {-1, 200, "Invalid coordinates: row=-1 is outside bounds [0, 99]; col=200 is outside "
                "bounds [0, 199]. Dataset dimensions: height=100, width=200"},
      {5, -3, "Invalid coordinates: col=-3 is outside bounds [0, 199]. Dataset dimensions: "
              "height=100, width=200"},
  };
  for (const auto& c : cases) {
    const HttpError e = caught([&] { validate_pixel_coords(registry, id, c.row, c.col); });
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, c.detail);
  }
}

}  // namespace
}  // namespace zorvkit::server::api::v1
