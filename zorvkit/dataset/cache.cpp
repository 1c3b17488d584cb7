/*
 * Keeps loaded chunk readers in a map ordered by source key and chunk id, and lets concurrent
 * callers share one load. A lookup claims an entry under the pool's lock, then serves it under the
 * entry's own mutex, loading it there if nobody has yet; the finished load goes back under the
 * pool's lock to be weighed and kept or dropped. Locks nest in one order only, entry mutex first
 * and lock_ second, and reversing it anywhere could deadlock.
 */
#include "zorvkit/dataset/cache.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::dataset {
namespace {

// A null result becomes an exception here, so no Lease is built around a null reader; serve stores
// it like any other load failure.
std::shared_ptr<reader::ChunkReader> load_reader(const ChunkReaderPool::Loader& loader) {
  std::shared_ptr<reader::ChunkReader> chunk = loader();
  if (!chunk) throw core::RuntimeError("the chunk reader loader returned nothing");
  return chunk;
}

}  // namespace

std::string source_key(const std::filesystem::path& path) {
  std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
  // "/data/dir/" and "/data/dir" name one file.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.string();
}

ChunkReaderPool::ChunkReaderPool(std::int64_t cache_limit) : cache_limit_(cache_limit) {
  if (cache_limit < 0) throw core::ValueError("cache_limit must be >= 0");
}

// Gives back the entry's bytes only if admit had counted them; an entry still loading has added
// nothing to resident_. The erase invalidates `it`, so a loop must fetch its next iterator first.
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
  // Tested before any eviction: with a limit of 100, a reader of 101 bytes goes without pushing
  // out what is held, while one of exactly 100 is kept.
  if (entry->bytes > cache_limit_) {
    drop(it);
    return;
  }
  entry->counted = true;
  resident_ += entry->bytes;
  // With a limit of 100 and two entries of 40 held, a third makes 120; the one with the smallest
  // last_use leaves and 80 remain.
  while (resident_ > cache_limit_) {
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      // The entry just admitted is spared, and entries still loading are passed over because
      // dropping them would free no counted bytes.
      if (e->second == entry || !e->second->counted) continue;
      if (oldest == entries_.end() || e->second->last_use < oldest->second->last_use) oldest = e;
    }
    if (oldest == entries_.end()) break;
    drop(oldest);
    ++evictions_;
  }
}

std::shared_ptr<ChunkReaderPool::Entry> ChunkReaderPool::claim(const Key& key) {
  auto [it, inserted] = entries_.try_emplace(key, nullptr);
  if (inserted) it->second = std::make_shared<Entry>();
  // Stamped when asked for, not when the load ends, so age follows the order of requests, and no
  // two claims share a stamp.
  it->second->last_use = ++clock_;
  return it->second;
}

ChunkReaderPool::Lease ChunkReaderPool::get_or_load(const std::string& key,
                                                    const reader::ChunkId& id,
                                                    const Loader& loader) {
  const Key k{key, id};
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard guard(lock_);
    entry = claim(k);
  }
  return serve(k, entry, loader);
}

ChunkReaderPool::Lease ChunkReaderPool::get_or_load(const std::string& key,
                                                    const core::FileIdentity& file,
                                                    const reader::ChunkId& id,
                                                    const Loader& loader) {
  const Key k{key, id};
  std::shared_ptr<Entry> entry;
  {
    // Checked and claimed under one lock: bind_source drops the key's
    // entries under the same lock, so an entry claimed here was made for
    // `file`.
    std::lock_guard guard(lock_);
    auto bound = files_.find(key);
    if (bound != files_.end() && bound->second == file) entry = claim(k);
    // Counted here because this path bypasses serve, which counts the pooled loads.
    if (!entry) ++misses_;
  }
  if (entry) return serve(k, entry, loader);
  // A file replaced since: its readers are this caller's alone.
  return Lease{load_reader(loader), std::make_shared<std::mutex>()};
}

ChunkReaderPool::Lease ChunkReaderPool::serve(const Key& key, const std::shared_ptr<Entry>& entry,
                                              const Loader& loader) {
  // This is the mutex handed out in the Lease, so a thread still holding it must not ask for the
  // same entry again: std::mutex is not recursive.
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
    entry->reader = load_reader(loader);
  } catch (...) {
    // Stored rather than thrown at once, so that done is set and admit still runs and removes the
    // failed entry; callers already waiting rethrow the same error.
    entry->error = std::current_exception();
    entry->reader.reset();
  }
  entry->done = true;
  {
    std::lock_guard guard(lock_);
    ++misses_;
    admit(key, entry);
  }
  if (entry->error) std::rethrow_exception(entry->error);
  return Lease{entry->reader, entry->mutex};
}

void ChunkReaderPool::bind_source(const std::string& key, const core::FileIdentity& file) {
  // Declared outside the locked block, so the dropped entries are released after lock_ is.
  std::vector<std::shared_ptr<Entry>> released;
  {
    std::lock_guard guard(lock_);
    auto [it, inserted] = files_.try_emplace(key, file);
    if (!inserted && it->second == file) return;
    // Entries made before any record are of no known file either.
    it->second = file;
    released = drop_source(key);
  }
}

bool ChunkReaderPool::is_bound(const std::string& key, const core::FileIdentity& file) const {
  std::lock_guard guard(lock_);
  const auto it = files_.find(key);
  return it != files_.end() && it->second == file;
}

bool ChunkReaderPool::contains(const std::string& key, const reader::ChunkId& id) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(Key{key, id});
  // An entry still loading is in the map but not counted, and reads as absent.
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

std::vector<std::shared_ptr<ChunkReaderPool::Entry>> ChunkReaderPool::drop_source(
    const std::string& key) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  std::vector<std::shared_ptr<Entry>> released;
  // Pairs order by source text first, so starting at the lowest id puts the entries of `key` in
  // one run that ends at the first other key.
  auto it = entries_.lower_bound(Key{key, reader::ChunkId{kLowest, kLowest, kLowest}});
  while (it != entries_.end() && it->first.first == key) {
    released.push_back(it->second);
    auto next = std::next(it);
    drop(it);
    it = next;
  }
  return released;
}

void ChunkReaderPool::invalidate_source(const std::string& key) {
  // The readers are released after the lock: destroying a model can take a
  // while and must not stall other threads' lookups.
  std::vector<std::shared_ptr<Entry>> released;
  {
    std::lock_guard guard(lock_);
    released = drop_source(key);
  }
}

void ChunkReaderPool::close() {
  std::map<Key, std::shared_ptr<Entry>> released;
  {
    std::lock_guard guard(lock_);
    // Cleared by hand because the swap below bypasses drop.
    for (auto& [k, e] : entries_) e->counted = false;
    released.swap(entries_);
    resident_ = 0;
  }
}

}  // namespace zorvkit::dataset
