#include "zorvkit/server/http_head.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zorvkit::server {
namespace {

const std::string kGet = "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n";

// Every head that two readers could split differently, or that the library
// could not read, is refused; the others say whether a body follows.
TEST(ParseRequestHead, RefusesAmbiguousFramingAndMalformedForms) {
  const struct {
    const char* why;
    std::string head;
    int refusal;
    bool has_body;
  } cases[] = {
      {"plain GET", kGet, 0, false},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n", 0, false},
      {"length", "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length: 12\r\n", 0, true},
      {"zero length", "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length: 0\r\n", 0, false},
      {"equal lengths", "POST /l HTTP/1.1\r\nHost: z\r\ncontent-length: 5\r\nContent-Length: 005\r\n",
       0, true},
      {"chunked, any case, spaces", "POST /l HTTP/1.1\r\nHost: z\r\nTransfer-Encoding:  Chunked \r\n",
       0, true},
      {"8-bit value", "GET / HTTP/1.1\r\nHost: z\r\nX-Name: caf\xc3\xa9\r\n", 0, false},
      {"unknown method", "BAD / HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"two parts", "GET /api/v1/health\r\nHost: z\r\n", 400, false},
      {"double space", "GET  / HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"HTTP/2 version", "GET / HTTP/2.0\r\nHost: z\r\n", 400, false},
      {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"no Host", "GET / HTTP/1.1\r\n", 400, false},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400, false},
      {"lengths differ", "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
       400, false},
      {"length list", "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length: 5, 5\r\n", 400, false},
      {"signed length", "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length: +5\r\n", 400, false},
      {"length and chunked",
       "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400,
       false},
      {"gzip coding", "POST /l HTTP/1.1\r\nHost: z\r\nTransfer-Encoding: gzip, chunked\r\n", 400,
       false},
      {"chunked twice",
       "POST /l HTTP/1.1\r\nHost: z\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       400, false},
      {"space before colon", "POST /l HTTP/1.1\r\nHost: z\r\nContent-Length : 5\r\n", 400, false},
      {"folded line", kGet + "X-A: 1\r\n  2\r\n", 400, false},
      {"no colon", kGet + "Content-Length\r\n", 400, false},
      {"bare LF in value", kGet + "X-A: 1\nContent-Length: 5\r\n", 400, false},
      {"NUL in value", kGet + std::string("X-A: 1\0 2\r\n", 10), 400, false},
      {"long header line", kGet + "X-A: " + std::string(9 * 1024, 'a') + "\r\n", 431, false},
      {"long request line", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: z\r\n", 414,
       false},
      {"fragment", "GET /api/v1/health#x HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n", 400, false},
      {"Host with space and slash", "GET / HTTP/1.1\r\nHost: a b/c\r\n", 400, false},
      {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@h\r\n", 400, false},
      {"Host port not digits", "GET / HTTP/1.1\r\nHost: h:8x\r\n", 400, false},
      {"Host name, port, IP literal", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n", 0, false},
      {"absolute form with userinfo", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n", 400, false},
      {"relative target", "GET api/v1/health HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"authority form", "CONNECT z:80 HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: z\r\n", 0, false},
      {"asterisk and more", "OPTIONS *x HTTP/1.1\r\nHost: z\r\n", 400, false},
      {"HTTP/1.0 chunked",
       "POST /l HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n", 400,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RequestHead head = parse_request_head(c.head + "\r\n");
    EXPECT_EQ(head.refusal, c.refusal);
    EXPECT_EQ(head.has_body, c.has_body);
  }
  const RequestHead head = parse_request_head(kGet + "\r\n");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/api/v1/health");
  EXPECT_EQ(head.version, "HTTP/1.1");
}

// The head says what the connection loop applies itself, and gives the
// library a target it reads as the client meant it.
TEST(ParseRequestHead, ReducesTargetsAndReadsConnectionOptions) {
  const struct {
    std::string head;
    const char* target;
    bool keep_alive;
    bool expect_continue;
  } cases[] = {
      {kGet, "/api/v1/health", true, false},
      {"GET http://zorv:80/api/v1/health?a=1 HTTP/1.1\r\nHost: zorv\r\n", "/api/v1/health?a=1",
       true, false},
      {"GET HTTPS://zorv HTTP/1.1\r\nHost: zorv\r\n", "/", true, false},
      {"GET /p?a=b?c&d=? HTTP/1.1\r\nHost: z\r\n", "/p?a=b%3Fc&d=%3F", true, false},
      {kGet + "Connection: Close\r\n", "/api/v1/health", false, false},
      {kGet + "Connection: TE, close\r\n", "/api/v1/health", false, false},
      {kGet + "Connection: keep-alive\r\n", "/api/v1/health", true, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", "/", false, false},
      {kGet + "Expect: 100-Continue\r\n", "/api/v1/health", true, true},
      {"GET / HTTP/1.0\r\nExpect: 100-continue\r\n", "/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const RequestHead head = parse_request_head(c.head + "\r\n");
    ASSERT_EQ(head.refusal, 0);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
    EXPECT_EQ(head.expect_continue, c.expect_continue);
  }
  // The library gets the framing the loop decoded, no connection options
  // to apply a second time, and no range: answers are whole.
  const RequestHead head = parse_request_head(
      "POST http://z/l HTTP/1.1\r\nHost: z\r\nTransfer-Encoding: chunked\r\nX-API-Key: k\r\n"
      "Connection: close\r\nExpect: 100-continue\r\nrange: bytes=0-1\r\n"
      "Content-Encoding: GZip\r\n\r\n");
  ASSERT_EQ(head.refusal, 0);
  EXPECT_EQ(head.content_encoding, "GZip");
  EXPECT_EQ(library_head(head, 12),
            "POST /l HTTP/1.1\r\nHost: z\r\nX-API-Key: k\r\nContent-Encoding: gzip\r\n"
            "Content-Length: 12\r\n\r\n");
}

// The head's end is found the same whether it comes whole or a byte at a
// time; empty lines before it are skipped; a head that cannot end within
// the limits is refused as soon as that is certain.
TEST(FindHead, FindsTheEndIncrementallyAndRefusesHeadsPastTheLimits) {
  const std::string bytes = "\r\n\r\n" + kGet + "\r\nPOST /next HTTP/1.1\r\n";
  const std::size_t end = 4 + kGet.size() + 2;
  const HeadExtent whole = find_head(bytes);
  EXPECT_EQ(whole.skipped, 4u);
  EXPECT_EQ(whole.end, end);
  EXPECT_EQ(whole.refusal, 0);
  HeadExtent step;
  std::size_t scanned = 0;
  for (std::size_t n = 1; n <= bytes.size() && step.end == 0; ++n) {
    step = find_head(std::string_view(bytes).substr(0, n), scanned);
    if (step.end == 0) {
      EXPECT_EQ(step.refusal, 0);
      scanned = n;
    } else {
      EXPECT_EQ(n, end);
    }
  }
  EXPECT_EQ(step.end, end);

  // A request line without its end, up to and past its limit.
  const std::string line = "GET /" + std::string(kMaxRequestLineBytes, 'a');
  EXPECT_EQ(find_head(line.substr(0, kMaxRequestLineBytes - 1)).refusal, 0);
  EXPECT_EQ(find_head(line.substr(0, kMaxRequestLineBytes)).refusal, 414);
  // Headers that never end, and a whole head one line too long.
  std::string headers = kGet;
  while (headers.size() <= kMaxHeadBytes) headers += "X-Filler: " + std::string(100, 'x') + "\r\n";
  EXPECT_EQ(find_head(headers.substr(0, kMaxHeadBytes)).refusal, 0);
  EXPECT_EQ(find_head(headers).refusal, 431);
  EXPECT_EQ(find_head(headers + "\r\n").refusal, 431);

  // A few empty lines are skipped; a stream of them is refused after
  // those few, however it arrives, so it costs a few comparisons a read.
  std::string blank;
  for (std::size_t i = 0; i < kMaxLeadingEmptyLines; ++i) blank += "\r\n";
  EXPECT_EQ(find_head(blank + kGet + "\r\n").end, blank.size() + kGet.size() + 2);
  std::string crlf;
  while (crlf.size() < kMaxHeadBytes) crlf += "\r\n";
  std::size_t refused_at = 0;
  for (std::size_t n = 1; n <= crlf.size() && refused_at == 0; ++n) {
    if (find_head(std::string_view(crlf).substr(0, n), n - 1).refusal == 400) refused_at = n;
  }
  EXPECT_EQ(refused_at, blank.size() + 2);
}

}  // namespace
}  // namespace zorvkit::server
