// A CUDA-backend compressor on the CPU test environment with a small cube
// handed over, prepared and a tiny network built (not trained: the saving
// and accuracy passes need only its parameters).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/prepared_compressor.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/encoder/fused_backend.hpp"

namespace zorvkit::testing {

// The lines of a captured output, without their line ends.
inline std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct FusedCubeOptions {
  std::int64_t t = 3, h = 5, w = 4, c = 2;
  std::int64_t bh = 1, bw = 1;
  int norm_mode = 3;
  bool use_log = false;
  std::string dtype = "float32";
  // Every `gap`-th pixel of the cube is nodata (0: none).
  std::int64_t gap = 7;
  bool global_dates = false;
};

// Physical value of pixel (t, r, c), band b: smooth, positive, per band
// offset, so every range is non-trivial.
inline float fused_cube_value(std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) {
  return static_cast<float>(100.0 + 30.0 * std::sin(0.7 * double(c) + 0.4 * double(b)) *
                                        std::cos(0.5 * double(r)) +
                            4.0 * double(t) + 15.0 * double(b));
}

class FusedCompressor {
 public:
  explicit FusedCompressor(const FusedCubeOptions& o = {})
      : options(o),
        scope(cpu_backend_environment()),
        comp(o.dtype, o.global_dates ? std::optional(core::DateTime::fromisoformat("2020-01-01")) : std::nullopt,
             o.global_dates ? std::optional(core::DateTime::fromisoformat("2020-01-05")) : std::nullopt,
             "tcnn", out) {
    const auto st = [](std::int64_t v) { return static_cast<std::size_t>(v); };
    std::vector<float> values(st(o.t * o.h * o.w * o.c));
    std::vector<std::uint8_t> nodata(st(o.t * o.h * o.w), 0);
    for (std::int64_t t = 0; t < o.t; ++t) {
      for (std::int64_t r = 0; r < o.h; ++r) {
        for (std::int64_t c = 0; c < o.w; ++c) {
          const std::int64_t p = (t * o.h + r) * o.w + c;
          if (o.gap > 0 && p % o.gap == 3) nodata[st(p)] = 1;
          for (std::int64_t b = 0; b < o.c; ++b) values[st(p * o.c + b)] = fused_cube_value(t, r, c, b);
        }
      }
    }
    core::Json stamps = core::Json::array(), times = core::Json::array();
    for (std::int64_t i = 0; i < o.t; ++i) {
      stamps.push_back("2020-01-0" + std::to_string(i + 1));
      times.push_back(o.t > 1 ? double(i) / double(o.t - 1) : 0.0);
    }
    core::Json meta{{"timestamps", stamps}, {"t_norms", times}, {"height", o.h},
                    {"width", o.w},          {"n_bands", o.c},  {"crs", "EPSG:4326"},
                    {"transform", core::Json::array({0.01, 0.0, 10.0, 0.0, -0.01, 50.0})}};
    core::HostArray cube = core::HostArray::from_vector({st(o.t), st(o.h), st(o.w), st(o.c)}, std::move(values));
    if (comp.dtype_np() == core::DType::f16) cube = cube.astype(core::DType::f16);
    comp.take_cube(cube, core::HostArray::from_bools({st(o.t), st(o.h), st(o.w)}, std::move(nodata)),
                   core::Json::array({0.01, 0.0, 10.0, 0.0, -0.01, 50.0}), std::move(meta));
    comp.prepare_training_data_optimized(o.use_log, o.norm_mode, false,
                                         core::Json::array({o.bh, o.bw}));
    torch::manual_seed(11);
    comp.build_zorv_model(tiny_model_options(o.bh, o.bw));
    out.str("");
  }

  FusedCubeOptions options;
  ScopedBackendEnvironment scope;
  std::ostringstream out;
  fused_backend::ZORVCompressor comp;
};

}  // namespace zorvkit::testing
