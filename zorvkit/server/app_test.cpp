#include "zorvkit/server/app.hpp"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "testing/allocation_peak.hpp"
#include "testing/capture.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/large_records.hpp"
#include "testing/raw_http.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/server/api/v1/routes.hpp"
#include "zorvkit/server/child_server_test.hpp"
#include "zorvkit/server/http_server.hpp"
#include "zorvkit/server/models.hpp"
#include "zorvkit/server/test_containers_test.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::server {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The series a correct server answers for (row, col): the facade's values,
// null where the composite mask is set when masking.
Json expected_values(const fs::path& path, std::int64_t row, std::int64_t col, bool mask) {
  viewer::MultiChunkReaderShim shim(std::make_shared<dataset::ZORVDataset>(path, "native_cpu"));
  const core::HostArray series = shim.reconstruct_pixel_series(row, col);
  const core::HostArray flags = shim.get_pixel_mask_series(row, col);
  const std::size_t bands = series.dim(1);
  Json out = Json::array();
  for (std::size_t t = 0; t < series.dim(0); ++t) {
    Json values = Json::array();
    for (std::size_t b = 0; b < bands; ++b) {
      const float v = series.span<const float>()[t * bands + b];
      const bool nodata = mask && shim.mask_vol() && flags.span<const std::uint8_t>()[t] != 0;
      values.push_back(nodata || std::isnan(v) ? Json() : Json(static_cast<double>(v)));
    }
    out.push_back(std::move(values));
  }
  return out;
}

Json values_of(const Json& answer) {
  Json out = Json::array();
  for (const Json& point : answer.at("series")) out.push_back(point.at("values"));
  return out;
}

class Served : public ::testing::Test {
 protected:
  testing::FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  testing::TempDir dir_;
  fs::path root_;
  std::unique_ptr<ApiApp> app_;
  int port_ = 0;

  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "data";
    fs::create_directories(root_);
    test::write_tiled(root_ / "tiled.zorv");
    test::write_single(root_ / "single.zorv");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  void serve(ServerConfig config) {
    config.host = "127.0.0.1";
    config.port = 0;
    config.allowed_roots = {root_};
    app_ = std::make_unique<ApiApp>(std::move(config));
    port_ = app_->start();
  }
  static ServerConfig unlimited() {
    ServerConfig c;
    c.rate_limit_enabled = false;
    return c;
  }
  // Serves without a rate limit, on `threads` workers and an answer
  // budget of `budget` bytes.
  void serve_budget(std::int64_t budget, std::int64_t threads) {
    ServerConfig config = unlimited();
    config.threads = threads;
    config.answer_budget_bytes = budget;
    serve(std::move(config));
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_read_timeout(30);
    return c;
  }
  std::string load(httplib::Client& c, const std::string& path, const httplib::Headers& h = {}) {
    const auto res = c.Post("/api/v1/load", h,
                            core::json_dumps(Json{{"file_path", path}, {"mode", "native_cpu"}}),
                            "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return core::json_loads(res->body).at("file_id").get<std::string>();
  }
};

void expect_answer(const httplib::Result& res, int status, const std::string& detail) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(core::json_loads(res->body), Json({{"detail", detail}}));
}

TEST_F(Served, RoutesAnswerWhatTheFacadeReads) {
  serve(unlimited());
  httplib::Client c = client();
  auto health = c.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(core::json_loads(health->body),
            Json({{"status", "ok"}, {"version", ZORV_VERSION}, {"loaded_files", 0}}));

  const std::string tiled = load(c, "tiled.zorv");
  const auto single_res =
      c.Post("/api/v1/load", core::json_dumps(Json{{"file_path", (root_ / "single.zorv").string()}, {"mode", "native_cpu"}}),
             "application/json");
  const Json single_load = core::json_loads(single_res->body);
  std::vector<std::string> fields;
  for (const auto& [k, v] : single_load.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"file_id", "file_path", "width", "height", "n_bands",
                                              "n_timestamps", "crs", "bounds", "resolution",
                                              "band_names", "has_residuals", "has_mask",
                                              "timestamps"}));
  EXPECT_EQ(single_load["file_path"], (root_ / "single.zorv").string());
  EXPECT_EQ(single_load["n_bands"], 4);
  EXPECT_EQ(single_load["bounds"],
            Json({{"left", 500000.0}, {"bottom", 3999920.0}, {"right", 500080.0}, {"top", 4000000.0}}));
  EXPECT_EQ(single_load["timestamps"][2]["datetime"], "2021-01-21");
  const std::string single = single_load["file_id"];
  EXPECT_EQ(core::json_loads(c.Get("/api/v1/health")->body)["loaded_files"], 2);

  for (const auto& [row, col] : {std::pair{3, 4}, {5, 5}, {7, 0}}) {
    const auto res = c.Get("/api/v1/" + tiled + "/pixel-series?row=" + std::to_string(row) +
                           "&col=" + std::to_string(col));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json answer = core::json_loads(res->body);
    EXPECT_EQ(values_of(answer), expected_values(root_ / "tiled.zorv", row, col, true));
    EXPECT_EQ(answer["nan_mask"].size(), 3u);
    const Json unmasked = core::json_loads(
        c.Get("/api/v1/" + tiled + "/pixel-series?row=" + std::to_string(row) + "&col=" +
              std::to_string(col) + "&apply_mask=off&bands=1")->body);
    EXPECT_TRUE(unmasked["nan_mask"].is_null());
    EXPECT_EQ(unmasked["bands"], Json::array({{{"index", 1}, {"name", "B2"}, {"wavelength", 0.6}}}));
    const Json all = expected_values(root_ / "tiled.zorv", row, col, false);
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(unmasked["series"][t]["values"][0], all[t][1]);
  }
  // The one-chunk file answers what its single reader computes.
  reader::ZORVReader reader("native_cpu");
  reader.load(root_ / "single.zorv");
  const core::HostArray direct = reader.reconstruct_pixel_series(6, 2, true);
  const Json answer = core::json_loads(c.Get("/api/v1/" + single + "/pixel-series?row=6&col=2")->body);
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t b = 0; b < 4; ++b) {
      EXPECT_EQ(answer["series"][t]["values"][b].get<double>(), direct.span<const float>()[t * 4 + b]);
    }
  }
  const Json bands = core::json_loads(c.Get("/api/v1/" + tiled + "/bands")->body);
  EXPECT_EQ(bands["bands"].size(), 2u);
  EXPECT_EQ(bands["bands"][0]["name"], "B1");
  const Json stamps = core::json_loads(c.Get("/api/v1/" + tiled + "/timestamps")->body);
  EXPECT_EQ(stamps["timestamps"].size(), 3u);
  EXPECT_EQ(stamps["global_start"], "2021-01-01");
  EXPECT_EQ(stamps["timestamps"][1]["t_norm"], 0.5);
  // Every answer, written as text straight from the file's record, is the
  // toolkit's JSON text form of its fields.
  for (const std::string& route :
       {std::string("/api/v1/health"), "/api/v1/" + tiled + "/bands", "/api/v1/" + tiled + "/timestamps",
        "/api/v1/" + tiled + "/pixel-series?row=3&col=4",
        "/api/v1/" + tiled + "/pixel-series?row=3&col=4&apply_mask=false&bands=1,0,1",
        "/api/v1/" + tiled + "/pixel-series?row=8&col=0"}) {
    const std::string body = c.Get(route)->body;
    EXPECT_EQ(body, core::json_dumps(core::json_loads(body))) << route;
  }
  EXPECT_EQ(single_res->body, core::json_dumps(single_load));

  const std::string format = "Invalid band indices format. Expected comma-separated integers, got: ";
  const struct {
    std::string query;
    int status;
    std::string detail;
  } errors[] = {
      {"row=8&col=0", 400, "Invalid coordinates: row=8 is outside bounds [0, 7]. Dataset dimensions: height=8, width=8"},
      {"row=9&col=9&bands=x", 400, "Invalid coordinates: row=9 is outside bounds [0, 7]; col=9 is outside bounds [0, 7]. Dataset dimensions: height=8, width=8"},
      {"row=0&col=0&bands=", 400, format},
      {"row=0&col=0&bands=2", 400, "Band index 2 is out of range [0, 1]"},
      {"col=0", 422, "Missing query parameter: row"},
      {"row=0&col=-1", 422, "Invalid query parameter: col must be an integer >= 0"},
      // Integers too large for 64 bits lie past the image, like any other.
      {"row=9223372036854775807&col=0", 400, "Invalid coordinates: row=9223372036854775807 is outside bounds [0, 7]. Dataset dimensions: height=8, width=8"},
      {"row=-1&col=+00123456789012345678901234567890", 422, "Invalid query parameter: row must be an integer >= 0"},
      {"row=99999999999999999999&col=+00123456789012345678901234567890", 400, "Invalid coordinates: row=99999999999999999999 is outside bounds [0, 7]; col=123456789012345678901234567890 is outside bounds [0, 7]. Dataset dimensions: height=8, width=8"},
      {"row=0&col=-99999999999999999999", 422, "Invalid query parameter: col must be an integer >= 0"},
      {"row=0&col=1e3", 422, "Invalid query parameter: col must be an integer >= 0"},
      {"row=0&col=0&apply_mask=maybe", 422, "Invalid query parameter: apply_mask must be a boolean"},
  };
  for (const auto& e : errors) {
    expect_answer(c.Get("/api/v1/" + tiled + "/pixel-series?" + e.query), e.status, e.detail);
  }

  const struct {
    std::string body;
    int status;
    std::string detail;
  } loads[] = {
      {R"({"file_path": "nope.zorv"})", 404, "File not found: nope.zorv"},
      {R"({"file_path": "../outside.zorv"})", 403, "File path is outside the allowed directories."},
      {R"({"file_path": "tiled.zorv", "mode": "bogus"})", 500,
       "Failed to load file: mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda"},
      {R"({"mode": "native_cpu"})", 422, "Missing body field: file_path"},
      {"{", 422, "Invalid JSON body: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
  };
  for (const auto& l : loads) {
    expect_answer(c.Post("/api/v1/load", l.body, "application/json"), l.status, l.detail);
  }

  const auto gone = c.Delete("/api/v1/" + tiled);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 204);
  EXPECT_TRUE(gone->body.empty());
  const std::string not_loaded = "No loaded file found with ID: " + tiled +
                                 ". Load the file first using POST /api/v1/load.";
  expect_answer(c.Delete("/api/v1/" + tiled), 404, not_loaded);
  for (const char* route : {"/pixel-series?row=0&col=0", "/bands", "/timestamps"}) {
    expect_answer(c.Get("/api/v1/" + tiled + route), 404, not_loaded);
  }
  EXPECT_EQ(core::json_loads(c.Get("/api/v1/health")->body)["loaded_files"], 1);

  // One byte over the default limit, declared: refused unread.
  expect_answer(c.Post("/api/v1/load", std::string(65537, ' '), "application/json"), 413,
                "Request body too large.");
  expect_answer(c.Get("/api/v2/health"), 404, "Not Found");
  const Json doc = core::json_loads(client().Get("/openapi.json")->body);
  EXPECT_EQ(doc["paths"].size(), 6u);
}

