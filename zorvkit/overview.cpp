#include "zorvkit/overview.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit {

bool bake_overview(const std::filesystem::path&, std::int64_t, std::int64_t, bool) {
  throw core::NotImplementedError("the overview sidecar is not built yet");
}

}  // namespace zorvkit
