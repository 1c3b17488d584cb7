#include "zorvkit/analysis/vegetation.hpp"

#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"

namespace zorvkit::analysis {
namespace detail {
namespace {

using core::ArrayView;
using core::DType;
using core::Half;
using core::HostArray;

// Division by zero and invalid operations are silent for the scope's
// duration; on exit the caller's environment (traps and flags) comes back,
// keeping the overflow, underflow and inexact flags raised meanwhile, whose
// handling was never changed.
class QuietDivisionScope {
 public:
  QuietDivisionScope() {
    std::fegetenv(&saved_);
    fedisableexcept(FE_DIVBYZERO | FE_INVALID);
  }
  ~QuietDivisionScope() {
    constexpr int kKept = FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT;
    std::fexcept_t raised;
    std::fegetexceptflag(&raised, kKept);
    std::fesetenv(&saved_);
    std::fesetexceptflag(&raised, kKept);
  }
  QuietDivisionScope(const QuietDivisionScope&) = delete;
  QuietDivisionScope& operator=(const QuietDivisionScope&) = delete;

 private:
  std::fenv_t saved_;
};

// Calls fn(T{}) with T the element type of `dtype` (booleans as bool).
template <class Fn>
decltype(auto) visit_element(DType dtype, Fn&& fn) {
  switch (dtype) {
    case DType::f16: return fn(Half{});
    case DType::f32: return fn(float{});
    case DType::f64: return fn(double{});
    case DType::boolean: return fn(bool{});
    case DType::u8: return fn(std::uint8_t{});
    case DType::i16: return fn(std::int16_t{});
    case DType::u16: return fn(std::uint16_t{});
    case DType::i32: return fn(std::int32_t{});
    case DType::u32: return fn(std::uint32_t{});
    case DType::i64: return fn(std::int64_t{});
  }
  return fn(double{});
}

template <class T>
T load(const std::byte* p) {
  if constexpr (std::is_same_v<T, bool>) {
    return *reinterpret_cast<const std::uint8_t*>(p) != 0;
  } else {
    return *reinterpret_cast<const T*>(p);
  }
}

template <class C, class T>
C load_as(const std::byte* p) {
  if constexpr (std::is_same_v<T, Half>) {
    return static_cast<C>(load<Half>(p).to_float());
  } else {
    return static_cast<C>(load<T>(p));
  }
}

template <class T>
void store(std::byte* p, T value) {
  if constexpr (std::is_same_v<T, bool>) {
    *reinterpret_cast<std::uint8_t*>(p) = value ? 1 : 0;
  } else {
    *reinterpret_cast<T*>(p) = value;
  }
}

// Walks the elements of an output `shape` in row-major order, keeping for
// each of N views the byte offset (from the view's first element) of the
// element that broadcasts to the current position: a view's axes are
// aligned at the end of `shape`, and its length-1 and missing axes step 0.
template <std::size_t N>
class BroadcastWalk {
 public:
  BroadcastWalk(const HostArray::Shape& shape, const std::array<const ArrayView*, N>& views)
      : shape_(shape), idx_(shape.size(), 0) {
    const std::size_t n = shape.size();
    for (std::size_t v = 0; v < N; ++v) {
      const ArrayView& view = *views[v];
      const std::size_t k = view.ndim();
      const auto width = static_cast<std::ptrdiff_t>(core::dtype_size(view.dtype()));
      steps_[v].assign(n, 0);
      for (std::size_t j = 0; j < k; ++j) {
        if (view.shape()[j] != 1) steps_[v][n - k + j] = view.strides()[j] * width;
      }
      offsets_[v] = 0;
    }
  }
  const std::array<std::ptrdiff_t, N>& offsets() const { return offsets_; }
  void next() {
    for (std::size_t axis = shape_.size(); axis-- > 0;) {
      if (++idx_[axis] < shape_[axis]) {
        for (std::size_t v = 0; v < N; ++v) offsets_[v] += steps_[v][axis];
        return;
      }
      const auto back = static_cast<std::ptrdiff_t>(shape_[axis] - 1);
      for (std::size_t v = 0; v < N; ++v) offsets_[v] -= steps_[v][axis] * back;
      idx_[axis] = 0;
    }
  }

