/*
 * Exercises the tcnn_cuda training backend on a machine without a GPU by installing a backend
 * environment whose bindings run on the CPU and record the calls made to them. The tests go from
 * the outside in: resolving the train mode, choosing the compressor class, constructing the
 * compressor, then building its model from meta_info and the model options. What the code under
 * test sees depends on the scoped environment alive at that moment, so a scope has to be opened
 * before a mode is resolved or a compressor is made. Printed output is captured in a string stream
 * and compared line by line, which makes the wording and order of messages part of the contract.
 */
#include "zorvkit/encoder/fused_backend.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/expect_error.hpp"
#include "testing/torch/fused_environment.hpp"
#include "testing/trained_compressor.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::fused_backend {
namespace {

using testing::cpu_backend_environment;
using testing::expect_error;
using testing::ScopedBackendEnvironment;
using testing::UnregisteredBackend;

// Expected on three paths: a probe that returns false, a probe that throws an ordinary error, and
// the production environment.
const std::string kNoTinyCudaNn =
    "train_mode 'tcnn_cuda' needs tiny-cuda-nn's bindings for the tensor library, loadable as "
    "'tinycudann'; build and install tiny-cuda-nn for your CUDA and tensor-library setup first.";
// The resolver and the compressor's constructor are both held to this text.
const std::string kModeError = "fused backend only supports train_mode='tcnn_cuda'";

// A final newline adds no empty element: "a\nb\n" gives {"a", "b"}, and empty text gives an empty
// vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An environment like the CPU one whose probe is replaced.
std::shared_ptr<const BackendEnvironment> with_probe(std::function<bool()> probe,
                                                     bool cuda = true) {
  // The environment is copied before the hooks are replaced, so the overrides do not reach the
  // object that cpu_backend_environment() handed out.
  auto env = std::make_shared<BackendEnvironment>(*cpu_backend_environment().env);
  env->has_tinycudann = std::move(probe);
  env->cuda_available = [cuda] { return cuda; };
  return env;
}

// Letter case is ignored, the short name "tcnn" is an alias, and an unset or empty mode falls back
// to "tcnn_cuda".
TEST(FusedBackendMode, ResolutionThroughTheEnvironment) {
  ScopedBackendEnvironment scope(cpu_backend_environment());
  for (const std::optional<std::string>& mode :
       {std::optional<std::string>("tcnn_cuda"), std::optional<std::string>("TCNN"),
        std::optional<std::string>("Tcnn_Cuda"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    EXPECT_EQ(_resolve_train_mode(mode), "tcnn_cuda") << mode.value_or("<unset>");
  }
  // The leading space shows that a name is not trimmed before it is matched.
  for (const char* mode : {" tcnn_cuda", "native_cuda", "abc"}) {
    expect_error<core::ValueError>([&] { _resolve_train_mode(mode); }, kModeError);
  }

  {
    // Library and CUDA are both missing here, and the library is the one reported. The next block
    // supplies the library and removes only CUDA.
    ScopedBackendEnvironment none(with_probe([] { return false; }, false));
    expect_error<core::MissingLibraryError>([] { _resolve_train_mode("tcnn"); }, kNoTinyCudaNn);
  }
  {
    ScopedBackendEnvironment no_cuda(with_probe([] { return true; }, false));
    try {
      _resolve_train_mode("tcnn");
      // Reached only when nothing was thrown; without it the block would pass in silence.
      ADD_FAILURE() << "no error without CUDA";
    } catch (const core::RuntimeError& e) {
      // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
      // the message has this prefix.
      EXPECT_EQ(std::string(e.what()).rfind("train_mode='tcnn_cuda'", 0), 0u) << e.what();
      // The catch clause also takes subclasses, so the cast is needed to rule out a
      // NotImplementedError.
      EXPECT_EQ(dynamic_cast<const core::NotImplementedError*>(&e), nullptr);
    }
  }
  {
    // An ordinary error of the probe means "not loadable"; an interruption
    // is the user's and passes through both functions.
    ScopedBackendEnvironment failing(with_probe([]() -> bool { throw core::ValueError("bad .so"); }));
    EXPECT_FALSE(_has_tinycudann());
    // CUDA is left available by the default argument, so the failing probe alone leads to this
    // error.
    expect_error<core::MissingLibraryError>([] { _resolve_train_mode(); }, kNoTinyCudaNn);
  }
  {
    ScopedBackendEnvironment interrupted(
        with_probe([]() -> bool { throw core::Interrupted("stop"); }));
    EXPECT_THROW(_has_tinycudann(), core::Interrupted);
    EXPECT_THROW(_resolve_train_mode(), core::Interrupted);
  }
}

// One stream is shared by all the cases, so an empty check also covers the cases before it.
TEST(FusedBackendMode, ClassSelection) {
  register_backend();
  register_backend();  // idempotent
  std::ostringstream out;
  {
    // The factory acts as if no CUDA backend were registered while this object lives. The block
    // closes before the cases that need the registration.
    UnregisteredBackend unregistered;
    expect_error<core::MissingLibraryError>(
        [&] { encoder::make_compressor("auto", std::nullopt, std::nullopt, "tcnn_cuda", out); },
        "train_mode 'tcnn_cuda' requires a separately built CUDA encoder environment (CUDA "
        "tensor library and tiny-cuda-nn bindings); this build has none.");
  }
  // This machine has neither tiny-cuda-nn nor CUDA: the production
  // environment refuses with the missing library, before any line.
  {
    ScopedBackendEnvironment production(production_environment());
    expect_error<core::MissingLibraryError>(
        [&] { encoder::make_compressor("auto", std::nullopt, std::nullopt, "TCNN", out); },
        kNoTinyCudaNn);
    EXPECT_EQ(out.str(), "");
    EXPECT_THROW(production_environment()->memory_info(), core::RuntimeError);
  }
  {
    ScopedBackendEnvironment cpu(cpu_backend_environment());
    auto c = encoder::make_compressor("float32", std::nullopt, std::nullopt, "tcnn", out);
    // The unqualified name is the class of this namespace; the native case below tests for
    // encoder::ZORVCompressor instead.
    auto* fused = dynamic_cast<ZORVCompressor*>(c.get());
    ASSERT_NE(fused, nullptr);
    EXPECT_EQ(fused->train_mode(), "tcnn_cuda");
    EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{"Using Float32 (High Precision) Mode.",
                                                             "Training mode: tcnn_cuda"}));
  }
  // Drops the two lines of the CUDA case, so that the comparison below sees the native output
  // alone.
  out.str("");
  auto native = encoder::make_compressor("float32", std::nullopt, std::nullopt, "native_cpu", out);
  EXPECT_NE(dynamic_cast<encoder::ZORVCompressor*>(native.get()), nullptr);
  EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{"Using Float32 (High Precision) Mode.",
                                                           "Training mode: native_cpu"}));
}

