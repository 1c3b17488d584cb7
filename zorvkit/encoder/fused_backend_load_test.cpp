/*
 * Checks how the CUDA backend's compressor loads data, run in a CPU environment so that no GPU is
 * needed. The input files are written once and shared, while each test builds its own compressor
 * with a captured output stream. One test follows a folder load with a refused and then a
 * successful in-memory Zarr load, and compares rows with a second reader of the same store. The
 * other drives this class and the native one through the same loads and compares messages,
 * metadata and bytes. Steps inside a test build on the state left by the step before, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/zarr_veva.hpp"

namespace zorvkit::fused_backend {
namespace {

namespace fs = std::filesystem;
using testing::expect_error;
using testing::make_fixture;

// The inputs every test of this file reads, written once: a dated folder,
// one with an infinity at frame 1, row 2, column 3, a one-band store of 10
// frames of 100 x 200.
struct Inputs {
  // Must stay the first member: the paths below are built from it, and members initialise in
  // declaration order.
  testing::TempDir dir;
  fs::path folder = dir / "dated";
  fs::path infinity = dir / "infinity";
  fs::path store = dir / "t.zarr";
  Inputs() {
    make_fixture({"dated", folder.string(), "--frames", "3", "--size", "12x8", "--bands", "2",
                  "--type", "UInt16", "--nodata", "0"});
    // Sizes are given as width x height, so this folder has 8 rows of 10 columns. The sample
    // position reads frame, row, column, band.
    make_fixture({"dated", infinity.string(), "--frames", "3", "--size", "10x8", "--type", "Float32",
                  "--range", "50", "90", "--no-patch", "--sample-at", "1,2,3,0", "--sample", "inf"});
    make_fixture({"zarr", store.string(), "--frames", "10", "--size", "200x100", "--low", "0",
                  "--high", "3000000"});
  }
};

// Built on the first call and kept until the process ends. The reference is const because both
// tests read the same files.
const Inputs& inputs() {
  static const Inputs shared;
  return shared;
}

// The environment scope and the stream are declared before the compressor, so they exist when it
// is constructed and are destroyed after it.
struct Fused {
  testing::ScopedBackendEnvironment scope{testing::cpu_backend_environment()};
  std::ostringstream out;
  ZORVCompressor comp;
  explicit Fused(const char* train_dtype = "auto")
      : comp(train_dtype, std::nullopt, std::nullopt, "tcnn_cuda", out) {
    // Drops whatever the constructor printed, so that tests compare only the output of the loads.
    out.str("");
  }
};

TEST(FusedBackendLoad, ZarrIntoMemory) {
  Fused f;
  // Two planted entries: use_log has to be overwritten by the Zarr load, while the unrelated key
  // has to survive it.
  f.comp.meta_info["use_log"] = true;
  f.comp.meta_info["kept"] = "earlier";
  // Leaves a volume and mask behind, so the later check that the Zarr load releases them means
  // something.
  f.comp.load_dataset_folder(inputs().folder, {.expected_bands = 2, .scale_factor = 1.0});
  ASSERT_TRUE(f.comp.volume);

  // Without a range: refused after the banner, nothing changed.
  const core::Json before = f.comp.meta_info;
  f.out.str("");
  expect_error<core::ValueError>(
      [&] { f.comp.load_dataset_zarr(inputs().store); },
      "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and "
      "normalisation endpoints).");
  EXPECT_EQ(f.out.str(), ">>> Using Zarr In-Memory Loader (variable=None) <<<\n");
  EXPECT_EQ(f.comp.meta_info, before);
  EXPECT_TRUE(f.comp.volume && !f.comp.cpu_values.defined() && !f.comp.volume_prenormalized);

  f.out.str("");
  const std::pair<double, double> range{0.0, 4000000.0};
  f.comp.load_dataset_zarr(inputs().store, {.valid_range = range});
  EXPECT_EQ(f.out.str(),
            ">>> Using Zarr In-Memory Loader (variable=None) <<<\n"
            "  Loading full volume into RAM: (10, 100, 200, 1) float16 ~0.0 GB, normalised to [0, "
            "1] by valid_range\n");
  const torch::Tensor& values = f.comp.cpu_values;
  ASSERT_TRUE(values.defined());
  // 10 frames x 100 rows x 200 columns give 200000 rows of one band.
  EXPECT_EQ(values.sizes(), (std::vector<std::int64_t>{200000, 1}));
  EXPECT_EQ(values.scalar_type(), torch::kHalf);
  // The tensor wraps the source's buffer (a foreign deleter context), not
  // a copy in memory of its own.
  EXPECT_NE(values.storage().data_ptr().get_context(), values.storage().data_ptr().get());
  EXPECT_EQ(f.comp.cpu_mask.sizes(), (std::vector<std::int64_t>{200000}));
  EXPECT_EQ(f.comp.cpu_mask.scalar_type(), torch::kBool);
  EXPECT_TRUE(f.comp.cpu_mask.all().item<bool>());

  // The rows are the source's normalised frames in (frame, row, column)
  // order.
  encoder::ZarrVevaSource source(inputs().store.string(), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, range, core::DType::f16);
  const std::int64_t frame = 7;
  const core::HostArray direct = source.read_timesteps(std::vector<std::int64_t>{frame});
  const auto expected = direct.span<const core::Half>();
  const auto* got = static_cast<const std::uint16_t*>(values.data_ptr());
  // A frame has 100 x 200 = 20000 rows, so frame 7 starts at 140000. Offset 201 is row 1, column 1
  // (1 x 200 + 1), which would be 101 if rows and columns were exchanged; 19999 is the last pixel,
  // row 99, column 199.
  for (std::size_t i : {std::size_t{0}, std::size_t{201}, std::size_t{19999}}) {
    EXPECT_EQ(got[static_cast<std::size_t>(frame) * 20000 + i], expected[i].bits) << i;
  }

  ASSERT_TRUE(f.comp.channel_ranges);
  // The range stays in physical units although the stored values are normalised.
  EXPECT_EQ(*f.comp.channel_ranges, (std::vector<std::array<double, 2>>{{0.0, 4000000.0}}));
  EXPECT_EQ(f.comp.meta_info["data_range"], core::Json::parse("[[0.0, 4000000.0]]"));
  EXPECT_EQ(f.comp.meta_info["use_log"], false);
  EXPECT_EQ(f.comp.meta_info["kept"], "earlier");
  EXPECT_EQ(f.comp.meta_info["n_bands"], 1);
  EXPECT_EQ(f.comp.meta_info["scale_factor"], source.scale_factor());
  ASSERT_TRUE(f.comp.trans_matrix);
  EXPECT_EQ(*f.comp.trans_matrix, f.comp.meta_info["trans_matrix"]);
  EXPECT_FALSE(f.comp.volume || f.comp.nodata_mask_vol);
  EXPECT_TRUE(f.comp.volume_prenormalized);
  EXPECT_EQ(f.comp.streaming_source, nullptr);
}

// The folder and streaming loads, and the tiled pipeline's hand-over, leave
// what the native class leaves.
TEST(FusedBackendLoad, FolderAndStreamingAsTheNativeClass) {
  Fused f;
  std::ostringstream native_out;
  encoder::ZORVCompressor native("float16", std::nullopt, std::nullopt, "native_cpu", native_out);
  native_out.str("");

  const encoder::FolderLoadOptions folder{.expected_bands = 2, .scale_factor = 1.0};
  // Set by hand so that the folder load has to clear it.
  f.comp.volume_prenormalized = true;
  const auto [vol, mask] = f.comp.load_dataset_folder(inputs().folder, folder);
  native.load_dataset_folder(inputs().folder, folder);
  EXPECT_EQ(f.out.str(), native_out.str());
  EXPECT_EQ(f.comp.meta_info, native.meta_info);
  EXPECT_EQ(f.comp.trans_matrix, native.trans_matrix);
  EXPECT_FALSE(f.comp.volume_prenormalized);
  ASSERT_TRUE(f.comp.volume && f.comp.nodata_mask_vol);
  // The returned arrays are views of the members' buffers, not copies.
  EXPECT_TRUE(vol.shares_memory_with(*f.comp.volume));
  EXPECT_TRUE(mask.shares_memory_with(*f.comp.nodata_mask_vol));
  EXPECT_EQ(f.comp.volume->shape(), native.volume->shape());
  EXPECT_EQ(f.comp.volume->dtype(), core::DType::f16);
  EXPECT_TRUE(std::ranges::equal(f.comp.volume->bytes(), native.volume->bytes()));

  // A sample no trainer takes is missing in the mask, as the native class
  // records it.
  const auto [odd_volume, odd_mask] = f.comp.load_dataset_folder(inputs().infinity, {.scale_factor = 1.0});
  const auto [native_volume, native_mask] = native.load_dataset_folder(inputs().infinity, {.scale_factor = 1.0});
  EXPECT_TRUE(std::ranges::equal(odd_mask.bytes(), native_mask.bytes()));
  // Frame 1, row 2, column 3 in a mask of 8 x 10 frames is (1 x 8 + 2) x 10 + 3 = 103. A mask
  // value of 1 means missing.
  EXPECT_EQ(odd_mask.span<const std::uint8_t>()[(1 * 8 + 2) * 10 + 3], 1);

  f.out.str("");
  native_out.str("");
  const encoder::ZarrLoadOptions zarr{.valid_range = std::pair{0.0, 4000000.0}};
  f.comp.load_dataset_zarr_streaming(inputs().store, zarr);
  native.load_dataset_zarr_streaming(inputs().store, zarr);
  EXPECT_EQ(f.out.str(), native_out.str());
  EXPECT_EQ(f.comp.meta_info, native.meta_info);
  ASSERT_NE(f.comp.streaming_source, nullptr);
  EXPECT_EQ(f.comp.streaming_source->n_timesteps(), 10);
  // The folder load above left a volume and a mask; opening the stream has to release both.
  EXPECT_FALSE(f.comp.volume || f.comp.nodata_mask_vol || f.comp.cpu_values.defined());

  // Set again, because take_cube also has to clear it.
  f.comp.volume_prenormalized = true;
  core::HostArray cube(core::DType::f32, {2, 3, 4, 1});
  core::HostArray nodata(core::DType::boolean, {2, 3, 4});
  f.comp.take_cube(cube, nodata, std::nullopt, core::Json{{"n_bands", 1}});
  EXPECT_TRUE(f.comp.volume->shares_memory_with(cube));
  EXPECT_FALSE(f.comp.trans_matrix);
  // The hand-over replaces the metadata instead of merging it: nothing from the streaming load
  // remains, and without a transform trans_matrix is empty too.
  EXPECT_EQ(f.comp.meta_info, (core::Json{{"n_bands", 1}}));
  EXPECT_FALSE(f.comp.volume_prenormalized);
}

}  // namespace
}  // namespace zorvkit::fused_backend
