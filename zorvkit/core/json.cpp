#include "zorvkit/core/json.hpp"

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {

// Provisional: delegates to the library until the text-form writer and
// reader land.
std::string json_dumps(const Json& value, const JsonDumpOptions& options) {
  return value.dump(options.indent, ' ', options.ensure_ascii);
}

Json json_loads(std::string_view text, int /*max_depth*/) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(e.what());
  }
}

}  // namespace zorvkit::core
