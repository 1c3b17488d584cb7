// Zarr stores compressed through the in-memory load and read back from the
// container: the samples a store marks as nodata stay nodata, every other
// value comes back within the residual threshold, and each row sits at its
// latitude whatever the order of the store's coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"
#include "testing/prepared_compressor.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/reader/reader.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;

// Three different extents, so that swapped axes show up as a wrong shape or a wrong sample and do
// not pass by symmetry.
constexpr int kFrames = 4, kRows = 6, kCols = 8;

// The stored samples of one frame, as doubles.
std::vector<double> stored_frame(const fs::path& store, int t, bool int16) {
  // One chunk file holds one whole frame, so its name is the frame number followed by chunk 0 on
  // both other axes. The bytes are the bare samples in the store's own row and column order.
  std::ifstream in(store / "t2m" / (std::to_string(t) + ".0.0"), std::ios::binary);
  std::vector<double> out(kRows * kCols);
  // The argument only picks T and its value is unused. Samples are read at their stored width and
  // then widened to double, which is exact for int16 and float32.
  const auto read = [&]<class T>(T) {
    std::vector<T> v(out.size());
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    std::copy(v.begin(), v.end(), out.begin());
  };
  if (int16) {
    read(std::int16_t{});
  } else {
    read(float{});
  }
  return out;
}

TEST(ZarrRoundTripSlow, StoredNodataStaysNodataAndRowsKeepTheirLatitudes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool int16;
    double scale, offset;
    std::vector<std::array<int, 3>> nodata;  // t, store row, store column
    bool rows_reversed, cols_reversed;
  };
  const Case cases[] = {
      {"float32, fill_value -9999, rising latitudes",
       {"--type", "Float32", "--low", "262", "--high", "278", "--fill-value", "-9999", "--value-at",
        "1,2,3,-9999,3,0,7,-9999", "--lat", "40,1", "--lon", "10,1"},
       false, 1.0, 0.0, {{1, 2, 3}, {3, 0, 7}}, true, false},
      {"packed int16, _FillValue and a missing_value list, falling longitudes",
       {"--type", "Int16", "--scale-factor", "0.01", "--add-offset", "250", "--low", "1200", "--high", "2800",
        "--fill-attr", "-32767", "--missing-value", "-32766,-32765", "--value-at",
        "0,0,0,-32767,2,4,5,-32766,1,5,1,-32765", "--lat", "45,-1", "--lon", "17,-1"},
       true, 0.01, 250.0, {{0, 0, 0}, {2, 4, 5}, {1, 5, 1}}, false, true},
  };
  constexpr double kThreshold = 0.05;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path store = dir / "cube.zarr";
    // The size is given as width x height, here 8x6, the reverse of the row-first order used for
    // the indexes below.
    std::vector<std::string> args{"zarr", store.string(), "--frames", std::to_string(kFrames), "--size",
                                  std::to_string(kCols) + "x" + std::to_string(kRows)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::make_fixture(args);

    std::ostringstream log;
    ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu", log);
    // Both cases keep their data inside this range: 262 to 278 directly, or 1200 * 0.01 + 250 =
    // 262 up to 2800 * 0.01 + 250 = 278. Clipping therefore changes no sample, and the comparison
    // below needs no clamp.
    comp.load_dataset_zarr(store, {.valid_range = std::pair{260.0, 280.0}});
    comp.prepare_training_data_optimized(false, 3, false, core::Json::array({1, 1}));
    comp.build_zorv_model(testing::tiny_model_options(1, 1));
    FitSettings fit;
    fit.epochs = 3;
    fit.batch_size = 256;
    ASSERT_TRUE(comp.fit(fit)) << log.str();
    SaveOptions save;
    // Three epochs of a tiny model promise no accuracy of their own; the stored residuals are what
    // hold the values to the threshold.
    save.save_residuals = true;
    save.residual_threshold = kThreshold;
    save.mask_mode = "dynamic";  // nodata of single frames
    comp.save_zorv(dir / "cube.zorv", save);

    // The rectified container is written only when residuals correct a value.
    reader::ZORVReader r("native_cpu");
    const fs::path rectified = dir / "cube-rectified.zorv";
    r.load(fs::exists(rectified) ? rectified : dir / "cube.zorv");
    ASSERT_EQ(r.frames(), kFrames);
    ASSERT_EQ(r.height(), kRows);
    ASSERT_EQ(r.width(), kCols);
    // Container row 0 is the northernmost latitude, column 0 the westernmost
    // longitude; pixel centres sit half a pixel in from the edges.
    const core::Json& transform = r.dataset_meta()["transform"];
    // Rising latitudes run from 40 to 40 + 6 - 1 = 45, where the falling ones start, and falling
    // longitudes end at 17 - 7 = 10. Both cases thus expect the same origin, 9.5 and 45.5.
    const double north = c.rows_reversed ? 40.0 + kRows - 1 : 45.0;
    const double west = c.cols_reversed ? 17.0 - (kCols - 1) : 10.0;
    EXPECT_EQ(transform, core::Json::array({1.0, 0.0, west - 0.5, 0.0, -1.0, north + 0.5}));

    std::vector<std::vector<double>> frames;
    for (int t = 0; t < kFrames; ++t) frames.push_back(stored_frame(store, t, c.int16));
    double worst = 0.0;
    int nodata_seen = 0;
    for (int row = 0; row < kRows; ++row) {
      for (int col = 0; col < kCols; ++col) {
        // Maps a container position back to the store: with rising latitudes container row 0 is
        // store row 5. The nodata list and the raw frames are both indexed in store order.
        const int srow = c.rows_reversed ? kRows - 1 - row : row;
        const int scol = c.cols_reversed ? kCols - 1 - col : col;
        const auto series = r.reconstruct_pixel_series(row, col, true).astype(core::DType::f32);
        const auto got = series.span<const float>();
        for (int t = 0; t < kFrames; ++t) {
          const std::array<int, 3> at{t, srow, scol};
          if (std::find(c.nodata.begin(), c.nodata.end(), at) != c.nodata.end()) {
            EXPECT_TRUE(std::isnan(got[static_cast<std::size_t>(t)])) << t << " " << row << " " << col;
            ++nodata_seen;
            continue;
          }
          const double raw = frames[static_cast<std::size_t>(t)][static_cast<std::size_t>(srow * kCols + scol)];
          const double expected = raw * c.scale + c.offset;
          // Has to come before the maximum: std::max(worst, NaN) returns worst, so a valid sample
          // turned into NaN would otherwise leave no trace.
          ASSERT_FALSE(std::isnan(got[static_cast<std::size_t>(t)])) << t << " " << row << " " << col;
          worst = std::max(worst, std::fabs(double(got[static_cast<std::size_t>(t)]) - expected));
        }
      }
    }
    // Checks the list as well as the reader: an entry that matches no visited position would leave
    // the count short.
    EXPECT_EQ(nodata_seen, static_cast<int>(c.nodata.size()));
    // The extra one percent, 0.0505 in place of 0.05, leaves room for float32 rounding; float32
    // values near 270 lie about 3e-5 apart.
    EXPECT_LE(worst, kThreshold * 1.01) << log.str();
  }
}

}  // namespace
}  // namespace zorvkit::encoder
