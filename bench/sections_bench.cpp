// Chunk sections: weight dequantization (every chunk a reader opens), the
// weights quantizer and the residual section round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/reader/residual_section.hpp"
#include "zorvkit/reader/weights.hpp"

namespace {

using namespace zorvkit;

// The synthetic weights that the two weight benchmarks share: two grids of equal size and a
// decoder. parts() pairs each vector with its name in the order the quantizer is given them.
struct Network {
  std::vector<float> spatial, phenology, decoder;
  std::vector<encoder::WeightComponent> parts() const {
    return {{"spatial", spatial}, {"phenology", phenology}, {"decoder", decoder}};
  }
};

// `grid_weights` is the size of one grid, so a network holds 2 * grid_weights + 9216 weights:
// 2,106,368 for 1 << 20. The fixed seed gives each run the same weights.
Network network(std::size_t grid_weights) {
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 0.01f);
  Network net{std::vector<float>(grid_weights), std::vector<float>(grid_weights), std::vector<float>(9216)};
  for (auto* v : {&net.spatial, &net.phenology, &net.decoder}) {
    for (auto& x : *v) x = n(rng);
  }
  return net;
}

void BM_BuildWeightsBytes(benchmark::State& state) {
  const auto net = network(static_cast<std::size_t>(state.range(0)));
  const auto parts = net.parts();
  std::ostringstream quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder::build_weights_bytes(parts, 8, quiet));
    // Empties the log after each pass, so that text written to it cannot pile up over the
    // iterations.
    quiet.str({});
  }
  state.SetItemsProcessed(state.iterations() * (2 * state.range(0) + 9216));
}
BENCHMARK(BM_BuildWeightsBytes)->Arg(1 << 20);

void BM_DecodeWeights(benchmark::State& state) {
  const auto net = network(static_cast<std::size_t>(state.range(0)));
  std::ostringstream quiet;
  const int bits = static_cast<int>(state.range(1));
  // Quantized once, outside the timed loop, and only for its quantization_info. The payload below
  // takes bits / 8 bytes per grid weight and 2 per decoder weight, 2,115,584 bytes for 1 << 20 at
  // 8 bits, so `bits` must be a multiple of 8.
  const auto w = encoder::build_weights_bytes(net.parts(), bits, quiet);
  // A payload of the recipe's length (the values do not change the work).
  const std::string raw(static_cast<std::size_t>(2 * state.range(0) * (bits / 8) + 2 * 9216), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader::decode_weights_from_raw(raw, w.quantization_info));
  }
  state.SetItemsProcessed(state.iterations() * (2 * state.range(0) + 9216));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_DecodeWeights)->Args({1 << 20, 8})->Args({1 << 20, 16});

// The argument is the number of stored samples and must not exceed fs = 262,144: beyond that,
// resize() would pad with zeros and repeat position 0.
void BM_ResidualFrameDecode(benchmark::State& state) {
  const std::int64_t h = 256, w = 256, c = 4, fs = h * w * c;
  std::mt19937 rng(9);
  std::normal_distribution<float> val(0.0f, 0.05f);
  // Distinct positions: a frame stores each sample at most once.
  std::vector<std::int64_t> positions(static_cast<std::size_t>(fs));
  std::iota(positions.begin(), positions.end(), std::int64_t{0});
  // Shuffling all positions and keeping the first ones draws without repeats; the sort then
  // restores ascending order.
  std::shuffle(positions.begin(), positions.end(), rng);
  positions.resize(static_cast<std::size_t>(state.range(0)));
  std::sort(positions.begin(), positions.end());
  encoder::ResidualOutliers o;
  for (const std::int64_t p : positions) {
    o.indices.push_back(p);
    o.values.push_back(val(rng));
  }
  std::ostringstream quiet;
  // With a single frame, a position within the frame is also its index in the whole cube.
  const auto packed = encoder::pack_residual_section(1, h, w, c, o, {}, quiet);
  const reader::ResidualTrack track(packed.section, format::ResidualInfo{});
  for (auto _ : state) benchmark::DoNotOptimize(track.frame(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResidualFrameDecode)->Arg(10000)->Arg(200000);

}  // namespace