TEST_F(Served, KeysGuardRoutesAndNeverShow) {
  const std::string key = "k3y-Sekr3t-value";
  ServerConfig config = unlimited();
  config.api_keys.add(key);
  testing::CaptureStream err(std::cerr);
  serve(std::move(config));
  httplib::Client c = client();
  std::string seen;
  const auto record = [&](const httplib::Result& r) {
    if (!r) return;
    seen += r->body;
    for (const auto& [name, value] : r->headers) seen += name + value;
  };
  auto health = c.Get("/api/v1/health");
  EXPECT_EQ(health->status, 200);
  record(health);
  auto missing = c.Post("/api/v1/load", R"({"file_path": "tiled.zorv"})", "application/json");
  expect_answer(missing, 401, "Missing API key. Provide X-API-Key header.");
  auto wrong = c.Delete("/api/v1/whatever", httplib::Headers{{"X-API-Key", "K3Y-SEKR3T-VALUE"}});
  expect_answer(wrong, 403, "Invalid API key.");
  const httplib::Headers good{{"X-API-Key", key}};
  const std::string id = load(c, "tiled.zorv", good);
  for (const std::string& path : {"/api/v1/" + id + "/bands", "/api/v1/" + id + "/timestamps",
                                 "/api/v1/" + id + "/pixel-series?row=1&col=1", std::string("/openapi.json")}) {
    auto r = c.Get(path, good);
    EXPECT_EQ(r->status, 200);
    record(r);
  }
  expect_answer(c.Delete("/api/v1/unknown", good), 404,
                "No loaded file found with ID: unknown. Load the file first using POST /api/v1/load.");
  EXPECT_EQ(seen.find(key), std::string::npos);
  c.stop();  // an idle keep-alive connection would hold a worker until it times out
  app_->stop();
  EXPECT_EQ(err.str().find(key), std::string::npos);
}

