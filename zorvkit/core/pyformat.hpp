// Number and text formatting with the toolkit's fixed output rules. Every
// message or report that prints a number or quotes a value goes through
// here, so texts are identical everywhere. Re-entrant: pure functions only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvkit::core {

// Shortest decimal text that reads back to the same double, in the
// "repr" layout: plain digits for 1e-4 <= |x| < 1e16 (always with a decimal
// point: "1.0", "0.1"), otherwise an exponent with sign and at least two
// digits ("1e-05", "1.5e+16"). Non-finite: "nan", "inf", "-inf".
std::string float_repr(double value);

// Fixed number of decimals, correctly rounded from the exact binary value
// (ties to even), like "{:.Nf}": format_fixed(2.675, 2) == "2.67".
std::string format_fixed(double value, int decimals);

// "{}" on an integer, or "{:0Nd}" with N = min_width: zero-padded after the
// sign to a total width of at least min_width (format_int(-7, 3) == "-07").
std::string format_int(std::int64_t value, int min_width = 0);

// "{:,}" on an integer: 1234567 -> "1,234,567".
std::string format_thousands(std::int64_t value);
// "{:,.Nf}": 1234.5 with 2 decimals -> "1,234.50".
std::string format_fixed_thousands(double value, int decimals);

// "{:.Ng}" (N significant digits, trailing zeros removed); N = 6 is "{:g}".
std::string format_general(double value, int significant = 6);

// "{:.Ne}": scientific notation with N digits after the point and an
// exponent of sign and at least two digits (format_exponent(0.0123, 2) ==
// "1.23e-02"). Non-finite: "nan", "inf", "-inf".
std::string format_exponent(double value, int digits);

// A bracketed, space-separated list of the values, each written with at
// most `decimals` digits after the point (trailing zeros dropped, the point
// kept): {1.0, 0.25, 1.23456} with 4 decimals -> "[1. 0.25 1.2346]".
std::string format_array(std::span<const double> values, int decimals);
std::string format_array(std::span<const float> values, int decimals);

// "{:.N%}" : 0.1234 with 1 decimal -> "12.3%".
std::string format_percent(double value, int decimals);

// round(x, ndigits) with ties to even on the exact binary value; negative
// ndigits round to tens, hundreds, ... Non-finite values come back as they
// are. Throws OverflowError when the rounded value exceeds the double range.
double round_half_even(double value, int ndigits = 0);

// Quoted text literal as messages show it: 'text' (switching to double
// quotes when the text holds a single quote and no double quote, escaping
// backslashes and control characters).
std::string quote(std::string_view text);
// Literal of a truth value and of the absent value: "True", "False", "None".
inline const char* bool_literal(bool value) { return value ? "True" : "False"; }
inline constexpr const char* kNoneLiteral = "None";

}  // namespace zorvkit::core
