// The block reshape of the CUDA backend's preparation: memory plan, spill
// directory and file, block layout of the values and the block mask; and
// the host tensors over toolkit arrays the preparation shares.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_internal.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"

namespace zorvkit::fused_backend {
namespace detail {
namespace {

constexpr double kGiB = 1073741824.0;
// A float32 cube above this many GiB is halved before the reshape.
constexpr double kDowncastGb = 8.0;
// What the plan keeps free for everything else.
constexpr double kAllowanceGb = 4.0;

// The builtin stores the wrapped product in r and returns true on overflow, so a size that has
// wrapped leaves here as an exception and never reaches an allocation, a file length or a span.
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    throw core::OverflowError("block reshape size does not fit 64 bits");
  }
  return r;
}

// An override for the free space lookup. While query is empty, choose_spill_directory asks the
// file system itself; the lock covers both the swap and the copy of the function.
struct FreeSpaceSlot {
  std::mutex lock;
  FreeSpaceQuery query;
};

FreeSpaceSlot& free_space_slot() {
  static FreeSpaceSlot slot;
  return slot;
}

// The error_code overload keeps a missing or unreadable path from throwing; the caller sees
// nullopt and moves to its next candidate. The available figure is what an unprivileged process
// may use, which can be below the raw free space.
std::optional<std::uint64_t> file_system_free(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = std::filesystem::space(path, ec);
  if (ec) return std::nullopt;
  return info.available;
}

// Spill files not yet removed; the exit handler removes what is left.
struct SpillRegistry {
  std::mutex lock;
  std::set<std::string> paths;
};

SpillRegistry& spill_registry() {
  // The static initialiser runs once even with several threads, so the exit handler is registered
  // once. The registry is never deleted because a tensor destroyed late in process exit still
  // calls forget_spill, which needs the lock and the set.
  static SpillRegistry* registry = [] {
    auto* r = new SpillRegistry();  // outlives every static destructor
    std::atexit([] {
      auto& reg = spill_registry();
      std::lock_guard guard(reg.lock);
      for (const auto& p : reg.paths) ::unlink(p.c_str());
      reg.paths.clear();
    });
    return r;
  }();
  return *registry;
}

// The file goes before its name leaves the set, so a process exit between the two steps merely
// repeats an unlink whose failure is ignored. Calling it for a name already gone is harmless.
void forget_spill(const std::string& path) {
  ::unlink(path.c_str());
  auto& reg = spill_registry();
  std::lock_guard guard(reg.lock);
  reg.paths.erase(path);
}

torch::ScalarType scalar_type_of(core::DType dtype) {
  switch (dtype) {
    case core::DType::f16: return torch::kHalf;
    case core::DType::f32: return torch::kFloat;
    case core::DType::f64: return torch::kDouble;
    case core::DType::boolean: return torch::kBool;
    default:
      throw core::TypeError("no tensor type for " + std::string(core::dtype_name(dtype)));
  }
}

}  // namespace

// The tensor borrows the bytes instead of copying them. The pointer is taken from the keeper, not
// from the argument, and the deleter holds the keeper until the last tensor over this storage is
// gone, so the caller's array may die first. The sizes must describe no more elements than the
// array holds.
torch::Tensor host_tensor_over(const core::HostArray& array, std::vector<std::int64_t> sizes) {
  auto keeper = std::make_shared<core::HostArray>(array);
  void* data = const_cast<std::byte*>(keeper->bytes().data());
  return torch::from_blob(
      data, sizes, [keeper](void*) mutable { keeper.reset(); },
      torch::TensorOptions().dtype(scalar_type_of(array.dtype())).device(torch::kCPU));
}

