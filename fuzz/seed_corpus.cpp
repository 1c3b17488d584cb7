// Writes the starting corpus of every fuzz target: small, valid inputs made
// by the toolkit's own writers, one folder a target under the directory
// given as the only argument. Run by the build (target fuzz_seeds), so no
// binary input is kept in the repository.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/chunk_containers.hpp"
#include "testing/stream_claims.hpp"
#include "testing/tiny_config.hpp"
#include "testing/zero_frames.hpp"
#include "zorvkit/config.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/core/yaml.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compression.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/overview_internal.hpp"
#include "zorvkit/reader/container.hpp"

namespace {

using namespace zorvkit;
namespace fs = std::filesystem;

// Hands out one running number across all target folders, so file names are unique in the whole
// corpus and a folder's own numbers have gaps. The order in which the seed functions run therefore
// decides each file's name.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  // Creates the target's folder on first use and writes the bytes unchanged, zero bytes included.
  // A stream that has failed after the write throws, which main turns into exit status 1.
  void add(const std::string& target, const std::string& bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed-" + std::to_string(count_++)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir.string()));
  }

 private:
  fs::path root_;
  int count_ = 0;
};

// Gives a record whose parts agree with each other: c band names (b0, b1, ...) and t dates for a
// shape of t x h x w x c. Dates start at 2024-03-01 and repeat after nine frames, since the day is
// a single digit: frame 8 is 03-09 and frame 9 is 03-01 again.
format::Meta cube_meta(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c) {
  format::Meta meta;
  meta.shape = {t, h, w, c};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  meta.crs = "EPSG:32633";
  for (std::int64_t b = 0; b < c; ++b) meta.bands.push_back({.name = "b" + std::to_string(b)});
  format::TimeInfo time;
  time.values = core::Json::array();
  for (std::int64_t i = 0; i < t; ++i) time.values.push_back("2024-03-0" + std::to_string(1 + i % 9));
  meta.time = time;
  return meta;
}

// A 2-frame 3 x 4 dynamic mask and a static one.
std::vector<std::string> mask_sections() {
  std::ostringstream quiet;
  // 24 flags, frame after frame and row after row: the first twelve are frame 0, with zeros at
  // cells 1, 6 and 11, and the rest frame 1, with zeros at its cells 4 and 5.
  const std::vector<std::uint8_t> valid = {1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0,
                                           1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1};
  encoder::MaskSource source;
  // The span only points into valid, which must stay alive until both sections are built.
  source.cell_validity = std::span<const std::uint8_t>(valid);
  return {encoder::build_mask_bytes("dynamic", 2, 3, 4, source, nullptr, quiet),
          encoder::build_mask_bytes("static", 2, 3, 4, source, nullptr, quiet)};
}

// Four outliers in a cube of 2 x 3 x 4 x 2 = 48 samples. The positions ascend and count over the
// whole cube: one frame has 24 samples, so 1, 5 and 17 fall in the first frame and 30 in the
// second.
std::string residual_section() {
  std::ostringstream quiet;
  encoder::ResidualOutliers outliers{{1, 5, 17, 30}, {0.5f, -0.25f, 2.0f, 0.125f}};
  return encoder::pack_residual_section(2, 3, 4, 2, outliers, {}, quiet).section;
}

void yaml_seeds(Corpus& corpus) {
  const std::string config = core::yaml_dumps(ZORVConfig{}.to_dict());
  // Both targets get the full default configuration and a partial one that sets only two training
  // keys.
  for (const std::string target : {"yaml_fuzz", "config_yaml_fuzz"}) {
    corpus.add(target, config);
    corpus.add(target, "training:\n  epochs: 3\n  learning_rate: 1.0e-3\n");
  }
  // Syntax the dumped configuration need not contain, for the plain YAML target alone: an anchor
  // and its alias, hexadecimal and octal integers, infinities and NaN, block scalars, an explicit
  // key, a tag and escapes.
  corpus.add("yaml_fuzz",
             "base: &b {x: 1, y: [true, ~, 0x1F, 0o17, .inf, -.NaN]}\nuse: *b\n"
             "text: |\n  two\n  lines\nfolded: >\n  a\n  b\n? long key\n: 'quoted'\n"
             "tagged: !!float 2\n\"esc\\t\": \"\\u00e9\"\n");
}