// The rate limit under 8 concurrent clients: exact counts of admissions and
// refusals, every admitted answer the right series.
TEST_F(Served, RateLimitCountsUnderConcurrency) {
  ServerConfig config;
  config.rate_limit_requests = 100;
  config.rate_limit_window_seconds = 60;
  config.api_keys.add("key-one");
  config.api_keys.add("key-two");
  serve(std::move(config));
  httplib::Client c = client();
  const std::string id = load(c, "tiled.zorv", {{"X-API-Key", "key-one"}});
  const Json expected = expected_values(root_ / "tiled.zorv", 2, 6, true);

  std::atomic<int> ok{0}, limited{0}, other{0};
  const auto run = [&](const std::string& key, int clients) {
    std::vector<std::jthread> threads;
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&, key] {
        httplib::Client cc = client();
        for (int i = 0; i < 40; ++i) {
          const auto r = cc.Get("/api/v1/" + id + "/pixel-series?row=2&col=6", {{"X-API-Key", key}});
          if (r && r->status == 200 && values_of(core::json_loads(r->body)) == expected) {
            ++ok;
          } else if (r && r->status == 429) {
            const std::string retry = r->get_header_value("Retry-After");
            const int seconds = std::stoi(retry);
            const bool well_formed =
                r->get_header_value("X-RateLimit-Limit") == "100" &&
                r->get_header_value("X-RateLimit-Remaining") == "0" && seconds >= 1 &&
                seconds <= 61 &&
                core::json_loads(r->body)["detail"] ==
                    "Rate limit exceeded. Retry after " + retry + " seconds.";
            ++(well_formed ? limited : other);
          } else {
            ++other;
          }
        }
      });
    }
  };
  run("key-one", 8);
  EXPECT_EQ(ok.load(), 99);  // the load took one admission of key-one
  EXPECT_EQ(limited.load(), 221);
  EXPECT_EQ(other.load(), 0);
  ok = 0;
  limited = 0;
  run("key-two", 4);
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(limited.load(), 60);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(Served, LoadsAndUnloadsBesideReaders) {
  serve(unlimited());
  httplib::Client c = client();
  const std::string stable = load(c, "tiled.zorv");
  const Json expected = expected_values(root_ / "tiled.zorv", 4, 3, true);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&] {
        httplib::Client cc = client();
        for (int i = 0; i < 6; ++i) {
          const auto r = cc.Post("/api/v1/load", R"({"file_path": "tiled.zorv", "mode": "native_cpu"})",
                                 "application/json");
          if (!r || r->status != 200) {
            ++failures;
            continue;
          }
          const std::string id = core::json_loads(r->body)["file_id"];
          const auto read = cc.Get("/api/v1/" + id + "/pixel-series?row=4&col=3");
          if (!read || read->status != 200 || values_of(core::json_loads(read->body)) != expected) {
            ++failures;
          }
          const auto del = cc.Delete("/api/v1/" + id);
          if (!del || del->status != 204) ++failures;
        }
      });
      threads.emplace_back([&] {
        httplib::Client cc = client();
        for (int i = 0; i < 15; ++i) {
          const auto r = cc.Get("/api/v1/" + stable + "/pixel-series?row=4&col=3");
          if (!r || r->status != 200 || values_of(core::json_loads(r->body)) != expected) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(app_->registry().loaded_count(), 1);
}

// Every route that reads a loaded file answers from the bytes that were
// loaded: after the file is overwritten in place each one is refused with
// 409 naming the file, the unload still works, and a file replaced by
// rename is still served from the loaded inode.
TEST_F(Served, AnswersOnlyFromTheFileLoaded) {
  serve(unlimited());
  httplib::Client c = client();
  const std::string single = testing::read_file(root_ / "single.zorv");
  const Json expected = expected_values(root_ / "tiled.zorv", 4, 3, true);
  fs::copy_file(root_ / "tiled.zorv", root_ / "renamed.zorv");
  const std::string renamed = load(c, "renamed.zorv");
  std::ofstream(root_ / "staged", std::ios::binary) << single;
  fs::rename(root_ / "staged", root_ / "renamed.zorv");
  const auto series = c.Get("/api/v1/" + renamed + "/pixel-series?row=4&col=3");
  ASSERT_TRUE(series);
  ASSERT_EQ(series->status, 200) << series->body;
  EXPECT_EQ(values_of(core::json_loads(series->body)), expected);

  fs::copy_file(root_ / "tiled.zorv", root_ / "changed.zorv");
  const std::string changed = load(c, "changed.zorv");
  std::ofstream(root_ / "changed.zorv", std::ios::binary | std::ios::trunc) << single;
  const std::string detail = "File changed since it was loaded: '" +
                             (root_ / "changed.zorv").string() + "'. Load it again.";
  for (const char* route : {"/pixel-series?row=4&col=3", "/pixel-series?row=1&col=1&bands=1",
                            "/bands", "/timestamps"}) {
    SCOPED_TRACE(route);
    expect_answer(c.Get("/api/v1/" + changed + route), 409, detail);
  }
  EXPECT_EQ(c.Delete("/api/v1/" + changed)->status, 204);
  EXPECT_EQ(c.Get("/api/v1/" + changed + "/bands")->status, 404);
}

TEST_F(Served, TooManyLoadedFiles) {
  ServerConfig config = unlimited();
  config.max_loaded_files = 1;
  serve(std::move(config));
  httplib::Client c = client();
  load(c, "single.zorv");
  expect_answer(c.Post("/api/v1/load", R"({"file_path": "single.zorv", "mode": "native_cpu"})",
                       "application/json"),
                503, "Too many loaded files (1). Unload a file first.");
}

// An allowed root whose name is not UTF-8 (Latin-1 "café"): loads there
// answer with the path as JSON holds it (U+FFFD for the byte), every file
// counted is one whose id a client was given, and a damaged container there
// is refused with its own text, leaving nothing loaded.
TEST_F(Served, LoadsFromAFolderWhoseNameIsNotUtf8) {
  root_ /= "caf\xe9";
  fs::create_directories(root_);
  test::write_single(root_ / "single.zorv");
  const std::string whole = testing::read_file(root_ / "single.zorv");
  std::ofstream(root_ / "cut.zorv", std::ios::binary) << whole.substr(0, whole.size() / 2);
  ServerConfig config = unlimited();
  config.max_loaded_files = 3;
  serve(std::move(config));
  httplib::Client c = client();
  const auto post = [&c](const char* file) {
    return c.Post("/api/v1/load", core::json_dumps(Json{{"file_path", file}, {"mode", "native_cpu"}}),
                  "application/json");
  };
  const auto loaded_files = [&c] {
    return core::json_loads(c.Get("/api/v1/health")->body).at("loaded_files").get<int>();
  };
  const std::string shown = core::replace_invalid_utf8(root_.string());
  ASSERT_NE(shown, root_.string());

  expect_answer(post("cut.zorv"), 500,
                "Failed to load file: '" + shown +
                    "/cut.zorv' is damaged or truncated (ZIP end record not found)");
  EXPECT_EQ(loaded_files(), 0);
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    const auto res = post("single.zorv");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json answer = core::json_loads(res->body);
    EXPECT_EQ(answer.at("file_path"), shown + "/single.zorv");
    ids.push_back(answer.at("file_id").get<std::string>());
    EXPECT_EQ(loaded_files(), i);
  }
  expect_answer(post("single.zorv"), 503, "Too many loaded files (3). Unload a file first.");
  for (const std::string& id : ids) EXPECT_EQ(c.Delete("/api/v1/" + id)->status, 204);
  EXPECT_EQ(loaded_files(), 0);
}

// One chunk of a chunked body.
std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string load_head(const std::string& extra_headers) {
  return "POST /api/v1/load HTTP/1.1\r\nHost: zorv\r\nContent-Type: application/json\r\n" +
         extra_headers + "\r\n";
}

void expect_raw_answer(const std::string& answer, int status, const std::string& detail) {
  EXPECT_EQ(testing::answer_status(answer), status) << answer;
  if (testing::answer_status(answer) == status) {
    EXPECT_EQ(core::json_loads(testing::answer_body(answer)), Json({{"detail", detail}}));
  }
}

// The key check and the rate limit answer from the request's head: the
// body is never read before them, and the connection closes after the
// refusal without reading the rest of it.
TEST_F(Served, ChecksAnswerBeforeTheBodyIsRead) {
  ServerConfig config;
  config.api_keys.add("good-key");
  config.rate_limit_requests = 1;
  serve(std::move(config));
  {
    httplib::Client c = client();
    expect_answer(c.Get("/api/v1/nothing/bands", {{"X-API-Key", "good-key"}}), 404,
                  "No loaded file found with ID: nothing. Load the file first using POST "
                  "/api/v1/load.");
  }
  const struct {
    std::string key_header;
    int status;
    std::string detail;
  } cases[] = {
      {"", 401, "Missing API key. Provide X-API-Key header."},
      {"X-API-Key: bad-key\r\n", 403, "Invalid API key."},
      {"X-API-Key: good-key\r\n", 429, "Rate limit exceeded. Retry after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::RawConnection conn(port_);
    // The head and the first piece of a body that never ends.
    ASSERT_TRUE(conn.send_all(load_head(c.key_header + "Transfer-Encoding: chunked\r\n") +
                              chunk(R"({"file_path": )")));
    bool closed = false;
    const std::string answer = conn.read_until_closed(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(testing::answer_status(answer), c.status) << answer;
    const std::string detail =
        core::json_loads(testing::answer_body(answer)).at("detail").get<std::string>();
    EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
    if (c.status == 429) {
      EXPECT_NE(answer.find("X-RateLimit-Limit: 1\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("X-RateLimit-Remaining: 0\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    }
  }

  // 300 MiB without a key: refused after the head, the server's heap
  // barely moves, and the client's send fails long before the end.
  const std::string piece = chunk(std::string(std::size_t{1} << 20, 'x'));
  std::string answer;
  bool closed = false;
  std::int64_t sent = 0;
  std::int64_t peak = 0;
  {
    testing::RawConnection conn(port_);
    testing::AllocationPeak heap;
    std::thread reader([&] { answer = conn.read_until_closed(&closed); });
    if (conn.send_all(load_head("Transfer-Encoding: chunked\r\n"))) {
      for (int i = 0; i < 300 && conn.send_all(piece); ++i) {
      }
    }
    reader.join();
    sent = conn.sent();
    peak = heap.peak_bytes();
  }
  EXPECT_TRUE(closed);
  expect_raw_answer(answer, 401, "Missing API key. Provide X-API-Key header.");
  EXPECT_LT(peak, std::int64_t{8} << 20);
  // What the client got out fits the two sockets' buffers.
  EXPECT_LT(sent, std::int64_t{64} << 20);
}

// A body over the limit answers 413 whatever its framing, and reading stops
// there (the connection closes); a body at the limit is read to its end
// and the connection serves the next request.
TEST_F(Served, OneBodyLimitForEveryFraming) {
  ServerConfig config = unlimited();
  config.max_body_bytes = 1000;
  config.header_timeout_seconds = 1;
  config.api_keys.add("k");
  serve(std::move(config));
  const std::string json = R"({"file_path": "nope.zorv", "mode": "native_cpu"})";
  const struct {
    bool chunked;
    std::size_t size;
    int status;
  } cases[] = {{false, 1000, 404}, {false, 1001, 413}, {true, 1000, 404}, {true, 1001, 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chunked ? "chunked " : "length ") + std::to_string(c.size));
    const std::string body = json + std::string(c.size - json.size(), ' ');
    std::string request = load_head(
        "X-API-Key: k\r\n" + (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                         : "Content-Length: " + std::to_string(body.size()) + "\r\n"));
    if (c.chunked) {
      for (std::size_t at = 0; at < body.size(); at += 97) request += chunk(body.substr(at, 97));
      request += "0\r\n\r\n";
    } else {
      request += body;
    }
    request += "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n\r\n";
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(request));
    expect_raw_answer(conn.read_answer(), c.status,
                      c.status == 413 ? "Request body too large." : "File not found: nope.zorv");
    EXPECT_EQ(testing::answer_status(conn.read_answer()), c.status == 413 ? 0 : 200);
  }

  // A body cut by its deadline or by the wire budget (an endless chunk-size
  // line) is answered, then its connection closes.
  const struct {
    const char* why;
    std::string request;
    int status;
    const char* detail;
  } cut[] = {
      {"slow body", load_head("X-API-Key: k\r\nContent-Length: 100\r\n") + R"({"file_path": )", 408,
       "Request Timeout"},
      {"past the wire budget",
       load_head("X-API-Key: k\r\nTransfer-Encoding: chunked\r\n") +
           std::string(static_cast<std::size_t>(body_wire_budget(1000)) + 1, '0'),
       413, "Request body too large."},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.why);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.request));
    bool closed = false;
    const std::string answer = conn.read_until_closed(&closed);
    EXPECT_TRUE(closed);
    expect_raw_answer(answer, c.status, c.detail);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
}

// Exactly one answer on the connection, which then closes: nothing sent
// after the answered request is read as another.
void expect_only_answer(testing::RawConnection& conn, int status, const std::string& detail) {
  bool closed = false;
  const std::string answers = conn.read_until_closed(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answers.find("HTTP/1.1 ", 1), std::string::npos) << answers;
  expect_raw_answer(answers, status, detail);
  EXPECT_NE(answers.find("Connection: close\r\n"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("Keep-Alive"), std::string::npos) << answers;
}

const std::string kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n\r\n";

// A head that cannot be parsed, or whose body length two readers could
// take differently, is refused and ends its connection; the valid request
// sent behind it is never served.
TEST_F(Served, MalformedHeadsEndTheirConnection) {
  serve(unlimited());
  const struct {
    const char* why;
    std::string head;
    int status;
    const char* detail;
  } cases[] = {
      {"unknown method", "BAD / HTTP/1.1\r\nHost: zorv\r\n\r\n", 400, "Bad Request"},
      {"request line without version", "GET /api/v1/health\r\nHost: zorv\r\n\r\n", 400,
       "Bad Request"},
      {"9 KiB header",
       "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\nX-Big: " + std::string(9 * 1024, 'b') +
           "\r\n\r\n",
       431, "Request Header Fields Too Large"},
      {"9 KiB target", "GET /api/v1/health?" + std::string(9 * 1024, 'q') + " HTTP/1.1\r\n\r\n",
       414, "URI Too Long"},
      {"two lengths", load_head("Content-Length: 2\r\nContent-Length: 30\r\n") + "{}", 400,
       "Bad Request"},
      {"length and chunked",
       load_head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "{}", 400,
       "Bad Request"},
      {"gzip coding", load_head("Transfer-Encoding: gzip\r\n") + "{}", 400, "Bad Request"},
      {"HTTP/1.1 without Host", "GET /api/v1/health HTTP/1.1\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.head + kHealth));
    expect_only_answer(conn, c.status, c.detail);
  }
  // The same request with its Host is served, and the connection kept.
  testing::RawConnection conn(port_);
  ASSERT_TRUE(conn.send_all(kHealth + kHealth));
  EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
  EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
}

// `bytes` zeros, gzip-compressed.
std::string gzipped_zeros(std::size_t bytes) {
  httplib::detail::gzip_compressor gzip;
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  for (std::size_t done = 0; done < bytes; done += zeros.size()) {
    gzip.compress(zeros.data(), zeros.size(), done + zeros.size() >= bytes,
                  [&out](const char* data, std::size_t n) {
                    out.append(data, n);
                    return true;
                  });
  }
  return out;
}

// A compressed body is inflated only by a route that takes a body, and only
// up to the body limit: elsewhere the request is answered from its head and
// its connection closed unread, so 64 MiB in 64 KB cost the server no more
// than a few buffers, with or without a key.
TEST_F(Served, CompressedBodiesAreInflatedOnlyWithinTheLimit) {
  ServerConfig config;
  config.api_keys.add("k");
  serve(std::move(config));
  const std::string body = gzipped_zeros(std::size_t{64} << 20);
  ASSERT_LE(body.size(), 65536u);
  const struct {
    std::string line;
    std::string key;
    int status;
    const char* detail;
  } cases[] = {
      {"POST /api/v1/nope", "", 404, "Not Found"},
      {"POST /api/v1/health", "", 404, "Not Found"},
      {"PUT /api/v1/load", "", 404, "Not Found"},
      {"POST /api/v1/load", "", 401, "Missing API key. Provide X-API-Key header."},
      {"POST /api/v1/load", "X-API-Key: k\r\n", 413, "Request body too large."},
  };
  const testing::AllocationPeak heap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.key);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.line + " HTTP/1.1\r\nHost: zorv\r\n" + c.key +
                              "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body + kHealth));
    expect_only_answer(conn, c.status, c.detail);
  }
  // A GET route answers as always; the body it does not take is not read.
  testing::RawConnection conn(port_);
  ASSERT_TRUE(conn.send_all("GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\nContent-Encoding: "
                            "gzip\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body + kHealth));
  bool closed = false;
  const std::string answers = conn.read_until_closed(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(testing::answer_status(answers), 200) << answers;
  EXPECT_EQ(answers.find("HTTP/1.1 ", 1), std::string::npos) << answers;
  EXPECT_LT(heap.peak_bytes(), std::int64_t{8} << 20);
}

// True while the server keeps `conn` open and has sent nothing on it.
bool open_and_silent(const testing::RawConnection& conn) {
  char byte = 0;
  return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Clients that wait (between requests, or halfway through a head) hold no
// worker: with one worker, a new client is served while they wait, and they
// lose their connections at their deadlines, a cut head with 408. One
// address holds at most its cap of connections; a head that cannot end is
// refused at its limit; a connection serves its count of requests.
TEST_F(Served, WaitingClientsHoldNoWorker) {
  ServerConfig config = unlimited();
  config.threads = 1;
  config.max_connections_per_client = 2;
  // Long enough that every waiting connection is still held while the new
  // client is served on a slow machine.
  config.header_timeout_seconds = 2;
  config.keep_alive_timeout_seconds = 2;
  config.max_requests_per_connection = 3;
  serve(std::move(config));

  // From each of three addresses, two connections answered once: one then
  // idles, the other stalls halfway through its next request line.
  std::vector<std::unique_ptr<testing::RawConnection>> idle, slow;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (auto* group : {&idle, &slow}) {
      group->push_back(std::make_unique<testing::RawConnection>(port_, address));
      ASSERT_TRUE(group->back()->send_all(kHealth));
      EXPECT_EQ(testing::answer_status(group->back()->read_answer()), 200);
    }
    ASSERT_TRUE(slow.back()->send_all("GET /api/v1/hea"));
  }
  bool closed = false;
  {
    // A third from one of those addresses is closed unanswered; another
    // address is served at once, while all six still wait.
    testing::RawConnection third(port_, "127.0.0.2");
    ASSERT_TRUE(third.send_all(kHealth));
    EXPECT_EQ(third.read_until_closed(&closed), "");
    EXPECT_TRUE(closed);
    testing::RawConnection fresh(port_);
    ASSERT_TRUE(fresh.send_all(kHealth));
    EXPECT_EQ(testing::answer_status(fresh.read_answer()), 200);
    for (const auto* group : {&idle, &slow}) {
      for (const auto& conn : *group) EXPECT_TRUE(open_and_silent(*conn));
    }
  }
  // At their deadlines the idle connections close silently and the cut
  // heads are answered 408; then the address has room again.
  for (const auto& conn : idle) {
    EXPECT_EQ(conn->read_until_closed(&closed), "");
    EXPECT_TRUE(closed);
  }
  for (const auto& conn : slow) expect_only_answer(*conn, 408, "Request Timeout");
  testing::RawConnection again(port_, "127.0.0.2");
  ASSERT_TRUE(again.send_all(kHealth));
  EXPECT_EQ(testing::answer_status(again.read_answer()), 200);

  // Heads that cannot end: a request line past its limit, headers past the
  // head's.
  std::string headers = "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n";
  while (headers.size() <= kMaxHeadBytes) headers += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  const struct {
    std::string bytes;
    int status;
    const char* detail;
  } endless[] = {{"GET /api/v1/health?" + std::string(40 * 1024, 'a'), 414, "URI Too Long"},
                 {headers, 431, "Request Header Fields Too Large"}};
  for (const auto& c : endless) {
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.bytes));
    expect_only_answer(conn, c.status, c.detail);
  }

  // Four pipelined requests: three answers, the last closing.
  testing::RawConnection busy(port_);
  ASSERT_TRUE(busy.send_all(kHealth + kHealth + kHealth + kHealth));
  const std::string answers = busy.read_until_closed(&closed);
  EXPECT_TRUE(closed);
  std::size_t count = 0;
  for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << answers;
  EXPECT_NE(answers.find("Connection: close"), std::string::npos) << answers;
}

// A load in a mode this build cannot decode fails at once and registers
// nothing; the same container in "native_cpu" still serves.
TEST_F(Served, LoadsInModesThisBuildCannotDecodeFail) {
  serve(unlimited());
  httplib::Client c = client();
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"native_cuda", "fake runtime has no CUDA device"},
      {"tcnn_cuda",
       "decode mode 'tcnn_cuda' needs the tensor library's chunk network loader, which this "
       "program has not installed"},
  };
  for (const auto& m : cases) {
    for (const char* file : {"tiled.zorv", "single.zorv"}) {
      SCOPED_TRACE(std::string(m.mode) + " " + file);
      expect_answer(c.Post("/api/v1/load",
                           core::json_dumps(Json{{"file_path", file}, {"mode", m.mode}}),
                           "application/json"),
                    500, std::string("Failed to load file: ") + m.reason);
    }
  }
  EXPECT_EQ(core::json_loads(c.Get("/api/v1/health")->body)["loaded_files"], 0);
  EXPECT_EQ(app_->registry().loaded_count(), 0);
  const std::string id = load(c, "tiled.zorv");
  const auto series = c.Get("/api/v1/" + id + "/pixel-series?row=3&col=4");
  ASSERT_TRUE(series);
  EXPECT_EQ(values_of(core::json_loads(series->body)),
            expected_values(root_ / "tiled.zorv", 3, 4, true));
  EXPECT_EQ(core::json_loads(c.Get("/api/v1/health")->body)["loaded_files"], 1);
}

