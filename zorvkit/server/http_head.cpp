#include "zorvkit/server/http_head.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace zorvkit::server {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// A line's limit counts its CRLF, as cpp-httplib's does.
constexpr std::size_t kCrlfBytes = 2;

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible ASCII: a request target carries no space, control or 8-bit byte.
bool is_visible(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A field value: no control character but horizontal tab (NUL, CR and LF
// among them); 8-bit bytes are allowed.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The methods cpp-httplib parses; any other is refused before it.
bool is_known_method(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

}  // namespace

HeadExtent find_head(std::string_view bytes, std::size_t scanned) {
  HeadExtent out;
  while (bytes.substr(out.skipped, 2) == kCrlf) out.skipped += 2;
  const std::string_view rest = bytes.substr(out.skipped);
  // The request line ends within its limit, or nothing can follow. Once
  // more than the limit has been scanned, an earlier call has judged it.
  if (scanned <= out.skipped + kMaxRequestLineBytes) {
    if (rest.size() >= kMaxRequestLineBytes &&
        rest.substr(0, kMaxRequestLineBytes).find(kCrlf) == std::string_view::npos) {
      out.refusal = 414;
      return out;
    }
  }
  // Three bytes of the blank line may have come in the scanned part.
  const std::size_t from = scanned > out.skipped + 3 ? scanned - out.skipped - 3 : 0;
  const auto at = rest.find("\r\n\r\n", from);
  if (at != std::string_view::npos) {
    const std::size_t end = out.skipped + at + 4;
    if (end <= kMaxHeadBytes) {
      out.end = end;
      return out;
    }
    out.refusal = 431;
    return out;
  }
  if (bytes.size() > kMaxHeadBytes) out.refusal = 431;
  return out;
}

RequestHead parse_request_head(std::string_view head) {
  RequestHead out;
  const auto refuse = [&out](int status) {
    out.refusal = status;
    out.has_body = false;
    return out;
  };
  std::size_t eol = head.find(kCrlf);
  if (eol == std::string_view::npos) return refuse(400);
  std::string_view line = head.substr(0, eol);
  if (line.size() + kCrlfBytes > kMaxRequestLineBytes) return refuse(414);
  // method SP request-target SP HTTP-version, one space each.
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400);
  }
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  if (!is_known_method(out.method) || !is_visible(out.target) ||
      (out.version != "HTTP/1.1" && out.version != "HTTP/1.0")) {
    return refuse(400);
  }

  int hosts = 0;
  bool chunked = false;
  std::optional<std::string_view> length;  // digits without leading zeros
  std::size_t at = eol + 2;
  while (true) {
    eol = head.find(kCrlf, at);
    if (eol == std::string_view::npos) return refuse(400);
    line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.empty()) break;
    if (line.size() + kCrlfBytes > kMaxHeaderLineBytes) return refuse(431);
    // No space before the colon, no folded line (RFC 9112 section 5).
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refuse(400);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_field_value(value)) return refuse(400);
    if (iequals(name, "Host")) {
      ++hosts;
    } else if (iequals(name, "Content-Length")) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return refuse(400);
      }
      const auto first = value.find_first_not_of('0');
      const std::string_view digits = first == std::string_view::npos ? "0" : value.substr(first);
      if (length && *length != digits) return refuse(400);
      length = digits;
    } else if (iequals(name, "Transfer-Encoding")) {
      // Only one coding is understood, and only once.
      if (chunked || !iequals(value, "chunked")) return refuse(400);
      chunked = true;
    }
  }
  if (at != head.size()) return refuse(400);
  if (chunked && length) return refuse(400);
  if (hosts > 1 || (hosts == 0 && out.version == "HTTP/1.1")) return refuse(400);
  out.has_body = chunked || (length && *length != "0");
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

}  // namespace zorvkit::server
