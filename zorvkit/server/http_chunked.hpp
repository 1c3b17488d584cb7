// A chunked request body (RFC 9112 section 7.1), decoded by one strict
// reader as its bytes arrive, so that the connection loop and the handler
// can never disagree on where the body ends:
//   chunk-size [chunk-ext] CRLF chunk-data CRLF ... 1*"0" [chunk-ext] CRLF
//   trailer-section CRLF
// A chunk size is hexadecimal digits only (no sign, "0x", or white space);
// every line ends in CRLF (a bare LF or CR is refused); the data of a chunk
// is followed by CRLF. Extensions are checked for form and ignored;
// trailer fields are checked for form and dropped.
//
// Thread contract: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvkit::server {

class ChunkedBody {
 public:
  enum class State { kMore, kDone, kMalformed, kTooLarge };

  // `max_body_bytes` bounds the decoded body, `max_wire_bytes` the bytes
  // it takes on the wire, framing included; past either (or past 4 KiB in
  // one size line or trailer field), kTooLarge.
  ChunkedBody(std::int64_t max_body_bytes, std::int64_t max_wire_bytes);

  // Decodes `bytes`, the next bytes of the connection, appending data to
  // `body`. Returns how many were consumed: all of them while the body is
  // incomplete, those up to its end when it completes (the rest belong to
  // the next request). After kDone, kMalformed or kTooLarge, feeds consume
  // nothing.
  std::size_t feed(std::string_view bytes, std::string& body);
  State state() const noexcept { return state_; }

 private:
  enum class Phase { kSizeLine, kData, kDataEnd, kTrailerLine };
  // A complete line (without its CRLF) of the phase.
  void on_line(std::string_view line, std::string& body);

  std::int64_t max_body_;
  std::int64_t wire_left_;
  State state_ = State::kMore;
  Phase phase_ = Phase::kSizeLine;
  std::string line_;
  bool saw_cr_ = false;
  std::uint64_t data_left_ = 0;
};

}  // namespace zorvkit::server
