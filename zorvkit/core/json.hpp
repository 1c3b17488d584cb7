// JSON values and the toolkit's JSON text form.
//
// Values are nlohmann::ordered_json: objects keep insertion order, integers
// and floats stay apart. The text form is our own (the library's dump and
// parse differ from it): shortest round-trip floats always with a decimal
// point or exponent, the bare words NaN / Infinity / -Infinity, ", " and
// ": " separators on one line, an indented layout, no trailing newline.
// Re-entrant: pure functions only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorvkit::core {

using Json = nlohmann::ordered_json;

struct JsonDumpOptions {
  // < 0: one line with ", " and ": " separators; >= 0: indented layout.
  int indent = -1;
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above the BMP).
  bool ensure_ascii = false;
};

// Nesting deeper than this is rejected by the reader (hostile input).
inline constexpr int kJsonMaxDepth = 512;

// Writes `value` in the text form. Throws ValueError on invalid UTF-8 text.
std::string json_dumps(const Json& value, const JsonDumpOptions& options = {});
// Appends json_dumps(value, options) to `out` (which keeps what it held
// when this throws part-way, the text written so far after it).
void json_dump_append(std::string& out, const Json& value, const JsonDumpOptions& options = {});
// At least json_dumps(value, options).size(): exact but that a finite
// float counts as the longest text one takes (24 bytes). Walks `value`
// without writing its text or allocating; ValueError as json_dumps.
std::size_t json_text_bound(const Json& value, const JsonDumpOptions& options = {});

// Empties `value` (null afterwards) without allocating. The library's
// own release of an array or object first moves its children onto a
// stack that it allocates, and a destructor that fails to allocate ends
// the process: a tree released while memory is short (after an allocation
// failed, or in a process near its limit) goes through this first.
// Recurses once per nesting level, as the reader does.
void json_release(Json& value) noexcept;

// An empty object with room for `members` members. The library's ordered
// object copies every member when it grows (its keys are const) and
// releases the old copies itself, which allocates: an object that is to
// hold large trees is made with room for all its members, so that it
// never grows.
Json json_object(std::size_t members);

// A JSON value its owner holds as a tree that is released without
// allocating (json_release) when it ends or is replaced: the type of every
// member and local that keeps a tree whose end may come while memory is
// short (a loaded file's records, a request's body). Moved from, it holds
// null. Not thread-safe beyond the value it wraps.
class JsonTree {
 public:
  JsonTree() noexcept = default;
  // Implicit: a tree is taken as it is.
  JsonTree(Json value) noexcept : value_(std::move(value)) {}
  JsonTree(const JsonTree&) = default;
  JsonTree(JsonTree&& other) noexcept : value_(std::move(other.value_)) {}
  // What it held is released first; `other` is moved in, never copied.
  JsonTree& operator=(JsonTree other) noexcept {
    json_release(value_);
    value_ = std::move(other.value_);
    return *this;
  }
  ~JsonTree() { json_release(value_); }

  // Empties the value without allocating: an array or an object stays
  // one, empty; anything else becomes null.
  void clear() noexcept;
  // The value, moved out (null left behind).
  Json take() noexcept { return std::move(value_); }

  Json& operator*() noexcept { return value_; }
  const Json& operator*() const noexcept { return value_; }
  Json* operator->() noexcept { return &value_; }
  const Json* operator->() const noexcept { return &value_; }

 private:
  Json value_;
};

// A copy of `source` in which no allocation that fails can end the
// process: each array and object is made with room for all its children,
// and each child is appended as null and then filled, so that a copy cut
// short is a well-formed part of a tree, which is released without
// allocating before the std::bad_alloc passes on. The JSON library's own
// copy releases a half-made copy through its allocating release. The
// copy of a tree whose end may come while memory is short, wherever a
// load, an unload or a request takes one. Recurses once per nesting level.
Json json_copy(const Json& source);

// Sets the member `key` of the object `object` to `value`: the member is
// found or made first (its key's text, growth of an object made without
// room), so that when that fails `value` is still in its owner, which
// releases it without allocating; then `value` moves in and the member's
// old value is released so too. `object[key] = tree` evaluates the tree
// first and leaves it to the JSON library's release when the member
// cannot be made. A null `object` becomes an object first, as with
// `object[key]`; anything else but an object is the library's type error,
// `value` released.
void json_set(Json& object, std::string_view key, JsonTree value);

// Releases the trees of the record `owner` without allocating (its
// release_json()) when the scope it was made in is left by an exception:
// a record being built ends with nothing for the JSON library's
// allocating release. A scope left normally leaves `owner` as it is.
// Declared after `owner`, so that it runs first.
template <class Record>
class ReleaseOnThrow {
 public:
  explicit ReleaseOnThrow(Record& owner) noexcept
      : owner_(owner), in_flight_(std::uncaught_exceptions()) {}
  ReleaseOnThrow(const ReleaseOnThrow&) = delete;
  ReleaseOnThrow& operator=(const ReleaseOnThrow&) = delete;
  ~ReleaseOnThrow() {
    if (std::uncaught_exceptions() > in_flight_) owner_.release_json();
  }

 private:
  Record& owner_;
  int in_flight_;
};

// Reads the text form. Throws ValueError for malformed text, invalid UTF-8 or
// nesting deeper than `max_depth`. A key repeated in one object keeps the
// position of its first occurrence and the value of its last. Numbers stay as
// written: with a fraction or exponent a float (out of range: an infinity or
// zero), otherwise an integer (int64, or uint64 above the int64 range; wider
// integers are a ValueError). A \u escape of a lone surrogate is a
// ValueError, since texts must be valid UTF-8. Messages name the problem and
// its place: "Expecting value: line 1 column 5 (char 4)". The reader recurses
// once per nesting level, so `max_depth` also bounds its stack use.
Json json_loads(std::string_view text, int max_depth = kJsonMaxDepth);

// `bytes` as a JSON text can hold them, for bytes from outside the
// toolkit's texts (a file-system path, a message that names one): every
// byte that begins no well-formed UTF-8 sequence (utf8_sequence) becomes
// U+FFFD, the replacement character; valid UTF-8 comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at `s[i]`, or 0 when it
// is not one (stray continuation byte, overlong form, surrogate code point,
// beyond U+10FFFF, or cut short by the end of the text). On success the
// decoded code point goes to `cp`. Shared by every reader and writer that
// checks texts.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp);

}  // namespace zorvkit::core
