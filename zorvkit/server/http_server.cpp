#include "zorvkit/server/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvkit::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Blocking waits of the workers wake this often to notice that the server
// stops.
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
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

// Polls `fd` for `events` until `deadline`, in slices, so that a stopping
// server is noticed; false on time-out or stop.
bool wait_for(int fd, short events, SteadyClock::time_point deadline,
              const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    const auto slice = std::min<SteadyClock::duration>(left, kStopPollInterval);
    pollfd p{fd, events, 0};
    const int ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int r = ::poll(&p, 1, ms);
    // An error or hang-up is reported by the read or write that follows.
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
  return false;
}

// A client connection: held by the poller while its next request head
// arrives (or while it lingers before closing), by one worker while that
// request is served.
struct Connection {
  int fd = -1;
  std::string address;
  int port = -1;
  // Bytes received and not yet consumed: the head being read, then the
  // head and whatever came after it.
  std::string buffer;
  // Leading bytes of `buffer` known to hold no complete head.
  std::size_t scanned = 0;
  // No byte of the next request has come (a kept-alive connection).
  bool idle = false;
  bool lingering = false;
  std::size_t lingered_bytes = 0;
  // The connection counts against its address's cap (until it lingers).
  bool counted = false;
  SteadyClock::time_point deadline;
  std::int64_t served = 0;
  bool has_body = false;  // of the head handed to the worker
};

enum class ReadFailure { kNone, kTimeout, kBudget, kClosed };

// One request's view of its connection as the library reads and writes it:
// the buffered head first, then the socket, with the deadline and byte
// budget of the phase the request is in.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(Connection& conn, const ConnectionLimits& limits,
                const std::atomic<bool>& stopping)
      : conn_(conn), limits_(limits), stopping_(stopping) {
    // The head is buffered whole; the deadline only guards a library that
    // would read past it.
    deadline_ = SteadyClock::now() + seconds(limits_.header_timeout_seconds);
  }

  void begin_body(bool has_body) {
    in_body_ = true;
    has_body_ = has_body;
    deadline_ = SteadyClock::now() + seconds(limits_.header_timeout_seconds);
    budget_ = body_wire_budget(limits_.max_body_bytes);
  }
  void mark_body_read() { body_read_ = true; }
  bool has_body() const noexcept { return has_body_; }
  bool budget_exceeded() const noexcept { return failure_ == ReadFailure::kBudget; }
  bool timed_out() const noexcept { return failure_ == ReadFailure::kTimeout; }
  // Whether the connection can serve another request.
  bool reusable() const noexcept {
    return failure_ == ReadFailure::kNone && !write_failed_ && (!has_body_ || body_read_);
  }
  // Drops the consumed bytes: what stays is the start of the next request.
  void keep_unread() { conn_.buffer.erase(0, pos_); }

  bool is_readable() const override {
    return pos_ < conn_.buffer.size() ||
           (!(in_body_ && !has_body_) && wait_for(conn_.fd, POLLIN, deadline_, stopping_));
  }
  bool is_writable() const override {
    return !write_failed_ && wait_for(conn_.fd, POLLOUT, write_deadline(), stopping_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (failure_ != ReadFailure::kNone) return -1;
    // A request without Content-Length or Transfer-Encoding has no body.
    if (in_body_ && !has_body_) return 0;
    if (budget_ <= 0) {
      failure_ = ReadFailure::kBudget;
      return -1;
    }
    if (pos_ == conn_.buffer.size()) {
      conn_.buffer.resize(kReadChunk);
      pos_ = 0;
      const ssize_t n = receive();
      if (n <= 0) {
        conn_.buffer.clear();
        return -1;
      }
      conn_.buffer.resize(static_cast<std::size_t>(n));
    }
    const std::size_t take = std::min(
        {size, conn_.buffer.size() - pos_, static_cast<std::size_t>(budget_)});
    std::memcpy(ptr, conn_.buffer.data() + pos_, take);
    pos_ += take;
    budget_ -= static_cast<std::int64_t>(take);
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (!write_failed_) {
      const ssize_t n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          wait_for(conn_.fd, POLLOUT, write_deadline(), stopping_)) {
        continue;
      }
      write_failed_ = true;
    }
    return -1;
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
  // Fills the buffer from the socket within the phase's deadline; records
  // why when nothing came.
  ssize_t receive() {
    while (true) {
      const ssize_t n = ::recv(conn_.fd, conn_.buffer.data(), conn_.buffer.size(), MSG_DONTWAIT);
      if (n > 0) return n;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_for(conn_.fd, POLLIN, deadline_, stopping_)) continue;
        failure_ = ReadFailure::kTimeout;
        return -1;
      }
      failure_ = ReadFailure::kClosed;
      return -1;
    }
  }

  // One deadline for the whole answer, from its first byte: a client that
  // reads slowly cannot stretch it write by write.
  SteadyClock::time_point write_deadline() const {
    if (write_deadline_ == SteadyClock::time_point::max()) {
      write_deadline_ = SteadyClock::now() + seconds(limits_.write_timeout_seconds);
    }
    return write_deadline_;
  }

  Connection& conn_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  std::size_t pos_ = 0;
  SteadyClock::time_point deadline_;
  mutable SteadyClock::time_point write_deadline_ = SteadyClock::time_point::max();
  std::int64_t budget_ = static_cast<std::int64_t>(kMaxHeadBytes);
  bool in_body_ = false;
  bool has_body_ = false;
  bool body_read_ = false;
  ReadFailure failure_ = ReadFailure::kNone;
  bool write_failed_ = false;
};

