/*
 * Turns a chunked container into pixel arrays: windows, whole frames and one-pixel time series. A
 * request is routed to the chunks whose windows touch it; each chunk's reader comes from the
 * dataset's own cache or from a shared pool, decodes its share, and the shares are joined by
 * feather weights or, without overlap, by letting the later chunk win. read() goes through
 * extract() and that through render_window(), while series() walks the chunks itself and joins
 * them with a Stitcher under the same weights. The constructors validate the manifest before any
 * chunk is loaded, and after close() whatever needs the container throws.
 */
#include "zorvkit/dataset/dataset.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <utility>

#include "zorvkit/core/checked_math_internal.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/dataset/dataset_internal.hpp"
#include "zorvkit/native/parallel.hpp"
#include "zorvkit/reader/grid_decode.hpp"

namespace zorvkit::dataset {
namespace {

using core::Json;

// Positions i (ascending) whose index lies in [start, end).
std::vector<std::size_t> positions_in(std::span<const std::int64_t> indices, std::int64_t start,
                                      std::int64_t end) {
  // The result holds positions in the caller's list, not the indices themselves, so the list may
  // be unsorted or repeat itself: for {7, 3, 7} and the range [5, 8) it is {0, 2}.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= start && indices[i] < end) out.push_back(i);
  }
  return out;
}

// Joins the chunks' values of the same output pixels: with halos through
// blend_add / blend_finish; without, the later chunk overwrites.
class Stitcher {
 public:
  // `out` is borrowed and must outlive the Stitcher. Without blending, the NaN fill is what a
  // pixel keeps when no chunk covers it.
  Stitcher(std::span<float> out, std::size_t bands, bool blending)
      : out_(out), bands_(bands), blending_(blending) {
    if (blending_) {
      // finish() writes every output value, so `out` needs no fill here.
      acc_.assign(out_.size(), 0.0f);
      // One weight sum per pixel, not per value. The test for zero bands keeps the division
      // defined.
      wsum_.assign(bands_ == 0 ? 0 : out_.size() / bands_, 0.0f);
    } else {
      std::fill(out_.begin(), out_.end(), std::numeric_limits<float>::quiet_NaN());
    }
  }

  // Adds the B values `v` of output pixel `p` with weight `w`.
  void add(std::size_t p, const float* v, float w) {
    // Here `w` is ignored, and the values go straight to the output.
    if (!blending_) {
      std::copy_n(v, bands_, out_.data() + p * bands_);
      return;
    }
    // Only the accumulators change here; `out_` stays unwritten until finish().
    detail::blend_add(acc_.data() + p * bands_, wsum_[p], v, w, bands_);
  }

  // Has to run after the last add(): with blending, the output holds no results before it.
  void finish() {
    if (!blending_) return;
    for (std::size_t p = 0; p < wsum_.size(); ++p) {
      detail::blend_finish(out_.data() + p * bands_, acc_.data() + p * bands_, wsum_[p], bands_);
    }
  }

