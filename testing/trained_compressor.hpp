// A small trained compressor shared by the tests of one test program.
//
// Every training runs at least 2005 steps, so a test program trains at most
// one model and shares it: `trained_compressor()` builds it on first use
// (generate, prepare, build the tiny model, fit once) and returns the same
// object afterwards. Tests that need a compressor of their own, prepared but
// untrained, take `prepared_tiny_compressor()`.
//
// The cube: 6 daily frames (2020-01-01 to 2020-01-06) of 8 x 8 pixels, 3
// bands, float32, a smooth function of
// position, time and band (physical values around 1000), with the pixels
// of one column of the first frame marked nodata.
//
// Thread contract: call from the test thread only.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::testing {

inline constexpr std::size_t kTinyFrames = 6, kTinyRows = 8, kTinyCols = 8, kTinyBands = 3;

// The value of the generated cube at frame t, row r, column c, band b.
float tiny_cube_value(std::size_t t, std::size_t r, std::size_t c, std::size_t b);

// The model options of tiny_config() (testing/tiny_config.hpp).
encoder::ModelOptions tiny_model_options();

// The generated cube as a hand-over: float32 volume, nodata flags and the
// meta_info entries of a loaded cube (bands, sizes, stamps, t_norms).
struct TinyCube {
  core::HostArray volume;
  core::HostArray nodata;
  core::Json meta_info;
};
TinyCube tiny_cube();

// A new compressor (`train_dtype`, `train_mode`) holding the generated cube,
// prepared in memory and with the tiny model built; its lines go to `out`.
std::unique_ptr<encoder::ZORVCompressor> prepared_tiny_compressor(
    std::ostream& out, const std::string& train_mode = "native_cpu",
    const std::string& train_dtype = "float32");

// The coordinates (x, y, t per row) and targets of every valid training
// sample of a prepared compressor, in sample order.
struct TrainingSamples {
  std::vector<float> coords;
  std::vector<float> targets;
};
TrainingSamples training_samples(const encoder::ZORVCompressor& compressor);

struct TrainedCompressor {
  // Everything the compressor prints (it outlives the compressor).
  std::ostringstream log;
  std::unique_ptr<encoder::ZORVCompressor> compressor;
  // What fit(epochs=3, batch_size=256) returned and printed.
  bool fit_result = false;
  std::string fit_output;
  // The model's mean squared error over the training samples before and
  // after training.
  double initial_mse = 0.0;
  double trained_mse = 0.0;
};

// The shared trained compressor ("native_cpu", float32), trained on first
// use with fit(epochs=3, batch_size=256) and the other defaults.
TrainedCompressor& trained_compressor();

}  // namespace zorvkit::testing
