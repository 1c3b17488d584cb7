/*
 * Maintains a set of container files that share one CRS, resolution, band naming and time axis,
 * and opens them on demand through a bounded list of datasets over one pool of decoded chunks.
 * Adding files works on a staged copy that is committed once every file has passed; loading a
 * saved collection likewise fills the fields only after the whole document is parsed. Both end in
 * rebuild_index, which must follow every change of membership because lookups and boxes refer to
 * members by position. The source key ties a member to its open dataset and its pooled readers, so
 * they are dropped together.
 */
#include "zorvkit/dataset/collection.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::dataset {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Bounds the default budget only; a memory_limit given explicitly may be smaller.
constexpr std::int64_t kMemoryFloor = 268435456;  // 256 MiB
// An absolute difference, not a relative one. It serves both to compare pixel sizes and to decide
// that a transform has no rotation.
constexpr double kAxisTolerance = 1e-12;

const char* const kMemoryTypeMessage =
    "memory_limit must be a byte count or a string such as '4 GiB'";

[[noreturn]] void memory_not_positive() { throw core::ValueError("memory_limit must be positive"); }

bool gpu_mode(const std::string& mode) { return mode == "native_wgpu" || mode == "native_cuda"; }

std::string ascii_lower(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes outside ASCII become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The last suffix of a file name: from its last dot on, none when the only
// dot is the first character.
std::string last_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

// Letter case does not matter, so scene.ZORV passes. A file named just ".zorv" has no suffix by
// the rule above and does not.
bool is_member_file_name(const fs::path& path) {
  return ascii_lower(last_suffix(path)) == ".zorv";
}

std::vector<fs::path> glob_paths(const std::string& pattern) {
  glob_t found{};
  std::vector<fs::path> out;
  // A backslash is a name character here, as on every other path.
  const int rc = ::glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &found);
  // A pattern without a match and a failed search both leave the list empty; add reports it if no
  // other item gives a candidate.
  if (rc == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return out;
}

std::string render_pair(const std::pair<double, double>& p) {
  return "(" + core::float_repr(p.first) + ", " + core::float_repr(p.second) + ")";
}

std::string render_crs(const std::optional<std::string>& crs) {
  return crs ? core::quote(*crs) : "None";
}

std::optional<std::string> crs_text(const Json& crs) {
  if (crs.is_null()) return std::nullopt;
  return core::to_text(crs);
}

// Band "name" entries (null for a record without one).
std::vector<Json> band_name_entries(const Json& bands) {
  // Entry i belongs to band i, null ones included, so two lists can be compared position by
  // position and band_names can number the gaps.
  std::vector<Json> names;
  for (const Json& band : bands) {
    const Json* name = band.is_object() ? core::record::find(band, "name") : nullptr;
    names.push_back(name != nullptr ? *name : Json());
  }
  return names;
}

// A NaN coefficient fails both tests and counts as rotated.
bool rotated(const format::Affine& t) {
  return !(std::abs(t.b()) <= kAxisTolerance && std::abs(t.d()) <= kAxisTolerance);
}

std::string render_box(const std::array<double, 4>& b) {
  return "(" + core::float_repr(b[0]) + ", " + core::float_repr(b[1]) + ", " +
         core::float_repr(b[2]) + ", " + core::float_repr(b[3]) + ")";
}

std::string render_shape(const std::vector<std::int64_t>& shape) {
  core::HostArray::Shape dims;
  // A negative size is shown as 0, since the cast to an unsigned type would turn it into a huge
  // number.
  for (const std::int64_t d : shape) dims.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
  return core::shape_text(dims);
}

// The shared axes as a member's metadata gives them (its transform set).
struct MemberAxes {
  std::optional<std::string> crs;
  std::pair<double, double> resolution;
  Json bands = Json::array();
  std::vector<std::string> timestamps;
};

// The transform must be set, as it is dereferenced unchecked: admit has run meta_bbox by then,
// which throws without one, and record_differences returns early.
MemberAxes member_axes(const format::Meta& meta) {
  MemberAxes axes;
  axes.crs = crs_text(meta.crs);
  // The signs are dropped: north-up and south-up rasters of one pixel size
  // share a resolution.
  axes.resolution = {std::abs(meta.transform->a()), std::abs(meta.transform->e())};
  for (const format::BandInfo& band : meta.bands) axes.bands.push_back(band.to_dict());
  // A member without a time axis keeps an empty list, which matches only a collection that has no
  // timestamps either.
  if (meta.time && meta.time->values.is_array()) {
    for (const Json& v : meta.time->values) axes.timestamps.push_back(core::to_text(v));
  }
  return axes;
}

// Where a member's axes differ from a collection's, in the order admission
// checks them, each as the phrase that follows the path in its message.
std::vector<std::string> axis_mismatches(const MemberAxes& member,
                                         const std::optional<std::string>& crs,
                                         const std::optional<std::pair<double, double>>& resolution,
                                         const Json& bands, const std::vector<std::string>& stamps) {
  std::vector<std::string> out;
  if (!same_crs(crs, member.crs)) {
    out.push_back("CRS " + render_crs(member.crs) + " does not match collection CRS " + render_crs(crs));
  }
  const auto& res = member.resolution;
  // A collection without a resolution matches no member here. Writing the test as a negated <=
  // also makes a NaN pixel size count as a mismatch.
  if (!resolution || !(std::abs(res.first - resolution->first) <= kAxisTolerance &&
                       std::abs(res.second - resolution->second) <= kAxisTolerance)) {
    out.push_back("resolution " + render_pair(res) + " does not match " +
                  (resolution ? render_pair(*resolution) : "None"));
  }
  // Only names and their order have to agree; other fields of the band records may differ, and the
  // collection keeps those of its first member.
  if (band_name_entries(member.bands) != band_name_entries(bands)) {
    out.push_back("band names do not match the collection");
  }
  // Timestamps are compared as text, so two spellings of one instant are a mismatch.
  if (member.timestamps != stamps) out.push_back("time axis does not match the collection");
  return out;
}

// Size and modification time (ns since the epoch) of a file.
std::pair<std::int64_t, std::int64_t> file_stamp(const fs::path& path) {
  struct stat st {};
  // stat follows links, so the stamp is that of the file the path leads to.
  if (::stat(path.c_str(), &st) != 0) {
    throw core::OSError("cannot read the status of " + core::quote(path.string()));
  }
  // Widened to 64 bits before multiplying: 5 seconds and 7 nanoseconds give 5000000007, past the
  // range of 32 bits.
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return {static_cast<std::int64_t>(st.st_size), ns};
}

// An absolute path with "." components and repeated separators dropped and
// ".." kept: a ".." after a link names the link target's parent, so it is
// not resolved textually.
fs::path textual_normal(const fs::path& path) {
  fs::path out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    // A trailing separator yields an empty last part, and appending that would put the separator
    // back. As an example, "/data/./link/../a.zorv" becomes "/data/link/../a.zorv".
    if (text.empty() || text == ".") continue;
    out /= part;
  }
  return out;
}

