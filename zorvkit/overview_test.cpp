/*
 * Tests the preview sidecar, from the pure helpers up to whole containers. The grid and bake-line
 * tests pass plain numbers; the sidecar tests encode a small array, put the bytes into a container
 * without chunks and read them back. The OverviewBake tests bake, replace and strip the sidecar of
 * a chunked container under a fake runtime. Their expected pixels come from the same mosaic reader
 * that render_overview uses, so they check the steps around the decoding and not the decoded
 * values themselves.
 */
#include "zorvkit/overview.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/overview_internal.hpp"
#include "zorvkit/reader/zip_archive.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit {
namespace {

namespace fs = std::filesystem;
using core::HostArray;
using format::Affine;
using testing::expect_error;
using testing::read_file;
using testing::TempDir;

const Affine kIdentity(1.0, 0.0, 0.0, 0.0, 1.0, 0.0);

TEST(OverviewGrid, SpreadsSamplesOverTheExtentAndScalesThePixelSize) {
  // b and d are nonzero so that their pass-through shows.
  const Affine t(10.0, 0.5, 300.0, -0.25, -10.0, 900.0);
  // In the 5000 x 3000 case the longer side gives stride ceil(5000 / 2048) = 3 for both axes, so
  // oh = ceil(5000 / 3) = 1667 and ow = 3000 / 3 = 1000. The pixel factors are 3000 / 1000 = 3.0
  // across and 5000 / 1667 down: they can differ although the stride is shared.
  const struct {
    std::int64_t h, w, max_dim, stride, oh, ow;
    std::vector<std::int64_t> rows, cols;  // empty: not checked element-wise
    double fx, fy;
  } cases[] = {
      {1000, 1000, 2048, 1, 1000, 1000, {}, {}, 1.0, 1.0},
      {2048, 2048, 2048, 1, 2048, 2048, {}, {}, 1.0, 1.0},
      {2049, 2049, 2048, 2, 1025, 1025, {}, {}, 2049.0 / 1025.0, 2049.0 / 1025.0},
      {5000, 3000, 2048, 3, 1667, 1000, {}, {}, 3.0, 5000.0 / 1667.0},
      {6, 6, 3, 2, 3, 3, {0, 2, 5}, {0, 2, 5}, 2.0, 2.0},
      {7, 3, 2, 4, 2, 1, {0, 6}, {0}, 3.0, 3.5},
      {100, 100, 1, 100, 1, 1, {0}, {0}, 100.0, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " max_dim " + std::to_string(c.max_dim));
    const detail::OverviewGrid g = detail::overview_grid(c.h, c.w, c.max_dim, t);
    EXPECT_EQ(g.stride, c.stride);
    EXPECT_EQ(g.oh, c.oh);
    EXPECT_EQ(g.ow, c.ow);
    // Must stop the test on failure: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(static_cast<std::int64_t>(g.rows.size()), c.oh);
    ASSERT_EQ(static_cast<std::int64_t>(g.cols.size()), c.ow);
    // For 6 pixels and 3 samples the spacing is 5 / 2 = 2.5, and the tie rounds to the even 2,
    // giving 0, 2, 5.
    if (!c.rows.empty()) {
      EXPECT_EQ(g.rows, c.rows);
    }
    if (!c.cols.empty()) {
      EXPECT_EQ(g.cols, c.cols);
    }
    EXPECT_EQ(g.rows.front(), 0);
    // The last row and column are sampled whenever there is more than one.
    EXPECT_EQ(g.rows.back(), c.oh == 1 ? 0 : c.h - 1);
    EXPECT_EQ(g.cols.back(), c.ow == 1 ? 0 : c.w - 1);
    EXPECT_TRUE(std::is_sorted(g.rows.begin(), g.rows.end()));
    if (c.stride == 1) {
      for (std::int64_t i = 0; i < c.oh; ++i) ASSERT_EQ(g.rows[static_cast<std::size_t>(i)], i);
    }
    // Only a and e are scaled; the origin stays, as the preview covers the same extent with larger
    // pixels. Exact equality works because both sides compute the factor first and then multiply.
    EXPECT_EQ(g.transform, Affine(10.0 * c.fx, 0.5, 300.0, -0.25, -10.0 * c.fy, 900.0));
    // Without a container transform: the identity, whatever the size.
    EXPECT_EQ(detail::overview_grid(c.h, c.w, c.max_dim, std::nullopt).transform, kIdentity);
  }
  // 2049 / 1025 spreads its samples: the middle one lands on 1024.
  EXPECT_EQ(detail::overview_grid(2049, 2049, 2048, t).rows[512], 1024);

  for (const std::int64_t bad : {0, -5}) {
    expect_error<core::ValueError>([&] { (void)detail::overview_grid(10, 10, bad, t); },
                                   "max_dim must be positive");
  }
  expect_error<core::ValueError>([&] { (void)detail::overview_grid(0, 48, 2048, t); },
                                 "cannot render an overview of an empty image (0 x 48)");
}

TEST(OverviewGrid, BakeLineShowsWholeKilobytesHalvesToEven) {
  const struct {
    std::size_t bytes;
    const char* kb;
  } cases[] = {{512, "0"}, {1536, "2"}, {2560, "2"}, {3584, "4"}, {921600, "900"}};
  // Four of the sizes are ties: 512 / 1024 = 0.5 goes to 0, 1.5 and 2.5 both go to 2, and 3.5 goes
  // to 4. Rounding halves up would print 1, 2, 3 and 4 instead.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::bake_line({480, 640, 3}, c.bytes, "/data/scene.zorv"),
              std::string("[overview] baked 480x640x3 -> overview.tif (") + c.kb + " KB) into scene.zorv\n");
  }
}

