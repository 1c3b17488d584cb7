// The HTTP server under the application: cpp-httplib's request parsing
// over a connection loop of our own, which owns every socket, so that no
// client holds a worker thread, or the server's memory, longer or more
// than the settings allow. Routes are path templates of our own
// (http_routes.hpp), matched once per request, on the poller, without
// recursion; the library reads no byte of a request with a regular
// expression (its own engine recurses per byte, so that one request line
// of 8 KiB would end a thread of a 2 MiB stack).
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
// after each request), no thread. The files of the connection layer:
// http_server_poller.cpp (the poller loop), http_server_reading.cpp (a
// connection's reading of its request), http_server_answers.cpp (answers,
// their budget and the workers). The rules:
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
//  - answers are whole: a request's Range is ignored (library_head);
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
//    connections wait in the listen queue;
//  - answers held are bounded server-wide by `answer_budget_bytes` (0:
//    default_answer_budget_bytes(), an eighth of the memory available at
//    start, at least 32 MiB and at most 512 MiB; the server program's
//    "--answer-budget-bytes", at least kMinAnswerBudgetBytes). The budget
//    counts every answer rendered and not yet written (head and body,
//    held once: the body is taken from the library's answer, never
//    copied) and the reservation of every render in progress: a small
//    route's render reserves kSmallAnswerReserveBytes before it starts
//    (its worker waits for room), and a handler whose answer its request
//    or its file sizes reserves what its render takes at its peak before
//    it renders (reserve_answer: it waits for room, and a reservation past
//    the large answers' ceiling is refused at once, kTooLarge, which the
//    handler answers, whatever the render holds already; a small route's
//    handler that reserves counts as a large answer). Rendered, an answer's
//    own size replaces its reservation;
//    one larger than its reservation takes the difference when its
//    handler asks (hold_answer) and the budget has room for it at once,
//    or the handler refuses it (kTooLarge). An answer its handler did not
//    check is counted whole (the answer of a request that changed
//    something: refusing it would report a failure of an action that
//    took effect).
//    Large answers together hold at most the budget less a share kept for
//    small ones (an eighth, at most 32 MiB). The loop's own answers
//    (refusals, a few hundred bytes) count with their connection records
//    instead. An answer leaves the budget when written or dropped; giving
//    back one of a MiB or more has the allocator hand its free memory back
//    to the system (at most once a second), and so does a render whose
//    reservation passed its answer by a MiB or more, at once on its worker;
//  - requests to routes registered with AnswerSize::kLarge (whose answers
//    the request or the file sizes) are served on at most all workers but a quarter of
//    them (all but one from two workers on, the one worker of one);
//    other requests go first to any free worker, so a cheap request never
//    waits behind large renders. A large request whose client has closed
//    its connection, or shut it for writing, is dropped: unrendered when a
//    worker takes it, its render given up (abandoned()) when it goes
//    meanwhile, its answer unwritten;
//  - stop() ends serve() within the time a render takes to notice it: a
//    render waiting for room gives up, and a long render asks abandoned()
//    as it goes (per date of a pixel series) and gives up;
//  - an error no handler answers (an allocation that failed while a
//    handler made its error answer, or inside the library's reading or
//    writing of a request) is answered 500 with "Connection: close" (or,
//    when even that answer cannot be made, its connection is closed); an
//    error on the poller (an allocation for a connection's buffers or
//    records) closes that one connection. Neither ends a thread, so no
//    allocation failure ends the process; the workers keep
//    memory_reserve.hpp's reserve for the clean-ups that allocate.
//
// Thread contract: register routes and handlers before serve(); serve()
// runs on one thread; stop() is safe from any thread. An admission runs on
// the poller thread; handlers run on the workers. body_read(),
// reserve_answer() and abandoned() act on the calling worker's request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "zorvkit/server/http_head.hpp"

namespace zorvkit::server {

namespace detail {
struct ServerCore;
}

struct ConnectionLimits {
  std::int64_t workers = 64;
  double header_timeout_seconds = 5;
  double keep_alive_timeout_seconds = 2;
  double write_timeout_seconds = 10;
  std::int64_t max_requests_per_connection = 100;
  std::int64_t max_connections_per_client = 16;
  std::int64_t max_body_bytes = 65536;
  // 0: default_answer_budget_bytes().
  std::int64_t answer_budget_bytes = 0;
};

// What a small route's render reserves before it starts: more than any
// answer of a route that reads no file needs (the route list, the health
// report, an error naming a path or repeating a request line).
inline constexpr std::int64_t kSmallAnswerReserveBytes = 256 * 1024;
// The smallest budget accepted (but 0, the default): one small answer's
// reservation, so that every small route can be answered.
inline constexpr std::int64_t kMinAnswerBudgetBytes = kSmallAnswerReserveBytes;

// Allocations from this size on are mapped on their own and unmapped when
// freed (the server sets the process's allocator so when its workers
// start). Left to itself the allocator raises this threshold to the
// largest block it has freed, so every later answer-sized string comes
// from the per-thread heaps, whose freed room it keeps: with renders of a
// few MiB on many workers the process then grew to several times the
// answer budget. A lower one costs ordinary requests (at 1 MiB the pixel
// route's p99 latency grows by half, at 128 KiB it doubles). A text that
// should leave the process as soon as it is written, and is half this or
// more, asks for this much room (models.hpp).
inline constexpr std::size_t kMappedAllocationBytes = std::size_t{2} << 20;

// The answer budget sized to the machine: an eighth of the memory
// available now (core::available_memory_bytes: the machine's, its memory
// cgroup's or its address-space and data-size limits' room, the least of
// them), at least 32 MiB and at most 512 MiB; 256 MiB when the memory is
// unknown.
std::int64_t default_answer_budget_bytes();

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
  // headers and peer address; no body, no query parameters): true admits
  // it; false refuses it with the answer it filled
  // in (its status, headers and body). Runs on the poller: it must not
  // block.
  using Admission = std::function<bool(const httplib::Request&, httplib::Response&)>;

