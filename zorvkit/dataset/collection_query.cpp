// ZORVCollection::query: selection, point routing, member requests on the
// open-dataset cache or on "zorv-query" workers, window grids in blocks,
// and the in-memory, NPY-file and streamed outputs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/npy.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/core/worker_pool.hpp"
#include "zorvkit/dataset/collection.hpp"

namespace zorvkit::dataset {
namespace {

namespace fs = std::filesystem;
using core::Json;

// a * b in 64 bits; nullopt past them.
std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) {
  std::int64_t p = 1;
  for (const std::int64_t f : factors) {
    // A negative factor is not a size, so it gives nullopt just as an overflow does.
    if (f < 0) return std::nullopt;
    // Dividing the limit by the factor tests for overflow before the multiplication happens,
    // because signed overflow would be undefined. Zero is left out of the test to avoid dividing
    // by it.
    if (f != 0 && p > std::numeric_limits<std::int64_t>::max() / f) return std::nullopt;
    p *= f;
  }
  return p;
}

// Form of a time value for error messages: text is quoted, other kinds are shown as their plain
// key.
std::string render_key_value(const TimeValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return core::quote(*text);
  return time_key(v);
}

// Replaces from left to right and resumes after the inserted text, so a replacement that contains
// the searched text is not replaced again. The searched text must not be empty, or the loop would
// keep finding it.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The output file: ".npy" in any case, with a name before it.
std::unique_ptr<core::NpyMappedWriter> create_output(const fs::path& path,
                                                     std::span<const std::uint64_t> shape) {
  const std::string name = path.filename().string();
  std::string lower = name;
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() <= 4 || lower.compare(lower.size() - 4, 4, ".npy") != 0) {
    throw core::ValueError("the first collection release supports out= only for .npy files");
  }
  // The size is judged before anything is created on disk.
  std::uint64_t count = 1;
  for (const std::uint64_t d : shape) {
    // Same divide-first overflow test as in checked_product, here on unsigned sizes and with an
    // exception as the result.
    if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) {
      throw core::OverflowError("query output size overflows 64 bits");
    }
    count *= d;
  }
  // Each value is a 4-byte float, so the count may be at most a quarter of the signed 64-bit
  // maximum for the byte size to fit as well.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 4) {
    throw core::OverflowError("query output size overflows 64 bits");
  }
  // A bare name such as result.npy has an empty parent path. Made absolute, its parent is the
  // current directory, which create_directories can accept.
  const fs::path absolute = fs::absolute(path);
  std::error_code ec;
  fs::create_directories(absolute.parent_path(), ec);
  // The error code is tested and not the return value, because create_directories also returns
  // false when the directory already exists.
  if (ec) {
    throw core::OSError("cannot create " + core::quote(absolute.parent_path().string()) + ": " +
                        ec.message());
  }
  return std::make_unique<core::NpyMappedWriter>(absolute, shape);
}

// The in-memory outputs start as NaN, so rows of points that fall in no member keep NaN after the
// blocks are copied in.
core::HostArray nan_array(core::HostArray::Shape shape) {
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, std::move(shape));
  auto v = out.span<float>();
  std::fill(v.begin(), v.end(), std::numeric_limits<float>::quiet_NaN());
  return out;
}

}  // namespace

// Hands out one block at a time. The end and an error both close the stream, so each later call
// returns nullopt and does not run the producer again.
std::optional<QueryBlock> QueryBlockStream::next() {
  if (done_) return std::nullopt;
  std::optional<QueryBlock> block;
  try {
    block = next_();
  } catch (...) {
    close();
    throw;
  }
  if (!block) close();
  return block;
}

void QueryBlockStream::close() noexcept {
  if (done_) return;
  // Set before the callback runs, so a second close does nothing and the callback runs at most
  // once.
  done_ = true;
  if (close_) {
    try {
      close_();
    } catch (...) {
      // Closing only cancels and joins; nothing to report.
    }
  }
}

// Text form of a time value, used for matching and for labels. Text is returned as it stands, a
// datetime with a zero offset ends in Z, and the integer 3 becomes "3".
std::string time_key(const TimeValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* when = std::get_if<core::IsoDateTime>(&value)) {
    return replace_all(when->isoformat(), "+00:00", "Z");
  }
  if (const auto* number = std::get_if<double>(&value)) return core::float_repr(*number);
  return std::to_string(std::get<std::int64_t>(value));
}

// Finds the frame for a time value. An integer is itself the position and must lie on the axis,
// with no counting from the end; other kinds are compared with the timestamps as text.
std::int64_t ZORVCollection::timestamp_index(const TimeValue& value) const {
  const auto frames = static_cast<std::int64_t>(timestamps_.size());
  if (const auto* index = std::get_if<std::int64_t>(&value)) {
    if (*index < 0 || *index >= frames) {
      throw core::IndexError("time index " + std::to_string(*index) + " out of range");
    }
    return *index;
  }
  const std::string target = time_key(value);
  // Both sides are rewritten to the +00:00 form for the comparison, so a key ending in Z matches a
  // timestamp written with the numeric offset and the other way round.
  const std::string target_z = replace_all(target, "Z", "+00:00");
  for (std::size_t i = 0; i < timestamps_.size(); ++i) {
    const std::string& s = timestamps_[i];
    // The last test compares only the first ten characters, the length of a date such as
    // 2024-05-01. The scan returns the first frame that passes one of the three tests, so a key
    // that is only a date picks that date's first frame.
    if (target == s || target_z == replace_all(s, "Z", "+00:00") ||
        target.substr(0, 10) == s.substr(0, 10)) {
      return static_cast<std::int64_t>(i);
    }
  }
  throw core::KeyError("timestamp " + render_key_value(value) + " is not in the observed time axis");
}

