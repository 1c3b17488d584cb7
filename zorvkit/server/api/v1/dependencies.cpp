/*
 * Checks an API request before its real work: who is calling, whether the caller is within the
 * rate limit, and whether the file and pixel it names exist. The steps chain: the key from
 * api_key_header goes to verify_api_key, whose result joins the client address to select a bucket
 * in the limiter. A failed check becomes an HttpError with a fitting status, and a passed one
 * returns the value to work with. The limiter's request times are shared state, guarded by its
 * mutex.
 */
#include "zorvkit/server/api/v1/dependencies.hpp"

#include <algorithm>
#include <cmath>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::server::api::v1 {

namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// An empty header counts as a missing one, so it leads to 401 rather than 403 when keys are
// configured.
std::optional<std::string> api_key_header(const httplib::Request& request) {
  if (!request.has_header("X-API-Key")) return std::nullopt;
  std::string value = request.get_header_value("X-API-Key");
  if (value.empty()) return std::nullopt;
  return value;
}

std::string verify_api_key(const ServerConfig& config, const std::optional<std::string>& api_key) {
  // With no keys configured every caller gets the same key, even one that sent its own; only the
  // address then separates their rate limits.
  if (config.api_keys.empty()) return kAnonymousKey;
  if (!api_key) throw HttpError(401, "Missing API key. Provide X-API-Key header.");
  if (!config.api_keys.contains(*api_key)) throw HttpError(403, "Invalid API key.");
  return *api_key;
}

std::string get_client_ip(const ServerConfig& config, const httplib::Request& request) {
  // A client can write these headers itself, so they count only when the configuration says a
  // proxy sets them.
  if (config.trust_proxy_headers) {
    const std::string forwarded = request.get_header_value("X-Forwarded-For");
    // Takes the leftmost entry: "a, b" gives "a". Without a comma find() returns npos and the
    // whole value is used.
    if (!forwarded.empty()) return trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
    std::string real_ip = request.get_header_value("X-Real-IP");
    if (!real_ip.empty()) return real_ip;
  }
  if (!request.remote_addr.empty()) return request.remote_addr;
  return "unknown";
}

RateLimiter::RateLimiter(std::int64_t requests, std::int64_t window_seconds, Clock clock)
    : requests_(requests), window_seconds_(window_seconds), clock_(std::move(clock)) {
  if (requests < 1) throw core::ValueError("rate_limit_requests must be >= 1");
  if (window_seconds < 1) throw core::ValueError("rate_limit_window_seconds must be >= 1");
}

