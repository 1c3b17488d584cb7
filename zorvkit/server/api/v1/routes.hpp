// Version 1 of the HTTP API: the route table as data (method, path,
// summary, description, response model, success status, documented
// errors, checks and parameters of each route) with the six handlers.
// The application mounts the table under its prefix, runs the declared
// checks in order and publishes the table as its API description.
//
// Thread contract: a Router is immutable once made; its handlers are
// re-entrant (they reach shared state only through the registry).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "zorvkit/core/json.hpp"
#include "zorvkit/server/config.hpp"
#include "zorvkit/server/services/file_registry.hpp"

namespace zorvkit::server::api::v1 {

struct ParamDefinition {
  std::string name;
  std::string where;  // "query", "path" or "body"
  std::string type;   // "integer", "string", "boolean" or a model name
  bool required = true;
  std::optional<std::int64_t> minimum{};
  core::Json default_value{};  // null: none (absent)
  std::string description{};
};

struct RouteDefinition {
  std::string method;  // "GET", "POST", "DELETE"
  std::string path;    // under the router's prefix; "{file_id}" is a path segment
  std::string handler;
  std::string summary;
  std::string description;
  std::string response_model;  // empty: no body
  int success_status = 200;
  std::vector<std::string> tags;
  std::vector<std::pair<int, std::string>> documented_errors;
  bool rate_limited = true;  // the API-key check, then the rate limit
  std::vector<std::string> handler_checks;
  std::vector<ParamDefinition> params;
};

// What the checks hand a handler: the request, the key identity, the
// checked file id and the validated parameters (absent optional ones
// missing from `params`; a non-negative integer beyond 64 bits as the text
// of its digits).
struct RouteContext {
  const httplib::Request& request;
  std::string api_key;
  std::string file_id;
  std::map<std::string, core::Json> params;
  // Released without allocating when the request ends: a body may be a
  // tree of as many values as its bytes allow.
  core::JsonTree body;
  // The transport's hooks, empty outside a server: a handler whose answer
  // its request or its file sizes calls `reserve_answer` with the most its
  // render will hold before it renders (it waits for room, or throws the
  // HttpError that answers the request), and passes `abandoned` to the
  // render, which gives up when it says so.
  std::function<void(std::int64_t bytes)> reserve_answer{};
  services::AbandonCheck abandoned{};
};

// The most a pixel series' render holds at its peak, an upper bound for
// the file record `metadata` and the requested band indices (checked
// against it, IndexError past its bands; none: every band): the answer's
// text at its bound (models::PixelSeriesResponse), which the render
// reserves whole before it writes, and the series the reader decodes for
// it.
std::int64_t pixel_series_render_bytes(const core::Json& metadata,
                                       const std::optional<std::vector<std::int64_t>>& band_indices);

struct ApiResponse {
  int status = 200;
  std::optional<core::Json> body;  // none: an empty body
  // The body already written as JSON text, by a handler that must know
  // its answer can be made before its action is kept; `body` is then none.
  std::optional<std::string> text;
};

struct Route {
  RouteDefinition definition;
  std::function<ApiResponse(const RouteContext&)> handler;
};

struct Router {
  std::string prefix;
  std::vector<std::string> tags;
  std::string title;
  std::vector<Route> routes;
};

// The six routes in table order, their handlers bound to `config` and
// `registry` (both outlive the router).
Router make_router(const ServerConfig& config, services::FileRegistry& registry);

// The band list of a pixel-series request: comma-separated integers with
// optional sign and surrounding white space, in order, duplicates kept.
// HttpError 400 "Invalid band indices format. Expected comma-separated
// integers, got: <text>" when a piece does not parse, "Band index b is out
// of range [0, n-1]" for the first index outside the file's bands.
std::vector<std::int64_t> parse_band_indices(const std::string& text, std::int64_t n_bands);

// The API description (OpenAPI 3) of the router's table.
core::Json openapi_document(const Router& router);

}  // namespace zorvkit::server::api::v1
