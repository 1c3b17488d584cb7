/*
 * Reads ZIP archives and writes new ones through libzip, turning libzip's error codes into the
 * project's own exceptions. A reader is opened from a path or from a shared descriptor; members
 * are then reached by index, either as one checked string or through a sequential member reader. A
 * writer only registers members: libzip pulls their content through callbacks while close() runs,
 * so borrowed bytes and archives being copied from must live until then. An exception raised
 * inside such a callback is parked in the writer and rethrown by close().
 */
#include "zorvkit/reader/zip_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::reader {
namespace fs = std::filesystem;

namespace detail {
// zip_discard frees the archive without writing, so a writer destroyed before close() drops its
// pending members instead of flushing them from a destructor.
void ZipDiscard::operator()(zip* archive) const noexcept { zip_discard(archive); }
void ZipFileClose::operator()(zip_file* file) const noexcept { zip_fclose(file); }
}  // namespace detail

namespace {

using core::quote;

// Reads of compressed members grow their buffer by at most this much ahead
// of the data actually produced, so a lying declared size costs nothing.
constexpr std::uint64_t kGrowStep = std::uint64_t{64} << 20;

// The text belongs to `error`; the returned string is a copy, so callers may finalize `error`
// afterwards.
std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// zip_open reports a bare code, so a temporary error is built around it and its text copied before
// zip_error_fini releases it.
std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Codes that say the bytes of the archive are wrong rather than the system.
bool is_damage(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_MULTIDISK:
    // Unsupported compression or encryption and a missing password count here too: they lie in the
    // archive itself, so callers raise ValueError for them.
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return true;
    // Everything else, such as ZIP_ER_READ or ZIP_ER_MEMORY, ends up as OSError in the throw
    // functions below.
    default:
      return false;
  }
}

// True when the file begins with a ZIP member's local header: an archive
// whose directory cannot be found is then one cut short or overwritten at
// its end, not some other kind of file.
constexpr std::string_view kLocalHeaderMagic("PK\x03\x04", 4);

// A file that cannot be opened or is shorter than four bytes fails the read and counts as not a
// ZIP.
bool starts_as_zip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == kLocalHeaderMagic;
}

// pread at offset 0 leaves the descriptor's own offset alone, which matters because the descriptor
// may be shared.
bool starts_as_zip(int fd) {
  char magic[4] = {};
  return ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::string_view(magic, sizeof magic) == kLocalHeaderMagic;
}

// The error of an archive libzip could not open, `zip_head` telling whether
// the file begins as a ZIP archive.
[[noreturn]] void throw_open_error(int code, const fs::path& path,
                                   const std::function<bool()>& zip_head) {
  // Built before `zip_head` runs: for codes that carry a system error libzip takes the current
  // errno, which the I/O of `zip_head` could change.
  std::string text = error_text(code);
  if (code == ZIP_ER_NOENT) {
    throw core::FileNotFoundError("No such file or directory: " + quote(path.string()));
  }
  // `zip_head` does I/O and runs only for ZIP_ER_NOZIP. An archive cut off before its directory
  // still begins with a local header and gets this message; a text file falls through to the next
  // one.
  if (code == ZIP_ER_NOZIP && zip_head()) {
    throw core::ValueError(quote(path.string()) + " is damaged or truncated (ZIP end record not found)");
  }
  if (is_damage(code)) {
    throw core::ValueError(quote(path.string()) + " is not a readable ZIP archive: " + text);
  }
  throw core::OSError("cannot open " + quote(path.string()) + ": " + text);
}

// A libzip source over a shared descriptor. Each source keeps its own
// position and reads with pread, so sources of one descriptor never move
// each other's offset (dup'd descriptors would share one).
class DescriptorSource {
 public:
  DescriptorSource(std::shared_ptr<const core::UniqueFd> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {
    // Must be initialized before the first command, since ZIP_SOURCE_ERROR may read it even when
    // nothing has failed.
    zip_error_init(&error_);
  }
  ~DescriptorSource() { zip_error_fini(&error_); }
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  // libzip hands back the pointer given to zip_source_function_create, which therefore has to be a
  // DescriptorSource.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<DescriptorSource*>(self)->command(data, len, cmd);
  }

