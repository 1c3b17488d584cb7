/*
 * Exercises chunk containers end to end: build a meta, a manifest and chunk blobs, write them to a
 * ZIP file, then read them back through Container and, independently, through Python's zipfile.
 * Small builders make matching parts; blobs have to be final before the manifest is built, because
 * it records their names and byte sizes. Failure cases compare the target's bytes and the
 * directory listing with what was there before, which exposes both a changed container and a
 * leftover temporary file. Sidecar rewrites are held to the same standard, with hooks that
 * interrupt a write at a chosen member.
 */
#include "zorvkit/reader/container.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/allocation_peak.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/format/blob_codec.hpp"

namespace zorvkit::reader {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;

// The band axis is fixed at 2, so make_meta(4, 10, 15) has shape {4, 10, 15, 2}; a test varies
// just the three chunked axes.
format::Meta make_meta(std::int64_t t, std::int64_t h, std::int64_t w) {
  format::Meta meta;
  meta.shape = {t, h, w, 2};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  meta.crs = "EPSG:32633";
  return meta;
}

// A chunk blob with the given residual flag and mask section; the weights
// are filler that peeking has to skip.
std::string make_blob(bool has_residuals, const std::string& mask, std::size_t weights = 3000) {
  format::ChunkMeta record;
  record.quantization_info.mode = "fp16";
  record.has_residuals = has_residuals;
  std::string w(weights, '\0');
  // Keeps the low byte of i * 31, so byte 9 is 279 - 256 = 23. As 31 is odd, the pattern repeats
  // only after 256 bytes.
  for (std::size_t i = 0; i < weights; ++i) w[i] = static_cast<char>(i * 31);
  // The residual section is non-empty exactly when the record's flag is set, so the two agree.
  return format::write_chunk_bytes(record, w, mask, has_residuals ? "residuals" : "");
}

// Mask section header: type, then stored frames, height, width (LE int32).
std::string mask_header(std::uint8_t type) {
  std::string s(1, static_cast<char>(type));
  // Each value goes out low byte first, so 4 becomes 04 00 00 00. With the type byte the header is
  // 1 + 3 * 4 = 13 bytes, and no mask data follows it.
  for (std::int32_t v : {1, 4, 5}) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return s;
}

// The index order has to match the axis names beside it. Indices (0, 0, 0) give
// "chunks/t0000_y0000_x0000.zorvc", the literal member name that the first test reads.
std::string chunk_name(std::int64_t t, std::int64_t y, std::int64_t x) {
  return format::encode_chunk_filename({t, y, x}, {"time", "y", "x"});
}

// A grid of 1 x 1 x n chunks over a cube of 4 x 10 x (5n) pixels.
Manifest row_manifest(const std::vector<ChunkBlob>& blobs) {
  Manifest m;
  auto n = static_cast<std::int64_t>(blobs.size());
  // Along x there are n chunks of 5 pixels; time and y are one chunk each, covering 4 frames and
  // 10 rows.
  m.chunk_grid = {AxisChunking{1, true, 4}, AxisChunking{1, true, 10}, AxisChunking{n, true, 5}};
  for (std::int64_t i = 0; i < n; ++i) {
    // Pixel ranges are half-open: chunk 2 covers x from 10 up to 15. The recorded size is the
    // blob's current length, so a blob that changes length afterwards no longer matches its entry.
    m.chunks.push_back({{0, 0, i},
                        {{0, 4}, {0, 10}, {5 * i, 5 * i + 5}},
                        blobs[static_cast<std::size_t>(i)].name,
                        static_cast<std::int64_t>(blobs[static_cast<std::size_t>(i)].bytes.size())});
  }
  // Set explicitly so that the multi-chunk test can check the value after a round trip.
  m.overlap = 2;
  return m;
}

// Neighbouring blobs differ in flags and length. Blob 0 has no residuals, no mask and 100 weight
// bytes; blob 1 has residuals, mask type 1 and 101; blob 2 has no residuals, mask type 0 and 102.
// A mix-up between chunks therefore shows in the bytes.
std::vector<ChunkBlob> row_blobs(std::size_t n) {
  std::vector<ChunkBlob> blobs;
  for (std::size_t i = 0; i < n; ++i) {
    blobs.push_back({chunk_name(0, 0, static_cast<std::int64_t>(i)),
                     make_blob(i % 2 == 1, i == 0 ? "" : mask_header(i % 2 ? 1 : 0), 100 + i)});
  }
  return blobs;
}

// Captures standard output only. The exit status is dropped when the pipe closes, so a command
// that fails shows up as missing output, which callers catch by checking the number of lines.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// What Python's standard zipfile module sees: one line per member (name,
// compression method, CRC, size, date-time) after a full CRC test.
std::vector<std::string> zip_listing(const fs::path& path) {
  // The testzip line comes first and reads "testzip None" when no member fails its CRC. A listing
  // thus has one line more than the archive has members, and member lines start at index 1.
  std::string out = run(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(\"testzip\", z.testzip())\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.CRC, i.file_size,"
      " i.date_time, sep=\"|\")' " +
      path.string());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file is closed before the caller goes on. Existing content is truncated.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted because directory iteration has no defined order. Comparing the whole list also reveals a
// stray temporary file next to the container.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::perms perms_of(const fs::path& p) { return fs::status(p).permissions(); }

TEST(Container, OneChunkContainerRoundTripsWithEveryMemberStored) {
  TempDir dir;
  format::Meta meta = make_meta(12, 256, 300);
  std::string blob = make_blob(false, mask_header(0));
  Manifest manifest;
  manifest.chunk_grid = {AxisChunking{1, true, 12}, AxisChunking{1, true, 256},
                         AxisChunking{1, true, 300}};
  manifest.chunks.push_back({{0, 0, 0}, {{0, 12}, {0, 256}, {0, 300}}, chunk_name(0, 0, 0),
                             static_cast<std::int64_t>(blob.size())});
  // The blob carries the same name as the manifest entry; the writer rejects an entry that has no
  // blob.
  const ChunkBlob chunks[] = {{chunk_name(0, 0, 0), blob}};
  write_container(dir / "one.zorv", meta, manifest, chunks);

  Container c = Container::open(dir / "one.zorv");
  EXPECT_EQ(c.meta(), meta);
  EXPECT_EQ(c.manifest(), manifest);
  EXPECT_EQ(c.read_chunk("chunks/t0000_y0000_x0000.zorvc"), blob);
  EXPECT_EQ(c.read_sidecar("meta.json"), meta.to_json());
  EXPECT_FALSE(c.has_sidecar("metrics.json"));
  // Reading an absent sidecar is an error rather than an empty string, which is why has_sidecar
  // exists as a separate question.
  EXPECT_THROW(c.read_sidecar("metrics.json"), core::KeyError);

  std::vector<std::string> listing = zip_listing(dir / "one.zorv");
  // The testzip line plus meta.json, manifest.json and one chunk.
  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[0], "testzip None");
  // The second field is the compression method; 0 means stored without compression.
  EXPECT_THAT(listing[1], HasSubstr("meta.json|0|"));
  EXPECT_THAT(listing[2], HasSubstr("manifest.json|0|"));
  EXPECT_THAT(listing[3], HasSubstr("chunks/t0000_y0000_x0000.zorvc|0|"));
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"one.zorv"});
}