 private:
  const HostArray::Shape& shape_;
  std::vector<std::size_t> idx_;
  std::array<std::vector<std::ptrdiff_t>, N> steps_;
  std::array<std::ptrdiff_t, N> offsets_{};
};

// --- spectral indices ------------------------------------------------------

struct Band {
  const char* name;
  const ArrayView* view;
};

// How an index computes and stores: C the computing type, S the stored one.
enum class IndexKind { f32, f64, f16 };

IndexKind index_kind(std::span<const Band> bands) {
  bool any_int = false;
  bool any_f64 = false;
  bool any_f32 = false;
  for (const Band& b : bands) {
    const DType t = b.view->dtype();
    if (t == DType::boolean) {
      throw core::TypeError(std::string(b.name) + " must be a numeric array, not bool");
    }
    any_int = any_int || !core::dtype_is_float(t);
    any_f64 = any_f64 || t == DType::f64;
    any_f32 = any_f32 || t == DType::f32;
  }
  if (any_int || any_f64) return IndexKind::f64;
  return any_f32 ? IndexKind::f32 : IndexKind::f16;
}

template <class C>
using Loader = C (*)(const std::byte*);

template <class C>
Loader<C> loader_for(DType dtype) {
  return visit_element(dtype, [](auto tag) -> Loader<C> {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, bool>) {
      return nullptr;  // refused by index_kind
    } else {
      return &load_as<C, T>;
    }
  });
}

// One pass per element: formula(values) in C, non-finite quotients to NaN,
// stored as S.
template <class C, class S, std::size_t N, class Formula>
HostArray evaluate_index(const std::array<Band, N>& bands, DType out_dtype, Formula formula) {
  std::array<HostArray::Shape, N> shapes;
  for (std::size_t k = 0; k < N; ++k) shapes[k] = bands[k].view->shape();
  const HostArray::Shape shape = core::broadcast_shape(shapes, "bands");
  HostArray out = HostArray::uninitialized(out_dtype, shape);
  std::array<const ArrayView*, N> views;
  std::array<Loader<C>, N> loaders;
  std::array<const std::byte*, N> bases;
  for (std::size_t k = 0; k < N; ++k) {
    views[k] = bands[k].view;
    loaders[k] = loader_for<C>(bands[k].view->dtype());
    bases[k] = bands[k].view->data();
  }
  BroadcastWalk<N> walk(shape, views);
  std::byte* dst = out.bytes().data();
  const std::size_t count = out.size();
  for (std::size_t i = 0; i < count; ++i, walk.next()) {
    std::array<C, N> v;
    for (std::size_t k = 0; k < N; ++k) v[k] = loaders[k](bases[k] + walk.offsets()[k]);
    C q = formula(v);
    if (!std::isfinite(q)) q = std::numeric_limits<C>::quiet_NaN();
    if constexpr (std::is_same_v<S, Half>) {
      store(dst + i * sizeof(Half), Half(static_cast<float>(q)));
    } else {
      store(dst + i * sizeof(S), static_cast<S>(q));
    }
  }
  return out;
}

// Runs `make(C{}, S{})` for the kind of `bands` with the scope open.
template <std::size_t N, class Make>
HostArray run_index(const std::array<Band, N>& bands, Make make) {
  const IndexKind kind = index_kind(bands);
  const QuietDivisionScope quiet;
  switch (kind) {
    case IndexKind::f32: return make(float{}, float{}, DType::f32);
    case IndexKind::f16: return make(float{}, Half{}, DType::f16);
    case IndexKind::f64: break;
  }
  return make(double{}, double{}, DType::f64);
}

// (lead - other) / ((lead + other) + 1e-08) over two bands given in the
// caller's parameter order (which also orders the broadcast message).
HostArray normalized_difference(const std::array<Band, 2>& bands, std::size_t lead) {
  const std::size_t other = 1 - lead;
  return run_index(bands, [&](auto c_tag, auto s_tag, DType out) {
    using C = decltype(c_tag);
    using S = decltype(s_tag);
    return evaluate_index<C, S>(bands, out, [lead, other](const std::array<C, 2>& v) {
      const C d = v[lead] - v[other];
      const C s = v[lead] + v[other];
      const C den = s + static_cast<C>(1e-08);
      return d / den;
    });
  });
}

// --- temporal gradient -----------------------------------------------------

// a - b in T: integers wrap (formed in the unsigned type of the same width,
// so signed types never overflow); float16 rounds to float16.
template <class T>
T difference(T a, T b) {
  if constexpr (std::is_same_v<T, Half>) {
    return Half(a.to_float() - b.to_float());
  } else if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}

// d / 2 as a true division: floats in their own precision (float16 through
// float32, then rounded), integers in double and truncated toward zero.
template <class T>
T halve(T d) {
  if constexpr (std::is_same_v<T, Half>) {
    return Half(d.to_float() / 2.0f);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<double>(d) / 2.0);
  } else {
    return d / static_cast<T>(2);
  }
}

template <class T>
void temporal_gradient(const ArrayView& x, HostArray& out) {
  const std::size_t frames = x.shape()[0];
  const ArrayView frame0 = x.index(0, 0);
  const std::array<const ArrayView*, 1> views{&frame0};
  const std::ptrdiff_t step = x.strides()[0] * static_cast<std::ptrdiff_t>(sizeof(T));
  const std::byte* base = x.data();
  T* g = reinterpret_cast<T*>(out.bytes().data());
  const std::size_t m = frame0.size();
  // Position by position within a frame, every frame of its series.
  BroadcastWalk<1> walk(frame0.shape(), views);
  for (std::size_t j = 0; j < m; ++j, walk.next()) {
    const std::byte* series = base + walk.offsets()[0];
    const auto at = [&](std::size_t t) {
      return load<T>(series + static_cast<std::ptrdiff_t>(t) * step);
    };
    for (std::size_t t = 1; t + 1 < frames; ++t) {
      g[t * m + j] = halve(difference(at(t + 1), at(t - 1)));
    }
    g[j] = difference(at(1), at(0));
    g[(frames - 1) * m + j] = difference(at(frames - 1), at(frames - 2));
  }
}

// --- spatial gradient ------------------------------------------------------

constexpr std::array<std::array<std::int64_t, 3>, 3> kSobelX{{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}};
constexpr std::array<std::array<std::int64_t, 3>, 3> kSobelY{{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}}};

