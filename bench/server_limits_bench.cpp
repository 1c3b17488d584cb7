// The server program under a process memory limit, three side by side.
//
// BM_ServerLimits/<limit>/<tenths of GiB>: three servers (the program this
// build makes, or the one ZORV_LIMITS_BENCH_SERVER names, to measure
// another build), each started under the limit (<limit> 0: a data-size
// limit, as `ulimit -d` or `prlimit --data` sets it; 1: an address-space
// limit, `ulimit -v`) with its default settings but the rate limit off (64
// workers), a 256 x 256 cube of 16 frames and 2 bands in 2 x 2 chunks
// loaded in "native_cpu". Beside each, 16 keep-alive clients ask again and
// again for the pixel series of random pixels, and one client loads and
// unloads three containers with large records in turn, 200 cycles: one
// whose global dates are maps of 80,000 keys, one whose extras hold a map
// of 40,000 objects and whose bands' descriptions are maps of 10,000 keys,
// one with a sensor of 20,000 source assets (testing/large_records.hpp).
// Then, under the same limit, each server is asked for its health and for
// the bands and dates of every file it holds, and stopped with SIGTERM.
// The same runs again with the C library's own count of allocation arenas
// (MALLOC_ARENA_MAX set to 8 per core, glibc's default, which the program
// keeps as its user's choice), the baseline.
//
// Figures, summed over the three servers: `loads_200` of `loads` (3 x 600)
// answered 200, `loads_500` and `loads_closed` (no answer), `series_200`
// of `series`; `lived` (servers still running at the end), `health_200`,
// `files_answered` of `files_held` (bands and dates 200) and `exit_0`
// (goal: 3 each, and every file held answered); `peak_data_MB`, the
// largest VmData seen; the same with the prefix `libc_` for the baseline;
// `ratio` = loads_200 / libc_loads_200.
//
// Run: build/bench/server_limits_bench (one to five minutes a limit on a
// shared 15-core machine, the 1.5 GiB one the longest).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/runtime_layouts.hpp"
#include "bench/tiled_container.hpp"
#include "testing/child_program.hpp"
#include "testing/large_records.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/machine.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::Json;
using zorvkit::testing::LargeRecord;

constexpr int kServers = 3;
constexpr int kReaders = 16;
constexpr int kCycles = 200;
constexpr std::int64_t kSeriesSide = 256;

struct LargeFile {
  const char* name;
  LargeRecord kind;
  std::size_t size;
};
constexpr LargeFile kLargeFiles[] = {
    {"dates.zorv", LargeRecord::kTimeMaps, 80000},
    {"extras.zorv", LargeRecord::kExtras, 40000},
    {"assets.zorv", LargeRecord::kSourceAssets, 20000},
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "server_limits_bench: " << why << "\n";
  std::exit(1);
}

// The series cube and the three containers with large records, in `dir`.
void write_files(const fs::path& dir) {
  zorvkit::bench::TiledCube series{.frames = 16, .side = kSeriesSide, .chunk = 128,
                                   .overlap = 16, .bands = 2};
  for (int t = 0; t < series.frames; ++t) {
    series.stamps.push_back("2021-0" + std::to_string(t / 2 + 1) + (t % 2 == 0 ? "-01" : "-15"));
  }
  Json config = zorvkit::bench::runtime_layout(1);
  config["n_bands"] = series.bands;
  zorvkit::bench::write_tiled_container(dir / "series.zorv", series, config);

  zorvkit::bench::TiledCube small{.frames = 3, .side = 16, .chunk = 16, .overlap = 0, .bands = 4,
                                  .stamps = {"2021-01-01", "2021-01-11", "2021-01-21"}};
  config["n_bands"] = small.bands;
  for (const LargeFile& f : kLargeFiles) {
    zorvkit::format::Meta meta = zorvkit::bench::tiled_cube_meta(small);
    zorvkit::testing::add_large_record(meta, f.kind, f.size);
    zorvkit::bench::write_tiled_container(dir / f.name, small, config, meta);
  }
}