TEST(Container, MultiChunkContainerStreamsStagedFilesAndKeepsSidecars) {
  TempDir dir;
  fs::create_directory(dir / "parts");
  std::vector<ChunkBlob> blobs = row_blobs(3);
  std::vector<ChunkFile> files;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    // The staged file names differ from the member names, so the archive has to take its names
    // from ChunkFile and not from the path.
    fs::path p = dir / "parts" / ("c" + std::to_string(i) + ".zorvc");
    write_bytes(p, blobs[i].bytes);
    files.push_back({blobs[i].name, p});
  }
  // Width 15 is three chunks of 5 pixels, matching row_manifest for three blobs.
  format::Meta meta = make_meta(4, 10, 15);
  Manifest manifest = row_manifest(blobs);
  Sidecars sidecars = {{"metrics.json", R"({"unit": "physical"})"}};

  // Over an existing file: its content goes, its permission bits stay.
  write_bytes(dir / "multi.zorv", "old");
  fs::permissions(dir / "multi.zorv", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read);
  // The element type ChunkFile makes this write read its chunks from the staged paths instead of
  // from memory.
  write_container(dir / "multi.zorv", meta, manifest, std::span<const ChunkFile>(files), sidecars);
  EXPECT_EQ(perms_of(dir / "multi.zorv"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  Container c = Container::open(dir / "multi.zorv");
  EXPECT_EQ(c.meta(), meta);
  EXPECT_EQ(c.manifest(), manifest);
  EXPECT_EQ(c.manifest().overlap, 2);
  for (const ChunkBlob& b : blobs) EXPECT_EQ(c.read_chunk(b.name), b.bytes) << b.name;
  EXPECT_TRUE(c.has_sidecar("metrics.json"));
  EXPECT_EQ(c.read_sidecar("metrics.json"), sidecars.at("metrics.json"));
  EXPECT_EQ(c.sidecar_size("metrics.json"), sidecars.at("metrics.json").size());
  EXPECT_THROW(c.sidecar_size("overview.tif"), core::KeyError);

  std::vector<std::string> listing = zip_listing(dir / "multi.zorv");
  // The testzip line, two records, three chunks and one sidecar.
  ASSERT_EQ(listing.size(), 7u);
  EXPECT_EQ(listing[0], "testzip None");
  for (std::size_t i = 1; i < listing.size(); ++i) {
    // Skips the member name up to the first bar and then requires method 0, so sidecars and chunks
    // have to be stored uncompressed too.
    EXPECT_THAT(listing[i], ::testing::ContainsRegex("^[^|]+\\|0\\|")) << listing[i];
  }
  // Sidecars follow the chunks in the archive.
  EXPECT_THAT(listing[6], HasSubstr("metrics.json|0|"));
}

TEST(Container, PeekReadsFlagsFromTheRecordAndTheMaskHeader) {
  struct Case {
    bool has_residuals;
    std::string mask;
    ChunkFlags expected;
  };
  // In the expected triple the first flag follows has_residuals, the second says whether the mask
  // section has content, and the third is true only for mask type 0. An empty mask section leaves
  // both mask flags false.
  const Case cases[] = {
      {false, "", {false, false, false}},
      {true, "", {true, false, false}},
      {false, mask_header(0), {false, true, true}},
      {true, mask_header(1), {true, true, false}},
  };
  TempDir dir;
  std::vector<ChunkBlob> blobs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    blobs.push_back({chunk_name(0, 0, static_cast<std::int64_t>(i)),
                     make_blob(cases[i].has_residuals, cases[i].mask, 70000)});
  }
  // The writer accepts this blob although its mask type is unknown; the type is judged only when
  // the flags are peeked.
  blobs.push_back({chunk_name(0, 0, 4), make_blob(false, mask_header(7))});
  std::string cut = make_blob(false, mask_header(0));
  // Keeps the 4-byte record length and only the first 36 bytes of what follows, so the announced
  // record reaches past the end of the blob. The manifest is built from the cut blob and records
  // 40 bytes, so the write itself succeeds.
  blobs.push_back({chunk_name(0, 0, 5), cut.substr(0, 40)});
  write_container(dir / "c.zorv", make_meta(4, 10, 30), row_manifest(blobs), blobs);

  Container c = Container::open(dir / "c.zorv");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(c.peek_chunk_flags(blobs[i].name), cases[i].expected) << i;
  }
  try {
    c.peek_chunk_flags(blobs[4].name);
    ADD_FAILURE() << "unknown mask type accepted";
  } catch (const core::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("unknown mask type 7"));
  }
  try {
    c.peek_chunk_flags(blobs[5].name);
    ADD_FAILURE() << "truncated blob accepted";
  } catch (const core::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("chunk blob truncated reading chunk_meta_json: need "));
    EXPECT_THAT(e.what(), HasSubstr(" bytes at offset 4, but blob is 40 bytes"));
  }
  // A name that is not in the archive is a KeyError, distinct from the ValueError for a chunk that
  // exists but cannot be parsed.
  EXPECT_THROW(c.peek_chunk_flags("chunks/t0009_y0000_x0000.zorvc"), core::KeyError);
}

