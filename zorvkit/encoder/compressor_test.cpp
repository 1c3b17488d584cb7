/*
 * Tests how a ZORVCompressor is constructed, how it builds its model, and how it chooses batch
 * sizes, buffer counts and thread counts. Model tests start from compressor_with_bands, clear the
 * output stream, call build_zorv_model, then compare the printed lines, the kept config and the
 * trainer. Where a GPU trainer is needed, a double is installed in a TestRuntime and bound before
 * the build, since the build is what picks the trainer. The sizing tests call private static
 * helpers through Peer. Environment variables and machine queries are shared by the whole process,
 * so the tests change them through objects that live for one scope.
 */
#include "zorvkit/encoder/compressor.hpp"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/runtime_doubles.hpp"
#include "testing/testing.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::encoder {

namespace {
// Needs no definition, as it only serves as a template argument. Being in an unnamed namespace, it
// makes the specialization below distinct from one that another test source might write for its
// own tag.
struct CoreTag;
}  // namespace

// Reaches the compressor's private sizing helpers.
template <>
struct CompressorTestPeer<CoreTag> {
  // Returns the resolved name without constructing anything, so a mode that construction refuses
  // can still be looked up here, such as "tcnn".
  static std::string resolve(const std::optional<std::string>& mode) {
    return ZORVCompressor::resolve_train_mode(mode);
  }
  static BatchSizing training(const TrainerLimits& model, std::int64_t requested) {
    return ZORVCompressor::native_training_batch_size(model, requested);
  }
  static BatchSizing workload(std::int64_t batch, std::int64_t samples, std::int64_t epochs) {
    return ZORVCompressor::native_workload_batch_size(batch, samples, epochs);
  }
  static std::int64_t floor_multiple(double value, double multiple) {
    return ZORVCompressor::floor_multiple(value, multiple);
  }
  static std::string format_mb(double bytes) { return ZORVCompressor::format_mb(bytes); }
  static std::int64_t buffers() { return ZORVCompressor::native_stream_buffer_count(); }
  static std::int64_t prep_threads() { return ZORVCompressor::native_stream_prep_threads(); }
  static std::optional<std::int64_t> memory() { return ZORVCompressor::available_memory_bytes(); }
};

