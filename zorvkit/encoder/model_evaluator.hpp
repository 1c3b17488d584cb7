// What the compressor's `model` slot holds: anything that evaluates the
// current network at normalised coordinates. After training that is the
// trainer (FitRuntime); while a chunk's artifacts are built it is a decoder
// over the stored, quantized weights. The accuracy passes and the residual
// scans decode through this interface only.
#pragma once

#include <span>
#include <vector>

namespace zorvkit::encoder {

class ModelEvaluator {
 public:
  virtual ~ModelEvaluator() = default;
  // N rows of normalised (x, y, t) -> N rows of block_factor x C normalised
  // outputs, slot-major and band-minor.
  virtual std::vector<float> forward(std::span<const float> coords) = 0;
};

}  // namespace zorvkit::encoder
