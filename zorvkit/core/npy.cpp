/*
 * Reads NPY files through a private mapping, converts their elements to float32, and writes new
 * files by plain writes or through a shared mapping. NpyFile::open reads the head of a file,
 * parse_npy_header walks its dictionary with LiteralParser and checks the declared size, and after
 * that the file is mapped; data() and data_owner() rely on the offsets stored then. npy_to_float32
 * picks a convert instance by kind and item size. Both writers check the shape and build the
 * header with npy_header_bytes before they open the path, so a refused shape leaves an existing
 * file untouched.
 */
#include "zorvkit/core/npy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

constexpr std::array<unsigned char, 6> kMagic = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// The array library writes headers of a few hundred bytes at most; a larger
// one is hostile input, refused before it is read.
constexpr std::size_t kMaxHeaderBytes = 65536;
// Dimensions a header may declare (the array library allows 64).
constexpr std::size_t kMaxDims = 64;

[[noreturn]] void fail(std::string_view label, std::string_view what) {
  throw ValueError(std::string(label) + ": " + std::string(what));
}

[[noreturn]] void invalid(std::string_view label, std::string_view why) {
  fail(label, "invalid NPY header: " + std::string(why));
}

std::string os_message(int err) { return std::strerror(err); }

// Takes the error number by value, because building the text may itself change errno. ENOENT gets
// its own exception type so that callers can tell a missing file from other failures.
[[noreturn]] void raise_os(int err, const std::filesystem::path& path) {
  const std::string text = "[Errno " + std::to_string(err) + "] " + os_message(err) + ": " +
                           quote(path.string());
  if (err == ENOENT) throw FileNotFoundError(text);
  throw OSError(text);
}

// A cursor over the Python-literal dictionary of a header.
class LiteralParser {
 public:
  // Both views are kept, not copied: the header bytes and the label must outlive the parser. pos_
  // never passes s_.size(), which the substr calls below need, as they throw on a start past the
  // end.
  LiteralParser(std::string_view text, std::string_view label) : s_(text), label_(label) {}

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r'))
      ++pos_;
  }
  // Consumes c if it comes next. Blanks before it are skipped even when the answer is false, which
  // is harmless because every reader skips blanks first.
  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) invalid(label_, std::string("expected '") + c + "'");
  }
  bool peek(char c) {
    skip_space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool at_end() {
    skip_space();
    return pos_ == s_.size();
  }
  std::string string_literal() {
    skip_space();
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) {
      invalid(label_, "expected a text");
    }
    // The closing quote must be the same character as the opening one, so the other kind may stand
    // inside the text. With backslashes refused, the raw characters are the value.
    const char q = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\') invalid(label_, "escapes are not supported");
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) invalid(label_, "unterminated text");
    ++pos_;
    return out;
  }
  bool bool_literal() {
    skip_space();
    // At the end of the text substr gives an empty view and control falls to the error. A longer
    // word such as "Truex" passes here and fails at the caller's next expected ',' or '}'.
    if (s_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    invalid(label_, "fortran_order must be True or False");
  }
  // Reads "()", "(3)", "(3,)" and "(3, 4)" alike; "()" gives no dimensions, which stands for a
  // single element.
  std::vector<std::uint64_t> shape_tuple() {
    expect('(');
    std::vector<std::uint64_t> dims;
    while (!eat(')')) {
      skip_space();
      std::uint64_t v = 0;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(s_[pos_] - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 the digit 5
        // still fits and gives the 64-bit maximum, while for 6 the limit drops to
        // 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          invalid(label_, "dimension too large");
        }
        v = v * 10 + digit;
        ++pos_;
      }
      // No digit was consumed: this catches a minus sign, a name or a second comma, and also keeps
      // the loop from spinning without progress.
      if (pos_ == start) invalid(label_, "shape must be a tuple of non-negative integers");
      // Python 2 wrote long integers with a trailing L.
      if (pos_ < s_.size() && s_[pos_] == 'L') ++pos_;
      dims.push_back(v);
      if (dims.size() > kMaxDims) invalid(label_, "too many dimensions");
      if (!eat(',')) {
        expect(')');
        break;
      }
    }
    return dims;
  }
  // Skips a value of an unsupported form (a list descriptor): reports it.
  bool at_list() { return peek('['); }

 private:
  std::string_view s_;
  std::string_view label_;
  std::size_t pos_ = 0;
};

