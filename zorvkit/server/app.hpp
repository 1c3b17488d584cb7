// The HTTP application: owns the registry, the rate limiter and the
// version-1 router, mounts the route table on an HTTP server (JSON bodies,
// {"detail": text} errors) with GET "/openapi.json", and cleans the rate
// limiter's buckets once per window on a thread of its own.
//
// At most `config.threads` requests are served at once, each on a worker
// of its own; connections that wait for a request hold none (the
// connection limits of the settings, http_server.hpp). Every check of a route runs on
// the request's head; only then does a route that takes a body read it, up
// to `config.max_body_bytes` whatever its framing (413 "Request body too
// large." beyond); a body is JSON, and a multipart/form-data one is 422,
// unread. An error no check or handler answers becomes 500
// "Internal Server Error"; its text goes to standard error only.
//
// Thread contract: start and stop from one thread; the handlers are
// re-entrant.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "zorvkit/server/api/v1/dependencies.hpp"
#include "zorvkit/server/api/v1/routes.hpp"
#include "zorvkit/server/config.hpp"
#include "zorvkit/server/services/file_registry.hpp"

namespace zorvkit::server {

class HttpServer;

class ApiApp {
 public:
  // ValueError for settings that do not validate.
  explicit ApiApp(ServerConfig config);
  ApiApp(const ApiApp&) = delete;
  ApiApp& operator=(const ApiApp&) = delete;
  ~ApiApp();

  // Binds config.host:config.port (port 0: any free port), starts every
  // thread (the workers, then the listener and the clean-up) and serves on
  // them; returns the bound port once they all run. RuntimeError when
  // binding fails, when the process cannot start the threads ("cannot
  // start 64 worker threads: ..."; nothing is left running), or when the
  // app is already started.
  int start();
  // Stops serving, joins the threads and unloads every file; idempotent.
  void stop();
  // Asks the server to stop serving; safe from any thread (a signal
  // watcher). The owner then calls wait() and stop().
  void request_stop();
  // Blocks until the server stops serving.
  void wait();

  const ServerConfig& config() const noexcept { return config_; }
  services::FileRegistry& registry() noexcept { return registry_; }
  api::v1::RateLimiter& rate_limiter() noexcept { return limiter_; }
  const api::v1::Router& router() const noexcept { return router_; }
  // The HTTP server while started (its answer budget's figures); null
  // before start() and after stop().
  const HttpServer* http_server() const noexcept { return server_.get(); }

 private:
  void mount();

  ServerConfig config_;
  services::FileRegistry registry_;
  api::v1::RateLimiter limiter_;
  api::v1::Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread listener_;
  std::jthread cleaner_;
  std::mutex cleaner_mutex_;
  std::condition_variable_any cleaner_wake_;
};

}  // namespace zorvkit::server