// Plain ISO dates and times, then file names with a date inside, some as year and day of the year:
// day 061 of the leap year 2024 is 1 March, as 31 + 29 = 60 days come before it.
void date_seeds(Corpus& corpus) {
  for (const std::string text :
       {"2024-03-01T10:30:00Z", "2024-03-01", "2024-03-01T10:30:00.123456+05:30",
        "S2A_MSIL2A_20240301T103021_N0510_R008_T32TQM.tif", "LC08_L2SP_190026_20230715_02_T1.tif",
        "MOD13Q1.A2024061.h18v04.061.hdf", "ndvi_2024-03-01.tif", "2024_061.tif"}) {
    corpus.add("datetime_fuzz", text);
  }
}

// Besides plain requests, the heads include a blank line before the request line, a chunked gzip
// body, two Content-Length fields that disagree (5 and 6), and two requests back to back.
void http_seeds(Corpus& corpus) {
  for (const std::string text :
       {"GET /api/v1/health HTTP/1.1\r\nHost: zorv\r\n\r\n",
        "\r\nPOST /api/v1/load HTTP/1.1\r\nHost: zorv\r\nX-API-Key: k\r\n"
        "Content-Type: application/json\r\nContent-Length: 48\r\n\r\n"
        "{\"file_path\": \"a.zorv\", \"mode\": \"native_cpu\"}",
        "POST /api/v1/load HTTP/1.1\r\nHost: zorv\r\nTransfer-Encoding: chunked\r\n"
        "Content-Encoding: gzip\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: z\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n"}) {
    corpus.add("http_head_fuzz", text);
  }
  // Chunked bodies: extensions, a trailer, the next request's bytes after
  // the end, and one body of exactly the target's 4096-byte limit.
  for (const std::string& text :
       {std::string("5\r\nhello\r\n0\r\n\r\n"),
        std::string("3;name=v\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n"),
        std::string("a\r\n0123456789\r\n0\r\n\r\nGET / HTTP/1.1\r\n"),
        "1000\r\n" + std::string(4096, 'x') + "\r\n0\r\n\r\n"}) {
    // Chunk sizes are hexadecimal: "a" announces the ten digits after it, and "1000" announces
    // 4096 bytes.
    corpus.add("http_chunked_fuzz", text);
  }
}

void section_seeds(Corpus& corpus) {
  const std::vector<std::string> masks = mask_sections();
  // Geometry bytes: frames - 1, rows - 1 and columns - 1 (little-endian).
  const std::string geometry = std::string{1, 2, 0, 3, 0};
  // The target adds 1 to each geometry value, so 1, 2, 0, 3, 0 reads as 2 frames, 3 rows and 4
  // columns. This must match the size used in mask_sections, or the target returns before it
  // decodes a frame.
  for (const std::string& mask : masks) corpus.add("mask_section_fuzz", geometry + mask);
  const std::string residuals = residual_section();
  // Bit 0 of the selector picks int16 (0) or int8 (1). Bit 1, the native value mode, stays clear,
  // so these seeds need no band scales.
  for (const char selector : {'\0', '\1'}) {
    corpus.add("residual_section_fuzz", std::string(1, selector) + residuals);
  }
}

