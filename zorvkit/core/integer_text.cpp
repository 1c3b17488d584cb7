#include "zorvkit/core/integer_text.hpp"

#include <charconv>
#include <system_error>

namespace zorvkit::core {
namespace {

// `text` without its surrounding white space when what remains is an
// optional sign followed by one or more decimal digits; empty otherwise.
std::string_view integer_spelling(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const std::string_view digits = text.substr(text.front() == '+' || text.front() == '-' ? 1 : 0);
  // from_chars alone would take a second sign ("+-5") and stop early at
  // any non-digit, so the digits are checked first.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return text;
}

}  // namespace

IntegerText read_decimal_integer(std::string_view text) {
  text = integer_spelling(text);
  if (text.empty()) return {};
  // The sign is read with the digits so that -2^63 fits.
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return {.value = std::nullopt, .out_of_range = true};
  return {.value = value};
}

std::optional<std::uint64_t> read_decimal_unsigned(std::string_view text) {
  text = integer_spelling(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '-') return std::nullopt;
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value, 10);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace zorvkit::core