TEST(Container, WriterRefusesBadInputAndLeavesTheTargetAlone) {
  TempDir dir;
  std::vector<ChunkBlob> blobs = row_blobs(2);
  format::Meta meta = make_meta(4, 10, 10);
  Manifest manifest = row_manifest(blobs);
  write_container(dir / "c.zorv", meta, manifest, blobs);
  const std::string before = read_file(dir / "c.zorv");

  // Two blobs under one name, while the manifest's second entry has none.
  std::vector<ChunkBlob> duplicate = {blobs[0], blobs[0]};
  std::vector<ChunkBlob> missing = {blobs[0]};
  // A sidecar with this name would collide with the manifest record in the archive.
  Sidecars shadowing = {{"manifest.json", "{}"}};
  // Names agree with the manifest, so the paths that do not exist are the only thing wrong with
  // this input.
  const ChunkFile absent_file[] = {{blobs[0].name, dir / "nope.zorvc"},
                                   {blobs[1].name, dir / "nope2.zorvc"}};
  // Runs one refused write and checks three things: the error's kind, that the existing container
  // is byte for byte the same, and that no other file appeared beside it. The label tells the
  // cases apart in a failure message.
  auto throws_kind = [&](auto write, const char* kind, const char* label) {
    try {
      write();
      ADD_FAILURE() << label << ": no error";
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.kind(), kind) << label << ": " << e.what();
    }
    EXPECT_EQ(read_file(dir / "c.zorv"), before) << label;
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"c.zorv"}) << label;
  };
  throws_kind([&] { write_container(dir / "c.zorv", meta, manifest, duplicate); }, "ValueError",
              "duplicate member");
  throws_kind([&] { write_container(dir / "c.zorv", meta, manifest, missing); }, "ValueError",
              "manifest entry without blob");
  throws_kind([&] { write_container(dir / "c.zorv", meta, manifest, blobs, shadowing); },
              "ValueError", "sidecar named like a record");
  throws_kind(
      [&] {
        write_container(dir / "c.zorv", meta, manifest, std::span<const ChunkFile>(absent_file));
      },
      "FileNotFoundError", "missing chunk file");
  // The target's parent directory does not exist. The listing check in throws_kind also shows that
  // the writer did not create it.
  throws_kind([&] { write_container(dir / "no" / "c.zorv", meta, manifest, blobs); },
              "FileNotFoundError", "missing directory");

  // A record holding NaN or an infinity, wherever it sits, would make a
  // meta.json that is no JSON: refused, naming the place.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string where;
    std::function<void(format::Meta&)> spoil;
  } spoiled[] = {
      {"nan at 'transform.c'", [](format::Meta& m) { m.transform = format::Affine(1, 0, std::nan(""), 0, -1, 0); }},
      {"inf at 'bands[0].scale_factor'", [&](format::Meta& m) {
         // Two bands with only the first one spoiled, so the reported place has to carry the right
         // index.
         m.bands.assign(2, format::BandInfo{.name = "B"});
         m.bands[0].scale_factor = kInf;
       }},
      {"-inf at 'data_scale[1]'", [&](format::Meta& m) { m.extras["data_scale"] = {1.0, -kInf}; }},
  };
  for (const auto& c : spoiled) {
    // Works on a fresh copy, so each case holds a single bad number and the message can name only
    // that one.
    format::Meta bad = meta;
    c.spoil(bad);
    // Written twice on purpose: this call checks the kind and that the target is untouched, the
    // next one checks the full message text.
    throws_kind([&] { write_container(dir / "c.zorv", bad, manifest, blobs); }, "ValueError", c.where.c_str());
    testing::expect_error<core::ValueError>([&] { write_container(dir / "c.zorv", bad, manifest, blobs); },
                                            "meta.json would hold " + c.where + ", which JSON has no number for; " +
                                                (dir / "c.zorv").string() + " was not written");
  }
}

