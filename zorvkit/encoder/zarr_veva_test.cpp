#include "zorvkit/encoder/zarr_veva.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/encoder/loaders.hpp"

namespace zorvkit::encoder {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using testing::expect_error;
using testing::make_fixture;
using testing::TempDir;

std::string store(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
  const std::string path = (dir / name).string();
  args.insert(args.begin(), {"zarr", path});
  make_fixture(args);
  return path;
}

// The raw float32 values of frame t as the fixture wrote them.
std::vector<float> raw_frame(const std::string& path, const std::string& var, int t, std::size_t count) {
  std::ifstream in(fs::path(path) / var / (std::to_string(t) + ".0.0"), std::ios::binary);
  std::vector<float> v(count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
  return v;
}

TEST(ZarrVevaSource, VariableResolutionAndOpeningErrors) {
  TempDir dir;
  const std::string one = store(dir, "one.zarr", {"--variables", "precip", "--frames", "2"});
  const ZarrVevaSource source(one, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(source.variable(), "precip");
  EXPECT_EQ(source.n_timesteps(), 2);
  EXPECT_EQ(source.height(), 3);
  EXPECT_EQ(source.width(), 4);
  EXPECT_EQ(source.n_bands(), 1);
  EXPECT_EQ(source.scale_factor(), 1.0);
  EXPECT_EQ(source.add_offset(), 0.0);

  const std::string two = store(dir, "two.zarr", {"--variables", "a,b"});
  expect_error<core::ValueError>([&] { ZarrVevaSource(two, std::nullopt, std::nullopt, std::nullopt); },
                                 "Zarr store contains 2 data variables ['a', 'b']; specify zarr_variable in the config.");
  expect_error<core::KeyError>([&] { ZarrVevaSource(two, "c", std::nullopt, std::nullopt); },
                               "Variable 'c' not in Zarr store; available: ['a', 'b']");
  expect_error<core::KeyError>([&] { ZarrVevaSource(two, "time", std::nullopt, std::nullopt); },
                               "Variable 'time' not in Zarr store; available: ['a', 'b']");
  EXPECT_EQ(ZarrVevaSource(two, "b", std::nullopt, std::nullopt).variable(), "b");

  const std::string loose = store(dir, "loose.zarr", {"--no-consolidated"});
  expect_error<core::ValueError>([&] { ZarrVevaSource(loose, std::nullopt, std::nullopt, std::nullopt); },
                                 "Zarr store '" + loose + "' has no consolidated metadata (.zmetadata)");
  const std::string noleap = store(dir, "noleap.zarr", {"--calendar", "noleap"});
  expect_error<core::ValueError>([&] { ZarrVevaSource(noleap, std::nullopt, std::nullopt, std::nullopt); },
                                 "unsupported calendar 'noleap' (standard, gregorian and proleptic_gregorian are supported)");
  expect_error<core::FileNotFoundError>(
      [&] { ZarrVevaSource((dir / "missing.zarr").string(), std::nullopt, std::nullopt, std::nullopt); });
  expect_error<core::TypeError>([&] {
    ZarrVevaSource(one, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, core::DType::i16);
  });

  // Scale: the argument wins (also 0.0), else the attribute, else 1.0;
  // the offset comes from its attribute.
  const std::string packed = store(dir, "packed.zarr", {"--scale-factor", "0.5", "--add-offset", "3"});
  EXPECT_EQ(ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt).scale_factor(), 0.5);
  EXPECT_EQ(ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt).add_offset(), 3.0);
  EXPECT_EQ(ZarrVevaSource(packed, std::nullopt, std::nullopt, std::nullopt, 0.0).scale_factor(), 0.0);
}

TEST(ZarrVevaSource, TimeSlices) {
  TempDir dir;
  const std::string daily = store(dir, "daily.zarr", {"--frames", "5", "--time-units", "days"});
  struct Case {
    std::optional<DateTime> start, end;
    std::vector<std::string> labels;
    DateTime kept_start, kept_end;
  };
  const Case cases[] = {
      {DateTime(2024, 1, 1), DateTime(2024, 1, 3), {"2024-01-01 00:00:00", "2024-01-02 00:00:00"},
       DateTime(2024, 1, 1), DateTime(2024, 1, 3)},
      {std::nullopt, DateTime(2024, 1, 2, 12), {"2024-01-01 00:00:00", "2024-01-02 00:00:00"}, DateTime(2024, 1, 1),
       DateTime(2024, 1, 2, 12)},
      {DateTime(2024, 1, 4), std::nullopt, {"2024-01-04 00:00:00", "2024-01-05 00:00:00"}, DateTime(2024, 1, 4),
       DateTime(2024, 1, 5)},
  };
  for (const auto& c : cases) {
    const ZarrVevaSource source(daily, std::nullopt, c.start, c.end);
    std::vector<std::string> labels;
    for (const auto& t : source.times()) labels.push_back(timestamp_text(t));
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(source.global_start_date(), c.kept_start);
    EXPECT_EQ(source.global_end_date(), c.kept_end);
  }
  // Half-hourly frames and an end of 2 January 00:00: the last frame kept
  // is 1 January 23:00, and 23:30 is dropped.
  const std::string half_hourly = store(dir, "hh.zarr", {"--frames", "60", "--step-hours", "0.5"});
  const ZarrVevaSource hh(half_hourly, std::nullopt, std::nullopt, DateTime(2024, 1, 2));
  EXPECT_EQ(hh.n_timesteps(), 47);
  EXPECT_EQ(timestamp_text(hh.times().back()), "2024-01-01 23:00:00");

  expect_error<core::ValueError>([&] { ZarrVevaSource(daily, std::nullopt, DateTime(2030, 1, 1), std::nullopt); },
                                 "Empty time slice for variable 't2m' between 2030-01-01 00:00:00 and None");
  expect_error<core::ValueError>([&] { ZarrVevaSource(daily, std::nullopt, std::nullopt, DateTime(2023, 1, 1)); },
                                 "Empty time slice for variable 't2m' between None and 2023-01-01 00:00:00");
}

TEST(ZarrVevaSource, ReadTimestepsOrderChecksClipAndNormalise) {
  TempDir dir;
  const std::string path = store(dir, "s.zarr", {"--frames", "6", "--size", "3x2", "--low", "-5", "--high", "15",
                                                 "--nan-at", "2,1,1"});
  ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 10.0},
                        core::DType::f32);
  const std::vector<std::int64_t> order{5, 2, 5};
  const core::HostArray block = source.read_timesteps(order);
  EXPECT_EQ(block.shape(), (core::HostArray::Shape{3, 2, 3, 1}));
  const auto v = block.span<float>();
  for (std::size_t j = 0; j < 3; ++j) {
    const auto raw = raw_frame(path, "t2m", static_cast<int>(order[j]), 6);
    for (std::size_t p = 0; p < 6; ++p) {
      if (std::isnan(raw[p])) {
        EXPECT_TRUE(std::isnan(v[j * 6 + p]));
        continue;
      }
      const float clipped = std::clamp(raw[p], 0.0f, 10.0f);
      EXPECT_EQ(v[j * 6 + p], (clipped - 0.0f) / static_cast<float>(10.0 + 1e-6));
    }
  }
  EXPECT_TRUE(std::isnan(v[1 * 6 + 4]));  // frame 2, row 1, col 1

  // Index checks come first, then the range.
  const std::vector<std::int64_t> minus_one{-1}, past{6}, empty;
  expect_error<core::IndexError>([&] { source.read_timesteps(minus_one); }, "time_indices out of range [0, 6)");
  expect_error<core::IndexError>([&] { source.read_timesteps(past); }, "time_indices out of range [0, 6)");
  EXPECT_EQ(source.read_timesteps(empty).shape(), (core::HostArray::Shape{0, 2, 3, 1}));
  ZarrVevaSource no_range(path, std::nullopt, std::nullopt, std::nullopt);
  expect_error<core::IndexError>([&] { no_range.read_timesteps(past); });
  expect_error<core::ValueError>(
      [&] { no_range.read_timesteps(empty); },
      "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within fp16 "
      "range).");
  ZarrVevaSource reversed(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{10.0, 0.0});
  expect_error<core::ValueError>([&] { reversed.read_timesteps(empty); });

  // Constant stored 1: vmax of [0, 1] gives 0.99999905; half precision keeps
  // NaN and rounds; scale 2 and offset apply before the clip.
  const std::string ones = store(dir, "ones.zarr", {"--frames", "1", "--size", "2x1", "--low", "1", "--high", "1",
                                                    "--nan-at", "0,0,1"});
  const std::vector<std::int64_t> first{0};
  ZarrVevaSource unit(ones, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0},
                      core::DType::f32);
  EXPECT_EQ(unit.read_timesteps(first).span<float>()[0], 0.99999905f);
  ZarrVevaSource half(ones, std::nullopt, std::nullopt, std::nullopt, 0.25, std::pair{0.0, 1.0});
  const core::HostArray h = half.read_timesteps(first);
  EXPECT_EQ(h.dtype(), core::DType::f16);
  EXPECT_EQ(h.span<core::Half>()[0].to_float(), core::Half(0.25f / static_cast<float>(1.0 + 1e-6)).to_float());
  EXPECT_TRUE(std::isnan(h.span<core::Half>()[1].to_float()));
  ZarrVevaSource flat(ones, std::nullopt, std::nullopt, std::nullopt, 2.0, std::pair{3.0, 3.0}, core::DType::f32);
  EXPECT_EQ(flat.read_timesteps(first).span<float>()[0], 0.0f);  // 2 clips up to vmin
}

