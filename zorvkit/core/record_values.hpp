// Value conversions applied by the records' from_dict readers: each turns a
// JSON value of whatever kind the file holds into the kind the record field
// needs, or fails with the toolkit's error kinds. Re-entrant.
#pragma once

#include <cstdint>
#include <string>

#include "zorvkit/core/json.hpp"

namespace zorvkit::core {

// Integer conversion: integers kept; floats truncated toward zero (non-finite
// -> ValueError for NaN, OverflowError for infinity or outside int64);
// true/false -> 1/0; text holding a decimal integer (optional sign,
// surrounding white space) parsed, other text -> ValueError, out-of-range
// text -> OverflowError; null, array, object -> TypeError.
std::int64_t to_int(const Json& value);

// Float conversion: numbers -> their double; true/false -> 1.0/0.0; text
// holding a decimal number (or nan/inf/infinity words, any case, with
// optional sign and surrounding white space) parsed, other text ->
// ValueError; null, array, object -> TypeError.
double to_float(const Json& value);

// Text conversion, never fails: text kept; integers as decimal digits;
// floats in the JSON text form (0.9 -> "0.9"); booleans "True"/"False";
// null "None"; arrays and objects in the one-line JSON text form.
std::string to_text(const Json& value);

// Truth value: false, null, 0, 0.0, "", [] and {} are false; all else true.
bool truth(const Json& value);

// A new array with the same elements in the same order (none converted),
// copied by json_copy (a copy cut short by memory is released without
// allocating). Anything but an array -> TypeError.
Json list_copy(const Json& value);
// A new object with the same entries in the same order (none converted),
// copied by json_copy. Anything but an object -> TypeError.
Json map_copy(const Json& value);

// Name of a value's kind as messages show it: "NoneType", "bool", "int",
// "float", "str", "list", "dict".
const char* kind_name(const Json& value);

}  // namespace zorvkit::core