namespace {

using Peer = CompressorTestPeer<CoreTag>;
using ::testing::HasSubstr;
using zorvkit::testing::expect_error;
using zorvkit::testing::ScopedEnv;

// Splits at newlines. A final newline adds no empty entry, empty text gives an empty vector, and
// blank lines in between are kept, so comparing the result with a full list also catches extra
// output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A tiny network (3 levels per grid, 16 hidden units) so trainers build fast.
ModelOptions tiny_options() { return testing::tiny_model_options(); }

// ---- Construction --------------------------------------------------------

struct ConstructCase {
  // The two optionals are constructor arguments; the four strings after them are what the finished
  // object must report or print.
  std::optional<std::string> train_dtype;
  std::optional<std::string> train_mode;
  std::string mode;
  std::string device;
  std::string dtype;
  std::string first_line;
};

// With "auto" the type follows the resolved mode: float16 for native_wgpu, float32 for native_cpu
// and native_cuda. An explicit type wins over that choice, as in the float16 on native_cpu row.
// Mode names match in any letter case, and an absent or empty mode means native_wgpu.
TEST(CompressorConstruction, ResolvesModeAndTrainType) {
  const std::string f16 = "Using Float16 Resident Target Mode (Float32 compute).";
  const std::string f32 = "Using Float32 (High Precision) Mode.";
  const ConstructCase cases[] = {
      {"auto", "native_wgpu", "native_wgpu", "wgpu", "float16", f16},
      {"auto", "NATIVE_CPU", "native_cpu", "cpu", "float32", f32},
      {"auto", "native_cuda", "native_cuda", "cuda", "float32", f32},
      {"float16", "native_cpu", "native_cpu", "cpu", "float16", f16},
      {"float32", "Native_WGPU", "native_wgpu", "wgpu", "float32", f32},
      {"auto", std::nullopt, "native_wgpu", "wgpu", "float16", f16},
      {"auto", "", "native_wgpu", "wgpu", "float16", f16},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The two empty optionals are the start and end dates, which the next test fills in.
    const auto comp = std::make_unique<ZORVCompressor>(c.train_dtype, std::nullopt, std::nullopt, c.train_mode, out);
    const std::string label = c.train_mode.value_or("<none>");
    EXPECT_EQ(comp->train_mode(), c.mode) << label;
    EXPECT_EQ(comp->native_device(), c.device) << label;
    EXPECT_EQ(comp->train_dtype_str(), c.dtype) << label;
    EXPECT_EQ(comp->bytes_per_pixel(), c.dtype == "float16" ? 2 : 4) << label;
    EXPECT_EQ(comp->dtype_np(), c.dtype == "float16" ? core::DType::f16 : core::DType::f32);
    // Compares the whole output, so construction must print exactly these two lines in this order.
    EXPECT_EQ(lines_of(out.str()),
              (std::vector<std::string>{c.first_line, "Training mode: " + c.mode}))
        << label;
  }
}

TEST(CompressorConstruction, FreshStateAndDates) {
  std::ostringstream out;
  const core::DateTime start(2024, 1, 1);
  const core::DateTime end(2024, 12, 31, 12);
  ZORVCompressor comp("auto", start, end, "native_cpu", out);
  EXPECT_EQ(comp.train_backend(), "native");
  EXPECT_EQ(comp.device(), "cpu");
  EXPECT_FALSE(comp.use_amp());
  EXPECT_EQ(comp.global_start_date(), start);
  EXPECT_EQ(comp.global_end_date(), end);
  // The metadata must start as an empty object rather than null; callers add keys such as n_bands
  // before they build a model.
  EXPECT_TRUE(comp.meta_info.is_object());
  EXPECT_TRUE(comp.meta_info.empty());
  EXPECT_EQ(comp.model, nullptr);
  EXPECT_FALSE(comp.config.has_value());
  EXPECT_FALSE(comp.volume || comp.nodata_mask_vol || comp.cpu_values || comp.cpu_mask ||
               comp.xyz_cache || comp.time_lut);
  EXPECT_EQ(comp.streaming_source, nullptr);
  EXPECT_FALSE(comp.volume_prenormalized);
}

struct RefusedCase {
  std::optional<std::string> train_dtype;
  std::optional<std::string> train_mode;
  std::string message;
};

// Each refusal must come before the first line is printed, hence the checks for an empty stream.
// Modes and types are treated differently: a mode may vary in letter case but not carry blanks,
// while a type must match exactly and must be present.
TEST(CompressorConstruction, RefusesBadModesAndTypesBeforePrinting) {
  const std::string mode_error =
      "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda";
  const std::string type_error = "Native training requires train_dtype='float16' or 'float32'.";
  const RefusedCase value_errors[] = {
      {"auto", " native_cpu", mode_error},  // blanks are not trimmed
      {"auto", "native_tpu", mode_error},
      {"auto", "native", mode_error},
      {"Float16", "native_wgpu", type_error},  // exact case
      {std::nullopt, "native_cpu", type_error},  // none is not "auto"
      {"float64", "native_cpu", type_error},
  };
  for (const auto& c : value_errors) {
    std::ostringstream out;
    expect_error<core::ValueError>(
        [&] { make_compressor(c.train_dtype, std::nullopt, std::nullopt, c.train_mode, out); },
        c.message);
    EXPECT_EQ(out.str(), "") << c.train_mode.value_or("<none>");
  }
  // These spellings are known names, so they raise MissingLibraryError instead of the ValueError
  // that an unknown mode gets.
  for (const char* mode : {"TCNN", "tcnn", "tcnn_cuda", "TCNN_Cuda"}) {
    std::ostringstream out;
    expect_error<core::MissingLibraryError>(
        [&] { make_compressor("auto", std::nullopt, std::nullopt, mode, out); },
        "train_mode 'tcnn_cuda' requires a separately built CUDA encoder environment (CUDA "
        "tensor library and tiny-cuda-nn bindings); this build has none.");
    // The direct constructor refuses it as well rather than build a
    // half-native object.
    expect_error<core::MissingLibraryError>(
        [&] { ZORVCompressor("auto", std::nullopt, std::nullopt, mode, out); });
    EXPECT_EQ(out.str(), "") << mode;
  }
  // Resolving the name succeeds and turns the short form into the full one, which shows that the
  // refusal above is a separate step after name resolution.
  EXPECT_EQ(Peer::resolve("tcnn"), "tcnn_cuda");
  EXPECT_EQ(Peer::resolve(std::nullopt), "native_wgpu");
}

// KMP_DUPLICATE_LIB_OK lets the Intel and LLVM OpenMP runtimes tolerate a second copy in one
// process. No compressor is built in this test, so the variable must already be set by the time it
// runs.
TEST(CompressorConstruction, SetsDuplicateOpenMpRuntimeSwitch) {
  const char* value = std::getenv("KMP_DUPLICATE_LIB_OK");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "TRUE");
}