 private:
  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      // Only the size is declared valid. The return value is the number of bytes filled in, as
      // libzip expects from this command.
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      // The object must have been made with `new`, and nothing may touch a member after this,
      // because the source deletes itself when libzip drops it.
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Turns the requested offset and origin into an absolute position within 0 to size_. A
        // request outside that range sets error_ and leaves pos_ as it was.
        const zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      // No write command is listed, so libzip treats the source as read-only. Seek and tell are
      // needed because the archive's directory lies at its end. The -1 ends the argument list.
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    // Clamped to what is left: with size_ 100, pos_ 90 and len 64, want is 10, and at pos_ 100 it
    // is 0. The inner min keeps the subtraction from wrapping, and INT64_MAX keeps the count
    // within the signed return type.
    const std::uint64_t want = std::min<std::uint64_t>(
        {len, size_ - std::min(pos_, size_), static_cast<std::uint64_t>(INT64_MAX)});
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked for, so it is repeated from pos_ + done until `want`
    // is met or the file ends.
    while (done < want) {
      const ssize_t got = ::pread(file_->get(), out + done, static_cast<std::size_t>(want - done),
                                  static_cast<off_t>(pos_ + done));
      if (got < 0) {
        // A signal interrupted the call before any data came; the same range is simply read again.
        if (errno == EINTR) continue;
        return fail(ZIP_ER_READ, errno);
      }
      if (got == 0) break;  // cut short since it was examined: libzip reports it
      done += static_cast<std::uint64_t>(got);
    }
    pos_ += done;
    return static_cast<zip_int64_t>(done);
  }

  // Records the error and gives the -1 that libzip takes as failure; it then fetches the details
  // with ZIP_SOURCE_ERROR.
  zip_int64_t fail(int code, int system) {
    zip_error_set(&error_, code, system);
    return -1;
  }

  // Shared ownership keeps the descriptor open for as long as libzip holds this source, whatever
  // the caller does with its own reference.
  std::shared_ptr<const core::UniqueFd> file_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  zip_error_t error_;
};

// `member` is a name, or something like "#3" when info() failed before it could learn one.
[[noreturn]] void throw_member_error(zip_error_t* error, const std::string& member,
                                     const std::string& archive) {
  std::string text = error_text(error);
  int code = zip_error_code_zip(error);
  if (is_damage(code)) {
    throw core::ValueError("member " + quote(member) + " of " + quote(archive) +
                           " is damaged: " + text);
  }
  throw core::OSError("cannot read member " + quote(member) + " of " + quote(archive) + ": " +
                      text);
}

// Copying a member reads another archive, so a write can also fail on bad bytes; that stays a
// ValueError, with the same message text.
[[noreturn]] void throw_write_error(zip_error_t* error, const fs::path& path) {
  int code = zip_error_code_zip(error);
  std::string message = "cannot write " + quote(path.string()) + ": " + error_text(error);
  if (is_damage(code)) throw core::ValueError(message);
  throw core::OSError(message);
}

