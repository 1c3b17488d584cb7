// Environment settings. Every reader goes through these helpers, which read
// the process environment at every call and never cache, so a long-running
// process (the viewer, the HTTP server) picks up a changed value at its next
// use. A variable set to the empty text counts as set.
//
// Each of the toolkit's own settings has one rule (its kind and range) in
// env.cpp's table; the readers below apply it whenever they read a setting
// of the table, and check_environment applies the same rules at a program's
// start, so that a value no path would accept is refused before anything is
// read, whichever path would have used it.
//
// Thread contract: reading is re-entrant; setting variables while other
// threads read them is the caller's race to avoid (tests change them only
// while no other thread runs).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zorvkit::core {

// The programs whose settings a check covers. (The server's key settings
// are free texts, judged where the keys are read.)
enum class EnvScope : unsigned {
  kTraining = 1,  // compression: `zorvkit`, compress_cube
  kViewer = 2,    // the desktop viewer's cache sizes
};

// Checks every setting of the table that belongs to one of `scopes` and is
// set, by its rule: the first text not understood, or out of its range, is a
// SettingError naming the variable and what it accepts
// ("ZORVKIT_NATIVE_STREAM_BUFFERS must be an integer of at least 2, got
// '1'"). Settings whose text is free (paths, key lists) are not checked.
void check_environment(std::initializer_list<EnvScope> scopes);

// The variable's text, or nullopt when it is unset.
std::optional<std::string> env_get(const char* name);
// The variable's text, or `fallback` when it is unset.
std::string env_or(const char* name, std::string_view fallback);
// The variable (or `fallback` text when unset) as a decimal integer through
// core::read_decimal_integer, the options' reading: surrounding white space
// accepted, a leading zero decimal ("010" is 10); other text ("0x10",
// "1_000", "1e3"), the empty text included, and values beyond 64 bits are a
// SettingError naming the variable ("ZORVKIT_X must be an integer, got
// 'abc'"). A setting of the table must also keep its range; its message
// then says the range.
std::int64_t env_int(const char* name, std::string_view fallback);
// The same as a real number through core::to_float ("nan" and "inf" words
// accepted, as the conversion does, unless the setting's rule refuses them:
// every ranged setting of the table refuses NaN and infinities).
double env_float(const char* name, std::string_view fallback);
// A setting of the table that takes one of a list of words: its text (or
// `fallback` when unset) trimmed and lower-cased; a word off the list is a
// SettingError naming the variable and the words. (Some lists hold the
// empty text, which then has a meaning of its own.)
std::string env_word(const char* name, std::string_view fallback);
// An on/off switch: 1, true, yes, on and 0, false, no, off (any case,
// trimmed); unset or the empty text is `fallback`. Any other text is a
// SettingError naming the variable and these words, so that a misspelt
// switch is never silently off.
bool env_switch(const char* name, bool fallback);
// `text` without surrounding white space, ASCII letters lower-cased: the
// form in which on/off switches and kind names are compared.
std::string trimmed_lower(std::string_view text);

}  // namespace zorvkit::core
