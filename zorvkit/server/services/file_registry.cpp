#include "zorvkit/server/services/file_registry.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>

#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/server/memory_reserve.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::server::services {

using core::Json;

namespace {

// Copies of the reader metadata's values (core::json_copy): a file's
// names, wavelengths, dates and crs are as its meta.json holds them, trees
// of any size, and each is held by a core::JsonTree until the record takes
// it (core::json_set).
core::JsonTree optional_key(const Json& meta, const char* key) {
  const auto it = meta.find(key);
  return it == meta.end() ? Json() : core::json_copy(*it);
}

// Element k of the list under `key`, null when the list is absent, empty
// or too short.
core::JsonTree element_or_null(const Json& meta, const char* key, std::size_t k) {
  const auto it = meta.find(key);
  if (it == meta.end() || !it->is_array() || it->size() <= k) return Json();
  return core::json_copy((*it)[k]);
}

const Json& at_index(const Json& list, std::size_t k, const char* what) {
  if (!list.is_array() || list.size() <= k) {
    throw core::IndexError(std::string(what) + " index out of range");
  }
  return list[k];
}

// The list under `key`, viewed where it is (an empty list when absent or
// null): it is as long as the file's frames.
const Json& list_or_empty(const Json& meta, const char* key) {
  static const Json kEmpty = Json::array();
  const auto it = meta.find(key);
  return it == meta.end() || it->is_null() ? kEmpty : *it;
}

// Appends `item` (taken from its owner) to the list `list`. The list makes
// room first, so that running out of memory leaves `item` to its owner,
// which releases it without allocating: the brace forms build each member
// as a list of its own, which the JSON library releases with an
// allocation, and that is what fails when memory has run out.
void append(Json& list, core::JsonTree& item) {
  Json& slot = list.emplace_back();
  slot = item.take();
}

// A file's record as the registry keeps it, shared with the reads that use
// it and released without allocating (core::JsonTree) when the last lets
// go: it carries the largest trees of the file's meta.json, and an unload
// may come while memory is short.
std::shared_ptr<const Json> stored_record(core::JsonTree record) {
  const auto stored = std::make_shared<const core::JsonTree>(std::move(record));
  return std::shared_ptr<const Json>(stored, &**stored);
}

}  // namespace

RegistryFullError::RegistryFullError(std::int64_t limit)
    : core::RuntimeError("Too many loaded files (" + std::to_string(limit) +
                         "). Unload a file first."),
      limit_(limit) {}

FileChangedError::FileChangedError(const std::filesystem::path& path)
    : core::OSError("File changed since it was loaded: " + core::quote(path.string()) +
                    ". Load it again.") {}