TEST(Container, FailureHalfwayThroughAWriteLeavesNothingBehind) {
  TempDir dir;
  std::vector<ChunkBlob> blobs = row_blobs(3);
  format::Meta meta = make_meta(4, 10, 15);
  write_container(dir / "c.zorv", meta, row_manifest(blobs), blobs);
  const std::string before = read_file(dir / "c.zorv");

  std::vector<std::string> seen;
  ArchiveHooks hooks;
  // Records each member as it is about to be written and stops at the last chunk, when both
  // records and two chunks have already gone through.
  hooks.before_member = [&](std::string_view member) {
    seen.emplace_back(member);
    if (member == blobs[2].name) throw core::Interrupted();
  };
  // An interruption is not an ordinary error and still cleans up.
  EXPECT_THROW(write_container(dir / "c.zorv", make_meta(4, 10, 99), row_manifest(blobs), blobs,
                               {}, hooks),
               core::Interrupted);
  // Fixes the write order as well: meta, manifest, then chunks in the order given.
  EXPECT_THAT(seen, ElementsAre("meta.json", "manifest.json", blobs[0].name, blobs[1].name,
                                blobs[2].name));
  // The interrupted write carried a meta with width 99 instead of 15, so a replaced target could
  // not match these bytes.
  EXPECT_EQ(read_file(dir / "c.zorv"), before);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"c.zorv"});
}

