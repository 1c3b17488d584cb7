// Weight upload shared by RuntimeEval, its CPU retry and the decoder pool.
#pragma once

#include <cstdint>

#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/gpu_recipe.hpp"

namespace zorvkit::reader::detail {

struct UploadResult {
  std::int64_t loaded = 0;        // the runtime's load result
  bool quantized = false;         // went up through the recipe upload
  std::int64_t upload_bytes = 0;  // encoded payload bytes, or 4 per float32 weight
};

// Uploads `values` into `decoder`. A packed record goes through the
// decoder's recipe upload when it offers one; a ValueError or RuntimeError
// there (NativeCapabilityError and NotImplementedError included) is
// swallowed and the record is decoded and uploaded as float32 instead. Every
// other failure propagates. TypeError for a null buffer or record.
UploadResult upload_native_weights(native::RuntimeDecoder& decoder, const HostWeights& values);

// The float32 device footprint of `values`: 4 bytes per weight.
std::int64_t float32_footprint(const HostWeights& values);

// Forgets the process-wide adapter choice (index and name filter), as at
// start-up; for tests that need a clean process state.
void reset_wgpu_adapter_choice();

}  // namespace zorvkit::reader::detail
