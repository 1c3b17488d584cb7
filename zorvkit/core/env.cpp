/*
 * Reads environment variables as text, integers, real numbers, switches and words, and holds the
 * settings listed in one static table to their rules. A reader fetches the text afresh, converts
 * it, looks its name up in the table and either returns the value or throws a SettingError quoting
 * the text as it was set. Switches are the exception: their words are fixed in the reader, so no
 * lookup is made. The start check walks the same table and calls these same readers, which keeps
 * its verdict equal to theirs. The table is constant and nothing read is kept between calls.
 */
#include "zorvkit/core/env.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/integer_text.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::core {

std::optional<std::string> env_get(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty differ here: a null pointer gives nullopt, while "" gives an engaged empty
  // string. The text is copied at once, because a later change to the environment may overwrite
  // what getenv points to.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, std::string_view fallback) {
  auto value = env_get(name);
  return value ? std::move(*value) : std::string(fallback);
}

namespace {

// The kind selects which reader check_environment runs for a setting; the readers themselves do
// not look at it.
enum class Kind { kInteger, kNumber, kSwitch, kWord };

// As an upper bound infinity lets every finite number through; infinity itself is stopped earlier,
// by the finiteness test in in_range.
constexpr double kNoBound = std::numeric_limits<double>::infinity();

// One setting's rule. Numbers: at least `low` (above it when `low_open`)
// and at most `high`, always finite; integers: at least `low`; words: one
// of `words`, compared trimmed and lower-cased. `accepts` is what a refusal
// says the variable must be.
struct Setting {
  // The table fills this struct by position, so the order of the fields matters: a new one belongs
  // at the end, with a default, or the existing rows shift their meaning.
  const char* name;
  EnvScope scope;
  Kind kind;
  const char* accepts;
  double low = 0;
  bool low_open = false;
  double high = kNoBound;
  // Entries left out are null pointers, which mark the end of the list.
  // ZORVKIT_NATIVE_STREAM_FP16_MIRROR fills all ten, so a longer list needs a larger array.
  std::array<const char*, 10> words{};
};

// Shared by the table and env_switch, so that a refused switch is described in the same words
// wherever it is read.
constexpr const char* kSwitchAccepts =
    "one of 1, true, yes, on (on) or 0, false, no, off (off)";

constexpr EnvScope kTrain = EnvScope::kTraining;

// The toolkit's settings with a rule. Free texts (ZORVKIT_TMPDIR, the API
// key settings, GDAL_DATA) have none and are not listed.
const Setting kSettings[] = {
    {"ZORVKIT_NATIVE_BATCH_CAP", kTrain, Kind::kInteger, "a positive integer", 1},
    {"ZORVKIT_NATIVE_BATCH_FRACTION", kTrain, Kind::kNumber, "a number in (0, 1]", 0, true, 1},
    {"ZORVKIT_NATIVE_BATCH_MAX", kTrain, Kind::kInteger, "a positive integer", 1},
    {"ZORVKIT_NATIVE_WORKLOAD_CAP", kTrain, Kind::kSwitch, kSwitchAccepts},
    {"ZORVKIT_NATIVE_STREAM_BUFFERS", kTrain, Kind::kInteger, "an integer of at least 2", 2},
    {"ZORVKIT_NATIVE_STREAM_PREP_THREADS", kTrain, Kind::kInteger, "a positive integer", 1},
    {"ZORVKIT_NATIVE_PREP_THREADS", kTrain, Kind::kInteger, "a positive integer", 1},
    {"ZORVKIT_NATIVE_QUALITY_BATCH_MAX", kTrain, Kind::kInteger, "a positive integer", 1},
    {"ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME", kTrain, Kind::kInteger, "a positive integer", 1},
    {"ZORVKIT_IMPORTANCE_EXTRA_FRAC", kTrain, Kind::kNumber, "a finite number of at least 0", 0},
    {"ZORVKIT_STREAM_THRESHOLD_GB", kTrain, Kind::kNumber, "a finite number of at least 0", 0},
    // The empty text forces the mirror, as any "on" word does.
    {"ZORVKIT_NATIVE_STREAM_FP16_MIRROR", kTrain, Kind::kWord,
     "one of auto, 1, true, yes, on (always), 0, false, no, off (never)", 0, false, kNoBound,
     {"auto", "1", "true", "yes", "on", "0", "false", "no", "off", ""}},
    {"ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", kTrain, Kind::kNumber,
     "a finite number above 0", 0, true},
    {"ZORVKIT_CUDA_STREAM_TARGET_DTYPE", kTrain, Kind::kWord,
     "one of float16, f16, half (half targets) or float32, f32, off, 0 (32-bit targets)", 0,
     false, kNoBound, {"float16", "f16", "half", "", "float32", "f32", "off", "0"}},
    {"ZORVKIT_NATIVE_RESIDENT_POOL", kTrain, Kind::kSwitch, kSwitchAccepts},
    {"ZORVKIT_NATIVE_RESIDENT_POOL_FRACTION", kTrain, Kind::kNumber, "a number in (0, 1]", 0,
     true, 1},
    {"ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB", kTrain, Kind::kNumber,
     "a finite number of at least 0", 0},
    {"ZORVKIT_NATIVE_PERSISTENT_MAX_MB", kTrain, Kind::kNumber, "a finite number of at least 0",
     0},
    {"ZORVKIT_NATIVE_FUSED_GATHER", kTrain, Kind::kSwitch, kSwitchAccepts},
    {"ZORVKIT_WGPU_STREAM_ASYNC", kTrain, Kind::kSwitch, kSwitchAccepts},
    {"ZORVKIT_RESIDUAL_NATIVE", kTrain, Kind::kSwitch, kSwitchAccepts},
    {"ZORVKIT_RESIDUAL_FAST_PATH", kTrain, Kind::kSwitch, kSwitchAccepts},
    {"ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", EnvScope::kViewer, Kind::kInteger, "a positive integer",
     1},
    {"ZORVKIT_VIEWER_WGPU_SLOTS", EnvScope::kViewer, Kind::kInteger, "a positive integer", 1},
};

const Setting* find_setting(const char* name) {
  for (const Setting& s : kSettings) {
    if (std::strcmp(s.name, name) == 0) return &s;
  }
  return nullptr;
}

// Being noreturn, it lets env_word and env_switch end in a call to it without a return value.
[[noreturn]] void refuse(const char* name, const char* accepts, const std::string& text) {
  throw SettingError(std::string(name) + " must be " + accepts + ", got " + quote(text));
}

// With low 0 open and high 1, as for ZORVKIT_NATIVE_BATCH_FRACTION, 0 fails because 0 > 0 is
// false, while 0.5 and 1 pass. With low 0 closed, 0 passes.
bool in_range(const Setting& s, double value) {
  if (!std::isfinite(value)) return false;
  if (s.low_open ? !(value > s.low) : !(value >= s.low)) return false;
  return value <= s.high;
}

// Reads the variable through `convert`; a text it refuses becomes a
// SettingError that names the variable, since the conversion's own message
// cannot say where the text came from.
template <class Convert>
auto read_env(const char* name, std::string_view fallback, const char* expected,
              Convert convert) {
  // Fetched outside the try block so that the handler can still quote the text.
  const std::string text = env_or(name, fallback);
  try {
    return convert(Json(text));
  } catch (const Error&) {  // not a number, or beyond 64 bits
    throw SettingError(std::string(name) + " must be " + expected + ", got " + quote(text));
  }
}

}  // namespace

