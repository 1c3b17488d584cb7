// Lookup helpers shared by the record readers (meta.json, the chunk record,
// manifest.json): one wording for missing keys and wrong kinds.
#pragma once

#include <string>

#include "zorvkit/core/json.hpp"

namespace zorvkit::core::record {

// Throws TypeError unless `d` is a JSON object; `record` names the reader.
void require_object(const core::Json& d, const char* record);

// The value under `key`, or nullptr when the key is missing.
const core::Json* find(const core::Json& d, const std::string& key);

// The value under `key`, or nullptr when the key is missing or holds null.
const core::Json* find_set(const core::Json& d, const std::string& key);

// The value under `key`; throws KeyError naming the key when it is missing.
const core::Json& require_key(const core::Json& d, const std::string& key);

// Throws TypeError unless `v` is an array; `what` names the value.
const core::Json& require_array(const core::Json& v, const std::string& what);

}  // namespace zorvkit::core::record
