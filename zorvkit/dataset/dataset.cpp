#include "zorvkit/dataset/dataset.hpp"

#include <utility>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::dataset {

ZORVDataset::ZORVDataset(const std::filesystem::path& path, std::string mode,
                         std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool)
    : mode_(std::move(mode)), decoder_pool_(std::move(decoder_pool)) {
  reader::ZORVReader check_mode(mode_);  // refuses an unknown mode before opening
  reader::Container container = reader::Container::open(path);
  const format::Meta& meta = container.meta();
  reader::validate_manifest(container.manifest(),
                            reader::CubeExtent{meta.n_frames(), meta.height(), meta.width()});
  container_.emplace(std::move(container));
}

ZORVDataset::~ZORVDataset() = default;

const reader::Container& ZORVDataset::open_container() const {
  if (!container_) throw core::RuntimeError("dataset is closed");
  return *container_;
}

const format::Meta& ZORVDataset::meta() const { return open_container().meta(); }
const reader::Manifest& ZORVDataset::manifest() const { return open_container().manifest(); }
const reader::Container& ZORVDataset::container() const { return open_container(); }

std::int64_t ZORVDataset::n_bands() const { return meta().n_bands(); }
std::int64_t ZORVDataset::height() const { return meta().height(); }
std::int64_t ZORVDataset::width() const { return meta().width(); }
std::int64_t ZORVDataset::n_timestamps() const { return meta().n_frames(); }

reader::ChunkBounds ZORVDataset::chunk_window(const reader::ChunkEntry& entry) const {
  const format::Meta& m = meta();
  return reader::chunk_window(entry, manifest(),
                              reader::CubeExtent{m.n_frames(), m.height(), m.width()});
}

std::shared_ptr<reader::ZORVReader> ZORVDataset::chunk_reader(const reader::ChunkEntry& entry) {
  const reader::Container& container = open_container();
  if (auto it = readers_.find(entry.id); it != readers_.end()) return it->second;
  auto chunk = std::make_shared<reader::ZORVReader>(mode_, decoder_pool_);
  chunk->load_chunk(container, entry, chunk_window(entry));
  readers_.emplace(entry.id, chunk);
  return chunk;
}

std::shared_ptr<reader::ZORVReader> ZORVDataset::release_chunk_reader(const reader::ChunkId& id) {
  auto it = readers_.find(id);
  if (it == readers_.end()) return nullptr;
  auto chunk = std::move(it->second);
  readers_.erase(it);
  return chunk;
}

std::vector<reader::ChunkId> ZORVDataset::cached_chunk_ids() const {
  std::vector<reader::ChunkId> ids;
  ids.reserve(readers_.size());
  for (const auto& [id, chunk] : readers_) ids.push_back(id);
  return ids;
}

void ZORVDataset::close() {
  for (auto& [id, chunk] : readers_) chunk->reset();
  readers_.clear();
  container_.reset();
}

std::vector<float> feather_1d(std::span<const std::int64_t> positions, std::int64_t core_start,
                              std::int64_t core_end, std::int64_t ext_start,
                              std::int64_t ext_end) {
  std::vector<float> weights;
  weights.reserve(positions.size());
  for (const std::int64_t p : positions) {
    double w = 0.0;
    if (p < ext_start || p >= ext_end) {
      w = 0.0;
    } else if (p < core_start) {
      w = static_cast<double>(p - ext_start + 1) / static_cast<double>(core_start - ext_start + 1);
    } else if (p >= core_end) {
      w = static_cast<double>(ext_end - p) / static_cast<double>(ext_end - core_end + 1);
    } else {
      w = 1.0;
    }
    weights.push_back(static_cast<float>(w));
  }
  return weights;
}

}  // namespace zorvkit::dataset