// Finds the smallest and largest finite value of one channel among the rows the mask selects. Only
// one chunk of selected values is copied at a time: 10 rows with chunk_rows 4 are read as 4, 4 and
// 2. chunk_rows must be positive, or the loop would not advance.
std::array<double, 2> channel_range(const torch::Tensor& values, const torch::Tensor& mask,
                                    std::int64_t channel, std::int64_t chunk_rows) {
  const std::int64_t rows = values.size(0);
  const auto column = values.select(1, channel);
  double lo_all = std::numeric_limits<double>::infinity();
  double hi_all = -std::numeric_limits<double>::infinity();
  bool found = false;
  for (std::int64_t i = 0; i < rows; i += chunk_rows) {
    const std::int64_t n = std::min(chunk_rows, rows - i);
    const auto m = mask.narrow(0, i, n);
    if (!m.any().item<bool>()) continue;
    const auto v = column.narrow(0, i, n).masked_select(m);
    const auto f = v.masked_select(torch::isfinite(v));
    // min and max throw on an empty tensor, so a chunk whose selected values are all NaN or
    // infinite has to be skipped here.
    if (f.numel() == 0) continue;
    const double lo = f.min().item<double>();
    const double hi = f.max().item<double>();
    if (lo < lo_all) lo_all = lo;
    if (hi > hi_all) hi_all = hi;
    found = true;
  }
  // With no finite selected value the bounds are still +inf and -inf; a usable 0 to 1 range is
  // returned in their place. A constant channel does return equal bounds.
  if (!found) return {0.0, 1.0};
  return {lo_all, hi_all};
}

// Pure arithmetic, nothing is allocated. Example: 3e9 float32 values take 11.2 GiB, above 8, so
// they are planned as float16 at 5.6 GiB. With an output of equal size the peak is 5.6 + 5.6 + 4 =
// 15.2 GiB, and with 12 GiB available the output goes to a mapped file.
BlockPlan block_plan(std::int64_t n_elems, torch::ScalarType input_type, std::int64_t frames,
                     std::int64_t cells, std::int64_t outputs,
                     std::optional<std::int64_t> available_bytes) {
  BlockPlan plan;
  torch::ScalarType type = input_type;
  if (type == torch::kFloat) {
    plan.gb_before = static_cast<double>(checked_mul(n_elems, 4)) / kGiB;
    if (*plan.gb_before > kDowncastGb) {
      plan.downcast = true;
      type = torch::kHalf;
    }
  }
  plan.out_n_elems = checked_mul(checked_mul(frames, cells), outputs);
  plan.bytes_per_elem = type == torch::kHalf ? 2 : 4;
  plan.out_gb = static_cast<double>(checked_mul(plan.out_n_elems, plan.bytes_per_elem)) / kGiB;
  // When the available memory is unknown, 64 GiB is assumed.
  plan.avail_gb = available_bytes ? static_cast<double>(*available_bytes) / kGiB : 64.0;
  plan.input_gb = static_cast<double>(checked_mul(n_elems, plan.bytes_per_elem)) / kGiB;
  // Input and output are both alive while the blocks are laid out, so their sizes add up.
  plan.peak_gb_in_ram = plan.input_gb + plan.out_gb + kAllowanceGb;
  plan.use_mmap = plan.peak_gb_in_ram > plan.avail_gb;
  // Asks for a tenth more disk than the output itself takes: 10 GiB of output needs about 11 GiB
  // free.
  plan.need_bytes = static_cast<std::int64_t>(plan.out_gb * kGiB * 1.1);
  return plan;
}

// After the swap the parameter holds the former query, so a caller can put it back later. Passing
// an empty function returns to the file system lookup.
FreeSpaceQuery set_free_space_query(FreeSpaceQuery query) {
  auto& slot = free_space_slot();
  std::lock_guard guard(slot.lock);
  std::swap(slot.query, query);
  return query;
}

