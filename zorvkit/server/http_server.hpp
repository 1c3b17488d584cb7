// The HTTP server under the application: cpp-httplib's request parsing and
// routing over a connection loop of our own, which owns every socket, so
// that no client holds a worker thread, or the server's memory, longer or
// more than the settings allow.
//
// One poller thread (epoll) reads and writes every connection. It reads a
// request head into a buffer of at most kMaxHeadBytes and judges it
// (http_head.hpp); a request to a route that takes a body is admitted from
// its head alone (the route's checks), and only then is its body read by
// the poller, whole, under its deadline and budgets, chunked framing
// decoded by our one strict reader (http_chunked.hpp). The complete request
// goes to one of `workers` threads, which serves it in memory and renders
// its whole answer; the poller writes that answer. So `workers` bounds the
// requests served at once, not the connections held; a worker never waits
// on a client; and a client that sends nothing costs a file descriptor and
// its connection record (a few hundred bytes: the head buffer is released
// after each request), no thread. The rules:
//  - a new connection delivers its request head within
//    `header_timeout_seconds`; a kept-alive connection sends its next
//    request within `keep_alive_timeout_seconds`, and that request's head
//    then has `header_timeout_seconds`. A head that misses its deadline
//    after some bytes came is answered 408; a connection that sent nothing
//    is closed silently;
//  - a head that cannot be parsed, or whose form is refused, is answered
//    400, 414 or 431 with "Connection: close", and nothing after it is
//    read;
//  - a body route's checks answer before a byte of its body is read (and
//    before "100 Continue"); a refused body is never read, and the
//    connection closes after the answer. An admitted body then arrives
//    within its own `header_timeout_seconds` (408 past it), at most
//    `max_body_bytes` long (413 "at once" past it: a declared length, or a
//    chunk size), chunked in at most body_wire_budget(max_body_bytes)
//    bytes on the wire; a Content-Encoding other than gzip, deflate, br or
//    identity is 415. Malformed chunk framing is 400. Each of these closes
//    the connection after its answer;
//  - a request without Content-Length or Transfer-Encoding has no body; a
//    body on a route that does not take it is never read: a POST, PUT,
//    PATCH or DELETE is answered 404 from its head, another method is
//    served without it; either way the connection then closes;
//  - a connection's next request is read only once its answer is written,
//    so a connection holds at most one answer; an answer is written within
//    `write_timeout_seconds` of its first byte, or its connection is
//    closed;
//  - HTTP/1.0 connections, and those whose request lists the "close"
//    option, close after one answer, which says "Connection: close";
//  - one client address (the connection's peer) holds at most
//    `max_connections_per_client` connections, counted from accept until
//    the descriptor is closed; one over it is closed at once, unread;
//  - a connection closed with bytes still coming lingers (shut for
//    writing, drained) up to a second; at most 256 (or a quarter of the
//    connections the server holds) linger at once, the others close at
//    once;
//  - a connection serves at most `max_requests_per_connection` requests;
//  - the connections held at once stay below the process's open-file
//    limit, less a reserve for the files the handlers open; past it new
//    connections wait in the listen queue.
//
// Thread contract: register routes and handlers before serve(); serve()
// runs on one thread; stop() is safe from any thread. An admission runs on
// the poller thread; handlers run on the workers. body_read() acts on the
// calling worker's request.
#pragma once

#include <cstdint>
#include <functional>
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

  // The checks of a body route on a request's head (method, decoded path,
  // headers and peer address; no body, no query parameters, no path
  // matches): true admits it; false refuses it with the answer it filled
  // in (its status, headers and body). Runs on the poller: it must not
  // block.
  using Admission = std::function<bool(const httplib::Request&, httplib::Response&)>;

  // Routes, as cpp-httplib's. A GET route never reads a body; a POST or
  // DELETE route's requests pass its admission first (an empty one admits
  // every request), and its handler reads the body, already received
  // whole, through its content reader.
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, Admission admission,
            httplib::Server::HandlerWithContentReader handler);
  void Delete(const std::string& pattern, Admission admission,
              httplib::Server::HandlerWithContentReader handler);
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
  // Ends serve(): no connection is accepted, read or written any more;
  // requests being served finish (no worker waits on a client, so this
  // takes as long as the longest handler), unwritten answers are dropped
  // and every connection is closed.
  void stop();

  // The calling worker's request body has been read to its end by its
  // handler, so its connection may serve another request.
  static void body_read();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvkit::server