// A container of an h x w x bands image without chunks, holding `sidecar`
// (when given) as "overview.tif".
fs::path sidecar_container(const TempDir& dir, std::int64_t h, std::int64_t w, std::int64_t bands,
                           const std::optional<std::string>& sidecar) {
  // The name is fixed, so a second call with the same directory replaces the earlier container,
  // sidecar included. The check for an absent sidecar further down relies on that.
  const fs::path path = dir / "plain.zorv";
  reader::write_container(path, testing::test_meta(1, h, w, bands), reader::Manifest{},
                          std::span<const reader::ChunkBlob>{});
  if (sidecar) reader::put_sidecar(path, SIDECAR_NAME, *sidecar);
  return path;
}

std::optional<OverviewImage> round_trip(const TempDir& dir, const std::string& bytes, std::int64_t h,
                                        std::int64_t w, std::int64_t bands) {
  // The image size must be at least that of the preview, because read_overview refuses a sidecar
  // with more than h * w * bands values.
  return read_overview(reader::Container::open(sidecar_container(dir, h, w, bands, bytes)));
}

std::vector<std::uint32_t> bits_of(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  // Bit patterns are compared because float equality would accept 0.0 for -0.0 and reject a NaN
  // against an identical NaN.
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

TEST(OverviewSidecar, EncodesAndReadsBackThroughTheContainer) {
  TempDir dir;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  // The pixel sizes are the doubles next to 30 and -30, so a geotransform that lost even its last
  // bit in storage would fail the equality below.
  const Affine t(30.000000000000004, 0.0, 500000.1, 0.0, -29.999999999999996, 4100000.3);
  {
    // (2, 3, 2): non-finite values, a subnormal, negative zero.
    std::vector<float> v = {1.5f, kNaN, -kInf, 2.0f, kInf, -0.0f, 1e-42f, 7.25f, -3.0f, kNaN, 0.1f, 1e30f};
    const auto back = round_trip(dir, detail::_overview_tif_bytes(HostArray::from_vector({2, 3, 2}, v), t,
                                                                  std::nullopt),
                                 2, 3, 2);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->array.shape(), (HostArray::Shape{2, 3, 2}));
    // The expectation repeats the encoder's rule for NaN and infinities. The remaining values,
    // among them -0.0 and the subnormal 1e-42, must come back bit for bit.
    std::vector<float> expected = v;
    for (float& x : expected) {
      if (std::isnan(x)) x = 0.0f;
      else if (std::isinf(x)) x = x > 0 ? kMax : -kMax;
    }
    EXPECT_EQ(bits_of(back->array.span<const float>()), bits_of(expected));
    EXPECT_EQ(back->transform, t);
  }
  {
    // All NaN in one band: zeros, one band.
    const std::vector<float> v(6, kNaN);
    const auto back =
        round_trip(dir, detail::_overview_tif_bytes(HostArray::from_vector({3, 2, 1}, v), t, std::nullopt), 3, 2, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->array.shape(), (HostArray::Shape{3, 2, 1}));
    for (const float x : back->array.span<const float>()) EXPECT_EQ(std::bit_cast<std::uint32_t>(x), 0u);
  }
  {
    // The CRS: none writes no spatial reference, a text its own; no nodata.
    const HostArray small = HostArray::from_vector<float>({1, 2, 1}, {1.0f, 2.0f});
    const auto none = core::GdalRaster::from_bytes(detail::_overview_tif_bytes(small, t, std::nullopt), "GTiff", "a");
    EXPECT_FALSE(none.header().crs_wkt.has_value());
    EXPECT_FALSE(none.header().nodata.has_value());
    const std::string utm = detail::_overview_tif_bytes(small, t, "EPSG:32633");
    EXPECT_EQ(core::raster_crs_text(core::GdalRaster::from_bytes(utm, "GTiff", "b")), "EPSG:32633");
    EXPECT_TRUE(round_trip(dir, utm, 1, 2, 1).has_value());
    // CRS texts are parsed without file access: a path is not a CRS.
    std::ofstream(dir / "crs.prj") << "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
                                      "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]";
    // The file exists and holds a WKT definition, so a parser that followed paths would succeed
    // here and raise nothing.
    expect_error<core::ValueError>([&] { (void)detail::_overview_tif_bytes(small, t, (dir / "crs.prj").string()); });
  }
  {
    // Another tool's Int16 GeoTIFF without a geotransform: float32, identity.
    core::RasterData data(core::SampleType::kInt16, 2, 2, 2);
    const auto v = data.values<std::int16_t>();
    // The index is unsigned, so 100 * i - 300 wraps for i below 3, and the cast to int16 brings it
    // back to -300, -200 and -100. Samples are stored band by band: 0 to 3 belong to band 0, 4 to
    // 7 to band 1.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(100 * i - 300);
    const auto back = round_trip(dir, core::encode_geotiff(data), 2, 2, 2);
    ASSERT_TRUE(back.has_value());
    // (bands, rows, cols) becomes (rows, cols, bands).
    EXPECT_EQ(back->array.shape(), (HostArray::Shape{2, 2, 2}));
    const auto f = back->array.span<const float>();
    EXPECT_EQ(f[0], -300.0f);
    // Entry 1 is pixel 0 of band 1, which is stored sample 4: 100 * 4 - 300 = 100. Without the
    // reordering it would be sample 1, or -200.
    EXPECT_EQ(f[1], 100.0f);
    EXPECT_EQ(f[7], 400.0f);
    EXPECT_EQ(back->transform, kIdentity);
  }
  // No sidecar; an array of two axes.
  EXPECT_FALSE(read_overview(reader::Container::open(sidecar_container(dir, 2, 2, 1, std::nullopt))).has_value());
  expect_error<core::ValueError>(
      [&] { (void)detail::_overview_tif_bytes(HostArray(core::DType::f32, {2, 2}), t, std::nullopt); },
      "overview array must have 3 axes, got 2");
}