// ---- Model building -------------------------------------------------------

std::unique_ptr<ZORVCompressor> compressor_with_bands(std::ostream& out,
                                                      const std::string& mode = "native_wgpu") {
  // The compressor goes on writing to this stream when it builds a model, so the stream must
  // outlive it. Callers reset the stream after this call to drop the construction lines.
  auto comp = std::make_unique<ZORVCompressor>("auto", std::nullopt, std::nullopt, mode, out);
  // A build needs n_bands and fails with a KeyError without it. The expected output sizes in the
  // model tests are multiples of this value.
  comp->meta_info["n_bands"] = 3;
  return comp;
}

// No runtime double is bound here, so the requested native_wgpu trainer cannot be had and the
// build must succeed on the CPU. The reason has to be the same in three places: the compressor,
// the trainer and the printed line.
TEST(CompressorModel, DefaultBuildFallsBackToCpuAndReportsIt) {
  std::ostringstream out;
  auto comp = compressor_with_bands(out);
  out.str("");
  comp->build_zorv_model(tiny_options());
  FitRuntime& trainer = *comp->model;
  EXPECT_EQ(&trainer, comp->model.get());
  ASSERT_TRUE(comp->native_fallback_reason.has_value());
  EXPECT_FALSE(comp->native_fallback_reason->empty());
  EXPECT_EQ(comp->native_fallback_reason, trainer.fallback_reason());
  EXPECT_EQ(lines_of(out.str()),
            (std::vector<std::string>{
                "Building ZORV Model (Quality: xy=6, t=7, disable_temporal=False)...",
                "Detected Spatial Dims: 2 (based on norm_mode=3)",
                "Native trainer ready: native_cpu (CPU, portable f32)",
                "Native WGPU unavailable; using CPU fallback: " + *comp->native_fallback_reason}));
  // The dictionary the compressor keeps is the one the trainer was given.
  const core::Json& cfg = *comp->config;
  // Pins the number of keys, so adding or removing a config entry has to be matched here and in
  // the golden file of the next test.
  EXPECT_EQ(cfg.size(), 22u);
  EXPECT_EQ(cfg["block_size"], core::Json::array({1, 1}));
  // Compares the written text because that shows the number's kind: the value must be stored as
  // the float -1.0, not as the integer -1.
  EXPECT_EQ(core::json_dumps(cfg["ref_t_for_deformation"]), "-1.0");
  EXPECT_EQ(cfg["temporal_mode"], "hash3d");
  EXPECT_EQ(trainer.output_dim(), 3);
}

// Gives options in loose forms and checks the normalised config against a stored file. A change to
// key names, order or number formatting shows up as a difference in the text.
TEST(CompressorModel, ConfigurationMatchesGolden) {
  std::ostringstream out;
  auto comp = compressor_with_bands(out, "native_cpu");
  ModelOptions options = tiny_options();
  options.ref_t_for_deformation = 0;  // an integer becomes 0.0
  options.disable_temporal = 1;       // a truth value becomes true
  options.block_size = core::Json::array({2.0, 3.9, 7});  // truncated, third dropped
  options.code_hash_size = 12;        // ignored on this backend
  options.t1d_n_levels = 4;
  out.str("");
  comp->build_zorv_model(options);
  // The banner shows the option as it was given, 1, although the config stores it as true.
  EXPECT_THAT(out.str(), HasSubstr("disable_temporal=1)..."));
  // native_cpu was asked for directly, so running on the CPU is no fallback and leaves no reason
  // behind.
  EXPECT_FALSE(comp->native_fallback_reason.has_value());
  const std::string golden =
      zorvkit::testing::read_file(zorvkit::testing::testdata_dir() / "encoder/model_config.json");
  // The stored file ends with a newline, which json_dumps does not write, so one is added before
  // comparing.
  EXPECT_EQ(core::json_dumps(*comp->config, {.indent = 2}) + "\n", golden);
  // The output covers a whole block for each band: the block_size became 2 by 3, and with 3 bands
  // that gives 18. The 1 by 1 block of the default build gives just 3.
  EXPECT_EQ(comp->model->output_dim(), 2 * 3 * 3);
}

