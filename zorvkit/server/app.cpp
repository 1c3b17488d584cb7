#include "zorvkit/server/app.hpp"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <system_error>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/server/http_server.hpp"
#include "zorvkit/server/models.hpp"

namespace zorvkit::server {

using api::v1::HttpError;
using core::Json;

namespace {

// A write that stalls longer than this ends the connection, so a client
// that does not read its answer cannot hold a worker.
constexpr double kWriteTimeoutSeconds = 10;

// An error's {"detail": text} body, written as text: an answer made while
// memory is short builds no tree whose release would allocate.
void send_detail(httplib::Response& res, int status, std::string_view detail) {
  res.status = status;
  res.set_content(models::ErrorResponse{detail}.text(), "application/json");
}

// A detail may name a path on disk, whose bytes need not be UTF-8.
void send_error(httplib::Response& res, const HttpError& e) {
  for (const auto& [name, value] : e.headers) res.set_header(name, value);
  send_detail(res, e.status, core::replace_invalid_utf8(e.detail));
}

void send_internal_error(httplib::Response& res) {
  send_detail(res, 500, "Internal Server Error");
}

// A whole-text decimal integer with optional sign: its value, or, beyond
// 64 bits, its digits without sign or leading zeros (`negative` tells the
// sign); nothing for other text.
struct ParsedInt {
  std::optional<std::int64_t> value;
  std::string digits;
  bool negative = false;
};
std::optional<ParsedInt> parse_int(std::string_view text) {
  ParsedInt out;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto first = text.find_first_not_of('0');
  out.digits = first == std::string_view::npos ? "0" : std::string(text.substr(first));
  const std::string signed_digits = (out.negative ? "-" : "") + out.digits;
  std::int64_t v = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec == std::errc() && end == signed_digits.data() + signed_digits.size()) out.value = v;
  return out;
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
      // Beyond 64 bits only a positive integer is kept (as its digits): it
      // is a valid value, too large for any raster, and the checks that
      // read it answer as for any value past the bounds.
      const bool below = v && (v->value ? p.minimum && *v->value < *p.minimum : v->negative);
      if (!v || below) {
        throw HttpError(422, "Invalid query parameter: " + p.name + " must be an integer" +
                                 (p.minimum ? " >= " + std::to_string(*p.minimum) : ""));
      }
      ctx.params[p.name] = v->value ? Json(*v->value) : Json(v->digits);
    } else if (p.type == "boolean") {
      const auto v = parse_bool(text);
      if (!v) throw HttpError(422, "Invalid query parameter: " + p.name + " must be a boolean");
      ctx.params[p.name] = *v;
    } else {
      ctx.params[p.name] = text;
    }
  }
}

HttpError body_too_large() { return HttpError(413, "Request body too large."); }

// A 507 ends with what its route's client can change; `advice` empty:
// nothing, the file's answer is larger than the server's share for large
// answers (`large_share` bytes).
HttpError answer_too_large(std::int64_t bytes, std::string_view advice, std::int64_t large_share) {
  return HttpError(507, "Answer too large: rendering it would hold about " + std::to_string(bytes) +
                            " bytes, more than the server's answer budget allows. " +
                            (advice.empty() ? "This file's answer is larger than the server's "
                                              "share for large answers (" +
                                                  std::to_string(large_share) + " bytes)."
                                            : std::string(advice)));
}

// Room for the head the library writes before an answer's body (its
// status line and a few headers).
constexpr std::int64_t kAnswerHeadBytes = 1024;

// Waits for room in the server's answer budget for a render of `bytes`
// and the head of its answer.
void reserve_answer(std::int64_t bytes, std::string_view advice, std::int64_t large_share) {
  bytes += kAnswerHeadBytes;
  switch (HttpServer::reserve_answer(bytes)) {
    case HttpServer::Reservation::kHeld:
      return;
    case HttpServer::Reservation::kTooLarge:
      throw answer_too_large(bytes, advice, large_share);
    case HttpServer::Reservation::kStopping:
      break;
  }
  throw HttpError(503, "Server is stopping.");
}

// The rendered answer `body` of a request that changes nothing counts
// whole against the budget, or is refused (507) when it passes its
// reservation and the budget has no room for the rest.
void hold_answer(const std::string& body, std::string_view advice, std::int64_t large_share) {
  const auto bytes = static_cast<std::int64_t>(body.size()) + kAnswerHeadBytes;
  if (HttpServer::hold_answer(bytes) != HttpServer::Reservation::kHeld) {
    throw answer_too_large(bytes, advice, large_share);
  }
}