// Holds only a view: the bytes belong to the caller and must outlive the write.
class BytesContent final : public MemberContent {
 public:
  explicit BytesContent(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // Rewinding lets the same content be read again from its start.
  void open() override { pos_ = 0; }
  std::size_t read(void* buffer, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes, pos_ 8 and n 4
    // this gives 2, and the next call gives 0, the end mark.
    std::size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

class OwnedContent final : public MemberContent {
 public:
  explicit OwnedContent(std::string bytes) : bytes_(std::move(bytes)), view_(bytes_) {}
  std::uint64_t size() const override { return view_.size(); }
  void open() override { view_.open(); }
  std::size_t read(void* buffer, std::size_t n) override { return view_.read(buffer, n); }

 private:
  // Must stay declared before view_, which is built from it and points into it. For the same
  // reason the object must not be copied or moved: a short string keeps its characters inside
  // itself.
  std::string bytes_;
  BytesContent view_;
};

class FileContent final : public MemberContent {
 public:
  // The size is fixed here, when the member is added, and later reads are held to it.
  explicit FileContent(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    size_ = fs::file_size(path_, ec);
    if (ec) {
      std::string message = "cannot read " + quote(path_.string()) + ": " + ec.message();
      if (ec == std::errc::no_such_file_or_directory) throw core::FileNotFoundError(message);
      throw core::OSError(message);
    }
  }
  std::uint64_t size() const override { return size_; }
  void open() override {
    // Opened only when libzip reaches this member, so files waiting their turn hold no descriptor.
    // A second open() needs a close() first, as opening a stream that is still open fails.
    in_.open(path_, std::ios::binary);
    if (!in_) throw core::OSError("cannot open " + quote(path_.string()));
    left_ = size_;
  }
  std::size_t read(void* buffer, std::size_t n) override {
    // Never asks for more than the announced size: a 10-byte file read 4 bytes at a time yields 4,
    // 4 and 2.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    if (want == 0) {
      // The member's size went into its header already: a file that grew
      // since would be stored cut short.
      if (in_.peek() != std::char_traits<char>::eof()) changed();
      return 0;
    }
    in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(want));
    auto got = static_cast<std::size_t>(in_.gcount());
    // Bytes are still owed but none came, so the file shrank or could not be read. A partial read
    // is passed on as it is, and the call after it ends here.
    if (got == 0) changed();
    left_ -= got;
    return got;
  }
  void close() override { in_.close(); }

 private:
  [[noreturn]] void changed() const {
    throw core::OSError(quote(path_.string()) + " changed size while it was being stored");
  }
  fs::path path_;
  std::uint64_t size_ = 0;
  // Bytes of the announced size not yet delivered; open() resets it.
  std::uint64_t left_ = 0;
  std::ifstream in_;
};

}  // namespace

std::unique_ptr<MemberContent> bytes_content(std::string_view bytes) {
  return std::make_unique<BytesContent>(bytes);
}
std::unique_ptr<MemberContent> owned_content(std::string bytes) {
  return std::make_unique<OwnedContent>(std::move(bytes));
}
std::unique_ptr<MemberContent> file_content(const fs::path& path) {
  return std::make_unique<FileContent>(path);
}

// ---------------------------------------------------------------- reading

ZipMemberReader::ZipMemberReader(std::unique_ptr<zip_file, detail::ZipFileClose> file,
                                 std::string name, std::string archive)
    : file_(std::move(file)), name_(std::move(name)), archive_(std::move(archive)) {}

// zip_fread may deliver less than asked, so it is repeated; that is what lets callers take a short
// count as the end of the member.
std::size_t ZipMemberReader::read(void* buffer, std::size_t n) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    zip_int64_t got = zip_fread(file_.get(), out + done, n - done);
    if (got < 0) throw_member_error(zip_file_get_error(file_.get()), name_, archive_);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  pos_ += done;
  return done;
}

// Seeks when the data is stored and the target lies within the declared size. With size_ 100 and
// pos_ 40, skipping 50 seeks to 90, while skipping 80 goes through the loop, which stops after the
// 60 bytes that are left. The INT64_MAX test keeps the cast valid and turns away an n so large
// that pos_ + n would wrap.
std::uint64_t ZipMemberReader::skip(std::uint64_t n) {
  if (stored_ && pos_ + n <= size_ && n <= static_cast<std::uint64_t>(INT64_MAX)) {
    if (zip_fseek(file_.get(), static_cast<zip_int64_t>(n), SEEK_CUR) != 0) {
      throw_member_error(zip_file_get_error(file_.get()), name_, archive_);
    }
    // Only the seek has to move pos_ by hand; in the loop below read() does it.
    pos_ += n;
    return n;
  }
  char scratch[1 << 14];
  std::uint64_t done = 0;
  while (done < n) {
    // Pieces of at most 16384 bytes: skipping 40000 reads 16384, 16384 and 7232.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, n - done));
    std::size_t got = read(scratch, want);
    done += got;
    if (got < want) break;
  }
  return done;
}

