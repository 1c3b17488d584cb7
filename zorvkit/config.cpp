/*
 * Converts a ZORVConfig to and from a dictionary of sections, driven by a table whose rows tie a
 * section and key to a pointer to member. Reading starts from defaults, renames older spellings,
 * finds the row for each entry, and lets the type of the row's pointer pick the check and
 * conversion. Writing walks the same table in order and turns unset optionals into null. A new
 * setting therefore needs a member and a row, and its section must also be in the list of section
 * names. The YAML entry point checks the outermost value and hands over to the dictionary reader.
 */
#include "zorvkit/config.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/core/yaml.hpp"

namespace zorvkit {
namespace {

using core::Json;
using OptInt = std::optional<std::int64_t> ZORVConfig::*;
using OptReal = std::optional<double> ZORVConfig::*;
using OptFlag = std::optional<bool> ZORVConfig::*;
using OptText = std::optional<std::string> ZORVConfig::*;
using OptDate = std::optional<core::DateTime> ZORVConfig::*;
using Int = std::int64_t ZORVConfig::*;
using Flag = bool ZORVConfig::*;
using Text = std::string ZORVConfig::*;
using Block = std::array<std::int64_t, 2> ZORVConfig::*;

// Mixed-kind values are kept as JSON; each has its own check of what the
// consumers accept.
enum class Mixed { kScale, kValidRange, kLayout, kThreshold, kTiles };
// Several members share the type Json, so the pointer alone cannot say which check applies; the
// rule travels with it. The rule matters only on reading, since write_field returns the stored
// value as it is.
struct JsonField {
  Json ZORVConfig::*member;
  Mixed rule;
};

using Attribute =
    std::variant<OptInt, OptReal, OptFlag, OptText, OptDate, Int, Flag, Text, Block, JsonField>;

// One row of the table. The key is the spelling in files and may differ from the member's name:
// "train.mode" fills train_mode, "tiled.overlap" fills tile_overlap. Changing a key changes the
// file format; renaming a member does not.
struct Field {
  std::string_view section;
  std::string_view key;
  Attribute attribute;
};

using C = ZORVConfig;

// Sections in file order; within a section the size planner's keys come
// first, in its order, so a saved plan reads like the planner's dictionary.
const Field kFields[] = {
    {"project", "name", &C::project_name},
    {"project", "description", &C::description},

    {"paths", "input_path", &C::input_folder},
    {"paths", "output_model", &C::output_model},

    {"data", "dataset_mode", &C::dataset_mode},
    {"data", "n_bands", &C::n_bands},
    {"data", "global_start_date", &C::global_start_date},
    {"data", "global_end_date", &C::global_end_date},
    {"data", "data_scale", JsonField{&C::data_scale, Mixed::kScale}},
    {"data", "input_valid_range", JsonField{&C::input_valid_range, Mixed::kValidRange}},
    {"data", "input_p99_removal", &C::input_p99_removal},
    {"data", "layout", JsonField{&C::layout, Mixed::kLayout}},
    {"data", "tile_name", &C::tile_name},

    {"train", "epochs", &C::epochs},
    {"train", "lr", &C::lr},
    {"train", "lr_hash", &C::lr_hash},
    {"train", "batch_size", &C::batch_size},
    {"train", "use_log", &C::use_log},
    {"train", "cords_norm_mode", &C::cords_norm_mode},
    {"train", "force_zero_training", &C::force_zero_training},
    {"train", "mode", &C::train_mode},
    {"train", "train_dtype", &C::train_dtype},
    {"train", "train_loss_type", &C::train_loss_type},
    {"train", "xy_hash_size", &C::xy_hash_size},
    {"train", "xy_base_resolution", &C::xy_base_resolution},
    {"train", "xy_n_levels", &C::xy_n_levels},
    {"train", "xy_per_level_scale", &C::xy_per_level_scale},
    {"train", "xy_features_per_level", &C::xy_features_per_level},
    {"train", "t_hash_size", &C::t_hash_size},
    {"train", "t_base_resolution", &C::t_base_resolution},
    {"train", "t_n_levels", &C::t_n_levels},
    {"train", "t_per_level_scale", &C::t_per_level_scale},
    {"train", "t_features_per_level", &C::t_features_per_level},
    {"train", "spatial_scale", &C::spatial_scale},
    {"train", "decoder_hidden", &C::decoder_hidden},
    {"train", "n_hidden_layers", &C::n_hidden_layers},
    {"train", "disable_temporal", &C::disable_temporal},
    {"train", "block_size", &C::block_size},
    {"train", "enable_deformation", &C::enable_deformation},
    {"train", "early_stop", &C::early_stop},
    {"train", "early_stop_patience", &C::early_stop_patience},
    {"train", "early_stop_min_delta_rel", &C::early_stop_min_delta_rel},
    {"train", "early_stop_warmup_epochs", &C::early_stop_warmup_epochs},
    {"train", "early_stop_ema_alpha", &C::early_stop_ema_alpha},
    {"train", "importance_sampling", &C::importance_sampling},
    {"train", "imp_alpha", &C::imp_alpha},
    {"train", "imp_warmup_frac", &C::imp_warmup_frac},
    {"train", "imp_refresh_epochs", &C::imp_refresh_epochs},
    {"train", "temporal_mode", &C::temporal_mode},
    {"train", "code_hash_size", &C::code_hash_size},
    {"train", "code_base_resolution", &C::code_base_resolution},
    {"train", "code_n_levels", &C::code_n_levels},
    {"train", "code_per_level_scale", &C::code_per_level_scale},
    {"train", "code_features_per_level", &C::code_features_per_level},
    {"train", "t1d_hash_size", &C::t1d_hash_size},
    {"train", "t1d_base_resolution", &C::t1d_base_resolution},
    {"train", "t1d_n_levels", &C::t1d_n_levels},
    {"train", "t1d_per_level_scale", &C::t1d_per_level_scale},
    {"train", "t1d_features_per_level", &C::t1d_features_per_level},
    {"train", "ref_t_for_deformation", &C::ref_t_for_deformation},

    {"output", "quantization_bit", &C::quantization_bit},
    {"output", "mask_mode", &C::mask_mode},
    {"output", "out_dtype", &C::out_dtype},
    {"output", "bake_preview", &C::bake_preview},
    {"output", "save_residuals", &C::save_residuals},
    {"output", "residual_threshold", JsonField{&C::residual_threshold, Mixed::kThreshold}},

    {"tiled", "enabled", &C::tiled_enabled},
    {"tiled", "xy_tile_size", &C::xy_tile_size},
    {"tiled", "t_tile_size", &C::t_tile_size},
    {"tiled", "overlap", &C::tile_overlap},
    {"tiled", "t_overlap", &C::t_tile_overlap},
    {"tiled", "only_tiles", JsonField{&C::only_tiles, Mixed::kTiles}},
    {"tiled", "prefetch_chunks", &C::prefetch_chunks},
};

// from_dict refuses a section that is not listed here, and to_dict creates the section objects in
// this order, so every section used in kFields must appear.
constexpr std::string_view kSections[] = {"project", "paths", "data", "train", "output", "tiled"};

// Older spellings a file may use, read as the current one.
struct Alias {
  std::string_view section;  // "" for a section alias
  std::string_view old_name;
  std::string_view name;
};
// Section names are renamed before keys are looked up, so a key alias must give its section in the
// current spelling: an alias for a key in "train" is written with "train", even if the file says
// "training".
constexpr Alias kAliases[] = {
    {"", "training", "train"},
    {"paths", "input_folder", "input_path"},
};

// Strings are quoted, so a message can tell the text "30" from the number 30.
std::string shown(const Json& value) {
  return value.is_string() ? core::quote(value.get_ref<const std::string&>())
                           : core::to_text(value);
}

// "train.epochs must be an integer, got float 30.5": scalars are shown,
// lists and mappings only by their kind.
[[noreturn]] void wrong_kind(const std::string& name, std::string_view expected,
                             const Json& value) {
  // A null is written as the file writes it: an empty value reads as null.
  std::string message = name + " must be " + std::string(expected) + ", got ";
  if (value.is_null()) {
    message += "null (an empty value)";
  } else {
    message += core::kind_name(value);
    if (value.is_primitive()) message += " " + shown(value);
  }
  throw core::TypeError(message);
}

bool is_real(const Json& v) { return v.is_number(); }  // integers included, not booleans

// Refuses reals even when they are whole, so 30.0 is a TypeError and not 30.
std::int64_t read_int(const std::string& name, const Json& v) {
  if (!v.is_number_integer()) wrong_kind(name, "an integer", v);
  // Values above INT64_MAX fit only the unsigned form, and converting one would wrap it to a
  // negative number. So 9223372036854775807 is accepted and an unsigned 9223372036854775808 is an
  // OverflowError.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw core::OverflowError(name + " is out of the 64-bit integer range");
  }
  return v.get<std::int64_t>();
}

double read_real(const std::string& name, const Json& v) {
  if (!is_real(v)) wrong_kind(name, "a number", v);
  return v.get<double>();
}

// The numbers 0 and 1 and the text "true" are refused; nothing is converted to a flag.
bool read_flag(const std::string& name, const Json& v) {
  if (!v.is_boolean()) wrong_kind(name, "true or false", v);
  return v.get<bool>();
}

// A number is not turned into text: 2024 as project.name is a TypeError, while "2024" is accepted.
std::string read_text(const std::string& name, const Json& v) {
  if (!v.is_string()) wrong_kind(name, "a string", v);
  return v.get<std::string>();
}

core::DateTime read_date(const std::string& name, const Json& v) {
  if (!v.is_string()) wrong_kind(name, "a date text", v);
  // The parser does not know which key it is reading, so its error is thrown again as the same
  // type with the key in front, as in "data.global_start_date: ...".
  try {
    return core::DateTime::fromisoformat(v.get_ref<const std::string&>());
  } catch (const core::ValueError& e) {
    throw core::ValueError(name + ": " + e.what());
  }
}

// An empty list does not count, so [] is refused wherever a list of numbers is expected.
bool is_real_list(const Json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const Json& item : v) {
    if (!is_real(item)) return false;
  }
  return true;
}