using test::ChildServer;

// The program: keys from the environment, one start line that shows their
// count only, SIGTERM stops it with status 0.
TEST_F(Served, ProgramStartsServesAndStopsOnSignal) {
  const std::string key = "prog-key-0123456789";
  testing::ScopedEnv keys("ZORVKIT_API_KEYS", " " + key + " ,other-key");
  testing::ScopedEnv file("ZORVKIT_API_KEYS_FILE", std::nullopt);
  const fs::path out = dir_ / "out.txt";
  // The program decodes through the built-in runtime, which a load now
  // reaches: its container holds the layout's count of weights.
  const auto weights = native::model_layout(test::network(4)).weight_count;
  test::write_single(root_ / "native.zorv", test::kSide, test::kSide, 4,
                     std::vector<float>(static_cast<std::size_t>(weights), 0.25f));
  ChildServer child(out, {"--port", "0", "--allowed-root", root_.string()});
  std::string text;
  const int port = child.port(text);
  ASSERT_GT(port, 0) << text;
  EXPECT_NE(text.find("2 API keys"), std::string::npos) << text;
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/api/v1/health")->status, 200);
  const auto loaded = c.Post("/api/v1/load", httplib::Headers{{"X-API-Key", key}},
                             R"({"file_path": "native.zorv", "mode": "native_cpu"})", "application/json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 200) << loaded->body;
  EXPECT_EQ(loaded->body.find(key), std::string::npos);
  c.stop();
  EXPECT_EQ(child.stop(), 0);
  EXPECT_EQ(testing::read_file(out).find(key), std::string::npos);
}

// A container whose weights section inflates to 512 MiB is refused at load,
// before it costs the server the memory it claims.
TEST_F(Served, LoadRefusesAWeightsSectionThatInflatesPastItsRecord) {
  serve(unlimited());
  testing::write_oversized_weights_container(root_ / "inflating.zorv", std::uint64_t{512} << 20);
  httplib::Client c = client();
  const testing::AllocationPeak peak;
  const auto res = c.Post("/api/v1/load",
                          R"({"file_path": "inflating.zorv", "mode": "native_cpu"})",
                          "application/json");
  EXPECT_LT(peak.peak_bytes(), std::int64_t{64} << 20);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  const std::string detail = core::json_loads(res->body).at("detail").get<std::string>();
  EXPECT_TRUE(detail.starts_with("Failed to load file: ")) << detail;
  EXPECT_NE(detail.find(": weights section is invalid: zstd frame declares 536870912 bytes"),
            std::string::npos)
      << detail;
  EXPECT_EQ(app_->registry().loaded_count(), 0);
}

// `/load` opens the file once and reads what it opened: a name that is a
// FIFO, or is swapped for one while loads run, is answered 404 at once and
// holds no worker, and the server still stops; a link out of the roots is
// refused as before.
class ServedLoad : public Served {};

TEST_F(ServedLoad, FifosAreNotFoundAtOnceAndHoldNoWorker) {
  ServerConfig config = unlimited();
  config.threads = 2;  // two blocked opens would leave nobody to answer
  serve(std::move(config));
  ASSERT_EQ(::mkfifo((root_ / "pipe.zorv").c_str(), 0600), 0);
  testing::TempDir outside;
  test::write_single(outside / "out.zorv");
  fs::create_symlink(outside / "out.zorv", root_ / "out.zorv");
  httplib::Client c = client();
  c.set_read_timeout(10);
  c.set_tcp_nodelay(true);  // loads are posted head and body apart
  const auto post = [&c](const std::string& path) {
    return c.Post("/api/v1/load", core::json_dumps(Json{{"file_path", path}, {"mode", "native_cpu"}}),
                  "application/json");
  };
  expect_answer(post("pipe.zorv"), 404, "File not found: pipe.zorv");
  expect_answer(post("out.zorv"), 403, "File path is outside the allowed directories.");

  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    const fs::path staged = root_ / "staged";
    for (int i = 0; !stop.load(); ++i) {
      std::error_code ec;
      if (i % 2 == 0) {
        fs::create_hard_link(root_ / "single.zorv", staged, ec);
      } else {
        ::mkfifo(staged.c_str(), 0600);
      }
      fs::rename(staged, root_ / "swap.zorv", ec);
    }
  });
  const Json expected = expected_values(root_ / "single.zorv", 2, 5, true);
  for (int i = 0; i < 40; ++i) {
    const auto res = post("swap.zorv");
    ASSERT_TRUE(res) << "load " << i << " got no answer";
    if (res->status == 404) {
      EXPECT_EQ(core::json_loads(res->body), Json({{"detail", "File not found: swap.zorv"}}));
      continue;
    }
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string id = core::json_loads(res->body).at("file_id");
    const auto read = c.Get("/api/v1/" + id + "/pixel-series?row=2&col=5");
    ASSERT_TRUE(read);
    EXPECT_EQ(values_of(core::json_loads(read->body)), expected);
    EXPECT_EQ(c.Delete("/api/v1/" + id)->status, 204);
  }
  stop = true;
  c.stop();
  app_->stop();
  app_.reset();
}

// The transport: every connection's bytes read as one request sequence
// whatever their framing, and no client holds a worker or more than its
// address's share of the server.
using ServedTransport = Served;

const std::string kLoadBody = R"({"file_path": "tiled.zorv", "mode": "native_cpu"})";

std::string chunked_load(const std::string& version, const std::string& headers,
                         const std::string& framed_body) {
  return "POST /api/v1/load " + version + "\r\nHost: zorv\r\nContent-Type: application/json\r\n" +
         headers + "\r\n" + framed_body;
}

std::string valid_load() {
  return load_head("Content-Length: " + std::to_string(kLoadBody.size()) + "\r\n") + kLoadBody;
}