TEST(OverviewSidecar, RefusesSidecarsThatAreNotItsOwnGeoTiff) {
  TempDir dir;
  const Affine t(1.0, 0.0, 0.0, 0.0, -1.0, 0.0);
  // A VRT naming a raster on disk: refused by format, never opened.
  core::RasterData secret(core::SampleType::kUInt8, 1, 2, 2);
  // The referenced file is really there, so the failure below cannot come from a missing source.
  core::write_geotiff(dir / "secret.tif", secret);
  const std::string vrt = "<VRTDataset rasterXSize=\"2\" rasterYSize=\"2\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename relativeToVRT=\"0\">" +
                          (dir / "secret.tif").string() +
                          "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
  // The container's image has the 2 x 2 x 1 size the VRT declares, so the size check plays no part
  // in this refusal.
  expect_error<core::OSError>([&] { (void)round_trip(dir, vrt, 2, 2, 1); });

  const HostArray values = HostArray::from_vector<float>({4, 4, 1}, std::vector<float>(16, 3.0f));
  const std::string bytes = detail::_overview_tif_bytes(values, t, std::nullopt);
  expect_error<core::OSError>([&] { (void)round_trip(dir, bytes.substr(0, bytes.size() / 2), 4, 4, 1); });

  // Larger than the image it previews: refused before it is read.
  const HostArray big(core::DType::f32, {64, 64, 3});
  // The sidecar has 64 * 64 * 3 = 12288 values against the image's 32 * 32 * 3 = 3072. The
  // comparison is on this total, not on each side.
  expect_error<core::ValueError>(
      [&] { (void)round_trip(dir, detail::_overview_tif_bytes(big, t, std::nullopt), 32, 32, 3); },
      "overview.tif holds 64 x 64 x 3 values, more than the image's 32 x 32 x 3");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // Iterating the directory takes a descriptor of its own, which each call counts as well, so two
  // results can be compared although neither is the exact number held by the rest of the process.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The current directory for a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// A 2 x 8 x 8 x 2 cube in 2 x 2 chunks with overlap 2; chunk (0, 0) masks
// its top-left 2 x 2 pixels in both frames. Fake networks under the fake
// runtime (the default "native_wgpu" mode gets its fake WGPU decoders).
class OverviewBake : public ::testing::Test {
 protected:
  static constexpr std::int64_t kFrames = 2, kSize = 8, kBands = 2;
  // The declaration order matters: bind_ points at runtime_ and path_ is built from dir_. Members
  // are destroyed in reverse, so the binding ends before the runtime it points to is gone.
  testing::FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  TempDir dir_;
  fs::path path_ = dir_ / "tiled.zorv";
  Affine transform_{20.0, 0.0, 600000.0, 0.0, -20.0, 5000000.0};

  void SetUp() override {
    format::Meta meta = testing::test_meta(kFrames, kSize, kSize, kBands);
    meta.transform = transform_;
    meta.crs = "EPSG:32633";
    reader::Manifest layout;
    layout.chunk_grid.y.n = 2;
    layout.chunk_grid.x.n = 2;
    layout.overlap = 2;
    std::vector<testing::TestChunk> chunks;
    for (std::int64_t y = 0; y < 2; ++y) {
      for (std::int64_t x = 0; x < 2; ++x) {
        testing::TestChunk c;
        c.id = {0, y, x};
        // The cores tile the image without overlapping: index 0 owns pixels 0 to 3 of an axis and
        // index 1 owns 4 to 7. The overlap only widens the windows.
        c.core = {{0, kFrames}, {4 * y, 4 * y + 4}, {4 * x, 4 * x + 4}};
        c.model_config = testing::tiny_config();
        c.model_config["n_bands"] = kBands;
        c.weights = {0.5f + static_cast<float>(y), -1.0f, 2.0f + static_cast<float>(x)};
        chunks.push_back(c);
      }
    }
    // Chunk (0, 0)'s window is 6 x 6.
    chunks[0].validity.assign(kFrames * 6 * 6, 1);
    // The window is 6 wide because the core's 4 pixels gain the overlap of 2 on the inner side
    // only. One frame takes 6 * 6 = 36 entries, row by row, so 0 and 1 are the first pixels of row
    // 0, and 6 and 7 those of row 1.
    for (std::int64_t t = 0; t < kFrames; ++t) {
      for (std::int64_t p : {0, 1, 6, 7}) chunks[0].validity[static_cast<std::size_t>(t * 36 + p)] = 0;
    }
    testing::write_test_container(path_, meta, layout, chunks);
  }

  std::string bytes() const { return read_file(path_); }

  // What the facade renders at the grid's indices, NaN as 0.0.
  std::vector<float> expected(std::int64_t max_dim, std::int64_t t_idx) {
    const detail::OverviewGrid g = detail::overview_grid(kSize, kSize, max_dim, transform_);
    viewer::MultiChunkReaderShim shim(std::make_shared<dataset::ZORVDataset>(path_));
    const HostArray v = shim.render_decimated_window(std::nullopt, t_idx, g.rows, g.cols);
    std::vector<float> out(v.span<const float>().begin(), v.span<const float>().end());
    // Guards the test data: the grid samples row 0 and column 0 at every size, and without a NaN
    // there the storing of NaN as 0.0 would go untested.
    EXPECT_TRUE(std::isnan(out[0]));  // the mask patch at (0, 0)
    for (float& x : out) x = std::isnan(x) ? 0.0f : x;
    return out;
  }

  OverviewImage sidecar() const { return read_overview(reader::Container::open(path_)).value(); }
};

TEST_F(OverviewBake, BakesTheFacadeRenderAsTheLastMemberAndStripsIt) {
  // Look-alike names are ordinary members.
  reader::put_sidecar(path_, "Overview.tif", "look-alike");
  reader::put_sidecar(path_, "previews/overview.tif", "elsewhere");
  const reader::ZipReader before = reader::ZipReader::open(path_);
  std::vector<reader::ZipMemberInfo> members;
  std::vector<std::string> contents;
  // Copied out before the bake, so that the rewritten archive can be compared with it member by
  // member, in order.
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    members.push_back(before.info(i));
    contents.push_back(before.read(i, 1 << 20));
  }

  std::ostringstream out;
  // With max_dim 3 on 8 pixels the stride is ceil(8 / 3) = 3, which gives 3 samples a side at 0, 4
  // and 7; the middle one is 3.5 rounded to even. Frame 1 instead of the default 0 shows that
  // t_idx is passed on.
  EXPECT_TRUE(bake_overview(path_, 3, 1, true, out));
  const OverviewImage baked = sidecar();
  EXPECT_EQ(baked.array.shape(), (HostArray::Shape{3, 3, 2}));
  EXPECT_EQ(bits_of(baked.array.span<const float>()), bits_of(expected(3, 1)));
  EXPECT_EQ(baked.transform, detail::overview_grid(kSize, kSize, 3, transform_).transform);
  const std::string stored = reader::Container::open(path_).read_sidecar(SIDECAR_NAME);
  EXPECT_EQ(out.str(), detail::bake_line({3, 3, 2}, stored.size(), path_));
  EXPECT_EQ(core::raster_crs_text(core::GdalRaster::from_bytes(stored, "GTiff", "s")), "EPSG:32633");
  {
    const reader::ZipReader after = reader::ZipReader::open(path_);
    ASSERT_EQ(after.size(), members.size() + 1);
    for (std::uint64_t i = 0; i < members.size(); ++i) {
      const reader::ZipMemberInfo m = after.info(i);
      EXPECT_EQ(m.name, members[i].name);
      EXPECT_EQ(m.mtime, members[i].mtime);
      EXPECT_EQ(m.crc, members[i].crc);
      EXPECT_EQ(after.read(i, 1 << 20), contents[i]);
    }
    EXPECT_EQ(after.info(members.size()).name, SIDECAR_NAME);
  }

  // A second bake replaces the sidecar: still one, still last.
  EXPECT_TRUE(bake_overview(path_, 2048, 0, false, out));
  // A limit of 2048 gives stride 1, so the preview has all 8 x 8 pixels. A leftover sidecar from
  // the first bake would still show 3 x 3.
  EXPECT_EQ(sidecar().array.shape(), (HostArray::Shape{8, 8, 2}));
  EXPECT_EQ(bits_of(sidecar().array.span<const float>()), bits_of(expected(2048, 0)));
  {
    const reader::ZipReader after = reader::ZipReader::open(path_);
    ASSERT_EQ(after.size(), members.size() + 1);
    EXPECT_EQ(after.info(members.size()).name, SIDECAR_NAME);
  }

  out.str("");
  EXPECT_TRUE(strip_overview(path_, true, out));
  EXPECT_EQ(out.str(), "[overview] removed overview.tif from tiled.zorv\n");
  EXPECT_FALSE(read_overview(reader::Container::open(path_)).has_value());
  // Only the look-alikes are left: nothing to strip, nothing written.
  const std::string kept = bytes();
  // Equal bytes alone would also pass after a rewrite with the same content; the unchanged time
  // shows that nothing was written.
  const auto mtime = fs::last_write_time(path_);
  out.str("");
  EXPECT_FALSE(strip_overview(path_, true, out));
  EXPECT_EQ(out.str(), "[overview] no overview.tif in tiled.zorv\n");
  EXPECT_EQ(bytes(), kept);
  EXPECT_EQ(fs::last_write_time(path_), mtime);
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"tiled.zorv"});
}

