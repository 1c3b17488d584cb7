// NPY array files (format versions 1.0 to 3.0): a bounds-checked header
// reader, a read-only memory mapping of a whole file, element conversion to
// float32, and a streaming writer of version 1.0 files.
//
// Reading checks, in this order: the magic text and the version, the header
// length (capped at 64 KiB), the header dictionary, and shape x itemsize
// (overflow-checked) against the bytes the file holds. A file too short for
// what it declares is "truncated"; a header that breaks the grammar is
// "invalid". Structured and object arrays are refused. Bytes after the
// declared data are ignored, as the array library does.
//
// Thread contract: `NpyFile` is immutable once opened and may be shared
// between threads; `NpyWriter` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/nodata.hpp"

namespace zorvkit::core {

// Element type of an NPY array.
struct NpyDtype {
  char kind = 'f';             // 'b' bool, 'i' signed, 'u' unsigned, 'f' float
  std::size_t itemsize = 4;    // bytes per element
  bool big_endian = false;     // only for itemsize > 1

  // The array library's name: "bool", "int8" ... "int64", "uint8" ...
  // "uint64", "float16", "float32", "float64" (byte order not part of it).
  std::string name() const;
  // The descriptor text: "|u1", "<u2", ">f4", "|b1".
  std::string descr() const;
  // Little-endian dtype from a name above. Throws ValueError
  // "unsupported NPY dtype: 'x'".
  static NpyDtype from_name(std::string_view name);

  bool operator==(const NpyDtype&) const = default;
};

struct NpyHeader {
  int major = 1;
  int minor = 0;
  NpyDtype dtype;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
  std::size_t data_offset = 0;  // where the elements begin
  std::size_t data_bytes = 0;   // product(shape) x itemsize, checked

  std::uint64_t element_count() const;
};

// Parses the header at the start of `bytes`, the leading bytes of a file of
// `file_size` bytes (`bytes` may be the whole file or just its head, at least
// the header). `label` starts every message:
//   ValueError "<label>: not an NPY file" (magic), "...: unsupported NPY
//   format version 4.0", "...: invalid NPY header: <why>", "...: NPY header
//   longer than 65536 bytes", "...: object arrays are not supported",
//   "...: unsupported NPY dtype: '<descr>'", "...: truncated NPY file".
NpyHeader parse_npy_header(std::span<const std::byte> bytes, std::uint64_t file_size,
                           std::string_view label);

// A whole NPY file mapped privately and read-only from the file's side:
// writes through a view land in private copy-on-write pages and never reach
// the file. The mapping lives as long as the last owner (the file object or
// a view from `data_owner`).
class NpyFile : public std::enable_shared_from_this<NpyFile> {
 public:
  // Throws FileNotFoundError "No such file or directory: '<path>'", OSError
  // for other system failures, and the header errors above with the path as
  // label.
  static std::shared_ptr<const NpyFile> open(const std::filesystem::path& path);
  ~NpyFile();
  NpyFile(const NpyFile&) = delete;
  NpyFile& operator=(const NpyFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const NpyHeader& header() const { return header_; }
  // The element bytes in the file's byte order.
  std::span<const std::byte> data() const;
  // `data()` as a pointer that keeps the mapping alive.
  std::shared_ptr<std::byte> data_owner() const;

 private:
  NpyFile() = default;
  std::filesystem::path path_;
  NpyHeader header_;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
};

// Converts `count` elements of `dtype` at `src` (file byte order) to float32
// value by value: integers and halves exactly where float32 can hold them,
// others rounded to nearest; booleans to 0 and 1. With a `nodata` value,
// elements that would round onto its float are kept apart from it as
// `NodataFloat32` keeps them, so that only the nodata elements equal it.
void npy_to_float32(const NpyDtype& dtype, const std::byte* src, float* dst, std::size_t count,
                    const std::optional<Nodata>& nodata = std::nullopt);

// The version 1.0 header of a C-order array, little-endian:
// "{'descr': '<u2', 'fortran_order': False, 'shape': (30, 40, 2), }" padded
// with blanks and one newline so the data start at a multiple of 64 bytes.
std::string npy_header_bytes(const NpyDtype& dtype, std::span<const std::uint64_t> shape);

// A new float32 NPY file of `shape` written through a shared, writable
// mapping of its data: the file is created (an existing one replaced), its
// header written, its size set and every value set to NaN, in pieces of at
// most 64 MiB so the prefill never holds more than that in dirty pages.
// `values()` is a HostArray view over the mapping that keeps it alive;
// `release(first, count)` flushes the given element range to the file and
// drops its pages from memory, so a result larger than memory can be
// written piece by piece. Throws OverflowError when the byte size does not
// fit 64 bits, OSError when the file cannot be made, sized or mapped.
// One thread at a time.
class NpyMappedWriter {
 public:
  NpyMappedWriter(const std::filesystem::path& path, std::span<const std::uint64_t> shape);
  ~NpyMappedWriter();
  NpyMappedWriter(const NpyMappedWriter&) = delete;
  NpyMappedWriter& operator=(const NpyMappedWriter&) = delete;

  HostArray& values() noexcept { return values_; }
  void release(std::size_t first, std::size_t count);

 private:
  HostArray values_;
  std::byte* data_ = nullptr;
  std::size_t data_bytes_ = 0;
};

// Writes one NPY file by ordinary writes, a block of elements at a time.
// The constructor creates (or truncates) the file and writes the header;
// `write` appends element bytes in little-endian order; `close` checks that
// exactly the declared bytes were written and closes the file. Throws
// OverflowError when the declared size overflows, ValueError when more (or,
// at close, fewer) bytes than declared are written, OSError (disk full and
// the like) on failed writes. The destructor closes without checks.
class NpyWriter {
 public:
  NpyWriter(const std::filesystem::path& path, const NpyDtype& dtype,
            std::vector<std::uint64_t> shape);
  ~NpyWriter();
  NpyWriter(const NpyWriter&) = delete;
  NpyWriter& operator=(const NpyWriter&) = delete;

  void write(std::span<const std::byte> bytes);
  void close();

 private:
  void write_all(const void* data, std::size_t size);
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t remaining_ = 0;
};

}  // namespace zorvkit::core