 private:
  std::span<float> out_;
  std::size_t bands_;
  bool blending_;
  std::vector<float> acc_;
  std::vector<float> wsum_;
};

// One chunk's decoded part of a render: its values at the output rows and
// columns it covers, where each output position sits in them (-1 for
// none) and its feather weights.
struct RenderPart {
  core::HostArray values;               // (n_y, n_x, B)
  std::vector<std::ptrdiff_t> row_slot;  // output row -> k, or -1
  std::vector<std::ptrdiff_t> col_slot;  // output column -> l, or -1
  // Indexed by the slot k in `values`, not by output row; `wx` goes by l in the same way.
  std::vector<float> wy;
  // stitch_parts takes the row stride of `values` from this vector's size, so it needs n_x entries
  // even when the weights themselves are not used.
  std::vector<float> wx;
};

// Output rows per work item of the render's stitch: a fixed count, so the
// items (and with them the bits) never depend on the thread count.
constexpr std::size_t kStitchRows = 8;

// Writes every value of `out` (n_rows x n_cols x B) from the chunks' parts,
// in chunk order per pixel, so each pixel gets the same bits as a Stitcher
// fed the same parts; rows run on the native worker threads.
void stitch_parts(std::span<float> out, std::size_t n_rows, std::size_t n_cols, std::size_t bands,
                  bool blending, const std::vector<RenderPart>& parts) {
  // Rounded up, so a short last group still gets an item: 20 rows make (20 + 7) / 8 = 3 items, the
  // last one with rows 16 to 19.
  const std::size_t items = (n_rows + kStitchRows - 1) / kStitchRows;
  // One covering chunk of an output row: its values on that row, where each
  // output column sits in them, its row weight and column weights.
  struct Covering {
    // Points into the part's `values`, so `parts` must stay unchanged while the workers run.
    const float* row;
    const std::ptrdiff_t* col_slot;
    float wy;
    const float* wx;
  };
  // Each item writes only its own rows of `out` and has its own scratch vectors; `parts` is only
  // read. That is why the workers need no lock.
  native::parallel_for(items, native::default_thread_count(), [&](std::size_t item) {
    std::vector<float> acc(bands);
    std::vector<Covering> covering;
    covering.reserve(parts.size());
    const std::size_t row_end = std::min(n_rows, (item + 1) * kStitchRows);
    for (std::size_t i = item * kStitchRows; i < row_end; ++i) {
      // Refilled for each row in the order of `parts`. That order decides which chunk wins without
      // blending and in which order the floats are summed with it.
      covering.clear();
      for (const RenderPart& part : parts) {
        if (part.row_slot[i] < 0) continue;
        const auto k = static_cast<std::size_t>(part.row_slot[i]);
        covering.push_back({part.values.span<const float>().data() + k * part.wx.size() * bands,
                            part.col_slot.data(), part.wy[k], part.wx.data()});
      }
      float* row_out = out.data() + i * n_cols * bands;
      for (std::size_t j = 0; j < n_cols; ++j) {
        float* px = row_out + j * bands;
        if (!blending) {
          // The loop does not stop at the first hit: a later covering chunk replaces an earlier
          // one, as successive Stitcher::add calls would.
          const float* last = nullptr;
          for (const Covering& c : covering) {
            const std::ptrdiff_t l = c.col_slot[j];
            if (l >= 0) last = c.row + static_cast<std::size_t>(l) * bands;
          }
          if (last != nullptr) {
            std::copy_n(last, bands, px);
          } else {
            std::fill_n(px, bands, std::numeric_limits<float>::quiet_NaN());
          }
          continue;
        }
        // The accumulator is shared by the item's pixels and has to start from zero for each one.
        std::fill(acc.begin(), acc.end(), 0.0f);
        float wsum = 0.0f;
        for (const Covering& c : covering) {
          const std::ptrdiff_t l = c.col_slot[j];
          if (l < 0) continue;
          const auto lu = static_cast<std::size_t>(l);
          // The weight of a pixel is the product of its row and column weights: 0.5 on both axes
          // gives 0.25.
          detail::blend_add(acc.data(), wsum, c.row + lu * bands, c.wy * c.wx[lu], bands);
        }
        // A pixel that no chunk covers arrives here with a weight sum of 0, and blend_finish
        // decides what is written for it.
        detail::blend_finish(px, acc.data(), wsum, bands);
      }
    }
  });
}

core::IsoDateTime parse_date(const Json& v) { return core::parse_iso_datetime(core::to_text(v)); }

}  // namespace

// Carries the container and, for a pooled dataset opened by path, the file's identity from
// open_checked to the delegated constructor. `file` stays empty in the other cases.
struct ZORVDataset::Opened {
  reader::Container container;
  std::optional<core::FileIdentity> file;
};

// The arguments are judged before the file is opened: a bad mode or cache
// size is refused without touching the path. A pooled dataset reads through
// one descriptor, so the file it records is the file it reads, whatever
// the name names later.
ZORVDataset::Opened ZORVDataset::open_checked(const std::filesystem::path& path, const std::string& mode,
                                              std::int64_t max_cached_readers, bool pooled) {
  if (max_cached_readers < 1) throw core::ValueError("max_cached_readers must be >= 1");
  reader::ZORVReader check_mode(mode);  // refuses an unknown mode before opening
  // Only the calls into the reader pool use the identity, so a dataset without a pool records
  // none.
  if (!pooled) return {reader::Container::open(path), std::nullopt};
  auto fd = std::make_shared<const core::UniqueFd>(core::open_regular_or_raise(path));
  // Has to come before the return below, which moves the descriptor into the container and leaves
  // `fd` empty.
  const core::FileIdentity file = core::file_identity_or_raise(fd->get(), path);
  return {reader::Container::open(std::move(fd), path), file};
}

// open_checked reads `mode` and the pool pointer in the same argument list that passes them on,
// and the evaluation order there is unspecified. So `mode` is passed on as a copy, and the pool
// binds to an rvalue reference, which moves nothing until the target constructor initialises its
// members.
ZORVDataset::ZORVDataset(const std::filesystem::path& path, std::string mode,
                         std::int64_t max_cached_readers,
                         std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool,
                         reader::ChunkReaderFactory factory,
                         std::shared_ptr<ChunkReaderPool> reader_pool, const FileCheck& check_file)
    : ZORVDataset(open_checked(path, mode, max_cached_readers, reader_pool != nullptr), mode,
                  max_cached_readers, std::move(decoder_pool), std::move(factory),
                  std::move(reader_pool), check_file) {}

// For a container that is already open. No file identity is known, so the pool is not bound to a
// file, and leases go by source and chunk id alone.
ZORVDataset::ZORVDataset(reader::Container container, std::string mode,
                         std::int64_t max_cached_readers,
                         std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool,
                         reader::ChunkReaderFactory factory,
                         std::shared_ptr<ChunkReaderPool> reader_pool)
    : ZORVDataset(Opened{std::move(container), std::nullopt}, std::move(mode), max_cached_readers,
                  std::move(decoder_pool), std::move(factory), std::move(reader_pool), {}) {}

