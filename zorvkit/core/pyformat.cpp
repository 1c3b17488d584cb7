/*
 * Turns numbers and text into strings with fixed rules, mostly by letting printf round the exact
 * binary value and then reworking the digits. Non-finite values are answered first in the double
 * formatters, so the C library's own spelling of them never shows. The grouping, percent and array
 * functions build on format_fixed or std::to_string. float_repr starts instead from the shortest
 * round-trip digits, and round_half_even works on decimal text to avoid errors from inexact powers
 * of ten.
 */
#include "zorvkit/core/pyformat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

// `fmt` must take an int precision followed by a double, as "%.*f" does. Results too long for the
// stack buffer are printed a second time into a string of the exact size, as for 1e308 with 300
// decimals. A printf error gives an empty string.
std::string printf_double(const char* fmt, int precision, double value) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, precision, value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // snprintf also writes a terminating zero: the extra byte makes room for it and the resize drops
  // it.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, precision, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Inserts "," every three digits in the integer part of a plain decimal.
std::string group_thousands(std::string text) {
  std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  // Working from the right keeps the positions still to come valid after each insertion. The index
  // is signed because it can fall below 0 for short numbers. Stopping at `start` avoids a leading
  // comma: "-123456" gets one at 4 and ends at 1, giving "-123,456".
  for (std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(end) - 3;
       pos > static_cast<std::ptrdiff_t>(start); pos -= 3) {
    text.insert(static_cast<std::size_t>(pos), 1, ',');
  }
  return text;
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // to_chars writes no terminating zero; the copy supplies the one atoi relies on below.
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp10 = std::atoi(sci.c_str() + epos + 1);

  std::string out = negative ? "-" : "";
  // exp10 is the exponent of the first digit, so 1e15 stays plain and 1e16 does not, while 0.0001
  // stays plain and 0.00001 does not.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
  } else if (exp10 < 0) {
    out += "0.";
    // For 0.00123 the digits are "123" and exp10 is -3, so two zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    // The integer part has exp10 + 1 digits. 123456.789 has exp10 = 5 and splits after six; 1e15
    // has the single digit "1" and is filled up with 15 zeros.
    const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return printf_double("%.*f", decimals, value);
}

std::string format_int(std::int64_t value, int min_width) {
  // Magnitude as unsigned so INT64_MIN has no overflow.
  const bool negative = value < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value)
                                     : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  const int digit_width = negative ? min_width - 1 : min_width;
  // Compared as int on purpose: a negative value with min_width 0 makes digit_width -1, which
  // would become huge as an unsigned number.
  if (static_cast<int>(digits.size()) < digit_width) {
    digits.insert(0, static_cast<std::size_t>(digit_width) - digits.size(), '0');
  }
  return negative ? "-" + digits : digits;
}

std::string format_thousands(std::int64_t value) {
  return group_thousands(std::to_string(value));
}

std::string format_fixed_thousands(double value, int decimals) {
  if (!std::isfinite(value)) return format_fixed(value, decimals);
  // Rounding comes before grouping because it can add a digit: -999.999 with 2 decimals becomes
  // "-1000.00" and then "-1,000.00".
  return group_thousands(format_fixed(value, decimals));
}

std::string format_general(double value, int significant) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return printf_double("%.*g", significant, value);
}

std::string format_exponent(double value, int digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return printf_double("%.*e", digits, value);
}

namespace {

template <class T>
std::string array_text(std::span<const T> values, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    const double v = static_cast<double>(values[i]);
    std::string item = format_fixed(v, decimals);
    // Zeros are stripped only when there is a point, which also stops the loop: "1.0000" becomes
    // "1.". Without this test, "10" written with 0 decimals would shrink to "1".
    if (std::isfinite(v) && item.find('.') != std::string::npos) {
      while (item.back() == '0') item.pop_back();
    }
    out += item;
  }
  out += ']';
  return out;
}

}  // namespace

std::string format_array(std::span<const double> values, int decimals) {
  return array_text(values, decimals);
}

std::string format_array(std::span<const float> values, int decimals) {
  return array_text(values, decimals);
}

std::string format_percent(double value, int decimals) {
  return format_fixed(value * 100.0, decimals) + "%";
}

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // Beyond this many decimals every double is already exact.
  if (ndigits > 323) return value;
  if (ndigits >= 0) {
    // printf rounds the exact binary value to nearest, ties to even; reading
    // the text back gives the correctly rounded result.
    std::string text = printf_double("%.*f", ndigits, value);
    double r = std::strtod(text.c_str(), nullptr);
    // A zero result keeps the sign of the input, so -0.4 gives -0.0.
    return r == 0.0 ? std::copysign(0.0, value) : r;
  }
  // Rounding to tens, hundreds, ...: dividing by a power of ten and
  // multiplying back is inexact from 10^23 on, so round the exact decimal
  // digits of the value instead and let strtod give the nearest double.
  const std::size_t k = static_cast<std::size_t>(-static_cast<long long>(ndigits));
  // The largest double has 309 digits, so it is far below half of such a power of ten and rounds
  // to zero.
  if (k > 330) return std::copysign(0.0, value);
  const double whole = std::trunc(std::fabs(value));
  const bool has_fraction = std::fabs(value) != whole;
  std::string digits = printf_double("%.*f", 0, whole);  // exact for integers
  // Pads with zeros so that at least one digit is kept: 50 with k = 2 becomes "050", which splits
  // into "0" and "50".
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  const std::size_t keep = digits.size() - k;
  const char first_dropped = digits[keep];
  bool rest_nonzero = has_fraction;
  for (std::size_t i = keep + 1; i < digits.size() && !rest_nonzero; ++i) rest_nonzero = digits[i] != '0';
  std::string kept = digits.substr(0, keep);
  const bool odd = (kept.back() - '0') % 2 == 1;
  // Above half goes up, below goes down. An exact half goes up only if the last kept digit is odd:
  // 2500 with k = 3 stays at 2, 3500 goes to 4. Any nonzero digit or fraction after the 5 means it
  // is no tie.
  const bool up = first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || odd));
  if (up) {
    // Carries through trailing nines. For 950 with k = 2 the kept "9" becomes "0", a "1" goes in
    // front, and "10e2" reads as 1000.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(0, 1, '1');
    } else {
      ++kept[i - 1];
    }
  }
  kept += "e" + std::to_string(k);
  const double r = std::strtod(kept.c_str(), nullptr);
  // strtod returns infinity when the text is beyond the double range, as for "2e308".
  if (std::isinf(r)) throw OverflowError("rounded value too large to represent");
  return r == 0.0 ? std::copysign(0.0, value) : std::copysign(r, value);
}

std::string quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only if they save escaping. With both kinds present, single quotes stay
  // and the inner ones are escaped.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  // As unsigned char, bytes from 0x80 up are not negative, so they miss the control test and UTF-8
  // text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

}  // namespace zorvkit::core
