/*
 * Containers are written or edited as a temporary archive that replaces the target on commit, and
 * are read back with both JSON records parsed up front. Both write_container overloads feed one
 * template, which checks names and numbers and prepares every member's content before the
 * temporary file exists. put_sidecar and remove_sidecar share another routine, which copies the
 * surviving members from the old archive into a new one. On the reading side, open parses
 * meta.json and manifest.json and checks the cube's shape. Chunk lookups then go through the
 * manifest first and the archive second, and peek_chunk_flags walks just the head of a blob to
 * learn its flags.
 */
#include "zorvkit/reader/container.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/format/blob_codec.hpp"

namespace zorvkit::reader {
namespace fs = std::filesystem;
using core::quote;

namespace {

// Passed when chunks and sidecars are read, whose size is not capped here. The two JSON records
// are read with kMaxRecordBytes instead.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kTempSuffix = kContainerTempSuffix;

// Checks the member names and the manifest before anything is written: a
// container whose manifest names a missing blob would only fail when read.
void check_members(const Manifest& manifest, const std::vector<std::string_view>& chunk_names,
                   const Sidecars& sidecars) {
  // Seeding the set with the two record names makes a chunk or sidecar called "meta.json" fail as
  // a duplicate. Chunks and sidecars claim names from the same set, so they cannot collide with
  // each other either.
  std::set<std::string_view> names = {kMetaMember, kManifestMember};
  auto claim = [&](std::string_view name) {
    if (name.empty()) throw core::ValueError("container member names must not be empty");
    if (!names.insert(name).second) {
      throw core::ValueError("duplicate container member " + quote(name));
    }
  };
  for (std::string_view name : chunk_names) claim(name);
  for (const auto& [name, bytes] : sidecars) claim(name);
  // Built from the chunk names alone, so a manifest entry that names a sidecar is refused although
  // such a member would exist. The check runs from manifest to chunks: a chunk that no entry names
  // passes.
  std::set<std::string_view> chunks(chunk_names.begin(), chunk_names.end());
  for (const ChunkEntry& entry : manifest.chunks) {
    if (!chunks.contains(entry.file)) {
      throw core::ValueError("manifest entry " + quote(entry.file) + " has no chunk blob");
    }
  }
}

// Appends to `where` the place of the first float in `value` that is NaN or
// an infinity ("transform.c", "bands[0].scale_factor") and sets `number` to
// it; false when there is none. Recurses once per nesting level.
bool find_non_finite(const core::Json& value, std::string& where, double& number) {
  // `where` serves as a path stack: a step is appended, the child searched, and the step cut off
  // again if nothing was found. On success the text stays, so for a NaN scale in the first band it
  // grows as "bands", "bands[0]", "bands[0].scale_factor" and is returned whole.
  const auto inside = [&](const std::string& step, const core::Json& child) {
    const std::size_t size = where.size();
    where += step;
    if (find_non_finite(child, where, number)) return true;
    where.resize(size);
    return false;
  };
  // Integers cannot be NaN or infinite, so only floats are tested. `number` is overwritten by
  // finite floats too and has meaning only when the result is true.
  if (value.is_number_float()) {
    number = value.get<double>();
    return !std::isfinite(number);
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // The dot is left out at the top level, giving "transform.c" and not ".transform.c".
      if (inside((where.empty() ? "" : ".") + key, member)) return true;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (inside("[" + std::to_string(i) + "]", value[i])) return true;
    }
  }
  return false;
}

// JSON has no number for NaN or an infinity, and the text form writes them
// as bare words that no other JSON reader takes: meta.json, which every
// reader of a container parses first, must hold none. The loaders refuse
// the inputs that would give one (a transform, a scale, an offset), naming
// the file; this is the last guard, before any file exists.
void check_finite_record(const fs::path& path, const format::Meta& meta) {
  std::string where;
  double number = 0.0;
  if (!find_non_finite(meta.to_dict(), where, number)) return;
  throw core::ValueError(std::string(kMetaMember) + " would hold " + core::float_repr(number) + " at " +
                         quote(where) + ", which JSON has no number for; " + path.string() +
                         " was not written");
}

// `content` turns one chunk into the source its bytes are written from, the only point where
// in-memory blobs and chunk files differ. A Chunk type needs just a `name` that `content`'s caller
// can store the member under.
template <class Chunk, class Content>
void write_container_impl(const fs::path& path, const format::Meta& meta,
                          const Manifest& manifest, std::span<const Chunk> chunks,
                          const Sidecars& sidecars, const ArchiveHooks& hooks, Content content) {
  std::vector<std::string_view> chunk_names;
  chunk_names.reserve(chunks.size());
  for (const Chunk& chunk : chunks) chunk_names.push_back(chunk.name);
  check_members(manifest, chunk_names, sidecars);
  check_finite_record(path, meta);

  // Both records are serialised before the temporary file is created, so an exception here leaves
  // nothing to clean up.
  std::string meta_json = meta.to_json();
  std::string manifest_json = manifest.to_json();
  // Chunk files are examined here, before any temporary file exists.
  std::vector<std::unique_ptr<MemberContent>> contents;
  contents.reserve(chunks.size());
  for (const Chunk& chunk : chunks) contents.push_back(content(chunk));

  // Without a commit the target stays as it was, so an exception from any step below leaves an
  // existing container intact.
  core::AtomicFile out(path, kTempSuffix);
  {
    ZipWriter writer(out.temp_path(), hooks);
    writer.add(std::string(kMetaMember), bytes_content(meta_json));
    writer.add(std::string(kManifestMember), bytes_content(manifest_json));
    // contents[i] was built from chunks[i], so the shared index keeps name and data paired. Each
    // content is moved into the writer and must not be used afterwards.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      writer.add(chunks[i].name, std::move(contents[i]));
    }
    for (const auto& [name, bytes] : sidecars) writer.add(name, bytes_content(bytes));
    // The archive is finished and the writer destroyed at the end of this scope, before commit
    // moves the file into place. Committing earlier could publish an archive without its
    // directory.
    writer.close();
  }
  out.commit();
}

