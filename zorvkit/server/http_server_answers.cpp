// Answers: their budget, the workers that render them and the poller's
// writing of them.
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "zorvkit/server/http_server_impl.hpp"
#include "zorvkit/server/memory_reserve.hpp"

namespace zorvkit::server::detail {

namespace {

// The answer to a request whose handler could not answer it (an
// allocation that failed as it made its own error answer): a literal, so
// that it needs no more than one small copy.
constexpr std::string_view kInternalErrorAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n{\"detail\": \"Internal Server Error\"}";
// The share of the budget kept for small answers, at most this.
constexpr std::int64_t kMaxSmallShare = 32 * 1024 * 1024;
// Giving back an answer this large makes a trim of the allocator due; a
// trim runs at most once a second.
constexpr std::int64_t kTrimAnswerBytes = 1024 * 1024;
constexpr auto kTrimInterval = std::chrono::seconds(1);

}  // namespace

bool peer_left(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

AnswerBudget::AnswerBudget(std::int64_t limit)
    : limit_(limit), small_share_(std::min(limit / 8, kMaxSmallShare)) {}

AnswerBudget::Take AnswerBudget::take(std::int64_t bytes, std::int64_t ceiling,
                                      const std::atomic<bool>& stopping) {
  if (bytes > ceiling) return Take::kTooLarge;
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return stopping.load() || held_ + bytes <= ceiling; });
  if (stopping.load()) return Take::kStopped;
  held_ += bytes;
  high_water_ = std::max(high_water_, held_);
  return Take::kTaken;
}

void AnswerBudget::add(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  held_ += bytes;
  high_water_ = std::max(high_water_, held_);
}

bool AnswerBudget::try_add(std::int64_t bytes, std::int64_t ceiling) {
  std::lock_guard lock(mutex_);
  if (bytes > ceiling - held_) return false;
  held_ += bytes;
  high_water_ = std::max(high_water_, held_);
  return true;
}

void AnswerBudget::give_back(std::int64_t bytes) {
  if (bytes <= 0) return;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  room_.notify_all();
  if (bytes >= kTrimAnswerBytes) trim_due_ = true;
}

void AnswerBudget::wake_all() {
  {
    std::lock_guard lock(mutex_);
  }
  room_.notify_all();
}

std::int64_t AnswerBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::int64_t AnswerBudget::high_water() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

GuardedStream*& serving_stream() {
  thread_local GuardedStream* stream = nullptr;
  return stream;
}

ssize_t GuardedStream::read(char* ptr, size_t size) {
  // Past the request's end the stream ends, as a peer that closed: a body
  // without a declared length is empty.
  const std::size_t take = std::min(size, conn_.request.size() - pos_);
  std::memcpy(ptr, conn_.request.data() + pos_, take);
  pos_ += take;
  return static_cast<ssize_t>(take);
}

ssize_t GuardedStream::write(const char* ptr, size_t size) {
  conn_.answer.append(ptr, size);
  return static_cast<ssize_t>(size);
}

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = conn_.address;
  port = conn_.port;
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    address_of(addr, len, ip, port);
  }
}

void ServerCore::uncharge(Connection& conn) {
  budget.give_back(conn.charged);
  conn.charged = 0;
}

// The allocator keeps what large answers freed for its own reuse; handed
// back, the server's size returns to its quiet one once they are gone.
void ServerCore::trim_if_due(SteadyClock::time_point now) {
  if (now < next_trim || !budget.take_trim_due()) return;
  ::malloc_trim(0);
  next_trim = now + kTrimInterval;
}