TEST(FusedBackendConstruction, TrainTypesAndSettings) {
  ScopedBackendEnvironment scope(cpu_backend_environment());
  struct Case {
    std::optional<std::string> train_dtype;
    bool amp;
    core::DType np;
    torch::ScalarType torch_type;
    int bytes;
    std::string dtype_str;
    std::string line;
  };
  const std::string half = "Using Float16 (Mixed Precision) Mode.";
  // Bytes per pixel follow the chosen type, 2 for half and 4 for single precision.
  const Case cases[] = {
      {"auto", true, core::DType::f16, torch::kHalf, 2, "float16", half},
      {"float16", true, core::DType::f16, torch::kHalf, 2, "float16", half},
      {"float32", false, core::DType::f32, torch::kFloat, 4, "float32",
       "Using Float32 (High Precision) Mode."},
      // A misspelt single-precision name is half precision, kept as given.
      {"Float32", true, core::DType::f16, torch::kHalf, 2, "Float32", half},
  };
  const core::DateTime start(2020, 1, 1), end(2021, 1, 1);
  for (const auto& c : cases) {
    std::ostringstream out;
    ZORVCompressor comp(c.train_dtype, start, end, "tcnn", out);
    const std::string label = c.train_dtype.value_or("<unset>");
    EXPECT_EQ(comp.use_amp(), c.amp) << label;
    EXPECT_EQ(comp.dtype_np(), c.np) << label;
    EXPECT_EQ(comp.dtype_torch(), c.torch_type) << label;
    EXPECT_EQ(comp.bytes_per_pixel(), c.bytes) << label;
    EXPECT_EQ(comp.train_dtype_str(), c.dtype_str) << label;
    EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{c.line, "Training mode: tcnn_cuda"}));
    EXPECT_EQ(comp.train_mode(), "tcnn_cuda");
    EXPECT_EQ(comp.train_backend(), "tcnn");
    EXPECT_EQ(comp.device(), "cuda");
    EXPECT_EQ(comp.global_start_date(), start);
    EXPECT_EQ(comp.global_end_date(), end);
    ASSERT_NE(comp.loader(), nullptr);
    EXPECT_TRUE(comp.meta_info.is_object() && comp.meta_info.empty());
    // A fresh compressor holds neither a model nor data. The null model matters to fit, which uses
    // it to tell that build_zorv_model has not run.
    EXPECT_FALSE(comp.model || comp.cpu_values.defined() || comp.cpu_mask.defined() ||
                 comp.time_lut.defined() || comp.xyz_cache.defined() || comp.streaming_source);
  }
  std::ostringstream out;
  expect_error<core::ValueError>([&] { ZORVCompressor("auto", std::nullopt, std::nullopt, "native_cpu", out); },
                                 kModeError);
  // The mode is rejected before the precision line is printed, so a failed construction leaves the
  // stream untouched.
  EXPECT_EQ(out.str(), "");
}

