// A small CUDA-backend compressor on the CPU test environment, trained once
// per test program and shared, like testing/trained_compressor.hpp.
//
// The cube is the one of trained_compressor.hpp (6 frames of 8 x 8 pixels,
// 3 bands, one nodata column in the first frame: 376 valid samples), handed
// over, prepared with the defaults and given the tiny model of
// tiny_model_options(). The tensor library runs on one thread.
//
// Thread contract: call from the test thread only.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "testing/torch/fused_environment.hpp"
#include "zorvkit/encoder/fused_backend.hpp"

namespace zorvkit::testing {

// The fit settings the shared model trains with: the defaults but batches
// of 64 (2400 uniform steps).
fused_backend::FitArgs tiny_fused_fit_args();

// A new compressor built in `env` (installed only while building), with
// the cube prepared and the tiny model built; `train_dtype` "float32" or
// "float16". Its lines go to `out`.
std::unique_ptr<fused_backend::ZORVCompressor> prepared_fused_compressor(
    std::ostream& out, const CpuBackendEnvironment& env, const std::string& train_dtype = "float32");

// Mean squared error of the model over every valid training sample.
double fused_training_mse(fused_backend::ZORVCompressor& c);

struct TrainedFused {
  std::ostringstream log;
  CpuBackendEnvironment env;
  std::unique_ptr<fused_backend::ZORVCompressor> compressor;
  bool fit_result = false;
  std::string fit_output;  // what fit printed
  double initial_mse = 0.0;
  double trained_mse = 0.0;
};

// The shared model of `train_dtype` ("float32" or "float16"), trained on
// first use with tiny_fused_fit_args().
TrainedFused& trained_fused(const std::string& train_dtype = "float32");

}  // namespace zorvkit::testing
