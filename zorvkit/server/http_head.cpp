#include "zorvkit/server/http_head.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace zorvkit::server {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// A line's limit counts its CRLF, as cpp-httplib's does.
constexpr std::size_t kCrlfBytes = 2;


bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible ASCII: a request target carries no space, control or 8-bit byte.
bool is_visible(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}


std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


// uri-host [":" port] (RFC 3986 section 3.2.2): an IP literal in brackets,
// or a registered name or IPv4 address of unreserved, sub-delims and
// percent-encoded characters; never empty.
bool is_authority(std::string_view s) {
  std::size_t host_end = 0;
  if (s.starts_with('[')) {
    host_end = s.find(']');
    if (host_end == std::string_view::npos || host_end < 2) return false;
    const std::string_view literal = s.substr(1, host_end - 1);
    if (!std::all_of(literal.begin(), literal.end(),
                     [](char c) { return is_hex(c) || c == ':' || c == '.'; })) {
      return false;
    }
    ++host_end;
  } else {
    host_end = std::min(s.find(':'), s.size());
    if (host_end == 0) return false;
    for (std::size_t i = 0; i < host_end; ++i) {
      const char c = s[i];
      if (c == '%') {
        if (i + 2 >= host_end || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
        i += 2;
        continue;
      }
      const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                              (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
      if (!unreserved && std::string_view("!$&'()*+,;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  const std::string_view port = s.substr(host_end);
  if (port.empty()) return true;
  return port.front() == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The target in origin form, or nothing when it cannot be served: a
// fragment never travels in a request; an absolute-form target names its
// resource by its path (RFC 9112 section 3.2.2), "/" when it has none; any
// other form but origin form and "*" (a relative path, an authority) is
// refused.
std::optional<std::string> origin_target(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  if (target == "*") return std::string(target);
  bool absolute = false;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
      // No userinfo: RFC 9110 section 4.2.4 has it treated as an error.
      if (!is_authority(rest.substr(0, end))) return std::nullopt;
      target = rest.substr(end);
      absolute = true;
      break;
    }
  }
  if (!absolute && !target.starts_with('/')) return std::nullopt;
  std::string out;
  if (!target.starts_with('/')) out += '/';
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return out += target;
  out += target.substr(0, query + 1);
  for (const char c : target.substr(query + 1)) {
    if (c == '?') {
      out += "%3F";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a comma-separated field value lists `option` (any case).
bool lists_option(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    const std::size_t comma = std::min(value.find(','), value.size());
    if (iequals(trim_ows(value.substr(0, comma)), option)) return true;
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return false;
}

// The methods cpp-httplib parses; any other is refused before it.
bool is_known_method(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

}  // namespace

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A field value: no control character but horizontal tab (NUL, CR and LF
// among them); 8-bit bytes are allowed.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

HeadExtent find_head(std::string_view bytes, std::size_t scanned) {
  HeadExtent out;
  while (bytes.substr(out.skipped, 2) == kCrlf) {
    out.skipped += 2;
    if (out.skipped > 2 * kMaxLeadingEmptyLines) {
      out.refusal = 400;
      return out;
    }
  }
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
  std::optional<std::string> target = origin_target(out.target);
  if (!target) return refuse(400);
  out.target = std::move(*target);
  // The library reads the request line as rewritten.
  if (out.method.size() + out.target.size() + out.version.size() + 2 + kCrlfBytes >
      kMaxRequestLineBytes) {
    return refuse(414);
  }

  int hosts = 0;
  bool chunked = false;
  bool close = false;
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
    out.fields.emplace_back(name, value);
    if (iequals(name, "Host")) {
      ++hosts;
      if (!is_authority(value)) return refuse(400);
    } else if (iequals(name, "Connection")) {
      close = close || lists_option(value, "close");
    } else if (iequals(name, "Expect")) {
      // No 1xx answer goes to an HTTP/1.0 client (RFC 9110 section 15.2).
      out.expect_continue =
          out.expect_continue || (out.version == "HTTP/1.1" && iequals(value, "100-continue"));
    } else if (iequals(name, "Content-Encoding")) {
      if (!out.content_encoding.empty()) out.content_encoding += ", ";
      out.content_encoding += value;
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
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing (RFC 9112
  // section 6.1): whatever follows it cannot be trusted to be a request.
  if (chunked && out.version == "HTTP/1.0") return refuse(400);
  if (hosts > 1 || (hosts == 0 && out.version == "HTTP/1.1")) return refuse(400);
  out.chunked = chunked;
  if (length) {
    // Past 19 digits the length is beyond any limit; saturate.
    out.content_length = std::numeric_limits<std::uint64_t>::max();
    if (length->size() <= 19) {
      out.content_length = 0;
      for (const char d : *length) out.content_length = out.content_length * 10 + unsigned(d - '0');
    }
  }
  out.has_body = chunked || out.content_length > 0;
  out.keep_alive = out.version == "HTTP/1.1" && !close;
  return out;
}

std::string library_head(const RequestHead& head, std::size_t body_length) {
  std::string out = head.method + " " + head.target + " " + head.version + "\r\n";
  for (const auto& [name, value] : head.fields) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Connection") || iequals(name, "Keep-Alive") || iequals(name, "Expect") ||
        iequals(name, "Range")) {
      continue;
    }
    out += name;
    out += ": ";
    if (iequals(name, "Content-Encoding")) {
      // Codings compare in any case (RFC 9110 section 8.4.1); the library
      // knows them by their lower-case names only.
      for (const char c : value) out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    } else {
      out += value;
    }
    out += "\r\n";
  }
  if (body_length > 0) out += "Content-Length: " + std::to_string(body_length) + "\r\n";
  return out += "\r\n";
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

}  // namespace zorvkit::server