// Turns the time request into the list the members are asked for. With an observed axis and no
// interpolation each result is a checked frame index; with interpolation a given value or list
// passes through unresolved.
std::vector<TimeValue> ZORVCollection::resolve_times(const std::optional<TimeRequest>& time,
                                                     bool interpolate) const {
  const auto frames = static_cast<std::int64_t>(timestamps_.size());
  std::vector<TimeValue> out;
  // Without an observed axis there is nothing to check against: no request means frame 0, given
  // values go on unchanged, and a slice cannot be resolved.
  if (frames == 0) {
    if (!time) return {TimeValue{std::int64_t{0}}};
    if (const auto* list = std::get_if<std::vector<TimeValue>>(&*time)) return *list;
    if (const auto* one = std::get_if<TimeValue>(&*time)) return {*one};
    throw core::ValueError("slice time selection is only available for observed timestamps");
  }
  if (!time) {
    for (std::int64_t f = 0; f < frames; ++f) out.emplace_back(f);
    return out;
  }
  if (const auto* slice = std::get_if<TimeSlice>(&*time)) {
    if (interpolate) {
      throw core::ValueError("slice time selection is only available for observed timestamps");
    }
    const std::int64_t start = slice->start ? timestamp_index(*slice->start) : 0;
    // The stop is inclusive, unlike a Python slice, so the bound lies one past its frame. Start at
    // frame 2 and stop at frame 5 give bound 6, and a step of 2 then selects 2 and 4.
    const std::int64_t bound = slice->stop ? timestamp_index(*slice->stop) + 1 : frames;
    const std::int64_t step = slice->step.value_or(1);
    // A zero step would leave the loop below without progress.
    if (step == 0) throw core::ValueError("slice step cannot be zero");
    for (std::int64_t i = start; step > 0 ? i < bound : i > bound; i += step) out.emplace_back(i);
    return out;
  }
  if (const auto* list = std::get_if<std::vector<TimeValue>>(&*time)) {
    if (interpolate) return *list;
    // Order and duplicates in the list are kept, so the time axis of the answer follows the
    // request.
    for (const TimeValue& v : *list) out.emplace_back(timestamp_index(v));
    return out;
  }
  const TimeValue& one = std::get<TimeValue>(*time);
  if (interpolate) return {one};
  return {TimeValue{timestamp_index(one)}};
}

// Gives one label per selected time, in the same order. An index on the observed axis shows its
// timestamp; when interpolating, or without an axis, the label is the value's own key, so the
// integer 3 is labelled "3".
std::vector<std::string> ZORVCollection::time_labels(const std::vector<TimeValue>& values,
                                                     bool interpolate) const {
  std::vector<std::string> labels;
  labels.reserve(values.size());
  for (const TimeValue& v : values) {
    const auto* index = std::get_if<std::int64_t>(&v);
    if (!interpolate && index != nullptr && *index >= 0 &&
        *index < static_cast<std::int64_t>(timestamps_.size())) {
      labels.push_back(timestamps_[static_cast<std::size_t>(*index)]);
    } else {
      labels.push_back(time_key(v));
    }
  }
  return labels;
}

// Turns the band request into indices. Null selects every band in order; names and indices may be
// mixed, and their order and repeats carry over to the band axis of the answer.
std::vector<std::int64_t> ZORVCollection::resolve_bands(const Json& bands) const {
  const std::vector<std::string> names = band_names();
  std::vector<std::int64_t> out;
  if (bands.is_null()) {
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(static_cast<std::int64_t>(i));
    return out;
  }
  // A single name or index is wrapped in a list, so one loop handles both forms.
  const Json list = bands.is_array() ? bands : Json::array({bands});
  for (const Json& b : list) {
    if (b.is_string()) {
      const std::string name = b.get<std::string>();
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) {
        std::string shown = "[";
        for (std::size_t i = 0; i < names.size(); ++i) shown += (i ? ", " : "") + core::quote(names[i]);
        throw core::KeyError("unknown band " + core::quote(name) + "; available bands: " + shown + "]");
      }
      out.push_back(it - names.begin());
      continue;
    }
    // Negative indices are refused here and do not count from the end.
    const std::int64_t index = core::to_int(b);
    if (index < 0 || index >= static_cast<std::int64_t>(names.size())) {
      throw core::IndexError("band index " + std::to_string(index) + " out of range");
    }
    out.push_back(index);
  }
  return out;
}

