/*
 * Checks the NPY reader and writers from both ends. The header tests build file images in memory
 * with header_v, view them through as_bytes and hand them to parse_npy_header, so they need no
 * disk. The writer and mapping tests work in a temporary directory and read their results back
 * through NpyFile::open, which ties what is written to what is read. Error cases compare the full
 * message as well as the exception type in most places, so the order in which the parser makes its
 * checks is part of what is tested.
 */
#include "zorvkit/core/npy.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

namespace fs = std::filesystem;
using testing::expect_error;

// Builds an NPY image up to the end of the dictionary: six magic bytes, major and minor version,
// the dictionary length in little-endian order, then the text. Version 1 stores the length in two
// bytes and later versions in four, so the data starts at 10 + n or 12 + n. The upper two bytes
// are written as zero, which limits `dict` to 65535 bytes. No padding is added, so the parser has
// to take the data offset from the length field.
std::string header_v(int major, const std::string& dict) {
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  const std::size_t n = dict.size();
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  if (major > 1) {
    out += '\0';
    out += '\0';
  }
  return out + dict;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns a view, not a copy: the string must outlive every use of the span. A temporary such as
// as_bytes("abc") is good only until the end of the full expression.
std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(NpyWriter, HeaderIsVersionOnePaddedTo64AndReadsBack) {
  const testing::TempDir dir;
  const fs::path path = dir / "a.npy";
  const std::vector<std::uint64_t> shape{30, 40, 2};
  const std::string header = npy_header_bytes(NpyDtype::from_name("uint16"), shape);
  EXPECT_EQ(header.size() % 64, 0u);
  // Offset 10 skips the magic, the version and the two-byte length. The dictionary is exactly 64
  // characters long, so with the prefix it already takes 74 bytes and needs padding to reach the
  // next multiple of 64.
  EXPECT_EQ(header.substr(10, 64), "{'descr': '<u2', 'fortran_order': False, 'shape': (30, 40, 2), }");
  EXPECT_EQ(header.back(), '\n');

  std::vector<std::uint16_t> values(30 * 40 * 2);
  // The product passes 65535 from i = 1772 on (65564), and the cast wraps it to 28, so the values
  // cover the 16-bit range.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i * 37);
  // The largest uint16 would come back as -1 if the data were read as signed.
  values[5] = 65535;
  NpyWriter w(path, NpyDtype::from_name("uint16"), shape);
  const auto* raw = reinterpret_cast<const std::byte*>(values.data());
  // A row of 40 x 2 uint16 values is 160 bytes, so a 1000-byte block ends in the middle of a row.
  w.write({raw, 1000});  // row blocks of any size
  w.write({raw + 1000, values.size() * 2 - 1000});
  w.close();
  const auto file = NpyFile::open(path);
  EXPECT_EQ(file->header().shape, shape);
  EXPECT_EQ(file->header().dtype.name(), "uint16");
  EXPECT_FALSE(file->header().fortran_order);
  std::vector<float> out(values.size());
  npy_to_float32(file->header().dtype, file->data().data(), out.data(), out.size());
  EXPECT_EQ(out[5], 65535.0f);
  EXPECT_EQ(out[7], static_cast<float>(values[7]));

  // Too little data can only be noticed at close, since more writes could still follow. Too much
  // is refused by the write that passes the size given by the shape.
  NpyWriter short_writer(dir / "b.npy", NpyDtype::from_name("uint8"), {4});
  short_writer.write(as_bytes("abc"));
  expect_error<ValueError>([&] { short_writer.close(); });
  NpyWriter long_writer(dir / "c.npy", NpyDtype::from_name("uint8"), {2});
  expect_error<ValueError>([&] { long_writer.write(as_bytes("abc")); });
}

TEST(NpyHeader, VersionsByteOrderAndTypes) {
  // Versions 1 to 3, Python-2 style "L" suffixes, one-axis tuples.
  for (int major : {1, 2, 3}) {
    const std::string bytes =
        header_v(major, "{'descr': '>i2', 'fortran_order': False, 'shape': (2L,), }\n") +
        std::string("\x01\x02\xff\xfe", 4);
    const NpyHeader h = parse_npy_header(as_bytes(bytes), bytes.size(), "f");
    EXPECT_EQ(h.shape, std::vector<std::uint64_t>{2});
    EXPECT_TRUE(h.dtype.big_endian);
    EXPECT_EQ(h.dtype.name(), "int16");
    float out[2];
    npy_to_float32(h.dtype, as_bytes(bytes).data() + h.data_offset, out, 2);
    // Big-endian 01 02 is 258 and ff fe is -2; read in the wrong byte order they would give 513
    // and -257.
    EXPECT_EQ(out[0], 258.0f);
    EXPECT_EQ(out[1], -2.0f);
  }
  // The largest finite float. The result is compared as a bit pattern, so a conversion that
  // changed even the last bit would fail.
  const float stored = std::bit_cast<float>(0x7f7fffffu);
  std::string bits(4, '\0');
  std::memcpy(bits.data(), &stored, 4);
  // An empty shape is a scalar: it has one element, not zero, and so four bytes of data.
  const std::string f32 = header_v(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (), }") + bits;
  const NpyHeader h = parse_npy_header(as_bytes(f32), f32.size(), "f");
  EXPECT_TRUE(h.fortran_order);
  EXPECT_EQ(h.element_count(), 1u);
  float out = 0;
  npy_to_float32(h.dtype, as_bytes(f32).data() + h.data_offset, &out, 1);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out), 0x7f7fffffu);
}