// Renders an answer of the loop's own (a refusal, or the checks of a body
// route) and starts writing it. `res` without a body gets the error
// handler's, as any error answer. These answers are a few hundred bytes,
// counted with their connection records, not against the budget.
void ServerCore::answer(int fd, httplib::Response& res, bool keep, SteadyClock::time_point now) {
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

void ServerCore::refuse(int fd, int status, SteadyClock::time_point now) {
  httplib::Response res;
  res.status = status;
  answer(fd, res, false, now);
}

void ServerCore::write_answer(int fd, SteadyClock::time_point now) {
  Connection& conn = *held.at(fd);
  const std::size_t total = conn.answer.size() + conn.answer_body.size();
  while (conn.written < total) {
    const bool in_head = conn.written < conn.answer.size();
    const std::string& part = in_head ? conn.answer : conn.answer_body;
    const std::size_t at = in_head ? conn.written : conn.written - conn.answer.size();
    const ssize_t n = ::send(fd, part.data() + at, part.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  std::string().swap(conn.answer_body);
  conn.written = 0;
  uncharge(conn);
  if (!conn.keep) {
    linger(release_held(fd), now);
    return;
  }
  next_request(fd, now);
}

std::int64_t ServerCore::ceiling_of(const Connection& conn) const noexcept {
  return conn.large ? budget.large_ceiling() : budget.limit();
}

// Serves one complete request in memory and renders its whole answer. A
// small answer's render reserves a small share before it starts; a large
// route's handler reserves what its answer will take (reserve_answer).
// Rendered, the answer's own size replaces the reservation.
void ServerCore::serve_request(Connection& conn) {
  const bool keep = conn.head.keep_alive && (!conn.head.has_body || conn.body_taken) &&
                    conn.served + 1 < limits.max_requests_per_connection;
  if (!conn.large) {
    const std::int64_t reserve = std::min(kSmallAnswerReserveBytes, budget.limit());
    if (budget.take(reserve, budget.limit(), stopping) != AnswerBudget::Take::kTaken) return;
    conn.charged = reserve;
  }
  GuardedStream strm(*this, conn, keep);
  serving_stream() = &strm;
  bool closed = false;
  conn.answer.clear();
  conn.answer_body.clear();
  try {
    router.process_request(strm, !keep, closed, [](httplib::Request&) {});
  } catch (...) {
    // Whatever the library had written of an answer goes; what the render
    // had built is released by now.
    std::string().swap(conn.answer);
    std::string().swap(conn.answer_body);
    closed = true;
    try {
      conn.answer = kInternalErrorAnswer;
    } catch (...) {
      // Not even that: the connection closes unanswered.
    }
  }
  serving_stream() = nullptr;
  ++conn.served;
  std::string().swap(conn.request);
  conn.keep = !closed && strm.reusable();
  const auto size = static_cast<std::int64_t>(conn.answer.size() + conn.answer_body.size());
  if (size <= conn.charged) {
    budget.give_back(conn.charged - size);
    // A large render's working memory, freed now, is handed back at once:
    // each worker allocates from an arena of its own, which keeps what its
    // renders freed, so that renders spread over many workers would hold
    // many times the budget between two trims of the poller. (Not at a
    // stop: every worker would trim at once, and the process ends.)
    if (conn.charged - size >= kTrimAnswerBytes && !stopping.load()) ::malloc_trim(0);
  } else {
    // Larger than reserved and not refused by its handler (hold_answer):
    // the answer of a request that changed something, counted whole.
    budget.add(size - conn.charged);
  }
  conn.charged = size;
}

void ServerCore::work() {
  while (true) {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(ready_mutex);
      ready_cv.wait(lock, [this] {
        return stopping.load() || !ready_small.empty() ||
               (!ready_large.empty() && large_running < large_workers);
      });
      if (stopping.load()) return;
      // Small answers first: a cheap request never waits behind large
      // renders, which a share of the workers is kept from.
      if (!ready_small.empty()) {
        conn = std::move(ready_small.front());
        ready_small.pop_front();
      } else {
        conn = std::move(ready_large.front());
        ready_large.pop_front();
        ++large_running;
      }
    }
    // A large render for a client that has gone is not started: its
    // answer could only be dropped, and a crowd that asked and left would
    // keep the workers and the budget busy long after.
    bool gone = conn->large && peer_left(conn->fd);
    if (!gone) serve_request(*conn);
    gone = gone || (conn->large && peer_left(conn->fd));
    if (conn->large) {
      {
        std::lock_guard lock(ready_mutex);
        --large_running;
      }
      ready_cv.notify_one();
    }
    // What a clean-up drew from the reserve is mapped again while the
    // request's memory is gone.
    refill_memory_reserve();
    if (stopping.load() || gone) {
      close_connection(*conn);
      continue;
    }
    // Back to the poller, which writes the answer.
    try {
      std::lock_guard lock(back_mutex);
      back.push_back(std::move(conn));
    } catch (...) {
      // No room to hand it back (the vector keeps it unmoved).
      close_connection(*conn);
      continue;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_fd, &one, sizeof one);
  }
}

}  // namespace zorvkit::server::detail