// Returns the value unchanged once it passes. Numbers keep their kind: a data_scale of 2 stays the
// integer 2, whereas an optional real member would store 2.0.
Json read_mixed(const std::string& name, Mixed rule, const Json& v) {
  switch (rule) {
    case Mixed::kScale:
      if (!v.is_null() && !is_real(v) && !is_real_list(v)) {
        wrong_kind(name, "null, a number or a list of numbers", v);
      }
      break;
    // Unlike the scale, null is refused here: this setting has a number as its default and no
    // unset state.
    case Mixed::kThreshold:
      if (!is_real(v) && !is_real_list(v)) wrong_kind(name, "a number or a list of numbers", v);
      break;
    case Mixed::kValidRange:
      if (v.is_null()) break;
      // The size is tested before v[0] and v[1] are touched, because indexing a constant JSON
      // array is not bounds-checked. Equal bounds pass the later test, so [5, 5] is a valid range.
      if (!v.is_array() || v.size() != 2 || !is_real(v[0]) || !is_real(v[1])) {
        wrong_kind(name, "null or a list of two numbers", v);
      }
      // NaN fails this test too: such a range would mask everything.
      if (!(v[0].get<double>() <= v[1].get<double>())) {
        throw core::ValueError(name + " must be null or [low, high] with low <= high, got " +
                               shown(v));
      }
      break;
    // Only the outer kind is tested; the entries of the mapping are kept as written.
    case Mixed::kLayout:
      if (!v.is_null() && !v.is_object()) wrong_kind(name, "null or a mapping", v);
      break;
    // [[0, 1], [2, 3]] passes, and so does an empty list. A bare [0, 1] is refused, because its
    // first item is a number and not a pair.
    case Mixed::kTiles:
      if (v.is_null()) break;
      if (!v.is_array()) wrong_kind(name, "null or a list of [row, column] pairs", v);
      for (const Json& pair : v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
            !pair[1].is_number_integer()) {
          wrong_kind(name, "null or a list of [row, column] pairs", v);
        }
      }
      break;
  }
  return v;
}