// Reads the head of a chunk blob with the chunk codec's bounds checks.
class BlobHead {
 public:
  // in_ is declared before size_ and so is initialised first; size_ asks the member, not the
  // moved-from parameter. Swapping the two declarations would break this.
  explicit BlobHead(ZipMemberReader in) : in_(std::move(in)), size_(in_.size()) {}

  std::uint32_t u32(const char* what) {
    unsigned char b[4];
    fill(b, 4, what);
    // Little-endian, whatever the host's byte order: bytes 10 01 00 00 (hex) give 16 + 256 = 272.
    // The casts come before the shifts because a plain byte promotes to signed int, which a top
    // byte of 128 or more would overflow.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  std::string bytes(std::uint64_t n, const char* what) {
    // Checked before the string is allocated: a damaged length of 4,000,000,000 in a 1,000-byte
    // blob throws here instead of requesting that memory.
    need(n, what);
    std::string out(static_cast<std::size_t>(n), '\0');
    fill(out.data(), n, what);
    return out;
  }
  void skip(std::uint64_t n, const char* what) {
    need(n, what);
    // The bounds check covers only the declared size; an archive stream that ends sooner is caught
    // by comparing the count skipped.
    if (in_.skip(n) != n) short_read(n, what);
    off_ += n;
  }
  std::uint8_t u8(const char* what) {
    unsigned char b = 0;
    fill(&b, 1, what);
    return b;
  }

 private:
  void need(std::uint64_t n, const char* what) const {
    // off_ never exceeds size_, so the subtraction cannot wrap, whereas off_ + n could for a huge
    // n. With size 100 and offset 96, a request for 8 bytes fails because 8 > 4.
    if (n > size_ - off_) short_read(n, what);
  }
  void fill(void* buffer, std::uint64_t n, const char* what) {
    need(n, what);
    if (in_.read(buffer, static_cast<std::size_t>(n)) != n) short_read(n, what);
    // Advanced only after a full read, so the error text gives the offset at which the failing
    // field starts.
    off_ += n;
  }
  [[noreturn]] void short_read(std::uint64_t n, const char* what) const {
    throw core::ValueError(std::string("chunk blob truncated reading ") + what + ": need " +
                           std::to_string(n) + " bytes at offset " + std::to_string(off_) +
                           ", but blob is " + std::to_string(size_) + " bytes");
  }

  ZipMemberReader in_;
  std::uint64_t size_;
  std::uint64_t off_ = 0;
};

// A missing record makes the whole file invalid, hence ValueError; a missing sidecar is reported
// as KeyError.
std::uint64_t require_member(const ZipReader& archive, std::string_view name) {
  std::optional<std::uint64_t> index = archive.locate(name);
  if (!index) {
    throw core::ValueError(quote(archive.path().string()) + " is not a valid container: it has no " +
                           quote(name));
  }
  return *index;
}