std::string load_body(const std::string& name) {
  return zorvkit::core::json_dumps(Json{{"file_path", name}, {"mode", "native_cpu"}});
}

struct Figures {
  std::int64_t loads = 0, loads_200 = 0, loads_500 = 0, loads_closed = 0;
  std::int64_t series = 0, series_200 = 0;
  std::int64_t lived = 0, health_200 = 0, files_held = 0, files_answered = 0, exit_0 = 0;
  std::int64_t peak_data = 0;
};

// One server under `limit` in the environment `env`, its crowd, and what
// it answers afterwards, added to `out` (under `mutex`).
void run_server(const fs::path& dir, const std::string& program, int index,
                const std::vector<std::string>& env, zorvkit::testing::ChildLimit limit,
                Figures& out, std::mutex& mutex) {
  zorvkit::testing::ChildProgram child(
      program,
      {"--port", "0", "--allowed-root", dir.string(), "--no-rate-limit",
       "--max-connections-per-client", "64"},
      dir / ("server" + std::to_string(index) + ".txt"), env, limit);
  std::string text;
  const int port = child.port(text);
  if (port <= 0) fail("the server did not start: " + text);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  const auto loaded = c.Post("/api/v1/load", load_body("series.zorv"), "application/json");
  if (!loaded || loaded->status != 200) fail("the series cube did not load");
  const std::string series_id = zorvkit::core::json_loads(loaded->body).at("file_id").get<std::string>();

  Figures f;
  std::vector<std::string> held{series_id};
  std::atomic<bool> loading{true};
  std::atomic<std::int64_t> series{0}, series_200{0};
  {
    std::vector<std::jthread> readers;
    for (int k = 0; k < kReaders; ++k) {
      readers.emplace_back([&, k] {
        httplib::Client mine("127.0.0.1", port);
        mine.set_keep_alive(true);
        mine.set_read_timeout(60);
        std::mt19937_64 rng(static_cast<std::uint64_t>(1000 * index + k));
        std::uniform_int_distribution<std::int64_t> pick(0, kSeriesSide - 1);
        while (loading.load()) {
          const auto r = mine.Get("/api/v1/" + series_id + "/pixel-series?row=" +
                                  std::to_string(pick(rng)) + "&col=" + std::to_string(pick(rng)));
          ++series;
          if (r && r->status == 200) ++series_200;
        }
      });
    }
    httplib::Client loader("127.0.0.1", port);
    loader.set_read_timeout(60);
    for (int cycle = 0; cycle < kCycles && child.alive(); ++cycle) {
      for (const LargeFile& file : kLargeFiles) {
        const auto r = loader.Post("/api/v1/load", load_body(file.name), "application/json");
        ++f.loads;
        f.peak_data = std::max(f.peak_data, zorvkit::testing::status_bytes(child.pid(), "VmData"));
        if (!r) {
          ++f.loads_closed;
          continue;
        }
        f.loads_500 += r->status == 500 ? 1 : 0;
        if (r->status != 200) continue;
        ++f.loads_200;
        const std::string id = zorvkit::core::json_loads(r->body).at("file_id").get<std::string>();
        const auto unloaded = loader.Delete("/api/v1/" + id);
        if (!unloaded || unloaded->status != 204) held.push_back(id);
      }
    }
    loading = false;
  }
  f.series = series.load();
  f.series_200 = series_200.load();
  if (!child.alive()) {
    const std::string said = child.output();
    std::cerr << "server_limits_bench: server " << index << " ended; its output ends with:\n"
              << said.substr(said.size() > 600 ? said.size() - 600 : 0) << "\n";
  } else {
    f.lived = 1;
    const auto health = c.Get("/api/v1/health");
    f.health_200 = health && health->status == 200 ? 1 : 0;
    for (const std::string& id : held) {
      const auto bands = c.Get("/api/v1/" + id + "/bands");
      // An unload whose answer was lost may have unloaded its file.
      if (bands && bands->status == 404) continue;
      ++f.files_held;
      const auto dates = c.Get("/api/v1/" + id + "/timestamps");
      f.files_answered += bands && bands->status == 200 && dates && dates->status == 200 ? 1 : 0;
    }
    c.stop();
    f.exit_0 = child.stop() == 0 ? 1 : 0;
  }
  std::lock_guard lock(mutex);
  out.loads += f.loads;
  out.loads_200 += f.loads_200;
  out.loads_500 += f.loads_500;
  out.loads_closed += f.loads_closed;
  out.series += f.series;
  out.series_200 += f.series_200;
  out.lived += f.lived;
  out.health_200 += f.health_200;
  out.files_held += f.files_held;
  out.files_answered += f.files_answered;
  out.exit_0 += f.exit_0;
  out.peak_data = std::max(out.peak_data, f.peak_data);
}