// Returns the first candidate with enough room, not the roomiest one; ZORVKIT_TMPDIR is tried
// before the system's temporary directory. Candidates whose free space cannot be read are passed
// over without a log line.
std::filesystem::path choose_spill_directory(std::int64_t need_bytes, std::ostream& out) {
  std::vector<std::string> candidates;
  if (const auto dir = core::env_get("ZORVKIT_TMPDIR"); dir && !dir->empty()) {
    candidates.push_back(*dir);
  }
  std::error_code ec;
  const auto system_tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) candidates.push_back(system_tmp.string());
  // The query is copied under the lock and called after its release, so a slow query blocks nobody
  // and one that calls set_free_space_query does not deadlock.
  FreeSpaceQuery query;
  {
    auto& slot = free_space_slot();
    std::lock_guard guard(slot.lock);
    query = slot.query;
  }
  for (const auto& cand : candidates) {
    const auto free = query ? query(cand) : file_system_free(cand);
    if (!free) continue;
    // A negative need is raised to 0 before the cast; as an unsigned number it would become huge
    // and no directory would fit.
    const bool ok = *free >= static_cast<std::uint64_t>(std::max<std::int64_t>(need_bytes, 0));
    out << "[block reshape]   candidate " << cand << " free = "
        << core::format_fixed(static_cast<double>(*free) / kGiB, 1) << " GB"
        << (ok ? " [OK]" : " [too small]") << '\n';
    if (ok) return cand;
  }
  throw core::RuntimeError("No tmp dir found with " +
                           core::format_fixed(static_cast<double>(need_bytes) / kGiB, 1) +
                           " GB free. Set ZORVKIT_TMPDIR=<path> to point at a drive with space.");
}

// Creates a file of exactly the tensor's size and maps it shared, so writes to the tensor go to
// the file. An existing file of that name is emptied, so two live tensors must not use the same
// path.
torch::Tensor spill_tensor(const std::filesystem::path& path, std::vector<std::int64_t> sizes,
                           torch::ScalarType type) {
  std::int64_t count = 1;
  for (const auto s : sizes) count = checked_mul(count, s);
  const std::int64_t bytes = checked_mul(count, static_cast<std::int64_t>(c10::elementSize(type)));
  const std::string name = path.string();
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw core::OSError("cannot create " + name + ": " + std::strerror(errno));
  {
    // Registered as soon as the file exists, so the exit handler can remove it whatever happens
    // from here on.
    auto& reg = spill_registry();
    std::lock_guard guard(reg.lock);
    reg.paths.insert(name);
  }
  void* data = nullptr;
  // mmap rejects a length of zero, so an empty tensor keeps a null pointer and an empty file; the
  // deleter checks for that null before unmapping.
  if (bytes > 0) {
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      // errno is saved first because close and unlink may overwrite it before the message is
      // built.
      const int err = errno;
      ::close(fd);
      forget_spill(name);
      throw core::OSError("cannot extend " + name + ": " + std::strerror(err));
    }
    data = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      forget_spill(name);
      throw core::OSError("cannot map " + name + ": " + std::strerror(err));
    }
  }
  ::close(fd);
  // A mapping stays valid after its descriptor is closed. The deleter captures name and length by
  // value since it runs long after this function has returned.
  const auto length = static_cast<std::size_t>(bytes);
  // The mapping and the file go together with the last tensor over them.
  return torch::from_blob(
      data, sizes,
      [name, length](void* p) {
        if (p != nullptr) ::munmap(p, length);
        forget_spill(name);
      },
      torch::TensorOptions().dtype(type).device(torch::kCPU));
}

}  // namespace detail

namespace {

// Writes a shape as a Python tuple: {2, 3} gives "(2, 3)", and a single dimension keeps its
// trailing comma, as in "(12,)".
std::string shape_tuple(const torch::Tensor& t) {
  std::string s = "(";
  for (std::int64_t i = 0; i < t.dim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(t.size(i));
  }
  if (t.dim() == 1) s += ",";
  return s + ")";
}

// T must match the dtype of both tensors and values must be contiguous, because the untyped data
// pointers are read as plain arrays of numel elements. out has to be allocated at its full size
// beforehand.
template <class T>
void layout_frames(const torch::Tensor& values, const encoder::detail::BlockGeometry& g,
                   torch::Tensor& out) {
  const std::span<const T> src(static_cast<const T*>(values.data_ptr()),
                               static_cast<std::size_t>(values.numel()));
  const std::span<T> dst(static_cast<T*>(out.data_ptr()), static_cast<std::size_t>(out.numel()));
  encoder::detail::block_layout<T, T>(src, g, dst,
                                      encoder::detail::prep_thread_count(g.frames * g.height * g.width));
}

}  // namespace

