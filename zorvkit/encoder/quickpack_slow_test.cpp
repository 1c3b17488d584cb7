// A float folder whose extremes lie only in a frame that the plan's sample
// does not read: quickpack with its defaults keeps every valid value, and
// an explicit range masks exactly the values outside it. One training for
// the whole program.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/quickpack.hpp"
#include "zorvkit/encoder/quickpack_internal.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::Json;

// 4 frames of 16 x 16 float32 values spread over [250, 310], but frame 1,
// which the plan's sample (frames 0, 2 and 3) never reads, spreads over
// [250, 430]: three times the others' span.
fs::path peak_folder(const testing::TempDir& dir) {
  const fs::path folder = dir / "peak";
  const std::vector<std::string> raster{"--size", "16x16", "--type", "Float32", "--no-patch"};
  std::vector<std::string> args{"dated", folder.string(), "--frames", "4", "--range", "250", "310"};
  args.insert(args.end(), raster.begin(), raster.end());
  testing::make_fixture(args);
  const fs::path one = dir / "one";
  args = {"dated", one.string(), "--frames", "1", "--start", "2024-01-17", "--range", "250", "430"};
  args.insert(args.end(), raster.begin(), raster.end());
  testing::make_fixture(args);
  const fs::path frame = *fs::directory_iterator(one);
  EXPECT_TRUE(fs::exists(folder / frame.filename())) << frame;
  fs::rename(frame, folder / frame.filename());
  return folder;
}

struct PeakRun {
  testing::TempDir dir;
  fs::path folder;
  fs::path container;
  std::string printed;
};

const PeakRun& peak_run() {
  static const std::unique_ptr<PeakRun> run = [] {
    auto r = std::make_unique<PeakRun>();
    r->folder = peak_folder(r->dir);
    const testing::ScopedEnv cap("ZORVKIT_NATIVE_WORKLOAD_CAP", "on");
    const testing::CaptureStream bars(std::cerr);
    const testing::CaptureStream out(std::cout);
    r->container = quickpack(r->folder, r->dir / "peak.zorv").value_or("");
    r->printed = out.str();
    return r;
  }();
  return *run;
}

TEST(QuickpackSlow, DefaultsKeepEveryValidValueOfAFloatFolder) {
  const PeakRun& r = peak_run();
  ASSERT_FALSE(r.container.empty()) << r.printed;
  EXPECT_NE(r.printed.find("  Note:    input_valid_range null: the sampled values (2"),
            std::string::npos)
      << r.printed;

  auto ds = std::make_shared<dataset::ZORVDataset>(r.container, "native_cpu");
  auto src = open_source(r.folder);
  ASSERT_EQ(ds->n_timestamps(), 4);
  std::int64_t decoded = 0;
  float peak = -std::numeric_limits<float>::infinity();
  float decoded_peak = -std::numeric_limits<float>::infinity();
  for (std::int64_t t = 0; t < 4; ++t) {
    const core::HostArray source = src->read_full(t);
    const core::HostArray frame = ds->read(t);
    const auto want = source.span<const float>();
    const auto got = frame.span<const float>();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_FALSE(std::isnan(got[i])) << "frame " << t << " value " << i << " of " << want[i];
      ++decoded;
      if (t == 1) {
        peak = std::max(peak, want[i]);
        decoded_peak = std::max(decoded_peak, got[i]);
      }
    }
  }
  src->close();
  EXPECT_EQ(decoded, 4 * 16 * 16);
  // The unsampled frame's extremes are in the model, not cut to the others'.
  EXPECT_GT(peak, 400.0F);
  EXPECT_GT(decoded_peak, 380.0F);

  // The run ends with its size against the plan's, and says that a cube
  // this small is better kept as it is.
  const std::size_t size_line = r.printed.find("\nContainer size: ");
  ASSERT_NE(size_line, std::string::npos) << r.printed;
  const std::string tail = r.printed.substr(size_line + 1);
  EXPECT_NE(tail.find(" written; the plan's ~"), std::string::npos) << tail;
  EXPECT_NE(tail.find(" counts only the quantized grids of one chunk\nWarning: the container ("),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find(") is larger than the raw cube (4 KB: 4 x 16 x 16 x 1 float32 samples)"),
            std::string::npos)
      << tail;
}

TEST(QuickpackValidRange, AnExplicitRangeMasksExactlyTheValuesOutsideIt) {
  testing::TempDir dir;
  const fs::path folder = peak_folder(dir);
  ZORVConfig cfg;
  {
    const testing::CaptureStream quiet(std::cout);
    cfg = estimate_config(folder);
  }
  cfg.input_valid_range = Json::array({255, 400});
  Json kwargs;
  const detail::EncodeTiledCall record = [&](const Json& kw) {
    kwargs = kw;
    return fs::path("/nonexistent/peak.zorv");
  };
  const testing::CaptureStream out(std::cout);
  detail::compress_with(cfg, record);

  // The note counts what the sampled frames hold outside the range.
  auto src = open_source(folder);
  const auto outside = [](float v) { return v < 255.0F || v > 400.0F; };
  std::int64_t sampled_outside = 0;
  for (const std::int64_t t : {0, 2, 3}) {
    const core::HostArray frame = src->read_full(t);
    for (const float v : frame.span<const float>()) sampled_outside += outside(v) ? 1 : 0;
  }
  ASSERT_GT(sampled_outside, 0);
  EXPECT_NE(out.str().find("Note: band B1: input_valid_range [255, 400] masks " +
                           std::to_string(sampled_outside) +
                           " of 768 sampled valid values (outside the range; their pixels are "
                           "stored as nodata)\n"),
            std::string::npos)
      << out.str();

  // The pipeline, given what compress passed, masks those values and the
  // unsampled frame's above the range, and nothing else.
  const tiled::EncodeTiledOptions options = tiled::EncodeTiledOptions::from_kwargs(kwargs);
  ASSERT_EQ(options.valid_range, Json::array({255, 400}));
  const tiled::ChunkSlab slab =
      tiled::_read_chunk_volume(*src, 0, 4, 0, 16, 0, 16, std::vector<double>{1.0},
                                std::vector<double>{255.0, 400.0}, std::nullopt, core::DType::f32);
  const auto mask = slab.mask.span<const std::uint8_t>();
  std::int64_t above = 0;
  for (std::int64_t t = 0; t < 4; ++t) {
    const core::HostArray frame = src->read_full(t);
    const auto values = frame.span<const float>();
    for (std::size_t p = 0; p < values.size(); ++p) {
      const std::size_t at = static_cast<std::size_t>(t) * values.size() + p;
      ASSERT_EQ(mask[at] != 0, outside(values[p])) << "frame " << t << " pixel " << p;
      above += values[p] > 400.0F ? 1 : 0;
    }
  }
  EXPECT_GT(above, 0);
  src->close();
}

}  // namespace
}  // namespace zorvkit::encoder
