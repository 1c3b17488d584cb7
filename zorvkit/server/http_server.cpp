#include "zorvkit/server/http_server.hpp"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/server/http_server_impl.hpp"
#include "zorvkit/server/memory_reserve.hpp"

namespace zorvkit::server {

namespace detail {

namespace {

// File descriptors left to the handlers (a load opens the container and,
// through GDAL, its sidecars) and to the server's own.
constexpr rlim_t kReservedFiles = 128;
constexpr std::size_t kMinConnections = 16;
// Free room at a heap's top past this goes back at once. The allocator
// raises it with the mapping threshold (to twice the largest block freed),
// and a trim does not shrink a worker's heap: set after such a rise, each
// worker kept up to that much.
constexpr int kTrimThresholdBytes = 128 * 1024;
// Connections lingering at once; past it one closes at once (its answer
// may be lost to a reset, which only a client that kept sending risks).
constexpr std::size_t kMaxLingering = 256;
// Allocation arenas the threads share under an address-space or
// data-size limit. Left to itself the C library makes up to 8 per core as
// threads contend, each with heaps of 64 MiB of address space whose pages,
// once written, count against a data-size limit until the heap is gone
// (trimming gives the memory back but keeps the mapping writable): 64
// workers then hold room under `ulimit -v` and `ulimit -d` that the server
// no longer uses, and loads fail for memory at a fraction of the limit.
// Two is the main arena and one heap of 64 MiB beside it, which fits the
// smallest limits the program starts under (its 64 workers' stacks take
// 512 MiB); the threads then wait on the arenas' locks, at about half the
// pixel series a second, so without such a limit, where a reservation
// costs nothing the process is held to, each thread keeps an arena of its
// own.
constexpr int kLimitedArenas = 2;

// Whether the user chose the arena count: glibc reads MALLOC_ARENA_MAX and
// its tunable in GLIBC_TUNABLES when the process starts.
bool arena_count_chosen() {
  if (core::env_get("MALLOC_ARENA_MAX")) return true;
  const std::optional<std::string> tunables = core::env_get("GLIBC_TUNABLES");
  return tunables && tunables->find("glibc.malloc.arena_max=") != std::string::npos;
}

// Whether the process runs under an address-space or a data-size limit.
bool address_space_limited() {
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

}  // namespace

std::string literal_pattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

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

ServerCore::ServerCore(ConnectionLimits l)
    : limits(l),
      budget(l.answer_budget_bytes > 0 ? l.answer_budget_bytes : default_answer_budget_bytes()) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    capacity = files.rlim_cur > kReservedFiles + kMinConnections
                   ? static_cast<std::size_t>(files.rlim_cur - kReservedFiles)
                   : kMinConnections;
  } else {
    capacity = std::numeric_limits<std::size_t>::max();
  }
  max_lingering = std::max<std::size_t>(1, std::min(kMaxLingering, capacity / 4));
  // A quarter of the workers (one at least, from two on) is kept for small
  // answers.
  large_workers =
      limits.workers < 2 ? 1 : limits.workers - std::max<std::int64_t>(1, limits.workers / 4);
  router.set_payload_max_length(static_cast<std::size_t>(limits.max_body_bytes));
  // Only advertised in the answers' "Keep-Alive" header: the loop applies
  // the limits itself.
  router.set_keep_alive_timeout(static_cast<time_t>(limits.keep_alive_timeout_seconds));
  router.set_keep_alive_max_count(static_cast<std::size_t>(limits.max_requests_per_connection));
  router.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    GuardedStream* strm = serving_stream();
    if (strm == nullptr) return;
    // An answer after which the connection closes says so, or a client
    // would send its next request into the closed connection.
    if (strm->closes_unannounced()) {
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
    // The body is taken whole into the connection, which writes it after
    // the head the library writes: the answer is never held twice. Only
    // when the library has declared its length already (its answers all
    // do by now); otherwise it writes the body itself.
    const auto length = res.headers.find("Content-Length");
    if (req.method != "HEAD" && length != res.headers.end() &&
        length->second == std::to_string(res.body.size())) {
      strm->connection().answer_body = std::move(res.body);
      res.body.clear();
    }
  });
  // An error a handler let out (it failed to make its own error answer)
  // is 500, whose body the error handler writes; nothing of the error
  // goes to the client.
  router.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) {
    res.headers.clear();
    res.body.clear();
    res.status = 500;
  });
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ServerCore::~ServerCore() {
  for (auto& [fd, conn] : held) close_connection(*conn);
  for (auto& conn : ready_small) close_connection(*conn);
  for (auto& conn : ready_large) close_connection(*conn);
  for (auto& conn : back) close_connection(*conn);
  for (const int fd : {listen_fd, epoll_fd, wake_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ServerCore::admit(Connection& conn) {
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

void ServerCore::uncount(Connection& conn) {
  if (!conn.counted) return;
  conn.counted = false;
  std::lock_guard lock(clients_mutex);
  const auto it = clients.find(conn.address);
  if (it != clients.end() && --it->second <= 0) clients.erase(it);
}

void ServerCore::close_connection(Connection& conn) {
  // An answer dropped unwritten leaves the budget now.
  uncharge(conn);
  if (conn.fd < 0) return;
  ::close(conn.fd);
  conn.fd = -1;
  // Only now may its address open another: until its descriptor is
  // closed it costs the server as much as any other.
  uncount(conn);
  --open;
}

}  // namespace detail

using detail::ServerCore;

std::int64_t body_wire_budget(std::int64_t max_body_bytes) {
  // A one-byte chunk takes six bytes on the wire ("1\r\nX\r\n").
  constexpr std::int64_t kFraming = 8;
  constexpr std::int64_t kSlack = 64 * 1024;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (max_body_bytes > (kMax - kSlack) / kFraming) return kMax;
  return max_body_bytes * kFraming + kSlack;
}

std::int64_t default_answer_budget_bytes() {
  constexpr std::int64_t kMiB = 1024 * 1024;
  constexpr std::int64_t kCap = 512 * kMiB;
  constexpr std::int64_t kFloor = 32 * kMiB;
  const std::optional<std::int64_t> available = core::available_memory_bytes();
  if (!available) return 256 * kMiB;
  return std::clamp(*available / 8, kFloor, kCap);
}

HttpServer::HttpServer(ConnectionLimits limits) : impl_(std::make_unique<ServerCore>(limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::Get(const std::string& path, httplib::Server::Handler handler,
                     AnswerSize size) {
  const detail::Route& route = impl_->routes.emplace_back(
      detail::Route{"GET", PathTemplate(path), size, false, {}});
  impl_->router.Get(detail::literal_pattern(route.path.text()), std::move(handler));
}

void HttpServer::Post(const std::string& path, Admission admission,
                      httplib::Server::HandlerWithContentReader handler) {
  const detail::Route& route = impl_->routes.emplace_back(
      detail::Route{"POST", PathTemplate(path), AnswerSize::kSmall, true, std::move(admission)});
  impl_->router.Post(detail::literal_pattern(route.path.text()), std::move(handler));
}

void HttpServer::Delete(const std::string& path, Admission admission,
                        httplib::Server::HandlerWithContentReader handler) {
  const detail::Route& route = impl_->routes.emplace_back(
      detail::Route{"DELETE", PathTemplate(path), AnswerSize::kSmall, true, std::move(admission)});
  impl_->router.Delete(detail::literal_pattern(route.path.text()), std::move(handler));
}

const std::vector<std::string>& HttpServer::path_params() {
  static const std::vector<std::string> kNone;
  const detail::GuardedStream* strm = detail::serving_stream();
  return strm == nullptr ? kNone : strm->connection().params;
}

void HttpServer::set_error_handler(httplib::Server::HandlerWithResponse handler) {
  impl_->error_handler = handler;
  impl_->router.set_error_handler(std::move(handler));
}

int HttpServer::bind(const std::string& host, int port) {
  ServerCore& s = *impl_;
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
    detail::address_of(addr, len, ip, bound);
  }
  return bound;
}

void HttpServer::start_workers() {
  ServerCore& s = *impl_;
  if (!workers_.empty()) return;
  // Setting the thresholds also stops their adjustment. The settings are
  // process-wide, as the allocator's are, and made before the workers run:
  // the C library fixes its arena count once threads have made a few.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAllocationBytes));
  ::mallopt(M_TRIM_THRESHOLD, detail::kTrimThresholdBytes);
  if (detail::address_space_limited() && !detail::arena_count_chosen()) {
    ::mallopt(M_ARENA_MAX, detail::kLimitedArenas);
  }
  arm_memory_reserve();
  const auto cannot_start = [this, &s](const std::string& why) {
    stop();
    workers_.clear();
    return core::RuntimeError("cannot start " + std::to_string(s.limits.workers) +
                              " worker threads: " + why);
  };
  try {
    workers_.reserve(static_cast<std::size_t>(s.limits.workers));
    for (std::int64_t i = 0; i < s.limits.workers; ++i) {
      workers_.emplace_back([&s] { s.work(); });
    }
  } catch (const std::system_error& e) {
    throw cannot_start(e.code().message());
  } catch (const std::bad_alloc&) {
    throw cannot_start("out of memory");
  }
}

void HttpServer::serve() {
  ServerCore& s = *impl_;
  if (s.listen_fd < 0 || s.stopping.load()) return;
  {
    start_workers();
    s.poll_loop();
    s.stopping = true;
    {
      std::lock_guard lock(s.ready_mutex);
    }
    s.ready_cv.notify_all();
    s.budget.wake_all();
    workers_.clear();  // joins them
  }
  ::close(s.listen_fd);
  s.listen_fd = -1;
  // Every worker has returned: what is left is closed unanswered.
  for (auto& [fd, conn] : s.held) s.close_connection(*conn);
  s.held.clear();
  s.deadlines.clear();
  for (auto& conn : s.ready_small) s.close_connection(*conn);
  s.ready_small.clear();
  for (auto& conn : s.ready_large) s.close_connection(*conn);
  s.ready_large.clear();
  for (auto& conn : s.back) s.close_connection(*conn);
  s.back.clear();
}

void HttpServer::stop() {
  ServerCore& s = *impl_;
  s.stopping = true;
  {
    std::lock_guard lock(s.ready_mutex);
  }
  s.ready_cv.notify_all();
  s.budget.wake_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(s.wake_fd, &one, sizeof one);
}

void HttpServer::body_read() {
  if (detail::GuardedStream* strm = detail::serving_stream()) strm->mark_body_read();
}

HttpServer::Reservation HttpServer::reserve_answer(std::int64_t bytes) {
  detail::GuardedStream* strm = detail::serving_stream();
  if (strm == nullptr) return Reservation::kHeld;
  ServerCore& s = strm->core();
  detail::Connection& conn = strm->connection();
  // A render that reserves is sized by its request or its file, whichever
  // its route: past what large answers may hold it is refused, also when
  // a small answer's first reservation would hold it (at the smallest
  // budgets that reservation is more than large answers may hold), so
  // that the share kept for small answers stays theirs.
  const std::int64_t ceiling = s.budget.large_ceiling();
  if (bytes > ceiling) return Reservation::kTooLarge;
  if (bytes <= conn.charged) return Reservation::kHeld;
  // A render holds nothing while it waits for room, so that renders that
  // wait never hold each other's room.
  s.budget.give_back(conn.charged);
  conn.charged = 0;
  switch (s.budget.take(bytes, ceiling, s.stopping)) {
    case detail::AnswerBudget::Take::kTaken:
      conn.charged = bytes;
      if (conn.large && detail::peer_left(conn.fd)) break;
      return Reservation::kHeld;
    case detail::AnswerBudget::Take::kTooLarge:
      return Reservation::kTooLarge;
    case detail::AnswerBudget::Take::kStopped:
      break;
  }
  return Reservation::kStopping;
}

HttpServer::Reservation HttpServer::hold_answer(std::int64_t bytes) {
  detail::GuardedStream* strm = detail::serving_stream();
  if (strm == nullptr) return Reservation::kHeld;
  ServerCore& s = strm->core();
  detail::Connection& conn = strm->connection();
  if (bytes <= conn.charged) return Reservation::kHeld;
  if (!s.budget.try_add(bytes - conn.charged, s.ceiling_of(conn))) return Reservation::kTooLarge;
  conn.charged = bytes;
  return Reservation::kHeld;
}

bool HttpServer::abandoned() {
  detail::GuardedStream* strm = detail::serving_stream();
  if (strm == nullptr) return false;
  const detail::Connection& conn = strm->connection();
  return strm->core().stopping.load() || (conn.large && detail::peer_left(conn.fd));
}

std::int64_t HttpServer::answer_budget_bytes() const noexcept { return impl_->budget.limit(); }
std::int64_t HttpServer::large_answer_ceiling() const noexcept {
  return impl_->budget.large_ceiling();
}
std::int64_t HttpServer::held_answer_bytes() const { return impl_->budget.held(); }
std::int64_t HttpServer::held_answer_high_water() const { return impl_->budget.high_water(); }

}  // namespace zorvkit::server