// The sums' type: double for float images, 64-bit integers otherwise
// (unsigned for int64, so its wrap is defined).
template <class T>
using SobelSum = std::conditional_t<
    std::is_same_v<T, Half> || std::is_floating_point_v<T>, double,
    std::conditional_t<std::is_same_v<T, std::int64_t>, std::uint64_t, std::int64_t>>;

template <class T>
SobelSum<T> sobel_value(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return static_cast<double>(v.to_float());
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<std::uint64_t>(v);
  } else {
    return static_cast<SobelSum<T>>(v);
  }
}

template <class T>
T sobel_store(SobelSum<T> sum) {
  if constexpr (std::is_same_v<T, bool>) {
    return sum != 0;
  } else if constexpr (std::is_same_v<T, Half>) {
    return Half(sum);
  } else {
    return static_cast<T>(sum);  // modular for integers, one rounding for floats
  }
}

template <class T>
void sobel_typed(const ArrayView& img, HostArray& gx, HostArray& gy) {
  const std::size_t h = img.shape()[0];
  const std::size_t w = img.shape()[1];
  const auto width = static_cast<std::ptrdiff_t>(core::dtype_size(img.dtype()));
  const std::ptrdiff_t row_step = img.strides()[0] * width;
  const std::ptrdiff_t col_step = img.strides()[1] * width;
  const std::byte* base = img.data();
  std::byte* out_x = gx.bytes().data();
  std::byte* out_y = gy.bytes().data();
  const std::size_t out_width = core::dtype_size(gx.dtype());
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = 0; j < w; ++j) {
      SobelSum<T> sx{};
      SobelSum<T> sy{};
      // The nine products in row-major window order, zero weights included
      // (an infinity there still gives NaN), rows and columns clamped.
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t r = std::min(std::max(i + a, std::size_t{1}) - 1, h - 1);
        for (std::size_t b = 0; b < 3; ++b) {
          const std::size_t c = std::min(std::max(j + b, std::size_t{1}) - 1, w - 1);
          const SobelSum<T> p = sobel_value(
              load<T>(base + static_cast<std::ptrdiff_t>(r) * row_step +
                      static_cast<std::ptrdiff_t>(c) * col_step));
          sx += static_cast<SobelSum<T>>(kSobelX[a][b]) * p;
          sy += static_cast<SobelSum<T>>(kSobelY[a][b]) * p;
        }
      }
      const std::size_t o = (i * w + j) * out_width;
      store(out_x + o, sobel_store<T>(sx));
      store(out_y + o, sobel_store<T>(sy));
    }
  }
}

[[noreturn]] void throw_empty_axis() {
  throw core::ValueError("image_data has an empty row or column axis");
}

}  // namespace