ZipReader::ZipReader(std::unique_ptr<zip, detail::ZipDiscard> archive, fs::path path,
                     std::uint64_t file_bytes)
    : archive_(std::move(archive)), path_(std::move(path)), file_bytes_(file_bytes) {}

// The checks before zip_open exist for their clearer messages; whether the path can really be read
// is decided by zip_open.
ZipReader ZipReader::open(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Only a path that is really absent is "not found"; one that cannot be
  // examined (no permission) is left to zip_open to report.
  if (status.type() == fs::file_type::not_found) {
    throw core::FileNotFoundError("No such file or directory: " + quote(path.string()));
  }
  if (fs::is_directory(status)) {
    throw core::OSError("Is a directory: " + quote(path.string()));
  }
  // An error is not raised here: file_size then returns its largest value, and zip_open reports
  // what is wrong with the path.
  std::uint64_t file_bytes = fs::file_size(path, ec);
  int code = 0;
  // Owned before anything else is made: an argument that fails to copy
  // (memory that ran out) would leave an archive not yet owned to leak.
  std::unique_ptr<zip, detail::ZipDiscard> archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (archive == nullptr) throw_open_error(code, path, [&] { return starts_as_zip(path); });
  return ZipReader(std::move(archive), path, file_bytes);
}

ZipReader ZipReader::open(std::shared_ptr<const core::UniqueFd> file, const fs::path& path) {
  struct stat st{};
  // Examines the descriptor rather than the path, so the answers concern the very file that will
  // be read. `path` serves only for messages.
  if (!file || !*file || ::fstat(file->get(), &st) != 0) {
    throw core::OSError("cannot open " + quote(path.string()) + ": bad file descriptor");
  }
  if (S_ISDIR(st.st_mode)) throw core::OSError("Is a directory: " + quote(path.string()));
  // Pipes and devices are refused because the source relies on a known size and on pread at
  // arbitrary offsets.
  if (!S_ISREG(st.st_mode)) throw core::OSError("Not a regular file: " + quote(path.string()));
  const auto file_bytes = static_cast<std::uint64_t>(st.st_size);
  // `file` stays held here, so the descriptor outlives a failed source.
  auto* state = new DescriptorSource(file, file_bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&DescriptorSource::callback, state, &error);
  // libzip takes `state` over only when the source is created, so on this path it is still ours to
  // delete.
  if (source == nullptr) {
    delete state;
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    // The source itself could not be made, which says nothing about the file's content, so the
    // header is not looked at.
    throw_open_error(code, path, [] { return false; });
  }
  // Owned at once, as above: the archive holds the source, `state` and a
  // reference to the descriptor.
  std::unique_ptr<zip, detail::ZipDiscard> archive(
      zip_open_from_source(source, ZIP_RDONLY, &error));
  if (archive == nullptr) {
    // zip_open_from_source takes the source over only on success; after a failure the caller still
    // has to free it.
    zip_source_free(source);  // frees `state` too
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    throw_open_error(code, path, [&file] { return starts_as_zip(file->get()); });
  }
  zip_error_fini(&error);
  return ZipReader(std::move(archive), path, file_bytes);
}

std::uint64_t ZipReader::size() const {
  return static_cast<std::uint64_t>(zip_get_num_entries(archive_.get(), 0));
}

// An index at or past size() makes zip_stat_index fail with an argument error, which surfaces as
// OSError.
ZipMemberInfo ZipReader::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // ZIP_FL_ENC_RAW returns the name's bytes unconverted, the same form locate() compares and
  // add_copy() writes.
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
    throw_member_error(zip_get_error(archive_.get()), "#" + std::to_string(index),
                       path_.string());
  }
  ZipMemberInfo out;
  // libzip marks which fields it filled in; the others keep their defaults, such as an empty name
  // or size 0.
  if (st.valid & ZIP_STAT_NAME) out.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) out.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) out.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) out.compression_method = st.comp_method;
  if (st.valid & ZIP_STAT_CRC) out.crc = st.crc;
  if (st.valid & ZIP_STAT_MTIME) out.mtime = st.mtime;
  return out;
}