TEST(ZarrVevaSource, MetaInfo) {
  TempDir dir;
  const std::string path = store(dir, "m.zarr", {"--frames", "3", "--size", "2x3", "--step-hours", "6",
                                                 "--units", "K", "--long-name", "Air temperature"});
  const ZarrVevaSource source(path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{0.0, 1.0});
  testing::CaptureStream out(std::cout);
  const core::Json meta = source.build_meta_info();
  EXPECT_EQ(out.str(), "");  // no clamping warning
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamps", "t_norms", "crs", "transform", "trans_matrix", "width",
                                            "height", "n_bands", "bounds", "scale_factor", "source_units",
                                            "source_long_name", "source_variable", "source_zarr_path"}));
  EXPECT_EQ(meta["timestamps"], core::Json::array({"2024-01-01 00:00:00", "2024-01-01 06:00:00", "2024-01-01 12:00:00"}));
  EXPECT_EQ(meta["t_norms"], core::Json::array({0.0, 0.5, 1.0}));
  EXPECT_EQ(meta["transform"], core::Json::array({0.25, 0.0, 9.875, 0.0, -0.25, 50.125}));
  EXPECT_EQ(meta["trans_matrix"], meta["transform"]);
  EXPECT_EQ(meta["bounds"], core::Json::array({9.875, 49.375, 10.375, 50.125}));
  EXPECT_EQ(meta["crs"], kWgs84Wkt);
  EXPECT_EQ(meta["width"], 2);
  EXPECT_EQ(meta["height"], 3);
  EXPECT_EQ(meta["source_units"], "K");
  EXPECT_EQ(meta["source_long_name"], "Air temperature");
  EXPECT_EQ(meta["source_variable"], "t2m");
  EXPECT_EQ(meta["source_zarr_path"], path);

  // Rising latitudes and a single longitude: nothing is swapped, 0.25 default.
  const std::string rising = store(dir, "r.zarr", {"--frames", "1", "--size", "1x3", "--lat", "49.5,0.25"});
  const core::Json r = ZarrVevaSource(rising, std::nullopt, std::nullopt, std::nullopt).build_meta_info();
  EXPECT_EQ(r["transform"], core::Json::array({0.25, 0.0, 9.875, 0.0, -0.25, 49.625}));
  EXPECT_EQ(r["bounds"][1], 49.875);
  EXPECT_EQ(r["bounds"][3], 49.625);
  EXPECT_EQ(r["t_norms"], core::Json::array({0.0}));
  EXPECT_EQ(r["source_units"], "");
}

}  // namespace
}  // namespace zorvkit::encoder
