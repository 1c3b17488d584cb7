// The model cache a collection's datasets share: decoded chunk readers by
// (source key, chunk id), least recently used first out, within a byte
// budget weighed by each reader's resident_bytes().
//
// A source key names a path, and the file behind a path can be replaced.
// The pool records, per key, the file (core::FileIdentity: device, inode,
// size, modification time) whose models it holds: a dataset opening another
// file under that key drops the old file's models first (bind_source), and
// a dataset still reading a file that is no longer the recorded one gets
// readers of its own file that are not kept (get_or_load with its file), so
// no caller is served models of two files.
//
// Thread contract: safe from any thread. A chunk reader is one thread at a
// time, so every reader comes with the mutex of its entry, and whoever uses
// a pooled reader holds that mutex for the whole use.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/file_descriptor.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/reader/chunk_reader.hpp"
#include "zorvkit/reader/manifest.hpp"

namespace zorvkit::dataset {

// The identity of a container file: the path made absolute against the
// current directory and lexically normalised (repeated separators, "."
// components and a name followed by ".." dropped; links are not followed,
// and letter case is kept). The collection's path key and the pool's
// source key are this one text.
std::string source_key(const std::filesystem::path& path);

class ChunkReaderPool {
 public:
  // A pooled reader and the mutex to hold while using it. The mutex lives
  // as long as the lease, also after the entry left the pool.
  struct Lease {
    std::shared_ptr<reader::ChunkReader> reader;
    std::shared_ptr<std::mutex> mutex;
  };
  using Loader = std::function<std::shared_ptr<reader::ChunkReader>()>;

  // An empty cache of at most `cache_limit` resident bytes; opens nothing.
  // ValueError "cache_limit must be >= 0" for a negative budget.
  explicit ChunkReaderPool(std::int64_t cache_limit);
  ChunkReaderPool(const ChunkReaderPool&) = delete;
  ChunkReaderPool& operator=(const ChunkReaderPool&) = delete;

  std::int64_t cache_limit() const noexcept { return cache_limit_; }

  // The reader of (key, id), loaded by `loader` on a miss. The load runs
  // under the entry's mutex but outside the pool's lock, so other entries
  // are served meanwhile and callers asking for the same entry wait and
  // share its reader, or its error (an error is not cached: the next call
  // loads again). After a load the oldest entries leave until the budget
  // holds; a reader larger than the whole budget is returned but not kept.
  // An entry leaving the pool is only dropped, never reset, so a reader
  // somebody still holds stays valid.
  Lease get_or_load(const std::string& key, const reader::ChunkId& id, const Loader& loader);
  // The same for a reader of `file`, the file its caller opened under
  // `key`: served from the pool only while `file` is the one recorded for
  // `key` (see bind_source). Otherwise, and before any file was recorded,
  // the reader is loaded for this caller alone, counted as a miss and not
  // kept, and no pooled reader is handed out.
  Lease get_or_load(const std::string& key, const core::FileIdentity& file,
                    const reader::ChunkId& id, const Loader& loader);

  // Records `file` as the file whose models the pool holds under `key`.
  // When another file or none was recorded, every entry of `key` is
  // dropped first, as by invalidate_source, so that no reader of the old
  // file is served with one of the new; the same file keeps them. The
  // record outlives invalidate_source and close.
  void bind_source(const std::string& key, const core::FileIdentity& file);
  // True when `file` is the file recorded for `key`: the file a dataset of
  // that path read last (bind_source).
  bool is_bound(const std::string& key, const core::FileIdentity& file) const;

  // True when (key, id) is cached and loaded.
  bool contains(const std::string& key, const reader::ChunkId& id) const;

  // {"cache_limit", "resident_bytes", "entries", "hits", "misses",
  // "evictions"}: the budget, the bytes and count of the readers held, and
  // lifetime counts of served, loaded and evicted entries.
  core::Json info() const;

  // Drops every entry of `key`; loads under way for it are not kept.
  void invalidate_source(const std::string& key);

  // Drops every entry; repeatable. The pool stays usable as an empty cache.
  void close();

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    // Written under `mutex` by the loading caller, read under it by others.
    bool done = false;
    std::shared_ptr<reader::ChunkReader> reader;
    std::exception_ptr error;
    // Under the pool's lock.
    std::int64_t bytes = 0;
    bool counted = false;  // its bytes are in resident_
    std::uint64_t last_use = 0;
  };
  using Key = std::pair<std::string, reader::ChunkId>;

  // Removes entry `it` (under lock_).
  void drop(std::map<Key, std::shared_ptr<Entry>>::iterator it);
  // Removes every entry of `key` (under lock_) and returns them, to be
  // released after the lock.
  std::vector<std::shared_ptr<Entry>> drop_source(const std::string& key);
  // Records a finished load of `entry` (under lock_): kept within the
  // budget, or dropped.
  void admit(const Key& key, const std::shared_ptr<Entry>& entry);
  // The entry of `key`, made on a miss (under lock_).
  std::shared_ptr<Entry> claim(const Key& key);
  // get_or_load's work after claiming `entry`, outside lock_.
  Lease serve(const Key& key, const std::shared_ptr<Entry>& entry, const Loader& loader);

  const std::int64_t cache_limit_;
  mutable std::mutex lock_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
  std::map<std::string, core::FileIdentity> files_;  // source key -> file of its entries
  std::int64_t resident_ = 0;
  std::uint64_t clock_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t misses_ = 0;
  std::int64_t evictions_ = 0;
};

}  // namespace zorvkit::dataset
