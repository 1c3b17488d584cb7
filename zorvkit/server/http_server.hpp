// The HTTP server under the application: cpp-httplib's request parsing and
// routing over a connection loop of our own, so that no client holds a
// worker thread, or the server's memory, longer or more than the settings
// allow. The library's own loop reads without a byte limit and waits per
// read, not per request; this one reads every byte through a stream that
// enforces:
//  - a new connection delivers its request line and headers within
//    `header_timeout_seconds`, in at most kMaxHeadBytes; a keep-alive
//    connection sends its next request within `keep_alive_timeout_seconds`,
//    and that request's head then has the same deadline;
//  - a body arrives within its own `header_timeout_seconds`, in at most
//    body_wire_budget(max_body_bytes) bytes on the wire (chunk framing
//    included; the payload itself is counted by the handler that reads it);
//  - a request whose body the handler did not read to its end (refused
//    before it, or stopped at the limit) closes the connection after its
//    answer: the rest of the body is never read;
//  - one client address (the connection's peer) holds at most
//    `max_connections_per_client` connections; one over it is closed at
//    once, unread;
//  - a connection serves at most `max_requests_per_connection` requests.
// A read that misses its deadline or budget ends the connection: a request
// line cut short gets no answer, headers cut short a 400, a body cut short
// whatever its handler answers (the application's: 413 past the budget).
//
// Thread contract: configure before listening, as any httplib::Server.
// Each connection runs on one worker thread; the static request functions
// act on the calling worker's connection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

namespace zorvkit::server {

// Request line and headers of one request.
inline constexpr std::int64_t kMaxHeadBytes = 32 * 1024;

struct ConnectionLimits {
  double header_timeout_seconds = 5;
  double keep_alive_timeout_seconds = 2;
  double write_timeout_seconds = 10;
  std::int64_t max_requests_per_connection = 100;
  std::int64_t max_connections_per_client = 16;
  std::int64_t max_body_bytes = 65536;
};

// Bytes a body may take on the wire: room for the framing of chunks of a
// few bytes each, bounded so that an endless chunk-size line cannot grow
// the library's line buffer.
std::int64_t body_wire_budget(std::int64_t max_body_bytes);

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits);

  // The calling worker's request body has been read to its end, so its
  // connection may serve another request.
  static void body_read();
  // True when the calling worker's request body ran past its wire budget.
  static bool body_budget_exceeded();

 protected:
  bool process_and_close_socket(socket_t sock) override;

 private:
  bool admit(const std::string& address);
  void release(const std::string& address);

  const ConnectionLimits limits_;
  std::mutex clients_mutex_;
  std::map<std::string, std::int64_t> clients_;
};

}  // namespace zorvkit::server
