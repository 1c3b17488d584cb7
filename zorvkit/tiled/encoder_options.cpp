/*
 * Turns a JSON object of keyword arguments into typed encoder options. `from_kwargs` walks the
 * entries and hands most values to a small helper that checks the JSON kind, converts, and throws
 * a TypeError naming the argument when the kind is wrong. A key that is absent leaves the default
 * of the options struct in place, an unknown key is an error, and both paths must be present. Only
 * kinds and the length of `block_size` are checked here; numeric ranges and the wording of modes
 * are not.
 */
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/tiled/encoder.hpp"

namespace zorvkit::tiled {
namespace {

using core::Json;

// Being marked as never returning, it lets the helpers below convert right after their check
// without an else branch. A string passed for `overlap` reads "overlap must be int, not str".
[[noreturn]] void wrong_kind(std::string_view name, std::string_view expected, const Json& value) {
  throw core::TypeError(std::string(name) + " must be " + std::string(expected) + ", not " +
                        core::kind_name(value));
}

// Booleans count as numbers, as integers do in the keyword interface.
bool is_number(const Json& value) { return value.is_number() || value.is_boolean(); }

// Fractions are cut toward zero, so 24.9 gives 24 and -3.5 gives -3; true gives 1. A numeric
// string such as "4" is refused, not parsed.
std::int64_t integer(std::string_view name, const Json& value) {
  if (!is_number(value)) wrong_kind(name, "int", value);
  return core::to_int(value);
}

std::string text(std::string_view name, const Json& value) {
  if (!value.is_string()) wrong_kind(name, "str", value);
  return value.get<std::string>();
}

// Only null means "not set"; an empty string is kept as a value.
std::optional<std::string> optional_text(std::string_view name, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) wrong_kind(name, "str or None", value);
  return value.get<std::string>();
}

// An empty object stays a set value, distinct from null.
std::optional<Json> optional_object(std::string_view name, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) wrong_kind(name, "dict or None", value);
  return value;
}

// Checks only that the value is a string; reading the date itself is left to `fromisoformat`,
// which takes a plain date as well as a date with a time.
std::optional<core::DateTime> optional_date(std::string_view name, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) wrong_kind(name, "str or None", value);
  return core::DateTime::fromisoformat(value.get<std::string>());
}

// The length is checked before the elements: [1] is a ValueError about the length, while [1, "2"]
// gets through to `integer` and fails there with a TypeError.
std::pair<std::int64_t, std::int64_t> block(const Json& value) {
  if (!value.is_array()) wrong_kind("block_size", "tuple", value);
  if (value.size() != 2) {
    throw core::ValueError("block_size must hold two integers, got " +
                           std::to_string(value.size()));
  }
  return {integer("block_size", value[0]), integer("block_size", value[1])};
}

}  // namespace

EncodeTiledOptions EncodeTiledOptions::from_kwargs(const Json& kwargs) {
  if (!kwargs.is_object()) wrong_kind("encode_tiled() keyword arguments", "dict", kwargs);
  EncodeTiledOptions o;
  // Flags, not a test for empty paths, record what was given, so a path passed as an empty string
  // does not count as missing.
  bool have_input = false;
  bool have_output = false;
  for (const auto& [key, v] : kwargs.items()) {
    if (key == "input_path") {
      o.input_path = text(key, v);
      have_input = true;
    } else if (key == "output_path") {
      o.output_path = text(key, v);
      have_output = true;
    } else if (key == "xy_tile_size") {
      o.xy_tile_size = integer(key, v);
    } else if (key == "overlap") {
      o.overlap = integer(key, v);
    } else if (key == "t_overlap") {
      o.t_overlap = integer(key, v);
    } else if (key == "block_size") {
      // Null is refused here, unlike for the optional arguments; to get the default, a caller has
      // to leave the key out.
      o.block_size = block(v);
    } else if (key == "params_override") {
      o.params_override = optional_object(key, v);
    } else if (key == "gpu_mem_gb") {
      if (!v.is_null() && !is_number(v)) wrong_kind(key, "float or None", v);
      o.gpu_mem_gb = v.is_null() ? std::nullopt : std::optional<double>(core::to_float(v));
    } else if (key == "only_tiles") {
      // Only the outer list is checked; its elements are stored as they come, whatever their kind.
      if (!v.is_null() && !v.is_array()) wrong_kind(key, "list or None", v);
      o.only_tiles = v.is_null() ? std::nullopt : std::optional<Json>(v);
    } else if (key == "skip_existing") {
      // Truth values accept every JSON kind: null and 0.0 are false, and [0] is true because the
      // list is not empty.
      o.skip_existing = core::truth(v);
    } else if (key == "save_residuals") {
      o.save_residuals = core::truth(v);
    } else if (key == "residual_threshold") {
      // Kept as raw JSON with no kind check, as are `data_scale` and `valid_range`.
      o.residual_threshold = v;
    } else if (key == "residual_dtype") {
      o.residual_dtype = text(key, v);
    } else if (key == "quantization_bit") {
      o.quantization_bit = integer(key, v);
    } else if (key == "mask_mode") {
      o.mask_mode = text(key, v);
    } else if (key == "t_tile_size") {
      o.t_tile_size = integer(key, v);
    } else if (key == "bands_as_time") {
      o.bands_as_time = core::truth(v);
    } else if (key == "dataset_mode") {
      o.dataset_mode = optional_text(key, v);
    } else if (key == "layout") {
      o.layout = optional_object(key, v);
    } else if (key == "data_scale") {
      o.data_scale = v;
    } else if (key == "valid_range") {
      o.valid_range = v;
    } else if (key == "global_start_date") {
      o.global_start_date = optional_date(key, v);
    } else if (key == "global_end_date") {
      o.global_end_date = optional_date(key, v);
    } else if (key == "tile_size") {
      if (!v.is_null() && !is_number(v)) wrong_kind(key, "int or None", v);
      // Null unsets the value, while 0 is stored as 0, so later code can tell the two apart.
      o.tile_size = v.is_null() ? std::nullopt : std::optional<std::int64_t>(core::to_int(v));
    } else if (key == "cords_norm_mode") {
      o.cords_norm_mode = integer(key, v);
    } else if (key == "bake_preview") {
      o.bake_preview = core::truth(v);
    } else if (key == "preview_max_dim") {
      o.preview_max_dim = integer(key, v);
    } else if (key == "prefetch_chunks") {
      o.prefetch_chunks = core::truth(v);
    } else {
      throw core::TypeError("encode_tiled() got an unexpected keyword argument " +
                            core::quote(key));
    }
  }
  // Checked after the loop, so an unknown name or a wrong kind is reported ahead of a missing
  // path.
  if (!have_input || !have_output) {
    const bool both = !have_input && !have_output;
    // With both paths absent the text uses the plural and joins the names with "and"; with one
    // absent it counts 1 and names just that one.
    std::string names = both                ? "'input_path' and 'output_path'"
                        : !have_input ? "'input_path'"
                                            : "'output_path'";
    throw core::TypeError(std::string("encode_tiled() missing ") + (both ? "2" : "1") +
                          " required positional argument" + (both ? "s" : "") + ": " + names);
  }
  return o;
}

}  // namespace zorvkit::tiled
