// What the viewer's information and settings dialogs show, as pure
// functions of their inputs: the model information gathered from the open
// container and its "metrics.json", the texts of the accuracy table's
// cells, the WGPU adapter entries and their preselection, and the chunk
// cache prompt. The dialogs (interactive_dialogs.cpp) only lay these out in
// Tk widgets, so everything here is testable without a display.
//
// Thread contract: re-entrant; gather_model_info opens the container
// itself and shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::viewer {

// A value in its plain text form: texts as they are, integers in decimal,
// floats in their shortest round-trip form (core::float_repr: 1.0, 1e-05),
// booleans "True"/"False", null "None", lists and objects as JSON text.
std::string plain_text(const core::Json& value);

// A byte count with a unit: "B" (truncated toward zero), then "KB", "MB",
// "GB", "TB" with one decimal, dividing by 1024 at each step and never past
// "TB" (1024^5 is "1024.0 TB").
std::string human_bytes(double n);

// One metric value with `nd` decimals: "—" for null; a number, or a text
// that spells one, in fixed notation ("nan", "inf", "-inf" when not
// finite); anything else its plain text.
std::string fmt(const core::Json& v, int nd = 4);
// The text of one metric cell of band row `b`: fmt of b[key], followed by
// " (" fmt of b["_pre"][key] ")" when the row has a non-empty "_pre" record
// holding a non-null value for the key. A row that is no object has no
// keys.
std::string cell(const core::Json& b, std::string_view key, int nd = 4);
// The "Band" cell: the row's `band` value as text, "?" without one.
std::string band_text(const core::Json& b);
// The "N valid" cell: "—" when missing or null; else the value as an
// integer (a fraction dropped) with "," between groups of three digits; a
// value that does not convert shows its plain text.
std::string n_valid_text(const core::Json& b);

// What the gathering reads of the viewer's reader.
struct ModelInfoSource {
  core::Json dataset_meta;   // "shape", "crs", "scale_factor" used; null counts as {}
  core::Json quant_mode;     // null: absent
  bool has_residuals = false;
  core::Json residual_info;  // "dtype", "scale"; null: absent
};

struct ModelInfo {
  // (label, value) pairs in the dialog's fixed order.
  std::vector<std::pair<std::string, std::string>> summary_rows;
  // metrics.json's "bands" records as stored, a row matched by a
  // pre-residual record holding it under "_pre".
  core::Json band_rows = core::Json::array();
  std::vector<std::string> notes;
};

// metrics.json larger than this is not read (it comes from outside).
inline constexpr std::uint64_t kMaxMetricsSidecarBytes = std::uint64_t{16} << 20;

// The model information dialog's content for the container at
// `loaded_path` read through `source`. The container is opened again on its
// own for its sample type and its metrics.json; every failure there
// (opening, an oversized or malformed sidecar, a "bands" value that is no
// list, a record that is no object) becomes the note "Could not read
// container metadata: <message>", keeping what was gathered before it.
// Errors outside that block (a "shape" that is no list, a failing size
// query) reach the caller.
ModelInfo gather_model_info(const std::optional<std::string>& loaded_path,
                            const ModelInfoSource& source);

// The WGPU adapter dialog's entries, from list_wgpu_adapters' records.
struct AdapterEntries {
  // "[i] backend: name (device_type)", " [preferred]" appended when
  // preferred; position i holds the record of index i.
  std::vector<std::string> labels;
  // The table rows: index (as stored), backend, device type, storage
  // buffers, name (+ " [preferred]").
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> preferred;
  // Lower-cased "backend: name" of each record, matched against the name
  // filter.
  std::vector<std::string> match_text;
};

// The entries of `adapters` (a list, or null for none). ValueError when a
// record is no object, has no "index", or the indices are not 0 .. n-1 in
// list order (the dialog maps a label back to its record by position).
AdapterEntries adapter_entries(const core::Json& adapters);
// The position of the entry the dialog starts on: the chosen `index` when
// an entry has it; with no index chosen, the first whose backend and name
// contain the `filter` (any letter case); otherwise the first preferred
// entry, else the first.
std::size_t initial_adapter(const AdapterEntries& entries, std::optional<std::int64_t> index,
                            const std::optional<std::string>& filter);

// The chunk cache prompt's text for the dataset's
// chunk_reader_cache_info() (null: no dataset open). KeyError when
// "entries" or "estimated_resident_bytes" is missing, or a non-empty
// "decoder_pool" lacks one of "slots", "max_slots",
// "resident_weight_bytes", "uploads", "hits"; the conversions' errors
// when a count is no integer.
std::string chunk_cache_prompt(const core::Json& cache_info);

}  // namespace zorvkit::viewer
