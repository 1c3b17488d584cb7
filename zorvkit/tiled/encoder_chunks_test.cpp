/*
 * Tests the chunk metadata record and the training of one chunk on a small synthetic slab. Each
 * test starts from the same arguments and changes only the fields it is about. Most training tests
 * provoke an error before the first step, which keeps them fast while still running the set-up and
 * its messages; the last one trains for real and parses the blob.
 */
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/encoder/twinsat.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

// Rows and columns differ, so swapping the two axes would show in the recorded shape.
constexpr std::size_t kFrames = 3, kRows = 8, kCols = 10, kBands = 3;

// A smooth slab in half precision (what the slab reader hands over), with
// one masked column.
TrainChunkArgs slab_args(const std::filesystem::path& blob_path) {
  std::vector<float> values(kFrames * kRows * kCols * kBands);
  std::size_t i = 0;
  for (std::size_t t = 0; t < kFrames; ++t) {
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t c = 0; c < kCols; ++c) {
        for (std::size_t b = 0; b < kBands; ++b) {
          // The sine term spans at most 0.1 either way and the ramp adds at most 0.05 * 9 / 8,
          // about 0.056, so all samples lie between 0.1 and 0.36.
          values[i++] = static_cast<float>(0.2 + 0.1 * std::sin(0.4 * static_cast<double>(c + b)) +
                                           0.05 * static_cast<double>(r + t) / kRows);
        }
      }
    }
  }
  std::vector<std::uint8_t> mask(kFrames * kRows * kCols, 0);
  for (std::size_t t = 0; t < kFrames; ++t) {
    // Marks column 0 of every row: for frame 1, row 2 the index is (1 * 8 + 2) * 10 = 100.
    for (std::size_t r = 0; r < kRows; ++r) mask[(t * kRows + r) * kCols] = 1;
  }
  TrainChunkArgs a;
  a.vol = core::HostArray::from_vector({kFrames, kRows, kCols, kBands}, std::move(values))
              .astype(core::DType::f16);
  a.mask = core::HostArray::from_bools({kFrames, kRows, kCols}, std::move(mask));
  a.seg_start = core::DateTime(2021, 3, 1);
  a.seg_end = core::DateTime(2021, 3, 11);
  // Start, middle and end of the ten-day segment, which gives the normalized times 0, 0.5 and 1.
  a.dates_seg = {a.seg_start, a.seg_start.plus_days(std::int64_t{5}), a.seg_end};
  const core::Json tiny = testing::tiny_config();
  // Copies only the listed model keys, since model_options throws on any key it does not know.
  for (std::string_view key : _MODEL_KEYS) a.model_params[std::string(key)] = tiny[std::string(key)];
  a.model_params["enable_deformation"] = false;
  a.model_params["ref_t_for_deformation"] = -1.0;
  a.epochs = 2;
  // The lr_hash cases below are judged against this rate.
  a.lr = 0.01;
  a.transform_list = std::array<double, 6>{10.0, 0.0, 500.0, 0.0, -10.0, 800.0};
  a.crs = "EPSG:32633";
  a.band_names = {"red", "green", "blue"};
  a.blob_path = blob_path;
  // Options not named here come from the defaults.
  a.train_opts = core::Json{{"train_mode", "native_cpu"}, {"batch_size", 128}};
  return a;
}