// Brings each accepted form of points to a float64 array of shape (N, 2). The flag tells whether
// the input was one flat pair, so that query_points can drop the point axis from its answer.
std::pair<core::HostArray, bool> ZORVCollection::normalize_points(const PointsInput& points) {
  std::vector<double> values;
  core::HostArray::Shape shape;
  if (const auto* array = std::get_if<core::HostArray>(&points)) {
    const core::HostArray as_f64 =
        array->dtype() == core::DType::f64 ? *array : array->astype(core::DType::f64);
    const auto v = as_f64.span<const double>();
    values.assign(v.begin(), v.end());
    shape = array->shape();
  } else {
    const Json& j = std::get<Json>(points);
    try {
      if (!j.is_array()) {
        // A bare number gets a shape without dimensions, which the (N, 2) check at the end
        // refuses.
        shape = {};
        values.push_back(core::to_float(j));
      } else if (!j.empty() && j[0].is_array()) {
        // The first row sets the width and the others must match it. The values are stored flat,
        // so a row of another length would shift every coordinate after it.
        std::size_t cols = j[0].size();
        for (const Json& row : j) {
          if (!row.is_array() || row.size() != cols) {
            throw core::ValueError("points must have shape (N, 2)");
          }
          for (const Json& x : row) {
            if (x.is_array()) throw core::ValueError("points must have shape (N, 2)");
            values.push_back(core::to_float(x));
          }
        }
        shape = {j.size(), cols};
      } else {
        // An empty list also comes here, gets shape (0) and is refused below as not being a pair.
        for (const Json& x : j) {
          if (x.is_array()) throw core::ValueError("points must have shape (N, 2)");
          values.push_back(core::to_float(x));
        }
        shape = {j.size()};
      }
    } catch (const core::TypeError& e) {
      // A value that is not a number is reported as a bad argument value, like the other faults of
      // the input.
      throw core::ValueError(e.what());
    }
  }
  bool single = false;
  if (shape.size() == 1) {
    // Only two flat numbers are taken as a point: four flat numbers are refused and not read as
    // two points.
    if (shape[0] != 2) throw core::ValueError("a point must be an (x, y) pair");
    shape = {1, 2};
    single = true;
  }
  if (shape.size() != 2 || shape[1] != 2) throw core::ValueError("points must have shape (N, 2)");
  return {core::HostArray::from_vector(shape, std::move(values)), single};
}

// Gives each point the index of the first member, in member order, whose box holds it, or -1.
// Boxes include their west and south edges but not the east and north ones: with neighbours from 0
// to 10 and from 10 to 20, x = 10 belongs to the second only.
std::vector<std::int64_t> ZORVCollection::member_indices_for_points(
    const core::HostArray& points) const {
  const std::size_t n = points.shape()[0];
  std::vector<std::int64_t> assigned(n, -1);
  const auto xy = points.span<const double>();
  const auto boxes = bbox_index_.span<const double>();
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const double west = boxes[4 * m];
    const double south = boxes[4 * m + 1];
    const double east = boxes[4 * m + 2];
    const double north = boxes[4 * m + 3];
    for (std::size_t i = 0; i < n; ++i) {
      // An earlier member already has the point, so where boxes overlap the point is read once.
      if (assigned[i] >= 0) continue;
      const double x = xy[2 * i];
      const double y = xy[2 * i + 1];
      // NaN fails every comparison, so it is never inside.
      if (west <= x && x < east && south <= y && y < north) assigned[i] = static_cast<std::int64_t>(m);
    }
  }
  return assigned;
}

// Refuses an in-memory result before it is allocated. A size equal to the limit is still allowed,
// and an empty size means that checked_product could not hold it.
void ZORVCollection::ensure_memory(std::optional<std::int64_t> bytes) const {
  if (bytes && *bytes <= memory_limit_) return;
  // A size past 64 bits is above any limit.
  const std::int64_t shown = bytes.value_or(std::numeric_limits<std::int64_t>::max());
  throw core::QueryMemoryError(
      "query output requires approximately " + format_bytes(shown) + ", exceeding the configured " +
      format_bytes(memory_limit_) +
      " memory limit; use stream=True, specify out='result.npy', reduce the spatial resolution, "
      "or query a shorter time range");
}