std::string new_file_id() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::OSError("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

Json extract_metadata(const Json& meta, const std::string& file_path, bool has_residuals,
                      bool has_mask) {
  const auto shape_it = meta.find("shape");
  if (shape_it == meta.end()) throw core::KeyError("'shape'");
  const Json& shape = *shape_it;
  const std::int64_t frames = core::to_int(at_index(shape, 0, "shape"));
  const std::int64_t height = core::to_int(at_index(shape, 1, "shape"));
  const std::int64_t width = core::to_int(at_index(shape, 2, "shape"));

  const auto n_it = meta.find("n_bands");
  if (n_it != meta.end() && !n_it->is_number_integer()) {
    throw core::TypeError("n_bands must be an integer");
  }
  const std::int64_t n_bands = n_it == meta.end() ? 1 : n_it->get<std::int64_t>();
  // Every part is held as a core::JsonTree until the record takes it: a
  // record cut short by an error (memory that ran out among them) is
  // released without allocating.
  core::JsonTree bands = Json::array();
  for (std::int64_t k = 0; k < n_bands; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    core::JsonTree band = core::json_object(3);
    (*band)["index"] = k;
    core::json_set(*band, "name", element_or_null(meta, "band_names", kk));
    core::json_set(*band, "wavelength", element_or_null(meta, "band_wavelengths", kk));
    append(*bands, band);
  }

  const Json& stamps = list_or_empty(meta, "timestamps");
  const Json& t_norms = list_or_empty(meta, "t_norms");
  const std::size_t n_stamps = std::min(stamps.size(), t_norms.size());
  core::JsonTree timestamps = Json::array();
  timestamps->get_ref<Json::array_t&>().reserve(n_stamps);
  for (std::size_t k = 0; k < n_stamps; ++k) {
    const Json& stamp = stamps[k];
    core::JsonTree record = core::json_object(3);
    (*record)["index"] = static_cast<std::int64_t>(k);
    (*record)["datetime"] = stamp.is_string() ? stamp : Json(core::to_text(stamp));
    (*record)["t_norm"] = core::to_float(t_norms[k]);
    append(*timestamps, record);
  }

  core::JsonTree bounds;
  core::JsonTree resolution;
  const auto tr = meta.find("transform");
  if (tr != meta.end() && !tr->is_null()) {
    const double a = core::to_float(at_index(*tr, 0, "transform"));
    const double c = core::to_float(at_index(*tr, 2, "transform"));
    const double e = core::to_float(at_index(*tr, 4, "transform"));
    const double f = core::to_float(at_index(*tr, 5, "transform"));
    bounds = core::json_object(4);
    (*bounds)["left"] = c;
    (*bounds)["bottom"] = f + e * static_cast<double>(height);
    (*bounds)["right"] = c + a * static_cast<double>(width);
    (*bounds)["top"] = f;
    resolution = Json::array({std::fabs(a), std::fabs(e)});
  }
  core::JsonTree crs = optional_key(meta, "crs");
  core::JsonTree band_names = optional_key(meta, "band_names");
  core::JsonTree start = optional_key(meta, "global_start_date");
  core::JsonTree end = optional_key(meta, "global_end_date");

  // Room for every key: growing would copy the trees already in
  // (core::json_object).
  core::JsonTree stored = core::json_object(15);
  Json& record = *stored;
  record["file_path"] = core::replace_invalid_utf8(file_path);
  record["height"] = height;
  record["width"] = width;
  record["n_bands"] = n_bands;
  record["n_timestamps"] = frames;
  core::json_set(record, "crs", std::move(crs));
  core::json_set(record, "bounds", std::move(bounds));
  core::json_set(record, "resolution", std::move(resolution));
  core::json_set(record, "band_names", std::move(band_names));
  record["has_residuals"] = has_residuals;
  record["has_mask"] = has_mask;
  core::json_set(record, "timestamps", std::move(timestamps));
  core::json_set(record, "global_start_date", std::move(start));
  core::json_set(record, "global_end_date", std::move(end));
  core::json_set(record, "bands", std::move(bands));
  return stored.take();
}

Json build_pixel_series(const Json& metadata, const core::HostArray& series,
                        const std::optional<core::HostArray>& mask,
                        const std::optional<std::vector<std::int64_t>>& band_indices,
                        const AbandonCheck& abandoned) {
  const std::size_t frames = series.ndim() == 2 ? series.dim(0) : 0;
  const std::size_t n_cols = series.ndim() == 2 ? series.dim(1) : 0;
  const auto values = series.span<const float>();
  const Json& all_bands = metadata.at("bands");

  std::vector<std::size_t> cols;
  if (band_indices) {
    for (const std::int64_t b : *band_indices) {
      if (b < 0 || static_cast<std::size_t>(b) >= n_cols) {
        throw core::IndexError("band index " + std::to_string(b) + " is out of range");
      }
      cols.push_back(static_cast<std::size_t>(b));
    }
  } else {
    for (std::size_t c = 0; c < n_cols; ++c) cols.push_back(c);
  }

  // Each tree is held by an owner from its first allocation on and each
  // list is made with room for all of its items, so that a series cut
  // short by memory is released without allocating (see JsonTree).
  const auto list = [](std::size_t items) {
    core::JsonTree made = Json::array();
    made->get_ref<Json::array_t&>().reserve(items);
    return made;
  };
  core::JsonTree bands;
  if (band_indices) {
    bands = list(cols.size());
    for (const std::size_t c : cols) bands->push_back(core::json_copy(at_index(all_bands, c, "band")));
  } else {
    bands = core::json_copy(all_bands);
  }

  std::span<const std::uint8_t> nodata;
  if (mask) nodata = mask->span<const std::uint8_t>();
  const Json& stamps = metadata.at("timestamps");
  core::JsonTree points = list(stamps.size());
  for (std::size_t p = 0; p < stamps.size(); ++p) {
    if (abandoned && abandoned()) throw RenderAbandoned();
    if (p >= frames) throw core::IndexError("series has no row " + std::to_string(p));
    const bool masked = p < nodata.size() && nodata[p] != 0;
    core::JsonTree row = list(cols.size());
    for (const std::size_t c : cols) {
      row->push_back(masked ? std::numeric_limits<double>::quiet_NaN()
                            : static_cast<double>(values[p * n_cols + c]));
    }
    const Json& stamp = stamps[p];
    core::JsonTree point = core::json_object(3);
    core::json_set(*point, "t", core::json_copy(stamp.at("datetime")));
    core::json_set(*point, "t_index", core::json_copy(stamp.at("index")));
    core::json_set(*point, "values", std::move(row));
    points->push_back(point.take());
  }
  core::JsonTree record = core::json_object(3);
  core::json_set(*record, "series", std::move(points));
  core::json_set(*record, "bands", std::move(bands));
  if (mask) {
    core::JsonTree flags = list(nodata.size());
    for (const std::uint8_t f : nodata) flags->push_back(f != 0);
    core::json_set(*record, "nan_mask", std::move(flags));
  }
  return record.take();
}

// One loaded file: its descriptor, its record and the pool of facades that
// read it. `idle`, `reading` and `loaded` change under `mutex`; a facade is
// used by the one request that took it from `idle`.
struct FileRegistry::Entry {
  std::shared_ptr<const core::UniqueFd> file;
  std::filesystem::path path;
  std::string mode;
  core::FileIdentity identity;  // as the load found the file
  std::shared_ptr<const Json> metadata;

  std::mutex mutex;
  std::condition_variable read_ended;
  std::vector<std::unique_ptr<viewer::MultiChunkReaderShim>> idle;
  std::int64_t reading = 0;
  bool loaded = true;  // false once unloaded: a request that finds it so treats the id as unknown

  // A new facade over the file's descriptor: its own archive handle (reads
  // by pread, so facades never move each other's position) and its own
  // chunk readers. Checked after the open's reads, so that a facade never
  // serves bytes the load did not see.
  std::unique_ptr<viewer::MultiChunkReaderShim> open_facade() const {
    auto shim = std::make_unique<viewer::MultiChunkReaderShim>(
        std::make_shared<dataset::ZORVDataset>(reader::Container::open(file, path), mode));
    check_unchanged();
    return shim;
  }

  // FileChangedError when the descriptor no longer shows the file the
  // load read: whatever was read before this call came from the loaded
  // bytes (core::FileIdentity says why).
  void check_unchanged() const {
    const std::optional<core::FileIdentity> now = core::file_identity(file->get());
    if (!now || *now != identity) throw FileChangedError(path);
  }
};

// A facade taken from a file's pool for one read. It goes back to the pool
// when the read ends, or is reset when the file was unloaded meanwhile.
class FileRegistry::FacadeLease {
 public:
  explicit FacadeLease(Entry& entry, const std::string& file_id) : entry_(entry) {
    {
      std::lock_guard lock(entry_.mutex);
      if (!entry_.loaded) throw core::KeyError("'" + file_id + "'");
      ++entry_.reading;
      if (!entry_.idle.empty()) {
        shim_ = std::move(entry_.idle.back());
        entry_.idle.pop_back();
      }
    }
    // Opened outside the lock: reads of this file that found an idle
    // facade go on meanwhile.
    if (!shim_) {
      try {
        shim_ = entry_.open_facade();
      } catch (...) {
        end_read();
        throw;
      }
    }
  }
  FacadeLease(const FacadeLease&) = delete;
  FacadeLease& operator=(const FacadeLease&) = delete;
  ~FacadeLease() {
    bool keep = false;
    {
      std::lock_guard lock(entry_.mutex);
      keep = entry_.loaded;
      if (keep) entry_.idle.push_back(std::move(shim_));
    }
    if (!keep) {
      // The file was unloaded meanwhile: this read releases its facade.
      const ReleasingScope releasing;
      shim_->reset();
      shim_.reset();
    }
    end_read();
  }

  viewer::MultiChunkReaderShim& operator*() const noexcept { return *shim_; }

 private:
  void end_read() {
    {
      std::lock_guard lock(entry_.mutex);
      --entry_.reading;
    }
    entry_.read_ended.notify_all();
  }

  Entry& entry_;
  std::unique_ptr<viewer::MultiChunkReaderShim> shim_;
};

FileRegistry::FileRegistry(std::int64_t max_loaded_files) : max_loaded_files_(max_loaded_files) {
  if (max_loaded_files < 1) throw core::ValueError("max_loaded_files must be >= 1");
}

FileRegistry::~FileRegistry() {
  try {
    unload_all();
  } catch (const std::exception&) {
    // Nothing can report here; the datasets release their handles anyway.
  }
}

std::string FileRegistry::load(const std::filesystem::path& file_path, const std::string& mode,
                               const LoadAnswer& answer) {
  // Opened as a path first: a FIFO or a device is refused without being
  // opened for reading.
  core::UniqueFd fd = core::open_regular_or_raise(file_path);
  return load(std::make_shared<const core::UniqueFd>(std::move(fd)), file_path, mode, answer);
}

std::string FileRegistry::load(std::shared_ptr<const core::UniqueFd> file,
                               const std::filesystem::path& file_path, const std::string& mode,
                               const LoadAnswer& answer) {
  {
    std::lock_guard lock(mutex_);
    if (static_cast<std::int64_t>(files_.size()) + pending_loads_ >= max_loaded_files_) {
      throw RegistryFullError(max_loaded_files_);
    }
    ++pending_loads_;
  }
  auto release_slot = [this] {
    std::lock_guard lock(mutex_);
    --pending_loads_;
  };
  auto entry = std::make_shared<Entry>();
  std::string id;
  entry->file = std::move(file);
  entry->path = file_path;
  entry->mode = mode;
  try {
    entry->identity = core::file_identity_or_raise(entry->file->get(), file_path);
    std::unique_ptr<viewer::MultiChunkReaderShim> shim = entry->open_facade();
    dataset::ZORVDataset& ds = shim->ds();
    // A load leaves the file ready to decode: the first chunk's reader is
    // built now, in `mode`, so that a mode this build cannot decode (no
    // CUDA device, no tensor-library loader) fails the load instead of
    // every later read. The reader stays cached for the first request.
    if (!ds.manifest().chunks.empty()) ds.chunk_reader(ds.manifest().chunks.front());
    // A copy of the facade's metadata (its dates as large as the file's)
    // with room for the band lists, made member by member (core::json_copy)
    // and released without allocating once the record is made.
    const Json& facade_meta = shim->dataset_meta();
    core::JsonTree meta = core::json_object(facade_meta.size() + 2);
    for (const auto& [key, value] : facade_meta.items()) {
      // Distinct keys: appended, then filled.
      Json& slot = meta->get_ref<Json::object_t&>().emplace_back(key, nullptr).second;
      slot = core::json_copy(value);
    }
    const std::vector<format::BandInfo>& file_bands = ds.meta().bands;
    core::JsonTree names = Json::array();
    core::JsonTree wavelengths = Json::array();
    names->get_ref<Json::array_t&>().reserve(file_bands.size());
    wavelengths->get_ref<Json::array_t&>().reserve(file_bands.size());
    bool any_name = false;
    for (const format::BandInfo& band : file_bands) {
      any_name = any_name || !band.name.empty();
      names->push_back(band.name.empty() ? Json() : Json(band.name));
      wavelengths->push_back(core::json_copy(band.center_wavelength));
    }
    if (any_name) core::json_set(*meta, "band_names", std::move(names));
    core::json_set(*meta, "band_wavelengths", std::move(wavelengths));
    entry->metadata = stored_record(extract_metadata(*meta, file_path.string(),
                                                     shim->has_residuals(),
                                                     shim->mask_vol().has_value()));
    entry->check_unchanged();  // the record and the first chunk's reader are the loaded file's
    entry->idle.push_back(std::move(shim));
    id = new_file_id();
    // Kept only once its answer is made: a file whose id no client could
    // be given is never counted, and never holds a slot.
    if (answer) answer(id, *entry->metadata);
  } catch (...) {
    release_slot();
    throw;
  }
  std::lock_guard lock(mutex_);
  --pending_loads_;
  files_.emplace(id, std::move(entry));
  return id;
}

std::shared_ptr<FileRegistry::Entry> FileRegistry::find(const std::string& file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(file_id);
  if (it == files_.end()) throw core::KeyError("'" + file_id + "'");
  return it->second;
}

bool FileRegistry::is_loaded(const std::string& file_id) const {
  std::lock_guard lock(mutex_);
  return files_.contains(file_id);
}

std::shared_ptr<const Json> FileRegistry::get_metadata(const std::string& file_id) const {
  const std::shared_ptr<Entry> entry = find(file_id);
  entry->check_unchanged();
  return entry->metadata;
}

Json FileRegistry::pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                                const std::optional<std::vector<std::int64_t>>& band_indices,
                                bool apply_mask, const AbandonCheck& abandoned) {
  const PixelSeriesRead read = read_pixel_series(file_id, row, col, apply_mask, abandoned);
  try {
    return build_pixel_series(*read.metadata, read.series, read.mask, band_indices, abandoned);
  } catch (const RenderAbandoned&) {
    ++abandoned_renders_;
    throw;
  }
}

