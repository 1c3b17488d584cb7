#include "zorvkit/server/http_chunked.hpp"

#include <algorithm>

#include "zorvkit/server/http_head.hpp"

namespace zorvkit::server {

namespace {

// A chunk-size line or trailer field longer than this is refused: room for
// any extension a client has reason to send, and a bound on the line kept.
constexpr std::size_t kMaxLineBytes = 4096;
// More significant hexadecimal digits than this are past any body limit.
constexpr std::size_t kMaxSizeDigits = 15;


unsigned hex_value(char c) {
  if (c <= '9') return unsigned(c - '0');
  return unsigned((c | 0x20) - 'a' + 10);
}


std::size_t skip_bws(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

std::size_t skip_token(std::string_view s, std::size_t at) {
  while (at < s.size() && is_tchar(s[at])) ++at;
  return at;
}

// *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ), where a
// value is a token or a quoted string (RFC 9112 section 7.1.1, RFC 9110
// section 5.6.4): white space only before ";" or around "=", never at the
// line's end; in quotes, qdtext (tab, space and visible or 8-bit bytes but
// '"' and '\\') and quoted pairs of a backslash and one such byte, never a
// control byte.
bool is_chunk_ext(std::string_view s) {
  const auto quotable = [](unsigned char u) { return u == '\t' || (u >= 0x20 && u != 0x7f); };
  std::size_t at = 0;
  while (at < s.size()) {
    at = skip_bws(s, at);
    if (at >= s.size() || s[at] != ';') return false;
    at = skip_bws(s, at + 1);
    const std::size_t name_end = skip_token(s, at);
    if (name_end == at) return false;
    at = name_end;
    const std::size_t eq = skip_bws(s, name_end);
    if (eq >= s.size() || s[eq] != '=') continue;
    at = skip_bws(s, eq + 1);
    if (at < s.size() && s[at] == '"') {
      ++at;
      while (at < s.size() && s[at] != '"') {
        if (s[at] == '\\') ++at;
        if (at >= s.size() || !quotable(static_cast<unsigned char>(s[at]))) return false;
        ++at;
      }
      if (at >= s.size()) return false;
      ++at;
    } else {
      const std::size_t value_end = skip_token(s, at);
      if (value_end == at) return false;
      at = value_end;
    }
  }
  return true;
}

// field-name ":" OWS field-value OWS, without control characters.
bool is_field_line(std::string_view s) {
  const std::size_t colon = skip_token(s, 0);
  return colon != 0 && colon < s.size() && s[colon] == ':' && is_field_value(s.substr(colon + 1));
}

}  // namespace

ChunkedBody::ChunkedBody(std::int64_t max_body_bytes, std::int64_t max_wire_bytes)
    : max_body_(max_body_bytes), wire_left_(max_wire_bytes) {}

std::size_t ChunkedBody::feed(std::string_view bytes, std::string& body) {
  std::size_t at = 0;
  while (at < bytes.size() && state_ == State::kMore) {
    if (wire_left_ <= 0) {
      state_ = State::kTooLarge;
      break;
    }
    if (phase_ == Phase::kData) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
          {data_left_, bytes.size() - at, static_cast<std::uint64_t>(wire_left_)}));
      body.append(bytes.data() + at, take);
      at += take;
      data_left_ -= take;
      wire_left_ -= static_cast<std::int64_t>(take);
      if (data_left_ == 0) phase_ = Phase::kDataEnd;
      continue;
    }
    const char c = bytes[at++];
    --wire_left_;
    if (saw_cr_) {
      saw_cr_ = false;
      if (c != '\n') {
        state_ = State::kMalformed;
        break;
      }
      if (phase_ == Phase::kDataEnd) {
        phase_ = Phase::kSizeLine;
        continue;
      }
      on_line(line_, body);
      line_.clear();
      continue;
    }
    if (c == '\r') {
      saw_cr_ = true;
    } else if (c == '\n' || phase_ == Phase::kDataEnd) {
      // A bare LF, or data longer than its size.
      state_ = State::kMalformed;
    } else if (line_.size() >= kMaxLineBytes) {
      // Framing past what any body needs, as a body past its budget.
      state_ = State::kTooLarge;
    } else {
      line_ += c;
    }
  }
  return at;
}

void ChunkedBody::on_line(std::string_view line, std::string& body) {
  if (phase_ == Phase::kTrailerLine) {
    if (line.empty()) {
      state_ = State::kDone;
    } else if (!is_field_line(line)) {
      state_ = State::kMalformed;
    }
    return;
  }
  std::size_t digits = 0;
  while (digits < line.size() && is_hex(line[digits])) ++digits;
  if (digits == 0 || !is_chunk_ext(line.substr(digits))) {
    state_ = State::kMalformed;
    return;
  }
  std::size_t first = 0;
  while (first < digits && line[first] == '0') ++first;
  if (digits - first > kMaxSizeDigits) {
    state_ = State::kTooLarge;
    return;
  }
  std::uint64_t size = 0;
  for (std::size_t i = first; i < digits; ++i) size = size * 16 + hex_value(line[i]);
  if (size == 0) {
    phase_ = Phase::kTrailerLine;
    return;
  }
  if (size > static_cast<std::uint64_t>(max_body_) - body.size()) {
    state_ = State::kTooLarge;
    return;
  }
  data_left_ = size;
  phase_ = Phase::kData;
}

}  // namespace zorvkit::server