// Turns a descriptor such as "<u2" into a dtype, or gives nullopt for an unsupported form, which
// lets the caller word the error. Later switches on kind and itemsize count on the pairs accepted
// here.
std::optional<NpyDtype> dtype_from_descr(std::string_view d) {
  if (d.size() < 3) return std::nullopt;
  const char order = d[0];
  if (order != '<' && order != '>' && order != '|' && order != '=') return std::nullopt;
  const char kind = d[1];
  std::size_t size = 0;
  for (char c : d.substr(2)) {
    // The bound on size is tested before each further digit, so size stays below 650 and cannot
    // overflow however long the text is.
    if (c < '0' || c > '9' || size > 64) return std::nullopt;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  NpyDtype t;
  t.kind = kind;
  t.itemsize = size;
  switch (kind) {
    case 'b':
      if (size != 1) return std::nullopt;
      break;
    case 'i':
    case 'u':
      if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
      break;
    case 'f':
      if (size != 2 && size != 4 && size != 8) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // '|' means "no byte order"; only single bytes may leave it open, and '='
  // is the writer's native order, little-endian on every machine we run on.
  if (size > 1 && order == '|') return std::nullopt;
  // Single bytes never carry the flag, so ">u1" and "|u1" give equal dtypes and no swap is asked
  // for.
  t.big_endian = size > 1 && order == '>';
  return t;
}

// Starts at the last byte, the most significant one: the bytes 0x76 0x00 give 0x0076 = 118. n may
// be at most 4.
std::uint32_t read_le(const std::byte* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint32_t>(p[i]);
  return v;
}

template <class U>
U load(const std::byte* p, bool swap) {
  U v;
  // Copied rather than read through a cast pointer, since the elements may start at an offset not
  // aligned for U.
  std::memcpy(&v, p, sizeof v);
  if (swap) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    else if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// U is the unsigned type the bytes are loaded and swapped as, V the type the bits mean; bit_cast
// needs both to have the same size.
template <class U, class V>
void convert(const std::byte* src, float* dst, std::size_t count, bool swap,
             const std::optional<Nodata>& nodata) {
  for (std::size_t i = 0; i < count; ++i) {
    dst[i] = static_cast<float>(std::bit_cast<V>(load<U>(src + i * sizeof(U), swap)));
  }
  if constexpr (kRoundsOntoNodataFloat<V>) {
    // Rounding a number never yields NaN, so a NaN nodata value cannot be hit by accident and
    // needs no second pass.
    if (!nodata || std::isnan(nodata->value())) return;
    const NodataFloat32<V> apart(*nodata);
    // The source is read again because dst no longer shows the difference: the int32 value
    // 16777217 becomes 16777216.0f, the float of a nodata value 16777216. The exact element and
    // its float are both needed to tell them apart.
    for (std::size_t i = 0; i < count; ++i) {
      apart.keep_apart(std::bit_cast<V>(load<U>(src + i * sizeof(U), swap)), dst[i]);
    }
  }
}

}  // namespace

std::string NpyDtype::name() const {
  const std::string bits = std::to_string(itemsize * 8);
  switch (kind) {
    case 'b': return "bool";
    case 'i': return "int" + bits;
    case 'u': return "uint" + bits;
    default: return "float" + bits;
  }
}

std::string NpyDtype::descr() const {
  const char order = itemsize == 1 ? '|' : (big_endian ? '>' : '<');
  return std::string(1, order) + kind + std::to_string(itemsize);
}

NpyDtype NpyDtype::from_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNames = {{
      {"bool", "|b1"}, {"int8", "|i1"}, {"int16", "<i2"}, {"int32", "<i4"},
      {"int64", "<i8"}, {"uint8", "|u1"}, {"uint16", "<u2"}, {"uint32", "<u4"},
      {"uint64", "<u8"}, {"float16", "<f2"}, {"float32", "<f4"}, {"float64", "<f8"},
  }};
  for (const auto& [n, d] : kNames) {
    // Dereferenced without a test: each descriptor in the table is one dtype_from_descr accepts. A
    // new entry must keep to that.
    if (n == name) return *dtype_from_descr(d);
  }
  throw ValueError("unsupported NPY dtype: " + quote(name));
}

// An empty shape gives 1, the single element of a zero-dimensional array.
std::uint64_t NpyHeader::element_count() const {
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;  // checked by parse_npy_header
  return n;
}

NpyHeader parse_npy_header(std::span<const std::byte> bytes, std::uint64_t file_size,
                           std::string_view label) {
  const auto truncated = [&]() { fail(label, "truncated NPY file"); };
  // A wrong byte wins over the short length, so a tiny file of another format is not called
  // truncated. An empty file has no wrong byte and does count as truncated.
  if (bytes.size() < kMagic.size()) {
    // Too short to hold the magic: a prefix of it is a cut-off file.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) != kMagic[i]) fail(label, "not an NPY file");
    }
    truncated();
  }
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != kMagic[i]) fail(label, "not an NPY file");
  }
  if (bytes.size() < 8) truncated();
  NpyHeader h;
  h.major = static_cast<int>(bytes[6]);
  h.minor = static_cast<int>(bytes[7]);
  if (h.major < 1 || h.major > 3 || h.minor != 0) {
    fail(label, "unsupported NPY format version " + std::to_string(h.major) + "." +
                    std::to_string(h.minor));
  }
  // Version 1 stores the header length in two bytes, versions 2 and 3 in four.
  const int len_bytes = h.major == 1 ? 2 : 4;
  if (bytes.size() < static_cast<std::size_t>(8 + len_bytes)) truncated();
  const std::uint32_t header_len = read_le(bytes.data() + 8, len_bytes);
  if (header_len > kMaxHeaderBytes) fail(label, "NPY header longer than 65536 bytes");
  // For version 1 with a header length of 118 this is 8 + 2 + 118 = 128.
  h.data_offset = 8 + static_cast<std::size_t>(len_bytes) + header_len;
  // The first test keeps the text view inside bytes, the second keeps the later subtraction
  // file_size - data_offset from wrapping.
  if (bytes.size() < h.data_offset || file_size < h.data_offset) truncated();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 8 + len_bytes,
                              header_len);

  LiteralParser p(text, label);
  p.expect('{');
  bool have_descr = false, have_order = false, have_shape = false;
  // Keys may come in any order and a comma may precede the closing brace. A repeated key
  // overwrites the earlier value.
  while (!p.eat('}')) {
    const std::string key = p.string_literal();
    p.expect(':');
    if (key == "descr") {
      if (p.at_list()) fail(label, "structured NPY arrays are not supported");
      const std::string d = p.string_literal();
      // Tested before the general parse so that "|O", too short for dtype_from_descr, gets its own
      // message.
      if (d.size() >= 2 && d[1] == 'O') fail(label, "object arrays are not supported");
      const auto t = dtype_from_descr(d);
      if (!t) fail(label, "unsupported NPY dtype: " + quote(d));
      h.dtype = *t;
      have_descr = true;
    } else if (key == "fortran_order") {
      h.fortran_order = p.bool_literal();
      have_order = true;
    } else if (key == "shape") {
      h.shape = p.shape_tuple();
      have_shape = true;
    } else {
      invalid(label, "unexpected key " + quote(key));
    }
    if (!p.eat(',')) {
      p.expect('}');
      break;
    }
  }
  if (!p.at_end()) invalid(label, "text after the dictionary");
  // Flags are needed because the defaults are valid in themselves: float32, C order and an empty
  // shape would pass for a declared scalar.
  if (!have_descr || !have_order || !have_shape) {
    invalid(label, "the keys descr, fortran_order and shape are required");
  }
  std::uint64_t total = h.dtype.itemsize;
  for (auto d : h.shape) {
    // A product beyond 64 bits is more than any file holds, so it is reported as truncated. The
    // test for zero guards the division.
    if (d != 0 && total > std::numeric_limits<std::uint64_t>::max() / d) truncated();
    total *= d;
  }
  // With 148 bytes in the file and data at 128, shape (2, 3) of "<f4" needs 24 bytes but 20 are
  // there: truncated.
  if (total > file_size - h.data_offset) truncated();
  h.data_bytes = static_cast<std::size_t>(total);
  return h;
}