thread_local GuardedStream* t_stream = nullptr;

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
  void on_readable(int fd, SteadyClock::time_point now);
  void examine(int fd);
  void expire(SteadyClock::time_point now);
  void take_back(SteadyClock::time_point now);
  void hold(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> release_held(int fd);
  void set_deadline(Connection& conn, SteadyClock::time_point deadline);
  void refuse(std::unique_ptr<Connection> conn, int status);
  void linger(std::unique_ptr<Connection> conn, SteadyClock::time_point now);
  void set_listening(bool on);
  int poll_timeout_ms(SteadyClock::time_point now) const;

  // The workers.
  void work();
  bool serve_request(Connection& conn);

  bool admit(Connection& conn);
  void uncount(Connection& conn);
  void close_connection(Connection& conn);

  const ConnectionLimits limits;
  Router router;
  httplib::Server::HandlerWithResponse error_handler;
  // The routes that read a body: method and path pattern.
  std::vector<std::pair<std::string, std::regex>> body_routes;
  std::size_t capacity = kMinConnections;

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // Poller only: the connections it holds, by descriptor, and their
  // deadlines in order.
  std::unordered_map<int, std::unique_ptr<Connection>> held;
  std::set<std::pair<SteadyClock::time_point, int>> deadlines;
  bool listening = false;
  SteadyClock::time_point paused_until{};

  // Connections with a complete head, for the workers.
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  std::deque<std::unique_ptr<Connection>> ready;
  // Connections the workers give back to the poller.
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
  router.set_payload_max_length(static_cast<std::size_t>(limits.max_body_bytes));
  // Only advertised in the answers' "Keep-Alive" header: the loop applies
  // the limits itself.
  router.set_keep_alive_timeout(static_cast<time_t>(limits.keep_alive_timeout_seconds));
  router.set_keep_alive_max_count(static_cast<std::size_t>(limits.max_requests_per_connection));
  // A body no route reads is never read: the library would read (and
  // inflate) it whole before it found no handler.
  router.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_stream == nullptr || !t_stream->has_body() || !library_reads_body(req.method)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    for (const auto& [method, pattern] : body_routes) {
      if (method == req.method && std::regex_match(req.path, pattern)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
    }
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  // An answer after which the connection closes says so, or a client would
  // send its next request into the closed connection.
  router.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (t_stream != nullptr && !t_stream->reusable()) {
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
  uncount(conn);
  --open;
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

void HttpServer::Impl::hold(std::unique_ptr<Connection> conn) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = conn->fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
    close_connection(*conn);
    return;
  }
  deadlines.insert({conn->deadline, conn->fd});
  const int fd = conn->fd;
  held.emplace(fd, std::move(conn));
}

std::unique_ptr<Connection> HttpServer::Impl::release_held(int fd) {
  const auto it = held.find(fd);
  if (it == held.end()) return nullptr;
  std::unique_ptr<Connection> conn = std::move(it->second);
  held.erase(it);
  deadlines.erase({conn->deadline, fd});
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  return conn;
}

void HttpServer::Impl::linger(std::unique_ptr<Connection> conn, SteadyClock::time_point now) {
  ::shutdown(conn->fd, SHUT_WR);
  // It serves nothing more: its address may open another.
  uncount(*conn);
  conn->lingering = true;
  conn->buffer.clear();
  conn->buffer.shrink_to_fit();
  conn->deadline = now + kLingerTime;
  hold(std::move(conn));
}

// An answer of the loop's own (the head was refused or cut), built by the
// application's error handler as any other error answer.
void HttpServer::Impl::refuse(std::unique_ptr<Connection> conn, int status) {
  httplib::Request req;
  httplib::Response res;
  res.status = status;
  if (error_handler) error_handler(req, res);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                       "\r\nConnection: close\r\n";
  if (!res.body.empty()) {
    answer += "Content-Type: " + res.get_header_value("Content-Type") + "\r\n";
  }
  answer += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n" + res.body;
  // The socket's send buffer is empty or nearly so; an answer it cannot
  // take at once is dropped rather than waited for.
  [[maybe_unused]] const ssize_t n =
      ::send(conn->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  linger(std::move(conn), SteadyClock::now());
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
      ::close(fd);
      continue;
    }
    ++open;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn->deadline = now + seconds(limits.header_timeout_seconds);
    hold(std::move(conn));
  }
  // Full: the rest wait in the listen queue until a connection closes.
  set_listening(false);
}