// Each framing is followed on its connection by a valid load: a body that
// two readers could split differently is answered once and nothing after
// it runs; a valid framing is served and the load behind it runs once.
TEST_F(ServedTransport, ChunkFramingIsReadOneWayOnly) {
  ServerConfig config = unlimited();
  config.max_body_bytes = 1000;
  serve(std::move(config));
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const struct {
    const char* why;
    std::string request;
    int status;
  } refused[] = {
      {"no CRLF after data", chunked_load("HTTP/1.1", te, "2\r\n{}XX\r\n"), 400},
      // A lenient reader takes the "1" into the next size line and reads
      // one body of 19 bytes; the strict one refuses the framing.
      {"size digit after data",
       chunked_load("HTTP/1.1", te,
                    "2\r\n{}1\r\n1\r\n" + std::string(17, ' ') + "\r\n0\r\n\r\n"),
       400},
      {"0x size", chunked_load("HTTP/1.1", te, "0x2\r\n{}\r\n0\r\n\r\n"), 400},
      {"space before size", chunked_load("HTTP/1.1", te, " 2\r\n{}\r\n0\r\n\r\n"), 400},
      {"signed size", chunked_load("HTTP/1.1", te, "+2\r\n{}\r\n0\r\n\r\n"), 400},
      {"bare LF", chunked_load("HTTP/1.1", te, "2\n{}\r\n0\r\n\r\n"), 400},
      {"size past the limit", chunked_load("HTTP/1.1", te, "FFFFFFFF\r\n"), 413},
      {"HTTP/1.0 chunked",
       chunked_load("HTTP/1.0", te + "Connection: Keep-Alive\r\n", "2\r\n{}\r\n0\r\n\r\n"), 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.request + valid_load()));
    expect_only_answer(conn, c.status,
                       c.status == 413 ? "Request body too large." : "Bad Request");
    EXPECT_EQ(app_->registry().loaded_count(), 0);
  }

  const std::string half = kLoadBody.substr(0, 10);
  const std::string rest = kLoadBody.substr(10);
  const struct {
    const char* why;
    std::string request;
  } served[] = {
      {"any-case chunked", chunked_load("HTTP/1.1", "Transfer-Encoding: CHUNKED\r\n",
                                        chunk(half) + chunk(rest) + "0\r\n\r\n")},
      {"extensions and trailer",
       chunked_load("HTTP/1.1", te,
                    "a;x=1\r\n" + half + "\r\n" + chunk(rest) + "0;end\r\nX-T: 1\r\n\r\n")},
      {"00 last chunk", chunked_load("HTTP/1.1", te, chunk(kLoadBody) + "00\r\n\r\n")},
      {"equal duplicate lengths",
       load_head("Content-Length: " + std::to_string(kLoadBody.size()) +
                 "\r\nContent-Length: " + std::to_string(kLoadBody.size()) + "\r\n") +
           kLoadBody},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.why);
    app_->registry().unload_all();
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.request + valid_load()));
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
    EXPECT_EQ(app_->registry().loaded_count(), 2);
  }
  // An empty body, however framed, is the handler's to judge, and the
  // connection goes on.
  for (const std::string& empty :
       {load_head("Content-Length: 0\r\n"), chunked_load("HTTP/1.1", te, "0\r\n\r\n")}) {
    SCOPED_TRACE(empty);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(empty + kHealth));
    expect_raw_answer(conn.read_answer(), 422,
                      "Invalid JSON body: Expecting value: line 1 column 1 (char 0)");
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
  }
}