TEST(CompressorModel, RebuildReplacesConfigModelAndReason) {
  std::ostringstream out;
  auto comp = compressor_with_bands(out);
  comp->build_zorv_model(tiny_options());
  // Kept only to compare addresses. The rebuild replaces this trainer, so the pointer must not be
  // dereferenced afterwards.
  const FitRuntime* first = comp->model.get();
  // Metadata is read again on every build, so the new band count must reach both the config and
  // the trainer's output size.
  comp->meta_info["n_bands"] = 2;
  comp->build_zorv_model(tiny_options());
  EXPECT_NE(comp->model.get(), first);
  EXPECT_EQ((*comp->config)["n_bands"], 2);
  EXPECT_EQ(comp->model->output_dim(), 2);
}

TEST(CompressorModel, GpuTrainerIsReportedWithItsCapabilities) {
  zorvkit::testing::TestRuntime runtime;
  auto gpu = runtime.install_trainer_double("wgpu");
  // The capabilities are set before the build because the ready line printed during the build
  // lists them.
  gpu->cooperative_matrix_enabled = true;
  gpu->fused_mlp_enabled = true;
  gpu->fused_mlp_min_batch = 4096;
  // Declared after the runtime it points to, so it is destroyed first; the compressor, declared
  // later still, goes before both.
  native::ScopedRuntimeBinding bind(&runtime);
  std::ostringstream out;
  auto comp = compressor_with_bands(out);
  out.str("");
  comp->build_zorv_model(tiny_options());
  EXPECT_FALSE(comp->native_fallback_reason.has_value());
  EXPECT_EQ(lines_of(out.str()).back(),
            "Native trainer ready: native_wgpu (Test GPU adapter, cooperative matrix, fused MLP "
            ">= 4096)");
}

// Weights are initialised after the config and trainer have been stored, so a failure there does
// not roll them back. This differs from the earlier failures in the next test, which leave the
// previous trainer in place.
TEST(CompressorModel, FailedWeightInitialisationKeepsTheNewConfigAndTrainer) {
  zorvkit::testing::TestRuntime runtime;
  auto gpu = runtime.install_trainer_double("wgpu");
  native::ScopedRuntimeBinding bind(&runtime);
  std::ostringstream out;
  auto comp = compressor_with_bands(out);
  gpu->fail("initialize_weights");
  out.str("");
  expect_error<core::RuntimeError>([&] { comp->build_zorv_model(tiny_options()); },
                                   "injected initialize_weights failure");
  // This compressor had no model before the call, so a non-null pointer can only come from the
  // build that failed.
  EXPECT_NE(comp->model, nullptr);
  EXPECT_TRUE(comp->config.has_value());
  EXPECT_EQ(lines_of(out.str()).size(), 2u);  // nothing after the spatial-dims line
}

struct FailureCase {
  std::string name;
  // Changes either the compressor's metadata or the options, just before the build that is
  // expected to fail.
  std::function<void(ZORVCompressor&, ModelOptions&)> setup;
  std::vector<std::string> printed;
  // True when the failure comes after the new config is stored, false when the old config must
  // survive.
  bool config_replaced;
};

// The rows follow the order of the build. A missing n_bands stops it right after the banner. A
// norm mode other than 3 or a block_size with one entry stops it after the spatial-dims line, with
// the old config intact. Deformation and latent mode are refused only once the new config is in
// place. In every row the old trainer stays.
TEST(CompressorModel, FailuresLeaveTheStateTheirStageAllows) {
  const std::string banner = "Building ZORV Model (Quality: xy=6, t=7, disable_temporal=False)...";
  const FailureCase cases[] = {
      {"norm mode 2", [](ZORVCompressor& c, ModelOptions&) { c.meta_info["norm_mode"] = 2; },
       {banner, "Detected Spatial Dims: 2 (based on norm_mode=2)"}, false},
      {"norm mode 1", [](ZORVCompressor& c, ModelOptions&) { c.meta_info["norm_mode"] = 1; },
       {banner, "Detected Spatial Dims: 3 (based on norm_mode=1)"}, false},
      {"no n_bands", [](ZORVCompressor& c, ModelOptions&) { c.meta_info.erase("n_bands"); },
       {banner}, false},
      {"short block",
       [](ZORVCompressor&, ModelOptions& o) { o.block_size = core::Json::array({2}); },
       {banner, "Detected Spatial Dims: 2 (based on norm_mode=3)"}, false},
      {"deformation", [](ZORVCompressor&, ModelOptions& o) { o.enable_deformation = true; },
       {banner, "Detected Spatial Dims: 2 (based on norm_mode=3)"}, true},
      {"latent mode", [](ZORVCompressor&, ModelOptions& o) { o.temporal_mode = "latent"; },
       {banner, "Detected Spatial Dims: 2 (based on norm_mode=3)"}, true},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto comp = compressor_with_bands(out, "native_cpu");
    // A good build comes first, so that there is a trainer and a config which the failing build
    // could disturb.
    comp->build_zorv_model(tiny_options());
    const FitRuntime* previous = comp->model.get();
    // A copy, not a reference, because the second build may overwrite the compressor's config.
    const core::Json previous_config = *comp->config;
    ModelOptions options = tiny_options();
    c.setup(*comp, options);
    out.str("");
    try {
      comp->build_zorv_model(options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const core::NativeCapabilityError&) {
      // Only the capability refusals may arrive here, and those are the rows that expect a new
      // config.
      EXPECT_TRUE(c.config_replaced) << c.name;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "native training integration currently requires cords_norm_mode=3")
          << c.name;
    } catch (const core::KeyError& e) {
      EXPECT_THAT(e.what(), HasSubstr("n_bands")) << c.name;
    } catch (const core::IndexError&) {
      EXPECT_EQ(c.name, "short block");
    }
    EXPECT_EQ(lines_of(out.str()), c.printed) << c.name;
    EXPECT_EQ(comp->model.get(), previous) << c.name;
    // Compares by value, so a row that expects a new config must change an option the config
    // records, as the deformation and latent rows do.
    EXPECT_EQ(*comp->config != previous_config, c.config_replaced) << c.name;
  }
}