std::shared_ptr<const NpyFile> NpyFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os(errno, path);
  // Closes the descriptor on every way out, the successful one too: a mapping stays valid after
  // its descriptor is closed.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_os(errno, path);
  if (!S_ISREG(st.st_mode)) raise_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  // Magic, version and header first, by plain reads; only a file whose
  // declared data fit is mapped.
  std::vector<std::byte> head(static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, 12 + kMaxHeaderBytes)));
  // The buffer holds up to 12 + 65536 bytes, the longest prefix plus the largest header accepted,
  // so a header within the cap is never cut by the buffer itself.
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os(errno, path);
    }
    // The file may have shrunk since fstat. The head is then cut to what was read, and the parser
    // reports a header that no longer fits.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  const std::string label = path.string();
  NpyHeader header = parse_npy_header(head, file_size, label);

  // The constructor is private, so make_shared cannot reach it. Until map_ is set the destructor
  // does nothing, which makes a throw before that harmless.
  std::shared_ptr<NpyFile> file(new NpyFile());
  file->path_ = path;
  file->header_ = std::move(header);
  // Mapped from offset 0 because mmap takes page-aligned offsets only, and the data rarely start
  // on one. The size is never zero, as it includes the header.
  const std::size_t map_size = file->header_.data_offset + file->header_.data_bytes;
  // MAP_PRIVATE with write access: a caller writing into a view gets its
  // own copy-on-write pages; the file is never changed and never faults.
  void* map = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  // MAP_FAILED is not a null pointer; it must be caught before map_ is set, or the destructor
  // would try to unmap it.
  if (map == MAP_FAILED) raise_os(errno, path);
  file->map_ = map;
  file->map_size_ = map_size;
  return file;
}

