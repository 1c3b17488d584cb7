// The connection layer's parts, shared by the files that hold them: the
// poller loop (http_server_poller.cpp), a connection's reading of its
// request (http_server_reading.cpp), the answers and their budget, with
// the workers that render them (http_server_answers.cpp), and the server's
// set-up (http_server.cpp). Every rule they keep is stated once, in
// http_server.hpp.
//
// Thread contract: as http_server.hpp says; each member below says which
// thread may touch it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <httplib.h>

#include "zorvkit/server/http_chunked.hpp"
#include "zorvkit/server/http_head.hpp"
#include "zorvkit/server/http_routes.hpp"
#include "zorvkit/server/http_server.hpp"

namespace zorvkit::server::detail {

struct ServerCore;

using SteadyClock = std::chrono::steady_clock;

// The poller's longest sleep: a stop wakes it at once, so this only bounds
// the time between two looks at a paused listener (and at a trim due).
inline constexpr auto kPollerSleep = std::chrono::milliseconds(1000);
// Accepting pauses this long when the process is out of file descriptors.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
inline constexpr std::size_t kReadChunk = 16 * 1024;
// A connection closed with bytes still coming is shut for writing first and
// drained this long, or of this many bytes, before it is closed: closing at
// once would reset it, and a reset can take the answer with it.
inline constexpr auto kLingerTime = std::chrono::milliseconds(1000);
inline constexpr std::size_t kLingerBytes = 256 * 1024;

SteadyClock::duration seconds(double s);
// The regular expression that matches `text` and nothing else.
std::string literal_pattern(std::string_view text);
void address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port);

enum class Phase { kHead, kBody, kServing, kWriting, kLingering };

// A route: its method, its path and how large its answers grow; a route
// that takes a body has the checks that admit its requests from their
// heads (`admission`, empty: none).
struct Route {
  std::string method;
  PathTemplate path;
  HttpServer::AnswerSize size = HttpServer::AnswerSize::kSmall;
  bool takes_body = false;
  HttpServer::Admission admission;
};

// A client connection: held by the poller while its next request arrives,
// while its answer is written and while it lingers before closing; by one
// worker while its request is served.
struct Connection {
  int fd = -1;
  std::string address;
  int port = -1;
  Phase phase = Phase::kHead;
  // Bytes received and not yet consumed: the head being read, then
  // whatever came after the request taken (the start of the next one).
  std::string buffer;
  // Leading bytes of `buffer` known to hold no complete head.
  std::size_t scanned = 0;
  // No byte of the next request has come (a kept-alive connection).
  bool idle = false;
  std::size_t lingered_bytes = 0;
  // The connection counts against its address's cap, until it is closed.
  bool counted = false;
  SteadyClock::time_point deadline;
  std::int64_t served = 0;

  // The request being taken or served: its judged head, its body (decoded)
  // while it arrives, then the whole request as the library reads it.
  RequestHead head;
  std::optional<ChunkedBody> chunked;
  std::uint64_t body_left = 0;  // of a body with a declared length
  std::string body;
  bool body_taken = false;
  std::string request;
  // The route its path matched (null: none), with the segments its
  // parameters took, for its handler.
  const Route* route = nullptr;
  std::vector<std::string> params;
  // Its route renders answers whose size the request sets: it is served
  // in the large lane.
  bool large = false;
  // The answer being written: the head the library wrote, then the body
  // taken whole from the library's answer (never copied); how much of the
  // two is written, and whether the connection serves another request
  // after it.
  std::string answer;
  std::string answer_body;
  std::size_t written = 0;
  bool keep = false;
  // Bytes this connection holds against the answer budget: its render's
  // reservation while it is served, then its answer's size until the
  // answer is written or dropped.
  std::int64_t charged = 0;
};

// The answer budget: bytes of answers rendered and not yet written, and of
// the reservations of renders in progress, server-wide.
class AnswerBudget {
 public:
  enum class Take { kTaken, kTooLarge, kStopped };

  explicit AnswerBudget(std::int64_t limit);
  std::int64_t limit() const noexcept { return limit_; }
  // What large answers may hold together: the limit less a share kept for
  // small ones, so that a cheap request is never refused room by them.
  std::int64_t large_ceiling() const noexcept { return limit_ - small_share_; }

  // Takes `bytes` once the bytes held and `bytes` fit under `ceiling`,
  // waiting for answers to be written or dropped; kTooLarge at once when
  // `bytes` alone pass it, kStopped when the server stops meanwhile.
  Take take(std::int64_t bytes, std::int64_t ceiling, const std::atomic<bool>& stopping);
  // Takes `bytes` without waiting (an answer that came out larger than
  // its reservation).
  void add(std::int64_t bytes);
  // Takes `bytes` at once when the bytes held and `bytes` fit under
  // `ceiling`; false, taking nothing, when they do not.
  bool try_add(std::int64_t bytes, std::int64_t ceiling);
  void give_back(std::int64_t bytes);
  // Wakes every render waiting for room (at a stop).
  void wake_all();

  std::int64_t held() const;
  std::int64_t high_water() const;
  // A large answer was given back since the last call: its memory is
  // worth handing back to the system.
  bool take_trim_due() { return trim_due_.exchange(false); }

 private:
  const std::int64_t limit_;
  const std::int64_t small_share_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::int64_t held_ = 0;
  std::int64_t high_water_ = 0;
  std::atomic<bool> trim_due_{false};
};