// The shape shared by the read_ functions for single values, which lets set_optional take the one
// that fits its member.
template <class T>
using Reader = T (*)(const std::string&, const Json&);

// Null clears the member, even one with a default: "quantization_bit: null" leaves it unset, while
// leaving the key out keeps 8. Members that are not optional skip this function, so null reaches
// their reader and is a TypeError.
template <class T>
void set_optional(ZORVConfig& cfg, std::optional<T> ZORVConfig::*member, const std::string& name,
                  const Json& v, Reader<T> read) {
  if (v.is_null()) {
    cfg.*member = std::nullopt;
  } else {
    cfg.*member = read(name, v);
  }
}

// The branch is chosen at compile time from the exact pointer type. The last branch is for
// JsonField, so a new kind added to Attribute needs its own branch before it, here and in
// write_field.
void read_field(ZORVConfig& cfg, const Field& field, const Json& v) {
  const std::string name = std::string(field.section) + "." + std::string(field.key);
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, OptInt>) {
          set_optional<std::int64_t>(cfg, member, name, v, read_int);
        } else if constexpr (std::is_same_v<M, OptReal>) {
          set_optional<double>(cfg, member, name, v, read_real);
        } else if constexpr (std::is_same_v<M, OptFlag>) {
          set_optional<bool>(cfg, member, name, v, read_flag);
        } else if constexpr (std::is_same_v<M, OptText>) {
          set_optional<std::string>(cfg, member, name, v, read_text);
        } else if constexpr (std::is_same_v<M, OptDate>) {
          set_optional<core::DateTime>(cfg, member, name, v, read_date);
        } else if constexpr (std::is_same_v<M, Int>) {
          cfg.*member = read_int(name, v);
        } else if constexpr (std::is_same_v<M, Flag>) {
          cfg.*member = read_flag(name, v);
        } else if constexpr (std::is_same_v<M, Text>) {
          cfg.*member = read_text(name, v);
        } else if constexpr (std::is_same_v<M, Block>) {
          // Both items are tested here so that [1, 2.5] is reported as a wrong list under the
          // key's name; read_int below then adds only the 64-bit range check.
          if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() ||
              !v[1].is_number_integer()) {
            wrong_kind(name, "a list of two integers", v);
          }
          cfg.*member = {read_int(name, v[0]), read_int(name, v[1])};
        } else {
          cfg.*(member.member) = read_mixed(name, member.rule, v);
        }
      },
      field.attribute);
}