std::optional<std::uint64_t> ZipReader::locate(std::string_view name) const {
  // A NUL would end the C string early and find a different member.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The view need not end in a NUL, so it is copied into a string for the C call.
  zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

// The result reads through this archive's handle and must not be used after the ZipReader is gone.
ZipMemberReader ZipReader::open_member(std::uint64_t index) const {
  ZipMemberInfo m = info(index);
  // Owned before the names are copied: a member left open when a copy
  // fails would keep the archive's source, and its descriptor, to the end.
  std::unique_ptr<zip_file, detail::ZipFileClose> file(zip_fopen_index(archive_.get(), index, 0));
  if (file == nullptr) throw_member_error(zip_get_error(archive_.get()), m.name, path_.string());
  ZipMemberReader reader(std::move(file), m.name, path_.string());
  reader.size_ = m.size;
  // skip() may seek only in stored data; for other methods this stays false and it reads and drops
  // instead.
  reader.stored_ = m.compression_method == ZIP_CM_STORE;
  return reader;
}

// Both size checks come before any buffer is made, because the declared size is just a number in
// the archive and may be wrong.
std::string ZipReader::read(std::uint64_t index, std::uint64_t max_size) const {
  ZipMemberInfo m = info(index);
  if (m.size > max_size) {
    throw core::ValueError("member " + quote(m.name) + " of " + quote(path_.string()) +
                           " declares " + std::to_string(m.size) + " bytes, over the limit of " +
                           std::to_string(max_size) + " bytes");
  }
  bool stored = m.compression_method == ZIP_CM_STORE;
  // Stored data lies in the file itself, so its size can be checked against
  // the file before it is allocated.
  if (stored && m.size > file_bytes_) {
    throw core::ValueError("member " + quote(m.name) + " of " + quote(path_.string()) +
                           " is damaged: it declares " + std::to_string(m.size) +
                           " bytes in a file of " + std::to_string(file_bytes_) + " bytes");
  }
  ZipMemberReader in = open_member(index);
  std::string out;
  std::uint64_t done = 0;
  while (done < m.size) {
    // A stored member is already bounded by the file size and is read in one go. A compressed one
    // grows by 64 MiB at most: 150 MiB takes steps of 64, 64 and 22, so a false size costs no more
    // than one step beyond the real data.
    std::uint64_t step = stored ? m.size - done : std::min(m.size - done, kGrowStep);
    out.resize(static_cast<std::size_t>(done + step));
    std::size_t got = in.read(out.data() + done, static_cast<std::size_t>(step));
    done += got;
    // The member ended early; the comparison after the loop turns this into an error.
    if (got < step) break;
  }
  // One more read lets libzip reach the end of the member, where it checks
  // the CRC; it also shows data beyond the declared size.
  char extra = 0;
  // A member declared as empty skips the loop and is checked by this read alone. A CRC mismatch
  // does not return here: in.read() throws it as a ValueError.
  std::size_t more = done == m.size ? in.read(&extra, 1) : 0;
  if (done != m.size || more != 0) {
    throw core::ValueError("member " + quote(m.name) + " of " + quote(path_.string()) +
                           " is damaged: it declares " + std::to_string(m.size) +
                           " bytes but holds " + (more ? "more" : std::to_string(done)));
  }
  out.resize(static_cast<std::size_t>(done));
  return out;
}

// ---------------------------------------------------------------- writing

struct ZipWriter::SourceContext {
  std::string name;
  std::unique_ptr<MemberContent> content;  // a new member, or
  zip_source_t* inner = nullptr;           // the raw data of a copied member
  std::time_t mtime = 0;
  // Points into the writer, as `failure` does. The writer can be neither copied nor moved, so both
  // addresses hold until close().
  const ArchiveHooks* hooks = nullptr;
  std::exception_ptr* failure = nullptr;
  zip_error_t error;

  SourceContext() { zip_error_init(&error); }
  // Covers both ways a context ends: libzip freeing its source, and add_source() throwing before
  // the hand-over.
  ~SourceContext() {
    if (inner != nullptr) zip_source_free(inner);
    zip_error_fini(&error);
  }
  SourceContext(const SourceContext&) = delete;
  SourceContext& operator=(const SourceContext&) = delete;

  // libzip asks only the outer source for its error, so the codes of the inner one are copied
  // across.
  zip_int64_t forward_inner_error() {
    zip_error_set(&error, zip_error_code_zip(zip_source_error(inner)),
                  zip_error_code_system(zip_source_error(inner)));
    return -1;
  }

  // May throw from the hook or the content, so libzip must reach it only through callback().
  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Runs before either kind of content is opened, so a hook that throws leaves the member
        // unread.
        if (hooks->before_member) hooks->before_member(name);
        if (inner != nullptr) return zip_source_open(inner) == 0 ? 0 : forward_inner_error();
        content->open();
        return 0;
      case ZIP_SOURCE_READ: {
        if (inner != nullptr) {
          zip_int64_t got = zip_source_read(inner, data, len);
          return got < 0 ? forward_inner_error() : got;
        }
        return static_cast<zip_int64_t>(content->read(data, static_cast<std::size_t>(len)));
      }
      case ZIP_SOURCE_CLOSE:
        if (inner != nullptr) return zip_source_close(inner) == 0 ? 0 : forward_inner_error();
        content->close();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (st == nullptr) return -1;
        if (inner != nullptr) {
          // The inner source describes the raw data, including its compression method and CRC, so
          // the answer is passed on whole.
          if (zip_source_stat(inner, st) != 0) return forward_inner_error();
        } else {
          zip_stat_init(st);
          // Only size and time are known in advance; libzip computes the CRC as the data goes by.
          st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
          st->size = content->size();
          st->mtime = mtime;
        }
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered: the content is a plain forward stream.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // libzip is C: nothing may be thrown through it. The first exception is
  // kept and rethrown by close() once libzip has given up.
  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<SourceContext*>(user);
    try {
      return self->call(data, len, cmd);
    } catch (...) {
      // Only the first exception is kept, since later ones, for example while closing, tend to
      // follow from it.
      if (!*self->failure) *self->failure = std::current_exception();
      // Gives libzip a reason to stop; close() rethrows the kept exception rather than reporting
      // this code.
      zip_error_set(&self->error, ZIP_ER_CANCELLED, 0);
      return -1;
    }
  }
};