TEST(NpyHeader, HostileFilesFailWithTheirOwnMessage) {
  const std::string ok_dict = "{'descr': '<u2', 'fortran_order': False, 'shape': (2, 3), }";
  // Shape (2, 3) of two-byte values needs 12 data bytes, so this image is complete and dropping a
  // single byte makes it truncated.
  const std::string ok = header_v(1, ok_dict) + std::string(12, '\x01');
  struct Case {
    std::string bytes;
    std::string message;
  };
  // A short file that agrees with the magic so far counts as truncated, while "PK" already differs
  // and is not NPY at all. The shape with 4294967296 twice and 4 has 2^66 elements, a product that
  // wraps to 0 in 64 bits and would then seem to fit an empty file. The structured, complex,
  // missing-key and negative-shape cases carry no data, so their own message must win over the
  // truncation message.
  const std::vector<Case> cases = {
      {ok.substr(0, ok.size() - 1), "f: truncated NPY file"},
      {ok.substr(0, 9), "f: truncated NPY file"},
      {ok.substr(0, 3), "f: truncated NPY file"},
      {"\x93NUMPZ" + ok.substr(6), "f: not an NPY file"},
      {"PK", "f: not an NPY file"},
      {header_v(4, ok_dict), "f: unsupported NPY format version 4.0"},
      {header_v(1, "{'descr': '<u2', 'fortran_order': False, 'shape': (4294967296, 4294967296, 4), }"),
       "f: truncated NPY file"},
      {header_v(1, "{'descr': '|O', 'fortran_order': False, 'shape': (1,), }") + "12345678",
       "f: object arrays are not supported"},
      {header_v(1, "{'descr': [('a', '<i4')], 'fortran_order': False, 'shape': (1,), }"),
       "f: structured NPY arrays are not supported"},
      {header_v(1, "{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }"),
       "f: unsupported NPY dtype: '<c8'"},
      {header_v(1, "{'descr': '<u2', 'shape': (1,), }"),
       "f: invalid NPY header: the keys descr, fortran_order and shape are required"},
      {header_v(1, "{'descr': '<u2', 'fortran_order': False, 'shape': (-1,), }"),
       "f: invalid NPY header: shape must be a tuple of non-negative integers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error<ValueError>([&] { parse_npy_header(as_bytes(c.bytes), c.bytes.size(), "f"); },
                             c.message);
  }
  // A header longer than 64 KiB is refused from its declared length alone.
  std::string huge = "\x93NUMPY\x02";
  // The minor version 0 followed by the length 01 00 01 00, which is 65537, one above the limit.
  // The explicit size 5 keeps the zero bytes, at which a plain literal would end.
  huge += std::string("\0\x01\x00\x01\x00", 5);
  // The size argument claims a 1 MiB file although the span holds 12 bytes, so the declared header
  // length fits and only the limit can refuse it.
  expect_error<ValueError>([&] { parse_npy_header(as_bytes(huge), 1 << 20, "f"); },
                           "f: NPY header longer than 65536 bytes");
  // One byte more than declared is ignored, as the array library does.
  const std::string extra = ok + "x";
  EXPECT_EQ(parse_npy_header(as_bytes(extra), extra.size(), "f").data_bytes, 12u);
}

