/*
 * Implements the handlers of the version-1 API, the table that binds them to methods and paths,
 * and the OpenAPI document derived from that table. A handler gets a RouteContext whose parameters
 * already have their types, works on the shared file registry, and returns finished text or throws
 * HttpError. Handlers whose answer depends on a file's record reserve an upper bound of its size
 * before they write it. Files can be unloaded by other requests at any moment, so handlers look
 * the record up again, hold it by shared pointer and turn a vanished file into the usual 404.
 */
#include "zorvkit/server/api/v1/routes.hpp"

#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/server/api/v1/dependencies.hpp"
#include "zorvkit/server/models.hpp"

namespace zorvkit::server::api::v1 {

using core::Json;

namespace {

// Used only as descriptions in the route table below; the errors thrown at run time carry their
// own details.
const char* const kFileNotFound = "File not found";
const char* const kBadKey = "Missing or invalid API key";

ApiResponse text_answer(std::string text) { return ApiResponse{200, std::nullopt, std::move(text)}; }

// Makes no reservation, since this answer does not grow with the size of a loaded file.
ApiResponse health_check(const services::FileRegistry& registry) {
  return text_answer(models::HealthResponse{"ok", ZORV_VERSION, registry.loaded_count()}.text());
}

// Reserves what a render of `bytes` will hold, through the transport's
// hook (none outside a server).
void reserve(const RouteContext& ctx, std::int64_t bytes) {
  // Callers do this before they build the text, so a hook that throws ends the request before the
  // memory is used.
  if (ctx.reserve_answer) ctx.reserve_answer(bytes);
}

// The answer to the load error being handled; `sent` is the path as the
// request gave it.
[[noreturn]] void answer_load_error(const std::string& sent) {
  // Call this only from inside a catch block: the bare `throw` rethrows the exception in flight,
  // and without one it terminates the process. The order of the handlers matters, as the first
  // match wins: std::bad_alloc is a std::exception and would otherwise get the general text.
  // Something that matches no handler passes on unchanged.
  try {
    throw;
  } catch (const services::RegistryFullError& e) {
    throw HttpError(503, e.what());
  } catch (const core::FileNotFoundError&) {
    throw HttpError(404, "File not found: " + sent);
  } catch (const std::bad_alloc&) {
    throw HttpError(500, "Failed to load file: out of memory");
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("Failed to load file: ") + e.what());
  }
}

// Goes through three stages, each with its own errors: reading the body (422), checking the path
// (403 or 404), and loading (503, 404 or 500). The context must carry a body, which is
// dereferenced without a test.
ApiResponse load_file(const ServerConfig& config, services::FileRegistry& registry,
                      const RouteContext& ctx) {
  models::LoadFileRequest request;
  try {
    request = models::LoadFileRequest::from_json(*ctx.body);
  } catch (const core::ValueError& e) {
    throw HttpError(422, e.what());
  }
  // The file is opened by the check and read through that descriptor
  // only, so what is loaded is what was checked.
  CheckedFile checked;
  try {
    checked = config.validate_file_path(request.file_path);
  } catch (const core::PermissionError& e) {
    throw HttpError(403, e.what());
  } catch (const core::FileNotFoundError&) {
    throw HttpError(404, "File not found: " + request.file_path);
  }
  // The answer, text and all, is made before the registry keeps the file:
  // a load that cannot be answered leaves nothing loaded. Its errors are
  // not the load's: a render the answer budget cannot hold is refused
  // (507), any other error gets the internal-error answer.
  std::string answer;
  // Tells the two sources of errors inside load() apart. Running out of memory while the file is
  // read leaves this false and becomes the 500 of a failed load; running out while the text is
  // written finds it true and is rethrown as it is.
  bool answering = false;
  // Captures locals by reference, so it may run only while load() is running. The flag is set
  // before anything that can throw, and the reservation comes before the text it is meant to
  // cover.
  const auto make_answer = [&answer, &answering, &ctx](const std::string& id, const Json& record) {
    answering = true;
    const models::LoadFileResponse model{id, record};
    reserve(ctx, model.text_bound());
    answer = model.text();
  };
  try {
    registry.load(std::move(checked.file), checked.path, request.mode, make_answer);
  } catch (...) {
    if (answering) throw;
    answer_load_error(request.file_path);
  }
  return ApiResponse{200, std::nullopt, std::move(answer)};
}

// Fetches the record, or throws the file-id check's 404 if the file has gone since that check. The
// shared pointer keeps the record alive even if the file is unloaded while the caller still uses
// it. Only the lookup is inside the try, so a KeyError from reading the record later is not
// mistaken for a missing file.
std::shared_ptr<const Json> metadata_or_404(const services::FileRegistry& registry,
                                            const std::string& file_id) {
  try {
    return registry.get_metadata(file_id);
  } catch (const core::KeyError&) {
    throw file_not_loaded(file_id);
  }
}

// Validates the coordinates, then the bands, then reserves memory, and only then reads the series
// and renders it. Bad input is thus refused before the read, and the reservation covers the
// decoded series as well as the text.
ApiResponse get_pixel_series(services::FileRegistry& registry, const RouteContext& ctx) {
  // A string here holds the digits of an integer beyond 64 bits. validate_pixel_coords refuses it
  // by those digits, so `row` and `col` below are plain 64-bit values inside the raster. at()
  // throws on a missing name, so both must have been filled in before the handler runs.
  const auto coordinate = [&ctx](const char* name) {
    const Json& v = ctx.params.at(name);
    return v.is_string() ? Coordinate(v.get<std::string>()) : Coordinate(v.get<std::int64_t>());
  };
  const auto [row, col] =
      validate_pixel_coords(registry, ctx.file_id, coordinate("row"), coordinate("col"));
  // Stays empty when the request has no "bands"; the size estimate and the response model must
  // both get the same value, or the reservation would not match the text.
  std::optional<std::vector<std::int64_t>> band_indices;
  if (const auto it = ctx.params.find("bands"); it != ctx.params.end()) {
    const auto n_bands = metadata_or_404(registry, ctx.file_id)->at("n_bands").get<std::int64_t>();
    band_indices = parse_band_indices(it->second.get<std::string>(), n_bands);
  }
  // The temporary shared pointer lives until the end of this statement, which is long enough for
  // the reference passed to the estimate.
  reserve(ctx, pixel_series_render_bytes(*metadata_or_404(registry, ctx.file_id), band_indices));
  services::PixelSeriesRead read;
  try {
    // "apply_mask" is optional for the client but read with at(), so its default from the route
    // table must already be in the parameters.
    read = registry.read_pixel_series(ctx.file_id, row, col,
                                      ctx.params.at("apply_mask").get<bool>(), ctx.abandoned);
  } catch (const core::KeyError&) {
    // Unloaded by a concurrent request since the file-id check.
    if (!registry.is_loaded(ctx.file_id)) throw file_not_loaded(ctx.file_id);
    // The file is still loaded, so the KeyError has some other cause and must not be reported as a
    // 404.
    throw;
  }
  // Uses the record that came with the read, not a fresh lookup, so an unload in between does no
  // harm here. The model points into `read`, which must therefore outlive the call to text().
  const models::PixelSeriesResponse model{.file_id = ctx.file_id,
                                          .row = row,
                                          .col = col,
                                          .record = *read.metadata,
                                          .band_indices = band_indices,
                                          .series = &read.series,
                                          .mask = &read.mask};
  return text_answer(model.text(ctx.abandoned));
}

// The local `record` keeps the metadata alive across both the bound and the rendering, even if the
// file is unloaded in between.
ApiResponse get_bands(const services::FileRegistry& registry, const RouteContext& ctx) {
  const auto record = metadata_or_404(registry, ctx.file_id);
  const models::BandsResponse model{ctx.file_id, *record};
  reserve(ctx, model.text_bound());
  return text_answer(model.text());
}

// Keeps the order of get_bands: hold the record, reserve the bound, then render.
ApiResponse get_timestamps(const services::FileRegistry& registry, const RouteContext& ctx) {
  const auto record = metadata_or_404(registry, ctx.file_id);
  const models::TimestampsResponse model{ctx.file_id, *record};
  reserve(ctx, model.text_bound());
  return text_answer(model.text());
}

// One definition for the routes with {file_id} in their path, so the document describes the
// parameter alike in each.
ParamDefinition file_id_param() { return ParamDefinition{"file_id", "path", "string", true, {}, {}, ""}; }

}  // namespace

