// Host memory of an untiled run against the plan's estimate of it.
//
// Two generated dated folders of one shape (16 frames of 800 x 800 pixels,
// 2 bands, no nodata patch), one float32 and one uint16, each compressed
// untiled by encode_tiled in a child process of its own, so that each peak
// RSS (wait4's ru_maxrss) is that run's alone. Every run trains as a plan's
// run does (trainer "native_wgpu", which falls back to the CPU trainer
// without an adapter; train type "auto"; importance sampling on; overview
// baked) but on the benchmarks' small layout, one epoch, at the batch that
// gives the 2005-step minimum, so that a run takes seconds. Figures:
//   f32_peak_over_f32_bytes, u16_peak_over_f32_bytes: each run's peak RSS
//       over the cube's bytes as float32 (the values are trained as
//       float32 or less whatever their stored type);
//   u16_over_f32: the uint16 run's peak over the float32 run's;
//   f32_estimate_over_peak, u16_estimate_over_peak: the planner's host
//       memory figure for this chunk, layout and batch over the measured
//       peak (goal: within 0.75 to 1.25).
//
// Run: build/bench/host_memory_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/small_layout.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/size_planner_internal.hpp"
#include "zorvkit/tiled/encoder.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::Json;

constexpr std::int64_t kFrames = 16, kSize = 800, kBands = 2;
constexpr std::int64_t kPixels = kFrames * kSize * kSize;
constexpr std::int64_t kMinSteps = 2005;
// One epoch in at least kMinSteps steps.
constexpr std::int64_t kBatch = (kPixels + kMinSteps - 1) / kMinSteps;

fs::path write_folder(const fs::path& dir, const char* type, const char* range) {
  const fs::path folder = dir / type;
  fs::remove_all(folder);
  const std::string command = std::string(ZORV_FIXTURES_EXE) + " dated " + folder.string() +
                              " --frames " + std::to_string(kFrames) + " --size " +
                              std::to_string(kSize) + "x" + std::to_string(kSize) +
                              " --bands " + std::to_string(kBands) + " --type " + type +
                              " --no-patch " + range + " > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write " + folder.string());
  return folder;
}

Json run_override() {
  const zorvkit::encoder::ModelOptions m = zorvkit::bench::small_layout();
  Json o = {{"xy_hash_size", m.xy_hash_size.to_int("")},
            {"xy_base_resolution", m.xy_base_resolution.to_int("")},
            {"xy_n_levels", m.xy_n_levels.to_int("")},
            {"xy_per_level_scale", m.xy_per_level_scale.to_double()},
            {"xy_features_per_level", m.xy_features_per_level.to_int("")},
            {"t_hash_size", m.t_hash_size.to_int("")},
            {"t_base_resolution", m.t_base_resolution.to_int("")},
            {"t_n_levels", m.t_n_levels.to_int("")},
            {"t_per_level_scale", m.t_per_level_scale.to_double()},
            {"t_features_per_level", m.t_features_per_level.to_int("")},
            {"spatial_scale", m.spatial_scale.to_double()},
            {"decoder_hidden", m.decoder_hidden.to_int("")},
            {"n_hidden_layers", m.n_hidden_layers.to_int("")},
            {"disable_temporal", false}};
  o["epochs"] = 1;
  o["lr"] = 0.01;
  o["batch_size"] = kBatch;
  o["train_mode"] = "native_wgpu";
  o["train_dtype"] = "auto";
  o["early_stop"] = false;
  o["importance_sampling"] = true;
  return o;
}

// The planner's figure for one untiled chunk of this shape, layout and batch.
double estimate_bytes() {
  namespace d = zorvkit::encoder::detail;
  const zorvkit::encoder::ModelOptions m = zorvkit::bench::small_layout();
  const std::int64_t xy_levels = m.xy_n_levels.to_int("");
  const std::int64_t t_levels = m.t_n_levels.to_int("");
  const std::int64_t features = m.xy_features_per_level.to_int("");
  const std::int64_t params =
      d::count_hash_params(m.xy_base_resolution, m.xy_per_level_scale.to_double(), xy_levels,
                           m.xy_hash_size, features, 2) +
      d::count_hash_params(m.t_base_resolution, m.t_per_level_scale.to_double(), t_levels,
                           m.t_hash_size, m.t_features_per_level, 3) +
      d::decoder_params(m.decoder_hidden, m.n_hidden_layers,
                        features * xy_levels + m.t_features_per_level.to_int("") * t_levels,
                        kBands);
  const d::HostNeed need = d::host_mem_need({.frames = kFrames, .rows = kSize, .cols = kSize,
                                             .bands = kBands, .params = params, .batch = kBatch,
                                             .read_ahead = false});
  return static_cast<double>(need.total());
}

// Peak resident bytes of one untiled run of `folder` in a child process.
double child_peak_bytes(const fs::path& folder, const fs::path& out) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int status = 0;
    try {
      zorvkit::tiled::EncodeTiledOptions o;
      o.input_path = folder;
      o.output_path = out;
      o.xy_tile_size = -1;
      o.params_override = run_override();
      std::ostringstream quiet;
      zorvkit::tiled::encode_tiled(o, quiet);
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the run of " + folder.string() + " failed");
  }
  return static_cast<double>(usage.ru_maxrss) * 1024.0;  // KiB on Linux
}

void BM_UntiledPeakAgainstPlan(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "zorvkit_host_memory_bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path f32 = write_folder(dir, "Float32", "--range 0 1");
  const fs::path u16 = write_folder(dir, "UInt16", "--range 0 10000");
  const double f32_bytes = static_cast<double>(kPixels * kBands * 4);
  const double estimate = estimate_bytes();
  for (auto _ : state) {
    const double f32_peak = child_peak_bytes(f32, dir / "f32.zorv");
    const double u16_peak = child_peak_bytes(u16, dir / "u16.zorv");
    state.counters["f32_peak_MiB"] = f32_peak / 1048576.0;
    state.counters["u16_peak_MiB"] = u16_peak / 1048576.0;
    state.counters["estimate_MiB"] = estimate / 1048576.0;
    state.counters["f32_peak_over_f32_bytes"] = f32_peak / f32_bytes;
    state.counters["u16_peak_over_f32_bytes"] = u16_peak / f32_bytes;
    state.counters["u16_over_f32"] = u16_peak / f32_peak;
    state.counters["f32_estimate_over_peak"] = estimate / f32_peak;
    state.counters["u16_estimate_over_peak"] = estimate / u16_peak;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UntiledPeakAgainstPlan)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
