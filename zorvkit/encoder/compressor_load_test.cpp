/*
 * Checks cube loading by writing small GeoTIFF folders and Zarr stores into temporary directories,
 * loading them through a compressor and inspecting the fields it is left with. Text is checked on
 * two channels: the compressor's own stream, which most tests redirect to a string, and std::cout,
 * which is captured separately because the folder loader reports there. Several tests load twice
 * or set a field beforehand, so that a reset can be told from a default. Refused calls are also
 * checked for what they leave untouched.
 */
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/zarr_veva.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStream;
using testing::expect_error;
using testing::make_fixture;
using testing::TempDir;

// Keys come back in iteration order, so comparing the result with a list checks their order as
// well as their presence.
std::vector<std::string> keys_of(const core::Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Covers the standard folder path from start to end: the progress text, the fields set, the order
// of the metadata keys and the samples themselves.
TEST(CompressorLoad, FolderIntoAFloat32Compressor) {
  TempDir dir;
  const fs::path folder = dir / "dated";
  make_fixture({"dated", folder.string(), "--frames", "5", "--size", "96x64", "--bands", "4", "--type", "UInt16",
                "--nodata", "0"});
  CaptureStream cout(std::cout);
  ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu");
  // Set to true by hand so that the later check proves the load resets it, which a default of
  // false would hide.
  comp.volume_prenormalized = true;
  const auto [vol, mask] = comp.load_dataset_folder(folder, {.expected_bands = 4, .scale_factor = 1.0});
  const std::string text = cout.str();
  EXPECT_TRUE(contains(text, "Scanning folder: " + folder.string() + "...\nFound 5 valid timestamps.\n"));
  EXPECT_TRUE(contains(text, "Allocating Memory: (5, 64, 96, 4)\n"));
  ASSERT_TRUE(comp.volume && comp.nodata_mask_vol);
  // The returned arrays must be handles on the compressor's own buffers. A copy would double the
  // memory held for a large cube.
  EXPECT_TRUE(vol.shares_memory_with(*comp.volume));
  EXPECT_TRUE(mask.shares_memory_with(*comp.nodata_mask_vol));
  EXPECT_EQ(comp.volume->shape(), (core::HostArray::Shape{5, 64, 96, 4}));
  EXPECT_EQ(comp.volume->dtype(), core::DType::f32);
  EXPECT_FALSE(comp.volume_prenormalized);
  // The scale factor comes last because it is added after the loader's metadata has been merged
  // in.
  EXPECT_EQ(keys_of(comp.meta_info), (std::vector<std::string>{"timestamps", "t_norms", "crs", "transform", "width",
                                                                "height", "n_bands", "trans_matrix", "bounds",
                                                                "scale_factor"}));
  EXPECT_EQ(comp.meta_info["scale_factor"], 1.0);
  // Normalised times run from 0 at the first frame to 1 at the last.
  EXPECT_EQ(comp.meta_info["t_norms"].front(), 0.0);
  EXPECT_EQ(comp.meta_info["t_norms"].back(), 1.0);
  ASSERT_TRUE(comp.trans_matrix);
  EXPECT_EQ(*comp.trans_matrix, comp.meta_info["transform"]);

  // The volume equals a direct read of the last file, NaN at nodata 0.
  const core::GdalRaster last(folder / "frame_D20240305_.tif");
  const core::RasterData raw = last.read_all();
  const auto r = raw.values<std::uint16_t>();
  const auto v = comp.volume->span<float>();
  const auto m = comp.nodata_mask_vol->span<std::uint8_t>();
  // One band of one frame: 64 rows of 96 columns make 6144 pixels.
  const std::size_t plane = 64 * 96;
  for (std::size_t p = 0; p < plane; ++p) {
    bool missing = false;
    for (std::size_t b = 0; b < 4; ++b) {
      // The cube keeps the bands of a pixel together, while the raster read holds one whole band
      // after another. For p = 2 and b = 1 the last frame starts at 4 * 6144 * 4 = 98304, so cube
      // value 98313 is compared with raw value 6144 + 2 = 6146.
      const float got = v[4 * plane * 4 + p * 4 + b];
      const std::uint16_t want = r[b * plane + p];
      missing = missing || want == 0;
      if (want == 0) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(got, static_cast<float>(want));
      }
    }
    // The mask has no band axis, so frame 4 starts at 4 * 6144 = 24576, and a single missing band
    // must flag the pixel.
    EXPECT_EQ(m[4 * plane + p] != 0, missing);
  }
}

