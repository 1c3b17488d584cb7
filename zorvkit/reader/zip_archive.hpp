// RAII wrappers over libzip for the container: a read-only archive with
// bounded member reads, and a writer that stores members without
// compression, streams their content while the archive is written, and
// copies members of another archive verbatim.
//
// libzip handles are not thread-safe: every object here is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/file_descriptor.hpp"

struct zip;
struct zip_file;

namespace zorvkit::reader {

// Seams for writers: `before_member` is called with a member's name just
// before its content goes into a new archive (after the previous members have
// been written). Whatever it throws aborts the write and reaches the caller;
// tests use it to fail a write half-way.
struct ArchiveHooks {
  std::function<void(std::string_view member)> before_member;
};

namespace detail {
struct ZipDiscard {
  void operator()(zip* archive) const noexcept;
};
struct ZipFileClose {
  void operator()(zip_file* file) const noexcept;
};
}  // namespace detail

// One member opened for sequential reading.
class ZipMemberReader {
 public:
  // Reads up to `n` bytes; returns fewer only at the end of the member.
  // ValueError for damaged data, OSError for system failures.
  std::size_t read(void* buffer, std::size_t n);
  std::uint64_t size() const { return size_; }  // as declared
  std::uint64_t position() const { return pos_; }
  // Skips `n` bytes (seeks in stored members, reads and drops otherwise);
  // returns the number skipped, fewer only at the end of the member.
  std::uint64_t skip(std::uint64_t n);

 private:
  friend class ZipReader;
  ZipMemberReader(std::unique_ptr<zip_file, detail::ZipFileClose> file, std::string name,
                  std::string archive);
  std::unique_ptr<zip_file, detail::ZipFileClose> file_;
  std::string name_;
  std::string archive_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  bool stored_ = false;
};

struct ZipMemberInfo {
  std::string name;  // raw bytes of the stored name
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t compressed_size = 0;
  std::int32_t compression_method = 0;  // ZIP_CM_*
  std::uint32_t crc = 0;
  std::time_t mtime = 0;
};

class ZipReader {
 public:
  // Opens `path` read-only. FileNotFoundError when it does not exist,
  // ValueError when it is not a readable ZIP archive ("'<path>' is damaged
  // or truncated (ZIP end record not found)" when it starts as one but its
  // directory is missing), OSError for other system failures.
  static ZipReader open(const std::filesystem::path& path);
  // Reads the archive through the open descriptor `file` only, never by
  // name; `path` is the name its messages give. Reads use pread, so
  // readers on several threads may share one descriptor, each keeping its
  // own position. Errors as above, except that an absent file cannot
  // occur; OSError when `file` is not a regular file.
  static ZipReader open(std::shared_ptr<const core::UniqueFd> file,
                        const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const;  // number of members
  ZipMemberInfo info(std::uint64_t index) const;
  // Index of the member named exactly `name` (bytes compared, case
  // included); nullopt when there is none. Names are looked up only inside
  // the archive and never touch the file system.
  std::optional<std::uint64_t> locate(std::string_view name) const;

  // The whole content of a member, decompressed when the member is
  // compressed. A member that declares more than `max_size` bytes fails with
  // ValueError before anything is allocated; a damaged member (bad CRC,
  // short data) fails with ValueError.
  std::string read(std::uint64_t index, std::uint64_t max_size) const;
  ZipMemberReader open_member(std::uint64_t index) const;

  zip* handle() const { return archive_.get(); }

 private:
  ZipReader(std::unique_ptr<zip, detail::ZipDiscard> archive, std::filesystem::path path,
            std::uint64_t file_bytes);
  std::unique_ptr<zip, detail::ZipDiscard> archive_;
  std::filesystem::path path_;
  std::uint64_t file_bytes_ = 0;
};

// Content of one member to be written, read while the archive is written.
class MemberContent {
 public:
  virtual ~MemberContent() = default;
  virtual std::uint64_t size() const = 0;
  virtual void open() = 0;
  // Returns up to `n` bytes; 0 only at the end.
  virtual std::size_t read(void* buffer, std::size_t n) = 0;
  virtual void close() {}
};

// Borrowed bytes: they must stay valid until the writer is closed.
std::unique_ptr<MemberContent> bytes_content(std::string_view bytes);
// Owned bytes.
std::unique_ptr<MemberContent> owned_content(std::string bytes);
// A file streamed from disk piece by piece. Its size is taken now
// (FileNotFoundError / OSError when it cannot be examined); a file that
// changes size before it is written fails the write with OSError.
std::unique_ptr<MemberContent> file_content(const std::filesystem::path& path);

// A new archive at `path` (replaced when it exists). Nothing reaches the file
// before `close`, which writes every member in the order added; ZIP64
// extensions are used wherever sizes, offsets or the member count pass the
// classic limits.
class ZipWriter {
 public:
  ZipWriter(const std::filesystem::path& path, ArchiveHooks hooks = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a stored (uncompressed) member; its modification time is the time
  // of writing. ValueError for a name already added.
  void add(const std::string& name, std::unique_ptr<MemberContent> content);
  // Copies member `index` of `source` verbatim: its raw (possibly
  // compressed) data, CRC, name, modification time, compression method,
  // attributes and comment. `source` must stay open until `close` returns.
  void add_copy(const ZipReader& source, std::uint64_t index);

  // Writes the archive. Rethrows what a hook or a content source threw;
  // OSError or ValueError for libzip failures. After a failure the file at
  // `path` must be considered garbage.
  void close();

 private:
  struct SourceContext;
  void add_source(const std::string& name, std::unique_ptr<SourceContext> context,
                  std::int64_t* index);

  std::unique_ptr<zip, detail::ZipDiscard> archive_;
  std::filesystem::path path_;
  ArchiveHooks hooks_;
  std::exception_ptr failure_;
  std::uint64_t count_ = 0;
};

}  // namespace zorvkit::reader