void HttpServer::Impl::on_readable(int fd, SteadyClock::time_point now) {
  const auto it = held.find(fd);
  if (it == held.end()) return;
  Connection& conn = *it->second;
  if (conn.lingering) {
    std::array<char, 4096> sink;
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    conn.lingered_bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n <= 0 || conn.lingered_bytes > kLingerBytes) close_connection(*release_held(fd));
    return;
  }
  // Never more than one byte past the head's limit: that byte is enough to
  // refuse it.
  const std::size_t have = conn.buffer.size();
  const std::size_t room = std::min(kReadChunk, kMaxHeadBytes + 1 - std::min(have, kMaxHeadBytes));
  conn.buffer.resize(have + room);
  const ssize_t n = ::recv(fd, conn.buffer.data() + have, room, MSG_DONTWAIT);
  conn.buffer.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The client left (or reset) before a whole head: nothing to answer.
    close_connection(*release_held(fd));
    return;
  }
  if (conn.idle) {
    conn.idle = false;
    set_deadline(conn, now + seconds(limits.header_timeout_seconds));
  }
  examine(fd);
}

// Hands the connection to a worker when its buffer holds a whole head that
// may be served; refuses it when it holds one that may not, or when no
// head can complete.
void HttpServer::Impl::examine(int fd) {
  Connection& conn = *held.at(fd);
  const HeadExtent extent = find_head(conn.buffer, conn.scanned);
  if (extent.refusal != 0) {
    refuse(release_held(fd), extent.refusal);
    return;
  }
  if (extent.end == 0) {
    conn.scanned = conn.buffer.size();
    return;
  }
  conn.buffer.erase(0, extent.skipped);
  conn.scanned = 0;
  const RequestHead head =
      parse_request_head(std::string_view(conn.buffer).substr(0, extent.end - extent.skipped));
  if (head.refusal != 0) {
    refuse(release_held(fd), head.refusal);
    return;
  }
  conn.has_body = head.has_body;
  std::unique_ptr<Connection> ready_conn = release_held(fd);
  {
    std::lock_guard lock(ready_mutex);
    ready.push_back(std::move(ready_conn));
  }
  ready_cv.notify_one();
}

void HttpServer::Impl::expire(SteadyClock::time_point now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    std::unique_ptr<Connection> conn = release_held(deadlines.begin()->second);
    if (!conn->lingering && !conn->buffer.empty()) {
      // Part of a head came, not all of it in time.
      refuse(std::move(conn), 408);
    } else {
      close_connection(*conn);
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
    if (conn->lingering) {
      linger(std::move(conn), now);
      continue;
    }
    // The next request may already be (partly) here, sent behind the last.
    conn->idle = conn->buffer.empty();
    conn->deadline = now + seconds(conn->idle ? limits.keep_alive_timeout_seconds
                                              : limits.header_timeout_seconds);
    const int fd = conn->fd;
    hold(std::move(conn));
    if (!held.contains(fd)) continue;
    if (!held.at(fd)->idle) examine(fd);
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
        on_readable(fd, now);
      }
    }
    expire(now);
    if (!listening && open.load() < capacity && now >= paused_until) set_listening(true);
  }
}

bool HttpServer::Impl::serve_request(Connection& conn) {
  GuardedStream strm(conn, limits, stopping);
  t_stream = &strm;
  bool closed = false;
  const bool last = conn.served + 1 >= limits.max_requests_per_connection;
  const bool has_body = conn.has_body;
  const bool written = router.process_request(
      strm, last, closed, [&strm, has_body](httplib::Request&) { strm.begin_body(has_body); });
  t_stream = nullptr;
  ++conn.served;
  strm.keep_unread();
  return written && !closed && !last && strm.reusable();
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
    const bool keep = serve_request(*conn);
    if (stopping.load()) {
      close_connection(*conn);
      continue;
    }
    // Back to the poller: to wait for its next request, or to linger
    // before it closes.
    conn->lingering = !keep;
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

void HttpServer::Post(const std::string& pattern,
                      httplib::Server::HandlerWithContentReader handler) {
  impl_->body_routes.emplace_back("POST", std::regex(pattern));
  impl_->router.Post(pattern, std::move(handler));
}

void HttpServer::Delete(const std::string& pattern,
                        httplib::Server::HandlerWithContentReader handler) {
  impl_->body_routes.emplace_back("DELETE", std::regex(pattern));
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

bool HttpServer::body_budget_exceeded() {
  return t_stream != nullptr && t_stream->budget_exceeded();
}

bool HttpServer::body_timed_out() { return t_stream != nullptr && t_stream->timed_out(); }

}  // namespace zorvkit::server