// Reads one member's points and returns them as (points, times, bands). The sequential path uses
// the handle from the open-dataset cache; a pool worker opens its own and closes it after the
// read.
core::HostArray ZORVCollection::query_member_points(const Member& member,
                                                    const core::HostArray& points,
                                                    const std::vector<TimeValue>& times,
                                                    const std::vector<std::int64_t>& bands,
                                                    bool interpolate, bool shared_handle,
                                                    QueryFiles& files) {
  try {
    std::unique_ptr<ZORVDataset> local;
    ZORVDataset* ds = nullptr;
    if (shared_handle) {
      ds = &open_cached(member, &files);
    } else {
      local = open_member(member, &files);
      ds = local.get();
    }
    // When the request is exactly frames 0, 1, 2 and so on to the end, the time selector can be
    // left out. A missing, repeated or reordered frame needs an explicit selector, hence the check
    // of each position.
    bool all_observed = !interpolate && times.size() == timestamps_.size();
    for (std::size_t i = 0; all_observed && i < times.size(); ++i) {
      const auto* index = std::get_if<std::int64_t>(&times[i]);
      all_observed = index != nullptr && *index == static_cast<std::int64_t>(i);
    }
    std::optional<TimeSelection> selector;
    if (!all_observed) {
      // One time is passed as a single value and not as a list; the answer may then come without a
      // time axis, which is put back below.
      if (times.size() == 1) {
        selector = TimeSelection{times[0]};
      } else {
        selector = TimeSelection{times};
      }
    }
    core::HostArray answer = ds->query(points, selector, bands, interpolate);
    if (local) local->close();
    const std::size_t k = points.shape()[0];
    // Puts back the time axis, from (k, C) to (k, 1, C), so the shape check and the callers deal
    // with one layout.
    if (answer.ndim() == 2) answer = answer.reshape({k, 1, answer.shape()[1]});
    // The caller places the answer by the query's own (k, T, C) stride: an
    // answer of another shape is refused, never copied. A member asked for
    // no band answers all of its bands; the query's answer has none.
    const core::HostArray::Shape asked{k, times.size(), bands.size()};
    const bool fits = answer.ndim() == 3 && answer.shape()[0] == k &&
                      answer.shape()[1] == times.size() &&
                      (bands.empty() || answer.shape()[2] == bands.size());
    if (!fits) {
      throw core::ZORVError(member_text(member) + " answered values of shape " +
                            core::shape_text(answer.shape()) + " where " + core::shape_text(asked) +
                            " were asked");
    }
    // For an empty band list the member's values are dropped in favour of an array with no bands,
    // the shape the query asked for.
    if (bands.empty() && answer.shape()[2] != 0) return core::HostArray(core::DType::f32, asked);
    return answer;
  } catch (...) {
    // Whatever failed on this member's file (a damaged or truncated
    // chunk, a vanished or replaced file) may fail every later read
    // through the handle still open for it; the query closes that handle
    // once its reads have stopped.
    files.fail(source_key(member.href));
    throw;
  }
}

// One read from one member. Row i of the points belongs to row positions[i] of the query, which is
// how results find their place again.
struct ZORVCollection::PointJob {
  std::size_t member = 0;
  std::vector<std::int64_t> positions;
  core::HostArray points;
};

// Streams the answer to a point query as one block per job. With one worker blocks come in job
// order; with several they come in order of completion, so a consumer must place rows by the
// block's point indices. The producer and closer hold a plain pointer to the collection, which
// must outlive the stream.
std::unique_ptr<QueryBlockStream> ZORVCollection::iter_point_blocks(
    const core::HostArray& points, const std::vector<TimeValue>& times,
    const std::vector<std::int64_t>& bands, bool interpolate, std::int64_t batch_size,
    std::int64_t workers, std::shared_ptr<QueryFiles> files) {
  // Shared by the producer and the closer, so the closer can stop a pool that the producer started
  // only later.
  struct State {
    std::vector<PointJob> jobs;
    std::shared_ptr<const std::vector<std::string>> labels;
    std::size_t next = 0;
    std::unique_ptr<core::WorkerPool<core::HostArray>> pool;
    // Jobs are handed to the pool strictly in list order, so the pool's index of a result is also
    // its index in jobs.
    std::size_t submitted = 0;
  };
  auto state = std::make_shared<State>();
  // Nothing runs until the first block is asked for.
  auto plan = [this, state, points, times, interpolate, batch_size, workers] {
    const std::vector<std::int64_t> assigned = member_indices_for_points(points);
    state->labels = std::make_shared<const std::vector<std::string>>(time_labels(times, interpolate));
    if (times.empty()) return;  // an empty selection asks no member
    const auto xy = points.span<const double>();
    for (std::size_t m = 0; m < members_.size(); ++m) {
      std::vector<std::int64_t> mine;
      for (std::size_t i = 0; i < assigned.size(); ++i) {
        if (assigned[i] == static_cast<std::int64_t>(m)) mine.push_back(static_cast<std::int64_t>(i));
      }
      if (mine.empty()) continue;
      // Several workers get one job per member, and batch_size has no effect there. One worker
      // splits by batch_size: 10000 points of a member at 4096 give jobs of 4096, 4096 and 1808.
      const std::size_t step = workers > 1 ? mine.size() : static_cast<std::size_t>(batch_size);
      for (std::size_t begin = 0; begin < mine.size(); begin += step) {
        PointJob job;
        job.member = m;
        job.positions.assign(mine.begin() + static_cast<std::ptrdiff_t>(begin),
                             mine.begin() + static_cast<std::ptrdiff_t>(std::min(mine.size(), begin + step)));
        std::vector<double> coords;
        coords.reserve(job.positions.size() * 2);
        // The coordinates are copied in the order of the positions, which keeps the rows of both
        // aligned.
        for (const std::int64_t p : job.positions) {
          coords.push_back(xy[2 * static_cast<std::size_t>(p)]);
          coords.push_back(xy[2 * static_cast<std::size_t>(p) + 1]);
        }
        job.points = core::HostArray::from_vector({job.positions.size(), 2}, std::move(coords));
        state->jobs.push_back(std::move(job));
      }
    }
  };
  auto planned = std::make_shared<bool>(false);
  auto next_block = [this, state, plan, planned, times, bands, interpolate, workers,
                     files]() mutable -> std::optional<QueryBlock> {
    if (!*planned) {
      plan();
      *planned = true;
    }
    std::vector<PointJob>& jobs = state->jobs;
    // Neither value changes after planning, so a stream stays on the path it took for its first
    // block.
    if (workers <= 1 || jobs.size() < 2) {
      if (state->next >= jobs.size()) return std::nullopt;
      PointJob& job = jobs[state->next++];
      core::HostArray data = query_member_points(members_[job.member], job.points, times, bands,
                                                 interpolate, true, *files);
      // The positions move into the block, which uses up this job; next has already advanced past
      // it.
      return QueryBlock(std::move(data), state->labels, std::move(job.positions), std::nullopt,
                        std::nullopt);
    }
    if (!state->pool) {
      state->pool = std::make_unique<core::WorkerPool<core::HostArray>>(
          "zorv-query", static_cast<std::size_t>(workers));
    }
    // At most 2 x workers jobs running or waiting: the results wait in
    // memory until the consumer takes them.
    const auto submit_more = [&] {
      while (state->submitted < jobs.size() &&
             state->pool->outstanding() < static_cast<std::size_t>(2 * workers)) {
        PointJob& job = jobs[state->submitted++];
        const Member member = members_[job.member];
        // The task owns copies of the member, points and selections and shares the file record, so
        // it does not refer to locals of a call that has returned.
        state->pool->submit([this, member, pts = job.points, times, bands, interpolate, files] {
          return query_member_points(member, pts, times, bands, interpolate, false, *files);
        });
      }
    };
    // The first call fills the queue, for example with up to 8 jobs for 4 workers. Later calls top
    // it up before waiting.
    submit_more();
    auto done = state->pool->next_completed();
    if (!done) return std::nullopt;
    // Taking a result has made room, so another job is queued before the block goes out and
    // workers stay busy while the consumer handles it.
    submit_more();
    PointJob& job = jobs[done->first];
    return QueryBlock(std::move(done->second), state->labels, std::move(job.positions),
                      std::nullopt, std::nullopt);
  };
  // The stream closes on its end, on its first error and when dropped;
  // by then no worker reads any more.
  auto closer = [this, state, files] {
    // The pool stops first: a running read could still record a failure or use a file, so the
    // failed keys are read only afterwards.
    if (state->pool) state->pool->shutdown();
    // A member whose read failed, or that was read from two files: the
    // handle still open for it may read a damaged or replaced file and
    // would fail the next query the same way. Closing it makes the next
    // query open the file now under the path.
    for (const std::string& key : files->failed()) {
      // Each key has its own try block, so a handle that fails to close does not keep the others
      // open.
      try {
        close_open_dataset(key);
      } catch (...) {
        // The query's own error is the one to report.
      }
    }
  };
  return std::make_unique<QueryBlockStream>(std::move(next_block), std::move(closer));
}

