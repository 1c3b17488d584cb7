/*
 * An integer declaration is kept both as a rounded double and exactly; comparison and text use the
 * exact integer when there is one and the double otherwise.
 */
#include "zorvkit/core/nodata.hpp"

#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {

Nodata Nodata::of_integer(std::int64_t value) {
  Nodata out(static_cast<double>(value));
  out.integer_ = value;
  return out;
}

Nodata Nodata::of_integer(std::uint64_t value) {
  Nodata out(static_cast<double>(value));
  out.integer_ = value;
  return out;
}

bool same_nodata(const std::optional<Nodata>& a, const std::optional<Nodata>& b) {
  if (!a || !b) return !a && !b;
  // A declared integer is compared as a sample of its own type would be.
  if (const auto* i = std::get_if<std::int64_t>(&a->integer())) return is_nodata_sample(*i, *b);
  if (const auto* u = std::get_if<std::uint64_t>(&a->integer())) return is_nodata_sample(*u, *b);
  // Here `a` holds only a double, so `b`'s integer type decides: the double 2^63 differs from
  // INT64_MAX, being outside int64's range, though both give 2^63 from value().
  if (const auto* i = std::get_if<std::int64_t>(&b->integer())) return is_nodata_sample(*i, *a);
  if (const auto* u = std::get_if<std::uint64_t>(&b->integer())) return is_nodata_sample(*u, *a);
  // NaN never equals itself, so two NaN declarations need their own test to agree.
  return a->value() == b->value() || (std::isnan(a->value()) && std::isnan(b->value()));
}

std::string nodata_text(const std::optional<Nodata>& value) {
  if (!value) return "none";
  // Printing from value() instead would show 2^53 + 1 as 2^53.
  if (const auto* i = std::get_if<std::int64_t>(&value->integer())) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value->integer())) return std::to_string(*u);
  return float_repr(value->value());
}

std::optional<double> nodata_value(const std::optional<Nodata>& value) {
  if (!value) return std::nullopt;
  return value->value();
}

}  // namespace zorvkit::core
