#include "zorvkit/dataset/cache.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::dataset {

std::string source_key(const std::filesystem::path& path) {
  std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
  // "/data/dir/" and "/data/dir" name one file.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.string();
}

ChunkReaderPool::ChunkReaderPool(std::int64_t cache_limit) : cache_limit_(cache_limit) {
  if (cache_limit < 0) throw core::ValueError("cache_limit must be >= 0");
}

void ChunkReaderPool::drop(std::map<Key, std::shared_ptr<Entry>>::iterator it) {
  if (it->second->counted) resident_ -= it->second->bytes;
  it->second->counted = false;
  entries_.erase(it);
}

void ChunkReaderPool::admit(const Key& key, const std::shared_ptr<Entry>& entry) {
  auto it = entries_.find(key);
  // Invalidated or closed while loading, or replaced by a newer load.
  if (it == entries_.end() || it->second != entry) return;
  if (!entry->reader) {
    drop(it);
    return;
  }
  entry->bytes = std::max<std::int64_t>(entry->reader->resident_bytes(), 0);
  if (entry->bytes > cache_limit_) {
    drop(it);
    return;
  }
  entry->counted = true;
  resident_ += entry->bytes;
  while (resident_ > cache_limit_) {
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e->second == entry || !e->second->counted) continue;
      if (oldest == entries_.end() || e->second->last_use < oldest->second->last_use) oldest = e;
    }
    if (oldest == entries_.end()) break;
    drop(oldest);
    ++evictions_;
  }
}

ChunkReaderPool::Lease ChunkReaderPool::get_or_load(const std::string& key,
                                                    const reader::ChunkId& id,
                                                    const Loader& loader) {
  const Key k{key, id};
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard guard(lock_);
    auto [it, inserted] = entries_.try_emplace(k, nullptr);
    if (inserted) it->second = std::make_shared<Entry>();
    entry = it->second;
    entry->last_use = ++clock_;
  }
  std::lock_guard use(*entry->mutex);
  if (entry->done) {
    {
      std::lock_guard guard(lock_);
      ++hits_;
    }
    if (entry->error) std::rethrow_exception(entry->error);
    return Lease{entry->reader, entry->mutex};
  }
  // The first caller to hold the entry's mutex loads it; the pool's lock is
  // free meanwhile.
  try {
    entry->reader = loader();
    if (!entry->reader) throw core::RuntimeError("the chunk reader loader returned nothing");
  } catch (...) {
    entry->error = std::current_exception();
    entry->reader.reset();
  }
  entry->done = true;
  {
    std::lock_guard guard(lock_);
    ++misses_;
    admit(k, entry);
  }
  if (entry->error) std::rethrow_exception(entry->error);
  return Lease{entry->reader, entry->mutex};
}

bool ChunkReaderPool::contains(const std::string& key, const reader::ChunkId& id) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(Key{key, id});
  return it != entries_.end() && it->second->counted;
}

core::Json ChunkReaderPool::info() const {
  std::lock_guard guard(lock_);
  std::int64_t held = 0;
  for (const auto& [k, e] : entries_) held += e->counted ? 1 : 0;
  core::Json out = core::Json::object();
  out["cache_limit"] = cache_limit_;
  out["resident_bytes"] = resident_;
  out["entries"] = held;
  out["hits"] = hits_;
  out["misses"] = misses_;
  out["evictions"] = evictions_;
  return out;
}

void ChunkReaderPool::invalidate_source(const std::string& key) {
  // The readers are released after the lock: destroying a model can take a
  // while and must not stall other threads' lookups.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  std::vector<std::shared_ptr<Entry>> released;
  {
    std::lock_guard guard(lock_);
    auto it = entries_.lower_bound(Key{key, reader::ChunkId{kLowest, kLowest, kLowest}});
    while (it != entries_.end() && it->first.first == key) {
      released.push_back(it->second);
      auto next = std::next(it);
      drop(it);
      it = next;
    }
  }
}

void ChunkReaderPool::close() {
  std::map<Key, std::shared_ptr<Entry>> released;
  {
    std::lock_guard guard(lock_);
    for (auto& [k, e] : entries_) e->counted = false;
    released.swap(entries_);
    resident_ = 0;
  }
}

}  // namespace zorvkit::dataset