// Absent `bytes` means remove, present `bytes` means replace or append, even when they are empty.
// Returns whether a new archive was written.
bool rewrite_with(const fs::path& path, std::string_view name,
                  std::optional<std::string_view> bytes, const ArchiveHooks& hooks) {
  ZipReader source = ZipReader::open(path);
  std::vector<std::uint64_t> keep;
  const std::uint64_t n = source.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    // Comparing every index by name, rather than locating one, drops all members that share the
    // name. Indices are kept in ascending order, so the survivors keep their relative order.
    if (source.info(i).name != name) keep.push_back(i);
  }
  // Nothing matched and nothing is to be added, so the file is left alone. With `bytes` given the
  // rewrite goes on, since the member is then new.
  if (!bytes && keep.size() == n) return false;

  // The replacement is a new file, so the old permission bits are taken here and handed to commit.
  auto mode = core::permission_bits(path);
  core::AtomicFile out(path, kTempSuffix);
  {
    ZipWriter writer(out.temp_path(), hooks);
    for (std::uint64_t i : keep) writer.add_copy(source, i);
    if (bytes) writer.add(std::string(name), bytes_content(*bytes));
    writer.close();
  }
  out.commit(mode);
  return true;
}

// The JSON value of a member's text; a syntax error names the member.
core::JsonTree member_json(std::string_view text, const std::string& origin) {
  try {
    // Only syntax errors get the prefix. Callers run from_dict on the result outside this try
    // block, so its errors keep their own wording.
    return core::json_loads(text);
  } catch (const core::ValueError& e) {
    throw core::ValueError(origin + ": " + e.what());
  }
}

// What the shape declares must be indexable and agree with the time list:
// sample offsets are 64-bit, and every per-frame lookup indexes the list.
void check_cube(const format::Meta& meta, const std::string& origin) {
  std::int64_t samples = 1;
  for (const std::int64_t extent : meta.shape) {
    // Tested before multiplying, because two negative extents would give a plausible positive
    // product. Zero is accepted.
    if (extent < 0) {
      throw core::ValueError(origin + ": shape holds a negative extent " + std::to_string(extent));
    }
    // Keeps a running product and stops at the first step that leaves 64 bits: extents 10, 200,
    // 300 and 4 go through 10, 2000, 600000 and 2400000.
    if (__builtin_mul_overflow(samples, extent, &samples)) {
      throw core::ValueError(origin + ": shape holds more samples than a 64-bit index reaches");
    }
  }
  // The lengths are compared only when the time values are an array and "time" is among the axes;
  // other records skip the check. With 12 frames, a list of 11 values is refused.
  if (meta.time && meta.time->values.is_array() &&
      std::find(meta.axes.begin(), meta.axes.end(), "time") != meta.axes.end()) {
    const std::int64_t frames = meta.n_frames();
    const auto listed = static_cast<std::int64_t>(meta.time->values.size());
    if (listed != frames) {
      throw core::ValueError(origin + ": time.values has " + std::to_string(listed) +
                             " entries for " + std::to_string(frames) + " frames");
    }
  }
}

}  // namespace

void write_container(const fs::path& path, const format::Meta& meta, const Manifest& manifest,
                     std::span<const ChunkBlob> chunks, const Sidecars& sidecars,
                     const ArchiveHooks& hooks) {
  write_container_impl(path, meta, manifest, chunks, sidecars, hooks,
                       [](const ChunkBlob& c) { return bytes_content(c.bytes); });
}

void write_container(const fs::path& path, const format::Meta& meta, const Manifest& manifest,
                     std::span<const ChunkFile> chunks, const Sidecars& sidecars,
                     const ArchiveHooks& hooks) {
  write_container_impl(path, meta, manifest, chunks, sidecars, hooks,
                       [](const ChunkFile& c) { return file_content(c.path); });
}

Container::Container(std::unique_ptr<ZipReader> archive, format::Meta meta, Manifest manifest)
    : archive_(std::move(archive)), meta_(std::move(meta)), manifest_(std::move(manifest)) {}
Container::Container(Container&&) noexcept = default;
Container& Container::operator=(Container&& other) noexcept {
  if (this != &other) {
    // The old record's trees are released before the new one is moved in, so assignment discards
    // them as the destructor does. The self-assignment test above is needed because this call
    // would otherwise empty the record about to be kept.
    meta_.release_json();
    archive_ = std::move(other.archive_);
    meta_ = std::move(other.meta_);
    manifest_ = std::move(other.manifest_);
  }
  return *this;
}
// The meta's trees (a file's dates may be maps of many thousand keys) end
// without allocating (~Meta): a container ends on an unload, which may come
// while memory is short.
Container::~Container() = default;

Container Container::open(const fs::path& path) {
  return from_archive(std::make_unique<ZipReader>(ZipReader::open(path)));
}