// With one worker, a client that never reads its pipelined answers and one
// that never finishes its body hold none: a new client is answered while
// both are held, and stopping the server ends them all.
TEST_F(ServedTransport, SlowClientsHoldNoWorker) {
  ServerConfig config = unlimited();
  config.threads = 1;
  config.header_timeout_seconds = 30;
  serve(std::move(config));
  testing::RawConnection reader(port_, "127.0.0.2");
  const int small = 4096;
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string pipelined;
  const std::string openapi = "GET /openapi.json HTTP/1.1\r\nHost: zorv\r\n\r\n";
  // Far more answer than the two sockets' buffers hold.
  for (int i = 0; i < 2000; ++i) pipelined += openapi;
  ASSERT_TRUE(reader.send_all(pipelined));
  testing::RawConnection dripper(port_, "127.0.0.3");
  ASSERT_TRUE(dripper.send_all(load_head("Content-Length: 100\r\n") + "{\"file"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    // Well under the 10 s an answer may take to be written.
    testing::RawConnection fresh(port_, "127.0.0.4", 5);
    ASSERT_TRUE(fresh.send_all(kHealth));
    EXPECT_EQ(testing::answer_status(fresh.read_answer()), 200);
  }
  EXPECT_TRUE(open_and_silent(dripper));
  app_->stop();
  bool closed = false;
  dripper.read_until_closed(&closed);
  EXPECT_TRUE(closed);
}

// A connection counts against its address until it is closed, lingering
// included: one address that is refused connection after connection never
// holds more than its cap, and gets room back as they close.
TEST_F(ServedTransport, ClosingConnectionsCountAgainstTheirAddress) {
  ServerConfig config = unlimited();
  config.max_connections_per_client = 2;
  serve(std::move(config));
  std::vector<std::unique_ptr<testing::RawConnection>> refused;
  bool closed = false;
  for (int i = 0; i < 2; ++i) {
    refused.push_back(std::make_unique<testing::RawConnection>(port_, "127.0.0.5"));
    ASSERT_TRUE(refused.back()->send_all("BAD\r\n\r\n"));
    // Answered and shut; the client keeps its end open, so the server
    // lingers on it.
    EXPECT_EQ(testing::answer_status(refused.back()->read_until_closed(&closed)), 400);
  }
  for (int i = 0; i < 3; ++i) {
    testing::RawConnection over(port_, "127.0.0.5");
    // Closed at once: the send may already fail.
    over.send_all("BAD\r\n\r\n");
    EXPECT_EQ(over.read_until_closed(&closed), "");
    EXPECT_TRUE(closed);
  }
  refused.clear();
  for (int i = 0; i < 200; ++i) {
    testing::RawConnection again(port_, "127.0.0.5");
    if (!again.send_all(kHealth)) continue;
    const std::string answer = again.read_answer();
    if (!answer.empty()) {
      EXPECT_EQ(testing::answer_status(answer), 200);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the address never got room back";
}

// Lingering has a cap of its own, a quarter of the connections the server
// may hold: 16 under an open-file limit of 144 (128 are left to the
// handlers), so 4. Past it a closing connection is closed at once, which
// its client sees as a reset once it sends on; one that lingers is still
// drained.
TEST_F(ServedTransport, LingeringStopsAtItsCap) {
  constexpr std::size_t kCap = 4;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(144, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  serve(unlimited());
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::vector<std::unique_ptr<testing::RawConnection>> closing;
  const auto first = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kCap + 2; ++i) {
    closing.push_back(std::make_unique<testing::RawConnection>(port_));
    ASSERT_TRUE(closing.back()->send_all("BAD\r\n\r\n"));
    // Answered and shut either way; the client keeps its end open.
    bool closed = false;
    EXPECT_EQ(testing::answer_status(closing.back()->read_until_closed(&closed)), 400);
    EXPECT_TRUE(closed);
  }
  for (const auto& conn : closing) conn->send_all("more");
  // Lingering lasts a second: on a machine so loaded that these few
  // requests took most of it, the first ones may have stopped lingering
  // already, and the count below would say nothing about the cap.
  if (std::chrono::steady_clock::now() - first > std::chrono::milliseconds(600)) {
    GTEST_SKIP() << "the requests took too long to judge the cap";
  }
  // A reset comes back at once from a connection closed at once; one that
  // lingers drains what comes and sends nothing.
  const auto reset = [](const testing::RawConnection& conn, int wait_ms) {
    pollfd p{conn.fd(), 0, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  };
  for (std::size_t i = kCap; i < closing.size(); ++i) {
    EXPECT_TRUE(reset(*closing[i], 5000)) << "connection " << i << " past the cap lingered";
  }
  std::size_t lingering = 0;
  for (std::size_t i = 0; i < closing.size(); ++i) lingering += reset(*closing[i], 0) ? 0 : 1;
  EXPECT_EQ(lingering, kCap);
}

constexpr std::int64_t kLongBands = 8;

// A one-chunk container of `frames` dates over 4 x 4 pixels and 8 bands, so
// that a band list repeating one index makes a large answer; with
// `name_bytes`, each band is named by that many of its own letter; with
// `date_keys`, its global start and end dates are maps of that many keys.
void write_long(const fs::path& path, std::int64_t frames, std::size_t name_bytes = 0,
                std::size_t date_keys = 0,
                std::vector<float> weights = {0.5f, 1.5f, -1.0f, 2.0f}) {
  std::vector<std::string> dates;
  for (std::int64_t t = 0; t < frames; ++t) {
    dates.push_back(std::to_string(2000 + t / 12) + "-" + (t % 12 < 9 ? "0" : "") +
                    std::to_string(t % 12 + 1) + "-01");
  }
  testing::TestChunk c;
  c.core = {{0, frames}, {0, 4}, {0, 4}};
  c.model_config = test::network(kLongBands);
  c.weights = std::move(weights);
  format::Meta meta =
      date_keys == 0 ? testing::test_meta(frames, 4, 4, kLongBands, dates)
                     : testing::test_meta(frames, 4, 4, kLongBands, dates,
                                          testing::key_map(date_keys), testing::key_map(date_keys));
  if (name_bytes > 0) {
    for (std::size_t b = 0; b < meta.bands.size(); ++b) {
      meta.bands[b].name = std::string(name_bytes, static_cast<char>('a' + b));
    }
  }
  testing::write_test_container(path, meta, reader::Manifest{}, {c});
}

// A band list of `count` indices, `first` and every `step`-th after it
// (modulo the bands).
std::string band_list(int count, int first = 1, int step = 0) {
  std::string bands;
  for (int i = 0; i < count; ++i) {
    bands += (i == 0 ? "" : ",") + std::to_string((first + i * step) % kLongBands);
  }
  return bands;
}

std::vector<std::int64_t> band_indices(const std::string& list) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    out.push_back(std::stoll(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

// A pixel-series request for the band list `bands` (none: every band) on
// its own connection.
std::string series_request_for(const std::string& id, const std::string& bands) {
  return "GET /api/v1/" + id + "/pixel-series?row=1&col=2" +
         (bands.empty() ? "" : "&bands=" + bands) + " HTTP/1.1\r\nHost: zorv\r\n\r\n";
}

// A request for a file's `route` ("bands", "timestamps") on its own
// connection.
std::string file_request(const std::string& id, const std::string& route) {
  return "GET /api/v1/" + id + "/" + route + " HTTP/1.1\r\nHost: zorv\r\n\r\n";
}

// A pixel-series request for `repeats` copies of band 1.
std::string series_request(const std::string& id, int repeats) {
  return series_request_for(id, band_list(repeats));
}

// What a render reserves for `bands` of file `id` (none: every band).
std::int64_t reservation(ApiApp& app, const std::string& id, const std::string& bands) {
  std::optional<std::vector<std::int64_t>> indices;
  if (!bands.empty()) indices = band_indices(bands);
  return api::v1::pixel_series_render_bytes(*app.registry().get_metadata(id), indices);
}

// Waits up to `ms` for the server's first answer bytes.
bool answer_arrives(const testing::RawConnection& conn, int ms) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

using Connections = std::vector<std::unique_ptr<testing::RawConnection>>;

// The smallest budget accepted answers every route on a small file: one
// small answer's reservation holds the health check, the route list and
// an error, and the file's answers fit what large answers may hold.
TEST_F(ServedTransport, SmallestBudgetAnswersEveryRoute) {
  serve_budget(kMinAnswerBudgetBytes, 4);
  EXPECT_EQ(app_->http_server()->answer_budget_bytes(), kMinAnswerBudgetBytes);
  httplib::Client c = client();
  EXPECT_EQ(c.Get("/api/v1/health")->status, 200);
  EXPECT_EQ(c.Get("/openapi.json")->status, 200);
  const std::string id = load(c, "tiled.zorv");
  for (const char* route : {"/bands", "/timestamps", "/pixel-series?row=1&col=2"}) {
    const auto res = c.Get("/api/v1/" + id + route);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << route << ": " << res->body;
  }
  EXPECT_EQ(c.Get("/api/v1/" + id + "/pixel-series?row=99&col=2")->status, 400);
  EXPECT_EQ(c.Delete("/api/v1/" + id)->status, 204);
  EXPECT_EQ(c.Get("/api/v1/health")->status, 200);
}

// Answers rendered and not read count against the server's budget, which
// they never pass: renders wait for room until answers are written, the
// cheap requests are answered meanwhile, every answer comes whole once
// read, and a render that alone passes the budget is refused.
TEST_F(ServedTransport, AnswersHeldStayWithinTheBudget) {
  write_long(root_ / "long.zorv", 200);
  constexpr std::int64_t kBudget = 16 << 20;
  serve_budget(kBudget, 4);
  httplib::Client c = client();
  const std::string id = load(c, "long.zorv");
  const HttpServer& server = *app_->http_server();
  EXPECT_EQ(server.answer_budget_bytes(), kBudget);
  {
    // About 15.8 MB at its render's peak, past the large answers' 14 MiB.
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(series_request(id, 3000)));
    const std::string answer = conn.read_answer();
    EXPECT_EQ(testing::answer_status(answer), 507) << answer.substr(0, 300);
    EXPECT_NE(testing::answer_body(answer).find("Answer too large"), std::string::npos);
    EXPECT_NE(testing::answer_body(answer).find("Ask for fewer bands."), std::string::npos);
  }
  // 6 answers of about 5.8 MB, more than the sockets' buffers take, and
  // 7.9 MB at each render's peak, to clients that do not read: one answer
  // and one render fit the large answers' 14 MiB at once, not two answers
  // and a render.
  constexpr int kReaders = 6;
  Connections readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<testing::RawConnection>(port_, "127.0.0.2", 60));
    ASSERT_TRUE(readers.back()->send_all(series_request(id, 1500)));
  }
  // An answer held unread and the next render's reservation.
  for (int i = 0; i < 600 && server.held_answer_bytes() < (12 << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(server.held_answer_bytes(), 12 << 20);
  {
    // The large lanes render or wait for room; a cheap request is answered
    // all the same.
    testing::RawConnection fresh(port_, "127.0.0.3", 5);
    ASSERT_TRUE(fresh.send_all(kHealth));
    EXPECT_EQ(testing::answer_status(fresh.read_answer()), 200);
  }
  std::vector<std::string> answers(kReaders);
  {
    std::vector<std::jthread> reading;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      reading.emplace_back([&answers, &readers, i] {
        answers[i] = readers[i]->read_answer();
      });
    }
  }
  for (const std::string& answer : answers) {
    ASSERT_EQ(testing::answer_status(answer), 200) << answer.substr(0, 300);
    const Json body = core::json_loads(testing::answer_body(answer));
    ASSERT_EQ(body.at("series").size(), 200u);
    EXPECT_EQ(body.at("series")[0].at("values").size(), 1500u);
  }
  EXPECT_LE(server.held_answer_high_water(), kBudget);
  for (int i = 0; i < 200 && server.held_answer_bytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.held_answer_bytes(), 0);
}

// A render reserves what it holds: a pixel series its answer's text and
// the series it decodes, the strings of its dates and band entries
// included once per requested index; a file's bands and dates the text
// of their answers, however large the file's names and global dates.
// Measured on the heap while its answer waits unread, the render's peak
// stays within its reservation (beside the request's own handling), and
// so does its answer. A band list of long names whose render alone passes
// what large answers may hold is refused before it renders.
TEST_F(ServedTransport, ReservationsCoverWhatRendersHold) {
  write_long(root_ / "long.zorv", 200);
  write_long(root_ / "names.zorv", 3, 16 * 1024, 20000);
  constexpr std::int64_t kBudget = 64 << 20;
  // A request's parsing and routing, outside any reservation.
  constexpr std::int64_t kRequestBytes = 256 << 10;
  serve_budget(kBudget, 4);
  httplib::Client c = client();
  const std::string long_id = load(c, "long.zorv");
  const std::string names_id = load(c, "names.zorv");
  const Json& names = *app_->registry().get_metadata(names_id);
  struct Case {
    const char* name;
    std::string request;
    std::int64_t reserved;
    int status;
  };
  const auto series = [this](const char* name, const std::string& id, const std::string& bands,
                             int status) {
    return Case{name, series_request_for(id, bands), reservation(*app_, id, bands), status};
  };
  const Case cases[] = {
      series("many values", long_id, band_list(1500), 200),
      series("long names, each band many times", names_id, band_list(500, 0, 1), 200),
      series("long names, every band", names_id, "", 200),
      series("long names past the large answers' share", names_id, band_list(4000, 0, 3), 507),
      {"long names' bands", file_request(names_id, "bands"),
       models::BandsResponse{names_id, names}.text_bound(), 200},
      {"global dates of 20,000 keys", file_request(names_id, "timestamps"),
       models::TimestampsResponse{names_id, names}.text_bound(), 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::RawConnection conn(port_, "127.0.0.1", 60);
    std::int64_t peak = 0;
    {
      const testing::AllocationPeak heap;
      ASSERT_TRUE(conn.send_all(k.request));
      ASSERT_TRUE(answer_arrives(conn, 60000));
      peak = heap.peak_bytes();
    }
    const std::string answer = conn.read_answer();
    ASSERT_EQ(testing::answer_status(answer), k.status) << answer.substr(0, 300);
    if (k.status == 200) {
      EXPECT_LE(static_cast<std::int64_t>(testing::answer_body(answer).size()), k.reserved);
      EXPECT_LE(peak, k.reserved + kRequestBytes);
    } else {
      EXPECT_NE(testing::answer_body(answer).find("Answer too large"), std::string::npos);
      EXPECT_LT(peak, kRequestBytes);
    }
  }
  EXPECT_LE(app_->http_server()->held_answer_high_water(), kBudget);
}

// Many clients asking a file with large global dates and long band names
// for its dates, its bands and its series on a small budget: every render
// waits for room instead of being refused after it rendered, every client
// gets its whole answer, a new client's health check is answered
// meanwhile, and the server's count never passes the budget.
TEST_F(ServedTransport, FileAnswersOfManyClientsStayWithinTheBudget) {
  write_long(root_ / "attrs.zorv", 3, 16 * 1024, 20000);
  constexpr std::int64_t kBudget = 2 << 20;
  serve_budget(kBudget, 4);
  httplib::Client c = client();
  const std::string id = load(c, "attrs.zorv");
  const std::string requests[] = {file_request(id, "timestamps"), file_request(id, "bands"),
                                  series_request_for(id, band_list(40, 0, 1))};
  constexpr int kPerRequest = 12;
  std::vector<std::string> answers(std::size(requests) * kPerRequest);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([this, &answers, &requests, i] {
        testing::RawConnection conn(port_, "127.0.0." + std::to_string(2 + i % 8), 60);
        if (conn.send_all(requests[i % std::size(requests)])) answers[i] = conn.read_answer();
      });
    }
    testing::RawConnection fresh(port_, "127.0.0.20", 30);
    ASSERT_TRUE(fresh.send_all(kHealth));
    EXPECT_EQ(testing::answer_status(fresh.read_answer()), 200);
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(testing::answer_status(answers[i]), 200) << answers[i].substr(0, 300);
    const Json body = core::json_loads(testing::answer_body(answers[i]));
    switch (i % std::size(requests)) {
      case 0:
        EXPECT_EQ(body.at("global_start").size(), 20000u);
        break;
      case 1:
        EXPECT_EQ(body.at("bands").at(7).at("name").get<std::string>().size(), 16u * 1024);
        break;
      default:
        EXPECT_EQ(body.at("bands").size(), 40u);
    }
  }
  const HttpServer& server = *app_->http_server();
  EXPECT_LE(server.held_answer_high_water(), kBudget);
  for (int i = 0; i < 200 && server.held_answer_bytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.held_answer_bytes(), 0);
}

// An answer about a file that alone would pass what large answers may
// hold is refused before it renders, saying the file's answer is larger
// than that share (its client can change nothing); a load whose answer
// would pass it loads nothing. The file's other answers are given.
TEST_F(ServedTransport, FileAnswersPastTheLargeShareAreRefused) {
  write_long(root_ / "names.zorv", 3, 160 << 10);
  write_long(root_ / "dates.zorv", 3, 0, 50000);
  constexpr std::int64_t kBudget = 1 << 20;
  serve_budget(kBudget, 4);
  const std::string share =
      "This file's answer is larger than the server's share for large answers (" +
      std::to_string(kBudget - kBudget / 8) + " bytes).";
  httplib::Client c = client();
  const auto refused = c.Post(
      "/api/v1/load", core::json_dumps(Json{{"file_path", "names.zorv"}, {"mode", "native_cpu"}}),
      "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_NE(refused->body.find(share), std::string::npos) << refused->body;
  EXPECT_EQ(app_->registry().loaded_count(), 0);

  const std::string id = load(c, "dates.zorv");
  const auto stamps = c.Get("/api/v1/" + id + "/timestamps");
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->status, 507);
  EXPECT_NE(stamps->body.find("Answer too large"), std::string::npos) << stamps->body;
  EXPECT_NE(stamps->body.find(share), std::string::npos) << stamps->body;
  EXPECT_EQ(c.Get("/api/v1/" + id + "/bands")->status, 200);
  EXPECT_EQ(c.Get("/api/v1/" + id + "/pixel-series?row=1&col=1")->status, 200);
  const HttpServer& server = *app_->http_server();
  for (int i = 0; i < 200 && server.held_answer_bytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.held_answer_bytes(), 0);
}

// The status of the answer that starts arriving on `conn` (0 when the
// connection ends first); the rest is left unread.
int first_status(testing::RawConnection& conn) {
  std::string head;
  char buf[64];
  while (head.size() < 12) {
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return testing::answer_status(head);
}

// The program under an address-space limit (as `ulimit -v` sets one; set
// here once it has loaded its file and served once), on a budget set far
// past the limit's room: 32 clients asking for series of 4,000 band
// indices, more than the process may map at once, each get an answer
// (200, or 500 where memory ran out), and the process goes on: it
// answers its health check and a series afterwards and stops with status
// 0.
TEST_F(ServedTransport, ProgramOutOfAddressSpaceFailsRequestsNotItself) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  const auto weights = native::model_layout(test::network(kLongBands)).weight_count;
  write_long(root_ / "long.zorv", 200, 0, 0,
             std::vector<float>(static_cast<std::size_t>(weights), 0.25f));
  ChildServer child(dir_ / "out.txt", {"--port", "0", "--allowed-root", root_.string(),
                                       "--threads", "8", "--no-rate-limit",
                                       "--answer-budget-bytes", std::to_string(512 << 20)});
  std::string text;
  const int port = child.port(text);
  ASSERT_GT(port, 0) << text;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  const auto loaded = c.Post("/api/v1/load", R"({"file_path": "long.zorv", "mode": "native_cpu"})",
                             "application/json");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->status, 200) << loaded->body;
  const std::string id = core::json_loads(loaded->body).at("file_id").get<std::string>();
  const std::string small = "/api/v1/" + id + "/pixel-series?row=1&col=2&bands=0,1";
  ASSERT_EQ(c.Get(small)->status, 200);
  // Room for a few of the 21 MB renders, not for the crowd's.
  const rlimit limit{static_cast<rlim_t>(testing::status_bytes(child.pid(), "VmSize") + (64 << 20)),
                     RLIM_INFINITY};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_AS, &limit, nullptr), 0);

  std::vector<int> statuses(32, 0);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      clients.emplace_back([&statuses, &id, port, i] {
        try {
          testing::RawConnection conn(port, "127.0.0." + std::to_string(2 + i / 16), 60);
          if (conn.send_all(series_request(id, 4000))) statuses[i] = first_status(conn);
        } catch (const std::runtime_error&) {
          // No server left to connect to: no status.
        }
      });
    }
  }
  int out_of_memory = 0;
  for (const int status : statuses) {
    EXPECT_TRUE(status == 200 || status == 500 || status == 507) << status;
    out_of_memory += status == 500 ? 1 : 0;
  }
  EXPECT_GT(out_of_memory, 0) << "the limit left room for every render";
  ASSERT_TRUE(child.alive()) << testing::read_file(dir_ / "out.txt");
  EXPECT_EQ(c.Get("/api/v1/health")->status, 200);
  EXPECT_EQ(c.Get(small)->status, 200);
  c.stop();
  EXPECT_EQ(child.stop(), 0);
}