Figures run_servers(const fs::path& dir, const std::string& program,
                    const std::vector<std::string>& env, zorvkit::testing::ChildLimit limit) {
  Figures out;
  std::mutex mutex;
  std::vector<std::jthread> servers;
  for (int s = 0; s < kServers; ++s) {
    servers.emplace_back([&, s] { run_server(dir, program, s, env, limit, out, mutex); });
  }
  servers.clear();  // joins them
  return out;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& f) {
  const auto put = [&](const char* name, std::int64_t value) {
    state.counters[prefix + name] = static_cast<double>(value);
  };
  put("loads", f.loads);
  put("loads_200", f.loads_200);
  put("loads_500", f.loads_500);
  put("loads_closed", f.loads_closed);
  put("series", f.series);
  put("series_200", f.series_200);
  put("lived", f.lived);
  put("health_200", f.health_200);
  put("files_held", f.files_held);
  put("files_answered", f.files_answered);
  put("exit_0", f.exit_0);
  state.counters[prefix + "peak_data_MB"] = static_cast<double>(f.peak_data) / 1e6;
}

void BM_ServerLimits(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zorvkit_limits_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  write_files(dir);
  const char* other = std::getenv("ZORV_LIMITS_BENCH_SERVER");
  const std::string program = other != nullptr ? other : ZORV_SERVER_EXE;
  const zorvkit::testing::ChildLimit limit{state.range(0) == 0 ? RLIMIT_DATA : RLIMIT_AS,
                                           static_cast<rlim_t>(state.range(1)) * (rlim_t{1} << 30) / 10};
  // The program's own arena count (a MALLOC_ARENA_MAX of this process's
  // left out), and the C library's: 8 per core.
  std::vector<std::string> own = zorvkit::testing::environment();
  std::erase_if(own, [](const std::string& e) { return e.starts_with("MALLOC_ARENA_MAX="); });
  std::vector<std::string> libc = own;
  libc.push_back("MALLOC_ARENA_MAX=" +
                 std::to_string(8 * std::max(1u, zorvkit::core::processor_count())));
  Figures mine, baseline;
  for (auto _ : state) {
    mine = run_servers(dir, program, own, limit);
    baseline = run_servers(dir, program, libc, limit);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  report(state, "", mine);
  report(state, "libc_", baseline);
  state.counters["ratio"] = baseline.loads_200 > 0
                                ? static_cast<double>(mine.loads_200) /
                                      static_cast<double>(baseline.loads_200)
                                : 0.0;
  state.SetLabel(std::string(state.range(0) == 0 ? "--data " : "--as ") +
                 std::to_string(state.range(1) / 10) + "." + std::to_string(state.range(1) % 10) +
                 " GiB, 3 servers x (16 readers + 200 load/unload cycles)");
}

BENCHMARK(BM_ServerLimits)
    ->Args({0, 15})
    ->Args({0, 10})
    ->Args({0, 7})
    ->Args({1, 10})
    ->Args({1, 7})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