std::string read_text_file(const fs::path& path) {
  std::error_code ec;
  // Tested separately because a stream that fails to open does not tell a missing file from an
  // unreadable one.
  if (!fs::exists(path, ec)) {
    throw core::FileNotFoundError("No such file or directory: " + core::quote(path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::OSError("cannot read " + core::quote(path.string()));
  std::ostringstream text;
  // For an empty file this sets the fail bit on `text`, not on `in`, so the result is an empty
  // string and no error.
  text << in.rdbuf();
  if (in.bad()) throw core::OSError("cannot read " + core::quote(path.string()));
  return text.str();
}

}  // namespace

std::int64_t available_memory() { return core::available_memory_bytes().value_or(4 * kGib); }

// Reads a budget in one of four forms: null for the default, an integer byte count, text with a
// unit, or text holding a bare byte count. The constructor uses it for memory_limit and for an
// explicit cache_limit. Whatever the form, the result is at least 1.
std::int64_t parse_memory_limit(const Json& value) {
  if (value.is_null()) {
    // A quarter of the available memory, held between the floor and 8 GiB: 16 GiB available gives
    // 4 GiB, 64 GiB gives 8 GiB, and 512 MiB gives 256 MiB.
    return std::max(std::min(available_memory() / 4, 8 * kGib), kMemoryFloor);
  }
  // Refused ahead of the number and text branches, so that true cannot pass as 1.
  if (value.is_boolean()) throw core::TypeError(kMemoryTypeMessage);
  if (value.is_number_integer()) {
    const std::int64_t bytes = core::to_int(value);
    if (bytes <= 0) memory_not_positive();
    return bytes;
  }
  std::string text = core::to_text(value);
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  text = ascii_lower(text);
  // Inner spaces go as well, which turns "4 GiB" into "4gib" before the suffixes are tried.
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());

  // The first suffix that fits wins, so the order matters: "b" ends every other unit and has to
  // come last, or "4kib" would leave "4ki" as its number. With this order "4gib" leaves "4", and 4
  // times 1073741824 is 4294967296.
  static const std::pair<const char*, double> kUnits[] = {
      {"kib", 1024.0}, {"mib", 1048576.0}, {"gib", 1073741824.0}, {"kb", 1000.0},
      {"mb", 1000000.0}, {"gb", 1000000000.0}, {"b", 1.0}};
  for (const auto& [suffix, factor] : kUnits) {
    const std::string_view s(suffix);
    if (text.size() < s.size() || text.compare(text.size() - s.size(), s.size(), s) != 0) continue;
    const double number = core::to_float(Json(text.substr(0, text.size() - s.size())));
    if (number <= 0) memory_not_positive();
    // to_int truncates toward zero and refuses NaN (ValueError) and values
    // past 64 bits (OverflowError).
    const std::int64_t bytes = core::to_int(Json(number * factor));
    // A positive amount can still truncate to nothing: "0.5b" gives 0 bytes.
    if (bytes < 1) memory_not_positive();
    return bytes;
  }
  std::int64_t bytes = 0;
  try {
    bytes = core::to_int(Json(text));
  } catch (const core::ValueError&) {
    // The message shows the value as the caller gave it, not the lowered and stripped text that
    // failed to parse.
    const std::string shown = value.is_string() ? core::quote(value.get<std::string>())
                                                : core::to_text(value);
    throw core::ValueError("invalid memory_limit: " + shown);
  }
  if (bytes <= 0) memory_not_positive();
  return bytes;
}

// Picks the largest binary unit not above the value, with two decimals for GiB and one for the
// others: 1536 gives "1.5 KiB". The unit is chosen before rounding, so 1048575 reads "1024.0 KiB".
// Negative values fall through to plain bytes.
std::string format_bytes(std::int64_t value) {
  const auto v = static_cast<double>(value);
  if (value >= kGib) return core::format_fixed(v / static_cast<double>(kGib), 2) + " GiB";
  if (value >= 1048576) return core::format_fixed(v / 1048576.0, 1) + " MiB";
  if (value >= 1024) return core::format_fixed(v / 1024.0, 1) + " KiB";
  return std::to_string(value) + " B";
}

// Each item is a pattern, a directory or a plain path; what they yield is filtered by suffix,
// resolved, sorted and freed of duplicates. A plain path that does not exist passes through and is
// reported by admit.
std::vector<fs::path> expand_member_paths(const std::vector<fs::path>& items) {
  std::vector<fs::path> appended;
  for (const fs::path& item : items) {
    const std::string text = item.string();
    if (text.find_first_of("*?[") != std::string::npos) {
      // Matches are taken as they are: a directory matched by a pattern is not listed in turn.
      for (fs::path& match : glob_paths(text)) appended.push_back(std::move(match));
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(item, ec)) {
      std::vector<fs::path> inside;
      // The error_code forms end the loop on a listing error instead of throwing. Subdirectories
      // are not entered.
      for (fs::directory_iterator it(item, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Exact case here, unlike is_member_file_name: a listing leaves out Scene.ZORV, which is
        // accepted when named directly.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".zorv") == 0) {
          inside.push_back(it->path());
        }
      }
      std::sort(inside.begin(), inside.end());
      appended.insert(appended.end(), inside.begin(), inside.end());
      continue;
    }
    appended.push_back(item);
  }
  std::vector<fs::path> kept;
  for (const fs::path& p : appended) {
    if (!is_member_file_name(p)) continue;
    // The suffix test above saw the name as given, and links are resolved only now. Two links to
    // one file therefore become equal paths, and the id and href recorded later are those of the
    // link's target.
    kept.push_back(fs::weakly_canonical(fs::absolute(p)));
  }
  // Only identical resolved paths are one file: on Linux scene.zorv and
  // Scene.zorv are two.
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    // Compared without case first, with the exact text as the tie-break. That puts identical paths
    // side by side, which std::unique needs in order to remove them.
    const std::string la = ascii_lower(a.string());
    const std::string lb = ascii_lower(b.string());
    if (la != lb) return la < lb;
    return a.string() < b.string();
  });
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const fs::path& a, const fs::path& b) { return a.string() == b.string(); }),
             kept.end());
  return kept;
}

