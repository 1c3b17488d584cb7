// A plain TCP connection to a local HTTP server, for the tests and
// benchmarks that must act as an ordinary client library will not: connect
// from a chosen loopback source address, send half a request, a body that
// never ends, or nothing at all, and see when the server closes.
//
// Header-only (the benchmarks include it without the test-support
// library). Every wait is bounded by the connection's timeout. Thread
// contract: one thread sends and one other thread may read at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvkit::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port` from `source` (a loopback address, any
  // port); every send and receive gives up after `timeout_seconds`.
  // std::runtime_error when the connection cannot be made.
  explicit RawConnection(int port, const std::string& source = "127.0.0.1",
                         double timeout_seconds = 10)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_seconds);
    tv.tv_usec = static_cast<suseconds_t>((timeout_seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + source + " to port " +
                               std::to_string(port));
    }
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  // Sends all of `data`; false when the peer has closed or the send timed
  // out. `sent()` counts every byte handed to the kernel.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ += static_cast<std::int64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::int64_t sent() const noexcept { return sent_; }

  // Everything the server sends until it closes the connection (or resets
  // it); `closed` tells whether it did before the timeout.
  std::string read_until_closed(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (closed != nullptr) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

  // One answer: its head and as many body bytes as its Content-Length
  // declares; empty when the connection ends first.
  std::string read_answer() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[4096];
    while (true) {
      const auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = out.find("Content-Length: ");
        // (Only the digits are copied: an answer of megabytes arrives in
        // thousands of reads.)
        if (at != std::string::npos && at < head_end) length = std::stoul(out.substr(at + 16, 20));
        const std::size_t total = head_end + 4 + length;
        if (out.size() >= total) {
          pending_ = out.substr(total);
          out.resize(total);
          return out;
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::int64_t sent_ = 0;
  std::string pending_;
};

// The status code of an answer read by RawConnection (0 for none).
inline int answer_status(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

// The body of an answer read by RawConnection.
inline std::string answer_body(std::string_view answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

}  // namespace zorvkit::testing