// Sobel gradients (gx, gy) of a two-axis image with edge-replicated borders.
std::pair<HostArray, HostArray> sobel_2d(const ArrayView& img) {
  if (img.shape()[0] == 0 || img.shape()[1] == 0) throw_empty_axis();
  HostArray gx = HostArray::uninitialized(img.dtype(), img.shape());
  HostArray gy = HostArray::uninitialized(img.dtype(), img.shape());
  visit_element(img.dtype(), [&](auto tag) { sobel_typed<decltype(tag)>(img, gx, gy); });
  return {std::move(gx), std::move(gy)};
}

}  // namespace detail

core::HostArray compute_ndvi(const core::ArrayView& red, const core::ArrayView& nir) {
  // nir leads the difference although red comes first.
  return detail::normalized_difference({{{"red", &red}, {"nir", &nir}}}, 1);
}

core::HostArray compute_evi(const core::ArrayView& blue, const core::ArrayView& red,
                            const core::ArrayView& nir, double g, double c1, double c2,
                            double l) {
  using detail::Band;
  const std::array<Band, 3> bands{{{"blue", &blue}, {"red", &red}, {"nir", &nir}}};
  return detail::run_index(bands, [&](auto c_tag, auto s_tag, core::DType out) {
    using C = decltype(c_tag);
    using S = decltype(s_tag);
    const C gc = static_cast<C>(g);
    const C c1c = static_cast<C>(c1);
    const C c2c = static_cast<C>(c2);
    const C lc = static_cast<C>(l);
    return detail::evaluate_index<C, S>(bands, out, [=](const std::array<C, 3>& v) {
      const C numerator = gc * (v[2] - v[1]);
      const C a = c1c * v[1];
      const C b = v[2] + a;
      const C c = c2c * v[0];
      const C e = b - c;
      const C f = e + lc;
      const C denominator = f + static_cast<C>(1e-08);
      return numerator / denominator;
    });
  });
}

core::HostArray compute_ndwi(const core::ArrayView& green, const core::ArrayView& nir) {
  return detail::normalized_difference({{{"green", &green}, {"nir", &nir}}}, 0);
}

core::HostArray compute_ndmi(const core::ArrayView& nir, const core::ArrayView& swir) {
  return detail::normalized_difference({{{"nir", &nir}, {"swir", &swir}}}, 0);
}

core::HostArray compute_temporal_gradient(const core::ArrayView& time_series_data) {
  const core::ArrayView& x = time_series_data;
  if (x.ndim() == 0) throw core::IndexError("time_series_data has no axes");
  if (x.shape()[0] < 2) {
    throw core::IndexError("time_series_data needs at least 2 frames, got " +
                           std::to_string(x.shape()[0]));
  }
  if (x.dtype() == core::DType::boolean) {
    throw core::TypeError("time_series_data must be a numeric array, not bool");
  }
  core::HostArray out = core::HostArray::uninitialized(x.dtype(), x.shape());
  const detail::QuietDivisionScope quiet;
  detail::visit_element(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, bool>) detail::temporal_gradient<T>(x, out);
  });
  return out;
}

std::pair<core::HostArray, core::HostArray> compute_spatial_gradient(
    const core::ArrayView& image_data) {
  const core::ArrayView& img = image_data;
  const std::size_t rank = img.ndim();
  if (rank == 0 || (rank == 1 && img.shape()[0] != 0)) {
    throw core::IndexError("image_data needs at least 2 axes");
  }
  if (rank == 1) detail::throw_empty_axis();
  if (rank > 3) {
    throw core::ValueError("image_data must have 2 or 3 axes, got " + std::to_string(rank));
  }
  const detail::QuietDivisionScope quiet;
  if (rank == 2) return detail::sobel_2d(img);

  // Band by band into (H, W, C) results.
  const std::size_t bands = img.shape()[2];
  core::HostArray grad_x(img.dtype(), img.shape());
  core::HostArray grad_y(img.dtype(), img.shape());
  if (bands == 0) return {std::move(grad_x), std::move(grad_y)};
  const std::size_t width = core::dtype_size(img.dtype());
  const std::size_t pixels = img.shape()[0] * img.shape()[1];
  for (std::size_t c = 0; c < bands; ++c) {
    const auto [gx, gy] = detail::sobel_2d(img.index(2, c));
    for (std::size_t p = 0; p < pixels; ++p) {
      std::memcpy(grad_x.bytes().data() + (p * bands + c) * width, gx.bytes().data() + p * width,
                  width);
      std::memcpy(grad_y.bytes().data() + (p * bands + c) * width, gy.bytes().data() + p * width,
                  width);
    }
  }
  return {std::move(grad_x), std::move(grad_y)};
}

}  // namespace zorvkit::analysis