// The request body, received whole after the request's checks (its wire
// bytes within `limit`, chunk framing already decoded), inflated here when
// compressed and refused at the first byte past `limit`. A body refused
// here is left unjudged, and its connection closes after the answer.
std::string read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                      std::int64_t limit) {
  if (req.has_header("Content-Length")) {
    const auto declared = parse_int(req.get_header_value("Content-Length"));
    if (!declared || declared->negative) throw HttpError(400, "Bad Request");
    if (!declared->value || *declared->value > limit) throw body_too_large();
  }
  // A form is no JSON body; it is refused unread, since the library parses
  // each part's head with a regular expression whose engine recurses per
  // byte (a part head of 8 KiB would end the worker's thread).
  if (req.is_multipart_form_data()) {
    throw HttpError(422, "Invalid JSON body: a multipart/form-data body is not JSON");
  }
  std::string body;
  bool over = false;
  const httplib::ContentReceiver receive = [&](const char* data, std::size_t n) {
    if (n > static_cast<std::size_t>(limit) - body.size()) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  };
  const bool complete = reader(receive);
  if (over) throw body_too_large();
  if (!complete) throw HttpError(400, "Bad Request");
  HttpServer::body_read();
  return body;
}

}  // namespace

ApiApp::ApiApp(ServerConfig config)
    : config_((config.validate(), std::move(config))),
      registry_(config_.max_loaded_files),
      limiter_(config_.rate_limit_requests, config_.rate_limit_window_seconds),
      router_(api::v1::make_router(config_, registry_)) {}

ApiApp::~ApiApp() { stop(); }