// Having bands in the metadata is not enough; both ways of calling fit() must stop at the missing
// model.
TEST(CompressorFit, RefusesWithoutAModel) {
  std::ostringstream out;
  auto comp = compressor_with_bands(out);
  expect_error<core::RuntimeError>([&] { comp->fit(); }, "Build the Native model before fit().");
  expect_error<core::RuntimeError>([&] { comp->fit({.epochs = 1}, true); },
                                   "Build the Native model before fit().");
}

// ---- Batch sizing ------------------------------------------------------

struct SizingCase {
  std::string name;
  // Variables set for this row only.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Storage limit in bytes. Empty or zero means the limit is unknown, which selects the fixed
  // portable cap of 8192.
  std::optional<std::int64_t> storage;
  // Training scratch bytes for one query, used to turn the storage limit into a batch size. Empty
  // and zero both lead to the default estimate.
  std::optional<std::int64_t> scratch;
  std::int64_t request;
  // The batch to use and the reason for lowering it. An empty reason means the request was kept as
  // it was.
  BatchSizing expected;
};

// Sizing reads the live trainer through the GPU trainer double.
TEST(CompressorSizing, TrainingBatchFollowsDeviceLimitsAndEnvironment) {
  zorvkit::testing::TestRuntime runtime;
  auto gpu = runtime.install_trainer_double("wgpu");
  native::ScopedRuntimeBinding bind(&runtime);
  std::ostringstream out;
  auto comp = compressor_with_bands(out);
  comp->build_zorv_model(tiny_options());
  // Stops here if the build fell back to the CPU, since the storage limit would then have no
  // effect and the rows below would mean nothing.
  ASSERT_EQ(comp->model->device(), "wgpu");

  const std::int64_t gib = std::int64_t{1} << 30;
  // 75% of 2 GiB is 1610612736 bytes; at the default estimate of 8192 bytes per query that gives
  // 196608.
  const std::string auto_2g = "auto WGPU cap=196608 from storage limit 2048 MB at 75%, "
                              "performance max=262144";
  // Results are rounded down to a multiple of 4096 and then held to the performance maximum. One
  // byte under 1 GiB gives just under 98304, so it drops to 94208, and the maximum falls to
  // 192512. 4 GiB would allow 393216 but stops at 262144. In the "estimate 768" row, 75% of 128
  // MiB over 131072 bytes is 768, kept whole because it is below 4096. A maximum of 50000 from the
  // environment is used unrounded. The portable rows ignore unusable fraction and maximum values,
  // as neither is needed there.
  const SizingCase cases[] = {
      {"env cap", {{"ZORVKIT_NATIVE_BATCH_CAP", "65536"}}, 2 * gib, {}, 524288,
       {65536, "env cap=65536"}},
      {"env cap above request", {{"ZORVKIT_NATIVE_BATCH_CAP", " 65536 "}}, {}, {}, 4096,
       {4096, {}}},
      {"portable cap", {{"ZORVKIT_NATIVE_BATCH_FRACTION", "abc"}}, {}, {}, 524288,
       {8192, "fallback portable WGPU cap"}},
      {"portable below", {{"ZORVKIT_NATIVE_BATCH_MAX", "-1"}}, 0, {}, 4096, {4096, {}}},
      {"2 GiB", {}, 2 * gib, {}, 524288, {196608, auto_2g}},
      {"2 GiB zero scratch", {}, 2 * gib, 0, 524288, {196608, auto_2g}},
      {"1 GiB", {}, gib, {}, 524288,
       {98304, "auto WGPU cap=98304 from storage limit 1024 MB at 75%, performance max=262144"}},
      {"1 GiB - 1", {}, gib - 1, {}, 524288,
       {94208, "auto WGPU cap=94208 from storage limit 1024 MB at 75%, performance max=192512"}},
      {"4 GiB", {}, 4 * gib, {}, 524288,
       {262144, "auto WGPU cap=262144 from storage limit 4096 MB at 75%, performance max=262144"}},
      {"estimate 768", {}, 134217728, 131072, 524288,
       {768, "auto WGPU cap=768 from storage limit 128 MB at 75%, performance max=192512"}},
      {"fraction 12%", {{"ZORVKIT_NATIVE_BATCH_FRACTION", "0.125"}}, 2 * gib, {}, 524288,
       {32768, "auto WGPU cap=32768 from storage limit 2048 MB at 12%, performance max=262144"}},
      {"env max", {{"ZORVKIT_NATIVE_BATCH_MAX", "50000"}}, 2 * gib, {}, 524288,
       {50000, "auto WGPU cap=50000 from storage limit 2048 MB at 75%, performance max=50000"}},
      {"below cap", {}, 2 * gib, {}, 1000, {1000, {}}},
  };
  for (const auto& c : cases) {
    // Holds the overrides until the end of the iteration, so no row sees the variables of the one
    // before it.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    gpu->storage_limit_bytes = c.storage;
    gpu->training_scratch_bytes_per_query = c.scratch;
    // The limits are taken from the trainer anew for each row, so changing the double after the
    // build is enough.
    EXPECT_EQ(Peer::training(TrainerLimits::of(*comp->model), c.request), c.expected) << c.name;
  }

  // Other devices keep any request unless the environment caps it.
  for (const char* device : {"cpu", "cuda"}) {
    // Same 2 GiB limit as above, to show that the storage rule applies to wgpu only.
    const TrainerLimits limits{device, 2 * gib, {}};
    EXPECT_EQ(Peer::training(limits, 10'000'000), (BatchSizing{10'000'000, {}})) << device;
    // Created after the uncapped check, which must run with the variable absent.
    ScopedEnv cap("ZORVKIT_NATIVE_BATCH_CAP", "65536");
    EXPECT_EQ(Peer::training(limits, 524288), (BatchSizing{65536, "env cap=65536"})) << device;
  }
  EXPECT_EQ(Peer::training(TrainerLimits{}, 7), (BatchSizing{7, {}}));
}

