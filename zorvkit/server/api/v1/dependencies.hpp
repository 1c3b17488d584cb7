// Request checks of the version-1 API: the API key, the client address,
// the sliding-window rate limiter, the file id and the pixel coordinates.
// A check refuses a request by throwing HttpError, which the application
// answers with its status, {"detail": text} and its headers.
//
// Thread contract: the checks are re-entrant; RateLimiter serialises its
// operations with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <httplib.h>

#include "zorvkit/server/config.hpp"
#include "zorvkit/server/services/file_registry.hpp"

namespace zorvkit::server::api::v1 {

// The key identity of every request while no API keys are configured.
inline constexpr const char* kAnonymousKey = "lpd-txc";

struct HttpError : std::runtime_error {
  HttpError(int status_code, std::string detail_text,
            std::vector<std::pair<std::string, std::string>> extra_headers = {})
      : std::runtime_error(detail_text),
        status(status_code),
        detail(std::move(detail_text)),
        headers(std::move(extra_headers)) {}
  int status;
  std::string detail;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The "X-API-Key" header's value; absent when missing or empty.
std::optional<std::string> api_key_header(const httplib::Request& request);

// The key identity: "lpd-txc" when no keys are configured (a presented key
// is ignored), else the presented key when it is one of them. HttpError 401
// "Missing API key. Provide X-API-Key header." without a key, 403 "Invalid
// API key." for another.
std::string verify_api_key(const ServerConfig& config, const std::optional<std::string>& api_key);

// The client's address: with trusted proxy headers the first entry of
// "X-Forwarded-For" (trimmed), else "X-Real-IP" as sent; else the
// connection's peer, or "unknown" without one. The "REMOTE_ADDR" header is
// never read (a client can send one).
std::string get_client_ip(const ServerConfig& config, const httplib::Request& request);

// Admits at most `requests` requests per `window_seconds` sliding window
// for each pair of key identity and client address.
class RateLimiter {
 public:
  // Seconds since the epoch; the wall clock unless a test supplies one.
  using Clock = std::function<double()>;

  struct Info {
    std::int64_t limit = 0;
    std::int64_t remaining = 0;
    std::int64_t retry_after = 0;  // seconds; 0 on admission
  };

  // ValueError unless both are >= 1.
  RateLimiter(std::int64_t requests, std::int64_t window_seconds, Clock clock = {});

  static std::string get_key(const std::string& api_key, const std::string& client_ip);
  // Admits (and records) or refuses one request; one indivisible step.
  std::pair<bool, Info> is_allowed(const std::string& api_key, const std::string& client_ip);
  // Removes every bucket whose times all lie before the window; returns how
  // many.
  std::int64_t cleanup();
  std::size_t bucket_count() const;

  std::int64_t requests() const noexcept { return requests_; }
  std::int64_t window_seconds() const noexcept { return window_seconds_; }

 private:
  double now() const;

  const std::int64_t requests_;
  const std::int64_t window_seconds_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<double>> buckets_;
};

// Returns `api_key` when admitted or rate limiting is off (then touching
// nothing); HttpError 429 "Rate limit exceeded. Retry after N seconds."
// with "X-RateLimit-Limit", "X-RateLimit-Remaining" and "Retry-After".
std::string rate_limit_dependency(const ServerConfig& config, RateLimiter& limiter,
                                  const httplib::Request& request, const std::string& api_key);

// The id unchanged when loaded; HttpError 404 "No loaded file found with
// ID: <id>. Load the file first using POST /api/v1/load." otherwise.
std::string get_file_id_or_404(const services::FileRegistry& registry, const std::string& file_id);

// Checks (row, col) against the file's raster; HttpError 400 "Invalid
// coordinates: ..." naming each coordinate outside it. A file unloaded
// since the file-id check answers as the file-id check does.
std::pair<std::int64_t, std::int64_t> validate_pixel_coords(
    const services::FileRegistry& registry, const std::string& file_id, std::int64_t row,
    std::int64_t col);

// A pixel coordinate as a request gave it: its value, or the decimal digits
// of a non-negative integer beyond 64 bits, which lies outside every
// raster.
using Coordinate = std::variant<std::int64_t, std::string>;
// The same check for coordinates that may be beyond 64 bits; such a one is
// named in the answer by its digits.
std::pair<std::int64_t, std::int64_t> validate_pixel_coords(
    const services::FileRegistry& registry, const std::string& file_id, const Coordinate& row,
    const Coordinate& col);

// The file-id check's 404 for `file_id`.
HttpError file_not_loaded(const std::string& file_id);

}  // namespace zorvkit::server::api::v1