// Gives min x, min y, max x, max y of the four raster corners in world coordinates, whatever the
// signs of the pixel sizes. With its origin at (100, 200) and pixels of 10 by -10, a raster 4 wide
// and 3 high has the box (100, 170, 140, 200).
std::array<double, 4> meta_bbox(const format::Meta& meta) {
  if (!meta.transform) {
    throw core::CoordinateError("collection members must contain a geospatial transform");
  }
  const auto w = static_cast<double>(meta.width());
  const auto h = static_cast<double>(meta.height());
  const std::pair<double, double> corners[] = {
      meta.transform->map_pixel_to_world(0.0, 0.0), meta.transform->map_pixel_to_world(w, 0.0),
      meta.transform->map_pixel_to_world(0.0, h), meta.transform->map_pixel_to_world(w, h)};
  std::array<double, 4> box{corners[0].first, corners[0].second, corners[0].first,
                            corners[0].second};
  for (const auto& [x, y] : corners) {
    box[0] = std::min(box[0], x);
    box[1] = std::min(box[1], y);
    box[2] = std::max(box[2], x);
    box[3] = std::max(box[3], y);
  }
  return box;
}

bool same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  if (!left && !right) return true;
  if (!left || !right) return false;
  // Equal text settles it cheaply; only differing text goes on to crs_equivalent, as two spellings
  // can describe one system.
  if (*left == *right) return true;
  return core::crs_equivalent(*left, *right);
}

// Members below the collection's directory are written relative to it, so the directory can move
// as a whole; others keep their full path. With base /data, /data/tiles/a.zorv becomes
// tiles/a.zorv and /other/a.zorv stays as it is.
std::string serialize_href(const fs::path& path, const fs::path& base) {
  const fs::path rel = path.lexically_relative(base);
  // Empty when no relative path exists, as between a relative and an absolute path.
  if (rel.empty()) return path.string();
  const fs::path first = *rel.begin();
  if (first == "..") return path.string();
  return rel.string();
}