struct SizingErrorCase {
  std::string variable;
  std::string value;
  std::string message;  // empty: a conversion error, text not fixed here
};

TEST(CompressorSizing, TrainingBatchErrors) {
  // The storage limit has to be known here: without it the fraction and maximum are not read, and
  // their bad values would go unnoticed.
  const TrainerLimits wgpu{"wgpu", std::int64_t{1} << 31, {}};
  expect_error<core::ValueError>([&] { Peer::training(wgpu, 0); }, "batch_size must be positive");
  const SizingErrorCase cases[] = {
      {"ZORVKIT_NATIVE_BATCH_CAP", "0", "ZORVKIT_NATIVE_BATCH_CAP must be a positive integer, got '0'"},
      {"ZORVKIT_NATIVE_BATCH_CAP", "abc",
       "ZORVKIT_NATIVE_BATCH_CAP must be a positive integer, got 'abc'"},
      {"ZORVKIT_NATIVE_BATCH_CAP", "", ""},
      {"ZORVKIT_NATIVE_BATCH_CAP", "1.5", ""},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "0",
       "ZORVKIT_NATIVE_BATCH_FRACTION must be a number in (0, 1], got '0'"},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "1.5",
       "ZORVKIT_NATIVE_BATCH_FRACTION must be a number in (0, 1], got '1.5'"},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "nan",
       "ZORVKIT_NATIVE_BATCH_FRACTION must be a number in (0, 1], got 'nan'"},
      {"ZORVKIT_NATIVE_BATCH_FRACTION", "x", ""},
      {"ZORVKIT_NATIVE_BATCH_MAX", "0", "ZORVKIT_NATIVE_BATCH_MAX must be a positive integer, got '0'"},
      {"ZORVKIT_NATIVE_BATCH_MAX", "big", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.variable, c.value);
    expect_error<core::ValueError>([&] { Peer::training(wgpu, 524288); }, c.message);
  }
  // The upper bound of the range is allowed. The whole 2 GiB at 8192 bytes per query gives 262144,
  // which is also the performance maximum.
  ScopedEnv fraction("ZORVKIT_NATIVE_BATCH_FRACTION", "1");
  EXPECT_EQ(Peer::training(wgpu, 524288).batch_size, 262144);
}