NpyFile::~NpyFile() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

std::span<const std::byte> NpyFile::data() const {
  return {static_cast<const std::byte*>(map_) + header_.data_offset, header_.data_bytes};
}

std::shared_ptr<std::byte> NpyFile::data_owner() const {
  // The aliasing constructor shares ownership of the NpyFile while pointing at its elements.
  // shared_from_this needs an object already held by a shared_ptr, which open guarantees. Views of
  // one NpyFile share one mapping, so a write through one shows in the others.
  return std::shared_ptr<std::byte>(shared_from_this(),
                                    static_cast<std::byte*>(map_) + header_.data_offset);
}

// The inner defaults stand for eight-byte items, so dtype must be a pair dtype_from_descr accepts.
// nodata plays no part for booleans and halves.
void npy_to_float32(const NpyDtype& dtype, const std::byte* src, float* dst, std::size_t count,
                    const std::optional<Nodata>& nodata) {
  const bool swap = dtype.big_endian;
  switch (dtype.kind) {
    case 'b':
      for (std::size_t i = 0; i < count; ++i) dst[i] = src[i] != std::byte{0} ? 1.0f : 0.0f;
      return;
    case 'i':
      switch (dtype.itemsize) {
        case 1: return convert<std::uint8_t, std::int8_t>(src, dst, count, false, nodata);
        case 2: return convert<std::uint16_t, std::int16_t>(src, dst, count, swap, nodata);
        case 4: return convert<std::uint32_t, std::int32_t>(src, dst, count, swap, nodata);
        default: return convert<std::uint64_t, std::int64_t>(src, dst, count, swap, nodata);
      }
    case 'u':
      switch (dtype.itemsize) {
        case 1: return convert<std::uint8_t, std::uint8_t>(src, dst, count, false, nodata);
        case 2: return convert<std::uint16_t, std::uint16_t>(src, dst, count, swap, nodata);
        case 4: return convert<std::uint32_t, std::uint32_t>(src, dst, count, swap, nodata);
        default: return convert<std::uint64_t, std::uint64_t>(src, dst, count, swap, nodata);
      }
    default:
      switch (dtype.itemsize) {
        case 2:
          // Every half value has an exact float32, so two different halves never meet and no
          // nodata pass is needed.
          for (std::size_t i = 0; i < count; ++i) {
            dst[i] = half_bits_to_float(load<std::uint16_t>(src + 2 * i, swap));
          }
          return;
        case 4: return convert<std::uint32_t, float>(src, dst, count, swap, nodata);
        default: return convert<std::uint64_t, double>(src, dst, count, swap, nodata);
      }
  }
}

