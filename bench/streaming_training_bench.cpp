// Warm training throughput of streaming training against the in-memory fit
// on the same cube.
//
// One Float32 Zarr store without nodata, written at run time by the
// fixture writer (48 frames of 128 x 128 pixels, one band, values in
// [0, 100]), loaded with valid_range (0, 100) twice: into memory
// (load_dataset_zarr) and as a streaming source (load_dataset_zarr_
// streaming). Both train the "small" layout of training_loop_bench on
// "native_cpu" in float32 with the same batch, trainer threads and gather
// workers, no early stop and no importance sampling. Streaming pools hold
// two chunks of 8 frames (262144 samples, 32 batches x 16 passes = 512
// steps a pool).
//
// Each mode fits for about 2,000 and about 4,000 steps, twice, the modes
// alternating fit by fit; its warm rate is the extra samples over the extra
// time, so start-up (preparation of the run, the first pool read) cancels
// out. The benchmark reports the
// streaming warm rate as items_per_second, then the settings, both rates
// and streaming / in-memory; the goal is >= 0.80.
//
// Run: build/bench/streaming_training_bench (zorvkit-fixtures must be built)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/small_layout.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace {

using zorvkit::encoder::FitSettings;
using zorvkit::encoder::ModelOptions;
using zorvkit::encoder::ZarrLoadOptions;
using zorvkit::encoder::ZORVCompressor;

constexpr std::int64_t kFrames = 48, kRows = 128, kCols = 128;
constexpr std::int64_t kBatch = 8192;
// 786432 samples / 8192 = 96 steps an epoch: 20 epochs stay at the floor of
// 2005 steps, 42 give 4032.
constexpr std::int64_t kShortEpochs = 20, kLongEpochs = 42;

using zorvkit::bench::small_layout;

std::filesystem::path write_store(const std::filesystem::path& dir) {
  const auto store = dir / "bench.zarr";
  const std::string command = std::string(ZORV_FIXTURES_EXE) + " zarr " + store.string() +
                              " --frames " + std::to_string(kFrames) + " --size " +
                              std::to_string(kCols) + "x" + std::to_string(kRows) +
                              " --low 0 --high 100 > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write " + store.string());
  return store;
}

struct Fit {
  std::int64_t steps = 0;
  double seconds = 0.0;
};

Fit fit_once(const std::filesystem::path& store, bool streamed, std::int64_t epochs) {
  std::ostringstream quiet;
  auto c = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, "native_cpu",
                                            quiet);
  ZarrLoadOptions options;
  options.valid_range = std::pair{0.0, 100.0};
  if (streamed) {
    c->load_dataset_zarr_streaming(store, options);
    c->streaming_chunk_size = 8;
    c->streaming_chunks_in_pool = 2;
  } else {
    c->load_dataset_zarr(store, options);
  }
  c->prepare_training_data_optimized();
  c->build_zorv_model(small_layout());
  // The progress bars would bury the figures.
  std::ostringstream bars;
  std::streambuf* const saved = std::cerr.rdbuf(bars.rdbuf());
  struct Restore {
    std::streambuf* saved;
    ~Restore() { std::cerr.rdbuf(saved); }
  } restore{saved};
  FitSettings settings;
  settings.epochs = epochs;
  settings.batch_size = kBatch;
  settings.early_stop = false;
  settings.importance_sampling = false;
  const auto start = std::chrono::steady_clock::now();
  c->fit(settings);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {c->model->step(), seconds};
}

// Extra samples and extra seconds of long fits over short ones.
struct Warm {
  double samples = 0.0;
  double seconds = 0.0;
  double rate() const { return samples / seconds; }
  void add(const Fit& short_fit, const Fit& long_fit) {
    samples += static_cast<double>((long_fit.steps - short_fit.steps) * kBatch);
    seconds += long_fit.seconds - short_fit.seconds;
  }
};

void BM_StreamingAgainstInMemory(benchmark::State& state) {
  char pattern[] = "/tmp/zorv-streaming-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  const std::filesystem::path dir(pattern);
  const auto store = write_store(dir);
  for (auto _ : state) {
    // The two modes alternate, fit by fit and over two rounds, so that a
    // change of machine load weighs on both alike.
    Warm in_memory, streaming;
    for (int round = 0; round < 2; ++round) {
      const Fit in_short = fit_once(store, false, kShortEpochs);
      const Fit st_short = fit_once(store, true, kShortEpochs);
      const Fit in_long = fit_once(store, false, kLongEpochs);
      const Fit st_long = fit_once(store, true, kLongEpochs);
      in_memory.add(in_short, in_long);
      streaming.add(st_short, st_long);
    }
    // items_per_second: the streaming warm rate.
    state.SetIterationTime(streaming.seconds);
    state.SetItemsProcessed(static_cast<std::int64_t>(streaming.samples));
    state.counters["in_memory_samples_per_s"] = in_memory.rate();
    state.counters["streaming_samples_per_s"] = streaming.rate();
    state.counters["streaming_over_in_memory"] = streaming.rate() / in_memory.rate();
    std::cout << "settings: " << kFrames << " frames of " << kRows << " x " << kCols
              << ", one band, batch " << kBatch << ", pools of 2 x 8 frames, "
              << std::thread::hardware_concurrency() << " hardware threads\n"
              << "in-memory warm rate: " << in_memory.rate() << " samples/s\n"
              << "streaming warm rate: " << streaming.rate() << " samples/s\n"
              << "streaming / in-memory: " << streaming.rate() / in_memory.rate() << "\n";
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StreamingAgainstInMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