TEST(ChunkMetaInfo, SixteenKeysInOrder) {
  TrainChunkArgs a = slab_args("unused");
  a.sensor_ids = std::vector<std::int64_t>{1, 0, 1};
  a.sensors = std::vector<format::SensorInfo>{encoder::TWINSAT_SENSORS[0]};
  a.band_scales = std::vector<double>{0.0001, 0.0001, 0.5};
  a.src_dtype = "int16";
  // The null in "sensors" is a placeholder, replaced below by the dictionary of the sensor set
  // above.
  core::Json expected = core::json_loads(R"({
    "n_bands": 3, "shape": [3, 8, 10, 3], "height": 8, "width": 10,
    "trans_matrix": [10.0, 0.0, 500.0, 0.0, -10.0, 800.0],
    "transform": [10.0, 0.0, 500.0, 0.0, -10.0, 800.0],
    "crs": "EPSG:32633",
    "timestamps": ["2021-03-01 00:00:00", "2021-03-06 00:00:00", "2021-03-11 00:00:00"],
    "sensor_id": [1, 0, 1], "t_norms": [0.0, 0.5, 1.0], "bounds": null,
    "band_names": ["red", "green", "blue"], "sensors": [null], "data_scale": 1.0,
    "band_scales": [0.0001, 0.0001, 0.5], "src_dtype": "int16"})");
  expected["sensors"][0] = encoder::TWINSAT_SENSORS[0].to_dict();
  const core::Json meta = _chunk_meta_info(a);
  // Comparing the dumped text instead of the objects also pins the order of the keys.
  EXPECT_EQ(core::json_dumps(meta), core::json_dumps(expected));

  // The optional records absent: nulls, never empty lists.
  TrainChunkArgs bare = slab_args("unused");
  // Only these two optional records are filled in by slab_args; the others are already absent.
  bare.transform_list.reset();
  bare.crs.reset();
  const core::Json plain = _chunk_meta_info(bare);
  for (const char* key : {"trans_matrix", "transform", "crs", "sensor_id", "sensors",
                          "band_scales", "src_dtype", "bounds"}) {
    EXPECT_TRUE(plain[key].is_null()) << key;
  }

  // A slab without the band axis must be refused before any dimension is read.
  bare.vol = core::HostArray::from_vector({kFrames, kRows, kCols}, std::vector<float>(kFrames * kRows * kCols));
  testing::expect_error<core::ValueError>([&] { _chunk_meta_info(bare); });
}

TEST(ChunkMetaInfo, TimesOverTheSegmentWithAOneSecondFloor) {
  TrainChunkArgs a = slab_args("unused");
  a.seg_end = a.seg_start;
  a.dates_seg = {a.seg_start, a.seg_start.with_time(1, 0, 0)};
  // The segment is 0 seconds long, so the divisor is raised to 1 and one o'clock becomes 3600 / 1
  // = 3600, well above 1 because times are not clamped.
  EXPECT_EQ(_chunk_meta_info(a)["t_norms"], core::Json::array({0.0, 3600.0}));
  // A one-frame window of the tiled loop: the segment ends a day later.
  a.seg_end = a.seg_start.plus_days(std::int64_t{1});
  a.dates_seg = {a.seg_start};
  EXPECT_EQ(_chunk_meta_info(a)["t_norms"], core::Json::array({0.0}));
}

