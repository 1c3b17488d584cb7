// The containers the HTTP API has loaded, each under a random file id with
// a metadata record computed once at load, and the pixel time series the
// data routes answer.
//
// Every container, one chunk or many, is opened as a dataset behind the
// multi-chunk facade, so a tiled container answers like a single one.
//
// Records are ordered JSON objects with fixed keys:
//   file metadata: file_path, height, width, n_bands, n_timestamps, crs,
//     bounds {left, bottom, right, top} or null, resolution [|a|, |e|] or
//     null, band_names, has_residuals, has_mask, timestamps [{index,
//     datetime, t_norm}], global_start_date, global_end_date, bands
//     [{index, name, wavelength}];
//   pixel series: series [{t, t_index, values}], bands, and nan_mask (one
//     flag per frame) only when masking was asked for and the file has a
//     mask. Masked values are NaN.
//
// A file is opened once, at load, and every later read of it goes through
// that descriptor: a name swapped after the load's checks changes nothing
// that is read, and a file replaced by rename is still read from the inode
// that was loaded. The load records the file's identity (device, inode,
// size and modification time, from the descriptor); a facade opened later,
// and every answer about the file before it is given, checks the
// descriptor against it, so that a file changed in place is refused with
// FileChangedError instead of answered from a mix of two files' bytes.
//
// Thread contract: re-entrant. The maps change under the registry's lock in
// indivisible steps. A facade serves one thread at a time, so each file
// keeps a pool of facades over its one descriptor (each with its own
// archive handle and chunk readers): a pixel series takes an idle one or
// opens another, so requests on one file run in parallel like requests on
// different files, and a file holds at most as many facades as requests
// ever ran on it at once. A load (which may take seconds) holds no lock of
// the registry while it opens the container; an unload waits for the reads
// of its file that are running.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/file_descriptor.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::server::services {

// A load refused because `max_loaded_files` files are loaded.
class RegistryFullError : public core::RuntimeError {
 public:
  explicit RegistryFullError(std::int64_t limit);
  std::int64_t limit() const noexcept { return limit_; }
  const char* kind() const noexcept override { return "RegistryFullError"; }

 private:
  std::int64_t limit_;
};

// A loaded file whose bytes changed in place since its load: what was
// read at load no longer matches what the file holds.
class FileChangedError : public core::OSError {
 public:
  explicit FileChangedError(const std::filesystem::path& path);
  const char* kind() const noexcept override { return "FileChangedError"; }
};

// A render given up because its caller asked it to (the server stops).
class RenderAbandoned : public core::RuntimeError {
 public:
  RenderAbandoned() : core::RuntimeError("render abandoned") {}
  const char* kind() const noexcept override { return "RenderAbandoned"; }
};

// Asked as a long render goes: true when it is to give up. Empty: never.
using AbandonCheck = std::function<bool()>;

// The file metadata record of a container whose reader metadata is `meta`
// (keys read: shape [T, H, W, ...], n_bands (1 when absent), transform
// [a, b, c, d, e, f], timestamps and t_norms (paired up to the shorter),
// band_names, band_wavelengths, crs, global_start_date, global_end_date;
// only shape is required); its `file_path` is `file_path` as a JSON text
// holds it (core::replace_invalid_utf8). KeyError without shape, IndexError
// for a short shape or transform, ValueError / TypeError for values that do
// not convert.
core::Json extract_metadata(const core::Json& meta, const std::string& file_path,
                            bool has_residuals, bool has_mask);

// The pixel series record from the stored `metadata`, the (T, C) float32
// `series` and, when masking, the (T) boolean `mask` (true = nodata; its
// frames become NaN). One point per timestamp record; IndexError for a band
// position outside the series or a series shorter than the records.
// RenderAbandoned as soon as `abandoned` says so (asked once per date).
core::Json build_pixel_series(const core::Json& metadata, const core::HostArray& series,
                              const std::optional<core::HostArray>& mask,
                              const std::optional<std::vector<std::int64_t>>& band_indices,
                              const AbandonCheck& abandoned = {});

