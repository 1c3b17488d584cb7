#include "zorvkit/server/http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace zorvkit::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Blocking waits wake this often to notice that the server stops.
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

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

bool carries_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  const std::string length = req.get_header_value("Content-Length");
  return length.find_first_not_of('0') != std::string::npos;
}

// One connection's socket as the library reads and writes it, with the
// deadline and byte budget of the phase the request is in.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits,
                const std::atomic<socket_t>& listening)
      : sock_(sock), limits_(limits), listening_(listening) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, len, remote_ip_, remote_port_);
    }
  }

  const std::string& remote_ip() const noexcept { return remote_ip_; }

  // Waits for the first byte of the next request on a kept-alive
  // connection; false when none comes in time.
  bool await_request() {
    if (pos_ < end_) return true;
    return wait(POLLIN, SteadyClock::now() + seconds(limits_.keep_alive_timeout_seconds));
  }
  void begin_head() {
    deadline_ = SteadyClock::now() + seconds(limits_.header_timeout_seconds);
    budget_ = kMaxHeadBytes;
    has_body_ = body_read_ = budget_exceeded_ = false;
  }
  void begin_body(bool has_body) {
    has_body_ = has_body;
    deadline_ = SteadyClock::now() + seconds(limits_.header_timeout_seconds);
    budget_ = body_wire_budget(limits_.max_body_bytes);
  }
  void mark_body_read() { body_read_ = true; }
  bool budget_exceeded() const noexcept { return budget_exceeded_; }
  // Whether the connection can serve another request.
  bool reusable() const noexcept { return !broken_ && (!has_body_ || body_read_); }

  bool is_readable() const override { return pos_ < end_ || wait(POLLIN, deadline_); }
  bool is_writable() const override {
    return !broken_ && wait(POLLOUT, SteadyClock::now() + seconds(limits_.write_timeout_seconds));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (broken_) return -1;
    if (budget_ <= 0) {
      budget_exceeded_ = broken_ = true;
      return -1;
    }
    if (pos_ == end_) {
      if (!wait(POLLIN, deadline_)) {
        broken_ = true;
        return -1;
      }
      ssize_t n = 0;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        broken_ = true;
        return n;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take =
        std::min({size, end_ - pos_, static_cast<std::size_t>(budget_)});
    std::memcpy(ptr, buffer_.data() + pos_, take);
    pos_ += take;
    budget_ -= static_cast<std::int64_t>(take);
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) {
      broken_ = true;
      return -1;
    }
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) broken_ = true;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, len, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  // Polls for `events` until `deadline`, in slices, so that a stopping
  // server is noticed; false on time-out or stop.
  bool wait(short events, SteadyClock::time_point deadline) const {
    while (listening_.load() != INVALID_SOCKET) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto slice = std::min<SteadyClock::duration>(left, kStopPollInterval);
      pollfd fd{sock_, events, 0};
      const int ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      const int r = ::poll(&fd, 1, ms);
      // An error or hang-up is reported by the read or write that follows.
      if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
    return false;
  }

  const socket_t sock_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listening_;
  std::string remote_ip_;
  int remote_port_ = -1;
  std::array<char, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::int64_t budget_ = kMaxHeadBytes;
  bool has_body_ = false;
  bool body_read_ = false;
  bool budget_exceeded_ = false;
  bool broken_ = false;
};

thread_local GuardedStream* t_stream = nullptr;

}  // namespace

std::int64_t body_wire_budget(std::int64_t max_body_bytes) {
  // A one-byte chunk takes six bytes on the wire ("1\r\nX\r\n").
  constexpr std::int64_t kFraming = 8;
  constexpr std::int64_t kSlack = 64 * 1024;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (max_body_bytes > (kMax - kSlack) / kFraming) return kMax;
  return max_body_bytes * kFraming + kSlack;
}

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
  set_payload_max_length(static_cast<std::size_t>(limits_.max_body_bytes));
  // Only advertised in the answers' "Keep-Alive" header: the loop below
  // applies the limits itself.
  set_keep_alive_timeout(static_cast<time_t>(limits_.keep_alive_timeout_seconds));
  set_keep_alive_max_count(static_cast<std::size_t>(limits_.max_requests_per_connection));
  // An answer after which the loop closes says so, or a client would send
  // its next request into the closed connection.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (t_stream != nullptr && !t_stream->reusable()) {
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  });
}

void HttpServer::body_read() {
  if (t_stream != nullptr) t_stream->mark_body_read();
}

bool HttpServer::body_budget_exceeded() { return t_stream != nullptr && t_stream->budget_exceeded(); }

bool HttpServer::admit(const std::string& address) {
  std::lock_guard lock(clients_mutex_);
  const auto it = clients_.find(address);
  if (it == clients_.end()) {
    clients_.emplace(address, 1);
    return true;
  }
  if (it->second >= limits_.max_connections_per_client) return false;
  ++it->second;
  return true;
}

void HttpServer::release(const std::string& address) {
  std::lock_guard lock(clients_mutex_);
  const auto it = clients_.find(address);
  if (it != clients_.end() && --it->second <= 0) clients_.erase(it);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  {
    GuardedStream strm(sock, limits_, svr_sock_);
    if (admit(strm.remote_ip())) {
      struct Leave {
        HttpServer& server;
        const std::string& address;
        ~Leave() {
          t_stream = nullptr;
          server.release(address);
        }
      } leave{*this, strm.remote_ip()};
      t_stream = &strm;
      const auto begin_body = [&strm](httplib::Request& req) { strm.begin_body(carries_body(req)); };
      for (std::int64_t served = 0; served < limits_.max_requests_per_connection; ++served) {
        if (svr_sock_.load() == INVALID_SOCKET) break;
        if (served > 0 && !strm.await_request()) break;
        strm.begin_head();
        bool closed = false;
        const bool last = served + 1 == limits_.max_requests_per_connection;
        ret = process_request(strm, last, closed, begin_body);
        if (!ret || closed || !strm.reusable()) break;
      }
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace zorvkit::server
