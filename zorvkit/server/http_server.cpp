#include "zorvkit/server/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvkit/server/http_chunked.hpp"

namespace zorvkit::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The poller's longest sleep: a stop wakes it at once, so this only bounds
// the time between two looks at a paused listener.
constexpr auto kPollerSleep = std::chrono::milliseconds(1000);
// Accepting pauses this long when the process is out of file descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// File descriptors left to the handlers (a load opens the container and,
// through GDAL, its sidecars) and to the server's own.
constexpr rlim_t kReservedFiles = 128;
constexpr std::size_t kMinConnections = 16;
constexpr std::size_t kReadChunk = 16 * 1024;
// A connection closed with bytes still coming is shut for writing first and
// drained this long, or of this many bytes, before it is closed: closing at
// once would reset it, and a reset can take the answer with it.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Connections lingering at once; past it one closes at once (its answer
// may be lost to a reset, which only a client that kept sending risks).
constexpr std::size_t kMaxLingering = 256;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

SteadyClock::duration seconds(double s) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

void address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(),
                  serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(serv.data());
  }
}

enum class Phase { kHead, kBody, kServing, kWriting, kLingering };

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
  // The answer being written, and whether the connection serves another
  // request after it.
  std::string answer;
  std::size_t written = 0;
  bool keep = false;
};

// One request's view of its connection as the library reads and writes it:
// the whole request, in memory, and an answer gathered in memory. The
// worker never touches the socket, so no client can hold it.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(Connection& conn, bool keep) : conn_(conn), keep_(keep) {}

  void mark_body_read() { body_read_ = true; }
  // Whether the connection can serve another request after this answer: a
  // body taken from the wire must also have been read by its handler (one
  // that refused it, or stopped at the limit, leaves it unjudged).
  bool reusable() const noexcept { return keep_ && (!conn_.body_taken || body_read_); }
  // The library was told the connection stays open, and it does not.
  bool closes_unannounced() const noexcept { return keep_ && !reusable(); }

  bool is_readable() const override { return pos_ < conn_.request.size(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    // Past the request's end the stream ends, as a peer that closed: a
    // body without a declared length is empty.
    const std::size_t take = std::min(size, conn_.request.size() - pos_);
    std::memcpy(ptr, conn_.request.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    conn_.answer.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.address;
    port = conn_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, len, ip, port);
    }
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  Connection& conn_;
  bool keep_;
  std::size_t pos_ = 0;
  bool body_read_ = false;
};

thread_local GuardedStream* t_stream = nullptr;

// A route that takes a body, and the checks that admit its requests.
struct BodyRoute {
  std::string method;
  std::regex pattern;
  HttpServer::Admission admission;
};


// The methods whose body cpp-httplib reads itself when no content-reader
// route takes the request.
bool library_reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// cpp-httplib's request loop, for one request at a time on our stream.
class Router final : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

}  // namespace

std::int64_t body_wire_budget(std::int64_t max_body_bytes) {
  // A one-byte chunk takes six bytes on the wire ("1\r\nX\r\n").
  constexpr std::int64_t kFraming = 8;
  constexpr std::int64_t kSlack = 64 * 1024;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (max_body_bytes > (kMax - kSlack) / kFraming) return kMax;
  return max_body_bytes * kFraming + kSlack;
}

struct HttpServer::Impl {
  explicit Impl(ConnectionLimits l);
  ~Impl();

  // The poller.
  void poll_loop();
  void accept_all(SteadyClock::time_point now);
  void on_event(int fd, SteadyClock::time_point now);
  void read_head(Connection& conn, SteadyClock::time_point now);
  void read_body(Connection& conn);
  void examine(int fd, SteadyClock::time_point now);
  void take_request(int fd, SteadyClock::time_point now);
  void take_body_bytes(int fd, std::string_view bytes);
  void dispatch(int fd);
  void answer(int fd, httplib::Response& res, bool keep, SteadyClock::time_point now);
  void refuse(int fd, int status, SteadyClock::time_point now);
  void write_answer(int fd, SteadyClock::time_point now);
  void next_request(int fd, SteadyClock::time_point now);
  void expire(SteadyClock::time_point now);
  void take_back(SteadyClock::time_point now);
  void hold(std::unique_ptr<Connection> conn, std::uint32_t events);
  void watch(Connection& conn, std::uint32_t events);
  std::unique_ptr<Connection> release_held(int fd);
  void set_deadline(Connection& conn, SteadyClock::time_point deadline);
  void linger(std::unique_ptr<Connection> conn, SteadyClock::time_point now);
  void close_held(int fd);
  void set_listening(bool on);
  int poll_timeout_ms(SteadyClock::time_point now) const;
  const BodyRoute* body_route(const RequestHead& head, const std::string& path) const;