// One request's view of its connection as the library reads and writes it:
// the whole request, in memory, and an answer gathered in memory. The
// worker never touches the socket, so no client can hold it.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(ServerCore& core, Connection& conn, bool keep)
      : core_(core), conn_(conn), keep_(keep) {}

  void mark_body_read() { body_read_ = true; }
  // Whether the connection can serve another request after this answer: a
  // body taken from the wire must also have been read by its handler (one
  // that refused it, or stopped at the limit, leaves it unjudged).
  bool reusable() const noexcept { return keep_ && (!conn_.body_taken || body_read_); }
  // The library was told the connection stays open, and it does not.
  bool closes_unannounced() const noexcept { return keep_ && !reusable(); }
  ServerCore& core() const noexcept { return core_; }
  Connection& connection() const noexcept { return conn_; }

  bool is_readable() const override { return pos_ < conn_.request.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return conn_.fd; }

 private:
  ServerCore& core_;
  Connection& conn_;
  bool keep_;
  std::size_t pos_ = 0;
  bool body_read_ = false;
};

// The client has closed the connection (or shut it for writing): nobody
// is left to read an answer rendered now.
bool peer_left(int fd);

// The stream of the request the calling worker serves; null elsewhere.
GuardedStream*& serving_stream();

// cpp-httplib's request loop, for one request at a time on our stream. It
// dispatches a request on the path of the route the poller matched (its
// template's text, a literal that its pattern compares in as many steps
// as it has bytes); a request that matched none keeps its own path, which
// no route's literal pattern takes.
class Router final : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

struct ServerCore {
  explicit ServerCore(ConnectionLimits l);
  ~ServerCore();

  // The poller (http_server_poller.cpp).
  void poll_loop();
  void accept_all(SteadyClock::time_point now);
  void on_event(int fd, SteadyClock::time_point now);
  void expire(SteadyClock::time_point now);
  void take_back(SteadyClock::time_point now);
  // Holds `conn` for `events`; closes it when it cannot (no room).
  void hold(std::unique_ptr<Connection> conn, std::uint32_t events);
  // Runs a step of connection `fd`'s handling; when it throws (an
  // allocation for this connection failed, or its request broke a rule
  // unforeseen), that connection alone is closed and the loop goes on.
  template <class Step>
  void guarded(int fd, Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      close_held(fd);
    }
  }
  void watch(Connection& conn, std::uint32_t events);
  std::unique_ptr<Connection> release_held(int fd);
  void set_deadline(Connection& conn, SteadyClock::time_point deadline);
  void linger(std::unique_ptr<Connection> conn, SteadyClock::time_point now);
  void close_held(int fd);
  void set_listening(bool on);
  int poll_timeout_ms(SteadyClock::time_point now) const;

  // A connection's reading (http_server_reading.cpp).
  void read_head(Connection& conn, SteadyClock::time_point now);
  void read_body(Connection& conn);
  void examine(int fd, SteadyClock::time_point now);
  void take_request(int fd, SteadyClock::time_point now);
  void take_body_bytes(int fd, std::string_view bytes);
  void dispatch(int fd);
  void next_request(int fd, SteadyClock::time_point now);
  // The first route, in registration order, whose method and path the
  // request's are (a GET route takes HEAD too), with the segments its
  // parameters took; null when none is.
  const Route* match_route(const std::string& method, std::string_view path,
                           std::vector<std::string>& params) const;

  // Answers, their budget and the workers (http_server_answers.cpp).
  void answer(int fd, httplib::Response& res, bool keep, SteadyClock::time_point now);
  void refuse(int fd, int status, SteadyClock::time_point now);
  void write_answer(int fd, SteadyClock::time_point now);
  void work();
  void serve_request(Connection& conn);
  // What the answers of `conn`'s route may hold together.
  std::int64_t ceiling_of(const Connection& conn) const noexcept;
  void uncharge(Connection& conn);
  void trim_if_due(SteadyClock::time_point now);

  // Connections (http_server.cpp).
  bool admit(Connection& conn);
  void uncount(Connection& conn);
  void close_connection(Connection& conn);

  const ConnectionLimits limits;
  Router router;
  httplib::Server::HandlerWithResponse error_handler;
  // Every route, in registration order: the one table the poller matches
  // a request's path against, once, for its admission, its lane and its
  // handler. A deque, so that a connection's pointer to its route stays
  // valid as routes are added.
  std::deque<Route> routes;
  std::size_t capacity = 16;
  std::size_t max_lingering = 256;

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  AnswerBudget budget;

  // Poller only: the connections it holds, by descriptor, and their
  // deadlines in order.
  std::unordered_map<int, std::unique_ptr<Connection>> held;
  std::set<std::pair<SteadyClock::time_point, int>> deadlines;
  std::size_t lingering = 0;
  bool listening = false;
  SteadyClock::time_point paused_until{};
  SteadyClock::time_point next_trim{};
  std::array<char, kReadChunk> scratch{};

  // Connections with a complete request, for the workers: small answers
  // first, large ones on at most `large_workers` workers at once.
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  std::deque<std::unique_ptr<Connection>> ready_small;
  std::deque<std::unique_ptr<Connection>> ready_large;
  std::int64_t large_workers = 1;
  std::int64_t large_running = 0;
  // Connections the workers give back to the poller, with their answers.
  std::mutex back_mutex;
  std::vector<std::unique_ptr<Connection>> back;

  std::mutex clients_mutex;
  std::map<std::string, std::int64_t> clients;
  std::atomic<std::size_t> open{0};
};

}  // namespace zorvkit::server::detail
