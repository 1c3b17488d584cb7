#include "zorvkit/encoder/twinsat.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit::encoder {

std::unique_ptr<DataSource> make_twinsat_tile_source(const std::filesystem::path&,
                                                     const core::Json&,
                                                     std::optional<core::DateTime>,
                                                     std::optional<core::DateTime>,
                                                     const core::Json&) {
  throw core::NotImplementedError("the HLS granule source (dataset_mode='twinsat') is not built yet");
}

}  // namespace zorvkit::encoder
