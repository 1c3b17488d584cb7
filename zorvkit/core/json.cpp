#include "zorvkit/core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Releases the children of an array or an object (json_release) and
// leaves it empty; anything else is left as it is.
void release_children(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) json_release(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) json_release(member.second);
    members.clear();
  }
}

// Copies `source` into `slot` (null), node by node (json_copy says why).
void copy_into(Json& slot, const Json& source) {
  if (source.is_array()) {
    const auto& from = source.get_ref<const Json::array_t&>();
    slot = Json::array();
    auto& items = slot.get_ref<Json::array_t&>();
    items.reserve(from.size());
    for (const Json& item : from) copy_into(items.emplace_back(), item);
  } else if (source.is_object()) {
    slot = json_object(source.size());
    auto& members = slot.get_ref<Json::object_t&>();
    // The source's keys are distinct: each member is appended, never
    // looked up.
    for (const auto& [key, item] : source.get_ref<const Json::object_t&>()) {
      copy_into(members.emplace_back(key, nullptr).second, item);
    }
  } else {
    slot = source;  // no children: a copy that fails leaves nothing made
  }
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Out>
void append_u_escape(Out& out, std::uint32_t unit) {
  const char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(buf, 6);
}

// A sink that counts what a writer appends instead of keeping it: the
// length of a value's text, found without writing it.
class TextLength {
 public:
  TextLength& operator+=(char) {
    ++n_;
    return *this;
  }
  TextLength& operator+=(std::string_view s) {
    n_ += s.size();
    return *this;
  }
  TextLength& append(const char*, std::size_t n) {
    n_ += n;
    return *this;
  }
  TextLength& append(std::size_t n, char) {
    n_ += n;
    return *this;
  }
  std::size_t size() const noexcept { return n_; }

 private:
  std::size_t n_ = 0;
};

// The longest text float_repr gives a finite double: a sign, 17
// significant digits, the point and a four-character exponent
// ("-2.2250738585072014e-308").
constexpr std::size_t kMaxFloatText = 24;

// ---------------------------------------------------------------------------
// Writer

// Writes into `Out`: a std::string, or a TextLength that only counts.
template <class Out>
class Writer {
 public:
  Writer(const JsonDumpOptions& options, Out& out)
      : indent_(options.indent), ascii_(options.ensure_ascii), out_(out) {}

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: floating(v.get<double>()); break;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
      case Json::value_t::array: array(v, level); break;
      case Json::value_t::object: object(v, level); break;
      default:
        throw TypeError(std::string("Object of type ") +
                        (v.is_binary() ? "bytes" : "discarded") + " is not JSON serializable");
    }
  }

 private:
  template <typename Int>
  void integer(Int i) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
  }

  void floating(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d < 0 ? "-Infinity" : "Infinity";
    } else if constexpr (std::is_same_v<Out, TextLength>) {
      // Counted at its longest: formatting it only to count it would cost
      // as much as writing it.
      out_.append(kMaxFloatText, ' ');
    } else {
      out_ += float_repr(d);
    }
  }

  // Escapes what JSON requires (quotation mark, backslash, control
  // characters: the short forms \n \r \t \b \f, \u00XX for the rest) and,
  // in the ASCII variant, everything outside printable ASCII. Runs of
  // characters that need no escape are appended in one go.
  void string(std::string_view s) {
    out_ += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0) {
          throw ValueError("text is not valid UTF-8: byte 0x" + std::string{kHex[c >> 4]} +
                           kHex[c & 0xF] + " at offset " + std::to_string(i));
        }
        if (!ascii_) {
          i += n;
          continue;
        }
        out_.append(s.data() + run, i - run);
        if (cp >= 0x10000) {
          const std::uint32_t v = cp - 0x10000;
          append_u_escape(out_, 0xD800 | (v >> 10));
          append_u_escape(out_, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out_, cp);
        }
        i += n;
        run = i;
        continue;
      }
      if (c == 0x7F && !ascii_) {
        ++i;
        continue;
      }
      out_.append(s.data() + run, i - run);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default: append_u_escape(out_, c);
      }
      ++i;
      run = i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level), ' ');
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v) {
      separator(first, level + 1);
      value(item, level + 1);
    }
    if (indent_ >= 0) newline(level);
    out_ += ']';
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      separator(first, level + 1);
      string(key);
      out_ += ": ";
      value(item, level + 1);
    }
    if (indent_ >= 0) newline(level);
    out_ += '}';
  }

  void separator(bool& first, int level) {
    if (indent_ >= 0) {
      if (!first) out_ += ',';
      newline(level);
    } else if (!first) {
      out_ += ", ";
    }
    first = false;
  }

  int indent_;
  bool ascii_;
  Out& out_;
};