ZipWriter::ZipWriter(const fs::path& path, ArchiveHooks hooks)
    : path_(path), hooks_(std::move(hooks)) {
  int code = 0;
  // ZIP_TRUNCATE makes libzip ignore the members of an existing file; that file is not replaced
  // until close().
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    throw core::OSError("cannot create " + quote(path.string()) + ": " + error_text(code));
  }
  archive_.reset(archive);
}

// archive_ is declared first and so destroyed last, when hooks_ and failure_ are already gone.
// Code that answers ZIP_SOURCE_FREE must therefore use neither.
ZipWriter::~ZipWriter() = default;

// The shared part of add() and add_copy(). Until the source exists, `context` still owns itself,
// so each throw up to there frees it.
void ZipWriter::add_source(const std::string& name, std::unique_ptr<SourceContext> context,
                           std::int64_t* index) {
  // libzip takes the name as a C string, which a NUL would silently cut short.
  if (name.empty() || name.find('\0') != std::string::npos) {
    throw core::ValueError("invalid member name " + quote(name));
  }
  // Checked here to give a ValueError; the refusal of zip_file_add would come out as OSError.
  if (zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW) >= 0) {
    throw core::ValueError("duplicate member " + quote(name));
  }
  // These are set before libzip learns of the callback, because call() and callback() follow the
  // two pointers without a null check.
  context->name = name;
  context->hooks = &hooks_;
  context->failure = &failure_;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&SourceContext::callback, context.get(), &error);
  if (source == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    throw core::OSError("cannot add member " + quote(name) + ": " + text);
  }
  zip_error_fini(&error);
  // From here the source owns the context (freed on ZIP_SOURCE_FREE).
  context.release();
  *index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
  // zip_file_add takes the source over only on success. Freeing it here also deletes the context,
  // through ZIP_SOURCE_FREE.
  if (*index < 0) {
    zip_source_free(source);
    throw_write_error(zip_get_error(archive_.get()), path_);
  }
  // Counts only members libzip accepted; close() chooses its empty-archive branch by it.
  ++count_;
}

