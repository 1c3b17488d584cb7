// The staging directory's own files: the advisory lock that keeps two runs
// on one output apart, the fingerprint that ties staged blobs to the run
// that made them, and the clean-up after a failed, killed or finished run.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <system_error>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled::detail {
namespace fs = std::filesystem;
using core::Json;

namespace {

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json bounds_json(const Bounds& bounds) {
  Json out = Json::array();
  for (const auto& [a, b] : bounds) out.push_back(Json::array({a, b}));
  return out;
}

// Zarr keeps its array and group descriptions in these files; their
// sizes and times change whenever the store is rewritten.
bool is_zarr_metadata(const std::string& name) {
  return name == ".zarray" || name == ".zattrs" || name == ".zgroup" || name == ".zmetadata" ||
         name == "zarr.json";
}

Json file_entry(const fs::path& path, const fs::path& base) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const std::int64_t bytes = ec ? -1 : static_cast<std::int64_t>(size);
  const auto time = fs::last_write_time(path, ec);
  const std::int64_t stamp =
      ec ? 0
         : std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return Json::array({path.lexically_relative(base).generic_string(), bytes, stamp});
}

// At most this many files describe a folder input without a file list of
// its own; past it the fingerprint still changes with any listed file.
constexpr std::size_t kMaxListedFiles = 100000;

Json input_files(const TiledRun& run) {
  Json files = Json::array();
  std::error_code ec;
  const std::vector<fs::path> listed = run.src ? run.src->files() : std::vector<fs::path>{};
  if (!listed.empty()) {
    for (const fs::path& f : listed) files.push_back(file_entry(f, run.in_path.parent_path()));
    return files;
  }
  if (!fs::is_directory(run.in_path, ec)) {
    files.push_back(file_entry(run.in_path, run.in_path.parent_path()));
    return files;
  }
  std::vector<fs::path> metadata;
  std::vector<fs::path> all;
  for (fs::recursive_directory_iterator it(run.in_path, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (is_zarr_metadata(name)) metadata.push_back(it->path());
    if (all.size() < kMaxListedFiles) all.push_back(it->path());
  }
  std::vector<fs::path>& chosen = metadata.empty() ? all : metadata;
  std::sort(chosen.begin(), chosen.end());
  for (const fs::path& f : chosen) files.push_back(file_entry(f, run.in_path));
  return files;
}

bool is_blob_name(const std::string& name) {
  try {
    format::decode_chunk_filename(name);
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// A temporary file of a blob writer, whose target is a blob.
bool is_blob_temp(const std::string& name) {
  const std::optional<std::string> target =
      core::atomic_temp_target(name, core::AtomicFile::kTempSuffix);
  return target && is_blob_name(*target);
}

// The run's own files of a staging directory, and the temporaries their
// atomic writes leave when killed.
bool is_run_file(const std::string& name) {
  return name == kLockName || name == kFingerprintName;
}
bool is_run_file_temp(const std::string& name) {
  const std::optional<std::string> target =
      core::atomic_temp_target(name, core::AtomicFile::kTempSuffix);
  return target && is_run_file(*target);
}

// The files of `parts_dir` (no directory, no link followed) whose names
// `pick` accepts; listing stops at the first error, left in `ec`.
std::vector<fs::path> staged_files(const fs::path& parts_dir,
                                   const std::function<bool(const std::string&)>& pick,
                                   std::error_code& ec) {
  std::vector<fs::path> files;
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status) && pick(it->path().filename().string())) {
      files.push_back(it->path());
    }
  }
  return files;
}