  // The workers.
  void work();
  void serve_request(Connection& conn);

  bool admit(Connection& conn);
  void uncount(Connection& conn);
  void close_connection(Connection& conn);

  const ConnectionLimits limits;
  Router router;
  httplib::Server::HandlerWithResponse error_handler;
  // The routes that read a body, with their checks on the head.
  std::vector<BodyRoute> body_routes;
  std::size_t capacity = kMinConnections;
  std::size_t max_lingering = kMaxLingering;

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // Poller only: the connections it holds, by descriptor, and their
  // deadlines in order.
  std::unordered_map<int, std::unique_ptr<Connection>> held;
  std::set<std::pair<SteadyClock::time_point, int>> deadlines;
  std::size_t lingering = 0;
  bool listening = false;
  SteadyClock::time_point paused_until{};
  std::array<char, kReadChunk> scratch{};

  // Connections with a complete request, for the workers.
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  std::deque<std::unique_ptr<Connection>> ready;
  // Connections the workers give back to the poller, with their answers.
  std::mutex back_mutex;
  std::vector<std::unique_ptr<Connection>> back;

  std::mutex clients_mutex;
  std::map<std::string, std::int64_t> clients;
  std::atomic<std::size_t> open{0};
};

HttpServer::Impl::Impl(ConnectionLimits l) : limits(l) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    capacity = files.rlim_cur > kReservedFiles + kMinConnections
                   ? static_cast<std::size_t>(files.rlim_cur - kReservedFiles)
                   : kMinConnections;
  } else {
    capacity = std::numeric_limits<std::size_t>::max();
  }
  max_lingering = std::max<std::size_t>(1, std::min(kMaxLingering, capacity / 4));
  router.set_payload_max_length(static_cast<std::size_t>(limits.max_body_bytes));
  // Only advertised in the answers' "Keep-Alive" header: the loop applies
  // the limits itself.
  router.set_keep_alive_timeout(static_cast<time_t>(limits.keep_alive_timeout_seconds));
  router.set_keep_alive_max_count(static_cast<std::size_t>(limits.max_requests_per_connection));
  // An answer after which the connection closes says so, or a client would
  // send its next request into the closed connection.
  router.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (t_stream != nullptr && t_stream->closes_unannounced()) {
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  });
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpServer::Impl::~Impl() {
  for (auto& [fd, conn] : held) close_connection(*conn);
  for (auto& conn : ready) close_connection(*conn);
  for (auto& conn : back) close_connection(*conn);
  for (const int fd : {listen_fd, epoll_fd, wake_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HttpServer::Impl::admit(Connection& conn) {
  std::lock_guard lock(clients_mutex);
  std::int64_t& count = clients[conn.address];
  if (count >= limits.max_connections_per_client) {
    if (count == 0) clients.erase(conn.address);
    return false;
  }
  ++count;
  conn.counted = true;
  return true;
}

void HttpServer::Impl::uncount(Connection& conn) {
  if (!conn.counted) return;
  conn.counted = false;
  std::lock_guard lock(clients_mutex);
  const auto it = clients.find(conn.address);
  if (it != clients.end() && --it->second <= 0) clients.erase(it);
}

void HttpServer::Impl::close_connection(Connection& conn) {
  if (conn.fd < 0) return;
  ::close(conn.fd);
  conn.fd = -1;
  // Only now may its address open another: until its descriptor is
  // closed it costs the server as much as any other.
  uncount(conn);
  --open;
}

void HttpServer::Impl::close_held(int fd) {
  std::unique_ptr<Connection> conn = release_held(fd);
  if (conn) close_connection(*conn);
}

void HttpServer::Impl::set_listening(bool on) {
  if (on == listening) return;
  epoll_event ev{};
  ev.events = on ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
  ev.data.fd = listen_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  listening = on;
}

void HttpServer::Impl::set_deadline(Connection& conn, SteadyClock::time_point deadline) {
  deadlines.erase({conn.deadline, conn.fd});
  conn.deadline = deadline;
  deadlines.insert({deadline, conn.fd});
}

void HttpServer::Impl::hold(std::unique_ptr<Connection> conn, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = conn->fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
    if (conn->phase == Phase::kLingering) --lingering;
    close_connection(*conn);
    return;
  }
  deadlines.insert({conn->deadline, conn->fd});
  const int fd = conn->fd;
  held.emplace(fd, std::move(conn));
}

void HttpServer::Impl::watch(Connection& conn, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = conn.fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, conn.fd, &ev);
}

std::unique_ptr<Connection> HttpServer::Impl::release_held(int fd) {
  const auto it = held.find(fd);
  if (it == held.end()) return nullptr;
  std::unique_ptr<Connection> conn = std::move(it->second);
  held.erase(it);
  deadlines.erase({conn->deadline, fd});
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  if (conn->phase == Phase::kLingering) --lingering;
  return conn;
}

void HttpServer::Impl::linger(std::unique_ptr<Connection> conn, SteadyClock::time_point now) {
  // Lingering is a courtesy to a client that kept sending; it has a bound
  // of its own, so that connections that close cannot fill the server.
  if (lingering >= max_lingering) {
    close_connection(*conn);
    return;
  }
  ::shutdown(conn->fd, SHUT_WR);
  ++lingering;
  conn->phase = Phase::kLingering;
  conn->head = RequestHead{};
  std::string().swap(conn->buffer);
  std::string().swap(conn->answer);
  conn->deadline = now + kLingerTime;
  hold(std::move(conn), EPOLLIN | EPOLLRDHUP);
}

// Renders an answer of the loop's own (a refusal, or the checks of a body
// route) and starts writing it. `res` without a body gets the error
// handler's, as any error answer.
void HttpServer::Impl::answer(int fd, httplib::Response& res, bool keep,
                              SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  if (res.body.empty() && error_handler) {
    const httplib::Request req;
    error_handler(req, res);
  }
  std::string text =
      "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Connection")) continue;
    text += name + ": " + value + "\r\n";
  }
  if (!keep) text += "Connection: close\r\n";
  text += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n" + res.body;
  ++conn.served;
  conn.answer = std::move(text);
  conn.written = 0;
  conn.keep = keep && conn.served < limits.max_requests_per_connection;
  conn.phase = Phase::kWriting;
  watch(conn, EPOLLOUT);
  set_deadline(conn, now + seconds(limits.write_timeout_seconds));
  write_answer(fd, now);
}