// The keys are those load_into reads back, so a rename has to be made in both places. save
// replaces href with its stored form.
Json ZORVCollection::Member::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["href"] = href;
  out["bbox"] = Json::array({bbox[0], bbox[1], bbox[2], bbox[3]});
  out["shape"] = Json(shape);
  out["size_bytes"] = size_bytes;
  out["modified_ns"] = modified_ns;
  return out;
}

// The axes and members one add() works on before it commits.
struct ZORVCollection::Staged {
  std::optional<std::string> crs;
  std::optional<std::pair<double, double>> resolution;
  Json bands = Json::array();
  std::vector<std::string> timestamps;
  std::vector<Member> members;
  // Keys of refreshed members whose file changed.
  std::vector<std::string> changed;
};

ZORVCollection::ZORVCollection(std::optional<fs::path> path, CollectionOptions options)
    : mode_(std::move(options.mode)), bbox_index_(core::DType::f64, {0, 4}) {
  memory_limit_ = parse_memory_limit(options.memory_limit);
  // Takes the same forms as memory_limit but has its own defaults. Outside the GPU modes it is a
  // quarter of the available memory held between 1 and 4 GiB: 2 GiB available gives 1 GiB, 12 GiB
  // gives 3 GiB.
  if (!options.cache_limit.is_null()) {
    cache_limit_ = parse_memory_limit(options.cache_limit);
  } else if (gpu_mode(mode_)) {
    cache_limit_ = kGib;
  } else {
    cache_limit_ = std::min(std::max(available_memory() / 4, kGib), 4 * kGib);
  }
  max_open_ = options.max_open.value_or(gpu_mode(mode_) ? 2 : 8);
  // An eviction loop relies on this: with at least one slot, the dataset just opened is not the
  // one closed to make room.
  if (max_open_ <= 0) throw core::ValueError("max_open must be positive");
  if (options.workers) {
    workers_ = *options.workers;
  } else if (mode_ == "native_cpu") {
    const unsigned processors = std::max(core::processor_count(), 1u);
    workers_ = std::min<std::int64_t>(processors, 4);
  } else {
    workers_ = 1;
  }
  if (workers_ <= 0) throw core::ValueError("workers must be positive");
  reader_pool_ = std::make_shared<ChunkReaderPool>(cache_limit_);
  // Comes last, so a bad option is reported before the file is read.
  if (path) load_into(*path);
}

std::unique_ptr<ZORVCollection> ZORVCollection::load(const fs::path& path,
                                                     CollectionOptions options) {
  return std::make_unique<ZORVCollection>(path, std::move(options));
}

ZORVCollection::~ZORVCollection() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report; an explicit close() does.
  }
}

std::vector<std::string> ZORVCollection::band_names() const {
  std::vector<std::string> names;
  const std::vector<Json> entries = band_name_entries(bands_);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A band without a "name" key is numbered from one, so the first becomes "B1". A name that is
    // present but null goes through to_text instead.
    names.push_back(entries[i].is_null() && !(bands_[i].is_object() && bands_[i].contains("name"))
                        ? "B" + std::to_string(i + 1)
                        : core::to_text(entries[i]));
  }
  return names;
}

Json ZORVCollection::members() const {
  Json out = Json::array();
  for (const Member& m : members_) out.push_back(m.to_dict());
  return out;
}

std::optional<std::array<double, 4>> ZORVCollection::bounds() const {
  if (members_.empty()) return std::nullopt;
  const auto rows = bbox_index_.span<const double>();
  std::array<double, 4> b{rows[0], rows[1], rows[2], rows[3]};
  // The boxes lie end to end, four numbers per member, and the first one has seeded the result.
  // For two members the span holds 8 numbers and the loop runs once, with i = 4.
  for (std::size_t i = 4; i + 3 < rows.size(); i += 4) {
    b[0] = std::min(b[0], rows[i]);
    b[1] = std::min(b[1], rows[i + 1]);
    b[2] = std::max(b[2], rows[i + 2]);
    b[3] = std::max(b[3], rows[i + 3]);
  }
  return b;
}

// The first member of an empty collection sets the axes, and each later one has to match them.
// Refreshing the only member of a collection is still checked against the axes already recorded,
// because the staged list is not empty then.
void ZORVCollection::accept_metadata(const format::Meta& meta, const fs::path& path,
                                     Staged& staged) const {
  const std::string p = path.string();
  if (rotated(*meta.transform)) {
    throw core::CoordinateError(p + ": rotated transforms are not supported in collections");
  }
  MemberAxes axes = member_axes(meta);
  if (staged.members.empty()) {
    staged.crs = std::move(axes.crs);
    staged.resolution = axes.resolution;
    staged.bands = std::move(axes.bands);
    staged.timestamps = std::move(axes.timestamps);
    return;
  }
  const std::vector<std::string> mismatches =
      axis_mismatches(axes, staged.crs, staged.resolution, staged.bands, staged.timestamps);
  // Only the first mismatch is reported here, while record_differences lists them all.
  if (!mismatches.empty()) throw core::ValueError(p + ": " + mismatches.front());
}