TEST(Container, OpenReportsDamagedOrIncompleteContainers) {
  TempDir dir;
  std::vector<ChunkBlob> blobs = row_blobs(2);
  write_container(dir / "good.zorv", make_meta(4, 10, 10), row_manifest(blobs), blobs);
  const std::string good = read_file(dir / "good.zorv");
  write_bytes(dir / "text.zorv", "this is not an archive at all, just some words");
  // A ZIP archive ends with its end record, so losing the second half removes that record, and
  // losing one byte, as below, leaves it incomplete. Both files still begin like an archive.
  write_bytes(dir / "half.zorv", good.substr(0, good.size() / 2));
  write_bytes(dir / "short.zorv", good.substr(0, good.size() - 1));
  {
    // Built member by member with ZipWriter, because write_container puts both records into the
    // archive. Each writer is closed before its file is opened for reading.
    ZipWriter w(dir / "no_meta.zorv");
    w.add("manifest.json", owned_content(row_manifest(blobs).to_json()));
    w.close();
    ZipWriter m(dir / "no_manifest.zorv");
    m.add("meta.json", owned_content(make_meta(4, 10, 10).to_json()));
    m.close();
  }
  struct Case {
    const char* file;
    const char* kind;
    std::string message;  // after "'<path>' ", or empty: not checked
  };
  // A file that starts as an archive but lost its end says so; any other
  // file keeps the archive library's reason.
  const std::string cut = "is damaged or truncated (ZIP end record not found)";
  const Case cases[] = {
      {"missing.zorv", "FileNotFoundError", ""},
      {"text.zorv", "ValueError", "is not a readable ZIP archive: Not a zip archive"},
      {"half.zorv", "ValueError", cut},
      {"short.zorv", "ValueError", cut},
      {"no_meta.zorv", "ValueError", ""},
      {"no_manifest.zorv", "ValueError", ""},
      {"dir.zorv", "OSError", ""},
  };
  // The case table expects OSError for a path that exists but is a directory.
  std::filesystem::create_directories(dir / "dir.zorv");
  // By name, and through a descriptor opened on the same file: the same
  // errors either way.
  const std::function<Container(const std::filesystem::path&)> opens[] = {
      [](const std::filesystem::path& p) { return Container::open(p); },
      [](const std::filesystem::path& p) {
        // The container shares ownership of the descriptor; the path passed along supplies the
        // name used in error messages.
        return Container::open(std::make_shared<const core::UniqueFd>(core::open_read_only(p)), p);
      },
  };
  for (const auto& open : opens) {
    for (const Case& c : cases) {
      // A missing file has no descriptor to open, so that case runs only with the first opener,
      // recognised by its address. The kind is wrapped in std::string to compare text and not
      // pointers.
      if (&open != &opens[0] && c.kind == std::string("FileNotFoundError")) continue;
      try {
        open(dir / c.file);
        ADD_FAILURE() << c.file << ": opened";
      } catch (const core::Error& e) {
        EXPECT_STREQ(e.kind(), c.kind) << c.file << ": " << e.what();
        if (!c.message.empty()) {
          EXPECT_EQ(e.what(), core::quote((dir / c.file).string()) + " " + c.message);
        }
      }
    }
    // Each way of opening also has to work on an intact file; otherwise the error cases could pass
    // with an opener that fails on everything.
    EXPECT_EQ(open(dir / "good.zorv").read_chunk(blobs[1].name), blobs[1].bytes);
  }
  EXPECT_EQ(read_file(dir / "good.zorv"), good);

  // One flipped byte inside a stored blob fails its CRC when read.
  std::string damaged = good;
  // Stored members appear verbatim in the file, so 20 bytes of the blob can be searched for
  // directly. Both blobs use the same weight pattern, so the search runs from the end, where blob
  // 1 is the last chunk.
  std::size_t at = damaged.rfind(blobs[1].bytes.substr(60, 20));
  ASSERT_NE(at, std::string::npos);
  // XOR with a non-zero value is certain to change the byte while the file keeps its length.
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
  write_bytes(dir / "damaged.zorv", damaged);
  // Opening still succeeds, since chunk contents are not checked until they are read, and the
  // undamaged neighbour stays readable.
  Container c = Container::open(dir / "damaged.zorv");
  EXPECT_EQ(c.read_chunk(blobs[0].name), blobs[0].bytes);
  try {
    c.read_chunk(blobs[1].name);
    ADD_FAILURE() << "damaged blob read";
  } catch (const core::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("is damaged"));
  }
}

