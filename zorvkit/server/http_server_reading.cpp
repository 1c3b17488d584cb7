// A connection's reading: its request head found and judged, a body route's
// admission from the head, its body read under its budgets, and the
// complete request handed to the workers.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "zorvkit/server/http_server_impl.hpp"

namespace zorvkit::server::detail {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The methods whose body cpp-httplib reads itself when no content-reader
// route takes the request.
bool library_reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

}  // namespace

void ServerCore::read_head(Connection& conn, SteadyClock::time_point now) {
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

void ServerCore::read_body(Connection& conn) {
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
void ServerCore::examine(int fd, SteadyClock::time_point now) {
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

const Route* ServerCore::match_route(const std::string& method, std::string_view path,
                                     std::vector<std::string>& params) const {
  for (const Route& route : routes) {
    const bool method_fits =
        route.method == method || (route.method == "GET" && method == "HEAD");
    if (method_fits && route.path.match(path, params)) return &route;
  }
  params.clear();
  return nullptr;
}

// A route that takes a body admits its request from the head alone (its
// checks run here, before a byte of the body is read); only then is the
// body read, whole, by this loop. Other requests go to a worker as they
// are; a body they do not take is never read.
void ServerCore::take_request(int fd, SteadyClock::time_point now) {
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
  conn.route = match_route(head.method, req.path, conn.params);
  conn.large = conn.route != nullptr && conn.route->size == HttpServer::AnswerSize::kLarge;
  const Route* route = conn.route != nullptr && conn.route->takes_body ? conn.route : nullptr;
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
void ServerCore::take_body_bytes(int fd, std::string_view bytes) {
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
void ServerCore::dispatch(int fd) {
  std::unique_ptr<Connection> conn = release_held(fd);
  try {
    conn->phase = Phase::kServing;
    conn->chunked.reset();
    // The library dispatches on the matched route's template, its query
    // kept as sent.
    if (conn->route != nullptr) {
      const std::size_t query = conn->head.target.find('?');
      conn->head.target = conn->route->path.text() +
                          (query == std::string::npos ? "" : conn->head.target.substr(query));
    }
    conn->request = library_head(conn->head, conn->body_taken ? conn->body.size() : 0);
    conn->request += conn->body;
    std::string().swap(conn->body);
    std::lock_guard lock(ready_mutex);
    (conn->large ? ready_large : ready_small).push_back(std::move(conn));
  } catch (...) {
    // No room for the request (the queue keeps it unmoved): it is no
    // longer held, so it is closed here.
    close_connection(*conn);
    return;
  }
  ready_cv.notify_one();
}

// The answer is written: the connection waits for its next request, which
// may already be (partly) here, sent behind the last.
void ServerCore::next_request(int fd, SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  conn.phase = Phase::kHead;
  conn.head = RequestHead{};
  conn.route = nullptr;
  std::vector<std::string>().swap(conn.params);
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

}  // namespace zorvkit::server::detail