void HttpServer::Impl::refuse(int fd, int status, SteadyClock::time_point now) {
  httplib::Response res;
  res.status = status;
  answer(fd, res, false, now);
}

void HttpServer::Impl::accept_all(SteadyClock::time_point now) {
  while (open.load() < capacity) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        set_listening(false);
        paused_until = now + kAcceptPause;
      }
      return;
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    address_of(addr, len, conn->address, conn->port);
    if (!admit(*conn)) {
      // Over its address's cap: closed at once, unread and without linger.
      ::close(fd);
      continue;
    }
    ++open;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn->deadline = now + seconds(limits.header_timeout_seconds);
    hold(std::move(conn), EPOLLIN | EPOLLRDHUP);
  }
  // Full: the rest wait in the listen queue until a connection closes.
  set_listening(false);
}

void HttpServer::Impl::on_event(int fd, SteadyClock::time_point now) {
  const auto it = held.find(fd);
  if (it == held.end()) return;
  Connection& conn = *it->second;
  switch (conn.phase) {
    case Phase::kLingering: {
      const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      conn.lingered_bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n <= 0 || conn.lingered_bytes > kLingerBytes) close_held(fd);
      return;
    }
    case Phase::kHead:
      read_head(conn, now);
      return;
    case Phase::kBody:
      read_body(conn);
      return;
    case Phase::kWriting:
      write_answer(fd, now);
      return;
    case Phase::kServing:
      return;
  }
}

