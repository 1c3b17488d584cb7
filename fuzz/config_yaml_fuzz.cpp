// Hostile configuration files: reading the YAML and the sectioned settings
// fails with toolkit errors only, and an accepted configuration writes
// back to a dictionary that reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const core::Json mapping = core::yaml_loads(text, "fuzz");
    const ZORVConfig config = ZORVConfig::from_dict(mapping.is_null() ? core::Json::object() : mapping);
    (void)ZORVConfig::from_dict(core::yaml_loads(core::yaml_dumps(config.to_dict()), "saved"));
  } catch (const core::Error&) {
  }
  return 0;
}