// The environment settings that change what a chunk's training gives: its
// batch (the caps and the storage fraction), its steps (importance extras),
// its sampling path (resident pools or host streaming, the quality samples
// stored with it) and the precision of its targets. Thread and buffer
// counts only change the speed, and stay out so that they never cost a
// retrain.
constexpr std::array<const char*, 14> kTrainingEnvironment{
    "ZORVKIT_NATIVE_WORKLOAD_CAP",
    "ZORVKIT_NATIVE_BATCH_CAP",
    "ZORVKIT_NATIVE_BATCH_FRACTION",
    "ZORVKIT_NATIVE_BATCH_MAX",
    "ZORVKIT_NATIVE_RESIDENT_POOL",
    "ZORVKIT_NATIVE_RESIDENT_POOL_FRACTION",
    "ZORVKIT_NATIVE_RESIDENT_POOL_MAX_MB",
    "ZORVKIT_NATIVE_PERSISTENT_MAX_MB",
    "ZORVKIT_NATIVE_STREAM_FP16_MIRROR",
    "ZORVKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB",
    "ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME",
    "ZORVKIT_IMPORTANCE_EXTRA_FRAC",
    "ZORVKIT_CUDA_STREAM_TARGET_DTYPE",
    "ZORVKIT_STREAM_THRESHOLD_GB",
};

// Each setting as its readers compare it (trimmed, lower case), null when
// unset, so that " 1" and "1" are one run.
Json training_environment() {
  Json env = Json::object();
  for (const char* name : kTrainingEnvironment) {
    const std::optional<std::string> value = core::env_get(name);
    env[name] = value ? Json(core::trimmed_lower(*value)) : Json();
  }
  return env;
}

std::string setting_text(const Json& value) {
  if (value.is_null()) return "unset";
  return value.is_string() ? core::quote(value.get<std::string>()) : core::json_dumps(value);
}

}  // namespace