// Both public constructors end here. The initialisers still read the path from `opened.container`,
// so the container is moved out only in the body.
ZORVDataset::ZORVDataset(Opened opened, std::string mode, std::int64_t max_cached_readers,
                         std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool,
                         reader::ChunkReaderFactory factory,
                         std::shared_ptr<ChunkReaderPool>&& reader_pool, const FileCheck& check_file)
    : mode_(std::move(mode)),
      max_cached_readers_(max_cached_readers),
      decoder_pool_(std::move(decoder_pool)),
      factory_(std::move(factory)),
      reader_pool_(std::move(reader_pool)),
      source_(source_key(opened.container.path())),
      file_(opened.file) {
  // Tested again because a dataset built from an open container has not passed through
  // open_checked; the same holds for the mode below.
  if (max_cached_readers_ < 1) throw core::ValueError("max_cached_readers must be >= 1");
  reader::ZORVReader check_mode(mode_);
  // Comes before the file check, which reads the metadata through `container_`.
  adopt(std::move(opened.container));
  if (reader_pool_ && file_) {
    // A file refused here never becomes the pool's file of this path.
    if (check_file) check_file(container_->meta(), *file_);
    // Before the first read: the pool's models of another file under this
    // path leave it.
    reader_pool_->bind_source(source_, *file_);
  }
}

void ZORVDataset::adopt(reader::Container container) {
  const format::Meta& meta = container.meta();
  // Validation precedes the move into `container_`, so chunk bounds that do not fit the cube are
  // refused before a window is computed from them.
  reader::validate_manifest(container.manifest(),
                            reader::CubeExtent{meta.n_frames(), meta.height(), meta.width()});
  // `meta` refers to the argument's metadata and must not be used after this move.
  container_.emplace(std::move(container));
  if (!factory_) {
    // Captures the mode and the pool by value instead of `this`, so the closure does not depend on
    // the dataset's lifetime. Each call makes a new reader and returns it only once its chunk has
    // loaded.
    factory_ = [mode = mode_, pool = decoder_pool_](const reader::Container& source,
                                                    const reader::ChunkEntry& entry,
                                                    const reader::ChunkBounds& window) {
      auto chunk = std::make_shared<reader::ZORVReader>(mode, pool);
      chunk->load_chunk(source, entry, window);
      return std::shared_ptr<reader::ChunkReader>(std::move(chunk));
    };
  }
}

ZORVDataset::~ZORVDataset() = default;

// The accessors below reach the container through this test, so after close() they throw instead
// of dereferencing an empty optional.
const reader::Container& ZORVDataset::open_container() const {
  if (!container_) throw core::RuntimeError("dataset is closed");
  return *container_;
}

const format::Meta& ZORVDataset::meta() const { return open_container().meta(); }
const reader::Manifest& ZORVDataset::manifest() const { return open_container().manifest(); }
// The reference is to the dataset's own container and ends with close().
const reader::Container& ZORVDataset::container() const { return open_container(); }

std::int64_t ZORVDataset::n_bands() const { return meta().n_bands(); }
std::int64_t ZORVDataset::height() const { return meta().height(); }
std::int64_t ZORVDataset::width() const { return meta().width(); }
std::int64_t ZORVDataset::n_timestamps() const { return meta().n_frames(); }

// Widens the core by the overlap and clamps it to the cube. In an image of 4 rows with an overlap
// of 1, the core rows [0, 2) become [0, 3) and [2, 4) become [1, 4).
reader::ChunkBounds ZORVDataset::chunk_window(const reader::ChunkEntry& entry) const {
  const format::Meta& m = meta();
  return reader::chunk_window(entry, manifest(),
                              reader::CubeExtent{m.n_frames(), m.height(), m.width()});
}

// With a pool, only the reader is returned and the lease's mutex is dropped. Code that shares the
// pool between threads takes chunk_reader_lease and locks, as render_window and series do.
std::shared_ptr<reader::ChunkReader> ZORVDataset::chunk_reader(const reader::ChunkEntry& entry) {
  if (reader_pool_) return chunk_reader_lease(entry).reader;
  const reader::Container& container = open_container();
  if (auto it = readers_.find(entry.id); it != readers_.end()) {
    // The clock rises on every hit and insertion, so the smallest `last_use` marks the least
    // recently used reader.
    it->second.last_use = ++use_clock_;
    return it->second.reader;
  }
  // Loading comes before eviction, so a load that throws leaves the cache as it was. The price is
  // that one reader more than the limit can exist for a moment.
  std::shared_ptr<reader::ChunkReader> chunk = factory_(container, entry, chunk_window(entry));
  while (static_cast<std::int64_t>(readers_.size()) >= max_cached_readers_) evict_least_recent();
  readers_.emplace(entry.id, CachedReader{chunk, ++use_clock_});
  return chunk;
}

