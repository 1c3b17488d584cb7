// YAML text to and from the toolkit's JSON values, for configuration files.
//
// Reading follows the YAML 1.2 core schema: a plain scalar is null ("",
// "~", "null"), a boolean ("true"/"false" in three casings), an integer, a
// float (decimal, exponent, .inf, .nan) or else text; a quoted scalar is
// always text; "yes", "on" and dates stay text. Integers are decimal only,
// as everywhere in the toolkit (core::read_decimal_integer: "010" is 10):
// the schema's octal and hexadecimal forms ("0o7", "0x10") stay text. Mapping keys are texts. Configuration files are outside input, so
// the reader refuses what could exhaust memory or hide a mistake: texts
// over `max_bytes`, text that is not UTF-8, nesting deeper than
// `max_depth`, more than `max_nodes` nodes once aliases are expanded (alias
// bombs), duplicate keys, more than one document, tags outside the core
// schema and complex keys. The text is read as a stream of parser events
// and each limit is checked as the event that would break it arrives, so
// time and memory stay bounded by the limits whatever the text holds.
//
// Writing produces block style (one entry per line, nested by indentation,
// keys in insertion order): texts double-quoted, floats in their shortest
// round-trip form ("1.0", "1e-05", .nan, .inf, -.inf), so every value reads
// back as the kind it was written as. A key too long for the implicit form
// is written as an explicit "? " key. Whatever yaml_dumps writes,
// yaml_loads reads back to an equal value.
//
// Re-entrant: pure functions only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zorvkit/core/json.hpp"

namespace zorvkit::core {

struct YamlLimits {
  std::int64_t max_bytes = 1 << 20;
  int max_depth = 64;
  std::int64_t max_nodes = 100000;
};

// Reads one YAML document; an empty text (or a document of comments only)
// is null. Every error is a ValueError whose message starts with
// `source_name` + ": "; parse errors and offending nodes carry
// "line L, column C" (1-based).
Json yaml_loads(std::string_view text, std::string_view source_name = "<string>",
                const YamlLimits& limits = {});

// yaml_loads of a file's text, named by its path. A file over
// `limits.max_bytes` is refused before more than that is read.
// FileNotFoundError when it does not exist, OSError when it cannot be read.
Json yaml_load_file(const std::filesystem::path& path, const YamlLimits& limits = {});

// The block-style text of `value`, ending in a newline. ValueError for a
// text or key that is not valid UTF-8.
std::string yaml_dumps(const Json& value);

}  // namespace zorvkit::core