std::string npy_header_bytes(const NpyDtype& dtype, std::span<const std::uint64_t> shape) {
  std::string dict = "{'descr': '" + dtype.descr() + "', 'fortran_order': False, 'shape': (";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // Python reads "(5)" as a number; the tuple needs "(5,)".
  if (shape.size() == 1) dict += ",";
  dict += "), }";
  // magic (6) + version (2) + length (2) + dictionary + blanks + newline,
  // rounded up to 64 bytes.
  const std::size_t unpadded = 10 + dict.size() + 1;
  // For "<u2" and shape (30, 40, 2) the dictionary has 64 characters, so unpadded is 75, total
  // 128, header_len 118, and 53 blanks are added before the newline.
  const std::size_t total = (unpadded + 63) / 64 * 64;
  const std::size_t header_len = total - 10;
  if (header_len > 65535) throw ValueError("NPY header too long for format version 1.0");
  dict.append(total - unpadded, ' ');
  dict += '\n';
  std::string out(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  out += '\x01';
  // Appended as a char: as a string literal the zero byte would end the text and add nothing.
  out += '\x00';
  out += static_cast<char>(header_len & 0xff);
  out += static_cast<char>(header_len >> 8);
  return out + dict;
}

NpyWriter::NpyWriter(const std::filesystem::path& path, const NpyDtype& dtype,
                     std::vector<std::uint64_t> shape)
    : path_(path) {
  if (dtype.big_endian) throw ValueError("NpyWriter writes little-endian arrays only");
  std::uint64_t total = dtype.itemsize;
  for (auto d : shape) {
    if (d != 0 && total > std::numeric_limits<std::uint64_t>::max() / d) {
      throw OverflowError("NPY array size overflows: " + path.string());
    }
    total *= d;
  }
  const std::string header = npy_header_bytes(dtype, shape);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) raise_os(errno, path);
  // Counts element bytes alone. write_all leaves it unchanged, so the header written next is not
  // charged against it.
  remaining_ = total;
  // A constructor that throws does not run its own destructor, so the descriptor has to be closed
  // here.
  try {
    write_all(header.data(), header.size());
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

NpyWriter::~NpyWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void NpyWriter::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  // write may take fewer bytes than offered, so the loop goes on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os(errno, path_);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void NpyWriter::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) throw ValueError("NPY writer is closed: " + path_.string());
  // Checked before anything is written, so an oversized block leaves the file and the count as
  // they were.
  if (bytes.size() > remaining_) {
    throw ValueError("more bytes than the NPY shape declares: " + path_.string());
  }
  write_all(bytes.data(), bytes.size());
  // Lowered once the whole block is out. If write_all throws, the block still counts as missing
  // and a close() at that point throws as well.
  remaining_ -= bytes.size();
}

void NpyWriter::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before anything can throw, so neither the destructor nor a second close() closes the
  // same descriptor again.
  fd_ = -1;
  if (remaining_ != 0) {
    ::close(fd);
    throw ValueError("fewer bytes than the NPY shape declares: " + path_.string());
  }
  // Some file systems report a failed write only at close, so its result is checked.
  if (::close(fd) != 0) raise_os(errno, path_);
}

namespace {

// The mapping of an NPY file's data area, unmapped with its last owner.
struct DataMapping {
  // Stays null for an array without elements and after a failed mmap; then there is nothing to
  // unmap.
  void* base = nullptr;
  std::size_t length = 0;
  ~DataMapping() {
    if (base != nullptr) ::munmap(base, length);
  }
};

}  // namespace