// ---- Model building ---------------------------------------------------------

struct ModelFixture {
  // Members are initialised in declaration order: the environment, the scope that installs it, the
  // stream, then the compressor that uses both. Moving comp up would construct it outside the
  // scope and before its stream exists.
  testing::CpuBackendEnvironment cpu = cpu_backend_environment();
  ScopedBackendEnvironment scope{cpu};
  std::ostringstream out;
  ZORVCompressor comp{"auto", std::nullopt, std::nullopt, "tcnn_cuda", out};
  // Removes the two lines printed by the constructor, so tests see only the output of model
  // building.
  ModelFixture() { out.str(""); }
};

TEST(FusedBackendModel, SpatialDimsFromTheNormMode) {
  struct Case {
    std::optional<core::Json> norm_mode;
    int dims;
    std::string named;
  };
  // Modes 2 and 3 give two spatial dimensions and the others listed give three. An unset mode is
  // treated and reported as 3, hence 2 dimensions and the name "3" in the first row.
  const Case cases[] = {{std::nullopt, 2, "3"}, {0, 3, "0"}, {1, 3, "1"},
                        {2, 2, "2"},            {3, 2, "3"}, {4, 3, "4"}};
  for (const auto& c : cases) {
    // A new fixture for each case keeps a norm_mode from carrying over into the row that leaves it
    // unset.
    ModelFixture f;
    f.comp.meta_info["n_bands"] = 3;
    if (c.norm_mode) f.comp.meta_info["norm_mode"] = *c.norm_mode;
    f.comp.build_zorv_model(testing::tiny_model_options());
    const auto lines = lines_of(f.out.str());
    // A fatal assertion, because the next check indexes the second line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Detected Spatial Dims: " + std::to_string(c.dims) +
                            " (based on norm_mode=" + c.named + ")");
    EXPECT_EQ((*f.comp.config)["spatial_dims"], c.dims);
    EXPECT_EQ(f.comp.model->settings().spatial_dims, c.dims);
  }
}