PixelSeriesRead FileRegistry::read_pixel_series(const std::string& file_id, std::int64_t row,
                                                std::int64_t col, bool apply_mask,
                                                const AbandonCheck& abandoned) {
  const std::shared_ptr<Entry> entry = find(file_id);
  if (abandoned && abandoned()) {
    ++abandoned_renders_;
    throw RenderAbandoned();
  }
  const FacadeLease lease(*entry, file_id);
  viewer::MultiChunkReaderShim& shim = *lease;
  PixelSeriesRead read{entry->metadata, shim.reconstruct_pixel_series(row, col), std::nullopt};
  if (apply_mask && shim.mask_vol()) read.mask = shim.get_pixel_mask_series(row, col);
  entry->check_unchanged();
  return read;
}

bool FileRegistry::unload(const std::string& file_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(file_id);
    if (it == files_.end()) return false;
    entry = std::move(it->second);
    files_.erase(it);
  }
  // Waits for the reads of this file that are running; later ones find it
  // gone, and a read ending now resets its own facade.
  std::vector<std::unique_ptr<viewer::MultiChunkReaderShim>> idle;
  {
    std::unique_lock lock(entry->mutex);
    entry->loaded = false;
    entry->read_ended.wait(lock, [&] { return entry->reading == 0; });
    idle = std::move(entry->idle);
  }
  // What the file held goes back: its facades, their containers and chunk
  // readers, and (unless a read still holds it) its record. Their trees are
  // released without allocating; whatever else needs room on the way
  // takes it from the memory reserve.
  const ReleasingScope releasing;
  for (const auto& shim : idle) shim->reset();
  idle.clear();
  entry.reset();
  return true;
}

std::int64_t FileRegistry::unload_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : files_) ids.push_back(id);
  }
  for (const std::string& id : ids) unload(id);
  return static_cast<std::int64_t>(ids.size());
}

std::int64_t FileRegistry::loaded_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(files_.size());
}

}  // namespace zorvkit::server::services
