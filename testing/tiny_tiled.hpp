// The tiny model as a tiled run's parameter override: its fourteen model
// keys, so that no chunk consults the planner, then `extra` (batch size,
// train mode and the like) on top.
#pragma once

#include <string>
#include <string_view>

#include "testing/tiny_config.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::testing {

inline core::Json tiny_model_override(const core::Json& extra = core::Json::object()) {
  const core::Json tiny = tiny_config();
  core::Json o = core::Json::object();
  for (std::string_view key : tiled::_MODEL_KEYS) o[std::string(key)] = tiny[std::string(key)];
  for (const auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

}  // namespace zorvkit::testing