void HttpServer::Impl::read_head(Connection& conn, SteadyClock::time_point now) {
  const int fd = conn.fd;
  // Never more than one byte past the head's limit: that byte is enough to
  // refuse it. Bytes go through the poller's one buffer, so a connection's
  // own grows only by what it was sent.
  const std::size_t have = conn.buffer.size();
  const std::size_t room = std::min(kReadChunk, kMaxHeadBytes + 1 - std::min(have, kMaxHeadBytes));
  const ssize_t n = ::recv(fd, scratch.data(), room, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The client left (or reset) before a whole head: nothing to answer.
    close_held(fd);
    return;
  }
  conn.buffer.append(scratch.data(), static_cast<std::size_t>(n));
  if (conn.idle) {
    conn.idle = false;
    set_deadline(conn, now + seconds(limits.header_timeout_seconds));
  }
  examine(fd, now);
}

void HttpServer::Impl::read_body(Connection& conn) {
  const int fd = conn.fd;
  // A body of declared length is read to its last byte and no further.
  const std::size_t room =
      conn.chunked ? scratch.size()
                   : static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), conn.body_left));
  const ssize_t n = ::recv(fd, scratch.data(), room, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close_held(fd);
    return;
  }
  take_body_bytes(fd, std::string_view(scratch.data(), static_cast<std::size_t>(n)));
}

// Judges the head in the connection's buffer, once one is complete, and
// takes its request; refuses it when it may not be served, or when no head
// can complete.
void HttpServer::Impl::examine(int fd, SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  const HeadExtent extent = find_head(conn.buffer, conn.scanned);
  if (extent.refusal != 0) {
    refuse(fd, extent.refusal, now);
    return;
  }
  if (extent.end == 0) {
    conn.scanned = conn.buffer.size();
    return;
  }
  conn.scanned = 0;
  conn.head = parse_request_head(
      std::string_view(conn.buffer).substr(extent.skipped, extent.end - extent.skipped));
  conn.buffer.erase(0, extent.end);
  if (conn.head.refusal != 0) {
    refuse(fd, conn.head.refusal, now);
    return;
  }
  take_request(fd, now);
}

const BodyRoute* HttpServer::Impl::body_route(const RequestHead& head,
                                              const std::string& path) const {
  for (const BodyRoute& route : body_routes) {
    if (route.method == head.method && std::regex_match(path, route.pattern)) return &route;
  }
  return nullptr;
}

// A route that takes a body admits its request from the head alone (its
// checks run here, before a byte of the body is read); only then is the
// body read, whole, by this loop. Other requests go to a worker as they
// are; a body they do not take is never read.
void HttpServer::Impl::take_request(int fd, SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  const RequestHead& head = conn.head;
  const bool keep = head.keep_alive && !head.has_body;
  httplib::Request req;
  req.method = head.method;
  req.target = head.target;
  req.version = head.version;
  req.path = httplib::detail::decode_url(head.target.substr(0, head.target.find('?')), false);
  for (const auto& [name, value] : head.fields) req.headers.emplace(name, value);
  req.remote_addr = conn.address;
  req.remote_port = conn.port;
  const BodyRoute* route = body_route(head, req.path);
  if (route == nullptr) {
    // The library would read (and inflate) a body whole before it found
    // no handler for it.
    if (head.has_body && library_reads_body(head.method)) {
      refuse(fd, 404, now);
      return;
    }
    dispatch(fd);
    return;
  }
  httplib::Response res;
  if (route->admission && !route->admission(req, res)) {
    answer(fd, res, keep, now);
    return;
  }
  if (!head.has_body) {
    dispatch(fd);
    return;
  }
  const std::string_view coding = head.content_encoding;
  if (!coding.empty() && !iequals(coding, "gzip") && !iequals(coding, "deflate") &&
      !iequals(coding, "br") && !iequals(coding, "identity")) {
    refuse(fd, 415, now);
    return;
  }
  if (!head.chunked && head.content_length > static_cast<std::uint64_t>(limits.max_body_bytes)) {
    refuse(fd, 413, now);
    return;
  }
  conn.phase = Phase::kBody;
  conn.body_taken = true;
  if (head.chunked) {
    conn.chunked.emplace(limits.max_body_bytes, body_wire_budget(limits.max_body_bytes));
  } else {
    conn.body_left = head.content_length;
  }
  set_deadline(conn, now + seconds(limits.header_timeout_seconds));
  // Admitted: a client that waits for leave to send its body gets it now,
  // and never before a refusal.
  if (head.expect_continue && conn.buffer.empty()) {
    [[maybe_unused]] const ssize_t n =
        ::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::string early;
  early.swap(conn.buffer);
  take_body_bytes(fd, early);
}

// Adds body bytes from the wire; bytes past the body's end stay in the
// buffer as the start of the next request.
void HttpServer::Impl::take_body_bytes(int fd, std::string_view bytes) {
  Connection& conn = *held.at(fd);
  std::size_t used = bytes.size();
  if (conn.chunked) {
    used = conn.chunked->feed(bytes, conn.body);
    switch (conn.chunked->state()) {
      case ChunkedBody::State::kMore:
        return;
      case ChunkedBody::State::kMalformed:
        refuse(fd, 400, SteadyClock::now());
        return;
      case ChunkedBody::State::kTooLarge:
        refuse(fd, 413, SteadyClock::now());
        return;
      case ChunkedBody::State::kDone:
        break;
    }
  } else {
    used = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), conn.body_left));
    conn.body.append(bytes.substr(0, used));
    conn.body_left -= used;
    if (conn.body_left > 0) return;
  }
  conn.buffer.append(bytes.substr(used));
  dispatch(fd);
}