// Runs one compressor through a refused call, a pair load and a standard load, so each step also
// shows what the one before it left behind.
TEST(CompressorLoad, FolderModes) {
  TempDir dir;
  make_fixture({"lai-fpar", dir.path().string(), "--years", "2020", "--size", "3x2", "--type", "UInt8", "--nodata",
                "255"});
  make_fixture({"dated", (dir / "dated").string(), "--frames", "2", "--size", "3x2"});
  CaptureStream cout(std::cout);
  std::ostringstream out;
  ZORVCompressor comp("float16", std::nullopt, std::nullopt, "native_cpu", out);
  // Text already in the stream is saved first, so the comparison after the refused call shows only
  // whether that call wrote anything.
  const std::string before = out.str();
  expect_error<core::ValueError>([&] { comp.load_dataset_folder(dir.path(), {.mode = "higlass_lai_fpar"}); },
                                 "Mode 'higlass_lai_fpar' requires 'tile_name' to be specified.");
  EXPECT_EQ(out.str(), before);
  EXPECT_FALSE(comp.volume);

  // The year range encloses 2020, the year the fixture was made for. Two factors are given for the
  // two bands, and the metadata must return them as a list, not as one number.
  comp.load_dataset_folder(dir.path(), {.mode = "higlass_lai_fpar", .tile_name = "n042e117",
                                        .scale_factor = core::Json::array({0.1, 0.01}),
                                        .year_range = std::pair<std::int64_t, std::int64_t>{2019, 2021}});
  EXPECT_TRUE(contains(out.str(), ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile n042e117 <<<\n"));
  EXPECT_EQ(comp.meta_info["scale_factor"], core::Json::array({0.1, 0.01}));
  EXPECT_EQ(comp.meta_info["n_bands"], 2);
  EXPECT_EQ(comp.volume->shape(), (core::HostArray::Shape{73, 2, 3, 2}));
  // The element type follows the compressor, which was built for float16, and not the UInt8 of the
  // files.
  EXPECT_EQ(comp.volume->dtype(), core::DType::f16);

  // Another case of "higlass" is no mode of its own: a standard folder, no
  // banner. The second load replaces the cube and merges the metadata.
  const std::string banners = out.str();
  comp.load_dataset_folder(dir / "dated", {.mode = "HiGLASS"});
  EXPECT_EQ(out.str(), banners);
  EXPECT_EQ(comp.volume->shape(), (core::HostArray::Shape{2, 2, 3, 1}));
  EXPECT_EQ(comp.meta_info["n_bands"], 1);
  // No factor is passed to the second load, so the default of 0.1 must replace the earlier list
  // instead of leaving it in the merged metadata.
  EXPECT_EQ(comp.meta_info["scale_factor"], 0.1);
}

// A sample no trainer takes as a value (not finite at the precision it
// trains at) is missing: its pixel is nodata in the mask, so no reader
// decodes the model's guess there as valid, and the load names it. One odd
// sample at frame 1, row 2, column 3 of 3 frames of 10 x 8.
TEST(CompressorLoad, SamplesNotFiniteAsTrainedAreMissing) {
  // Each case becomes non-finite at a different point. The infinity is so in the file; 1e39 is
  // finite as float64 but above the float32 limit of about 3.4e38; 3e38 fits until the factor 2
  // makes it 6e38; and 1e5 fits float32 but not float16, which ends at 65504.
  const struct {
    const char* name;
    const char* type;
    const char* sample;
    double scale;
    const char* compressor;
  } cases[] = {
      {"an infinity", "Float32", "inf", 1.0, "float32"},
      {"a float64 past float32", "Float64", "1e39", 1.0, "float32"},
      {"a product past float32", "Float32", "3e38", 2.0, "float32"},
      {"past float16 in a half compressor", "Float32", "1e5", 1.0, "float16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_fixture({"dated", (dir / "in").string(), "--frames", "3", "--size", "10x8", "--type", c.type, "--range",
                  "50", "90", "--no-patch", "--sample-at", "1,2,3,0", "--sample", c.sample});
    CaptureStream cout(std::cout);
    std::ostringstream out;
    ZORVCompressor comp(c.compressor, std::nullopt, std::nullopt, "native_cpu", out);
    const auto [volume, mask] = comp.load_dataset_folder(dir / "in", {.scale_factor = c.scale});
    // Frame 1, row 2, column 3 is pixel (1 * 8 + 2) * 10 + 3 = 103 of 240. With one band the same
    // index serves both the mask and the volume.
    const std::size_t odd = (1 * 8 + 2) * 10 + 3;
    const auto flags = mask.span<const std::uint8_t>();
    // All flags are compared and not just the odd one, so a mask that spreads to neighbouring
    // pixels fails too.
    for (std::size_t p = 0; p < flags.size(); ++p) EXPECT_EQ(flags[p], p == odd ? 1 : 0) << p;
    // Half values need their own conversion, so the element type decides how the sample is read
    // before both are widened to double.
    const double held = volume.dtype() == core::DType::f16 ? volume.span<const core::Half>()[odd].to_float()
                                                            : volume.span<const float>()[odd];
    EXPECT_TRUE(std::isnan(held));
    // This notice goes to std::cout and not to the stream given to the compressor, so it is looked
    // for in the captured text.
    EXPECT_TRUE(contains(cout.str(), "Masking 1 sample not finite in " + std::string(c.compressor) +
                                         " (an infinity, or past its range) as missing: the first in " +
                                         (dir / "in" / "frame_D20240117_.tif").string() +
                                         " (frame 1, row 2, column 3)\n"))
        << cout.str();
  }
}

// Every scale factor is positive and finite, also as the compressor's
// element type holds it, in every folder mode, before any file is looked
// for (the folder does not exist).
TEST(CompressorLoad, ScaleFactorsNotPositiveAndFiniteAreRefused) {
  // Shared ending of the messages for factors that are valid as double but not in the compressor's
  // element type.
  const std::string held = ", the precision the samples are scaled at)";
  // The first three cases and the list are wrong as given. The others fail only after conversion:
  // 1e308 exceeds float32, 1e5 exceeds the float16 limit of 65504, and 1e-50 lies below the
  // smallest float32 above zero, about 1.4e-45, and so becomes 0. For a list the message quotes
  // the whole list, not just the bad entry.
  const struct {
    const char* mode;
    core::Json scale;
    const char* compressor;
    std::string message;
  } cases[] = {
      {"standard", 0.0, "float32", "got 0.0"},
      {"standard", -2.5, "float32", "got -2.5"},
      {"standard", std::nan(""), "float32", "got nan"},
      {"standard", 1e308, "float32", "got 1e+308 (1e+308 is inf in float32" + held},
      {"standard", 1e5, "float16", "got 100000.0 (100000.0 is inf in float16" + held},
      {"higlass", 1e-50, "float32", "got 1e-50 (1e-50 is 0.0 in float32" + held},
      {"higlass_lai_fpar", core::Json::array({0.1, -1.0, 2.0}), "float32", "got [0.1, -1.0, 2.0]"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.message);
    CaptureStream cout(std::cout);
    std::ostringstream out;
    ZORVCompressor comp(c.compressor, std::nullopt, std::nullopt, "native_cpu", out);
    // A tile name is passed in every mode so that the pair mode gets past its own check for one
    // and reaches the check of the factor.
    expect_error<core::ValueError>(
        [&] { comp.load_dataset_folder(dir / "none", {.mode = c.mode, .tile_name = "t", .scale_factor = c.scale}); },
        "scale_factor must be positive and finite, " + c.message);
    EXPECT_FALSE(comp.volume);
  }
}

// First tries the load without a valid range and then with one, on the same compressor, so the
// first half also proves that a refused call leaves no metadata behind.
TEST(CompressorLoad, ZarrInMemory) {
  TempDir dir;
  const std::string path = (dir / "s.zarr").string();
  make_fixture({"zarr", path, "--frames", "6", "--size", "3x2", "--low", "-5", "--high", "15", "--nan-at", "5,1,2"});
  std::ostringstream out;
  ZORVCompressor comp("float32", std::nullopt, std::nullopt, "native_cpu", out);
  // Clears what construction may have written, so that the full text can be compared exactly.
  out.str("");

  expect_error<core::ValueError>(
      [&] { comp.load_dataset_zarr(path); },
      "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation endpoints).");
  // The banner precedes the check of the range, so it appears even though the call is refused.
  EXPECT_EQ(out.str(), ">>> Using Zarr In-Memory Loader (variable=None) <<<\n");
  EXPECT_FALSE(comp.volume);
  EXPECT_EQ(comp.meta_info, core::Json::object());

  out.str("");
  comp.load_dataset_zarr(path, {.variable = "t2m", .valid_range = std::pair{0.0, 10.0}});
  ASSERT_TRUE(comp.volume && comp.nodata_mask_vol);
  const core::HostArray vol = *comp.volume, mask = *comp.nodata_mask_vol;
  // The cube holds 6 * 2 * 3 * 1 floats, 144 bytes, which rounds to 0.0 GB.
  EXPECT_EQ(out.str(),
            ">>> Using Zarr In-Memory Loader (variable='t2m') <<<\n"
            "  Loading full volume into RAM: (6, 2, 3, 1) float32 ~0.0 GB, clipped to valid_range\n");
  EXPECT_TRUE(vol.shares_memory_with(*comp.volume));
  EXPECT_TRUE(comp.volume_prenormalized);
  const auto m = comp.nodata_mask_vol->span<std::uint8_t>();
  // The fixture's NaN at frame 5, row 1, column 2 is pixel 5 * 6 + 1 * 3 + 2 = 35, the last of 36,
  // and no other pixel may be flagged.
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], i == 5 * 6 + 1 * 3 + 2 ? 1 : 0);
  const auto v = comp.volume->span<float>();
  // This is the same pixel 35: its NaN has become 0, so the mask is what still tells it from a
  // real zero.
  EXPECT_EQ(v[5 * 6 + 5], 0.0f);
  // The samples as loaded, clipped to the valid range: preparation
  // normalises them.
  for (float x : v) {
    // The fixture spans -5 to 15, wider than the valid range at both ends, so these bounds hold
    // only if the samples are clipped.
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 10.0f);
  }
  ASSERT_TRUE(comp.channel_ranges);
  EXPECT_EQ(comp.channel_ranges->size(), 1u);
  EXPECT_EQ((*comp.channel_ranges)[0], (std::array<double, 2>{0.0, 10.0}));
  EXPECT_EQ(comp.meta_info["data_range"], core::Json::array({core::Json::array({0.0, 10.0})}));
  EXPECT_EQ(comp.meta_info["use_log"], false);
  EXPECT_EQ(comp.meta_info["scale_factor"], 1.0);
  EXPECT_EQ(comp.meta_info["crs"], kWgs84Wkt);
  // Pins the number of keys, so a key added to or lost from the merged metadata is noticed.
  EXPECT_EQ(comp.meta_info.size(), 16u);
  EXPECT_EQ(*comp.trans_matrix, comp.meta_info["transform"]);
}