// Whole chunks of a 2 x 3 x 4 window with 2 bands, one per weights mode
// (float16 with a dynamic mask and residuals, int8 with a static mask, int16
// bare), and the first one again with a weights section of 512 MiB of zeros
// (a few kilobytes), its size recorded in the frame or not.
void chunk_seeds(Corpus& corpus) {
  const reader::ChunkBounds window{{0, 2}, {0, 3}, {0, 4}};
  std::vector<std::string> blobs;
  for (const int bit : {0, 8, 16}) {
    testing::TestChunk chunk;
    chunk.core = window;
    chunk.model_config = testing::tiny_config();
    // Two bands here must agree with the two ranges in train_data_range and with the band count in
    // the cube prefix below.
    chunk.model_config["n_bands"] = 2;
    chunk.weights = {0.5f, -0.25f, 1.0f, 0.125f, -1.0f, 0.75f};
    chunk.quantization_bit = bit;
    chunk.train_data_range = core::Json::array({core::Json::array({0.0, 1.0}), core::Json::array({-1.0, 1.0})});
    if (bit != 16) {
      chunk.validity.assign(2 * 3 * 4, 1);
      // Cell 17 is 12 + 5, the same row 1 and column 1 as cell 5 but one frame later. Both frames
      // thus have equal validity, and the same flags suit the static mask too.
      chunk.validity[5] = chunk.validity[17] = 0;
      chunk.mask_mode = bit == 0 ? "dynamic" : "static";
    }
    if (bit == 0) chunk.residuals = {{1, 5, 17, 30}, {0.5f, -0.25f, 2.0f, 0.125f}};
    blobs.push_back(testing::test_chunk_blob(chunk, window, 2));
  }
  // Only the weights of the first chunk are swapped below. Its metadata, mask and residuals are
  // kept, so the huge declared weights sit in an otherwise ordinary chunk.
  const format::ChunkSections first = format::read_chunk_bytes(blobs.front());
  for (const bool record_size : {true, false}) {
    blobs.push_back(format::write_chunk_bytes(first.chunk_meta,
                                              testing::zero_zstd_frame(std::uint64_t{512} << 20, record_size),
                                              first.mask_bytes, first.residual_bytes));
  }
  // chunk_decode_fuzz reads the cube (frames - 1, rows - 1, columns - 1,
  // bands - 1) ahead of the blob.
  const std::string cube = std::string{1, 2, 3, 1};
  // Five blobs in all, three weights modes and two oversized ones, each stored with the cube
  // prefix for one target and bare for the other.
  for (const std::string& blob : blobs) {
    corpus.add("chunk_decode_fuzz", cube + blob);
    corpus.add("chunk_blob_fuzz", blob);
  }

  for (const auto& [id, axes] : std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::string>>>{
           {{0, 0, 0}, {"time", "y", "x"}}, {{3, 12, 7}, {"time", "y", "x"}}, {{2, 5}, {"y", "x"}}}) {
    // Each id is written as a bare name and again below the chunks folder with a third argument of
    // 6, for three axes and for two.
    corpus.add("chunk_filename_fuzz", format::encode_chunk_filename(id, axes));
    corpus.add("chunk_filename_fuzz", "chunks/" + format::encode_chunk_filename(id, axes, 6));
  }
}

void zstd_seeds(Corpus& corpus) {
  corpus.add("zstd_frame_fuzz", encoder::fast_compress("weights, masks and residuals: one frame each"));
  corpus.add("zstd_frame_fuzz", testing::zero_zstd_frame(4096, false));
  // Over the target's 1 MiB limit.
  corpus.add("zstd_frame_fuzz", testing::zero_zstd_frame(std::uint64_t{2} << 20));
  // Frames recording no size, sized from their block headers: raw blocks
  // under a 2 GiB window claim, compressed blocks of one byte each stating
  // 128 KiB, and 2 MiB of RLE blocks over the limit.
  corpus.add("zstd_frame_fuzz", testing::unsized_zstd_frame("raw blocks, a window of 2 GiB", 31));
  corpus.add("zstd_frame_fuzz",
             testing::zstd_frame_of_blocks(testing::tiny_zstd_blocks("tiny blocks"), 20));
  // 16 blocks of 128 KiB make 2 MiB, twice the target's limit of 1 MiB, while each block carries a
  // single byte.
  const std::vector<testing::ZstdBlock> rle(16, {testing::ZstdBlock::kRle, 128 * 1024, "r"});
  corpus.add("zstd_frame_fuzz", testing::zstd_frame_of_blocks(rle, 20));
}

void npy_seeds(Corpus& corpus) {
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> arrays = {
      {"float32", {2, 3}}, {"uint8", {4}}, {"float16", {1, 2, 2}}, {"int64", {3}},
      {"bool", {2, 2}},    {"float64", {}}};
  for (const auto& [name, shape] : arrays) {
    core::NpyDtype dtype = core::NpyDtype::from_name(name);
    dtype.big_endian = name == "int64";  // one big-endian file
    // Starting from 1 makes the empty shape of the float64 entry a single element, as a scalar
    // has.
    std::uint64_t count = 1;
    for (const std::uint64_t n : shape) count *= n;
    std::string bytes = core::npy_header_bytes(dtype, shape);
    // Exactly count times itemsize bytes follow the header, the length the header target checks
    // for. The pattern keeps the low eight bits: byte 7 is 259, stored as 3.
    for (std::uint64_t i = 0; i < count * dtype.itemsize; ++i) bytes.push_back(static_cast<char>(i * 37));
    corpus.add("npy_file_fuzz", bytes);
    corpus.add("npy_header_fuzz", bytes);
  }
}