// A complete request goes to the workers: its head as the library is to
// read it, and the body taken, decoded.
void HttpServer::Impl::dispatch(int fd) {
  std::unique_ptr<Connection> conn = release_held(fd);
  conn->phase = Phase::kServing;
  conn->chunked.reset();
  conn->request = library_head(conn->head, conn->body_taken ? conn->body.size() : 0);
  conn->request += conn->body;
  std::string().swap(conn->body);
  {
    std::lock_guard lock(ready_mutex);
    ready.push_back(std::move(conn));
  }
  ready_cv.notify_one();
}

void HttpServer::Impl::write_answer(int fd, SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  while (conn.written < conn.answer.size()) {
    const ssize_t n = ::send(fd, conn.answer.data() + conn.written,
                             conn.answer.size() - conn.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_held(fd);
    return;
  }
  std::string().swap(conn.answer);
  conn.written = 0;
  if (!conn.keep) {
    linger(release_held(fd), now);
    return;
  }
  next_request(fd, now);
}

// The answer is written: the connection waits for its next request, which
// may already be (partly) here, sent behind the last.
void HttpServer::Impl::next_request(int fd, SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  conn.phase = Phase::kHead;
  conn.head = RequestHead{};
  conn.body_taken = false;
  conn.body_left = 0;
  conn.idle = conn.buffer.empty();
  // What a waiting connection costs: no buffer of its own.
  if (conn.idle) std::string().swap(conn.buffer);
  watch(conn, EPOLLIN | EPOLLRDHUP);
  set_deadline(conn, now + seconds(conn.idle ? limits.keep_alive_timeout_seconds
                                             : limits.header_timeout_seconds));
  if (!conn.idle) examine(fd, now);
}

void HttpServer::Impl::expire(SteadyClock::time_point now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    const int fd = deadlines.begin()->second;
    Connection& conn = *held.at(fd);
    const bool cut = conn.phase == Phase::kBody || (conn.phase == Phase::kHead && !conn.buffer.empty());
    if (cut) {
      // Part of a request came, not all of it in time.
      refuse(fd, 408, now);
    } else {
      close_held(fd);
    }
  }
}

void HttpServer::Impl::take_back(SteadyClock::time_point now) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
  std::vector<std::unique_ptr<Connection>> returned;
  {
    std::lock_guard lock(back_mutex);
    returned.swap(back);
  }
  for (std::unique_ptr<Connection>& conn : returned) {
    conn->phase = Phase::kWriting;
    conn->written = 0;
    conn->deadline = now + seconds(limits.write_timeout_seconds);
    const int fd = conn->fd;
    hold(std::move(conn), EPOLLOUT);
    if (held.contains(fd)) write_answer(fd, now);
  }
}