TEST_F(OverviewBake, FailuresLeaveTheContainerAsItWas) {
  const std::string original = bytes();
  const std::size_t descriptors = open_descriptors();
  std::ostringstream out;
  // The dataset is opened before render_overview rejects the limit, so this runs through the catch
  // block in bake_overview that closes the dataset and rethrows.
  expect_error<core::ValueError>([&] { bake_overview(path_, 0, 0, true, out); }, "max_dim must be positive");
  // The dataset was closed: its file descriptor is gone.
  EXPECT_EQ(open_descriptors(), descriptors);

  reader::ArchiveHooks hooks;
  // Fails the writer when it reaches the new member, by which time the preview has been rendered
  // and the dataset closed.
  hooks.before_member = [](std::string_view member) {
    if (member == SIDECAR_NAME) throw core::RuntimeError("disk full");
  };
  expect_error<core::RuntimeError>([&] { bake_overview(path_, 4, 0, true, out, hooks); }, "disk full");
  EXPECT_EQ(bytes(), original);
  // The report line is written only after put_sidecar returns, so a failed bake prints nothing
  // even when verbose.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"tiled.zorv"});
  expect_error<core::FileNotFoundError>([&] { bake_overview(dir_ / "missing.zorv", 4, 0, true, out); });
}

TEST_F(OverviewBake, QuietBakesAFramePastTheTimeAxisByBareName) {
  // A bare file name has an empty parent path, so the rewrite has to work in the current
  // directory. As a local, the guard restores the old directory before the fixture's temporary
  // directory is destroyed.
  const ScopedCwd cwd(dir_.path());
  testing::CaptureStream captured(std::cout);
  EXPECT_FALSE(strip_overview("tiled.zorv", false));
  EXPECT_TRUE(bake_overview("tiled.zorv", 4, 9, false));
  EXPECT_EQ(captured.str(), "");
  const OverviewImage baked = sidecar();
  EXPECT_EQ(baked.array.shape(), (HostArray::Shape{4, 4, 2}));
  // Frame 9 lies past the container's 2 frames. That is not an error: the render is all NaN, which
  // the sidecar stores as 0.0.
  for (const float x : baked.array.span<const float>()) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"tiled.zorv"});
}

}  // namespace
}  // namespace zorvkit