NpyMappedWriter::NpyMappedWriter(const std::filesystem::path& path,
                                 std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  for (const std::uint64_t d : shape) {
    if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) {
      throw OverflowError("query output size overflows 64 bits");
    }
    count *= d;
  }
  // The first test makes count * 4 fit in 64 bits, so the second can compute it. The signed limit
  // also leaves room for adding the header size below.
  if (count > std::numeric_limits<std::uint64_t>::max() / 4 ||
      count * 4 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw OverflowError("query output size overflows 64 bits");
  }
  const std::string header = npy_header_bytes(NpyDtype{'f', 4, false}, shape);
  const std::uint64_t data_bytes = count * 4;
  const std::uint64_t total = header.size() + data_bytes;
  if (total > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      data_bytes > std::numeric_limits<std::size_t>::max()) {
    throw OverflowError("query output size overflows 64 bits");
  }
  // Opened for reading too, since a shared writable mapping requires it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) throw FileNotFoundError("No such file or directory: " + quote(path.string()));
    throw OSError("cannot create " + quote(path.string()) + ": " + std::strerror(err));
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  // Hides the namespace's fail inside this constructor: here a failure is an OSError with the
  // system's text, not a ValueError.
  const auto fail = [&](const char* what) {
    throw OSError(std::string(what) + " " + quote(path.string()) + ": " + std::strerror(errno));
  };
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    fail("cannot write");
  }
  // The file must have its full length before it is mapped and filled: touching a mapped page
  // wholly past the end of the file raises SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) fail("cannot size");
  auto mapping = std::make_shared<DataMapping>();
  data_bytes_ = static_cast<std::size_t>(data_bytes);
  if (data_bytes_ > 0) {
    // The header is a multiple of 64 bytes long, not of the page size: the
    // whole file is mapped and the view starts after the header.
    mapping->length = static_cast<std::size_t>(total);
    // MAP_SHARED carries writes to the file, unlike the private mapping of NpyFile.
    mapping->base = ::mmap(nullptr, mapping->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping->base == MAP_FAILED) {
      // Reset so that ~DataMapping, run as the exception unwinds, does not unmap MAP_FAILED.
      mapping->base = nullptr;
      fail("cannot map");
    }
    data_ = static_cast<std::byte*>(mapping->base) + header.size();
  }
  std::vector<std::size_t> dims(shape.begin(), shape.end());
  // Points at the elements but shares ownership of the mapping, which is unmapped when the last
  // holder goes.
  std::shared_ptr<std::byte> owner(mapping, data_);
  values_ = HostArray::view_of(DType::f32, HostArray::Shape(dims.begin(), dims.end()), owner,
                               static_cast<std::size_t>(count));
  // NaN prefill in pieces, each flushed and dropped before the next.
  constexpr std::size_t kPiece = std::size_t{64} << 20;
  // 64 MiB of float32 is 16777216 values.
  const std::size_t per_piece = kPiece / 4;
  auto all = values_.span<float>();
  for (std::size_t first = 0; first < all.size(); first += per_piece) {
    const std::size_t n = std::min(per_piece, all.size() - first);
    std::fill_n(all.data() + first, n, std::numeric_limits<float>::quiet_NaN());
    // An array that fits in one piece keeps its pages in memory; flushing it would cost a
    // synchronous write for no gain.
    if (all.size() > per_piece) release(first, n);
  }
}

NpyMappedWriter::~NpyMappedWriter() = default;

// The range is in elements and must lie inside the array. Released values can still be read, as
// their pages come back from the file.
void NpyMappedWriter::release(std::size_t first, std::size_t count) {
  if (data_ == nullptr || count == 0) return;
  // Whole pages inside the range only: a page shared with values outside
  // it stays mapped and dirty until the mapping goes.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGE_SIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data_ + first * 4);
  const auto end = reinterpret_cast<std::uintptr_t>(data_ + (first + count) * 4);
  // Start rounds up and end rounds down. With 4096-byte pages and a 128-byte header, release(0,
  // 2048) covers file bytes 128 to 8320, so lo is at 4096 and hi at 8192: one page is dropped.
  const std::uintptr_t lo = (begin + page - 1) / page * page;
  const std::uintptr_t hi = end / page * page;
  if (hi <= lo) return;
  void* at = reinterpret_cast<void*>(lo);
  // The flush is synchronous and comes before the pages are dropped, so a write error surfaces
  // here and the dropped pages are already on file.
  if (::msync(at, hi - lo, MS_SYNC) != 0) {
    throw OSError(std::string("cannot flush the output file: ") + std::strerror(errno));
  }
  ::madvise(at, hi - lo, MADV_DONTNEED);
}

}  // namespace zorvkit::core