TEST(CompressorSizing, WorkloadCapOnlyWhenSwitchedOn) {
  // With the switch unset even this tiny workload keeps its batch; switched on, the same call
  // gives 1, as checked further down.
  EXPECT_EQ(Peer::workload(524288, 10, 1), (BatchSizing{524288, {}}));
  for (const char* off : {"0", "", "no", " OFF "}) {
    ScopedEnv env("ZORVKIT_NATIVE_WORKLOAD_CAP", off);
    EXPECT_EQ(Peer::workload(524288, 10, 1), (BatchSizing{524288, {}})) << off;
  }
  // A misspelt switch is refused, not read as off.
  for (const char* bad : {"enable", "bogus"}) {
    ScopedEnv env("ZORVKIT_NATIVE_WORKLOAD_CAP", bad);
    EXPECT_THROW(Peer::workload(524288, 10, 1), core::SettingError) << bad;
  }
  for (const char* on : {"1", "true", "YES", " On "}) {
    ScopedEnv env("ZORVKIT_NATIVE_WORKLOAD_CAP", on);
    // 1000000 samples over 100 epochs, spread over 2005 steps, is about 49875 per step, rounded
    // down to 49152, which is 12 times 4096.
    EXPECT_EQ(Peer::workload(524288, 1'000'000, 100),
              (BatchSizing{49152, "workload cap=49152 for 100 epochs/2005 min steps"}))
        << on;
  }
  ScopedEnv env("ZORVKIT_NATIVE_WORKLOAD_CAP", "1");
  // Without samples, or with a negative epoch count, there is no workload to size by, so the batch
  // is left alone.
  EXPECT_EQ(Peer::workload(524288, 0, 100), (BatchSizing{524288, {}}));
  EXPECT_EQ(Peer::workload(524288, 100, -1), (BatchSizing{524288, {}}));
  // 10 samples over 2005 steps is less than one per step; the result is raised to 1 because a
  // batch must not be empty.
  EXPECT_EQ(Peer::workload(524288, 10, 1),
            (BatchSizing{1, "workload cap=1 for 1 epochs/2005 min steps"}));
  // sample_count x epochs passes 2^63: no overflow, the batch stays.
  const auto big = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(Peer::workload(524288, big, big), (BatchSizing{524288, {}}));
}

// floor_multiple never returns less than 1, and a value below the multiple is kept instead of
// dropping to zero: 4095 stays 4095, while 8191 becomes 4096. A multiple of 0 or 1 means no
// rounding, and 12.9 with multiple 5 gives 10.
TEST(CompressorSizing, FloorMultipleAndMegabytes) {
  const struct {
    double value, multiple;
    std::int64_t expected;
  } floors[] = {{0, 4096, 1},    {-5, 4096, 1},      {0.5, 10, 1},     {4095, 4096, 4095},
                {8191, 4096, 4096}, {8192, 4096, 8192}, {5000, 1, 5000}, {5000, 0, 5000},
                {12.9, 5, 10}};
  for (const auto& f : floors) {
    EXPECT_EQ(Peer::floor_multiple(f.value, f.multiple), f.expected) << f.value << " " << f.multiple;
  }
  // Neither NaN nor infinity has an integer result, and each is refused with its own error type.
  expect_error<core::ValueError>([] { Peer::floor_multiple(std::nan(""), 2); });
  expect_error<core::OverflowError>(
      [] { Peer::floor_multiple(std::numeric_limits<double>::infinity(), 2); });

  // Exact halves go to the even neighbour: 0.5 MB prints as 0, 1.5 and 2.5 both print as 2, and
  // 3.5 prints as 4. One byte above half a megabyte already prints as 1.
  const struct {
    double bytes;
    const char* text;
  } mbs[] = {{0, "0 MB"},         {524288, "0 MB"},       {524289, "1 MB"},
             {1572864, "2 MB"},   {2621440, "2 MB"},      {3670016, "4 MB"},
             {768.0 * 1048576, "768 MB"}, {1048575.9, "1 MB"}};
  for (const auto& m : mbs) EXPECT_EQ(Peer::format_mb(m.bytes), m.text) << m.bytes;
}