// Runs a point query and either returns the stream or collects the blocks into one array, in
// memory or on a mapped NPY file.
QueryResult ZORVCollection::query_points(const PointsInput& points,
                                         const std::vector<TimeValue>& times,
                                         const std::vector<std::int64_t>& bands, bool interpolate,
                                         std::int64_t batch_size, std::int64_t workers,
                                         bool stream, const std::optional<fs::path>& out,
                                         std::shared_ptr<QueryFiles> files) {
  auto [coords, single] = normalize_points(points);
  const std::size_t n = coords.shape()[0];
  const std::size_t t = times.size();
  const std::size_t c = bands.size();
  // A window query passes one file record for all its blocks; a plain point query starts with a
  // fresh one.
  if (!files) files = std::make_shared<QueryFiles>();
  std::unique_ptr<QueryBlockStream> blocks =
      iter_point_blocks(coords, times, bands, interpolate, batch_size, workers, std::move(files));
  // A streamed answer skips the memory check and the dropping of axes; its blocks keep the point
  // and time axes even for a single point.
  if (stream) return blocks;

  core::HostArray output;
  std::unique_ptr<core::NpyMappedWriter> file;
  if (out) {
    const std::uint64_t shape[] = {n, t, c};
    file = create_output(*out, shape);
    // From here the output array is the mapped file's values, so the copies below write to the
    // file.
    output = file->values();
  } else {
    // The last factor is the size of a float: 1000 points, 10 times and 4 bands need 160000 bytes.
    ensure_memory(checked_product({static_cast<std::int64_t>(n), static_cast<std::int64_t>(t),
                                   static_cast<std::int64_t>(c), 4}));
    output = nan_array({n, t, c});
  }
  auto dst = output.span<float>();
  // One point's values for all times and bands lie next to each other, so each point is placed
  // with a single copy.
  const std::size_t row = t * c;
  while (auto block = blocks->next()) {
    const auto src = block->data().span<const float>();
    const auto& positions = *block->point_indices();
    // The copy below trusts this shape; a smaller block would make it read past the end of the
    // source.
    if (block->data().shape() != core::HostArray::Shape{positions.size(), t, c}) {
      throw core::RuntimeError("a member block of shape " + core::shape_text(block->data().shape()) +
                               " does not fit the query's (k, " + std::to_string(t) + ", " +
                               std::to_string(c) + ") rows");
    }
    for (std::size_t k = 0; k < positions.size(); ++k) {
      // The row goes to the point's place in the query. With 2 times and 3 bands a row has 6
      // values, so position 5 starts at value 30, whatever order the blocks arrive in.
      std::copy_n(src.data() + k * row, row, dst.data() + static_cast<std::size_t>(positions[k]) * row);
    }
  }
  // Drops the point axis for a single pair, and the next line drops the time axis for a single
  // time. Only the returned array changes shape; the NPY file was created with all three axes.
  if (single) output = output.row(0);
  if (t == 1) output = single ? output.reshape({c}) : output.reshape({n, c});
  return output;
}