// Everything up to the training loop's first checks runs; a bad importance
// warm-up then stops the run before any step, so no blob is written.
TEST(TrainChunk, OneLearningRateOnTheNativeBackend) {
  // `ours` tells whether the line from _train_chunk is expected, `loops` whether the training
  // loop's own wording is. The chunk's lr is 0.01, so 0.005 and NaN count as different, while 0.01
  // and null do not.
  const struct {
    core::Json lr_hash;
    bool ours, loops;
  } cases[] = {
      {0.005, true, false},
      {0.01, false, false},
      {nullptr, false, false},
      {std::nan(""), true, false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    TrainChunkArgs a = slab_args(dir / "c.zorvc");
    (*a.train_opts)["lr_hash"] = c.lr_hash;
    (*a.train_opts)["imp_warmup_frac"] = 2.0;
    std::ostringstream out;
    testing::expect_error<core::ValueError>([&] { _train_chunk(a, out); },
                                            "imp_warmup_frac must be between 0 and 1");
    const std::string text = out.str();
    EXPECT_EQ(text.find("Native mode: using one Adam learning rate (lr_hash ignored).\n") !=
                  std::string::npos,
              c.ours)
        << c.lr_hash << text;
    // Expected in no case: where the rates differ, _train_chunk has already made them equal before
    // fitting.
    EXPECT_EQ(text.find("lr_hash is ignored") != std::string::npos, c.loops) << c.lr_hash;
    EXPECT_FALSE(std::filesystem::exists(dir / "c.zorvc"));
  }
}

// A requested WGPU trainer falls back to the CPU here: the line that says
// so comes once a run, from the first chunk that meets it. (A bad
// importance warm-up stops each chunk after its model is built.)
TEST(TrainChunk, TheCpuFallbackLineOnceARun) {
  testing::TempDir dir;
  const std::string line = "Native WGPU unavailable; using CPU fallback: ";
  // Runs one chunk up to the provoked error and returns what it printed. The pointer plays the
  // part of the run's shared flag.
  const auto chunk_output = [&](bool* printed) {
    TrainChunkArgs a = slab_args(dir / "c.zorvc");
    (*a.train_opts)["train_mode"] = "native_wgpu";
    (*a.train_opts)["imp_warmup_frac"] = 2.0;
    a.fallback_line_printed = printed;
    std::ostringstream out;
    testing::expect_error<core::ValueError>([&] { _train_chunk(a, out); },
                                            "imp_warmup_frac must be between 0 and 1");
    return out.str();
  };
  // One flag serves the next two calls, as in a run of two chunks, so their order matters: the
  // first prints and sets it, the second finds it set.
  bool printed = false;
  EXPECT_NE(chunk_output(&printed).find(line), std::string::npos);
  EXPECT_TRUE(printed);
  const std::string second = chunk_output(&printed);
  EXPECT_EQ(second.find(line), std::string::npos) << second;
  // The second chunk did fall back to the CPU as well, so the missing line is due to the flag.
  EXPECT_NE(second.find("Native trainer ready: native_cpu"), std::string::npos) << second;
  // Without a run's record every chunk says it.
  EXPECT_NE(chunk_output(nullptr).find(line), std::string::npos);
}

TEST(TrainChunk, FailuresBeforeSavingLeaveNoBlob) {
  testing::TempDir dir;
  std::ostringstream out;
  TrainChunkArgs cuda = slab_args(dir / "c.zorvc");
  (*cuda.train_opts)["train_mode"] = "tcnn_cuda";
  testing::expect_error<core::MissingLibraryError>([&] { _train_chunk(cuda, out); });

  TrainChunkArgs twice = slab_args(dir / "c.zorvc");
  // Refused even though the value is a valid block size: the size already arrives as its own
  // argument.
  twice.model_params["block_size"] = core::Json::array({1, 1});
  testing::expect_error<core::TypeError>(
      [&] { _train_chunk(twice, out); },
      "build_zorv_model() got multiple values for keyword argument 'block_size'");

  TrainChunkArgs unknown = slab_args(dir / "c.zorvc");
  unknown.model_params["xy_levels"] = 3;
  testing::expect_error<core::TypeError>(
      [&] { _train_chunk(unknown, out); },
      "build_zorv_model() got an unexpected keyword argument 'xy_levels'");
  // All three failures share this directory, so one check at the end covers them.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TrainChunkSlow, WritesAParsableBlobOfTheReturnedSize) {
  testing::TempDir dir;
  // The "parts" directory does not exist yet, so saving has to create it.
  const std::filesystem::path path = dir / "parts" / "t0000_y0000_x0000.zorvc";
  std::ostringstream out;
  const std::int64_t size = _train_chunk(slab_args(path), out);
  EXPECT_EQ(size, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  const format::ChunkSections blob = format::read_chunk_bytes(testing::read_file(path));
  const core::Json& quality = blob.chunk_meta.extras.at("quality_metrics");
  EXPECT_EQ(quality.at("bands").size(), kBands);
  EXPECT_GT(quality.at("n_valid").get<std::int64_t>(), 0);
  // Default options but the native lr_hash 0.005: our line, none of the loop.
  EXPECT_NE(out.str().find("(lr_hash ignored)"), std::string::npos);
  EXPECT_EQ(out.str().find("lr_hash is ignored"), std::string::npos);
  // Exactly one entry: the blob, with no temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "parts"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace zorvkit::tiled