// ---------------------------------------------------------------------------
// Reader

// Objects larger than this get a key index, so a hostile object with many
// members costs linear time instead of quadratic.
constexpr std::size_t kIndexedObjectSize = 32;

class Reader {
 public:
  Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) {
      // Refused whole: the value read is released without allocating
      // before the message is built (which may itself run out).
      json_release(v);
      fail("Extra data", pos_);
    }
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    // Line and column help a person find the spot; the offset counts bytes.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw ValueError(what + ": line " + std::to_string(line) + " column " +
                     std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool match(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    switch (s_[pos_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Json(string());
      case 'n':
        if (match("null")) return Json(nullptr);
        break;
      case 't':
        if (match("true")) return Json(true);
        break;
      case 'f':
        if (match("false")) return Json(false);
        break;
      case 'N':
        if (match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (match("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (s_[pos_] >= '0' && s_[pos_] <= '9') return number();
    }
    fail("Expecting value", pos_);
  }

  void enter(int depth, std::size_t at) const {
    if (depth > max_depth_) {
      fail("Nesting deeper than " + std::to_string(max_depth_) + " levels", at);
    }
  }

  // A value cut short by an error (malformed text, or an allocation that
  // failed) is released with json_release: the library's own release of a
  // tree allocates, which would end the process when memory is what ran
  // out.
  Json array(int depth) {
    enter(depth, pos_);
    ++pos_;  // '['
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    try {
      do {
        skip_ws();
        Json item = value(depth);
        keep(item, [&] { items.push_back(std::move(item)); });
      } while (more(']'));
    } catch (...) {
      json_release(out);
      throw;
    }
    return out;
  }

  // After an item: true when a ',' brings another, false at `close` (either
  // consumed); anything else is an error.
  bool more(char close) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return false;
    }
    fail("Expecting ',' delimiter", pos_);
  }

  // Runs `add`, which moves `item` into its container only once nothing
  // can fail any more; when it throws, `item` is released.
  template <class Add>
  static void keep(Json& item, Add&& add) {
    try {
      add();
    } catch (...) {
      json_release(item);
      throw;
    }
  }

  // Members are gathered in a vector of their own, whose growth moves
  // them: the library's ordered map keeps its keys const, so its growth
  // would copy every member's tree and then release the old copies.
  using Members = std::vector<std::pair<std::string, Json>>;

  Json object(int depth) {
    enter(depth, pos_);
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Json::object();
    }
    Members members;
    std::unordered_map<std::string, std::size_t> index;
    try {
      do {
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != '"') {
          fail("Expecting property name enclosed in double quotes", pos_);
        }
        std::string key = string();
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
        ++pos_;
        skip_ws();
        Json item = value(depth);
        keep(item, [&] { add_member(members, index, std::move(key), item); });
      } while (more('}'));
      return to_object(members);
    } catch (...) {
      for (auto& member : members) json_release(member.second);
      throw;
    }
  }

  // Adds `item` under `key`, moved out of `item` only once nothing more
  // can fail. A repeated key keeps its first position and takes the last
  // value.
  static void add_member(Members& members, std::unordered_map<std::string, std::size_t>& index,
                         std::string key, Json& item) {
    std::size_t found = members.size();
    if (members.size() < kIndexedObjectSize) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (members[k].first == key) {
          found = k;
          break;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
      }
      if (auto it = index.find(key); it != index.end()) found = it->second;
    }
    if (found < members.size()) {
      // The value it replaces is released without allocating.
      json_release(members[found].second);
      members[found].second = std::move(item);
    } else {
      if (!index.empty()) index.emplace(key, members.size());
      members.emplace_back(std::move(key), std::move(item));
    }
  }

  // The object of `members`, moved into one allocation of its own.
  static Json to_object(Members& members) {
    Json out = json_object(members.size());
    auto& object = out.get_ref<Json::object_t&>();
    for (auto& [key, item] : members) object.emplace_back(std::move(key), std::move(item));
    return out;
  }

  std::uint32_t hex4(std::size_t at) const {
    if (s_.size() - at < 4) fail("Invalid \\uXXXX escape", at - 2);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("Invalid \\uXXXX escape", at - 2);
      }
    }
    return v;
  }

  // Reads a string token at pos_ (on the opening quote). Our texts are
  // always valid UTF-8, so raw bytes must be well-formed UTF-8 and a \u
  // escape of a surrogate must be half of a pair; a lone one is rejected.
  std::string string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    std::size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + run, pos_ - run);
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c >= 0x80) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(s_, pos_, cp);
        if (n == 0) fail("Invalid UTF-8 in string", pos_);
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.data() + run, pos_ - run);
      const std::size_t esc = pos_;
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4(pos_);
          pos_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("Lone surrogate in \\u escape", esc);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              fail("Lone surrogate in \\u escape", esc);
            }
            const std::uint32_t low = hex4(pos_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) fail("Lone surrogate in \\u escape", esc);
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail("Invalid \\escape", esc);
      }
      run = pos_;
    }
  }

  // number = -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)? ; an integer
  // stays an integer, anything with a fraction or exponent is a float.
  Json number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') fail("Expecting value", start);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool is_float = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      const std::size_t mark = pos_;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        pos_ = mark;  // not an exponent: what follows is left to the caller
      } else {
        is_float = true;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (*first == '-') {
        std::int64_t i = 0;
        auto res = std::from_chars(first, last, i);
        if (res.ec == std::errc{} && res.ptr == last) return Json(i);
      } else {
        std::uint64_t u = 0;
        auto res = std::from_chars(first, last, u);
        if (res.ec == std::errc{} && res.ptr == last) {
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(u));
          }
          return Json(u);
        }
      }
      fail("Integer does not fit in 64 bits", start);
    }
    double d = 0.0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the double range: like a float literal, it becomes an
      // infinity or (underflow) zero of the right sign.
      std::string token(first, last);
      d = std::strtod(token.c_str(), nullptr);
    } else if (res.ec != std::errc{} || res.ptr != last) {
      fail("Expecting value", start);
    }
    return Json(d);
  }

  std::string_view s_;
  int max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]) & 0xC0u;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || cont(1) != 0x80) return 0;
    cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || cont(1) != 0x80 || cont(2) != 0x80) return 0;
    cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || cont(1) != 0x80 || cont(2) != 0x80 || cont(3) != 0x80) return 0;
    cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(bytes.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string json_dumps(const Json& value, const JsonDumpOptions& options) {
  std::string out;
  json_dump_append(out, value, options);
  return out;
}

void json_dump_append(std::string& out, const Json& value, const JsonDumpOptions& options) {
  Writer<std::string>(options, out).value(value, 0);
}

std::size_t json_text_bound(const Json& value, const JsonDumpOptions& options) {
  TextLength length;
  Writer<TextLength>(options, length).value(value, 0);
  return length.size();
}

void json_release(Json& value) noexcept {
  release_children(value);
  // Empty by now, or no container: its release allocates nothing.
  value = nullptr;
}

Json json_object(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

Json json_copy(const Json& source) {
  JsonTree copy;
  copy_into(*copy, source);
  return copy.take();
}

void json_set(Json& object, std::string_view key, JsonTree value) {
  // The library turns a null value into an object before it allocates the
  // object's map, and one whose map cannot be made is left an object
  // without one; made apart, a map that cannot be made leaves it null.
  if (object.is_null()) {
    Json made(Json::value_t::object);
    object = std::move(made);
  }
  Json& member = object[std::string(key)];
  json_release(member);
  member = value.take();
}

void JsonTree::clear() noexcept {
  release_children(value_);
  if (!value_.is_array() && !value_.is_object()) value_ = nullptr;
}

Json json_loads(std::string_view text, int max_depth) {
  return Reader(text, max_depth).document();
}

}  // namespace zorvkit::core
