// The native training loops behind ZORVCompressor::fit.
#include "zorvkit/encoder/compressor.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit::encoder {

bool ZORVCompressor::fit_native(const FitSettings& /*settings*/) {
  throw core::NotImplementedError("native training loop is not available yet");
}

}  // namespace zorvkit::encoder
