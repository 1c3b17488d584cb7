/*
 * Writes containers whose decoded pixels are known in advance, and damages a single chunk of an
 * existing one. The writer splits the cube into time, row and column chunks and gives each one
 * weights that decode to a constant per band, with an optional validity mask. Metadata, chunk grid
 * and chunk ranges are derived from the same request, so they agree with each other. The damaging
 * function works on the raw bytes of the finished file.
 */
#include "testing/viewer_containers.hpp"

#include <fstream>

#include "testing/chunk_containers.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::testing {

float viewer_chunk_value(const ViewerContainer& wanted, std::int64_t cy, std::int64_t cx, std::int64_t band) {
  // Chunks are numbered from 1 along each row of the grid. With three chunks across, chunk (1, 2)
  // is number 6, and its band 1 holds 1.6. Time is not part of the value, and from chunk 11 on
  // values repeat across bands: chunk 11 in band 0 equals chunk 1 in band 1.
  return 0.1f * static_cast<float>(cy * wanted.chunks_x + cx + 1) + static_cast<float>(band);
}

void write_viewer_container(const std::filesystem::path& path, const ViewerContainer& wanted) {
  std::vector<std::string> stamps = wanted.stamps;
  // Stamps given by the caller win over generated ones. Without either, the list stays empty and
  // the metadata is made with no dates.
  if (stamps.empty() && wanted.dated) {
    const core::DateTime first(2020, 1, 1);
    for (std::int64_t t = 0; t < wanted.frames; ++t) stamps.push_back(first.plus_days(t).date_str());
  }
  const std::int64_t height = wanted.chunks_y * wanted.chunk_rows;
  const std::int64_t width = wanted.chunks_x * wanted.chunk_cols;
  format::Meta meta = test_meta(wanted.frames, height, width, wanted.bands, stamps);
  meta.dtype = wanted.dtype;
  // Zero or less means one chunk over all frames. Otherwise the count is rounded up: 5 frames in
  // chunks of 2 make 3 chunks, and the end is capped below so that the last covers frame 4 alone.
  const std::int64_t chunk_frames = wanted.chunk_frames > 0 ? wanted.chunk_frames : wanted.frames;
  const std::int64_t chunks_t = (wanted.frames + chunk_frames - 1) / chunk_frames;

  core::Json config = tiny_config();
  config["n_bands"] = wanted.bands;
  std::vector<TestChunk> chunks;
  for (std::int64_t ct = 0; ct < chunks_t; ++ct) {
    for (std::int64_t cy = 0; cy < wanted.chunks_y; ++cy) {
      for (std::int64_t cx = 0; cx < wanted.chunks_x; ++cx) {
        TestChunk chunk;
        chunk.id = {ct, cy, cx};
        chunk.core = {{ct * chunk_frames, std::min((ct + 1) * chunk_frames, wanted.frames)},
                      {cy * wanted.chunk_rows, (cy + 1) * wanted.chunk_rows},
                      {cx * wanted.chunk_cols, (cx + 1) * wanted.chunk_cols}};
        chunk.model_config = config;
        // The fake network's output b is sum(w) + b plus coordinate terms
        // weighted by w[3b .. 3b + 2]: only the last weight is non-zero, so
        // every pixel and frame decodes to sum(w) + b.
        chunk.weights.assign(static_cast<std::size_t>(3 * wanted.bands + 1), 0.0f);
        // Band 0 is enough here, because the network adds b to the sum of the weights, which gives
        // viewer_chunk_value for each band.
        chunk.weights.back() = viewer_chunk_value(wanted, cy, cx, 0);
        if (!wanted.mask.empty()) {
          const std::int64_t frames = chunk.core.time.end - chunk.core.time.start;
          chunk.mask_mode = wanted.mask;
          chunk.validity.assign(static_cast<std::size_t>(frames * wanted.chunk_rows * wanted.chunk_cols), 1);
          // The nodata entries use positions in the whole cube, so those outside this chunk's rows
          // and columns are skipped and the rest are shifted to its origin.
          for (const auto& [t, row, col] : wanted.nodata) {
            if (row < chunk.core.y.start || row >= chunk.core.y.end || col < chunk.core.x.start ||
                col >= chunk.core.x.end) {
              continue;
            }
            const std::int64_t r = row - chunk.core.y.start, c = col - chunk.core.x.start;
            for (std::int64_t f = 0; f < frames; ++f) {
              // A static mask ignores the entry's frame and clears the pixel in all frames of
              // every time chunk. Otherwise just the matching frame is cleared, and an entry of
              // another time chunk matches nothing.
              if (wanted.mask == "static" || chunk.core.time.start + f == t) {
                chunk.validity[static_cast<std::size_t>((f * wanted.chunk_rows + r) * wanted.chunk_cols + c)] = 0;
              }
            }
          }
        }
        chunks.push_back(std::move(chunk));
      }
    }
  }
  reader::Manifest layout;
  layout.chunk_grid.time = {chunks_t, true, chunk_frames};
  layout.chunk_grid.y = {wanted.chunks_y, true, wanted.chunk_rows};
  layout.chunk_grid.x = {wanted.chunks_x, true, wanted.chunk_cols};
  write_test_container(path, meta, layout, chunks);
  // The overview is computed from the container on disk, so it can only follow the write.
  if (wanted.overview) bake_overview(path, 2048, 0, false);
}

void damage_chunk(const std::filesystem::path& path, const std::string& chunk_file) {
  std::size_t size = 0;
  {
    // The inner block closes the container before the file is read as raw bytes and rewritten.
    const reader::Container container = reader::Container::open(path);
    size = container.read_chunk(chunk_file).size();
  }
  std::string bytes = read_file(path);
  // The member's local header: its signature, 26 more fixed bytes, the
  // name, an extra field of the length at offset 28, then the stored data.
  // The manifest and the central directory name the chunk too.
  std::size_t name_at = bytes.find(chunk_file);
  // A hit counts only if a local header signature stands 30 bytes before it. The check for name_at
  // < 30 comes first, as the subtraction would otherwise wrap around.
  while (name_at != std::string::npos && (name_at < 30 || bytes.compare(name_at - 30, 4, "PK\x03\x04") != 0)) {
    name_at = bytes.find(chunk_file, name_at + 1);
  }
  if (name_at == std::string::npos) throw core::ValueError("no local header of " + chunk_file + " in " + path.string());
  const std::size_t header = name_at - 30;
  // The length is stored low byte first: bytes 0x34 and 0x01 give 308. The casts to unsigned char
  // keep bytes from 0x80 up from turning negative.
  const std::size_t extra = static_cast<unsigned char>(bytes[header + 28]) |
                            static_cast<std::size_t>(static_cast<unsigned char>(bytes[header + 29])) << 8;
  const std::size_t at = name_at + chunk_file.size() + extra + size / 2;
  // XOR with a non-zero value always changes the byte, here in the middle of the chunk's data,
  // while the file's length and all offsets stay the same. A second call on the same chunk
  // restores it.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace zorvkit::testing
