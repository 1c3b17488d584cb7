/*
 * Replaces the global operator new and delete so that live heap bytes and allocation attempts are
 * counted, and can be refused, for the whole process. AllocationPeak and AllocationLimit set and
 * read these shared counters, so two objects of the same kind must not overlap in time, and other
 * threads' allocations count too. On top of them, sweep_allocation_limits runs a step under a
 * series of limits in forked children, which report each attempt through a pipe. A crash or hang
 * thus costs one attempt and not the test process.
 */
#include "testing/allocation_peak.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>

namespace {

// Bytes as malloc_usable_size gives them, not as requested; blocks taken directly from malloc are
// not included.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<bool> g_watching{false};
// The live count an AllocationLimit admits (max: none), whether one
// allocation has been refused under it, and how many were.
std::atomic<std::int64_t> g_limit{std::numeric_limits<std::int64_t>::max()};
// Stays set after the first refusal, so later, smaller requests fail too until the limit ends.
std::atomic<bool> g_exhausted{false};
std::atomic<std::int64_t> g_refused{0};
// Allocations an AllocationCount still admits (max: no count), and every
// allocation made.
constexpr std::int64_t kNoCount = std::numeric_limits<std::int64_t>::max();
std::atomic<std::int64_t> g_count_left{kNoCount};
std::atomic<std::int64_t> g_allocations{0};

// Counts the attempt even when it is refused. With 1000 bytes live and a limit of 1100, a request
// for 150 is refused, and a following one for 10 as well, although 1010 would fit.
bool over_limit(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == std::numeric_limits<std::int64_t>::max()) return false;
  // The order matters: a count is used up only when the byte test passes. With 2 admitted,
  // fetch_sub returns 2, then 1, then 0, so the third request is refused.
  if (!g_exhausted.load(std::memory_order_relaxed) &&
      g_live.load(std::memory_order_relaxed) + static_cast<std::int64_t>(size) <= limit &&
      g_count_left.fetch_sub(1, std::memory_order_relaxed) > 0) {
    return false;
  }
  g_exhausted.store(true, std::memory_order_relaxed);
  g_refused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* counted_alloc(std::size_t size) {
  if (over_limit(size)) return nullptr;
  // A request for zero bytes still needs a non-null pointer, since null means failure to the
  // callers.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  // Freeing asks malloc for the same figure, so additions and subtractions balance without storing
  // a size beside the block.
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (g_watching.load(std::memory_order_relaxed)) {
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

// The size must be read before the block is freed.
void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size passed by the compiler is ignored; the usable size is what was added.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace zorvkit::testing {

AllocationPeak::AllocationPeak()
    : start_(g_live.load(std::memory_order_relaxed)),
      start_allocations_(g_allocations.load(std::memory_order_relaxed)) {
  // The peak is reset before watching starts, so an older peak cannot show up in this measurement.
  // From 1000 live bytes up to 1500 and down to 1200, peak_bytes gives 500.
  g_peak.store(start_, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

AllocationPeak::~AllocationPeak() { g_watching.store(false, std::memory_order_relaxed); }

std::int64_t AllocationPeak::peak_bytes() const {
  return g_peak.load(std::memory_order_relaxed) - start_;
}

// Includes refused attempts, and does not depend on the watching flag.
std::int64_t AllocationPeak::allocations() const {
  return g_allocations.load(std::memory_order_relaxed) - start_allocations_;
}

AllocationLimit::AllocationLimit(std::int64_t bytes) {
  g_exhausted.store(false, std::memory_order_relaxed);
  g_refused.store(0, std::memory_order_relaxed);
  g_count_left.store(kNoCount, std::memory_order_relaxed);
  // Stored last because it arms the check; the counters must be reset by then. The limit is
  // relative to what is live now, so 0 refuses the first request unless something was freed before
  // it.
  g_limit.store(g_live.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

AllocationLimit::AllocationLimit(AllocationCount count) {
  g_exhausted.store(false, std::memory_order_relaxed);
  g_refused.store(0, std::memory_order_relaxed);
  g_count_left.store(count.admitted, std::memory_order_relaxed);
  // Any limit below the maximum arms the check; bytes never reach this one.
  g_limit.store(std::numeric_limits<std::int64_t>::max() - 1, std::memory_order_relaxed);
}

AllocationLimit::~AllocationLimit() {
  g_limit.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
  g_count_left.store(kNoCount, std::memory_order_relaxed);
  g_exhausted.store(false, std::memory_order_relaxed);
}

std::int64_t AllocationLimit::refused() const { return g_refused.load(std::memory_order_relaxed); }

}  // namespace zorvkit::testing

namespace zorvkit::testing {
namespace {

// What a child reports of each attempt: that it starts, then how it
// ended. Fixed-size records, written with write(2), which allocates
// nothing.
enum class Outcome : std::int32_t { kStarted, kFinished, kOutOfMemory, kFailed };

// Sent as raw bytes, which works because parent and child are the same program image and the
// struct holds no pointers.
struct Record {
  Outcome outcome = Outcome::kStarted;
  std::int64_t index = 0;
  char what[256] = {};
};

// Repeats after a partial or interrupted write. On another failure the child leaves with status 3,
// through _exit so that the exit handlers inherited from the parent do not run.
void send(int fd, const Record& record) {
  const char* p = reinterpret_cast<const char*>(&record);
  std::size_t left = sizeof record;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The child's part: attempts [first, last) of `limits`, up to the first
// that fails.
[[noreturn]] void run_child(int fd, const std::vector<std::int64_t>& limits, std::size_t first,
                            std::size_t last, LimitKind kind, const std::function<void()>& step,
                            const std::function<void()>& prepare,
                            const std::function<void()>& finish, bool same_bytes) {
  for (std::size_t i = first; i < last; ++i) {
    Record record;
    record.index = static_cast<std::int64_t>(i);
    // Sent before any work, so that the parent knows which attempt was under way if the child
    // dies.
    send(fd, record);
    const auto fail = [&record](const std::string& what) {
      record.outcome = Outcome::kFailed;
      // One byte less than the array keeps its final zero, so longer messages are cut but stay
      // terminated.
      std::strncpy(record.what, what.c_str(), sizeof record.what - 1);
    };
    const char* stage = "prepare";
    // Taken before prepare, so the comparison after finish covers all three functions.
    const std::int64_t live = g_live.load(std::memory_order_relaxed);
    try {
      if (prepare) prepare();
      stage = "step";
      bool ran_out = false;
      {
        // The inner scope lifts the limit before finish runs and before a failure message is
        // built, as both may allocate.
        std::optional<AllocationLimit> limit;
        if (kind == LimitKind::kAllocations) {
          limit.emplace(AllocationCount{limits[i]});
        } else {
          limit.emplace(limits[i]);
        }
        // Only running out of memory is an expected end. Another exception goes to the outer
        // handlers and fails the attempt; a step that absorbs the refusal itself counts as
        // finished.
        try {
          step();
        } catch (const std::bad_alloc&) {
          ran_out = true;
        }
      }
      record.outcome = ran_out ? Outcome::kOutOfMemory : Outcome::kFinished;
      stage = "finish";
      if (finish) finish();
      const std::int64_t kept = g_live.load(std::memory_order_relaxed) - live;
      if (same_bytes && kept != 0) {
        fail("the attempt left " + std::to_string(kept) + " bytes live");
      }
    } catch (const std::exception& e) {
      fail(std::string(stage) + ": " + e.what());
    } catch (...) {
      fail(stage);
    }
    send(fd, record);
    // A failed attempt may leave damaged state behind, so the parent starts a new child for the
    // next one.
    if (record.outcome == Outcome::kFailed) break;
  }
  ::_exit(0);
}

}  // namespace

std::int64_t count_allocations(const std::function<void()>& step) {
  const AllocationPeak counted;
  step();
  return counted.allocations();
}

// Gives limits from 0 to total, both included. A total of 3 with most 5 gives 0, 1, 2, 3; a total
// of 10 with most 5 gives 0, 2, 5, 7, 10. A most below 2 lists every value, as the division needs
// at least two points.
std::vector<std::int64_t> spread_limits(std::int64_t total, std::int64_t most) {
  std::vector<std::int64_t> out;
  total = std::max<std::int64_t>(total, 0);
  if (total + 1 <= most || most < 2) {
    for (std::int64_t k = 0; k <= total; ++k) out.push_back(k);
    return out;
  }
  for (std::int64_t i = 0; i < most; ++i) out.push_back(total * i / (most - 1));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

LimitSweep sweep_allocation_limits(const std::vector<std::int64_t>& limits, LimitKind kind,
                                   const std::function<void()>& step,
                                   const std::function<void()>& prepare,
                                   const std::function<void()>& finish, std::size_t per_child,
                                   bool same_bytes) {
  LimitSweep sweep;
  const auto failed = [&](std::int64_t index, const std::string& what) {
    ++sweep.failed;
    if (sweep.failure.empty()) {
      sweep.failure = "under limit " + std::to_string(limits[static_cast<std::size_t>(index)]) +
                      ": " + what;
    }
  };
  // Zero would make an empty batch, and the loop would not advance.
  per_child = std::max<std::size_t>(per_child, 1);
  std::size_t first = 0;
  while (first < limits.size()) {
    // Comparing with what remains avoids an overflow of first + per_child when per_child is huge.
    const std::size_t last = first + std::min(per_child, limits.size() - first);
    int fds[2];
    if (::pipe(fds) != 0) return {0, 0, 1, "cannot make a pipe"};
    const pid_t pid = ::fork();
    if (pid < 0) return {0, 0, 1, "cannot fork"};
    // The child never returns from run_child, so it cannot go on with this loop. The parent closes
    // its own write end, or read would not report the end of the pipe when the child exits.
    if (pid == 0) {
      ::close(fds[0]);
      run_child(fds[1], limits, first, last, kind, step, prepare, finish, same_bytes);
    }
    ::close(fds[1]);
    // The attempt under way (started, not ended), and where the next child
    // starts: after the batch, or after the attempt that failed.
    std::int64_t running = -1;
    std::size_t next = last;
    bool hung = false;
    Record record;
    std::size_t got = 0;
    while (true) {
      // A child that hangs (a lock a thread of the parent held at the fork)
      // fails its attempt after a minute without a report.
      pollfd wait{fds[0], POLLIN, 0};
      // The minute starts anew with each wait, so it bounds the gap between reports, not the
      // batch.
      if (::poll(&wait, 1, 60000) == 0) {
        ::kill(pid, SIGKILL);
        hung = true;
        break;
      }
      const ssize_t n =
          ::read(fds[0], reinterpret_cast<char*>(&record) + got, sizeof record - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // A read may deliver part of a record; got keeps the position until it is complete.
      if (got < sizeof record) continue;
      got = 0;
      switch (record.outcome) {
        case Outcome::kStarted: running = record.index; break;
        case Outcome::kFinished: ++sweep.finished; running = -1; break;
        case Outcome::kOutOfMemory: ++sweep.out_of_memory; running = -1; break;
        case Outcome::kFailed:
          failed(record.index, record.what);
          running = -1;
          // If attempt 3 of a batch 0 to 9 fails, the next child starts at 4.
          next = static_cast<std::size_t>(record.index) + 1;
          break;
      }
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child in each case, after a kill too, and gets the status for the message below.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An attempt that started but sent no end took the child down or hung; it is counted as failed
    // and skipped.
    if (running >= 0) {
      failed(running, hung ? std::string("no report for a minute")
                           : "the process ended (" +
                                 (WIFSIGNALED(status)
                                      ? "signal " + std::to_string(WTERMSIG(status))
                                      : "status " + std::to_string(WEXITSTATUS(status))) +
                                 ")");
      next = static_cast<std::size_t>(running) + 1;
    }
    first = next;
  }
  if (sweep.failed > 0) {
    // Reads, for example, "2 of 40 attempts failed, the first under limit 12: ...", since only the
    // first failure's text is kept.
    sweep.failure = std::to_string(sweep.failed) + " of " + std::to_string(limits.size()) +
                    " attempts failed, the first " + sweep.failure;
  }
  return sweep;
}

}  // namespace zorvkit::testing