std::string date_text(const core::DateTime& d) {
  // Microseconds count too: a time one microsecond after midnight is written in full, so that it
  // is not lost when the text is read back.
  const bool midnight = d.hour() == 0 && d.minute() == 0 && d.second() == 0 && d.microsecond() == 0;
  return midnight ? d.date_str() : d.str();
}

Json write_field(const ZORVConfig& cfg, const Field& field) {
  return std::visit(
      [&](auto member) -> Json {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, JsonField>) {
          return cfg.*(member.member);
        } else if constexpr (std::is_same_v<M, Block>) {
          return Json::array({(cfg.*member)[0], (cfg.*member)[1]});
        } else if constexpr (std::is_same_v<M, OptDate>) {
          const auto& value = cfg.*member;
          return value ? Json(date_text(*value)) : Json(nullptr);
        } else if constexpr (std::is_same_v<M, Int> || std::is_same_v<M, Flag> ||
                             std::is_same_v<M, Text>) {
          return cfg.*member;
        } else {
          // Reached by the optional integers, reals, flags and texts.
          const auto& value = cfg.*member;
          return value ? Json(*value) : Json(nullptr);
        }
      },
      field.attribute);
}

// The mapping `value` with aliases renamed; null reads as empty.
Json section_entries(const std::string& name, const Json& value) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) wrong_kind(name, "a mapping", value);
  return value;
}