  // Routes, by path template (http_routes.hpp: literal text and "{name}"
  // segments; ValueError for a malformed one), matched in the order they
  // are registered. A GET route (which takes HEAD too) never reads a body;
  // a POST or DELETE route's requests pass its admission first (an empty
  // one admits every request), and its handler reads the body, already
  // received whole, through its content reader. A handler finds the
  // segments its route's parameters took in path_params(); the request it
  // is given carries its route's template as its path, its query as sent.
  // How large a route's answers grow: kLarge for a route whose request
  // sets the size of its answer (its handler calls reserve_answer).
  enum class AnswerSize { kSmall, kLarge };
  void Get(const std::string& path, httplib::Server::Handler handler,
           AnswerSize size = AnswerSize::kSmall);
  void Post(const std::string& path, Admission admission,
            httplib::Server::HandlerWithContentReader handler);
  void Delete(const std::string& path, Admission admission,
              httplib::Server::HandlerWithContentReader handler);
  // The segments the calling worker's route's parameters took, decoded, in
  // its template's order; empty outside a worker.
  static const std::vector<std::string>& path_params();
  // Fills the body of every answer of status 400 or more that has none,
  // also of the answers the connection loop gives itself.
  void set_error_handler(httplib::Server::HandlerWithResponse handler);

  // Listens on host:port (0: any free port); the bound port, or -1 when
  // the address cannot be bound.
  int bind(const std::string& host, int port);
  // Starts the `workers` threads that serve requests, after the routes are
  // registered and before serve() runs (which starts them when this was
  // not called). RuntimeError naming the count and the cause when the
  // process cannot start them all (a thread or address-space limit): the
  // ones started are stopped and joined, and the server then serves
  // nothing.
  void start_workers();
  // Serves until stop(): accepts and polls on the calling thread, serves
  // requests on the workers, and joins them before it returns. Returns at
  // once when stop() came first.
  void serve();
  // Ends serve(): no connection is accepted, read or written any more;
  // requests being served finish (no worker waits on a client, so this
  // takes as long as the longest handler, which gives up early when it
  // asks abandoned()), unwritten answers are dropped and every connection
  // is closed.
  void stop();

  // The calling worker's request body has been read to its end by its
  // handler, so its connection may serve another request.
  static void body_read();

  enum class Reservation { kHeld, kTooLarge, kStopping };
  // The calling worker's render will hold at most `bytes` at its peak (its
  // working memory and its answer): waits until the budget has room for
  // them beside what it holds. kTooLarge at once when they alone pass what
  // large answers may hold, whatever its reservation holds already (a
  // small route's first one included); kStopping when the server stops
  // meanwhile, or when a large request's client has gone (its answer is
  // dropped). kHeld at once when, within that, the render's reservation
  // holds them already, and outside a worker.
  static Reservation reserve_answer(std::int64_t bytes);
  // The calling worker's answer came out at `bytes`: past its reservation
  // it takes the difference at once when the budget has room for it
  // (kHeld), or kTooLarge, and the answer is to be refused. It never
  // waits: a render waiting with its answer in hand would hold room that
  // the budget does not count, or that other renders wait for. kHeld
  // outside a worker.
  static Reservation hold_answer(std::int64_t bytes);
  // The server is stopping, or a large request's client has gone: the
  // calling worker's render is to give up.
  static bool abandoned();

  // The budget, what large answers may hold of it together, the bytes it
  // holds now and the most it ever held.
  std::int64_t answer_budget_bytes() const noexcept;
  std::int64_t large_answer_ceiling() const noexcept;
  std::int64_t held_answer_bytes() const;
  std::int64_t held_answer_high_water() const;

 private:
  std::unique_ptr<detail::ServerCore> impl_;
  // Declared after impl_: destroyed (joined) first, while what they
  // serve from still exists.
  std::vector<std::jthread> workers_;
};

}  // namespace zorvkit::server