// A null mutex in the lease tells the caller that the reader is private and needs no lock. This
// method and chunk_reader call each other under opposite tests of `reader_pool_`, so the calls
// cannot loop.
ChunkReaderPool::Lease ZORVDataset::chunk_reader_lease(const reader::ChunkEntry& entry) {
  if (!reader_pool_) return ChunkReaderPool::Lease{chunk_reader(entry), nullptr};
  const reader::Container& container = open_container();
  // Captures locals by reference, so it is valid only during the get_or_load call below.
  const auto load = [&] { return factory_(container, entry, chunk_window(entry)); };
  // The identity goes along with the path, which alone could name a different file after a
  // replacement.
  if (file_) return reader_pool_->get_or_load(source_, *file_, entry.id, load);
  return reader_pool_->get_or_load(source_, entry.id, load);
}

// Needs a cache that is not empty. Both callers loop only while the size has reached or passed a
// limit of at least 1, which guarantees it.
void ZORVDataset::evict_least_recent() {
  auto oldest = std::min_element(readers_.begin(), readers_.end(), [](const auto& a, const auto& b) {
    return a.second.last_use < b.second.last_use;
  });
  // Moved out before the entry is erased, so this local takes over the map's reference and a use
  // count of 1 means that no one else holds the reader.
  std::shared_ptr<reader::ChunkReader> chunk = std::move(oldest->second.reader);
  readers_.erase(oldest);
  // A reader somebody still holds keeps its model; it is freed with the
  // last reference instead.
  if (chunk.use_count() == 1) chunk->reset();
}

// Hands the reader over without resetting it; freeing its model is up to the caller. Returns null
// for a chunk that is not cached, which is also the outcome with a pool, since chunk_reader then
// puts nothing in `readers_`.
std::shared_ptr<reader::ChunkReader> ZORVDataset::release_chunk_reader(const reader::ChunkId& id) {
  auto it = readers_.find(id);
  if (it == readers_.end()) return nullptr;
  auto chunk = std::move(it->second.reader);
  readers_.erase(it);
  return chunk;
}

std::vector<reader::ChunkId> ZORVDataset::cached_chunk_ids() const {
  std::vector<reader::ChunkId> ids;
  ids.reserve(readers_.size());
  for (const auto& [id, cached] : readers_) ids.push_back(id);
  return ids;
}

// Counts the dataset's own cache only; readers held by the reader pool do not appear in the
// entries or the byte sum.
core::Json ZORVDataset::chunk_reader_cache_info() const {
  std::int64_t resident = 0;
  for (const auto& [id, cached] : readers_) {
    // A negative size counts as 0, so that it cannot reduce the sum of the others.
    resident += std::max<std::int64_t>(cached.reader->resident_bytes(), 0);
  }
  core::Json info = core::Json::object();
  info["entries"] = static_cast<std::int64_t>(readers_.size());
  info["estimated_resident_bytes"] = resident;
  info["decoder_pool"] = decoder_pool_ ? decoder_pool_->cache_info() : core::Json();
  return info;
}

// Returns how many readers left the cache: with 5 cached and n = 2, it is 3. A refused n leaves
// the old limit in place.
std::int64_t ZORVDataset::set_max_cached_readers(std::int64_t n) {
  if (n < 1) throw core::ValueError("max_cached_readers must be >= 1");
  max_cached_readers_ = n;
  std::int64_t released = 0;
  while (static_cast<std::int64_t>(readers_.size()) > max_cached_readers_) {
    evict_least_recent();
    ++released;
  }
  return released;
}

// Unlike eviction, this resets cached readers even when a caller still holds one. Readers in the
// shared pool are left alone.
void ZORVDataset::close() {
  for (auto& [id, cached] : readers_) cached.reader->reset();
  readers_.clear();
  container_.reset();
}

// Gives the time coordinate at which a chunk is decoded. A frame index wins over `t_norm`, and
// with neither the result is 0.0. `t_norm` is a fraction of the whole dataset's time span and has
// to be converted to the chunk's own span.
double chunk_time_value(const format::Meta& meta, const reader::ChunkReader& cr,
                        std::optional<std::int64_t> t_idx, std::optional<double> t_norm,
                        const reader::AxisRange& tb) {
  // For a chunk with frames [10, 20), frame 12 is the chunk's local frame 2.
  if (t_idx) {
    // The chunk reader's frames are its window's, so tb's length is its
    // frame count and its frame_time is exactly the index rule.
    return cr.frame_time(*t_idx - tb.start);
  }
  if (!t_norm) return 0.0;
  // Without both dates there is nothing to convert between, so the fraction is used as it is.
  if (!meta.time || !core::truth(meta.time->global_start) || !core::truth(meta.time->global_end)) {
    return *t_norm;
  }
  const core::IsoDateTime g0 = parse_date(meta.time->global_start);
  const core::IsoDateTime g1 = parse_date(meta.time->global_end);
  // Although the keys say global, these come from the chunk's own metadata and serve as the
  // chunk's start and end.
  const core::IsoDateTime c0 = parse_date(core::record::require_key(cr.dataset_meta(), "global_start_date"));
  const core::IsoDateTime c1 = parse_date(core::record::require_key(cr.dataset_meta(), "global_end_date"));
  double global_secs = core::seconds_between(g1, g0);
  if (global_secs == 0.0) global_secs = 1.0;
  // An absolute time in seconds, the common ground of the two spans. With a dataset of 100 days
  // and a chunk over days 50 to 100, t_norm 0.75 is day 75, and the result is (75 - 50) / 50 =
  // 0.5.
  const double target = g0.epoch_seconds() + *t_norm * global_secs;
  double chunk_secs = core::seconds_between(c1, c0);
  // A chunk whose start and end coincide would otherwise divide by zero.
  if (chunk_secs == 0.0) chunk_secs = 1.0;
  // Not clamped: in the same example, t_norm 0.25 gives (25 - 50) / 50 = -0.5.
  return (target - c0.epoch_seconds()) / chunk_secs;
}

