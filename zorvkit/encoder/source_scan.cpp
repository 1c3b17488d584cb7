#include "zorvkit/encoder/source_scan.hpp"

#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::encoder {
namespace {

template <class T, class Fn>
std::string list_text(const std::vector<T>& items, Fn&& item_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += item_text(items[i]);
  }
  return out + "]";
}

std::string path_text(const std::filesystem::path& path) { return core::quote(path.string()); }

}  // namespace

std::string to_string(const ProbeResult& r) {
  std::string out = "ProbeResult(input_folder=" + path_text(r.input_folder);
  out += ", input_files=" + list_text(r.input_files, path_text);
  out += ", H=" + core::format_int(r.H);
  out += ", W=" + core::format_int(r.W);
  out += ", T=" + core::format_int(r.T);
  out += ", n_bands=" + core::format_int(r.n_bands);
  out += ", dtype=" + core::quote(r.dtype);
  out += ", dates=" +
         list_text(r.dates, [](const core::DateTime& d) { return core::quote(d.str()); });
  out += std::string(", has_nodata=") + core::bool_literal(r.has_nodata);
  out += ", crs=" + (r.crs ? core::quote(*r.crs) : std::string(core::kNoneLiteral));
  out += ", bounds=";
  if (r.bounds) {
    const auto& b = *r.bounds;
    out += "(" + core::float_repr(b[0]) + ", " + core::float_repr(b[1]) + ", " +
           core::float_repr(b[2]) + ", " + core::float_repr(b[3]) + ")";
  } else {
    out += core::kNoneLiteral;
  }
  out += ", file_size_total=" + core::format_int(r.file_size_total);
  out += ", notes=" + list_text(r.notes, [](const std::string& n) { return core::quote(n); });
  return out + ")";
}

}  // namespace zorvkit::encoder
