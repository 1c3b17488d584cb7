// The HTTP API under load: an in-process server on 127.0.0.1 (any free
// port, rate limit off) with a 2 x 2-chunk container of 16 frames and 2
// bands (bench/tiled_container.hpp, the small network layout) loaded in
// "native_cpu". 8 keep-alive client threads send 2,000 requests per route
// (stopped at 60 s): first GET "/health", the baseline, then
// "/pixel-series" at random pixels. Reports requests/s and p99 latency of
// both and the ratio of the pixel route's requests/s to the health
// route's. Every answer is checked against the series computed beforehand
// through the facade; one wrong or failed answer fails the run.
//
// BM_HttpApiCrowdedHealth, on the default settings: a new client's
// GET "/health" latency (a fresh connection from 127.0.0.1 each time) while
// N slow clients (half a request line, then silence) and N idle keep-alive
// clients (one answered request, then silence) hold their connections from
// 127.0.0.2, against the same latency on the quiet server measured just
// before (after one warm-up request); median of 20 requests each, N = 8,
// 32 and 128. `ratio` = crowded / quiet, goal at most 10;
// `idle_closed_at_once` counts the idle clients the server closed
// unanswered for the address's connection cap.
//
// Run: build/bench/http_api_server_bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/runtime_layouts.hpp"
#include "bench/tiled_container.hpp"
#include "testing/raw_http.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/server/app.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::Json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kRequestsPerRoute = 2000;
constexpr int kPixels = 200;
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct Pixel {
  std::int64_t row, col;
  Json values;  // per frame, the expected values (null where masked)
};

struct RouteFigures {
  double requests_per_s = 0;
  double p99_ms = 0;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "http_api_server_bench: " << why << "\n";
  std::exit(1);
}