namespace {

// The installed tensor path; read on every "tcnn" decode, written by the
// tensor library's registration.
std::atomic<TensorGridDecoder> tensor_grid_decoder{nullptr};

// Loads the pointer once, so the value tested is the value returned even if another thread
// exchanges it meanwhile.
TensorGridDecoder installed_tensor_path() {
  const TensorGridDecoder decoder = tensor_grid_decoder.load();
  if (decoder == nullptr) {
    throw core::MissingLibraryError(
        "decoding tcnn chunks needs the tensor library, which this build does not include");
  }
  return decoder;
}

}  // namespace

// Height first, then width. A model configuration without a block size counts as 1 x 1.
std::pair<std::int64_t, std::int64_t> detail::block_size_of(const reader::ChunkReader& cr) {
  if (const Json* block = core::record::find_set(cr.model_config(), "block_size")) {
    return {core::to_int(block->at(0)), core::to_int(block->at(1))};
  }
  return {1, 1};
}

// Returns the previous decoder so that a caller can restore it. Installing null makes later "tcnn"
// decodes throw MissingLibraryError.
TensorGridDecoder set_tensor_grid_decoder(TensorGridDecoder decoder) noexcept {
  return tensor_grid_decoder.exchange(decoder);
}

// Takes the block size from the caller, whereas decode_chunk_grid reads it from the chunk's model
// configuration.
core::HostArray decode_tensor_grid(reader::ChunkReader& cr, std::span<const std::int64_t> local_rows,
                                   std::span<const std::int64_t> local_cols, double t_val,
                                   std::int64_t bh, std::int64_t bw) {
  return installed_tensor_path()(cr, local_rows, local_cols, t_val, bh, bw);
}

// Chooses the decoder by the reader's backend. Rows and columns are relative to the chunk's
// window, not to the image.
core::HostArray decode_chunk_grid(reader::ChunkReader& cr, std::span<const std::int64_t> local_rows,
                                  std::span<const std::int64_t> local_cols, double t_val) {
  if (cr.backend() == "tcnn") {
    // Looked up first, so a missing tensor library is reported before the model configuration is
    // read.
    const TensorGridDecoder decoder = installed_tensor_path();
    const auto [bh, bw] = detail::block_size_of(cr);
    return decoder(cr, local_rows, local_cols, t_val, bh, bw);
  }
  if (cr.backend() != "native") {
    throw core::RuntimeError("Unsupported viewer decode backend: " + core::quote(cr.backend()));
  }
  const auto [bh, bw] = detail::block_size_of(cr);
  const auto geometry = reader::NativeGridGeometry::from_dataset_meta(cr.dataset_meta(), bh, bw);
  reader::RuntimeEval* model = cr.model();
  if (model == nullptr) throw core::RuntimeError("no chunk is loaded");
  return reader::decode_native_grid(*model, geometry, local_rows, local_cols, t_val);
}