// Works out rows, columns and pixel size for a window. A shape stretches the pixels to fill the
// window exactly, while a resolution keeps its pixel size and rounds the counts up. For a width of
// 10, four columns give pixels of 2.5, but a resolution of 3 gives four columns that reach to 12.
OutputGrid ZORVCollection::output_grid(const std::array<double, 4>& bbox,
                                       const std::optional<ResolutionRequest>& resolution,
                                       const std::optional<std::pair<double, double>>& out_shape) const {
  const auto [west, south, east, north] = bbox;
  if (resolution && out_shape) throw core::ValueError("provide resolution or out_shape, not both");
  // Counts are range-checked while still doubles: 2^53 is beyond any grid
  // whose byte size fits 64 bits, and converts exactly.
  constexpr double kMaxCount = 9007199254740992.0;
  if (out_shape) {
    // Fractions are cut off before the check: 2.9 rows become 2, and 0.5 becomes 0 and is refused.
    const double h = std::trunc(out_shape->first);
    const double w = std::trunc(out_shape->second);
    // Written as negated comparisons so that NaN is refused too.
    if (!(h >= 1.0) || !(w >= 1.0)) throw core::ValueError("out_shape must contain positive integers");
    if (h > kMaxCount || w > kMaxCount) throw core::OverflowError("query output size overflows 64 bits");
    return {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), (east - west) / w,
            (north - south) / h};
  }
  double xres = 0.0;
  double yres = 0.0;
  if (!resolution) {
    if (!resolution_) {
      throw core::ValueError("resolution is required for a collection without native resolution");
    }
    xres = resolution_->first;
    yres = resolution_->second;
  } else if (const auto* one = std::get_if<double>(&*resolution)) {
    // One number serves both axes and keeps its sign, so a negative one is refused below.
    xres = yres = *one;
  } else {
    const auto& pair = std::get<std::pair<double, double>>(*resolution);
    // A pair is taken by magnitude, so a step written as (10, -10) for rows running south is
    // accepted as 10 by 10.
    xres = std::abs(pair.first);
    yres = std::abs(pair.second);
  }
  // NaN, zero and infinity all stop here, before they can become a divisor for the counts.
  if (!(xres > 0.0 && std::isfinite(xres)) || !(yres > 0.0 && std::isfinite(yres))) {
    throw core::ValueError("resolution must be positive");
  }
  // The count is rounded up so that the grid covers the whole window, and is at least one pixel.
  const double w = std::max(1.0, std::ceil((east - west) / xres));
  const double h = std::max(1.0, std::ceil((north - south) / yres));
  if (!(w <= kMaxCount) || !(h <= kMaxCount)) {
    throw core::OverflowError("query output size overflows 64 bits");
  }
  return {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), xres, yres};
}