// Streaming must keep a source and no cube, and must work without a valid range, which the
// in-memory load refuses.
TEST(CompressorLoad, ZarrStreamingKeepsTheSource) {
  TempDir dir;
  const std::string path = (dir / "s.zarr").string();
  make_fixture({"zarr", path, "--frames", "6", "--size", "3x2"});
  make_fixture({"dated", (dir / "dated").string(), "--frames", "2", "--size", "3x2"});
  CaptureStream cout(std::cout);
  std::ostringstream out;
  ZORVCompressor comp("float16", std::nullopt, std::nullopt, "native_cpu", out);
  // Loading a folder first gives the compressor a volume and a mask. Without it, the checks that
  // both are gone would pass on a fresh compressor.
  comp.load_dataset_folder(dir / "dated");
  out.str("");
  comp.load_dataset_zarr_streaming(path);
  EXPECT_EQ(out.str(),
            ">>> Using Zarr Streaming Mode (variable=None) <<<\n"
            "  Streaming source: 6 timesteps, 2 x 3 grid, 1 channel(s)\n");
  ASSERT_TRUE(comp.streaming_source);
  EXPECT_FALSE(comp.volume);
  EXPECT_FALSE(comp.nodata_mask_vol);
  EXPECT_FALSE(comp.volume_prenormalized);
  // Only the in-memory load writes this key, from its required range. Here no range was given, and
  // none may be made up.
  EXPECT_FALSE(comp.meta_info.contains("data_range"));
  // The folder load before this one recorded its own factor, so the value here shows that the
  // streaming source's factor replaced it in the merged metadata.
  EXPECT_EQ(comp.meta_info["scale_factor"], 1.0);
  EXPECT_EQ(comp.meta_info["n_bands"], 1);
  EXPECT_FALSE(comp.streaming_source->valid_range());
}

}  // namespace
}  // namespace zorvkit::encoder