// For 10 frames and 4 bands this gives the text bound plus 10 * 4 * 4 = 160 bytes of samples and
// 10 of flags. All bands are counted even when `band_indices` picks a few, because the read takes
// no band selection and the choice is applied only by the response model.
std::int64_t pixel_series_render_bytes(const Json& metadata,
                                       const std::optional<std::vector<std::int64_t>>& band_indices) {
  // The answer's text, reserved whole before it is written, beside the
  // series the reader decodes for it: a float32 per frame and band, and a
  // flag per frame. The file id is a canonical UUID; the coordinates are
  // counted at their longest.
  const std::string file_id(36, '0');
  // The smallest 64-bit value is the longest in decimal: a sign and 19 digits, 20 characters.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::min();
  // The series and mask are left unset because only the bound is asked of this model, before
  // anything has been read.
  const models::PixelSeriesResponse model{.file_id = file_id,
                                          .row = kLongest,
                                          .col = kLongest,
                                          .record = metadata,
                                          .band_indices = band_indices};
  const std::int64_t frames = metadata.at("n_timestamps").get<std::int64_t>();
  const std::int64_t bands = metadata.at("n_bands").get<std::int64_t>();
  return model.text_bound() + frames * bands * static_cast<std::int64_t>(sizeof(float)) + frames;
}

