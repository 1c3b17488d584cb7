#include "zorvkit/core/yaml.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include <yaml.h>
#include <yaml-cpp/yaml.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/integer_text.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string where(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

std::string where(const yaml_mark_t& mark) { return where(mark.line, mark.column); }

// Line and column (0-based, columns in characters) of byte `offset`.
std::string where_offset(std::string_view text, std::size_t offset) {
  std::size_t line = 0;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0u) != 0x80u) {
      ++column;
    }
  }
  return where(line, column);
}

// The event parser owns its libyaml state and the current event.
class EventStream {
 public:
  EventStream(std::string_view text, std::string_view prefix) : text_(text), prefix_(prefix) {
    if (yaml_parser_initialize(&parser_) == 0) throw RuntimeError("YAML parser cannot start");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventStream() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event; valid until the following call.
  const yaml_event_t& next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (yaml_parser_parse(&parser_, &event_) == 0) fail_parse();
    has_event_ = true;
    return event_;
  }

 private:
  [[noreturn]] void fail_parse() const {
    const std::string problem = parser_.problem != nullptr ? parser_.problem : "malformed YAML";
    switch (parser_.error) {
      case YAML_READER_ERROR:
        throw ValueError(prefix_ + where_offset(text_, parser_.problem_offset) + ": " + problem);
      case YAML_SCANNER_ERROR:
      case YAML_PARSER_ERROR: {
        std::string message = prefix_ + where(parser_.problem_mark) + ": " + problem;
        if (parser_.context != nullptr) message += " (" + std::string(parser_.context) + ")";
        throw ValueError(message);
      }
      default:
        throw ValueError(prefix_ + problem);
    }
  }

  std::string_view text_;
  std::string prefix_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// A node being built: a sequence or a mapping still open, or the document.
struct OpenNode {
  Json value;
  bool is_map = false;
  std::int64_t first_node = 0;       // the node count when it opened
  std::string anchor;                // empty: none
  std::optional<std::string> key;    // a mapping's key waiting for its value
};

// What an anchor names: its value and the nodes it stands for once expanded.
struct Anchored {
  Json value;
  std::int64_t nodes = 0;
  std::optional<std::string> key_text;  // a scalar's text, usable as a key
};

// Builds one document from the events. Every limit is checked as the event
// that would break it arrives, so neither a huge nesting nor an alias bomb
// is ever built: memory stays proportional to max_nodes.
class Builder {
 public:
  Builder(std::string_view source_name, const YamlLimits& limits)
      : name_(source_name), limits_(limits) {}

  Json run(std::string_view text) {
    EventStream events(text, std::string(name_) + ": ");
    std::int64_t documents = 0;
    Json result;
    for (;;) {
      const yaml_event_t& ev = events.next();
      if (ev.type == YAML_STREAM_END_EVENT) break;
      if (ev.type == YAML_DOCUMENT_START_EVENT) {
        if (++documents > 1) {
          // Count the rest without building them, for the message.
          while (true) {
            const yaml_event_t& rest = events.next();
            if (rest.type == YAML_STREAM_END_EVENT) break;
            if (rest.type == YAML_DOCUMENT_START_EVENT) ++documents;
          }
          fail("holds " + std::to_string(documents) + " YAML documents, expected one");
        }
        result = document(events);
      }
    }
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError(std::string(name_) + ": " + what);
  }

  static std::string text_of(const yaml_char_t* p) {
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
  }

  void count(std::int64_t n) {
    if (n > limits_.max_nodes - nodes_) {
      fail("more than " + std::to_string(limits_.max_nodes) + " nodes after alias expansion");
    }
    nodes_ += n;
  }

