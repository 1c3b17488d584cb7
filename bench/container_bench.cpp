// Throughput of the container: writing a multi-chunk container, reading a
// chunk blob back, peeking at chunk flags (which must not read the weights),
// and decompressing a weights-sized zstd frame.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvkit/encoder/compression.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/decompress.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvkit;

// Sets the cube's width as well as the blob count, since the fixture gives each chunk 100 columns
// along x.
constexpr std::size_t kChunks = 8;
constexpr std::size_t kWeightBytes = std::size_t{8} << 20;

// Deterministic bytes, so each run handles the same data: each one is bits 13 to 20 of the
// product, giving 0, 187 and 119 for i = 0, 1 and 2 when read as unsigned.
std::string filler(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Built anew on each call of a benchmark that uses it, before the timed loop. `dir` must stay
// declared ahead of `path`, whose initialiser reads it.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / "zorvkit-container-bench";
  fs::path path = dir / "bench.zorv";
  format::Meta meta;
  reader::Manifest manifest;
  std::vector<reader::ChunkBlob> blobs;

  Fixture() {
    fs::create_directories(dir);
    meta.shape = {4, 100, static_cast<std::int64_t>(100 * kChunks), 3};
    meta.axes = {"time", "y", "x", "band"};
    meta.dtype = "float32";
    format::ChunkMeta record;
    record.quantization_info.mode = "fp16";
    std::string mask(1, '\0');
    for (std::size_t i = 0; i < kChunks; ++i) {
      auto x = static_cast<std::int64_t>(i);
      std::string name = format::encode_chunk_filename({0, 0, x}, {"time", "y", "x"});
      blobs.push_back({name, format::write_chunk_bytes(record, filler(kWeightBytes), mask)});
      // Chunk 7 covers x 700 to 800, the end of the 800-wide cube. The size is that of the encoded
      // blob just pushed, so the push must come first.
      manifest.chunks.push_back({{0, 0, x}, {{0, 4}, {0, 100}, {100 * x, 100 * x + 100}}, name,
                                 static_cast<std::int64_t>(blobs.back().bytes.size())});
    }
    reader::write_container(path, meta, manifest, blobs);
  }
  ~Fixture() { fs::remove_all(dir); }

  // Sums encoded blobs only; metadata and manifest are left out of the reported throughput.
  std::int64_t total_bytes() const {
    std::int64_t n = 0;
    for (const auto& b : blobs) n += static_cast<std::int64_t>(b.bytes.size());
    return n;
  }
};

void BM_WriteContainer(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) reader::write_container(f.path, f.meta, f.manifest, f.blobs);
  state.SetBytesProcessed(state.iterations() * f.total_bytes());
}
BENCHMARK(BM_WriteContainer)->Unit(benchmark::kMillisecond);

void BM_ReadChunk(benchmark::State& state) {
  Fixture f;
  // Opened once, so opening is not timed. Declared after `f`, it is destroyed before the fixture
  // removes the directory.
  reader::Container c = reader::Container::open(f.path);
  for (auto _ : state) {
    for (const auto& b : f.blobs) benchmark::DoNotOptimize(c.read_chunk(b.name));
  }
  state.SetBytesProcessed(state.iterations() * f.total_bytes());
}
BENCHMARK(BM_ReadChunk)->Unit(benchmark::kMillisecond);

void BM_PeekChunkFlags(benchmark::State& state) {
  Fixture f;
  reader::Container c = reader::Container::open(f.path);
  for (auto _ : state) {
    for (const auto& b : f.blobs) benchmark::DoNotOptimize(c.peek_chunk_flags(b.name));
  }
  // Counts chunks rather than bytes, eight per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChunks));
}
BENCHMARK(BM_PeekChunkFlags);

void BM_FastDecompress(benchmark::State& state) {
  const std::string frame = encoder::fast_compress(filler(kWeightBytes));
  for (auto _ : state) benchmark::DoNotOptimize(reader::fast_decompress(frame));
  // Throughput is measured in decompressed bytes, 8 MiB per iteration, not in the size of the
  // frame.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWeightBytes));
}
BENCHMARK(BM_FastDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