// Compares a file with its member's record and the collection's committed axes, not with staged
// ones. An empty result means the file still fits.
std::vector<std::string> ZORVCollection::record_differences(const Member& member,
                                                            const format::Meta& meta) const {
  std::vector<std::string> out;
  if (meta.shape != member.shape) {
    out.push_back("shape " + render_shape(meta.shape) + ", recorded " + render_shape(member.shape));
  }
  if (!meta.transform) {
    out.push_back("no geospatial transform");
    // The remaining checks all read the transform, so they cannot go on without it.
    return out;
  }
  if (rotated(*meta.transform)) out.push_back("rotated transforms are not supported in collections");
  for (std::string& m : axis_mismatches(member_axes(meta), crs_, resolution_, bands_, timestamps_)) {
    out.push_back(std::move(m));
  }
  // The footprint is recomputed from the same transform, or read back from
  // the collection file's shortest round-trip text; a millionth of a pixel
  // absorbs a last-bit difference, while any real move of the grid is a
  // fraction of a pixel at least.
  const std::array<double, 4> box = meta_bbox(meta);
  // For pixels of 10 units this is 0.00001: an edge off by a billionth passes, one moved by half a
  // pixel does not.
  const double tolerance =
      1e-6 * std::max(std::abs(meta.transform->a()), std::abs(meta.transform->e()));
  bool same_box = true;
  for (std::size_t i = 0; i < 4; ++i) {
    same_box = same_box && std::abs(box[i] - member.bbox[i]) <= tolerance;
  }
  if (!same_box) out.push_back("footprint " + render_box(box) + ", recorded " + render_box(member.bbox));
  return out;
}

std::int64_t ZORVCollection::add(const fs::path& path) {
  const std::vector<fs::path> candidates = expand_member_paths({path});
  if (candidates.empty()) {
    throw core::FileNotFoundError("no .zorv files matched " + core::quote(path.string()));
  }
  return admit(candidates);
}

// All items form one batch: a file reached through two of them is taken once, and one refused file
// keeps the whole batch out.
std::int64_t ZORVCollection::add(const std::vector<fs::path>& paths) {
  const std::vector<fs::path> candidates = expand_member_paths(paths);
  if (candidates.empty()) {
    std::string shown = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      shown += (i ? ", " : "") + core::quote(paths[i].string());
    }
    throw core::FileNotFoundError("no .zorv files matched " + shown + "]");
  }
  return admit(candidates);
}

// Everything up to the commit works on a copy, so an exception from any candidate leaves the
// collection as it was. The count returned covers new and refreshed members alike.
std::int64_t ZORVCollection::admit(const std::vector<fs::path>& candidates) {
  Staged staged{crs_, resolution_, bands_, timestamps_, members_, {}};
  std::int64_t count = 0;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) throw core::FileNotFoundError(candidate.string());
    Member record;
    {
      // `meta` refers into the container, so what the record needs is copied out before the block
      // ends and the container is released. A large batch thus does not keep all its files open.
      const reader::Container container = reader::Container::open(candidate);
      const format::Meta& meta = container.meta();
      // Has to run before accept_metadata: it throws for a file without a transform, which
      // accept_metadata dereferences unchecked.
      record.bbox = meta_bbox(meta);
      accept_metadata(meta, candidate, staged);
      record.shape = meta.shape;
    }
    std::tie(record.size_bytes, record.modified_ns) = file_stamp(candidate);
    record.id = candidate.stem().string();
    record.href = candidate.string();
    const std::string key = source_key(record.href);
    // Positions from member_lookup_ also hold for staged.members, because staging replaces in
    // place or appends and nothing is sorted before rebuild_index. Files new in this batch are not
    // in the lookup, but expand_member_paths has already removed repeats.
    if (auto found = member_lookup_.find(key); found != member_lookup_.end()) {
      Member& old = staged.members[found->second];
      // Adding an untouched file again keeps its open dataset and models; only a changed size or
      // time marks the key for dropping.
      if (old.size_bytes != record.size_bytes || old.modified_ns != record.modified_ns) {
        staged.changed.push_back(key);
      }
      old = std::move(record);
    } else {
      // The id is the file name without its suffix, so a/x.zorv and b/x.zorv collide. remove()
      // accepts an id and could not tell such members apart.
      const bool taken = std::any_of(staged.members.begin(), staged.members.end(),
                                     [&](const Member& m) { return m.id == record.id; });
      if (taken) {
        throw core::ValueError("duplicate member id " + core::quote(record.id) +
                               "; rename one file or remove the old member");
      }
      staged.members.push_back(std::move(record));
    }
    ++count;
  }
  // Commit: nothing above changed the collection.
  crs_ = std::move(staged.crs);
  resolution_ = staged.resolution;
  bands_ = std::move(staged.bands);
  timestamps_ = std::move(staged.timestamps);
  members_ = std::move(staged.members);
  // Done before any source is dropped, since closing a dataset can throw and the membership must
  // be consistent by then.
  rebuild_index();
  // A rewritten file must not be answered from its old handle or models.
  for (const std::string& key : staged.changed) drop_source(key);
  return count;
}