  // Events up to the document's end, as one value.
  Json document(EventStream& events) {
    stack_.clear();
    stack_.push_back(OpenNode{});
    bool have_root = false;
    for (;;) {
      const yaml_event_t& ev = events.next();
      switch (ev.type) {
        case YAML_DOCUMENT_END_EVENT:
          return have_root ? std::move(stack_.front().value) : Json();
        case YAML_SCALAR_EVENT:
          scalar_event(ev);
          have_root = true;
          break;
        case YAML_ALIAS_EVENT:
          alias_event(ev);
          have_root = true;
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          open_event(ev);
          have_root = true;
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close_event();
          break;
        default:
          fail("unexpected YAML event at " + where(ev.start_mark));
      }
    }
  }

  bool expecting_key() const {
    const OpenNode& top = stack_.back();
    return stack_.size() > 1 && top.is_map && !top.key;
  }

  // Adds a finished value to the node that holds it.
  void place(Json value) {
    OpenNode& top = stack_.back();
    if (stack_.size() == 1) {
      top.value = std::move(value);
    } else if (top.is_map) {
      top.value[*top.key] = std::move(value);
      top.key.reset();
    } else {
      top.value.push_back(std::move(value));
    }
  }

  void take_key(std::string key, const yaml_mark_t& mark) {
    OpenNode& top = stack_.back();
    if (top.value.contains(key)) fail("duplicate key " + quote(key) + " at " + where(mark));
    top.key = std::move(key);
  }

  // Each anchor keeps a copy of its value; the copies share one budget of
  // max_nodes, so nested anchors cannot multiply the memory held.
  void remember(const std::string& anchor, const Json& value, std::int64_t nodes,
                std::optional<std::string> key_text) {
    if (anchor.empty()) return;
    if (nodes > limits_.max_nodes - anchored_nodes_) {
      fail("more than " + std::to_string(limits_.max_nodes) + " nodes after alias expansion");
    }
    anchored_nodes_ += nodes;
    anchors_[anchor] = Anchored{value, nodes, std::move(key_text)};
  }

  void scalar_event(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    const std::string text(reinterpret_cast<const char*>(sc.value), sc.length);
    const std::string tag = text_of(sc.tag);
    const std::string anchor = text_of(sc.anchor);
    const bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
    count(1);
    if (expecting_key()) {
      // Keys are texts whatever they look like; an untagged plain null
      // ("", "~", "null") is no key at all.
      if (plain && tag.empty() && is_null_text(text)) {
        fail("mapping keys must be scalars, at " + where(ev.start_mark));
      }
      if (!tag.empty() && tag != "!" && !tag.starts_with(kCoreTagPrefix)) {
        fail("unsupported tag " + quote(tag) + " at " + where(ev.start_mark));
      }
      remember(anchor, text, 1, text);
      take_key(text, ev.start_mark);
      return;
    }
    Json value = scalar(text, tag, plain, ev.start_mark);
    remember(anchor, value, 1, text);
    place(std::move(value));
  }

  void alias_event(const yaml_event_t& ev) {
    const std::string name = text_of(ev.data.alias.anchor);
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) fail("unknown alias " + quote(name) + " at " + where(ev.start_mark));
    const Anchored& target = it->second;
    if (expecting_key()) {
      if (!target.key_text) fail("mapping keys must be scalars, at " + where(ev.start_mark));
      count(1);
      take_key(*target.key_text, ev.start_mark);
      return;
    }
    // Checked before the copy: the expanded size is known from the anchor.
    count(target.nodes);
    place(target.value);
  }

  void open_event(const yaml_event_t& ev) {
    const bool is_map = ev.type == YAML_MAPPING_START_EVENT;
    if (expecting_key()) fail("mapping keys must be scalars, at " + where(ev.start_mark));
    const std::string tag = text_of(is_map ? ev.data.mapping_start.tag : ev.data.sequence_start.tag);
    const std::string anchor =
        text_of(is_map ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor);
    // stack_ holds the document node, so its size is one more than the
    // number of collections around the new one.
    if (static_cast<std::int64_t>(stack_.size()) > limits_.max_depth) {
      fail(where(ev.start_mark) + ": nesting deeper than " + std::to_string(limits_.max_depth) +
           " levels");
    }
    if (!tag.empty() && tag != "!" &&
        tag != std::string(kCoreTagPrefix) + (is_map ? "map" : "seq")) {
      fail("unsupported tag " + quote(tag) + " at " + where(ev.start_mark));
    }
    count(1);
    OpenNode node;
    node.value = is_map ? Json::object() : Json::array();
    node.is_map = is_map;
    node.first_node = nodes_;
    node.anchor = anchor;
    stack_.push_back(std::move(node));
  }

