/*
 * Turns the server's answers into JSON text and reads the body of a load request. The load, bands,
 * timestamps and pixel-series answers each have a walk that visits the fields in output order. The
 * walk runs first with a counter, which gives an upper limit on the text's size, and then with a
 * writer that appends to a string reserved from that limit. Health and error answers are written
 * directly, with no counting pass. Missing required members and bad indices surface as exceptions
 * from the walk, so a caller gets a complete text or none.
 */
#include "zorvkit/server/models.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/server/http_server.hpp"

namespace zorvkit::server::models {

using core::Json;

namespace {

// The longest text a finite double takes (core::json_text_bound counts a
// float so).
constexpr std::size_t kNumberBound = 24;
// ", false": the most one flag of a mask list takes with its separator.
constexpr std::size_t kFlagBound = 7;

// Gives an absent member and an explicit null the same reading. The result refers into `record` or
// to a static null, so it must not outlive the record.
const Json& member_or_null(const Json& record, const char* key) {
  static const Json kNull;
  const auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

// Where a model's text goes: into a string (Write), or counted at its
// bound (Bound). One walk over a model's fields gives both, so the bound
// cannot miss what the text holds.
class Write {
 public:
  // Chosen with `if constexpr`, so a walk can read the series only when writing, and call add(),
  // which only Bound has, only when counting.
  static constexpr bool kWrites = true;
  explicit Write(std::string& out) : out_(out) {}
  void literal(std::string_view s) { out_ += s; }
  void value(const Json& v) { core::json_dump_append(out_, v); }
  void text(std::string_view s) { core::json_dump_append(out_, Json(s)); }
  // A model's number: null when it is not finite.
  void number(double v) {
    // JSON has no NaN or infinity. The four characters of null also stay within kNumberBound, so
    // the counted limit holds either way.
    if (std::isfinite(v)) {
      core::json_dump_append(out_, Json(v));
    } else {
      out_ += "null";
    }
  }

 private:
  std::string& out_;
};

// Offers the same calls as Write, so that a walk compiles against either. A number counts as
// kNumberBound whatever its value, which lets a limit be taken without the pixel values.
class Bound {
 public:
  static constexpr bool kWrites = false;
  void literal(std::string_view s) { n_ += s.size(); }
  void value(const Json& v) { n_ += core::json_text_bound(v); }
  void text(std::string_view s) { n_ += core::json_text_bound(Json(s)); }
  void number(double) { n_ += kNumberBound; }
  void add(std::size_t n) { n_ += n; }
  std::int64_t bytes() const noexcept { return static_cast<std::int64_t>(n_); }

 private:
  std::size_t n_ = 0;
};

// One JSON object's members, in order: `key` writes the separator and the
// (fixed, ASCII) name, and the caller its value.
template <class Out>
class Object {
 public:
  // The braces are not tied to the object's lifetime: end() must be called, and a nested object
  // must be ended before its parent's next key().
  explicit Object(Out& out) : out_(out) { out_.literal("{"); }
  // Returns the sink so that the value can be chained on. Two keys give `{"index": 0, "name":
  // ...`. The name is not escaped, hence the need for fixed names.
  Out& key(std::string_view name) {
    out_.literal(first_ ? "\"" : ", \"");
    first_ = false;
    out_.literal(name);
    out_.literal("\": ");
    return out_;
  }
  void end() { out_.literal("}"); }

 private:
  Out& out_;
  bool first_ = true;
};

// ", " before every item of a list but the first.
template <class Out>
void separate(Out& out, std::size_t item) {
  if (item > 0) out.literal(", ");
}

// Only `index` is required, and at() throws without it. A missing name or wavelength is written as
// null.
template <class Out>
void write_band(Out& out, const Json& band) {
  Object o(out);
  o.key("index").value(band.at("index"));
  o.key("name").value(member_or_null(band, "name"));
  const Json& wavelength = member_or_null(band, "wavelength");
  // A float takes the number() path so that a non-finite one becomes null. An integer, a null or
  // anything else is written as the record holds it.
  if (wavelength.is_number_float()) {
    o.key("wavelength").number(wavelength.get<double>());
  } else {
    o.key("wavelength").value(wavelength);
  }
  o.end();
}

template <class Out>
void write_bands(Out& out, const Json& bands) {
  out.literal("[");
  std::size_t k = 0;
  for (const Json& band : bands) {
    separate(out, k++);
    write_band(out, band);
  }
  out.literal("]");
}

// All three members are required. `datetime` must be a string, since get_ref throws on another
// type, while `t_norm` is converted to double and so may be stored as an integer.
template <class Out>
void write_timestamps(Out& out, const Json& stamps) {
  out.literal("[");
  std::size_t k = 0;
  for (const Json& stamp : stamps) {
    separate(out, k++);
    Object o(out);
    o.key("index").value(stamp.at("index"));
    o.key("datetime").text(stamp.at("datetime").get_ref<const std::string&>());
    o.key("t_norm").number(stamp.at("t_norm").get<double>());
    o.end();
  }
  out.literal("]");
}

template <class Model>
std::int64_t bound_of(const Model& model) {
  Bound bound;
  model.write(bound);
  return bound.bytes();
}

// Walks the model twice, first for the limit and then for the text, so the string need not grow
// while the text stays within the limit.
template <class Model>
std::string text_of(const Model& model) {
  std::string out;
  // Room of one mapped allocation at least for a text of half one or more:
  // the allocator maps it on its own and unmaps it once it is written
  // (its untouched pages cost no memory), where an answer of a MiB or two
  // kept in each worker's heap would hold many times the budget when a
  // crowd asks for it.
  const auto bound = static_cast<std::size_t>(model.text_bound());
  // With M for kMappedAllocationBytes: a bound of 0.4 M reserves 0.4 M, one of 0.6 M is raised to
  // M, and one of 3 M reserves 3 M.
  out.reserve(bound >= kMappedAllocationBytes / 2 ? std::max(bound, kMappedAllocationBytes) : bound);
  Write write(out);
  model.write(write);
  return out;
}

// The models' walks over their fields, for Write and Bound alike.
struct LoadWalk {
  // A reference, so a walk must not outlive its response. The callers build one as a temporary
  // inside a single expression.
  const LoadFileResponse& r;
  template <class Out>
  void write(Out& out) const {
    const Json& record = r.record;
    Object o(out);
    o.key("file_id").text(r.file_id);
    o.key("file_path").value(record.at("file_path"));
    o.key("width").value(Json(record.at("width").get<std::int64_t>()));
    o.key("height").value(Json(record.at("height").get<std::int64_t>()));
    o.key("n_bands").value(Json(record.at("n_bands").get<std::int64_t>()));
    o.key("n_timestamps").value(Json(record.at("n_timestamps").get<std::int64_t>()));
    o.key("crs").value(record.at("crs"));
    const Json& bounds = record.at("bounds");
    // Missing extents, whether null or an empty object, become null. Otherwise all four sides must
    // be present, and they come out in the order listed here, not the record's.
    if (bounds.is_object() && !bounds.empty()) {
      Object b(o.key("bounds"));
      for (const char* side : {"left", "bottom", "right", "top"}) {
        b.key(side).number(bounds.at(side).get<double>());
      }
      b.end();
    } else {
      o.key("bounds").literal("null");
    }
    o.key("resolution").value(record.at("resolution"));
    o.key("band_names").value(record.at("band_names"));
    o.key("has_residuals").value(Json(record.at("has_residuals").get<bool>()));
    o.key("has_mask").value(Json(record.at("has_mask").get<bool>()));
    write_timestamps(o.key("timestamps"), record.at("timestamps"));
    o.end();
  }
  std::int64_t text_bound() const { return bound_of(*this); }
};

struct BandsWalk {
  const BandsResponse& r;
  template <class Out>
  void write(Out& out) const {
    Object o(out);
    o.key("file_id").text(r.file_id);
    write_bands(o.key("bands"), r.record.at("bands"));
    o.end();
  }
  std::int64_t text_bound() const { return bound_of(*this); }
};

struct TimestampsWalk {
  const TimestampsResponse& r;
  template <class Out>
  void write(Out& out) const {
    Object o(out);
    o.key("file_id").text(r.file_id);
    write_timestamps(o.key("timestamps"), r.record.at("timestamps"));
    // The two dates are optional and become null when absent, unlike `timestamps`, which must be
    // there.
    o.key("global_start").value(member_or_null(r.record, "global_start_date"));
    o.key("global_end").value(member_or_null(r.record, "global_end_date"));
    o.end();
  }
  std::int64_t text_bound() const { return bound_of(*this); }
};

// Something that is not an array fails in the same way as an index past the end. The result refers
// into `list`.
const Json& at_index(const Json& list, std::size_t k, const char* what) {
  if (!list.is_array() || list.size() <= k) {
    throw core::IndexError(std::string(what) + " index out of range");
  }
  return list[k];
}

// Writes one point per timestamp of the record, point p taking row p of the series. Counting never
// touches `series` or `mask`, only the record and the requested indices.
struct PixelSeriesWalk {
  const PixelSeriesResponse& r;
  const services::AbandonCheck& abandoned;

  template <class Out>
  void write(Out& out) const {
    const Json& stamps = r.record.at("timestamps");
    const Json& all_bands = r.record.at("bands");
    // The series' columns, known only once it is read; a bound counts
    // the bands the record has.
    std::size_t frames = 0;
    std::size_t n_cols = all_bands.size();
    std::span<const float> values;
    std::span<const std::uint8_t> nodata;
    if constexpr (Out::kWrites) {
      // A series that is not two-dimensional counts as having no rows and no columns, so a
      // requested band or the first timestamp raises IndexError before any value is read.
      frames = r.series->ndim() == 2 ? r.series->dim(0) : 0;
      n_cols = r.series->ndim() == 2 ? r.series->dim(1) : 0;
      values = r.series->span<const float>();
      // Without a mask `nodata` stays empty, and the size test below then treats every frame as
      // unmasked.
      if (*r.mask) nodata = (*r.mask)->span<const std::uint8_t>();
    }
    // Keeps the order and the repeats of the request: {2, 0, 2} gives three values per point and
    // three band records. An empty list gives empty `values`, while no list at all selects every
    // column.
    std::vector<std::size_t> cols;
    if (r.band_indices) {
      cols.reserve(r.band_indices->size());
      for (const std::int64_t b : *r.band_indices) {
        if (b < 0 || static_cast<std::size_t>(b) >= n_cols) {
          throw core::IndexError("band index " + std::to_string(b) + " is out of range");
        }
        // Called only for its check. When writing, `n_cols` comes from the series, so a requested
        // index must also fit the record's band list, which is later indexed unchecked.
        at_index(all_bands, static_cast<std::size_t>(b), "band");
        cols.push_back(static_cast<std::size_t>(b));
      }
    } else {
      for (std::size_t c = 0; c < n_cols; ++c) cols.push_back(c);
    }

    Object o(out);
    o.key("file_id").text(r.file_id);
    o.key("row").value(Json(r.row));
    o.key("col").value(Json(r.col));
    o.key("series").literal("[");
    for (std::size_t p = 0; p < stamps.size(); ++p) {
      if constexpr (Out::kWrites) {
        // Asked once per timestamp, so a long series can stop part-way. The exception discards the
        // partial text. An empty check is skipped.
        if (abandoned && abandoned()) throw services::RenderAbandoned();
        if (p >= frames) throw core::IndexError("series has no row " + std::to_string(p));
      }
      separate(out, p);
      const Json& stamp = stamps[p];
      Object point(out);
      point.key("t").text(stamp.at("datetime").get_ref<const std::string&>());
      point.key("t_index").value(Json(stamp.at("index").get<std::int64_t>()));
      point.key("values").literal("[");
      if constexpr (Out::kWrites) {
        // A masked frame still writes one null per column, so `values` keeps the same length at
        // every point.
        const bool masked = p < nodata.size() && nodata[p] != 0;
        for (std::size_t k = 0; k < cols.size(); ++k) {
          separate(out, k);
          if (masked) {
            out.literal("null");
          } else {
            // Values lie row by row: with 4 columns, frame 2 and column 1 read values[2 * 4 + 1],
            // which is values[9].
            out.number(static_cast<double>(values[p * n_cols + cols[k]]));
          }
        }
      } else {
        // Each value may take 24 characters and a two-character separator, so 3 columns count 78.
        // That is one separator more than is written, which keeps it an upper limit.
        out.add(cols.size() * (kNumberBound + 2));
      }
      out.literal("]");
      point.end();
    }
    out.literal("]");
    write_selected_bands(o.key("bands"), all_bands, cols);
    bool has_mask = false;
    std::size_t flags = 0;
    if constexpr (Out::kWrites) {
      // Depends on the mask being present, not on its length: an empty mask gives `[]`, and no
      // mask gives null.
      has_mask = r.mask->has_value();
      flags = nodata.size();
    } else {
      // Masking may be asked for: a flag per frame of the file.
      has_mask = r.record.at("has_mask").get<bool>();
      flags = static_cast<std::size_t>(r.record.at("n_timestamps").get<std::int64_t>());
    }
    if (!has_mask) {
      o.key("nan_mask").literal("null");
    } else if constexpr (Out::kWrites) {
      o.key("nan_mask").literal("[");
      for (std::size_t k = 0; k < flags; ++k) {
        separate(out, k);
        out.literal(nodata[k] != 0 ? "true" : "false");
      }
      out.literal("]");
    } else {
      // The 2 is for the brackets: 10 flags count 72, where the longest real text, ten times
      // false, takes 70.
      o.key("nan_mask").add(2 + flags * kFlagBound);
    }
    o.end();
  }

  // The band records at `cols`, a band's bound counted once however often
  // it is asked for.
  template <class Out>
  static void write_selected_bands(Out& out, const Json& all_bands,
                                   const std::vector<std::size_t>& cols) {
    out.literal("[");
    if constexpr (Out::kWrites) {
      for (std::size_t k = 0; k < cols.size(); ++k) {
        separate(out, k);
        write_band(out, all_bands[cols[k]]);
      }
    } else {
      // -1 marks a band not yet counted. If band 5 is asked for three times and its record is
      // bounded at 80, it is walked once and adds 82 each time, the 2 being the separator.
      std::vector<std::int64_t> band_bytes(all_bands.size(), -1);
      for (const std::size_t c : cols) {
        std::int64_t& bytes = band_bytes[c];
        if (bytes < 0) {
          Bound one;
          write_band(one, all_bands[c]);
          bytes = one.bytes();
        }
        out.add(static_cast<std::size_t>(bytes) + 2);
      }
    }
    out.literal("]");
  }

  std::int64_t text_bound() const { return bound_of(*this); }
};

}  // namespace

std::string HealthResponse::text() const {
  std::string out;
  Write write(out);
  Object o(write);
  o.key("status").text(status);
  o.key("version").text(version);
  o.key("loaded_files").value(Json(loaded_files));
  o.end();
  return out;
}

// `file_path` must be a string, though an empty one passes here. An absent `mode` keeps the
// request's default, but an explicit null is rejected as not a string. Other members are ignored.
LoadFileRequest LoadFileRequest::from_json(const Json& body) {
  if (!body.is_object()) throw core::ValueError("Invalid body: expected a JSON object");
  LoadFileRequest request;
  const auto path = body.find("file_path");
  if (path == body.end()) throw core::ValueError("Missing body field: file_path");
  if (!path->is_string()) throw core::ValueError("Invalid body field: file_path must be a string");
  request.file_path = path->get<std::string>();
  const auto mode = body.find("mode");
  if (mode != body.end()) {
    if (!mode->is_string()) throw core::ValueError("Invalid body field: mode must be a string");
    request.mode = mode->get<std::string>();
  }
  return request;
}

std::int64_t LoadFileResponse::text_bound() const { return LoadWalk{*this}.text_bound(); }
std::string LoadFileResponse::text() const { return text_of(LoadWalk{*this}); }

std::int64_t BandsResponse::text_bound() const { return BandsWalk{*this}.text_bound(); }
std::string BandsResponse::text() const { return text_of(BandsWalk{*this}); }

std::int64_t TimestampsResponse::text_bound() const { return TimestampsWalk{*this}.text_bound(); }
std::string TimestampsResponse::text() const { return text_of(TimestampsWalk{*this}); }

std::int64_t PixelSeriesResponse::text_bound() const {
  // Only gives the walk's reference something to refer to. Counting never asks it, as the check
  // sits in the writing branch.
  const services::AbandonCheck never;
  return PixelSeriesWalk{*this, never}.text_bound();
}

// `abandoned` is asked only in the second, writing pass, and RenderAbandoned passes through to the
// caller.
std::string PixelSeriesResponse::text(const services::AbandonCheck& abandoned) const {
  return text_of(PixelSeriesWalk{*this, abandoned});
}

std::string ErrorResponse::text() const {
  std::string out;
  Write write(out);
  Object o(write);
  o.key("detail").text(detail);
  o.end();
  return out;
}

}  // namespace zorvkit::server::models
