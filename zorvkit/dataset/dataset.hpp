// A multi-chunk container opened for reading: its Meta, its manifest and
// one chunk reader per chunk id, each loaded over the chunk's window on
// first use and kept until released.
//
// Thread contract: one thread at a time (the open container is one libzip
// handle). Chunk readers are handed out as shared pointers, so a reader
// released from the cache stays valid for whoever still holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/reader/runtime_eval.hpp"

namespace zorvkit::dataset {

class ZORVDataset {
 public:
  // Opens the container and checks its manifest against the cube
  // (reader::validate_manifest). The mode is checked as ZORVReader checks
  // it; `decoder_pool` serves the chunk readers in "native_wgpu".
  // FileNotFoundError for a missing file; errors of opening pass through.
  explicit ZORVDataset(const std::filesystem::path& path, std::string mode = "native_wgpu",
                       std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool = nullptr);
  ZORVDataset(const ZORVDataset&) = delete;
  ZORVDataset& operator=(const ZORVDataset&) = delete;
  ~ZORVDataset();

  const std::string& mode() const noexcept { return mode_; }
  // RuntimeError "dataset is closed" after close().
  const format::Meta& meta() const;
  const reader::Manifest& manifest() const;
  const reader::Container& container() const;

  std::int64_t n_bands() const;
  std::int64_t height() const;
  std::int64_t width() const;
  std::int64_t n_timestamps() const;  // Meta.n_frames

  // The window `entry`'s chunk was trained on (reader::chunk_window).
  reader::ChunkBounds chunk_window(const reader::ChunkEntry& entry) const;

  // The entry's chunk reader, loaded on first use and cached by chunk id.
  // Errors of loading pass through and cache nothing.
  std::shared_ptr<reader::ZORVReader> chunk_reader(const reader::ChunkEntry& entry);
  // Removes the reader of `id` from the cache and returns it (null when
  // none is cached); the caller resets it when it wants the model freed.
  std::shared_ptr<reader::ZORVReader> release_chunk_reader(const reader::ChunkId& id);
  // Ids of the cached readers, in id order.
  std::vector<reader::ChunkId> cached_chunk_ids() const;

  // Resets every cached reader and closes the container; idempotent.
  void close();
  bool closed() const noexcept { return !container_.has_value(); }

 private:
  const reader::Container& open_container() const;

  std::string mode_;
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool_;
  std::optional<reader::Container> container_;
  std::map<reader::ChunkId, std::shared_ptr<reader::ZORVReader>> readers_;
};

// Blending weights of the positions (global indices) of a chunk whose core
// [core_start, core_end) was widened to [ext_start, ext_end): 1 inside the
// core; in the halo a linear ramp that falls towards the window's edge,
// (p - ext_start + 1) / (core_start - ext_start + 1) before the core and
// (ext_end - p) / (ext_end - core_end + 1) after it, so two neighbours'
// ramps over a shared halo stay positive and symmetric; 0 outside the
// window.
std::vector<float> feather_1d(std::span<const std::int64_t> positions, std::int64_t core_start,
                              std::int64_t core_end, std::int64_t ext_start,
                              std::int64_t ext_end);

}  // namespace zorvkit::dataset