StagingLock::StagingLock(const fs::path& parts_dir) {
  const fs::path path = parts_dir / kLockName;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw core::OSError("cannot create the lock file " + core::quote(path.string()) + ": " +
                        std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder = read_small_file(path);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw core::RuntimeError("another run is writing " + core::quote(parts_dir.string()) +
                               " (pid " + (holder.empty() ? "unknown" : holder) + ")");
    }
    throw core::OSError("cannot lock " + core::quote(path.string()) + ": " +
                        std::strerror(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is only informative: a failed write leaves the lock held.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
  }
}

StagingLock::~StagingLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::string run_fingerprint(const TiledRun& run) {
  const EncodeTiledOptions& o = run.opt;
  Json settings = Json::object();
  settings["params_override"] = o.params_override.value_or(Json());
  settings["gpu_mem_gb"] = o.gpu_mem_gb ? Json(*o.gpu_mem_gb) : Json();
  settings["block_size"] = Json::array({o.block_size.first, o.block_size.second});
  settings["quantization_bit"] = o.quantization_bit;
  settings["mask_mode"] = o.mask_mode;
  settings["save_residuals"] = o.save_residuals;
  settings["residual_threshold"] = o.residual_threshold;
  settings["residual_dtype"] = o.residual_dtype;
  settings["cords_norm_mode"] = o.cords_norm_mode;
  settings["data_scale"] = run.data_scale;
  settings["valid_range"] = o.valid_range;
  settings["dataset_mode"] = o.dataset_mode ? Json(*o.dataset_mode) : Json();
  settings["layout"] = o.layout.value_or(Json());
  settings["bands_as_time"] = o.bands_as_time;
  settings["overlap"] = o.overlap;
  settings["t_overlap"] = o.t_overlap;
  settings["global_start"] = run.g_start.str();
  settings["global_end"] = run.g_end.str();

  Json grid = Json::object();
  grid["shape"] = Json::array({run.T, run.H, run.W, run.C});
  grid["t"] = bounds_json(run.t_bounds);
  grid["rows"] = bounds_json(run.row_bounds);
  grid["cols"] = bounds_json(run.col_bounds);

  Json input = Json::object();
  input["path"] = run.in_path.string();
  input["files"] = input_files(run);

  Json doc = Json::object();
  doc["settings"] = std::move(settings);
  doc["environment"] = training_environment();
  doc["grid"] = std::move(grid);
  doc["input"] = std::move(input);
  // Key order is fixed by insertion, so equal runs give equal text.
  return core::json_dumps(doc) + "\n";
}

std::vector<std::string> fingerprint_differences(std::string_view staged,
                                                 std::string_view now) {
  std::vector<std::string> out;
  Json before;
  Json after;
  try {
    before = core::json_loads(std::string(staged));
    after = core::json_loads(std::string(now));
  } catch (const core::Error&) {
    return out;
  }
  if (!before.is_object() || !after.is_object()) return out;
  const auto section = [](const Json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? *it : Json::object();
  };
  const auto entry = [](const Json& part, const std::string& key) {
    const auto it = part.find(key);
    return it != part.end() ? *it : Json();
  };
  const Json env_before = section(before, "environment");
  const Json env_now = section(after, "environment");
  for (const auto& [name, value] : env_now.items()) {
    const Json was = entry(env_before, name);
    if (was != value) {
      out.push_back(name + " (was " + setting_text(was) + ", now " + setting_text(value) + ")");
    }
  }
  const Json settings_before = section(before, "settings");
  const Json settings_now = section(after, "settings");
  for (const auto& [name, value] : settings_now.items()) {
    if (entry(settings_before, name) != value) out.push_back(name);
  }
  if (section(before, "grid") != section(after, "grid")) out.emplace_back("chunk grid");
  const Json input_before = section(before, "input");
  const Json input_now = section(after, "input");
  if (entry(input_before, "path") != entry(input_now, "path")) out.emplace_back("input path");
  if (entry(input_before, "files") != entry(input_now, "files")) out.emplace_back("input files");
  return out;
}

std::int64_t remove_staged_blobs(const fs::path& parts_dir) {
  std::error_code ec;
  const std::vector<fs::path> doomed = staged_files(
      parts_dir, [](const std::string& name) { return is_blob_name(name) || is_blob_temp(name); },
      ec);
  if (ec) {
    throw core::OSError("cannot list " + core::quote(parts_dir.string()) + ": " + ec.message());
  }
  std::int64_t blobs = 0;
  for (const fs::path& path : doomed) {
    if (!fs::remove(path, ec) && ec) {
      throw core::OSError("cannot remove " + core::quote(path.string()) + ": " + ec.message());
    }
    if (is_blob_name(path.filename().string())) ++blobs;
  }
  return blobs;
}

void remove_staging(const fs::path& parts_dir) noexcept {
  // Only what the run put there goes: a user's folder that happens to carry
  // the staging name keeps everything else.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(parts_dir, ec))) return;
  const std::vector<fs::path> doomed = staged_files(
      parts_dir,
      [](const std::string& name) {
        return is_blob_name(name) || is_blob_temp(name) || is_run_file(name) ||
               is_run_file_temp(name);
      },
      ec);
  for (const fs::path& path : doomed) fs::remove(path, ec);
  fs::remove(parts_dir, ec);  // only when now empty
}

void clean_up_failed_run(TiledRun& run) noexcept {
  if (run.parts_dir.empty() || !run.created_parts_dir) {
    run.lock.reset();
    return;
  }
  std::error_code ec;
  bool only_own = true;
  for (fs::directory_iterator it(run.parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kLockName && name != kFingerprintName) only_own = false;
  }
  if (!ec && only_own) {
    fs::remove(run.parts_dir / kFingerprintName, ec);
    fs::remove(run.parts_dir / kLockName, ec);
    run.lock.reset();
    fs::remove(run.parts_dir, ec);  // only when now empty
  }
  run.lock.reset();
}

void remove_stale_temporaries(const fs::path& out_path) noexcept {
  // Every level of the container writer's temporaries of this output; the
  // run's lock keeps every other writer of it away.
  core::remove_left_temporaries(out_path, reader::kContainerTempSuffix);
}

}  // namespace zorvkit::tiled::detail