// Reads one answer on `fd` into `buffer` without allocating: until its
// Content-Length is in, the connection ends or `buffer` is full. Returns
// its status code (0 when no status line came).
int answer_status_in_place(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    const std::string_view text(buffer.data(), got);
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos) continue;
    std::size_t length = 0;
    const auto at = text.find("Content-Length: ");
    if (at != std::string_view::npos && at < head_end) {
      std::from_chars(text.data() + at + 16, text.data() + head_end, length);
    }
    if (got >= head_end + 4 + length) break;
  }
  const std::string_view text(buffer.data(), got);
  int status = 0;
  if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
    std::from_chars(text.data() + 9, text.data() + 12, status);
  }
  return status;
}

// A load whose body is a tree of a few hundred values, its request cut
// short by memory at any allocation of its handling (from reading its
// head on), with nothing admitted after the first refused, is answered
// (404 for its missing file, or 500), or has its connection closed, and
// the server goes on: its body, parsed whole or in part, is released
// without allocating. Afterwards the server answers its health check and
// holds no file.
TEST_F(Served, RequestCutShortByMemoryAtAnyAllocationFailsAlone) {
  std::string tree = "{";
  for (int k = 0; k < 40; ++k) {
    tree += (k == 0 ? "\"k" : ", \"k") + std::to_string(k) + "\": [" + std::to_string(k) +
            ", {\"v\": \"" + std::string(24, 'v') + "\", \"w\": [[], {}, [1.5]]}]";
  }
  tree += "}";
  const std::string body =
      R"({"file_path": "missing.zorv", "mode": "native_cpu", "options": )" + tree + "}";
  const std::string request = "POST /api/v1/load HTTP/1.1\r\nHost: zorv\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ServerConfig config = unlimited();
  config.threads = 2;
  std::array<char, 4096> buffer{};
  std::optional<testing::RawConnection> conn;
  const auto send_load = [&] {
    if (conn->send_all(request)) return answer_status_in_place(conn->fd(), buffer);
    return 0;
  };
  std::int64_t allocations = 0;
  {
    serve(config);
    conn.emplace(port_);
    const testing::AllocationPeak counted;
    ASSERT_EQ(send_load(), 404);
    allocations = counted.allocations();
    conn.reset();
    app_->stop();
    app_.reset();
  }
  // The server starts in the child that runs the attempts, with its
  // threads: a fork keeps only the thread that forks.
  int status = 0;
  const testing::LimitSweep sweep = testing::sweep_allocation_limits(
      testing::spread_limits(allocations, 1500), testing::LimitKind::kAllocations,
      [&] { status = send_load(); },
      [&] {
        if (!app_) serve(config);
        conn.emplace(port_);
      },
      [&] {
        conn.reset();
        if (status != 404 && status != 500 && status != 0) {
          throw core::ValueError("answered " + std::to_string(status));
        }
        testing::RawConnection health(port_);
        if (!health.send_all(kHealth) || testing::answer_status(health.read_answer()) != 200) {
          throw core::ValueError("no health answer");
        }
        if (app_->registry().loaded_count() != 0) throw core::ValueError("a file is loaded");
      },
      static_cast<std::size_t>(-1), false);
  EXPECT_EQ(sweep.failure, "");
  EXPECT_GT(sweep.finished, 0);
}

// A request whose line is `method` "/api/v1/", a segment of the longest
// length the request line's limit leaves, then `rest` (the rest of the
// path and the query); `headers` and `body` follow.
std::string longest_segment_request(const std::string& method, const std::string& rest,
                                    const std::string& headers = "", const std::string& body = "") {
  const std::string head = method + " /api/v1/";
  const std::string version = " HTTP/1.1\r\n";
  const std::string segment(kMaxRequestLineBytes - head.size() - rest.size() - version.size(), 'a');
  return head + segment + rest + version + "Host: zorv\r\n" + headers + "\r\n" + body;
}

// The program answers requests of the longest segment, query, header and
// form-part head the limits allow on every route, whatever the stack its
// threads get (a small limit, and none: glibc then gives each thread 2
// MiB), and goes on serving.
TEST_F(ServedTransport, ProgramAnswersTheLongestRequestsOnAnyStack) {
  const testing::ScopedEnv keys("ZORVKIT_API_KEYS", std::nullopt);
  const testing::ScopedEnv file("ZORVKIT_API_KEYS_FILE", std::nullopt);
  const std::string long_query = "?x=" + std::string(7900, 'q');
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"" +
                           std::string(8000, 'n') + "\"\r\n\r\n{}\r\n--B--\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } requests[] = {
      {"pixel series", longest_segment_request("GET", "/pixel-series?row=0&col=0"), 404},
      {"bands", longest_segment_request("GET", "/bands"), 404},
      {"timestamps", longest_segment_request("GET", "/timestamps"), 404},
      {"unload", longest_segment_request("DELETE", ""), 404},
      {"no route", longest_segment_request("GET", "/nothing"), 404},
      {"no route for the method", longest_segment_request("GET", ""), 404},
      {"no route, a body's method", longest_segment_request("POST", "/load"), 404},
      {"health, long query", "GET /api/v1/health" + long_query + " HTTP/1.1\r\nHost: zorv\r\n\r\n",
       200},
      {"route list, long query", "GET /openapi.json" + long_query + " HTTP/1.1\r\nHost: zorv\r\n\r\n",
       200},
      {"load, long query", "POST /api/v1/load" + long_query +
                               " HTTP/1.1\r\nHost: zorv\r\nContent-Length: 2\r\n\r\n{}",
       422},
      {"long range header",
       "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\nRange: bytes=" +
           std::string(kMaxHeaderLineBytes - 24, '1') + "-\r\n\r\n",
       200},
      {"form with a long part head",
       "POST /api/v1/load HTTP/1.1\r\nHost: zorv\r\nContent-Type: multipart/form-data; "
       "boundary=B\r\nContent-Length: " +
           std::to_string(part.size()) + "\r\n\r\n" + part,
       422},
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  const struct {
    const char* name;
    rlim_t bytes;
  } stacks[] = {{"256 KiB", rlim_t{256} << 10}, {"unlimited", RLIM_INFINITY}};
  for (const auto& stack : stacks) {
    SCOPED_TRACE(stack.name);
    // The child sizes its threads' stacks from the limit it starts with
    // (at most the hard limit, where that is lower).
    rlimit limit = saved;
    limit.rlim_cur = std::min(stack.bytes, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &limit), 0);
    ChildServer child(dir_ / "out.txt", {"--port", "0", "--threads", "2"});
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
    std::string text;
    const int port = child.port(text);
    ASSERT_GT(port, 0) << text;
    for (const auto& r : requests) {
      SCOPED_TRACE(r.name);
      testing::RawConnection conn(port);
      ASSERT_TRUE(conn.send_all(r.request));
      const std::string answer = conn.read_answer();
      EXPECT_EQ(testing::answer_status(answer), r.status) << answer.substr(0, 300);
    }
    ASSERT_TRUE(child.alive()) << testing::read_file(dir_ / "out.txt");
    testing::RawConnection conn(port);
    ASSERT_TRUE(conn.send_all(kHealth));
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
    EXPECT_EQ(child.stop(), 0);
  }
}

