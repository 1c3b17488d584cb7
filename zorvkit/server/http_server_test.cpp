#include "zorvkit/server/http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zorvkit::server {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A server whose routes test the budget's rules from inside a render:
// "/hold" (large) reserves `kHeld` and keeps it until released; "/past"
// (small) comes out at `bytes` and asks to hold them past its first
// reservation.
class BudgetServer {
 public:
  static constexpr std::int64_t kBudget = 4 * kMiB;
  static constexpr std::int64_t kHeld = 3 * kMiB;

  BudgetServer() : server_(ConnectionLimits{.workers = 4, .answer_budget_bytes = kBudget}) {
    server_.Get(
        "/hold",
        [this](const httplib::Request&, httplib::Response& res) {
          if (HttpServer::reserve_answer(kHeld) != HttpServer::Reservation::kHeld) {
            res.status = 507;
            return;
          }
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return release_; });
          res.set_content("held", "text/plain");
        },
        HttpServer::AnswerSize::kLarge);
    server_.Get("/past", [](const httplib::Request& req, httplib::Response& res) {
      const std::int64_t bytes = std::stoll(req.get_param_value("bytes"));
      if (HttpServer::hold_answer(bytes) != HttpServer::Reservation::kHeld) {
        res.status = 507;
        res.set_content("refused", "text/plain");
        return;
      }
      res.set_content(std::string(static_cast<std::size_t>(bytes - 1024), 'x'), "text/plain");
    });
    port_ = server_.bind("127.0.0.1", 0);
    server_.start_workers();
    serving_ = std::thread([this] { server_.serve(); });
  }
  ~BudgetServer() {
    release();
    server_.stop();
    serving_.join();
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }
  int port() const noexcept { return port_; }
  const HttpServer& server() const noexcept { return server_; }

 private:
  HttpServer server_;
  int port_ = -1;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// An answer that comes out past its reservation takes the rest only when
// the room left has it, whatever the ceiling: beside a render holding most
// of the budget it is refused although it would fit alone, and it is held
// once that render is done.
TEST(AnswerBudget, AnswersPastTheirReservationTakeOnlyTheRoomLeft) {
  BudgetServer b;
  ASSERT_GT(b.port(), 0);
  std::thread holder([&b] {
    httplib::Client c("127.0.0.1", b.port());
    c.set_read_timeout(30);
    const auto res = c.Get("/hold");
    EXPECT_TRUE(res && res->status == 200);
  });
  for (int i = 0; i < 500 && b.server().held_answer_bytes() < BudgetServer::kHeld; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(b.server().held_answer_bytes(), BudgetServer::kHeld);
  httplib::Client c("127.0.0.1", b.port());
  c.set_read_timeout(30);
  const struct {
    std::int64_t bytes;
    int status;
  } beside[] = {
      // Past what the held render leaves, within the budget alone.
      {3 * kMiB / 2, 507},
      // Within what it leaves beside the small reservation.
      {kMiB / 2, 200},
  };
  for (const auto& k : beside) {
    SCOPED_TRACE(k.bytes);
    const auto res = c.Get("/past?bytes=" + std::to_string(k.bytes));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
  }
  b.release();
  holder.join();
  const auto alone = c.Get("/past?bytes=" + std::to_string(3 * kMiB / 2));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->status, 200);
  EXPECT_EQ(alone->body.size(), static_cast<std::size_t>(3 * kMiB / 2 - 1024));
  EXPECT_LE(b.server().held_answer_high_water(), BudgetServer::kBudget);
}

}  // namespace
}  // namespace zorvkit::server