// Splits the grid into blocks of time runs, rows and columns, and answers each block as a point
// query at its pixel centres. Blocks come strictly in order, columns fastest and time slowest, and
// query_bbox relies on that order to find where a new time run starts.
std::unique_ptr<QueryBlockStream> ZORVCollection::iter_window_blocks(
    const std::array<double, 4>& bbox, const std::vector<TimeValue>& times,
    const std::vector<std::int64_t>& bands, bool interpolate, const OutputGrid& grid,
    const std::array<double, 3>& chunk_shape, std::int64_t workers) {
  struct State {
    std::shared_ptr<const std::vector<std::string>> labels;
    std::int64_t t0 = 0;
    std::int64_t row = 0;
    std::int64_t col = 0;
    // Every block reads each member from the file its first read opened.
    std::shared_ptr<QueryFiles> files = std::make_shared<QueryFiles>();
  };
  auto state = std::make_shared<State>();
  // Turns a requested block size into a usable one: fractions are cut off, and NaN or anything
  // below 1 becomes 1. The cap keeps the cursor additions below far from 64-bit overflow.
  const auto chunk = [](double v) {
    const double t = std::trunc(v);
    if (!(t >= 1.0)) return std::int64_t{1};
    return t > 1e15 ? std::int64_t{1000000000000000} : static_cast<std::int64_t>(t);
  };
  const std::int64_t t_chunk = chunk(chunk_shape[0]);
  const std::int64_t y_chunk = chunk(chunk_shape[1]);
  const std::int64_t x_chunk = chunk(chunk_shape[2]);
  const auto n_t = static_cast<std::int64_t>(times.size());
  auto producer = [=, this]() -> std::optional<QueryBlock> {
    // The labels are built once, on the first call, and each block then copies its own part.
    if (!state->labels) {
      state->labels = std::make_shared<const std::vector<std::string>>(time_labels(times, interpolate));
    }
    if (state->t0 >= n_t || grid.height <= 0 || grid.width <= 0) return std::nullopt;
    const auto [west, south, east, north] = bbox;
    // The block's origin is copied before the cursor moves on; everything below must use these
    // copies and not the state.
    const std::int64_t t0 = state->t0;
    const std::int64_t row = state->row;
    const std::int64_t col = state->col;
    // Blocks at the far edges are cut short: a width of 1000 with blocks of 512 gives columns of
    // 512 and 488.
    const std::int64_t run = std::min(t_chunk, n_t - t0);
    const std::int64_t bh = std::min(y_chunk, grid.height - row);
    const std::int64_t bw = std::min(x_chunk, grid.width - col);
    // Advance: columns, then rows, then time runs.
    state->col += x_chunk;
    if (state->col >= grid.width) {
      state->col = 0;
      state->row += y_chunk;
      if (state->row >= grid.height) {
        state->row = 0;
        state->t0 += t_chunk;
      }
    }
    const std::vector<TimeValue> selected(times.begin() + t0, times.begin() + t0 + run);
    auto labels = std::make_shared<const std::vector<std::string>>(
        state->labels->begin() + t0, state->labels->begin() + t0 + run);
    const auto n = static_cast<std::size_t>(bh * bw);
    std::vector<double> centres;
    centres.reserve(2 * n);
    for (std::int64_t i = 0; i < bh; ++i) {
      // Row 0 is the northernmost and the half step aims at the pixel centre: with north at 100
      // and pixels of 10, the first row is read at 95.
      const double y = north - (static_cast<double>(row + i) + 0.5) * grid.yres;
      for (std::int64_t j = 0; j < bw; ++j) {
        centres.push_back(west + (static_cast<double>(col + j) + 0.5) * grid.xres);
        centres.push_back(y);
      }
    }
    core::HostArray pts = core::HostArray::from_vector({n, 2}, std::move(centres));
    // The batch size is at least the number of points, so a member's part of the block is not
    // split further. The block is collected in memory, so the memory limit applies to each block
    // even when the window is streamed.
    QueryResult answer = query_points(PointsInput{pts}, selected, bands, interpolate,
                                      std::max<std::int64_t>(static_cast<std::int64_t>(n), 4096),
                                      workers, false, std::nullopt, state->files);
    // A block of one time comes back without its time axis, but the values lie in the same order,
    // so the flat indexing below works for both shapes.
    const core::HostArray& values = std::get<core::HostArray>(answer);
    const std::size_t c = bands.size();
    const auto r = static_cast<std::size_t>(run);
    // (points, t, C) -> (t, bh, bw, C).
    core::HostArray data = core::HostArray::uninitialized(
        core::DType::f32, {r, static_cast<std::size_t>(bh), static_cast<std::size_t>(bw), c});
    const auto src = values.span<const float>();
    auto dst = data.span<float>();
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t k = 0; k < r; ++k) {
        // Moves the time axis to the front, one set of bands at a time. With 6 points and 2 times,
        // point 4 at time 1 moves from slot 4 * 2 + 1 = 9 to slot 1 * 6 + 4 = 10.
        std::copy_n(src.data() + (p * r + k) * c, c, dst.data() + (k * n + p) * c);
      }
    }
    // The order is west, south, east, north. The east edge is held to the window, because rounding
    // up the column count can push the last column past it.
    const std::array<double, 4> block_bbox{
        west + static_cast<double>(col) * grid.xres,
        north - static_cast<double>(row + bh) * grid.yres,
        std::min(west + static_cast<double>(col + bw) * grid.xres, east),
        north - static_cast<double>(row) * grid.yres};
    return QueryBlock(std::move(data), std::move(labels), std::nullopt,
                      std::array<std::int64_t, 4>{col, row, bw, bh}, block_bbox);
  };
  // No closer is needed: each block's point query opens and finishes its own inner stream within
  // the call, so no worker runs between blocks.
  return std::make_unique<QueryBlockStream>(std::move(producer), nullptr);
}

