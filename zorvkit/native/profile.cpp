/*
 * Checks a model configuration against the one supported layout, collecting deviations in a list
 * and throwing them as a single message at the end.
 */
#include "zorvkit/native/profile.hpp"

#include <string>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::native {

void validate_native_config(const core::Json& model_config) {
  if (!model_config.is_object()) {
    throw core::TypeError(std::string("model_config must be a dict, not ") +
                          core::kind_name(model_config));
  }
  std::vector<std::string> issues;
  // Returns null for an absent key, so each test below is skipped and the default passes. The
  // pointer refers into model_config and is not a copy.
  auto value_of = [&](const char* k) -> const core::Json* {
    auto it = model_config.find(k);
    return it == model_config.end() ? nullptr : &*it;
  };

  if (const auto* v = value_of("type")) {
    const std::string text = core::to_text(*v);
    if (text != "HashField") issues.push_back("model type " + core::quote(text));
  }
  if (const auto* v = value_of("spatial_dims")) {
    const std::int64_t dims = core::to_int(*v);
    if (dims != 2) issues.push_back("spatial_dims=" + std::to_string(dims));
  }
  // An explicit null must be caught before to_int, since it counts as absent here.
  if (const auto* v = value_of("norm_mode"); v != nullptr && !v->is_null()) {
    if (core::to_int(*v) != 3) issues.push_back("norm_mode=" + core::to_text(*v));
  }
  if (const auto* v = value_of("enable_deformation"); v != nullptr && core::truth(*v)) {
    issues.push_back("deformation network");
  }
  if (const auto* v = value_of("temporal_mode")) {
    const std::string text = core::to_text(*v);
    if (text != "hash3d") issues.push_back("temporal_mode=" + core::quote(text));
  }
  if (issues.empty()) return;
  std::string message = "Native V1 cannot interpret ";
  // For example, spatial_dims 3 with enable_deformation true yields "spatial_dims=3, deformation
  // network", in the order of the tests above.
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) message += ", ";
    message += issues[i];
  }
  message += "; this native-only build supports norm_mode=3 hash3d models only.";
  throw core::NativeCapabilityError(message);
}

}  // namespace zorvkit::native
