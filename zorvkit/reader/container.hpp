// The ".zorv" container: a ZIP archive of stored (uncompressed) members
// "meta.json" (the cube's Meta), "manifest.json" (the Manifest), one chunk
// blob per manifest entry, and optional sidecars such as "metrics.json" and
// "overview.tif".
//
// Containers are written to a temporary file beside the target and moved
// over it only when complete, so a failure never leaves a partly written
// container at the target and never changes an existing one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/zip_archive.hpp"

namespace zorvkit::reader {

inline constexpr std::string_view kMetaMember = "meta.json";
inline constexpr std::string_view kManifestMember = "manifest.json";
// The suffix of the container writers' temporary files beside the target
// (core::AtomicFile names them, core::atomic_temp_target matches them):
// the container's extension, so that one a killed writer left is still
// recognisable.
inline constexpr std::string_view kContainerTempSuffix = ".zorv";
// Limit on the size of "meta.json" and "manifest.json" when read back.
inline constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{256} << 20;

// A chunk blob held in memory, stored under the member name `name`.
struct ChunkBlob {
  std::string name;
  std::string bytes;
};

// A chunk blob that stays in a file (for example a staging file) until it is
// stored: the writer streams it from disk, so no blob is held in memory.
struct ChunkFile {
  std::string name;
  std::filesystem::path path;
};

// Sidecar members by name, e.g. {"metrics.json": bytes}; written in name order.
using Sidecars = std::map<std::string, std::string, std::less<>>;

// Writes a complete container at `path` (replacing a file that is there,
// keeping its permission bits; a new file gets 0666 less the umask). Members
// in order: "meta.json" (meta.to_json()), "manifest.json"
// (manifest.to_json()), the chunks in the order given, then the sidecars.
// Every member is stored; ZIP64 extensions are used where sizes need them.
// ValueError for a duplicate or empty member name, a manifest entry whose
// `file` is not among `chunks`, or a `meta` whose record holds a number
// that is NaN or an infinity ("meta.json would hold nan at 'transform.c',
// which JSON has no number for; <path> was not written"); FileNotFoundError when the directory of
// `path` or a chunk file does not exist; OSError for write failures. On any
// failure `path` is unchanged and no temporary file remains.
void write_container(const std::filesystem::path& path, const format::Meta& meta,
                     const Manifest& manifest, std::span<const ChunkBlob> chunks,
                     const Sidecars& sidecars = {}, const ArchiveHooks& hooks = {});
void write_container(const std::filesystem::path& path, const format::Meta& meta,
                     const Manifest& manifest, std::span<const ChunkFile> chunks,
                     const Sidecars& sidecars = {}, const ArchiveHooks& hooks = {});

// What a reader needs to know about a chunk before decoding it.
struct ChunkFlags {
  bool has_residuals = false;   // from the chunk record
  bool has_mask = false;        // the mask section is not empty
  bool mask_is_static = false;  // one bitmap for every frame
  bool operator==(const ChunkFlags&) const = default;
};

// An open container. Member names from the manifest are looked up only as
// names inside the archive; they never become file-system paths. The archive
// is closed when the object is destroyed.
//
// One thread at a time (libzip handles are not thread-safe); threads that
// read the same container each open their own.
class Container {
 public:
  // Opens `path` and reads "meta.json" and "manifest.json".
  // FileNotFoundError when `path` does not exist; ValueError when it is not
  // a readable ZIP archive or lacks either member; a JSON syntax error names
  // the container and the member ("'x.zorv': member 'meta.json': Expecting
  // value: ..."); errors of Meta::from_dict and Manifest::from_dict pass
  // through. ValueError, naming "meta.json", when the time list's length is
  // not the shape's frame count or the shape holds more samples than a
  // 64-bit index reaches. Whatever it read before it fails (memory that
  // ran out among the reasons) is released without allocating.
  static Container open(const std::filesystem::path& path);
  // The same, read through the open descriptor `file` only (never by
  // name); `path` is the name the container and its messages give.
  // Containers of one descriptor may be read on different threads at once.
  static Container open(std::shared_ptr<const core::UniqueFd> file,
                        const std::filesystem::path& path);

  Container(Container&&) noexcept;
  Container& operator=(Container&&) noexcept;
  ~Container();

  const std::filesystem::path& path() const;
  const format::Meta& meta() const { return meta_; }
  const Manifest& manifest() const { return manifest_; }

  // Whether the archive holds a member named exactly `name`.
  bool has_sidecar(std::string_view name) const;
  // The member's bytes; KeyError when there is none.
  std::string read_sidecar(std::string_view name) const;
  // The member's uncompressed size as the archive's directory declares
  // it, read without touching its data (so a caller can refuse a huge one
  // before reading it); KeyError when there is none.
  std::uint64_t sidecar_size(std::string_view name) const;

  // The blob of the manifest entry whose `file` is `file`. KeyError when no
  // entry names it; ValueError when the archive lacks the member or the
  // member is damaged.
  std::string read_chunk(std::string_view file) const;

  // Reads only the head of the chunk blob: the chunk record and the first
  // byte of the mask section (the weights are skipped, not read). Errors as
  // for read_chunk; ValueError for a truncated blob (in the chunk codec's
  // words) or an unknown mask type; errors of the chunk record pass through.
  ChunkFlags peek_chunk_flags(std::string_view file) const;

  // "'<path>': member '<member>'", the prefix of an error found inside a
  // member.
  std::string member_origin(std::string_view member) const;

 private:
  Container(std::unique_ptr<ZipReader> archive, format::Meta meta, Manifest manifest);
  static Container from_archive(std::unique_ptr<ZipReader> archive);
  std::uint64_t chunk_member(std::string_view file) const;

  std::unique_ptr<ZipReader> archive_;
  format::Meta meta_;
  Manifest manifest_;
};

// Rewrites the container at `path` with the member `name` holding `bytes`,
// stored and last: every other member is copied verbatim (raw data, CRC,
// name, modification time, compression method, attributes), any member
// already named `name` is dropped. The new archive is written beside `path`
// and moved over it in one step, keeping the file's permission bits.
// Errors of opening as for Container::open (ValueError / FileNotFoundError);
// on any failure the file is unchanged and no temporary file remains.
void put_sidecar(const std::filesystem::path& path, std::string_view name,
                 std::string_view bytes, const ArchiveHooks& hooks = {});

// Removes every member named `name` the same way. Returns false, without
// writing anything, when there is none.
bool remove_sidecar(const std::filesystem::path& path, std::string_view name,
                    const ArchiveHooks& hooks = {});

}  // namespace zorvkit::reader