// ---- Streaming buffers, workers, memory --------------------------------

TEST(CompressorSizing, StreamBufferCount) {
  {
    // Removes the variable for this block, so the default is tested even if the surrounding
    // environment sets it.
    ScopedEnv unset("ZORVKIT_NATIVE_STREAM_BUFFERS", std::nullopt);
    EXPECT_EQ(Peer::buffers(), 3);
  }
  for (const auto& [text, count] : {std::pair{"2", 2}, {"64", 64}, {" 5 ", 5}}) {
    ScopedEnv env("ZORVKIT_NATIVE_STREAM_BUFFERS", text);
    EXPECT_EQ(Peer::buffers(), count) << text;
  }
  // Out of range and not understood are one refusal, of one kind.
  for (const char* bad : {"1", "0", "-3", "abc", "", "1.5"}) {
    ScopedEnv env("ZORVKIT_NATIVE_STREAM_BUFFERS", bad);
    expect_error<core::SettingError>(
        [] { Peer::buffers(); },
        std::string("ZORVKIT_NATIVE_STREAM_BUFFERS must be an integer of at least 2, got '") +
            bad + "'");
  }
}

// Restores the built-in machine queries at the end of a test.
struct MachineQueryOverride {
  // Both fields hold the queries that were active before, not the ones passed in. The setters
  // return the old query as they install the new one, and the destructor puts the old ones back.
  // Overlapping overrides must therefore end in reverse order of creation, which nested scopes
  // ensure.
  AvailableMemoryQuery memory;
  ProcessorCountQuery processors;
  MachineQueryOverride(AvailableMemoryQuery m, ProcessorCountQuery p)
      : memory(set_available_memory_query(std::move(m))),
        processors(set_processor_count_query(std::move(p))) {}
  ~MachineQueryOverride() {
    set_available_memory_query(std::move(memory));
    set_processor_count_query(std::move(processors));
  }
};

TEST(CompressorSizing, PrepThreadsDefaultFromProcessorsCappedAtFour) {
  ScopedEnv unset("ZORVKIT_NATIVE_STREAM_PREP_THREADS", std::nullopt);
  // 16 processors are held to 4 threads. A count of 0, which the standard library uses for
  // "unknown", still gives one thread.
  for (const auto& [processors, threads] : {std::pair{16u, 4}, {2u, 2}, {0u, 1}, {4u, 4}}) {
    MachineQueryOverride machine({}, [p = processors] { return p; });
    EXPECT_EQ(Peer::prep_threads(), threads) << processors;
  }
  // Fixes the count at 2, so that the 32 below can only come from the environment.
  MachineQueryOverride machine({}, [] { return 2u; });
  {
    ScopedEnv env("ZORVKIT_NATIVE_STREAM_PREP_THREADS", "32");
    EXPECT_EQ(Peer::prep_threads(), 32);  // the cap applies to the default only
  }
  for (const char* bad : {"0", "-1"}) {
    ScopedEnv env("ZORVKIT_NATIVE_STREAM_PREP_THREADS", bad);
    expect_error<core::SettingError>(
        [] { Peer::prep_threads(); },
        std::string("ZORVKIT_NATIVE_STREAM_PREP_THREADS must be a positive integer, got '") +
            bad + "'");
  }
  // An empty value is an error, not a request for the default; only the error type is checked
  // here.
  ScopedEnv empty("ZORVKIT_NATIVE_STREAM_PREP_THREADS", "");
  expect_error<core::ValueError>([] { Peer::prep_threads(); });
}

TEST(CompressorSizing, AvailableMemoryQueryIsReplaceable) {
  // This machine answers from /proc/meminfo.
  const auto real = Peer::memory();
  // Stops the test before the optional is dereferenced on a machine that gives no answer.
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(*real, 0);
  {
    MachineQueryOverride machine([] { return std::optional<std::int64_t>(123456789); }, {});
    EXPECT_EQ(Peer::memory(), 123456789);
  }
  {
    // A query may report that the amount is unknown, and this must reach the caller as an empty
    // optional rather than as zero.
    MachineQueryOverride machine([] { return std::optional<std::int64_t>(); }, {});
    EXPECT_EQ(Peer::memory(), std::nullopt);
  }
  // Both overrides have ended, so an answer here shows that the built-in query was put back.
  EXPECT_TRUE(Peer::memory().has_value());
}

}  // namespace
}  // namespace zorvkit::encoder