void ZipWriter::add(const std::string& name, std::unique_ptr<MemberContent> content) {
  auto context = std::make_unique<SourceContext>();
  context->content = std::move(content);
  // The moment of this call, not the later one when close() writes the data.
  context->mtime = std::time(nullptr);
  std::int64_t index = -1;
  add_source(name, std::move(context), &index);
  // Without this libzip would apply its default method and compress the member.
  if (zip_set_file_compression(archive_.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                               0) != 0) {
    throw_write_error(zip_get_error(archive_.get()), path_);
  }
}

void ZipWriter::add_copy(const ZipReader& source, std::uint64_t index) {
  ZipMemberInfo m = source.info(index);
  zip_t* src = source.handle();
  auto context = std::make_unique<SourceContext>();
  // ZIP_FL_COMPRESSED hands over the data exactly as it lies in the source
  // archive: nothing is decompressed or compressed again.
  context->inner = zip_source_zip(archive_.get(), src, index, ZIP_FL_COMPRESSED, 0, -1);
  // zip_source_zip was given archive_ as the place for its errors, so the reason is read from
  // there.
  if (context->inner == nullptr) throw_write_error(zip_get_error(archive_.get()), path_);
  std::int64_t at = -1;
  add_source(m.name, std::move(context), &at);
  auto dst = static_cast<zip_uint64_t>(at);
  // A stored member must say so, or libzip would compress the data it copies;
  // other methods are taken over from the copied data as they are.
  if (m.compression_method == ZIP_CM_STORE &&
      zip_set_file_compression(archive_.get(), dst, ZIP_CM_STORE, 0) != 0) {
    throw_write_error(zip_get_error(archive_.get()), path_);
  }
  // Attributes, time and comment are not part of the member's data and are copied one by one.
  // `opsys` goes along because it says how the attribute bits are to be read.
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(src, index, 0, &opsys, &attributes) != 0 ||
      zip_file_set_external_attributes(archive_.get(), dst, 0, opsys, attributes) != 0 ||
      zip_file_set_mtime(archive_.get(), dst, m.mtime, 0) != 0) {
    throw_write_error(zip_get_error(archive_.get()), path_);
  }
  zip_uint32_t comment_len = 0;
  const char* comment = zip_file_get_comment(src, index, &comment_len, ZIP_FL_ENC_RAW);
  // The cast loses nothing, since the ZIP format keeps a comment's length in 16 bits.
  if (comment != nullptr && comment_len > 0 &&
      zip_file_set_comment(archive_.get(), dst, comment, static_cast<zip_uint16_t>(comment_len),
                           0) != 0) {
    throw_write_error(zip_get_error(archive_.get()), path_);
  }
}

// On success both branches leave archive_ empty, so add() and add_copy() must not follow: they
// would hand libzip a null archive.
void ZipWriter::close() {
  if (count_ == 0) {
    // libzip deletes an archive left without members; write the bare end
    // record of an empty archive instead.
    archive_.reset();
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(kEmptyArchive, sizeof kEmptyArchive);
    // Closed before the test, so an error that shows only when the buffer is flushed is caught
    // too.
    out.close();
    if (!out) throw core::OSError("cannot write " + quote(path_.string()));
    return;
  }
  // All hooks and content reads run inside this call. When it fails the archive stays open and
  // owned by archive_, which discards it later.
  if (zip_close(archive_.get()) != 0) {
    // The kept exception comes first, as libzip itself knows only that the write was cancelled.
    if (failure_) {
      std::exception_ptr failure = failure_;
      failure_ = nullptr;
      std::rethrow_exception(failure);
    }
    throw_write_error(zip_get_error(archive_.get()), path_);
  }
  // zip_close freed the archive on success.
  (void)archive_.release();
}

}  // namespace zorvkit::reader
