// The plan's CPU training time against the training time measured in the
// same run.
//
// Two generated dated GeoTIFF folders: the main job's cube (8 frames of
// 192 x 128 pixels, 3 UInt16 bands) and a 64 x 128 x 128 x 2 Float32 cube.
// For each, with the workload cap off and on: estimate_config plans it
// (calibrating the CPU trainer's step cost for the plan's layout), then
// compress trains it; the figure is the plan's "wall_min" over the measured
// wall time of compress (set-up, training, residual-free saving and
// assembly), the goal between 1/3 and 3.
//
// The uncapped runs train 2005 steps of 524288 samples and take many
// minutes each; ZORV_PLAN_BENCH_CAPPED_ONLY=1 runs only the capped ones.
//
// Run: build/bench/plan_estimate_bench
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "zorvkit/encoder/quickpack.hpp"

namespace {

namespace fs = std::filesystem;

struct Cube {
  const char* name;
  const char* args;
};
constexpr Cube kCubes[] = {
    {"main_job", "--frames 8 --size 192x128 --bands 3 --type UInt16 --nodata 0 --range 0 10000"},
    {"t64_128x128x2", "--frames 64 --size 128x128 --bands 2 --type Float32 --range -60 60"},
};

fs::path write_folder(const fs::path& dir, const Cube& cube) {
  const fs::path folder = dir / cube.name;
  fs::remove_all(folder);
  const std::string command = std::string(ZORV_FIXTURES_EXE) + " dated " + folder.string() +
                              " " + cube.args + " > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write " + folder.string());
  return folder;
}

void BM_PlanOverMeasured(benchmark::State& state) {
  const Cube& cube = kCubes[state.range(0)];
  const bool capped = state.range(1) != 0;
  const char* only = std::getenv("ZORV_PLAN_BENCH_CAPPED_ONLY");
  if (!capped && only != nullptr && std::string(only) == "1") {
    state.SkipWithError("uncapped run skipped (ZORV_PLAN_BENCH_CAPPED_ONLY=1)");
    for (auto _ : state) {
    }
    return;
  }
  const fs::path dir = fs::temp_directory_path() / "zorv_plan_estimate_bench";
  fs::create_directories(dir);
  const fs::path folder = write_folder(dir, cube);
  if (capped) {
    ::setenv("ZORVKIT_NATIVE_WORKLOAD_CAP", "on", 1);
  } else {
    ::unsetenv("ZORVKIT_NATIVE_WORKLOAD_CAP");
  }
  for (auto _ : state) {
    std::ostringstream plan_text;
    auto* old = std::cout.rdbuf(plan_text.rdbuf());
    zorvkit::ZORVConfig cfg;
    try {
      cfg = zorvkit::encoder::estimate_config(folder, dir / (std::string(cube.name) + ".zorv"));
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
    // The plan's figure is in its report; the configuration does not keep it.
    const std::string report = plan_text.str();
    const auto at = report.find("  wall time:       ~");
    const double planned_min =
        at == std::string::npos ? 0.0 : std::stod(report.substr(at + 20));

    std::ostringstream run_log;
    old = std::cout.rdbuf(run_log.rdbuf());
    const auto start = std::chrono::steady_clock::now();
    try {
      zorvkit::encoder::compress(cfg);
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    const double measured_min =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    std::cout.rdbuf(old);
    state.SetIterationTime(measured_min * 60.0);
    state.counters["planned_min"] = planned_min;
    state.counters["measured_min"] = measured_min;
    state.counters["planned_over_measured"] = planned_min / measured_min;
  }
  state.SetLabel(std::string(cube.name) + (capped ? " cap on" : " cap off"));
  fs::remove_all(dir);
}
BENCHMARK(BM_PlanOverMeasured)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