// Rewrites cpu_values, cpu_mask and meta_info from pixels to blocks. It must run once per
// preparation: afterwards height and width count blocks, and a second call would take them for
// pixels.
void ZORVCompressor::apply_block_reshape(std::pair<std::int64_t, std::int64_t> block_size) {
  std::ostream& os = out();
  const auto [bh, bw] = block_size;
  encoder::detail::checked_block(bh, bw);
  const core::Json* stamps = core::record::find(meta_info, "timestamps");
  // Missing, empty or non-array timestamps count as a single frame.
  const std::int64_t T =
      stamps != nullptr && stamps->is_array() && !stamps->empty() ? static_cast<std::int64_t>(stamps->size()) : 1;
  const std::int64_t H = core::to_int(core::record::require_key(meta_info, "height"));
  const std::int64_t W = core::to_int(core::record::require_key(meta_info, "width"));
  const std::int64_t C = core::to_int(core::record::require_key(meta_info, "n_bands"));
  if (T < 0 || H < 0 || W < 0 || C < 0) throw core::ValueError("block reshape needs sizes >= 0");
  // Rounds up to whole blocks: H = 10 with bh = 4 gives 13 / 4 * 4 = 12, so two rows of padding,
  // while H = 8 stays 8.
  const std::int64_t H_pad = (H + bh - 1) / bh * bh, W_pad = (W + bw - 1) / bw * bw;
  const std::int64_t H_blk = H_pad / bh, W_blk = W_pad / bw;
  // K is the number of values in one block, the width of an output row: a 4 x 4 block with 3 bands
  // gives 48.
  const std::int64_t K = detail::checked_mul(detail::checked_mul(bh, bw), C);
  const std::int64_t cells = detail::checked_mul(H_blk, W_blk);

  // The pixel sizes are recorded here because height and width are overwritten just below.
  meta_info["original_shape"] = core::Json::array({T, H, W, C});
  meta_info["padded_shape"] = core::Json::array({T, H_pad, W_pad, C});
  meta_info["height"] = H_blk;
  meta_info["width"] = W_blk;
  os << "[block reshape] block=[" << bh << ", " << bw << "]: (" << T << ", " << H << ", " << W << ", " << C
     << ") -> (" << T << ", " << H_blk << ", " << W_blk << ", " << K << ")  (pad: +" << H_pad - H
     << " rows, +" << W_pad - W << " cols)\n";

  const detail::BlockPlan plan =
      detail::block_plan(cpu_values.numel(), cpu_values.scalar_type(), T, cells, K,
                         encoder::ZORVCompressor::available_memory_bytes());
  if (plan.downcast) {
    os << "[block reshape] downcasting cpu_values float32 -> float16 (" << core::format_fixed(*plan.gb_before, 1)
       << " GB -> " << core::format_fixed(*plan.gb_before / 2, 1) << " GB) to fit RAM\n";
    // Reassigning the member drops its hold on the float32 data before the output is allocated,
    // which the planned peak relies on. Float16 keeps about 11 significant bits, and magnitudes
    // from 65520 up become infinite.
    cpu_values = cpu_values.to(torch::kHalf);
  }
  os << "[block reshape] input " << core::format_fixed(plan.input_gb, 1) << " GB, output "
     << core::format_fixed(plan.out_gb, 1) << " GB, peak " << core::format_fixed(plan.peak_gb_in_ram, 1)
     << " GB vs avail " << core::format_fixed(plan.avail_gb, 1) << " GB => "
     << (plan.use_mmap ? "memmap" : "RAM") << " output buffer\n";

  // The layout reads by the geometry's sizes, so the element count must agree with them before any
  // block is copied.
  if (cpu_values.numel() != detail::checked_mul(detail::checked_mul(T, H), detail::checked_mul(W, C))) {
    throw core::ValueError("cpu_values holds " + std::to_string(cpu_values.numel()) +
                           " values, not frames x height x width x bands");
  }
  // Read after the possible downcast, so buffer and layout both use the type the values have now.
  const torch::ScalarType type = cpu_values.scalar_type();
  torch::Tensor output;
  if (plan.use_mmap) {
    const std::filesystem::path dir = detail::choose_spill_directory(plan.need_bytes, os);
    const std::filesystem::path path =
        dir / ("zorv_blk_" + std::to_string(::getpid()) + "_" + std::to_string(identity_) + ".dat");
    os << "[block reshape] memmap path: " << path.string() << '\n';
    output = detail::spill_tensor(path, {T, cells, K}, type == torch::kHalf ? torch::kHalf : torch::kFloat);
    block_mmap_path = path;
  } else {
    output = torch::empty({T, cells, K}, torch::TensorOptions().dtype(type));
  }

  // contiguous returns the same tensor when the values are already dense and copies otherwise.
  // This local also keeps the input alive once cpu_values is reassigned.
  const torch::Tensor values = cpu_values.contiguous();
  const encoder::detail::BlockGeometry geometry{
      static_cast<std::size_t>(T), static_cast<std::size_t>(H), static_cast<std::size_t>(W),
      static_cast<std::size_t>(C), static_cast<std::size_t>(bh), static_cast<std::size_t>(bw)};
  if (type == torch::kHalf) {
    layout_frames<core::Half>(values, geometry, output);
  } else if (type == torch::kFloat) {
    layout_frames<float>(values, geometry, output);
  } else {
    // Other types get this far with a buffer already made; unwinding releases output, and with it
    // any spill file.
    throw core::TypeError("block reshape needs float16 or float32 values");
  }
  // Waits until the written pages are in the file, after which the kernel can drop them from
  // memory without further writing. An empty output has no mapping to flush.
  if (plan.use_mmap && output.numel() > 0) {
    ::msync(output.data_ptr(), static_cast<std::size_t>(output.nbytes()), MS_SYNC);
  }
  // Merges frames and cells into one row index, t * cells + cell: 2 frames of 6 blocks with K = 48
  // become 12 x 48. The view shares output's storage, so a spill file lives as long as cpu_values
  // needs it.
  cpu_values = output.view({T * cells, K});

  // A bool tensor stores one byte per flag, which lets the dense mask be read as uint8 below.
  const torch::Tensor pixel_mask = cpu_mask.to(torch::kBool).contiguous();
  if (pixel_mask.numel() != T * H * W) {
    throw core::ValueError("cpu_mask holds " + std::to_string(pixel_mask.numel()) +
                           " flags, not frames x height x width");
  }
  std::vector<std::uint8_t> block_flags = encoder::detail::block_mask(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(pixel_mask.data_ptr()),
                                    static_cast<std::size_t>(pixel_mask.numel())),
      geometry);
  // from_blob only borrows the vector's memory; without the clone the mask would point at freed
  // bytes once this function returns.
  cpu_mask = torch::from_blob(block_flags.data(), {static_cast<std::int64_t>(block_flags.size())},
                              torch::TensorOptions().dtype(torch::kBool))
                 .clone();

  constexpr std::int64_t kSlice = 100000000;
  const std::int64_t total = cpu_mask.numel();
  std::int64_t n_valid = 0;
  // Counts valid blocks in slices of at most kSlice flags; 250 million are summed as 100, 100 and
  // 50 million. Summing bools gives int64, so the count is exact.
  for (std::int64_t i = 0; i < total; i += kSlice) {
    n_valid += cpu_mask.narrow(0, i, std::min(kSlice, total - i)).sum().item<std::int64_t>();
  }
  os << "[block reshape] cpu_values " << shape_tuple(cpu_values) << ", cpu_mask " << shape_tuple(cpu_mask)
     << ", valid blocks " << n_valid << "/" << total << '\n';
}

}  // namespace zorvkit::fused_backend