// A meta.json refused after it was read (its time list does not fit the
// shape, the manifest after it is refused, a required key is missing
// after every tree was copied), and any of those opens cut short by
// memory at any allocation, with nothing admitted after the first
// refused, release what they read without allocating and give back every
// byte: each open gives its error or std::bad_alloc, and the process
// lives.
TEST(Container, RefusedOrCutShortOpensReleaseWhatTheyRead) {
  TempDir dir;
  testing::write_record_container(dir / "records.zorv");
  const core::Json meta =
      core::json_loads(Container::open(dir / "records.zorv").read_sidecar("meta.json"));
  // Copies the intact container under a new name and replaces one member's text. put_sidecar
  // serves here to overwrite the records themselves, which write_container could not be made to
  // spoil this way.
  const auto variant = [&](const char* name, const std::string& member, const std::string& text) {
    fs::copy_file(dir / "records.zorv", dir / name);
    put_sidecar(dir / name, member, text);
    return dir / name;
  };
  core::Json short_time = meta;
  // Drops the first entry from both lists, so they still agree with each other and only disagree
  // with the frame count in the shape.
  short_time["time"]["values"].erase(0);
  short_time["time"]["sensor_id"].erase(0);
  core::Json no_dtype = meta;
  no_dtype.erase("dtype");
  const struct {
    fs::path path;
    std::string kind;
  } cases[] = {
      {variant("short_time.zorv", "meta.json", core::json_dumps(short_time)), "ValueError"},
      {variant("no_dtype.zorv", "meta.json", core::json_dumps(no_dtype)), "KeyError"},
      {variant("bad_manifest.zorv", "manifest.json", "[1]"), "TypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    const char* kind = nullptr;
    std::int64_t allocations = 0;
    {
      // Counts the allocations of one unrestricted open, which sets the range for the sweep below.
      // The count has to be read before this scope ends.
      const testing::AllocationPeak counted;
      try {
        Container::open(c.path);
      } catch (const core::Error& e) {
        kind = e.kind();
      }
      allocations = counted.allocations();
    }
    ASSERT_NE(kind, nullptr);
    ASSERT_EQ(kind, c.kind);
    // Repeats the open under different allocation limits. A run may end with the expected error or
    // with std::bad_alloc; any other result is a failure.
    const testing::LimitSweep sweep = testing::sweep_allocation_limits(
        testing::spread_limits(allocations, 2000), testing::LimitKind::kAllocations,
        [&] {
          // Reset for each run. Only core::Error is caught here, so std::bad_alloc passes through
          // to the sweep and leaves the pointer null. Storing a pointer needs no allocation of its
          // own.
          kind = nullptr;
          try {
            Container::open(c.path);
            kind = "opened";
          } catch (const core::Error& e) {
            kind = e.kind();
          }
        },
        {},
        [&] {
          // Null means the run was cut short by memory and is accepted; "opened" or a different
          // error kind is turned into an exception.
          if (kind != nullptr && kind != c.kind) throw core::ValueError(std::string("a ") + kind);
        });
    EXPECT_EQ(sweep.failure, "");
    // Some runs must reach the real error and some must run out of memory; otherwise the limits
    // missed one side of the boundary.
    EXPECT_GT(sweep.finished, 0);
    EXPECT_GT(sweep.out_of_memory, 0);
  }
}

TEST(Container, MemberErrorsNameTheContainerAndTheMember) {
  TempDir dir;
  std::vector<ChunkBlob> blobs = row_blobs(1);
  const std::string manifest = row_manifest(blobs).to_json();
  // Declares 132 frames but gets three time values, the mismatch that the "times" case expects to
  // be reported.
  format::Meta timed = make_meta(132, 10, 5);
  timed.time = format::TimeInfo{};
  timed.time->values = core::Json::array({"2024-01-01", "2024-01-02", "2024-01-03"});
  // Fits a signed 64-bit integer, whose maximum is about 9.22e18, but height times width does not,
  // so the sample count has to be checked before it is used.
  const std::int64_t huge = 9'000'000'000'000'000'000;
  format::Meta vast = make_meta(1, huge, huge);
  struct Case {
    const char* name;
    std::string meta;
    std::string manifest;
    std::string message;  // after "'<path>': member "
  };
  // Positions count characters from 0 and columns from 1. The first text is 19 characters long, so
  // a property name is missing at char 19, column 20; in the second the stray brace sits at char
  // 12, column 13.
  const Case cases[] = {
      {"meta", "{\"format\": \"zorv\", ", manifest,
       "'meta.json': Expecting property name enclosed in double quotes: line 1 column 20 (char 19)"},
      {"manifest", make_meta(4, 10, 5).to_json(), "{\"chunks\": [}",
       "'manifest.json': Expecting value: line 1 column 13 (char 12)"},
      {"times", timed.to_json(), manifest, "'meta.json': time.values has 3 entries for 132 frames"},
      {"extents", vast.to_json(), manifest,
       "'meta.json': shape holds more samples than a 64-bit index reaches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".zorv");
    // ZipWriter takes the record text as it is, so malformed JSON can be stored; write_container
    // produces the text from its own objects.
    ZipWriter w(path);
    w.add("meta.json", owned_content(c.meta));
    w.add("manifest.json", owned_content(c.manifest));
    w.close();
    try {
      Container::open(path);
      ADD_FAILURE() << "opened";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(e.what(), core::quote(path.string()) + ": member " + c.message);
    }
  }

  // A chunk record that is not JSON names its member too.
  std::string blob = blobs[0].bytes;
  // Overwriting one byte keeps the length prefix and the blob size right, so the JSON parser is
  // what fails, at char 0 of the record.
  blob[4] = 'x';  // the record's opening brace, after its u32 length
  blobs[0].bytes = blob;
  write_container(dir / "record.zorv", make_meta(4, 10, 5), row_manifest(blobs), blobs);
  // Opening does not parse chunk records, so the fault appears only at the peek.
  const Container c = Container::open(dir / "record.zorv");
  try {
    c.peek_chunk_flags(blobs[0].name);
    ADD_FAILURE() << "peeked";
  } catch (const core::ValueError& e) {
    EXPECT_EQ(e.what(), core::quote((dir / "record.zorv").string()) + ": member " +
                            core::quote(blobs[0].name) + ": Expecting value: line 1 column 1 (char 0)");
  }
}

TEST(Container, ManifestNamesAreOnlyArchiveMemberNames) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_bytes(dir / "secret.zorvc", "outside the archive");
  Manifest manifest;
  // The size 19 is the true length of the file outside, so a size mismatch cannot be what stops
  // the read.
  manifest.chunks.push_back({{0, 0, 0}, {}, "../secret.zorvc", 19});
  manifest.chunks.push_back({{0, 0, 1}, {}, "../../etc/passwd", 10});
  {
    ZipWriter w(dir / "sub" / "c.zorv");
    w.add("meta.json", owned_content(make_meta(1, 1, 1).to_json()));
    w.add("manifest.json", owned_content(manifest.to_json()));
    w.close();
  }
  // Relative to the working directory, "../secret.zorvc" would be a real file.
  struct Cwd {
    // Restores the working directory on any exit from the test. It is declared after the temporary
    // directory and so is destroyed first, leaving that directory before its own cleanup.
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  fs::current_path(dir / "sub");
  Container c = Container::open("c.zorv");
  for (const ChunkEntry& entry : c.manifest().chunks) {
    // These names give ValueError, whereas an ordinary name that is missing from the archive gives
    // KeyError.
    EXPECT_THROW(c.read_chunk(entry.file), core::ValueError) << entry.file;
    EXPECT_THROW(c.peek_chunk_flags(entry.file), core::ValueError) << entry.file;
  }
  EXPECT_EQ(read_file(dir / "secret.zorvc"), "outside the archive");
  EXPECT_EQ(dir_entries(dir / "sub"), std::vector<std::string>{"c.zorv"});
}

TEST(Container, SidecarRewriteCopiesEveryOtherMemberVerbatim) {
  TempDir dir;
  std::vector<ChunkBlob> blobs = row_blobs(2);
  const fs::path path = dir / "c.zorv";
  write_container(path, make_meta(4, 10, 10), row_manifest(blobs), blobs);
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  fs::permissions(path, mode);
  const std::vector<std::string> original = zip_listing(path);

  put_sidecar(path, "overview.tif", "first preview");
  // Putting the same name again replaces the first sidecar, so the listing grows by one line and
  // not two.
  put_sidecar(path, "overview.tif", "second preview");
  std::vector<std::string> baked = zip_listing(path);
  ASSERT_EQ(baked.size(), original.size() + 1);
  // Each line includes CRC, size and date-time, so a member that was rewritten with a new time
  // stamp would show up here.
  for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(baked[i], original[i]);
  EXPECT_THAT(baked.back(), HasSubstr("overview.tif|0|"));
  EXPECT_EQ(Container::open(path).read_sidecar("overview.tif"), "second preview");
  EXPECT_EQ(perms_of(path), mode);

  EXPECT_TRUE(remove_sidecar(path, "overview.tif"));
  // After removal the listing is the original one again, order and time stamps included.
  EXPECT_EQ(zip_listing(path), original);
  Container c = Container::open(path);
  for (const ChunkBlob& b : blobs) EXPECT_EQ(c.read_chunk(b.name), b.bytes);
  EXPECT_EQ(perms_of(path), mode);

  // Nothing to remove: the file is not written at all.
  const std::string before = read_file(path);
  // Bytes alone could not reveal a rewrite that produces identical content; the modification time
  // can.
  const auto mtime = fs::last_write_time(path);
  EXPECT_FALSE(remove_sidecar(path, "overview.tif"));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"c.zorv"});
}