// The reservation of the load's answer for the file loaded under `id`:
// its text's bound and room for its head.
std::int64_t load_reservation(ApiApp& app, const std::string& id) {
  constexpr std::int64_t kAnswerHeadBytes = 1024;
  return models::LoadFileResponse{id, *app.registry().get_metadata(id)}.text_bound() +
         kAnswerHeadBytes;
}

// A load whose answer alone would pass what large answers may hold is
// refused with 507 and loads nothing, at every budget; one of exactly
// that share loads. At the smallest budget a small route's first
// reservation (256 KiB) holds more than the share, and it is the share
// that counts.
TEST_F(ServedTransport, LoadsPastTheLargeShareLoadNothingAtEveryBudget) {
  for (const std::int64_t budget : {kMinAnswerBudgetBytes, std::int64_t{1} << 20}) {
    SCOPED_TRACE(budget);
    serve_budget(budget, 2);
    const std::int64_t share = app_->http_server()->large_answer_ceiling();
    httplib::Client c = client();
    // A file whose band names are one letter each; each letter more in
    // every name adds one byte per band to the answer, each in the file's
    // name one.
    write_long(root_ / "f.zorv", 3, 1);
    const std::string base_id = load(c, "f.zorv");
    const std::int64_t base = load_reservation(*app_, base_id);
    ASSERT_EQ(c.Delete("/api/v1/" + base_id)->status, 204);
    const struct {
      const char* name;
      std::int64_t reservation;
      int status;
    } cases[] = {
        {"exactly the share", share, 200},
        {"between the share and the budget", (share + budget) / 2, 507},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      const std::int64_t grow = k.reservation - base;
      const std::string name = "f" + std::string(static_cast<std::size_t>(grow % kLongBands), 'x') +
                               ".zorv";
      write_long(root_ / name, 3, static_cast<std::size_t>(1 + grow / kLongBands));
      const auto res = c.Post("/api/v1/load",
                              core::json_dumps(Json{{"file_path", name}, {"mode", "native_cpu"}}),
                              "application/json");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, k.status) << res->body.substr(0, 300);
      if (k.status == 200) {
        const std::string id = core::json_loads(res->body).at("file_id").get<std::string>();
        EXPECT_EQ(load_reservation(*app_, id), k.reservation);
        EXPECT_EQ(c.Delete("/api/v1/" + id)->status, 204);
      } else {
        EXPECT_NE(res->body.find("Answer too large"), std::string::npos) << res->body;
      }
      EXPECT_EQ(app_->registry().loaded_count(), 0);
    }
  }
}

// Clients that ask for large answers and never read: their answers and
// the renders waiting for room never take the share kept for small
// answers, a cheap request is answered meanwhile, and once the clients
// leave, unread, the budget is given back whole.
TEST_F(ServedTransport, UnreadAnswersLeaveWithTheirClients) {
  // Answers of long band names: large and cheap to render, so that they
  // all come within the write deadline of the first.
  write_long(root_ / "names.zorv", 3, 16 * 1024);
  // Large answers may hold the budget less an eighth.
  constexpr std::int64_t kBudget = 64 << 20;
  constexpr std::int64_t kLargeCeiling = kBudget - kBudget / 8;
  // What a small answer's render reserves.
  constexpr std::int64_t kSmallAnswer = 256 << 10;
  serve_budget(kBudget, 4);
  httplib::Client c = client();
  const std::string id = load(c, "names.zorv");
  const std::string bands = band_list(360, 0, 1);
  const std::int64_t reserved = reservation(*app_, id, bands);
  std::int64_t answer_bytes = 0;
  {
    testing::RawConnection warm(port_);
    ASSERT_TRUE(warm.send_all(series_request_for(id, bands)));
    const std::string answer = warm.read_answer();
    ASSERT_EQ(testing::answer_status(answer), 200);
    answer_bytes = static_cast<std::int64_t>(answer.size());
  }
  // Answers of about 5.9 MB (more than the sockets' buffers take, and less
  // than the small answers' share), more of them than the large answers'
  // ceiling holds with the next render's reservation.
  const HttpServer& server = *app_->http_server();
  Connections readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(std::make_unique<testing::RawConnection>(port_, "127.0.0.2", 60));
    ASSERT_TRUE(readers.back()->send_all(series_request_for(id, bands)));
  }
  // Until every render has been given up for waiting: the unread answers
  // alone are held, and the next render does not fit beside them.
  bool settled = false;
  for (int i = 0; i < 1200 && !settled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::int64_t answered = 0;
    for (const auto& r : readers) answered += answer_arrives(*r, 0) ? 1 : 0;
    const std::int64_t held = server.held_answer_bytes();
    settled = held == answered * answer_bytes && held + reserved > kLargeCeiling;
  }
  ASSERT_TRUE(settled) << server.held_answer_bytes() << " bytes held";
  {
    testing::RawConnection fresh(port_, "127.0.0.3", 10);
    ASSERT_TRUE(fresh.send_all(kHealth));
    EXPECT_EQ(testing::answer_status(fresh.read_answer()), 200);
  }
  readers.clear();
  for (int i = 0; i < 500 && server.held_answer_bytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.held_answer_bytes(), 0);
  EXPECT_LE(server.held_answer_high_water(), kLargeCeiling + kSmallAnswer);
}

// A stop during large renders returns without waiting for them: they give
// up, those waiting for room too, and every connection is closed.
TEST_F(ServedTransport, StopAbandonsLargeRenders) {
  write_long(root_ / "long.zorv", 200);
  serve_budget(64 << 20, 8);
  httplib::Client c = client();
  const std::string id = load(c, "long.zorv");
  Connections readers;
  for (int i = 0; i < 24; ++i) {
    readers.push_back(std::make_unique<testing::RawConnection>(port_, "127.0.0." + std::to_string(2 + i / 8)));
    ASSERT_TRUE(readers.back()->send_all(series_request(id, 2000)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Renders reserved, or their answers held: the stop comes among them.
  EXPECT_GT(app_->http_server()->held_answer_bytes(), 0);
  const auto start = std::chrono::steady_clock::now();
  app_->stop();
  // Generous: a render gives up within a date's work.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(app_->registry().loaded_count(), 0);
  for (auto& conn : readers) {
    bool closed = false;
    conn->read_until_closed(&closed);
    EXPECT_TRUE(closed);
  }
}

// Heads as RFC 9110 and 9112 have servers read them.
TEST_F(ServedTransport, HeadsReadAsTheStandardsSay) {
  ServerConfig config;
  config.api_keys.add("k");
  serve(std::move(config));
  {
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all("GET http://zorv/api/v1/health?x=a?b HTTP/1.1\r\nHost: zorv\r\n\r\n" +
                              kHealth));
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
  }
  const struct {
    const char* why;
    std::string request;
  } closing[] = {
      {"Connection: Close", "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\nConnection: Close\r\n\r\n"},
      {"HTTP/1.0 keep-alive", "GET /api/v1/health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
  };
  for (const auto& c : closing) {
    SCOPED_TRACE(c.why);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.request + kHealth));
    bool closed = false;
    const std::string answers = conn.read_until_closed(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(testing::answer_status(answers), 200) << answers;
    EXPECT_EQ(answers.find("HTTP/1.1 ", 1), std::string::npos) << answers;
    EXPECT_NE(answers.find("Connection: close\r\n"), std::string::npos) << answers;
  }
  const std::string expect = "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(kLoadBody.size()) + "\r\n";
  {
    // Refused before it is told to go on.
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(load_head(expect)));
    expect_only_answer(conn, 401, "Missing API key. Provide X-API-Key header.");
  }
  {
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(load_head("X-API-Key: k\r\n" + expect)));
    std::string cont(25, '\0');
    ASSERT_EQ(::recv(conn.fd(), cont.data(), cont.size(), MSG_WAITALL), 25);
    EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send_all(kLoadBody));
    EXPECT_EQ(testing::answer_status(conn.read_answer()), 200);
  }
  {
    // No 1xx to an HTTP/1.0 client: its body comes unasked, and the first
    // answer is the final one.
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all("POST /api/v1/load HTTP/1.0\r\nX-API-Key: k\r\nContent-Type: "
                              "application/json\r\n" + expect + "\r\n" + kLoadBody));
    bool closed = false;
    const std::string answers = conn.read_until_closed(&closed);
    EXPECT_EQ(testing::answer_status(answers), 200) << answers;
    EXPECT_EQ(answers.find("100 Continue"), std::string::npos) << answers;
  }
  {
    // Content codings compare in any case, and the body is inflated.
    httplib::detail::gzip_compressor gzip;
    std::string body;
    gzip.compress(kLoadBody.data(), kLoadBody.size(), true, [&body](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(load_head("X-API-Key: k\r\nContent-Encoding: GZIP\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n") +
                              body));
    const std::string answer = conn.read_answer();
    EXPECT_EQ(testing::answer_status(answer), 200) << answer;
  }
  const struct {
    const char* why;
    std::string request;
    int status;
    const char* detail;
  } refused[] = {
      {"unknown coding",
       load_head("X-API-Key: k\r\nContent-Encoding: zstd\r\nContent-Length: " +
                 std::to_string(kLoadBody.size()) + "\r\n") +
           kLoadBody,
       415, "Unsupported Media Type"},
      {"target without /", "GET api/v1/health HTTP/1.1\r\nHost: zorv\r\n\r\n", 400, "Bad Request"},
      {"authority form", "GET zorv:80 HTTP/1.1\r\nHost: zorv\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(r.request + kHealth));
    expect_only_answer(conn, r.status, r.detail);
  }
}

}  // namespace
}  // namespace zorvkit::server