std::vector<Pixel> expected_pixels(const fs::path& path, std::int64_t side) {
  zorvkit::viewer::MultiChunkReaderShim shim(
      std::make_shared<zorvkit::dataset::ZORVDataset>(path, "native_cpu"));
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::int64_t> pick(0, side - 1);
  std::vector<Pixel> out;
  for (int i = 0; i < kPixels; ++i) {
    Pixel p{pick(rng), pick(rng), Json::array()};
    const auto series = shim.reconstruct_pixel_series(p.row, p.col);
    const auto flags = shim.get_pixel_mask_series(p.row, p.col);
    const std::size_t bands = series.dim(1);
    for (std::size_t t = 0; t < series.dim(0); ++t) {
      Json v = Json::array();
      for (std::size_t b = 0; b < bands; ++b) {
        const float x = series.span<const float>()[t * bands + b];
        const bool masked = flags.span<const std::uint8_t>()[t] != 0 || std::isnan(x);
        v.push_back(masked ? Json() : Json(static_cast<double>(x)));
      }
      p.values.push_back(std::move(v));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Sends `total` requests from kClients threads, each request built and
// checked by `send(client, i)`, which returns what was wrong (empty: the
// right answer).
template <class Send>
RouteFigures drive(int port, int total, Send send) {
  std::atomic<int> next{0};
  std::mutex latencies_mutex;
  std::vector<double> latencies;
  const auto start = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        std::vector<double> mine;
        for (int i = next++; i < total && Clock::now() - start < kTimeLimit; i = next++) {
          const auto t0 = Clock::now();
          const std::string wrong = send(client, i);
          if (!wrong.empty()) fail("request " + std::to_string(i) + ": " + wrong);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::lock_guard lock(latencies_mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  RouteFigures f;
  f.requests_per_s = static_cast<double>(latencies.size()) / seconds;
  f.p99_ms = latencies.empty() ? 0.0 : latencies[(latencies.size() * 99) / 100];
  return f;
}

void BM_HttpApiPixelSeries(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zorvkit_http_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  zorvkit::bench::TiledCube cube{.frames = 16, .side = 512, .chunk = 256, .overlap = 16, .bands = 2};
  for (int t = 0; t < cube.frames; ++t) {
    cube.stamps.push_back("2021-0" + std::to_string(t / 2 + 1) + (t % 2 == 0 ? "-01" : "-15"));
  }
  Json config = zorvkit::bench::runtime_layout(1);
  config["n_bands"] = cube.bands;
  zorvkit::bench::write_tiled_container(dir / "cube.zorv", cube, config);
  const std::vector<Pixel> pixels = expected_pixels(dir / "cube.zorv", cube.side);

  zorvkit::server::ServerConfig server_config;
  server_config.port = 0;
  server_config.rate_limit_enabled = false;
  server_config.allowed_roots = {dir};
  zorvkit::server::ApiApp app(server_config);
  const int port = app.start();
  httplib::Client loader("127.0.0.1", port);
  const auto loaded = loader.Post("/api/v1/load", R"({"file_path": "cube.zorv", "mode": "native_cpu"})",
                                  "application/json");
  if (!loaded || loaded->status != 200) fail("the container did not load");
  const std::string id = zorvkit::core::json_loads(loaded->body).at("file_id").get<std::string>();

  RouteFigures health, series;
  for (auto _ : state) {
    health = drive(port, kRequestsPerRoute, [](httplib::Client& c, int) {
      const auto r = c.Get("/api/v1/health");
      if (!r) return "no answer: " + httplib::to_string(r.error());
      if (r->status != 200 || zorvkit::core::json_loads(r->body).at("status") != "ok") return r->body;
      return std::string();
    });
    series = drive(port, kRequestsPerRoute, [&](httplib::Client& c, int i) {
      const Pixel& p = pixels[static_cast<std::size_t>(i) % pixels.size()];
      const auto r = c.Get("/api/v1/" + id + "/pixel-series?row=" + std::to_string(p.row) +
                           "&col=" + std::to_string(p.col));
      if (!r) return "no answer: " + httplib::to_string(r.error());
      if (r->status != 200) return r->body;
      const Json answer = zorvkit::core::json_loads(r->body);
      const Json& points = answer.at("series");
      if (points.size() != p.values.size()) return std::string("wrong frame count");
      for (std::size_t t = 0; t < points.size(); ++t) {
        if (points[t].at("values") != p.values[t]) {
          return "frame " + std::to_string(t) + ": " + zorvkit::core::json_dumps(points[t]) +
                 " instead of " + zorvkit::core::json_dumps(p.values[t]);
        }
      }
      return std::string();
    });
  }
  app.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  state.counters["health_req_per_s"] = health.requests_per_s;
  state.counters["health_p99_ms"] = health.p99_ms;
  state.counters["series_req_per_s"] = series.requests_per_s;
  state.counters["series_p99_ms"] = series.p99_ms;
  state.counters["ratio"] = series.requests_per_s / health.requests_per_s;
  state.SetLabel("8 clients, pixel-series vs health");
}

BENCHMARK(BM_HttpApiPixelSeries)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kLatencyRequests = 20;

// Median latency of GET "/health" from a new connection each time.
double median_health_ms(int port) {
  if (!httplib::Client("127.0.0.1", port).Get("/api/v1/health")) fail("/health did not answer");
  std::vector<double> ms;
  for (int i = 0; i < kLatencyRequests; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    const auto t0 = Clock::now();
    const auto r = client.Get("/api/v1/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) fail("/health did not answer 200 to a new client");
  }
  std::sort(ms.begin(), ms.end());
  return (ms[kLatencyRequests / 2 - 1] + ms[kLatencyRequests / 2]) / 2;
}

void BM_HttpApiCrowdedHealth(benchmark::State& state) {
  const auto crowd_size = static_cast<int>(state.range(0));
  zorvkit::server::ServerConfig config;
  config.port = 0;
  zorvkit::server::ApiApp app(config);
  const int port = app.start();
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n\r\n";
  double quiet = 0;
  double crowded = 0;
  int idle_closed_at_once = 0;
  for (auto _ : state) {
    quiet = median_health_ms(port);
    std::vector<std::unique_ptr<zorvkit::testing::RawConnection>> crowd;
    for (int i = 0; i < crowd_size; ++i) {
      auto idle = std::make_unique<zorvkit::testing::RawConnection>(port, "127.0.0.2");
      if (!idle->send_all(health) || idle->read_answer().empty()) ++idle_closed_at_once;
      crowd.push_back(std::move(idle));
      auto slow = std::make_unique<zorvkit::testing::RawConnection>(port, "127.0.0.2");
      slow->send_all("GET /api/v1/hea");
      crowd.push_back(std::move(slow));
    }
    crowded = median_health_ms(port);
  }
  app.stop();
  state.counters["quiet_ms"] = quiet;
  state.counters["crowded_ms"] = crowded;
  state.counters["ratio"] = crowded / quiet;
  state.counters["idle_closed_at_once"] = idle_closed_at_once;
  state.SetLabel(std::to_string(crowd_size) + " slow + " + std::to_string(crowd_size) +
                 " idle clients from 127.0.0.2");
}

BENCHMARK(BM_HttpApiCrowdedHealth)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
