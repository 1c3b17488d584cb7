// The native profile: the one network layout the native runtime interprets.
// Both adapters (trainer and decoder) run this check before they build any
// runtime object, and it runs the same way when the runtime is missing.
// Re-entrant: a pure function of its argument.
#pragma once

#include "zorvkit/core/json.hpp"

namespace zorvkit::native {

// Returns when the configuration lies inside the native profile; otherwise
// throws NativeCapabilityError naming every deviation at once:
//   "Native V1 cannot interpret <issues joined by ', '>; this native-only
//    build supports norm_mode=3 hash3d models only."
// The five tests, in this order, each reading its key with a default:
//   type (text form, default "HashField")     -> model type '<text>'
//   spatial_dims (integer, default 2)         -> spatial_dims=<integer>
//   norm_mode (absent or null passes; else integer value 3 passes)
//                                             -> norm_mode=<value as stored>
//   enable_deformation (truth, default false) -> deformation network
//   temporal_mode (text form, default hash3d) -> temporal_mode='<text>'
// No other key is read (disable_temporal changes nothing here).
// Throws TypeError when `model_config` is not an object, and the conversion
// error itself (ValueError, TypeError, OverflowError) when spatial_dims or
// norm_mode is not a number; the remaining tests then do not run.
void validate_native_config(const core::Json& model_config);

}  // namespace zorvkit::native
