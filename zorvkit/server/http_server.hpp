// The HTTP server under the application: cpp-httplib's request parsing and
// routing over a connection loop of our own, so that no client holds a
// worker thread, or the server's memory, longer or more than the settings
// allow.
//
// One poller thread (epoll) holds every connection that is not being
// served: a new one whose request head is still coming, and a kept-alive
// one between requests. It reads heads into a buffer of at most
// kMaxHeadBytes per connection and judges each complete head
// (http_head.hpp); only then is the connection given to one of `workers`
// threads, which serves that one request and gives the connection back.
// So `workers` bounds the requests served at once, not the connections
// held, and a client that sends nothing costs a file descriptor and a few
// hundred bytes, no thread. The rules:
//  - a new connection delivers its request head within
//    `header_timeout_seconds`; a kept-alive connection sends its next
//    request within `keep_alive_timeout_seconds`, and that request's head
//    then has `header_timeout_seconds`. A head that misses its deadline
//    after some bytes came is answered 408; a connection that sent nothing
//    is closed silently;
//  - a head that cannot be parsed, or whose form is refused, is answered
//    400, 414 or 431 with "Connection: close", and nothing after it is
//    read;
//  - a body arrives within its own `header_timeout_seconds`, in at most
//    body_wire_budget(max_body_bytes) bytes on the wire (chunk framing
//    included; the payload itself, after any inflation, is counted by the
//    handler that reads it); a request without Content-Length or
//    Transfer-Encoding has no body;
//  - only a POST or DELETE route reads a body (through its content
//    reader, when it asks): a request with a body on any other method or
//    path is answered from its head (404 where no route matches);
//  - a request whose body was not read to its end (refused before it,
//    stopped at the limit, or never asked for) closes the connection after
//    its answer, which says "Connection: close": the rest is never read;
//  - one client address (the connection's peer) holds at most
//    `max_connections_per_client` connections, counted at accept; one over
//    it is closed at once, unread;
//  - a connection serves at most `max_requests_per_connection` requests;
//  - an answer is written within `write_timeout_seconds`, or its
//    connection is closed;
//  - the connections held at once stay below the process's open-file
//    limit, less a reserve for the files the handlers open; past it new
//    connections wait in the listen queue.
//
// Thread contract: register routes and handlers before serve(); serve()
// runs on one thread; stop() is safe from any thread. The static request
// functions act on the calling worker's request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <httplib.h>

#include "zorvkit/server/http_head.hpp"

namespace zorvkit::server {

struct ConnectionLimits {
  std::int64_t workers = 64;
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

class HttpServer {
 public:
  explicit HttpServer(ConnectionLimits limits);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops serving (as stop()); the thread that runs serve() must have
  // returned from it first.
  ~HttpServer();

  // Routes, as cpp-httplib's. A GET route never reads a body; POST and
  // DELETE routes read one only through their content reader.
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::HandlerWithContentReader handler);
  void Delete(const std::string& pattern, httplib::Server::HandlerWithContentReader handler);
  // Fills the body of every answer of status 400 or more that has none,
  // also of the answers the connection loop gives itself.
  void set_error_handler(httplib::Server::HandlerWithResponse handler);

  // Listens on host:port (0: any free port); the bound port, or -1 when
  // the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(): accepts and polls on the calling thread, serves
  // requests on the workers, and joins them before it returns. Returns at
  // once when stop() came first.
  void serve();
  // Ends serve(): no connection is accepted or read any more; requests
  // being served finish (their waits end early), others are closed.
  void stop();

  // The calling worker's request body has been read to its end, so its
  // connection may serve another request.
  static void body_read();
  // True when the calling worker's request body ran past its wire budget.
  static bool body_budget_exceeded();
  // True when the calling worker's request body missed its deadline.
  static bool body_timed_out();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvkit::server
