#include "zorvkit/core/yaml.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string where(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

class Converter {
 public:
  Converter(std::string_view source_name, const YamlLimits& limits)
      : name_(source_name), limits_(limits) {}

  // `depth`: the number of sequences and mappings around `node`.
  Json convert(const YAML::Node& node, int depth) {
    // Aliases share nodes in the parsed graph; counting every visit bounds
    // the expanded result (and so the memory it takes) by max_nodes.
    if (++nodes_ > limits_.max_nodes) {
      fail("more than " + std::to_string(limits_.max_nodes) +
           " nodes after alias expansion");
    }
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        check_tag(node, tag, "null");
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node, tag);
      case YAML::NodeType::Sequence: {
        check_depth(node, depth);
        check_tag(node, tag, "seq");
        Json out = Json::array();
        for (const YAML::Node& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        check_depth(node, depth);
        check_tag(node, tag, "map");
        Json out = Json::object();
        for (const auto& entry : node) {
          const YAML::Node& key = entry.first;
          if (!key.IsScalar()) fail("mapping keys must be scalars, at " + where(key.Mark()));
          ++nodes_;
          const std::string& text = key.Scalar();
          if (out.contains(text)) {
            fail("duplicate key " + quote(text) + " at " + where(key.Mark()));
          }
          out[text] = convert(entry.second, depth + 1);
        }
        return out;
      }
    }
    return nullptr;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError(std::string(name_) + ": " + what);
  }

  void check_depth(const YAML::Node& node, int depth) const {
    if (depth >= limits_.max_depth) {
      fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels at " +
           where(node.Mark()));
    }
  }

  // Explicit tags are accepted only from the core schema and only on the
  // kind of node they name ("!!str" on a scalar, "!!map" on a mapping...).
  void check_tag(const YAML::Node& node, const std::string& tag, std::string_view kind) const {
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (tag == std::string(kCoreTagPrefix) + std::string(kind)) return;
    fail("unsupported tag " + quote(tag) + " at " + where(node.Mark()));
  }

  Json scalar(const YAML::Node& node, const std::string& tag) {
    const std::string& text = node.Scalar();
    if (tag == "!") return text;  // quoted: always text
    if (tag.empty() || tag == "?") return resolve_plain(node, text);
    if (tag.rfind(kCoreTagPrefix, 0) != 0) {
      fail("unsupported tag " + quote(tag) + " at " + where(node.Mark()));
    }
    const std::string kind = tag.substr(kCoreTagPrefix.size());
    if (kind == "str") return text;
    const Json value = resolve_plain(node, text);
    const bool matches = (kind == "null" && value.is_null()) ||
                         (kind == "bool" && value.is_boolean()) ||
                         (kind == "int" && value.is_number_integer()) ||
                         (kind == "float" && value.is_number());
    if (!matches) {
      fail("value " + quote(text) + " does not match its tag " + quote(tag) + " at " +
           where(node.Mark()));
    }
    if (kind == "float") return value.get<double>();
    return value;
  }

  Json resolve_plain(const YAML::Node& node, const std::string& text) const {
    static const std::regex kNull("~|null|Null|NULL|");
    static const std::regex kBool("true|True|TRUE|false|False|FALSE");
    static const std::regex kDec("[-+]?[0-9]+");
    static const std::regex kOct("0o[0-7]+");
    static const std::regex kHex("0x[0-9a-fA-F]+");
    static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    static const std::regex kInf(R"([-+]?\.(inf|Inf|INF))");
    static const std::regex kNan(R"(\.(nan|NaN|NAN))");
    if (std::regex_match(text, kNull)) return nullptr;
    if (std::regex_match(text, kBool)) return text[0] == 't' || text[0] == 'T';
    if (std::regex_match(text, kDec)) return parse_int(node, text, 10);
    if (std::regex_match(text, kOct)) return parse_int(node, text.substr(2), 8);
    if (std::regex_match(text, kHex)) return parse_int(node, text.substr(2), 16);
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
        fail("cannot read number " + quote(text) + " at " + where(node.Mark()));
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

  std::int64_t parse_int(const YAML::Node& node, const std::string& digits, int base) const {
    const char* first = digits.data() + (digits[0] == '+' ? 1 : 0);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), value, base);
    if (ec == std::errc::result_out_of_range) {
      fail("integer " + quote(node.Scalar()) + " out of the 64-bit range at " +
           where(node.Mark()));
    }
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      fail("cannot read integer " + quote(node.Scalar()) + " at " + where(node.Mark()));
    }
    return value;
  }

  std::string_view name_;
  const YamlLimits& limits_;
  std::int64_t nodes_ = 0;
};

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
        out << YAML::Key << key << YAML::Value;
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
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::ParserException& e) {
    throw ValueError(prefix + where(e.mark) + ": " + e.msg);
  } catch (const YAML::Exception& e) {
    throw ValueError(prefix + e.msg);
  }
  if (documents.size() > 1) {
    throw ValueError(prefix + "holds " + std::to_string(documents.size()) +
                     " YAML documents, expected one");
  }
  if (documents.empty()) return nullptr;
  Converter converter(source_name, limits);
  return converter.convert(documents.front(), 0);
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