void container_seeds(Corpus& corpus, const fs::path& scratch) {
  const std::vector<std::string> masks = mask_sections();
  format::ChunkMeta record;
  record.model_config = {{"n_bands", 2}, {"block_size", {1, 1}}};
  record.quantization_info.mode = "fp16";
  record.has_residuals = true;
  record.residual_info = format::ResidualInfo{};
  // The weights section is 64 copies of one byte rather than packed weights; mask and residuals
  // come from the writers.
  const std::string blob = format::write_chunk_bytes(record, std::string(64, '\x11'), masks[0],
                                                     residual_section());
  reader::Manifest manifest;
  // One chunk in time, one in rows and two in columns, of 2, 3 and 4 cells, cover the 2 x 3 x 8
  // cube given to cube_meta. The two chunk records below split the columns at 4.
  manifest.chunk_grid = {reader::AxisChunking{1, true, 2}, reader::AxisChunking{1, true, 3},
                         reader::AxisChunking{2, true, 4}};
  manifest.overlap = 1;
  manifest.chunks.push_back({{0, 0, 0}, {{0, 2}, {0, 3}, {0, 4}}, "chunks/t0000_y0000_x0000.zorvc",
                             static_cast<std::int64_t>(blob.size())});
  manifest.chunks.push_back({{0, 0, 1}, {{0, 2}, {0, 3}, {4, 8}}, "chunks/t0000_y0000_x0001.zorvc",
                             static_cast<std::int64_t>(blob.size())});
  const format::Meta meta = cube_meta(2, 3, 8, 2);
  const fs::path path = scratch / "seed.zorv";
  // Reads the file just written at path and removes it, so seed.zorv does not stay among the
  // target folders. Each call needs a fresh file.
  const auto file_bytes = [&path] {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    in.close();
    fs::remove(path);
    return bytes;
  };
  // Blob names are taken from the manifest records, so members and records cannot drift apart.
  reader::write_container(path, meta, manifest,
                          std::vector<reader::ChunkBlob>{{manifest.chunks[0].file, blob},
                                                         {manifest.chunks[1].file, blob}},
                          reader::Sidecars{{"metrics.json", R"({"unit": "physical", "bands": []})"}});
  // Kept in a variable because two targets use it and file_bytes has already removed the file.
  const std::string container = file_bytes();
  corpus.add("dataset_open_fuzz", container);
  corpus.add("container_fuzz", container);
  testing::write_oversized_weights_container(path, std::uint64_t{512} << 20);
  corpus.add("container_fuzz", file_bytes());

  corpus.add("manifest_json_fuzz", manifest.to_json());
  corpus.add("manifest_json_fuzz", reader::Manifest{}.to_json(std::nullopt));
  corpus.add("meta_json_fuzz", meta.to_json());
  corpus.add("meta_json_fuzz",
             testing::test_meta(3, 4, 5, 2, {"2024-03-01T10:30:00Z", "2024-03-11", "2024-04-10"},
                                "2024-03-01", "2024-04-10")
                 .to_json(std::nullopt));

  // A 4 x 5 x 2 preview has 40 values, well under the 40 x 50 x 2 = 4000 that the sidecar target
  // allows. Its CRS is the one in that target's metadata.
  std::vector<float> values(4 * 5 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  const core::HostArray preview = core::HostArray::from_vector({4, 5, 2}, values);
  corpus.add("overview_sidecar_fuzz",
             detail::_overview_tif_bytes(preview, format::Affine{10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0},
                                 std::string("EPSG:32633")));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zorvkit_fuzz_seeds OUTPUT_DIR\n";
    return 2;
  }
  try {
    // The root must exist before container_seeds, which writes its temporary file directly in it.
    const fs::path root(argv[1]);
    fs::create_directories(root);
    Corpus corpus(root);
    yaml_seeds(corpus);
    date_seeds(corpus);
    http_seeds(corpus);
    section_seeds(corpus);
    npy_seeds(corpus);
    zstd_seeds(corpus);
    chunk_seeds(corpus);
    container_seeds(corpus, root);
  } catch (const std::exception& e) {
    std::cerr << "zorvkit_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
