#include "zorvkit/server/app.hpp"

#include <httplib.h>

#include <iostream>
#include <regex>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::server {

using api::v1::HttpError;
using core::Json;

namespace {

// Reads and writes that stall longer than this end the connection, so a
// slow client cannot hold a worker.
constexpr time_t kIoTimeoutSeconds = 10;

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(core::json_dumps(body), "application/json");
}

void send_error(httplib::Response& res, const HttpError& e) {
  for (const auto& [name, value] : e.headers) res.set_header(name, value);
  send_json(res, e.status, Json{{"detail", e.detail}});
}

// Strict whole-text decimal integer with optional sign.
std::optional<std::int64_t> parse_int(const std::string& text) {
  static const std::regex pattern("[+-]?[0-9]{1,18}");
  if (!std::regex_match(text, pattern)) return std::nullopt;
  return std::stoll(text);
}

std::optional<bool> parse_bool(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  return std::nullopt;
}

// The declared query parameters, validated; 422 for one that does not fit.
void read_query(const api::v1::RouteDefinition& definition, const httplib::Request& req,
                api::v1::RouteContext& ctx) {
  for (const api::v1::ParamDefinition& p : definition.params) {
    if (p.where != "query") continue;
    if (!req.has_param(p.name.c_str())) {
      if (p.required) throw HttpError(422, "Missing query parameter: " + p.name);
      if (!p.default_value.is_null()) ctx.params[p.name] = p.default_value;
      continue;
    }
    const std::string text = req.get_param_value(p.name.c_str());
    if (p.type == "integer") {
      const auto v = parse_int(text);
      if (!v || (p.minimum && *v < *p.minimum)) {
        throw HttpError(422, "Invalid query parameter: " + p.name + " must be an integer" +
                                 (p.minimum ? " >= " + std::to_string(*p.minimum) : ""));
      }
      ctx.params[p.name] = *v;
    } else if (p.type == "boolean") {
      const auto v = parse_bool(text);
      if (!v) throw HttpError(422, "Invalid query parameter: " + p.name + " must be a boolean");
      ctx.params[p.name] = *v;
    } else {
      ctx.params[p.name] = text;
    }
  }
}

std::string path_pattern(const std::string& prefix, const std::string& path) {
  std::string out = prefix;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 9, "{file_id}") == 0) {
      out += "([^/]+)";
      i += 8;
    } else if (std::string_view("\\.^$|()[]*+?").find(path[i]) != std::string_view::npos) {
      out += '\\';
      out += path[i];
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

ApiApp::ApiApp(ServerConfig config)
    : config_((config.validate(), std::move(config))),
      registry_(config_.max_loaded_files),
      limiter_(config_.rate_limit_requests, config_.rate_limit_window_seconds),
      router_(api::v1::make_router(config_, registry_)) {}

ApiApp::~ApiApp() { stop(); }

void ApiApp::mount() {
  httplib::Server& svr = *server_;
  for (const api::v1::Route& route : router_.routes) {
    const api::v1::RouteDefinition& definition = route.definition;
    const bool has_file_id = definition.path.find("{file_id}") != std::string::npos;
    const bool has_body =
        std::any_of(definition.params.begin(), definition.params.end(),
                    [](const api::v1::ParamDefinition& p) { return p.where == "body"; });
    auto handler = [this, &route, has_file_id, has_body](const httplib::Request& req,
                                                         httplib::Response& res) {
      const api::v1::RouteDefinition& s = route.definition;
      try {
        api::v1::RouteContext ctx{req, {}, {}, {}, {}};
        if (s.rate_limited) {
          const std::string key = api::v1::verify_api_key(config_, api::v1::api_key_header(req));
          ctx.api_key = api::v1::rate_limit_dependency(config_, limiter_, req, key);
        }
        if (has_file_id) ctx.file_id = api::v1::get_file_id_or_404(registry_, req.matches[1]);
        read_query(s, req, ctx);
        if (has_body) {
          try {
            ctx.body = core::json_loads(req.body);
          } catch (const core::ValueError& e) {
            throw HttpError(422, std::string("Invalid JSON body: ") + e.what());
          }
        }
        const api::v1::ApiResponse answer = route.handler(ctx);
        res.status = answer.status;
        if (answer.body) res.set_content(core::json_dumps(*answer.body), "application/json");
      } catch (const HttpError& e) {
        send_error(res, e);
      } catch (const std::exception& e) {
        std::cerr << "zorvkit-server: " << s.method << " " << s.path << ": " << e.what() << "\n";
        send_json(res, 500, Json{{"detail", "Internal Server Error"}});
      } catch (...) {
        std::cerr << "zorvkit-server: " << s.method << " " << s.path << ": unknown error\n";
        send_json(res, 500, Json{{"detail", "Internal Server Error"}});
      }
    };
    const std::string pattern = path_pattern(router_.prefix, definition.path);
    if (definition.method == "GET") {
      svr.Get(pattern, handler);
    } else if (definition.method == "POST") {
      svr.Post(pattern, handler);
    } else {
      svr.Delete(pattern, handler);
    }
  }
  const std::string openapi = core::json_dumps(api::v1::openapi_document(router_));
  svr.Get("/openapi\\.json", [openapi](const httplib::Request&, httplib::Response& res) {
    res.set_content(openapi, "application/json");
  });
  // Answers the library makes itself (no route, body too large) get the
  // same {"detail": text} body as ours.
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* detail = res.status == 404   ? "Not Found"
                         : res.status == 413 ? "Request body too large."
                         : res.status == 405 ? "Method Not Allowed"
                         : res.status >= 500 ? "Internal Server Error"
                                             : "Bad Request";
    res.set_content(core::json_dumps(Json{{"detail", detail}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

int ApiApp::start() {
  if (server_) throw core::RuntimeError("the server is already started");
  server_ = std::make_unique<httplib::Server>();
  const auto threads = static_cast<std::size_t>(config_.threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(static_cast<std::size_t>(config_.max_body_bytes));
  server_->set_read_timeout(kIoTimeoutSeconds);
  server_->set_write_timeout(kIoTimeoutSeconds);
  // Small JSON answers: without this, Nagle's algorithm meets the client's
  // delayed acknowledgement and every keep-alive answer waits ~40 ms.
  server_->set_tcp_nodelay(true);
  mount();
  int port = config_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(config_.host);
  } else if (!server_->bind_to_port(config_.host, port)) {
    port = -1;
  }
  if (port < 0) {
    server_.reset();
    throw core::RuntimeError("cannot listen on " + config_.host + ":" +
                             std::to_string(config_.port));
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop requested before the listener runs would be lost.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cleaner_ = std::jthread([this](std::stop_token stop) {
    const auto window = std::chrono::seconds(config_.rate_limit_window_seconds);
    std::unique_lock lock(cleaner_mutex_);
    while (!cleaner_wake_.wait_for(lock, stop, window, [] { return false; })) {
      if (stop.stop_requested()) break;
      limiter_.cleanup();
    }
  });
  return port;
}

void ApiApp::request_stop() {
  if (server_) server_->stop();
}

void ApiApp::wait() {
  if (listener_.joinable()) listener_.join();
}

void ApiApp::stop() {
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  server_.reset();
  registry_.unload_all();
}

}  // namespace zorvkit::server