// Derives the order, the lookup and the boxes from members_ alone. Without a call after a change,
// the stored positions would point at other members. Members with equal ids keep their relative
// order.
void ZORVCollection::rebuild_index() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.id < b.id; });
  member_lookup_.clear();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Should two members resolve to one key, the later position wins.
    member_lookup_[source_key(members_[i].href)] = i;
  }
  core::HostArray index(core::DType::f64, {members_.size(), 4});
  auto rows = index.span<double>();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Row i belongs to member i, its four numbers starting at i * 4: member 2 fills elements 8 to
    // 11.
    std::copy(members_[i].bbox.begin(), members_[i].bbox.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * 4));
  }
  bbox_index_ = std::move(index);
}

// Keeps info and save from showing the axes of the last member removed; the next file added to the
// empty collection sets its own.
void ZORVCollection::reset_axes() {
  crs_.reset();
  resolution_.reset();
  bands_ = Json::array();
  timestamps_.clear();
}

void ZORVCollection::close_open_dataset(const std::string& key) {
  auto open = std::find_if(datasets_.begin(), datasets_.end(),
                           [&](const auto& entry) { return entry.first == key; });
  // A key that is not open is no error, so callers need not check first.
  if (open == datasets_.end()) return;
  // Out of the cache before closing, so a failing close leaves no closed
  // handle behind.
  std::unique_ptr<ZORVDataset> dataset = std::move(open->second);
  datasets_.erase(open);
  dataset->close();
}

// The open dataset and the pooled readers go together: leaving either one behind could still
// answer from the old file.
void ZORVCollection::drop_source(const std::string& key) {
  close_open_dataset(key);
  reader_pool_->invalidate_source(key);
}

// Accepts a member id or a path. Members are tried in id order and the first that fits either way
// is removed; false means none did.
bool ZORVCollection::remove(const fs::path& member) {
  const std::string text = member.string();
  const std::string key = source_key(member);
  auto target = std::find_if(members_.begin(), members_.end(), [&](const Member& m) {
    return m.id == text || source_key(m.href) == key;
  });
  if (target == members_.end()) return false;
  // Taken before the erase, which invalidates `target`.
  const std::string target_key = source_key(target->href);
  members_.erase(target);
  // The index and axes agree with the membership before closing the
  // handle or the pool can fail.
  rebuild_index();
  if (members_.empty()) reset_axes();
  drop_source(target_key);
  return true;
}

fs::path ZORVCollection::save(std::optional<fs::path> path) {
  fs::path target;
  if (path) {
    // Resolved now, so a later change of the current directory does not move the file that save()
    // without a path writes.
    target = fs::weakly_canonical(fs::absolute(*path));
  } else if (path_) {
    target = *path_;
  } else {
    throw core::ValueError("provide a path the first time a collection is saved");
  }
  const fs::path base = target.parent_path();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) throw core::OSError("cannot create " + core::quote(base.string()) + ": " + ec.message());

  Json doc = Json::object();
  doc["format"] = std::string(COLLECTION_FORMAT);
  doc["version"] = std::string(COLLECTION_VERSION);
  doc["crs"] = crs_ ? Json(*crs_) : Json();
  doc["resolution"] = resolution_ ? Json::array({resolution_->first, resolution_->second}) : Json();
  doc["bands"] = bands_;
  doc["timestamps"] = Json(timestamps_);
  const auto b = bounds();
  doc["bounds"] = b ? Json::array({(*b)[0], (*b)[1], (*b)[2], (*b)[3]}) : Json();
  Json members = Json::array();
  for (const Member& m : members_) {
    Json entry = m.to_dict();
    // to_dict gives the full href; the stored one depends on the directory the collection is saved
    // to.
    entry["href"] = serialize_href(fs::path(m.href), base);
    members.push_back(std::move(entry));
  }
  doc["members"] = std::move(members);
  // The whole text is built before the temporary file is created, so a failure to serialise does
  // not reach it.
  const std::string text = core::json_dumps(doc, {.indent = 2});

  // A unique, exclusively created temporary file: a link planted at a fixed
  // name cannot redirect the write, and a failed save leaves nothing.
  core::AtomicFile file(target, ".part");
  {
    std::ofstream out(file.temp_path(), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the test because a write error may only show once the buffer is written out.
    // The block then closes the stream before commit puts the file in place.
    out.flush();
    if (!out) throw core::OSError("cannot write " + core::quote(file.temp_path().string()));
  }
  file.commit();
  // Set only after the commit, so a failed save leaves the earlier path for the next one.
  path_ = target;
  return target;
}

