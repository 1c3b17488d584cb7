// Format constants of a ".zorv" container. `Meta` defaults its `format` and
// `version` to these; the container stack writes and checks them.
#pragma once

#include <string_view>

namespace zorvkit::format {

inline constexpr std::string_view FORMAT_NAME = "zorv";
// Readers accept every version text that begins with "0.9".
inline constexpr std::string_view FORMAT_VERSION = "0.9";

}  // namespace zorvkit::format