TEST(Container, SidecarRewriteKeepsForeignEntryRecords) {
  // An archive written elsewhere: a deflated member with an old time stamp,
  // a look-alike sidecar name and a duplicated sidecar.
  TempDir dir;
  const fs::path path = dir / "foreign.zorv";
  // Python warns on standard error about the repeated name, and the redirect keeps that out of the
  // test output.
  run("python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
      "z.writestr(zipfile.ZipInfo(\"notes.txt\", (2020, 1, 2, 3, 4, 6)), \"abc\" * 500,"
      " zipfile.ZIP_DEFLATED)\n"
      "z.writestr(\"Overview.tif\", \"look-alike\")\n"
      "z.writestr(\"overview.tif\", \"one\")\n"
      "z.writestr(\"overview.tif\", \"two\")\n"
      "z.close()' " +
      path.string() + " 2>/dev/null");
  std::vector<std::string> original = zip_listing(path);
  ASSERT_EQ(original.size(), 5u);

  // One call drops both entries named "overview.tif", taking the listing from 5 lines to 3.
  // "Overview.tif" stays because names are compared with case.
  EXPECT_TRUE(remove_sidecar(path, "overview.tif"));
  std::vector<std::string> stripped = zip_listing(path);
  ASSERT_EQ(stripped.size(), 3u);
  EXPECT_EQ(stripped[1], original[1]);
  // Method 8 is deflate: the member is carried over in compressed form and not stored anew.
  EXPECT_THAT(stripped[1], HasSubstr("notes.txt|8|"));
  EXPECT_THAT(stripped[1], HasSubstr("(2020, 1, 2, 3, 4, 6)"));
  EXPECT_EQ(stripped[2], original[2]);
  EXPECT_FALSE(remove_sidecar(path, "overview.tif"));
}

