// The poller loop: one thread accepts, polls and holds every connection
// between its requests, keeps their deadlines and takes back the answers
// the workers rendered.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zorvkit/server/http_server_impl.hpp"

namespace zorvkit::server::detail {

// The listener stays registered with epoll and only its event mask changes. Epoll is used
// level-triggered here, so a listener left armed while connections queue unaccepted would end
// every wait at once and spin the loop.
void ServerCore::set_listening(bool on) {
  if (on == listening) return;
  epoll_event ev{};
  ev.events = on ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
  ev.data.fd = listen_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  listening = on;
}

// `deadlines` is keyed by time and descriptor, so the old pair must go before `conn.deadline` is
// overwritten. The field and the set entry must always agree: release_held finds the entry through
// the field.
void ServerCore::set_deadline(Connection& conn, SteadyClock::time_point deadline) {
  deadlines.erase({conn.deadline, conn.fd});
  conn.deadline = deadline;
  deadlines.insert({deadline, conn.fd});
}

// Takes ownership whatever happens: the connection ends up either in epoll, `held` and `deadlines`
// together, or closed. The caller sets phase and deadline first, and looks the descriptor up in
// `held` afterwards if it needs to know which.
void ServerCore::hold(std::unique_ptr<Connection> conn, std::uint32_t events) {
  const int fd = conn->fd;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // linger() counted the connection before handing it over, so a failure here takes that count
    // back.
    if (conn->phase == Phase::kLingering) --lingering;
    close_connection(*conn);
    return;
  }
  // Room first, so that the connection is moved into the map only where
  // nothing can fail any more: a failed insert would destroy it unclosed.
  try {
    held.reserve(held.size() + 1);
    deadlines.insert({conn->deadline, fd});
    try {
      held.emplace(fd, std::move(conn));
    } catch (...) {
      deadlines.erase({conn->deadline, fd});
      throw;
    }
  } catch (...) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    if (conn->phase == Phase::kLingering) --lingering;
    close_connection(*conn);
  }
}

void ServerCore::watch(Connection& conn, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = conn.fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, conn.fd, &ev);
}

// Undoes hold() and passes ownership to the caller, or returns null when the descriptor is not
// held. Leaving epoll matters for dispatch(): a worker then owns the connection, and the poller
// must get no more events for it.
std::unique_ptr<Connection> ServerCore::release_held(int fd) {
  const auto it = held.find(fd);
  if (it == held.end()) return nullptr;
  std::unique_ptr<Connection> conn = std::move(it->second);
  held.erase(it);
  deadlines.erase({conn->deadline, fd});
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  if (conn->phase == Phase::kLingering) --lingering;
  return conn;
}

void ServerCore::linger(std::unique_ptr<Connection> conn, SteadyClock::time_point now) {
  // Lingering is a courtesy to a client that kept sending; it has a bound
  // of its own, so that connections that close cannot fill the server.
  if (lingering >= max_lingering) {
    close_connection(*conn);
    return;
  }
  ::shutdown(conn->fd, SHUT_WR);
  // Counted before hold(), which subtracts one again if it fails.
  ++lingering;
  conn->phase = Phase::kLingering;
  conn->head = RequestHead{};
  std::string().swap(conn->buffer);
  std::string().swap(conn->answer);
  conn->deadline = now + kLingerTime;
  hold(std::move(conn), EPOLLIN | EPOLLRDHUP);
}

void ServerCore::close_held(int fd) {
  std::unique_ptr<Connection> conn = release_held(fd);
  if (conn) close_connection(*conn);
}

void ServerCore::accept_all(SteadyClock::time_point now) {
  while (open.load() < capacity) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory, the waiting client stays queued and accept would fail again
      // at once, so the listener is masked for 100 ms. When the queue is merely empty, the
      // listener stays armed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        set_listening(false);
        paused_until = now + kAcceptPause;
      }
      return;
    }
    std::unique_ptr<Connection> conn;
    try {
      conn = std::make_unique<Connection>();
      conn->fd = fd;
      address_of(addr, len, conn->address, conn->port);
      if (!admit(*conn)) {
        // Over its address's cap: closed at once, unread and without linger.
        ::close(fd);
        continue;
      }
    } catch (...) {
      // No room for its record: closed at once, never counted.
      ::close(fd);
      continue;
    }
    ++open;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before hold(), which files the connection under this deadline.
    conn->deadline = now + seconds(limits.header_timeout_seconds);
    hold(std::move(conn), EPOLLIN | EPOLLRDHUP);
  }
  // Full: the rest wait in the listen queue until a connection closes.
  set_listening(false);
}

