// The one reading of integer text, shared by every place a person writes an
// integer for the toolkit: the programs' options, the environment settings,
// the YAML configuration and `zorvkit suggest`. A text means the number it
// spells in decimal, whatever it looks like in other notations: "010" is
// 10 and "08" is 8 (never octal), and "0x10", "0o7", "0b1", "1_000" and
// "1e3" are no integers at all, so that no place reads a text as another
// number than another place does.
//
// Re-entrant: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvkit::core {

struct IntegerText {
  std::optional<std::int64_t> value;  // none: refused
  bool out_of_range = false;          // decimal digits, but past 64 bits
};

// Reads `text` as an optional sign ("+" or "-") followed by one or more
// decimal digits, with surrounding ASCII white space allowed; any other
// text has no value. Whether a negative value (or "-0") is acceptable is
// the caller's range to judge.
IntegerText read_decimal_integer(std::string_view text);

// The same spelling read as an unsigned 64-bit integer, for values up to
// 2^64 - 1 (an 8-byte unsigned raster's nodata): none for any other text,
// a "-" sign or a value past 64 bits.
std::optional<std::uint64_t> read_decimal_unsigned(std::string_view text);

}  // namespace zorvkit::core