// Copies one level of the mapping, renaming keys that match an alias of the given section; ""
// selects the section names themselves. Values are not looked into, so from_dict calls it once for
// the root and once for each section.
Json with_aliases(const Json& mapping, std::string_view section) {
  Json out = Json::object();
  for (const auto& [key, value] : mapping.items()) {
    std::string name = key;
    for (const Alias& alias : kAliases) {
      if (alias.section != section || alias.old_name != key) continue;
      // Looks in the input mapping and not in the copy, so the clash is found whichever spelling
      // comes first. Without it, one value would silently replace the other. A key with a null
      // value still counts as present.
      if (mapping.contains(std::string(alias.name))) {
        const std::string where = section.empty() ? "configuration" : std::string(section);
        throw core::ValueError(where + " has both " + core::quote(alias.name) + " and " +
                               core::quote(alias.old_name) + "; keep one");
      }
      // Later aliases are still compared with the original key, so renames do not chain.
      name = alias.name;
    }
    out[name] = value;
  }
  return out;
}

}  // namespace

// The first error ends the read with an exception, so a caller never receives a partly filled
// record.
ZORVConfig ZORVConfig::from_dict(const core::Json& mapping) {
  ZORVConfig cfg;
  if (mapping.is_null()) return cfg;
  if (!mapping.is_object()) wrong_kind("configuration", "a mapping", mapping);
  // Kept in a named variable because items() refers to the object it is called on, which must
  // outlive the loop. Renaming first also means that errors use current names: 30.5 for
  // "training.epochs" is reported as "train.epochs".
  const Json root = with_aliases(mapping, "");
  for (const auto& [section, value] : root.items()) {
    if (std::find(std::begin(kSections), std::end(kSections), section) == std::end(kSections)) {
      throw core::ValueError("unknown configuration key " + core::quote(section));
    }
    const Json entries = with_aliases(section_entries(section, value), section);
    for (const auto& [key, item] : entries.items()) {
      const Field* found = nullptr;
      // The section is compared as well as the key, so "epochs" under "output" is unknown although
      // "train" has it.
      for (const Field& field : kFields) {
        if (field.section == section && field.key == key) found = &field;
      }
      if (found == nullptr) {
        throw core::ValueError("unknown configuration key " + core::quote(section + "." + key));
      }
      read_field(cfg, *found, item);
    }
  }
  return cfg;
}

ZORVConfig ZORVConfig::from_yaml(const std::filesystem::path& path) {
  const Json root = core::yaml_load_file(path);
  // The sections sit in one mapping; a file holding anything else is not a
  // configuration, and the message names the file.
  if (!root.is_null() && !root.is_object()) {
    throw core::TypeError(path.string() + ": a configuration is a mapping of sections (" +
                          "project, paths, data, train, output, tiled), got " +
                          std::string(core::kind_name(root)));
  }
  // Errors thrown from here on name the key but not the file.
  return from_dict(root);
}

core::Json ZORVConfig::to_dict() const {
  Json out = Json::object();
  // Creating the sections first fixes their order independently of the rows in kFields; the loop
  // below then only fills them.
  for (const std::string_view section : kSections) out[std::string(section)] = Json::object();
  for (const Field& field : kFields) {
    out[std::string(field.section)][std::string(field.key)] = write_field(*this, field);
  }
  return out;
}

}  // namespace zorvkit