void ApiApp::mount() {
  HttpServer& svr = *server_;
  for (const api::v1::Route& route : router_.routes) {
    const api::v1::RouteDefinition& definition = route.definition;
    const bool has_file_id = definition.path.find("{file_id}") != std::string::npos;
    const bool has_body =
        std::any_of(definition.params.begin(), definition.params.end(),
                    [](const api::v1::ParamDefinition& p) { return p.where == "body"; });
    // The key check and the rate limit, on the request's head alone. A
    // POST or DELETE route has the server run them before a byte of the
    // body is read; a GET route runs them first in its handler.
    const bool admitted_by_server = definition.method != "GET";
    // What a 507 tells the route's client to change: a pixel series can
    // ask for fewer bands; the answers about a file are the file's.
    const char* const advice =
        definition.handler == "get_pixel_series" ? "Ask for fewer bands." : "";
    auto serve = [this, &route, has_file_id, has_body, admitted_by_server, advice](
                     const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
      const api::v1::RouteDefinition& s = route.definition;
      const std::int64_t large_share = server_->large_answer_ceiling();
      try {
        api::v1::RouteContext ctx{req,
                                  {},
                                  {},
                                  {},
                                  {},
                                  [advice, large_share](std::int64_t bytes) {
                                    reserve_answer(bytes, advice, large_share);
                                  },
                                  HttpServer::abandoned};
        if (s.rate_limited && admitted_by_server) {
          ctx.api_key = api::v1::verify_api_key(config_, api::v1::api_key_header(req));
        } else if (s.rate_limited) {
          const std::string key = api::v1::verify_api_key(config_, api::v1::api_key_header(req));
          ctx.api_key = api::v1::rate_limit_dependency(config_, limiter_, req, key);
        }
        if (has_file_id) {
          const std::vector<std::string>& params = HttpServer::path_params();
          ctx.file_id =
              api::v1::get_file_id_or_404(registry_, params.empty() ? std::string() : params[0]);
        }
        read_query(s, req, ctx);
        if (has_body && reader != nullptr) {
          const std::string body = read_body(req, *reader, config_.max_body_bytes);
          try {
            ctx.body = core::json_loads(body);
          } catch (const core::ValueError& e) {
            throw HttpError(422, std::string("Invalid JSON body: ") + e.what());
          }
        }
        api::v1::ApiResponse answer = route.handler(ctx);
        res.status = answer.status;
        if (answer.body) answer.text = core::json_dumps(*answer.body);
        if (answer.text) {
          // Moved, not copied: a large answer is held once.
          res.body = std::move(*answer.text);
          // A load or an unload has taken effect: its answer is given.
          if (s.method == "GET") hold_answer(res.body, advice, large_share);
          res.set_header("Content-Type", "application/json");
        }
      } catch (const HttpError& e) {
        send_error(res, e);
      } catch (const services::FileChangedError& e) {
        // Any route that reads a loaded file: its bytes are no longer the
        // ones loaded, so nothing is answered from them.
        send_error(res, HttpError(409, e.what()));
      } catch (const services::RenderAbandoned&) {
        // The server stops: nobody reads this answer.
        send_detail(res, 503, "Server is stopping.");
      } catch (const std::bad_alloc&) {
        // What the render had built is released by now: the server goes on.
        std::cerr << "zorvkit-server: " << s.method << " " << s.path << ": out of memory\n";
        send_internal_error(res);
      } catch (const std::exception& e) {
        std::cerr << "zorvkit-server: " << s.method << " " << s.path << ": " << e.what() << "\n";
        send_internal_error(res);
      } catch (...) {
        std::cerr << "zorvkit-server: " << s.method << " " << s.path << ": unknown error\n";
        send_internal_error(res);
      }
    };
    const std::string path = router_.prefix + definition.path;
    // POST and DELETE get the library's content reader, so that it reads
    // no body before the handler asks for it; GET bodies it never reads.
    const auto with_reader = [serve](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      serve(req, res, &reader);
    };
    const HttpServer::Admission admission = [this, &route](const httplib::Request& req,
                                                          httplib::Response& res) {
      const api::v1::RouteDefinition& s = route.definition;
      if (!s.rate_limited) return true;
      try {
        const std::string key = api::v1::verify_api_key(config_, api::v1::api_key_header(req));
        api::v1::rate_limit_dependency(config_, limiter_, req, key);
        return true;
      } catch (const HttpError& e) {
        send_error(res, e);
      } catch (const std::exception& e) {
        std::cerr << "zorvkit-server: " << s.method << " " << s.path << ": " << e.what() << "\n";
        send_internal_error(res);
      }
      return false;
    };
    if (definition.method == "GET") {
      // The routes that read a loaded file answer as large as the file or
      // the request makes them: a pixel series' band list may repeat an
      // index up to the request line's limit, and a file's record holds
      // what its meta.json holds (band names, global dates as read).
      const auto size = has_file_id ? HttpServer::AnswerSize::kLarge : HttpServer::AnswerSize::kSmall;
      svr.Get(
          path,
          [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); },
          size);
    } else if (definition.method == "POST") {
      svr.Post(path, admission, with_reader);
    } else {
      svr.Delete(path, admission, with_reader);
    }
  }
  const std::string openapi = core::json_dumps(api::v1::openapi_document(router_));
  svr.Get("/openapi.json", [openapi](const httplib::Request&, httplib::Response& res) {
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
                                             : reason_phrase(res.status);
    res.set_content(models::ErrorResponse{detail}.text(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

int ApiApp::start() {
  if (server_) throw core::RuntimeError("the server is already started");
  server_ = std::make_unique<HttpServer>(ConnectionLimits{
      .workers = config_.threads,
      .header_timeout_seconds = config_.header_timeout_seconds,
      .keep_alive_timeout_seconds = config_.keep_alive_timeout_seconds,
      .write_timeout_seconds = kWriteTimeoutSeconds,
      .max_requests_per_connection = config_.max_requests_per_connection,
      .max_connections_per_client = config_.max_connections_per_client,
      .max_body_bytes = config_.max_body_bytes,
      .answer_budget_bytes = config_.answer_budget_bytes,
  });
  mount();
  errno = 0;
  const int port = server_->bind(config_.host, config_.port);
  if (port < 0) {
    // The bind's errno says why; the commonest cause is worth its words.
    const int cause = errno;
    server_.reset();
    std::string why;
    if (cause == EADDRINUSE) {
      why = ": address already in use";
    } else if (cause != 0) {
      why = std::string(": ") + std::strerror(cause);
    }
    throw core::RuntimeError("cannot listen on " + config_.host + ":" +
                             std::to_string(config_.port) + why);
  }
  // Every thread starts here, before the caller says it serves: a count
  // the process cannot start fails the start, never the serving.
  try {
    server_->start_workers();
    listener_ = std::thread([this] { server_->serve(); });
    cleaner_ = std::jthread([this](std::stop_token stop) {
      const auto window = std::chrono::seconds(config_.rate_limit_window_seconds);
      std::unique_lock lock(cleaner_mutex_);
      while (!cleaner_wake_.wait_for(lock, stop, window, [] { return false; })) {
        if (stop.stop_requested()) break;
        limiter_.cleanup();
      }
    });
  } catch (const std::system_error& e) {
    stop();
    throw core::RuntimeError(std::string("cannot start the server's threads: ") +
                             e.code().message());
  } catch (const std::bad_alloc&) {
    stop();
    throw core::RuntimeError("cannot start the server's threads: out of memory");
  } catch (...) {
    stop();
    throw;
  }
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