  void close_event() {
    OpenNode node = std::move(stack_.back());
    stack_.pop_back();
    remember(node.anchor, node.value, nodes_ - node.first_node + 1, std::nullopt);
    place(std::move(node.value));
  }

  static bool is_null_text(const std::string& text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
  }

  Json scalar(const std::string& text, const std::string& tag, bool plain, const yaml_mark_t& mark) {
    if (tag.empty()) return plain ? resolve_plain(text, mark) : Json(text);
    if (tag == "!") return text;  // non-specific: always text
    if (!tag.starts_with(kCoreTagPrefix)) {
      fail("unsupported tag " + quote(tag) + " at " + where(mark));
    }
    const std::string kind = tag.substr(kCoreTagPrefix.size());
    if (kind == "str") return text;
    const Json value = resolve_plain(text, mark);
    const bool matches = (kind == "null" && value.is_null()) ||
                         (kind == "bool" && value.is_boolean()) ||
                         (kind == "int" && value.is_number_integer()) ||
                         (kind == "float" && value.is_number());
    if (!matches) {
      fail("value " + quote(text) + " does not match its tag " + quote(tag) + " at " + where(mark));
    }
    if (kind == "float") return value.get<double>();
    return value;
  }

  Json resolve_plain(const std::string& text, const yaml_mark_t& mark) const {
    static const std::regex kNull("~|null|Null|NULL|");
    static const std::regex kBool("true|True|TRUE|false|False|FALSE");
    // Integers are decimal only, as every integer the toolkit reads
    // (core::read_decimal_integer): the core schema's "0o7" and "0x10" stay
    // texts, so an integer key refuses them instead of taking a number the
    // options and environment settings would refuse.
    static const std::regex kDec("[-+]?[0-9]+");
    static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    static const std::regex kInf(R"([-+]?\.(inf|Inf|INF))");
    static const std::regex kNan(R"(\.(nan|NaN|NAN))");
    // Every pattern is a short token: longer texts skip the regex engine,
    // whose backtracking grows with the text.
    if (text.size() > 400) return text;
    if (std::regex_match(text, kNull)) return nullptr;
    if (std::regex_match(text, kBool)) return text[0] == 't' || text[0] == 'T';
    if (std::regex_match(text, kDec)) return parse_int(text, mark);
    if (std::regex_match(text, kFloat)) {
      const char* first = text.data() + (text[0] == '+' ? 1 : 0);
      double value = 0.0;
      const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
      if (ec == std::errc::result_out_of_range) {
        // Overflow reads as an infinity, underflow as zero, as a float
        // conversion of the decimal text does.
        return std::strtod(text.c_str(), nullptr);
      }
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        fail("cannot read number " + quote(text) + " at " + where(mark));
      }
      return value;
    }
    if (std::regex_match(text, kInf)) {
      return text[0] == '-' ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
    }
    if (std::regex_match(text, kNan)) return std::numeric_limits<double>::quiet_NaN();
    return text;
  }

  std::int64_t parse_int(const std::string& text, const yaml_mark_t& mark) const {
    const IntegerText read = read_decimal_integer(text);
    if (read.out_of_range) {
      fail("integer " + quote(text) + " out of the 64-bit range at " + where(mark));
    }
    if (!read.value) fail("cannot read integer " + quote(text) + " at " + where(mark));
    return *read.value;
  }

  std::string_view name_;
  const YamlLimits& limits_;
  std::int64_t nodes_ = 0;
  std::int64_t anchored_nodes_ = 0;
  std::vector<OpenNode> stack_;
  std::map<std::string, Anchored> anchors_;
};