TEST(FusedBackendModel, ConfigurationAndNetwork) {
  ModelFixture f;
  f.comp.meta_info["n_bands"] = 2;
  encoder::ModelOptions options = testing::tiny_model_options();
  options.block_size = core::Json::array({2, 2});
  // Given as the integer 1: the banner prints it as 1, while the configuration stores it as true.
  options.disable_temporal = 1;
  f.comp.build_zorv_model(options);
  EXPECT_EQ(lines_of(f.out.str()).front(), "Building ZORV Model (Quality: xy=6, t=7, disable_temporal=1)...");

  const core::Json& cfg = *f.comp.config;
  std::vector<std::string> keys;
  for (const auto& [k, v] : cfg.items()) keys.push_back(k);
  // Compares the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "type", "train_mode", "n_bands", "xy_hash_size", "xy_base_resolution",
                      "xy_n_levels", "xy_per_level_scale", "xy_features_per_level", "t_hash_size",
                      "t_base_resolution", "t_n_levels", "t_per_level_scale",
                      "t_features_per_level", "spatial_scale", "decoder_hidden",
                      "n_hidden_layers", "spatial_dims", "disable_temporal", "block_size",
                      "temporal_mode"}));
  EXPECT_EQ(cfg["type"], "HashField");
  EXPECT_EQ(cfg["train_mode"], "tcnn_cuda");
  EXPECT_EQ(cfg["n_bands"], 2);
  EXPECT_EQ(cfg["xy_hash_size"], 6);
  EXPECT_EQ(cfg["xy_per_level_scale"], 2.0);
  EXPECT_EQ(cfg["disable_temporal"], true);
  EXPECT_EQ(cfg["block_size"], core::Json::array({2, 2}));
  EXPECT_EQ(cfg["temporal_mode"], "hash3d");

  // The stand-in saw the spatial grid and the decoder built from the
  // settings (no temporal grid: it is disabled).
  const auto calls = f.cpu.bindings->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].factory, "Encoding");
  EXPECT_EQ(calls[0].n_input_dims, 2);
  EXPECT_EQ(calls[0].config["n_levels"], 3);
  EXPECT_EQ(calls[0].config["log2_hashmap_size"], 6);
  EXPECT_EQ(calls[0].config["n_features_per_level"], 2);
  EXPECT_EQ(calls[1].factory, "Network");
  // Two bands times the four positions of a 2 by 2 block make 8 outputs.
  EXPECT_EQ(calls[1].n_output_dims, 2 * 4);
  EXPECT_EQ(calls[1].config["n_neurons"], 16);
  EXPECT_EQ(calls[1].config["n_hidden_layers"], 2);
  const auto& s = f.comp.model->settings();
  EXPECT_EQ(s.block_size, (std::vector<std::int64_t>{2, 2}));
  EXPECT_TRUE(s.disable_temporal);
  EXPECT_FALSE(s.code_hash_size || s.t1d_hash_size);
  for (const auto& p : f.comp.model->parameters()) EXPECT_EQ(p.device(), torch::Device(torch::kCPU));

  // A second call replaces both; without n_bands nothing is replaced and
  // the error comes after the banner.
  const auto first = f.comp.model;
  f.comp.build_zorv_model(testing::tiny_model_options());
  EXPECT_NE(f.comp.model, first);
  EXPECT_EQ((*f.comp.config)["block_size"], core::Json::array({1, 1}));
  const auto second = f.comp.model;
  // The configuration's content is saved, not the handle to it, so a change made in place would
  // show as well.
  const core::Json second_config = *f.comp.config;
  f.comp.meta_info.erase("n_bands");
  f.out.str("");
  expect_error<core::KeyError>([&] { f.comp.build_zorv_model(options); });
  // The single line is the banner; the error is thrown before the spatial dimensions are reported.
  EXPECT_EQ(lines_of(f.out.str()).size(), 1u);
  EXPECT_EQ(f.comp.model, second);
  EXPECT_EQ(*f.comp.config, second_config);
}

}  // namespace
}  // namespace zorvkit::fused_backend