// Parses into locals and assigns the fields at the end, so a bad document changes nothing. Member
// files are not opened here: a missing or altered one shows when its dataset is opened.
void ZORVCollection::load_into(const fs::path& path) {
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  const std::string where = resolved.string();
  const Json doc = core::json_loads(read_text_file(resolved));
  if (!doc.is_object()) throw core::ValueError(where + ": a collection file must hold a JSON object");
  const Json* format = core::record::find(doc, "format");
  if (format == nullptr || !format->is_string() ||
      format->get<std::string>() != COLLECTION_FORMAT) {
    throw core::ValueError("not a ZORV collection: " + where);
  }
  const Json* version = core::record::find(doc, "version");
  const std::string version_text = version != nullptr ? core::to_text(*version) : std::string();
  // The dot is part of the prefix: "1.0" and "1.7" pass, "1" and "10.0" do not. A missing version
  // gives empty text and is refused too.
  if (version_text.rfind("1.", 0) != 0) {
    throw core::ValueError("unsupported ZORV collection version: " + core::quote(version_text));
  }

  std::optional<std::string> crs;
  if (const Json* c = core::record::find(doc, "crs")) crs = crs_text(*c);
  std::optional<std::pair<double, double>> resolution;
  if (const Json* r = core::record::find(doc, "resolution"); r != nullptr && !r->is_null()) {
    const Json list = core::list_copy(*r);
    // An empty list, like null, means that no resolution is recorded.
    if (!list.empty()) {
      if (list.size() != 2) throw core::ValueError(where + ": resolution must hold 2 numbers");
      resolution = std::make_pair(core::to_float(list[0]), core::to_float(list[1]));
    }
  }
  Json bands = Json::array();
  if (const Json* b = core::record::find(doc, "bands")) bands = core::list_copy(*b);
  std::vector<std::string> stamps;
  if (const Json* t = core::record::find(doc, "timestamps")) {
    for (const Json& v : core::list_copy(*t)) stamps.push_back(core::to_text(v));
  }
  std::vector<Member> members;
  const fs::path base = resolved.parent_path();
  if (const Json* list = core::record::find(doc, "members")) {
    const Json entries = core::list_copy(*list);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Json& e = entries[i];
      const std::string at = where + ": member " + std::to_string(i);
      if (!e.is_object()) throw core::ValueError(at + " must be a JSON object");
      Member m;
      m.id = core::to_text(core::record::require_key(e, "id"));
      const fs::path href(core::to_text(core::record::require_key(e, "href")));
      // The counterpart of serialize_href: with the collection in /data, "tiles/a.zorv" becomes
      // /data/tiles/a.zorv, links resolved where the path exists. An absolute href is only tidied
      // as text.
      m.href = (href.is_absolute() ? textual_normal(href)
                                   : fs::weakly_canonical(base / href))
                   .string();
      const Json bbox = core::list_copy(core::record::require_key(e, "bbox"));
      if (bbox.size() != 4) throw core::ValueError(at + ": bbox must hold 4 numbers");
      for (std::size_t k = 0; k < 4; ++k) m.bbox[k] = core::to_float(bbox[k]);
      for (const Json& s : core::list_copy(core::record::require_key(e, "shape"))) {
        m.shape.push_back(core::to_int(s));
      }
      // Both stamps are optional, and a record without them keeps the defaults of Member. admit
      // compares them to see whether a file has changed.
      if (const Json* s = core::record::find(e, "size_bytes")) m.size_bytes = core::to_int(*s);
      if (const Json* s = core::record::find(e, "modified_ns")) m.modified_ns = core::to_int(*s);
      members.push_back(std::move(m));
    }
  }
  path_ = resolved;
  crs_ = std::move(crs);
  resolution_ = resolution;
  bands_ = std::move(bands);
  timestamps_ = std::move(stamps);
  members_ = std::move(members);
  // The order of the members in the file does not matter, since they are sorted by id here.
  rebuild_index();
}

std::optional<core::FileIdentity> ZORVCollection::QueryFiles::first(const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto it = first_.find(key);
  if (it == first_.end()) return std::nullopt;
  return it->second;
}

// The first caller for a key fixes the file for the whole query; later ones succeed only with that
// same file. Looking up and inserting happen under one lock, so two workers that opened different
// files for a path cannot both succeed. A refusal also marks the key as failed.
bool ZORVCollection::QueryFiles::claim(const std::string& key, const core::FileIdentity& file) {
  std::lock_guard guard(lock_);
  const auto [it, inserted] = first_.try_emplace(key, file);
  if (inserted || it->second == file) return true;
  failed_.insert(key);
  return false;
}

void ZORVCollection::QueryFiles::fail(const std::string& key) {
  std::lock_guard guard(lock_);
  failed_.insert(key);
}

std::vector<std::string> ZORVCollection::QueryFiles::failed() const {
  std::lock_guard guard(lock_);
  return {failed_.begin(), failed_.end()};
}

std::string ZORVCollection::member_text(const Member& member) {
  return "member " + core::quote(member.id) + " (" + member.href + ")";
}

