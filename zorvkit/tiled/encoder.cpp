#include "zorvkit/tiled/encoder.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit::tiled {

std::filesystem::path encode_tiled(const EncodeTiledOptions&, std::ostream&,
                                   const EncodeTiledHooks&) {
  throw core::NotImplementedError("encode_tiled is not built yet");
}

}  // namespace zorvkit::tiled