// Works in three passes: find the chunks with a share, decode each share, then stitch them all.
// The row and column lists may skip, repeat or reorder indices, because every output position
// keeps its own slot in a chunk's values.
core::HostArray ZORVDataset::render_window(std::optional<double> t_norm,
                                           std::optional<std::int64_t> t_idx,
                                           std::span<const std::int64_t> row_idx,
                                           std::span<const std::int64_t> col_idx,
                                           const RenderOptions& options) {
  const auto bands = static_cast<std::size_t>(n_bands());
  const std::size_t n_rows = row_idx.size();
  const std::size_t n_cols = col_idx.size();
  // Both sides become 0 here even if only one list is empty; extract() restores the other side's
  // length.
  if (n_rows == 0 || n_cols == 0) return core::HostArray(core::DType::f32, {0, 0, bands});

  // Left uninitialised because stitch_parts writes every value, covered or not.
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {n_rows, n_cols, bands});
  const reader::Manifest& entries = manifest();
  const bool blending = entries.overlap > 0;
  // Every chunk is decoded first; the stitch then writes each output pixel
  // once, so no frame-sized accumulators are filled or walked twice.
  std::vector<RenderPart> parts;

  // Routing first, so that progress knows how many chunks have a share.
  struct Share {
    // Points into the manifest, so the dataset must stay open until the render ends, the
    // `after_chunk` callbacks included.
    const reader::ChunkEntry* entry;
    reader::ChunkBounds window;
    std::vector<std::size_t> y_pos, x_pos;
  };
  std::vector<Share> shares;
  for (const reader::ChunkEntry& entry : entries.chunks) {
    // Time is routed by the chunk's core range, rows and columns by its widened window. Without a
    // frame index no chunk is dropped for its time.
    const reader::AxisRange& tb = entry.bounds.time;
    if (t_idx && (*t_idx < tb.start || *t_idx >= tb.end)) continue;
    // The chunk's grid is its window: with overlap 0 the core itself, else
    // the core widened by the overlap and clamped to the image.
    reader::ChunkBounds window = chunk_window(entry);
    std::vector<std::size_t> y_pos = positions_in(row_idx, window.y.start, window.y.end);
    if (y_pos.empty()) continue;
    std::vector<std::size_t> x_pos = positions_in(col_idx, window.x.start, window.x.end);
    if (x_pos.empty()) continue;
    shares.push_back({&entry, window, std::move(y_pos), std::move(x_pos)});
  }
  const auto total = static_cast<std::int64_t>(shares.size());
  std::int64_t done = 0;

  for (const Share& share : shares) {
    const reader::ChunkEntry& entry = *share.entry;
    const reader::ChunkBounds& window = share.window;
    const std::vector<std::size_t>& y_pos = share.y_pos;
    const std::vector<std::size_t>& x_pos = share.x_pos;
    const std::size_t n_y = y_pos.size();
    const std::size_t n_x = x_pos.size();
    std::vector<std::int64_t> local_rows(n_y);
    std::vector<std::int64_t> local_cols(n_x);
    // Image indices become window indices: rows 3 and 5 in a window that starts at row 1 are local
    // rows 2 and 4.
    for (std::size_t k = 0; k < n_y; ++k) local_rows[k] = row_idx[y_pos[k]] - window.y.start;
    for (std::size_t l = 0; l < n_x; ++l) local_cols[l] = col_idx[x_pos[l]] - window.x.start;

    // A pooled reader is shared with other threads' datasets: its entry's
    // mutex is held for the whole use.
    const ChunkReaderPool::Lease lease = chunk_reader_lease(entry);
    // Declared after `lease` and so destroyed before it: the mutex is unlocked, also when
    // something below throws, while the lease still exists.
    std::unique_lock<std::mutex> in_use;
    if (lease.mutex) in_use = std::unique_lock(*lease.mutex);
    const std::shared_ptr<reader::ChunkReader>& cr = lease.reader;
    const double t_val = chunk_time_value(meta(), *cr, t_idx, t_norm, window.time);
    core::HostArray buf = decode_chunk_grid(*cr, local_rows, local_cols, t_val);
    // The loops below and stitch_parts index the values by raw offsets that assume this shape, so
    // a mismatch has to stop here.
    if (buf.shape() != core::HostArray::Shape{n_y, n_x, bands}) {
      throw core::ValueError("chunk " + core::quote(entry.file) + " decoded a grid of shape " +
                             core::shape_text(buf.shape()) + ", expected " +
                             core::shape_text({n_y, n_x, bands}));
    }
    // A view of `buf`: masking and residuals edit the decoded values in place before they are
    // moved into the part.
    std::span<float> values = buf.span<float>();

    // Masks and residuals are looked up by frame, so a render by `t_norm` gets neither.
    if (t_idx) {
      const std::int64_t local_t = *t_idx - window.time.start;
      if (options.apply_mask && cr->has_mask()) {
        try {
          if (auto mask = cr->get_mask_decimated(local_t, local_rows, local_cols)) {
            const auto flags = mask->span<std::uint8_t>();
            for (std::size_t p = 0; p < n_y * n_x; ++p) {
              // There is one flag per pixel, and a nonzero one blanks all its bands.
              if (flags[p] != 0) {
                std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(p * bands), bands,
                            std::numeric_limits<float>::quiet_NaN());
              }
            }
          }
        } catch (const std::exception& e) {
          // A mask that cannot be read leaves the chunk unmasked; the render
          // goes on, and says so.
          warn_unreadable(entry, "nodata mask", "its values are shown unmasked", e);
        }
      }
      if (options.add_residuals && cr->has_residuals()) {
        try {
          cr->add_residual(local_t, local_rows, local_cols, values);
        } catch (const std::exception& e) {
          // Residuals that cannot be read leave the chunk uncorrected, its
          // error bound lost: the render goes on, and says so.
          warn_unreadable(entry, "residual section", "its values are shown without corrections", e);
        }
      }
    }

    RenderPart part;
    // Weights of 1 stand when there is no overlap; the stitch then uses only the length of `wx`.
    part.wy.assign(n_y, 1.0f);
    part.wx.assign(n_x, 1.0f);
    if (blending) {
      // feather_1d compares positions with the chunk's bounds in the image, so it needs the image
      // indices and not the local ones.
      std::vector<std::int64_t> rows_g(n_y);
      std::vector<std::int64_t> cols_g(n_x);
      for (std::size_t k = 0; k < n_y; ++k) rows_g[k] = row_idx[y_pos[k]];
      for (std::size_t l = 0; l < n_x; ++l) cols_g[l] = col_idx[x_pos[l]];
      part.wy = feather_1d(rows_g, entry.bounds.y.start, entry.bounds.y.end, window.y.start, window.y.end);
      part.wx = feather_1d(cols_g, entry.bounds.x.start, entry.bounds.x.end, window.x.start, window.x.end);
    }
    // Inverts the position lists: for y_pos {2, 5} and 6 output rows, `row_slot` is {-1, -1, 0,
    // -1, -1, 1}.
    part.row_slot.assign(n_rows, -1);
    part.col_slot.assign(n_cols, -1);
    for (std::size_t k = 0; k < n_y; ++k) part.row_slot[y_pos[k]] = static_cast<std::ptrdiff_t>(k);
    for (std::size_t l = 0; l < n_x; ++l) part.col_slot[x_pos[l]] = static_cast<std::ptrdiff_t>(l);
    part.values = std::move(buf);
    parts.push_back(std::move(part));

    // The chunk's values already belong to the part, so its model can go before the next one is
    // loaded. With a reader pool nothing is released here.
    if (!options.retain_readers) {
      if (auto released = release_chunk_reader(entry.id)) released->reset();
    }
    if (options.after_chunk) {
      // The callback may run for a while (GUI events): the pooled reader is
      // free for other threads meanwhile.
      if (in_use.owns_lock()) in_use.unlock();
      options.after_chunk(++done, total);
    }
  }
  // Runs once all parts exist, since it goes by output row and needs every chunk that covers a
  // row.
  stitch_parts(out.span<float>(), n_rows, n_cols, bands, blending, parts);
  return out;
}