// Refuses text that is not UTF-8, naming the first bad byte's place.
void check_utf8(std::string_view text, const std::string& prefix) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0) throw ValueError(prefix + where_offset(text, i) + ": invalid UTF-8");
    i += n;
  }
}

// YAML text is UTF-8: a text that is not would be written as something
// else and could read back equal to another key.
void check_text(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0) {
      throw ValueError("text is not valid UTF-8: byte " +
                       std::to_string(static_cast<unsigned char>(text[i])) + " at offset " +
                       std::to_string(i));
    }
    i += n;
  }
}

// Characters the writer would copy as they are but a reader takes as line
// breaks (NEL, LS, PS) or refuses (DEL and the other C1 controls): a text
// holding one is written double-quoted with every non-ASCII character
// escaped.
bool needs_escapes(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(text, i, cp);
    if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

// A reader takes a key without "? " only when it ends within 1024
// characters of its line's start; the written form of a key (escapes,
// quotes) decides, so it is measured.
bool needs_explicit_key(const std::string& key) {
  if (key.size() < 200) return false;  // an escape takes at most 4 characters a byte
  YAML::Emitter probe;
  probe << key;
  return probe.size() > 1000;
}

void emit(YAML::Emitter& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out << YAML::Null;
      break;
    case Json::value_t::boolean:
      out << value.get<bool>();
      break;
    case Json::value_t::number_integer:
      out << value.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      out << value.get<std::uint64_t>();
      break;
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (std::isnan(v)) {
        out << ".nan";
      } else if (std::isinf(v)) {
        out << (v > 0 ? ".inf" : "-.inf");
      } else {
        out << float_repr(v);
      }
      break;
    }
    case Json::value_t::string:
      check_text(value.get_ref<const std::string&>());
      if (needs_escapes(value.get_ref<const std::string&>())) out << YAML::EscapeNonAscii;
      out << YAML::DoubleQuoted << value.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      // An empty collection can only be written inline: "[]" and "{}".
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const Json& item : value) emit(out, item);
      out << YAML::EndSeq;
      break;
    case Json::value_t::object:
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        // Keys are plain where YAML allows it; the reader takes every key
        // as text, so a key such as "1" still reads back as a text.
        check_text(key);
        if (needs_explicit_key(key)) out << YAML::LongKey;
        out << YAML::Key;
        // The writer would leave a control character such as CR bare in a
        // plain key, where a reader takes it as a line break.
        if (needs_escapes(key)) {
          out << YAML::EscapeNonAscii << YAML::DoubleQuoted;
        } else if (std::any_of(key.begin(), key.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
          out << YAML::DoubleQuoted;
        }
        out << key << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw ValueError("value cannot be written as YAML");
  }
}

}  // namespace

Json yaml_loads(std::string_view text, std::string_view source_name, const YamlLimits& limits) {
  const std::string prefix = std::string(source_name) + ": ";
  if (static_cast<std::int64_t>(text.size()) > limits.max_bytes) {
    throw ValueError(prefix + "larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  check_utf8(text, prefix);
  Builder builder(source_name, limits);
  return builder.run(text);
}

Json yaml_load_file(const std::filesystem::path& path, const YamlLimits& limits) {
  const std::string name = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw FileNotFoundError(name + ": No such file or directory");
    }
    throw OSError(name + ": " + std::strerror(err));
  }
  // Read at most one byte past the limit, so a huge file is refused without
  // being loaded.
  std::string text(static_cast<std::size_t>(limits.max_bytes) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw OSError(name + ": read failed");
  text.resize(static_cast<std::size_t>(in.gcount()));
  return yaml_loads(text, name, limits);
}

std::string yaml_dumps(const Json& value) {
  YAML::Emitter out;
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetNullFormat(YAML::LowerNull);
  emit(out, value);
  if (!out.good()) throw RuntimeError("YAML writer failed: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace zorvkit::core