double RateLimiter::now() const {
  // A supplied clock must count in seconds, the unit of the window.
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string RateLimiter::get_key(const std::string& api_key, const std::string& client_ip) {
  return api_key + ":" + client_ip;
}

// A sliding window per key and address. With 3 requests per 60 seconds and calls at 0, 10 and 20,
// a call at 30 is refused with retry_after 31; at 61 the first has expired and the call passes
// with 0 remaining.
std::pair<bool, RateLimiter::Info> RateLimiter::is_allowed(const std::string& api_key,
                                                           const std::string& client_ip) {
  const std::string key = get_key(api_key, client_ip);
  std::lock_guard lock(mutex_);
  const double t = now();
  const double window_start = t - static_cast<double>(window_seconds_);
  std::vector<double>& times = buckets_[key];
  std::erase_if(times, [&](double x) { return !(x > window_start); });
  const auto count = static_cast<std::int64_t>(times.size());
  const std::int64_t remaining = std::max<std::int64_t>(0, requests_ - count);
  if (count >= requests_) {
    // The system clock can be set back, so the first entry need not be the oldest. The list is not
    // empty here, because requests_ is at least 1.
    const double oldest = *std::min_element(times.begin(), times.end());
    const double wait = oldest + static_cast<double>(window_seconds_) - t;
    // Rounds up past the whole second, so a wait of 0.4 gives 1 and not 0.
    const auto retry_after = static_cast<std::int64_t>(std::trunc(wait)) + 1;
    // A refused call is not recorded, so retrying does not prolong the wait.
    return {false, Info{requests_, 0, retry_after}};
  }
  times.push_back(t);
  return {true, Info{requests_, remaining - 1, 0}};
}

// is_allowed() adds a bucket for each new key and address, and they stay until this runs. An empty
// bucket goes too, as all_of is true for it.
std::int64_t RateLimiter::cleanup() {
  std::lock_guard lock(mutex_);
  const double cutoff = now() - static_cast<double>(window_seconds_);
  return static_cast<std::int64_t>(std::erase_if(buckets_, [&](const auto& bucket) {
    return std::all_of(bucket.second.begin(), bucket.second.end(),
                       [&](double x) { return x < cutoff; });
  }));
}

std::size_t RateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

std::string rate_limit_dependency(const ServerConfig& config, RateLimiter& limiter,
                                  const httplib::Request& request, const std::string& api_key) {
  if (!config.rate_limit_enabled) return api_key;
  const auto [admitted, info] = limiter.is_allowed(api_key, get_client_ip(config, request));
  if (!admitted) {
    throw HttpError(429,
                    "Rate limit exceeded. Retry after " + std::to_string(info.retry_after) +
                        " seconds.",
                    {{"X-RateLimit-Limit", std::to_string(info.limit)},
                     {"X-RateLimit-Remaining", std::to_string(info.remaining)},
                     {"Retry-After", std::to_string(info.retry_after)}});
  }
  return api_key;
}

HttpError file_not_loaded(const std::string& file_id) {
  return HttpError(404, "No loaded file found with ID: " + file_id +
                            ". Load the file first using POST /api/v1/load.");
}

std::string get_file_id_or_404(const services::FileRegistry& registry, const std::string& file_id) {
  if (!registry.is_loaded(file_id)) throw file_not_loaded(file_id);
  return file_id;
}

std::pair<std::int64_t, std::int64_t> validate_pixel_coords(
    const services::FileRegistry& registry, const std::string& file_id, std::int64_t row,
    std::int64_t col) {
  // The explicit Coordinate values select the other overload; plain integers would call this one
  // again.
  return validate_pixel_coords(registry, file_id, Coordinate(row), Coordinate(col));
}

std::pair<std::int64_t, std::int64_t> validate_pixel_coords(
    const services::FileRegistry& registry, const std::string& file_id, const Coordinate& row,
    const Coordinate& col) {
  std::shared_ptr<const core::Json> meta;
  try {
    // The shared pointer keeps the metadata alive for the rest of the call.
    meta = registry.get_metadata(file_id);
  } catch (const core::KeyError&) {
    throw file_not_loaded(file_id);
  }
  const auto height = meta->at("height").get<std::int64_t>();
  const auto width = meta->at("width").get<std::int64_t>();
  std::vector<std::string> messages;
  const auto check = [&messages](const char* name, const Coordinate& value, std::int64_t size) {
    // A coordinate that holds text instead of an integer always fails and is quoted as given. With
    // height 100, row 100 reports bounds [0, 99].
    const auto* v = std::get_if<std::int64_t>(&value);
    if (v != nullptr && *v >= 0 && *v < size) return;
    messages.push_back(std::string(name) + "=" +
                       (v != nullptr ? std::to_string(*v) : std::get<std::string>(value)) +
                       " is outside bounds [0, " + std::to_string(size - 1) + "]");
  };
  check("row", row, height);
  check("col", col, width);
  // Both coordinates are checked before throwing, so one reply can name both.
  if (!messages.empty()) {
    std::string detail = "Invalid coordinates: " + messages[0];
    if (messages.size() > 1) detail += "; " + messages[1];
    detail += ". Dataset dimensions: height=" + std::to_string(height) +
              ", width=" + std::to_string(width);
    throw HttpError(400, detail);
  }
  // Neither get can throw: check() passes only values that hold an integer.
  return {std::get<std::int64_t>(row), std::get<std::int64_t>(col)};
}

}  // namespace zorvkit::server::api::v1