void ZORVDataset::warn_unreadable(const reader::ChunkEntry& entry, const std::string& section,
                                  const std::string& effect, const std::exception& error) {
  // The insertion fails for a pair already seen, so each section of a chunk is reported once per
  // dataset and not on every render.
  if (!warned_sections_.emplace(entry.id, section).second) return;
  std::string message = core::quote(container().path().string()) + ", chunk " +
                        core::quote(entry.file) + ": " + section + " unreadable, " + effect +
                        ": " + error.what();
  std::cout << "Warning: " + message + "\n" << std::flush;
  warnings_.push_back(std::move(message));
}

// An empty `bands` means all bands; otherwise the output follows the given order, repeats
// included. The nodata mask is not applied.
core::HostArray ZORVDataset::extract(const Window& window, std::optional<std::int64_t> t_idx,
                                     std::optional<double> t_norm,
                                     std::span<const std::int64_t> bands) {
  if (window.width < 0 || window.height < 0) {
    throw core::ValueError("window width and height must be >= 0, got " +
                           std::to_string(window.width) + " x " + std::to_string(window.height));
  }
  const std::int64_t n = n_bands();
  for (const std::int64_t b : bands) {
    if (b < 0 || b >= n) {
      throw core::IndexError("band " + std::to_string(b) + " is out of range for " +
                             std::to_string(n) + " bands");
    }
  }
  // The output's size and the last row and column are checked before the
  // index lists are built, so a huge window is an OverflowError and never
  // a wrapped count or a runaway allocation.
  const std::int64_t picked_bands = bands.empty() ? n : static_cast<std::int64_t>(bands.size());
  // Called for its throw only; the product is the output's size in bytes. A window of 2^31 x 2^31
  // pixels still fits as 2^62, but a second band would reach 2^63 and is refused.
  core::detail::checked_mul(
      core::detail::checked_mul(core::detail::checked_mul(window.height, window.width, "window size"),
                                picked_bands, "window size"),
      static_cast<std::int64_t>(sizeof(float)), "window size");
  core::detail::checked_add(window.row_off, window.height, "window end row");
  core::detail::checked_add(window.col_off, window.width, "window end column");
  std::vector<std::int64_t> rows(static_cast<std::size_t>(window.height));
  std::vector<std::int64_t> cols(static_cast<std::size_t>(window.width));
  // iota steps its counter once past the last entry, to exactly the end checked above, so that
  // step cannot overflow either.
  std::iota(rows.begin(), rows.end(), window.row_off);
  std::iota(cols.begin(), cols.end(), window.col_off);
  core::HostArray all = render_window(t_norm, t_idx, rows, cols, {.apply_mask = false});
  // render_window reports any empty request as 0 x 0, so the shape is rebuilt from the window: 0
  // rows by 5 columns stays (0, 5, B).
  if (window.width == 0 || window.height == 0) {
    return core::HostArray(core::DType::f32,
                           {rows.size(), cols.size(), bands.empty() ? static_cast<std::size_t>(n) : bands.size()});
  }
  if (bands.empty()) return all;
  const std::size_t pixels = rows.size() * cols.size();
  core::HostArray picked =
      core::HostArray::uninitialized(core::DType::f32, {rows.size(), cols.size(), bands.size()});
  const auto src = all.span<const float>();
  auto dst = picked.span<float>();
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t k = 0; k < bands.size(); ++k) {
      // The source steps by all n bands, the output by the picked ones. With n = 4 and bands {2,
      // 0}, output values 6 and 7 of pixel 3 come from source values 14 and 12.
      dst[p * bands.size() + k] = src[p * static_cast<std::size_t>(n) + static_cast<std::size_t>(bands[k])];
    }
  }
  return picked;
}