void ServerCore::on_event(int fd, SteadyClock::time_point now) {
  const auto it = held.find(fd);
  // An earlier step in the same batch of events may have closed or released this descriptor.
  if (it == held.end()) return;
  Connection& conn = *it->second;
  switch (conn.phase) {
    case Phase::kLingering: {
      const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      conn.lingered_bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
      // End of stream or an error closes it too. The bound is exclusive: sixteen full reads of 16
      // KiB make exactly 256 KiB and are still allowed, and the next byte closes the connection.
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
    // dispatch() releases a connection before giving it this phase, so its events no longer arrive
    // here.
    case Phase::kServing:
      return;
  }
}

// Walks the deadlines from the earliest and stops at the first one still ahead.
void ServerCore::expire(SteadyClock::time_point now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    // Copied, not referenced: the step below may erase this very entry from the set.
    const auto [when, fd] = *deadlines.begin();
    guarded(fd, [&, fd = fd] {
      Connection& conn = *held.at(fd);
      // A connection in kHead with an empty buffer sent nothing of a request, so it is closed
      // without an answer, as are those whose writing or lingering ran out of time.
      const bool cut =
          conn.phase == Phase::kBody || (conn.phase == Phase::kHead && !conn.buffer.empty());
      if (cut) {
        // Part of a request came, not all of it in time.
        refuse(fd, 408, now);
      } else {
        close_held(fd);
      }
    });
    // Spent, whatever came of it (an answer has a deadline of its own).
    deadlines.erase({when, fd});
  }
}

void ServerCore::take_back(SteadyClock::time_point now) {
  std::uint64_t count = 0;
  // The wake is drained before the list is taken. A wake arriving after the swap leaves `wake_fd`
  // readable, so the next wait returns for it; draining last could swallow it and strand its
  // connection.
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
    // hold() may have closed the connection, hence the lookup. The first write is tried now
    // instead of waiting for an EPOLLOUT event.
    if (held.contains(fd)) guarded(fd, [&] { write_answer(fd, now); });
  }
}


int ServerCore::poll_timeout_ms(SteadyClock::time_point now) const {
  auto wait = std::chrono::duration_cast<SteadyClock::duration>(kPollerSleep);
  if (!deadlines.empty()) wait = std::min(wait, deadlines.begin()->first - now);
  // Covers both a pause and a full server: poll_loop looks again at whether to resume at least
  // every 100 ms.
  if (!listening) wait = std::min(wait, std::chrono::duration_cast<SteadyClock::duration>(kAcceptPause));
  if (wait <= SteadyClock::duration::zero()) return 0;
  // Rounded up: a deadline 2.3 ms away waits 3 ms. Rounding down would wake early, then poll with
  // a zero timeout until the deadline passed.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void ServerCore::poll_loop() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  ev.data.fd = listen_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
  // Set directly because the listener was just added armed; set_listening only modifies an
  // existing registration.
  listening = true;
  std::array<epoll_event, 256> events{};
  while (!stopping.load()) {
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                               poll_timeout_ms(SteadyClock::now()));
    // An interrupted wait falls through with no events, so deadlines and trimming are still looked
    // after.
    if (n < 0 && errno != EINTR) break;
    const auto now = SteadyClock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listen_fd) {
        accept_all(now);
      } else if (fd == wake_fd) {
        take_back(now);
      } else {
        guarded(fd, [&] { on_event(fd, now); });
      }
    }
    // Runs after the events, so bytes that arrived by this round are handled before their
    // connection can be timed out.
    expire(now);
    trim_if_due(now);
    if (!listening && open.load() < capacity && now >= paused_until) set_listening(true);
  }
}

}  // namespace zorvkit::server::detail
