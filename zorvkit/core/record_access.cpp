/*
 * Looks up and checks JSON values without copying them: the pointers and references returned point
 * into the caller's document and last only as long as it does. find() does the search, and the
 * other two lookups build on it.
 */
#include "zorvkit/core/record_access.hpp"

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::core::record {

void require_object(const core::Json& d, const char* record) {
  if (!d.is_object()) {
    throw core::TypeError(std::string(record) + ".from_dict expects a dict, not '" +
                          core::kind_name(d) + "'");
  }
}

const core::Json* find(const core::Json& d, const std::string& key) {
  const auto it = d.find(key);
  // A pointer lets callers test for absence without needing the document's end iterator.
  return it == d.end() ? nullptr : &*it;
}

const core::Json* find_set(const core::Json& d, const std::string& key) {
  const core::Json* v = find(d, key);
  // Callers that must tell a null entry from a missing key need find() instead.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

const core::Json& require_key(const core::Json& d, const std::string& key) {
  const core::Json* v = find(d, key);
  if (v == nullptr) throw core::KeyError(core::quote(key));
  return *v;
}

const core::Json& require_array(const core::Json& v, const std::string& what) {
  if (!v.is_array()) {
    throw core::TypeError(what + " must be a list, not '" + core::kind_name(v) + "'");
  }
  return v;
}

}  // namespace zorvkit::core::record