// Splits at commas and keeps order and duplicates: "2,0,2" with three bands gives 2, 0, 2. Each
// piece goes to to_int, including the empty one after a trailing comma.
std::vector<std::int64_t> parse_band_indices(const std::string& text, std::int64_t n_bands) {
  std::vector<std::int64_t> indices;
  try {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      // For the last piece `comma` is npos and the length is huge; substr cuts it at the end of
      // the text. "4,17" gives "4" from 0 to the comma at 1, then "17" from 2 to the end.
      indices.push_back(core::to_int(Json(text.substr(start, comma - start))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } catch (const core::Error&) {
    // A piece that is no integer, or one beyond 64 bits.
    throw HttpError(400,
                    "Invalid band indices format. Expected comma-separated integers, got: " + text);
  }
  // Runs after the whole text has been parsed, so a malformed piece is reported before an index
  // out of range. The first bad index is named: "0,3" with three bands answers "Band index 3 is
  // out of range [0, 2]".
  for (const std::int64_t b : indices) {
    if (b < 0 || b >= n_bands) {
      throw HttpError(400, "Band index " + std::to_string(b) + " is out of range [0, " +
                               std::to_string(n_bands - 1) + "]");
    }
  }
  return indices;
}

// The handlers hold plain pointers to `config` and `registry`, so both must outlive the router and
// any copy of its routes.
Router make_router(const ServerConfig& config, services::FileRegistry& registry) {
  Router router{"/api/v1", {"v1"}, "API v1 routes for pixel time series queries.", {}};
  auto* cfg = &config;
  auto* reg = &registry;

  router.routes.push_back(Route{
      RouteDefinition{"GET", "/health", "health_check", "Health check",
                "Check API health status and version.", "HealthResponse", 200, {"v1", "health"},
                {}, false, {}, {}},
      [reg](const RouteContext&) { return health_check(*reg); }});

  // The parameter placed in "body" becomes the operation's request body in the OpenAPI document
  // rather than a listed parameter. This handler also needs the configuration, for the path check.
  router.routes.push_back(Route{
      RouteDefinition{"POST", "/load", "load_file", "Load a .zorv file",
                "Load a .zorv file and return metadata.\n\n"
                "The file_id returned must be used for subsequent queries.\n"
                "Loaded files consume server resources; unload when done.\n\n"
                "**File Path**: Must be an absolute path or relative to allowed directories.",
                "LoadFileResponse", 200, {"v1"},
                {{400, "Invalid file path"}, {401, kBadKey}, {403, "Access denied"},
                 {404, kFileNotFound}, {500, "Loading failed"}},
                true, {"validate_file_path"},
                {ParamDefinition{"request", "body", "LoadFileRequest", true, {}, {}, ""}}},
      [cfg, reg](const RouteContext& ctx) { return load_file(*cfg, *reg, ctx); }});

  // Status 204 and the empty response model belong together: the document then says there is no
  // body and names no schema, and the handler returns no text.
  router.routes.push_back(Route{
      RouteDefinition{"DELETE", "/{file_id}", "unload_file", "Unload a .zorv file",
                "Unload a previously loaded .zorv file and free resources.\n\n"
                "The file_id will no longer be valid after this call.",
                "", 204, {"v1"}, {}, true, {}, {file_id_param()}},
      [reg](const RouteContext& ctx) {
        reg->unload(ctx.file_id);
        return ApiResponse{204, std::nullopt, std::nullopt};
      }});

  // The minimum of 0 is all that can be stated here for the coordinates; the upper bound depends
  // on the file and is checked by the handler. "bands" has no default, so the handler can tell
  // that it was left out.
  router.routes.push_back(Route{
      RouteDefinition{"GET", "/{file_id}/pixel-series", "get_pixel_series", "Get pixel time series",
                "Get the full time series for a single pixel.\n\n"
                "Returns band values at each timestamp in the dataset.\n"
                "Use this endpoint to retrieve data for charting time series curves.\n\n"
                "**Coordinates**: row and col are 0-based pixel indices.\n"
                "Use GET /api/v1/{file_id}/bands to see available bands.",
                "PixelSeriesResponse", 200, {"v1"},
                {{400, "Invalid coordinates"}, {401, kBadKey}, {404, kFileNotFound},
                 {429, "Rate limit exceeded"}},
                true, {"validate_pixel_coords", "band indices"},
                {file_id_param(),
                 ParamDefinition{"row", "query", "integer", true, 0, {}, "Pixel row index (y)"},
                 ParamDefinition{"col", "query", "integer", true, 0, {}, "Pixel column index (x)"},
                 ParamDefinition{"bands", "query", "string", false, {}, {},
                           "Comma-separated list of band indices, e.g. '0,1,2'"},
                 ParamDefinition{"apply_mask", "query", "boolean", false, {}, true,
                           "Apply validity mask"}}},
      [reg](const RouteContext& ctx) { return get_pixel_series(*reg, ctx); }});

  router.routes.push_back(Route{
      RouteDefinition{"GET", "/{file_id}/bands", "get_bands", "Get band information",
                "Get the list of spectral bands in the dataset.\n\n"
                "Returns band indices, names, and wavelengths (if available).",
                "BandsResponse", 200, {"v1"}, {{401, kBadKey}, {404, kFileNotFound}}, true, {},
                {file_id_param()}},
      [reg](const RouteContext& ctx) { return get_bands(*reg, ctx); }});

  router.routes.push_back(Route{
      RouteDefinition{"GET", "/{file_id}/timestamps", "get_timestamps", "Get timestamp list",
                "Get the list of observation timestamps.\n\n"
                "Returns datetime strings and normalized time values [0, 1]\n"
                "for each time step in the dataset.",
                "TimestampsResponse", 200, {"v1"}, {{401, kBadKey}, {404, kFileNotFound}}, true,
                {}, {file_id_param()}},
      [reg](const RouteContext& ctx) { return get_timestamps(*reg, ctx); }});
  return router;
}

// Builds the document from the same table that holds the handlers, so a route added there appears
// here without further work. Schemas are registered by name as bare objects, which gives each
// reference a target without describing its fields.
Json openapi_document(const Router& router) {
  const Json error_ref = {{"application/json",
                           {{"schema", {{"$ref", "#/components/schemas/ErrorResponse"}}}}}};
  Json paths = Json::object();
  Json schemas = Json::object();
  schemas["ErrorResponse"] = {{"type", "object"},
                              {"properties", {{"detail", {{"type", "string"}}}}}};
  for (const Route& route : router.routes) {
    const RouteDefinition& s = route.definition;
    Json op = Json::object();
    op["tags"] = s.tags;
    op["summary"] = s.summary;
    op["description"] = s.description;
    op["operationId"] = s.handler;
    Json params = Json::array();
    for (const ParamDefinition& p : s.params) {
      // OpenAPI 3 has no parameter located in the body, so this one is written as "requestBody"
      // and skips the list.
      if (p.where == "body") {
        op["requestBody"] = {
            {"required", true},
            {"content",
             {{"application/json",
               {{"schema", {{"$ref", "#/components/schemas/" + p.type}}}}}}}};
        schemas[p.type] = {{"type", "object"}};
        continue;
      }
      Json schema = {{"type", p.type}};
      // Tests presence, not value, so the minimum of 0 on "row" and "col" is still written.
      if (p.minimum) schema["minimum"] = *p.minimum;
      // Null stands for no default; a default of false or 0 would still be written.
      if (!p.default_value.is_null()) schema["default"] = p.default_value;
      Json param = {{"name", p.name}, {"in", p.where}, {"required", p.required},
                    {"schema", schema}};
      if (!p.description.empty()) param["description"] = p.description;
      params.push_back(std::move(param));
    }
    if (!params.empty()) op["parameters"] = std::move(params);
    Json responses = Json::object();
    Json ok = {{"description", s.success_status == 204 ? "Successful Response (no body)"
                                                       : "Successful Response"}};
    if (!s.response_model.empty()) {
      ok["content"] = {{"application/json",
                        {{"schema", {{"$ref", "#/components/schemas/" + s.response_model}}}}}};
      schemas[s.response_model] = {{"type", "object"}};
    }
    // Response keys are strings because JSON object keys must be; the success entry and the
    // documented errors share one object.
    responses[std::to_string(s.success_status)] = std::move(ok);
    for (const auto& [status, text] : s.documented_errors) {
      responses[std::to_string(status)] = {{"description", text}, {"content", error_ref}};
    }
    op["responses"] = std::move(responses);
    std::string method = s.method;
    // OpenAPI names operations in lower case. The cast to unsigned char is needed because tolower
    // is undefined for negative values other than EOF.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Indexing creates the path's object on first use, so routes with one path and different
    // methods end up side by side. A second route with the same path and method would replace the
    // first.
    paths[router.prefix + s.path][method] = std::move(op);
  }
  return Json{{"openapi", "3.0.2"},
              {"info", {{"title", "zorvkit HTTP API"}, {"version", ZORV_VERSION}}},
              {"tags", Json::array({{{"name", "v1"}, {"description", router.title}}})},
              {"paths", std::move(paths)},
              {"components", {{"schemas", std::move(schemas)}}}};
}

}  // namespace zorvkit::server::api::v1
