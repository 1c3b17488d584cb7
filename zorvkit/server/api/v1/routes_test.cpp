/*
 * Checks the version-1 routes without starting a server. Band-list parsing runs through a table of
 * inputs against a file of four bands, comparing either the indices returned or the exact error
 * text. The route table is then built from a default config and an empty registry, and both it and
 * the API description derived from it are compared with literal values.
 */
#include "zorvkit/server/api/v1/routes.hpp"

#include <gtest/gtest.h>

#include "zorvkit/server/api/v1/dependencies.hpp"

namespace zorvkit::server::api::v1 {
namespace {

// Syntax is judged for the whole list before range: "-1,x" gives the format error although -1 is
// out of range. Among well-formed lists the first bad index is named, so "7,-1" reports 7.
TEST(ParseBandIndices, OrderFormatAndRange) {
  const std::string format = "Invalid band indices format. Expected comma-separated integers, got: ";
  const struct {
    std::string text;
    std::vector<std::int64_t> indices;
    std::string detail;  // empty: accepted
  } cases[] = {
      {" 2 , 0 ", {2, 0}, ""},
      {"1,1,3", {1, 1, 3}, ""},
      {"+07", {}, "Band index 7 is out of range [0, 3]"},
      {"+03", {3}, ""},
      {"", {}, format},
      {"1,,2", {}, format + "1,,2"},
      {"1,", {}, format + "1,"},
      {"1.5", {}, format + "1.5"},
      {" a ", {}, format + " a "},
      {"99999999999999999999", {}, format + "99999999999999999999"},
      {"-1", {}, "Band index -1 is out of range [0, 3]"},
      {"7,-1", {}, "Band index 7 is out of range [0, 3]"},
      {"-1,x", {}, format + "-1,x"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_band_indices(c.text, 4), c.indices) << c.text;
      // Reached only when nothing was thrown, so a case that expects an error fails here if its
      // text is accepted.
      EXPECT_TRUE(c.detail.empty()) << c.text;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail, c.detail) << c.text;
    }
  }
}

TEST(Router, TableAndApiDescription) {
  // Declared before the router, so both outlive the handlers bound to them.
  ServerConfig config;
  services::FileRegistry registry;
  const Router router = make_router(config, registry);
  EXPECT_EQ(router.prefix, "/api/v1");
  EXPECT_EQ(router.title, "API v1 routes for pixel time series queries.");
  std::vector<std::string> rows;
  for (const Route& r : router.routes) {
    rows.push_back(r.definition.method + " " + r.definition.path + " " + r.definition.handler + " " +
                   std::to_string(r.definition.success_status) + " " + (r.definition.rate_limited ? "L" : "-"));
  }
  // Compares the whole list in order, so adding, moving or renaming a route fails here.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "GET /health health_check 200 -", "POST /load load_file 200 L",
                      "DELETE /{file_id} unload_file 204 L",
                      "GET /{file_id}/pixel-series get_pixel_series 200 L",
                      "GET /{file_id}/bands get_bands 200 L",
                      "GET /{file_id}/timestamps get_timestamps 200 L"}));
  const core::Json doc = openapi_document(router);
  const core::Json& pixel = doc["paths"]["/api/v1/{file_id}/pixel-series"]["get"];
  EXPECT_EQ(pixel["summary"], "Get pixel time series");
  EXPECT_EQ(pixel["responses"]["429"]["description"], "Rate limit exceeded");
  // Parameters are looked up by position, so their order in the route's definition matters.
  EXPECT_EQ(pixel["parameters"][4]["schema"]["default"], true);
  EXPECT_EQ(pixel["parameters"][1]["description"], "Pixel row index (y)");
  EXPECT_EQ(doc["paths"]["/api/v1/load"]["post"]["responses"]["500"]["description"],
            "Loading failed");
  EXPECT_EQ(doc["paths"]["/api/v1/health"]["get"]["tags"], core::Json({"v1", "health"}));
}

}  // namespace
}  // namespace zorvkit::server::api::v1