TEST(Container, FailureHalfwayThroughARewriteLeavesTheContainerAsItWas) {
  TempDir dir;
  std::vector<ChunkBlob> blobs = row_blobs(3);
  const fs::path path = dir / "c.zorv";
  // The container starts with an overview.tif so that the removal below has something to remove
  // and really begins a rewrite.
  write_container(path, make_meta(4, 10, 15), row_manifest(blobs), blobs, {{"overview.tif", "p"}});
  const std::string before = read_file(path);

  ArchiveHooks hooks;
  // Throws at the middle chunk, after the records and the first chunk have been passed on, so the
  // rewrite is cut off partway.
  hooks.before_member = [&](std::string_view member) {
    if (member == blobs[1].name) throw core::RuntimeError("disk full");
  };
  EXPECT_THROW(put_sidecar(path, "overview.tif", "new preview", hooks), core::RuntimeError);
  EXPECT_THROW(remove_sidecar(path, "overview.tif", hooks), core::RuntimeError);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"c.zorv"});
  // A missing container is an error, unlike a missing sidecar, for which remove_sidecar returns
  // false.
  EXPECT_THROW(remove_sidecar(dir / "missing.zorv", "overview.tif"), core::FileNotFoundError);
}

}  // namespace
}  // namespace zorvkit::reader
