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
#include <utility>
#include <vector>

namespace zorvkit::server {

// Request line and headers of one request, leading empty lines included.
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
// The longest request line and the longest header line (cpp-httplib's
// limits; past them it could not read the head).
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;
// Empty lines a client may send before its request line (a robust reader
// skips at least one, RFC 9112 section 2.2); one more is refused, so that a
// stream of them costs a few comparisons, not a scan per byte received.
inline constexpr std::size_t kMaxLeadingEmptyLines = 4;

// Where a request's head lies in the bytes received so far.
struct HeadExtent {
  std::size_t skipped = 0;  // empty lines (CRLF) before the request line
  std::size_t end = 0;      // offset past the head's blank line; 0 while incomplete
  // Set while incomplete when no complete head can follow: 400 for more
  // than kMaxLeadingEmptyLines empty lines, 414 for a request line past its
  // limit, 431 for a head past kMaxHeadBytes.
  int refusal = 0;
};

// Finds the head in `bytes`. `scanned` is a count of leading bytes already
// known to hold no head end (a previous call's `bytes.size()`), so a head
// that arrives a byte at a time is searched once, not once per byte.
HeadExtent find_head(std::string_view bytes, std::size_t scanned = 0);

struct RequestHead {
  // 0 when the head may be served; otherwise the status of its refusal:
  // 400 (malformed, an invalid Host, a fragment in the target, a target
  // in neither origin form, absolute form nor "*", or an
  // ambiguous or unsupported body framing: Transfer-Encoding on HTTP/1.0
  // among them), 414 (a request line past its limit) or 431 (a header line
  // past its limit).
  int refusal = 0;
  std::string method;
  // In origin form, as the library reads it: an absolute-form target is
  // reduced to its path and query, and a '?' inside the query is
  // percent-encoded (RFC 3986 allows it there; the library would refuse
  // it).
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  // Content-Length above 0, or Transfer-Encoding: chunked.
  bool has_body = false;
  bool chunked = false;
  // The declared length (saturated at the largest value).
  std::uint64_t content_length = 0;
  // The connection may serve another request: HTTP/1.1 without a "close"
  // connection option (any case). HTTP/1.0 connections are not kept.
  bool keep_alive = false;
  // "Expect: 100-continue" (any case) on an HTTP/1.1 request: an
  // HTTP/1.0 client is never sent "100 Continue".
  bool expect_continue = false;
  // The Content-Encoding fields, joined by ", "; empty without one.
  std::string content_encoding;
  // Every header field, name and value (without surrounding white space),
  // in order.
  std::vector<std::pair<std::string, std::string>> fields;
};

// Judges a complete head: the bytes from the request line to its blank
// line (leading empty lines removed).
RequestHead parse_request_head(std::string_view head);

// The head as the library is to read it, blank line included: the request
// line with `head.target`, and every field but the framing and connection
// ones (Content-Length, Transfer-Encoding, Connection, Keep-Alive, Expect),
// which the connection loop has applied itself, and Range: every answer is
// whole (a server may ignore Range, RFC 9110 section 14.2), since the
// library reads a Range value with a regular expression whose engine
// recurses per byte, and would repeat an answer once per range it lists,
// past its budget. A body already read whole is declared by its decoded
// length (`body_length` bytes, none when 0).
// Content-Encoding values go in lower case, as the library compares them.
std::string library_head(const RequestHead& head, std::size_t body_length);

// The characters of a token (RFC 9110 section 5.6.2), and hexadecimal
// digits, as heads and chunk framing read them.
bool is_tchar(char c);
bool is_hex(char c);
// A field value: no control character but horizontal tab (NUL, CR and LF
// among them); 8-bit bytes are allowed.
bool is_field_value(std::string_view s);

// Case-insensitive ASCII comparison, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);

// The reason phrase of the statuses the connection loop answers itself.
const char* reason_phrase(int status);

}  // namespace zorvkit::server
