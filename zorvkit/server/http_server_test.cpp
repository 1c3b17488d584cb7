#include "zorvkit/server/http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zorvkit/server/memory_reserve.hpp"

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

// A server of a few routes on two workers, serving until it is destroyed.
class RouteServer {
 public:
  explicit RouteServer(const std::function<void(HttpServer&)>& routes)
      : server_(ConnectionLimits{.workers = 2}) {
    routes(server_);
    port_ = server_.bind("127.0.0.1", 0);
    server_.start_workers();
    serving_ = std::thread([this] { server_.serve(); });
  }
  ~RouteServer() {
    server_.stop();
    serving_.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_read_timeout(30);
    return c;
  }

 private:
  HttpServer server_;
  int port_ = -1;
  std::thread serving_;
};

// Handlers find the segments their route's parameters took; the first
// route registered that matches a request serves it, and a HEAD request
// goes to the GET route.
TEST(HttpServer, RoutesMatchTheirTemplatesInOrder) {
  const auto echo = [](const char* route) {
    return [route](const httplib::Request& req, httplib::Response& res) {
      std::string text = std::string(route) + " " + req.method;
      for (const std::string& p : HttpServer::path_params()) text += " [" + p + "]";
      res.set_content(text, "text/plain");
    };
  };
  RouteServer s([&echo](HttpServer& server) {
    server.Get("/files/list", echo("list"));
    server.Get("/files/{id}", echo("file"));
    server.Get("/files/{id}/parts/{part}", echo("part"), HttpServer::AnswerSize::kLarge);
    server.Delete("/files/{id}", {}, [](const httplib::Request&, httplib::Response& res,
                                        const httplib::ContentReader&) {
      res.set_content(HttpServer::path_params().at(0) + " gone", "text/plain");
    });
  });
  httplib::Client c = s.client();
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/files/list", 200, "list GET"},
      {"/files/a%20b", 200, "file GET [a b]"},
      {"/files/a%2Fb", 404, ""},
      {"/files/x/parts/7?q=1", 200, "part GET [x] [7]"},
      {"/files//parts/7", 404, ""},
      {"/files/x/parts", 404, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto res = c.Get(k.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(res->body, k.body);
    }
  }
  const auto head = c.Head("/files/y");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  const auto gone = c.Delete("/files/y");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->body, "y gone");
  EXPECT_EQ(c.Delete("/files/list/x")->status, 404);
}

// Requests whose clean-ups run out of memory, one after another, more of
// them than the reserve has slices: each finds the reserve mapped again
// after the one before, so each gets its room, and the server still
// answers after them.
TEST(HttpServer, EveryRequestFindsTheMemoryReserveMappedAgain) {
  RouteServer s([](HttpServer& server) {
    server.Get("/clean-up", [](const httplib::Request&, httplib::Response& res) {
      try {
        throw std::runtime_error("render failed");
      } catch (const std::runtime_error&) {
        // What operator new does when the heap refuses an allocation of
        // the clean-up: it calls the new-handler, which gives room from
        // the reserve, or throws when none is left.
        std::get_new_handler()();
      }
      res.set_content("cleaned up", "text/plain");
    });
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
  });
  httplib::Client c = s.client();
  for (int i = 0; i < 2 * kMemoryReserveSlices + 1; ++i) {
    SCOPED_TRACE(i);
    const auto res = c.Get("/clean-up");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(memory_reserve_slices(), kMemoryReserveSlices);
  }
  const auto res = c.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

}  // namespace
}  // namespace zorvkit::server
