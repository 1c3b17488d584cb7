#include "zorvkit/server/http_chunked.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zorvkit::server {
namespace {

using State = ChunkedBody::State;

struct Decoded {
  State state;
  std::string body;
  std::size_t consumed;
};

// Feeds `wire` whole, or `piece` bytes at a time, as the connection loop
// reads it.
Decoded decode(const std::string& wire, std::size_t piece, std::int64_t max_body = 64,
               std::int64_t max_wire = 1024) {
  ChunkedBody chunked(max_body, max_wire);
  Decoded out{State::kMore, {}, 0};
  for (std::size_t at = 0; at < wire.size() && chunked.state() == State::kMore; at += piece) {
    const std::string_view part = std::string_view(wire).substr(at, piece);
    out.consumed += chunked.feed(part, out.body);
  }
  out.state = chunked.state();
  return out;
}

// The framings RFC 9112 allows are decoded to their data, ending exactly
// at the body's end; every lenient reading another reader might take is
// refused, whether the bytes come whole or a byte at a time.
TEST(ChunkedBody, DecodesStrictFramingOnly) {
  const std::string next = "GET / HTTP/1.1\r\n";
  const struct {
    const char* why;
    std::string wire;
    State state;
    const char* body;
  } cases[] = {
      {"two chunks", "2\r\n{}\r\n3\r\nabc\r\n0\r\n\r\n", State::kDone, "{}abc"},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", State::kDone, "0123456789"},
      {"leading zeros, 00 last chunk", "002\r\n{}\r\n00\r\n\r\n", State::kDone, "{}"},
      {"extensions", "2;a=b ; c=\"x;y\"\r\n{}\r\n0;last\r\n\r\n", State::kDone, "{}"},
      {"white space before ; and around =", "2 ;a = \"q\\\"\\\\\" ;b\r\n{}\r\n0\r\n\r\n",
       State::kDone, "{}"},
      {"trailer fields", "2\r\n{}\r\n0\r\nX-Sum: 1\r\nX-B:\r\n\r\n", State::kDone, "{}"},
      {"empty body", "0\r\n\r\n", State::kDone, ""},
      {"no CRLF after data", "2\r\n{}XX\r\n0\r\n\r\n", State::kMalformed, ""},
      // Read leniently, the "1" would join the next size line ("11": 17
      // bytes) and the whole pass as one body of 19 bytes.
      {"size digit after data",
       "2\r\n{}1\r\n1\r\n" + std::string(17, 'a') + "\r\n0\r\n\r\n", State::kMalformed, ""},
      {"0x prefix", "0x2\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"leading space", " 2\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"plus sign", "+2\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"minus sign", "-2\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"bare LF after size", "2\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"bare CR after size", "2\r{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"bare LF after data", "2\r\n{}\n0\r\n\r\n", State::kMalformed, ""},
      {"bare LF ending", "2\r\n{}\r\n0\r\n\n", State::kMalformed, ""},
      {"empty size line", "\r\n2\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"space after size", "2 \r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"extension without name", "2;\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"unterminated quote", "2;a=\"x\r\n{}\r\n0\r\n\r\n", State::kMalformed, ""},
      {"white space ending a name", "1;a \r\nx\r\n0\r\n\r\n", State::kMalformed, ""},
      {"white space ending a value", "1;a=b \r\nx\r\n0\r\n\r\n", State::kMalformed, ""},
      {"quoted pair of a control byte", "1;a=\"\\\x01\"\r\nx\r\n0\r\n\r\n", State::kMalformed,
       ""},
      {"control byte in quotes", "1;a=\"\x7f\"\r\nx\r\n0\r\n\r\n", State::kMalformed, ""},
      {"trailer without colon", "2\r\n{}\r\n0\r\nX-Sum\r\n\r\n", State::kMalformed, ""},
      {"size past the body limit", "41\r\n", State::kTooLarge, ""},
      {"sizes that add past it", "40\r\n" + std::string(64, 'a') + "\r\n1\r\n", State::kTooLarge,
       ""},
      {"size past 64 bits", "10000000000000000\r\n", State::kTooLarge, ""},
      {"endless size line", std::string(1100, '0'), State::kTooLarge, ""},
      {"endless extension", "1;a=" + std::string(5000, 'b'), State::kTooLarge, ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.wire.size() + next.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.why) + (piece == 1 ? ", byte by byte" : ""));
      const Decoded d = decode(c.wire + next, piece, 64, c.wire.size() > 2000 ? 1 << 20 : 1024);
      EXPECT_EQ(d.state, c.state);
      if (c.state == State::kDone) {
        EXPECT_EQ(d.body, c.body);
        // The next request is left whole.
        EXPECT_EQ(d.consumed, c.wire.size());
      }
    }
  }
}

// The wire budget counts the framing, so that tiny chunks cannot make a
// small body cost unbounded reading.
TEST(ChunkedBody, CountsFramingAgainstTheWireBudget) {
  std::string wire;
  for (int i = 0; i < 20; ++i) wire += "1\r\nx\r\n";
  wire += "0\r\n\r\n";
  EXPECT_EQ(decode(wire, wire.size(), 64, static_cast<std::int64_t>(wire.size())).state,
            State::kDone);
  EXPECT_EQ(decode(wire, wire.size(), 64, static_cast<std::int64_t>(wire.size()) - 1).state,
            State::kTooLarge);
}

}  // namespace
}  // namespace zorvkit::server