std::int64_t env_int(const char* name, std::string_view fallback) {
  const Setting* rule = find_setting(name);
  const char* accepts = rule == nullptr ? "an integer" : rule->accepts;
  const std::string text = env_or(name, fallback);
  // A refused text comes back as an empty optional rather than an exception, so both refusals
  // below share one form of message.
  const std::optional<std::int64_t> value = read_decimal_integer(text).value;
  if (!value) refuse(name, accepts, text);
  // Only the lower bound is tested for integers; `high` and `low_open` are not consulted. The
  // fallback passes through here too, so for a setting with low 1 a fallback of "0" is refused
  // when the variable is unset.
  if (rule != nullptr && static_cast<double>(*value) < rule->low) refuse(name, accepts, text);
  return *value;
}

double env_float(const char* name, std::string_view fallback) {
  const Setting* rule = find_setting(name);
  // Without a rule there is no range step, so NaN and infinity are returned if the conversion
  // yields them.
  if (rule == nullptr) {
    return read_env(name, fallback, "a number", [](const Json& v) { return to_float(v); });
  }
  const std::string text = env_or(name, fallback);
  double value = 0;
  try {
    value = to_float(Json(text));
  } catch (const Error&) {
    refuse(name, rule->accepts, text);
  }
  // Catches what converts but breaks the rule, such as "nan", or "-0.5" where low is 0.
  if (!in_range(*rule, value)) refuse(name, rule->accepts, text);
  return value;
}

std::string env_word(const char* name, std::string_view fallback) {
  const std::string text = env_or(name, fallback);
  // The trimmed copy is compared and returned; the untouched text is kept for the refusal, which
  // shows what was really set.
  std::string word = trimmed_lower(text);
  const Setting* rule = find_setting(name);
  if (rule == nullptr) return word;
  // The list ends at its first null entry.
  for (const char* accepted : rule->words) {
    // An empty word "" is a real entry and not the end. A table setting of another kind has only
    // null entries, so reading it here refuses every text.
    if (accepted == nullptr) break;
    if (word == accepted) return word;
  }
  refuse(name, rule->accepts, text);
}

void check_environment(std::initializer_list<EnvScope> scopes) {
  for (const Setting& s : kSettings) {
    bool wanted = false;
    // A setting has one scope and is wanted if any requested scope equals it; an empty list of
    // scopes checks nothing.
    for (EnvScope scope : scopes) wanted = wanted || scope == s.scope;
    // Unset settings must be skipped: the empty fallbacks passed below would themselves be refused
    // as numbers. A variable set to "" is still checked, and is refused as a number but accepted
    // as a switch.
    if (!wanted || !env_get(s.name)) continue;
    switch (s.kind) {
      case Kind::kInteger:
        env_int(s.name, "");
        break;
      case Kind::kNumber:
        env_float(s.name, "");
        break;
      case Kind::kSwitch:
        // The fallback only decides the result for empty text, and that result is dropped; the
        // call is made for its exception.
        env_switch(s.name, false);
        break;
      case Kind::kWord:
        env_word(s.name, "");
        break;
    }
  }
}

bool env_switch(const char* name, bool fallback) {
  const std::optional<std::string> text = env_get(name);
  if (!text) return fallback;
  const std::string word = trimmed_lower(*text);
  // White space alone counts as empty too, since trimming has already removed it.
  if (word.empty()) return fallback;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (word == on) return true;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (word == off) return false;
  }
  refuse(name, kSwitchAccepts, *text);
}

std::string trimmed_lower(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-blank text must leave here, since substr would throw when given npos as its
  // start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  // For " On " first is 1 and last is 2, so two characters are kept.
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    // Plain ASCII arithmetic, independent of the locale; bytes outside A to Z, those of UTF-8 text
    // included, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorvkit::core
