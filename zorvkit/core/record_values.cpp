/*
 * Converts JSON values by switching on the kind they hold. Numeric text takes a longer path:
 * strip() trims it, a hand-written check accepts or refuses its form, and only then does the C
 * library parse it, so forms that strtoll or strtod would accept or cut short are refused first.
 * Kinds with no conversion raise a TypeError that takes its wording from kind_name().
 */
#include "zorvkit/core/record_values.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  // Blank text has no first character to keep; without this return, substr() would be given npos
  // and throw.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Largest double strictly below 2^63; values in [-2^63, 2^63) fit int64.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "bytes";
  }
}

std::int64_t to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // The comparison is made while the value is still unsigned; after the cast a large value
      // would appear negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw OverflowError("integer " + std::to_string(u) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN has to be caught here: its comparisons are false, so it would pass the range test
      // below and reach a cast that is undefined for it.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The bounds differ on purpose: -2^63 is a valid int64 and passes, while 2^63 is one too
      // many and is refused. Truncation comes first, so 2.9 gives 2 and -2.9 gives -2.
      if (t < -kTwo63 || t >= kTwo63) {
        throw OverflowError("float " + float_repr(d) + " does not fit in 64-bit integer");
      }
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      const std::string raw = value.get<std::string>();
      // raw is kept so that the error can quote the text with its white space.
      std::string s = strip(raw);
      std::size_t i = 0;
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
      // Empty text and a lone sign leave no digits after i and fail here.
      bool ok = i < s.size();
      for (std::size_t k = i; k < s.size(); ++k) {
        // An underscore is skipped only between digits: "1_000" passes. In "1__0" the second
        // underscore follows another, so it falls through to the digit test and fails; "_1" and
        // "1_" fail at the edges.
        if (s[k] == '_' && k > i && k + 1 < s.size() && s[k - 1] != '_') continue;
        if (s[k] < '0' || s[k] > '9') ok = false;
      }
      if (!ok) throw ValueError("invalid literal for int() with base 10: " + quote(raw));
      std::string digits;
      // strtoll stops at an underscore, so "1_000" would be read as 1 if they stayed in.
      for (char c : s) if (c != '_') digits.push_back(c);
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
      // taken for a failure of this call.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(digits.c_str(), &end, 10);
      if (errno == ERANGE) throw OverflowError("integer " + s + " does not fit in 64 bits");
      return static_cast<std::int64_t>(v);
    }
    default:
      throw TypeError(std::string("int() argument must be a string, a number or a bool, not '") +
                      kind_name(value) + "'");
  }
}

double to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    // Values above 2^53 may be rounded: 2^64 - 1 becomes 2^64.
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      const std::string raw = value.get<std::string>();
      const std::string s = strip(raw);
      std::string lower;
      // tolower() is undefined for negative values other than EOF, and a plain char may be
      // negative, hence the unsigned cast.
      for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      std::size_t i = (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) ? 1 : 0;
      const std::string body = lower.substr(i);
      const double sign = (i == 1 && lower[0] == '-') ? -1.0 : 1.0;
      // The sign is copied as a bit, since multiplying a NaN by -1 is not a dependable way to set
      // it.
      if (body == "nan") return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
      if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
      // Only plain decimal forms: digits, one point, optional exponent.
      bool ok = !body.empty();
      bool seen_digit = false, seen_point = false, seen_exp = false;
      for (std::size_t k = 0; k < body.size() && ok; ++k) {
        const char c = body[k];
        if (c >= '0' && c <= '9') {
          seen_digit = true;
        } else if (c == '.' && !seen_point && !seen_exp) {
          seen_point = true;
        } else if (c == 'e' && seen_digit && !seen_exp) {
          seen_exp = true;
          // Clearing the flag makes the exponent need digits of its own: "1e" is refused, while
          // "5." and ".5" pass with digits on one side of the point.
          seen_digit = false;
          // The sign is consumed together with the e, so a sign anywhere else in body is refused.
          if (k + 1 < body.size() && (body[k + 1] == '+' || body[k + 1] == '-')) ++k;
        } else {
          ok = false;
        }
      }
      // This also turns away "0x1p3", which strtod would read as a hexadecimal number.
      if (!ok || !seen_digit) throw ValueError("could not convert string to float: " + quote(raw));
      // The stripped text is parsed with its sign still attached. Too large a value becomes
      // infinity, so "1e400" raises no error here, unlike overflow in to_int().
      return std::strtod(s.c_str(), nullptr);
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      kind_name(value) + "'");
  }
}

std::string to_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::boolean: return bool_literal(value.get<bool>());
    case Json::value_t::null: return kNoneLiteral;
    // Floats, arrays and objects leave the switch here and share the JSON writer below.
    default: break;
  }
  try {
    return json_dumps(value);
  } catch (const Error&) {
    // Text that is not valid UTF-8 (or a byte string) somewhere inside:
    // the conversion must not fail, so such bytes are shown replaced.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, while -0.0 equals it and counts as false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // get_ref() looks at the stored string in place, where get() would copy it just to test its
    // length.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

Json list_copy(const Json& value) {
  // The kind is checked before the copy, so a refused value costs no copying.
  if (!value.is_array()) {
    throw TypeError(std::string("expected a list, got '") + kind_name(value) + "'");
  }
  return json_copy(value);
}

Json map_copy(const Json& value) {
  if (!value.is_object()) {
    throw TypeError(std::string("expected a dict, got '") + kind_name(value) + "'");
  }
  return json_copy(value);
}

}  // namespace zorvkit::core