TEST(NpyFile, MappingIsPrivateAndOutlivesTheFileObject) {
  const testing::TempDir dir;
  const fs::path path = dir / "a.npy";
  NpyWriter w(path, NpyDtype::from_name("float32"), {4});
  const float values[4] = {1.5f, -2.0f, 3.25f, 0.0f};
  w.write({reinterpret_cast<const std::byte*>(values), sizeof values});
  w.close();
  std::shared_ptr<std::byte> owner;
  {
    const auto file = NpyFile::open(path);
    // Only this shared pointer keeps the mapping alive once `file` goes out of scope.
    owner = file->data_owner();
  }
  auto* f = reinterpret_cast<float*>(owner.get());
  EXPECT_EQ(f[2], 3.25f);
  f[2] = 99.0f;  // private copy-on-write page
  EXPECT_EQ(NpyFile::open(path)->data().size(), 16u);
  float again = 0;
  // Byte 8 is element 2, the one changed above. The reopened file object is a temporary, so the
  // copy has to finish within this statement.
  std::memcpy(&again, NpyFile::open(path)->data().data() + 8, 4);
  EXPECT_EQ(again, 3.25f);

  expect_error<FileNotFoundError>([&] { NpyFile::open(dir / "missing.npy"); });
  write_bytes(dir / "short.npy", testing::read_file(path).substr(0, 70));
  expect_error<ValueError>([&] { NpyFile::open(dir / "short.npy"); },
                           (dir / "short.npy").string() + ": truncated NPY file");
}

TEST(NpyMappedWriter, WritesThroughTheMappingOverANaNPrefill) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "out.npy";
  {
    // The stream is a temporary and closes at once, leaving old content for the writer to replace.
    std::ofstream(path) << "an older file";
    const std::uint64_t shape[] = {3, 1000, 2};
    NpyMappedWriter writer(path, shape);
    auto v = writer.values().span<float>();
    ASSERT_EQ(v.size(), 6000u);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[5999]));
    // Fills elements 0 to 1999, the first of three blocks of 1000 x 2. The rest keeps its NaN, so
    // unwritten results can be told from zeros.
    for (std::size_t i = 0; i < 2000; ++i) v[i] = static_cast<float>(i);
    writer.release(0, 2000);  // flushed and dropped, still readable
    EXPECT_EQ(v[1999], 1999.0f);
    // Releasing one range must leave the others writable. The writer is not closed by a call here;
    // the end of the scope destroys it before the file is opened again.
    v[5999] = -1.0f;
  }
  const auto file = NpyFile::open(path);
  EXPECT_EQ(file->header().shape, (std::vector<std::uint64_t>{3, 1000, 2}));
  EXPECT_EQ(file->header().dtype.descr(), "<f4");
  std::vector<float> got(6000);
  std::memcpy(got.data(), file->data().data(), 6000 * 4);
  EXPECT_EQ(got[1234], 1234.0f);
  EXPECT_TRUE(std::isnan(got[3000]));
  EXPECT_EQ(got[5999], -1.0f);

  // 2^70 elements do not fit in 64 bits. The size has to be checked before the file is created, so
  // nothing may be left on disk.
  const std::uint64_t huge[] = {1ull << 40, 1ull << 30};
  EXPECT_THROW(NpyMappedWriter(dir / "huge.npy", huge), OverflowError);
  EXPECT_FALSE(std::filesystem::exists(dir / "huge.npy"));
  // A zero axis means no data bytes at all, yet the writer must still construct and keep the
  // shape.
  const std::uint64_t empty[] = {0, 4};
  NpyMappedWriter none(dir / "none.npy", empty);
  EXPECT_EQ(none.values().shape(), (HostArray::Shape{0, 4}));
}

}  // namespace
}  // namespace zorvkit::core
