// The head of one HTTP/1.x request (request line and header fields), found
// in a connection's first bytes and judged before any worker or route sees
// it. The judgement is strict where a lenient reading would let two readers
// of the same bytes (a proxy in front, the library behind) disagree on
// where a request ends: a head this accepts is read the same way by
// cpp-httplib, and its body length is unambiguous (RFC 9112 sections 3.2,
// 5 and 6.3).
//
// Thread contract: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvkit::server {

// Request line and headers of one request, leading empty lines included.
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
// The longest request line and the longest header line (cpp-httplib's
// limits; past them it could not read the head).
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;

// Where a request's head lies in the bytes received so far.
struct HeadExtent {
  std::size_t skipped = 0;  // empty lines (CRLF) before the request line
  std::size_t end = 0;      // offset past the head's blank line; 0 while incomplete
  // Set while incomplete when no complete head can follow: 414 for a
  // request line past its limit, 431 for a head past kMaxHeadBytes.
  int refusal = 0;
};

// Finds the head in `bytes`. `scanned` is a count of leading bytes already
// known to hold no head end (a previous call's `bytes.size()`), so a head
// that arrives a byte at a time is searched once, not once per byte.
HeadExtent find_head(std::string_view bytes, std::size_t scanned = 0);

struct RequestHead {
  // 0 when the head may be served; otherwise the status of its refusal:
  // 400 (malformed, or an ambiguous or unsupported body framing), 414 (a
  // request line past its limit) or 431 (a header line past its limit).
  int refusal = 0;
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  // Content-Length above 0, or Transfer-Encoding: chunked.
  bool has_body = false;
};

// Judges a complete head: the bytes from the request line to its blank
// line (leading empty lines removed).
RequestHead parse_request_head(std::string_view head);

// The reason phrase of the statuses the connection loop answers itself.
const char* reason_phrase(int status);

}  // namespace zorvkit::server