// Runs a window query and returns the stream of blocks, or places them in a (time, row, column,
// band) array in memory or on a mapped NPY file.
QueryResult ZORVCollection::query_bbox(const std::array<double, 4>& bbox,
                                       const std::vector<TimeValue>& times,
                                       const std::vector<std::int64_t>& bands, bool interpolate,
                                       const std::optional<ResolutionRequest>& resolution,
                                       const std::optional<std::pair<double, double>>& out_shape,
                                       bool stream, const std::optional<fs::path>& out,
                                       const std::array<double, 3>& chunk_shape,
                                       std::int64_t workers) {
  const auto [west, south, east, north] = bbox;
  const bool finite = std::all_of(bbox.begin(), bbox.end(), [](double v) { return std::isfinite(v); });
  // Infinite edges are refused as well, since they would give no finite pixel count or pixel size.
  if (!finite || !(west < east && south < north)) {
    throw core::ValueError("bbox must be (west, south, east, north)");
  }
  const OutputGrid grid = output_grid(bbox, resolution, out_shape);
  const std::size_t t = times.size();
  const auto h = static_cast<std::size_t>(grid.height);
  const auto w = static_cast<std::size_t>(grid.width);
  const std::size_t c = bands.size();
  // The stream does no reading until its first block is requested, so the output checks below
  // still come before any member is read.
  std::unique_ptr<QueryBlockStream> blocks =
      iter_window_blocks(bbox, times, bands, interpolate, grid, chunk_shape, workers);
  if (stream) return blocks;

  core::HostArray output;
  std::unique_ptr<core::NpyMappedWriter> file;
  if (out) {
    const std::uint64_t shape[] = {t, h, w, c};
    file = create_output(*out, shape);
    output = file->values();
  } else {
    // For example, 12 times of 1000 by 1000 pixels with 4 bands need 192000000 bytes.
    ensure_memory(checked_product({static_cast<std::int64_t>(t), grid.height, grid.width,
                                   static_cast<std::int64_t>(c), 4}));
    output = nan_array({t, h, w, c});
  }
  auto dst = output.span<float>();
  // First output frame of the current time run; -1 means that no block has arrived yet.
  std::int64_t run_start = -1;
  std::size_t run_frames = 0;
  const std::size_t frame = h * w * c;
  while (auto block = blocks->next()) {
    const auto& win = *block->window();
    const auto [col_off, row_off, bw, bh] = win;
    // The block's time run: runs start at multiples of the block frames and
    // arrive in order, so a block at the grid's origin opens a new run.
    if (col_off == 0 && row_off == 0) {
      if (file && run_start >= 0) {
        // A finished time run goes to the file and leaves memory.
        file->release(static_cast<std::size_t>(run_start) * frame, run_frames * frame);
      }
      // At this point run_frames still holds the length of the run just finished. Five times in
      // runs of 2 give starts at 0, 2 and 4. Updating run_frames before this line would shift the
      // later runs.
      run_start = run_start < 0 ? 0 : run_start + static_cast<std::int64_t>(run_frames);
    }
    const core::HostArray& data = block->data();
    run_frames = data.shape()[0];
    const auto src = data.span<const float>();
    for (std::size_t k = 0; k < run_frames; ++k) {
      for (std::int64_t i = 0; i < bh; ++i) {
        // Position in the full array, counted by frame, row, column and band. With 4 rows, 5
        // columns and 1 band, frame 2, row 1, column 3 is value (2 * 4 + 1) * 5 + 3 = 48.
        const std::size_t out_at = ((static_cast<std::size_t>(run_start) + k) * h +
                                    static_cast<std::size_t>(row_off + i)) * w * c +
                                   static_cast<std::size_t>(col_off) * c;
        // The same position within the block, counted with the block's own height and width, which
        // can be smaller at the edges.
        const std::size_t in_at = (k * static_cast<std::size_t>(bh) + static_cast<std::size_t>(i)) *
                                  static_cast<std::size_t>(bw) * c;
        std::copy_n(src.data() + in_at, static_cast<std::size_t>(bw) * c, dst.data() + out_at);
      }
    }
  }
  // The last run has no following block to trigger its release, so that happens here.
  if (file && run_start >= 0) {
    file->release(static_cast<std::size_t>(run_start) * frame, run_frames * frame);
  }
  // A single time loses its axis and the result is (row, column, band), in line with query_points.
  if (t == 1) output = output.row(0);
  return output;
}

// Entry point for both kinds of query. It checks options that conflict, resolves times and bands
// once, and passes the same resolved lists on, so the later steps need not look at the original
// request for them.
QueryResult ZORVCollection::query(const QueryRequest& request) {
  if (request.points.has_value() == request.bbox.has_value()) {
    throw core::ValueError("provide exactly one of points= or bbox=");
  }
  // A stream hands blocks to the caller as they come, while a file output is filled completely
  // before the call returns, so only one can be chosen.
  if (request.stream && request.out) {
    throw core::ValueError("stream=True and out= cannot be used together");
  }
  if (request.batch_size <= 0) throw core::ValueError("batch_size must be positive");
  // A worker count in the request takes precedence over the collection's own setting.
  const std::int64_t workers = request.workers.value_or(workers_);
  if (workers <= 0) throw core::ValueError("workers must be positive");
  if (mode_ != "native_cpu" && workers > 1) {
    throw core::ValueError("parallel member queries currently require mode='native_cpu'");
  }
  const std::vector<TimeValue> times = resolve_times(request.time, request.interpolate);
  const std::vector<std::int64_t> bands = resolve_bands(request.bands);
  if (request.points) {
    // Points are read where they lie and form no grid, so grid options are refused and not
    // silently ignored.
    if (request.resolution || request.out_shape) {
      throw core::ValueError("resolution and out_shape are only valid for bbox queries");
    }
    return query_points(*request.points, times, bands, request.interpolate, request.batch_size,
                        workers, request.stream, request.out, nullptr);
  }
  // The batch size is not passed on: the size of a window's reads follows from chunk_shape.
  return query_bbox(*request.bbox, times, bands, request.interpolate, request.resolution,
                    request.out_shape, request.stream, request.out, request.chunk_shape, workers);
}

}  // namespace zorvkit::dataset
