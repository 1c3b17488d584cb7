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
// N kept-alive clients each send a valid "/health" every 1.8 s (under every
// deadline; "/health" is not rate-limited) and N more drip a request head
// one byte a second (cut at the head deadline, then connecting again), 16
// of each from every address (the per-address cap), against the same
// latency on the quiet server measured just before (after one warm-up
// request); median of 20 requests 100 ms apart, N = 128 and 1024.
// `ratio` = crowded / quiet, goal at most 10; `unanswered` counts the
// kept-alive clients' requests that got no answer (goal 0).
//
// BM_HttpApiOneFileScales: the pixel route on one loaded file against the
// same on 16 (copies of the container above, each loaded once): 16
// keep-alive clients send 4,000 pixel series, to the one file, then spread
// over the 16 files (request i to file i mod 16), after a warm-up of each.
// `ratio` = one file's requests/s / 16 files' requests/s, goal at least 0.7
// (a file's requests are not queued behind one another).
//
// BM_HttpApiGreedyClients, on the default settings with an API key and the
// rate limit on, a 640-frame 2-band container loaded: a new client's
// GET "/health" latency while 64 keyed clients from 64 addresses each
// pipeline 100 "/pixel-series" requests (within the rate limit) and never
// read an answer, and 64 more send a "/load" head and drip its body a byte
// every 0.5 s, against the quiet server's in the same run; median and
// maximum of 20 requests 100 ms apart. `ratio` = crowded / quiet median,
// goal at most 10; `crowded_max_ms` goal under 1,000; `series_answer_bytes`
// is the body of one of the pipelined answers.
//
// BM_HttpApiUnreadLargeAnswers, on the default settings (answer budget
// sized to the machine) with an API key and the rate limit on, a 200-date
// 8-band container loaded: N keyed connections (16 to an address) each
// ask once for the largest pixel series (a band list repeating one index
// up to the request line's limit) and never read; after 6 s they leave.
// Reports the process's quiet RSS (the server loaded and warm), its peak
// while they are held and its RSS 10 s after they left, the held-answer
// high-water mark of the server's own accounting against its budget, and
// a new client's GET "/health" median and maximum while they are held
// against the quiet server's; N = 128 and 512. Then, on a server of its
// own, `stop_ms`: how long stop() takes 1 s into the renders of 512 such
// clients (the second argument 1). Goals: peak
// under 1 GB, `after_over_quiet_MB` under 200, `crowded_max_ms` under
// 1,000, `stop_ms` under 2,000. Last (the second argument 2), the same
// figures for 32 connections asking for 200 bands of a 16-date file whose
// two bands have 16 KiB names, on a 32 MiB budget: goals
// `peak_over_quiet_MB` within `budget_MB` and `crowded_max_ms` under
// 1,000.
//
// BM_HttpApiReadingFileCrowd, on a 32 MiB budget, rate limit off: 64
// clients (one to an address, so that a connection closed at its request
// count and still lingering never refuses the next) that each ask, on a
// kept-alive connection,
// for a file's dates or bands again and again for 6 s, reading every
// answer whole (and keeping none of it); argument 0: a 16-date file whose
// global start and end dates are maps of 80,000 short keys each (a 2.24 MB
// timestamps answer), 1: the same with maps of 2,500 keys (about 70 KB of
// text), 2: 16 bands named by 64 KiB each (a 1 MB bands answer). Reports
// the same figures as the unread-answers runs, with the answers given and
// those refused. Goals: peak over quiet within twice the budget and under
// 1 GB, `after_over_quiet_MB` under 200, `crowded_max_ms` under 1,000,
// `refused` 0.
//
// Run: build/bench/http_api_server_bench
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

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
#include "testing/large_records.hpp"
#include "testing/raw_http.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/server/app.hpp"
#include "zorvkit/server/http_head.hpp"
#include "zorvkit/server/http_server.hpp"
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
RouteFigures drive(int port, int total, Send send, int n_clients = kClients) {
  std::atomic<int> next{0};
  std::mutex latencies_mutex;
  std::vector<double> latencies;
  const auto start = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int k = 0; k < n_clients; ++k) {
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

// The 512 x 512 cube of 16 frames and 2 bands the pixel-route benchmarks load.
void write_series_cube(const fs::path& path) {
  zorvkit::bench::TiledCube cube{.frames = 16, .side = 512, .chunk = 256, .overlap = 16, .bands = 2};
  for (int t = 0; t < cube.frames; ++t) {
    cube.stamps.push_back("2021-0" + std::to_string(t / 2 + 1) + (t % 2 == 0 ? "-01" : "-15"));
  }
  Json config = zorvkit::bench::runtime_layout(1);
  config["n_bands"] = cube.bands;
  zorvkit::bench::write_tiled_container(path, cube, config);
}
constexpr std::int64_t kSeriesSide = 512;

// The file id of `name` loaded in "native_cpu".
std::string load_file(int port, const std::string& name) {
  httplib::Client loader("127.0.0.1", port);
  const auto loaded = loader.Post(
      "/api/v1/load", zorvkit::core::json_dumps(Json{{"file_path", name}, {"mode", "native_cpu"}}),
      "application/json");
  if (!loaded || loaded->status != 200) fail(name + " did not load");
  return zorvkit::core::json_loads(loaded->body).at("file_id").get<std::string>();
}

// What is wrong with the pixel series of `p` from file `id` (empty: the
// right answer).
std::string wrong_series(httplib::Client& c, const std::string& id, const Pixel& p) {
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
}

void BM_HttpApiPixelSeries(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zorvkit_http_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  write_series_cube(dir / "cube.zorv");
  const std::vector<Pixel> pixels = expected_pixels(dir / "cube.zorv", kSeriesSide);

  zorvkit::server::ServerConfig server_config;
  server_config.port = 0;
  server_config.rate_limit_enabled = false;
  server_config.allowed_roots = {dir};
  zorvkit::server::ApiApp app(server_config);
  const int port = app.start();
  const std::string id = load_file(port, "cube.zorv");

  RouteFigures health, series;
  for (auto _ : state) {
    health = drive(port, kRequestsPerRoute, [](httplib::Client& c, int) {
      const auto r = c.Get("/api/v1/health");
      if (!r) return "no answer: " + httplib::to_string(r.error());
      if (r->status != 200 || zorvkit::core::json_loads(r->body).at("status") != "ok") return r->body;
      return std::string();
    });
    series = drive(port, kRequestsPerRoute, [&](httplib::Client& c, int i) {
      return wrong_series(c, id, pixels[static_cast<std::size_t>(i) % pixels.size()]);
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

// Median and maximum latency of GET "/health" from a new connection each
// time.
struct Latency {
  double median_ms = 0;
  double max_ms = 0;
};

Latency health_latency(int port) {
  if (!httplib::Client("127.0.0.1", port).Get("/api/v1/health")) fail("/health did not answer");
  std::vector<double> ms;
  for (int i = 0; i < kLatencyRequests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    const auto t0 = Clock::now();
    const auto r = client.Get("/api/v1/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) fail("/health did not answer 200 to a new client");
  }
  std::sort(ms.begin(), ms.end());
  return {(ms[kLatencyRequests / 2 - 1] + ms[kLatencyRequests / 2]) / 2, ms.back()};
}

// The loopback address of client `i` of a crowd, 16 to an address; `block`
// keeps two crowds apart.
std::string crowd_address(int block, int i) {
  return "127." + std::to_string(block) + "." + std::to_string(i / 16 / 250) + "." +
         std::to_string(1 + (i / 16) % 250);
}

using Connections = std::vector<std::unique_ptr<zorvkit::testing::RawConnection>>;

const std::string kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n\r\n";

// N kept-alive clients, each sending "/health" every 1.8 s on its
// connection (a new one when the server closed it); counts the requests
// that got no answer.
void keep_alive_crowd(int port, int n, const std::atomic<bool>& stop, std::atomic<int>& unanswered) {
  Connections conns(static_cast<std::size_t>(n));
  std::vector<Clock::time_point> due(static_cast<std::size_t>(n), Clock::now());
  while (!stop.load()) {
    for (int i = 0; i < n && !stop.load(); ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (Clock::now() < due[k]) continue;
      due[k] = Clock::now() + std::chrono::milliseconds(1800);
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (!conns[k]) conns[k] = std::make_unique<zorvkit::testing::RawConnection>(port, crowd_address(2, i));
        if (conns[k]->send_all(kHealth) && !conns[k]->read_answer().empty()) break;
        // Closed at its request count: once more on a new connection.
        conns[k].reset();
        if (attempt == 1) ++unanswered;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// N clients that each send one byte of a head a second, connecting again
// when the server cuts them.
void dripping_crowd(int port, int n, const std::atomic<bool>& stop) {
  Connections conns(static_cast<std::size_t>(n));
  std::vector<std::size_t> sent(static_cast<std::size_t>(n), 0);
  while (!stop.load()) {
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (conns[k]) {
        char byte = 0;
        const ssize_t r = ::recv(conns[k]->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r >= 0 || errno != EAGAIN) conns[k].reset();  // answered 408 or closed
      }
      if (!conns[k]) {
        conns[k] = std::make_unique<zorvkit::testing::RawConnection>(port, crowd_address(3, i));
        sent[k] = 0;
      }
      conns[k]->send_all(kHealth.substr(sent[k] % (kHealth.size() - 1), 1));
      ++sent[k];
    }
    for (int t = 0; t < 10 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void BM_HttpApiCrowdedHealth(benchmark::State& state) {
  const auto crowd_size = static_cast<int>(state.range(0));
  // Both ends of every connection are open files of this process, as the
  // server program raises its own limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  zorvkit::server::ServerConfig config;
  config.port = 0;
  zorvkit::server::ApiApp app(config);
  const int port = app.start();
  double quiet = 0;
  double crowded = 0;
  std::atomic<int> unanswered{0};
  for (auto _ : state) {
    quiet = health_latency(port).median_ms;
    std::atomic<bool> stop{false};
    std::jthread keep([&] { keep_alive_crowd(port, crowd_size, stop, unanswered); });
    std::jthread drip([&] { dripping_crowd(port, crowd_size, stop); });
    // Every client connected and the drips halfway through their heads.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    crowded = health_latency(port).median_ms;
    stop = true;
  }
  app.stop();
  state.counters["quiet_ms"] = quiet;
  state.counters["crowded_ms"] = crowded;
  state.counters["ratio"] = crowded / quiet;
  state.counters["unanswered"] = unanswered.load();
  state.SetLabel(std::to_string(crowd_size) + " kept-alive + " + std::to_string(crowd_size) +
                 " dripping clients, 16 per address");
}

BENCHMARK(BM_HttpApiCrowdedHealth)->Arg(128)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kScaleClients = 16;
constexpr int kScaleFiles = 16;
constexpr int kScaleRequests = 4000;

void BM_HttpApiOneFileScales(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("zorvkit_http_scale_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  write_series_cube(dir / "cube_0.zorv");
  for (int f = 1; f < kScaleFiles; ++f) {
    fs::copy_file(dir / "cube_0.zorv", dir / ("cube_" + std::to_string(f) + ".zorv"));
  }
  const std::vector<Pixel> pixels = expected_pixels(dir / "cube_0.zorv", kSeriesSide);

  zorvkit::server::ServerConfig server_config;
  server_config.port = 0;
  server_config.rate_limit_enabled = false;
  server_config.allowed_roots = {dir};
  // All clients come from 127.0.0.1 and reconnect at the request cap while
  // their old connection may still count: the address cap stays out of it.
  server_config.max_connections_per_client = 4 * kScaleClients;
  zorvkit::server::ApiApp app(server_config);
  const int port = app.start();
  std::vector<std::string> ids;
  for (int f = 0; f < kScaleFiles; ++f) ids.push_back(load_file(port, "cube_" + std::to_string(f) + ".zorv"));

  const auto on_files = [&](int n_files) {
    return [&, n_files](httplib::Client& c, int i) {
      const auto k = static_cast<std::size_t>(i);
      return wrong_series(c, ids[k % static_cast<std::size_t>(n_files)], pixels[k % pixels.size()]);
    };
  };
  RouteFigures one, many;
  for (auto _ : state) {
    // Every file's readers built and warm before either is measured.
    drive(port, kScaleRequests / 4, on_files(1), kScaleClients);
    drive(port, kScaleRequests / 4, on_files(kScaleFiles), kScaleClients);
    one = drive(port, kScaleRequests, on_files(1), kScaleClients);
    many = drive(port, kScaleRequests, on_files(kScaleFiles), kScaleClients);
  }
  app.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  state.counters["one_file_req_per_s"] = one.requests_per_s;
  state.counters["one_file_p99_ms"] = one.p99_ms;
  state.counters["files_req_per_s"] = many.requests_per_s;
  state.counters["files_p99_ms"] = many.p99_ms;
  state.counters["ratio"] = one.requests_per_s / many.requests_per_s;
  state.SetLabel("16 clients, pixel-series on 1 file vs 16 files");
}

BENCHMARK(BM_HttpApiOneFileScales)->Iterations(1)->Unit(benchmark::kMillisecond);

// The loopback address of greedy client `i` (one to an address).
std::string greedy_address(int block, int i) {
  return "127." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
         std::to_string(1 + i % 250);
}

void BM_HttpApiGreedyClients(benchmark::State& state) {
  constexpr int kGreedy = 64;
  constexpr int kPipelined = 100;
  const fs::path dir = fs::temp_directory_path() / ("zorvkit_http_greedy_" + std::to_string(getpid()));
  fs::create_directories(dir);
  zorvkit::bench::TiledCube cube{.frames = 640, .side = 64, .chunk = 64, .overlap = 8, .bands = 2};
  for (int t = 0; t < cube.frames; ++t) {
    cube.stamps.push_back("20" + std::to_string(10 + t / 12) + "-" + (t % 12 < 9 ? "0" : "") +
                          std::to_string(t % 12 + 1) + "-01");
  }
  Json layout = zorvkit::bench::runtime_layout(1);
  layout["n_bands"] = cube.bands;
  zorvkit::bench::write_tiled_container(dir / "cube.zorv", cube, layout);
  zorvkit::server::ServerConfig config;
  config.port = 0;
  config.api_keys.add("bench-key");
  config.allowed_roots = {dir};
  zorvkit::server::ApiApp app(config);
  const int port = app.start();
  const auto loaded =
      httplib::Client("127.0.0.1", port)
          .Post("/api/v1/load", httplib::Headers{{"X-API-Key", "bench-key"}},
                R"({"file_path": "cube.zorv", "mode": "native_cpu"})", "application/json");
  if (!loaded || loaded->status != 200) fail("the container did not load");
  const std::string id = zorvkit::core::json_loads(loaded->body).at("file_id").get<std::string>();
  const auto one = httplib::Client("127.0.0.1", port)
                       .Get("/api/v1/" + id + "/pixel-series?row=1&col=2",
                            httplib::Headers{{"X-API-Key", "bench-key"}});
  if (!one || one->status != 200) fail("a pixel series did not answer");
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) {
    pipelined += "GET /api/v1/" + id + "/pixel-series?row=" + std::to_string(i % 64) + "&col=" +
                 std::to_string((i * 7) % 64) +
                 " HTTP/1.1\r\nHost: zorv\r\nX-API-Key: bench-key\r\n\r\n";
  }
  const std::string load_head =
      "POST /api/v1/load HTTP/1.1\r\nHost: zorv\r\nX-API-Key: bench-key\r\nContent-Type: "
      "application/json\r\nContent-Length: 100\r\n\r\n";
  Latency quiet, crowded;
  for (auto _ : state) {
    quiet = health_latency(port);
    Connections readers, drippers;
    for (int i = 0; i < kGreedy; ++i) {
      readers.push_back(std::make_unique<zorvkit::testing::RawConnection>(port, greedy_address(4, i)));
      if (!readers.back()->send_all(pipelined)) fail("a pipelining client could not send");
      drippers.push_back(std::make_unique<zorvkit::testing::RawConnection>(port, greedy_address(5, i)));
      if (!drippers.back()->send_all(load_head)) fail("a dripping client could not send");
    }
    std::atomic<bool> stop{false};
    std::jthread drip([&] {
      for (int sent = 0; !stop.load() && sent < 99; ++sent) {
        for (auto& conn : drippers) conn->send_all(" ");
        for (int t = 0; t < 5 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // The first answers written and every body halfway; the 20 requests
    // end before the drips' 5 s body deadline.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    crowded = health_latency(port);
    stop = true;
  }
  app.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  state.counters["quiet_ms"] = quiet.median_ms;
  state.counters["crowded_ms"] = crowded.median_ms;
  state.counters["crowded_max_ms"] = crowded.max_ms;
  state.counters["series_answer_bytes"] = static_cast<double>(one->body.size());
  state.counters["ratio"] = crowded.median_ms / quiet.median_ms;
  state.SetLabel("64 pipelining non-readers + 64 body drippers, keyed, one per address");
}

BENCHMARK(BM_HttpApiGreedyClients)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process's resident set, in bytes.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// What a crowd costs the server in one run: the process's resident set
// quiet (the server loaded and warm, what an earlier run freed handed
// back), at its peak while the crowd runs and 10 s after it has gone, the
// server's own count's high-water mark against its budget, and a new
// client's /health latency quiet and 500 ms into the crowd.
struct CrowdFigures {
  double quiet_rss = 0, peak_rss = 0, after_rss = 0;
  double budget = 0;
  std::int64_t high_water = 0;
  Latency quiet, crowded;

  void report(benchmark::State& state) const {
    constexpr double kMB = 1e6;
    state.counters["budget_MB"] = budget / kMB;
    state.counters["held_high_water_MB"] = static_cast<double>(high_water) / kMB;
    state.counters["quiet_MB"] = quiet_rss / kMB;
    state.counters["peak_MB"] = peak_rss / kMB;
    state.counters["after_MB"] = after_rss / kMB;
    state.counters["peak_over_quiet_MB"] = (peak_rss - quiet_rss) / kMB;
    state.counters["after_over_quiet_MB"] = (after_rss - quiet_rss) / kMB;
    state.counters["quiet_ms"] = quiet.median_ms;
    state.counters["crowded_ms"] = crowded.median_ms;
    state.counters["crowded_max_ms"] = crowded.max_ms;
  }
};

// Measures `crowd(during)`, which starts its clients, calls `during()`
// once they are under way and returns when they are gone.
template <class Crowd>
CrowdFigures measure_crowd(int port, const zorvkit::server::ApiApp& app, Crowd crowd) {
  CrowdFigures f;
  f.budget = static_cast<double>(app.http_server()->answer_budget_bytes());
  f.quiet = health_latency(port);
  ::malloc_trim(0);
  f.quiet_rss = resident_bytes();
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling.load()) {
      f.peak_rss = std::max(f.peak_rss, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  crowd([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.crowded = health_latency(port);
  });
  f.high_water = app.http_server()->held_answer_high_water();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  sampling = false;
  sampler.join();
  f.after_rss = resident_bytes();
  return f;
}

// The long band names case: band names of 16 KiB, a band list of 200 of
// them, and a budget of 32 MiB.
constexpr std::size_t kLongNameBytes = 16 * 1024;
constexpr int kLongNameIndices = 200;
constexpr std::int64_t kLongNamesBudget = 32 << 20;

void BM_HttpApiUnreadLargeAnswers(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The stop run measures the stop alone: the memory its abandoned
  // renders leave to the allocator would blur the figures of a run after.
  const bool stop_run = state.range(1) == 1;
  const bool long_names = state.range(1) == 2;
  const fs::path dir = fs::temp_directory_path() / ("zorvkit_http_unread_" + std::to_string(getpid()));
  fs::create_directories(dir);
  zorvkit::bench::TiledCube cube{.frames = 200, .side = 64, .chunk = 64, .overlap = 8, .bands = 8};
  if (long_names) {
    cube.frames = 16;
    cube.bands = 2;
    cube.name_bytes = kLongNameBytes;
  }
  for (int t = 0; t < cube.frames; ++t) {
    cube.stamps.push_back(std::to_string(2000 + t / 12) + "-" + (t % 12 < 9 ? "0" : "") +
                          std::to_string(t % 12 + 1) + "-01");
  }
  Json layout = zorvkit::bench::runtime_layout(1);
  layout["n_bands"] = cube.bands;
  zorvkit::bench::write_tiled_container(dir / "cube.zorv", cube, layout);
  zorvkit::server::ServerConfig config;
  config.port = 0;
  config.api_keys.add("bench-key");
  config.allowed_roots = {dir};
  if (long_names) config.answer_budget_bytes = kLongNamesBudget;
  zorvkit::server::ApiApp app(config);
  const int port = app.start();
  const httplib::Headers key{{"X-API-Key", "bench-key"}};
  const auto loaded = httplib::Client("127.0.0.1", port)
                          .Post("/api/v1/load", key, R"({"file_path": "cube.zorv", "mode": "native_cpu"})",
                                "application/json");
  if (!loaded || loaded->status != 200) fail("the container did not load");
  const std::string id = zorvkit::core::json_loads(loaded->body).at("file_id").get<std::string>();
  // The largest request line: band 1 repeated up to the limit; of long
  // names, the two bands in turn, kLongNameIndices of them.
  std::string line = "GET /api/v1/" + id + "/pixel-series?row=1&col=2&bands=1";
  if (long_names) {
    for (int i = 1; i < kLongNameIndices; ++i) line += i % 2 == 0 ? ",1" : ",0";
  } else {
    while (line.size() + 2 + std::string(" HTTP/1.1\r\n").size() <= zorvkit::server::kMaxRequestLineBytes) {
      line += ",1";
    }
  }
  const std::string request = line + " HTTP/1.1\r\nHost: zorv\r\nX-API-Key: bench-key\r\n\r\n";
  // Sent raw: a client library would percent-encode the commas.
  std::string one_answer;
  {
    zorvkit::testing::RawConnection warm(port, "127.0.0.1", 60);
    if (!warm.send_all(request)) fail("the largest pixel series could not be sent");
    one_answer = warm.read_answer();
  }
  if (zorvkit::testing::answer_status(one_answer) != 200) {
    fail("the largest pixel series did not answer: " + one_answer.substr(0, 300));
  }
  const std::size_t answer_bytes = zorvkit::testing::answer_body(one_answer).size();
  one_answer.clear();
  one_answer.shrink_to_fit();

  CrowdFigures figures;
  double stop_ms = 0;
  for (auto _ : state) {
    if (stop_run) {
      // The crowd, and a stop while its renders run.
      Connections greedy;
      for (int i = 0; i < n; ++i) {
        greedy.push_back(std::make_unique<zorvkit::testing::RawConnection>(port, crowd_address(6, i)));
        if (!greedy.back()->send_all(request)) fail("a greedy client could not send");
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto t0 = Clock::now();
      app.stop();
      stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      continue;
    }
    figures = measure_crowd(port, app, [&](const auto& during) {
      Connections greedy;
      for (int i = 0; i < n; ++i) {
        greedy.push_back(std::make_unique<zorvkit::testing::RawConnection>(port, crowd_address(6, i)));
        if (!greedy.back()->send_all(request)) fail("a greedy client could not send");
      }
      const auto held_since = Clock::now();
      during();
      std::this_thread::sleep_until(held_since + std::chrono::seconds(6));
    });
  }
  app.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (stop_run) {
    state.counters["stop_ms"] = stop_ms;
    state.SetLabel("stop() 1 s into the renders of " + std::to_string(n) + " keyed non-readers");
    return;
  }
  figures.report(state);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["ratio"] = figures.crowded.median_ms / figures.quiet.median_ms;
  state.SetLabel(std::to_string(n) + " keyed non-readers of " +
                 (long_names ? std::to_string(kLongNameIndices) + " bands of " +
                                   std::to_string(kLongNameBytes) + "-byte names, budget " +
                                   std::to_string(kLongNamesBudget)
                             : std::string("the largest pixel series")) +
                 ", 16 per address");
}

// Reads one answer on `conn`, keeping only its head: its status, and the
// body's bytes in `body_bytes` (0 when the connection ended first).
int read_discarding(zorvkit::testing::RawConnection& conn, std::size_t& body_bytes) {
  std::string head;
  char buf[16384];
  std::size_t left = 0;
  bool in_body = false;
  body_bytes = 0;
  while (true) {
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    std::size_t used = static_cast<std::size_t>(n);
    if (!in_body) {
      head.append(buf, used);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto at = head.find("Content-Length: ");
      if (at == std::string::npos || at > end) return 0;
      left = std::stoul(head.substr(at + 16, 20));
      body_bytes = left;
      used = head.size() - end - 4;
      in_body = true;
    }
    left -= std::min(left, used);
    if (left == 0) return zorvkit::testing::answer_status(head);
  }
}

void BM_HttpApiReadingFileCrowd(benchmark::State& state) {
  const auto kind = state.range(0);
  constexpr int kCrowd = 64;
  constexpr std::int64_t kBudget = 32 << 20;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const fs::path dir = fs::temp_directory_path() / ("zorvkit_http_reading_" + std::to_string(getpid()));
  fs::create_directories(dir);
  zorvkit::bench::TiledCube cube{.frames = 16, .side = 64, .chunk = 64, .overlap = 8, .bands = 2};
  for (int t = 0; t < cube.frames; ++t) {
    cube.stamps.push_back("2021-0" + std::to_string(t / 2 + 1) + (t % 2 == 0 ? "-01" : "-15"));
  }
  if (kind == 2) {
    cube.bands = 16;
    cube.name_bytes = 64 << 10;
  } else {
    const std::size_t keys = kind == 0 ? 80000 : 2500;
    cube.global_start = zorvkit::testing::key_map(keys);
    cube.global_end = zorvkit::testing::key_map(keys);
  }
  Json layout = zorvkit::bench::runtime_layout(1);
  layout["n_bands"] = cube.bands;
  zorvkit::bench::write_tiled_container(dir / "cube.zorv", cube, layout);
  zorvkit::server::ServerConfig config;
  config.port = 0;
  config.rate_limit_enabled = false;
  config.allowed_roots = {dir};
  config.answer_budget_bytes = kBudget;
  zorvkit::server::ApiApp app(config);
  const int port = app.start();
  const std::string id = load_file(port, "cube.zorv");
  const std::string request = "GET /api/v1/" + id + (kind == 2 ? "/bands" : "/timestamps") +
                              " HTTP/1.1\r\nHost: zorv\r\n\r\n";
  std::size_t answer_bytes = 0;
  {
    zorvkit::testing::RawConnection warm(port, "127.0.0.1", 60);
    if (!warm.send_all(request) || read_discarding(warm, answer_bytes) != 200) {
      fail("the file's answer did not come");
    }
  }

  CrowdFigures figures;
  std::atomic<int> answers{0}, refused{0};
  for (auto _ : state) {
    figures = measure_crowd(port, app, [&](const auto& during) {
      const auto until = Clock::now() + std::chrono::seconds(6);
      std::vector<std::jthread> crowd;
      for (int i = 0; i < kCrowd; ++i) {
        crowd.emplace_back([&, i] {
          std::unique_ptr<zorvkit::testing::RawConnection> conn;
          while (Clock::now() < until) {
            if (!conn) {
              conn = std::make_unique<zorvkit::testing::RawConnection>(port, greedy_address(7, i), 60);
            }
            std::size_t bytes = 0;
            const int status = conn->send_all(request) ? read_discarding(*conn, bytes) : 0;
            if (status == 200) {
              ++answers;
            } else if (status != 0) {
              ++refused;
            }
            // Closed at its request count, or refused: a new connection.
            if (status != 200) conn.reset();
          }
        });
      }
      during();
    });
  }
  app.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  figures.report(state);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["answers"] = answers.load();
  state.counters["refused"] = refused.load();
  state.SetLabel(std::to_string(kCrowd) + " reading clients of " +
                 (kind == 0   ? std::string("dates of 80,000-key maps")
                  : kind == 1 ? std::string("dates of 2,500-key maps")
                              : std::string("16 band names of 64 KiB")) +
                 ", budget 32 MiB");
}

BENCHMARK(BM_HttpApiReadingFileCrowd)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_HttpApiUnreadLargeAnswers)
    ->Args({128, 0})
    ->Args({512, 0})
    ->Args({32, 2})
    ->Args({512, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
