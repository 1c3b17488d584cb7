// Chunk read-ahead and packed weights: preparing a chunk's host buffers
// (float32 against kept-encoded weights) and the device recipe expansion a
// WGPU upload performs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "zorvkit/encoder/compression.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/gpu_recipe.hpp"
#include "zorvkit/reader/preparation.hpp"

namespace {

using namespace zorvkit;

// An int8 grid of `grid` weights in two tensors and a 9216-weight half
// decoder, as the 8-bit weights writer lays them out.
core::Json int8_info(std::int64_t grid) {
  return {{"mode", "int8_per_tensor_f16dec"},
          {"scales", {127.0, 90.0}},
          {"sizes", {grid / 2, grid / 2}},
          {"decoder_size", 9216}};
}

std::string int8_payload(std::int64_t grid) {
  std::mt19937 rng(3);
  std::string raw(static_cast<std::size_t>(grid / 2 * 2 + 2 * 9216), '\0');
  for (auto& c : raw) c = static_cast<char>(rng() & 0x3f);
  return raw;
}

void BM_ExpandRecipe(benchmark::State& state) {
  const auto raw = std::make_shared<const std::string>(int8_payload(state.range(0)));
  const reader::PackedWeights packed = reader::packed_weights(raw, int8_info(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader::expand_recipe(packed.raw_bytes(), packed.recipe));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw->size()));
  state.counters["weights/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(packed.count)),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandRecipe)->Arg(1 << 16)->Arg(1 << 21);

void BM_PrepareChunk(benchmark::State& state) {
  const std::int64_t grid = state.range(0);
  const bool quantized = state.range(1) != 0;
  format::ChunkMeta meta;
  meta.model_config = {{"n_bands", 4}};
  meta.quantization_info = format::QuantizationInfo::from_dict(int8_info(grid));
  const std::string blob =
      format::write_chunk_bytes(meta, encoder::fast_compress(int8_payload(grid)), "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader::prepare_chunk(blob, std::int64_t{1} << 40, quantized));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob.size()));
  state.SetLabel(quantized ? "packed" : "float32");
}
BENCHMARK(BM_PrepareChunk)->Args({1 << 21, 0})->Args({1 << 21, 1});

}  // namespace
