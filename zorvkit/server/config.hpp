// The HTTP server's settings and the path rule that guards every load.
//
// API keys are kept only as SHA-256 digests: the server never holds,
// prints or compares the texts themselves, and a lookup compares the
// presented key's digest with every stored digest in constant time, so the
// answer's timing depends neither on which key matched nor on where two
// keys first differ nor on the presented key's length.
//
// Thread contract: a ServerConfig is immutable once the application holds
// it; every member function is re-entrant.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/file_descriptor.hpp"

namespace zorvkit::server {

// A set of accepted API keys, stored as digests.
class ApiKeySet {
 public:
  using Digest = std::array<unsigned char, 32>;

  // Adds one key; the empty text is ignored (an empty header counts as no
  // key, so it could never match).
  void add(std::string_view key);
  bool empty() const noexcept { return digests_.empty(); }
  std::size_t size() const noexcept { return digests_.size(); }
  // True when `key` equals one of the stored keys. Every stored digest is
  // compared, whatever matched.
  bool contains(std::string_view key) const;

 private:
  std::vector<Digest> digests_;
};

// Paths longer than this are refused before any file-system call.
inline constexpr std::size_t kMaxPathBytes = 4096;
// The longest header or keep-alive timeout accepted.
inline constexpr double kMaxTimeoutSeconds = 86400;
// The longest rate-limit window accepted: the limiter's clean-up waits a
// window on the steady clock, whose 64-bit nanoseconds reach 292 years; a
// billion seconds (31.7 years) leaves any uptime room for now + window.
inline constexpr std::int64_t kMaxRateLimitWindowSeconds = 1'000'000'000;
// The most worker threads accepted. Each reserves a stack (8 MiB of
// address space by default), so a count past what the process may start
// is refused at start instead of failing while the server serves.
inline constexpr std::int64_t kMaxThreads = 1024;

// A file a request may load, opened once: `file` is the descriptor every
// read of the load goes through, `path` the file's real path as the
// descriptor gives it.
struct CheckedFile {
  std::filesystem::path path;
  std::shared_ptr<const core::UniqueFd> file;
};

struct ServerConfig {
  ApiKeySet api_keys;               // empty: no key asked
  bool trust_proxy_headers = false;
  bool rate_limit_enabled = true;
  std::int64_t rate_limit_requests = 100;
  std::int64_t rate_limit_window_seconds = 60;
  // Loads are confined to these directories; none: every load is refused.
  std::vector<std::filesystem::path> allowed_roots;
  std::string host = "127.0.0.1";
  int port = 8000;                  // 0: any free port
  std::int64_t threads = 64;        // requests served at once
  std::int64_t max_loaded_files = 64;
  std::int64_t max_body_bytes = 65536;
  // Connection limits (http_server.hpp): seconds a request's head, and
  // then its body, has to arrive; seconds a kept-alive connection waits
  // for its next request; requests one connection serves; connections
  // one client address holds at once.
  double header_timeout_seconds = 5;
  double keep_alive_timeout_seconds = 2;
  std::int64_t max_requests_per_connection = 100;
  std::int64_t max_connections_per_client = 16;
  // Bytes of answers the server holds at once, rendered or rendering
  // (http_server.hpp); 0: sized to the machine, an eighth of the memory
  // available at start, at least 32 MiB and at most 512 MiB; otherwise at
  // least kMinAnswerBudgetBytes (256 KiB, one small answer's reservation).
  std::int64_t answer_budget_bytes = 0;

  // How validate names a setting: by its member ("rate_limit_requests") or
  // by the server program's flag ("--rate-limit-requests").
  enum class SettingNames { kFields, kFlags };

  // ValueError naming the setting and its rule ("rate_limit_requests must
  // be >= 1", or "--rate-limit-requests must be >= 1" with kFlags; "--threads
  // must be <= 1024" past an upper bound; "--answer-budget-bytes must be 0
  // or >= 262144"), or refusing a non-loopback host without API keys.
  void validate(SettingNames names = SettingNames::kFields) const;

  // The file a request's `path` may load, opened read-only and
  // non-blocking: a regular file whose real path (every link resolved,
  // taken from the opened descriptor, not from the name again) lies inside
  // a resolved allowed root by whole components and ends in ".zorv" (any
  // case). A relative path is tried under each root in order. The name is
  // opened beneath its root, never through a link out of it, and first as
  // a path only: a FIFO, a device or a directory is never opened for
  // reading and is refused as not found.
  // PermissionError with the refusal's reason (no text names the resolved
  // path); FileNotFoundError (the text as sent) when the path names no
  // regular file under any root that can be opened.
  CheckedFile validate_file_path(std::string_view path) const;
};

// True for "localhost", 127.0.0.0/8 and "::1".
bool is_loopback_host(std::string_view host);

}  // namespace zorvkit::server