// What a pixel series is made from: the file's stored record, the (T, C)
// float32 series and, when masking was asked for and the file has a mask,
// its (T) flags (true = nodata).
struct PixelSeriesRead {
  std::shared_ptr<const core::Json> metadata;
  core::HostArray series;
  std::optional<core::HostArray> mask;
};

// A new version-4 UUID in its canonical 36-character lower-case text form,
// from the kernel's random source.
std::string new_file_id();

class FileRegistry {
 public:
  // At most `max_loaded_files` files at a time (>= 1).
  explicit FileRegistry(std::int64_t max_loaded_files = 64);
  FileRegistry(const FileRegistry&) = delete;
  FileRegistry& operator=(const FileRegistry&) = delete;
  ~FileRegistry();

  // Makes a load's answer from the new file id and its record, before the
  // registry keeps the file; the load's caller holds what it makes.
  using LoadAnswer = std::function<void(const std::string& file_id, const core::Json& record)>;

  // Opens the container at `file_path` in decode `mode`, loads its first
  // chunk's model in that mode, has `answer` (when given) make the load's
  // answer, and only then keeps the file and returns its new file id; every
  // call makes a new id, also for a path already loaded. Errors of opening,
  // of loading the chunk (a mode this build cannot decode among them), of
  // building the record and of `answer` reach the caller and leave nothing
  // stored (FileNotFoundError for a missing file, ValueError for a bad
  // mode); RegistryFullError when the limit is reached; FileChangedError
  // when the file changes while it loads. Only a regular file is opened for
  // reading: a FIFO or a device is an OSError, met as a path only. The
  // record's `file_path` is the path as a JSON text holds it
  // (core::replace_invalid_utf8).
  std::string load(const std::filesystem::path& file_path, const std::string& mode = "native_wgpu",
                   const LoadAnswer& answer = {});
  // The same for a file already opened: every read goes through `file`
  // (never by name); `file_path` is the path the record gives. OSError when
  // `file` is not a regular file.
  std::string load(std::shared_ptr<const core::UniqueFd> file,
                   const std::filesystem::path& file_path,
                   const std::string& mode = "native_wgpu", const LoadAnswer& answer = {});

  bool is_loaded(const std::string& file_id) const;
  // The stored record (shared, never changed). KeyError for an id not
  // loaded; FileChangedError when the file changed since its load.
  std::shared_ptr<const core::Json> get_metadata(const std::string& file_id) const;
  // The pixel series record. The caller has checked row, col and the band
  // positions; an index outside the series' bands is an IndexError. KeyError
  // when the id is not loaded (also when it is unloaded before this call
  // takes one of the file's readers); FileChangedError when the file
  // changed since its load (checked after the reads, before the record is
  // built); reader errors, and errors of opening another reader over the
  // file, pass through. RenderAbandoned (counted by abandoned_renders) when
  // `abandoned` says so before the series is read or while its record is
  // built.
  core::Json pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                          const std::optional<std::vector<std::int64_t>>& band_indices = std::nullopt,
                          bool apply_mask = true, const AbandonCheck& abandoned = {});
  // The reads pixel_series makes its record from, with the same checks and
  // errors; RenderAbandoned (counted) when `abandoned` says so before the
  // series is read.
  PixelSeriesRead read_pixel_series(const std::string& file_id, std::int64_t row,
                                    std::int64_t col, bool apply_mask = true,
                                    const AbandonCheck& abandoned = {});
  std::int64_t abandoned_renders() const noexcept { return abandoned_renders_.load(); }
  // True when the id was loaded and is now unloaded; waits for the reads
  // of the file that are running.
  bool unload(const std::string& file_id);
  // Unloads every file; returns how many were loaded at the start.
  std::int64_t unload_all();
  std::int64_t loaded_count() const;
  std::int64_t max_loaded_files() const noexcept { return max_loaded_files_; }

 private:
  struct Entry;
  class FacadeLease;
  std::shared_ptr<Entry> find(const std::string& file_id) const;

  const std::int64_t max_loaded_files_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> files_;
  std::int64_t pending_loads_ = 0;  // slots reserved by loads in progress
  std::atomic<std::int64_t> abandoned_renders_{0};
};

}  // namespace zorvkit::server::services