// The check handed to the dataset has two stages: a file the pool has not recorded must match the
// member's record, and within a query it must also be the file that query read first. A file that
// fails the first stage throws before it is claimed, so it never becomes the query's reference.
std::unique_ptr<ZORVDataset> ZORVCollection::open_member(const Member& member,
                                                         QueryFiles* files) const {
  // Runs on the opening thread, a worker's too: it reads the record, the
  // shared axes and the model cache, none of which change during a query.
  const auto check = [&](const format::Meta& meta, const core::FileIdentity& file) {
    const std::string key = source_key(member.href);
    // The file the model cache recorded last for this path passed this
    // check when it was opened first; only another file is compared, from
    // the metadata the open has read already.
    if (!reader_pool_->is_bound(key, file)) {
      const std::vector<std::string> differences = record_differences(member, meta);
      if (!differences.empty()) {
        std::string what;
        // All differences are joined with "; ", so one message shows everything that moved.
        for (const std::string& d : differences) what += (what.empty() ? "" : "; ") + d;
        throw core::ZORVError(member_text(member) +
                              " changed on disk and no longer matches its record: " + what);
      }
    }
    if (files != nullptr && !files->claim(key, file)) {
      throw core::ZORVError(member_text(member) +
                            " changed during the query: its file is no longer the one the query "
                            "first read; query again");
    }
  };
  return std::make_unique<ZORVDataset>(member.href, mode_, 9, nullptr, reader::ChunkReaderFactory{},
                                       reader_pool_, check);
}

ZORVDataset& ZORVCollection::open_dataset(const Member& member) { return open_cached(member, nullptr); }

// datasets_ runs from the longest unused at the front to the latest at the back. The reference
// returned lasts until that dataset is closed or evicted: with max_open 2, opening two further
// members closes the first.
ZORVDataset& ZORVCollection::open_cached(const Member& member, QueryFiles* files) {
  const std::string key = source_key(member.href);
  auto hit = std::find_if(datasets_.begin(), datasets_.end(),
                          [&](const auto& entry) { return entry.first == key; });
  if (hit != datasets_.end()) {
    // A hit is not checked against the disk. Only a query that has read
    // the member from another file already (a worker opened the file now
    // under the path, while this handle still reads the one it replaced)
    // does not use it: it is closed and the member opened anew.
    const std::optional<core::FileIdentity>& file = hit->second->file();
    // Stays empty outside a query, for a dataset without a file identity, or when the query has
    // not met this key yet; the open dataset is then used as it is.
    const std::optional<core::FileIdentity> first =
        files != nullptr && file ? files->first(key) : std::nullopt;
    if (!first || *first == *file) {
      // Records the file this dataset reads, so that a worker opening the same path later in the
      // query is held to it.
      if (files != nullptr && file) files->claim(key, *file);
      // splice relinks the list node without moving the dataset, so references handed out earlier
      // stay valid.
      datasets_.splice(datasets_.end(), datasets_, hit);
      return *datasets_.back().second;
    }
    close_open_dataset(key);
  }
  // Opened before the list is touched, so a failed open leaves no entry and evicts nothing.
  std::unique_ptr<ZORVDataset> opened = open_member(member, files);
  datasets_.emplace_back(key, std::move(opened));
  ZORVDataset& result = *datasets_.back().second;
  // The new dataset is at the back and max_open_ is at least 1, so the loop stops before reaching
  // it.
  while (static_cast<std::int64_t>(datasets_.size()) > max_open_) {
    std::unique_ptr<ZORVDataset> oldest = std::move(datasets_.front().second);
    datasets_.pop_front();
    oldest->close();
  }
  return result;
}

// Listed from the longest unused to the most recently used, the order in which they would be
// evicted.
std::vector<std::string> ZORVCollection::open_dataset_keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : datasets_) keys.push_back(entry.first);
  return keys;
}

// Each dataset leaves the list before it is closed. If one throws, another call goes on with the
// rest and then empties the pool. The members stay, so datasets can be opened again afterwards.
void ZORVCollection::close() {
  while (!datasets_.empty()) {
    std::unique_ptr<ZORVDataset> oldest = std::move(datasets_.front().second);
    datasets_.pop_front();
    oldest->close();
  }
  reader_pool_->close();
}

Json ZORVCollection::cache_info() const { return reader_pool_->info(); }

std::string ZORVCollection::info() const {
  const auto line = [](const char* label, const std::string& value) {
    std::string text = std::string("  ") + label;
    // Aligns the values at column 17. The longest label, "memory limit:", takes 15 with its
    // indent; a text longer than 17 would be cut, not padded.
    text.resize(17, ' ');
    return text + value;
  };
  std::string bounds_text = "None";
  if (const auto b = bounds()) bounds_text = render_box(*b);
  std::string bands_text;
  for (const std::string& name : band_names()) bands_text += (bands_text.empty() ? "" : ", ") + name;
  const Json pool = cache_info();
  const std::int64_t resident = core::to_int(core::record::require_key(pool, "resident_bytes"));
  std::vector<std::string> lines = {
      "ZORVCollection: " + (path_ ? path_->string() : std::string("<unsaved>")),
      line("members:", std::to_string(members_.size())),
      line("bounds:", bounds_text),
      line("crs:", crs_ ? *crs_ : "None"),
      line("resolution:", resolution_ ? render_pair(*resolution_) : "None"),
      line("bands:", bands_text),
      line("timestamps:", std::to_string(timestamps_.size())),
      line("memory limit:", format_bytes(memory_limit_)),
      line("model cache:", format_bytes(resident) + "/" + format_bytes(cache_limit_)),
      line("open files:", std::to_string(datasets_.size()) + "/" + std::to_string(max_open_)),
      line("workers:", std::to_string(workers_)),
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace zorvkit::dataset