// The frame is tested here because extract() does not test it: a frame outside the cube would
// match no chunk instead of raising an error.
core::HostArray ZORVDataset::read(std::int64_t time) {
  const std::int64_t frames = n_timestamps();
  if (time < 0 || time >= frames) {
    throw core::IndexError("frame " + std::to_string(time) + " is out of range for " +
                           std::to_string(frames) + " frames");
  }
  return extract(Window{0, 0, width(), height()}, time);
}

// Returns frames x bands for one pixel. Each covering chunk delivers its frames in one call, with
// residuals and without the mask, and the Stitcher treats every frame as an output pixel.
core::HostArray ZORVDataset::series(std::int64_t row, std::int64_t col) {
  const std::int64_t h = height();
  const std::int64_t w = width();
  if (row < 0 || row >= h || col < 0 || col >= w) {
    throw core::IndexError("pixel (" + std::to_string(row) + ", " + std::to_string(col) +
                           ") is outside the image of " + std::to_string(h) + " x " +
                           std::to_string(w));
  }
  const auto frames = static_cast<std::size_t>(n_timestamps());
  const auto bands = static_cast<std::size_t>(n_bands());
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {frames, bands});
  const reader::Manifest& entries = manifest();
  const bool blending = entries.overlap > 0;
  // One output pixel per frame: the stitch of frame t is the render's
  // stitch of this pixel at frame t.
  Stitcher stitch(out.span<float>(), bands, blending);
  // Lists of one entry, so that feather_1d can weigh the single pixel as it does a render's rows
  // and columns.
  const std::int64_t one_row[] = {row};
  const std::int64_t one_col[] = {col};
  for (const reader::ChunkEntry& entry : entries.chunks) {
    const reader::ChunkBounds window = chunk_window(entry);
    if (row < window.y.start || row >= window.y.end || col < window.x.start || col >= window.x.end) {
      continue;
    }
    // Clamped to the cube's frames, so the frame index given to the Stitcher stays inside its
    // output.
    const std::int64_t t0 = std::max<std::int64_t>(entry.bounds.time.start, 0);
    const std::int64_t t1 = std::min<std::int64_t>(entry.bounds.time.end, static_cast<std::int64_t>(frames));
    if (t0 >= t1) continue;
    // Taken only after the place and time tests, so a chunk without a share is never loaded.
    const ChunkReaderPool::Lease lease = chunk_reader_lease(entry);
    std::unique_lock<std::mutex> in_use;
    if (lease.mutex) in_use = std::unique_lock(*lease.mutex);
    const std::shared_ptr<reader::ChunkReader>& cr = lease.reader;
    // A "tcnn" chunk's reader answers through its own tensor network.
    if (cr->backend() != "native" && cr->backend() != "tcnn") {
      throw core::RuntimeError("Unsupported decode backend: " + core::quote(cr->backend()));
    }
    const core::HostArray chunk_series = cr->reconstruct_pixel_series(
        row - window.y.start, col - window.x.start, /*apply_mask=*/false, /*add_residuals=*/true);
    const auto values = chunk_series.span<const float>();
    float weight = 1.0f;
    if (blending) {
      // Depends on row and column alone, so one weight holds for all of the chunk's frames.
      weight = feather_1d(one_row, entry.bounds.y.start, entry.bounds.y.end, window.y.start,
                          window.y.end)[0] *
               feather_1d(one_col, entry.bounds.x.start, entry.bounds.x.end, window.x.start,
                          window.x.end)[0];
    }
    const auto chunk_frames = static_cast<std::int64_t>(chunk_series.shape()[0]);
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t local_t = t - window.time.start;
      // Frames that the chunk's series does not contain are skipped, which keeps the read below
      // inside `values`.
      if (local_t < 0 || local_t >= chunk_frames) continue;
      stitch.add(static_cast<std::size_t>(t), values.data() + static_cast<std::size_t>(local_t) * bands,
                 weight);
    }
  }
  // With overlap, the output has no values until this call.
  stitch.finish();
  return out;
}

// Weights are 1 in the core and fall linearly across the halo. For the core [4, 8) in the window
// [2, 10), positions 2 and 3 get 1/3 and 2/3, 4 to 7 get 1, and 8 and 9 get 2/3 and 1/3.
// Neighbours need not add up to 1, which is why the stitch also tracks the weight sum.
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
      // The 1 added above and below keeps the outermost halo position above zero. Where the window
      // is clamped to the core's edge, this branch is not reached and the core's weight of 1 runs
      // to the border.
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

std::unique_ptr<ZORVDataset> open(const std::filesystem::path& path) {
  return std::make_unique<ZORVDataset>(path);
}

}  // namespace zorvkit::dataset