int HttpServer::Impl::poll_timeout_ms(SteadyClock::time_point now) const {
  auto wait = std::chrono::duration_cast<SteadyClock::duration>(kPollerSleep);
  if (!deadlines.empty()) wait = std::min(wait, deadlines.begin()->first - now);
  if (!listening) wait = std::min(wait, std::chrono::duration_cast<SteadyClock::duration>(kAcceptPause));
  if (wait <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void HttpServer::Impl::poll_loop() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  ev.data.fd = listen_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
  listening = true;
  std::array<epoll_event, 256> events{};
  while (!stopping.load()) {
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                               poll_timeout_ms(SteadyClock::now()));
    if (n < 0 && errno != EINTR) break;
    const auto now = SteadyClock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listen_fd) {
        accept_all(now);
      } else if (fd == wake_fd) {
        take_back(now);
      } else {
        on_event(fd, now);
      }
    }
    expire(now);
    if (!listening && open.load() < capacity && now >= paused_until) set_listening(true);
  }
}

// Serves one complete request in memory and renders its whole answer.
void HttpServer::Impl::serve_request(Connection& conn) {
  const bool keep = conn.head.keep_alive && (!conn.head.has_body || conn.body_taken) &&
                    conn.served + 1 < limits.max_requests_per_connection;
  GuardedStream strm(conn, keep);
  t_stream = &strm;
  bool closed = false;
  conn.answer.clear();
  router.process_request(strm, !keep, closed, [](httplib::Request&) {});
  t_stream = nullptr;
  ++conn.served;
  std::string().swap(conn.request);
  conn.keep = !closed && strm.reusable();
}

void HttpServer::Impl::work() {
  while (true) {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(ready_mutex);
      ready_cv.wait(lock, [this] { return stopping.load() || !ready.empty(); });
      if (stopping.load()) return;
      conn = std::move(ready.front());
      ready.pop_front();
    }
    serve_request(*conn);
    if (stopping.load()) {
      close_connection(*conn);
      continue;
    }
    // Back to the poller, which writes the answer.
    {
      std::lock_guard lock(back_mutex);
      back.push_back(std::move(conn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_fd, &one, sizeof one);
  }
}

HttpServer::HttpServer(ConnectionLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::Get(const std::string& pattern, httplib::Server::Handler handler) {
  impl_->router.Get(pattern, std::move(handler));
}

void HttpServer::Post(const std::string& pattern, Admission admission,
                      httplib::Server::HandlerWithContentReader handler) {
  impl_->body_routes.push_back({"POST", std::regex(pattern), std::move(admission)});
  impl_->router.Post(pattern, std::move(handler));
}

void HttpServer::Delete(const std::string& pattern, Admission admission,
                        httplib::Server::HandlerWithContentReader handler) {
  impl_->body_routes.push_back({"DELETE", std::regex(pattern), std::move(admission)});
  impl_->router.Delete(pattern, std::move(handler));
}

void HttpServer::set_error_handler(httplib::Server::HandlerWithResponse handler) {
  impl_->error_handler = handler;
  impl_->router.set_error_handler(std::move(handler));
}

int HttpServer::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  if (s.listen_fd >= 0 || s.epoll_fd < 0 || s.wake_fd < 0) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  for (addrinfo* a = found; a != nullptr && s.listen_fd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      s.listen_fd = fd;
    } else {
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  if (s.listen_fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  std::string ip;
  int bound = -1;
  if (getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    address_of(addr, len, ip, bound);
  }
  return bound;
}

void HttpServer::serve() {
  Impl& s = *impl_;
  if (s.listen_fd < 0 || s.stopping.load()) return;
  {
    std::vector<std::jthread> workers;
    for (std::int64_t i = 0; i < s.limits.workers; ++i) {
      workers.emplace_back([&s] { s.work(); });
    }
    s.poll_loop();
    s.stopping = true;
    {
      std::lock_guard lock(s.ready_mutex);
    }
    s.ready_cv.notify_all();
  }
  ::close(s.listen_fd);
  s.listen_fd = -1;
  // Every worker has returned: what is left is closed unanswered.
  for (auto& [fd, conn] : s.held) s.close_connection(*conn);
  s.held.clear();
  s.deadlines.clear();
  for (auto& conn : s.ready) s.close_connection(*conn);
  s.ready.clear();
  for (auto& conn : s.back) s.close_connection(*conn);
  s.back.clear();
}

void HttpServer::stop() {
  Impl& s = *impl_;
  s.stopping = true;
  {
    std::lock_guard lock(s.ready_mutex);
  }
  s.ready_cv.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(s.wake_fd, &one, sizeof one);
}

void HttpServer::body_read() {
  if (t_stream != nullptr) t_stream->mark_body_read();
}

}  // namespace zorvkit::server
