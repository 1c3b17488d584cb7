// Environment settings. Every reader goes through these helpers, which read
// the process environment at every call and never cache, so a long-running
// process (the viewer, the HTTP server) picks up a changed value at its next
// use. A variable set to the empty text counts as set.
//
// Thread contract: reading is re-entrant; setting variables while other
// threads read them is the caller's race to avoid (tests change them only
// while no other thread runs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvkit::core {

// The variable's text, or nullopt when it is unset.
std::optional<std::string> env_get(const char* name);
// The variable's text, or `fallback` when it is unset.
std::string env_or(const char* name, std::string_view fallback);
// The variable (or `fallback` text when unset) as a decimal integer through
// core::to_int: surrounding white space accepted; other text, the empty
// text included, and values beyond 64 bits are a SettingError naming the
// variable ("ZORVKIT_X must be an integer, got 'abc'").
std::int64_t env_int(const char* name, std::string_view fallback);
// The same as a real number through core::to_float ("nan" and "inf" words
// accepted, as the conversion does).
double env_float(const char* name, std::string_view fallback);
// An on/off switch: 1, true, yes, on and 0, false, no, off (any case,
// trimmed); unset or the empty text is `fallback`. Any other text is a
// SettingError naming the variable and these words, so that a misspelt
// switch is never silently off.
bool env_switch(const char* name, bool fallback);
// `text` without surrounding white space, ASCII letters lower-cased: the
// form in which on/off switches and kind names are compared.
std::string trimmed_lower(std::string_view text);

}  // namespace zorvkit::core