Container Container::open(std::shared_ptr<const core::UniqueFd> file, const fs::path& path) {
  return from_archive(std::make_unique<ZipReader>(ZipReader::open(std::move(file), path)));
}

Container Container::from_archive(std::unique_ptr<ZipReader> archive) {
  // Refers into the ZipReader, which stays at the same heap address while its unique_ptr is moved.
  const fs::path& path = archive->path();
  std::string meta_json = archive->read(require_member(*archive, kMetaMember), kMaxRecordBytes);
  std::string manifest_json =
      archive->read(require_member(*archive, kManifestMember), kMaxRecordBytes);
  const std::string origin = quote(path.string()) + ": member ";
  format::Meta meta =
      format::Meta::from_dict(*member_json(meta_json, origin + quote(kMetaMember)));
  Manifest manifest =
      Manifest::from_dict(*member_json(manifest_json, origin + quote(kManifestMember)));
  // Runs after both records have parsed, so a broken manifest is reported before a shape that
  // disagrees with the time list.
  check_cube(meta, origin + quote(kMetaMember));
  return Container(std::move(archive), std::move(meta), std::move(manifest));
}

std::string Container::member_origin(std::string_view member) const {
  return quote(path().string()) + ": member " + quote(member);
}

const fs::path& Container::path() const { return archive_->path(); }

// The lookup covers the whole archive, so it is also true for "meta.json" or a chunk's name.
bool Container::has_sidecar(std::string_view name) const {
  return archive_->locate(name).has_value();
}

std::string Container::read_sidecar(std::string_view name) const {
  std::optional<std::uint64_t> index = archive_->locate(name);
  if (!index) throw core::KeyError(quote(name));
  // Read without a size limit; a caller that needs one asks sidecar_size first.
  return archive_->read(*index, kNoLimit);
}

std::uint64_t Container::sidecar_size(std::string_view name) const {
  std::optional<std::uint64_t> index = archive_->locate(name);
  if (!index) throw core::KeyError(quote(name));
  return archive_->info(*index).size;
}

// The manifest decides what counts as a chunk: a member that it does not list gives KeyError even
// if the archive holds it. A listed name without a member means a damaged container and gives
// ValueError.
std::uint64_t Container::chunk_member(std::string_view file) const {
  if (manifest_.find(file) == nullptr) {
    throw core::KeyError("no chunk " + quote(file) + " in the manifest of " +
                         quote(path().string()));
  }
  std::optional<std::uint64_t> index = archive_->locate(file);
  if (!index) {
    throw core::ValueError("chunk member " + quote(file) + " named by the manifest is missing from " +
                           quote(path().string()));
  }
  return *index;
}

std::string Container::read_chunk(std::string_view file) const {
  return archive_->read(chunk_member(file), kNoLimit);
}

// The fields must be read in stored order, since each length locates the next section. With a
// 100-byte record and 5,000 bytes of weights, the weights start at offset 108, mask_len is at 5108
// and the mask type at 5112.
ChunkFlags Container::peek_chunk_flags(std::string_view file) const {
  BlobHead head(archive_->open_member(chunk_member(file)));
  std::uint32_t json_len = head.u32("chunk_meta_len");
  format::ChunkMeta record =
      format::ChunkMeta::from_dict(*member_json(head.bytes(json_len, "chunk_meta_json"),
                                                member_origin(file)));
  ChunkFlags flags;
  // Set before the early return below, so a chunk without a mask still reports its residuals.
  flags.has_residuals = record.has_residuals;
  // The inner call reads the length first, then the outer one passes over that many bytes.
  head.skip(head.u32("weights_len"), "weights_bytes");
  std::uint32_t mask_len = head.u32("mask_len");
  if (mask_len == 0) return flags;  // an empty mask section: no mask
  // The mask section starts with its type: 0 one bitmap for every frame,
  // 1 one bitmap per frame.
  std::uint8_t type = head.u8("mask_bytes");
  if (type > 1) {
    throw core::ValueError("chunk " + quote(file) + " has an unknown mask type " +
                           std::to_string(type));
  }
  flags.has_mask = true;
  flags.mask_is_static = type == 0;
  return flags;
}

void put_sidecar(const fs::path& path, std::string_view name, std::string_view bytes,
                 const ArchiveHooks& hooks) {
  // The result is dropped because with `bytes` given the rewrite either returns true or throws.
  rewrite_with(path, name, bytes, hooks);
}

bool remove_sidecar(const fs::path& path, std::string_view name, const ArchiveHooks& hooks) {
  return rewrite_with(path, name, std::nullopt, hooks);
}

}  // namespace zorvkit::reader
